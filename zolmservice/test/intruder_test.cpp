// A running service probed as an intruder would: raw clients on loopback
// that speak the links' wire format themselves (PPP frames in message or
// PDU 204, register requests, peer PDUs) against the process TCP server, a
// node acceptor and a cluster server on free ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "moxbase/moxbase.h"
#include "process_client.h"
#include "service_chain.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace {

using namespace zolm_service_test;

typedef std::string Bytes;

const char kAppSecret[] = "app-secret-0123456789";
const char kOtherSecret[] = "other-secret-0123456789";
const char kNodeSecret[] = "cluster-secret-0123456789";
const char kSharedSecret[] = "shared-secret-0123456789";

// One frame: FF 03 | protocol | code id length | data.
Bytes Frame(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data) {
  Bytes f = {'\xFF', '\x03', static_cast<char>(protocol >> 8), static_cast<char>(protocol & 0xFF),
             static_cast<char>(code), static_cast<char>(id), 0, 0};
  CYMPutBE16(&f[6], static_cast<uint16_t>(4 + data.size()));
  return f + data;
}

// Message or PDU 204 (the process link and the node links lay it out
// alike): type, total length, four zero bytes, the frame's length, the frame.
Bytes Wrap(const Bytes& frame) {
  Bytes m(12, '\0');
  CYMPutBE16(&m[0], 204);
  CYMPutBE16(&m[2], static_cast<uint16_t>(12 + frame.size()));
  CYMPutBE32(&m[8], static_cast<uint32_t>(frame.size()));
  return m + frame;
}

Bytes Md5(uint8_t id, const std::string& secret, const Bytes& challenge) {
  Bytes input(1, static_cast<char>(id));
  input += secret + challenge;
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr);
  return Bytes(reinterpret_cast<char*>(out), 16);
}

