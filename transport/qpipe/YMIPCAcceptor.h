// Real acceptors of the fast local IPC library.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "moxbase/YMAcceptorBaseT.h"
#include "qpipe/YMIPCCarrier.h"
#include "qpipe/YMIPCTransport.h"

// Instantiated in the library's source file.
extern template class CYMAcceptorBaseT<qpipe::CYMIPCCarrierTraits>;
extern template class CYMPacketTransportTableT<qpipe::CYMIPCCarrierTraits>;

namespace qpipe {

// The shared acceptor base under this library's name.
class CYMIPCAcceptorBase : public CYMAcceptorBaseT<CYMIPCCarrierTraits> {
 public:
  using CYMAcceptorBaseT::CYMAcceptorBaseT;
};

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMStreamAcceptorT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCAcceptorBase>;
extern template class CYMPacketAcceptorT<qpipe::CYMIPCCarrierTraits, qpipe::CYMIPCAcceptorBase>;

namespace qpipe {

// Listens on a local stream socket path; every accepted connection becomes
// a CYMIPCTransportTcp announced to the sink. The new transport is not
// registered with the reactor until the user opens it.
class CYMIPCAcceptorTcp : public CYMStreamAcceptorT<CYMIPCCarrierTraits, CYMIPCAcceptorBase> {
 public:
  enum { kBacklog = 1024 };

  explicit CYMIPCAcceptorTcp(CYMThread* thread);
  ~CYMIPCAcceptorTcp() override;

  // A stale socket file at the path is removed first.
  int StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) override;

  // IYMEventHandler
  int OnInput(int fd) override;

 private:
  CYMIPCAddr m_ListenAddr;  // the bound path, as the system reports it
};

// The process-wide table of datagram transports made by acceptors, keyed by
// (sender path, acceptor's local path); it holds one reference per entry.
// Used on reactor threads only and not locked.
class CYMIPCUdpTransportHashMap : public CYMPacketTransportTableT<CYMIPCCarrierTraits> {
 public:
  CYMIPCUdpTransportHashMap();
  ~CYMIPCUdpTransportHashMap();

  // Made by the first datagram acceptor, destroyed at process exit.
  static CYMIPCUdpTransportHashMap* Instance();
};

// Owns one bound local datagram socket and turns every distinct sender path
// into a transport of its own, announced by a connect indication before its
// first datagram is handed over; all those transports share the socket.
class CYMIPCAcceptorUdp : public CYMPacketAcceptorT<CYMIPCCarrierTraits, CYMIPCAcceptorBase> {
 public:
  enum { kSocketBufferSize = 0x40000 };

  explicit CYMIPCAcceptorUdp(CYMThread* thread);
  ~CYMIPCAcceptorUdp() override;

  // A stale socket file at the path is removed first. CYM_ERROR_ALREADY_INITIALIZED already
  // listening, CYM_ERROR_INVALID_ARG null sink, CYM_ERROR_NETWORK_SOCKET_ERROR cannot bind, CYM_ERROR_FAILURE not non-blocking.
  int StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) override;
};

}  // namespace qpipe
