/*
 * Runs a TLS session over the framework's TCP and UDP transports, with OpenSSL working through a
 * BIO instead of the socket. Incoming cipher text is queued in m_pRecvQueue, then OnCipherText_i
 * drives the handshake and afterwards decrypts and delivers to the sink. Outgoing plain text goes
 * through SSL_write, whose records come back through DoBioSend and leave by the framework's own
 * SendData. The shared template holds session, handshake and reporting; the two carriers differ in
 * how they queue output and close. InitSsl must succeed first, and the acceptor or connector hears
 * the handshake's result at most once.
 */
#include "SSLRXTransport.h"

#include "auxkit/YMBioQueue.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include <openssl/err.h>

namespace sslrx {

using namespace moxbase;

namespace {

constexpr size_t kReadBlockSize = 65535;

void* TokenArg(long token) { return reinterpret_cast<void*>(static_cast<intptr_t>(token)); }

// The oldest OpenSSL error with the message and the object, on one line.
void TraceOpenSslError(const char* message, const void* object) {
  char text[512];
  memset(text, 0, sizeof(text));
  const unsigned long code = ERR_get_error();
  ERR_error_string_n(code, text, sizeof(text));
  // SSL_get_error looks at the thread's error queue, so entries left here could make a later,
  // healthy call on another session look failed.
  ERR_clear_error();
  CYM_TRACE(0, message << " err_str=" << text << " this=" << object);
}

}  // namespace

BIO* CYMTransportOpenSslTcpBio::CreateOne(CYMTransportOpenSslTcp* transport) {
  return auxkit::CYMTransportBioT<CYMTransportOpenSslTcp>::CreateOne(transport, "CYMTransportSSLTCP_BIO");
}

BIO* CYMTransportOpenSslUdpBio::CreateOne(CYMTransportOpenSslUdp* transport) {
  return auxkit::CYMTransportBioT<CYMTransportOpenSslUdp>::CreateOne(transport, "CYMTransportSSLUDP_BIO");
}

// ------------------------------------------------------------ shared part

template <class L, class A, class C, class T>
CYMTransportOpenSslT<L, A, C, T>::~CYMTransportOpenSslT() {
  CancelHandshakeTimer();
  FreeSession(false);
}

template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::CancelHandshakeTimer() {
  if (m_bTimerArmed && this->m_pReactor) this->m_pReactor->CancelTimer(this);
  m_bTimerArmed = false;
}

// Close-notify is written through the BIO, so a caller that wants it must call this while the
// socket is open, as Disconnect and EndIdle do before CloseLower. Before the handshake has
// finished none is sent. Cipher text not yet decrypted is dropped, and a second call finds null
// pointers and does nothing.
template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::FreeSession(bool closeNotify) {
  if (m_pSSL) {
    if (closeNotify && m_bHandshakeFinished) SSL_shutdown(m_pSSL);
    ERR_clear_error();
    SSL_free(m_pSSL);  // frees the BIO too
  }
  m_pSSL = nullptr;
  m_pBio = nullptr;
  if (m_pRecvQueue) m_pRecvQueue->DestroyChained();
  m_pRecvQueue = nullptr;
}

// Opens the lower transport, builds the session on it and sets its role, without starting the
// handshake. A given context wins over the one in context. Returns 0, or -1 with the lower
// transport closed; a failure here is told by the return value, not through the acceptor or
// connector.
template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::InitSsl(auxkit::CYMOpenSSLContext* context, bool client, A* acceptor,
                                           C* connector, const CYMTimeValue& handshakeTimeout, SSL_CTX* given) {
  m_pContext = context;
  m_bClient = client;
  m_pSslAcceptor = acceptor;
  m_pSslConnector = connector;
  if (this->Open_t() != CYM_OK) {
    CloseLower(0);
    return -1;
  }
  this->m_bOpened = true;
  SSL_CTX* ctx = given ? given : context ? context->GetSSLContext() : nullptr;
  m_pSSL = ctx ? SSL_new(ctx) : nullptr;
  if (!m_pSSL) {
    TraceOpenSslError("CYMTransportOpenSslTcp::InitSsl, SSL_new() failed!", this);
    CloseLower(0);
    return -1;
  }
  m_pBio = CreateBio_t();
  if (!m_pBio) {
    TraceOpenSslError("CYMTransportOpenSslTcp::InitSsl, BIO_new() failed!", this);
    SSL_free(m_pSSL);
    m_pSSL = nullptr;
    CloseLower(0);
    return -1;
  }
  // The session takes over the BIO, one object for both directions, so from here SSL_free releases
  // both.
  SSL_set_bio(m_pSSL, m_pBio, m_pBio);
  if (!given) {
    CYMString peerName;
    if (client && m_ServerName.empty()) {
      CYMInetAddr peer;
      this->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
      peerName = peer.GetIpDisplayName();
    }
    const CYMString& name = m_ServerName.empty() ? peerName : m_ServerName;
    // context cannot be null here: without a given context, ctx could only come from it, and a
    // null ctx has already returned. A client is prepared with m_ServerName or, if that is empty,
    // the peer's IP text; a server passes no name.
    context->PrepareSession(m_pSSL, client, client ? name.c_str() : nullptr);
  } else if (client && !m_ServerName.empty()) {
    SSL_set_tlsext_host_name(m_pSSL, m_ServerName.c_str());  // the outside context decides the checks
  }
  if (client) {
    SSL_set_connect_state(m_pSSL);
  } else {
    SSL_set_accept_state(m_pSSL);
    // Only the accepting side gets a time limit here, and a timeout of zero means none. The flag
    // is set only if the timer was really scheduled, so CancelHandshakeTimer has something to
    // cancel.
    if (handshakeTimeout > CYMTimeValue::s_zero && this->m_pReactor &&
        this->m_pReactor->ScheduleTimer(this, TokenArg(SSLRX_HANDSHAKE_TIMEOUT), handshakeTimeout) > 0)
      m_bTimerArmed = true;
  }
  return 0;
}

// Returns 0 when the handshake is done, 1 when it waits for the peer or the socket, and -1 when it
// failed or there is no session. OnCipherText_i calls it again for each arrival until the
// handshake has finished.
template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::DoHandshake() {
  if (!m_pSSL) return -1;
  if (SSL_is_init_finished(m_pSSL)) {
    m_bHandshakeFinished = true;
    return 0;
  }
  // On TCP, corking gathers a flight of handshake messages into one write. The error is read
  // before Uncork_t because SSL_get_error must directly follow the call it explains. Uncork_t
  // comes before the failure branch so that an alert can leave before CloseLower drops the queue.
  Cork_t();
  const int rv = m_bClient ? SSL_connect(m_pSSL) : SSL_accept(m_pSSL);
  const int error = SSL_get_error(m_pSSL, rv);
  Uncork_t();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 1;
  CYMAutoPtr<CYMTransportOpenSslT> hold(this);
  if (rv != 1) {
    // An alert, a certificate the peer or this side refused, garbage: the
    // session cannot go on.
    CancelHandshakeTimer();
    TraceOpenSslError("CYMConnectorOpenSslT::DoHandshake, SSL_connect() failed!", this);
    CloseLower(0);
    ReportFailure(SSLRX_CLOSED_IN_HANDSHAKE);
    return -1;
  }
  CancelHandshakeTimer();
  m_bHandshakeFinished = true;
  A* acceptor = m_pSslAcceptor;
  C* connector = m_pSslConnector;
  // Cleared before the report, so that a close or timeout during or after the callback finds
  // nobody left to tell.
  m_pSslAcceptor = nullptr;
  m_pSslConnector = nullptr;
  ReportHandshake(acceptor, connector, CYM_OK);
  return 0;
}

// Takes the pointers first, which makes it one-shot: after a timeout has reported, an OnClose that
// follows calls this again and nothing happens.
template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::ReportFailure(long reason) {
  A* acceptor = m_pSslAcceptor;
  C* connector = m_pSslConnector;
  m_pSslAcceptor = nullptr;
  m_pSslConnector = nullptr;
  if (acceptor || connector) ReportHandshake(acceptor, connector, reason);
}

template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::DoBioRecv(char* buffer, size_t length, int& error) {
  return auxkit::ReadQueuedCipherText(m_pRecvQueue, buffer, length, error);
}

template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::ReportHandshake(A* acceptor, C* connector, long result) {
  T* self = static_cast<T*>(this);
  if (result == CYM_OK) {
    // Either callback may set a sink or close the session, which is why m_pSSL and m_pSink are
    // tested after both.
    if (acceptor) acceptor->OnSSLInitFinished(self);
    if (connector) connector->OnSSLInitFinished(self);
    // Data that came with the handshake's last flight.
    if (m_pSSL && this->m_pSink && (m_pRecvQueue || SSL_pending(m_pSSL) > 0)) SSLReadData();
    return;
  }
  if (acceptor) acceptor->OnSSLInitFailure(result, self);
  if (connector) connector->OnSSLInitFailure(result, self);
}

// Returns the number of bytes queued, or Recv_i's negative result with errno for the caller to
// judge. A closed socket or a failed allocation gives 0, which both OnInput loops treat as nothing
// more to read.
template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::ReadCipherBlock_i() {
  if (!this->m_Socket.IsOpen()) return 0;
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(L::kReadSize);
  if (!block) return 0;
  const int n = this->Recv_i(*block);
  if (n > 0) {
    AppendCipherText(block);
    return n;
  }
  delete block;
  return n;
}

template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::AppendCipherText(CYMMessageBlock* owned) {
  if (!owned) return;
  if (m_pRecvQueue) {
    m_pRecvQueue->Append(owned);
  } else {
    m_pRecvQueue = owned;
  }
}

template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::OnCipherText_i() {
  if (!m_pSSL) return;
  CYMAutoPtr<CYMTransportOpenSslT> hold(this);  // a sink may release it
  if (!m_bHandshakeFinished) {
    if (DoHandshake() != 0) return;
    // The peer's first data may have come with its last handshake flight.
  }
  SSLReadData();
}

// Decrypts until SSL_read has no more, then hands everything to the sink in one OnReceive. If two
// reads give 16384 and 100 bytes, the sink gets one chain of 16484. Data read before the session's
// end is delivered before OnDisconnect.
template <class L, class A, class C, class T>
void CYMTransportOpenSslT<L, A, C, T>::SSLReadData() {
  if (!m_pSSL || !this->m_pSink) return;  // without a sink the data waits in the session
  CYMMessageBlock* chain = nullptr;
  bool ended = false;
  for (;;) {
    CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(kReadBlockSize);
    if (!block) break;
    const int n = SSL_read(m_pSSL, block->GetTopLevelWritePtr(), static_cast<int>(kReadBlockSize));
    if (n > 0) {
      block->AdvanceTopLevelWritePtr(static_cast<size_t>(n));
      if (chain) {
        chain->Append(block);
      } else {
        chain = block;
      }
      continue;
    }
    delete block;
    const int error = SSL_get_error(m_pSSL, n);
    // Close-notify, a broken record or a failed peer end the session.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ended = true;
    ERR_clear_error();
    break;
  }
  CYMAutoPtr<CYMTransportOpenSslT> hold(this);
  if (chain) {
    if (this->m_pSink) this->m_pSink->OnReceive(*chain, this, nullptr);
    chain->DestroyChained();
  }
  // A sink that called Disconnect from OnReceive has already freed the session and is not told
  // again. Otherwise the sink is taken out before CloseLower, so that OnDisconnect is the last
  // call it gets from here.
  if (ended && m_pSSL) {
    tlayer::IYMTransportSink* sink = this->m_pSink;
    this->m_pSink = nullptr;
    CloseLower(0);
    if (sink) sink->OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, this);
  }
}

