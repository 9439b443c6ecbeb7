/*
 * Carries datagrams to and from one peer, in one of two modes. With a connected socket of its own,
 * the transport registers with the reactor and OnInput reads for the sink. With an acceptor, it
 * has no socket: sends go out on the acceptor's handle with the peer address attached, and
 * incoming data arrives through OnInputData. An open m_Socket is what tells the modes apart, so
 * most methods test it first. Close_t ends either mode, while DetachFromAcceptor handles an
 * acceptor that goes away first and reports this to the sink from a timer.
 */
#include "YMTransportUdp.h"

#include <cerrno>

#include "YMAcceptor.h"

namespace tlayer {

using namespace moxbase;

CYMTransportUdp::CYMTransportUdp(IYMReactor* reactor, const CYMInetAddr& peer)
    : CYMTransportBase(reactor), m_PeerAddr(peer) {}

CYMTransportUdp::CYMTransportUdp(IYMReactor* reactor, const CYMInetAddr& peer, CYMAcceptorUdp* acceptor)
    : CYMTransportBase(reactor), m_pAcceptor(acceptor), m_PeerAddr(peer) {
  if (acceptor) m_LocalAddr = acceptor->GetLocalAddr();
}

CYMTransportUdp::~CYMTransportUdp() { Close_t(0); }

// The transport's own socket wins, then the acceptor's. The result of -1 is what GetOption,
// SendData and OpenWithSink take as closed.
int CYMTransportUdp::GetHandle() const {
  if (m_Socket.IsOpen()) return m_Socket.GetHandle();
  return m_pAcceptor ? m_pAcceptor->GetHandle() : -1;
}

int CYMTransportUdp::Open_t() {
  if (m_pAcceptor) return CYM_OK;  // the acceptor reads for it
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  m_Socket.GetLocalAddr(m_LocalAddr);
  int rv = m_pReactor->RegisterHandler(this, READ_MASK);
  // CYM_ERROR_FOUND counts as success, as it does for TCP. On any other failure OpenWithSink calls
  // Close_t, so nothing is undone here.
  return rv == CYM_ERROR_FOUND ? CYM_OK : rv;
}

int CYMTransportUdp::Close_t(long reason) {
  (void)reason;
  m_bNeedOnSend = false;
  // Cancelled so that a pending OnDisconnect can't fire on a transport that has been closed in the
  // meantime.
  m_CloseTimer.Cancel();
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
    m_Socket.Close();
  }
  if (CYMAcceptorUdp* acceptor = m_pAcceptor) {
    // Forget the acceptor first: removing the entry may release the last
    // reference, which closes again.
    m_pAcceptor = nullptr;
    acceptor->RemoveTransport(m_PeerAddr, this);
  }
  return CYM_OK;
}

void CYMTransportUdp::DetachFromAcceptor() {
  // Cleared here, so a later Close_t doesn't call back into the acceptor to remove the entry.
  m_pAcceptor = nullptr;
  m_bNeedOnSend = false;
  // The timer defers OnDisconnect, so the sink doesn't run inside the acceptor's own shutdown.
  // Without a sink there is nobody to tell and no timer is set.
  if (m_pSink) m_CloseTimer.Schedule(&m_CloseTimerSink, CYMTimeValue::s_zero, 1);
}

void CYMTransportUdp::OnCloseTimer() {
  IYMTransportSink* sink = m_pSink;
  // Cleared before the call, so the sink may release or disconnect the transport from inside
  // OnDisconnect, and no later event reaches it.
  m_pSink = nullptr;
  if (sink) sink->OnDisconnect(0, this);
}

