/*
 * Carries TLS endpoints and sessions across two threads by giving the real objects and the user's
 * sinks the one shape that the shared proxy templates drive. A start on the user thread reaches a
 * network-side adapter, which makes the real acceptor or connector, applies the stored settings
 * and starts it. Results come back through Report, which wraps the real session so that the
 * template can put a session proxy around it. On the user thread the proxies turn the template's
 * callbacks back into the TLS sink calls. Settings must be stored before the start, because the
 * adapters read them only then.
 */
#include "SSLVTCPThreadProxy.h"

#include <new>

#include "SSLVTCPAcceptorConnector.h"

// These match the extern template declarations in the header. Units that include it do not
// instantiate the templates themselves, so without these lines their members would be missing at
// link time.
template class CYMTransportThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;
template class CYMAcceptorThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;
template class CYMConnectorThreadProxyT<sslvtcp::CSSLVTCPProxyTraits>;

namespace sslvtcp {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_OK;
using moxbase::CYMMutexThread;
using moxbase::CYMReferenceControlT;

namespace {

// ------------------------------------------- network-side adapters

// A real TLS session in the template's shape; the session's callbacks go to
// the proxy that opened it.
class CRealSession : public proxyshape::ITransport,
                     public sslkit::IYMSSLTransportSink,
                     public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit CRealSession(sslkit::IYMSSLTransport* real) : m_pReal(real) {}
  ~CRealSession() override {
    // Reached with a session only if neither Disconnect nor OnSSLDisconnect has emptied m_pReal,
    // for instance when nobody kept the wrapper that Report made.
    if (m_pReal) m_pReal->Disconnect(0);
  }

  int OpenWithSink(proxyshape::ITransportSink* sink) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (!m_pReal) return CYM_ERROR_NOT_INITIALIZED;
    // Set before the call below, because a real session that already holds data delivers it from
    // inside its OpenWithSink and would otherwise find no sink here.
    m_pSink = sink;
    return m_pReal->OpenWithSink(this);
  }
  proxyshape::ITransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, proxyshape::Parameter*) override {
    // The template's parameter is not filled in; the return value alone tells whether the chain
    // was taken.
    return m_pReal ? m_pReal->SendSSLData(data) : CYM_ERROR_NOT_INITIALIZED;
  }
  int SetOption(unsigned long option, void* value) override {
    return m_pReal ? m_pReal->SetOption(option, value) : CYM_ERROR_FAILURE;
  }
  int GetOption(unsigned long option, void* value) override {
    return m_pReal ? m_pReal->GetOption(option, value) : CYM_ERROR_FAILURE;
  }
  int Disconnect(long reason) override {
    // The sink goes first, so nothing that happens during the close is reported to it. The session
    // is moved to a local before its Disconnect, so a nested or second call finds none and just
    // returns CYM_OK.
    m_pSink = nullptr;
    CYMAutoPtr<sslkit::IYMSSLTransport> real(std::move(m_pReal));
    if (real) real->Disconnect(reason);
    return CYM_OK;
  }
  int GetTransportHandle() const override { return m_pReal ? m_pReal->GetTransportHandle() : -1; }
  void* GetSSL() { return m_pReal ? m_pReal->GetSSL() : nullptr; }

  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) override {
    // The block may lie over the session's read buffer, which the next read overwrites, so the
    // receiver has to copy what it keeps beyond this call.
    if (m_pSink) m_pSink->OnReceive(data, this, nullptr);
  }
  void OnSSLDataSend(sslkit::IYMSSLTransport*) override {
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) override {
    // The sink may drop the last reference to this wrapper in its callback. Members are cleared
    // before the call, so a Disconnect made from inside it has nothing left to close.
    CYMAutoPtr<CRealSession> hold(this);
    proxyshape::ITransportSink* sink = m_pSink;
    m_pSink = nullptr;
    m_pReal.Reset();
    if (sink) sink->OnDisconnect(reason, this);
  }

 private:
  CYMAutoPtr<sslkit::IYMSSLTransport> m_pReal;
  proxyshape::ITransportSink* m_pSink = nullptr;
};

const CSSLVTCPProxySettings* SettingsOf(proxyshape::IConnectorSink* sink) {
  // The sink's static type knows nothing of settings. The cast crosses over to the second base of
  // the endpoint proxy's sink and gives null for a sink without that base, which ApplySettings
  // turns into CYM_ERROR_FAILURE.
  auto* source = dynamic_cast<ISSLVTCPSettingsSource*>(sink);
  return source ? source->GetSettings() : nullptr;
}

