// Carrier 2 of the SSL manager: DTLS 1.2 over the framework's UDP
// transports, one datagram per record flight write and a link MTU of 1400.
// A server holds no state for a peer and sends it nothing larger than its
// datagram before the peer has echoed a cookie (a keyed hash of its
// address under a per-process secret). The objects live on the calling
// thread's loop.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <string>

#include "YMSSLInterface.h"
#include "tlayer/YMAcceptor.h"
#include "tlayer/YMConnector.h"

namespace sslkit {

// The key, certificate and verification of one DTLS end.
struct CYMDtlsSettings {
  CYMString m_key;
  CYMString m_certificate;
  CYMString m_root;
  CYMString m_serverName;
  bool m_bVerify = false;
  int m_iVerifyMode = SSL_VERIFY_NONE;
  int m_iDepth = 0;
};

class CYMDtlsSession;

// Hears how a session's handshake ended.
class IYMDtlsOwner {
 public:
  virtual void OnDtlsHandshake(long result, CYMDtlsSession* session) = 0;

 protected:
  virtual ~IYMDtlsOwner() = default;
};

class CYMDtlsSession : public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread>,
                       public IYMSSLTransport,
                       public tlayer::IYMTransportSink,
                       public moxbase::CYMTimerWrapperIDSink {
 public:
  enum { kMtu = 1400 };

  // `admitted` (a server's, taken over) is a session that DTLSv1_listen
  // has passed: its handshake goes on from the ClientHello it kept.
  CYMDtlsSession(IYMDtlsOwner* owner, tlayer::IYMTransport* lower, SSL_CTX* context, bool client,
                 const CYMDtlsSettings& settings, const CYMTimeValue& handshakeTimeout, SSL* admitted = nullptr);
  ~CYMDtlsSession() override;

  // Makes the session and (client) sends the first flight: CYM_OK or
  // CYM_ERROR_FAILURE.
  int Start();
  // The owner goes: no report follows.
  void DetachOwner() { m_pOwner = nullptr; }

  // The BIO's side.
  int DatagramRead(char* buffer, int length);
  int DatagramWrite(const char* buffer, int length);

  // IYMSSLTransport
  int OpenWithSink(IYMSSLTransportSink* sink) override;
  int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int Disconnect(long reason) override;
  int SetOption(unsigned long code, void* value) override;
  int GetOption(unsigned long code, void* value) override;
  int GetTransportHandle() const override { return m_pLower ? m_pLower->GetTransportHandle() : -1; }
  void* GetSSL() override { return m_pSSL; }

  // tlayer::IYMTransportSink: one datagram each.
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override;
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override;
  void OnDisconnect(long reason, tlayer::IYMTransport*) override;

  // The handshake time-out and DTLS retransmission.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

 private:
  void Step();
  void ReadData();
  void Fail(long result);
  void TearDown();

  IYMDtlsOwner* m_pOwner;
  CYMAutoPtr<tlayer::IYMTransport> m_pLower;
  SSL_CTX* m_pContext;
  SSL* m_pSSL = nullptr;
  bool m_bClient;
  bool m_bConnected = false;
  bool m_bAdmitted = false;
  std::string m_CookieKey;  // the peer as the cookie callbacks see it
  CYMDtlsSettings m_Settings;
  CYMTimeValue m_HandshakeTimeout;
  std::deque<std::string> m_Datagrams;
  IYMSSLTransportSink* m_pSink = nullptr;
  moxbase::CYMTimerWrapperID m_HandshakeTimer;
  moxbase::CYMTimerWrapperID m_RetransmitTimer;
};

// An OpenSSL DTLS context with the settings (null on failure: the reason is
// traced). A server's insists on the cookie exchange.
SSL_CTX* CreateDtlsContext(const CYMDtlsSettings& settings, bool server);

// The stateless first step of a server: a datagram from an unknown peer.
// 1 with `admitted` set (a session that goes on with the handshake) when it
// is a ClientHello with a valid cookie; 0 otherwise, with `answer` the
// HelloVerifyRequest to send back (empty when there is none, or when it
// would be larger than the datagram).
int DtlsListen(SSL_CTX* context, const CYMInetAddr& peer, const char* datagram, size_t length, SSL*& admitted,
               std::string& answer);

// The shared socket of a DTLS server: asks its gate before a transport is
// made for a new address.
class IYMDtlsGate {
 public:
  virtual int AdmitDtlsPeer(const CYMInetAddr& peer, CYMMessageBlock& datagram) = 0;

 protected:
  virtual ~IYMDtlsGate() = default;
};

class CYMDtlsListener : public tlayer::CYMAcceptorUdp {
 public:
  CYMDtlsListener(moxbase::IYMReactor* reactor, IYMDtlsGate* gate) : tlayer::CYMAcceptorUdp(reactor), m_pGate(gate) {}
  void DetachGate() { m_pGate = nullptr; }
  using tlayer::CYMAcceptorUdp::SendTo;

 protected:
  int AdmitPeer_t(const CYMInetAddr& peer, CYMMessageBlock& datagram) override {
    return m_pGate ? m_pGate->AdmitDtlsPeer(peer, datagram) : kPeerDrop;
  }

 private:
  IYMDtlsGate* m_pGate;
};

}  // namespace sslkit
