// A running service met by connections that never log in: caps on the
// process TCP server, SSH peers that break off the handshake, and the
// trace lines connections leave behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;

using zolm_test::ConnectFrom;

// Reads what the service sends for `ms` milliseconds or until it closes.
void ReadFor(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[4096];
    if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) return;
  }
}

// Processor time (user and system) of `pid` in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) {
      stime = atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

size_t CountLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

class PreLoginTest : public ::testing::Test {
 protected:
  // A service with a process tcp server, the telnet command line and SSH,
  // its trace (at the default level) in a file.
  void Start(const std::string& more = "") {
    const std::string& root = m_root.path();
    ASSERT_TRUE(WriteNodeCertificate(root));
    m_tcpPort = m_tcp.Port();
    m_udpPort = m_udp.Free();
    m_telnetPort = m_telnet.Port();
    m_sshPort = m_ssh.Port();
    WriteServiceConfig(root, "[CLI]\ntelnetport = " + std::to_string(m_telnetPort) +
                                 "\nsship = 127.0.0.1\nsshport = " + std::to_string(m_sshPort) + "\n" + more);
    zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
    zolm_test::WriteFile(root + "/conf/appserver.json",
                         "{\"appservers\": [{\"type\": \"tcp\", \"zone\": \"0.0.0.0\", \"serverip\": \"127.0.0.1\", "
                         "\"port\": " + std::to_string(m_tcpPort) + ", \"hostname\": \"zolm\"}, {\"type\": \"udp\", "
                         "\"zone\": \"0.0.0.0\", \"serverip\": \"127.0.0.1\", \"port\": " + std::to_string(m_udpPort) +
                         ", \"hostname\": \"zolm\"}]}\n");
    {
      zolm::zolmservice::CZOLMUserManager users(nullptr);
      ASSERT_EQ(CYM_OK, users.AddUser("admin", "secret"));
    }
    m_trace = root + "/logs/trace.txt";
    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
    const char* saved = getenv("SA_TRACE");
    const std::string keep = saved ? saved : "";
    setenv("SA_TRACE", m_trace.c_str(), 1);
    m_service.reset(new ServiceProcess(ZOLMSERVICE_PROGRAM, root));
    if (saved) {
      setenv("SA_TRACE", keep.c_str(), 1);
    } else {
      unsetenv("SA_TRACE");
    }
    ASSERT_TRUE(m_service->Started());
    ASSERT_TRUE(zolm_test::WaitUntil(
        [&] {
          const int tcp = ConnectFrom("127.0.0.1", m_tcpPort), ssh = ConnectFrom("127.0.0.1", m_sshPort);
          if (tcp >= 0) close(tcp);
          if (ssh >= 0) close(ssh);
          return (tcp >= 0 && ssh >= 0) || !m_service->Running();
        },
        60000));
    ASSERT_TRUE(m_service->Running()) << m_service->Peek();
  }
  void TearDown() override {
    if (m_service) {
      EXPECT_TRUE(ShutDown(*m_service));
    }
  }

  zolm_test::TempRoot m_root;
  zolm_test::LoopbackPort m_tcp, m_telnet, m_ssh;  // held until the service listens beside them
  zolm_test::LoopbackPort m_udp{true};
  uint16_t m_tcpPort = 0, m_udpPort = 0, m_telnetPort = 0, m_sshPort = 0;
  std::string m_trace;
  std::unique_ptr<ServiceProcess> m_service;
};

