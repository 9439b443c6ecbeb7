// Fixture and recording sinks shared by the fast local IPC tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qpipe/qpipe.h"
#include "testsupport.h"

namespace qpipe_test {

using namespace qpipe;

// Registers the calling thread as the main thread and starts the network
// thread (kind 1, level-triggered reactor), as a process's start-up does.
inline CYMThread* StartNetworkThread() {
  signal(SIGPIPE, SIG_IGN);
  CYMThreadManager::Instance()->Init();
  CYMThread* net = nullptr;
  if (CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, net) !=
          CYM_OK ||
      net->Start() != CYM_OK)
    return nullptr;
  return net;
}

// The main thread (the user thread of proxies) and a started network
// thread. The network thread is the process's, as in a program: started by
// the first case and kept for the next (the managers hold on to the network
// thread they first saw). Tests with a second process fork before Start() (a
// child inherits no threads).
class CNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (m_bStartInSetUp) Start();
  }
  void Start() {
    CYMThread* running = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
    m_pNet = running ? running : StartNetworkThread();
    ASSERT_NE(nullptr, m_pNet);
  }
  void TearDown() override {
    if (!m_pNet) return;
    Settle();
    m_pNet = nullptr;
  }

  // Runs `fn` on the network thread and waits for it.
  int Net(std::function<int()> fn) { return zolm_test::RunOn(m_pNet, std::move(fn)); }
  // Bounded wait for `pred`, evaluated on the network thread.
  bool NetWait(std::function<bool()> pred, int timeoutMs = 5000) {
    return zolm_test::WaitUntil([&] { return Net([&] { return pred() ? 1 : 0; }) == 1; }, timeoutMs);
  }
  // Lets deferred deletes and queued events of both threads run.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      Net([] { return 0; });
      zolm_test::PumpUntil([] { return false; }, 5);
    }
  }

  CYMThread* m_pNet = nullptr;
  bool m_bStartInSetUp = true;
};

// Fixture of tests that fork a second process first, before this process
// starts any thread: each case runs in a process of its own.
class CTwoProcessTest : public CNetworkTest {
 protected:
  CTwoProcessTest() { m_bStartInSetUp = false; }
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    CNetworkTest::TearDown();
  }
};

// Records every callback. Used on one thread at a time: the network thread
// for real objects (the test reads it through Net), the user thread for proxies.
class CRecorder : public IYMIPCTransportSink, public IYMIPCAcceptorConnectorSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMIPCTransport* transport, CYMIPCTransportParameter*) override {
    CheckThread();
    m_Data += data.FlattenChained();
    ++m_iReceives;
    if (m_OnReceive) m_OnReceive(data, transport);
  }
  void OnSend(IYMIPCTransport* transport, CYMIPCTransportParameter*) override {
    CheckThread();
    ++m_iSends;
    if (m_OnSend) m_OnSend(transport);
  }
  void OnDisconnect(long reason, IYMIPCTransport*) override {
    CheckThread();
    m_Disconnects.push_back(reason);
  }
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId* origin) override {
    CheckThread();
    if (m_bInsideCall) m_bCalledInside = true;
    m_Results.push_back(result);
    m_Origins.push_back(origin);
    if (transport && m_bKeep) {
      m_Transports.emplace_back(transport);
      if (m_bOpen) transport->OpenWithSink(m_pOpenWith ? m_pOpenWith : this);
    }
  }
  void CheckThread() {
    if (m_bHasThread && !pthread_equal(m_Thread, pthread_self())) m_bWrongThread = true;
  }
  void ExpectThread(pthread_t t) {
    m_Thread = t;
    m_bHasThread = true;
  }
  void Reset() {
    m_Transports.clear();
  }
  IYMIPCTransport* T(size_t i = 0) const { return i < m_Transports.size() ? m_Transports[i].Get() : nullptr; }

  std::string m_Data;
  int m_iReceives = 0;
  int m_iSends = 0;
  std::vector<long> m_Disconnects;
  std::vector<long> m_Results;
  std::vector<IYMIPCAcceptorConnectorId*> m_Origins;
  std::vector<CYMAutoPtr<IYMIPCTransport>> m_Transports;
  bool m_bKeep = true;
  bool m_bOpen = true;
  IYMIPCTransportSink* m_pOpenWith = nullptr;
  bool m_bInsideCall = false;
  bool m_bCalledInside = false;
  bool m_bWrongThread = false;
  bool m_bHasThread = false;
  pthread_t m_Thread{};
  std::function<void(CYMMessageBlock&, IYMIPCTransport*)> m_OnReceive;
  std::function<void(IYMIPCTransport*)> m_OnSend;
};

// Deterministic content of `n` bytes starting at offset `from` of a stream.
inline std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 131 + 7) & 0xff);
  return s;
}

// A forked child running `body`; its exit code is body's result. The parent
// waits a bounded time and kills a child that overstays.
class CChild {
 public:
  explicit CChild(std::function<int()> body) {
    m_pid = fork();
    if (m_pid == 0) {
      int rc = body();
      _exit(rc);
    }
  }
  ~CChild() {
    if (m_pid > 0 && !m_bReaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // The child's exit code, or -1 when it did not end in time (it is killed).
  int Wait(int timeoutMs = 10000) {
    int status = 0;
    bool done = zolm_test::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
    if (!done) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_bReaped = true;
      return -1;
    }
    m_bReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() { kill(m_pid, SIGKILL); }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_bReaped = false;
};

}  // namespace qpipe_test
