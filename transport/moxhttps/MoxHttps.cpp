/*
 * Carries HTTP and WebSocket traffic over TLS sessions. A connector resolves the host, runs a
 * verified handshake and gives its sink a client channel; an acceptor prepares a server context
 * and gives its sink a server channel for each session. Both channels share a base that passes
 * received bytes up through the HTTP parser and queues outgoing bytes until the session takes
 * them. The factory hands out the real objects on the network thread and thread proxies elsewhere,
 * and the proxies store key and certificate paths to copy into the real object. Paths must be set
 * before listening or connecting starts, since they are read at that point.
 */
#include <cstdlib>
#include "MoxHttps.h"
#include "hwire/YMHttpResolve.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <new>
#include <thread>

#include "moxbase/YMFunctionEvent.h"

namespace hwire {
// Explicit instantiation emits the template members for this family here, so CYMHttpsFamily must
// be a complete type by this point.
template class CYMChannelHttpServerT<moxhttps::CYMHttpsFamily>;
template class CYMChannelHttpClientT<moxhttps::CYMHttpsFamily>;
template class CYMHttpChannelClientThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpChannelServerThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpAcceptorThreadProxyT<moxhttps::CYMHttpsFamily>;
template class CYMHttpConnectorThreadProxyT<moxhttps::CYMHttpsFamily>;
}  // namespace hwire

namespace moxhttps {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;

namespace {

constexpr int kCarrierTcp = 1;

// The downcast holds only as long as IMoxHttps::Instance() returns the CMoxHttpsImp singleton, as
// it does further down.
CMoxHttpsImp* Factory() { return static_cast<CMoxHttpsImp*>(IMoxHttps::Instance()); }

}  // namespace

// ------------------------------------------------------------ channel base

CYMChannelHttpsBase::CYMChannelHttpsBase(sslkit::IYMSSLTransport* session)
    : m_pLower(session),
      m_pCreatingThread(moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT)) {
  m_RequestHead.Clear();
  m_ResponseHead.Clear();
}

// Bytes still queued are discarded, not flushed. Disconnect comes before Reset because dropping
// this reference would not end a session that someone else also holds.
CYMChannelHttpsBase::~CYMChannelHttpsBase() {
  if (m_pSendQueue) m_pSendQueue->DestroyChained();
  if (m_pLower) m_pLower->Disconnect(0);
  m_pLower.Reset();
  if (m_pWebSocketQueue) m_pWebSocketQueue->DestroyChained();
}

void CYMChannelHttpsBase::OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) {
  m_lastReceiveMs = moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec();
  CYMAutoPtr<Transport> keep(m_pChannel);  // a user may release the channel in a callback
  DispatchReceive_i(data);
}

// The flag is set before any callback, so a second or nested report returns early and the sink
// hears of the end once by this path. The subclass hook runs first, which lets the server channel
// stop its timers before the sink is told.
void CYMChannelHttpsBase::OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) {
  CYMAutoPtr<Transport> keep(m_pChannel);
  if (m_bSessionEnded) return;
  m_bSessionEnded = true;
  OnSessionEnded_t();
  if (m_pUpperSink) m_pUpperSink->OnDisconnect(reason, m_pChannel);
}

// Queued bytes go before new ones: the sink gets OnSend only if nothing was waiting. An event that
// finds a queue is spent on that queue, and emptying it calls OnSendQueueDrained_t instead.
void CYMChannelHttpsBase::OnSSLDataSend(sslkit::IYMSSLTransport*) {
  CYMAutoPtr<Transport> keep(m_pChannel);
  if (m_pSendQueue && m_pLower) {
    m_pLower->SendSSLData(*m_pSendQueue, nullptr);
    // Blocks already taken are given back, so the head may change; null means that the session
    // took everything.
    m_pSendQueue = m_pSendQueue->ReclaimGarbage();
    if (!m_pSendQueue) OnSendQueueDrained_t();
    return;
  }
  if (m_pUpperSink) m_pUpperSink->OnSend(m_pChannel, nullptr);
}

