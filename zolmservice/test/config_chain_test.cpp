// The configuration store of a service program with processes attached by
// the manager: changes of one process reach every copy, refused ones reach
// none, a process attaching later gets every row, and the table (read with
// Debian's sqlite3) keeps the configuration's pairs, without its secrets,
// and the processes' additions over a restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "ZOLMConfigLib.h"
#include "ZOLMIPCStreamBase.h"
#include "manager_link.h"
#include "moxbase/moxbase.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;

class CConfigLog : public zolm::IZOLMConfigurationSink {
 public:
  void OnConfigAdd(const CYMString& key, const CYMString& value) override { m_events.push_back("add " + key + "=" + value); }
  void OnConfigRemove(const CYMString& key, const CYMString& old) override {
    m_events.push_back("remove " + key + "=" + old);
  }
  void OnConfigUpdate(const CYMString& key, const CYMString& value) override {
    m_events.push_back("update " + key + "=" + value);
  }
  std::vector<std::string> m_events;
};

// A process attached by the manager over the node's ipc server.
struct CManagedProcess {
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  manager_link::CRecordingSink sink;
  CConfigLog log;

  // Registered, with `rows` in its copy (the service sends them right
  // after accepting the registration); the sink listens from then on.
  bool Attach(const ChainNode& node, uint16_t jno, const std::map<std::string, std::string>& rows) {
    owner.Manager()->SetLocalNodeAddress(zolm::utils::CZOLMNodeAddress(0, 0, node.n));
    if (owner.Manager()->Init_ipc(&sink, jno, CYMIPCAddr(node.ipcPath.c_str())) != CYM_OK) return false;
    if (!zolm_test::PumpUntil([&] { return sink.m_runs == 1 && Copy() == rows; }, 30000)) return false;
    return Config()->AddSink(&log) == CYM_OK;
  }
  zolm::IZOLMConfiguration* Config() { return owner.Manager()->GetConfig(); }
  std::map<std::string, std::string> Copy() {
    std::list<zolm::utils::CZOLMConfigItem> items;
    Config()->GetAll(items);
    std::map<std::string, std::string> out;
    for (const auto& i : items) out[i.m_key] = i.m_value;
    return out;
  }
  std::string Value(const std::string& key) {
    CYMString value;
    return Config()->LookupConfig(key, value) == CYM_OK ? value : "<absent>";
  }
  bool WaitEvents(size_t count) {
    return zolm_test::PumpUntil([&] { return log.m_events.size() >= count; }, 20000);
  }
};

// The rows of the table file, read with sqlite3.
std::map<std::string, std::string> TableRows(const std::string& path) {
  const std::string out =
      RunCommand("sqlite3 -separator '\t' '" + path + "' 'select URL, VALUE from ZOLMDATA order by URL;'");
  std::map<std::string, std::string> rows;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return rows;
}

// The configuration messages of `type` a raw process received, as
// "key=value" (value absent: "key").
std::vector<std::string> Received(const ChainProcess& process, uint16_t type) {
  std::vector<std::string> out;
  for (const std::string& pdu : process.m_pdus) {
    if (zolm::utils::ZOLMGetMessageType(pdu.data()) != type) continue;
    const Json::Value v = Parse(pdu.substr(12));
    out.push_back(v["key"].asString() + (v.isMember("value") ? "=" + v["value"].asString() : ""));
  }
  return out;
}

const char kSecrets[] = "Password = pass-of-the-node\nRegisterGuard = 0x1234\nControlGuard = 0x5A4F4C4D\n";