// A TCP client from `fromIp` (any port) to 127.0.0.1:`port`; -1 on failure.
int ConnectFrom(const char* fromIp, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The raw PPP side of an intruder: reads whole 204 messages and hands out
// their frames; false once the service closed the connection or nothing
// came within the bound.
class RawLink {
 public:
  explicit RawLink(int fd) : m_fd(fd) {}
  ~RawLink() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Send(const Bytes& bytes) {
    return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool SendFrame(const Bytes& frame) { return Send(Wrap(frame)); }
  bool NextFrame(Bytes& frame, int timeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (m_in.size() >= 4) {
        const uint16_t type = CYMGetBE16(m_in.data()), total = CYMGetBE16(m_in.data() + 2);
        if (total < 4) return false;
        if (m_in.size() < total) break;
        Bytes message = m_in.substr(0, total);
        m_in.erase(0, total);
        if (type != 204 || total < 12) {
          ++m_others;
          continue;
        }
        const uint32_t n = CYMGetBE32(message.data() + 8);
        if (n > total - 12u) continue;
        frame = message.substr(12, n);
        if (frame.size() >= 8) return true;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      const ssize_t got = recv(m_fd, buf, sizeof(buf), 0);
      if (got <= 0) {
        m_closed = true;
        return false;
      }
      m_in.append(buf, static_cast<size_t>(got));
    }
  }
  // The service closed the connection.
  bool Closed() const { return m_closed; }
  // Messages other than PPP (type 204) that came.
  int Others() const { return m_others; }

 private:
  int m_fd;
  bool m_closed = false;
  int m_others = 0;
  Bytes m_in;
};

// A listener on `ip`:`port` (the address of a configured peer); -1 on failure.
int ListenOn(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, ip, &at.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next connection of the service to the listener; -1 when none came
// within the bound.
int AcceptWithin(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

Bytes RandomChallenge() {
  Bytes c(16, '\0');
  for (char& b : c) b = static_cast<char>(rand() & 0xFF);
  return c;
}

uint16_t ProtocolOf(const Bytes& f) { return CYMGetBE16(f.data() + 2); }
uint8_t CodeOf(const Bytes& f) { return static_cast<uint8_t>(f[4]); }
uint8_t IdOf(const Bytes& f) { return static_cast<uint8_t>(f[5]); }

enum Outcome { kSucceeded, kRefused, kSilent };

const char* OutcomeName(Outcome o) { return o == kSucceeded ? "succeeded" : o == kRefused ? "refused" : "silent"; }

// Runs the peer's side of PPP until the service accepts or refuses it.
// `reflect`: the intruder asks the service to authenticate itself, hands
// the service's own challenge back to it (named `user`), and returns what
// the service answered as its own response. Otherwise an honest peer
// answers the challenge with `secret`.
Outcome Authenticate(RawLink& link, bool reflect, const std::string& user, const std::string& secret) {
  const Bytes chapOption = {3, 5, '\xC2', '\x23', 5};
  const Bytes magic = {5, 6, 0x12, 0x34, 0x56, 0x78};
  uint8_t requestId = 1;
  link.SendFrame(Frame(0xC021, 1, requestId, reflect ? magic + chapOption : magic));
  int serviceChallengeId = -1;
  Bytes frame;
  while (link.NextFrame(frame)) {
    const uint16_t protocol = ProtocolOf(frame);
    const uint8_t code = CodeOf(frame), id = IdOf(frame);
    const Bytes data = frame.substr(8);
    if (protocol == 0xC021) {
      if (code == 1) link.SendFrame(Frame(0xC021, 2, id, data));  // the service's request: acknowledged
      if ((code == 3 || code == 4) && id == requestId) {
        // The authentication option refused: asked again without it.
        link.SendFrame(Frame(0xC021, 1, ++requestId, magic));
      }
      if (code == 5) {
        link.SendFrame(Frame(0xC021, 6, id, Bytes()));
        return kRefused;
      }
      continue;
    }
    if (protocol != 0xC223 || data.empty()) continue;
    if (code == 1 && data.size() >= 17) {
      serviceChallengeId = id;
      const Bytes challenge = data.substr(1, 16);
      if (reflect) {
        link.SendFrame(Frame(0xC223, 1, id, Bytes(1, 16) + challenge + user));
      } else {
        link.SendFrame(Frame(0xC223, 2, id, Bytes(1, 16) + Md5(id, secret, challenge) + user));
      }
    } else if (code == 2 && data.size() >= 17 && serviceChallengeId >= 0) {
      // The service answered the reflected challenge: its answer is the
      // response the intruder owed.
      link.SendFrame(Frame(0xC223, 2, static_cast<uint8_t>(serviceChallengeId), data.substr(0, 17) + user));
    } else if (code == 3) {
      return kSucceeded;
    } else if (code == 4) {
      return kRefused;
    }
  }
  return link.Closed() ? kRefused : kSilent;
}

class IntruderTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string& root = m_root.path();
    m_ipcPath = root + "/system/app.sock";
    m_tcpPort = PickPort("127.0.0.1", SOCK_STREAM);
    m_acceptorPort = PickPort("127.0.0.1", SOCK_STREAM);
    m_clusterPort = PickPort("127.0.0.1", SOCK_STREAM);
    m_downPeerPort = PickPort("127.0.0.2", SOCK_STREAM);
    ASSERT_TRUE(WriteNodeCertificate(root));
    WriteServiceConfig(root, "[CLI]\ntelnetport = 0\n[ZOLMService]\nNodeId = 1\n");
    const std::string zone = ChainZone(1);
    zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
    zolm_test::WriteFile(root + "/conf/appserver.json",
                         "{\"appservers\": [{\"type\": \"ipc\", \"zone\": \"" + zone + "\", \"ipcpath\": \"" +
                             m_ipcPath + "\"}, {\"type\": \"tcp\", \"zone\": \"" + zone +
                             "\", \"serverip\": \"127.0.0.1\", \"port\": " + std::to_string(m_tcpPort) +
                             ", \"hostname\": \"zolm\", \"echo_interval\": 4000, \"echofails\": 6}]}\n");
    zolm_test::WriteFile(root + "/conf/zolm_acceptor.json",
                         "{\"acceptor\": [{\"listen\": \"127.0.0.1:" + std::to_string(m_acceptorPort) +
                             "\", \"zone\": \"" + zone +
                             "\", \"type\": \"tcp\", \"authtype\": \"chap\", \"hostname\": \"node1\"}]}\n");
    zolm_test::WriteFile(root + "/conf/cluster_server.json",
                         "{\"servers\": [{\"listen\": \"127.0.0.1:" + std::to_string(m_clusterPort) +
                             "\", \"zone\": \"" + zone +
                             "\", \"hostname\": \"node1\", \"type\": \"ppp\", \"authtype\": \"chap\"}]}\n");
    // A configured peer (node 2 on 127.0.0.2) that is down: its address is
    // the intruder's.
    zolm_test::WriteFile(root + "/conf/cluster_channel.json",
                         "{\"peers\": [{\"peer_inetaddr\": \"127.0.0.2:" + std::to_string(m_downPeerPort) +
                             "\", \"local_inetaddr\": \"127.0.0.1:" + std::to_string(m_clusterPort) +
                             "\", \"local_zone\": \"" + zone + "\", \"peer_zone\": \"" + ChainZone(2) +
                             "\", \"type\": \"tcp\", \"peer_username\": \"node\", \"peer_account\": \"node\", "
                             "\"auth_type\": \"chap\"}]}\n");
    const std::string users = root + "/conf/users.json";
    // "other" and "shared" name no roles: they may log in as anything.
    zolm_test::WriteFile(users, std::string("{\"users\": [{\"username\": \"app\", \"password\": \"") + kAppSecret +
                                    "\", \"roles\": [\"process\", \"command line\"]}, {\"username\": \"other\", "
                                    "\"password\": \"" + kOtherSecret +
                                    "\"}, {\"username\": \"node\", \"password\": \"" + kNodeSecret +
                                    "\", \"roles\": [\"peer\"]}, {\"username\": \"shared\", \"password\": \"" +
                                    kSharedSecret + "\"}]}\n");
    chmod(users.c_str(), 0600);
    MoreConfiguration();

    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
    m_service.reset(new ServiceProcess(ZOLMSERVICE_PROGRAM, root));
    ASSERT_TRUE(m_service->Started());
    ASSERT_TRUE(zolm_test::WaitUntil(
        [&] { return FindLine(m_service->Peek(), "deplo user success") >= 0 || !m_service->Running(); }, 60000));
    ASSERT_TRUE(m_service->Running()) << m_service->Peek();
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  }
  void TearDown() override {
    m_processes.clear();
    if (m_service) {
      EXPECT_TRUE(ShutDown(*m_service));
    }
  }

  // Files a derived fixture writes before the service starts.
  virtual void MoreConfiguration() {}

  // A process over the ipc server, registered and announced.
  ChainProcess* Local(uint16_t jno) {
    std::unique_ptr<ChainProcess> process(new ChainProcess(0x1234, jno));
    process->m_client.SetLocation(0, 0, 1, jno);
    if (!process->ConnectWhenListening(CYMIPCAddr(m_ipcPath.c_str()), 30000)) return nullptr;
    ChainProcess* p = process.get();
    m_processes.push_back(std::move(process));
    if (!zolm_test::PumpUntil([&] { return p->m_registered > 0; }, 30000)) return nullptr;
    CYMMessageBlock* notify = zolm::utils::ZOLMBuildProcessInitNotify(1, "app");
    p->SendMsg(*notify);
    notify->DestroyChained();
    return p;
  }

  typedef CTestProcess<zolm::utils::CZOLMTCPSessionBase> TcpProcess;
  std::unique_ptr<TcpProcess> OverTcp(uint16_t jno, const std::string& user, const std::string& secret) {
    std::unique_ptr<TcpProcess> process(new TcpProcess(0x1234, jno));
    process->m_client.SetLocation(0, 0, 1, jno);
    process->UsePPP(user, secret);
    process->Connect(CYMInetAddr("127.0.0.1", m_tcpPort));
    return process;
  }

  zolm_test::TempRoot m_root;
  std::string m_ipcPath;
  uint16_t m_tcpPort = 0, m_acceptorPort = 0, m_clusterPort = 0, m_downPeerPort = 0;
  std::unique_ptr<ServiceProcess> m_service;
  std::vector<std::unique_ptr<ChainProcess>> m_processes;
};

// The service's own challenge handed back for it to answer: refused on
// every port that authenticates; the right secret passes.
TEST_F(IntruderTest, ChapReflectionFailsAndTheRightSecretPasses) {
  struct Case {
    const char* name;
    uint16_t IntruderTest::*port;
    const char* from;
    bool reflect;
    const char* user;
    const char* secret;
    Outcome expected;
  };
  const Case cases[] = {
      {"process tcp server, reflected", &IntruderTest::m_tcpPort, "127.0.0.1", true, "app", "", kRefused},
      {"node acceptor, reflected", &IntruderTest::m_acceptorPort, "127.0.0.1", true, "node", "", kRefused},
      {"cluster server, reflected", &IntruderTest::m_clusterPort, "127.0.0.2", true, "node", "", kRefused},
      {"process tcp server, right secret", &IntruderTest::m_tcpPort, "127.0.0.1", false, "app", kAppSecret,
       kSucceeded},
      {"node acceptor, right secret", &IntruderTest::m_acceptorPort, "127.0.0.1", false, "node", kNodeSecret,
       kSucceeded},
      {"process tcp server, wrong secret", &IntruderTest::m_tcpPort, "127.0.0.1", false, "app", "guess", kRefused},
      // An account logs in only as its roles.
      {"cluster server, process account", &IntruderTest::m_clusterPort, "127.0.0.2", false, "app", kAppSecret,
       kRefused},
      {"node acceptor, process account", &IntruderTest::m_acceptorPort, "127.0.0.1", false, "app", kAppSecret,
       kRefused},
      {"process tcp server, peer account", &IntruderTest::m_tcpPort, "127.0.0.1", false, "node", kNodeSecret,
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = this->*c.port;
    int fd = -1;
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return (fd = ConnectFrom(c.from, port)) >= 0; }, 30000));
    RawLink link(fd);
    EXPECT_EQ(OutcomeName(c.expected), std::string(OutcomeName(Authenticate(link, c.reflect, c.user, c.secret))))
        << m_service->Peek();
  }
}

