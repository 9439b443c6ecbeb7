// Real transports of the shared-memory socket library: the common transport
// base, the stream transport over a shared-memory stream socket and the
// packet transport over a shared-memory packet socket.
#pragma once

#include "qmem/YMQMemInterface.h"

namespace qmem {

class CYMQMemAcceptorPacket;

// Shared by the stream and packet carriers. Lives on its reactor's thread;
// the count is unlocked and the delete is deferred to a zero-delay timer on
// the releasing thread, so a transport may be released inside its own
// callbacks. The last release also forgets the sink and closes the socket at
// once, so no callback follows it.
class CYMQMemTransportBase : public IYMEventHandler,
                            public IYMQMemTransport,
                            public CYMReferenceControlTimerDeleteT<CYMMutexNullSingleThread> {
 public:
  explicit CYMQMemTransportBase(IYMReactor* reactor);
  ~CYMQMemTransportBase() override = default;

  // IYMEventHandler: the reactor closed the socket (peer close or error).
  int OnClose(int fd, long mask) override;

  // IYMQMemTransport
  int OpenWithSink(IYMQMemTransportSink* sink) override;
  IYMQMemTransportSink* GetSink() override { return m_pSink; }
  int Disconnect(long reason) override;
  int GetShmPeerAddr(CYMShmAddr& peer) override { return GetOption(CYM_QMEM_OPT_PEER_ADDR, &peer); }
  int GetShmLocalAddr(CYMShmAddr& local) override { return GetOption(CYM_QMEM_OPT_LOCAL_ADDR, &local); }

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

  IYMQMemTransportSink* m_pSink = nullptr;
  IYMReactor* m_pReactor;
  long m_lReactorType;
};

// Byte stream over a connected shared-memory stream socket. Read and write
// readiness are watched from the start, whatever the reactor kind.
class CYMQMemTransportStream : public CYMQMemTransportBase {
 public:
  enum { kReadBlockSize = 65535 };

  explicit CYMQMemTransportStream(IYMReactor* reactor);
  ~CYMQMemTransportStream() override;

  CYMShmSocketStream& GetSocket() { return m_Socket; }
  // Takes over a connected socket (moved in) and binds its shared memory.
  int SetSocket(CYMShmSocketStream& socket);

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override;

  // Carrier hooks
  int Open_t() override;
  int Close_t(long reason) override;
  int Disconnect_t(long reason) override;

  // IYMQMemTransport
  int SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

 private:
  CYMShmSocketStream m_Socket;
  int32_t m_iWritePending = 0;  // a send answered 10013; OnSend is owed
  CYMShmAddr m_LocalAddr;
  CYMShmAddr m_PeerAddr;
};

// Packets over a shared-memory packet socket. A connector's transport owns a
// socket opened on its own address and connected to the peer's. An
// acceptor's transport stands for one sender address: it shares the
// acceptor's socket, receives through the acceptor and sends to the sender;
// it never closes the shared socket. When the acceptor stops it detaches every
// transport it made: they forget the shared handle (whose number the system
// may hand to another socket once it is closed) and answer sends with 10002.
class CYMQMemTransportPacket : public CYMQMemTransportBase {
 public:
  enum { kReadBlockSize = 65535 };

  // `acceptor` is null for a connector's transport.
  CYMQMemTransportPacket(IYMReactor* reactor, const CYMShmAddr& peer, CYMQMemAcceptorPacket* acceptor);
  ~CYMQMemTransportPacket() override;

  // A connector fills it before the transport is handed to the user.
  CYMShmSocketPacket& GetSocket() { return m_Socket; }

  // Acceptor side: the reply path to the sender over the acceptor's socket
  // handle and address.
  void AttachShared(int handle, const CYMShmAddr& local);
  // Acceptor side: forgets the acceptor and its handle without closing it.
  void DetachFromAcceptor();
  // A packet the acceptor read for this transport's sender; dropped while
  // the transport is not open.
  void OnReceiveCallback(CYMMessageBlock& block);
  void OnReceiveCallback(const char* bytes, size_t length);
  const CYMQMemAcceptorPacket* GetAcceptor() const { return m_pAcceptor; }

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

  // IYMQMemTransport. Each pass of a send takes up to 1024 pieces of the
  // chain as one packet; would-block gives 10013 (no OnSend follows).
  int SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

 private:
  CYMShmSocketPacket m_Socket;
  CYMQMemAcceptorPacket* m_pAcceptor;  // set while the handle is the acceptor's
  CYMShmAddr m_PeerAddr;
};

}  // namespace qmem