template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::OpenWithSink(tlayer::IYMTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pSSL) return CYM_ERROR_NOT_INITIALIZED;
  this->m_pSink = sink;
  this->m_bOpened = true;
  return CYM_OK;
}

// The order matters: owners and sink are forgotten first so that closing calls none of them back,
// then close-notify goes out while the socket is still open, and the lower transport closes last.
template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::Disconnect(long reason) {
  m_pSslAcceptor = nullptr;
  m_pSslConnector = nullptr;
  this->m_pSink = nullptr;
  CancelHandshakeTimer();
  FreeSession(true);
  CloseLower(reason);
  return CYM_OK;
}

template <class L, class A, class C, class T>
int CYMTransportOpenSslT<L, A, C, T>::OnTimeout(const CYMTimeValue&, void*) {
  // Cleared first so that CloseLower does not cancel the timer that is firing now. A late timer
  // after a finished or already reported handshake does nothing.
  m_bTimerArmed = false;
  if (m_bHandshakeFinished || (!m_pSslAcceptor && !m_pSslConnector)) return 0;
  CYMAutoPtr<CYMTransportOpenSslT> hold(this);
  CYM_TRACE(1, "CYMTransportOpenSsl::OnTimeout, handshake not finished in time this=" << this);
  CloseLower(0);
  ReportFailure(SSLRX_HANDSHAKE_TIMEOUT);
  return 0;
}

