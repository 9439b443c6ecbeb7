// Routing: the topology builder over the node DB and the link table, the
// stored paths and their look-ups, the rebuild policy and the router table.
#include <gtest/gtest.h>

#include "datafwd_test_support.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace {

using namespace datafwd_test;

// Node ids of the path between two nodes, or {} when there is none.
std::vector<uint32_t> PathOf(CZOLMService* service, uint32_t from, uint32_t to) {
  std::list<CZOLMNode> nodes;
  if (service->GetRouteTopology()->FindPathListByNode(MakeNode(from), MakeNode(to), nodes) != CYM_OK) return {};
  std::vector<uint32_t> ids;
  for (const CZOLMNode& node : nodes) ids.push_back(node.GetNodeId());
  return ids;
}

void AddNodes(CZOLMService* service, std::initializer_list<uint32_t> ids) {
  for (uint32_t id : ids) {
    CZOLMNode node = MakeNode(id);
    ASSERT_NE(nullptr, service->GetNodeDB()->AddNode2(node, false));
  }
}

TEST(RouteTest, PathsFollowTheDirectedLinksWithACostAndTheNextHopIsTheSecondNode) {
  ServiceWithChannel s(110);
  CZOLMService* service = s.service.Get();
  CZOLMBuildTopology* builder = service->GetBuildTopology();
  CZOLMRouteTopology* routes = service->GetRouteTopology();

  // No node: nothing to compute.
  builder->BuildTop();
  EXPECT_EQ(0u, builder->GetNodeSize());
  EXPECT_EQ(0u, routes->GetPathCount());

  AddNodes(service, {1, 2, 3, 4});
  CZOLMLinkManager* links = service->GetLinkManager();
  links->AddLink(MakeLink(1, 2, 5), false);
  links->AddLink(MakeLink(2, 3, 5), false);
  links->AddLink(MakeLink(1, 3, 20), false);
  links->AddLink(MakeLink(3, 4, 0), false);  // cost 0: no edge
  builder->BuildTop();

  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), PathOf(service, 1, 3));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));
  EXPECT_TRUE(PathOf(service, 3, 1).empty());  // only the link's direction counts
  EXPECT_TRUE(PathOf(service, 3, 4).empty());
  EXPECT_TRUE(PathOf(service, 1, 1).empty());
  EXPECT_TRUE(PathOf(service, 1, 99).empty());  // not in the node DB

  CZOLMNode next;
  EXPECT_EQ(CYM_OK, routes->FindNextNode(MakeNode(1), MakeNode(3), next));
  EXPECT_EQ(2u, next.GetNodeId());
  EXPECT_EQ(CYM_ERROR_FAILURE, routes->FindNextNode(MakeNode(2), MakeNode(2), next));
  uint64_t hop = 0;
  EXPECT_EQ(CYM_OK, routes->FindPath(routes->GetDeviceId(MakeNode(1)), routes->GetDeviceId(MakeNode(3)), hop));
  EXPECT_EQ(routes->GetDeviceId(MakeNode(2)), hop);
  EXPECT_EQ(CYM_OK, routes->GetNodeByDeviceId(hop, next));
  EXPECT_EQ(2u, next.GetNodeId());
}

TEST(RouteTest, AnUnknownNodeHasNoDeviceIdWhile0IsAValidOne) {
  ServiceWithChannel s(111);
  AddNodes(s.service.Get(), {1});
  CZOLMRouteTopology* routes = s.service->GetRouteTopology();
  uint64_t id = 77;
  EXPECT_EQ(CYM_OK, routes->GetDeviceId(MakeNode(1), id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(CYM_ERROR_FAILURE, routes->GetDeviceId(MakeNode(2), id));
  EXPECT_EQ(CYM_ERROR_FAILURE, routes->GetDeviceId(CZOLMNodeAddress(1, 2, 2), id));
  EXPECT_EQ(0u, routes->GetDeviceId(MakeNode(2)));
  CZOLMNode out;
  EXPECT_EQ(CYM_ERROR_FAILURE, routes->GetNodeByDeviceId(5, out));
}

TEST(RouteTest, TheNextHopFromHereStartsAtThisNode) {
  ServiceWithChannel s(112);
  CZOLMService* service = s.service.Get();
  // The service's zone is node 0.0.112.
  CZOLMNode self = MakeNode(112, 0, 0), mid = MakeNode(5, 0, 0), far = MakeNode(6, 0, 0);
  service->GetNodeDB()->AddNode2(self, false);
  service->GetNodeDB()->AddNode2(mid, false);
  service->GetNodeDB()->AddNode2(far, false);
  service->GetLinkManager()->AddLink(CZOLMLink(self, mid, 1), false);
  service->GetLinkManager()->AddLink(CZOLMLink(mid, far, 1), false);
  service->GetBuildTopology()->BuildTop();
  CZOLMNode next;
  CZOLMNodeZone* zone = nullptr;
  ASSERT_EQ(CYM_OK, service->GetRouteTopology()->FindPathFromHere(far.GetZOLMNodeAddr(), next, zone));
  EXPECT_EQ(5u, next.GetNodeId());
  EXPECT_EQ(service->GetNodeZone(), zone);
  EXPECT_EQ(CYM_ERROR_FAILURE,
            service->GetRouteTopology()->FindPathFromHere(CZOLMNodeAddress(0, 0, 99), next, zone));
}

// Nodes that join without links never leave a path naming the wrong nodes:
// a path is either the one computed or, after a renumbering, gone until the
// next build (at once in fast build).
TEST(RouteTest, NodesAddedWithoutLinksNeverChangeTheNodesOfAStoredPath) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    ServiceWithChannel s(113);
    CZOLMService* service = s.service.Get();
    AddNodes(service, {1, 2});
    service->GetLinkManager()->AddLink(MakeLink(1, 2, 5), false);
    service->GetBuildTopology()->CalcMultiPath(fast ? 0 : 4000);
    ASSERT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));
    for (uint32_t id = 10; id < 60; ++id) {
      AddNodes(service, {id});
      const std::vector<uint32_t> path = PathOf(service, 1, 2);
      if (fast) {
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), path);
      } else {
        EXPECT_TRUE(path.empty() || path == (std::vector<uint32_t>{1, 2}));
      }
    }
    service->GetBuildTopology()->OnTimer(nullptr);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));
  }
}

