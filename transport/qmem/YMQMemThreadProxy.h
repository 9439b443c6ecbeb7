// Thread proxies of the shared-memory socket library: stand-ins for acceptors,
// connectors and transports of the reactor thread, used on the caller's
// framework thread (the user thread). Only StartListen waits for the reactor
// thread; every other operation is posted and returns at once. The logic is
// shared with the other transport libraries in moxbase/YMTransportThreadProxyT.h;
// this header binds it to the library's interfaces and keeps its names.
#pragma once

#include "qmem/YMQMemInterface.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace qmem {

class CYMQMemTransportThreadProxy;

// The sink a proxy gives its real acceptor or connector: it carries the
// user's sink and forwards the real object's indications to its owner.
template <class Owner>
class CYMQMemAcceptorConnectorSinkThreadProxyT : public IYMQMemAcceptorConnectorSink {
 public:
  explicit CYMQMemAcceptorConnectorSinkThreadProxyT(Owner* owner) : m_pOwner(owner) {}
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) override {
    (void)origin;
    m_pOwner->OnRealIndication_n(result, transport);
  }
  IYMQMemAcceptorConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(IYMQMemAcceptorConnectorSink* sink) { m_pUserSink = sink; }

 private:
  IYMQMemAcceptorConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

// The library's types and hooks for the shared thread proxies.
struct CYMQMemProxyTraits : CYMProxyCarrierRules {
  using Transport = IYMQMemTransport;
  using TransportSink = IYMQMemTransportSink;
  using Acceptor = IYMQMemAcceptor;
  using Connector = IYMQMemConnector;
  using ConnectorSink = IYMQMemAcceptorConnectorSink;
  using Parameter = CYMQMemTransportParameter;
  using Addr = CYMShmAddr;
  using TransportProxy = CYMQMemTransportThreadProxy;
  template <class Owner>
  using SinkProxy = CYMQMemAcceptorConnectorSinkThreadProxyT<Owner>;
  static constexpr unsigned long kTypeDatagram = CYM_QMEM_TYPE_DATAGRAM;
  static constexpr unsigned long kOptTranType = CYM_QMEM_OPT_TRAN_TYPE;
  static constexpr unsigned long kOptLocalAddr = CYM_QMEM_OPT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = CYM_QMEM_OPT_PEER_ADDR;
  static constexpr unsigned long kOptFd = CYM_QMEM_OPT_FD;
  static constexpr unsigned long kOptRealTransport = CYM_QMEM_OPT_REAL_TRANSPORT;
  static int CreateServerWithThread(unsigned long type, IYMQMemAcceptor*& out, CYMThread* thread) {
    return CYMQMemManager::Instance()->CreateQMemServerWithThread(type, out, thread);
  }
  static int CreateClientWithThread(unsigned long type, IYMQMemConnector*& out, CYMThread* thread) {
    return CYMQMemManager::Instance()->CreateQMemClientWithThread(type, out, thread);
  }
  static void Indicate(IYMQMemAcceptorConnectorSink* sink, long result, IYMQMemTransport* transport,
                       IYMQMemAcceptorConnectorId* origin) {
    sink->OnShmConnectIndication(result, transport, origin);
  }
};

// Made on the reactor thread for a real transport there (one reference is
// taken on it); the maker then opens the real transport with this proxy as
// its sink. `type` is the carrier type of the owning proxy. Options 103
// (get), 104, 105, 107 and 112 are answered from values read at
// construction; the others run on the reactor thread (the caller waits).
class CYMQMemTransportThreadProxy : public CYMTransportThreadProxyT<CYMQMemProxyTraits> {
 public:
  using CYMTransportThreadProxyT::CYMTransportThreadProxyT;
  int GetShmPeerAddr(CYMShmAddr& peer) override { return ReadPeerAddr(peer); }
  int GetShmLocalAddr(CYMShmAddr& local) override { return ReadLocalAddr(local); }
};

class CYMQMemAcceptorThreadProxy : public CYMAcceptorThreadProxyT<CYMQMemProxyTraits> {
 public:
  using CYMAcceptorThreadProxyT::CYMAcceptorThreadProxyT;
};

class CYMQMemConnectorThreadProxy : public CYMConnectorThreadProxyT<CYMQMemProxyTraits> {
 public:
  using CYMConnectorThreadProxyT::CYMConnectorThreadProxyT;
};

}  // namespace qmem

// Instantiated in the library's source file.
extern template class CYMTransportThreadProxyT<qmem::CYMQMemProxyTraits>;
extern template class CYMAcceptorThreadProxyT<qmem::CYMQMemProxyTraits>;
extern template class CYMConnectorThreadProxyT<qmem::CYMQMemProxyTraits>;