// Wrong CHAP answers from one address, on every port that authenticates:
// after 30 of them the right secret from that address is taken only once
// its back-off has passed, at least 2 s after the first (30 took about
// 0.06 s before), while another address logs in at once.
TEST_F(IntruderTest, RepeatedWrongChapAnswersFromOneAddressAreSlowed) {
  struct Case {
    const char* name;
    uint16_t IntruderTest::*port;
    const char* from;
    const char* other;  // another address the port serves, or null
    const char* user;
    const char* secret;
  };
  const Case cases[] = {
      {"process tcp server", &IntruderTest::m_tcpPort, "127.0.0.3", "127.0.0.5", "app", kAppSecret},
      {"node acceptor", &IntruderTest::m_acceptorPort, "127.0.0.4", "127.0.0.6", "node", kNodeSecret},
      // Only the configured peer's address is adopted there.
      {"cluster server", &IntruderTest::m_clusterPort, "127.0.0.2", nullptr, "node", kNodeSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = this->*c.port;
    auto login = [&](const char* from, const char* secret) {
      m_service->Peek();  // the service's output is read, so that it never waits for the pipe
      int fd = -1;
      EXPECT_TRUE(zolm_test::WaitUntil([&] { return (fd = ConnectFrom(from, port)) >= 0; }, 30000));
      if (fd < 0) return kSilent;
      RawLink link(fd);
      return Authenticate(link, false, c.user, secret);
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(OutcomeName(kRefused), std::string(OutcomeName(login(c.from, "guess"))));
    if (c.other) {
      EXPECT_EQ(OutcomeName(kSucceeded), std::string(OutcomeName(login(c.other, c.secret))));
    }
    EXPECT_TRUE(zolm_test::WaitUntil([&] { return login(c.from, c.secret) == kSucceeded; }, 120000));
    // The book counts whole milliseconds: a wait that began within the
    // case's first millisecond may end up to one short of 2 s after it.
    const auto taken = std::chrono::steady_clock::now() - start;
    EXPECT_GE(taken, std::chrono::milliseconds(1999))
        << std::chrono::duration_cast<std::chrono::microseconds>(taken).count() << " us";
  }
}

// Fast login hands a held jno only to its holder's account; a peer that
// never authenticated delivers nothing; a process's packets carry its own
// location whatever it wrote.
TEST_F(IntruderTest, NoJnoTakenOverNoPacketForgedNoSenderFaked) {
  struct Step {
    const char* name;
    const char* user;
    const char* secret;
    bool registers;       // the jno is handed over
  };
  std::unique_ptr<TcpProcess> holder = OverTcp(200, "app", kAppSecret);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return holder->m_registered > 0; }, 30000)) << m_service->Peek();
  const Step steps[] = {
      {"another account", "other", kOtherSecret, false},
      {"the holder's account", "app", kAppSecret, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::unique_ptr<TcpProcess> taker = OverTcp(200, step.user, step.secret);
    ASSERT_TRUE(zolm_test::PumpUntil([&] { return taker->m_registered > 0 || taker->m_refused > 0; }, 30000))
        << m_service->Peek();
    EXPECT_EQ(step.registers ? 1 : 0, taker->m_registered);
    if (step.registers) {
      EXPECT_TRUE(zolm_test::PumpUntil([&] { return !holder->m_disconnects.empty(); }, 30000));
    } else {
      EXPECT_TRUE(holder->m_disconnects.empty());
    }
    if (step.registers) holder = std::move(taker);
  }

  // A raw client on the address of the down peer node 2 sends no PPP, only
  // a packet for process 6 and one to hand to it, then an LCP request whose
  // answer shows the service read everything before it.
  ChainProcess* target = Local(6);
  ChainProcess* sender = Local(7);
  ASSERT_NE(nullptr, target);
  ASSERT_NE(nullptr, sender);
  int fd = -1;
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return (fd = ConnectFrom("127.0.0.2", m_clusterPort)) >= 0; }, 30000));
  RawLink raw(fd);
  Bytes forged = ChainPacket(42, 2, 1, 6, "forged 42");
  Bytes toPeer = ChainPacket(43, 2, 1, 6, "forged 43");
  CYMPutBE16(&toPeer[44], 6);
  ASSERT_TRUE(raw.Send(forged + toPeer + Wrap(Frame(0xC021, 1, 0x77, Bytes()))));
  Bytes frame;
  bool answered = false;
  while (!answered && raw.NextFrame(frame)) answered = ProtocolOf(frame) == 0xC021 && IdOf(frame) == 0x77;
  ASSERT_TRUE(answered) << m_service->Peek();

  // Process 7 writes process 200 as its source; its packet, sent after the
  // forged ones went through the service, arrives as process 7's.
  Bytes spoofed = ChainPacket(42, 1, 1, 6, "marker");
  CYMPutBE16(&spoofed[44], 200);
  CYMMessageBlock block(spoofed.size(), spoofed.data(), CYMMessageBlock::DONT_DELETE, spoofed.size());
  ASSERT_EQ(0, sender->SendMsg(block));
  const auto carrying = [&](const std::string& text) {
    for (const std::string& pdu : target->m_pdus) {
      if (pdu.find(text) != std::string::npos) return &pdu;
    }
    return static_cast<const std::string*>(nullptr);
  };
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return carrying("marker") != nullptr; }, 30000)) << m_service->Peek();
  EXPECT_EQ(7, CYMGetBE16(carrying("marker")->data() + 44));
  EXPECT_EQ(nullptr, carrying("forged"));
}


