#include "qpipe/YMIPCTransport.h"

#include <cerrno>

#include "qpipe/YMIPCAcceptor.h"

namespace qpipe {

// ---------------------------------------------------------- stream transport

CYMIPCTransportTcp::CYMIPCTransportTcp(IYMReactor* reactor) : CYMIPCTransportBase(reactor) {}

CYMIPCTransportTcp::~CYMIPCTransportTcp() { Close_t(0); }

void CYMIPCTransportTcp::SetConnectedSocket(const CYMIPCAddr& local, const CYMIPCAddr* peer) {
  m_LocalAddr = local;
  m_LocalKnown = m_NonBlocking = true;
  if (peer) {
    m_PeerAddr = *peer;
    m_PeerKnown = true;
  }
}

int CYMIPCTransportTcp::Open_t() {
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_Socket.SetSendBufferSize(kSocketBufferSize);
  m_Socket.SetRecvBufferSize(kSocketBufferSize);
  if (!m_LocalKnown && m_Socket.GetLocalAddr(m_LocalAddr) == 0) m_LocalKnown = true;
  if (!m_PeerKnown && m_Socket.GetPeerAddr(m_PeerAddr) == 0) m_PeerKnown = true;
  if (!m_NonBlocking) {
    if (m_Socket.SetNonBlocking(true) != 0) return CYM_ERROR_FAILURE;
    m_NonBlocking = true;
  }
  // Level-triggered reactors get write interest only while a send is
  // pending; the others from the start.
  long mask = IYMEventHandler::READ_MASK;
  if (!IsLevelTriggered()) mask |= IYMEventHandler::WRITE_MASK;
  int rv = m_pReactor->RegisterHandler(this, mask);
  return rv == CYM_ERROR_FOUND ? CYM_OK : rv;
}

int CYMIPCTransportTcp::Close_t(long reason) {
  m_ReadTimer.Cancel();
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::READ_MASK | IYMEventHandler::WRITE_MASK);
    m_Socket.Close(reason);
  }
  return CYM_OK;
}

int CYMIPCTransportTcp::Disconnect_t(long reason) { return Close_t(reason); }

int CYMIPCTransportTcp::OnInput(int fd) {
  (void)fd;
  for (;;) {
    // Read into the transport's own area; the sink gets the bytes read.
    char* buffer = m_RecvBuffer.Data();
    ssize_t n = m_Socket.Recv(buffer, kReadBlockSize);
    if (n > 0) {
      CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
      if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
      // The sink may have closed or released the transport.
      if (!m_Socket.IsOpen()) return 0;
      // A level-triggered reactor reports what is still waiting on its next
      // pass: a short read saves the read that would only say "would block".
      if (IsLevelTriggered() && static_cast<size_t>(n) < kReadBlockSize) return 0;
      continue;
    }
    if (n < 0) return -1;  // errno as the read left it (would-block included)
    // End of file. Bytes still waiting are read on the next pass.
    if (m_Socket.GetReadableBytes() > 0) m_ReadTimer.Schedule(this, CYMTimeValue::s_zero, 1);
    return 0;
  }
}

void CYMIPCTransportTcp::OnTimer(CYMTimerWrapperID* timer) {
  (void)timer;
  if (!m_Socket.IsOpen()) return;
  char buffer[kDeferredReadSize];
  ssize_t n = m_Socket.Recv(buffer, sizeof(buffer));
  if (n <= 0 || !m_pSink) return;
  CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
  m_pSink->OnReceive(block, this, nullptr);
}

int CYMIPCTransportTcp::OnOutput(int fd) {
  (void)fd;
  if (IsLevelTriggered() && m_Socket.IsOpen() && m_pReactor)
    m_pReactor->RemoveHandler(this, IYMEventHandler::WRITE_MASK);
  if (m_iWritePending) {
    m_iWritePending = 0;
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  return 0;
}

int CYMIPCTransportTcp::SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter) {
  const int rv = CYMWriteStreamChain(m_Socket, data, parameter);
  if (rv != CYM_ERROR_PARTIAL_DATA) return rv;
  // Part or nothing taken: the write-ready notice brings OnSend. Only an
  // open (registered) transport can be told.
  if (m_pSink && IsLevelTriggered() && m_pReactor)
    m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK | IYMEventHandler::WRITE_MASK);
  m_iWritePending = 1;
  return rv;
}

