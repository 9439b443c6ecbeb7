// Routing: the topology builder over the node DB and the link table, the
// stored paths and their look-ups, the rebuild policy and the router table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

// The paths of the per-pair report form (GetCost for every pair, one list
// per path through OnShortestPath), read through the builder's own sink
// calls: what the route topology held before its compact store.
class ListedPaths : public IYMDijkstraSink, public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit ListedPaths(CZOLMBuildTopology* builder) : m_builder(builder) {}
  DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
  DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }
  DWORD GetNodeSize() override { return m_builder->GetNodeSize(); }
  void GetGraphNode(std::list<QWORD>& ids) override { m_builder->GetGraphNode(ids); }
  DWORD GetCost(QWORD from, QWORD to) override { return m_builder->GetCost(from, to); }
  void OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) override {
    m_paths[{from, to}] = std::vector<uint64_t>(path.begin(), path.end());
  }
  CZOLMBuildTopology* m_builder;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> m_paths;
};

// Every look-up of the compact store against the per-pair report: the path
// lists, the next hops, the count and the text forms of GetAllPath.
void ExpectTheListedPaths(CZOLMService* service, const std::vector<uint32_t>& nodeIds) {
  CZOLMBuildTopology* builder = service->GetBuildTopology();
  CZOLMRouteTopology* routes = service->GetRouteTopology();
  CYMAutoPtr<ListedPaths> listed(new ListedPaths(builder));
  CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
  ASSERT_EQ(CYM_OK, engine->Init(listed.Get()));
  ASSERT_EQ(CYM_OK, engine->BuildTopology());
  engine->Close();
  EXPECT_EQ(listed->m_paths.size(), routes->GetPathCount());
  std::set<std::string> texts;
  for (const auto& entry : listed->m_paths) {
    std::string text = "from:" + std::to_string(entry.first.first) + "--------to:" +
                       std::to_string(entry.first.second) + "\t\npath:";
    for (uint64_t id : entry.second) text += std::to_string(id) + ",";
    texts.insert(text);
  }
  for (uint32_t a : nodeIds) {
    for (uint32_t b : nodeIds) {
      uint64_t from = 0, to = 0;
      if (routes->GetDeviceId(MakeNode(a), from) != CYM_OK || routes->GetDeviceId(MakeNode(b), to) != CYM_OK) {
        EXPECT_TRUE(PathOf(service, a, b).empty()) << a << " -> " << b;  // a node the node DB does not hold
        continue;
      }
      auto it = listed->m_paths.find({from, to});
      std::vector<uint32_t> expected;
      if (it != listed->m_paths.end()) {
        for (uint64_t id : it->second) {
          CZOLMNode node;
          ASSERT_EQ(CYM_OK, routes->GetNodeByDeviceId(id, node));
          expected.push_back(node.GetNodeId());
        }
      }
      EXPECT_EQ(expected, PathOf(service, a, b)) << a << " -> " << b;
      uint64_t next = 0;
      if (it == listed->m_paths.end()) {
        EXPECT_EQ(CYM_ERROR_FAILURE, routes->FindPath(from, to, next));
      } else {
        EXPECT_EQ(CYM_OK, routes->FindPath(from, to, next));
        EXPECT_EQ(it->second[1], next);
      }
    }
  }
  std::list<CZOLMTopoRoutePath*> paths;
  routes->GetAllPath(paths);
  std::set<std::string> shown;
  for (CZOLMTopoRoutePath* path : paths) shown.insert(path->ToString().c_str());
  EXPECT_EQ(texts, shown);
  EXPECT_EQ(texts.size(), paths.size());
  // Asked again: the same paths, none twice.
  paths.clear();
  routes->GetAllPath(paths);
  EXPECT_EQ(texts.size(), paths.size());
}

