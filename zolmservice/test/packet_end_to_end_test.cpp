// Packets between processes attached to different services: two services
// on 127.0.0.1 and 127.0.0.2, and a chain of three on 127.0.0.1 - .2 - .3,
// each with its own root and ports and discovery off, joined by cluster
// channels over CHAP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMUtils.h"
#include "moxbase/moxbase.h"
#include "process_client.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace {

using namespace zolm_service_test;
using Clock = std::chrono::steady_clock;
typedef std::string Bytes;
typedef CTestProcess<zolm::utils::CZOLMIPCStreamBase> Process;

// One service: node 0.0.n on 127.0.0.n with a root and ports of its own, an
// "ipc" application server, a data port and the cluster channels of `peers`.
struct Node {
  zolm_test::TempRoot root;
  int n = 0;
  std::string ip;
  uint16_t controlPort = 0, clusterPort = 0, dataPort = 0, telnetPort = 0;
  std::string ipcPath;
};

std::string Zone(int n) { return "0.0." + std::to_string(n) + ".0"; }

void LayOut(Node& node, const std::vector<Node*>& peers) {
  const std::string& root = node.root.path();
  node.ipcPath = root + "/system/app.sock";
  ASSERT_TRUE(WriteNodeCertificate(root));
  zolm_test::WriteFile(root + "/conf/zolmservice.cfg",
                       "[WebServer]\nserver_port = 0\n"
                       "[CLI]\ntelnetip = 127.0.0.1\nidlesecond = 0\ntelnetport = " +
                           std::to_string(node.telnetPort) +
                           "\nsshport = 0\n"
                           "[MoxLang]\nDefaultPage = service.mlang\n"
                           "[zolmservice]\nnodekeepalivefails = 1\nnodekeepaliveinterval = 1000\n"
                           "nodecheckinterval = 1000\n"
                           "[ZOLMService]\nZOLMDiscoveryEnable = false\nNodeId = " +
                           std::to_string(node.n) + "\nControlPort = " + std::to_string(node.controlPort) + "\n");
  WriteDeployFiles(root);
  zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
  zolm_test::WriteFile(root + "/conf/appserver.json",
                       "{\"appservers\": [{\"type\": \"ipc\", \"zone\": \"" + Zone(node.n) + "\", \"ipcpath\": \"" +
                           node.ipcPath + "\"}]}\n");
  zolm_test::WriteFile(root + "/conf/zolm_dataserver.json",
                       "{\"dataserver\": [{\"zone\": \"" + Zone(node.n) + "\", \"listen_ipaddr\": \"" + node.ip +
                           ":" + std::to_string(node.dataPort) + "\", \"public_ipaddr\": \"\"}]}\n");
  zolm_test::WriteFile(root + "/conf/cluster_server.json",
                       "{\"servers\": [{\"listen\": \"" + node.ip + ":" + std::to_string(node.clusterPort) +
                           "\", \"zone\": \"" + Zone(node.n) + "\", \"hostname\": \"node" + std::to_string(node.n) +
                           "\", \"type\": \"ppp\", \"authtype\": \"chap\"}]}\n");
  std::string channels = "{\"peers\": [";
  for (Node* peer : peers) {
    if (channels.back() == '}') channels += ", ";
    channels += "{\"peer_inetaddr\": \"" + peer->ip + ":" + std::to_string(peer->clusterPort) +
                "\", \"local_inetaddr\": \"" + node.ip + ":" + std::to_string(node.clusterPort) +
                "\", \"local_zone\": \"" + Zone(node.n) + "\", \"peer_zone\": \"" + Zone(peer->n) +
                "\", \"type\": \"tcp\", \"peer_username\": \"node\", \"peer_account\": \"node\", \"auth_type\": "
                "\"chap\"}";
  }
  zolm_test::WriteFile(root + "/conf/cluster_channel.json", channels + "]}\n");
  const std::string users = root + "/conf/users.json";
  zolm_test::WriteFile(users, "{\"users\": [{\"username\": \"node\", \"password\": \"cluster-secret\"}]}\n");
  chmod(users.c_str(), 0600);
}