int CYMIPCTransportTcp::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_IPC_OPT_FD: {
      if (*static_cast<int32_t*>(value) != -1) return CYM_ERROR_INVALID_ARG;
      // Detach: the transport forgets the handle without closing it.
      m_ReadTimer.Cancel();
      if (m_Socket.IsOpen() && m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
      m_Socket.SetHandle(-1);
      m_LocalKnown = m_PeerKnown = m_NonBlocking = false;
      return CYM_OK;
    }
    case CYM_IPC_OPT_SND_BUF_LEN:
      return CYMSetSocketBufferOption(m_Socket, true, value);
    case CYM_IPC_OPT_RCV_BUF_LEN:
      return CYMSetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

int CYMIPCTransportTcp::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_IPC_OPT_FIO_NREAD: {
      int n = m_Socket.GetReadableBytes();
      if (n < 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
      *static_cast<int32_t*>(value) = n;
      return CYM_OK;
    }
    case CYM_IPC_OPT_FD:
      *static_cast<int32_t*>(value) = m_Socket.GetHandle();
      return CYM_OK;
    case CYM_IPC_OPT_LOCAL_ADDR:
      // Read from the socket once there is one, so the addresses are known
      // before the transport is opened (connect indications look at them).
      if (!m_LocalKnown && m_Socket.IsOpen() && m_Socket.GetLocalAddr(m_LocalAddr) == 0) m_LocalKnown = true;
      *static_cast<CYMIPCAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case CYM_IPC_OPT_PEER_ADDR:
      if (!m_PeerKnown && m_Socket.IsOpen() && m_Socket.GetPeerAddr(m_PeerAddr) == 0) m_PeerKnown = true;
      *static_cast<CYMIPCAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case CYM_IPC_OPT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = CYM_IPC_TYPE_STREAM;
      return CYM_OK;
    case CYM_IPC_OPT_SND_BUF_LEN:
      return CYMGetSocketBufferOption(m_Socket, true, value);
    case CYM_IPC_OPT_RCV_BUF_LEN:
      return CYMGetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

// -------------------------------------------------------- datagram transport

CYMIPCTransportUdp::CYMIPCTransportUdp(IYMReactor* reactor, const CYMIPCAddr& peer, CYMIPCAcceptorUdp* acceptor)
    : CYMPacketTransportT<CYMIPCCarrierTraits, CYMIPCTransportBase>(reactor, peer, acceptor) {}

CYMIPCTransportUdp::~CYMIPCTransportUdp() { Close_t(0); }

void CYMIPCTransportUdp::AttachShared(int handle, const CYMIPCAddr& local) {
  m_Socket.SetHandle(handle);
  m_LocalAddr = local;
}

int CYMIPCTransportUdp::Open_t() {
  // An acceptor's datagrams arrive through the acceptor.
  if (m_pAcceptor) return CYM_OK;
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_Socket.SetSendBufferSize(kSocketBufferSize);
  m_Socket.SetRecvBufferSize(kSocketBufferSize);
  if (m_Socket.SetNonBlocking(true) != 0) return CYM_ERROR_FAILURE;
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  return rv == CYM_ERROR_FOUND ? CYM_OK : rv;
}

int CYMIPCTransportUdp::SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  if (!m_Socket.IsOpen()) return CYM_ERROR_NOT_INITIALIZED;
  for (;;) {
    struct iovec iov[CYMMessageBlock::kMaxIov];
    size_t count = 0;
    data.FillIov(iov, CYMMessageBlock::kMaxIov, count);
    if (count == 0) return CYM_OK;
    ssize_t n = m_Socket.SendMsg(iov, static_cast<int>(count), m_pAcceptor ? &m_PeerAddr : nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? CYM_ERROR_PARTIAL_DATA : CYM_ERROR_NETWORK_SOCKET_ERROR;
    if (parameter) parameter->m_qwBytes += static_cast<QWORD>(n);
    data.AdvanceChainedReadPtr(static_cast<size_t>(n));
    if (data.GetChainedLength() == 0) return CYM_OK;
  }
}

int CYMIPCTransportUdp::ReadableBytes_t(int& n) {
  n = m_Socket.GetReadableBytes();
  return n < 0 ? -1 : 0;
}

CYMIPCAddr CYMIPCTransportUdp::LocalAddr_t() {
  if (!m_pAcceptor && m_Socket.IsOpen()) m_Socket.GetLocalAddr(m_LocalAddr);
  return m_LocalAddr;
}

}  // namespace qpipe

// The shared transport base is compiled once, here.
template class CYMTransportBaseT<qpipe::CYMIPCCarrierTraits>;
template class CYMPacketTransportT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCTransportBase>;
