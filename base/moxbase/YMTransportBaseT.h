// The common base of the real transports, shared by the transport libraries
// whose transport interfaces have the same shape but their own names.
#pragma once

#include <sys/uio.h>

#include <cerrno>

#include "moxbase/moxbase.h"
#include "moxbase/YMReceiveBuffer.h"

// Shared by the stream and packet carriers. Lives on its reactor's thread.
// Counts and opens as the transport framework's base (tlayer's
// CYMTransportBase) does:
// - the count is thread-safe: a thread proxy whose network thread has
//   ended lets its real transport go on another thread; the delete is
//   deferred to a zero-delay timer on the releasing thread, so a transport
//   may be released inside its own callbacks; the last release also forgets
//   the sink and closes the socket at once, so no callback follows it;
// - the first OpenWithSink opens the transport, later calls only replace
//   the sink, and once the transport has closed (Disconnect, the peer)
//   OpenWithSink gives CYM_ERROR_NOT_INITIALIZED.
//
// Traits names the library's types: Transport, TransportSink.
template <class Traits>
class CYMTransportBaseT : public IYMEventHandler,
                          public Traits::Transport,
                          public CYMReferenceControlTimerDeleteT<CYMMutexThread> {
 public:
  using TransportSink = typename Traits::TransportSink;

  explicit CYMTransportBaseT(IYMReactor* reactor)
      : m_pReactor(reactor), m_lReactorType(reactor ? reactor->GetReactorType() : 0) {}
  ~CYMTransportBaseT() override = default;

  // IYMEventHandler: the reactor closed the socket (peer close or error).
  int OnClose(int fd, long mask) override;

  // Transport interface
  int OpenWithSink(TransportSink* sink) override;
  TransportSink* GetSink() override { return m_pSink; }
  int Disconnect(long reason) override;

  // Carrier hooks.
  virtual int Open_t() = 0;
  virtual int Close_t(long reason) = 0;
  virtual int Disconnect_t(long reason) = 0;

  IYMReactor* GetReactor() const { return m_pReactor; }
  bool IsOpened() const { return m_bOpened; }

 protected:
  void OnReferenceDestory() override;
  bool IsLevelTriggered() const {
    return m_lReactorType == IYMReactor::REACTOR_EPOLL_LEVEL || m_lReactorType == IYMReactor::REACTOR_EPOLL_LEVEL_ALT;
  }

  TransportSink* m_pSink = nullptr;
  IYMReactor* m_pReactor;
  long m_lReactorType;
  bool m_bOpened = false;
};

template <class Traits>
void CYMTransportBaseT<Traits>::OnReferenceDestory() {
  m_pSink = nullptr;
  Close_t(0);
  CYMReferenceControlTimerDeleteT<CYMMutexThread>::OnReferenceDestory();
}

template <class Traits>
int CYMTransportBaseT<Traits>::OpenWithSink(TransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (m_bOpened) {
    // Closed since (Disconnect, the peer): no callback would ever come.
    if (this->GetTransportHandle() < 0) return CYM_ERROR_NOT_INITIALIZED;
    m_pSink = sink;
    return CYM_OK;
  }
  m_pSink = sink;
  int rv = Open_t();
  if (rv != CYM_OK) {
    Close_t(0);
    m_pSink = nullptr;
    return rv;
  }
  m_bOpened = true;
  return CYM_OK;
}

template <class Traits>
int CYMTransportBaseT<Traits>::Disconnect(long reason) {
  Disconnect_t(reason);
  m_pSink = nullptr;
  return CYM_OK;
}

template <class Traits>
int CYMTransportBaseT<Traits>::OnClose(int fd, long mask) {
  (void)fd;
  (void)mask;
  TransportSink* sink = m_pSink;
  if (!sink) return 0;
  Close_t(0);
  m_pSink = nullptr;
  sink->OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, this);
  return 0;
}

