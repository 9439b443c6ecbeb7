// Thread proxies of TLS over the stack: the acceptor, connector and session
// stand-ins a caller off the reactor thread gets. Only StartListen waits
// for the reactor; everything else is posted. Callbacks come back to the
// caller's thread, data crossing threads is duplicated, and no callback
// reaches a user after StopListen, StopConnect, Disconnect or the last
// release.
#pragma once

#include <deque>

#include "UXSSLAcceptorConnector.h"
#include "uxstack/UXSessionProxyT.h"

namespace uxssl {

class CUXSSLTransportThreadProxy
    : public IUXSSLTransport,
      public IUXSSLTransportSink,
      public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
      public uxstacktp::CUXSessionProxyT<CUXSSLTransportThreadProxy, IUXSSLTransportSink> {
 public:
  // Reactor thread: takes a reference on `real` and becomes its sink.
  CUXSSLTransportThreadProxy(CUXSSLTransport* real, moxbase::CYMThread* reactor, moxbase::CYMThread* user);
  ~CUXSSLTransportThreadProxy() override;

  // User thread. Data that arrived before OpenWithSink follows it (after the call).
  int OpenWithSink(IUXSSLTransportSink* sink) override { return Open_u(sink); }
  // Duplicated and posted: CYM_OK, the chain advanced over all of it (an
  // empty one too); CYM_ERROR_PARTIAL_DATA nothing taken while the queue is
  // full (OnSSLDataSend once half of it has gone); CYM_ERROR_NOT_INITIALIZED
  // once disconnected.
  int SendSSLData(const char* data, size_t length, CPSTransportParameter* parameter = nullptr) override;
  int SendSSLData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) override;
  int Disconnect(long reason) override { return Disconnect_u(reason); }
  // 104 and 105 from values read when made (0); others run on the reactor
  // thread (the caller waits).
  int SetOption(unsigned long code, void* value) override;
  int GetOption(unsigned long code, void* value) override;
  int GetTransportHandle() const override { return IsStopped() ? -1 : m_iHandle; }
  void* GetSSL() override { return m_pSSL; }

  // The real session's callbacks, reactor thread.
  void OnSSLDataReceive(CYMMessageBlock& data, IUXSSLTransport* transport) override;
  void OnSSLDisconnect(long reason, IUXSSLTransport* transport) override;
  void OnSSLDataSend(IUXSSLTransport* transport) override;

 protected:
  void OnReferenceDestory() override;

 private:
  friend class uxstacktp::CUXSessionProxyT<CUXSSLTransportThreadProxy, IUXSSLTransportSink>;
  void DeliverReceive_u(CYMMessageBlock& data) { m_pUserSink->OnSSLDataReceive(data, this); }
  void DeliverSend_u() { m_pUserSink->OnSSLDataSend(this); }
  void DeliverDisconnect_u(IUXSSLTransportSink* sink, long reason) { sink->OnSSLDisconnect(reason, this); }
  void Flush_n();
  void Close_n(long reason);

  void* m_pSSL;
  int m_iHandle;
  CYMInetAddr m_LocalAddr, m_PeerAddr;

  // Reactor thread.
  CYMAutoPtr<CUXSSLTransport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
};

// What the acceptor and the connector proxy share over the stack's common
// part: the settings they hand to the real object, the sink they give it,
// the session proxies they make and the user's report. An acceptor drops a
// session it has no memory to make a proxy for; a connector (kConnector)
// reports CYM_ERROR_OUT_OF_MEMORY.
template <class Derived, class Interface, class Real, bool kConnector>
class CUXSSLOriginProxyT
    : public CUXSSLSettingsT<Interface>,
      public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
      public uxstacktp::CUXOriginProxyT<Derived, IUXSSLConnectionSink, Real, IUXSSLTransport,
                                        CUXSSLTransportThreadProxy, kConnector> {
  using OriginBase = uxstacktp::CUXOriginProxyT<Derived, IUXSSLConnectionSink, Real, IUXSSLTransport,
                                                CUXSSLTransportThreadProxy, kConnector>;

 public:
  CUXSSLOriginProxyT(moxbase::CYMThread* reactor, moxbase::CYMThread* user) : OriginBase(reactor, user) {}

  // Reactor thread: the real object's report.
  void OnRealConnected_n(long result, IUXSSLTransport* session) {
    this->PostReport_n(this->m_dwNetGeneration, result, session, !kConnector);
  }

 protected:
  void OnReferenceDestory() override { this->Retire_u(); }

  struct CSinkProxy : IUXSSLConnectionSink {
    explicit CSinkProxy(CUXSSLOriginProxyT* owner) : m_pOwner(owner) {}
    void OnSSLConnected(long result, IUXSSLTransport* t) override { m_pOwner->OnRealConnected_n(result, t); }
    CUXSSLOriginProxyT* m_pOwner;
  } m_SinkProxy{this};

 private:
  friend OriginBase;
  void StopReal_n(long reason) {
    if (!this->m_pReal) return;
    if constexpr (kConnector) {
      this->m_pReal->StopConnect(reason);
    } else {
      this->m_pReal->StopListen(reason);
    }
  }
  CUXSSLTransportThreadProxy* MakeSession_n(IUXSSLTransport* session) {
    return new (std::nothrow)
        CUXSSLTransportThreadProxy(static_cast<CUXSSLTransport*>(session), this->m_pReactor, this->m_pUserThread);
  }
  void Report_u(IUXSSLConnectionSink* sink, long result, CUXSSLTransportThreadProxy* session) {
    sink->OnSSLConnected(result, session);
  }
};

class CUXSSLAcceptorThreadProxy
    : public CUXSSLOriginProxyT<CUXSSLAcceptorThreadProxy, IUXSSLAcceptor, CUXSSLAcceptor, false> {
 public:
  using CUXSSLOriginProxyT::CUXSSLOriginProxyT;

  // Hands the stored settings to a new real acceptor. Waits for the reactor:
  // 0, CYM_ERROR_ALREADY_INITIALIZED when listening, CYM_ERROR_INVALID_ARG
  // for a null sink, else the real acceptor's answer.
  int StartListen(IUXSSLConnectionSink* sink, const CYMInetAddr& address, unsigned long type,
                  CYMTimeValue* handshakeTimeout = nullptr) override;
  int StopListen(long reason) override {
    Stop_u(reason);
    return CYM_OK;
  }
};

class CUXSSLConnectorThreadProxy
    : public CUXSSLOriginProxyT<CUXSSLConnectorThreadProxy, IUXSSLConnector, CUXSSLConnector, true> {
 public:
  using CUXSSLOriginProxyT::CUXSSLOriginProxyT;

  // Posted: 0, CYM_ERROR_INVALID_ARG for a null sink, or the posting
  // failure. One report follows, a failed start of the real connector
  // included.
  int StartConnect(IUXSSLConnectionSink* sink, const CYMInetAddr& peer, unsigned long type,
                   CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) override;
  int StopConnect(long reason) override { return Stop_u(reason); }
};

}  // namespace uxssl
