// The singleton and its registry of datacenters, clusters, per-node
// services and node zones.
#include <gtest/gtest.h>

#include <list>

#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::CZOLMNodeAddress;

// Checks that one process-wide registry finds, creates, lists and destroys datacenters, clusters,
// services and node zones by their numeric ids. Every test works on the same singleton and there
// is no fixture to empty it, so entries made by one test are still there for a later one in the
// same process. The tests therefore use different datacenter ids, 1, 9 and 5, and the one that
// counts entries comes before those that add datacenters 9 and 5.
TEST(RegistryTest, InstanceIsOneObject) {
  IZOLMServiceInterface* first = IZOLMServiceInterface::Instance();
  EXPECT_EQ(first, IZOLMServiceInterface::Instance());
  EXPECT_EQ(first, static_cast<IZOLMServiceInterface*>(ZOLMInstance()));
}

TEST(RegistryTest, FindOrCreateMakesEachLevelOnce) {
  CZOLM* zolm = ZOLMInstance();
  // The order is datacenter, cluster, node, as the zone's three ids confirm below.
  const CZOLMNodeAddress address(1, 2, 3);
  // The lookup alone creates nothing; this also shows that the test starts without this node.
  EXPECT_EQ(nullptr, zolm->GetNodeZone(address));

  CZOLMNodeZone* zone = zolm->CreateAndGetNodeZone(address);
  ASSERT_NE(nullptr, zone);
  EXPECT_EQ(1u, zone->m_datacenterid);
  EXPECT_EQ(2u, zone->m_clusterid);
  EXPECT_EQ(3u, zone->m_nodeid);
  // Asking for the zone created the whole path above it, so the plain lookups of service, cluster
  // and datacenter succeed from here on.
  CZOLMService* service = zolm->GetService(address);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(3u, service->GetNodeId());
  EXPECT_EQ(zone, service->GetNodeZone());
  EXPECT_EQ(zolm->GetCluster(1, 2), service->GetCluster());
  EXPECT_EQ(zolm->GetDataCenter(1), service->GetDatacenter());

  // Found again, not made again; a second node of the cluster is new.
  EXPECT_EQ(zone, zolm->CreateAndGetNodeZone(address));
  EXPECT_EQ(service, zolm->CreateAndGetService(address));
  ASSERT_NE(nullptr, zolm->CreateAndGetService(CZOLMNodeAddress(1, 2, 4)));
  // Node 4 exists in cluster 2 already; under cluster 5 it is a separate service, because a node
  // id counts only within its cluster.
  ASSERT_NE(nullptr, zolm->CreateAndGetService(CZOLMNodeAddress(1, 5, 4)));
  std::list<CZOLMDatacenter*> datacenters;
  std::list<CZOLMCluster*> clusters;
  std::list<CZOLMService*> services;
  std::list<CZOLMNodeZone*> zones;
  std::list<CZOLMServer*> servers;
  std::list<CZOLMServerEndpoint*> endpoints;
  zolm->GetDataCenterList(datacenters);
  zolm->GetClusterList(clusters);
  zolm->GetServiceList(services);
  zolm->GetNodeZoneList(zones);
  zolm->GetAppServerList(servers);
  zolm->GetAllEndpointList(endpoints);
  // The totals cover the whole registry: datacenter 1; clusters 1/2 and 1/5; services 1/2/3, 1/2/4
  // and 1/5/4, each with its own zone. Any entry left by another test would change them.
  EXPECT_EQ(1u, datacenters.size());
  EXPECT_EQ(2u, clusters.size());
  EXPECT_EQ(3u, services.size());
  EXPECT_EQ(3u, zones.size());
  EXPECT_TRUE(servers.empty());
  EXPECT_TRUE(endpoints.empty());
}

TEST(RegistryTest, ClusterOfAMissingDatacenterIsNotMade) {
  CZOLM* zolm = ZOLMInstance();
  // Unlike the node calls, this one does not create the missing parent; the datacenter must be
  // made first.
  EXPECT_EQ(nullptr, zolm->CreateAndGetCluster(9, 1));
  EXPECT_EQ(nullptr, zolm->GetDataCenter(9));
  ASSERT_NE(nullptr, zolm->CreateAndGetDataCenter(9));
  CZOLMCluster* cluster = zolm->CreateAndGetCluster(9, 1);
  ASSERT_NE(nullptr, cluster);
  EXPECT_EQ(cluster, zolm->CreateAndGetCluster(9, 1));
  EXPECT_EQ(1u, cluster->GetClusterId());
  EXPECT_EQ(9u, cluster->GetDataCenterId());
}