// The services of `count` nodes in a chain 1 - 2 - ... - count, started and
// through their deployment, each with one attached process (number 5) that
// is registered and has announced its application.
class Chain {
 public:
  explicit Chain(int count) : m_nodes(count) {
    for (int i = 0; i < count; ++i) {
      Node& node = m_nodes[i];
      node.n = i + 1;
      node.ip = "127.0.0." + std::to_string(i + 1);
      node.controlPort = PickPort("127.0.0.1", SOCK_DGRAM);
      node.clusterPort = PickPort(node.ip.c_str(), SOCK_STREAM);
      node.dataPort = PickPort(node.ip.c_str(), SOCK_DGRAM);
      node.telnetPort = PickPort("127.0.0.1", SOCK_STREAM);
    }
  }
  void Start() {
    const int count = static_cast<int>(m_nodes.size());
    for (int i = 0; i < count; ++i) {
      std::vector<Node*> peers;
      if (i > 0) peers.push_back(&m_nodes[i - 1]);
      if (i + 1 < count) peers.push_back(&m_nodes[i + 1]);
      LayOut(m_nodes[i], peers);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    for (Node& node : m_nodes) {
      m_services.emplace_back(new ServiceProcess(ZOLMSERVICE_PROGRAM, node.root.path()));
      ASSERT_TRUE(m_services.back()->Started());
    }
    for (auto& service : m_services) {
      ASSERT_TRUE(zolm_test::WaitUntil(
          [&] { return FindLine(service->Peek(), "deplo user success") >= 0 || !service->Running(); }, 60000))
          << service->Peek();
      ASSERT_TRUE(service->Running()) << service->Peek();
    }
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
    for (int i = 0; i < count; ++i) AddProcess(i, 5);
  }
  void AddProcess(int i, uint16_t jno) {
    std::unique_ptr<Process> process(new Process(0x1234, jno));
    process->m_client.SetLocation(0, 0, static_cast<uint32_t>(i + 1), jno);
    process->m_client.SetInterval(CYMTimeValue(0, 200000));
    ASSERT_EQ(CYM_OK, process->Connect(CYMIPCAddr(m_nodes[i].ipcPath.c_str())));
    Process* p = process.get();
    m_processes.push_back(std::move(process));
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return p->m_registered > 0; }, 60000)) << m_services[i]->Peek();
    CYMMessageBlock* notify = zolm::utils::ZOLMBuildProcessInitNotify(1, "app");
    ASSERT_NE(nullptr, notify);
    const long sent = p->SendMsg(*notify);
    notify->DestroyChained();
    ASSERT_EQ(0, sent);
  }
  // The process of node i (its first one) and the others by order of attachment.
  Process& process(size_t k) { return *m_processes[k]; }
  ServiceProcess& service(size_t i) { return *m_services[i]; }
  Node& node(size_t i) { return m_nodes[i]; }
  std::string Outputs() {
    std::string all;
    for (auto& s : m_services) all += s->Peek() + "\n----\n";
    return all;
  }
  ~Chain() {
    m_processes.clear();
    int status = 0;
    for (auto& s : m_services) {
      if (s->Running()) s->Signal(SIGINT);
    }
    for (auto& s : m_services) s->WaitExit(status, 60000);
  }

 private:
  std::vector<Node> m_nodes;
  std::vector<std::unique_ptr<ServiceProcess>> m_services;
  std::vector<std::unique_ptr<Process>> m_processes;
};

