// Real transports of the fast local IPC library: the common transport base,
// the stream transport over a local stream socket and the datagram
// transport over a local datagram socket.
#pragma once

#include "qpipe/YMIPCInterface.h"

namespace qpipe {

class CYMIPCAcceptorUdp;

// Shared by the stream and datagram carriers. Lives on its reactor's thread;
// the count is unlocked and the delete is deferred to a zero-delay timer on
// the releasing thread, so a transport may be released inside its own
// callbacks. The last release also forgets the sink and closes the socket at
// once, so no callback follows it.
class CYMIPCTransportBase : public IYMEventHandler,
                            public IYMIPCTransport,
                            public CYMReferenceControlTimerDeleteT<CYMMutexNullSingleThread> {
 public:
  explicit CYMIPCTransportBase(IYMReactor* reactor);
  ~CYMIPCTransportBase() override = default;

  // IYMEventHandler: the reactor closed the socket (peer close or error).
  int OnClose(int fd, long mask) override;

  // IYMIPCTransport
  int OpenWithSink(IYMIPCTransportSink* sink) override;
  IYMIPCTransportSink* GetSink() override { return m_pSink; }
  int Disconnect(long reason) override;
  int GetIPCPeerAddr(CYMIPCAddr& peer) override { return GetOption(CYM_IPC_OPT_PEER_ADDR, &peer); }
  int GetIPCLocalAddr(CYMIPCAddr& local) override { return GetOption(CYM_IPC_OPT_LOCAL_ADDR, &local); }

  // Carrier hooks.
  virtual int Open_t() = 0;
  virtual int Close_t(long reason) = 0;
  virtual int Disconnect_t(long reason) = 0;

  IYMReactor* GetReactor() const { return m_pReactor; }

 protected:
  void OnReferenceDestory() override;
  bool IsLevelTriggered() const {
    return m_lReactorType == IYMReactor::REACTOR_EPOLL_LEVEL || m_lReactorType == IYMReactor::REACTOR_EPOLL_LEVEL_ALT;
  }

  IYMIPCTransportSink* m_pSink = nullptr;
  IYMReactor* m_pReactor;
  long m_lReactorType;
};

// Byte stream over a connected local stream socket.
class CYMIPCTransportTcp : public CYMIPCTransportBase, public CYMTimerWrapperIDSink {
 public:
  enum {
    kReadBlockSize = 65535,
    kDeferredReadSize = 8192,
    kSocketBufferSize = 65535,
  };

  explicit CYMIPCTransportTcp(IYMReactor* reactor);
  ~CYMIPCTransportTcp() override;

  // The connected socket; an acceptor or connector fills it before the
  // transport is handed to the user.
  CYMIPCSocketTcp& GetSocket() { return m_Socket; }

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override;

  // Carrier hooks
  int Open_t() override;
  int Close_t(long reason) override;
  int Disconnect_t(long reason) override;

  // IYMIPCTransport
  int SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

  // Deferred read after an end-of-file read that left bytes waiting.
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  CYMIPCSocketTcp m_Socket;
  CYMTimerWrapperID m_ReadTimer;
  int32_t m_iWritePending = 0;  // a send answered 10013; OnSend is owed
  CYMIPCAddr m_LocalAddr;
  CYMIPCAddr m_PeerAddr;
};

// Datagrams over a local datagram socket. A connector's transport owns a
// socket bound to its own path and connected to the peer's. An acceptor's
// transport stands for one sender path: it shares the acceptor's socket,
// receives through the acceptor and sends to the sender's path; it never
// closes the shared socket. When the acceptor stops it detaches every
// transport it made: they forget the shared handle (whose number the system
// may hand to another socket once it is closed) and answer sends with 10002.
class CYMIPCTransportUdp : public CYMIPCTransportBase {
 public:
  enum {
    kReadBlockSize = 65535,
    kSocketBufferSize = 65535,
  };

  // `acceptor` is null for a connector's transport.
  CYMIPCTransportUdp(IYMReactor* reactor, const CYMIPCAddr& peer, CYMIPCAcceptorUdp* acceptor);
  ~CYMIPCTransportUdp() override;

  // A connector fills it before the transport is handed to the user.
  CYMIPCSocketUdp& GetSocket() { return m_Socket; }

  // Acceptor side: takes the acceptor's socket handle and local address.
  void AttachShared(int handle, const CYMIPCAddr& local);
  // Acceptor side: forgets the acceptor and its handle without closing it.
  void DetachFromAcceptor();
  // A datagram the acceptor read for this transport's sender; dropped while
  // the transport is not open.
  void OnReceiveCallback(CYMMessageBlock& block);
  void OnReceiveCallback(const char* bytes, size_t length);
  const CYMIPCAcceptorUdp* GetAcceptor() const { return m_pAcceptor; }

  // IYMEventHandler (a connector's transport only is registered)
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override {
    (void)fd;
    return 0;
  }

  // Carrier hooks
  int Open_t() override;
  int Close_t(long reason) override;
  int Disconnect_t(long reason) override;

  // IYMIPCTransport. Each pass of a send takes up to 1024 pieces of the
  // chain as one datagram; would-block gives 10013 (no OnSend follows).
  int SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

 private:
  CYMIPCSocketUdp m_Socket;
  CYMIPCAcceptorUdp* m_pAcceptor;  // set while the handle is the acceptor's
  CYMIPCAddr m_PeerAddr;
  CYMIPCAddr m_LocalAddr;
};

}  // namespace qpipe
