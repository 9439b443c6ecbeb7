// Thread proxies of the fast local IPC library: stand-ins for acceptors,
// connectors and transports of the network thread, used on the caller's
// framework thread (the user thread). Only StartListen waits for the network
// thread; every other operation is posted and returns at once. The logic is
// shared with the other transport libraries in moxbase/YMTransportThreadProxyT.h;
// this header binds it to the library's interfaces and keeps its names.
#pragma once

#include "qpipe/YMIPCCarrier.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace qpipe {

// The sink a proxy gives its real acceptor or connector.
template <class Owner>
class CYMIPCAcceptorConnectorSinkThreadProxyT
    : public CYMConnectorSinkThreadProxyBaseT<Owner, IYMIPCAcceptorConnectorSink> {
 public:
  using CYMConnectorSinkThreadProxyBaseT<Owner, IYMIPCAcceptorConnectorSink>::CYMConnectorSinkThreadProxyBaseT;
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId*) override {
    this->Forward(result, transport);
  }
};

// Made on the network thread for a real transport there (one reference is
// taken on it); the maker then opens the real transport with this proxy as
// its sink. `type` is the carrier type of the owning proxy. Options 103
// (get), 104, 105, 107 and 112 are answered from values read at
// construction; the others run on the network thread (the caller waits).
class CYMIPCTransportThreadProxy : public CYMTransportThreadProxyT<CYMIPCCarrierTraits> {
 public:
  using CYMTransportThreadProxyT::CYMTransportThreadProxyT;
  int GetIPCPeerAddr(CYMIPCAddr& peer) override { return ReadPeerAddr(peer); }
  int GetIPCLocalAddr(CYMIPCAddr& local) override { return ReadLocalAddr(local); }
};

class CYMIPCAcceptorThreadProxy : public CYMAcceptorThreadProxyT<CYMIPCCarrierTraits> {
 public:
  using CYMAcceptorThreadProxyT::CYMAcceptorThreadProxyT;
};

class CYMIPCConnectorThreadProxy : public CYMConnectorThreadProxyT<CYMIPCCarrierTraits> {
 public:
  using CYMConnectorThreadProxyT::CYMConnectorThreadProxyT;
};

}  // namespace qpipe

// Instantiated in the library's source file.
extern template class CYMTransportThreadProxyT<qpipe::CYMIPCCarrierTraits>;
extern template class CYMAcceptorThreadProxyT<qpipe::CYMIPCCarrierTraits>;
extern template class CYMConnectorThreadProxyT<qpipe::CYMIPCCarrierTraits>;
