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

class CUXSCTPAcceptorThreadProxy;
class CUXSCTPConnectorThreadProxy;
using CUXSCTPAcceptorProxyBase = uxstacktp::CUXOriginProxyT<CUXSCTPAcceptorThreadProxy, IUXSCTPAcceptorConnectorSink,
                                                            IUXSCTPAcceptor, IUXSCTPTransport,
                                                            CUXSCTPTransportThreadProxy, false>;
using CUXSCTPConnectorProxyBase = uxstacktp::CUXOriginProxyT<CUXSCTPConnectorThreadProxy, IUXSCTPAcceptorConnectorSink,
                                                             IUXSCTPConnector, IUXSCTPTransport,
                                                             CUXSCTPTransportThreadProxy, true>;

class CUXSCTPAcceptorThreadProxy : public IUXSCTPAcceptor,
                                   public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                   public CUXSCTPAcceptorProxyBase {
 public:
  CUXSCTPAcceptorThreadProxy(CUXSCTPManagerImp* manager, CYMThread* reactor, CYMThread* user)
      : CUXSCTPAcceptorProxyBase(reactor, user), m_pManager(manager) {}
  ~CUXSCTPAcceptorThreadProxy() override = default;

  int IsConnector() override { return 0; }
  // Waits for the reactor: 0, CYM_ERROR_ALREADY_INITIALIZED when listening,
  // CYM_ERROR_INVALID_ARG for a null sink, else the real acceptor's answer.
  int StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address, unsigned short port) override;
  // Posted; 0 (also when not listening).
  int StopListen(long reason) override {
    Stop_u(reason);
    return CYM_OK;
  }

  void OnRealIndication_n(long result, IUXSCTPTransport* transport) {
    if (result == CYM_OK && transport) PostReport_n(m_dwNetGeneration, CYM_OK, transport, true);
  }

 protected:
  void OnReferenceDestory() override { Retire_u(); }

 private:
  friend CUXSCTPAcceptorProxyBase;
  void StopReal_n(long reason) {
    if (m_pReal) m_pReal->StopListen(reason);
  }
  CUXSCTPTransportThreadProxy* MakeSession_n(IUXSCTPTransport* transport) {
    return new (std::nothrow) CUXSCTPTransportThreadProxy(transport, m_pReactor, m_pUserThread);
  }
  void Report_u(IUXSCTPAcceptorConnectorSink* sink, long result, CUXSCTPTransportThreadProxy* transport) {
    sink->OnSCTPConnectIndication(result, transport, this);
  }

  struct CSinkProxy : IUXSCTPAcceptorConnectorSink {
    explicit CSinkProxy(CUXSCTPAcceptorThreadProxy* owner) : m_pOwner(owner) {}
    void OnSCTPConnectIndication(long result, IUXSCTPTransport* t, IUXSCTPAcceptorConnectorId*) override {
      m_pOwner->OnRealIndication_n(result, t);
    }
    CUXSCTPAcceptorThreadProxy* m_pOwner;
  } m_SinkProxy{this};

  CUXSCTPManagerImp* m_pManager;
};

class CUXSCTPConnectorThreadProxy : public IUXSCTPConnector,
                                    public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                                    public CUXSCTPConnectorProxyBase {
 public:
  CUXSCTPConnectorThreadProxy(CUXSCTPManagerImp* manager, CYMThread* reactor, CYMThread* user)
      : CUXSCTPConnectorProxyBase(reactor, user), m_pManager(manager) {}
  ~CUXSCTPConnectorThreadProxy() override = default;

  int IsConnector() override { return 1; }
  // Posted: 0, or the posting failure; CYM_ERROR_INVALID_ARG (and nothing
  // done) for a null sink. One indication per connect follows, failures
  // included.
  int AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer, unsigned short localPort,
                  unsigned short peerPort, CYMInetAddr* local) override;
  int CancelConnect() override { return Stop_u(0); }

  void OnRealIndication_n(long result, IUXSCTPTransport* transport) {
    PostReport_n(m_dwNetGeneration, result, transport, false);
  }

 protected:
  void OnReferenceDestory() override { Retire_u(); }

 private:
  friend CUXSCTPConnectorProxyBase;
  void StopReal_n(long /*reason*/) {
    if (m_pReal) m_pReal->CancelConnect();
  }
  CUXSCTPTransportThreadProxy* MakeSession_n(IUXSCTPTransport* transport) {
    return new (std::nothrow) CUXSCTPTransportThreadProxy(transport, m_pReactor, m_pUserThread);
  }
  void Report_u(IUXSCTPAcceptorConnectorSink* sink, long result, CUXSCTPTransportThreadProxy* transport) {
    sink->OnSCTPConnectIndication(result, transport, this);
  }

  struct CSinkProxy : IUXSCTPAcceptorConnectorSink {
    explicit CSinkProxy(CUXSCTPConnectorThreadProxy* owner) : m_pOwner(owner) {}
    void OnSCTPConnectIndication(long result, IUXSCTPTransport* t, IUXSCTPAcceptorConnectorId*) override {
      m_pOwner->OnRealIndication_n(result, t);
    }
    CUXSCTPConnectorThreadProxy* m_pOwner;
  } m_SinkProxy{this};

  CUXSCTPManagerImp* m_pManager;
  unsigned short m_wLocalPort = 0, m_wPeerPort = 0;  // user thread
};

}  // namespace uxsctp
