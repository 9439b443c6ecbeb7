// Real transports of the shared-memory socket library: the common transport
// base, the stream transport over a shared-memory stream socket and the
// packet transport over a shared-memory packet socket.
#pragma once

#include "moxbase/YMTransportBaseT.h"
#include "qmem/YMQMemCarrier.h"

// Instantiated in the library's source file.
extern template class CYMTransportBaseT<qmem::CYMQMemCarrierTraits>;

namespace qmem {

// The shared transport base with this library's address getters.
class CYMQMemTransportBase : public CYMTransportBaseT<CYMQMemCarrierTraits> {
 public:
  using CYMTransportBaseT::CYMTransportBaseT;

  int GetShmPeerAddr(CYMShmAddr& peer) override { return GetOption(CYM_QMEM_OPT_PEER_ADDR, &peer); }
  int GetShmLocalAddr(CYMShmAddr& local) override { return GetOption(CYM_QMEM_OPT_LOCAL_ADDR, &local); }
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
  int32_t m_iWritePending = 0;  // a send answered CYM_ERROR_PARTIAL_DATA; OnSend is owed
  CYMShmAddr m_LocalAddr;
  CYMShmAddr m_PeerAddr;
  CYMReceiveBuffer m_RecvBuffer{kReadBlockSize};
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMPacketTransportT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemTransportBase>;

namespace qmem {

// Packets over a shared-memory packet socket. A connector's transport owns a
// socket opened on its own address and connected to the peer's. An
// acceptor's transport stands for one sender address: it shares the
// acceptor's socket, receives through the acceptor and sends to the sender;
// it never closes the shared socket. When the acceptor stops it detaches every
// transport it made: they forget the shared handle (whose number the system
// may hand to another socket once it is closed) and answer sends with
// CYM_ERROR_NOT_INITIALIZED.
class CYMQMemTransportPacket : public CYMPacketTransportT<CYMQMemCarrierTraits, CYMQMemTransportBase> {
 public:
  // `acceptor` is null for a connector's transport.
  CYMQMemTransportPacket(IYMReactor* reactor, const CYMShmAddr& peer, CYMQMemAcceptorPacket* acceptor);
  ~CYMQMemTransportPacket() override;

  // Acceptor side: the reply path to the sender over the acceptor's socket
  // handle and address.
  void AttachShared(int handle, const CYMShmAddr& local);

  // Carrier hooks
  int Open_t() override;

  // IYMQMemTransport. Each pass of a send takes up to 1024 pieces of the
  // chain as one packet; would-block gives CYM_ERROR_PARTIAL_DATA (no OnSend follows).
  int SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter = nullptr) override;

 protected:
  int ReadableBytes_t(int& n) override;
  CYMShmAddr LocalAddr_t() override;
};

}  // namespace qmem
