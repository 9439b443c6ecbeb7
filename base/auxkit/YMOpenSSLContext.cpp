/*
 * Builds one SSL_CTX on demand and gathers in it the key, certificate, trust anchors and verify
 * mode for the sessions made from it. Loading and verify settings go through Ensure, which creates
 * a generic context if SetMode has not run, so a client or server mode has to be chosen first.
 * PrepareSession then adjusts a single SSL, depending on whether SetCAFile or SetRoot has
 * succeeded. Failed loads drain the OpenSSL error queue, which belongs to the thread and would
 * otherwise confuse later calls.
 */
#include "YMOpenSSLContext.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace auxkit {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_OK;

namespace {

// The first queued OpenSSL error as text (clears the queue).
CYMString LastError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "none";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

CYMOpenSSLContext::CYMOpenSSLContext(int mode) {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (mode == CYM_SSL_CONTEXT_CLIENT || mode == CYM_SSL_CONTEXT_SERVER) SetMode(mode);
}

CYMOpenSSLContext::~CYMOpenSSLContext() {
  if (m_pContext) SSL_CTX_free(m_pContext);
}

int CYMOpenSSLContext::SetMode(int mode) {
  if (m_pContext) return CYM_ERROR_FAILURE;
  const SSL_METHOD* method = mode == CYM_SSL_CONTEXT_CLIENT   ? TLS_client_method()
                             : mode == CYM_SSL_CONTEXT_SERVER ? TLS_server_method()
                                                              : TLS_method();
  m_pContext = SSL_CTX_new(method);
  if (!m_pContext) {
    CYM_TRACE(0, "CYMOpenSSLContext::SetMode, SSL_CTX_new failed: " << LastError());
    return CYM_ERROR_FAILURE;
  }
  m_iMode = (mode == CYM_SSL_CONTEXT_CLIENT || mode == CYM_SSL_CONTEXT_SERVER) ? mode : CYM_SSL_CONTEXT_GENERIC;
  // Lets a repeated SSL_write pass the same bytes from a different address; by default OpenSSL
  // rejects such a retry as a bad write.
  SSL_CTX_set_mode(m_pContext, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(m_pContext, m_iVerifyMode, nullptr);
  return CYM_OK;
}

// Creating the generic context here also settles the mode: a SetMode(8) that comes afterwards
// finds m_pContext set and fails.
bool CYMOpenSSLContext::Ensure() {
  if (!m_pContext && SetMode(CYM_SSL_CONTEXT_GENERIC) != CYM_OK) return false;
  SSL_CTX_set_verify(m_pContext, m_iVerifyMode, nullptr);
  return true;
}

SSL_CTX* CYMOpenSSLContext::GetSSLContext() { return Ensure() ? m_pContext : nullptr; }

int CYMOpenSSLContext::Load(bool key, const char* file, int type) {
  // The reference selects the key or the certificate slot. It stays -1 until OpenSSL accepts a
  // file, which is what lets a failed load be tried again.
  int& loadedType = key ? m_iKeyType : m_iCertType;
  if (loadedType != -1) return CYM_OK;
  if (!file || !*file || !Ensure()) return CYM_ERROR_FAILURE;
  const int rv = key ? SSL_CTX_use_PrivateKey_file(m_pContext, file, type)
                     : SSL_CTX_use_certificate_file(m_pContext, file, type);
  if (rv < 1) {
    CYM_TRACE(0, "CYMOpenSSLContext::" << (key ? "PrivateKey" : "Certificate") << ", cannot load " << file
                                       << ": " << LastError());
    return CYM_ERROR_FAILURE;
  }
  (key ? m_KeyFile : m_CertFile) = file;
  loadedType = type;
  return CYM_OK;
}

int CYMOpenSSLContext::PrivateKey(const char* file, int type) { return Load(true, file, type); }

int CYMOpenSSLContext::Certificate(const char* file, int type) { return Load(false, file, type); }

int CYMOpenSSLContext::VerifyPrivateKey() {
  if (!Ensure()) return CYM_ERROR_FAILURE;
  if (SSL_CTX_check_private_key(m_pContext) != 1) {
    // A mismatch leaves an error queued; removing it keeps a later SSL_get_error on this thread
    // from reporting it for an unrelated session.
    ERR_clear_error();
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CYMOpenSSLContext::SetCAFile(const CYMString& file) {
  if (file.empty()) return CYM_OK;
  if (!Ensure()) return CYM_ERROR_FAILURE;
  if (SSL_CTX_load_verify_locations(m_pContext, file.c_str(), nullptr) != 1) {
    CYM_TRACE(0, "CYMOpenSSLContext::SetCAFile, cannot load " << file << ": " << LastError());
    return CYM_ERROR_FAILURE;
  }
  m_bTrustAnchors = true;
  return CYM_OK;
}

int CYMOpenSSLContext::SetRoot(const CYMString& location) {
  if (location.empty()) return CYM_OK;
  struct stat st;
  // Only a regular file is read as a CA bundle; any other location, including one stat cannot
  // find, is handed to OpenSSL as a folder.
  if (stat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return SetCAFile(location);
  if (!Ensure()) return CYM_ERROR_FAILURE;
  if (SSL_CTX_load_verify_locations(m_pContext, nullptr, location.c_str()) != 1) {
    CYM_TRACE(0, "CYMOpenSSLContext::SetRoot, cannot use " << location << ": " << LastError());
    return CYM_ERROR_FAILURE;
  }
  m_bTrustAnchors = true;
  return CYM_OK;
}

int CYMOpenSSLContext::SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) {
  if (!Ensure()) return CYM_ERROR_FAILURE;
  // Starts again from SSL_VERIFY_PEER, so flags from an earlier call do not carry over.
  m_iVerifyMode = SSL_VERIFY_PEER;
  if (failIfNoPeerCert) m_iVerifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (clientOnce) m_iVerifyMode |= SSL_VERIFY_CLIENT_ONCE;
  SSL_CTX_set_verify(m_pContext, m_iVerifyMode, nullptr);
  // A depth of 2 sets OpenSSL's limit to 3, while 0 or a negative depth leaves the limit as it
  // was.
  if (depth > 0) SSL_CTX_set_verify_depth(m_pContext, depth + 1);
  return CYM_OK;
}

void CYMOpenSSLContext::PrepareSession(SSL* ssl, bool client, const char* peerName) {
  if (!ssl) return;
  if (!m_bTrustAnchors) {
    if (!m_bWarned) {
      m_bWarned = true;
      CYM_TRACE(0, "CYMOpenSSLContext::PrepareSession, no CA configured: peers are not verified this=" << this);
    }
    return;
  }
  // A mode chosen through SetVerifyPeer reaches the session from its context, so this default
  // applies only when none was chosen.
  if (m_iVerifyMode == SSL_VERIFY_NONE)
    SSL_set_verify(ssl, client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!client || !peerName || !*peerName) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the IP entries of the certificate and is not sent as SNI, which
  // carries host names only. A host name is used twice: as SNI, so the server can pick its
  // certificate, and as the name to check.
  if (moxbase::CYMInetAddr::IsIpAddress(peerName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, peerName);
  } else {
    SSL_set_tlsext_host_name(ssl, peerName);
    SSL_set1_host(ssl, peerName);
  }
}

}  // namespace auxkit