// The timer argument is a small integer carried in the pointer, not an address, and must not be
// dereferenced. Other values are ignored.
int CYMChannelHttpsBase::OnTimeout(const CYMTimeValue&, void* argument) {
  if (reinterpret_cast<intptr_t>(argument) == kWebSocketOpenTimer) OnWebSocketOpenTimeout();
  return CYM_OK;
}

// Close_t clears m_pUpperSink, so the sink is copied first; without the copy nobody would hear the
// reason.
void CYMChannelHttpsBase::OnDisconnect(long reason, Transport*) {
  CYMAutoPtr<Transport> keep(m_pChannel);
  TransportSink* upper = m_pUpperSink;
  Close_t(reason);
  if (upper) upper->OnDisconnect(reason, m_pChannel);
}

// The local pointer keeps the session alive while Disconnect runs. Clearing the sink silences
// later events, so a caller that still has something to report must save the sink beforehand.
int CYMChannelHttpsBase::Close_t(long reason) {
  // The session's Disconnect closes without a callback.
  CYMAutoPtr<sslkit::IYMSSLTransport> session(std::move(m_pLower));
  m_pUpperSink = nullptr;
  return session ? session->Disconnect(reason) : CYM_OK;
}

// Routes received bytes by mode. As a WebSocket they are queued, and whatever HandleWebSocketData
// leaves unread is offered again in front of the next bytes, so a message may be split over
// several receives. Otherwise they go to the HTTP parser first.
void CYMChannelHttpsBase::DispatchReceive_i(CYMMessageBlock& data) {
  if (IsWebSocket()) {
    // The queue is later destroyed by this class, so it holds its own chain and not the caller's
    // block.
    CYMMessageBlock* copy = data.DuplicateChained();
    if (m_pWebSocketQueue) {
      m_pWebSocketQueue->Append(copy);
    } else {
      m_pWebSocketQueue = copy;
    }
    HandleWebSocketData(*m_pWebSocketQueue);
    if (m_pWebSocketQueue) m_pWebSocketQueue = m_pWebSocketQueue->ReclaimGarbage();
    return;
  }
  // Partial data is no error: nothing goes up until more bytes arrive. Any other failure closes
  // the session, and the sink gets the parser's code as the reason.
  const int rv = ParserHttpProtocol_t(data);
  if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) return;
  if (rv != CYM_OK) {
    TransportSink* upper = m_pUpperSink;
    Close_t(rv);
    if (upper) upper->OnDisconnect(rv, m_pChannel);
    return;
  }
  // The sink sees only what the parser left in the chain. A receive that held nothing beyond the
  // head leaves length 0 and causes no OnReceive.
  if (m_pUpperSink && data.GetChainedLength() > 0) m_pUpperSink->OnReceive(data, m_pChannel, nullptr);
}

// A missing body is written as "0", not left out; a chain of 100 and 20 bytes gives "120". With
// the no-auto-length option set, the head stays as the user made it.
int CYMChannelHttpsBase::SetContentLength_i(hwire::CYMHttpHeaderArray& head, CYMMessageBlock* body) {
  if (m_dwNoAutoLength) return CYM_OK;
  CYMString length;
  length.Format("%ld", static_cast<long>(body ? body->GetChainedLength() : 0));
  head.SetHeader(hwire::CYMHttpAtomList::Content_Length, length);
  return CYM_OK;
}

// CYM_OK means accepted, not sent: a remainder waits for OnSSLDataSend. The limit is compared with
// what is already queued, so one send can overshoot it. With a limit of 1000 and 1000 bytes
// queued, a send of 500 is accepted and makes 1500, and the next bounded send is refused if none
// has drained.
int CYMChannelHttpsBase::SendData_i(CYMMessageBlock& chain, Parameter* parameter, bool bounded) {
  if (!m_pLower) return CYM_ERROR_NOT_INITIALIZED;
  if (bounded && GetSendQueueLength() > m_limits.m_maxSendQueueBytes) {
    CYM_TRACE(0, "CYMChannelHttpsBase::SendData_i, send queue over its limit, refused queued="
                     << GetSendQueueLength() << " this=" << this);
    return CYM_ERROR_FAILURE;
  }
  const size_t length = chain.GetChainedLength();
  // New bytes are appended behind the waiting ones and the whole queue is offered, which keeps the
  // stream in order.
  CYMMessageBlock* copy = chain.DuplicateChained();
  if (m_pSendQueue) {
    m_pSendQueue->Append(copy);
  } else {
    m_pSendQueue = copy;
  }
  // From here the caller's chain counts as consumed, even if the session then fails. A refusal at
  // the checks above leaves the chain unread, so the caller can retry only in that case.
  chain.AdvanceChainedReadPtr(length);
  const int rv = m_pLower->SendSSLData(*m_pSendQueue, parameter);
  m_pSendQueue = m_pSendQueue->ReclaimGarbage();
  if (rv == CYM_OK || rv == moxbase::CYM_ERROR_PARTIAL_DATA) return CYM_OK;
  return CYM_ERROR_FAILURE;  // what was not taken stays queued
}

