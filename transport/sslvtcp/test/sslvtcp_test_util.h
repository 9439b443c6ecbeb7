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
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace sslt {

using namespace sslvtcp;

inline CYMInetAddr Loopback(unsigned short port) { return CYMInetAddr("127.0.0.1", port); }

// A CA, a server and a client certificate it signed (both naming
// 127.0.0.1), one it signed for another address, and a second CA with a
// certificate of its own.
struct Certs {
  std::string ca, server, serverKey, client, clientKey, otherCa, other, otherKey;
  // From the CA, but naming 10.1.2.3 only.
  std::string misnamed, misnamedKey;
};
// Made once per process into `dir`; fails the test when openssl fails.
Certs MakeCerts(const std::string& dir);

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

// An `openssl` process with a pipe on standard input and its standard
// output and error collected.
class COpenSSLPeer {
 public:
  ~COpenSSLPeer() { Stop(); }
  bool Start(const std::vector<std::string>& args);
  void Write(const std::string& text);
  void CloseInput();
  // The output so far (reads what is available).
  std::string Output();
  bool WaitForOutput(const std::string& text, int timeoutMs = 5000);
  // Ends the process (SIGTERM, then SIGKILL after a bounded wait).
  void Stop();

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_output;
};

}  // namespace sslt