// Hands what the user set on the proxy to the real object: key and certificate
// (either rejected: CYM_ERROR_FAILURE), then the trust anchors and, when the
// user set them, the verify values.
template <class Real>
int ApplySettings(Real& real, const CSSLVTCPProxySettings* settings) {
  if (!settings) return CYM_ERROR_FAILURE;
  if (real.PrivateKey(settings->m_PrivateKey) != CYM_OK) return CYM_ERROR_FAILURE;
  if (real.Certificate(settings->m_Certificate) != CYM_OK) return CYM_ERROR_FAILURE;
  // Locations are loaded only when some were set; a load that fails stops the start, just as a
  // rejected key does.
  if (!settings->m_VerifyLocations.empty() && real.LoadVerifyLocations(settings->m_VerifyLocations) != CYM_OK)
    return CYM_ERROR_FAILURE;
  if (settings->m_bVerifyPeerSet)
    real.SetVerifyPeer(settings->m_iFailIfNoPeerCert, settings->m_iClientOnce, settings->m_iDepth);
  return CYM_OK;
}

// Reports a real connection to the proxy's sink in the template's shape.
void Report(proxyshape::IConnectorSink* sink, long result, sslkit::IYMSSLTransport* session,
            proxyshape::IOrigin* origin) {
  if (!sink) return;
  if (result != CYM_OK || !session) {
    // A null session never passes as success: result CYM_OK without a session goes out as
    // CYM_ERROR_FAILURE, while a real error code is passed on unchanged.
    sink->OnConnectIndication(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  CYMAutoPtr<CRealSession> wrapped(new (std::nothrow) CRealSession(session));
  if (!wrapped) {
    // Without a wrapper nobody could ever close this session, so it is closed here before the
    // failure is reported.
    session->Disconnect(0);
    sink->OnConnectIndication(moxbase::CYM_ERROR_OUT_OF_MEMORY, nullptr, origin);
    return;
  }
  // The local reference ends with this function. A receiver that wants the session must take its
  // own reference during the call, or the wrapper's destructor disconnects it.
  sink->OnConnectIndication(CYM_OK, wrapped.Get(), origin);
}

// Keeps m_pSink for as long as it listens, since one listener reports many sessions; the connector
// below gives its sink up after one report.
class CRealAcceptor : public proxyshape::IAcceptor,
                      public sslkit::IYMSSLConnectionSink,
                      public CYMReferenceControlT<CYMMutexThread> {
 public:
  ~CRealAcceptor() override { StopListen(0); }
  int IsConnector() override { return 0; }
  int StartListen(proxyshape::IConnectorSink* sink, const CYMInetAddr& local) override {
    CYMAutoPtr<CSSLVTCPAcceptor> real(new (std::nothrow) CSSLVTCPAcceptor());
    if (!real) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    int rv = ApplySettings(*real, SettingsOf(sink));
    if (rv != CYM_OK) return rv;
    // Set before the real start so that an indication has a receiver from the beginning, and taken
    // back if the start fails. m_pReal is filled only on success, so a failed start leaves nothing
    // to stop.
    m_pSink = sink;
    // The handshake time-out is the acceptor's default.
    rv = real->StartListen(this, local, nullptr);
    if (rv != CYM_OK) {
      m_pSink = nullptr;
      return rv;
    }
    m_pReal = real;
    return CYM_OK;
  }
  int StopListen(long reason) override {
    // With the sink cleared first, Report drops whatever still arrives while the real acceptor
    // stops.
    m_pSink = nullptr;
    CYMAutoPtr<CSSLVTCPAcceptor> real(std::move(m_pReal));
    if (real) real->StopListen(reason);
    return CYM_OK;
  }
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* session) override {
    // A failed handshake reaches the user too, with no transport.
    Report(m_pSink, result, session, this);
  }

 private:
  CYMAutoPtr<CSSLVTCPAcceptor> m_pReal;
  proxyshape::IConnectorSink* m_pSink = nullptr;
};

// Runs one connect at a time. Every outcome passes through Finish, which gives up the sink before
// it reports, so a late second result finds nobody to tell.
class CRealConnector : public proxyshape::IConnector,
                       public sslkit::IYMSSLConnectionSink,
                       public CYMReferenceControlT<CYMMutexThread> {
 public:
  ~CRealConnector() override { CancelConnect(); }
  int IsConnector() override { return 1; }
  // A start that fails here is reported like a failed connect, so the
  // user never waits without end.
  void AsycConnect(proxyshape::IConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout,
                   CYMInetAddr* local) override {
    // A new connect drops an attempt still under way, and the earlier sink hears nothing of it.
    CancelConnect();
    m_pSink = sink;
    CYMAutoPtr<CSSLVTCPConnector> real(new (std::nothrow) CSSLVTCPConnector());
    int rv = real ? ApplySettings(*real, SettingsOf(sink)) : moxbase::CYM_ERROR_OUT_OF_MEMORY;
    if (rv == CYM_OK) {
      // Stored before the start so that a CancelConnect made while StartConnect runs can find the
      // connector and stop it.
      m_pReal = real;
      rv = real->StartConnect(this, peer, timeout, local);
    }
    if (rv != CYM_OK) {
      m_pReal.Reset();
      // If OnSSLConnected already reported during the start, m_pSink is null by now and this
      // second report goes nowhere.
      Finish(rv, nullptr);
    }
  }
  void CancelConnect() override {
    m_pSink = nullptr;
    CYMAutoPtr<CSSLVTCPConnector> real(std::move(m_pReal));
    if (real) real->StopConnect(0);
  }
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* session) override {
    // The sink may release the connector in its callback, while Finish is still running.
    CYMAutoPtr<CRealConnector> hold(this);
    Finish(result, session);
  }

 private:
  void Finish(long result, sslkit::IYMSSLTransport* session) {
    proxyshape::IConnectorSink* sink = m_pSink;
    m_pSink = nullptr;  // one report per connect
    Report(sink, result, session, this);
  }

  CYMAutoPtr<CSSLVTCPConnector> m_pReal;
  proxyshape::IConnectorSink* m_pSink = nullptr;
};

}  // namespace

