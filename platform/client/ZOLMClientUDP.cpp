// The datagram carrier: one message of the process-service link per
// datagram over a connected UDP transport.
#include "ZOLMClient.h"
#include "ZOLMLogger.h"
#include "osal/osal.h"

#include <string>

namespace zolm {
namespace zolmclient {

// Keeps one UDP link to the service alive for the manager. Connect starts an attempt whose outcome
// arrives in OnConnectIndication, which adopts the transport and reports the link through
// OnConnected. From then on OnReceive passes datagrams in and OnSendMessage passes them out. A
// failed attempt or a lost link closes everything and arms the reconnect timer, and OnTimer asks
// the manager to try again while m_connected is false.
CZOLMClientUDP::~CZOLMClientUDP() { Close(0); }

// May be called repeatedly: each part is released only if present and then reset. It leaves
// m_connected and the reconnect timer alone, so callers handle those themselves.
int CZOLMClientUDP::Close(long reason) {
  if (m_transport) {
    m_transport->Disconnect(reason);
    m_transport.Reset();
  }
  if (m_connector) {
    m_connector->CancelConnect();
    m_connector.Reset();
  }
  return CYM_OK;
}

int CZOLMClientUDP::Connect(const CYMInetAddr& peer, CYMInetAddr* local) {
  Close(0);
  CYMAutoPtr<tlayer::IYMConnector> connector;
  int result = tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(2, connector);
  if (result != CYM_OK) return result;
  m_connector = connector;
  CYMTimeValue timeout(3, 0);
  m_connector->AsycConnect(this, peer, &timeout, local);
  return CYM_OK;
}

// When the open fails, m_transport still holds the unopened transport; OnConnectIndication clears
// it by way of OnPeerDisconnect and Close.
int CZOLMClientUDP::SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  // Adopting the transport already held must not disconnect it, hence the pointer comparison.
  if (m_transport && m_transport.Get() != transport.Get()) m_transport->Disconnect(0);
  m_transport = transport;
  if (m_transport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &m_peerAddr);
  m_transport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_localAddr);
  return CYM_OK;
}

void CZOLMClientUDP::OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) {
    // A result of 0 without a transport is reported as CYM_ERROR_FAILURE, because passing on 0
    // would read as success.
    OnPeerDisconnect(result != CYM_OK ? result : CYM_ERROR_FAILURE);
    return;
  }
  CYMAutoPtr<tlayer::IYMTransport> holder(transport);
  m_connector.Reset();
  // A transport that does not open is a failed connect: the link is
  // retried, and the manager is never told it is connected.
  if (SetTransportHandle(holder) != CYM_OK) {
    OnPeerDisconnect(CYM_ERROR_FAILURE);
    return;
  }
  OnConnected(CYM_OK);
}

void CZOLMClientUDP::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  // A single block is read in place. Chained blocks are joined first, as HandleMessage needs
  // contiguous bytes: blocks of 4 and 6 bytes become one call with 10. Empty datagrams are
  // dropped.
  if (!data.GetNext()) {
    if (data.GetTopLevelLength() == 0) return;
    HandleMessage(data.GetTopLevelReadPtr(), static_cast<unsigned long>(data.GetTopLevelLength()));
    return;
  }
  const std::string datagram = data.FlattenChained();
  if (!datagram.empty()) HandleMessage(datagram.data(), static_cast<unsigned long>(datagram.size()));
}

unsigned long CZOLMClientUDP::HandleMessage(const char* data, unsigned long length) {
  return static_cast<unsigned long>(HandleClientMessage(data, length));
}

void CZOLMClientUDP::OnPeerDisconnect(long reason) {
  PrintReason("CZOLMClientUDP", "OnPeerDisconnect", reason);
  m_connected = false;
  Close(0);
  m_manager->OnPeerDisconnect(reason);
  ScheduleReconnect();
}

void CZOLMClientUDP::OnConnected(long result) {
  utils::ZOLMLogger::Instance()->Print("INFO", "OnConnected", "CZOLMClientUDP::OnConnected");
  if (result != CYM_OK) {
    m_connected = false;
    return;
  }
  m_connected = true;
  CancelReconnect();
  // The manager gets its settings before it hears of the link, and again on each reconnect.
  m_manager->SetAuthInfo(m_user, m_password);
  m_manager->DisableAuth(true);
  m_manager->OnConnected(CYM_OK);
}

// Unlike OnPeerDisconnect, this does not notify the manager.
void CZOLMClientUDP::OnLinkBroken(long) {
  m_connected = false;
  Close(0);
  ScheduleReconnect();
}

int CZOLMClientUDP::TCPConnectToZOLMService(uint16_t, const CYMInetAddr& addr) {
  m_connected = false;
  CancelReconnect();
  // Armed before Connect, whose Close leaves the timer alone, so an attempt that fails at once is
  // still retried.
  ScheduleReconnect();
  return Connect(addr, nullptr);
}

void CZOLMClientUDP::OnShutdownProcess() { Close(0); }

void CZOLMClientUDP::OnTimer(CYMTimerWrapperID*) {
  if (!m_connected) m_manager->ReconnectTCP();
}

int CZOLMClientUDP::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                         CYMInetAddr& service) {
  utils::ZOLMLogger::Instance()->Print("INFO", "Init", "CZOLMClientUDP::Init");
  if (StartEngine(jno, true) != CYM_OK) return CYM_ERROR_FAILURE;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_inet(sink, jno, service);
}

int CZOLMClientUDP::UnInit() { return m_manager->UnInit(); }

int CZOLMClientUDP::OnSendMessage(CYMMessageBlock& block) {
  if (!m_transport) return CYM_ERROR_FAILURE;
  return m_transport->SendData(block, nullptr);
}

void CZOLMClientUDP::SetAuthInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

}  // namespace zolmclient
}  // namespace zolm