// Equal costs everywhere; the nodes enter the node DB in an order unlike
// their ids, so the tie rule (the smallest device id predecessor) is not
// that of the node ids.
TEST(RouteTest, TheCompactStoreAnswersAsTheListedPathsWithEqualCostTies) {
  ServiceWithChannel s(115);
  CZOLMService* service = s.service.Get();
  const std::vector<uint32_t> ids{6, 3, 5, 1, 4, 2, 7};
  for (uint32_t id : ids) AddNodes(service, {id});
  CZOLMLinkManager* links = service->GetLinkManager();
  // 1 -> 2 -> 4 and 1 -> 3 -> 4 and 1 -> 5 -> 4 cost 2; 4 -> 6 directly or
  // through 7 costs 3; 6 -> 1 closes the cycle; 3 -> 3 is no edge.
  for (const auto& l : std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
           {1, 2, 1}, {2, 4, 1}, {1, 3, 1}, {3, 4, 1}, {1, 5, 1}, {5, 4, 1}, {4, 6, 3}, {4, 7, 1}, {7, 6, 2},
           {6, 1, 1}, {3, 3, 1}, {2, 5, 0}}) {
    links->AddLink(MakeLink(std::get<0>(l), std::get<1>(l), std::get<2>(l)), false);
  }
  links->AddLink(CZOLMLink(MakeNode(1), MakeNode(50), 1), false);  // no node 50 in the node DB
  service->GetBuildTopology()->BuildTop();
  // The rebuild landed in the compact store: its rows refuse another begin.
  const uint64_t one = 0;
  EXPECT_FALSE(service->GetRouteTopology()->BeginPathTrees(&one, 1));
  ExpectTheListedPaths(service, {1, 2, 3, 4, 5, 6, 7, 50});
  // The next hop from 1 to 4 is the node at the smallest device id among 2,
  // 3 and 5: 3 (slot 1).
  CZOLMNode next;
  ASSERT_EQ(CYM_OK, service->GetRouteTopology()->FindNextNode(MakeNode(1), MakeNode(4), next));
  EXPECT_EQ(3u, next.GetNodeId());

  // Random graphs with costs 1 and 2.
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ServiceWithChannel r(116);
    std::vector<uint32_t> nodes;
    for (uint32_t id = 1; id <= 12; ++id) nodes.push_back(id);
    std::shuffle(nodes.begin(), nodes.end(), rng);
    for (uint32_t id : nodes) AddNodes(r.service.Get(), {id});
    for (int e = 0; e < 30; ++e) {
      r.service->GetLinkManager()->AddLink(
          MakeLink(1 + rng() % 12, 1 + rng() % 12, static_cast<uint32_t>(rng() % 3)), false);
    }
    r.service->GetBuildTopology()->BuildTop();
    ExpectTheListedPaths(r.service.Get(), nodes);
  }
}

// Links added, removed and given new costs one at a time, and a few at
// once: each build repairs the stored trees in place, and every look-up
// answers as the per-pair report of the new tables does, ties included; a
// node joining makes a full build.
TEST(RouteTest, BuildsAfterLinkChangesAnswerAsAFullReportOfTheNewTables) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ServiceWithChannel r(117);
    CZOLMService* service = r.service.Get();
    std::vector<uint32_t> nodes;
    for (uint32_t id = 1; id <= 14; ++id) nodes.push_back(id);
    std::shuffle(nodes.begin(), nodes.end(), rng);
    for (uint32_t id : nodes) AddNodes(service, {id});
    CZOLMLinkManager* links = service->GetLinkManager();
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> present;
    auto any = [&] { return 1 + static_cast<uint32_t>(rng() % 14); };
    for (int e = 0; e < 30; ++e) {
      const uint32_t a = any(), b = any(), c = 1 + static_cast<uint32_t>(rng() % 3);
      if (links->AddLink(MakeLink(a, b, c), false) == CYM_OK) present[{a, b}] = c;
    }
    CZOLMBuildTopology* builder = service->GetBuildTopology();
    builder->BuildTop();
    for (int round = 0; round < 40; ++round) {
      for (int k = 0; k < (round % 4 == 3 ? 3 : 1); ++k) {
        const uint32_t a = any(), b = any(), c = 1 + static_cast<uint32_t>(rng() % 3);
        auto it = present.find({a, b});
        if (it == present.end()) {
          if (links->AddLink(MakeLink(a, b, c), false) == CYM_OK) present[{a, b}] = c;
        } else if (rng() % 2) {
          links->RemoveLink(MakeLink(a, b, 0), false);
          present.erase(it);
        } else {
          links->UpdateLink(MakeLink(a, b, c), false);
          it->second = c;
        }
      }
      builder->BuildTop();
      ASSERT_FALSE(builder->GetLastBuild().full) << round;
      ExpectTheListedPaths(service, nodes);
      if (HasFailure()) return;
    }
    AddNodes(service, {40});
    builder->BuildTop();
    EXPECT_TRUE(builder->GetLastBuild().full);
    nodes.push_back(40);
    ExpectTheListedPaths(service, nodes);
  }
}