// One vectored write on a stream socket from the chain's read position,
// which is advanced over what the socket took (the count in the parameter's
// m_qwBytes): CYM_OK all taken (an empty chain too); CYM_ERROR_PARTIAL_DATA
// part or nothing taken; CYM_ERROR_NOT_INITIALIZED no socket;
// CYM_ERROR_NETWORK_SOCKET_ERROR the write failed.
template <class Socket, class Parameter>
int CYMWriteStreamChain(Socket& socket, CYMMessageBlock& data, Parameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  if (!socket.IsOpen()) return CYM_ERROR_NOT_INITIALIZED;
  struct iovec iov[CYMMessageBlock::kMaxIov];
  size_t count = 0;
  data.FillIov(iov, CYMMessageBlock::kMaxIov, count);
  if (count == 0) return CYM_OK;
  ssize_t n = socket.Writev(iov, static_cast<int>(count));
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return CYM_ERROR_NETWORK_SOCKET_ERROR;
    n = 0;
  }
  if (n > 0) {
    if (parameter) parameter->m_qwBytes = static_cast<QWORD>(n);
    data.AdvanceChainedReadPtr(static_cast<size_t>(n));
    if (data.GetChainedLength() == 0) return CYM_OK;
  }
  return CYM_ERROR_PARTIAL_DATA;
}

// The socket buffer size options of the socket transports, a QWORD of
// bytes: `send` picks the send buffer, else the receive buffer.
// CYM_ERROR_NETWORK_SOCKET_ERROR when the system refuses.
template <class Socket>
int CYMSetSocketBufferOption(Socket& socket, bool send, const void* value) {
  const int bytes = static_cast<int>(*static_cast<const QWORD*>(value));
  const int rv = send ? socket.SetSendBufferSize(bytes) : socket.SetRecvBufferSize(bytes);
  return rv == 0 ? CYM_OK : CYM_ERROR_NETWORK_SOCKET_ERROR;
}

