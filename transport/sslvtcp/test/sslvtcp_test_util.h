// Test certificates made at test time, recording sinks, and an openssl
// peer process with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SSLVTCPAcceptorConnector.h"
#include "moxbase/moxbase.h"
#include "openssl_peer.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace sslt {

using namespace sslvtcp;

inline CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

using zolm_test::Certs;
using zolm_test::COpenSSLPeer;
using zolm_test::MakeCerts;

// Records connection reports; keeps each session until Clear.
class CConnSink : public sslkit::IYMSSLConnectionSink {
 public:
  struct Entry {
    long result;
    CYMAutoPtr<sslkit::IYMSSLTransport> transport;
    moxbase::CYMThread* thread;
  };
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override;
  int Count() const { return m_count.load(); }
  Entry At(size_t i);
  void Clear();
  std::function<void(long, sslkit::IYMSSLTransport*)> m_onConnected;

 private:
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::atomic<int> m_count{0};
};

// Records data, send notices and the disconnect; optionally echoes.
class CDataSink : public sslkit::IYMSSLTransportSink {
 public:
  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport* transport) override;
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport* transport) override;
  void OnSSLDataSend(sslkit::IYMSSLTransport* transport) override;
  std::string Received();
  size_t ReceivedBytes() const { return m_bytes.load(); }
  int Sends() const { return m_sends.load(); }
  bool Disconnected() const { return m_disconnected.load(); }
  long Reason() const { return m_reason.load(); }
  bool m_echo = false;
  bool m_keep = true;  // keep the bytes (Received)
  std::function<void()> m_onSend;

 private:
  std::mutex m_mutex;
  std::string m_data;
  std::atomic<size_t> m_bytes{0};
  std::atomic<int> m_sends{0};
  std::atomic<bool> m_disconnected{false};
  std::atomic<long> m_reason{0};
};

}  // namespace sslt
