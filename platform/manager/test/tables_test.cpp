// The manager's tables: typed start parameters, the node table's result
// codes, the process table and the service-id pool.
#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "testsupport.h"

using namespace manager_test;

namespace {

// A node-notify message for node (cluster 2, data center 1, `nodeid`).
std::string NodeNotify(uint16_t type, uint32_t nodeid, uint32_t status, const char* ip = "10.0.0.1:1") {
  // Cluster and data center are fixed, so two of these messages mean the same table entry exactly
  // when their `nodeid` is the same. Status and address can then vary without changing which entry
  // is meant.
  CZOLMNode node;
  node.SetClusterId(2);
  node.SetDataCenterId(1);
  node.SetNodeId(nodeid);
  node.SetIpAddr(CYMInetAddr(ip));
  node.SetStatus(status);
  return NodeNotifyMessage(type, node);
}

// Fills the entry through FromJson, with `pno` as a JSON number, so the process tests also depend
// on these two key names.
CZOLMProcess Process(const char* name, uint16_t pno) {
  Json::Value v;
  v["processname"] = name;
  v["pno"] = pno;
  CZOLMProcess p;
  p.FromJson(v);
  return p;
}

}  // namespace

TEST(ManagerParams, TypedReadsFollowTheirTable) {
  CYMThreadManager::Instance()->Init();
  zolm_test::TempRoot root;
  CFakeOwner owner;
  manager_link::CRecordingSink sink;
  CYMAutoPtr<CZOLMManager> manager(new CZOLMManager(&owner));
  // The order matters: the manager gets its sink, then its connection, and then the response that
  // registers it. The parameters read below come from that response.
  manager->Init_ipc(&sink, 1, CYMIPCAddr("/tmp/x"));
  manager->OnConnected(CYM_OK);
  const std::string json =
      "{\"jsonparam\":{\"T\":\"True\",\"t\":\"true\",\"U\":\"TRUE\",\"f\":\"yes\",\"n\":\"42abc\",\"x\":\"abc\","
      "\"neg\":\"-7\",\"e\":\"\",\"s\":\"text\",\"num\":5,\"obj\":{},\"nul\":null}}";
  // The first argument is the registration's sequence, the second its result: 0 accepts.
  // HandleMessage returns the number of bytes it consumed, here the whole message.
  const std::string r = RegisterResponse(1, 0, json);
  ASSERT_EQ(r.size(), manager->HandleMessage(r.data(), r.size()));
  ASSERT_TRUE(manager->IsRegistered());

  // "true" and "TRUE" read as true, while "True" does not. A text that is present but not accepted
  // reads as false even against a default of true, as "yes" shows; the default is for a missing
  // name or an empty text.
  struct BoolCase {
    const char* name;
    bool def;
    bool expected;
  } bools[] = {{"T", false, false}, {"t", false, true},      {"U", false, true},       {"f", true, false},
               {"e", true, true},   {"missing", true, true}, {"missing", false, false}};
  for (const BoolCase& c : bools) EXPECT_EQ(c.expected, manager->GetZOLMBoolParam(c.name, c.def)) << c.name;

  // Leading digits count and the rest is ignored, so "42abc" gives 42. A text without digits gives
  // 0, not the default 99, which is again kept for empty and missing values.
  struct IntCase {
    const char* name;
    int expected;
  } ints[] = {{"n", 42}, {"x", 0}, {"neg", -7}, {"e", 99}, {"missing", 99}};
  for (const IntCase& c : ints) EXPECT_EQ(c.expected, manager->GetZOLMIntParam(c.name, 99)) << c.name;

  EXPECT_EQ("text", std::string(manager->GetZOLMStringParam("s", "d")));
  EXPECT_EQ("d", std::string(manager->GetZOLMStringParam("e", "d")));
  EXPECT_EQ("d", std::string(manager->GetZOLMStringParam("missing", "d")));
  // Only string members become parameters.
  EXPECT_EQ(9u, manager->GetParamMap().size());
  // The nine are T, t, U, f, n, x, neg, e and s. The empty `e` is stored too, although the typed
  // reads above answer it with their default. The number, the object and the null are left out, so
  // asking for `num` gives an empty text.
  EXPECT_EQ("", std::string(manager->GetParam("num")));
}

