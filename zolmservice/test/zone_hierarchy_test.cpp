// Datacenters and clusters: creation on demand, replacement, destruction
// by reference, their node tables and the node service facade.
#include <gtest/gtest.h>

#include "datafwd_test_support.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"

namespace {

using namespace datafwd_test;

// A datacenter gives back the same cluster when asked again for an id it knows, while
// CreateCluster always builds a new one for that id and drops its hold on the previous one. The
// pointer in first therefore stays usable only as long as something else references that cluster.
TEST(ZoneHierarchyTest, CreateClusterReplacesTheEntryAndTheOldClusterLivesWhileReferenced) {
  CYMAutoPtr<CZOLMDatacenter> datacenter(new CZOLMDatacenter(1));
  CZOLMCluster* first = datacenter->CreateAndGetCluster(7);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, datacenter->CreateAndGetCluster(7));

  // A service held by the old cluster shows when that cluster goes.
  CYMAutoPtr<IZOLMService> service;
  ASSERT_EQ(CYM_OK, first->CreateZOLMService(service, 3));
  CZOLMService* held = first->GetZOLMService(3);
  // One reference is held by the service pointer above and one by the cluster that created the
  // service. The count falls to 1 when the cluster goes, so it serves as a probe for the cluster's
  // lifetime.
  ASSERT_EQ(2u, held->GetReference());

  // This reference must be taken before CreateCluster runs. Without it, replacing entry 7 would
  // destroy the cluster and leave first dangling in the checks that follow.
  CYMAutoPtr<IZOLMCluster> old(first);
  CYMAutoPtr<IZOLMCluster> replacement;
  ASSERT_EQ(CYM_OK, datacenter->CreateCluster(replacement, 7));
  // The old cluster is still alive here, so the new one cannot have reused its address and the
  // comparison is meaningful.
  EXPECT_NE(first, datacenter->GetCluster(7));
  EXPECT_EQ(7u, old->GetClusterId());
  EXPECT_EQ(2u, held->GetReference());
  old = nullptr;
  EXPECT_EQ(1u, held->GetReference());

  CZOLMCluster* found = nullptr;
  EXPECT_EQ(CYM_OK, datacenter->FindCluster(7, found));
  EXPECT_EQ(CYM_ERROR_FAILURE, datacenter->FindCluster(8, found));
  EXPECT_EQ(CYM_ERROR_FAILURE, datacenter->DestroyCluster(8));
  // Service 3 belonged to the old cluster. The replacement starts without it, so there is nothing
  // to destroy.
  EXPECT_EQ(CYM_ERROR_FAILURE, datacenter->GetCluster(7)->DestroyService(3));
  EXPECT_EQ(nullptr, datacenter->GetNodeDB(8, 1));
  // Cluster 7 exists this time, but it has no service for node 1. A gap at either level of the
  // lookup gives null.
  EXPECT_EQ(nullptr, datacenter->GetNodeDB(7, 1));
  EXPECT_EQ(CYM_OK, datacenter->DestroyCluster(7));
}

// A per-node service whose start-up fails, after its zone was built: it
// is destroyed, not kept, and the next call tries again.
class FailingService : public CZOLMServiceImp {
 public:
  // The counter is borrowed from the creator and written in the destructor, so it must outlive the
  // service.
  FailingService(CZOLMDatacenter* dc, CZOLMCluster* cluster, uint32_t id, int* destroyed)
      : CZOLMServiceImp(dc, cluster, id), m_destroyed(destroyed) {}
  ~FailingService() override { ++*m_destroyed; }
  int Init() override {
    // The base start-up runs first and its result is ignored, so the failure comes after real
    // state exists that has to be undone.
    CZOLMServiceImp::Init();
    return CYM_ERROR_FAILURE;
  }
  int* m_destroyed;
};

class FailingCluster : public CZOLMCluster {
 public:
  using CZOLMCluster::CZOLMCluster;
  // CreatAndGetService obtains its services through this override. Every call is counted, failing
  // or not, which lets a test tell a fresh attempt from a remembered result.
  CZOLMService* NewService(uint32_t nodeId) override {
    ++m_made;
    if (m_fail) return new FailingService(GetDatacenter(), this, nodeId, &m_destroyed);
    return CZOLMCluster::NewService(nodeId);
  }
  bool m_fail = true;
  int m_made = 0;
  int m_destroyed = 0;
};

TEST(ZoneHierarchyTest, AServiceWhoseStartUpFailsIsNotKeptAndIsTriedAgain) {
  CYMAutoPtr<CZOLMDatacenter> datacenter(new CZOLMDatacenter(1));
  CYMAutoPtr<FailingCluster> cluster(new FailingCluster(1, 2, datacenter.Get()));
  EXPECT_EQ(nullptr, cluster->CreatAndGetService(3));
  EXPECT_EQ(1, cluster->m_destroyed);
  EXPECT_EQ(nullptr, cluster->GetZOLMService(3));
  // The zone built before the failure must not stay registered under the node id either.
  EXPECT_EQ(nullptr, cluster->GetNodeZone(3));
  std::list<CZOLMService*> services;
  cluster->GetServiceList(services);
  EXPECT_TRUE(services.empty());
  // A second attempt has to build a new service. Had the failure been remembered, m_made would
  // stay at 1 instead of reaching 2.
  EXPECT_EQ(nullptr, cluster->CreatAndGetService(3));
  EXPECT_EQ(2, cluster->m_made);
  EXPECT_EQ(2, cluster->m_destroyed);
  cluster->m_fail = false;
  CZOLMService* service = cluster->CreatAndGetService(3);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(service, cluster->GetZOLMService(3));
  EXPECT_NE(nullptr, cluster->GetNodeZone(3));
  // Two failed attempts plus the successful one make three. The GetZOLMService lookup above finds
  // the stored service without making another.
  EXPECT_EQ(3, cluster->m_made);
}

