// The SSH layer against itself over loopback: logins decided later by the
// server's user, data both ways, peer close, host keys trusted on first use,
// and the call-home pair.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "moxssh2/moxssh2.h"
#include "testsupport.h"

namespace {

using namespace moxssh2;

// An endpoint sink that answers logins with `accept` and keeps transports.
class Sink : public IYMSSHAcceptorConnectorSink, public IYMSSHTransportSink {
 public:
  std::function<void(long, const CYMInetAddr&)> answer;  // set by the test
  bool accept = true;
  std::vector<long> results;
  std::vector<CYMAutoPtr<IYMSSHTransport>> transports;
  std::vector<std::string> logins;
  int authFailures = 0;
  std::string received;
  int peerDisconnects = 0;
  bool echo = false;

  void OnSSHConnectIndication(long result, IYMSSHTransport* t, IYMSSHAcceptorConnectorId*) override {
    results.push_back(result);
    if (!t) return;
    transports.emplace_back(t);
    t->OpenWithSink(this);
  }
  void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString&, const CYMString&,
                                const CYMInetAddr& peer) override {
    logins.push_back(user + "/" + password);
    if (answer) answer(accept && password == "secret" ? 0 : CYM_ERROR_FAILURE, peer);
  }
  void OnAuthFailure(const CYMString&, const CYMString&, const CYMString&, const CYMInetAddr&) override {
    ++authFailures;
  }
  void OnSSHDataReceive(CYMMessageBlock& block, IYMSSHTransport* t) override {
    const std::string data = block.FlattenChained();
    received += data;
    if (echo) {
      CYMMessageBlock copy(data.size(), data.data(), 0, data.size());
      t->SendData(copy);
    }
  }
  void OnSSHDataSend(IYMSSHTransport*) override {}
  void OnSSHPeerDisconnect(long, IYMSSHTransport*) override { ++peerDisconnects; }
};

void Send(IYMSSHTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  ASSERT_EQ(CYM_OK, t->SendData(block));
}

size_t OpenFds() {
  size_t n = 0;
  CYMDirectoryIterator it;
  it.Open("/proc/self/fd");
  CYMString name;
  bool dir = false;
  while (it.Next(name, dir)) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    // Every case logs in from 127.0.0.1: refusals of earlier cases in this
    // process do not hold the next one back.
    moxbase::CYMLoginBook::Instance().Clear();
  }
  zolm_test::TempRoot m_root;
};

TEST_F(SshTest, LoginDataBothWaysAndPeerClose) {
  zolm_test::LoopbackPort port;
  const CYMInetAddr addr("127.0.0.1", port.Port());
  Sink server, client;
  server.echo = true;
  CYMAutoPtr<IYMSSHAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(acceptor));
  server.answer = [&](long r, const CYMInetAddr& peer) { acceptor->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, addr, nullptr, nullptr));
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, acceptor->StartListen(&server, addr, nullptr, nullptr));

  // The host key is made once, readable by its owner only.
  const std::string key = m_root.path() + "/system/privatefile/ssh_host_ed25519_key";
  struct stat st {};
  ASSERT_EQ(0, stat(key.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  const size_t fds = OpenFds();
  CYMAutoPtr<IYMSSHConnector> connector;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHConnector(connector));
  ASSERT_EQ(CYM_OK, connector->AsycConnect(&client, addr, "admin", "secret", "", true, "netconf", false, nullptr, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !client.results.empty() && !server.results.empty(); }, 20000));
  ASSERT_EQ(CYM_OK, client.results[0]);
  ASSERT_EQ(1u, client.transports.size());
  EXPECT_EQ(std::vector<std::string>{"admin/secret"}, server.logins);
  // The server's key is now known to the client side.
  EXPECT_NE(std::string::npos, ReadAll(m_root.path() + "/system/privatefile/ssh_known_hosts").find("ssh-ed25519"));

  // A large block goes through whole, in order, both ways.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  Send(client.transports[0].Get(), big);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return client.received.size() >= big.size(); }, 20000))
      << client.received.size();
  EXPECT_EQ(big, client.received);
  EXPECT_EQ(big, server.received);

  // The client closes: the server hears it once; the client nothing more.
  client.transports[0]->Disconnect(0);
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return server.peerDisconnects == 1; }, 10000));
  EXPECT_EQ(0, client.peerDisconnects);
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, client.transports[0]->SendData(*std::make_unique<CYMMessageBlock>(1)));
  // Both ends give their sockets back.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return OpenFds() <= fds; }, 10000)) << OpenFds() << " > " << fds;
}

