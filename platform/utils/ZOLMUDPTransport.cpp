/*
 * Wraps one UDP transport, which StartListen creates on first use and StoptListen drops. Sending
 * and address queries return CYM_ERROR_NOT_INITIALIZED while no transport is held, and OnReceive
 * here does nothing with a datagram.
 */
#include "ZOLMUDPTransport.h"

#include "tlayer/YMConnectionManager.h"

namespace zolm {
namespace utils {

void CZOLMUDPTransport::OnReceive(CYMMessageBlock& /*datagram*/, const CYMInetAddr& /*from*/) {}

int CZOLMUDPTransport::StartListen(CYMInetAddr& local) {
  if (!m_transport) {
    const int rv = tlayer::CYMConnectionManager::Instance()->CreateUDPTransport(this, m_transport);
    if (rv != CYM_OK || !m_transport) {
      CYM_TRACE(0, "CZOLMUDPTransport::StartListen, no UDP socket object (" << rv << ") this=" << this);
      // Leaves the pointer empty, so the next StartListen tries the creation again.
      m_transport.Reset();
      return CYM_ERROR_FAILURE;
    }
  }
  // Stored before the listen call, so this is the address asked for; GetBoundAddr asks the
  // transport instead.
  m_localAddr = local;
  return m_transport->StartListen(local);
}

int CZOLMUDPTransport::StoptListen() {
  if (m_transport) {
    m_transport->StopListen();
    m_transport.Reset();
  }
  return CYM_OK;
}

int CZOLMUDPTransport::SendData(CYMMessageBlock& datagram, const CYMInetAddr& to) {
  if (!m_transport) return CYM_ERROR_NOT_INITIALIZED;
  return m_transport->SendData(datagram, to);
}

int CZOLMUDPTransport::SendData(const char* data, unsigned long length, const CYMInetAddr& to) {
  if (!m_transport) return CYM_ERROR_NOT_INITIALIZED;
  return m_transport->SendData(data, length, to);
}

int CZOLMUDPTransport::GetBoundAddr(CYMInetAddr& out) const {
  if (!m_transport) return CYM_ERROR_NOT_INITIALIZED;
  return m_transport->GetLocalAddr(out);
}

}  // namespace utils
}  // namespace zolm