// Two options live in the channel and work without a session; the rest belong to the session and
// give CYM_ERROR_NOT_FOUND once it is gone. The caller's pointer must match the option: a DWORD
// for the length switch, a QWORD for the buffer limit.
int CYMChannelHttpsBase::SetOption_i(unsigned long option, void* value) {
  if (option == hwire::CYM_OPT_HTTP_NO_AUTO_LENGTH || option == hwire::CYM_OPT_HTTP_BUFFER_LIMIT) {
    if (!value) return CYM_ERROR_INVALID_ARG;
    if (option == hwire::CYM_OPT_HTTP_NO_AUTO_LENGTH) {
      m_dwNoAutoLength = *static_cast<DWORD*>(value);
    } else {
      m_qwOption132 = *static_cast<moxbase::QWORD*>(value);
    }
    return CYM_OK;
  }
  if (!m_pLower) return moxbase::CYM_ERROR_NOT_FOUND;
  return m_pLower->SetOption(option, value);
}

// Writes through the same types as SetOption_i reads. A DWORD passed for the buffer limit would be
// overrun by the QWORD store.
int CYMChannelHttpsBase::GetOption_i(unsigned long option, void* value) {
  if (option == hwire::CYM_OPT_HTTP_NO_AUTO_LENGTH || option == hwire::CYM_OPT_HTTP_BUFFER_LIMIT) {
    if (!value) return CYM_ERROR_INVALID_ARG;
    if (option == hwire::CYM_OPT_HTTP_NO_AUTO_LENGTH) {
      *static_cast<DWORD*>(value) = m_dwNoAutoLength;
    } else {
      *static_cast<moxbase::QWORD*>(value) = m_qwOption132;
    }
    return CYM_OK;
  }
  if (!m_pLower) return moxbase::CYM_ERROR_NOT_FOUND;
  return m_pLower->GetOption(option, value);
}

// ------------------------------------------------------------ channels

void CYMChannelHttpsServer::OnWebSocketOpenTimeout() {
  // The open report comes from a timer, and the sink may be gone by the time it fires, hence the
  // test.
  if (hwire::IYMWebSocketSink* sink = GetWebSocketSink_t()) sink->OnWebSocketOpen();
}

void CYMChannelHttpsServer::OnSessionEnded_t() { StopTimers_t(); }

// Answers CYM_ERROR_FAILURE before any request is built, where SendData_i would answer
// CYM_ERROR_NOT_INITIALIZED.
int CYMChannelHttpsClient::SendData(CYMMessageBlock& body, tlayer::CYMTransportParameter* parameter) {
  if (!m_pLower) return CYM_ERROR_FAILURE;
  return CYMChannelHttpClientT::SendData(body, parameter);
}

int CYMChannelHttpsClient::GetOption(unsigned long option, void* value) {
  if (option == tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE) return CYM_OK;
  return CYMChannelHttpClientT::GetOption(option, value);
}

int CYMChannelHttpsClient::ConnectWebSocket(hwire::IYMWebSocketSink* sink) {
  if (m_pLower) return CYMChannelHttpClientT::ConnectWebSocket(sink);
  m_RequestHead.Clear();
  SetDefaultRequestHead_i();
  SetKeepAliveHeaders_i();
  return CYM_OK;
}

void CYMChannelHttpsClient::OnWebSocketOpenTimeout() {
  if (hwire::IYMWebSocketSink* sink = GetWebSocketSink_t()) sink->OnWebSocketOpen();
}