TEST(RouteTest, APairIsStoredOnceWhicheverFormReportsItFirst) {
  CZOLMRouteTopology routes(nullptr);
  const uint32_t kNo = kYMDijkstraNoVertex;
  const uint64_t ids[] = {0, 1, 2};
  const uint32_t from0[] = {kNo, 0, 1};  // 0 -> 1 -> 2
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.AddPathTree(0, from0));  // no build begun
  ASSERT_TRUE(routes.BeginPathTrees(ids, 3));
  std::list<uint64_t> direct{0, 2};
  EXPECT_EQ(CYM_OK, routes.AddPath(0, 2, direct));
  EXPECT_EQ(CYM_OK, routes.AddPathTree(0, from0));
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.AddPathTree(3, from0));
  EXPECT_EQ(2u, routes.GetPathCount());
  uint64_t next = 0;
  ASSERT_EQ(CYM_OK, routes.FindPath(0, 2, next));
  EXPECT_EQ(2u, next);  // the listed path came first
  ASSERT_EQ(CYM_OK, routes.FindPath(0, 1, next));
  EXPECT_EQ(1u, next);
  std::list<uint64_t> other{0, 1};
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.AddPath(0, 1, other));
  EXPECT_EQ(2u, other.size());  // left as it was
  // A second row for a source only adds the pairs not stored yet.
  const uint32_t again[] = {kNo, 2, 0};  // 0 -> 2 -> 1
  EXPECT_EQ(CYM_OK, routes.AddPathTree(0, again));
  EXPECT_EQ(2u, routes.GetPathCount());
  const uint32_t from2[] = {2, kNo, kNo};  // 2 -> 0
  EXPECT_EQ(CYM_OK, routes.AddPathTree(2, from2));
  EXPECT_EQ(3u, routes.GetPathCount());
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(1, 0, next));
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(2, 2, next));
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(0, 7, next));
  std::list<CZOLMTopoRoutePath*> paths;
  routes.GetAllPath(paths);
  std::set<std::string> texts;
  for (CZOLMTopoRoutePath* path : paths) texts.insert(path->ToString().c_str());
  EXPECT_EQ((std::set<std::string>{"from:0--------to:1\t\npath:0,1,", "from:0--------to:2\t\npath:0,2,",
                                   "from:2--------to:0\t\npath:2,0,"}),
            texts);
  EXPECT_EQ(3u, paths.size());
  // Rows stored: a new build must begin after ClearPath.
  EXPECT_FALSE(routes.BeginPathTrees(ids, 3));
  routes.ClearPath();
  EXPECT_EQ(0u, routes.GetPathCount());
  EXPECT_EQ(CYM_ERROR_FAILURE, routes.FindPath(0, 1, next));
  ASSERT_TRUE(routes.BeginPathTrees(ids, 2));
  const uint32_t small[] = {kNo, 0};
  EXPECT_EQ(CYM_OK, routes.AddPathTree(0, small));
  ASSERT_EQ(CYM_OK, routes.FindPath(0, 1, next));
  EXPECT_EQ(1u, next);
  routes.Clear();
  EXPECT_EQ(0u, routes.GetPathCount());
  EXPECT_EQ(0u, routes.GetStoreBytes());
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