TEST(RouteTest, FastBuildRebuildsOnEveryLinkChangeAndPeriodicBuildsOnlyWhenChanged) {
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ServiceWithChannel s(114);
  CZOLMService* service = s.service.Get();
  CZOLMBuildTopology* builder = service->GetBuildTopology();
  CZOLMLinkManager* links = service->GetLinkManager();
  AddNodes(service, {1, 2});

  builder->CalcMultiPath(0);
  EXPECT_TRUE(links->IsFastBuild());
  EXPECT_TRUE(service->GetNodeDB()->IsFastBuild());
  EXPECT_EQ(0, builder->GetTimerMs());
  links->AddLink(MakeLink(1, 2, 5), false);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));
  links->RemoveLink(MakeLink(1, 2, 5), false);
  EXPECT_TRUE(PathOf(service, 1, 2).empty());

  // Back to periodic: rebuilt at once, the timer at the smallest interval
  // for less than a second, whole seconds otherwise.
  links->AddLink(MakeLink(1, 2, 5), false);
  links->SetFastBuild(true);
  builder->CalcMultiPath(500);
  EXPECT_FALSE(links->IsFastBuild());
  EXPECT_FALSE(service->GetNodeDB()->IsFastBuild());
  EXPECT_EQ(1, builder->GetTimerMs());
  builder->CalcMultiPath(4500);
  EXPECT_EQ(4000, builder->GetTimerMs());
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));

  // A tick rebuilds only when the link table changed, and lowers the flag.
  links->SetChanged(false);
  const uint64_t builds = builder->GetBuildRequests();
  builder->OnTimer(nullptr);
  EXPECT_EQ(builds, builder->GetBuildRequests());
  links->RemoveLink(MakeLink(1, 2, 5), false);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), PathOf(service, 1, 2));  // not yet
  builder->OnTimer(nullptr);
  EXPECT_EQ(builds + 1, builder->GetBuildRequests());
  EXPECT_FALSE(links->IsChanged());
  EXPECT_TRUE(PathOf(service, 1, 2).empty());
}

TEST(RouteTest, TheFirstPathOfAPairStaysAndTheTextFormListsEveryId) {
  CZOLMRouteTopology routes(nullptr);
  std::list<uint64_t> single{3}, longer{1, 4, 7}, other{1, 7};
  EXPECT_EQ(CYM_OK, routes.AddPath(3, 3, single));
  EXPECT_EQ(CYM_OK, routes.AddPath(1, 7, longer));
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.AddPath(1, 7, other));
  std::list<CZOLMTopoRoutePath*> paths;
  routes.GetAllPath(paths);
  ASSERT_EQ(2u, paths.size());
  for (CZOLMTopoRoutePath* path : paths) {
    if (path->GetFrom() == 3) {
      EXPECT_STREQ("from:3--------to:3\t\npath:3,", path->ToString().c_str());
    } else {
      EXPECT_STREQ("from:1--------to:7\t\npath:1,4,7,", path->ToString().c_str());
    }
  }
  uint64_t next = 0;
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(3, 3, next));
  EXPECT_EQ(CYM_OK, routes.FindPath(1, 7, next));
  EXPECT_EQ(4u, next);
  routes.ClearPath();
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(1, 7, next));
}

TEST(RouterManagerTest, KeysDifferingOnlyInTheServiceNumberMiss) {
  struct Item : CZOLMRouterItem {
    int RouteToDst(const char*, size_t) override { return CYM_OK; }
  } endpoint7, endpoint8, path, stray;
  CZOLMRouterManager router(nullptr);
  RouteLocationKey jno7{1, 2, 3, 7, 0}, jno8{1, 2, 3, 8, 0}, node{1, 2, 3, 0, 0}, service1{1, 2, 3, 7, 1};
  EXPECT_EQ(CYM_OK, router.AddItem(jno7, &endpoint7));
  EXPECT_EQ(CYM_OK, router.AddItem(jno8, &endpoint8));
  EXPECT_EQ(CYM_OK, router.AddItem(node, &path));
  EXPECT_EQ(3u, router.GetSize());
  EXPECT_EQ(&endpoint7, router.GetRouter(jno7));
  EXPECT_EQ(nullptr, router.GetRouter(service1));
  EXPECT_EQ(CYM_OK, router.RemoveItem(&stray));
  EXPECT_EQ(3u, router.GetSize());
  EXPECT_EQ(CYM_OK, router.RemoveItem(&endpoint8));
  EXPECT_EQ(nullptr, router.GetRouter(jno8));
  router.CleanUp();
  EXPECT_EQ(0u, router.GetSize());
}

}  // namespace
