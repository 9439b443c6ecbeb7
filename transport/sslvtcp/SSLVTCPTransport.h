// One TLS session over a virtual-TCP connection, on the network thread: the
// custom BIO that moves ciphertext between OpenSSL and the virtual-TCP
// transport, and the session, which runs the handshake under a time-out and
// then carries application data both ways with the framework's
// CYM_ERROR_PARTIAL_DATA back-pressure.
#pragma once

#include <openssl/ssl.h>

#include "SSLVTCPInterface.h"
#include "SSLVTCPOpenSSLContext.h"
#include "moxbase/YMReceiveBuffer.h"
#include "vtcp/YMVirtualTCP.h"

namespace sslvtcp {

class CSSLVTCPAcceptor;
class CSSLVTCPConnector;
class CSSLVTCPTransport;

// The BIO's data is its session; the method table is made once per process.
class CSSLVTCPTransportBio {
 public:
  enum : int { kBioType = 1057, kCtrlAttach = 106 };
  static BIO* CreateOne(CSSLVTCPTransport* transport);
  static BIO_METHOD* BIO_socket_transport_method();
};

class CSSLVTCPTransport : public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread>,
                          public vtcp::IYMVirtualTCPTransportSink,
                          public moxbase::CYMTimerWrapperIDSink,
                          public sslkit::IYMSSLTransport {
 public:
  // Starts the handshake timer at once. One of `acceptor` and `connector`
  // is the owner that hears how the handshake ended.
  CSSLVTCPTransport(CSSLVTCPAcceptor* acceptor, CSSLVTCPConnector* connector, CSSLVTCPOpenSSLContext* context,
                    const CYMTimeValue& handshakeTimeout, bool client);
  ~CSSLVTCPTransport() override;

  // Takes the lower transport and starts the handshake (a client sends its
  // first flight): CYM_OK, or CYM_ERROR_FAILURE (no lower transport, no
  // matching key and certificate, OpenSSL failure).
  virtual int Open(vtcp::IYMVirtualTCPTransport* lower);
  // Called by the BIO: a byte count, or -1 with `error` EAGAIN to retry.
  virtual int DoBioRecv(char* buffer, size_t length, int& error);
  virtual int DoBioSend(const char* buffer, size_t length, int& error);

  // vtcp::IYMVirtualTCPTransportSink
  void OnReceive(CYMMessageBlock& data, vtcp::IYMVirtualTCPTransport* lower,
                 vtcp::CYMVirtualTCPTransportParameter* parameter = nullptr) override;
  void OnSend(vtcp::IYMVirtualTCPTransport* lower, vtcp::CYMVirtualTCPTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, vtcp::IYMVirtualTCPTransport* lower) override;

  // sslkit::IYMSSLTransport. Received data waits in the session until a
  // sink is set.
  int OpenWithSink(sslkit::IYMSSLTransportSink* sink) override;
  int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter = nullptr) override;
  int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) override;
  // Sends close-notify when the handshake had finished, then lets the
  // lower transport go. No callback follows. 0.
  int Disconnect(long reason) override;
  int SetOption(unsigned long code, void* value) override;
  int GetOption(unsigned long code, void* value) override;
  int GetTransportHandle() const override { return -1; }
  void* GetSSL() override { return m_pSSL; }

  // The handshake time-out: the session closes and its owner hears
  // CYM_ERROR_ALREADY_INITIALIZED.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

  sslkit::IYMSSLTransportSink* GetSink() const { return m_pSink; }
  const CYMInetAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMInetAddr& GetLocalAddr() const { return m_LocalAddr; }
  bool IsConnected() const { return m_Connected.GetValue() != 0; }
  // The owner goes away: it is forgotten and the session closes silently.
  void DetachOwner();

 private:
  int DoHandshake();
  void ReadApplicationData();
  // Drops timer, sink, inbound chain, lower transport and SSL object.
  void TearDown(bool closeNotify);
  void ReportToOwner(long result);


  CYMAutoPtr<vtcp::IYMVirtualTCPTransport> m_pLower;
  sslkit::IYMSSLTransportSink* m_pSink = nullptr;
  CSSLVTCPAcceptor* m_pAcceptor;
  CSSLVTCPConnector* m_pConnector;
  BIO* m_pBio = nullptr;
  SSL* m_pSSL = nullptr;
  moxbase::CYMTimerWrapperID m_HandshakeTimer;
  CYMTimeValue m_HandshakeTimeout;
  bool m_bClient;
  CSSLVTCPOpenSSLContext* m_pContext;
  CYMMessageBlock* m_pInbound = nullptr;
  moxbase::CYMReceiveBuffer m_ReadBuffer{65535};  // plaintext of one SSL_read
  CYMInetAddr m_PeerAddr;
  CYMInetAddr m_LocalAddr;
  moxbase::CYMAtomic32 m_Connected{0};
};

}  // namespace sslvtcp