// A packet of `type` (42 or 73) from process jno 5 of node `from` to
// process `jno` of node `to`, with a payload that names it.
Bytes Packet(uint16_t type, uint32_t from, uint32_t to, uint16_t jno, const std::string& payload) {
  Bytes pdu(92 + payload.size(), '\0');
  CYMPutBE16(&pdu[0], type);
  CYMPutBE16(&pdu[2], static_cast<uint16_t>(pdu.size()));
  zolm::utils::CZOLMNodeAddress(0, 0, from).ToPdu(reinterpret_cast<zolm::utils::ZOLMNodeLocation*>(&pdu[8]));
  CYMPutBE16(&pdu[44], 5);
  zolm::utils::CZOLMNodeAddress(0, 0, to).ToPdu(reinterpret_cast<zolm::utils::ZOLMNodeLocation*>(&pdu[48]));
  CYMPutBE16(&pdu[84], jno);
  CYMPutBE32(&pdu[88], static_cast<uint32_t>(payload.size()));
  memcpy(&pdu[92], payload.data(), payload.size());
  return pdu;
}

bool Send(Process& process, const Bytes& pdu) {
  CYMMessageBlock block(pdu.size(), pdu.data(), 0, pdu.size());
  return process.SendMsg(block) == 0;
}

size_t CountOf(const Process& process, const Bytes& pdu) {
  return static_cast<size_t>(std::count(process.m_pdus.begin(), process.m_pdus.end(), pdu));
}

// Sends `pdu` from `sender` until `receiver` holds a copy, byte for byte
// (routes and addresses settle after the channels come up; a resend is
// the bounded retry of a datagram).
bool Deliver(Process& sender, Process& receiver, const Bytes& pdu, int timeoutMs = 60000) {
  Clock::time_point last;
  return zolm_test::PumpUntil(
      [&] {
        if (CountOf(receiver, pdu) > 0) return true;
        if (Clock::now() - last > std::chrono::milliseconds(500)) {
          last = Clock::now();
          Send(sender, pdu);
        }
        return false;
      },
      timeoutMs);
}

std::vector<uint32_t> NodeIdsOf(const std::vector<std::string>& pdus, uint16_t type, size_t offset) {
  std::vector<uint32_t> ids;
  for (const std::string& pdu : pdus) {
    if (pdu.size() >= offset + 4 && ZOLMGetMessageType(pdu.data()) == type) {
      ids.push_back(CYMGetBE32(pdu.data() + offset));
    }
  }
  return ids;
}

bool Holds(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A telnet client of a service's command line that drops the option
// negotiation.
class Telnet {
 public:
  ~Telnet() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Connect(uint16_t port) {
    return zolm_test::WaitUntil(
        [&] {
          if (m_fd >= 0) close(m_fd);
          m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        },
        20000);
  }
  void Send(const std::string& line) {
    const std::string data = line + "\r\n";
    send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
  }
  void Read() {
    char buf[4096];
    pollfd p{m_fd, POLLIN, 0};
    while (poll(&p, 1, 10) > 0) {
      const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        if (m_skip > 0) {
          --m_skip;
        } else if (c == 255) {
          m_skip = 2;
        } else {
          m_text += static_cast<char>(c);
        }
      }
    }
  }
  bool WaitFor(const std::string& text, int timeoutMs = 20000) {
    return zolm_test::PumpUntil(
        [&] {
          Read();
          return m_text.find(text, m_from) != std::string::npos;
        },
        timeoutMs);
  }
  void Mark() {
    Read();
    m_from = m_text.size();
  }
  std::string Since() const { return m_text.substr(m_from); }
  bool Login() {
    if (!WaitFor("Username: ")) return false;
    Mark();
    Send("node");
    if (!WaitFor("Password: ")) return false;
    Mark();
    Send("cluster-secret");
    return WaitFor("zolm# ");
  }
  std::string Run(const std::string& line, const std::string& until = "End") {
    Mark();
    Send(line);
    WaitFor(until);
    return Since();
  }

 private:
  int m_fd = -1;
  int m_skip = 0;
  std::string m_text;
  size_t m_from = 0;
};

}  // namespace