// Refusals reach the client as a failed connect with no transport.
TEST_F(SshTest, RefusedLoginsChangedKeysAndRefusedConnects) {
  zolm_test::LoopbackPort port;
  const CYMInetAddr addr("127.0.0.1", port.Port());
  Sink server;
  CYMAutoPtr<IYMSSHAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(acceptor));
  server.answer = [&](long r, const CYMInetAddr& peer) { acceptor->SendAuthResult(r, "password", "", peer); };

  auto connect = [&](const std::string& password, const CYMInetAddr& to) {
    Sink client;
    CYMAutoPtr<IYMSSHConnector> connector;
    EXPECT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHConnector(connector));
    connector->AsycConnect(&client, to, "admin", password, "", false, "shell", false, nullptr, nullptr);
    EXPECT_TRUE(zolm_test::PumpUntil([&] { return !client.results.empty(); }, 20000));
    EXPECT_TRUE(client.transports.empty());
    return client.results.empty() ? -1L : client.results[0];
  };

  // Nobody listens yet.
  EXPECT_EQ(CYM_ERROR_NETWORK_CONNECT_ERROR, connect("secret", addr));

  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, addr, nullptr, nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, connect("wrong", addr));
  EXPECT_GE(server.authFailures, 1);
  // The server's user may answer late; nothing is indicated on a refusal.
  EXPECT_TRUE(server.results.empty());

  // A different key on the same address is refused even with the right password.
  acceptor->StopListen(0);
  const std::string other = m_root.path() + "/other.cfg";
  zolm_test::WriteFile(other, "hostkey = " + m_root.path() + "/other_key\n");
  ssh_key key = nullptr;
  ASSERT_EQ(SSH_OK, ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key));
  ASSERT_EQ(SSH_OK, ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, (m_root.path() + "/other_key").c_str()));
  ssh_key_free(key);
  CYMAutoPtr<IYMSSHAcceptor> second;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(second));
  server.answer = [&](long r, const CYMInetAddr& peer) { second->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, second->StartListen(&server, addr, other.c_str(), nullptr));
  EXPECT_EQ(CYM_ERROR_FAILURE, connect("secret", addr));
  EXPECT_TRUE(server.results.empty());
}

// A refused password costs a second; the third ends the connection.
TEST_F(SshTest, RefusedLoginsAreSlowAndLimited) {
  zolm_test::LoopbackPort port;
  Sink server;
  CYMAutoPtr<IYMSSHAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(acceptor));
  server.answer = [&](long r, const CYMInetAddr& peer) { acceptor->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", port.Port()), nullptr, nullptr));

  std::vector<int> answers;
  std::vector<long> ms;
  std::atomic<bool> done{false};
  std::thread client([&] {
    ssh_session s = ssh_new();
    const unsigned int p = port.Port();
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, "admin");
    if (ssh_connect(s) == SSH_OK) {
      for (int i = 0; i < 4; ++i) {
        const auto start = std::chrono::steady_clock::now();
        answers.push_back(ssh_userauth_password(s, nullptr, "wrong"));
        ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start).count()));
      }
    }
    ssh_disconnect(s);
    ssh_free(s);
    done = true;
  });
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return done.load(); }, 60000));
  client.join();
  ASSERT_EQ(4u, answers.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SSH_AUTH_DENIED, answers[i]) << i;
    EXPECT_GE(ms[i], 900) << i;
  }
  EXPECT_EQ(SSH_AUTH_ERROR, answers[3]);  // the server closed after the third
  EXPECT_TRUE(server.results.empty());
}

