// Thread proxies of the shared-memory socket library: stand-ins for acceptors,
// connectors and transports of the reactor thread, used on the caller's
// framework thread (the user thread). Only StartListen waits for the reactor
// thread; every other operation is posted and returns at once. The logic is
// shared with the other transport libraries in moxbase/YMTransportThreadProxyT.h;
// this header binds it to the library's interfaces and keeps its names.
#pragma once

#include "qmem/YMQMemCarrier.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace qmem {

// The sink a proxy gives its real acceptor or connector.
template <class Owner>
class CYMQMemAcceptorConnectorSinkThreadProxyT
    : public CYMConnectorSinkThreadProxyBaseT<Owner, IYMQMemAcceptorConnectorSink> {
 public:
  using CYMConnectorSinkThreadProxyBaseT<Owner, IYMQMemAcceptorConnectorSink>::CYMConnectorSinkThreadProxyBaseT;
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId*) override {
    this->Forward(result, transport);
  }
};

// Made on the reactor thread for a real transport there (one reference is
// taken on it); the maker then opens the real transport with this proxy as
// its sink. `type` is the carrier type of the owning proxy. Options 103
// (get), 104, 105, 107 and 112 are answered from values read at
// construction; the others run on the reactor thread (the caller waits).
class CYMQMemTransportThreadProxy : public CYMTransportThreadProxyT<CYMQMemCarrierTraits> {
 public:
  using CYMTransportThreadProxyT::CYMTransportThreadProxyT;
  int GetShmPeerAddr(CYMShmAddr& peer) override { return ReadPeerAddr(peer); }
  int GetShmLocalAddr(CYMShmAddr& local) override { return ReadLocalAddr(local); }
};

class CYMQMemAcceptorThreadProxy : public CYMAcceptorThreadProxyT<CYMQMemCarrierTraits> {
 public:
  using CYMAcceptorThreadProxyT::CYMAcceptorThreadProxyT;
};

class CYMQMemConnectorThreadProxy : public CYMConnectorThreadProxyT<CYMQMemCarrierTraits> {
 public:
  using CYMConnectorThreadProxyT::CYMConnectorThreadProxyT;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMTransportThreadProxyT<qmem::CYMQMemCarrierTraits>;
extern template class CYMAcceptorThreadProxyT<qmem::CYMQMemCarrierTraits>;
extern template class CYMConnectorThreadProxyT<qmem::CYMQMemCarrierTraits>;
