// TLS connections in the shape of the transport framework: the same
// connection interface, acceptors, connectors, transports, sinks and thread
// proxies, with every byte of a transport carried inside a TLS session.
// Carrier 1 runs TLS over TCP; carrier 2 runs the same TLS byte stream over
// datagrams (not DTLS: a lost or reordered datagram ends the session).
#pragma once

#include "tlayer/YMTransportInterface.h"

namespace sslrx {

using moxbase::CYMAutoPtr;
using moxbase::CYMString;
using moxbase::CYMThread;

class ISSLConnection : public tlayer::IConnectionInterface {
 public:
  // The process-wide TLS connection interface, made on first use.
  static ISSLConnection* Instance();

  // The auto-pointer forms: `out` is emptied, then filled with the only
  // reference to the new object (carrier 1 for the TCP names, 2 for UDP).
  virtual int CreateTCPClient(CYMAutoPtr<tlayer::IYMConnector>& out) = 0;
  virtual int CreateTCPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) = 0;
  virtual int CreateTCPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) = 0;
  virtual int CreateTCPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) = 0;
  virtual int CreateUDPClient(CYMAutoPtr<tlayer::IYMConnector>& out) = 0;
  virtual int CreateUDPServer(CYMAutoPtr<tlayer::IYMAcceptor>& out) = 0;
  virtual int CreateUDPClientWithThread(CYMAutoPtr<tlayer::IYMConnector>& out, CYMThread* thread) = 0;
  virtual int CreateUDPServerWithThread(CYMAutoPtr<tlayer::IYMAcceptor>& out, CYMThread* thread) = 0;

  // Trust anchors (a folder of hashed CA files, or a CA file). Setting them
  // turns on peer verification for acceptors started and connectors made
  // afterwards; an empty text restores the default folder (and leaves
  // verification on). 0.
  virtual int LoadVerifyLocations(const CYMString& location) = 0;
  // Verification mode (fail without a peer certificate, ask a client only
  // once, depth) for acceptors started and connectors made afterwards. 0.
  virtual int SetVerifyPeer(int failIfNoPeerCert, int clientOnce, int depth) = 0;
  // The key and certificate of this side; empty restores the default file
  // below the installation's private folder. 0.
  virtual int PrivateKey(const CYMString& file) = 0;
  virtual int Certificate(const CYMString& file) = 0;
  virtual CYMString GetPrivateKey() = 0;
  virtual CYMString GetCertificate() = 0;
  virtual CYMString GetRoot() = 0;
  // Drops the framework's connection manager: GetReactorType answers 0 and
  // GetNetworkThread null afterwards.
  virtual void CleanupInstance() = 0;
};

}  // namespace sslrx
