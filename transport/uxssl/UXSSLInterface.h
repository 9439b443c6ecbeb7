// TLS sessions over TCP connections of the user-space stack: the manager,
// the acceptor and connector, the session and its sinks. Real objects live
// on the stack's reactor thread; callers on other framework threads get
// thread proxies whose callbacks come to them.
#pragma once

#include "moxbase/moxbase.h"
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

class IUXSSLTransportSink {
 public:
  // Everything one receive decrypted, valid during the call only.
  virtual void OnSSLDataReceive(CYMMessageBlock& data, IUXSSLTransport* transport) = 0;
  // The session ended from the other side or below; no callback follows.
  virtual void OnSSLDisconnect(long reason, IUXSSLTransport* transport) = 0;
  // The ciphertext waiting below has all been taken after a send answered
  // CYM_ERROR_PARTIAL_DATA.
  virtual void OnSSLDataSend(IUXSSLTransport* transport) = 0;
  virtual ~IUXSSLTransportSink() = default;
};

class IUXSSLTransport : public virtual IYMReferenceControl {
 public:
  // CYM_OK; CYM_ERROR_INVALID_ARG for a null sink.
  virtual int OpenWithSink(IUXSSLTransportSink* sink) = 0;
  // Encrypts and sends: CYM_OK all taken (the chain advanced, an empty one
  // included); CYM_ERROR_PARTIAL_DATA while too much ciphertext waits below
  // (nothing taken; OnSSLDataSend follows once it has gone);
  // CYM_ERROR_NOT_INITIALIZED no session; CYM_ERROR_NETWORK_SOCKET_ERROR
  // the session failed.
  virtual int SendSSLData(const char* data, size_t length, CPSTransportParameter* parameter = nullptr) = 0;
  virtual int SendSSLData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) = 0;
  // Closes from this side (close-notify first); no callback follows. 0.
  virtual int Disconnect(long reason) = 0;
  // Options of the stack transport (104 local, 105 peer address).
  virtual int SetOption(unsigned long code, void* value) = 0;
  virtual int GetOption(unsigned long code, void* value) = 0;
  virtual int GetTransportHandle() const = 0;
  // The OpenSSL session (SSL*), null when there is none.
  virtual void* GetSSL() = 0;
};

class IUXSSLConnectionSink {
 public:
  // Once per connection: (0, session) after its handshake (take a
  // reference and OpenWithSink to keep it), or (failure, null).
  virtual void OnSSLConnected(long result, IUXSSLTransport* transport) = 0;
  virtual ~IUXSSLConnectionSink() = default;
};

class IUXSSLAcceptor : public virtual IYMReferenceControl {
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
  virtual int LoadVerifyLocations(const CYMString& folder) = 0;
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  virtual int PrivateKey(const CYMString& file) = 0;
  virtual int Certificate(const CYMString& file) = 0;
};

class IUXSSLConnector : public virtual IYMReferenceControl {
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
  virtual int LoadVerifyLocations(const CYMString& folder) = 0;
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  virtual int PrivateKey(const CYMString& file) = 0;
  virtual int Certificate(const CYMString& file) = 0;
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
