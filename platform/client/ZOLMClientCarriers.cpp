// The stream carriers: shared-memory IPC, fast IPC and TCP.
#include "ZOLMClient.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmclient {

// ------------------------------------------------------------------ shm IPC

CZOLMClientqmemIPC::~CZOLMClientqmemIPC() { CZOLMShmIPCStreamBase::Close(0); }

unsigned long CZOLMClientqmemIPC::HandleMessage(const char* data, unsigned long length) {
  return static_cast<unsigned long>(HandleClientMessage(data, length));
}

void CZOLMClientqmemIPC::LinkLost(const char* what, long reason, bool secondLine) {
  PrintReason("CZOLMClientqmemIPC", what, reason);
  if (secondLine) osal_printf("CZOLMClientqmemIPC::%s\n", what);
  m_connected = false;
  CZOLMShmIPCStreamBase::Close(0);
  m_manager->OnPeerDisconnect(reason);
  ScheduleReconnect();
}

void CZOLMClientqmemIPC::OnPeerDisconnect(long reason) { LinkLost("OnPeerDisconnect", reason, true); }

void CZOLMClientqmemIPC::OnConnectFailure(long reason) { LinkLost("OnConnectFailure", reason, false); }

void CZOLMClientqmemIPC::OnConnected(long result) {
  if (result != CYM_OK) {
    m_connected = false;
    return;
  }
  m_connected = true;
  CancelReconnect();
  m_manager->OnConnected(CYM_OK);
}

// The session closed itself while handling received data: the manager
// learns of the loss and the link is retried.
void CZOLMClientqmemIPC::OnClose() {
  if (!m_connected) return;
  m_connected = false;
  m_manager->OnPeerDisconnect(0);
  ScheduleReconnect();
}

void CZOLMClientqmemIPC::OnLinkBroken(long reason) {
  m_connected = false;
  CZOLMShmIPCStreamBase::Close(reason);
  ScheduleReconnect();
}

int CZOLMClientqmemIPC::ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& peer) {
  qmemipc::CYMShmIPCAddr local(m_jno, serviceId);
  osal_printf("%s begin connect to zolm service,(%s--->%s)\n", GetProcessName().c_str(), local.ToString().c_str(),
              peer.ToString().c_str());
  return static_cast<int>(Connect(peer, &local));
}

void CZOLMClientqmemIPC::OnShutdownProcess() { CZOLMShmIPCStreamBase::Close(0); }

void CZOLMClientqmemIPC::OnTimer(CYMTimerWrapperID*) {
  if (!m_connected) m_manager->ReconnectShm();
}

int CZOLMClientqmemIPC::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                             const qmemipc::CYMShmIPCAddr& service) {
  if (StartEngine(jno, false) != CYM_OK) return CYM_ERROR_FAILURE;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_shmipc(sink, jno, service);
}

int CZOLMClientqmemIPC::UnInit() { return m_manager->UnInit(); }

int CZOLMClientqmemIPC::OnSendMessage(CYMMessageBlock& block) { return static_cast<int>(SendMsg(block)); }

// ------------------------------------------------------------------ fast IPC

CZOLMClientIPCBase::~CZOLMClientIPCBase() { CZOLMIPCStreamBase::Close(0); }

unsigned long CZOLMClientIPCBase::HandleMessage(const char* data, unsigned long length) {
  return static_cast<unsigned long>(HandleClientMessage(data, length));
}

void CZOLMClientIPCBase::LinkLost(const char* what, long reason, bool secondLine) {
  PrintReason(m_className, what, reason);
  if (secondLine) osal_printf("%s::%s\n", m_className, what);
  m_connected = false;
  CZOLMIPCStreamBase::Close(0);
  m_manager->OnPeerDisconnect(reason);
  ScheduleReconnect();
}

void CZOLMClientIPCBase::OnPeerDisconnect(long reason) { LinkLost("OnPeerDisconnect", reason, true); }