// The command line's changes reach the attached copies as a process's do,
// so a copy and the table stay alike: the process then updates the key the
// command line added, and the command line's removal reaches the copy too.
TEST(ConfigStoreServiceTest, CommandLineChangesReachTheAttachedCopies) {
  ZOLM_REQUIRE_TOOL(access("/usr/bin/sqlite3", X_OK) == 0, "sqlite3");
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << chain.Outputs();
  const std::string table = chain.node(0).root.path() + "/system/database/config/config.persis";
  CManagedProcess a;
  ASSERT_TRUE(a.Attach(chain.node(0), 9, TableRows(table))) << chain.Outputs();
  ChainTelnet cli;
  ASSERT_TRUE(cli.Connect(chain.node(0).telnetPort));
  ASSERT_TRUE(cli.Login()) << cli.Since();
  EXPECT_NE(std::string::npos, cli.Run("config add -k cli-key -v 1", "ok").find("ok"));
  ASSERT_TRUE(a.WaitEvents(1)) << chain.Outputs();
  EXPECT_EQ("add cli-key=1", a.log.m_events[0]);
  EXPECT_EQ("1", a.Value("cli-key"));
  ASSERT_EQ(CYM_OK, a.Config()->UpdateConfig("cli-key", "2"));
  ASSERT_TRUE(a.WaitEvents(2));
  EXPECT_EQ("update cli-key=2", a.log.m_events[1]);
  EXPECT_NE(std::string::npos, cli.Run("config remove -k cli-key", "ok").find("ok"));
  ASSERT_TRUE(a.WaitEvents(3));
  EXPECT_EQ("remove cli-key=2", a.log.m_events[2]);
  EXPECT_EQ("<absent>", a.Value("cli-key"));
  EXPECT_EQ(a.Copy(), TableRows(table));
}