// The intruder's side of LCP: asks the service to authenticate itself with
// CHAP when `askAuth`, acknowledges the service's requests, and returns the
// first CHAP challenge the service sends (an empty one once LCP is open when
// the service asked for no authentication). False when the link ended first.
bool ServiceChallenge(RawLink& link, bool askAuth, uint8_t& id, Bytes& challenge) {
  const Bytes chapOption = {3, 5, '\xC2', '\x23', 5};
  const Bytes magic = {5, 6, 0x12, 0x34, 0x56, 0x79};
  link.SendFrame(Frame(0xC021, 1, 1, askAuth ? magic + chapOption : magic));
  bool ours = false, theirs = false, serviceAsks = false;
  Bytes frame;
  while (link.NextFrame(frame)) {
    const uint16_t protocol = ProtocolOf(frame);
    const Bytes data = frame.substr(8);
    if (protocol == 0xC021 && CodeOf(frame) == 1) {
      link.SendFrame(Frame(0xC021, 2, IdOf(frame), data));
      theirs = true;
      serviceAsks = data.find(std::string("\x03\x05\xC2\x23", 4)) != std::string::npos;
    }
    if (protocol == 0xC021 && CodeOf(frame) == 2 && IdOf(frame) == 1) ours = true;
    if (protocol == 0xC021 && CodeOf(frame) == 5) return false;
    if (ours && theirs && !serviceAsks) {
      challenge.clear();
      return true;
    }
    if (protocol == 0xC223 && CodeOf(frame) == 1 && data.size() >= 17) {
      id = IdOf(frame);
      challenge = data.substr(1, 16);
      return true;
    }
  }
  return false;
}

