/*
 * Checks the value types that describe nodes, applications, clusters and processes: how they copy,
 * compare and update, and how they convert to JSON or to fixed binary records. Most cases start
 * from Endpoint(), whose numbers differ from each other so that swapped fields show up. The binary
 * tests write a record, check bytes at fixed offsets, then read it into a fresh object. The table
 * test builds up one set of entries step by step, so its expected sizes depend on the order of the
 * calls. The process tests feed JSON text through Parse() and look at both the getters and the
 * JSON written back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "ZOLMApp.h"
#include "ZOLMCluster.h"
#include "ZOLMConfigItem.h"
#include "ZOLMNode.h"
#include "ZOLMProcess.h"

using namespace zolm::utils;

namespace {

CYMInetAddr Inet(const char* text) { return CYMInetAddr(text); }

// Takes data center, cluster, node, in that order. Several table calls below take the cluster
// first, so the same node is written (1, 2, 3) here and (2, 1, 3) there.
CZOLMAddress Endpoint(uint32_t dc, uint32_t cluster, uint32_t node, uint16_t jno) {
  CZOLMAddress a;
  a.SetDataCenterId(dc);
  a.SetClusterId(cluster);
  a.SetNodeId(node);
  a.m_jno = jno;
  a.m_ipaddr = Inet("10.0.0.1:100");
  return a;
}

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // Bad text marks the test failed, but the caller still gets v back.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

}  // namespace

TEST(CZOLMNode, StatusAndAddress) {
  CZOLMNode fresh;
  EXPECT_EQ(1u, fresh.m_status);

  // Same address, different status: inequality sees the status, while Update looks for a
  // difference in the address alone.
  CZOLMNode a(Endpoint(1, 2, 3, 0), 0);
  CZOLMNode b(Endpoint(1, 2, 3, 0), 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(CYM_ERROR_FAILURE, a.Update(b));  // equal addresses: nothing to take, status untouched
  EXPECT_EQ(0u, a.m_status);

  CZOLMNode c = b;
  c = Endpoint(4, 5, 6, 7);  // the address part only
  EXPECT_EQ(1u, c.m_status);
  EXPECT_EQ(6u, c.GetNodeId());
  // Data center 4, cluster 5, node 6 and jno 7; Endpoint() never sets the last number.
  EXPECT_EQ("4/5/6/7/0", c.ToString());

  Json::Value out;
  c.ToJson(out);
  EXPECT_EQ(1, out["status"].asInt());
  EXPECT_EQ(6, out["nodeid"].asInt());
  EXPECT_EQ("10.0.0.1", out["ipaddr"].asString());
}

TEST(CZOLMNode, NotificationRecordAtItsOffsets) {
  CZOLMNode node(Endpoint(1, 2, 3, 9), 0x01020304);
  node.m_publicdataaddr = Inet("[2001:db8::7]:77");
  ZOLMNodeNotifyPDU pdu;
  // The 0xAB fill makes untouched bytes visible: a byte still 0xAB after ToPdu was left to the
  // caller, while one cleared to zero would fail the loop below.
  memset(&pdu, 0xAB, sizeof(pdu));
  node.ToPdu(&pdu);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&pdu);
  for (size_t i : {0, 7, 148, 151, 156, 159}) EXPECT_EQ(0xAB, raw[i]) << i;  // the caller's bytes
  EXPECT_EQ(2u, CYMGetBE32(raw + 8));    // cluster id of the address record
  EXPECT_EQ(9u, CYMGetBE16(raw + 8 + 36));  // jno
  // The status fills bytes 152 to 155, with 148 to 151 before it and 156 to 159 after it left
  // alone. Four different byte values would expose a wrong byte order.
  EXPECT_EQ(0x01020304u, CYMGetBE32(raw + 152));
  EXPECT_EQ(30u, CYMGetBE16(raw + 8 + 138));  // public data address: IPv6

  CZOLMNode back;
  back.FromPdu(&pdu);
  EXPECT_EQ(0x01020304u, back.m_status);
  EXPECT_EQ(node.m_publicdataaddr, back.m_publicdataaddr);
  // The 9 that went in through m_jno is read back through m_tno.
  EXPECT_EQ(9, back.m_tno);
  EXPECT_EQ(3u, back.GetNodeId());
}

TEST(CZOLMApp, CopiesCarryTheEndpointAddressOnly) {
  CZOLMApp app(Endpoint(1, 2, 3, 4));
  app.m_datachannel = Inet("10.1.1.1:1");
  app.m_publicdatachannel = Inet("1.1.1.1:1");

  CZOLMApp copy(app);
  EXPECT_FALSE(copy.m_datachannel.IsSet());
  EXPECT_FALSE(copy.m_publicdatachannel.IsSet());
  EXPECT_EQ(app, copy);  // equality compares the endpoint addresses

  CZOLMApp target;
  target.m_datachannel = Inet("10.2.2.2:2");
  target = app;
  EXPECT_EQ("10.2.2.2:2", target.m_datachannel.ToString());
  EXPECT_EQ(app.m_ipaddr, target.m_ipaddr);

  EXPECT_EQ(0, target.Update(app));  // data channels differ
  EXPECT_EQ(app.m_datachannel, target.m_datachannel);
  EXPECT_EQ(app.m_publicdatachannel, target.m_publicdatachannel);
  // The second call finds nothing left to change and says so with CYM_ERROR_FAILURE, so this
  // result means "no change" as well as failure.
  EXPECT_EQ(CYM_ERROR_FAILURE, target.Update(app));

  ZOLMAppKey key;
  app.GetKey(key);
  EXPECT_EQ(1u, key.datacenterid);
  EXPECT_EQ(2u, key.clusterid);
  EXPECT_EQ(3u, key.nodeid);
  EXPECT_EQ(4, key.jno);
  EXPECT_EQ(0, key.reserved);
}

TEST(CZOLMApp, ApplicationRecordAtItsOffsets) {
  CZOLMApp app(Endpoint(1, 2, 3, 4));
  app.m_datachannel = Inet("10.1.1.1:1111");
  app.m_publicdatachannel = Inet("[2001:db8::5]:2222");
  ZOLMAppPDU pdu;
  memset(&pdu, 0xAB, sizeof(pdu));
  app.ToPdu(&pdu);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&pdu);
  for (size_t i : {0, 7, 188, 191, 192, 231}) EXPECT_EQ(0xAB, raw[i]) << i;
  // Each channel takes 20 bytes: 16 for the address, 2 for the port, 2 for the family. The first
  // starts at 148, so its port is at 164 and its family at 166; the second starts at 168, with
  // port at 184 and family at 186. An IPv4 address uses the first four bytes, and the family is 2
  // for IPv4 and 30 for IPv6.
  EXPECT_EQ(0x0a010101u, CYMGetBE32(raw + 148));
  EXPECT_EQ(1111, CYMGetBE16(raw + 164));
  EXPECT_EQ(2, CYMGetBE16(raw + 166));
  EXPECT_EQ(0x20010db8u, CYMGetBE32(raw + 168));
  EXPECT_EQ(2222, CYMGetBE16(raw + 184));
  EXPECT_EQ(30, CYMGetBE16(raw + 186));

  CZOLMApp back;
  back.FromPdu(&pdu);
  EXPECT_EQ(app.m_datachannel, back.m_datachannel);
  EXPECT_EQ(app.m_publicdatachannel, back.m_publicdatachannel);
  EXPECT_EQ(4, back.m_jno);
  EXPECT_EQ(app.m_ipaddr, back.m_ipaddr);
}

TEST(CZOLMAppsManager, TableByKey) {
  CZOLMAppsManager table;
  CZOLMApp a(Endpoint(1, 2, 3, 4));
  a.m_datachannel = Inet("10.1.1.1:1");
  ASSERT_EQ(0, table.AddApp(a));

  CZOLMApp sameKey = a;
  sameKey.m_serviceno = 99;  // the service number is not part of the key
  EXPECT_EQ(CYM_ERROR_FAILURE, table.AddApp(sameKey));
  EXPECT_EQ(1u, table.GetSize());

  // Stored without data channels.
  std::list<CZOLMApp> list;
  // Cluster 2, data center 1, node 3: the entry added as Endpoint(1, 2, 3, 4).
  table.GetAppsList(2, 1, 3, list);
  ASSERT_EQ(1u, list.size());
  EXPECT_FALSE(list.front().m_datachannel.IsSet());

  // By jno, whatever the node.
  ASSERT_EQ(0, table.AddApp(CZOLMApp(Endpoint(7, 8, 9, 5))));
  CZOLMApp found;
  EXPECT_EQ(0, table.GetAppsByJno(5, found));
  EXPECT_EQ(9u, found.GetNodeId());
  EXPECT_EQ(CYM_ERROR_FAILURE, table.GetAppsByJno(6, found));

  // The data channel set on the stored entry survives an update.
  ZOLMAppKey key;
  a.GetKey(key);
  EXPECT_EQ(0, table.SetAppDataChannel(key, Inet("10.3.3.3:3")));
  // sameKey was copied from a, so it has no data channel of its own. The update must bring in
  // service number 99 without wiping the channel set just above.
  EXPECT_EQ(0, table.UpdateApp(sameKey));
  int visited = 0;
  table.DumpApps([&](const CZOLMApp& app) {
    ++visited;
    if (app.m_jno == 4) {
      EXPECT_EQ(99, app.m_serviceno);
      EXPECT_EQ("10.3.3.3:3", app.m_datachannel.ToString());
    }
  });
  // The checks inside the callback run only for jno 4, so the count also guards against a dump
  // that visits nothing.
  EXPECT_EQ(2, visited);

  // Differs from a stored entry in jno alone, so these calls fail on the full key, not on an
  // unknown node.
  CZOLMApp absent(Endpoint(1, 2, 3, 40));
  ZOLMAppKey absentKey;
  absent.GetKey(absentKey);
  EXPECT_EQ(CYM_ERROR_FAILURE, table.UpdateApp(absent));
  EXPECT_EQ(CYM_ERROR_FAILURE, table.SetAppDataChannel(absentKey, Inet("10.3.3.3:3")));
  EXPECT_EQ(CYM_ERROR_FAILURE, table.RemoveApp(absent));
  EXPECT_EQ(2u, table.GetSize());

  // Whole nodes: cluster, data center, node.
  ASSERT_EQ(0, table.AddApp(CZOLMApp(Endpoint(1, 2, 3, 41))));
  // Removing a whole node succeeds even when nothing matches, unlike removing a single absent
  // application above.
  EXPECT_EQ(0, table.RemoveApp(20, 10, 30));  // a node without applications
  EXPECT_EQ(3u, table.GetSize());
  // Takes both jno 4 and jno 41 of this node, leaving one entry of the three.
  EXPECT_EQ(0, table.RemoveApp(2, 1, 3));
  list.clear();
  table.GetAllAppsList(list);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(5, list.front().m_jno);
  // CZOLMNodeAddress takes the data center first, unlike the three-number RemoveApp.
  EXPECT_EQ(0, table.RemoveApps(CZOLMNodeAddress(7, 8, 9)));
  EXPECT_EQ(0u, table.GetSize());

  ASSERT_EQ(0, table.AddApp(a));
  EXPECT_EQ(0, table.RemoveApp(a));
  EXPECT_EQ(0u, table.GetSize());
}

TEST(CZOLMCluster, ConstructionAndUpdate) {
  CZOLMCluster empty;
  EXPECT_EQ(1u, empty.m_word);
  CZOLMCluster c(5, 0x1234567890ULL);
  EXPECT_EQ(5u, c.m_clusterid);
  // The 64-bit argument keeps its low 32 bits: 0x1234567890 becomes 0x34567890.
  EXPECT_EQ(0x34567890u, c.m_value);
  EXPECT_EQ(1, c.m_flag1);
  EXPECT_EQ(1, c.m_flag2);
  EXPECT_EQ(1, c.m_flag3);

  CZOLMCluster before = c;
  // Updating from a fresh record must change nothing, since its unset fields are not copied over
  // real ones.
  c.Update(empty);
  EXPECT_EQ(before, c);

  CZOLMCluster other(9, 7);
  other.m_flag2 = 0;
  CZOLMCluster zeroed;
  // Set to 1 beforehand so that copying the zero flag from other would be noticed.
  zeroed.m_flag2 = 1;
  zeroed.Update(other);
  EXPECT_EQ(0u, zeroed.m_clusterid);  // the id is not taken
  EXPECT_EQ(7u, zeroed.m_value);
  EXPECT_EQ(1, zeroed.m_flag1);
  EXPECT_EQ(1, zeroed.m_flag2);  // a zero flag is not copied
  EXPECT_NE(other, zeroed);

  CZOLMConfigItem item("k", "v");
  CZOLMConfigItem copy = item;
  EXPECT_EQ("k", copy.m_key);
  EXPECT_EQ("v", copy.m_value);
}

TEST(CZOLMProcess, NewRecordToJson) {
  CZOLMProcess p;
  EXPECT_EQ(-1, p.GetPid());
  EXPECT_EQ(0, p.GetPno());
  Json::Value out;
  p.ToJson(out);
  EXPECT_EQ(-1, out["pid"].asInt());
  EXPECT_FALSE(out.isMember("pno"));
  EXPECT_EQ("", out["processname"].asString());
  // The exact count catches a member added to or dropped from the output; an unknown pid is still
  // written, as -1.
  EXPECT_EQ(9u, out.size());
}

TEST(CZOLMProcess, FromJsonRefusesValuesOfTheWrongKind) {
  // The kind of the JSON value decides, not whether it could be converted: "12" is not taken as a
  // number, nor 1.0 as an integer, although JsonCpp's own isInt() accepts whole reals.
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"pid":"12","pno":"3","bootflag":"1","restartcount":true,"sysprocessflag":1.0})"},
      {R"({"pid":1.5,"pno":null,"bootflag":[1],"restartcount":{"a":1}})"},
      {R"({"processname":5,"procfullpath":true,"projectpath":null,"processoperation":["x"],"isapp":1})"},
      {R"({"jsonparam":{"Title":5,"Version":true,"URL":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    CZOLMProcess p;
    // A name set beforehand shows that a refused value leaves the field as it was rather than
    // clearing it.
    p.SetProcessName("keep");
    p.FromJson(Parse(c.json));
    EXPECT_EQ(-1, p.GetPid());
    EXPECT_EQ(0, p.GetPno());
    EXPECT_EQ(0u, p.GetBootFlag());
    EXPECT_EQ(0u, p.GetRestartCount());
    EXPECT_EQ(0u, p.GetSysbootflags());
    EXPECT_EQ("keep", p.GetProcessName());
    EXPECT_EQ("", p.GetProcessPath());
    EXPECT_EQ("", p.GetProcessoperation());
    EXPECT_EQ("", p.GetIsApp());
    EXPECT_EQ("", p.GetTitle());
    EXPECT_EQ("", p.GetVersion());
  }

  CZOLMProcess p;
  p.FromJson(Parse(R"(["pid", 12])"));  // not an object
  EXPECT_EQ(-1, p.GetPid());
}

TEST(CZOLMProcess, FromJsonTakesIntegersInTheFieldWidth) {
  CZOLMProcess p;
  p.FromJson(Parse(R"({"pid":4321,"pno":65537,"bootflag":4294967295,
                       "restartcount":18446744073709551615,"sysprocessflag":-1})"));
  EXPECT_EQ(4321, p.GetPid());
  // Integers too wide for the field keep their low bits: 65537 is 0x10001, so 16 bits leave 1. In
  // 32 bits, both 18446744073709551615 and -1 become 4294967295.
  EXPECT_EQ(1, p.GetPno());
  EXPECT_EQ(4294967295u, p.GetBootFlag());
  EXPECT_EQ(4294967295u, p.GetRestartCount());
  EXPECT_EQ(4294967295u, p.GetSysbootflags());
}

TEST(CZOLMProcess, ParametersAndPaths) {
  CZOLMProcess p;
  p.FromJson(Parse(R"({"processname":"app1","procfullpath":"/opt/a/bin/app1","projectpath":"/opt/a",
                       "pid":77,"pno":5,"processoperation":"start","operationstate":"ok","isapp":"yes",
                       "jsonparam":{"Title":"x","n":3,"Version":"1.0","Desc":"d","Category":"c",
                                    "Origin":"o","URL":"u","AutoRestart":"true"}})"));
  EXPECT_EQ("app1", p.GetProcessName());
  EXPECT_EQ("/opt/a/bin/app1", p.GetProcessPath());
  EXPECT_EQ(77, p.GetPid());
  EXPECT_EQ(5, p.GetPno());
  EXPECT_EQ("x", p.GetTitle());
  EXPECT_EQ("1.0", p.GetVersion());
  EXPECT_EQ("d", p.GetDesc());
  EXPECT_EQ("c", p.GetCategory());
  EXPECT_EQ("o", p.GetOrigin());
  EXPECT_EQ("u", p.GetURL());
  EXPECT_EQ("yes", p.GetIsApp());
  EXPECT_EQ(Parse(R"({"Title":"x","n":3,"Version":"1.0","Desc":"d","Category":"c",
                      "Origin":"o","URL":"u","AutoRestart":"true"})"),
            Parse(p.GetJsonParam()));
  EXPECT_NE(std::string::npos, p.GetJsonParam().find('\n'));  // styled text

  Json::Value out;
  p.ToJson(out);
  EXPECT_EQ("x", out["Title"].asString());
  EXPECT_FALSE(out.isMember("n"));  // only string members
  EXPECT_EQ("/opt/a/bin/app1", out["procfullpath"].asString());
  EXPECT_EQ("/opt/a", out["projectpath"].asString());
  EXPECT_EQ(77, out["pid"].asInt());
  // pno and isapp are read by FromJson but not written by ToJson, so a round trip through JSON
  // loses them.
  EXPECT_FALSE(out.isMember("pno"));
  EXPECT_FALSE(out.isMember("isapp"));

  // The record's own members win over parameters of the same name.
  CZOLMProcess q;
  q.SetProcessName("real");
  q.SetJsonParam(R"({"processname":"param","Extra":"e"})");
  Json::Value qout;
  q.ToJson(qout);
  EXPECT_EQ("real", qout["processname"].asString());
  EXPECT_EQ("e", qout["Extra"].asString());

  // Parameters that are not valid JSON: no members at all.
  CZOLMProcess bad;
  bad.SetJsonParam("{not json");
  Json::Value badOut;
  // A member already present shows that ToJson neither clears the output nor adds to it when the
  // parameters cannot be parsed.
  badOut["keep"] = 1;
  bad.ToJson(badOut);
  EXPECT_EQ(1u, badOut.size());

  // Parameters that are not an object: the record's members only.
  CZOLMProcess arr;
  arr.FromJson(Parse(R"({"jsonparam":[1,"a"]})"));
  // The array is still kept as parameter text; only ToJson passes over it.
  EXPECT_FALSE(arr.GetJsonParam().empty());
  Json::Value arrOut;
  arr.ToJson(arrOut);
  EXPECT_EQ(9u, arrOut.size());
}
