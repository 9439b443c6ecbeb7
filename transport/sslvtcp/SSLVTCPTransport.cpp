/*
 * Runs one TLS session over a virtual TCP transport, with OpenSSL reading and writing through a
 * BIO that calls back into the session. Arriving ciphertext is queued in m_pInbound, from where
 * OpenSSL pulls it through DoBioRecv, first for the handshake and then for plaintext that goes to
 * the sink. Sends take the opposite way, through SSL_write and DoBioSend. Open must come first;
 * the owner then hears the handshake's outcome at most once, and later events go to the sink set
 * by OpenWithSink. TearDown ends a session and may run repeatedly, and a null m_pSSL marks one
 * that has ended.
 */
#include "SSLVTCPTransport.h"

#include "auxkit/YMBioQueue.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>

#include <openssl/err.h>

#include "SSLVTCPAcceptorConnector.h"

namespace sslvtcp {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NETWORK_SOCKET_ERROR;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_PARTIAL_DATA;
using moxbase::CYM_OK;

// ------------------------------------------------------------------ BIO

BIO_METHOD* CSSLVTCPTransportBio::BIO_socket_transport_method() {
  return auxkit::CYMTransportBioT<CSSLVTCPTransport>::Method("CSSLVTCPTransportBio");
}

BIO* CSSLVTCPTransportBio::CreateOne(CSSLVTCPTransport* transport) {
  return auxkit::CYMTransportBioT<CSSLVTCPTransport>::CreateOne(transport, "CSSLVTCPTransportBio");
}

// ------------------------------------------------------------- session

CSSLVTCPTransport::CSSLVTCPTransport(CSSLVTCPAcceptor* acceptor, CSSLVTCPConnector* connector,
                                     CSSLVTCPOpenSSLContext* context, const CYMTimeValue& handshakeTimeout,
                                     bool client)
    : m_pAcceptor(acceptor),
      m_pConnector(acceptor ? nullptr : connector),
      m_HandshakeTimeout(handshakeTimeout),
      m_bClient(client),
      m_pContext(context) {
  // The time limit runs from construction, so it covers Open as well as the handshake.
  m_HandshakeTimer.Schedule(this, m_HandshakeTimeout, 1);
}

// Closes without a close-notify and without telling the owner or the sink; only Disconnect says
// goodbye to the peer.
CSSLVTCPTransport::~CSSLVTCPTransport() {
  m_HandshakeTimer.Cancel();
  if (m_pInbound) m_pInbound->DestroyChained();
  m_pInbound = nullptr;
  CYMAutoPtr<vtcp::IYMVirtualTCPTransport> lower(std::move(m_pLower));
  if (lower) lower->Disconnect(SSLVTCP_REASON_SSL_CLOSE);
  if (m_pSSL) SSL_free(m_pSSL);  // frees the BIO too
  m_pSSL = nullptr;
}

// On a failure after the null check the lower transport stays held, and TearDown or the destructor
// disconnects it later.
int CSSLVTCPTransport::Open(vtcp::IYMVirtualTCPTransport* lower) {
  if (!lower) return CYM_ERROR_FAILURE;
  m_pLower = lower;
  lower->OpenWithSink(this);
  if (!m_pContext || m_pContext->VerifyPrivateKeyOnce() != CYM_OK) return CYM_ERROR_FAILURE;
  BIO* bio = CSSLVTCPTransportBio::CreateOne(this);
  SSL_CTX* ctx = m_pContext->GetSSLContext();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    // Until SSL_set_bio runs, the BIO and the SSL object have separate owners, so each failure
    // path frees the one that was made.
    if (bio) BIO_free(bio);
    return CYM_ERROR_FAILURE;
  }
  if (!bio) {
    SSL_free(ssl);
    return CYM_ERROR_FAILURE;
  }
  // The same BIO serves both directions and now belongs to the SSL object. SSL_free releases it,
  // so m_pBio must never be freed on its own.
  SSL_set_bio(ssl, bio, bio);
  m_pSSL = ssl;
  m_pBio = bio;
  if (m_bClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // Read before PrepareSession, which is given the peer's address as text; the handshake traces
  // use it too.
  lower->GetOption(vtcp::VTCP_OPT_PEER_ADDR, &m_PeerAddr);
  lower->GetOption(vtcp::VTCP_OPT_LOCAL_ADDR, &m_LocalAddr);
  m_pContext->PrepareSession(ssl, m_bClient, m_PeerAddr.GetIpDisplayName().c_str());
  // A client sends its first flight here, through DoBioSend, which is why m_pLower is set by now.
  // The result is not needed: DoHandshake carries on when the lower transport reports data or room
  // to send. The error queue is cleared because SSL_get_error looks at it and would blame a later
  // call for old entries.
  SSL_do_handshake(ssl);
  ERR_clear_error();
  return CYM_OK;
}

int CSSLVTCPTransport::DoHandshake() {
  if (!SSL_is_init_finished(m_pSSL)) {
    const int rv = m_bClient ? SSL_connect(m_pSSL) : SSL_accept(m_pSSL);
    const int error = SSL_get_error(m_pSSL, rv);
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return SSLVTCP_HANDSHAKE_CONTINUE;
      case SSL_ERROR_ZERO_RETURN:
        return CYM_OK;
      case SSL_ERROR_NONE:
        break;
      default: {
        // Has to be read before the queue is cleared, or the trace would lose its reason.
        const unsigned long code = ERR_peek_error();
        char text[256] = "none";
        if (code) ERR_error_string_n(code, text, sizeof(text));
        ERR_clear_error();
        CYM_TRACE(0, "CSSLVTCPTransport::DoHandshake, handshake failed with " << m_PeerAddr.ToString() << ": "
                                                                             << text << " this=" << this);
        return CYM_ERROR_FAILURE;
      }
    }
  }
  // Set before the report, because the owner may hand the session to a user who calls OpenWithSink
  // at once, and that reads waiting data only when connected.
  m_Connected.SetValue(1);
  m_HandshakeTimer.Cancel();
  ReportToOwner(CYM_OK);
  return CYM_OK;
}