// ------------------------------------------------------------------ TCP

CYMTransportOpenSslTcp::CYMTransportOpenSslTcp(IYMReactor* reactor) : CYMTransportOpenSslT(reactor) {}

CYMTransportOpenSslTcp::~CYMTransportOpenSslTcp() {
  CancelHandshakeTimer();
  FreeSession(false);
  tlayer::CYMTransportTcp::Close_t(0);
  if (m_pPendingOutput) m_pPendingOutput->DestroyChained();
  m_pPendingOutput = nullptr;
}

BIO* CYMTransportOpenSslTcp::CreateBio_t() { return CYMTransportOpenSslTcpBio::CreateOne(this); }

// The socket closes first and no close-notify is sent here; Disconnect has sent it by then. Cipher
// text still in m_pPendingOutput is dropped, not flushed.
int CYMTransportOpenSslTcp::Close_t(long reason) {
  tlayer::CYMTransportTcp::Close_t(reason);
  CancelHandshakeTimer();
  FreeSession(false);
  if (m_pPendingOutput) m_pPendingOutput->DestroyChained();
  m_pPendingOutput = nullptr;
  m_bOweOnSend = false;
  m_bWaitingOutput = false;
  return CYM_OK;
}

void CYMTransportOpenSslTcp::CloseLower(long reason) { Close_t(reason); }