int CYMTransportUdp::Recv_i(CYMMessageBlock& block) {
  if (!m_Socket.IsOpen()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = recv(m_Socket.GetHandle(), block.GetTopLevelWritePtr(), block.GetTopLevelSpace(), 0);
    if (n >= 0) {
      block.AdvanceTopLevelWritePtr(static_cast<size_t>(n));
      return n > 0 ? static_cast<int>(n) : 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int CYMTransportUdp::OnInput(int fd) {
  (void)fd;
  // One call delivers at most 64 datagrams, so a busy peer can't hold the reactor thread for good.
  // The socket is tested again each round because OnReceive may close the transport.
  for (int i = 0; i < kMaxReadsPerPass; ++i) {
    if (!m_Socket.IsOpen()) break;
    char* buffer = m_RecvBuffer.Data();
    CYMMessageBlock area(kReadSize, buffer, CYMMessageBlock::DONT_DELETE);
    int n = Recv_i(area);
    if (n < 0) return -1;  // e.g. an ICMP refusal on the connected socket
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    // The block only wraps the receive buffer, which the next round overwrites: a sink that wants
    // the bytes after OnReceive has to copy them.
    CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
    if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
  }
  errno = EAGAIN;
  return -1;
}

int CYMTransportUdp::OnInputData(CYMMessageBlock& data) {
  if (m_pSink) m_pSink->OnReceive(data, this, nullptr);
  return CYM_OK;
}

int CYMTransportUdp::OnInputData(const char* data, size_t length) {
  if (!data) return CYM_ERROR_INVALID_ARG;
  // Wraps the caller's bytes, which therefore have to stay valid until the sink returns.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return OnInputData(block);
}

int CYMTransportUdp::OnOutput(int fd) {
  (void)fd;
  if (m_bNeedOnSend) {
    m_bNeedOnSend = false;
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  // A transport on the acceptor's socket has no registration of its own to withdraw, hence the
  // IsOpen test.
  if (m_Socket.IsOpen() && !m_bNeedOnSend) m_pReactor->RemoveHandler(this, WRITE_MASK);
  return 0;
}

int CYMTransportUdp::OnClose(int fd, long mask) {
  // Datagram handles are never closed by the reactor; nothing to report.
  (void)fd;
  (void)mask;
  return 0;
}

int CYMTransportUdp::SendData(CYMMessageBlock& data, CYMTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  int fd = GetHandle();
  if (fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  size_t total = data.GetChainedLength();
  if (total == 0) return CYM_OK;

  struct iovec iov[CYMMessageBlock::kMaxIov];
  size_t count = 0;
  data.FillIov(iov, CYMMessageBlock::kMaxIov, count);
  // A datagram can't be continued by a second write, so a chain with too many pieces has to be
  // joined first. With a limit of 1024, a chain of 1500 one-byte pieces gives covered 1024 against
  // total 1500, and is flattened into one piece of 1500.
  size_t covered = 0;
  for (size_t i = 0; i < count; ++i) covered += iov[i].iov_len;
  CYMString flat;
  if (covered < total) {  // more pieces than one write takes: one copy
    flat = data.FlattenChained();
    iov[0].iov_base = &flat[0];
    iov[0].iov_len = flat.size();
    count = 1;
  }
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  if (!m_Socket.IsOpen()) {  // the acceptor's socket: address each datagram
    msg.msg_name = const_cast<sockaddr*>(m_PeerAddr.GetPtr());
    msg.msg_namelen = m_PeerAddr.GetSize();
  }
  ssize_t n;
  // Only ECONNREFUSED uses up the single retry: the first one makes tries 1 and loops, the second
  // ends the loop as a failure. EINTR may repeat freely.
  int tries = 0;
  for (;;) {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) break;
    // A connected socket reports an earlier ICMP refusal on the next send;
    // that datagram was not sent, so try it once more.
    if (errno == EINTR || (errno == ECONNREFUSED && tries++ == 0)) continue;
    break;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      m_bNeedOnSend = true;
      if (m_Socket.IsOpen()) {
        // Write interest is needed only now that the socket is full; OnOutput drops it again once
        // no send is waiting.
        m_pReactor->RegisterHandler(this, WRITE_MASK);
      } else if (m_pAcceptor) {
        m_pAcceptor->RequestOutput();
      }
      return CYM_ERROR_PARTIAL_DATA;
    }
    CYM_TRACE(1, "CYMTransportUdp::SendData, sendmsg() failed! err=" << errno << " this=" << this);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // The kernel takes a datagram whole or not at all, so success always consumes the full chain and
  // there is no partial count to work out.
  data.AdvanceChainedReadPtr(total);
  if (parameter) parameter->m_qwSent = total;
  return CYM_OK;
}

int CYMTransportUdp::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  const bool alive = GetHandle() >= 0;
  switch (option) {
    case CYM_OPT_TRANSPORT_FIO_NREAD: {
      if (!m_Socket.IsOpen()) {
        *static_cast<int32_t*>(value) = 0;
        return alive ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
      }
      int n = m_Socket.GetReadable();
      if (n < 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
      *static_cast<int32_t*>(value) = n;
      return CYM_OK;
    }
    case CYM_OPT_TRANSPORT_FD:
      *static_cast<int32_t*>(value) = GetHandle();
      return CYM_OK;
    case CYM_OPT_TRANSPORT_LOCAL_ADDR:
      // Open_t normally fills the address in; this covers a query made after the socket was handed
      // over but before the open.
      if (!m_LocalAddr.IsSet() && m_Socket.IsOpen()) m_Socket.GetLocalAddr(m_LocalAddr);
      *static_cast<CYMInetAddr*>(value) = m_LocalAddr;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_PEER_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_TRAN_ALIVE:
      *static_cast<DWORD*>(value) = alive ? 1 : 0;
      return alive ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
    case CYM_OPT_TRANSPORT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = CYM_CONNECTION_UDP;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_SND_BUF_LEN:
    case CYM_OPT_TRANSPORT_RCV_BUF_LEN: {
      if (!alive) return CYM_ERROR_NOT_INITIALIZED;
      // A temporary wrapper around a handle that may belong to the acceptor. Detach must come
      // before it goes out of scope, so that it no longer holds the handle then.
      CYMNetSocket view(GetHandle());
      int rv = view.GetBufferSize(option == CYM_OPT_TRANSPORT_SND_BUF_LEN ? SO_SNDBUF : SO_RCVBUF,
                                  *static_cast<QWORD*>(value));
      view.Detach();
      return rv;
    }
    case CYM_OPT_TRANSPORT_BUFFER_LIMIT:
      *static_cast<QWORD*>(value) = m_qwBufferLimit;
      return CYM_OK;
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

int CYMTransportUdp::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_OPT_TRANSPORT_SND_BUF_LEN:
    case CYM_OPT_TRANSPORT_RCV_BUF_LEN: {
      // A peer transport shares the acceptor's socket: leave it alone.
      if (!m_Socket.IsOpen()) return m_pAcceptor ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
      return m_Socket.SetBufferSize(option == CYM_OPT_TRANSPORT_SND_BUF_LEN ? SO_SNDBUF : SO_RCVBUF,
                                    *static_cast<QWORD*>(value));
    }
    case CYM_OPT_TRANSPORT_BUFFER_LIMIT:
      m_qwBufferLimit = *static_cast<QWORD*>(value);
      return CYM_OK;
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

}  // namespace tlayer