// Each destroy operation where a level is missing, and where it is there.
TEST(RegistryTest, DestroyResults) {
  CZOLM* zolm = ZOLMInstance();
  const CZOLMNodeAddress present(1, 2, 3);
  ASSERT_NE(nullptr, zolm->CreateAndGetService(present));

  struct Case {
    const char* what;
    int result;
    int expected;
  };
  // The calls run while the array is being filled, in the order written, and the loop only
  // compares stored results. A missing parent does not give the same result everywhere:
  // DestroyCluster and DestroyZone return CYM_OK for it, DestroyService returns CYM_ERROR_FAILURE.
  const Case cases[] = {
      {"DestroyDataCenter, missing datacenter", zolm->DestroyDataCenter(7), CYM_ERROR_FAILURE},
      {"DestroyCluster, missing datacenter", zolm->DestroyCluster(7, 2), CYM_OK},
      {"DestroyCluster, missing cluster", zolm->DestroyCluster(1, 8), CYM_ERROR_FAILURE},
      {"DestroyService, missing datacenter", zolm->DestroyService(CZOLMNodeAddress(7, 2, 3)), CYM_ERROR_FAILURE},
      {"DestroyService, missing cluster", zolm->DestroyService(CZOLMNodeAddress(1, 8, 3)), CYM_ERROR_FAILURE},
      {"DestroyService, missing node", zolm->DestroyService(CZOLMNodeAddress(1, 2, 9)), CYM_ERROR_FAILURE},
      {"DestroyZone, missing datacenter", zolm->DestroyZone(CZOLMNodeAddress(7, 2, 3)), CYM_OK},
      {"DestroyZone, missing cluster", zolm->DestroyZone(CZOLMNodeAddress(1, 8, 3)), CYM_OK},
      {"DestroyZone, missing node", zolm->DestroyZone(CZOLMNodeAddress(1, 2, 9)), CYM_ERROR_FAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;

  // Present levels go, one by one.
  EXPECT_EQ(CYM_OK, zolm->DestroyZone(present));
  // Destroying the zone takes the service with it, so the service has to be created again before
  // DestroyService can be tried.
  EXPECT_EQ(nullptr, zolm->GetService(present));
  EXPECT_EQ(nullptr, zolm->GetNodeZone(present));
  ASSERT_NE(nullptr, zolm->CreateAndGetService(present));
  EXPECT_EQ(CYM_OK, zolm->DestroyService(present));
  EXPECT_EQ(nullptr, zolm->GetService(present));
  EXPECT_EQ(CYM_OK, zolm->DestroyCluster(1, 2));
  EXPECT_EQ(nullptr, zolm->GetCluster(1, 2));
  EXPECT_EQ(CYM_OK, zolm->DestroyDataCenter(1));
  EXPECT_EQ(nullptr, zolm->GetDataCenter(1));
}

TEST(RegistryTest, CreateZOLMDatacenterReplacesTheStoredOne) {
  CZOLM* zolm = ZOLMInstance();
  // This extra reference keeps the old datacenter alive after the registry drops it, so that it
  // can still be examined below.
  CYMAutoPtr<CZOLMDatacenter> old(zolm->CreateAndGetDataCenter(5));
  ASSERT_NE(nullptr, old.Get());
  ASSERT_NE(nullptr, old->CreateAndGetCluster(1));
  // One reference is the registry's, the other is held by old.
  EXPECT_EQ(2u, old->GetReference());

  CYMAutoPtr<IZOLMDatacenter> made;
  ASSERT_EQ(CYM_OK, zolm->CreateZOLMDatacenter(made, 5));
  ASSERT_NE(nullptr, made.Get());
  EXPECT_EQ(5u, made->GetDataCenterId());
  EXPECT_EQ(made.Get(), static_cast<IZOLMDatacenter*>(zolm->GetDataCenter(5)));
  EXPECT_NE(old.Get(), zolm->GetDataCenter(5));
  EXPECT_EQ(1u, old->GetReference());  // the registry let go of it
  // Cluster 1 belonged to the replaced datacenter and is not carried over to the new one.
  EXPECT_EQ(nullptr, zolm->GetCluster(5, 1));
}

}  // namespace
