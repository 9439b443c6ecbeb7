// Thread proxies: stand-ins used on a framework thread of the caller's (the
// user thread) for acceptors, connectors and transports that live on the
// network thread. Every operation is carried to the network thread and every
// callback back to the user thread as an event; data crossing threads is
// duplicated. The logic is the shared one of moxbase/YMTransportThreadProxyT.h;
// where the framework's proxies are specified differently from the other
// carriers' the rule is named in CYMTransportProxyTraits.
//
// Life time. The count is the users' (factories, indications, AddReference);
// the last release stops the proxy at once - no callback follows - and
// retires it: the network thread drops the real object, then the proxy is
// deleted on the user thread behind every event already queued there.
// Release a thread's proxies before that thread is destroyed. OpenWithSink,
// StartListen, StopListen, AsycConnect and CancelConnect belong to the user
// thread and check it (CYMEnsureSingleThread::Ensure).
#pragma once

#include "YMTransportInterface.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace tlayer {

class CYMTransportThreadProxy;

// The sink a proxy gives its real acceptor or connector.
template <class Owner>
class CYMAcceptorConnectorSinkThreadProxyT : public CYMConnectorSinkThreadProxyBaseT<Owner, IYMAcceptorConnectorSink> {
 public:
  using CYMConnectorSinkThreadProxyBaseT<Owner, IYMAcceptorConnectorSink>::CYMConnectorSinkThreadProxyBaseT;
  void OnConnectIndication(long result, IYMTransport* transport, IYMAcceptorConnectorId*) override {
    this->Forward(result, transport);
  }
};

// The framework's types and hooks for the shared thread proxies, and the
// rules in which its proxies differ from the other carriers'.
struct CYMTransportProxyTraits : CYMProxyCarrierRules {
  using Transport = IYMTransport;
  using TransportSink = IYMTransportSink;
  using Acceptor = IYMAcceptor;
  using Connector = IYMConnector;
  using ConnectorSink = IYMAcceptorConnectorSink;
  using Parameter = CYMTransportParameter;
  using Addr = CYMInetAddr;
  using TransportProxy = CYMTransportThreadProxy;
  template <class Owner>
  using SinkProxy = CYMAcceptorConnectorSinkThreadProxyT<Owner>;
  static constexpr unsigned long kTypeDatagram = CYM_CONNECTION_UDP;
  static constexpr unsigned long kOptTranType = CYM_OPT_TRANSPORT_TRAN_TYPE;
  static constexpr unsigned long kOptLocalAddr = CYM_OPT_TRANSPORT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = CYM_OPT_TRANSPORT_PEER_ADDR;
  static constexpr unsigned long kOptFd = CYM_OPT_TRANSPORT_FD;

  // StopListen waits until the real acceptor has stopped, so that the
  // address is free again when it returns.
  static constexpr bool kStopListenWaits = true;
  // A transport that is not open answers a send with
  // CYM_ERROR_NOT_INITIALIZED, through a proxy as directly.
  static constexpr int kSendWhenStopped = CYM_ERROR_NOT_INITIALIZED;
  // A connect with a null sink is refused (CYM_ERROR_INVALID_ARG) and
  // reports nothing, as the real connector's.
  static constexpr bool kConnectWithNullSink = false;
  // The framework's users send and close at once (a reply, then
  // Disconnect): the bytes a send was told were taken still go out before
  // the close, for at most 30 s.
  static constexpr long kDisconnectLingerSeconds = 30;
  // While they go the socket is still open; a disconnected proxy answers
  // "not alive" itself.
  static constexpr unsigned long kOptAlive = CYM_OPT_TRANSPORT_TRAN_ALIVE;

  // The shape of the framework's calls.
  static void SetTaken(CYMTransportParameter* parameter, QWORD bytes) {
    if (parameter) parameter->m_qwSent = bytes;
  }
  static int StartListen(IYMAcceptor& real, IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                         CYMTimeValue* timeout) {
    return real.StartListen(sink, local, timeout);
  }
  static int StartConnect(IYMConnector& real, IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                          CYMTimeValue* timeout, CYMInetAddr* local) {
    return real.AsycConnect(sink, peer, timeout, local);
  }
  // The real objects come from the connection manager the proxy was made
  // with (the proxies' CreateReal_n); these serve a proxy made without one.
  static int CreateServerWithThread(unsigned long type, IYMAcceptor*& out, CYMThread* thread);
  static int CreateClientWithThread(unsigned long type, IYMConnector*& out, CYMThread* thread);
  static void Indicate(IYMAcceptorConnectorSink* sink, long result, IYMTransport* transport,
                       IYMAcceptorConnectorId* origin) {
    sink->OnConnectIndication(result, transport, origin);
  }
};

}  // namespace tlayer

