// The per-node service: its objects, the forwarding table, node service
// types and the router table.
#include <gtest/gtest.h>

#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMNodeAcceptor.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;

// A forwarder stub whose name and priority are fixed at construction, the two properties by which
// the table finds and ranks its entries. DataForwarding reports success without touching the
// packet.
class FakeFwd : public IZOLMDataFwd {
 public:
  FakeFwd(const char* name, int32_t priority) : m_name(name), m_priority(priority) {}
  int32_t GetPriority() override { return m_priority; }
  CYMString GetFwdName() override { return m_name; }
  CYMString GetFwdDesc() override { return "test forwarder"; }
  int DataForwarding(IZOLMDataServer*, ZOLMPacketPDU&, unsigned long) override { return CYM_OK; }

 private:
  CYMString m_name;
  int32_t m_priority;
};

// A node service type reduced to its name: start and stop succeed at once and the bound address
// stays default-constructed. The reference counting comes from the single-thread base.
class FakeAcceptor : public IZOLMNodeAcceptor, public CYMReferenceControlSingleThread {
 public:
  explicit FakeAcceptor(const char* name) : m_name(name) {}
  CYMString GetName() const override { return m_name; }
  int StartServer(CYMInetAddr&) override { return CYM_OK; }
  int StopServer() override { return CYM_OK; }
  bool GetResult() const override { return true; }
  const CYMInetAddr& GetBindAddr() const override { return m_addr; }

 private:
  CYMString m_name;
  CYMInetAddr m_addr;
};

TEST(PerNodeServiceTest, BeforeInitThereIsNoTableAndNoZone) {
  // Constructed directly rather than through ZOLMInstance(), so the node id is set but the table
  // and the zone do not exist yet.
  CYMAutoPtr<CZOLMService> service(new CZOLMServiceImp(nullptr, nullptr, 42));
  EXPECT_EQ(42u, service->GetNodeId());
  FakeFwd fwd("f", 1);
  // With no table to hold the forwarder, both calls must report failure, and the lookup below must
  // give null.
  EXPECT_EQ(CYM_ERROR_FAILURE, service->RegisterFwdOp(&fwd));
  EXPECT_EQ(CYM_ERROR_FAILURE, service->UnRegisterFwdOp(&fwd));
  EXPECT_EQ(nullptr, service->GetFwdOp("f"));
  EXPECT_EQ(nullptr, service->GetNodeZone());
  // The hooks change nothing without a zone, and do not fail.
  service->SyncAddNode(CZOLMNode(), true);
  service->SyncRemoveLink(CZOLMLink());
  service->SyncLocalAppsToAllApps();
  EXPECT_TRUE(service->GetNodeServiceObject().IsAllShutdown());
}

TEST(PerNodeServiceTest, InitMakesEveryObjectAndTheZone) {
  CZOLMService* service = ZOLMInstance()->CreateAndGetService(CZOLMNodeAddress(4, 5, 6));
  ASSERT_NE(nullptr, service);
  EXPECT_NE(nullptr, service->GetNodeDB());
  EXPECT_NE(nullptr, service->GetLinkManager());
  EXPECT_NE(nullptr, service->GetLinkLocalManager());
  EXPECT_NE(nullptr, service->GetRouterManager());
  EXPECT_NE(nullptr, service->GetPacketHandler());
  EXPECT_NE(nullptr, service->GetRouteTopology());
  EXPECT_NE(nullptr, service->GetBuildTopology());
  EXPECT_NE(nullptr, service->GetNeighborManager());
  EXPECT_NE(nullptr, service->GetSessionManager());
  EXPECT_NE(nullptr, service->GetDataFwdTable());
  CZOLMNodeZone* zone = service->GetNodeZone();
  ASSERT_NE(nullptr, zone);
  // Pointer equality shows that the zone works on the service's own node database and node service
  // object, not on separate ones.
  EXPECT_EQ(service->GetNodeDB(), zone->m_nodeDB);
  EXPECT_EQ(&service->GetNodeServiceObject(), zone->m_nodeService);
  EXPECT_NE(nullptr, zone->GetAppServer());
  EXPECT_NE(nullptr, zone->GetNodeDiscovery());
  // The zone's start-up completes and registers the own node, marked local.
  EXPECT_TRUE(zone->IsInitialized());
  EXPECT_NE(nullptr, zone->GetDataService());
  ASSERT_EQ(1u, service->GetNodeDB()->GetNodesSize());
  // ASSERT rather than EXPECT, because the next line dereferences the item.
  ASSERT_NE(nullptr, service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(4, 5, 6)));
  EXPECT_TRUE(service->GetNodeDB()->GetNodeItem(CZOLMNodeAddress(4, 5, 6))->IsLocal());

  // The node's own forwarders; the first registered, P2P, is current.
  std::list<IZOLMDataFwd*> forwarders;
  service->GetDataFwdTable()->GetFwdList(forwarders);
  // Four entries here, together with the four different names found below, mean that no other
  // forwarder is registered.
  EXPECT_EQ(4u, forwarders.size());
  for (const char* name : {"zolm-p2p", "zolm-default", "zolm-direct", "zolm-router"}) {
    ASSERT_NE(nullptr, service->GetFwdOp(name)) << name;
    EXPECT_EQ(100, service->GetFwdOp(name)->GetPriority()) << name;
  }
  EXPECT_EQ("data router forwarding", service->GetFwdOp("zolm-router")->GetFwdDesc());
  EXPECT_EQ(service->GetFwdOp("zolm-p2p"), service->GetDataFwdTable()->GetNextFwd());
  CZOLMNodeAddress address;
  EXPECT_EQ(CYM_OK, zone->GetNodeAddress(address));
  // The constructor takes data center, cluster, node, so (4, 5, 6) reads back as cluster 5, data
  // center 4, node 6. Three different values make a swapped field show up.
  EXPECT_EQ(5u, address.GetClusterId());
  EXPECT_EQ(4u, address.GetDataCenterId());
  EXPECT_EQ(6u, address.GetNodeId());
}