int CYMTransportOpenSslTcp::OpenWithSink(tlayer::IYMTransportSink* sink) {
  // Only the first sink needs the wake-up: until then SSLReadData leaves the data waiting, and the
  // socket may raise no further event for bytes already read from it.
  const bool waiting = m_pSink == nullptr;
  const int rv = CYMTransportOpenSslT::OpenWithSink(sink);
  // Data that arrived before the sink: delivered from the loop, never
  // inside this call.
  if (rv == CYM_OK && waiting && m_bHandshakeFinished && (m_pRecvQueue || SSL_pending(m_pSSL) > 0) &&
      m_Socket.IsOpen())
    m_pReactor->NotifyHandler(this, READ_MASK);
  return rv;
}

int CYMTransportOpenSslTcp::OnInput(int) {
  if (m_dwReactorType == IYMReactor::REACTOR_COMPLETION) return 0;
  const bool level = IsLevelTriggered();
  int rc = -1;
  int savedErrno = EAGAIN;
  bool got = false;
  for (int i = 0;; ++i) {
    const int n = ReadCipherBlock_i();
    if (n > 0) {
      got = true;
      // With a level-triggered reactor a short read is enough to stop, since the socket is
      // reported again if bytes remain; this saves a read that would only return EAGAIN. The pass
      // limit keeps one busy socket from holding the loop.
      if ((level && n < kReadSize) || i + 1 >= kMaxReadsPerPass) break;
      continue;
    }
    if (n < 0) {
      savedErrno = errno;
      rc = errno == 0 ? 0 : -1;  // end of file, or a failed read
    }
    break;
  }
  // What came before an end of file or an error is still read.
  if (got || m_pRecvQueue) OnCipherText_i();
  // Set last because the work above may have changed errno, which goes back together with rc. Only
  // locals are used from here, as a sink may have released this transport.
  errno = savedErrno;
  return rc;
}

// m_pPendingOutput must not be null. After the write it holds just the unsent rest, or null once
// all of it has gone.
int CYMTransportOpenSslTcp::FlushPending() {
  int rv = tlayer::CYMTransportTcp::SendData(*m_pPendingOutput, nullptr);
  m_pPendingOutput = m_pPendingOutput->ReclaimGarbage();
  return rv;
}

