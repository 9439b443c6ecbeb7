// The TLS acceptors, connectors and transports over the framework's TCP and
// UDP classes. A transport puts a TLS session with its own BIO between the
// framework's socket I/O and its sink; everything runs on the thread of the
// objects' reactor.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>

#include "SSLRXInterface.h"
#include "auxkit/YMOpenSSLContext.h"
#include "tlayer/YMAcceptor.h"
#include "tlayer/YMConnector.h"

namespace sslrx {

using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMTimeValue;
using moxbase::IYMReactor;

class CYMAcceptorOpenSslTcp;
class CYMAcceptorOpenSslUdp;
class CYMConnectorOpenSslTcp;
class CYMConnectorOpenSslUdp;
class CYMTransportOpenSslTcp;
class CYMTransportOpenSslUdp;

// Handshake outcomes as the sinks hear them.
enum : long {
  SSLRX_CLOSED_IN_HANDSHAKE = moxbase::CYM_ERROR_NETWORK_CONNECT_ERROR,    // 20005
  SSLRX_HANDSHAKE_TIMEOUT = moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT,    // 20006
};

// What both carriers' transports share: the session, its BIO, the queue of
// ciphertext not yet read by OpenSSL, the handshake and the read loop.
// `Lower` is the framework transport; `Acceptor` and `Connector` the TLS
// owners that wait for the handshake; `Self` the carrier's transport, the
// one they hear of.
template <class Lower, class Acceptor, class Connector, class Self>
class CYMTransportOpenSslT : public Lower, public moxbase::IYMTimerHandler {
 public:
  template <class... Args>
  explicit CYMTransportOpenSslT(Args&&... args) : Lower(std::forward<Args>(args)...) {}
  ~CYMTransportOpenSslT() override;

  // Registers with the reactor, makes the session and runs the first
  // handshake step; a server arms its handshake time-out. 0, or -1 (the
  // transport is closed then). A `given` context makes the session in place
  // of `context`, with its own key, certificate and peer checks.
  int InitSsl(auxkit::CYMOpenSSLContext* context, bool client, Acceptor* acceptor, Connector* connector,
              const CYMTimeValue& handshakeTimeout, SSL_CTX* given = nullptr);
  // A client's name for the server (before InitSsl).
  void SetServerName(const CYMString& name) { m_ServerName = name; }
  // One handshake step: 0 finished, 1 waiting for the peer, -1 failed (the
  // transport is closed and its owner told 20005).
  int DoHandshake();
  // The BIO's side: a byte count, or -1 with `error` EAGAIN (retry) or
  // another value (failure).
  int DoBioRecv(char* buffer, size_t length, int& error);
  virtual int DoBioSend(const char* buffer, size_t length, int& error) = 0;

  SSL* GetSslPtr() const { return m_pSSL; }
  bool IsHandshakeFinished() const { return m_bHandshakeFinished; }
  bool IsClient() const { return m_bClient; }

  // tlayer::IYMTransport
  int OpenWithSink(tlayer::IYMTransportSink* sink) override;
  int Disconnect(long reason) override;

  // IYMTimerHandler: the server's handshake time-out.
  int OnTimeout(const CYMTimeValue& now, void* arg) override;

 protected:
  // Ciphertext arrived: appended to the queue, then a handshake step or
  // the read loop.
  void OnCipherText_i();
  // Takes the block (chain) over.
  void AppendCipherText(CYMMessageBlock* owned);
  // Reads one block from the socket into the queue: its size, the socket's
  // result (-1 with errno kept, or 0), or 0 when the socket is closed or no
  // block could be had.
  int ReadCipherBlock_i();
  // Decrypts what the queue holds and hands it to the sink in one call.
  void SSLReadData();
  // Sends close-notify (when asked and the session is up), frees the
  // session and drops the queue; the owners are forgotten.
  void FreeSession(bool closeNotify);
  // The owners that still wait hear `reason` (links cleared first).
  void ReportFailure(long reason);
  void CancelHandshakeTimer();
  // Closes the framework side (carrier-specific).
  virtual void CloseLower(long reason) = 0;
  virtual BIO* CreateBio_t() = 0;
  // A handshake step writes its whole flight before it goes out: between
  // Cork_t and Uncork_t a carrier may gather what the BIO writes.
  virtual void Cork_t() {}
  virtual void Uncork_t() {}
  // Tells the owners that waited (links already cleared) how the handshake
  // ended: 0, 20005 or 20006. After a finished handshake, data that came
  // with its last flight is read.
  void ReportHandshake(Acceptor* acceptor, Connector* connector, long result);