TEST(ManagerParams, FirstValueOfANameStays) {
  CZOLMProcessParams params;
  EXPECT_EQ(CYM_OK, params.AddParam("a", "1"));
  // The duplicate is reported by its code and the stored "1" is left alone, so a caller cannot
  // change a parameter by adding it again.
  EXPECT_EQ(CYM_ERROR_FOUND, params.AddParam("a", "2"));
  CYMString v;
  EXPECT_EQ(CYM_OK, params.GetParams("a", v));
  EXPECT_EQ("1", std::string(v));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, params.GetParams("b", v));
}

TEST(ManagerNodes, NotifyOperationsGiveTheirCodes) {
  CZOLMNodeManager nodes;
  // Starts at a value that no message here carries, so the 0 checked below must have been written
  // by the call.
  uint32_t status = 9;
  CZOLMNode node;
  const std::string add = NodeNotify(ZOLM_ADD_NODE_NOTIFY, 5, 0);
  EXPECT_EQ(CYM_OK, nodes.AddNodeNotifyPdu(add.data(), add.size(), status, node));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(5u, node.GetNodeId());
  // The key is already present, so the add is refused and the table keeps its single entry.
  EXPECT_EQ(CYM_ERROR_FOUND, nodes.AddNodeNotifyPdu(add.data(), add.size(), status, node));
  EXPECT_EQ(1u, nodes.GetPeerNodesSize());

  // An identical update changes nothing; a changed status is stored.
  EXPECT_EQ(CYM_ERROR_FAILURE, nodes.UpdateNodeNotifyPdu(add.data(), add.size(), status, node));
  const std::string down = NodeNotify(ZOLM_UPDATE_NODE_NOTIFY, 5, 1);
  // Same key as the stored node but status 1 instead of 0: one differing field is enough to make
  // the update count.
  EXPECT_EQ(CYM_OK, nodes.UpdateNodeNotifyPdu(down.data(), down.size(), status, node));
  EXPECT_EQ(1u, status);
  const std::string fresh = NodeNotify(ZOLM_UPDATE_NODE_NOTIFY, 6, 0, "10.0.0.6:99");
  EXPECT_EQ(CYM_OK, nodes.UpdateNodeNotifyPdu(fresh.data(), fresh.size(), status, node));  // inserted
  EXPECT_EQ(2u, nodes.GetPeerNodesSize());

  CZOLMNode found;
  NodeKey key;
  key.datacenterid = 1;
  key.clusterid = 2;
  key.nodeid = 5;
  ASSERT_EQ(CYM_OK, nodes.GetNode(key, found));
  EXPECT_EQ(1u, found.GetStatus());
  // The same object is passed as the address to look for and as the result, so the lookup has to
  // cope with its input being its output.
  EXPECT_EQ(CYM_OK, nodes.GetNodeByLogicAddress(found, found));
  ASSERT_EQ(CYM_OK, nodes.GetNodeByPeerIp(CYMInetAddr("10.0.0.6:1"), found));  // ports not compared
  EXPECT_EQ(6u, found.GetNodeId());
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, nodes.GetNodeByPeerIp(CYMInetAddr("10.0.0.7:99"), found));

  const std::string remove = NodeNotify(ZOLM_REMOVE_NODE_NOTIFY, 5, 0);
  // This message has status 0 while the stored node has status 1, so the removal does not depend
  // on the status matching.
  EXPECT_EQ(CYM_OK, nodes.RemoveNodeNotifyPdu(remove.data(), remove.size(), node));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, nodes.RemoveNodeNotifyPdu(remove.data(), remove.size(), node));
  key.nodeid = 5;
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, nodes.GetNode(key, found));

  // A message shorter than its layout reads nothing.
  EXPECT_EQ(CYM_ERROR_FAILURE, nodes.AddNodeNotifyPdu(add.data(), add.size() - 1, status, node));
  // Node 5 was removed above, so accepting the shortened message would have made two entries. The
  // one left is node 6, which the update inserted.
  EXPECT_EQ(1u, nodes.GetPeerNodesSize());
}

