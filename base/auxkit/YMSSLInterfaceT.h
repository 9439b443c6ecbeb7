// The TLS session and its sinks as every TLS library of the tree presents
// them, parameterised on the library's own session, sink and send-parameter
// types. Each library derives its named interfaces from these.
#pragma once

#include <cstddef>

#include "moxbase/YMMessageBlock.h"
#include "moxbase/YMReferenceControl.h"
#include "moxbase/YMString.h"

namespace auxkit {

template <class Transport>
class IYMSSLTransportSinkT {
 public:
  // Decrypted data, valid during the call only.
  virtual void OnSSLDataReceive(moxbase::CYMMessageBlock& data, Transport* transport) = 0;
  // The session ended from the other side or below; no callback follows.
  virtual void OnSSLDisconnect(long reason, Transport* transport) = 0;
  // The session takes data again after a send answered
  // CYM_ERROR_PARTIAL_DATA.
  virtual void OnSSLDataSend(Transport* transport) = 0;
  virtual ~IYMSSLTransportSinkT() = default;
};

template <class Sink, class Parameter>
class IYMSSLTransportT : public virtual moxbase::IYMReferenceControl {
 public:
  // CYM_OK; CYM_ERROR_INVALID_ARG for a null sink.
  virtual int OpenWithSink(Sink* sink) = 0;
  // Encrypts and sends: CYM_OK all taken (the chain is advanced);
  // CYM_ERROR_PARTIAL_DATA not all taken (OnSSLDataSend follows);
  // CYM_ERROR_NOT_INITIALIZED no session; CYM_ERROR_NETWORK_SOCKET_ERROR
  // the session failed.
  virtual int SendSSLData(const char* data, size_t length, Parameter* parameter = nullptr) = 0;
  virtual int SendSSLData(moxbase::CYMMessageBlock& data, Parameter* parameter = nullptr) = 0;
  // Closes from this side; no callback follows.
  virtual int Disconnect(long reason) = 0;
  // 104 local address, 105 peer address (CYMInetAddr); others go to the
  // transport below.
  virtual int SetOption(unsigned long code, void* value) = 0;
  virtual int GetOption(unsigned long code, void* value) = 0;
  virtual int GetTransportHandle() const = 0;
  // The OpenSSL session (SSL*), null when there is none.
  virtual void* GetSSL() = 0;
};

template <class Transport>
class IYMSSLConnectionSinkT {
 public:
  // After each handshake: 0 with the session (take a reference and call
  // OpenWithSink to keep it), or a failure code with none.
  virtual void OnSSLConnected(long result, Transport* transport) = 0;
  virtual ~IYMSSLConnectionSinkT() = default;
};

// Peer verification and own credentials of a TLS acceptor or connector,
// kept for the sessions it makes.
class IYMSSLCredentials : public virtual moxbase::IYMReferenceControl {
 public:
  // Trust anchors: a PEM file of CA certificates or a folder of hashed CA
  // files.
  virtual int LoadVerifyLocations(const moxbase::CYMString& location) = 0;
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  // PEM files of the private key and the certificate.
  virtual int PrivateKey(const moxbase::CYMString& file) = 0;
  virtual int Certificate(const moxbase::CYMString& file) = 0;
};

}  // namespace auxkit