template <class Socket>
int CYMGetSocketBufferOption(Socket& socket, bool send, void* value) {
  int bytes = 0;
  const int rv = send ? socket.GetSendBufferSize(bytes) : socket.GetRecvBufferSize(bytes);
  if (rv != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  *static_cast<QWORD*>(value) = static_cast<QWORD>(bytes);
  return CYM_OK;
}

// The parts of the packet transport that do not depend on the socket kind.
// A connector's transport owns its socket; an acceptor's transport shares
// the acceptor's socket, receives through the acceptor and never closes the
// shared socket: it forgets the handle when detached.
//
// Traits names the library's types and constants: PacketTransport (derived
// from this class), PacketAcceptor (with RemoveTransport), PacketSocket,
// Addr; static constexpr unsigned long kOptSndBufLen, kOptRcvBufLen,
// kOptFioNread, kOptFd, kOptLocalAddr, kOptPeerAddr, kOptTranAlive,
// kOptTranType, kTypePacket. Base is the library's transport base, derived
// from CYMTransportBaseT.
template <class Traits, class Base>
class CYMPacketTransportT : public Base {
 public:
  using PacketAcceptor = typename Traits::PacketAcceptor;
  using Addr = typename Traits::Addr;

  enum { kReadBlockSize = 65535 };

  CYMPacketTransportT(IYMReactor* reactor, const Addr& peer, PacketAcceptor* acceptor)
      : Base(reactor), m_pAcceptor(acceptor), m_PeerAddr(peer) {}
  ~CYMPacketTransportT() override = default;

  // A connector fills it before the transport is handed to the user.
  typename Traits::PacketSocket& GetSocket() { return m_Socket; }

  // Acceptor side: forgets the acceptor and its handle without closing it.
  void DetachFromAcceptor() {
    if (!m_pAcceptor) return;
    m_pAcceptor = nullptr;
    m_Socket.Detach();
  }
  // A packet the acceptor read for this transport's sender; dropped while
  // the transport is not open.
  void OnReceiveCallback(CYMMessageBlock& block) {
    if (this->m_pSink) this->m_pSink->OnReceive(block, this, nullptr);
  }
  void OnReceiveCallback(const char* bytes, size_t length) {
    CYMMessageBlock block(length, bytes, CYMMessageBlock::DONT_DELETE, length);
    OnReceiveCallback(block);
  }
  const PacketAcceptor* GetAcceptor() const { return m_pAcceptor; }

  // IYMEventHandler (a connector's transport only is registered)
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override {
    (void)fd;
    return 0;
  }

  // Carrier hooks
  int Close_t(long reason) override;
  int Disconnect_t(long reason) override { return Close_t(reason); }

  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

 protected:
  // The bytes waiting on the socket: 0, or non-zero when they cannot be read.
  virtual int ReadableBytes_t(int& n) = 0;
  // The address the local-address option answers.
  virtual Addr LocalAddr_t() = 0;

  typename Traits::PacketSocket m_Socket;
  PacketAcceptor* m_pAcceptor;  // set while the handle is the acceptor's
  Addr m_PeerAddr;
  CYMReceiveBuffer m_RecvBuffer{kReadBlockSize};
};

template <class Traits, class Base>
int CYMPacketTransportT<Traits, Base>::Close_t(long reason) {
  if (m_pAcceptor) {
    // The shared socket stays with the acceptor.
    PacketAcceptor* acceptor = m_pAcceptor;
    DetachFromAcceptor();
    acceptor->RemoveTransport(m_PeerAddr, static_cast<typename Traits::PacketTransport*>(this));
    return CYM_OK;
  }
  if (m_Socket.IsOpen()) {
    // Out of the reactor before the number is given back to the system.
    if (this->m_pReactor) this->m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_Socket.Close(reason);
  }
  return CYM_OK;
}

template <class Traits, class Base>
int CYMPacketTransportT<Traits, Base>::OnInput(int fd) {
  (void)fd;
  // Drains the socket: the edge-triggered reactor does not report data that
  // was already waiting. An empty datagram is skipped, not an end.
  while (m_Socket.IsOpen()) {
    char* buffer = m_RecvBuffer.Data();
    ssize_t n = m_Socket.Recv(buffer, kReadBlockSize);
    if (n < 0) break;
    if (n == 0) continue;
    CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
    if (this->m_pSink) this->m_pSink->OnReceive(block, this, nullptr);
  }
  return 0;
}

template <class Traits, class Base>
int CYMPacketTransportT<Traits, Base>::SetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case Traits::kOptSndBufLen:
      return CYMSetSocketBufferOption(m_Socket, true, value);
    case Traits::kOptRcvBufLen:
      return CYMSetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

template <class Traits, class Base>
int CYMPacketTransportT<Traits, Base>::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case Traits::kOptFioNread: {
      int n = 0;
      if (ReadableBytes_t(n) != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
      *static_cast<int32_t*>(value) = n;
      return CYM_OK;
    }
    case Traits::kOptFd:
      *static_cast<int32_t*>(value) = m_Socket.GetHandle();
      return CYM_OK;
    case Traits::kOptLocalAddr:
      *static_cast<Addr*>(value) = LocalAddr_t();
      return CYM_OK;
    case Traits::kOptPeerAddr:
      *static_cast<Addr*>(value) = m_PeerAddr;
      return CYM_OK;
    case Traits::kOptTranAlive:
      *static_cast<int32_t*>(value) = m_Socket.IsOpen() ? 1 : 0;
      return m_Socket.IsOpen() ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
    case Traits::kOptTranType:
      *static_cast<QWORD*>(value) = Traits::kTypePacket;
      return CYM_OK;
    case Traits::kOptSndBufLen:
      return CYMGetSocketBufferOption(m_Socket, true, value);
    case Traits::kOptRcvBufLen:
      return CYMGetSocketBufferOption(m_Socket, false, value);
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}