// Peers that break off the SSH handshake (an over-long banner, bytes that
// are no key exchange, a banner and then nothing but the close) leave the
// service idle: its processor time over the next ten seconds stays under 5 %.
TEST_F(PreLoginTest, SshPeersThatBreakOffTheHandshakeLeaveTheServiceIdle) {
  Start();
  if (HasFatalFailure()) return;
  std::mt19937 random(7);
  std::string noise(600, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Probe {
    std::string banner, after;
  };
  const Probe probes[] = {
      {"SSH-2.0-" + std::string(300, 'x') + "\r\n", ""},
      {"SSH-2.0-probe\r\n", noise},
      {"SSH-2.0-probe\r\n", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Probe& probe : probes) {
      const int fd = ConnectFrom("127.0.0.1", m_sshPort);
      ASSERT_GE(fd, 0) << strerror(errno);
      send(fd, probe.banner.data(), probe.banner.size(), MSG_NOSIGNAL);
      ReadFor(fd, 200);
      if (!probe.after.empty()) send(fd, probe.after.data(), probe.after.size(), MSG_NOSIGNAL);
      ReadFor(fd, 200);
      close(fd);
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(m_service->Pid());
  const auto started = std::chrono::steady_clock::now();
  // Ten seconds of the service's life, measured by the clock.
  zolm_test::WaitUntil([&] { return std::chrono::steady_clock::now() - started >= std::chrono::seconds(10); }, 20000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double used = static_cast<double>(CpuTicks(m_service->Pid()) - before) / static_cast<double>(ticks);
  EXPECT_LT(used / seconds, 0.05) << used << " s of processor time in " << seconds << " s";
  // A real login still works afterwards.
  const int fd = ConnectFrom("127.0.0.1", m_sshPort);
  ASSERT_GE(fd, 0) << strerror(errno);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  char banner[64] = {0};
  EXPECT_GT(recv(fd, banner, sizeof(banner) - 1, 0), 4);
  EXPECT_EQ(0, strncmp(banner, "SSH-2.0-", 8)) << banner;
  close(fd);
}

// Whether the service has closed `fd`: what it sent is read, an end of
// file or a reset says closed.
bool ServiceClosed(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

size_t OpenDescriptorCount(pid_t pid) {
  return static_cast<size_t>(atoi(RunCommand("ls /proc/" + std::to_string(pid) + "/fd | wc -l").c_str()));
}

// The process TCP server holds 16 connections that have not registered
// from one source and 256 in all; the rest are closed at once, while a
// connection from a source with room is taken.
TEST_F(PreLoginTest, TheProcessTcpServerCapsConnectionsBeforeRegistration) {
  // The registration time-out would close them all later on.
  Start("[ZOLMService]\nRegisterTimeoutMs = 120000\n");
  if (HasFatalFailure()) return;
  std::vector<int> fds;
  for (int source = 2; source <= 18; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < (source == 2 ? 20 : 16); ++i) {
      const int fd = ConnectFrom(from.c_str(), m_tcpPort);
      ASSERT_GE(fd, 0) << from << " " << i;
      fds.push_back(fd);
    }
  }
  // 4 over the source's cap, then 16 over the cap in all.
  size_t closed = 0;
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        closed = 0;
        for (int fd : fds) closed += ServiceClosed(fd) ? 1 : 0;
        return closed >= 20;
      },
      20000))
      << closed << " of " << fds.size() << " closed";
  EXPECT_LE(fds.size() - closed, 256u);
  for (int fd : fds) close(fd);
  // Once they are gone a new source is taken: the service's PPP asks first.
  int fresh = -1;
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] {
        if (fresh >= 0) close(fresh);
        fresh = ConnectFrom("127.0.0.30", m_tcpPort);
        pollfd p{fresh, POLLIN, 0};
        char byte;
        return fresh >= 0 && poll(&p, 1, 1000) == 1 && recv(fresh, &byte, 1, MSG_PEEK) == 1;
      },
      20000));
  close(fresh);
}

