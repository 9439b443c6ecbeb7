// An OpenSSL context (SSL_CTX) with its key, certificate, trust anchors and
// peer-verification settings, shared by the sessions of one acceptor or
// connector. Single-thread: it belongs to the thread of its owner.
#pragma once

#include <openssl/ssl.h>

#include "moxbase/moxbase.h"

namespace auxkit {

using moxbase::CYMString;

enum CYMOpenSSLContextMode : int {
  CYM_SSL_CONTEXT_NONE = -1,
  CYM_SSL_CONTEXT_CLIENT = 7,
  CYM_SSL_CONTEXT_SERVER = 8,
  CYM_SSL_CONTEXT_GENERIC = 9,
};

class CYMOpenSSLContext {
 public:
  // 7 or 8 creates the OpenSSL context at once; anything else defers it.
  explicit CYMOpenSSLContext(int mode = CYM_SSL_CONTEXT_NONE);
  ~CYMOpenSSLContext();
  CYMOpenSSLContext(const CYMOpenSSLContext&) = delete;
  CYMOpenSSLContext& operator=(const CYMOpenSSLContext&) = delete;

  // Creates the OpenSSL context: 7 client, 8 server, other values generic.
  // CYM_OK, or CYM_ERROR_FAILURE when one exists already or OpenSSL fails. The
  // mode never changes afterwards.
  int SetMode(int mode);
  int GetMode() const { return m_iMode; }

  // Loads a key or certificate file (type SSL_FILETYPE_PEM or _ASN1) once:
  // CYM_OK loaded (or one was loaded before: nothing changes);
  // CYM_ERROR_FAILURE rejected (nothing is kept, a later call may retry).
  int PrivateKey(const char* file, int type = SSL_FILETYPE_PEM);
  int Certificate(const char* file, int type = SSL_FILETYPE_PEM);
  bool HasPrivateKey() const { return m_iKeyType != -1; }
  bool HasCertificate() const { return m_iCertType != -1; }
  // CYM_OK when the loaded key matches the loaded certificate, else
  // CYM_ERROR_FAILURE.
  int VerifyPrivateKey();

  // Trust anchors: a PEM file of CA certificates, or a folder of hashed CA
  // files. An empty name does nothing (CYM_OK); CYM_ERROR_FAILURE when OpenSSL
  // refuses it.
  int SetCAFile(const CYMString& file);
  int SetRoot(const CYMString& location);
  bool HasTrustAnchors() const { return m_bTrustAnchors; }

  // SSL_VERIFY_PEER, plus FAIL_IF_NO_PEER_CERT and CLIENT_ONCE when asked; a
  // depth above 0 allows depth + 1 certificates. CYM_OK, or CYM_ERROR_FAILURE
  // without a context.
  int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth);
  int GetVerifyMode() const { return m_iVerifyMode; }

  // The OpenSSL context, made generic on first use when no mode was set
  // (null when OpenSSL fails).
  SSL_CTX* GetSSLContext();

  // The peer policy of a new session. With trust anchors the peer is
  // verified (a server then requires a client certificate unless a verify
  // mode was set) and a client checks that the server's certificate names
  // `peerName` (an IP text or a host name; empty: chain only). Without
  // trust anchors the session proceeds unverified and one warning per
  // context is traced.
  void PrepareSession(SSL* ssl, bool client, const char* peerName);

 private:
  bool Ensure();
  int Load(bool key, const char* file, int type);

  SSL_CTX* m_pContext = nullptr;
  int m_iMode = CYM_SSL_CONTEXT_NONE;
  CYMString m_KeyFile;
  int m_iKeyType = -1;
  CYMString m_CertFile;
  int m_iCertType = -1;
  int m_iVerifyMode = SSL_VERIFY_NONE;
  bool m_bTrustAnchors = false;
  bool m_bWarned = false;
};

}  // namespace auxkit