void CZOLMClientIPCBase::OnConnectFailure(long reason) { LinkLost("OnConnectFailure", reason, false); }

void CZOLMClientIPCBase::OnConnected(long result) {
  if (result != CYM_OK) {
    m_connected = false;
    return;
  }
  m_connected = true;
  CancelReconnect();
  m_manager->OnConnected(CYM_OK);
}

void CZOLMClientIPCBase::OnClose() { m_connected = false; }

void CZOLMClientIPCBase::OnLinkBroken(long reason) {
  m_connected = false;
  CZOLMIPCStreamBase::Close(reason);
  ScheduleReconnect();
}

int CZOLMClientIPCBase::IPCConnectToZOLMService(uint16_t, const CYMIPCAddr& addr) {
  m_serviceAddr = addr;
  return static_cast<int>(Connect(addr, nullptr));
}

void CZOLMClientIPCBase::OnShutdownProcess() { CZOLMIPCStreamBase::Close(0); }

void CZOLMClientIPCBase::OnTimer(CYMTimerWrapperID*) {
  if (m_connected) return;
  osal_printf("Reconnect\n");
  IPCConnectToZOLMService(m_manager->GetServiceId(), m_serviceAddr);
}

int CZOLMClientIPCBase::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                             const CYMIPCAddr& service) {
  if (StartEngine(jno, false) != CYM_OK) return CYM_ERROR_FAILURE;
  m_serviceAddr = service;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_ipc(sink, jno, service);
}

int CZOLMClientIPCBase::UnInit() { return m_manager->UnInit(); }

int CZOLMClientIPCBase::OnSendMessage(CYMMessageBlock& block) { return static_cast<int>(SendMsg(block)); }

// ------------------------------------------------------------------ TCP

CZOLMClientTCP::~CZOLMClientTCP() { CZOLMTCPSessionBase::Close(0); }

unsigned long CZOLMClientTCP::HandleMessage(const char* data, unsigned long length) {
  return static_cast<unsigned long>(HandleClientMessage(data, length));
}

void CZOLMClientTCP::OnPeerDisconnect(long reason) {
  PrintReason("CZOLMClientTCP", "OnPeerDisconnect", reason);
  m_connected = false;
  CZOLMTCPSessionBase::Close(0);
  m_manager->OnPeerDisconnect(reason);
  ScheduleReconnect();
}

void CZOLMClientTCP::OnConnected(long result) {
  if (result != CYM_OK) {
    m_connected = false;
    return;
  }
  m_connected = true;
  CancelReconnect();
  m_manager->SetAuthInfo(m_user, m_password);
  m_manager->DisableAuth(true);
  m_manager->OnConnected(CYM_OK);
}

void CZOLMClientTCP::OnLinkBroken(long reason) {
  m_connected = false;
  CZOLMTCPSessionBase::Close(reason);
  ScheduleReconnect();
}

int CZOLMClientTCP::TCPConnectToZOLMService(uint16_t, const CYMInetAddr& addr) {
  m_connected = false;
  CancelReconnect();
  ScheduleReconnect();
  osal_printf("TCPConnectToZOLMService %s\n", addr.ToString().c_str());
  return static_cast<int>(Connect(addr, nullptr));
}

void CZOLMClientTCP::OnShutdownProcess() { CZOLMTCPSessionBase::Close(0); }

void CZOLMClientTCP::OnTimer(CYMTimerWrapperID*) {
  if (!m_connected) m_manager->ReconnectTCP();
}

int CZOLMClientTCP::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                         CYMInetAddr& service) {
  if (StartEngine(jno, true) != CYM_OK) return CYM_ERROR_FAILURE;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_inet(sink, jno, service);
}

int CZOLMClientTCP::UnInit() { return m_manager->UnInit(); }

int CZOLMClientTCP::OnSendMessage(CYMMessageBlock& block) { return static_cast<int>(SendMsg(block)); }

void CZOLMClientTCP::SetAuthInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

}  // namespace zolmclient
}  // namespace zolm