TEST(PerNodeServiceTest, ForwardingTableSelectsByPriority) {
  // The table works without a service, so this test sees only the forwarders it registers itself.
  CZOLMDataFwdTable own(nullptr);
  CZOLMDataFwdTable* table = &own;
  FakeFwd first("first", 100), equal("equal", 100), higher("higher", 200);

  EXPECT_EQ(nullptr, table->GetNextFwd());
  EXPECT_EQ(CYM_OK, table->RegisterFwdOp(&first));
  EXPECT_EQ(CYM_OK, table->RegisterFwdOp(&equal));
  EXPECT_EQ(&first, table->GetNextFwd());  // equal priority keeps the current one
  // 200 beats the current 100, so registering alone switches the current forwarder; no SelectFwd
  // call is needed.
  EXPECT_EQ(CYM_OK, table->RegisterFwdOp(&higher));
  EXPECT_EQ(&higher, table->GetNextFwd());
  EXPECT_EQ(&equal, table->GetFwdOp("equal"));

  EXPECT_EQ(CYM_OK, table->UnRegisterFwdOp(&higher));
  IZOLMDataFwd* next = table->GetNextFwd();
  // Both remaining forwarders have priority 100, so either is a valid successor. The test fixes no
  // order between them.
  EXPECT_TRUE(next == &first || next == &equal);
  EXPECT_EQ(nullptr, table->GetFwdOp("higher"));
  // Selecting by name settles the tie left open above. An unknown name, as in the next call,
  // leaves the selection as it was.
  table->SelectFwd("equal");
  EXPECT_EQ(&equal, table->GetNextFwd());
  table->SelectFwd("none");
  EXPECT_EQ(&equal, table->GetNextFwd());
  // The current forwarder goes first, then the last one, after which the table must again have no
  // current forwarder.
  EXPECT_EQ(CYM_OK, table->UnRegisterFwdOp(&equal));
  EXPECT_EQ(CYM_OK, table->UnRegisterFwdOp(&first));
  EXPECT_EQ(nullptr, table->GetNextFwd());
}

TEST(PerNodeServiceTest, NodeServiceTypesAndRouterItems) {
  CZOLMService* service = ZOLMInstance()->CreateAndGetService(CZOLMNodeAddress(1, 1, 2));
  ASSERT_NE(nullptr, service);
  FakeAcceptor tcp("tcp_multipoint"), ppp("ppp");
  EXPECT_EQ(CYM_OK, service->RegisterNodServiceType(&tcp));
  // A second registration under a name already in use is refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, service->RegisterNodServiceType(&tcp));
  EXPECT_EQ(CYM_OK, service->RegisterNodServiceType(&ppp));
  EXPECT_EQ(&ppp, service->GetNodeService("ppp"));
  EXPECT_EQ(CYM_OK, service->UnRegisterNodServiceType(&tcp));
  EXPECT_EQ(nullptr, service->GetNodeService("tcp_multipoint"));
  // The acceptors live on the stack while the service is not destroyed here, so both are
  // unregistered before the test returns.
  EXPECT_EQ(CYM_OK, service->UnRegisterNodServiceType(&ppp));

  // The items serve only as distinct addresses to store and compare; the test never routes through
  // them.
  struct Item : CZOLMRouterItem {
    int RouteToDst(const char*, size_t) override { return CYM_OK; }
  } a, b;
  CZOLMRouterManager* router = service->GetRouterManager();
  RouteLocationKey key{1, 1, 2, 7, 0};
  // Differs from key only in the last field, 1 instead of 0, so the lookups below fail if that
  // field is left out of the comparison.
  RouteLocationKey other{1, 1, 2, 7, 1};
  EXPECT_EQ(CYM_OK, router->AddItem(key, &a));
  // A taken key is refused even for a different item, and the lookup that follows shows that the
  // first item stays in place.
  EXPECT_EQ(CYM_ERROR_FAILURE, router->AddItem(key, &b));
  EXPECT_EQ(&a, router->GetItem(key));
  EXPECT_EQ(nullptr, router->GetItem(other));
  // Removing an absent key fails and must leave the entry under key alone, which the next removal
  // confirms.
  EXPECT_EQ(CYM_ERROR_FAILURE, router->RemoveItem(other));
  EXPECT_EQ(CYM_OK, router->RemoveItem(key));
  // The repeated removal fails because the entry is gone, so the manager keeps no pointer to the
  // local item.
  EXPECT_EQ(CYM_ERROR_FAILURE, router->RemoveItem(key));
}

}  // namespace