void CSSLVTCPTransport::ReportToOwner(long result) {
  // The members are cleared before the call, so an owner is told once even if the callback leads
  // back here. After a success, later failures can only reach the sink.
  CSSLVTCPAcceptor* acceptor = m_pAcceptor;
  CSSLVTCPConnector* connector = m_pConnector;
  m_pAcceptor = nullptr;
  m_pConnector = nullptr;
  if (acceptor) {
    acceptor->RaiseConnectEvent(result, this);
  } else if (connector) {
    connector->RaiseConnectEvent(result, this);
  }
}

// For an owner that no longer wants the result: the session closes and ReportToOwner has nobody
// left to call.
void CSSLVTCPTransport::DetachOwner() {
  m_pAcceptor = nullptr;
  m_pConnector = nullptr;
  TearDown(false);
}

void CSSLVTCPTransport::TearDown(bool closeNotify) {
  m_HandshakeTimer.Cancel();
  // Callers that still have to report a disconnect must copy m_pSink before calling TearDown.
  m_pSink = nullptr;
  if (m_pInbound) m_pInbound->DestroyChained();
  m_pInbound = nullptr;
  if (closeNotify && m_pSSL && m_pLower && IsConnected()) {
    // Must come while m_pLower is still set, since the close-notify leaves through DoBioSend.
    SSL_shutdown(m_pSSL);
    ERR_clear_error();
  }
  // Moved out before its Disconnect, so a callback that tears down again finds no lower transport
  // to close twice.
  CYMAutoPtr<vtcp::IYMVirtualTCPTransport> lower(std::move(m_pLower));
  if (lower) lower->Disconnect(SSLVTCP_REASON_SSL_CLOSE);
  if (m_pSSL) SSL_free(m_pSSL);
  m_pSSL = nullptr;
  m_pBio = nullptr;
}

void CSSLVTCPTransport::OnReceive(CYMMessageBlock& data, vtcp::IYMVirtualTCPTransport*,
                                  vtcp::CYMVirtualTCPTransportParameter*) {
  if (!m_pSSL) return;
  CYMAutoPtr<CSSLVTCPTransport> hold(this);  // the sink and owner may release it
  // The queue keeps its own duplicate, freed by DestroyChained at teardown. It is filled before
  // OpenSSL is called, because DoBioRecv reads from nowhere else.
  CYMMessageBlock* copy = data.DuplicateChained();
  if (m_pInbound) {
    m_pInbound->Append(copy);
  } else {
    m_pInbound = copy;
  }
  if (!IsConnected()) {
    const int rv = DoHandshake();
    if (rv == CYM_ERROR_FAILURE) {
      // Torn down before the report, so the owner receives a session that is already closed.
      TearDown(false);
      ReportToOwner(CYM_ERROR_FAILURE);
      return;
    }
    // DoHandshake also returns CYM_OK on a close-notify during the handshake, so the connected
    // state decides here and not the return value.
    if (!IsConnected()) return;
    // The peer's first data may have come with its last handshake flight.
  }
  ReadApplicationData();
}

