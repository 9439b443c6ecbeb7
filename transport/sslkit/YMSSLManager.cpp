// The SSL manager of TLS over the framework's TCP transports: acceptors and
// connectors that run the framework's TLS transports (libsslrx) on the
// calling thread's reactor with their own key, certificate and verification
// settings, and hand each finished handshake to their sink as a TLS
// session.
#include <map>
#include <new>

#include "SSLRXTransport.h"
#include "YMSSLDtls.h"
#include "YMSSLInterface.h"

namespace sslkit {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_NOT_SUPPORTED;
using moxbase::CYM_ERROR_PARTIAL_DATA;
using moxbase::CYM_OK;

namespace {

// Handshake (and, for a connector, connect) time-out when none is given.
constexpr long kDefaultHandshakeSeconds = 10;

// Finds the reactor through the thread manager's record of the calling thread. A thread it does
// not know gives null, which StartListen and StartConnect turn into CYM_ERROR_FAILURE.
moxbase::IYMReactor* CurrentReactor() {
  moxbase::CYMThread* thread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT);
  return thread ? thread->GetReactor() : nullptr;
}

// One TLS session over a framework TLS transport.
class CYMSSLTransport : public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread>,
                        public IYMSSLTransport,
                        public tlayer::IYMTransportSink,
                        public moxbase::CYMTimerWrapperIDSink {
 public:
  // Becomes the lower transport's sink at once, before the user has opened the session, so that
  // early data reaches OnReceive and is kept there.
  explicit CYMSSLTransport(tlayer::IYMTransport* lower) : m_pLower(lower) { lower->OpenWithSink(this); }
  // The lower transport is still set here only if neither Disconnect nor OnDisconnect has taken
  // it. It is then closed, because it would otherwise call back into a destroyed sink.
  ~CYMSSLTransport() override {
    m_Deliver.Cancel();
    if (m_pWaiting) m_pWaiting->DestroyChained();
    if (m_pLower) m_pLower->Disconnect(0);
  }

  int OpenWithSink(IYMSSLTransportSink* sink) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    // The lower transport is gone after Disconnect or after the peer's end, so the session cannot
    // be opened from then on.
    if (!m_pLower) return CYM_ERROR_FAILURE;
    m_pSink = sink;
    // What came before the sink is delivered from the loop.
    if (m_pWaiting || m_bEnded) m_Deliver.Schedule(this, moxbase::CYMTimeValue::s_zero, 1);
    return CYM_OK;
  }
  int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter) override {
    if (!data || length == 0) return CYM_ERROR_FAILURE;
    // The block is laid over the caller's bytes with DONT_DELETE and lives for this call only. The
    // second length marks all of them as already written, so the block counts as full.
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
    return SendSSLData(block, parameter);
  }
  // CYM_ERROR_FAILURE from here means an empty send, since the same code from the lower transport
  // is turned into CYM_ERROR_NOT_INITIALIZED. Other codes pass unchanged, among them
  // CYM_ERROR_PARTIAL_DATA, after which the caller sends the rest.
  int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) override {
    if (!m_pLower) return CYM_ERROR_NOT_INITIALIZED;
    if (data.GetChainedLength() == 0) return CYM_ERROR_FAILURE;
    const int rv = m_pLower->SendData(data, parameter);
    if (rv == CYM_ERROR_FAILURE) return CYM_ERROR_NOT_INITIALIZED;  // the session has gone
    return rv;
  }
  int Disconnect(long reason) override {
    // The sink goes first, so the user who disconnects gets no OnSSLDisconnect for it.
    m_pSink = nullptr;
    m_Deliver.Cancel();
    // Moving the pointer out first makes the session look closed to any call made while the lower
    // transport disconnects. A second Disconnect finds null and just answers CYM_OK.
    CYMAutoPtr<tlayer::IYMTransport> lower(std::move(m_pLower));
    if (lower) lower->Disconnect(reason);
    return CYM_OK;
  }
  int SetOption(unsigned long code, void* value) override {
    return m_pLower ? m_pLower->SetOption(code, value) : CYM_ERROR_NOT_INITIALIZED;
  }
  int GetOption(unsigned long code, void* value) override {
    return m_pLower ? m_pLower->GetOption(code, value) : CYM_ERROR_NOT_INITIALIZED;
  }
  int GetTransportHandle() const override { return m_pLower ? m_pLower->GetTransportHandle() : -1; }
  void* GetSSL() override {
    // The cast gives null both when the lower transport has gone and when it is of another type.
    auto* tls = dynamic_cast<sslrx::CYMTransportOpenSslTcp*>(m_pLower.Get());
    return tls ? tls->GetSslPtr() : nullptr;
  }

  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    // The block belongs to the caller, so what must outlast this call is kept as a duplicate.
    // Later blocks are chained behind it: 100 and then 50 bytes received before OpenWithSink reach
    // the sink as one chain of 150.
    if (!m_pSink) {
      CYMMessageBlock* copy = data.DuplicateChained();
      if (m_pWaiting) {
        m_pWaiting->Append(copy);
      } else {
        m_pWaiting = copy;
      }
      return;
    }
    // The sink may drop the last reference to the session inside its callback; this one keeps the
    // object alive until the method returns.
    CYMAutoPtr<CYMSSLTransport> hold(this);
    m_pSink->OnSSLDataReceive(data, this);
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    CYMAutoPtr<CYMSSLTransport> hold(this);
    if (m_pSink) m_pSink->OnSSLDataSend(this);
  }
  void OnDisconnect(long reason, tlayer::IYMTransport*) override {
    CYMAutoPtr<CYMSSLTransport> hold(this);
    // Released before the sink is told, so a send from inside OnSSLDisconnect answers
    // CYM_ERROR_NOT_INITIALIZED and the handle reads -1.
    m_pLower.Reset();
    if (!m_pSink) {
      m_bEnded = true;
      m_lEndReason = reason;
      return;
    }
    // The member is cleared before the call, so that the end is reported once and a Disconnect
    // from inside the callback has nothing left to do.
    IYMSSLTransportSink* sink = m_pSink;
    m_pSink = nullptr;
    sink->OnSSLDisconnect(reason, this);
  }

  void OnTimer(moxbase::CYMTimerWrapperID*) override {
    CYMAutoPtr<CYMSSLTransport> hold(this);
    if (m_pWaiting && m_pSink) {
      // The chain is taken out of the member before the callback, so that a nested OpenWithSink
      // does not schedule it again. It is destroyed right after the call, so the sink must copy
      // whatever it wants to keep.
      CYMMessageBlock* waiting = m_pWaiting;
      m_pWaiting = nullptr;
      m_pSink->OnSSLDataReceive(*waiting, this);
      waiting->DestroyChained();
    }
    if (m_bEnded && m_pSink) {
      m_bEnded = false;
      IYMSSLTransportSink* sink = m_pSink;
      m_pSink = nullptr;
      sink->OnSSLDisconnect(m_lEndReason, this);
    }
  }

 private:
  // Doubles as the state of the session: null means that it has ended, from either side.
  CYMAutoPtr<tlayer::IYMTransport> m_pLower;
  // Not owned. Null until OpenWithSink, and again after Disconnect or once the end has been
  // reported.
  IYMSSLTransportSink* m_pSink = nullptr;
  // A chain owned by the session; OnTimer or the destructor destroys it.
  CYMMessageBlock* m_pWaiting = nullptr;
  bool m_bEnded = false;
  long m_lEndReason = 0;
  // Delivering from a timer keeps the sink from being called inside its own OpenWithSink.
  moxbase::CYMTimerWrapperID m_Deliver;
};

