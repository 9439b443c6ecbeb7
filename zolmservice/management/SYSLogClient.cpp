/*
 * Checks each log record against its own length fields, then hands its text to the trace, the
 * whole record to the peers and the text to the log table. The process name comes in a message of
 * its own and is kept for later records; those before it go out with an empty name. Without a
 * manager, records are still traced but neither forwarded nor stored.
 */
#include "zolmservice/management/SYSLogClient.h"

#include <cstring>
#include <string>

#include "ZOLMRegister.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/management/SYSLogMgr.h"
#include "zolmservice/management/SYSTraceManager.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr size_t kRecordHeader = 16;

// Null when there is no service instance. The constructor asks once and keeps the answer, so a
// client made before the instance exists stays without a manager.
CSYSLogMgr* ServiceSysLog() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetSysLogMgr() : nullptr;
}

}  // namespace

CSYSLogClient::CSYSLogClient(CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the syslog manager", endpoint), m_manager(ServiceSysLog()) {}

CSYSLogClient::CSYSLogClient(CSYSLogMgr* manager, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the syslog manager", endpoint), m_manager(manager) {}

int CSYSLogClient::Send(uint16_t type, uint32_t argument, const char* data, size_t length) {
  return m_endpoint ? m_endpoint->SendZOLMMessage(type, argument, data, length) : CYM_ERROR_FAILURE;
}

// The level travels in the body, not in the argument, which is 0: level 3 is sent as the bytes 0,
// 0, 0, 3.
int CSYSLogClient::SendLevel(uint16_t type, uint32_t level) {
  char word[4];
  CYMPutBE32(word, level);
  return Send(type, 0, word, sizeof(word));
}

int CSYSLogClient::SetLevel(uint32_t level) { return SendLevel(utils::ZOLM_SYSLOG_SET_LEVEL, level); }

int CSYSLogClient::StartNotify(uint32_t level) { return SendLevel(utils::ZOLM_SYSLOG_START_NOTIFY, level); }

void CSYSLogClient::SendToHA(const CYMString& name, const char* data, size_t length) {
  std::string buffer;
  // The two length words take 8 bytes, so the buffer is never empty. With a 2-byte name and 5 data
  // bytes it has 15: the name at 4, the data length at 6, the data at 10.
  buffer.resize(8 + name.size() + length);
  char* p = &buffer[0];
  CYMPutBE32(p, static_cast<uint32_t>(name.size()));
  if (!name.empty()) memcpy(p + 4, name.data(), name.size());
  CYMPutBE32(p + 4 + name.size(), static_cast<uint32_t>(length));
  if (length) memcpy(p + 8 + name.size(), data, length);
  if (m_manager) m_manager->SendToPeers(utils::ZOLM_SYSLOG_PEER, 0, buffer.data(), buffer.size());
}

int CSYSLogClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  ++m_count;
  if (type == utils::ZOLM_SYSLOG_REPLY) {
    m_name = CYMString(body, body ? length : 0);
    // Made once when the name arrives, not for each record. The trace gets this form, the peers
    // the name as received.
    m_printableName = utils::ZOLMPrintableText(m_name);
    return CYM_OK;
  }
  if (type != utils::ZOLM_SYSLOG_TRACE_TEXT) return CYM_ERROR_FAILURE;
  if (!body || length < kRecordHeader) {
    CYM_TRACE(1, "CSYSLogClient::OnZOLMMessage, a record of " << static_cast<unsigned long>(length)
                                                             << " bytes is shorter than its 16-byte head, dropped");
    return CYM_ERROR_FAILURE;
  }
  const uint32_t pid = CYMGetBE32(body);
  const uint32_t tid = CYMGetBE32(body + 4);
  const int level = static_cast<int>(CYMGetBE32(body + 8));
  const uint32_t textLength = CYMGetBE32(body + 12);
  // Compared against what follows the head, so no sum can wrap.
  if (textLength > length - kRecordHeader) {
    CYM_TRACE(1, "CSYSLogClient::OnZOLMMessage, a record's text of " << textLength << " bytes passes its "
                                                                    << static_cast<unsigned long>(length)
                                                                    << " bytes, dropped");
    return CYM_ERROR_FAILURE;
  }
  const char* text = body + kRecordHeader;
  CSYSTraceManager::Instance()->TraceText(level, pid, tid, m_printableName, text, textLength);
  // Forwards the record with its head, including bytes that may follow the text; the trace and the
  // log table get textLength bytes only.
  SendToHA(m_name, body, length);
  if (m_manager) m_manager->AddToDB(CYMString(text, textLength));
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
