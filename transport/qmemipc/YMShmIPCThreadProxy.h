// Thread proxies of the shared-memory IPC library, used on the caller's
// framework thread (the user thread) for acceptors, connectors and
// transports of the network thread. Only StartListen waits for the network
// thread; everything else is posted. Data is duplicated in both directions,
// and no callback reaches a user after it stopped (StopListen,
// CancelConnect, Disconnect) or released the object. The logic is the
// shared one of moxbase/YMTransportThreadProxyT.h; where this library's
// proxies are specified differently the rule is overridden in the traits.
#pragma once

#include "moxbase/YMTransportThreadProxyT.h"
#include "qmemipc/YMShmIPCInterface.h"

namespace qmemipc {

class CYMShmIPCManagerImp;
class CYMShmIPCTransportThreadProxy;

// The sink a proxy gives its real acceptor or connector.
template <class Owner>
class CYMShmIPCAcceptorConnectorSinkThreadProxyT : public IYMShmIPCAcceptorConnectorSink {
 public:
  explicit CYMShmIPCAcceptorConnectorSinkThreadProxyT(Owner* owner) : m_pOwner(owner) {}
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                 IYMShmIPCAcceptorConnectorId* origin) override {
    (void)origin;
    m_pOwner->OnRealIndication_n(result, transport);
  }
  IYMShmIPCAcceptorConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(IYMShmIPCAcceptorConnectorSink* sink) { m_pUserSink = sink; }

 private:
  IYMShmIPCAcceptorConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

// The library's types and hooks for the shared thread proxies, and the
// rules in which its proxies differ from the other carriers'.
struct CYMShmIPCProxyTraits : CYMProxyCarrierRules {
  using Transport = IYMShmIPCTransport;
  using TransportSink = IYMShmIPCTransportSink;
  using Acceptor = IYMShmIPCAcceptor;
  using Connector = IYMShmIPCConnector;
  using ConnectorSink = IYMShmIPCAcceptorConnectorSink;
  using Parameter = CYMShmIPCTransportParameter;
  using Addr = CYMShmIPCAddr;
  using TransportProxy = CYMShmIPCTransportThreadProxy;
  template <class Owner>
  using SinkProxy = CYMShmIPCAcceptorConnectorSinkThreadProxyT<Owner>;
  // One carrier: every link is a stream of segments.
  static constexpr unsigned long kTypeDatagram = 0;

  // A connect with a null sink does nothing.
  static constexpr bool kConnectWithNullSink = false;
  // The transport of a late indication is disconnected with reason 0.
  static constexpr long kStaleTransportReason = 0;
  // Every send goes through the pending chain; an empty one gives
  // CYM_ERROR_FAILURE.
  static constexpr bool kEmptySendFails = true;
  // OnSend is also forwarded when the retry's SendData gave any non-zero
  // result.
  static constexpr bool kOnSendAfterFailedRetry = true;
  // A receive's parameter is always null for the user.
  static constexpr bool kPassReceiveParameter = false;
  // The real transport is disconnected with reason 0 when the peer left.
  static constexpr bool kDisconnectWithPeerReason = false;
  // The transport interface has no options: the addresses come from its
  // address getters.
  static constexpr bool kHasOptions = false;
  static void ReadAddresses(IYMShmIPCTransport& real, CYMShmIPCAddr& local, CYMShmIPCAddr& peer) {
    real.GetShmIPCPeerAddr(peer);
    real.GetShmIPCLocalAddr(local);
  }

  // The real objects come from the library's manager on the network thread.
  static int CreateServerWithThread(unsigned long type, IYMShmIPCAcceptor*& out, CYMThread* thread) {
    (void)type;
    (void)thread;
    CYMAutoPtr<IYMShmIPCAcceptor> made;
    int rv = CYMShmIPCManager::Instance()->CreateShmIPCServer(made);
    out = made.Detach();
    return rv;
  }
  static int CreateClientWithThread(unsigned long type, IYMShmIPCConnector*& out, CYMThread* thread) {
    (void)type;
    (void)thread;
    CYMAutoPtr<IYMShmIPCConnector> made;
    int rv = CYMShmIPCManager::Instance()->CreateShmIPCClient(made);
    out = made.Detach();
    return rv;
  }
  static void Indicate(IYMShmIPCAcceptorConnectorSink* sink, long result, IYMShmIPCTransport* transport,
                       IYMShmIPCAcceptorConnectorId* origin) {
    sink->OnShmIPCConnectIndication(result, transport, origin);
  }
};

// Made on the network thread for a real transport there (one reference is
// taken on it); the maker then opens the real transport with this proxy as
// its sink. A send is duplicated, posted and fully taken (0); what the
// segment cannot take yet waits in a pending chain on the network thread.
// An empty send gives CYM_ERROR_FAILURE.
class CYMShmIPCTransportThreadProxy : public CYMTransportThreadProxyT<CYMShmIPCProxyTraits> {
 public:
  using CYMTransportThreadProxyT::CYMTransportThreadProxyT;
  using CYMTransportThreadProxyT::SendData;
  // CYM_ERROR_FAILURE for null bytes or length 0; otherwise the bytes are
  // wrapped and sent as a chain.
  int SendData(const char* data, unsigned long length, CYMShmIPCTransportParameter* parameter = nullptr) override {
    if (parameter) parameter->m_qwBytes = 0;
    if (!data || length == 0) return CYM_ERROR_FAILURE;
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
    return SendData(block, parameter);
  }
  int GetShmIPCPeerAddr(CYMShmIPCAddr& peer) override { return ReadPeerAddr(peer); }
  int GetShmIPCLocalAddr(CYMShmIPCAddr& local) override { return ReadLocalAddr(local); }
};

// Made by the library's manager (its one instance makes the real objects).
class CYMShmIPCAcceptorThreadProxy : public CYMAcceptorThreadProxyT<CYMShmIPCProxyTraits> {
 public:
  CYMShmIPCAcceptorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread, CYMThread* userThread)
      : CYMAcceptorThreadProxyT(0, networkThread, userThread) {
    (void)manager;
  }
};

class CYMShmIPCConnectorThreadProxy : public CYMConnectorThreadProxyT<CYMShmIPCProxyTraits> {
 public:
  CYMShmIPCConnectorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread, CYMThread* userThread)
      : CYMConnectorThreadProxyT(0, networkThread, userThread) {
    (void)manager;
  }
};

}  // namespace qmemipc

// Instantiated in the library's source file.
extern template class CYMTransportThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
extern template class CYMAcceptorThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
extern template class CYMConnectorThreadProxyT<qmemipc::CYMShmIPCProxyTraits>;
