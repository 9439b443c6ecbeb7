// ZOLMCP: the exchange of the two ends' 140-byte endpoint address records
// (protocol 0x8F21, format in moxppp.h).
#include <cstring>

#include "moxbase/YMTrace.h"
#include "moxppp/detail/YMPPPImpl.h"

namespace moxppp {
namespace detail {

using namespace moxbase;

// Runs two independent halves over an opened link. StartZOLMCP sends the local record and the
// timer repeats it until an acknowledgement with the current m_zId arrives or the tries run out,
// which reports down. Incoming records are stored and acknowledged even before StartZOLMCP, but up
// is reported only once both a start and a peer record are there. The reset leaves m_zId and both
// stored records alone, so numbering runs on into the next start.
void CYMPPP::ResetZolmcp() {
  m_zolmcpTimer.Cancel();
  m_zolmcpSink = nullptr;
  m_zStarted = false;
  m_zHavePeer = false;
  m_zUp = false;
  m_zAcked = false;
  m_zFailed = false;
  m_zSent = 0;
}

int CYMPPP::SetLocalRecord(const PPP_ZOLM_NodeAddressPdu& record) {
  bool changed = memcmp(&record, &m_localRecord, sizeof(record)) != 0;
  memcpy(&m_localRecord, &record, sizeof(record));
  if (changed && m_zStarted && !m_zFailed && m_state == kOpened) {
    // The peer gets the new record at once.
    SelfRef self(this);
    m_zAcked = false;
    m_zSent = 0;
    // Armed before sending: an acknowledgement handled inside the send cancels the timer, and
    // arming it afterwards would undo that.
    Schedule(m_zolmcpTimer, m_timers.zolmcpResendMs);
    SendRecord(true);
  }
  return CYM_OK;
}

int CYMPPP::GetPeerRecord(PPP_ZOLM_NodeAddressPdu& record) {
  if (!m_zHavePeer) {
    memset(&record, 0, sizeof(record));
    return CYM_ERROR_FAILURE;
  }
  memcpy(&record, &m_peerRecord, sizeof(record));
  return CYM_OK;
}

int CYMPPP::StartZOLMCP(IYMPPPZOLMCPSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (m_state != kOpened) return CYM_ERROR_NOT_INITIALIZED;
  m_zolmcpSink = sink;
  // A repeated start only replaces the sink; nothing is sent again.
  if (m_zStarted) return CYM_OK;
  SelfRef self(this);
  uint64_t epoch = m_epoch;
  m_zStarted = true;
  m_zAcked = false;
  m_zFailed = false;
  m_zSent = 0;
  Schedule(m_zolmcpTimer, m_timers.zolmcpResendMs);
  if (!SendRecord(true) || !Alive(epoch)) return CYM_OK;
  // The peer's record may have come before the start, when HandleZolmcp could not report it. m_zUp
  // prevents a second report if one arrived during the send.
  if (m_state == kOpened && m_zHavePeer && !m_zUp) {
    m_zUp = true;
    CYM_TRACE(8, "CYMPPP::StartZOLMCP, ZOLMCP up this=" << this);
    m_zolmcpSink->OnZOLMCPUp();
  }
  return CYM_OK;
}

bool CYMPPP::SendRecord(bool newId) {
  if (newId) ++m_zId;
  ++m_zSent;
  return SendPacket(PPP_PROTOCOL_ZOLMCP, ZOLMCP_RECORD, m_zId, reinterpret_cast<const uint8_t*>(&m_localRecord),
                    sizeof(m_localRecord));
}

void CYMPPP::HandleZolmcp(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  if (m_state != kOpened) return;
  switch (code) {
    case ZOLMCP_RECORD: {
      if (length != sizeof(PPP_ZOLM_NodeAddressPdu)) {
        CYM_TRACE(1, "CYMPPP::HandleZolmcp, record of " << length << " bytes, dropped this=" << this);
        return;
      }
      if (Authenticating()) {
        CYM_TRACE(1, "CYMPPP::HandleZolmcp, a record before the authentication ended, dropped this=" << this);
        return;
      }
      memcpy(&m_peerRecord, data, sizeof(m_peerRecord));
      m_zHavePeer = true;
      uint64_t epoch = m_epoch;
      // Repeats are acknowledged too, since the earlier acknowledgement may have been lost.
      if (!SendPacket(PPP_PROTOCOL_ZOLMCP, ZOLMCP_ACK, id, nullptr, 0) || !Alive(epoch)) return;
      if (m_state == kOpened && m_zStarted && !m_zUp && m_zolmcpSink) {
        m_zUp = true;
        CYM_TRACE(8, "CYMPPP::HandleZolmcp, ZOLMCP up this=" << this);
        m_zolmcpSink->OnZOLMCPUp();
      }
      return;
    }
    case ZOLMCP_ACK:
      // If record 7 is replaced by record 8, a late acknowledgement of 7 is ignored and 8 is still
      // resent.
      if (m_zStarted && !m_zFailed && id == m_zId) {
        m_zAcked = true;
        m_zolmcpTimer.Cancel();
      }
      return;
    default:
      CYM_TRACE(1, "CYMPPP::HandleZolmcp, unknown code " << static_cast<int>(code) << " dropped this=" << this);
      return;
  }
}

void CYMPPP::OnZolmcpTimer() {
  if (m_state != kOpened || !m_zStarted || m_zAcked || m_zFailed) {
    m_zolmcpTimer.Cancel();
    return;
  }
  // With zolmcpTries at 3, the first send and two ticks use up the tries, and the third tick gives
  // up.
  if (m_zSent >= m_timers.zolmcpTries) {
    CYM_TRACE(1, "CYMPPP::OnZolmcpTimer, the own record was never acknowledged this=" << this);
    m_zolmcpTimer.Cancel();
    m_zFailed = true;
    m_zUp = false;
    if (m_zolmcpSink) m_zolmcpSink->OnZOLMCPDown();
    return;
  }
  SendRecord(false);
}

}  // namespace detail
}  // namespace moxppp
