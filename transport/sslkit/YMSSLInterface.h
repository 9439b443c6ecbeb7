// The TLS transport interfaces every TLS carrier of the system offers: a
// session (IYMSSLTransport) with its sink, and the connection sink through
// which acceptors and connectors report finished handshakes. Also the SSL
// manager of TLS over the framework's own TCP and UDP transports.
#pragma once

#include "moxbase/moxbase.h"
#include "auxkit/YMSSLInterfaceT.h"
#include "tlayer/YMTransportInterface.h"

namespace sslkit {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using moxbase::CYMTimeValue;
using moxbase::IYMReferenceControl;

class IYMSSLTransport;

// A send that answered CYM_ERROR_PARTIAL_DATA sends the rest again after
// OnSSLDataSend; an empty send answers CYM_ERROR_FAILURE, OpenWithSink
// without a TLS context too.
class IYMSSLTransportSink : public auxkit::IYMSSLTransportSinkT<IYMSSLTransport> {};

class IYMSSLTransport : public auxkit::IYMSSLTransportT<IYMSSLTransportSink, tlayer::CYMTransportParameter> {};

class IYMSSLConnectionSink : public auxkit::IYMSSLConnectionSinkT<IYMSSLTransport> {};
// TLS over the framework's TCP (carrier 1) or UDP (carrier 2) transports.
// The objects work on the thread that uses them (any framework thread; its
// loop carries their I/O), and call back there. Peers are verified only
// once LoadVerifyLocations or SetVerifyPeer has been asked.
class IYMSSLAcceptor : public auxkit::IYMSSLCredentials {
 public:
  virtual int SetSSLContext(void* context) = 0;
  virtual int StartListen(IYMSSLConnectionSink* sink, const CYMInetAddr& address, int carrier,
                          CYMTimeValue* handshakeTimeout = nullptr) = 0;
  virtual int StopListen(long reason) = 0;
};

class IYMSSLConnector : public auxkit::IYMSSLCredentials {
 public:
  virtual int SetSSLContext(void* context) = 0;
  virtual int StartConnect(IYMSSLConnectionSink* sink, const CYMInetAddr& peer, int carrier,
                           CYMTimeValue* timeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  virtual int StopConnect(long reason) = 0;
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