// ------------------------------------------------------------ acceptor

const char kMoxHttpsDefaultCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Can be called again to restart. StopListen must run before the sink is stored because it clears
// m_pSink. Later failures also go through StopListen, so no sink or half-made acceptor stays
// behind; the details go to the trace, and the caller sees only CYM_ERROR_FAILURE.
int CYMChannelServerHttpsAcceptor::StartListen(hwire::IYMChannelServerSink* sink, const CYMInetAddr& address) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  StopListen(0);
  m_pSink = sink;
  int rv = sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(m_pAcceptor);
  if (rv != CYM_OK || !m_pAcceptor) {
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  // A context of its own, so that the versions and suites are the
  // acceptor's choice.
  std::unique_ptr<auxkit::CYMOpenSSLContext> context(new (std::nothrow)
                                                         auxkit::CYMOpenSSLContext(auxkit::CYM_SSL_CONTEXT_SERVER));
  SSL_CTX* ctx = context ? context->GetSSLContext() : nullptr;
  // The certificate and key are loaded before VerifyPrivateKey, which needs both to check that
  // they belong together.
  if (!ctx || context->Certificate(m_Certificate.c_str()) != CYM_OK ||
      context->PrivateKey(m_PrivateKey.c_str()) != CYM_OK || context->VerifyPrivateKey() != CYM_OK) {
    CYM_TRACE(0, "CYMChannelServerHttpsAcceptor::StartListen, the key " << m_PrivateKey << " or the certificate "
                                                                       << m_Certificate << " is unusable");
    StopListen(CYM_ERROR_FAILURE);
    return CYM_ERROR_FAILURE;
  }
  // OpenSSL skips unknown names in the list and fails only if no suite is left. The list governs
  // TLS 1.2; TLS 1.3 suites are configured separately and are not affected by m_Ciphers.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, m_Ciphers.c_str()) != 1) {
    // OpenSSL's error queue is per thread, so a leftover entry could be taken for a failure of
    // another connection on this thread.
    ERR_clear_error();
    CYM_TRACE(0, "CYMChannelServerHttpsAcceptor::StartListen, OpenSSL takes no suite of \"" << m_Ciphers << "\"");
    StopListen(CYM_ERROR_FAILURE);
    return CYM_ERROR_FAILURE;
  }
  // Moving the owner leaves ctx valid. The member keeps the context alive while the acceptor uses
  // it, and an earlier context is replaced only now, after the old acceptor was stopped.
  m_pContext = std::move(context);
  m_pAcceptor->SetSSLContext(ctx);
  // Clients are not asked for certificates.
  rv = m_pAcceptor->StartListen(this, address, kCarrierTcp, nullptr);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CYMChannelServerHttpsAcceptor::StartListen, failed on " << address.ToString() << " rv=" << rv
                                                                          << " this=" << this);
    StopListen(rv);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The sink is cleared before the acceptor stops, so a session that arrives during the stop is not
// reported.
int CYMChannelServerHttpsAcceptor::StopListen(long reason) {
  m_pSink = nullptr;
  CYMAutoPtr<sslkit::IYMSSLAcceptor> acceptor(std::move(m_pAcceptor));
  return acceptor ? acceptor->StopListen(reason) : CYM_OK;
}

// The local pointer is the channel's only reference made here, so the sink must take its own
// inside OnServerCreation. After StopListen there is no sink, and a late session is closed the
// same way as an unwanted one.
void CYMChannelServerHttpsAcceptor::OnSSLConnected(long, sslkit::IYMSSLTransport* transport) {
  if (!transport) return;  // a handshake that failed: nothing to serve
  CYMAutoPtr<CYMChannelServerHttpsAcceptor> keepSelf(this);  // the sink may release the acceptor
  CYMAutoPtr<CYMChannelHttpsServer> channel(new (std::nothrow) CYMChannelHttpsServer(transport, m_limits));
  if (!channel) return;
  if (m_pSink) m_pSink->OnServerCreation(channel.Get());
  // A channel nobody kept is deleted here, which closes its connection.
}

// ------------------------------------------------------------ connector

CYMHttpsConnector::~CYMHttpsConnector() { Cancel(); }

