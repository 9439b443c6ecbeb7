// The OpenSSL context of one TLS acceptor or connector, shared by all of
// its sessions.
#pragma once

#include "auxkit/YMOpenSSLContext.h"

namespace sslvtcp {

class CSSLVTCPOpenSSLContext : public auxkit::CYMOpenSSLContext {
 public:
  using auxkit::CYMOpenSSLContext::CYMOpenSSLContext;
};

}  // namespace sslvtcp
