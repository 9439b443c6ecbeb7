// Thread proxies: stand-ins used on a framework thread of the caller's (the
// user thread) for the acceptor, connector and association transport that
// live on the stack's reactor thread. Calls are carried to the reactor as
// events (the acceptor's StartListen waits for its answer; every other call
// is posted); callbacks come back to the user thread as events; data is
// duplicated both ways. No callback reaches a user after StopListen,
// CancelConnect, Disconnect or the last release.
#pragma once

#include <deque>

#include "UXSCTPManager.h"
#include "moxbase/YMTransportThreadProxyT.h"
#include "uxstack/UXSessionProxyT.h"

namespace uxsctp {

class CUXSCTPTransportThreadProxy
    : public IUXSCTPTransport,
      public IUXSCTPTransportSink,
      public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
      public uxstacktp::CUXSessionProxyT<CUXSCTPTransportThreadProxy, IUXSCTPTransportSink> {
 public:
  // Reactor thread: takes a reference on `real` and becomes its sink.
  CUXSCTPTransportThreadProxy(IUXSCTPTransport* real, CYMThread* reactor, CYMThread* user);
  ~CUXSCTPTransportThreadProxy() override;

  // User thread. What arrived before OpenWithSink follows it (after the
  // call, in order, message by message). CYM_ERROR_INVALID_ARG for a null sink.
  int OpenWithSink(IUXSCTPTransportSink* sink) override { return Open_u(sink); }
  IUXSCTPTransportSink* GetSink() override { return m_pUserSink; }
  // One message of 1 to 65535 bytes (else CYM_ERROR_FAILURE), duplicated and
  // posted: 0, the chain advanced over it; CYM_ERROR_PARTIAL_DATA nothing
  // taken while the queue is full; CYM_ERROR_NOT_INITIALIZED once disconnected.
  int SendData(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter = nullptr) override;
  int SendData(const char* data, unsigned long length, CUXSCTPTransportParameter* parameter = nullptr) override;
  // Run on the reactor thread (the caller waits); CYM_ERROR_FAILURE without a real transport.
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override { return Disconnect_u(reason); }

  // The real transport's callbacks, reactor thread.
  void OnReceive(CYMMessageBlock& data, IUXSCTPTransport* transport, CUXSCTPTransportParameter* parameter) override;
  void OnSend(IUXSCTPTransport* transport, CUXSCTPTransportParameter* parameter) override;
  void OnDisconnect(long reason, IUXSCTPTransport* transport) override;

 protected:
  void OnReferenceDestory() override;

 private:
  friend class uxstacktp::CUXSessionProxyT<CUXSCTPTransportThreadProxy, IUXSCTPTransportSink>;
  void DeliverReceive_u(CYMMessageBlock& data) { m_pUserSink->OnReceive(data, this, nullptr); }
  void DeliverSend_u() { m_pUserSink->OnSend(this, nullptr); }
  void DeliverDisconnect_u(IUXSCTPTransportSink* sink, long reason) { sink->OnDisconnect(reason, this); }
  void Flush_n();
  void Close_n(long reason);
  void Retire_n();

  // Reactor thread.
  CYMAutoPtr<IUXSCTPTransport> m_pReal;
  std::deque<CYMMessageBlock*> m_Pending;
  bool m_bAwaitingOnSend = false;
  bool m_bFlushing = false;
};

// What the acceptor and the connector proxy share over the stack's common
// part: the sink they give the real object, the session proxies they make
// and the user's indication. An acceptor reports only the associations it
// got; a connector (kConnector) every outcome of a connect.
template <class Derived, class Interface, class Real, bool kConnector>
class CUXSCTPOriginProxyT
    : public Interface,
      public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
      public uxstacktp::CUXOriginProxyT<Derived, IUXSCTPAcceptorConnectorSink, Real, IUXSCTPTransport,
                                        CUXSCTPTransportThreadProxy, kConnector> {
  using OriginBase = uxstacktp::CUXOriginProxyT<Derived, IUXSCTPAcceptorConnectorSink, Real, IUXSCTPTransport,
                                                CUXSCTPTransportThreadProxy, kConnector>;

 public:
  CUXSCTPOriginProxyT(CUXSCTPManagerImp* manager, CYMThread* reactor, CYMThread* user)
      : OriginBase(reactor, user), m_pManager(manager) {}

  int IsConnector() override { return kConnector ? 1 : 0; }

  // Reactor thread: the real object's indication.
  void OnRealIndication_n(long result, IUXSCTPTransport* transport) {
    if (kConnector || (result == CYM_OK && transport))
      this->PostReport_n(this->m_dwNetGeneration, result, transport, !kConnector);
  }

 protected:
  void OnReferenceDestory() override { this->Retire_u(); }

  struct CSinkProxy : IUXSCTPAcceptorConnectorSink {
    explicit CSinkProxy(CUXSCTPOriginProxyT* owner) : m_pOwner(owner) {}
    void OnSCTPConnectIndication(long result, IUXSCTPTransport* t, IUXSCTPAcceptorConnectorId*) override {
      m_pOwner->OnRealIndication_n(result, t);
    }
    CUXSCTPOriginProxyT* m_pOwner;
  } m_SinkProxy{this};

  CUXSCTPManagerImp* m_pManager;

 private:
  friend OriginBase;
  void StopReal_n(long reason) {
    if (!this->m_pReal) return;
    if constexpr (kConnector) {
      (void)reason;
      this->m_pReal->CancelConnect();
    } else {
      this->m_pReal->StopListen(reason);
    }
  }
  CUXSCTPTransportThreadProxy* MakeSession_n(IUXSCTPTransport* transport) {
    return new (std::nothrow) CUXSCTPTransportThreadProxy(transport, this->m_pReactor, this->m_pUserThread);
  }
  void Report_u(IUXSCTPAcceptorConnectorSink* sink, long result, CUXSCTPTransportThreadProxy* transport) {
    sink->OnSCTPConnectIndication(result, transport, this);
  }
};

class CUXSCTPAcceptorThreadProxy
    : public CUXSCTPOriginProxyT<CUXSCTPAcceptorThreadProxy, IUXSCTPAcceptor, IUXSCTPAcceptor, false> {
 public:
  using CUXSCTPOriginProxyT::CUXSCTPOriginProxyT;

  // Waits for the reactor: 0, CYM_ERROR_ALREADY_INITIALIZED when listening,
  // CYM_ERROR_INVALID_ARG for a null sink, else the real acceptor's answer.
  int StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address, unsigned short port) override;
  // Posted; 0 (also when not listening).
  int StopListen(long reason) override {
    Stop_u(reason);
    return CYM_OK;
  }
};

class CUXSCTPConnectorThreadProxy
    : public CUXSCTPOriginProxyT<CUXSCTPConnectorThreadProxy, IUXSCTPConnector, IUXSCTPConnector, true> {
 public:
  using CUXSCTPOriginProxyT::CUXSCTPOriginProxyT;

  // Posted: 0, or the posting failure; CYM_ERROR_INVALID_ARG (and nothing
  // done) for a null sink. One indication per connect follows, failures
  // included.
  int AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer, unsigned short localPort,
                  unsigned short peerPort, CYMInetAddr* local) override;
  int CancelConnect() override { return Stop_u(0); }

 private:
  unsigned short m_wLocalPort = 0, m_wPeerPort = 0;  // user thread
};

}  // namespace uxsctp