TEST(ManagerProcesses, UpdateReplacesEveryEntryOfTheName) {
  CZOLMProcessManager table;
  table.PushBack(Process("a", 1));
  table.PushBack(Process("b", 2));
  table.PushBack(Process("a", 3));
  bool replaced = false;
  // Both entries named "a", with numbers 1 and 3, go and the new one is appended. The list is then
  // b/2, a/4, which the front and back checks rely on.
  table.HandleUpdateProcess(Process("a", 4), replaced);
  EXPECT_TRUE(replaced);
  std::list<CZOLMProcess> list;
  table.GetProcessLists(list);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("b", std::string(list.front().GetProcessName()));
  EXPECT_EQ(4, list.back().GetPno());
  // An unknown name is appended as well. The flag still holds true from the call before, so the
  // call must write false and not just leave it.
  table.HandleUpdateProcess(Process("c", 5), replaced);
  EXPECT_FALSE(replaced);
  CYMString name;
  EXPECT_EQ(CYM_OK, table.GetProcessNameByPnos(5, name));
  EXPECT_EQ("c", std::string(name));
  // Number 3 belonged to an "a" entry that the update removed, so it no longer leads to a name.
  EXPECT_EQ(CYM_ERROR_FAILURE, table.GetProcessNameByPnos(3, name));
  uint16_t pno = 0;
  EXPECT_EQ(CYM_OK, table.GetPnoByProcessNames("b", pno));
  EXPECT_EQ(2, pno);
  // Names are compared with their case: "b" is found, "B" is not.
  EXPECT_EQ(CYM_ERROR_FAILURE, table.GetPnoByProcessNames("B", pno));
}

TEST(ManagerServiceIds, PoolIsFirstInFirstOutAndNeverDoubles) {
  CZOLMServiceIDManger pool;
  // The pool starts with ids 1 to 65534.
  EXPECT_EQ(65534u, pool.GetFreeSize());
  EXPECT_EQ(1, pool.AllocServiceId());
  EXPECT_EQ(2, pool.AllocServiceId());
  EXPECT_EQ(CYM_OK, pool.FreeServiceId(1));
  // Freeing it again would give two owners one id.
  EXPECT_EQ(CYM_ERROR_FOUND, pool.FreeServiceId(1));
  // Id 3 is still waiting in the pool, so adding it would put it there twice.
  EXPECT_EQ(CYM_ERROR_FOUND, pool.FreeServiceId(3));  // never handed out
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, pool.FreeServiceId(0));
  EXPECT_EQ(CYM_OK, pool.FreeServiceId(65535));
  uint16_t last = 0;
  size_t handed = 0;
  // Indexed by the id itself, which can be any 16-bit value, hence 65536 entries.
  std::vector<bool> seen(65536, false);
  for (;;) {
    const uint16_t id = pool.AllocServiceId();
    // 0 means the pool is empty, which is why it cannot be freed as an id. Id 2 does not turn up
    // in this loop because it is still held.
    if (id == 0) break;
    EXPECT_FALSE(seen[id]) << id;
    seen[id] = true;
    last = id;
    ++handed;
  }
  EXPECT_EQ(65534u, handed);  // 3..65534, then 1 and 65535
  EXPECT_EQ(65535, last);
  EXPECT_EQ(0, pool.AllocServiceId());
}