// Call home: the server's end connects out, the client's end listens.
TEST_F(SshTest, CallHomePairCarriesASession) {
  zolm_test::LoopbackPort port;
  const CYMInetAddr addr("127.0.0.1", port.Port());
  Sink netconfClient, netconfServer;
  netconfServer.echo = true;
  CYMAutoPtr<IYMSSHCallHomeAcceptor> acceptor;
  CYMAutoPtr<IYMSSHCallHomeConnector> connector;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateCallHomeAcceptor(acceptor));
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateCallHomeConnector(connector));
  netconfServer.answer = [&](long r, const CYMInetAddr& peer) { connector->SendAuthResult(r, "password", "", peer); };
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&netconfClient, addr, "admin", "secret", "", true, "netconf", true, nullptr,
                                          nullptr));
  ASSERT_EQ(CYM_OK, connector->AsycConnect(&netconfServer, addr, nullptr, nullptr));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !netconfClient.transports.empty() && !netconfServer.transports.empty(); },
                                   20000));
  Send(netconfClient.transports[0].Get(), "<hello/>");
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return netconfClient.received == "<hello/>"; }, 10000));
  // The server's end leaves: the client's end hears it.
  netconfServer.transports.clear();
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return netconfClient.peerDisconnects == 1; }, 10000));
}

}  // namespace

namespace {

// A raw TCP connection from `fromIp`; -1 on failure.

// What the server does first with a connection that sends nothing: "banner"
// (its SSH identification), "closed", or "nothing" within `timeoutMs`.
std::string FirstAnswer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return "nothing";
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return "closed";
  return std::string(buf, static_cast<size_t>(n)).compare(0, 4, "SSH-") == 0 ? "banner" : "other";
}

// After the banner, whether the server closes the connection within `timeoutMs`.
bool ClosedWithin(int fd, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace

// Connections that never log in are capped in all and per source address
// (the rest are closed at once); when all places are taken, a source
// holding fewer than the one holding the most takes that one's oldest; a
// session that ended frees its place, and one that sits silent goes when
// its login grace is over.
TEST_F(SshTest, ConnectionsBeforeLoginAreCappedAndTimed) {
  zolm_test::LoopbackPort port;
  const std::string config = m_root.path() + "/ssh.cfg";
  {
    std::ofstream out(config);
    out << "max_startups = 3\nmax_startups_per_source = 2\n";
  }
  Sink server;
  CYMAutoPtr<IYMSSHAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(acceptor));
  ASSERT_EQ(CYM_OK, acceptor->StartListen(&server, CYMInetAddr("127.0.0.1", port.Port()), config.c_str(), nullptr));

  struct Step {
    const char* from;
    const char* answer;
  };
  const Step steps[] = {
      {"127.0.0.1", "banner"}, {"127.0.0.1", "banner"}, {"127.0.0.1", "closed"},  // two per source
      {"127.0.0.2", "banner"},                                                    // three in all
      {"127.0.0.3", "banner"},  // 127.0.0.1 holds two: its oldest goes
      {"127.0.0.4", "closed"},  // every source holds one
  };
  std::vector<int> open;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.from) + " " + step.answer);
    const int fd = zolm_test::ConnectFrom(step.from, port.Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(step.answer, FirstAnswer(fd, 20000));
    open.push_back(fd);
  }
  EXPECT_TRUE(ClosedWithin(open[0], 20000)) << "the oldest of 127.0.0.1 was closed";
  // The other one of 127.0.0.1 leaves: a new connection from there is taken.
  close(open[0]);
  close(open[1]);
  open[0] = open[1] = -1;
  std::string answer;
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        const int fd = zolm_test::ConnectFrom("127.0.0.1", port.Port());
        answer = FirstAnswer(fd, 20000);
        if (answer == "banner") {
          open.push_back(fd);
          return true;
        }
        close(fd);
        return false;
      },
      30000))
      << answer;
  for (int fd : open) {
    if (fd >= 0) close(fd);
  }
  acceptor->StopListen(0);

  // A connection that sits silent goes when the login grace of the
  // listener's settings is over.
  zolm_test::LoopbackPort gracePort;
  const std::string graceConfig = m_root.path() + "/grace.cfg";
  {
    std::ofstream out(graceConfig);
    out << "login_grace_s = 1\n";
  }
  CYMAutoPtr<IYMSSHAcceptor> timed;
  ASSERT_EQ(CYM_OK, IYMSSH::Instance()->CreateSSHAcceptor(timed));
  ASSERT_EQ(CYM_OK, timed->StartListen(&server, CYMInetAddr("127.0.0.1", gracePort.Port()), graceConfig.c_str(), nullptr));
  const int silent = zolm_test::ConnectFrom("127.0.0.1", gracePort.Port());
  ASSERT_GE(silent, 0);
  EXPECT_EQ("banner", FirstAnswer(silent, 20000));
  EXPECT_TRUE(ClosedWithin(silent, 20000));
  close(silent);
  timed->StopListen(0);
}