TEST(ZoneHierarchyTest, GetNodeDBReachesTheNodesPerNodeService) {
  CYMAutoPtr<CZOLMDatacenter> datacenter(new CZOLMDatacenter(1));
  CZOLMCluster* cluster = datacenter->CreateAndGetCluster(2);
  ASSERT_NE(nullptr, cluster);
  CZOLMService* service = cluster->CreatAndGetService(3);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(service, cluster->CreatAndGetService(3));
  // The datacenter goes through cluster 2 to the service of node 3 and returns that service's own
  // table, not a copy.
  EXPECT_EQ(service->GetNodeDB(), datacenter->GetNodeDB(2, 3));
  CZOLMNodeZone* zone = nullptr;
  EXPECT_EQ(CYM_OK, cluster->FindNodeZone(3, zone));
  EXPECT_EQ(service->GetNodeZone(), zone);
  CZOLMNodeZone* none = nullptr;
  EXPECT_EQ(CYM_ERROR_FAILURE, cluster->FindNodeZone(4, none));

  CZOLMNodeService& facade = service->GetNodeServiceObject();
  // The facade answers for the node of its own service, node 3, and not for node 4 in the same
  // cluster.
  EXPECT_TRUE(facade.IsInNodeService(CZOLMNodeAddress(1, 2, 3)));
  EXPECT_FALSE(facade.IsInNodeService(CZOLMNodeAddress(1, 2, 4)));
  RecordingChannel channel(CZOLMNodeAddress(1, 2, 9), true);
  zone->AddPeerChannel(&channel);
  EXPECT_EQ(&channel, facade.FindPeerChannel(CZOLMNodeAddress(1, 2, 9)));
  // The channel lives on this test's stack while the zone belongs to the service, so it is taken
  // out before it goes out of scope.
  zone->RemovePeerChannel(&channel);
  // No cluster manager listens on the address: no channel is made.
  EXPECT_EQ(CYM_ERROR_FAILURE, facade.ClusterChannelCreate(CYMInetAddr("127.0.0.1:1"), CYMInetAddr("127.0.0.1:2"),
                                                           CZOLMNodeAddress(1, 2, 3), CZOLMNodeAddress(1, 2, 9), "u",
                                                           "p", "none"));
  EXPECT_EQ(nullptr, facade.FindClusterManager(CYMInetAddr("127.0.0.1:1")));
}

TEST(ZoneHierarchyTest, TheLevelNodeTablesHoldOneItemPerKey) {
  CZOLMDCNodeDB datacenters(nullptr);
  ASSERT_EQ(CYM_OK, datacenters.Init());
  EXPECT_EQ(128u, datacenters.GetCapacity());
  // The second argument is the datacenter, which is the key of this table. The first two nodes
  // differ in their first argument but share datacenter 1, so the second of them is refused as a
  // duplicate.
  CZOLMNode a = MakeNode(1, 1), sameDatacenter = MakeNode(2, 1), b = MakeNode(1, 2);
  EXPECT_EQ(CYM_OK, datacenters.AddNode(a));
  EXPECT_EQ(CYM_ERROR_FAILURE, datacenters.AddNode(sameDatacenter));
  EXPECT_EQ(CYM_OK, datacenters.AddNode(b));
  EXPECT_EQ(2u, datacenters.GetNodesSize());
  CZOLMNodeItem* last = datacenters.GetNodeByIndex(1);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(1u, last->GetIndex());
  // With two items the valid indexes are 0 and 1, so index 2 gives null rather than an error code.
  EXPECT_EQ(nullptr, datacenters.GetNodeByIndex(2));
  EXPECT_EQ(CYM_OK, datacenters.RemoveNode(a));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, datacenters.RemoveNode(a));

  CZOLMClusterNodeDB clusters(nullptr);
  ASSERT_EQ(CYM_OK, clusters.Init());
  CZOLMNode c = MakeNode(1, 1, 1), otherCluster = MakeNode(1, 1, 2);
  EXPECT_EQ(CYM_OK, clusters.AddNode(c));
  EXPECT_EQ(CYM_OK, clusters.AddNode(otherCluster));
  // Node b lies in datacenter 2, while the table holds keys (1, 1) and (1, 2). An update does not
  // add a missing entry.
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, clusters.UpdateNode(b));
  EXPECT_EQ(CYM_OK, clusters.UpdateNode(c));
  EXPECT_NE(nullptr, clusters.GetNodeByKey(ClusterNodeLocationKey(1, 2)));
}

}  // namespace
