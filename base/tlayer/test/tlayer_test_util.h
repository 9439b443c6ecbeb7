// Sinks that record what the framework tells them, and raw loopback helpers.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "callback_threads.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace tlt {

using namespace tlayer;

inline CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT); }

inline CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

// Records indications; keeps each transport with a reference until Clear.
class CConnectSink : public IYMAcceptorConnectorSink {
 public:
  struct Entry {
    long result;
    CYMAutoPtr<IYMTransport> transport;
    CYMThread* thread;
  };
  void OnConnectIndication(long result, IYMTransport* transport, IYMAcceptorConnectorId* id) override {
    (void)id;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(Entry{result, transport, Current()});
    ++m_count;
    if (m_onIndication) m_onIndication(result, transport);
  }
  int Count() const { return m_count.load(); }
  Entry At(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.at(i);
  }
  // Drops the references (call on the thread that owns the transports).
  void Clear() {
    std::vector<Entry> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    gone.swap(m_entries);
    m_count = 0;
  }
  std::function<void(long, IYMTransport*)> m_onIndication;

 private:
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::atomic<int> m_count{0};
};

// Records data, send notices and disconnects; can echo what it receives.
class CDataSink : public IYMTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMTransport* transport, CYMTransportParameter*) override {
    CYMString bytes = data.FlattenChained();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_data += bytes;
      m_datagrams.push_back(bytes);
    }
    m_threads.Add(Current());
    m_received += bytes.size();
    ++m_receives;
    if (m_echo) {
      CYMMessageBlock copy(bytes.size(), bytes.data(), 0, bytes.size());
      transport->SendData(copy);
    }
    if (m_onReceive) m_onReceive(transport);
  }
  void OnSend(IYMTransport*, CYMTransportParameter*) override {
    ++m_sends;
    if (m_onSend) m_onSend();
  }
  void OnDisconnect(long reason, IYMTransport*) override {
    m_reason = reason;
    m_threads.Add(Current());
    ++m_disconnects;
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams;
  }
  // True when every callback so far ran on `thread`.
  bool AllOn(CYMThread* thread) const { return m_threads.AllOn(thread); }
  bool m_echo = false;
  std::function<void(IYMTransport*)> m_onReceive;
  std::function<void()> m_onSend;
  std::atomic<size_t> m_received{0};
  std::atomic<int> m_receives{0}, m_sends{0}, m_disconnects{0};
  std::atomic<long> m_reason{-1};

 private:
  std::mutex m_mutex;
  std::string m_data;
  std::vector<std::string> m_datagrams;
  zolm_test::CallbackThreads m_threads;
};

inline int Send(IYMTransport* t, const std::string& text, CYMTransportParameter* p = nullptr) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block, p);
}

// Pseudo-random bytes that show reordering or loss.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A raw listening TCP socket on 127.0.0.1 (port chosen by the system).
inline int RawListen(unsigned short& port, int backlog = 16, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));  // inherited by accepted sockets
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int RawConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (zolm_test::ConnectLoopback(fd, port) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `n` bytes arrived or the peer closed; a receive time-out keeps
// a broken test from hanging.
inline std::string RawReadN(int fd, size_t n) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// True when the peer closed (recv gives 0), reading and dropping data first.
inline bool RawSeesClose(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[65536];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

// A listener whose accept queue is full: a further connect is never
// answered, so only a connect time-out ends it. Loopback only.
class CFullBacklogListener {
 public:
  CFullBacklogListener() {
    m_listen = RawListen(m_port, 0);
    // With a backlog of 0 the queue holds one connection; this one fills it.
    m_filler = RawConnect(m_port);
  }
  ~CFullBacklogListener() {
    if (m_filler >= 0) close(m_filler);
    if (m_listen >= 0) close(m_listen);
  }
  bool Ok() const { return m_listen >= 0 && m_filler >= 0; }
  CYMInetAddr Addr() const { return Loopback(m_port); }

 private:
  unsigned short m_port = 0;
  int m_listen = -1;
  int m_filler = -1;
};

// Lets the network thread finish at least one whole pass (events, timers,
// readiness) after everything that happened so far.
inline void SettleNetwork(CYMThread* network) {
  for (int i = 0; i < 3; ++i) zolm_test::RunOn(network, [] { return 0; });
}

// Pumps `main` (the calling thread) until every event `network` has queued
// for it so far has run; false when that did not happen in time.
inline bool DrainTo(CYMThread* network, CYMThread* main) {
  SettleNetwork(network);
  std::atomic<bool> marker{false};
  zolm_test::RunOn(network, [&] {
    zolm_test::PostTo(main, [&] {
      marker = true;
      return 0;
    });
    return 0;
  });
  return zolm_test::PumpUntil([&] { return marker.load(); });
}

// The framework's threads and its network thread, with the test's main
// thread as the proxies' user thread.
class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_main = Current();
    ASSERT_EQ(0, tlayer::CYMConnectionManager::Instance()->Init());
    m_net = tlayer::CYMConnectionManager::Instance()->GetNetworkThread();
  }
  // Pumps the main thread until every event the network thread has queued
  // for it so far has run.
  void Drain() { ASSERT_TRUE(DrainTo(m_net, m_main)); }

  CYMThread* m_main = nullptr;
  CYMThread* m_net = nullptr;
};

}  // namespace tlt