// Instantiated in the library's source file.
extern template class CYMTransportThreadProxyT<tlayer::CYMTransportProxyTraits>;
extern template class CYMAcceptorThreadProxyBaseT<tlayer::CYMTransportProxyTraits>;
extern template class CYMConnectorThreadProxyBaseT<tlayer::CYMTransportProxyTraits>;

namespace tlayer {

// Made on the network thread for a real transport there; takes one
// reference on it. The maker then opens the real transport with this proxy
// as its sink. `mode` 1 (framework thread) and 2 (stack reactor) behave
// alike. Data that arrived before OpenWithSink is delivered, in order, right
// after it. SendData duplicates the chain, advances the caller's chain over
// all of it and gives 0 (CYM_ERROR_NOT_INITIALIZED once disconnected); a
// stream's unsent bytes wait on the network thread, a datagram goes out as
// it is. Disconnect sends what is still waiting before it closes (at most
// kDisconnectLingerSeconds). Options 103, 104, 105 and 107 are answered from
// values read at construction, the others on the network thread (the caller
// waits).
class CYMTransportThreadProxy : public CYMTransportThreadProxyT<CYMTransportProxyTraits> {
 public:
  CYMTransportThreadProxy(IYMTransport* real, CYMThread* networkThread, CYMThread* userThread, long mode = 1)
      : CYMTransportThreadProxyT(real, networkThread, userThread, CYM_CONNECTION_TCP), m_lMode(mode) {}
  long GetMode() const { return m_lMode; }

 private:
  long m_lMode;
};

// Acceptor proxy: StartListen and StopListen wait for the network thread;
// each indication carries a transport proxy bound to the user thread.
class CYMAcceptorThreadProxy : public CYMAcceptorThreadProxyBaseT<CYMTransportProxyTraits> {
 public:
  CYMAcceptorThreadProxy(IConnectionInterface* manager, unsigned long type, CYMThread* networkThread,
                         CYMThread* userThread)
      : CYMAcceptorThreadProxyBaseT(type, networkThread, userThread), m_pManager(manager) {}

  bool IsConnector() override { return false; }
  // CYM_ERROR_ALREADY_INITIALIZED when listening, CYM_ERROR_INVALID_ARG for a null sink, else the real
  // acceptor's result.
  int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout = nullptr) override {
    return StartListen_u(sink, local, timeout);
  }
  // Returns once the address is free again; always 0.
  int StopListen(long reason = 0) override { return StopListen_u(reason); }

 protected:
  int CreateReal_n(IYMAcceptor*& out) override {
    return m_pManager->CreateConnectionServerWithThread(GetType(), out, GetNetworkThread());
  }

 private:
  IConnectionInterface* m_pManager;
};

// Connector proxy: AsycConnect and CancelConnect are posted; one indication
// per connect, bound to the user thread.
class CYMConnectorThreadProxy : public CYMConnectorThreadProxyBaseT<CYMTransportProxyTraits> {
 public:
  CYMConnectorThreadProxy(IConnectionInterface* manager, unsigned long type, CYMThread* networkThread,
                          CYMThread* userThread)
      : CYMConnectorThreadProxyBaseT(type, networkThread, userThread), m_pManager(manager) {}

  bool IsConnector() override { return true; }
  // 0, CYM_ERROR_INVALID_ARG for a null sink (no indication follows), or the posting failure.
  int AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout = nullptr,
                  CYMInetAddr* local = nullptr) override {
    return AsycConnect_u(sink, peer, timeout, local);
  }
  int CancelConnect() override { return CancelConnect_u(); }

 protected:
  int CreateReal_n(IYMConnector*& out) override {
    return m_pManager->CreateConnectionClientWithThread(GetType(), out, GetNetworkThread());
  }

 private:
  IConnectionInterface* m_pManager;
};

}  // namespace tlayer
