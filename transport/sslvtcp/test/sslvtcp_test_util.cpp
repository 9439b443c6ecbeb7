/*
 * Recording sinks for the tests: callbacks append under a mutex and update atomics, so a test
 * thread can poll the counters and copy the records while callbacks arrive on whichever thread
 * delivers them.
 */
#include "sslvtcp_test_util.h"

namespace sslt {

// ------------------------------------------------------------- sinks

void CConnSink::OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(
        Entry{result, transport, moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT)});
  }
  if (m_onConnected) m_onConnected(result, transport);
  // Counted last, so a test that sees the count also finds the entry stored and m_onConnected
  // finished.
  ++m_count;
}

CConnSink::Entry CConnSink::At(size_t i) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.at(i);
}

void CConnSink::Clear() {
  // Declared before the lock and so destroyed after it: the sessions are released with the mutex
  // free.
  std::vector<Entry> gone;
  std::lock_guard<std::mutex> lock(m_mutex);
  gone.swap(m_entries);
}

void CDataSink::OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport* transport) {
  const CYMString bytes = data.FlattenChained();
  if (m_keep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.append(bytes.data(), bytes.size());
  }
  m_bytes += bytes.size();
  if (m_echo) transport->SendSSLData(bytes.data(), bytes.size());
}

void CDataSink::OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) {
  m_reason = reason;
  m_disconnected = true;
}

void CDataSink::OnSSLDataSend(sslkit::IYMSSLTransport*) {
  ++m_sends;
  if (m_onSend) m_onSend();
}

std::string CDataSink::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_data;
}

}  // namespace sslt