int CYMHttpsConnector::CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url) {
  return Factory()->CreateUrl(out, url);
}

// The return value covers only the start. For an address in the URL, a failure to start the
// connect is returned here; for a name, it comes later through OnConnect. A bad URL still cancels
// the previous attempt and leaves no URL behind.
int CYMHttpsConnector::AsyncOpen(const CYMString& url, hwire::IYMChannelSink* sink, CYMTimeValue* timeout) {
  Cancel();
  m_pUrl.Reset();
  hwire::CYMHttpUrl* parsed = nullptr;
  if (Factory()->CreateUrl(parsed, url) != CYM_OK) return CYM_ERROR_INVALID_ARG;
  m_pUrl = parsed;
  parsed->ReleaseReference();  // the slot holds it now
  m_pSink = sink;
  // Copied, as the connect may start after this call has returned. It is passed to StartConnect,
  // so time spent on resolving a name is not counted.
  m_Timeout = timeout ? *timeout : CYMTimeValue(kDefaultTimeoutSeconds, 0);
  m_Host = parsed->GetHostName();
  const uint16_t port = static_cast<uint16_t>(parsed->GetPort());
  if (CYMInetAddr::IsIpAddress(m_Host.c_str())) return Connect_i(CYMInetAddr(m_Host.c_str(), port));
  // A name is resolved off the network thread, which goes on meanwhile.
  CYMAutoPtr<CYMHttpsConnector> keep(this);
  // Taken after Cancel has raised the counter. If this open is attempt 5 and another follows, the
  // counter is 6, and the late answer carrying 5 is dropped in OnResolved. The captured pointer
  // keeps the connector alive until the answer arrives.
  const unsigned attempt = m_uAttempt;
  return hwire::CYMResolveHostAsync(m_Host, port, [keep, attempt](bool ok, const CYMInetAddr& peer) {
    keep->OnResolved(attempt, ok, peer);
  });
}