// Sends `challenge` as the intruder's own and waits for the service's
// answer: true with its 16-byte value, false when the service refused,
// closed or stayed silent.
bool ServiceAnswers(RawLink& link, uint8_t id, const Bytes& challenge, Bytes& value) {
  link.SendFrame(Frame(0xC223, 1, id, Bytes(1, 16) + challenge + "intruder"));
  Bytes frame;
  while (link.NextFrame(frame, 8000)) {
    if (ProtocolOf(frame) == 0xC021 && CodeOf(frame) == 5) return false;
    if (ProtocolOf(frame) == 0xC223 && CodeOf(frame) == 2 && IdOf(frame) == id && frame.size() >= 25) {
      value = frame.substr(9, 16);
      return true;
    }
  }
  return false;
}

// Hands a response to the service's challenge back and reads its verdict.
Outcome Respond(RawLink& link, uint8_t id, const Bytes& value, const std::string& user) {
  link.SendFrame(Frame(0xC223, 2, id, Bytes(1, 16) + value + user));
  Bytes frame;
  while (link.NextFrame(frame)) {
    if (ProtocolOf(frame) == 0xC021 && CodeOf(frame) == 5) return kRefused;
    if (ProtocolOf(frame) != 0xC223) continue;
    if (CodeOf(frame) == 3) return kSucceeded;
    if (CodeOf(frame) == 4) return kRefused;
  }
  return link.Closed() ? kRefused : kSilent;
}

