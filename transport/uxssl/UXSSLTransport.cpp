/*
 * Drives OpenSSL through memory queues instead of a socket. Ciphertext from the stack enters by
 * OnReceive, waits in m_pInbound, and is pulled out by DoBioRecv while the handshake or SSL_read
 * runs; plaintext then goes to the sink. Going out, SendSSLData encrypts, BioWrite hands the
 * records to DoBioSend, and m_Pending holds them until FlushPending gets them into the stack, with
 * OnSend resuming a stalled queue. Open must come first. Until m_bConnected is set the owner hears
 * how the session ended, afterwards the sink does, and TearDown is the common way out.
 */
#include "UXSSLTransport.h"

#include "auxkit/YMBioQueue.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <new>

#include <openssl/err.h>

#include "UXSSLAcceptorConnector.h"

namespace uxssl {

using namespace moxbase;

namespace {

// Plaintext one receive decrypts into the session's own area before the
// area is handed on and refilled.
constexpr size_t kReadAreaSize = 65536;

CUXSSLTransport* SessionOf(BIO* bio) { return static_cast<CUXSSLTransport*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* buffer, int length) {
  if (!buffer || length <= 0) return -1;
  BIO_clear_retry_flags(bio);
  CUXSSLTransport* session = SessionOf(bio);
  if (!session) return -1;
  int error = 0;
  // The retry flags were cleared above and are not set again, so a -1 from here is a hard error to
  // OpenSSL, not a request to try later. A stack that is merely full does not come back as -1,
  // because DoBioSend queues the bytes.
  const int n = session->DoBioSend(buffer, static_cast<size_t>(length), error);
  return n > 0 ? n : -1;
}

}  // namespace

// ---------------------------------------------------------------- context

int CUXSSLContext::Init(SSL_CTX* given, int mode, const CYMString& certificate, const CYMString& privateKey,
                        const CYMString& verifyFolder, bool setVerify, int failIfNoPeerCert, int clientOnce,
                        int depth) {
  // A handed-in context wins: the mode, file names and verify settings are all ignored. Only the
  // pointer is kept and no reference is taken here.
  if (given) {
    m_pGiven = given;
    return CYM_OK;
  }
  if (m_Own.SetMode(mode) != CYM_OK) return CYM_ERROR_FAILURE;
  // An empty name means the item was not set and is skipped, so a client can start with no
  // certificate at all.
  if (!certificate.empty() && m_Own.Certificate(certificate.c_str()) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!privateKey.empty() && m_Own.PrivateKey(privateKey.c_str()) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!verifyFolder.empty() && m_Own.SetRoot(verifyFolder) != CYM_OK) return CYM_ERROR_FAILURE;
  if (setVerify) m_Own.SetVerifyPeer(failIfNoPeerCert, clientOnce, depth);
  return CYM_OK;
}

SSL_CTX* CUXSSLContext::GetSSLContext() { return m_pGiven ? m_pGiven : m_Own.GetSSLContext(); }

int CUXSSLContext::VerifyPrivateKey() {
  if (m_pGiven) return SSL_CTX_check_private_key(m_pGiven) == 1 ? CYM_OK : CYM_ERROR_FAILURE;
  return m_Own.VerifyPrivateKey();
}

void CUXSSLContext::PrepareSession(SSL* ssl, bool client, const char* peerName) {
  // A handed-in context carries its caller's own policy.
  if (!m_pGiven) m_Own.PrepareSession(ssl, client, peerName);
}

// -------------------------------------------------------------------- BIO

BIO_METHOD* CUXSSLTransportBio::BIO_transport_method() {
  return auxkit::CYMTransportBioT<CUXSSLTransport, BioWrite>::Method("CYMTransport_TCP_BIO");
}

BIO* CUXSSLTransportBio::CreateOne(CUXSSLTransport* transport) {
  return auxkit::CYMTransportBioT<CUXSSLTransport, BioWrite>::CreateOne(transport, "CYMTransport_TCP_BIO");
}

// ---------------------------------------------------------------- session

CUXSSLTransport::CUXSSLTransport(CUXSSLAcceptor* acceptor, CUXSSLConnector* connector,
                                 std::shared_ptr<CUXSSLContext> context, const CYMTimeValue& handshakeTimeout,
                                 bool client)
    : m_pAcceptor(acceptor),
      m_pConnector(acceptor ? nullptr : connector),
      m_pContext(std::move(context)),
      m_HandshakeTimeout(handshakeTimeout),
      m_bClient(client) {
  // Started here and not in Open, so the time-out also covers a session whose Open comes late or
  // whose peer stays silent.
  m_HandshakeTimer.Schedule(this, m_HandshakeTimeout, 1);
}

// Releasing the last reference closes without close_notify and without a callback; a caller that
// wants the TLS goodbye calls Disconnect first.
CUXSSLTransport::~CUXSSLTransport() {
  m_HandshakeTimer.Cancel();
  TearDown(false);
}

int CUXSSLTransport::Open(uxstacktp::UXTransport* lower) {
  if (!lower || !m_pContext) return CYM_ERROR_FAILURE;
  if (!m_bClient && m_pContext->VerifyPrivateKey() != CYM_OK) {
    CYM_TRACE(0, "CUXSSLTransport::OpenWithTransport VerifyCertificate failure");
    return CYM_ERROR_FAILURE;
  }
  // Set before the handshake starts, because DoBioSend refuses every byte while m_pLower is null
  // and a client writes its first flight below.
  m_pLower = lower;
  lower->OpenWithSink(this);
  lower->GetOption(uxstacktp::UX_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
  lower->GetOption(uxstacktp::UX_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
  BIO* bio = CUXSSLTransportBio::CreateOne(this);
  SSL_CTX* ctx = m_pContext->GetSSLContext();
  SSL* ssl = ctx && bio ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    // The BIO is still ours at this point. After SSL_set_bio the SSL owns it, and SSL_free
    // releases it once although it serves as both the read and the write side.
    if (bio) BIO_free(bio);
    return CYM_ERROR_FAILURE;
  }
  SSL_set_bio(ssl, bio, bio);
  m_pSSL = ssl;
  m_pBio = bio;
  if (m_bClient)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  m_pContext->PrepareSession(ssl, m_bClient, m_PeerAddr.GetIpDisplayName().c_str());
  {
    // The result is not read: normally a client has just written its ClientHello and a server has
    // nothing to read yet, so both want input. The next steps run from OnReceive through
    // DoHandshake.
    Cork cork(*this);
    SSL_do_handshake(ssl);
  }
  // The error queue belongs to the thread, not the session. An entry left behind would make a
  // later SSL_get_error, even for another session on this thread, report a failure that is not its
  // own.
  ERR_clear_error();
  return CYM_OK;
}

// One step of the handshake: CYM_ERROR_PARTIAL_DATA means wait for more input, CYM_ERROR_FAILURE
// leaves the cleanup to the caller, and CYM_OK means the owner has already been told.
int CUXSSLTransport::DoHandshake() {
  if (!m_pSSL) return CYM_ERROR_FAILURE;
  if (!SSL_is_init_finished(m_pSSL)) {
    int rv;
    {
      Cork cork(*this);  // the whole flight in one send
      rv = SSL_do_handshake(m_pSSL);
    }
    const int error = SSL_get_error(m_pSSL, rv);
    // The Cork has gone out of scope by now, so m_bSendFailed includes the flush of this flight. A
    // handshake OpenSSL calls finished still fails if its last records were refused below.
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && !m_bSendFailed)
      return CYM_ERROR_PARTIAL_DATA;
    if (error != SSL_ERROR_NONE || m_bSendFailed) {
      const unsigned long code = ERR_peek_error();
      char text[256] = "none";
      if (code) ERR_error_string_n(code, text, sizeof(text));
      ERR_clear_error();
      CYM_TRACE(0, "CUXSSLTransport::DoHandshake, handshake failed with " << m_PeerAddr.ToString() << ": " << text
                                                                         << " this=" << this);
      return CYM_ERROR_FAILURE;
    }
  }
  // Set before the report, since the owner's callback may call OpenWithSink or send data straight
  // away.
  m_bConnected = true;
  m_HandshakeTimer.Cancel();
  ReportToOwner(CYM_OK);
  return CYM_OK;
}

void CUXSSLTransport::ReportToOwner(long result) {
  CUXSSLAcceptor* acceptor = m_pAcceptor;
  CUXSSLConnector* connector = m_pConnector;
  // Both pointers are cleared before the call, so the owner gets one report at most, even if its
  // callback leads back here or a later path reports again.
  m_pAcceptor = nullptr;
  m_pConnector = nullptr;
  if (acceptor)
    acceptor->RaiseConnectEvent(result, this);
  else if (connector)
    connector->RaiseConnectEvent(result, this);
}

// The owner is forgotten before the teardown, so nothing that happens while closing can call back
// into it.
void CUXSSLTransport::DetachOwner() {
  m_pAcceptor = nullptr;
  m_pConnector = nullptr;
  TearDown(false);
}

// Can be called repeatedly: what it released is null the next time. m_bConnected and m_ReadArea
// are left alone, as a sink may be closing from inside its own receive callback.
void CUXSSLTransport::TearDown(bool closeNotify) {
  m_HandshakeTimer.Cancel();
  m_pSink = nullptr;
  if (m_pInbound) m_pInbound->DestroyChained();
  m_pInbound = nullptr;
  // No close_notify once the connection below has ended: nothing can carry it.
  if (closeNotify && m_pSSL && m_pLower && m_bConnected && !m_bLowerClosed) {
    // Disconnect may run while a Cork is alive. Left corked, the close_notify would wait for a
    // flush that comes after m_pLower has been given up.
    m_bCorked = false;
    SSL_shutdown(m_pSSL);
    ERR_clear_error();
  }
  CYMAutoPtr<uxstacktp::UXTransport> lower(std::move(m_pLower));
  if (lower) lower->Disconnect(0);
  if (m_pSSL) SSL_free(m_pSSL);  // frees the BIO too
  m_pSSL = nullptr;
  m_pBio = nullptr;
}

void CUXSSLTransport::Fail(long reason) {
  // A failure after the handshake reaches the sink; during it, the owner.
  CYMAutoPtr<CUXSSLTransport> hold(this);
  // Copied first because TearDown clears m_pSink. The reason given reaches only the owner; a sink
  // gets CYM_ERROR_FAILURE.
  IUXSSLTransportSink* sink = m_pSink;
  const bool connected = m_bConnected;
  TearDown(false);
  if (!connected) {
    ReportToOwner(reason);
    return;
  }
  if (sink) sink->OnSSLDisconnect(CYM_ERROR_FAILURE, this);
}

void CUXSSLTransport::OnReceive(CYMMessageBlock& data, uxstacktp::UXTransport*, uxstacktp::CPSTransportParameter*) {
  if (!m_pSSL) return;
  CYMAutoPtr<CUXSSLTransport> hold(this);  // the sink and owner may release it
  CYMMessageBlock* copy = data.DuplicateChained();
  // The stack's chain is consumed whole, whatever OpenSSL can use now. An incomplete record stays
  // in m_pInbound until the rest arrives.
  data.AdvanceChainedReadPtr(data.GetChainedLength());
  if (copy) {
    if (m_pInbound)
      m_pInbound->Append(copy);
    else
      m_pInbound = copy;
  }
  if (!m_bConnected) {
    const int rv = DoHandshake();
    if (rv == CYM_ERROR_FAILURE) {
      Fail(CYM_ERROR_FAILURE);
      return;
    }
    // When the handshake has just finished, control falls through: application data may have come
    // in the same receive as the peer's last handshake message.
    if (!m_bConnected) return;
  }
  ReadApplicationData();
}

void CUXSSLTransport::ReadApplicationData() {
  // Without a sink the ciphertext waits for OpenWithSink.
  // A sink's callback that comes back here finds everything read already.
  if (!m_pSSL || !m_pSink || !m_bConnected || m_bReading) return;
  if (!m_ReadArea) m_ReadArea.reset(new (std::nothrow) char[kReadAreaSize]);
  if (!m_ReadArea) return;
  // The plaintext goes into the session's own area; what does not fit moves
  // to blocks of its own first. The sink gets the bytes for the call only.
  char* area = m_ReadArea.get();
  CYMMessageBlock* chain = nullptr;
  size_t used = 0;
  bool failed = false;
  for (;;) {
    // Spilling comes before the read, which would otherwise be asked for 0 bytes. For 150000 bytes
    // of plaintext, two blocks of 65536 are spilled and the last block covers 18928. If no block
    // can be made, the full area still goes out as the last one.
    if (used == kReadAreaSize) {
      auto* spilled = new (std::nothrow) CYMMessageBlock(used, area, 0, used);
      if (!spilled) break;
      if (chain)
        chain->Append(spilled);
      else
        chain = spilled;
      used = 0;
    }
    const int n = SSL_read(m_pSSL, area + used, static_cast<int>(kReadAreaSize - used));
    const int error = SSL_get_error(m_pSSL, n);
    if (error == SSL_ERROR_NONE && n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    // A want-read or the peer's close_notify is not a failure. What was decrypted before a real
    // one is still delivered below, ahead of the disconnect.
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) failed = true;
    ERR_clear_error();
    break;  // want-read, close-notify or a failure: nothing more now
  }
  if (used > 0) {
    // Points into the area without copying, so the area must not be refilled until the sink
    // returns; m_bReading keeps a nested call from doing that.
    auto* last = new (std::nothrow) CYMMessageBlock(used, area, CYMMessageBlock::DONT_DELETE, used);
    if (last) {
      if (chain)
        chain->Append(last);
      else
        chain = last;
    }
  }
  // Everything this receive decrypted, in one call.
  if (chain) {
    m_bReading = true;
    if (m_pSink) m_pSink->OnSSLDataReceive(*chain, this);
    m_bReading = false;
    chain->DestroyChained();
  }
  // The sink may have disconnected during its callback; m_pSSL is then null and there is nothing
  // left to fail.
  if (failed && m_pSSL) {
    CYM_TRACE(0, "CUXSSLTransport::ReadApplicationData, TLS read failed, closing this=" << this);
    Fail(CYM_ERROR_FAILURE);
  }
}

// Sends what the stack will take; on CYM_ERROR_PARTIAL_DATA the rest waits for OnSend. A refusal
// only sets m_bSendFailed, because this can run inside an OpenSSL call, where a teardown would
// free the SSL in use. Callers check the flag afterwards.
int CUXSSLTransport::FlushPending() {
  if (m_Pending.Empty()) return CYM_OK;
  if (!m_pLower) return CYM_ERROR_NOT_INITIALIZED;
  const int rv = m_Pending.Drain([this](CYMMessageBlock& block) { return m_pLower->SendData(block); });
  if (rv != CYM_OK && rv != CYM_ERROR_PARTIAL_DATA) {
    // The stack refused the bytes: the session cannot go on.
    CYM_TRACE(0, "CUXSSLTransport::FlushPending, the stack refused the ciphertext rv=" << CYMResultText(rv)
                                                                                       << " this=" << this);
    m_bSendFailed = true;
  }
  return rv;
}

void CUXSSLTransport::OnSend(uxstacktp::UXTransport*, uxstacktp::CPSTransportParameter*) {
  if (!m_pSSL) return;
  CYMAutoPtr<CUXSSLTransport> hold(this);
  const int rv = FlushPending();
  if (m_bSendFailed) {
    Fail(CYM_ERROR_FAILURE);
    return;
  }
  if (!m_bConnected) return;
  // The sink hears only when the queue is empty, although SendSSLData accepts data again as soon
  // as the queue is back at UXSSL_PENDING_LIMIT.
  if (rv == CYM_OK && m_Pending.Empty() && m_pSink) m_pSink->OnSSLDataSend(this);
}

void CUXSSLTransport::OnDisconnect(long, uxstacktp::UXTransport*) {
  CYMAutoPtr<CUXSSLTransport> hold(this);
  m_bLowerClosed = true;
  m_HandshakeTimer.Cancel();
  if (!m_bConnected) {
    // The connection went during the handshake: the owner hears it now.
    TearDown(false);
    ReportToOwner(CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  IUXSSLTransportSink* sink = m_pSink;
  // Cleared first, so the sink is told once. The SSL stays until Disconnect or the last release; a
  // last send from the callback is refused through m_bLowerClosed and returns
  // CYM_ERROR_NETWORK_SOCKET_ERROR.
  m_pSink = nullptr;
  if (sink) sink->OnSSLDisconnect(CYM_ERROR_FAILURE, this);
}

int CUXSSLTransport::OpenWithSink(IUXSSLTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pSink = sink;
  // Data that came before the sink is delivered inside this call, so the sink must be ready to
  // receive before it is passed in.
  if (m_pSSL && m_bConnected && (m_pInbound || SSL_pending(m_pSSL) > 0)) {
    CYMAutoPtr<CUXSSLTransport> hold(this);
    ReadApplicationData();
  }
  return CYM_OK;
}

int CUXSSLTransport::SendSSLData(const char* data, size_t length, CPSTransportParameter* parameter) {
  if (!data || length == 0) {
    if (parameter) parameter->m_qwSent = 0;
    return m_pSSL ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
  }
  // Wraps the caller's bytes without a copy, which is enough because SSL_write encrypts them
  // before this returns.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendSSLData(block, parameter);
}

int CUXSSLTransport::SendSSLData(CYMMessageBlock& data, CPSTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  if (!m_pSSL) return CYM_ERROR_NOT_INITIALIZED;
  if (m_bSendFailed) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  // Back-pressure: while too much ciphertext waits below, nothing is taken;
  // OnSSLDataSend follows once it has all gone.
  if (GetPendingCiphertext() > UXSSL_PENDING_LIMIT) return CYM_ERROR_PARTIAL_DATA;
  // The records of this send queue up and go below in one send.
  size_t taken = 0;
  bool refused = false;
  {
    Cork cork(*this);
    for (CYMMessageBlock* b = &data; b; b = b->GetNext()) {
      const size_t len = b->GetTopLevelLength();
      if (len == 0) continue;
      const int n = SSL_write(m_pSSL, b->GetTopLevelReadPtr(), static_cast<int>(len));
      if (n <= 0 || m_bSendFailed) {
        ERR_clear_error();
        refused = true;
        break;
      }
      taken += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < len) break;
    }
  }
  // The chain moves past what was encrypted even when a later block failed. Blocks of 3, 3 and 5
  // bytes that all pass give 11.
  data.AdvanceChainedReadPtr(taken);
  if (parameter) parameter->m_qwSent = taken;
  // The flag is read again because the Cork has just flushed. CYM_OK means encrypted and queued,
  // not that the stack has taken it.
  if (refused || m_bSendFailed) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return data.GetChainedLength() == 0 ? CYM_OK : CYM_ERROR_PARTIAL_DATA;
}

int CUXSSLTransport::Disconnect(long) {
  // The sink is dropped before anything closes, so a caller that disconnects gets no
  // OnSSLDisconnect for it.
  TearDown(true);
  return CYM_OK;
}

int CUXSSLTransport::SetOption(unsigned long code, void* value) {
  return m_pLower ? m_pLower->SetOption(code, value) : CYM_ERROR_FAILURE;
}

int CUXSSLTransport::GetOption(unsigned long code, void* value) {
  return m_pLower ? m_pLower->GetOption(code, value) : CYM_ERROR_FAILURE;
}

void CUXSSLTransport::OnTimer(CYMTimerWrapperID*) {
  // Guards against an expiry that was already on its way when the handshake finished.
  if (m_bConnected) return;
  CYMAutoPtr<CUXSSLTransport> hold(this);
  CYM_TRACE(0, "CUXSSLTransport::OnTimer, handshake with " << m_PeerAddr.ToString() << " timed out this=" << this);
  TearDown(false);
  ReportToOwner(m_bClient ? CYM_ERROR_NETWORK_CONNECT_TIMEOUT : CYM_ERROR_FAILURE);
}

int CUXSSLTransport::DoBioRecv(char* buffer, size_t length, int& error) {
  return auxkit::ReadQueuedCipherText(m_pInbound, buffer, length, error);
}

int CUXSSLTransport::DoBioSend(const char* buffer, size_t length, int& error) {
  // After the connection below ended (the peer closed it) records have no
  // way out: refused here, quietly, as the ordinary end of the session.
  if (!m_pLower || m_bSendFailed || m_bLowerClosed) {
    error = -1;
    return -1;
  }
  // The ciphertext joins what waits and goes out as far as the stack takes
  // it: at once, or when the send that made it ends.
  m_Pending.Append(buffer, length);
  if (!m_bCorked) FlushPending();
  if (m_bSendFailed) {
    error = -1;
    return -1;
  }
  error = 0;
  // The full length is reported even if the stack took only part, since m_Pending keeps the rest.
  // OpenSSL therefore does not have to repeat a write because of a full stack.
  return static_cast<int>(length);
}

}  // namespace uxssl