// AsyncOpen has returned by now, so a failure to start the connect can reach the user only through
// the sink.
void CYMHttpsConnector::OnResolved(unsigned attempt, bool ok, const CYMInetAddr& peer) {
  if (attempt != m_uAttempt) return;  // cancelled or replaced meanwhile
  CYMAutoPtr<CYMHttpsConnector> keep(this);
  if (!ok) {
    CYM_TRACE(0, "CYMHttpsConnector::OnResolved, cannot resolve " << m_Host << " this=" << this);
    Fail(moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  const int rv = Connect_i(peer);
  if (rv != CYM_OK) Fail(rv);
}

int CYMHttpsConnector::Connect_i(const CYMInetAddr& peer) {
  int rv = sslkit::IYMSSLManager::Instance()->CreateSSLConnector(m_pConnector);
  if (rv != CYM_OK) return rv;
  if (!m_pConnector) return CYM_ERROR_FAILURE;
  if (!m_Certificate.empty()) m_pConnector->Certificate(m_Certificate);
  if (!m_PrivateKey.empty()) m_pConnector->PrivateKey(m_PrivateKey);
  // The server is verified: against the configured anchors, else those
  // that OpenSSL's usual variables name (SSL_CERT_FILE, SSL_CERT_DIR), else
  // the system's store; by its name from the URL (or its address).
  CYMString anchors = Factory()->GetCAFile();
  // The first non-empty source wins: SetCAFile, then the file variable, then the directory
  // variable. With both variables set only the file is used, and a variable set to an empty string
  // counts as unset.
  for (const char* variable : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* value = anchors.empty() ? getenv(variable) : nullptr;
    if (value && *value) anchors = value;
  }
  m_pConnector->LoadVerifyLocations(anchors.empty() ? CYMString(X509_get_default_cert_dir()) : anchors);
  // The TLS server name extension carries host names only, so an address literal is not set as
  // one.
  if (!CYMInetAddr::IsIpAddress(m_Host.c_str())) m_pConnector->SetServerName(m_Host);
  rv = m_pConnector->StartConnect(this, peer, kCarrierTcp, &m_Timeout, nullptr);
  if (rv != CYM_OK) m_pConnector.Reset();
  return rv;
}

// The caller must hold a reference, since the sink may release the connector. The old attempt is
// dropped before the call, so the sink can open again from within OnConnect.
void CYMHttpsConnector::Fail(long result) {
  m_pConnector.Reset();
  if (m_pSink) m_pSink->OnConnect(result, nullptr);
}

void CYMHttpsConnector::OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) {
  CYMAutoPtr<CYMHttpsConnector> keep(this);  // the sink may release the connector
  // Reset before the sink is called: if the sink starts a new attempt in its callback, a later
  // reset would destroy that attempt's connector.
  m_pConnector.Reset();
  hwire::IYMChannelSink* sink = m_pSink;
  if (result != CYM_OK || !transport) {
    CYM_TRACE(1, "CYMHttpsConnector::OnSSLConnected, connect failed result=" << result << " this=" << this);
    // Success without a transport becomes CYM_ERROR_FAILURE, so the sink does not get CYM_OK
    // together with a null channel.
    if (sink) sink->OnConnect(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr);
    return;
  }
  CYMAutoPtr<CYMChannelHttpsClient> channel(new (std::nothrow) CYMChannelHttpsClient(transport, m_pUrl.Get(), nullptr));
  if (!channel) {
    if (sink) sink->OnConnect(CYM_ERROR_OUT_OF_MEMORY, nullptr);
    return;
  }
  // Set before the sink sees the channel, because it may send its first request inside OnConnect.
  // An empty user means no credentials, even if a password was given.
  if (!m_user.empty()) channel->BasicAuthenInfo(m_user, m_password);
  // The sink must take a reference during this call; otherwise the channel is deleted on return
  // and its session disconnected.
  if (sink) sink->OnConnect(CYM_OK, channel.Get());
}

int CYMHttpsConnector::GetUrlPath(CYMString& path) {
  if (!m_pUrl) return CYM_ERROR_NOT_INITIALIZED;
  path = m_pUrl->GetPath();
  return CYM_OK;
}

// Works only after AsyncOpen has parsed a URL. The next AsyncOpen replaces that URL, so a path set
// here does not carry over.
int CYMHttpsConnector::SetUrlPath(const CYMString& path) {
  if (!m_pUrl) return CYM_ERROR_NOT_INITIALIZED;
  m_pUrl->SetPath2(path);
  return CYM_OK;
}

// Covers both phases of an open. A running lookup is not interrupted, but the new count makes its
// answer stale; a connect under way is stopped. The count rises even when nothing is pending,
// which does no harm as it is only compared for equality.
int CYMHttpsConnector::Cancel() {
  ++m_uAttempt;
  CYMAutoPtr<sslkit::IYMSSLConnector> connector(std::move(m_pConnector));
  if (connector) connector->StopConnect(0);
  return CYM_OK;
}

int CYMHttpsConnector::BasicAuthenInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
  return CYM_OK;
}

