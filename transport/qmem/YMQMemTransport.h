// Real transports of the shared-memory socket library: the common transport
// base, the stream transport over a shared-memory stream socket and the
// packet transport over a shared-memory packet socket.
#pragma once

#include "moxbase/YMTransportBaseT.h"
#include "qmem/YMQMemInterface.h"

namespace qmem {

class CYMQMemAcceptorPacket;
class CYMQMemTransportPacket;

// Traits of the shared transport base.
struct CYMQMemTransportBaseTraits {
  using Transport = IYMQMemTransport;
  using TransportSink = IYMQMemTransportSink;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMTransportBaseT<qmem::CYMQMemTransportBaseTraits>;

namespace qmem {

// The shared transport base with this library's address getters.
class CYMQMemTransportBase : public CYMTransportBaseT<CYMQMemTransportBaseTraits> {
 public:
  explicit CYMQMemTransportBase(IYMReactor* reactor) : CYMTransportBaseT<CYMQMemTransportBaseTraits>(reactor) {}
  ~CYMQMemTransportBase() override = default;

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

// Traits of the shared packet transport parts.
struct CYMQMemPacketTransportTraits {
  using PacketTransport = CYMQMemTransportPacket;
  using PacketAcceptor = CYMQMemAcceptorPacket;
  using PacketSocket = CYMShmSocketPacket;
  using Addr = CYMShmAddr;
  static constexpr unsigned long kOptSndBufLen = CYM_QMEM_OPT_SND_BUF_LEN;
  static constexpr unsigned long kOptRcvBufLen = CYM_QMEM_OPT_RCV_BUF_LEN;
  static constexpr unsigned long kOptFioNread = CYM_QMEM_OPT_FIO_NREAD;
  static constexpr unsigned long kOptFd = CYM_QMEM_OPT_FD;
  static constexpr unsigned long kOptLocalAddr = CYM_QMEM_OPT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = CYM_QMEM_OPT_PEER_ADDR;
  static constexpr unsigned long kOptTranAlive = CYM_QMEM_OPT_TRAN_ALIVE;
  static constexpr unsigned long kOptTranType = CYM_QMEM_OPT_TRAN_TYPE;
  static constexpr unsigned long kTypePacket = CYM_QMEM_TYPE_PACKET;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMPacketTransportT<qmem::CYMQMemPacketTransportTraits, qmem::CYMQMemTransportBase>;

namespace qmem {

// Packets over a shared-memory packet socket. A connector's transport owns a
// socket opened on its own address and connected to the peer's. An
// acceptor's transport stands for one sender address: it shares the
// acceptor's socket, receives through the acceptor and sends to the sender;
// it never closes the shared socket. When the acceptor stops it detaches every
// transport it made: they forget the shared handle (whose number the system
// may hand to another socket once it is closed) and answer sends with
// CYM_ERROR_NOT_INITIALIZED.
class CYMQMemTransportPacket : public CYMPacketTransportT<CYMQMemPacketTransportTraits, CYMQMemTransportBase> {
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
