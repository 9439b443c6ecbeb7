// TLS sessions over TCP connections of the user-space stack: the manager,
// the acceptor and connector, the session and its sinks. Real objects live
// on the stack's reactor thread; callers on other framework threads get
// thread proxies whose callbacks come to them.
#pragma once

#include "moxbase/moxbase.h"
#include "auxkit/YMSSLInterfaceT.h"
#include "uxstack/UXTransportInterface.h"

namespace uxssl {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::IYMReferenceControl;
using uxstacktp::CPSTransportParameter;

// Handshake time-out (and connect time-out) when none is given.
constexpr long UXSSL_DEFAULT_HANDSHAKE_TIMEOUT_SEC = 7;
// Ciphertext a session keeps for the stack before it refuses further sends.
constexpr size_t UXSSL_PENDING_LIMIT = 1024 * 1024;

class IUXSSLTransport;

// Each receive hands over everything it decrypted. A send answers
// CYM_ERROR_PARTIAL_DATA while too much ciphertext waits below (nothing
// taken; OnSSLDataSend follows once it has gone); an empty chain is taken.
// Disconnect sends close-notify first and answers 0. Options go to the
// stack transport.
class IUXSSLTransportSink : public auxkit::IYMSSLTransportSinkT<IUXSSLTransport> {};

class IUXSSLTransport : public auxkit::IYMSSLTransportT<IUXSSLTransportSink, CPSTransportParameter> {};

class IUXSSLConnectionSink : public auxkit::IYMSSLConnectionSinkT<IUXSSLTransport> {};
class IUXSSLAcceptor : public auxkit::IYMSSLCredentials {
 public:
  // Setters store their argument for the next start and give 0.
  virtual int SetSSLContext(void* sslContext) = 0;
  // 0 listening; CYM_ERROR_FAILURE the key or certificate cannot be used,
  // or the stack refused; CYM_ERROR_ALREADY_INITIALIZED (a proxy) when
  // listening. Each connection reports once: (0, session), or
  // (CYM_ERROR_FAILURE, null) when its handshake failed or did not end
  // within `handshakeTimeout` (7 s when none is given).
  virtual int StartListen(IUXSSLConnectionSink* sink, const CYMInetAddr& address, unsigned long type,
                          CYMTimeValue* handshakeTimeout = nullptr) = 0;
  // No report follows. 0.
  virtual int StopListen(long reason) = 0;
};

class IUXSSLConnector : public auxkit::IYMSSLCredentials {
 public:
  virtual int SetSSLContext(void* sslContext) = 0;
  // 0 started, CYM_ERROR_FAILURE the context cannot be made. One report
  // follows: (0, session); the stack's failure code (or CYM_ERROR_FAILURE)
  // when the connect failed; CYM_ERROR_FAILURE when the handshake failed;
  // CYM_ERROR_NETWORK_CONNECT_TIMEOUT when connect and handshake did not
  // end within `handshakeTimeout` (7 s when none is given).
  virtual int StartConnect(IUXSSLConnectionSink* sink, const CYMInetAddr& peer, unsigned long type,
                           CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  // No report follows. 0.
  virtual int StopConnect(long reason) = 0;
};

class IUXSSLInterface {
 public:
  static IUXSSLInterface* Instance();
  virtual ~IUXSSLInterface() = default;
  // On the stack's reactor thread the real object, on another framework
  // thread with an event queue a thread proxy bound to it; `out` holds the
  // only reference: CYM_OK, else CYM_ERROR_FAILURE (no usable calling
  // thread, no reactor).
  virtual int CreateSSLConnector(CYMAutoPtr<IUXSSLConnector>& out) = 0;
  virtual int CreateSSLAcceptor(CYMAutoPtr<IUXSSLAcceptor>& out) = 0;
};

}  // namespace uxssl