void CSSLVTCPTransport::ReadApplicationData() {
  // Without a sink the ciphertext waits in the inbound chain for OpenWithSink.
  while (m_pSSL && m_pSink && IsConnected()) {
    // Plaintext lands in the session's own area; the sink gets the bytes read.
    char* buffer = m_ReadBuffer.Data();
    // The loop tests its conditions again for each read, because the sink may call Disconnect from
    // its callback, which clears both m_pSSL and m_pSink. Callers hold a reference for the same
    // reason.
    const int n = SSL_read(m_pSSL, buffer, static_cast<int>(m_ReadBuffer.Size()));
    const int error = SSL_get_error(m_pSSL, n);
    if (error == SSL_ERROR_NONE && n > 0) {
      // The block views m_ReadBuffer, which the next SSL_read overwrites, so a sink must copy the
      // bytes it keeps.
      CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
      m_pSink->OnSSLDataReceive(block, this);
      continue;
    }
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
      // A broken record or a failed peer: the session cannot go on.
      ERR_clear_error();
      CYM_TRACE(0, "CSSLVTCPTransport::ReadApplicationData, TLS read failed, closing this=" << this);
      sslkit::IYMSSLTransportSink* sink = m_pSink;
      TearDown(false);
      if (sink) sink->OnSSLDisconnect(CYM_ERROR_FAILURE, this);
    }
    // Want-read, want-write or close-notify: nothing more for now.
    return;
  }
}

void CSSLVTCPTransport::OnSend(vtcp::IYMVirtualTCPTransport*, vtcp::CYMVirtualTCPTransportParameter*) {
  if (!m_pSSL) return;
  CYMAutoPtr<CSSLVTCPTransport> hold(this);
  if (!IsConnected()) {
    // A handshake flight the lower transport could not take at once.
    if (DoHandshake() == CYM_ERROR_FAILURE) {
      TearDown(false);
      ReportToOwner(CYM_ERROR_FAILURE);
    }
    return;
  }
  // The lower transport has room again, which is the user's cue to repeat a send that was answered
  // with CYM_ERROR_PARTIAL_DATA.
  if (m_pSink) m_pSink->OnSSLDataSend(this);
}

void CSSLVTCPTransport::OnDisconnect(long, vtcp::IYMVirtualTCPTransport*) {
  CYMAutoPtr<CSSLVTCPTransport> hold(this);
  // Sink and state are taken first, because TearDown clears the sink. The state picks who is told:
  // the owner during the handshake, the sink afterwards.
  sslkit::IYMSSLTransportSink* sink = m_pSink;
  const bool connected = IsConnected();
  TearDown(false);
  if (!connected) {
    // The link went during the handshake: the owner hears it now.
    ReportToOwner(SSLVTCP_CLOSED_IN_HANDSHAKE);
    return;
  }
  if (sink) sink->OnSSLDisconnect(CYM_ERROR_FAILURE, this);
}

int CSSLVTCPTransport::OpenWithSink(sslkit::IYMSSLTransportSink* sink) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pContext) return CYM_ERROR_FAILURE;
  m_pSink = sink;
  // Data may have arrived before there was a sink, either still encrypted in the queue or already
  // decrypted inside OpenSSL. It is delivered before this call returns.
  if (m_pSSL && IsConnected() && (m_pInbound || SSL_pending(m_pSSL) > 0)) {
    CYMAutoPtr<CSSLVTCPTransport> hold(this);
    ReadApplicationData();
  }
  return CYM_OK;
}

int CSSLVTCPTransport::SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter) {
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendSSLData(block, parameter);
}