// Datagrams from new sources on the process UDP server: each source the
// server takes is asked by its PPP at once, so a socket that hears nothing
// was not taken. One address keeps 16 places whatever its ports, 256 in
// all (before: 1,024 sources of any address).
TEST_F(PreLoginTest, TheProcessUdpServerCapsSourcesBeforeRegistration) {
  // An LCP Configure-Request in message 204, as a process opens its link.
  static const unsigned char kHello[26] = {0, 204, 0, 26, 0, 0, 0, 0, 0, 0, 0, 14, 0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 10,
                                           5, 6, 0x12, 0x34, 0x56, 0x78};
  Start("[ZOLMService]\nRegisterTimeoutMs = 120000\n");
  if (HasFatalFailure()) return;
  std::vector<int> fds;
  std::vector<int> crowded;  // of 127.0.0.2
  for (int source = 2; source <= 18; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < (source == 2 ? 20 : 16); ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in local{}, to{};
      local.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      to.sin_port = htons(m_udpPort);
      ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
      ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
      ASSERT_EQ(26, send(fd, kHello, sizeof(kHello), 0));
      m_service->Peek();
      fds.push_back(fd);
      if (source == 2) crowded.push_back(fd);
    }
  }
  auto answered = [](const std::vector<int>& sockets) {
    size_t n = 0;
    for (int fd : sockets) {
      char byte;
      n += recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ? 1 : 0;
    }
    return n;
  };
  // A busy loopback may drop datagrams of the burst, so the sockets not yet
  // answered ask again each second, as a process's PPP repeats its request.
  // The service's output is read meanwhile, so that it never waits for the pipe.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(1)) {
          for (int fd : fds) {
            char byte;
            if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0) send(fd, kHello, sizeof(kHello), MSG_DONTWAIT);
          }
          asked = std::chrono::steady_clock::now();
        }
        return m_service->Peek().size() && answered(crowded) >= 16 && answered(fds) >= 240;
      },
      30000))
      << answered(fds);
  EXPECT_EQ(16u, answered(crowded));
  EXPECT_LE(answered(fds), 256u);
  for (int fd : fds) close(fd);
}

// Connections opened and closed on the process TCP server cost a few trace
// lines each, not one for every other connection: failed sends to peers
// that left stay below the default level, and nobody sends to them.
TEST_F(PreLoginTest, ConnectionsThatComeAndGoLeaveFewTraceLines) {
  Start();
  if (HasFatalFailure()) return;
  const size_t baseline = OpenDescriptorCount(m_service->Pid());
  const size_t connections = 200;
  for (size_t i = 0; i < connections; ++i) {
    // Each one taken (the service's PPP asks first), then closed.
    const std::string from = "127.0.0." + std::to_string(2 + i % 20);
    const int fd = ConnectFrom(from.c_str(), m_tcpPort);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
    close(fd);
  }
  // The service has let every one go (a few descriptors it opens lazily
  // may have come meanwhile).
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return OpenDescriptorCount(m_service->Pid()) <= baseline + 10; }, 30000))
      << OpenDescriptorCount(m_service->Pid()) << " descriptors, " << baseline << " before";
  const size_t failed = CountLines(m_trace, "sendmsg() failed");
  EXPECT_LT(failed, 20u) << failed << " failed sends traced for " << connections << " connections";
}

// Nine sources hold 72 SSH connections that never log in: more than the
// 64 places, but within each source's 8. A connection from a tenth source
// still gets its handshake: the source holding the most gives up its oldest.
TEST_F(PreLoginTest, SshSourcesCannotFillEveryPlaceBeforeLogin) {
  Start();
  if (HasFatalFailure()) return;
  std::vector<int> fds;
  for (int source = 2; source <= 10; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 8; ++i) {
      const int fd = ConnectFrom(from.c_str(), m_sshPort);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
  }
  // Every one has been taken or refused by now: the last has its answer.
  pollfd last{fds.back(), POLLIN, 0};
  ASSERT_EQ(1, poll(&last, 1, 20000));
  const int fd = ConnectFrom("127.0.0.11", m_sshPort);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000));
  char banner[64] = {0};
  EXPECT_GT(recv(fd, banner, sizeof(banner) - 1, 0), 4) << "closed without a handshake";
  EXPECT_EQ(0, strncmp(banner, "SSH-2.0-", 8)) << banner;
  close(fd);
  for (int held : fds) close(held);
}

}  // namespace
