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

class CUXSCTPAcceptorThreadProxy : public IUXSCTPAcceptor,
                                   public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  using TransportProxy = CUXSCTPTransportThreadProxy;
  CUXSCTPAcceptorThreadProxy(CUXSCTPManagerImp* manager, CYMThread* reactor, CYMThread* user)
      : m_pManager(manager), m_pReactor(reactor), m_pUserThread(user) {}
  ~CUXSCTPAcceptorThreadProxy() override = default;

  int IsConnector() override { return 0; }
  // Waits for the reactor: 0, CYM_ERROR_ALREADY_INITIALIZED when listening,
  // CYM_ERROR_INVALID_ARG for a null sink, else the real acceptor's answer.
  int StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address, unsigned short port) override;
  // Posted; 0 (also when not listening).
  int StopListen(long reason) override;

  void OnRealIndication_n(long result, IUXSCTPTransport* transport);
  int OnIndication_u(DWORD generation, long result, CUXSCTPTransportThreadProxy* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  struct CSinkProxy : IUXSCTPAcceptorConnectorSink {
    explicit CSinkProxy(CUXSCTPAcceptorThreadProxy* owner) : m_pOwner(owner) {}
    void OnSCTPConnectIndication(long result, IUXSCTPTransport* t, IUXSCTPAcceptorConnectorId*) override {
      m_pOwner->OnRealIndication_n(result, t);
    }
    CUXSCTPAcceptorThreadProxy* m_pOwner;
  } m_SinkProxy{this};

  CUXSCTPManagerImp* m_pManager;
  CYMThread* m_pReactor;
  CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;
  IUXSCTPAcceptorConnectorSink* m_pUserSink = nullptr;  // user thread
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;           // reactor thread
  CYMAutoPtr<IUXSCTPAcceptor> m_pReal;  // reactor thread
};

class CUXSCTPConnectorThreadProxy : public IUXSCTPConnector,
                                    public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  using TransportProxy = CUXSCTPTransportThreadProxy;
  CUXSCTPConnectorThreadProxy(CUXSCTPManagerImp* manager, CYMThread* reactor, CYMThread* user)
      : m_pManager(manager), m_pReactor(reactor), m_pUserThread(user) {}
  ~CUXSCTPConnectorThreadProxy() override = default;

  int IsConnector() override { return 1; }
  // Posted: 0, or the posting failure; CYM_ERROR_INVALID_ARG (and nothing
  // done) for a null sink. One indication per connect follows, failures
  // included.
  int AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer, unsigned short localPort,
                  unsigned short peerPort, CYMInetAddr* local) override;
  int CancelConnect() override;

  void OnRealIndication_n(long result, IUXSCTPTransport* transport);
  int OnIndication_u(DWORD generation, long result, CUXSCTPTransportThreadProxy* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  void PostIndication_n(DWORD generation, long result, IUXSCTPTransport* transport);

  struct CSinkProxy : IUXSCTPAcceptorConnectorSink {
    explicit CSinkProxy(CUXSCTPConnectorThreadProxy* owner) : m_pOwner(owner) {}
    void OnSCTPConnectIndication(long result, IUXSCTPTransport* t, IUXSCTPAcceptorConnectorId*) override {
      m_pOwner->OnRealIndication_n(result, t);
    }
    CUXSCTPConnectorThreadProxy* m_pOwner;
  } m_SinkProxy{this};

  CUXSCTPManagerImp* m_pManager;
  CYMThread* m_pReactor;
  CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;
  IUXSCTPAcceptorConnectorSink* m_pUserSink = nullptr;  // user thread
  unsigned short m_wLocalPort = 0, m_wPeerPort = 0;
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;            // reactor thread
  CYMAutoPtr<IUXSCTPConnector> m_pReal;  // reactor thread
};

}  // namespace uxsctp
