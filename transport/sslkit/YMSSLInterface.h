// The TLS transport interfaces every TLS carrier of the system offers: a
// session (IYMSSLTransport) with its sink, and the connection sink through
// which acceptors and connectors report finished handshakes. Also the SSL
// manager of TLS over the framework's own TCP and UDP transports.
#pragma once

#include "moxbase/moxbase.h"
#include "tlayer/YMTransportInterface.h"

namespace sslkit {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::IYMReferenceControl;

class IYMSSLTransport;

class IYMSSLTransportSink {
 public:
  // Decrypted data, valid during the call only.
  virtual void OnSSLDataReceive(CYMMessageBlock& data, IYMSSLTransport* transport) = 0;
  // The session ended from the other side or below; no callback follows.
  virtual void OnSSLDisconnect(long reason, IYMSSLTransport* transport) = 0;
  // The session takes data again after a send answered CYM_ERROR_PARTIAL_DATA.
  virtual void OnSSLDataSend(IYMSSLTransport* transport) = 0;
  virtual ~IYMSSLTransportSink() = default;
};

class IYMSSLTransport : public virtual IYMReferenceControl {
 public:
  // CYM_OK; CYM_ERROR_INVALID_ARG for a null sink; CYM_ERROR_FAILURE without a
  // TLS context.
  virtual int OpenWithSink(IYMSSLTransportSink* sink) = 0;
  // Encrypts and sends: CYM_OK all taken (the chain is advanced);
  // CYM_ERROR_PARTIAL_DATA not all taken (send the rest again after
  // OnSSLDataSend); CYM_ERROR_NOT_INITIALIZED no session; CYM_ERROR_FAILURE
  // empty data; CYM_ERROR_NETWORK_SOCKET_ERROR TLS failure.
  virtual int SendSSLData(const char* data, size_t length, tlayer::CYMTransportParameter* parameter = nullptr) = 0;
  virtual int SendSSLData(CYMMessageBlock& data, tlayer::CYMTransportParameter* parameter = nullptr) = 0;
  // Closes from this side; no callback follows.
  virtual int Disconnect(long reason) = 0;
  // 104 local address, 105 peer address (CYMInetAddr); others go to the
  // lower transport.
  virtual int SetOption(unsigned long code, void* value) = 0;
  virtual int GetOption(unsigned long code, void* value) = 0;
  virtual int GetTransportHandle() const = 0;
  // The OpenSSL session (SSL*), null when there is none.
  virtual void* GetSSL() = 0;
};

class IYMSSLConnectionSink {
 public:
  // After each handshake: 0 with the session (take a reference and call
  // OpenWithSink to keep it), or a failure code.
  virtual void OnSSLConnected(long result, IYMSSLTransport* transport) = 0;
  virtual ~IYMSSLConnectionSink() = default;
};

// TLS over the framework's TCP (carrier 1) or UDP (carrier 2) transports.
// The objects work on the thread that uses them (any framework thread; its
// loop carries their I/O), and call back there. Peers are verified only
// once LoadVerifyLocations or SetVerifyPeer has been asked.
class IYMSSLAcceptor : public virtual IYMReferenceControl {
 public:
  virtual int SetSSLContext(void* context) = 0;
  virtual int StartListen(IYMSSLConnectionSink* sink, const CYMInetAddr& address, int carrier,
                          CYMTimeValue* handshakeTimeout = nullptr) = 0;
  virtual int StopListen(long reason) = 0;
  virtual int LoadVerifyLocations(const CYMString& location) = 0;
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  virtual int PrivateKey(const CYMString& file) = 0;
  virtual int Certificate(const CYMString& file) = 0;
};

class IYMSSLConnector : public virtual IYMReferenceControl {
 public:
  virtual int SetSSLContext(void* context) = 0;
  virtual int StartConnect(IYMSSLConnectionSink* sink, const CYMInetAddr& peer, int carrier,
                           CYMTimeValue* timeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  virtual int StopConnect(long reason) = 0;
  virtual int LoadVerifyLocations(const CYMString& location) = 0;
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  virtual int PrivateKey(const CYMString& file) = 0;
  virtual int Certificate(const CYMString& file) = 0;
  // The server's host name: sent as SNI, and checked against its
  // certificate when the peer is verified. Not every carrier has it.
  virtual int SetServerName(const CYMString& host) {
    (void)host;
    return moxbase::CYM_ERROR_NOT_SUPPORTED;
  }
};

class IYMSSLManager {
 public:
  static IYMSSLManager* Instance();
  virtual int CreateSSLAcceptor(CYMAutoPtr<IYMSSLAcceptor>& out) = 0;
  virtual int CreateSSLConnector(CYMAutoPtr<IYMSSLConnector>& out) = 0;

 protected:
  virtual ~IYMSSLManager() = default;
};

}  // namespace sslkit