  SSL* m_pSSL = nullptr;
  BIO* m_pBio = nullptr;  // owned by the session
  CYMMessageBlock* m_pRecvQueue = nullptr;
  auxkit::CYMOpenSSLContext* m_pContext = nullptr;
  Acceptor* m_pSslAcceptor = nullptr;
  Connector* m_pSslConnector = nullptr;
  bool m_bClient = true;
  bool m_bHandshakeFinished = false;
  bool m_bTimerArmed = false;
  CYMString m_ServerName;
};

class CYMTransportOpenSslTcp
    : public CYMTransportOpenSslT<tlayer::CYMTransportTcp, CYMAcceptorOpenSslTcp, CYMConnectorOpenSslTcp,
                                  CYMTransportOpenSslTcp> {
 public:
  // The most plaintext one TLS record carries.
  enum : size_t { kRecordPlainText = 16384 };

  explicit CYMTransportOpenSslTcp(IYMReactor* reactor);
  ~CYMTransportOpenSslTcp() override;

  int OnInput(int fd) override;
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;
  int OpenWithSink(tlayer::IYMTransportSink* sink) override;
  // Encrypts the chain's blocks in order, a record at a time, until the
  // socket falls behind: 0 all taken, CYM_ERROR_PARTIAL_DATA (what is left
  // in `data` was not taken; nothing is taken while ciphertext the socket
  // has not taken waits here; one OnSend follows once it has),
  // CYM_ERROR_FAILURE no session, CYM_ERROR_NETWORK_SOCKET_ERROR TLS failure
  // (the transport is closed through the reactor).
  int SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  // 107 answers 1; the rest are the framework's.
  int GetOption(unsigned long option, void* value) override;
  int DoBioSend(const char* buffer, size_t length, int& error) override;
  size_t GetPendingOutput() const { return m_pPendingOutput ? m_pPendingOutput->GetChainedLength() : 0; }

 protected:
  int Close_t(long reason) override;
  void CloseLower(long reason) override;
  BIO* CreateBio_t() override;
  void Cork_t() override { m_bCorked = true; }
  void Uncork_t() override;

 private:
  // Hands the pending ciphertext to the socket: the framework's answer.
  int FlushPending();
  // Ciphertext waits for the socket (outside a gathered flight).
  bool IsBehind() const { return m_pPendingOutput && !m_bCorked; }

  CYMMessageBlock* m_pPendingOutput = nullptr;
  bool m_bOweOnSend = false;
  bool m_bCorked = false;
  bool m_bWaitingOutput = false;  // the socket did not take all: OnOutput sends the rest
};

class CYMTransportOpenSslUdp
    : public CYMTransportOpenSslT<tlayer::CYMTransportUdp, CYMAcceptorOpenSslUdp, CYMConnectorOpenSslUdp,
                                  CYMTransportOpenSslUdp> {
 public:
  // Connector side (own socket).
  CYMTransportOpenSslUdp(IYMReactor* reactor, const CYMInetAddr& peer);
  // Acceptor side (the acceptor's socket).
  CYMTransportOpenSslUdp(IYMReactor* reactor, const CYMInetAddr& peer, CYMAcceptorOpenSslUdp* acceptor);
  ~CYMTransportOpenSslUdp() override;

  int OnInput(int fd) override;
  int OnInputData(CYMMessageBlock& data) override;
  int OnInputData(const char* data, size_t length) override;
  // One SSL_write of the whole chain: 0, CYM_ERROR_PARTIAL_DATA the socket
  // is full, CYM_ERROR_NOT_INITIALIZED no session,
  // CYM_ERROR_NETWORK_SOCKET_ERROR TLS failure.
  int SendData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int GetOption(unsigned long option, void* value) override;
  int DoBioSend(const char* buffer, size_t length, int& error) override;
  // When the peer's last datagram came (monotonic clock).
  const CYMTimeValue& GetLastInput() const { return m_LastInput; }
  // The acceptor ends an idle session: closed, its sink told `reason`.
  void EndIdle(long reason);

 protected:
  int Close_t(long reason) override;
  void CloseLower(long reason) override;
  BIO* CreateBio_t() override;

 private:
  CYMTimeValue m_LastInput = CYMTimeValue::GetMonotonic();
};

// The custom BIOs: method tables made once per process, the transport kept
// as the BIO's data.
class CYMTransportOpenSslTcpBio {
 public:
  static BIO* CreateOne(CYMTransportOpenSslTcp* transport);
};
class CYMTransportOpenSslUdpBio {
 public:
  static BIO* CreateOne(CYMTransportOpenSslUdp* transport);
};

// The TLS settings an acceptor or connector takes from the connection
// interface.
struct CYMSslSettings {
  CYMString m_key;
  CYMString m_certificate;
  CYMString m_root;
  bool m_bVerify = false;  // LoadVerifyLocations or SetVerifyPeer was asked
  bool m_bVerifyMode = false;
  int m_iFailIfNoCert = 0;
  int m_iClientOnce = 0;
  int m_iDepth = 0;
  // A client's name for the server (SNI and the host check); empty: the
  // peer's address is checked.
  CYMString m_serverName;
  // An outside OpenSSL context (one reference held): TCP sessions are made
  // from it, and the key, certificate and peer checks above are its own.
  std::shared_ptr<SSL_CTX> m_pContext;
};
// Holds one more reference to `context` (none for null).
std::shared_ptr<SSL_CTX> ShareContext(SSL_CTX* context);
// Loads the settings into a context: CYM_OK, or CYM_ERROR_FAILURE when a
// server's key or certificate does not load or match.
int ApplySettings(auxkit::CYMOpenSSLContext& context, const CYMSslSettings& settings, bool server);
CYMSslSettings CurrentSettings();

class CYMAcceptorOpenSslTcp : public tlayer::CYMAcceptorTcp {
 public:
  // Connections in their handshake, from one source address and in all. A
  // source at its share is closed at once; when every place is taken, the
  // oldest handshake of the source holding the most gives way to a source
  // that holds fewer.
  enum : size_t { kMaxHandshakesPerSource = 16, kMaxHandshakes = 256 };

