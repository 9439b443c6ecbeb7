// The stream carriers: shared-memory IPC, fast IPC and TCP.
#include "ZOLMClient.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmclient {

// ------------------------------------------------------- shared stream part

template <class Session>
unsigned long CZOLMClientStreamT<Session>::HandleMessage(const char* data, unsigned long length) {
  // The manager's count goes back unchanged: a value below length tells the session that the tail,
  // such as a message cut short, was not consumed.
  return static_cast<unsigned long>(HandleClientMessage(data, length));
}

// The common path for a lost link and for a failed connect, so the manager gets OnPeerDisconnect
// even when the link never came up.
template <class Session>
void CZOLMClientStreamT<Session>::LinkLost(const char* what, long reason, bool secondLine) {
  PrintReason(m_linkName, what, reason);
  if (secondLine) osal_printf("%s::%s\n", m_linkName, what);
  // Lowered before Close, so that an OnClose arriving from it finds the link already down and the
  // shared-memory carrier does not report the loss twice.
  m_connected = false;
  Session::Close(0);
  m_manager->OnPeerDisconnect(reason);
  ScheduleReconnect();
}

// A failed connect leaves the reconnect timer as it was, so a running timer goes on retrying; only
// success cancels it.
template <class Session>
bool CZOLMClientStreamT<Session>::MarkConnected(long result) {
  if (result != CYM_OK) {
    m_connected = false;
    return false;
  }
  m_connected = true;
  CancelReconnect();
  return true;
}

template <class Session>
void CZOLMClientStreamT<Session>::OnConnected(long result) {
  if (MarkConnected(result)) m_manager->OnConnected(CYM_OK);
}

// Unlike LinkLost, this does not call the manager, which has already handled the loss.
template <class Session>
void CZOLMClientStreamT<Session>::OnLinkBroken(long reason) {
  m_connected = false;
  Session::Close(reason);
  ScheduleReconnect();
}

template <class Session>
void CZOLMClientStreamT<Session>::OnShutdownProcess() {
  Session::Close(0);
}

template <class Session>
int CZOLMClientStreamT<Session>::UnInit() {
  return m_manager->UnInit();
}

template <class Session>
int CZOLMClientStreamT<Session>::OnSendMessage(CYMMessageBlock& block) {
  // SendMsg comes from the template parameter's class, so it is found only through this->.
  return static_cast<int>(this->SendMsg(block));
}

// The member bodies are visible only in this file and the header declares these instantiations
// extern: a carrier on a new session type needs a line in both places, or it does not link.
template class CZOLMClientStreamT<utils::CZOLMShmIPCStreamBase>;
template class CZOLMClientStreamT<utils::CZOLMIPCStreamBase>;
template class CZOLMClientStreamT<utils::CZOLMTCPSessionBase>;

// ------------------------------------------------------------------ shm IPC

CZOLMClientqmemIPC::~CZOLMClientqmemIPC() { CZOLMShmIPCStreamBase::Close(0); }

void CZOLMClientqmemIPC::OnPeerDisconnect(long reason) { LinkLost("OnPeerDisconnect", reason, true); }

void CZOLMClientqmemIPC::OnConnectFailure(long reason) { LinkLost("OnConnectFailure", reason, false); }

// The session closed itself while handling received data: the manager
// learns of the loss and the link is retried.
void CZOLMClientqmemIPC::OnClose() {
  // A loss that LinkLost or OnLinkBroken has already handled ends here.
  if (!m_connected) return;
  m_connected = false;
  m_manager->OnPeerDisconnect(0);
  ScheduleReconnect();
}

int CZOLMClientqmemIPC::ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& peer) {
  // Uses the jno stored by StartEngine, so the engine start must come before any connect: jno 7
  // and service 3 give the local address (7, 3).
  qmemipc::CYMShmIPCAddr local(m_jno, serviceId);
  osal_printf("%s begin connect to zolm service,(%s--->%s)\n", GetProcessName().c_str(), local.ToString().c_str(),
              peer.ToString().c_str());
  return static_cast<int>(Connect(peer, &local));
}