int CSSLVTCPProxyTraits::CreateServerWithThread(unsigned long, proxyshape::IAcceptor*& out, moxbase::CYMThread*) {
  out = new (std::nothrow) CRealAcceptor();
  if (!out) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
  // This reference belongs to the caller, who has to release it.
  out->AddReference();
  return CYM_OK;
}

int CSSLVTCPProxyTraits::CreateClientWithThread(unsigned long, proxyshape::IConnector*& out, moxbase::CYMThread*) {
  out = new (std::nothrow) CRealConnector();
  if (!out) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
  out->AddReference();
  return CYM_OK;
}

// --------------------------------------------------------- session proxy

CSSLVTCPTransportThreadProxy::CSSLVTCPTransportThreadProxy(proxyshape::ITransport* real,
                                                           moxbase::CYMThread* networkThread,
                                                           moxbase::CYMThread* userThread, unsigned long type)
    : Base(real, networkThread, userThread, type) {}

int CSSLVTCPTransportThreadProxy::OpenWithSink(sslkit::IYMSSLTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  // The template only ever sees m_UserSink; the user's own sink must be in place before the base
  // call, which may lead to callbacks.
  m_UserSink.m_pUser = sink;
  return Base::OpenWithSink(&m_UserSink);
}

int CSSLVTCPTransportThreadProxy::SendSSLData(const char* data, size_t length,
                                              tlayer::CYMTransportParameter* parameter) {
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  // The block only views the caller's bytes and does not free them; for 5 bytes it is a block of
  // size 5 already filled with 5.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendSSLData(block, parameter);
}

int CSSLVTCPTransportThreadProxy::SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  // Zeroed ahead of the empty check, so a refused send never leaves an old count behind.
  if (parameter) parameter->m_qwSent = 0;
  if (data.GetChainedLength() == 0) return CYM_ERROR_FAILURE;
  proxyshape::Parameter taken;
  const int rv = Base::SendData(data, &taken);
  if (parameter) parameter->m_qwSent = taken.m_qwBytes;
  return rv;
}

void* CSSLVTCPTransportThreadProxy::GetSSL() {
  proxyshape::ITransport* real = nullptr;
  // The private option makes the template answer with its network-side adapter. The cast then
  // confirms that it is a CRealSession, the only type here that can reach the OpenSSL object.
  if (Base::GetOption(CSSLVTCPProxyTraits::kOptRealTransport, &real) != CYM_OK || !real) return nullptr;
  auto* session = dynamic_cast<CRealSession*>(real);
  return session ? session->GetSSL() : nullptr;
}