  explicit CYMAcceptorOpenSslTcp(IYMReactor* reactor);
  ~CYMAcceptorOpenSslTcp() override;

  // A given time value replaces the handshake time-out (3 s at first).
  // CYM_ERROR_FAILURE when the key or certificate is unusable; else the
  // framework's answer.
  int StartListen(tlayer::IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                  CYMTimeValue* timeout = nullptr) override;
  // Stops listening and drops the connections still in their handshake.
  int StopListen(long reason = 0) override;
  int OnClose(int fd, long mask) override;

  void OnSSLInitFinished(CYMTransportOpenSslTcp* transport);
  void OnSSLInitFailure(long reason, CYMTransportOpenSslTcp* transport);
  size_t GetHandshakingCount() const { return m_Handshaking.size(); }
  // Settings of this acceptor in place of the connection interface's.
  void SetSettings(const CYMSslSettings& settings) {
    m_Own = settings;
    m_bOwn = true;
  }
  const CYMTimeValue& GetHandshakeTimeout() const { return m_HandshakeTimeout; }

 protected:
  // The framework's accept loop hands each socket over: its handshake starts.
  void OnAccepted(int s) override;

 private:
  auxkit::CYMOpenSSLContext m_Context{auxkit::CYM_SSL_CONTEXT_SERVER};
  std::shared_ptr<SSL_CTX> m_pGiven;  // an outside context in place of m_Context
  CYMTimeValue m_HandshakeTimeout{3, 0};
  std::map<CYMTransportOpenSslTcp*, CYMAutoPtr<CYMTransportOpenSslTcp>> m_Handshaking;
  // Source address and arrival of each connection in its handshake.
  struct CHandshakeOf {
    std::string m_source;
    uint64_t m_order;
  };
  std::map<CYMTransportOpenSslTcp*, CHandshakeOf> m_HandshakeOf;
  uint64_t m_HandshakeOrder = 0;
  uint64_t m_Refused = 0;
  // Makes room for a connection from `source`: false when it is refused.
  bool AdmitHandshake(const std::string& source);
  void ForgetHandshake(CYMTransportOpenSslTcp* transport);
  CYMSslSettings m_Own;
  bool m_bOwn = false;
};

// One socket for every peer. A datagram from an unknown address makes a
// session only when it opens a TLS handshake and the caps allow (sessions
// in their handshake and established ones count alike); the sink hears of
// the peer once its handshake has finished. A session leaves the table when
// its user disconnects or drops it, or after the idle time-out without a
// datagram from its peer (the sink hears OnDisconnect(20006)).
class CYMAcceptorOpenSslUdp : public tlayer::CYMAcceptorUdp, public moxbase::IYMTimerHandler {
 public:
  enum : size_t { kMaxSessionsPerSource = 16, kMaxSessions = 1024 };
  // How often the table is looked through for dropped and idle sessions.
  enum { kSweepMs = 1000 };

