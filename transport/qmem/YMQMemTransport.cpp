/*
 * Moves data between shared-memory sockets and a sink, under a reactor's control. The stream
 * transport is given its connected socket by SetSocket, registers it in Open_t, then delivers
 * bytes from OnInput and tells the sink in OnOutput that a stalled send may go on. The packet
 * transport either reads its own connected socket or borrows an acceptor's, in which case it never
 * registers with the reactor and is used for sending. Both cut a send short when the socket would
 * block and leave the unsent rest in the caller's chain.
 */
#include "qmem/YMQMemTransport.h"

#include <sys/ioctl.h>

#include <cerrno>

#include "qmem/YMQMemAcceptor.h"

namespace qmem {

// ---------------------------------------------------------- stream transport

CYMQMemTransportStream::CYMQMemTransportStream(IYMReactor* reactor) : CYMQMemTransportBase(reactor) {}

// Inside a destructor the virtual call resolves to this class's Close_t, which does nothing when
// the socket is already closed.
CYMQMemTransportStream::~CYMQMemTransportStream() { Close_t(0); }

int CYMQMemTransportStream::SetSocket(CYMShmSocketStream& socket) {
  m_Socket = std::move(socket);
  return m_Socket.BindSocket();
}

int CYMQMemTransportStream::Open_t() {
  // The addresses are copied before any check can fail, so GetOption can still answer from the
  // copies once the socket is gone.
  m_LocalAddr = m_Socket.GetLocalAddr();
  m_PeerAddr = m_Socket.GetRemoteAddr();
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK | IYMEventHandler::WRITE_MASK);
  // CYM_ERROR_FOUND from the reactor counts as success, so it does not make an open fail.
  return rv == CYM_ERROR_FOUND ? CYM_OK : rv;
}

int CYMQMemTransportStream::Close_t(long reason) {
  if (m_Socket.IsOpen()) {
    // The handler goes first, while GetHandle still returns the open handle; Close would take that
    // away.
    if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_Socket.Close(reason);
  }
  return CYM_OK;
}

int CYMQMemTransportStream::Disconnect_t(long reason) { return Close_t(reason); }

int CYMQMemTransportStream::OnInput(int fd) {
  (void)fd;
  // Reads until the socket runs dry: the edge-triggered reactor reports
  // only new data.
  for (;;) {
    char* buffer = m_RecvBuffer.Data();
    ssize_t n = m_Socket.Recv(buffer, kReadBlockSize);
    if (n > 0) {
      // The block wraps m_RecvBuffer and does not own it. The next pass reads into the same
      // memory, so a sink must copy whatever it keeps beyond OnReceive.
      CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
      if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
      // The sink may have closed or released the transport.
      if (!m_Socket.IsOpen()) return 0;
      continue;
    }
    return n < 0 ? -1 : 0;  // errno as the read left it; 0 at end of file
  }
}

int CYMQMemTransportStream::OnOutput(int fd) {
  (void)fd;
  // Write readiness is also reported when no send has stalled; such a notice is ignored. The flag
  // is cleared before the callback because the sink may send again from inside OnSend and set it
  // anew.
  if (m_iWritePending) {
    m_iWritePending = 0;
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  return 0;
}

int CYMQMemTransportStream::SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter) {
  const int rv = CYMWriteStreamChain(m_Socket, data, parameter);
  // Write readiness is always watched: the next notice brings OnSend.
  if (rv == CYM_ERROR_PARTIAL_DATA) m_iWritePending = 1;
  return rv;
}

