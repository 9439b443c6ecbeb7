// The client side driven by the tests: a user of client channels (real or
// proxy) that records responses, and a connected TCP transport for a
// channel made by hand.
#pragma once

#include "hwire_test_util.h"

namespace hwt {

struct CResponse {
  long status = -1;
  std::string body;
  HttpHeaders headers;
  moxbase::CYMThread* thread = nullptr;
};

class CClientUser : public IYMChannelSink, public tlayer::IYMTransportSink {
 public:
  void OnConnect(long result, IYMChannelHttpClient* channel) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connects.push_back(result);
    m_connectThread = tlt::Current();
    if (channel) {
      m_channel = channel;
      EXPECT_EQ(CYM_OK, channel->OpenWithSink(this));
    }
  }
  void OnReceive(CYMMessageBlock& data, IYMTransport* transport, CYMTransportParameter*) override {
    auto* channel = dynamic_cast<IYMChannelHttpClient*>(transport);
    ASSERT_NE(nullptr, channel);
    CResponse r;
    channel->GetResponseStatus(r.status);
    channel->GetAllHeader(r.headers);
    r.body = data.FlattenChained();
    r.thread = tlt::Current();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses.push_back(r);
  }
  void OnSend(IYMTransport*, CYMTransportParameter*) override {}
  void OnDisconnect(long reason, IYMTransport*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnects.push_back(reason);
  }

  size_t ResponseCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responses.size();
  }
  CResponse Response(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responses.at(i);
  }
  std::vector<long> Connects() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connects;
  }
  std::vector<long> Disconnects() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disconnects;
  }
  IYMChannelHttpClient* Channel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel.Get();
  }
  // Drops the channel (on the thread that owns it).
  void Drop() {
    CYMAutoPtr<IYMChannelHttpClient> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    gone = m_channel;
    m_channel.Reset();
    if (gone) gone->Disconnect(0);
  }
  moxbase::CYMThread* m_connectThread = nullptr;

 private:
  std::mutex m_mutex;
  CYMAutoPtr<IYMChannelHttpClient> m_channel;
  std::vector<CResponse> m_responses;
  std::vector<long> m_connects;
  std::vector<long> m_disconnects;
};

inline int SendText(IYMTransport* t, const std::string& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return t->SendData(block);
}

// A TCP transport of the network thread connected to 127.0.0.1:port (one
// reference for the caller), or none.
inline IYMTransport* ConnectTransport(moxbase::CYMThread* net, unsigned short port) {
  tlt::CConnectSink sink;
  CYMAutoPtr<tlayer::IYMConnector> connector;
  RunOn(net, [&] {
    CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, connector);
    return connector->AsycConnect(&sink, tlt::Loopback(port));
  });
  if (!WaitUntil([&] { return sink.Count() == 1; })) return nullptr;
  IYMTransport* out = nullptr;
  RunOn(net, [&] {
    tlt::CConnectSink::Entry e = sink.At(0);
    out = e.transport.Get();
    if (out) out->AddReference();
    sink.Clear();
    connector.Reset();
    return 0;
  });
  return out;
}

// Accepts one connection on a raw listening socket (bounded wait).
inline int RawAccept(int listenFd) {
  timeval tv = {10, 0};
  setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return accept(listenFd, nullptr, nullptr);
}

// Reads one request head and its Content-Length body from a raw socket.
inline std::string RawReadRequest(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return out;
    out += c;
  }
  size_t at = out.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
  if (length) out += tlt::RawReadN(fd, length);
  return out;
}

inline void RawSend(int fd, const std::string& text) {
  ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

}  // namespace hwt
