// The OpenSSL context of one TLS acceptor or connector, shared by all of
// its sessions.
#pragma once

#include "auxkit/YMOpenSSLContext.h"

namespace sslvtcp {

class CSSLVTCPOpenSSLContext : public auxkit::CYMOpenSSLContext {
 public:
  using auxkit::CYMOpenSSLContext::CYMOpenSSLContext;

  // VerifyPrivateKey, checked once: a key and certificate that match stay
  // loaded (a context takes each only once), so every later session skips
  // the comparison. A failure is checked again next time.
  int VerifyPrivateKeyOnce() {
    if (m_bKeyVerified) return moxbase::CYM_OK;
    const int rv = VerifyPrivateKey();
    m_bKeyVerified = rv == moxbase::CYM_OK;
    return rv;
  }

 private:
  bool m_bKeyVerified = false;  // the network thread's
};

}  // namespace sslvtcp