int CYMQMemTransportStream::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_QMEM_OPT_FD: {
      // The only value accepted is -1; a transport cannot be given another handle this way.
      if (*static_cast<int32_t*>(value) != -1) return CYM_ERROR_INVALID_ARG;
      // Detach: the transport forgets the handle without closing it.
      if (m_Socket.IsOpen() && m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
      // This comes after RemoveHandler, which needs the handle that GetHandle reads from the
      // socket.
      m_Socket.Detach();
      return CYM_OK;
    }
    case CYM_QMEM_OPT_SND_BUF_LEN:
      return CYMSetSocketBufferOption(m_Socket, true, value);
    case CYM_QMEM_OPT_RCV_BUF_LEN:
      return CYMSetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

int CYMQMemTransportStream::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_QMEM_OPT_FIO_NREAD: {
      int n = 0;
      // FIONREAD stores an int, so it goes through a local before being written to the caller's
      // int32_t.
      if (m_Socket.Control(FIONREAD, &n) != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
      *static_cast<int32_t*>(value) = n;
      return CYM_OK;
    }
    case CYM_QMEM_OPT_FD:
      *static_cast<int32_t*>(value) = m_Socket.GetHandle();
      return CYM_OK;
    case CYM_QMEM_OPT_LOCAL_ADDR:
      // From the socket while there is one, so the addresses are known
      // before the transport is opened.
      if (m_Socket.IsOpen()) m_LocalAddr = m_Socket.GetLocalAddr();
      *static_cast<CYMShmAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case CYM_QMEM_OPT_PEER_ADDR:
      if (m_Socket.IsOpen()) m_PeerAddr = m_Socket.GetRemoteAddr();
      *static_cast<CYMShmAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case CYM_QMEM_OPT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = CYM_QMEM_TYPE_STREAM;
      return CYM_OK;
    case CYM_QMEM_OPT_SND_BUF_LEN:
      return CYMGetSocketBufferOption(m_Socket, true, value);
    case CYM_QMEM_OPT_RCV_BUF_LEN:
      return CYMGetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

// ---------------------------------------------------------- packet transport

CYMQMemTransportPacket::CYMQMemTransportPacket(IYMReactor* reactor, const CYMShmAddr& peer, CYMQMemAcceptorPacket* acceptor)
    : CYMPacketTransportT<CYMQMemCarrierTraits, CYMQMemTransportBase>(reactor, peer, acceptor) {}

CYMQMemTransportPacket::~CYMQMemTransportPacket() { Close_t(0); }

void CYMQMemTransportPacket::AttachShared(int handle, const CYMShmAddr& local) {
  m_Socket.SetLocalAddr(local);
  m_Socket.SetRemoteAddr(m_PeerAddr);
  // The shared memory is set up under the sender's address, not the acceptor's.
  m_Socket.CreateShm(m_PeerAddr.ToString(), m_PeerAddr.GetValue());
  m_Socket.SetHandle(handle);
}

int CYMQMemTransportPacket::Open_t() {
  // An acceptor's datagrams arrive through the acceptor.
  if (m_pAcceptor) return CYM_OK;
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  // Write readiness is not watched, as a packet send that would block is never followed by OnSend.
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  return rv == CYM_ERROR_FOUND ? CYM_OK : rv;
}

int CYMQMemTransportPacket::SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter) {
  // Zeroed first, so a send that fails at once reports no bytes.
  if (parameter) parameter->m_qwBytes = 0;
  if (!m_Socket.IsOpen()) return CYM_ERROR_NOT_INITIALIZED;
  for (;;) {
    struct iovec iov[CYMMessageBlock::kMaxIov];
    size_t count = 0;
    // A chain of 1500 non-empty pieces with kMaxIov at 1024 leaves as two packets, the first of
    // 1024 pieces and the second of 476.
    data.FillIov(iov, CYMMessageBlock::kMaxIov, count);
    if (count == 0) return CYM_OK;
    // The acceptor's socket serves many senders, so the destination is named on each send; a
    // connector's socket is already connected to its peer.
    ssize_t n = m_pAcceptor ? m_Socket.SendVTo(iov, static_cast<int>(count), m_PeerAddr)
                            : m_Socket.SendV(iov, static_cast<int>(count));
    // Packets sent by earlier passes are already counted and skipped in the chain, so a retry with
    // the same block resumes at the first unsent piece.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? CYM_ERROR_PARTIAL_DATA : CYM_ERROR_NETWORK_SOCKET_ERROR;
    if (parameter) parameter->m_qwBytes += static_cast<QWORD>(n);
    data.AdvanceChainedReadPtr(static_cast<size_t>(n));
    if (data.GetChainedLength() == 0) return CYM_OK;
  }
}

int CYMQMemTransportPacket::ReadableBytes_t(int& n) { return m_Socket.Control(FIONREAD, &n); }

CYMShmAddr CYMQMemTransportPacket::LocalAddr_t() { return m_Socket.GetLocalAddr(); }

}  // namespace qmem

// The shared transport base is compiled once, here.
template class CYMTransportBaseT<qmem::CYMQMemCarrierTraits>;
// Pairs with the extern template declaration in the header, which keeps other files from
// instantiating the class themselves.
template class CYMPacketTransportT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemTransportBase>;