int CYMTransportOpenSslTcp::OnOutput(int) {
  CYMAutoPtr<CYMTransportOpenSslTcp> hold(this);
  m_bWaitingOutput = false;
  if (m_pPendingOutput) {
    const int rv = FlushPending();
    if (rv == CYM_ERROR_PARTIAL_DATA) {
      m_bWaitingOutput = true;
      return 0;  // write interest stays
    }
    if (rv != CYM_OK) {
      if (m_Socket.IsOpen()) m_pReactor->NotifyHandler(this, CLOSE_MASK);
      return 0;
    }
  }
  m_bNeedOnSend = false;
  if (m_bOweOnSend) {
    // Cleared before the callback, because a SendData made from OnSend may set it again.
    m_bOweOnSend = false;
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  // A sender that fills the socket again from OnSend keeps the write
  // interest: no two epoll changes a record while the socket stays full.
  if (!m_pPendingOutput && !m_bWaitingOutput && m_Socket.IsOpen()) m_pReactor->RemoveHandler(this, WRITE_MASK);
  return 0;
}

int CYMTransportOpenSslTcp::OnClose(int fd, long mask) {
  CYMAutoPtr<CYMTransportOpenSslTcp> hold(this);
  CancelHandshakeTimer();
  // Still in the handshake: the owner hears 20005 after the framework's close.
  tlayer::CYMTransportTcp::OnClose(fd, mask);
  ReportFailure(SSLRX_CLOSED_IN_HANDSHAKE);
  return 0;
}

// Encrypts as much of the chain as the socket keeps up with and moves its read pointers past that;
// m_qwSent counts plain text. CYM_ERROR_PARTIAL_DATA leaves the rest in data and owes the sink an
// OnSend, after which the sender can offer it again. CYM_OK means all was encrypted, while some
// cipher text may still wait in m_pPendingOutput.
int CYMTransportOpenSslTcp::SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (!m_pSSL) return CYM_ERROR_FAILURE;
  if (IsBehind()) {
    // The socket has not taken the last record: take nothing until it has.
    m_bOweOnSend = true;
    return CYM_ERROR_PARTIAL_DATA;
  }
  QWORD total = 0;
  // The records of one chain leave in one write.
  const bool cork = data.GetNext() != nullptr;
  if (cork) Cork_t();
  for (CYMMessageBlock* block = &data; block && !IsBehind(); block = block->GetNext()) {
    // One record at a time, so that a socket that falls behind stops the
    // loop at a record's end and at most that record waits here as a copy.
    while (block->GetTopLevelLength() > 0 && !IsBehind()) {
      const size_t length = std::min<size_t>(block->GetTopLevelLength(), kRecordPlainText);
      const int n = SSL_write(m_pSSL, block->GetTopLevelReadPtr(), static_cast<int>(length));
      if (n > 0) {
        block->AdvanceTopLevelReadPtr(static_cast<size_t>(n));
        total += static_cast<QWORD>(n);
        continue;
      }
      const int error = SSL_get_error(m_pSSL, n);
      // Want-read counts as final here too, so the handshake has to be finished before data is
      // sent.
      if (error != SSL_ERROR_WANT_WRITE) {
        if (cork) Uncork_t();
        TraceOpenSslError("CCYMTransportOpenSslTcp::SendData, SSL_write() failed!", this);
        if (m_Socket.IsOpen()) m_pReactor->NotifyHandler(this, CLOSE_MASK);
        return CYM_ERROR_NETWORK_SOCKET_ERROR;
      }
      ERR_clear_error();
      break;
    }
    if (block->GetTopLevelLength() > 0) break;
  }
  if (cork) Uncork_t();
  if (parameter) parameter->m_qwSent = total;
  if (data.GetChainedLength() > 0) {
    m_bOweOnSend = true;
    return CYM_ERROR_PARTIAL_DATA;
  }
  return CYM_OK;
}

// If the socket is already behind, the gathered records stay queued for OnOutput, which keeps
// their order.
void CYMTransportOpenSslTcp::Uncork_t() {
  m_bCorked = false;
  if (!m_pPendingOutput || m_bWaitingOutput || !m_Socket.IsOpen()) return;
  const int rv = FlushPending();
  if (rv == CYM_ERROR_PARTIAL_DATA) {
    m_bWaitingOutput = true;
  } else if (rv != CYM_OK) {
    m_pReactor->NotifyHandler(this, CLOSE_MASK);
  }
}