  explicit CYMAcceptorOpenSslUdp(IYMReactor* reactor);
  ~CYMAcceptorOpenSslUdp() override;

  int StartListen(tlayer::IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                  CYMTimeValue* timeout = nullptr) override;
  int StopListen(long reason = 0) override;
  int OnInput(int fd) override;
  int OnClose(int fd, long mask) override;

  void OnSSLInitFinished(CYMTransportOpenSslUdp* transport);
  void OnSSLInitFailure(long reason, CYMTransportOpenSslUdp* transport);
  // Datagrams dropped because they opened no handshake or a cap was hit.
  size_t GetDroppedCount() const { return m_dropped; }
  size_t GetHandshakingCount() const { return m_Handshaking.size(); }
  // 65 s at first; zero: sessions never idle out.
  void SetIdleTimeout(const CYMTimeValue& timeout) { m_IdleTimeout = timeout; }
  // The sweep of dropped and idle sessions.
  int OnTimeout(const CYMTimeValue& now, void* arg) override;

 private:
  auxkit::CYMOpenSSLContext m_Context{auxkit::CYM_SSL_CONTEXT_SERVER};
  CYMTimeValue m_HandshakeTimeout{3, 0};
  CYMTimeValue m_IdleTimeout{65, 0};
  bool m_bSweeping = false;
  size_t m_dropped = 0;
  std::map<CYMTransportOpenSslUdp*, CYMAutoPtr<CYMTransportOpenSslUdp>> m_Handshaking;
};

// What the TCP and UDP TLS connectors share: the client context, the server
// name, the handshake once the lower connect is made, and its outcome.
// Self is the named connector the transport reports to.
template <class Base, class Transport, class Self>
class CYMConnectorOpenSslT : public Base {
 public:
  explicit CYMConnectorOpenSslT(IYMReactor* reactor) : Base(reactor) {}

  void OnSSLInitFinished(tlayer::IYMTransport*) { this->ConnectedSignal(); }
  void OnSSLInitFailure(long reason, tlayer::IYMTransport*) { this->DisConnectedSignal(reason); }

 protected:
  int OnConnectedTransport(tlayer::IYMTransport* transport) override;

  auxkit::CYMOpenSSLContext m_Context{auxkit::CYM_SSL_CONTEXT_CLIENT};
  std::shared_ptr<SSL_CTX> m_pGiven;  // an outside context in place of m_Context
  CYMString m_ServerName;
};

class CYMConnectorOpenSslTcp
    : public CYMConnectorOpenSslT<tlayer::CYMConnectorTcp, CYMTransportOpenSslTcp, CYMConnectorOpenSslTcp> {
 public:
  // The connection interface's settings, or `settings` when given.
  explicit CYMConnectorOpenSslTcp(IYMReactor* reactor, const CYMSslSettings* settings = nullptr);
  ~CYMConnectorOpenSslTcp() override;

 protected:
  int OnCreateTransport(tlayer::IYMTransport*& out) override;
};

// Takes no outside context: m_pGiven stays empty.
class CYMConnectorOpenSslUdp
    : public CYMConnectorOpenSslT<tlayer::CYMConnectorUdp, CYMTransportOpenSslUdp, CYMConnectorOpenSslUdp> {
 public:
  // The connection interface's settings, or `settings` when given.
  explicit CYMConnectorOpenSslUdp(IYMReactor* reactor, const CYMSslSettings* settings = nullptr);
  ~CYMConnectorOpenSslUdp() override;

 protected:
  int OnCreateTransport(tlayer::IYMTransport*& out) override;
};

}  // namespace sslrx
