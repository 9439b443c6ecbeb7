// Real transports of the fast local IPC library: the common transport base,
// the stream transport over a local stream socket and the datagram
// transport over a local datagram socket.
#pragma once

#include "moxbase/YMTransportBaseT.h"
#include "qpipe/YMIPCCarrier.h"

// Instantiated in the library's source file.
extern template class CYMTransportBaseT<qpipe::CYMIPCCarrierTraits>;

namespace qpipe {

// The shared transport base with this library's address getters.
class CYMIPCTransportBase : public CYMTransportBaseT<CYMIPCCarrierTraits> {
 public:
  using CYMTransportBaseT::CYMTransportBaseT;

  int GetIPCPeerAddr(CYMIPCAddr& peer) override { return GetOption(CYM_IPC_OPT_PEER_ADDR, &peer); }
  int GetIPCLocalAddr(CYMIPCAddr& local) override { return GetOption(CYM_IPC_OPT_LOCAL_ADDR, &local); }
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
  // What the acceptor or connector already knows of the non-blocking
  // connected socket it fills in: its local address and, when given, its
  // peer's (a connected local stream socket keeps both for its life), so
  // the transport does not ask the system for them.
  void SetConnectedSocket(const CYMIPCAddr& local, const CYMIPCAddr* peer);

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
  int32_t m_iWritePending = 0;  // a send answered CYM_ERROR_PARTIAL_DATA; OnSend is owed
  CYMIPCAddr m_LocalAddr;
  CYMIPCAddr m_PeerAddr;
  // Set once the address was read from the connected socket (or given by
  // the acceptor): it does not change while the socket lives.
  bool m_LocalKnown = false;
  bool m_PeerKnown = false;
  bool m_NonBlocking = false;  // the socket is known to be non-blocking
  CYMReceiveBuffer m_RecvBuffer{kReadBlockSize};
};

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMPacketTransportT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCTransportBase>;

namespace qpipe {

// Datagrams over a local datagram socket. A connector's transport owns a
// socket bound to its own path and connected to the peer's. An acceptor's
// transport stands for one sender path: it shares the acceptor's socket,
// receives through the acceptor and sends to the sender's path; it never
// closes the shared socket. When the acceptor stops it detaches every
// transport it made: they forget the shared handle (whose number the system
// may hand to another socket once it is closed) and answer sends with
// CYM_ERROR_NOT_INITIALIZED.
class CYMIPCTransportUdp : public CYMPacketTransportT<CYMIPCCarrierTraits, CYMIPCTransportBase> {
 public:
  enum { kSocketBufferSize = 65535 };

  // `acceptor` is null for a connector's transport.
  CYMIPCTransportUdp(IYMReactor* reactor, const CYMIPCAddr& peer, CYMIPCAcceptorUdp* acceptor);
  ~CYMIPCTransportUdp() override;

  // Acceptor side: takes the acceptor's socket handle and local address.
  void AttachShared(int handle, const CYMIPCAddr& local);

  // Carrier hooks
  int Open_t() override;

  // IYMIPCTransport. Each pass of a send takes up to 1024 pieces of the
  // chain as one datagram; would-block gives CYM_ERROR_PARTIAL_DATA (no OnSend follows).
  int SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter = nullptr) override;

 protected:
  int ReadableBytes_t(int& n) override;
  CYMIPCAddr LocalAddr_t() override;

 private:
  CYMIPCAddr m_LocalAddr;
};

}  // namespace qpipe