class PeerIntruderTest : public IntruderTest {
 public:
  void MoreConfiguration() override {
    m_fakePeerPort = PickPort("127.0.0.2", SOCK_STREAM);
    // A connector to node 2 on 127.0.0.2, which is down: its address is
    // the intruder's. Its account may log in as anything.
    zolm_test::WriteFile(m_root.path() + "/conf/zolm_connector.json",
                         "{\"connector\": [{\"peer_inetaddr\": \"127.0.0.2:" + std::to_string(m_fakePeerPort) +
                             "\", \"local_inetaddr\": \"127.0.0.1:0\", \"local_zone\": \"" + ChainZone(1) +
                             "\", \"type\": \"tcp\", \"peer_account\": \"shared\", \"auth_type\": \"chap\"}]}\n");
  }

  // The next connection of the service's connector to its down peer's
  // address.
  int AcceptFromService() {
    int& listener = m_connectorListener;
    if (listener < 0) listener = ListenOn("127.0.0.2", m_fakePeerPort);
    if (listener < 0) return -1;
    // Connections of earlier tries the service gave up wait in the
    // backlog, already closed: the next live one opens with LCP.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      int fd = AcceptWithin(listener, 30000);
      if (fd < 0) return -1;
      // The newest waiting connection is the one the service still tries.
      for (int newer; (newer = AcceptWithin(listener, 0)) >= 0;) {
        close(fd);
        fd = newer;
      }
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (poll(&p, 1, 30000) > 0 && recv(fd, &byte, 1, MSG_PEEK) == 1) return fd;
      close(fd);
    }
    return -1;
  }
  void TearDown() override {
    if (m_connectorListener >= 0) close(m_connectorListener);
    IntruderTest::TearDown();
  }

  uint16_t m_fakePeerPort = 0;
  int m_connectorListener = -1;
};