// Hands a finished handshake to the connection sink as a session; the
// sink takes a reference to keep it.
void Indicate(IYMSSLConnectionSink* sink, long result, tlayer::IYMTransport* transport) {
  if (!sink) return;
  if (result != CYM_OK || !transport) {
    // A result of CYM_OK without a transport is reported as CYM_ERROR_FAILURE, so the sink can
    // rely on a session being there whenever it sees CYM_OK.
    sink->OnSSLConnected(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr);
    return;
  }
  // This is the session's first reference, dropped on return. If the sink has taken none, the
  // session is destroyed and its destructor disconnects the transport.
  CYMAutoPtr<CYMSSLTransport> session(new (std::nothrow) CYMSSLTransport(transport));
  if (!session) {
    // No session exists to own the transport, so it is closed here.
    transport->Disconnect(0);
    sink->OnSSLConnected(moxbase::CYM_ERROR_OUT_OF_MEMORY, nullptr);
    return;
  }
  sink->OnSSLConnected(CYM_OK, session.Get());
}

// The settings both ends share.
class CYMSSLEndBase {
 protected:
  // An OpenSSL context (SSL_CTX*) of the caller for the TLS sessions over
  // TCP, in place of the one made from the settings (null: back to that).
  // Held with a reference of its own; DTLS over UDP makes its own context.
  int SetSSLContext_i(void* context) {
    m_Settings.m_pContext = sslrx::ShareContext(static_cast<SSL_CTX*>(context));
    // A null result is an error only when a context was given; clearing with null succeeds.
    if (context && !m_Settings.m_pContext) return CYM_ERROR_FAILURE;
    return CYM_OK;
  }
  int LoadVerifyLocations_i(const CYMString& location) {
    // The location is only stored, so a bad path does not fail here but can when a context is made
    // from the settings. Naming a location also turns verification on. The key and certificate
    // setters store their paths in the same way.
    m_Settings.m_root = location;
    m_Settings.m_bVerify = true;
    return CYM_OK;
  }
  int PrivateKey_i(const CYMString& file) {
    m_Settings.m_key = file;
    return CYM_OK;
  }
  int Certificate_i(const CYMString& file) {
    m_Settings.m_certificate = file;
    return CYM_OK;
  }
  int SetVerifyPeer_i(int failIfNoPeerCert, int clientOnce, int depth) {
    m_Settings.m_bVerify = true;
    // Marks the flags below as given. Without it DtlsSettings leaves the verify mode at
    // SSL_VERIFY_NONE, even when LoadVerifyLocations has turned m_bVerify on.
    m_Settings.m_bVerifyMode = true;
    m_Settings.m_iFailIfNoCert = failIfNoPeerCert;
    m_Settings.m_iClientOnce = clientOnce;
    m_Settings.m_iDepth = depth;
    return CYM_OK;
  }
  static int Unsupported(int carrier) {
    CYM_TRACE(0, "sslkit: carrier " << carrier << " is not a carrier of the SSL manager");
    return CYM_ERROR_NOT_SUPPORTED;
  }
  // Copies the settings as they are at the call. An acceptor calls it once for the context and
  // again for each admitted peer, so a setter used while listening changes what later sessions are
  // given but not the context. A context set by the caller is not carried over.
  CYMDtlsSettings DtlsSettings() const {
    CYMDtlsSettings d;
    d.m_key = m_Settings.m_key;
    d.m_certificate = m_Settings.m_certificate;
    d.m_root = m_Settings.m_root;
    d.m_serverName = m_Settings.m_serverName;
    d.m_bVerify = m_Settings.m_bVerify;
    if (m_Settings.m_bVerifyMode) {
      // The OpenSSL flags are 1, 2 and 4: failIfNoPeerCert alone gives 1 | 2 = 3, and clientOnce
      // as well gives 7.
      d.m_iVerifyMode = SSL_VERIFY_PEER | (m_Settings.m_iFailIfNoCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0) |
                        (m_Settings.m_iClientOnce ? SSL_VERIFY_CLIENT_ONCE : 0);
    }
    d.m_iDepth = m_Settings.m_iDepth;
    return d;
  }