int CSSLVTCPTransport::SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter) {
  if (!m_pSSL) return CYM_ERROR_NOT_INITIALIZED;
  const size_t length = data.GetChainedLength();
  if (length == 0) return CYM_ERROR_FAILURE;
  // SSL_write takes its length as an int, so a longer chain could not be passed whole.
  if (length > static_cast<size_t>(INT32_MAX)) return moxbase::CYM_ERROR_INVALID_ARG;
  int n = 0;
  int error = SSL_ERROR_NONE;
  if (!data.GetNext()) {
    n = SSL_write(m_pSSL, data.GetTopLevelReadPtr(), static_cast<int>(length));
    error = SSL_get_error(m_pSSL, n);
  } else {
    // SSL_write needs one contiguous buffer, so a chain of 100 and 50 bytes is first copied into
    // an array of 150. A single block is written from where it lies.
    std::unique_ptr<char[]> flat(new (std::nothrow) char[length]);
    if (!flat) return CYM_ERROR_FAILURE;
    data.Read(flat.get(), length, nullptr, false);
    n = SSL_write(m_pSSL, flat.get(), static_cast<int>(length));
    error = SSL_get_error(m_pSSL, n);
  }
  // Returns before the chain is advanced, so the caller offers the same data again after
  // OnSSLDataSend.
  if (error == SSL_ERROR_WANT_WRITE) return CYM_ERROR_PARTIAL_DATA;
  if (error != SSL_ERROR_NONE || n <= 0) {
    ERR_clear_error();
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  data.AdvanceChainedReadPtr(static_cast<size_t>(n));
  // Set only here; the failing returns leave the caller's count as it was.
  if (parameter) parameter->m_qwSent = static_cast<moxbase::QWORD>(n);
  return data.GetChainedLength() == 0 ? CYM_OK : CYM_ERROR_PARTIAL_DATA;
}

int CSSLVTCPTransport::Disconnect(long) {
  // The sink gets no OnSSLDisconnect for a close its own side asked for. The reason is not used,
  // and a repeated call also returns CYM_OK.
  TearDown(true);
  return CYM_OK;
}

int CSSLVTCPTransport::SetOption(unsigned long code, void* value) {
  // Options belong to the lower transport, so after teardown both calls answer CYM_ERROR_FAILURE.
  return m_pLower ? m_pLower->SetOption(code, value) : CYM_ERROR_FAILURE;
}

int CSSLVTCPTransport::GetOption(unsigned long code, void* value) {
  return m_pLower ? m_pLower->GetOption(code, value) : CYM_ERROR_FAILURE;
}

void CSSLVTCPTransport::OnTimer(moxbase::CYMTimerWrapperID*) {
  // A timer that fires just as the handshake completes must not close a working session.
  if (IsConnected()) return;
  CYMAutoPtr<CSSLVTCPTransport> hold(this);
  CYM_TRACE(0, "CSSLVTCPTransport::OnTimer, handshake with " << m_PeerAddr.ToString() << " timed out this=" << this);
  TearDown(false);
  ReportToOwner(moxbase::CYM_ERROR_ALREADY_INITIALIZED);
}

// ----------------------------------------------------------- BIO side

int CSSLVTCPTransport::DoBioRecv(char* buffer, size_t length, int& error) {
  // OpenSSL gets only what OnReceive queued; the lower transport is never asked for data here.
  return auxkit::ReadQueuedCipherText(m_pInbound, buffer, length, error);
}

int CSSLVTCPTransport::DoBioSend(const char* buffer, size_t length, int& error) {
  if (!m_pLower) return -1;
  CYMMessageBlock block(length, buffer, CYMMessageBlock::DONT_DELETE, length);
  vtcp::CYMVirtualTCPTransportParameter parameter;
  const int rv = m_pLower->SendData(block, &parameter);
  if (rv == CYM_OK) {
    error = 0;
    return static_cast<int>(length);
  }
  if (rv == CYM_ERROR_PARTIAL_DATA) {
    error = EAGAIN;
    // A short write counts as progress: if the lower transport takes 100 of 300 bytes, 100 is
    // returned, and if it takes none, -1. EAGAIN marks both as temporary, unlike the -1 error of a
    // hard failure.
    return parameter.m_qwSent > 0 ? static_cast<int>(parameter.m_qwSent) : -1;
  }
  error = -1;
  return -1;
}

}  // namespace sslvtcp
