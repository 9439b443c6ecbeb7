// A server side driven by the tests: an acceptor on the network thread and a
// user that records requests and answers them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hwire/hwire.h"
#include "tlayer/test/tlayer_test_util.h"

namespace hwt {

using namespace hwire;
using tlayer::CYMConnectionManager;
using tlayer::CYMTransportParameter;
using tlayer::IYMTransport;
using zolm_test::RunOn;
using zolm_test::WaitUntil;

struct CRequest {
  std::string method, path, body;
  HttpHeaders headers;
  // A plain pointer that holds no reference. It stays valid while CServerUser keeps the channel in
  // m_channels, and tests use it to compare identities.
  IYMChannelHttpServer* channel;
  int index;  // order of arrival over all channels
};

// Records every request (and every unparsed block) and answers through
// Respond(), by default 200 with "<path>:<body>". Runs on the network
// thread; the test thread reads under the lock.
class CServerUser : public IYMChannelServerSink, public tlayer::IYMTransportSink {
 public:
  void OnServerCreation(IYMChannelHttpServer* channel) override {
    ++m_creations;
    // With m_keep off the channel is counted but neither opened nor referenced here, so this user
    // gets no requests from it.
    if (!m_keep) return;
    if (m_keepAlive) channel->EnableKeepAlive(true);
    EXPECT_EQ(CYM_OK, channel->OpenWithSink(this));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.push_back(channel);
  }
  void OnReceive(CYMMessageBlock& data, IYMTransport* transport, CYMTransportParameter*) override {
    auto* channel = dynamic_cast<IYMChannelHttpServer*>(transport);
    ASSERT_NE(nullptr, channel);
    CRequest r;
    CYMString method, path;
    channel->GetRequestMethod(method);
    channel->GetRequestPath(path);
    r.method = method;
    r.path = path;
    channel->GetAllHeader(r.headers);
    r.body = data.FlattenChained();
    r.channel = channel;
    // The responder is copied under the lock and called after the lock is released. The mutex is
    // not recursive, so a responder that calls RequestCount(), Request() or Respond() would
    // deadlock if it ran inside the block.
    std::function<void(IYMChannelHttpServer*, const CRequest&)> respond;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Taken in the same locked section as the push, so index equals the position in m_requests:
      // the first request of the test has 0, whichever channel brought it.
      r.index = static_cast<int>(m_requests.size());
      // Recorded before the answer goes out, so a client that has read its response can rely on
      // the request being in the list.
      m_requests.push_back(r);
      respond = m_respond;
    }
    if (respond) {
      respond(channel, r);
    } else {
      Answer(channel, r.path + ":" + r.body);
    }
  }
  void OnSend(IYMTransport*, CYMTransportParameter*) override { ++m_sends; }
  void OnDisconnect(long reason, IYMTransport*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnects.push_back(reason);
  }

  static int Answer(IYMChannelHttpServer* channel, const std::string& text) {
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    return channel->SendData(block);
  }

  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
  }
  CRequest Request(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.at(i);
  }
  std::vector<long> Disconnects() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disconnects;
  }
  // Drops the channels (on the network thread).
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& c : m_channels) c->Disconnect(0);
    // Emptying the list makes a repeated call a no-op. That matters when a test clears the user
    // itself and TearDown() then does so again.
    m_channels.clear();
  }

  // Sets the answer; any thread may, while requests arrive.
  void Respond(std::function<void(IYMChannelHttpServer*, const CRequest&)> respond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_respond = std::move(respond);
  }

  // Both flags are plain bools read without the lock in OnServerCreation(), so a test sets them
  // before it starts listening.
  bool m_keep = true;
  bool m_keepAlive = false;
  // Atomic because the test thread reads them while callbacks increment them outside the lock.
  std::atomic<int> m_creations{0}, m_sends{0};

 private:
  std::mutex m_mutex;
  std::function<void(IYMChannelHttpServer*, const CRequest&)> m_respond;
  std::vector<CYMAutoPtr<IYMChannelHttpServer>> m_channels;
  std::vector<CRequest> m_requests;
  std::vector<long> m_disconnects;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    moxbase::CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, CYMConnectionManager::Instance()->Init());
    m_net = CYMConnectionManager::Instance()->GetNetworkThread();
  }
  void TearDown() override {
    // Channels and acceptor are released on the network thread, where their callbacks run, and
    // before the fixture's members are destroyed, since both hold pointers to m_user. A test that
    // never called Listen() has no acceptor, hence the null check.
    RunOn(m_net, [this] {
      m_user.Clear();
      if (m_acceptor) m_acceptor->StopListen(0);
      m_acceptor.Reset();
      return 0;
    });
  }
  // Starts listening on a free loopback port; returns it.
  unsigned short Listen(const CYMHttpLimits& limits = CYMHttpLimits()) {
    unsigned short port = 0;
    // Another process can take the port between picking it and listening on it, so a failed
    // attempt starts over with a new port and a new acceptor. After 20 failures the test is marked
    // failed and 0 is returned.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = zolm_test::PickLoopbackPort();
      int rv = RunOn(m_net, [&] {
        m_acceptor = new CYMChannelHttpServerAcceptor;
        // The limits are set before StartListen(), so the first connection already meets them.
        m_acceptor->SetLimits(limits);
        return m_acceptor->StartListen(&m_user, CYMInetAddr("127.0.0.1", port));
      });
      if (rv == CYM_OK) return port;
    }
    ADD_FAILURE() << "no port";
    return 0;
  }

  moxbase::CYMThread* m_net = nullptr;
  CServerUser m_user;
  CYMAutoPtr<CYMChannelHttpServerAcceptor> m_acceptor;
};

// Records the WebSocket callbacks.
class CWebSocketRecorder : public IYMWebSocketSink {
 public:
  void OnWebSocketOpen() override { ++m_opens; }
  void OnWebSocketReceive(CYMMessageBlock& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stores the whole chained message as one string, so a message made of several blocks is still
    // one entry and the entries keep their order of arrival.
    m_messages.push_back(message.FlattenChained());
  }
  void OnWebSocketDisconnect(const CYMString& reason) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closes.push_back(reason);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  std::vector<std::string> Closes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closes;
  }
  // Atomic, as it is incremented without the mutex that guards the two lists.
  std::atomic<int> m_opens{0};

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
  std::vector<std::string> m_closes;
};

}  // namespace hwt