  sslrx::CYMSslSettings m_Settings;
};

// Over TCP the framework's acceptor does the handshakes and OnConnectIndication passes the results
// on. Over UDP a peer takes three steps: AdmitDtlsPeer checks its cookie and parks the SSL in
// m_pAdmitted, OnConnectIndication builds a session from it and enters it in m_Dtls, and
// OnDtlsHandshake removes it and reports to the sink.
class CYMSSLAcceptor : public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                       public IYMSSLAcceptor,
                       public tlayer::IYMAcceptorConnectorSink,
                       public IYMDtlsOwner,
                       public IYMDtlsGate,
                       private CYMSSLEndBase {
 public:
  // DTLS sessions in their handshake, from one source address and in all.
  enum : size_t { kMaxDtlsHandshakesPerSource = 16, kMaxDtlsHandshakes = 256 };

  // Pending DTLS sessions and the listener hold plain pointers to this object, so they must be
  // stopped before it goes.
  ~CYMSSLAcceptor() override { StopListen(0); }

  int SetSSLContext(void* context) override { return SetSSLContext_i(context); }
  int StartListen(IYMSSLConnectionSink* sink, const CYMInetAddr& address, int carrier,
                  CYMTimeValue* handshakeTimeout) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (carrier != tlayer::CYM_CONNECTION_TCP && carrier != tlayer::CYM_CONNECTION_UDP) return Unsupported(carrier);
    // One listen at a time, whichever the carrier; StopListen must come before the next.
    if (m_pAcceptor || m_pUdp) return moxbase::CYM_ERROR_ALREADY_INITIALIZED;
    moxbase::IYMReactor* reactor = CurrentReactor();
    if (!reactor) return CYM_ERROR_FAILURE;
    if (carrier == tlayer::CYM_CONNECTION_UDP) return StartDtls(sink, address, reactor, handshakeTimeout);
    auto* acceptor = new (std::nothrow) sslrx::CYMAcceptorOpenSslTcp(reactor);
    if (!acceptor) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    // Owns the acceptor on every way out. The member is set only after success, so a failed start
    // leaves the object ready for another try.
    CYMAutoPtr<sslrx::CYMAcceptorOpenSslTcp> keep(acceptor);
    acceptor->SetSettings(m_Settings);
    CYMTimeValue timeout = handshakeTimeout ? *handshakeTimeout : CYMTimeValue(kDefaultHandshakeSeconds, 0);
    // Set before listening starts, because OnConnectIndication reports through it; taken back on
    // failure.
    m_pSink = sink;
    const int rv = acceptor->StartListen(this, address, &timeout);
    if (rv != CYM_OK) {
      m_pSink = nullptr;
      return rv;
    }
    m_pAcceptor = keep;
    return CYM_OK;
  }
  int StopListen(long reason) override {
    m_pSink = nullptr;
    // The sessions are moved to a local map, so that an erase from m_Dtls during the loop cannot
    // disturb the iteration. These are handshakes still running; sessions already handed to the
    // sink are not in the map and go on.
    std::map<CYMDtlsSession*, CYMAutoPtr<CYMDtlsSession>> pending;
    pending.swap(m_Dtls);
    for (auto& kv : pending) kv.second->Disconnect(0);
    CYMAutoPtr<CYMDtlsListener> udp(std::move(m_pUdp));
    if (udp) {
      // With the gate gone the listener drops datagrams from new addresses, so none can be
      // admitted while it stops.
      udp->DetachGate();
      udp->StopListen(reason);
    }
    // An admission whose indication has not come still belongs to the acceptor.
    if (m_pAdmitted) SSL_free(m_pAdmitted);
    m_pAdmitted = nullptr;
    // OpenSSL counts references, and each SSL holds one on its context. This gives up the
    // acceptor's own, and the context lives on for sessions already handed out.
    if (m_pDtlsContext) SSL_CTX_free(m_pDtlsContext);
    m_pDtlsContext = nullptr;
    CYMAutoPtr<sslrx::CYMAcceptorOpenSslTcp> acceptor(std::move(m_pAcceptor));
    return acceptor ? acceptor->StopListen(reason) : CYM_OK;
  }
  int LoadVerifyLocations(const CYMString& location) override { return LoadVerifyLocations_i(location); }
  int SetVerifyPeer(int a, int b, int c) override { return SetVerifyPeer_i(a, b, c); }
  int PrivateKey(const CYMString& file) override { return PrivateKey_i(file); }
  int Certificate(const CYMString& file) override { return Certificate_i(file); }

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    CYMAutoPtr<CYMSSLAcceptor> hold(this);
    // The UDP listener is set only for carrier 2, so it tells which path the indication belongs
    // to.
    if (!m_pUdp) {
      Indicate(m_pSink, result, transport);
      return;
    }
    // A peer of the DTLS listener that has echoed its cookie.
    SSL* admitted = m_pAdmitted;
    // Taken out at once, so that one admission serves one indication. From here each exit must
    // either free the SSL or pass it to a session.
    m_pAdmitted = nullptr;
    if (result != CYM_OK || !transport || !m_pDtlsContext || !admitted) {
      if (admitted) SSL_free(admitted);
      return;
    }
    CYMAutoPtr<CYMDtlsSession> session(new (std::nothrow) CYMDtlsSession(this, transport, m_pDtlsContext, false,
                                                                         DtlsSettings(), m_DtlsTimeout, admitted));
    if (!session) {
      // The constructor has not run, so nobody has taken the SSL over.
      SSL_free(admitted);
      return;
    }
    // Entered before Start, so that OnDtlsHandshake finds the session in the map, and it counts
    // towards the caps from now on. If Start fails the entry is removed and the sink hears
    // nothing, as no owner's report follows.
    m_Dtls[session.Get()] = session;
    if (session->Start() != CYM_OK) m_Dtls.erase(session.Get());
  }
  void OnDtlsHandshake(long result, CYMDtlsSession* session) override {
    CYMAutoPtr<CYMSSLAcceptor> hold(this);
    // The map's reference goes with the erase; this one carries the session through the callback.
    // The sink must take its own to keep it, and on failure it gets the result with a null
    // session.
    CYMAutoPtr<CYMDtlsSession> keep(session);
    m_Dtls.erase(session);
    if (m_pSink) m_pSink->OnSSLConnected(result, result == CYM_OK ? session : nullptr);
  }
  // A datagram from an address without a session: answered with a cookie,
  // or admitted when it echoes one and the caps allow.
  int AdmitDtlsPeer(const CYMInetAddr& peer, CYMMessageBlock& datagram) override {
    if (!m_pDtlsContext || !m_pUdp) return tlayer::CYMAcceptorUdp::kPeerDrop;
    // Checked before any cookie work. With 16 handshakes running from one address its next new
    // peer is dropped, while other addresses are served until 256 run in all. The total is tested
    // first, so the count per source walks at most 255 entries.
    if (m_Dtls.size() >= kMaxDtlsHandshakes || HandshakingFrom(peer) >= kMaxDtlsHandshakesPerSource) {
      ++m_DtlsDropped;
      return tlayer::CYMAcceptorUdp::kPeerDrop;
    }
    SSL* admitted = nullptr;
    std::string answer;
    if (DtlsListen(m_pDtlsContext, peer, datagram.GetTopLevelReadPtr(), datagram.GetTopLevelLength(), admitted,
                   answer) != 1) {
      // The answer goes out straight from the shared socket and the peer is dropped, so nothing is
      // remembered about it. An empty answer means silence.
      if (!answer.empty()) m_pUdp->SendTo(peer, answer.data(), answer.size());
      return tlayer::CYMAcceptorUdp::kPeerDrop;
    }
    // Frees an earlier admission that no indication has picked up, which would otherwise leak when
    // overwritten.
    if (m_pAdmitted) SSL_free(m_pAdmitted);
    m_pAdmitted = admitted;
    // The datagram counts as consumed because the admitted SSL already holds this ClientHello;
    // passing it on would feed it in twice.
    return tlayer::CYMAcceptorUdp::kPeerAdmitConsumed;
  }

 private:
  size_t HandshakingFrom(const CYMInetAddr& peer) const {
    size_t n = 0;
    for (const auto& kv : m_Dtls) {
      CYMInetAddr other;
      // Compares the IP without the port, so all peers behind one address share its allowance. A
      // session that cannot tell its peer address is not counted.
      if (kv.second->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &other) == CYM_OK && other.IsSameIp(peer)) ++n;
    }
    return n;
  }

  int StartDtls(IYMSSLConnectionSink* sink, const CYMInetAddr& address, moxbase::IYMReactor* reactor,
                CYMTimeValue* handshakeTimeout) {
    m_pDtlsContext = CreateDtlsContext(DtlsSettings(), true);
    if (!m_pDtlsContext) return CYM_ERROR_FAILURE;
    m_DtlsTimeout = handshakeTimeout ? *handshakeTimeout : CYMTimeValue(kDefaultHandshakeSeconds, 0);
    m_pUdp = new (std::nothrow) CYMDtlsListener(reactor, this);
    m_pSink = sink;
    const int rv = m_pUdp ? m_pUdp->StartListen(this, address) : moxbase::CYM_ERROR_OUT_OF_MEMORY;
    // StopListen undoes all that was set up above, the context, the listener and the sink, and
    // also copes with a listener that could not be allocated.
    if (rv != CYM_OK) StopListen(0);
    return rv;
  }

  IYMSSLConnectionSink* m_pSink = nullptr;
  // At most one of this and m_pUdp is set; both null means not listening.
  CYMAutoPtr<sslrx::CYMAcceptorOpenSslTcp> m_pAcceptor;
  CYMAutoPtr<CYMDtlsListener> m_pUdp;
  SSL_CTX* m_pDtlsContext = nullptr;
  SSL* m_pAdmitted = nullptr;  // between the admission and the indication it leads to
  // Counts datagrams refused by the caps, not those turned away for want of a valid cookie.
  size_t m_DtlsDropped = 0;
  CYMTimeValue m_DtlsTimeout;
  // Holds a reference to each session in its handshake. The key is the plain pointer that
  // OnDtlsHandshake brings back.
  std::map<CYMDtlsSession*, CYMAutoPtr<CYMDtlsSession>> m_Dtls;
};