void CZOLMClientqmemIPC::OnTimer(CYMTimerWrapperID*) {
  if (!m_connected) m_manager->ReconnectShm();
}

int CZOLMClientqmemIPC::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                             const qmemipc::CYMShmIPCAddr& service) {
  // Comes first because it also stores jno; the node address follows, before the manager starts
  // connecting.
  if (StartEngine(jno, false) != CYM_OK) return CYM_ERROR_FAILURE;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_shmipc(sink, jno, service);
}

// ------------------------------------------------------------------ fast IPC

CZOLMClientIPCBase::~CZOLMClientIPCBase() { CZOLMIPCStreamBase::Close(0); }

void CZOLMClientIPCBase::OnPeerDisconnect(long reason) { LinkLost("OnPeerDisconnect", reason, true); }

void CZOLMClientIPCBase::OnConnectFailure(long reason) { LinkLost("OnConnectFailure", reason, false); }

void CZOLMClientIPCBase::OnClose() { m_connected = false; }

int CZOLMClientIPCBase::IPCConnectToZOLMService(uint16_t, const CYMIPCAddr& addr) {
  // Kept for OnTimer, which passes this same member back in, so on a retry the assignment is to
  // itself.
  m_serviceAddr = addr;
  return static_cast<int>(Connect(addr, nullptr));
}

void CZOLMClientIPCBase::OnTimer(CYMTimerWrapperID*) {
  if (m_connected) return;
  osal_printf("Reconnect\n");
  // The result is dropped: the timer repeats, so a failed attempt is followed by another at the
  // next tick.
  IPCConnectToZOLMService(m_manager->GetServiceId(), m_serviceAddr);
}

int CZOLMClientIPCBase::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                             const CYMIPCAddr& service) {
  if (StartEngine(jno, false) != CYM_OK) return CYM_ERROR_FAILURE;
  m_serviceAddr = service;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_ipc(sink, jno, service);
}

// ------------------------------------------------------------------ TCP

CZOLMClientTCP::~CZOLMClientTCP() { CZOLMTCPSessionBase::Close(0); }

void CZOLMClientTCP::OnPeerDisconnect(long reason) { LinkLost("OnPeerDisconnect", reason, false); }

// The manager must have the credentials before its OnConnected runs; a failed connect returns
// before they are handed over.
void CZOLMClientTCP::OnConnected(long result) {
  if (!MarkConnected(result)) return;
  m_manager->SetAuthInfo(m_user, m_password);
  m_manager->DisableAuth(true);
  m_manager->OnConnected(CYM_OK);
}

int CZOLMClientTCP::TCPConnectToZOLMService(uint16_t, const CYMInetAddr& addr) {
  m_connected = false;
  CancelReconnect();
  // Armed before the attempt, since OnConnectFailure does nothing here: a connect that fails or
  // gets no answer is retried after 2 seconds, and MarkConnected stops the timer on success.
  ScheduleReconnect();
  osal_printf("TCPConnectToZOLMService %s\n", addr.ToString().c_str());
  return static_cast<int>(Connect(addr, nullptr));
}

void CZOLMClientTCP::OnTimer(CYMTimerWrapperID*) {
  if (!m_connected) m_manager->ReconnectTCP();
}

int CZOLMClientTCP::Init(IZOLMProcessSink* sink, const utils::CZOLMNodeAddress& node, uint16_t jno,
                         CYMInetAddr& service) {
  if (StartEngine(jno, true) != CYM_OK) return CYM_ERROR_FAILURE;
  m_manager->SetLocalNodeAddress(node);
  return m_manager->Init_inet(sink, jno, service);
}

// Only stores the values: they reach the manager at the next successful connect, so set them
// before Init for the first one.
void CZOLMClientTCP::SetAuthInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

}  // namespace zolmclient
}  // namespace zolm