// A listener on the connector's peer address that answers the connector's
// response with "CHAP Success" without knowing the secret gets nothing: no
// ZOLMCP record, no PDU, and what it sends is not taken. A listener that
// holds the secret proves itself and gets the record.
TEST_F(PeerIntruderTest, AConnectorTrustsOnlyAPeerThatProvedItself) {
  ChainProcess* target = Local(6);
  ASSERT_NE(nullptr, target);
  for (const bool knowsSecret : {false, true}) {
    SCOPED_TRACE(knowsSecret ? "the listener holds the secret" : "the listener guesses");
    const int fd = AcceptFromService();
    ASSERT_GE(fd, 0) << m_service->Peek();
    RawLink link(fd);
    uint8_t serviceId = 0;
    Bytes serviceChallenge;
    const bool challenged = ServiceChallenge(link, true, serviceId, serviceChallenge);
    // The intruder's challenge: the connector answers it, and is told
    // "Success" whatever it answered.
    const Bytes mine = RandomChallenge();
    Bytes answer;
    ASSERT_TRUE(ServiceAnswers(link, 7, mine, answer)) << m_service->Peek();
    EXPECT_EQ(Md5(7, kSharedSecret, mine), answer);
    link.SendFrame(Frame(0xC223, 3, 7, "ok"));
    if (knowsSecret) {
      ASSERT_TRUE(challenged && !serviceChallenge.empty());
      link.SendFrame(Frame(0xC223, 2, serviceId, Bytes(1, 16) + Md5(serviceId, kSharedSecret, serviceChallenge) + "shared"));
    }
    // Then a record, a forged packet for process 6 and an echo request
    // whose answer shows that the connector read all of them.
    link.SendFrame(Frame(0x8F21, 1, 1, Bytes(140, '\x02')));
    link.Send(ChainPacket(42, 2, 1, 6, "forged 42"));
    link.SendFrame(Frame(0xC021, 9, 0x55, Bytes(4, '\0')));
    bool record = false, echoed = false, success = false;
    Bytes frame;
    while (!(echoed && (!knowsSecret || record)) && link.NextFrame(frame)) {
      record = record || ProtocolOf(frame) == 0x8F21;
      echoed = echoed || (ProtocolOf(frame) == 0xC021 && CodeOf(frame) == 10 && IdOf(frame) == 0x55);
      success = success || (ProtocolOf(frame) == 0xC223 && CodeOf(frame) == 3);
    }
    EXPECT_TRUE(echoed) << m_service->Peek();
    EXPECT_EQ(knowsSecret, record);
    EXPECT_EQ(knowsSecret, success);
    if (!knowsSecret) {
      EXPECT_EQ(0, link.Others());
    }
  }
  EXPECT_TRUE(target->m_pdus.empty() ||
              std::none_of(target->m_pdus.begin(), target->m_pdus.end(),
                           [](const std::string& pdu) { return pdu.find("forged") != std::string::npos; }));
}