// Runs one attempt at a time. Over TCP a single indication ends it; over UDP the indication only
// means that the socket is ready, and OnDtlsHandshake ends the attempt. Finished sessions are let
// go, so stopping or destroying the connector leaves them alone.
class CYMSSLConnector : public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                        public IYMSSLConnector,
                        public tlayer::IYMAcceptorConnectorSink,
                        public IYMDtlsOwner,
                        private CYMSSLEndBase {
 public:
  ~CYMSSLConnector() override { StopConnect(0); }

  int SetSSLContext(void* context) override { return SetSSLContext_i(context); }
  int StartConnect(IYMSSLConnectionSink* sink, const CYMInetAddr& peer, int carrier, CYMTimeValue* timeout,
                   CYMInetAddr* local) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (carrier != tlayer::CYM_CONNECTION_TCP && carrier != tlayer::CYM_CONNECTION_UDP) return Unsupported(carrier);
    // Drops an attempt still running, without a report to its sink. It comes after the argument
    // checks, so a call with a null sink or unknown carrier leaves that attempt untouched.
    StopConnect(0);
    moxbase::IYMReactor* reactor = CurrentReactor();
    if (!reactor) return CYM_ERROR_FAILURE;
    if (carrier == tlayer::CYM_CONNECTION_UDP) return StartDtls(sink, peer, reactor, timeout, local);
    auto* connector = new (std::nothrow) sslrx::CYMConnectorOpenSslTcp(reactor, &m_Settings);
    if (!connector) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    CYMAutoPtr<sslrx::CYMConnectorOpenSslTcp> keep(connector);
    CYMTimeValue limit = timeout ? *timeout : CYMTimeValue(kDefaultHandshakeSeconds, 0);
    m_pSink = sink;
    const int rv = connector->AsycConnect(this, peer, &limit, local);
    if (rv != CYM_OK) {
      m_pSink = nullptr;
      return rv;
    }
    m_pConnector = keep;
    return CYM_OK;
  }
  // The reason is ignored. The sink is cleared first so that cancelling reports nothing, and each
  // object is moved out of its member before it is told to stop.
  int StopConnect(long) override {
    m_pSink = nullptr;
    CYMAutoPtr<CYMDtlsSession> session(std::move(m_pDtls));
    if (session) session->Disconnect(0);
    CYMAutoPtr<tlayer::CYMConnectorUdp> udp(std::move(m_pUdp));
    if (udp) udp->CancelConnect();
    if (m_pDtlsContext) SSL_CTX_free(m_pDtlsContext);
    m_pDtlsContext = nullptr;
    CYMAutoPtr<sslrx::CYMConnectorOpenSslTcp> connector(std::move(m_pConnector));
    if (connector) connector->CancelConnect();
    return CYM_OK;
  }
  int LoadVerifyLocations(const CYMString& location) override { return LoadVerifyLocations_i(location); }
  int SetVerifyPeer(int a, int b, int c) override { return SetVerifyPeer_i(a, b, c); }
  int PrivateKey(const CYMString& file) override { return PrivateKey_i(file); }
  int Certificate(const CYMString& file) override { return Certificate_i(file); }
  int SetServerName(const CYMString& host) override {
    m_Settings.m_serverName = host;
    return CYM_OK;
  }

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    CYMAutoPtr<CYMSSLConnector> hold(this);
    if (m_pUdp && result == CYM_OK && transport) {
      // The datagram socket is connected: the DTLS handshake follows.
      m_pUdp.Reset();
      m_pDtls = new (std::nothrow)
          CYMDtlsSession(this, transport, m_pDtlsContext, true, DtlsSettings(), m_DtlsTimeout);
      if (m_pDtls && m_pDtls->Start() == CYM_OK) return;
      // The session had taken the transport over, so both go together. The result is replaced and
      // the transport nulled so that the code below reports a plain failure.
      m_pDtls.Reset();
      result = CYM_ERROR_FAILURE;
      transport = nullptr;
    }
    // All state of the attempt is cleared before the sink is called, so the sink may start a new
    // connect from its callback without having it wiped afterwards.
    IYMSSLConnectionSink* sink = m_pSink;
    m_pSink = nullptr;
    m_pConnector.Reset();
    m_pUdp.Reset();
    Indicate(sink, result, transport);
  }
  void OnDtlsHandshake(long result, CYMDtlsSession* session) override {
    CYMAutoPtr<CYMSSLConnector> hold(this);
    // Moved out before the callback, so that a StopConnect or StartConnect made there does not
    // disconnect the session just handed over. The context stays until the next StopConnect.
    CYMAutoPtr<CYMDtlsSession> keep(std::move(m_pDtls));
    IYMSSLConnectionSink* sink = m_pSink;
    m_pSink = nullptr;
    if (sink) sink->OnSSLConnected(result, result == CYM_OK ? session : nullptr);
  }

 private:
  int StartDtls(IYMSSLConnectionSink* sink, const CYMInetAddr& peer, moxbase::IYMReactor* reactor,
                CYMTimeValue* timeout, CYMInetAddr* local) {
    m_pDtlsContext = CreateDtlsContext(DtlsSettings(), false);
    if (!m_pDtlsContext) return CYM_ERROR_FAILURE;
    // The same limit serves twice, for connecting the socket and then for the handshake, so it
    // bounds each step and not their sum.
    m_DtlsTimeout = timeout ? *timeout : CYMTimeValue(kDefaultHandshakeSeconds, 0);
    m_pUdp = new (std::nothrow) tlayer::CYMConnectorUdp(reactor);
    if (!m_pUdp) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
    m_pSink = sink;
    const int rv = m_pUdp->AsycConnect(this, peer, &m_DtlsTimeout, local);
    if (rv != CYM_OK) StopConnect(0);
    return rv;
  }

  IYMSSLConnectionSink* m_pSink = nullptr;
  CYMAutoPtr<sslrx::CYMConnectorOpenSslTcp> m_pConnector;
  // Set while the datagram socket connects; m_pDtls takes its place for the handshake.
  CYMAutoPtr<tlayer::CYMConnectorUdp> m_pUdp;
  CYMAutoPtr<CYMDtlsSession> m_pDtls;
  SSL_CTX* m_pDtlsContext = nullptr;
  CYMTimeValue m_DtlsTimeout;
};

class CYMSSLManager : public IYMSSLManager {
 public:
  int CreateSSLAcceptor(CYMAutoPtr<IYMSSLAcceptor>& out) override {
    // The caller's pointer holds the first reference, and a failed allocation leaves it null.
    out = new (std::nothrow) CYMSSLAcceptor;
    return out ? CYM_OK : moxbase::CYM_ERROR_OUT_OF_MEMORY;
  }
  int CreateSSLConnector(CYMAutoPtr<IYMSSLConnector>& out) override {
    out = new (std::nothrow) CYMSSLConnector;
    return out ? CYM_OK : moxbase::CYM_ERROR_OUT_OF_MEMORY;
  }

 private:
  // The singleton template needs this to reach the private constructor and destructor.
  friend class moxbase::CYMSingletonT<CYMSSLManager>;
  CYMSSLManager() = default;
  ~CYMSSLManager() override = default;
};

}  // namespace

IYMSSLManager* IYMSSLManager::Instance() { return moxbase::CYMSingletonT<CYMSSLManager>::Instance(); }

}  // namespace sslkit