void CSSLVTCPUserConnectionSink::OnConnectIndication(long result, proxyshape::ITransport* transport,
                                                     proxyshape::IOrigin*) {
  if (!m_pUser) return;
  auto* session = transport ? dynamic_cast<CSSLVTCPTransportThreadProxy*>(transport) : nullptr;
  // Success needs a session proxy. With CYM_OK but a null or foreign transport, the user gets
  // CYM_ERROR_FAILURE and a null session.
  m_pUser->OnSSLConnected(session ? result : (result != CYM_OK ? result : CYM_ERROR_FAILURE), session);
}

// ---------------------------------------------------------- acceptor proxy

CSSLVTCPAcceptorThreadProxy::CSSLVTCPAcceptorThreadProxy(CSSLVTCPManager*, moxbase::CYMThread* networkThread,
                                                         moxbase::CYMThread* userThread)
    : Base(tlayer::CYM_CONNECTION_TCP, networkThread, userThread) {}

int CSSLVTCPAcceptorThreadProxy::StartListen(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& address,
                                             CYMTimeValue*) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  // The user's sink is stored only on success, so a second start that is refused while listening
  // leaves the first sink in use.
  const int rv = Base::StartListen(&m_ConnSink, address);
  // No indication reaches this thread before the waiting call returns.
  if (rv == CYM_OK) m_ConnSink.m_pUser = sink;
  return rv;
}

int CSSLVTCPAcceptorThreadProxy::LoadVerifyLocations(const CYMString& location) {
  // Nothing is checked here, as with the other setters: a bad location shows up as the result of
  // StartListen. A change made while listening does not reach the running acceptor.
  m_VerifyLocations = location;
  return CYM_OK;
}

int CSSLVTCPAcceptorThreadProxy::SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) {
  m_iFailIfNoPeerCert = failIfNoPeerCert;
  m_iClientOnce = clientOnce;
  m_iDepth = depth;
  // The flag, not the values, decides whether they are handed on, so setting 0, 1, 0, which equals
  // the defaults, still counts as set.
  m_bVerifyPeerSet = true;
  return CYM_OK;
}

int CSSLVTCPAcceptorThreadProxy::PrivateKey(const CYMString& file) {
  m_PrivateKey = file;
  return CYM_OK;
}

int CSSLVTCPAcceptorThreadProxy::Certificate(const CYMString& file) {
  m_Certificate = file;
  return CYM_OK;
}

// --------------------------------------------------------- connector proxy

CSSLVTCPConnectorThreadProxy::CSSLVTCPConnectorThreadProxy(CSSLVTCPManager*, moxbase::CYMThread* networkThread,
                                                           moxbase::CYMThread* userThread)
    : Base(tlayer::CYM_CONNECTION_TCP, networkThread, userThread) {}

int CSSLVTCPConnectorThreadProxy::StartConnect(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& peer,
                                               CYMTimeValue* handshakeTimeout, CYMInetAddr* local) {
  if (!sink) return CYM_ERROR_FAILURE;
  // Stored before posting, because the outcome comes back later through m_ConnSink. Calling again
  // replaces the sink.
  m_ConnSink.m_pUser = sink;
  Base::AsycConnect(&m_ConnSink, peer, handshakeTimeout, local);
  return CYM_OK;
}

int CSSLVTCPConnectorThreadProxy::StopConnect(long) {
  // The reason is not passed on. The user's sink stays stored, so GetSink still returns it
  // afterwards.
  Base::CancelConnect();
  return CYM_OK;
}

int CSSLVTCPConnectorThreadProxy::LoadVerifyLocations(const CYMString& location) {
  // Stored unchecked; for a connector a rejected location, key or certificate arrives at the sink
  // as a failed connect, since StartConnect has already returned CYM_OK.
  m_VerifyLocations = location;
  return CYM_OK;
}

int CSSLVTCPConnectorThreadProxy::SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) {
  m_iFailIfNoPeerCert = failIfNoPeerCert;
  m_iClientOnce = clientOnce;
  m_iDepth = depth;
  m_bVerifyPeerSet = true;
  return CYM_OK;
}

int CSSLVTCPConnectorThreadProxy::PrivateKey(const CYMString& file) {
  m_PrivateKey = file;
  return CYM_OK;
}

int CSSLVTCPConnectorThreadProxy::Certificate(const CYMString& file) {
  m_Certificate = file;
  return CYM_OK;
}

}  // namespace sslvtcp