TEST(ConfigStoreServiceTest, ProcessesShareTheStoreAndTheTableOutlivesARestart) {
  ZOLM_REQUIRE_TOOL(access("/usr/bin/sqlite3", X_OK) == 0, "sqlite3");
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  // Lines of [ZOLMService], the configuration's last section.
  chain.node(0).extraConfig = kSecrets;
  std::string error;
  ASSERT_TRUE(chain.Start(error)) << error << chain.Outputs();
  ChainProcess& raw = chain.process(0);
  // The configuration's pairs, without its secrets.
  const std::string table = chain.node(0).root.path() + "/system/database/config/config.persis";
  const std::map<std::string, std::string> first = TableRows(table);
  EXPECT_EQ("1", first.count("NodeId") ? first.at("NodeId") : "<absent>");
  for (const char* secret : {"Password", "RegisterGuard", "ControlGuard"}) EXPECT_EQ(0u, first.count(secret)) << secret;
  // Each copy gets the whole table at its registration.
  CManagedProcess a, b;
  ASSERT_TRUE(a.Attach(chain.node(0), 9, first)) << chain.Outputs();
  ASSERT_TRUE(b.Attach(chain.node(0), 10, first)) << chain.Outputs();

  // Refused changes reach nobody: the valid one sent after them is the
  // first thing either copy hears.
  ASSERT_EQ(CYM_OK, a.Config()->AddConfig("", "no key"));
  ASSERT_EQ(CYM_OK, a.Config()->AddConfig("no-value", ""));
  ASSERT_EQ(CYM_OK, a.Config()->UpdateConfig("NodeId", ""));
  ASSERT_EQ(CYM_OK, a.Config()->AddConfig("shared", "from a"));
  ASSERT_TRUE(a.WaitEvents(1) && b.WaitEvents(1));
  EXPECT_EQ("add shared=from a", a.log.m_events[0]);
  EXPECT_EQ("add shared=from a", b.log.m_events[0]);
  EXPECT_EQ("from a", b.Value("shared"));

  ASSERT_EQ(CYM_OK, b.Config()->UpdateConfig("shared", "from b"));
  // The two links are served in no set order: a's next change waits for b's.
  ASSERT_TRUE(a.WaitEvents(2) && b.WaitEvents(2));
  ASSERT_EQ(CYM_OK, a.Config()->AddConfig("gone", "soon"));
  ASSERT_EQ(CYM_OK, a.Config()->RemoveConfig("gone"));
  // The start writes the configuration's pairs over the table's.
  ASSERT_EQ(CYM_OK, a.Config()->UpdateConfig("ZOLMDiscoveryEnable", "changed"));
  // An update and a removal of an absent key are sent on as well.
  ASSERT_EQ(CYM_OK, a.Config()->UpdateConfig("absent", "x"));
  ASSERT_EQ(CYM_OK, a.Config()->RemoveConfig("absent-too"));
  const std::vector<std::string> expected = {"add shared=from a", "update shared=from b", "add gone=soon",
                                             "remove gone=soon", "update ZOLMDiscoveryEnable=changed"};
  ASSERT_TRUE(a.WaitEvents(expected.size()) && b.WaitEvents(expected.size()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return Received(raw, 81).size() == 2; }, 20000));
  EXPECT_EQ(expected, a.log.m_events);
  EXPECT_EQ(expected, b.log.m_events);
  EXPECT_EQ((std::vector<std::string>{"gone", "absent-too"}), Received(raw, 81));
  const std::vector<std::string> updates = Received(raw, 82);
  EXPECT_EQ((std::vector<std::string>{"shared=from b", "ZOLMDiscoveryEnable=changed", "absent=x"}), updates);
  EXPECT_EQ(a.Copy(), b.Copy());

  // A process that attaches later gets every row of the table.
  const std::map<std::string, std::string> rows = TableRows(table);
  EXPECT_EQ(a.Copy(), rows);
  CManagedProcess c;
  ASSERT_TRUE(c.Attach(chain.node(0), 11, rows)) << chain.Outputs();
  EXPECT_EQ("from b", c.Value("shared"));
  EXPECT_EQ("<absent>", c.Value("gone"));

  // A restart keeps the additions and writes the configuration again,
  // never its secrets.
  chain.service(0).Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(chain.service(0).WaitExit(status, 60000));
  ServiceProcess again(ZOLMSERVICE_PROGRAM, chain.node(0).root.path());
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return FindLine(again.Peek(), "deplo user success") >= 0 || !again.Running(); }, 60000));
  ASSERT_TRUE(again.Running()) << again.Peek();
  const std::map<std::string, std::string> after = TableRows(table);
  EXPECT_EQ("from b", after.count("shared") ? after.at("shared") : "<absent>");
  EXPECT_EQ(0u, after.count("gone"));
  EXPECT_EQ("false", after.count("ZOLMDiscoveryEnable") ? after.at("ZOLMDiscoveryEnable") : "<absent>");
  EXPECT_EQ("1", after.count("NodeId") ? after.at("NodeId") : "<absent>");
  EXPECT_EQ(std::to_string(chain.node(0).controlPort), after.count("ControlPort") ? after.at("ControlPort") : "");
  for (const char* secret : {"Password", "RegisterGuard", "ControlGuard"}) EXPECT_EQ(0u, after.count(secret)) << secret;
  for (const auto& row : after) EXPECT_EQ(std::string::npos, row.second.find("pass-of-the-node")) << row.first;
  again.Signal(SIGINT);
  again.WaitExit(status, 60000);
}

// The chain picks its ports free before the services bind them; a port
// another program takes in between fails that service's deployment, and
// the chain starts again on new ports.
TEST(ServiceChainTest, AChainWhosePortWasTakenStartsAgainOnNewPorts) {
  ServiceChain chain(ZOLMSERVICE_PROGRAM, 1);
  const uint16_t taken = chain.node(0).clusterPort;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, chain.node(0).ip.c_str(), &at.sin_addr);
  at.sin_port = htons(taken);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
  ASSERT_EQ(0, listen(fd, 4));
  std::string error;
  EXPECT_TRUE(chain.Start(error)) << error;
  EXPECT_NE(taken, chain.node(0).clusterPort);
  close(fd);
}

}  // namespace