// Takes the whole buffer or fails, never a part: what the socket leaves is queued, so OpenSSL does
// not have to repeat a record. error is 0 for taken and -1 for failed.
int CYMTransportOpenSslTcp::DoBioSend(const char* buffer, size_t length, int& error) {
  if (!m_Socket.IsOpen()) {
    error = -1;
    return -1;
  }
  int rv;
  if (m_bCorked) {
    // Gathered; Uncork_t sends the flight in one go.
    CYMMessageBlock* copy = new CYMMessageBlock(length, buffer, 0, length);
    if (m_pPendingOutput) {
      m_pPendingOutput->Append(copy);
    } else {
      m_pPendingOutput = copy;
    }
    error = 0;
    return static_cast<int>(length);
  }
  if (!m_pPendingOutput) {
    // Nothing queued: straight from OpenSSL's buffer, copying only what the
    // socket leaves.
    CYMMessageBlock wrap(length, buffer, CYMMessageBlock::DONT_DELETE, length);
    rv = tlayer::CYMTransportTcp::SendData(wrap, nullptr);
    if (rv == CYM_ERROR_PARTIAL_DATA) {
      m_pPendingOutput = wrap.DuplicateChained();
      m_bWaitingOutput = true;
    }
  } else {
    // The socket is behind: OnOutput sends the queue once it takes data.
    m_pPendingOutput->Append(new CYMMessageBlock(length, buffer, 0, length));
    // Queued counts as sent. Writing past the queue would put records on the wire out of order,
    // and the peer could not decrypt them.
    rv = CYM_OK;
  }
  if (rv == CYM_OK || rv == CYM_ERROR_PARTIAL_DATA) {
    error = 0;
    return static_cast<int>(length);
  }
  error = -1;
  return -1;
}

int CYMTransportOpenSslTcp::GetOption(unsigned long option, void* value) {
  if (option == tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE && value) {
    *static_cast<QWORD*>(value) = tlayer::CYM_CONNECTION_TCP;
    return CYM_OK;
  }
  return tlayer::CYMTransportTcp::GetOption(option, value);
}

// ------------------------------------------------------------------ UDP

CYMTransportOpenSslUdp::CYMTransportOpenSslUdp(IYMReactor* reactor, const CYMInetAddr& peer)
    : CYMTransportOpenSslT(reactor, peer) {}

CYMTransportOpenSslUdp::CYMTransportOpenSslUdp(IYMReactor* reactor, const CYMInetAddr& peer,
                                               CYMAcceptorOpenSslUdp* acceptor)
    : CYMTransportOpenSslT(reactor, peer, acceptor) {}

CYMTransportOpenSslUdp::~CYMTransportOpenSslUdp() {
  CancelHandshakeTimer();
  FreeSession(false);
}

BIO* CYMTransportOpenSslUdp::CreateBio_t() { return CYMTransportOpenSslUdpBio::CreateOne(this); }

int CYMTransportOpenSslUdp::Close_t(long reason) {
  // The framework's close also takes this transport out of its acceptor's
  // table.
  tlayer::CYMTransportUdp::Close_t(reason);
  CancelHandshakeTimer();
  FreeSession(false);
  return CYM_OK;
}

void CYMTransportOpenSslUdp::CloseLower(long reason) { Close_t(reason); }

// Ends the session from this side. Unlike Disconnect it tells the sink, after close-notify has
// been tried and the transport closed; the sink is cleared beforehand so that closing does not
// call it.
void CYMTransportOpenSslUdp::EndIdle(long reason) {
  CYMAutoPtr<CYMTransportOpenSslUdp> hold(this);
  tlayer::IYMTransportSink* sink = m_pSink;
  m_pSink = nullptr;
  CYM_TRACE(1, "CYMTransportOpenSslUdp::EndIdle, no datagram from " << GetPeerAddr().ToString() << " this=" << this);
  FreeSession(true);
  CloseLower(reason);
  if (sink) sink->OnDisconnect(reason, this);
}

int CYMTransportOpenSslUdp::OnInputData(CYMMessageBlock& data) {
  if (!m_pSSL) return CYM_OK;  // the session has gone: dropped
  m_LastInput = CYMTimeValue::GetMonotonic();
  AppendCipherText(data.DuplicateChained());
  OnCipherText_i();
  return CYM_OK;
}

int CYMTransportOpenSslUdp::OnInputData(const char* data, size_t length) {
  if (!data) return CYM_ERROR_INVALID_ARG;
  // Wraps the buffer without owning it, so data has to stay valid for the whole call.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return OnInputData(block);
}