// Connect_i reads the path, which for a host name is only after the lookup. A later change affects
// the next attempt, not the running one.
int CYMHttpsConnector::PrivateKey(const CYMString& path) {
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsConnector::Certificate(const CYMString& path) {
  m_Certificate = path;
  return CYM_OK;
}

// ------------------------------------------------------------ real factory

CMoxHttpsRealFactory* CMoxHttpsRealFactory::Instance() {
  static CMoxHttpsRealFactory factory;
  return &factory;
}

// The caller receives one reference and must release it. On failure out is null.
int CMoxHttpsRealFactory::CreateHttpConnector(hwire::IYMHttpConnector*& out) {
  auto* connector = new (std::nothrow) CYMHttpsConnector;
  out = connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  connector->AddReference();
  return CYM_OK;
}

// No key or certificate is given here; both must be set before StartListen, which fails without a
// usable pair.
int CMoxHttpsRealFactory::CreateHttpAcceptor(hwire::IYMChannelServerAcceptor*& out) {
  auto* acceptor = new (std::nothrow) CYMChannelServerHttpsAcceptor;
  out = acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  return CYM_OK;
}

// ------------------------------------------------------------ proxies

void CYMHttpsAcceptorThreadProxy::SetCAFile(const CYMString& certificate, const CYMString& privateKey) {
  // One lock covers both paths, so PrepareReal_n cannot pick up a new certificate with the old
  // key. Separate calls of PrivateKey and Certificate do not give that guarantee.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = certificate;
  m_PrivateKey = privateKey;
}

int CYMHttpsAcceptorThreadProxy::PrivateKey(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsAcceptorThreadProxy::Certificate(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = path;
  return CYM_OK;
}

// Copies the stored paths into the real acceptor; a later change on the proxy does not reach it by
// itself. The setters run under the lock, and std::mutex is not recursive, so they must not call
// back into this proxy.
void CYMHttpsAcceptorThreadProxy::PrepareReal_n(hwire::IYMChannelServerAcceptor* real) {
  std::lock_guard<std::mutex> lock(m_mutex);
  real->PrivateKey(m_PrivateKey);
  real->Certificate(m_Certificate);
}

int CYMHttpsConnectorThreadProxy::PrivateKey(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_PrivateKey = path;
  return CYM_OK;
}

int CYMHttpsConnectorThreadProxy::Certificate(const CYMString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Certificate = path;
  return CYM_OK;
}

// Empty paths are passed on too; Connect_i skips them, so a client without a certificate needs no
// special case.
void CYMHttpsConnectorThreadProxy::PrepareReal_n(hwire::IYMHttpConnector* real) {
  std::lock_guard<std::mutex> lock(m_mutex);
  real->PrivateKey(m_PrivateKey);
  real->Certificate(m_Certificate);
}

// ------------------------------------------------------------ factory

IMoxHttps* IMoxHttps::Instance() { return moxbase::CYMSingletonT<CMoxHttpsImp>::Instance(); }

// Only a found thread is cached, so a call made before the network thread exists can succeed when
// repeated. Threads racing here at worst each ask the manager and store its answer.
CYMThread* CMoxHttpsImp::GetNetworkThread() {
  CYMThread* thread = m_pNetworkThread.load();
  if (!thread) {
    thread = moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
    if (thread) m_pNetworkThread.store(thread);
  }
  return thread;
}

// On the network thread the caller gets the real connector, with no proxy in between. Any other
// caller needs an event queue of its own and is refused without one. The caller owns one reference
// on success.
int CMoxHttpsImp::CreateHttpsConnector(hwire::IYMHttpConnector*& out) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) return CMoxHttpsRealFactory::Instance()->CreateHttpConnector(out);
  CYMThread* user = hwire::httpproxy::CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpsConnectorThreadProxy(user, network);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CMoxHttpsImp::CreateHttpsAcceptor(hwire::IYMChannelServerAcceptor*& out, const CYMString& certificate,
                                      const CYMString& privateKey) {
  out = nullptr;
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) {
    auto* acceptor = new (std::nothrow) CYMChannelServerHttpsAcceptor;
    if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
    acceptor->SetCAFile(certificate, privateKey);
    acceptor->AddReference();
    out = acceptor;
    return CYM_OK;
  }
  CYMThread* user = hwire::httpproxy::CurrentThread();
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMHttpsAcceptorThreadProxy(network, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  // Despite its name, this sets the acceptor's own certificate and key. The trust anchors for
  // outgoing connections are set by CMoxHttpsImp::SetCAFile.
  proxy->SetCAFile(certificate, privateKey);
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

// Read afresh by each Connect_i, so a change applies to later connects only.
int CMoxHttpsImp::SetCAFile(const CYMString& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_CAFile = file;
  return CYM_OK;
}

// Returns a copy made under the lock, which the caller can use while another thread sets a new
// file.
CYMString CMoxHttpsImp::GetCAFile() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_CAFile;
}

int CMoxHttpsImp::CreateUrl(hwire::CYMHttpUrl*& out, const CYMString& url) {
  out = nullptr;
  auto* parsed = new (std::nothrow) hwire::CYMHttpUrl;
  if (!parsed) return CYM_ERROR_OUT_OF_MEMORY;
  // No reference has been taken yet, so a URL that does not parse is deleted directly, and out
  // stays null.
  if (!parsed->Init(url)) {
    delete parsed;
    return CYM_ERROR_FAILURE;
  }
  parsed->AddReference();
  out = parsed;
  return CYM_OK;
}

}  // namespace moxhttps
