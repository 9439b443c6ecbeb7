/*
 * Moves a TCP byte stream between a connected socket and a sink, driven by reactor callbacks.
 * OpenWithSink stores the sink and registers for reading; from then on OnInput leads through
 * RecvFromSocket and Recv_i to the sink's OnReceive. SendData writes straight from the caller's
 * chain and, when the socket takes too little, sets m_bNeedOnSend and asks for write events, so
 * that OnOutput can tell the sink to go on. Disconnect, the last release and the reactor's OnClose
 * meet in Close_t, but of these only OnClose reports OnDisconnect. The socket must be handed in
 * before OpenWithSink, or Open_t fails.
 */
#include "YMTransportTcp.h"

#include <cerrno>

namespace tlayer {

using namespace moxbase;

// ------------------------------------------------------------------ base

CYMTransportBase::CYMTransportBase(IYMReactor* reactor)
    : m_pReactor(reactor), m_dwReactorType(reactor ? reactor->GetReactorType() : 0) {}

CYMTransportBase::~CYMTransportBase() = default;

// Tells RecvFromSocket whether it may stop at a short read. The type is taken from the reactor
// once, in the constructor; a null reactor gives 0.
bool CYMTransportBase::IsLevelTriggered() const {
  return m_dwReactorType == IYMReactor::REACTOR_EPOLL_LEVEL ||
         m_dwReactorType == IYMReactor::REACTOR_EPOLL_LEVEL_ALT;
}

int CYMTransportBase::OpenWithSink(IYMTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (m_bOpened) {
    // Closed since (Disconnect, the peer): no callback would ever come.
    if (GetTransportHandle() < 0) return CYM_ERROR_NOT_INITIALIZED;
    m_pSink = sink;
    return CYM_OK;
  }
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  // The sink is in place before Open_t registers the handle, so an event that follows at once
  // finds it.
  m_pSink = sink;
  int rv = Open_t();
  if (rv != CYM_OK) {
    // A failed open also closes the socket that was handed in, so a retry needs a new one.
    Close_t(0);
    m_pSink = nullptr;
    return rv;
  }
  m_bOpened = true;
  return CYM_OK;
}

int CYMTransportBase::Disconnect(long reason) {
  // Cleared before closing: the side that asks for the disconnect gets no OnDisconnect for it.
  m_pSink = nullptr;
  Close_t(reason);
  return CYM_OK;
}

void CYMTransportBase::OnReferenceDestory() {
  // Nobody holds the transport any more: no callback may follow.
  m_pSink = nullptr;
  // Close_t is virtual, so it has to run here, while the derived object is still whole.
  Close_t(0);
  CYMReferenceControlTimerDeleteT<CYMMutexThread>::OnReferenceDestory();
}

// ------------------------------------------------------------------- TCP

CYMTransportTcp::CYMTransportTcp(IYMReactor* reactor) : CYMTransportBase(reactor) {}

CYMTransportTcp::~CYMTransportTcp() { Close_t(0); }

// Runs at open because the peer address can't be asked for once the socket is gone. The copies
// outlive Close_t, so GetOption still answers with them on a closed transport.
void CYMTransportTcp::CacheAddresses() {
  if (m_bAddrCached || !m_Socket.IsOpen()) return;
  m_Socket.GetLocalAddr(m_LocalAddr);
  m_Socket.GetPeerAddr(m_PeerAddr);
  m_bAddrCached = true;
}

int CYMTransportTcp::Open_t() {
  if (!m_Socket.IsOpen()) return CYM_ERROR_FAILURE;
  CacheAddresses();
  int rv = m_pReactor->RegisterHandler(this, READ_MASK);
  if (rv == CYM_ERROR_FOUND) rv = CYM_OK;
  if (rv != CYM_OK)
    CYM_TRACE(0, "CYMTransportTcp::Open_t, RegisterHandler() failed! rv=" << CYMResultText(rv) << " this=" << this);
  return rv;
}

int CYMTransportTcp::Close_t(long reason) {
  (void)reason;
  m_bNeedOnSend = false;
  if (m_Socket.IsOpen()) {
    // Deregister while the handle is still open and valid. After OnClose the reactor has dropped
    // it already, and m_bHandlerGone skips the call.
    if (m_pReactor && !m_bHandlerGone) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
    m_Socket.Close();
  }
  return CYM_OK;
}

int CYMTransportTcp::Recv_i(CYMMessageBlock& block) {
  if (!m_Socket.IsOpen()) {
    errno = EBADF;
    return -1;
  }
  size_t space = block.GetTopLevelSpace();
  // recv with a length of 0 would return 0 and look like end of file, so a full block is answered
  // here as would-block.
  if (space == 0) return 0;
  for (;;) {
    ssize_t n = recv(m_Socket.GetHandle(), block.GetTopLevelWritePtr(), space, 0);
    if (n > 0) {
      block.AdvanceTopLevelWritePtr(static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      // End of file and failure both return -1; errno 0 is what lets RecvFromSocket tell them
      // apart.
      errno = 0;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int CYMTransportTcp::RecvFromSocket() {
  // Edge-triggered mode has to read until recv would block, since data left behind raises no new
  // event. Level-triggered mode may stop early: a read of 1200 bytes ends the pass, and so does
  // the 16th full read, after 16 * 65535 = 1048560 bytes.
  const bool level = IsLevelTriggered();
  for (int i = 0;; ++i) {
    // A callback may have closed the transport.
    if (!m_Socket.IsOpen()) {
      errno = EAGAIN;
      return -1;
    }
    // Read into the transport's own area; the sink gets the bytes read.
    char* buffer = m_RecvBuffer.Data();
    CYMMessageBlock area(kReadSize, buffer, CYMMessageBlock::DONT_DELETE);
    int n = Recv_i(area);
    if (n > 0) {
      CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
      if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
      // Level-triggered: a short read means the socket ran dry; what comes
      // later is reported again, so spare the read that would say so.
      if (level && (n < kReadSize || i + 1 >= kMaxReadsPerPass)) {
        errno = EAGAIN;
        return -1;
      }
      continue;
    }
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    return errno == 0 ? 0 : -1;
  }
}

int CYMTransportTcp::OnInput(int fd) {
  (void)fd;
  return RecvFromSocket();
}

int CYMTransportTcp::OnOutput(int fd) {
  (void)fd;
  if (m_bNeedOnSend) {
    // Cleared before the callback, because a SendData made inside OnSend may set it again; the
    // test below relies on seeing that new value.
    m_bNeedOnSend = false;
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  // Write interest stays only while a send the sink made in OnSend is still
  // waiting: a streaming sender then costs no re-registration per refill.
  if (m_Socket.IsOpen() && !m_bNeedOnSend) m_pReactor->RemoveHandler(this, WRITE_MASK);
  return 0;
}

int CYMTransportTcp::OnClose(int fd, long mask) {
  (void)fd;
  (void)mask;
  // The reactor has already forgotten the handle.
  IYMTransportSink* sink = m_pSink;
  // The member is cleared before the callback, so the sink is told once and a later event finds no
  // sink to call.
  m_pSink = nullptr;
  m_bHandlerGone = true;
  Close_t(0);
  if (sink) sink->OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, this);
  return 0;
}

int CYMTransportTcp::SendData(CYMMessageBlock& data, CYMTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (!m_Socket.IsOpen()) return CYM_ERROR_NOT_INITIALIZED;
  QWORD total = 0;
  struct iovec iov[CYMMessageBlock::kMaxIov];
  // Each round writes at most kMaxIov pieces. With a limit of 1024, a chain of 1500 goes out as
  // 1024 and then 476 pieces, provided the socket takes them whole.
  for (;;) {
    size_t count = 0;
    data.FillIov(iov, CYMMessageBlock::kMaxIov, count);
    if (count == 0) break;
    size_t want = 0;
    for (size_t i = 0; i < count; ++i) want += iov[i].iov_len;
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
      // One piece (the common small message): the plain call is cheaper.
      n = count == 1 ? send(m_Socket.GetHandle(), iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL)
                     : sendmsg(m_Socket.GetHandle(), &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A peer that closed or reset is no fault of this side: traced below
        // the default level.
        const bool peerGone = errno == EPIPE || errno == ECONNRESET;
        CYM_TRACE(peerGone ? 2 : 1, "CYMTransportTcp::SendData, sendmsg() failed! err=" << errno << " this=" << this);
        if (parameter) parameter->m_qwSent = total;
        return CYM_ERROR_NETWORK_SOCKET_ERROR;
      }
      // A full socket counts as zero bytes taken and joins the short-write path below.
      n = 0;
    }
    if (n > 0) {
      // Advance by what was really taken, so the chain starts at the first unsent byte. If 3000 of
      // 5000 bytes go out, m_qwSent grows by 3000 and the caller sends the same chain again after
      // OnSend for the other 2000.
      data.AdvanceChainedReadPtr(static_cast<size_t>(n));
      total += static_cast<QWORD>(n);
    }
    if (static_cast<size_t>(n) < want) {
      // The socket is full: the rest stays in the caller's chain.
      m_bNeedOnSend = true;
      m_pReactor->RegisterHandler(this, WRITE_MASK);
      if (parameter) parameter->m_qwSent = total;
      return CYM_ERROR_PARTIAL_DATA;
    }
    // Fewer pieces than the limit means the whole chain was covered. Exactly the limit is
    // ambiguous, so the loop asks FillIov again and stops at a count of 0.
    if (count < CYMMessageBlock::kMaxIov) break;
  }
  if (parameter) parameter->m_qwSent = total;
  return CYM_OK;
}

// The caller's pointer must match the option, as nothing checks it: int32_t for the readable count
// and the handle, DWORD for alive, CYMInetAddr for addresses and QWORD for the others.
int CYMTransportTcp::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_OPT_TRANSPORT_FIO_NREAD: {
      int n = m_Socket.GetReadable();
      if (n < 0) return m_Socket.IsOpen() ? CYM_ERROR_NETWORK_SOCKET_ERROR : CYM_ERROR_NOT_INITIALIZED;
      *static_cast<int32_t*>(value) = n;
      return CYM_OK;
    }
    case CYM_OPT_TRANSPORT_FD:
      *static_cast<int32_t*>(value) = m_Socket.GetHandle();
      return CYM_OK;
    case CYM_OPT_TRANSPORT_LOCAL_ADDR:
    case CYM_OPT_TRANSPORT_PEER_ADDR:
      CacheAddresses();
      *static_cast<CYMInetAddr*>(value) = option == CYM_OPT_TRANSPORT_LOCAL_ADDR ? m_LocalAddr : m_PeerAddr;
      return m_bAddrCached ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
    case CYM_OPT_TRANSPORT_TRAN_ALIVE:
      *static_cast<DWORD*>(value) = m_Socket.IsOpen() ? 1 : 0;
      return m_Socket.IsOpen() ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
    case CYM_OPT_TRANSPORT_TRAN_TYPE:
      *static_cast<QWORD*>(value) = CYM_CONNECTION_TCP;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_SND_BUF_LEN:
      return m_Socket.GetBufferSize(SO_SNDBUF, *static_cast<QWORD*>(value));
    case CYM_OPT_TRANSPORT_RCV_BUF_LEN:
      return m_Socket.GetBufferSize(SO_RCVBUF, *static_cast<QWORD*>(value));
    case CYM_OPT_TRANSPORT_BUFFER_LIMIT:
      *static_cast<QWORD*>(value) = m_qwBufferLimit;
      return CYM_OK;
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

int CYMTransportTcp::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case CYM_OPT_TRANSPORT_FD:
      // The handle can only be given up through this option, never set: -1 is the one value
      // accepted.
      if (*static_cast<int32_t*>(value) != -1) return CYM_ERROR_INVALID_ARG;
      // Detach: the transport forgets the handle without closing it.
      if (m_Socket.IsOpen()) {
        m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
        m_Socket.Detach();
      }
      m_bNeedOnSend = false;
      return CYM_OK;
    case CYM_OPT_TRANSPORT_SND_BUF_LEN:
      return m_Socket.SetBufferSize(SO_SNDBUF, *static_cast<QWORD*>(value));
    case CYM_OPT_TRANSPORT_RCV_BUF_LEN:
      return m_Socket.SetBufferSize(SO_RCVBUF, *static_cast<QWORD*>(value));
    case CYM_OPT_TRANSPORT_BUFFER_LIMIT:
      m_qwBufferLimit = *static_cast<QWORD*>(value);
      return CYM_OK;
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

}  // namespace tlayer
