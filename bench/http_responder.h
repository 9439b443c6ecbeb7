// The HTTP/1.1 ends of the web benchmarks: a responder whose every request
// on a kept-alive connection gets one fixed body, and a load of client
// channels.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "hwire/hwire.h"
#include "osal/osal.h"

namespace zolm_bench {

// `headers` are set once per connection and stay across its responses; with
// `date`, each response also gets a Date header, formatted once a second.
class CFixedResponder : public hwire::IYMChannelServerSink, public tlayer::IYMTransportSink {
 public:
  CFixedResponder(std::string body, std::vector<std::pair<std::string, std::string>> headers, bool date = false)
      : m_body(std::move(body)), m_headers(std::move(headers)), m_withDate(date) {}
  void OnServerCreation(hwire::IYMChannelHttpServer* channel) override {
    channel->AddReference();  // released at its disconnect
    channel->EnableKeepAlive(true);
    for (const auto& header : m_headers) channel->SetOrAddResponseHeader(header.first, header.second);
    channel->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock&, tlayer::IYMTransport* transport, tlayer::CYMTransportParameter*) override {
    if (m_withDate) {
      const time_t now = time(nullptr);
      if (now != m_dateOf) {
        m_dateOf = now;
        m_date = OSAL_FormatHttpDate(now);
      }
      if (auto* channel = dynamic_cast<hwire::IYMChannelHttpServer*>(transport)) {
        channel->SetOrAddResponseHeader("Date", m_date);
      }
    }
    CYMMessageBlock body(m_body.size(), m_body.data(), CYMMessageBlock::DONT_DELETE, m_body.size());
    transport->SendData(body);
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  void OnDisconnect(long, tlayer::IYMTransport* transport) override { transport->ReleaseReference(); }

 private:
  const std::string m_body;
  const std::vector<std::pair<std::string, std::string>> m_headers;
  const bool m_withDate;
  time_t m_dateOf = 0;  // network thread
  CYMString m_date;
};

// Client channels to one URL, made on the network thread; each sends an
// empty request again on every response while `Again()` holds.
class CClientChannels : public hwire::IYMChannelSink, public tlayer::IYMTransportSink {
 public:
  // Opens `count` channels to `url` and waits 10 ms `tries` times at most
  // for their outcomes; true when all connected.
  bool Open(CYMThread* net, const std::string& url, int count, int tries) {
    moxbase::SendCall(net, [&] {
      for (int i = 0; i < count; ++i) {
        hwire::IYMHttpConnector* c = nullptr;
        if (hwire::IYMHttpManager::Instance()->CreateHttpConnector(c) != 0) return 0;
        m_connectors.push_back(c);
        c->ReleaseReference();
        c->AsyncOpen(url, this, nullptr);
      }
      return 0;
    });
    for (int i = 0; i < tries && m_connected + m_failed < count; ++i) usleep(10000);
    return m_connected == count && !m_failed;
  }
  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override {
    if (result != 0 || !channel) {
      ++m_failed;
      return;
    }
    m_channels.push_back(channel);
    channel->OpenWithSink(this);
    ++m_connected;
  }
  void OnReceive(CYMMessageBlock&, tlayer::IYMTransport* transport, tlayer::CYMTransportParameter*) override {
    ++m_responses;
    if (Again()) Send(transport);
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  void OnDisconnect(long, tlayer::IYMTransport*) override { ++m_failed; }
  static void Send(tlayer::IYMTransport* transport) {
    CYMMessageBlock empty(0);
    transport->SendData(empty);
  }
  // The first request on every channel.
  void SendFirst(CYMThread* net) {
    moxbase::SendCall(net, [&] {
      for (auto& ch : m_channels) Send(ch.Get());
      return 0;
    });
  }
  void Close(CYMThread* net) {
    moxbase::SendCall(net, [&] {
      for (auto& ch : m_channels) ch->Disconnect(0);
      m_channels.clear();
      m_connectors.clear();
      return 0;
    });
  }

 protected:
  // Whether a response is followed by the next request (network thread).
  virtual bool Again() = 0;

  std::vector<CYMAutoPtr<hwire::IYMChannelHttpClient>> m_channels;  // network thread
  std::vector<CYMAutoPtr<hwire::IYMHttpConnector>> m_connectors;
  std::atomic<int> m_connected{0}, m_failed{0};
  std::atomic<uint64_t> m_responses{0};
};

}  // namespace zolm_bench
