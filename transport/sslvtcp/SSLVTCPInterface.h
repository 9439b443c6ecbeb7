// TLS over virtual TCP: the manager and the acceptor and connector
// interfaces. A caller on the network thread gets the real objects; a caller
// on another framework thread with an event queue gets thread proxies whose
// callbacks arrive on that thread.
#pragma once

#include "moxbase/moxbase.h"
#include "auxkit/YMSSLInterfaceT.h"
#include "sslkit/YMSSLInterface.h"

namespace sslvtcp {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::IYMReferenceControl;

// Handshake time-out when none is given.
constexpr long SSLVTCP_DEFAULT_HANDSHAKE_TIMEOUT_SEC = 5;
// Time-out of the virtual-TCP connect below a TLS connector.
constexpr long SSLVTCP_CONNECT_TIMEOUT_SEC = 5;

// Result codes of this library besides the base library's.
constexpr int SSLVTCP_HANDSHAKE_CONTINUE = 10015;      // handshake still in progress
constexpr int SSLVTCP_REASON_SSL_CLOSE = 10016;        // given to the lower transport on close
constexpr int SSLVTCP_CLOSED_IN_HANDSHAKE = 20005;     // the link went before the handshake finished

// With trust anchors every peer is verified: its certificate must chain to
// them (a client must present one); a connector also checks that the
// certificate names the address it connected to. Key and certificate:
// CYM_OK, or CYM_ERROR_FAILURE when OpenSSL rejects the file.
class IYMSSLVTCPAcceptor : public auxkit::IYMSSLCredentials {
 public:
  // CYM_OK listening; CYM_ERROR_ALREADY_INITIALIZED already listening;
  // CYM_ERROR_FAILURE no lower acceptor; else the lower acceptor's result
  // (CYM_ERROR_NETWORK_SOCKET_ERROR address in use). Each accepted connection
  // reports OnSSLConnected once its handshake ends: (CYM_OK, session),
  // (CYM_ERROR_ALREADY_INITIALIZED, session) after the handshake time-out (5 s
  // when none is given), or (failure, null) when the handshake failed.
  virtual int StartListen(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& address,
                          CYMTimeValue* handshakeTimeout = nullptr) = 0;
  // No report follows. 0.
  virtual int StopListen(long reason) = 0;
  virtual sslkit::IYMSSLConnectionSink* GetSink() = 0;
};

class IYMSSLVTCPConnector : public auxkit::IYMSSLCredentials {
 public:
  // Connects (virtual TCP, 5 s) and runs the handshake (`handshakeTimeout`, 5 s
  // at first); one OnSSLConnected follows: (CYM_OK, session), or
  // (CYM_ERROR_FAILURE, null) when the connect, the session or the handshake
  // failed, (CYM_ERROR_ALREADY_INITIALIZED, null) after the handshake time-out.
  // CYM_OK started; CYM_ERROR_FAILURE no lower connector; else the lower
  // connector's refusal (no report follows).
  virtual int StartConnect(sslkit::IYMSSLConnectionSink* sink, const CYMInetAddr& peer,
                           CYMTimeValue* handshakeTimeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  // No report follows. 0.
  virtual int StopConnect(long reason) = 0;
  virtual sslkit::IYMSSLConnectionSink* GetSink() = 0;
};

class IYMSSLVTCPManager {
 public:
  static IYMSSLVTCPManager* Instance();
  virtual ~IYMSSLVTCPManager() = default;
  // `out` holds the only reference of the new object: CYM_OK; CYM_ERROR_FAILURE
  // without a network thread, or when the caller is neither on it nor on a
  // framework thread with an event queue; CYM_ERROR_OUT_OF_MEMORY no memory.
  virtual int CreateSSLVTCPConnector(CYMAutoPtr<IYMSSLVTCPConnector>& out) = 0;
  virtual int CreateSSLVTCPAcceptor(CYMAutoPtr<IYMSSLVTCPAcceptor>& out) = 0;
};

}  // namespace sslvtcp