// Gathers up to kMaxReadsPerPass reads and decrypts them in one go. Past the first check the
// result is always -1, with errno EAGAIN unless a read failed with another error.
int CYMTransportOpenSslUdp::OnInput(int) {
  if (m_dwReactorType == IYMReactor::REACTOR_COMPLETION) return 0;
  bool got = false;
  int rc = -1;
  int savedErrno = EAGAIN;
  for (int i = 0; i < kMaxReadsPerPass; ++i) {
    const int n = ReadCipherBlock_i();
    if (n > 0) {
      got = true;
      continue;
    }
    if (n < 0) savedErrno = errno;
    break;
  }
  if (got) {
    m_LastInput = CYMTimeValue::GetMonotonic();
    OnCipherText_i();
  }
  if (savedErrno == ECONNREFUSED && m_pSSL && !m_bHandshakeFinished) {
    // The peer's port is closed: the handshake cannot finish.
    CYMAutoPtr<CYMTransportOpenSslUdp> hold(this);
    CloseLower(0);
    ReportFailure(SSLRX_CLOSED_IN_HANDSHAKE);
  }
  errno = savedErrno;
  return rc;
}

// Sends the chain as one SSL_write, so several blocks are flattened first: 3000 and 1000 bytes fit
// the stack buffer, 3000 and 2000 go to the heap. The read pointers move only after success, so a
// failed send leaves data unchanged. Nothing is queued here, unlike on TCP.
int CYMTransportOpenSslUdp::SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (!m_pSSL) return CYM_ERROR_NOT_INITIALIZED;
  const size_t total = data.GetChainedLength();
  if (total == 0) return CYM_OK;
  int n;
  if (!data.GetNext()) {
    n = SSL_write(m_pSSL, data.GetTopLevelReadPtr(), static_cast<int>(total));
  } else if (total <= 4095) {
    char flat[4096];
    data.Read(flat, total, nullptr, false);
    n = SSL_write(m_pSSL, flat, static_cast<int>(total));
  } else {
    std::unique_ptr<char[]> flat(new (std::nothrow) char[total + 1]);
    if (!flat) return CYM_ERROR_OUT_OF_MEMORY;
    data.Read(flat.get(), total, nullptr, false);
    n = SSL_write(m_pSSL, flat.get(), static_cast<int>(total));
  }
  if (n > 0) {
    data.AdvanceChainedReadPtr(static_cast<size_t>(n));
    if (parameter) parameter->m_qwSent = static_cast<QWORD>(n);
    return CYM_OK;
  }
  const int error = SSL_get_error(m_pSSL, n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_WRITE) return CYM_ERROR_PARTIAL_DATA;
  if (m_Socket.IsOpen()) m_pReactor->NotifyHandler(this, CLOSE_MASK);
  return CYM_ERROR_NETWORK_SOCKET_ERROR;
}

// A datagram goes whole or not at all. A full socket sets error to EAGAIN, another failure sets it
// to -1, and both return 0 bytes.
int CYMTransportOpenSslUdp::DoBioSend(const char* buffer, size_t length, int& error) {
  if (length == 0) return 0;
  CYMMessageBlock wrap(length, buffer, CYMMessageBlock::DONT_DELETE, length);
  const int rv = tlayer::CYMTransportUdp::SendData(wrap, nullptr);
  if (rv == CYM_OK) {
    error = 0;
    return static_cast<int>(length);
  }
  error = rv == CYM_ERROR_PARTIAL_DATA ? EAGAIN : -1;
  return 0;
}

int CYMTransportOpenSslUdp::GetOption(unsigned long option, void* value) {
  if (option == tlayer::CYM_OPT_TRANSPORT_TRAN_TYPE && value) {
    *static_cast<QWORD*>(value) = tlayer::CYM_CONNECTION_UDP;
    return CYM_OK;
  }
  return tlayer::CYMTransportUdp::GetOption(option, value);
}

// The template bodies live in this source, so each carrier needs its instantiation here for other
// sources to link.
template class CYMTransportOpenSslT<tlayer::CYMTransportTcp, CYMAcceptorOpenSslTcp, CYMConnectorOpenSslTcp,
                                    CYMTransportOpenSslTcp>;
template class CYMTransportOpenSslT<tlayer::CYMTransportUdp, CYMAcceptorOpenSslUdp, CYMConnectorOpenSslUdp,
                                    CYMTransportOpenSslUdp>;

}  // namespace sslrx