// A packet from a local process reaches a second process of the same node
// and, over the peer channel, the process of a second node, unchanged; a
// data-plane packet reaches it over a P2P session.
TEST(PacketEndToEndTest, APacketReachesAProcessOfItsOwnNodeAndOneOfASecondNode) {
  Chain chain(2);
  chain.Start();
  ASSERT_FALSE(HasFatalFailure()) << chain.Outputs();
  chain.AddProcess(0, 6);
  ASSERT_FALSE(HasFatalFailure()) << chain.Outputs();
  Process& a5 = chain.process(0);
  Process& b5 = chain.process(1);
  Process& a6 = chain.process(2);

  const Bytes local = Packet(42, 1, 1, 6, "to my neighbour process");
  ASSERT_TRUE(Send(a5, local));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return CountOf(a6, local) > 0; }, 30000)) << chain.Outputs();
  EXPECT_EQ(0u, CountOf(b5, local));

  const Bytes remote = Packet(42, 1, 2, 5, std::string(1000, 'x') + "over the peer channel");
  EXPECT_TRUE(Deliver(a5, b5, remote)) << chain.Outputs();
  EXPECT_EQ(0u, CountOf(a6, remote));

  // On the data ports with the P2P forwarder current: the first packets
  // are dropped while the two nodes punch, then they go straight across.
  const Bytes direct = Packet(73, 1, 2, 5, "through the punched path");
  EXPECT_TRUE(Deliver(a5, b5, direct)) << chain.Outputs();
}

// Three services in a chain A - B - C: packets from A's process reach C's
// over B unchanged, on the peer channels (42) and on the data ports with
// the router forwarder (73); the data ping from A to C is answered; when B
// stops, A and C drop its links at once and later B's node and application.
TEST(PacketEndToEndTest, APacketCrossesThreeNodes) {
  Chain chain(3);
  chain.Start();
  ASSERT_FALSE(HasFatalFailure()) << chain.Outputs();
  Process& a = chain.process(0);
  Process& c = chain.process(2);

  const Bytes packet = Packet(42, 1, 3, 5, "from A to C across B");
  ASSERT_TRUE(Deliver(a, c, packet)) << chain.Outputs();

  // The router forwarder on every node: the data plane relays over B.
  std::vector<std::unique_ptr<Telnet>> lines;
  for (size_t i = 0; i < 3; ++i) {
    lines.emplace_back(new Telnet);
    ASSERT_TRUE(lines.back()->Connect(chain.node(i).telnetPort));
    ASSERT_TRUE(lines.back()->Login()) << lines.back()->Since();
    const std::string out = lines.back()->Run("data-fwd-table select -z " + Zone(static_cast<int>(i + 1)) +
                                              " -n zolm-router");
    EXPECT_NE(std::string::npos, out.find("FwdName:zolm-router")) << out;
  }
  const Bytes data = Packet(73, 1, 3, 5, std::string(1300, 'd') + "over the data ports");
  EXPECT_TRUE(Deliver(a, c, data)) << chain.Outputs();

  // The data ping: the answer line comes after the command's end.
  bool answered = zolm_test::PumpUntil(
      [&] {
        lines[0]->Run("data-fwd ping -a " + Zone(3) + " -s 16");
        return lines[0]->WaitFor("ping response", 2000);
      },
      60000);
  EXPECT_TRUE(answered) << lines[0]->Since();

  // B stops: A and C hear at once that B's links went, then that B went.
  chain.service(1).Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(chain.service(1).WaitExit(status, 60000));
  for (size_t k : {size_t(0), size_t(2)}) {
    Process& p = chain.process(k);
    const bool linksGone = zolm_test::PumpUntil(
        [&] { return Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 16), 2) ||
                     Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_LINK, 56), 2); },
        60000);
    EXPECT_TRUE(linksGone) << "process " << k;
    const bool nodeGone = zolm_test::PumpUntil(
        [&] {
          return Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_NODE_NOTIFY, 16), 2) &&
                 Holds(NodeIdsOf(p.m_pdus, zolm::utils::ZOLM_REMOVE_APP, 16), 2);
        },
        60000);
    EXPECT_TRUE(nodeGone) << "process " << k << "\n" << chain.Outputs();
  }
}
