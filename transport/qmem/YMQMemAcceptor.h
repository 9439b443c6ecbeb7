// Real acceptors of the shared-memory socket library.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "moxbase/YMAcceptorBaseT.h"
#include "qmem/YMQMemCarrier.h"
#include "qmem/YMQMemTransport.h"

// Instantiated in the library's source file.
extern template class CYMAcceptorBaseT<qmem::CYMQMemCarrierTraits>;
extern template class CYMPacketTransportTableT<qmem::CYMQMemCarrierTraits>;

namespace qmem {

// The shared acceptor base under this library's name.
class CYMQMemAcceptorBase : public CYMAcceptorBaseT<CYMQMemCarrierTraits> {
 public:
  using CYMAcceptorBaseT::CYMAcceptorBaseT;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMStreamAcceptorT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemAcceptorBase>;
extern template class CYMPacketAcceptorT<qmem::CYMQMemCarrierTraits, qmem::CYMQMemAcceptorBase>;

namespace qmem {

// Listens on a shared-memory stream socket; every accepted connection
// becomes a CYMQMemTransportStream announced to the sink. The new transport
// is not registered with the reactor until the user opens it.
class CYMQMemAcceptorStream : public CYMStreamAcceptorT<CYMQMemCarrierTraits, CYMQMemAcceptorBase> {
 public:
  explicit CYMQMemAcceptorStream(CYMThread* thread);
  ~CYMQMemAcceptorStream() override;

  // A stale socket file at the path is removed first.
  int StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) override;

  // IYMEventHandler
  int OnInput(int fd) override;
};

// The process-wide table of packet transports made by acceptors, keyed by
// (sender address, acceptor's local address); it holds one reference per
// entry.
// Used on reactor threads only and not locked.
class CYMQMemUdpTransportHashMap : public CYMPacketTransportTableT<CYMQMemCarrierTraits> {
 public:
  CYMQMemUdpTransportHashMap();
  ~CYMQMemUdpTransportHashMap();

  // Made by the first packet acceptor, destroyed at process exit.
  static CYMQMemUdpTransportHashMap* Instance();
};

// The table, while it exists.
extern CYMQMemUdpTransportHashMap* qmem_s_pshmpacketTransports;

// Owns one shared-memory packet socket and turns every distinct sender
// address into a transport of its own, announced by a connect indication
// before its first packet is handed over; all those transports share the
// socket.
class CYMQMemAcceptorPacket : public CYMPacketAcceptorT<CYMQMemCarrierTraits, CYMQMemAcceptorBase> {
 public:
  explicit CYMQMemAcceptorPacket(CYMThread* thread);
  ~CYMQMemAcceptorPacket() override;

  // A stale socket file at the path is removed first. CYM_ERROR_INVALID_ARG null sink,
  // CYM_ERROR_ALREADY_INITIALIZED already listening, CYM_ERROR_NETWORK_SOCKET_ERROR the socket cannot be opened.
  int StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) override;
};

}  // namespace qmem