// A challenge of one link of the service reflected on another, for the
// service to answer it there: refused on every port. Each case takes the
// challenge from `source`, has `oracle` asked to answer it, and hands the
// answer back to `source` as `user`.
TEST_F(PeerIntruderTest, AChallengeReflectedAcrossConnectionsIsRefused) {
  enum End { kProcessTcp, kAcceptor, kClusterServer, kConnectorPeer };
  struct Case {
    const char* name;
    End source;
    End oracle;
    const char* user;
  };
  const Case cases[] = {
      {"process tcp server answered by the connector", kProcessTcp, kConnectorPeer, "shared"},
      {"node acceptor answered by the connector", kAcceptor, kConnectorPeer, "shared"},
      {"cluster server answered by the connector", kClusterServer, kConnectorPeer, "shared"},
      {"node acceptor answered by the cluster server", kAcceptor, kClusterServer, "node"},
      {"connector answered by the node acceptor", kConnectorPeer, kAcceptor, "shared"},
      {"connector answered by the cluster server", kConnectorPeer, kClusterServer, "shared"},
  };
  const auto open = [&](End end) {
    switch (end) {
      case kProcessTcp: return ConnectFrom("127.0.0.1", m_tcpPort);
      case kAcceptor: return ConnectFrom("127.0.0.1", m_acceptorPort);
      case kClusterServer: return ConnectFrom("127.0.0.2", m_clusterPort);
      case kConnectorPeer: return AcceptFromService();
    }
    return -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection that waited in the backlog may have been given up by
    // the service meanwhile: the next one is taken then.
    std::unique_ptr<RawLink> source;
    uint8_t id = 0;
    Bytes challenge;
    for (int tries = 0; tries < 3 && !source; ++tries) {
      source.reset(new RawLink(open(c.source)));
      if (!ServiceChallenge(*source, false, id, challenge) || challenge.empty()) source.reset();
    }
    ASSERT_TRUE(source) << m_service->Peek();
    RawLink oracle(open(c.oracle));
    uint8_t oracleId = 0;
    Bytes oracleChallenge, answer;
    const bool answered = ServiceChallenge(oracle, true, oracleId, oracleChallenge) &&
                          ServiceAnswers(oracle, id, challenge, answer);
    EXPECT_FALSE(answered);
    if (answered) {
      EXPECT_NE(kSucceeded, Respond(*source, id, answer, c.user));
    }
  }
}

// A process attached over TCP with another account sends every message
// type of the management families (80 to 184) naming the small ids others
// hold, in the JSON keys and binary layouts the families read: nothing it
// sends ends the service or another process's attachment, and processes
// still attach afterwards.
TEST_F(IntruderTest, EveryManagementMessageWithOthersIdsLeavesOthersAlone) {
  ChainProcess* victim = Local(6);
  ASSERT_NE(nullptr, victim);
  std::unique_ptr<TcpProcess> intruder = OverTcp(201, "other", kOtherSecret);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return intruder->m_registered > 0; }, 30000)) << m_service->Peek();
  const auto be64 = [](uint64_t v) {
    Bytes b(8, '\0');
    CYMPutBE32(&b[0], static_cast<uint32_t>(v >> 32));
    CYMPutBE32(&b[4], static_cast<uint32_t>(v));
    return b;
  };
  const auto be32 = [](uint32_t v) {
    Bytes b(4, '\0');
    CYMPutBE32(&b[0], v);
    return b;
  };
  for (uint16_t type = 80; type <= 184; ++type) {
    for (uint32_t id = 0; id <= 8; ++id) {
      const std::string n = std::to_string(id);
      const std::string json = "{\"transportid\": \"" + n + "\", \"channelid\": \"" + n +
                               "\", \"code\": \"200\", \"status\": \"OK\", \"content\": \"x\", \"strcontent\": "
                               "\"x\", \"commandname\": \"link add\", \"mode\": -3, \"currentmode\": 0, "
                               "\"modename\": \"x\", \"aReason\": \"0\", \"result\": 0}";
      const Bytes binary = be64(id) + be64(0) + be32(1) + "n" + be32(0) + be32(0);
      for (const Bytes& body : {Bytes(json), binary}) {
        intruder->SendZOLMMessage(type, id, body.data(), static_cast<unsigned long>(body.size()));
      }
    }
  }
  // The link keeps its order: the answer (162) to a last 161 comes after
  // the service has read everything before it.
  const auto answers = [&] {
    const std::vector<uint16_t> types = intruder->Types();
    return std::count(types.begin(), types.end(), 162);
  };
  const Bytes name = "marker";
  intruder->SendZOLMMessage(161, 0, name.data(), static_cast<unsigned long>(name.size()));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return answers() == 2 * 9 + 1; }, 60000)) << answers() << m_service->Peek();
  ChainProcess* later = Local(7);
  ASSERT_NE(nullptr, later) << m_service->Peek();
  EXPECT_TRUE(m_service->Running());
  EXPECT_TRUE(victim->m_disconnects.empty());
}

}  // namespace
