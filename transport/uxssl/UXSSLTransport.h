// One TLS session over a TCP connection of the user-space stack, on the
// stack's reactor thread: the custom BIO that moves ciphertext between
// OpenSSL and the stack transport, and the session, which runs the
// handshake under a time-out, keeps the ciphertext the stack cannot take
// yet, and hands each receive's plaintext to its sink in one chain.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "UXByteQueue.h"
#include "UXSSLInterface.h"
#include "auxkit/YMOpenSSLContext.h"
#include "uxstack/uxstack.h"

namespace uxssl {

class CUXSSLAcceptor;
class CUXSSLConnector;
class CUXSSLTransport;

// The OpenSSL context of one start of an acceptor or connector: its own,
// or the one the caller handed in. Shared by the sessions of that start.
class CUXSSLContext {
 public:
  // Mode 8 server, 7 client. CYM_ERROR_FAILURE when a named file does not load.
  int Init(SSL_CTX* given, int mode, const CYMString& certificate, const CYMString& privateKey,
           const CYMString& verifyFolder, bool setVerify, int failIfNoPeerCert, int clientOnce, int depth);
  SSL_CTX* GetSSLContext();
  int VerifyPrivateKey();
  void PrepareSession(SSL* ssl, bool client, const char* peerName);

 private:
  SSL_CTX* m_pGiven = nullptr;
  auxkit::CYMOpenSSLContext m_Own;
};

class CUXSSLTransportBio {
 public:
  enum : int { kBioType = 1057, kCtrlAttach = 106 };
  static BIO* CreateOne(CUXSSLTransport* transport);
  static BIO_METHOD* BIO_transport_method();
};

class CUXSSLTransport : public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread>,
                        public moxbase::CYMTimerWrapperIDSink,
                        public uxstacktp::UXTransportSink,
                        public IUXSSLTransport {
 public:
  // Starts the handshake timer at once; one of `acceptor` and `connector`
  // hears how the handshake ended.
  CUXSSLTransport(CUXSSLAcceptor* acceptor, CUXSSLConnector* connector, std::shared_ptr<CUXSSLContext> context,
                  const CYMTimeValue& handshakeTimeout, bool client);
  ~CUXSSLTransport() override;

  // Takes the stack transport and starts the handshake: CYM_OK, or
  // CYM_ERROR_FAILURE (none given, a server key that does not match its
  // certificate, OpenSSL failure).
  virtual int Open(uxstacktp::UXTransport* lower);
  // The BIO's calls: a byte count, or -1 (with `error` EAGAIN to retry).
  virtual int DoBioRecv(char* buffer, size_t length, int& error);
  virtual int DoBioSend(const char* buffer, size_t length, int& error);

  void OnReceive(CYMMessageBlock& data, uxstacktp::UXTransport* lower,
                 uxstacktp::CPSTransportParameter* parameter = nullptr) override;
  void OnSend(uxstacktp::UXTransport* lower, uxstacktp::CPSTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, uxstacktp::UXTransport* lower) override;

  int OpenWithSink(IUXSSLTransportSink* sink) override;
  int SendSSLData(const char* data, size_t length, CPSTransportParameter* parameter = nullptr) override;
  int SendSSLData(CYMMessageBlock& data, CPSTransportParameter* parameter = nullptr) override;
  int Disconnect(long reason) override;
  int SetOption(unsigned long code, void* value) override;
  int GetOption(unsigned long code, void* value) override;
  int GetTransportHandle() const override { return m_pLower ? m_pLower->GetTransportHandle() : -1; }
  void* GetSSL() override { return m_pSSL; }

  // The handshake time-out.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

  IUXSSLTransportSink* GetSink() const { return m_pSink; }
  const CYMInetAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMInetAddr& GetLocalAddr() const { return m_LocalAddr; }
  bool IsConnected() const { return m_bConnected; }
  size_t GetPendingCiphertext() const { return m_Pending.Size(); }
  // The owner goes: forgotten, and the session closes silently.
  void DetachOwner();

 private:
  // While one lives, the records OpenSSL writes queue up; the last one out
  // sends them below together.
  class Cork {
   public:
    explicit Cork(CUXSSLTransport& t) : m_t(t), m_bWas(t.m_bCorked) { t.m_bCorked = true; }
    ~Cork() {
      m_t.m_bCorked = m_bWas;
      if (!m_bWas) m_t.FlushPending();
    }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

   private:
    CUXSSLTransport& m_t;
    bool m_bWas;
  };

  int DoHandshake();
  void ReadApplicationData();
  int FlushPending();
  void TearDown(bool closeNotify);
  void ReportToOwner(long result);
  void Fail(long reason);

  CYMAutoPtr<uxstacktp::UXTransport> m_pLower;
  IUXSSLTransportSink* m_pSink = nullptr;
  CUXSSLAcceptor* m_pAcceptor;
  CUXSSLConnector* m_pConnector;
  std::shared_ptr<CUXSSLContext> m_pContext;
  BIO* m_pBio = nullptr;
  SSL* m_pSSL = nullptr;
  moxbase::CYMTimerWrapperID m_HandshakeTimer;
  CYMTimeValue m_HandshakeTimeout;
  bool m_bClient;
  bool m_bConnected = false;
  bool m_bSendFailed = false;
  bool m_bLowerClosed = false;  // the connection below has ended
  CYMMessageBlock* m_pInbound = nullptr;
  CUXByteQueue m_Pending;  // ciphertext the stack has not taken yet
  bool m_bCorked = false;
  bool m_bReading = false;  // inside the sink's OnSSLDataReceive
  // Plaintext of one receive; kept to the end, a sink may still read it
  // when it closes the session during its callback.
  std::unique_ptr<char[]> m_ReadArea;
  CYMInetAddr m_PeerAddr;
  CYMInetAddr m_LocalAddr;
};

}  // namespace uxssl
