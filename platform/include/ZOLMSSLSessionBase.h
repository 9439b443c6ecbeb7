// Framed sessions over TLS: the framing of CZOLMTCPSessionBase carried by a
// TLS session, over virtual TCP (CSSLVTCPSessionBase) or over the transport
// framework's TCP (CZOLMSSLTCPSessionBase). A subclass supplies
// HandleMessage and the link callbacks as for the TCP session. Both live
// on the thread their transport and connector were made on.
#pragma once

#include "SSLVTCPInterface.h"
#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"
#include "sslkit/YMSSLInterface.h"

namespace zolm {
namespace utils {

namespace detail {
struct SessionOps;
struct SSLSessionOps;
}  // namespace detail

// What both sessions share: the TLS sinks, the framing, the adopted
// session and the key and certificate a Connect hands on. `Row` names the
// connector type and the name the receive path reports under; the two
// sessions below add how they connect, send and close.
template <class Row>
class CZOLMSSLSessionT
    : public sslkit::IYMSSLTransportSink,
      public sslkit::IYMSSLConnectionSink,
      public CZOLMSessionState<sslkit::IYMSSLTransport, typename Row::Connector, CYMInetAddr> {
 public:
  // sslkit::IYMSSLTransportSink
  void OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport* transport) override;
  void OnSSLDisconnect(long reason, sslkit::IYMSSLTransport* transport) override;
  void OnSSLDataSend(sslkit::IYMSSLTransport* transport) override;
  // A pending connect is stopped first: no report may reach a freed session.
  ~CZOLMSSLSessionT() override;

  // sslkit::IYMSSLConnectionSink: the outcome of Connect.
  void OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) override;

  virtual long SetTransportHandle(const CYMAutoPtr<sslkit::IYMSSLTransport>& transport);

  // Key and certificate files the next Connect hands to its connector.
  void PrivateKey(const CYMString& file) { m_PrivateKeyFile = file; }
  void Certificate(const CYMString& file) { m_CertificateFile = file; }
  long OnReceiveDirect(CYMMessageBlock& block);

 protected:
  friend struct detail::SessionOps;
  friend struct detail::SSLSessionOps;

  CZOLMSSLSessionT() = default;

  void ClosePath();
  void ReleaseTransport(TransportRelease how, long reason);
  void ReleaseConnector(ConnectorRelease how);

  CYMString m_PrivateKeyFile;
  CYMString m_CertificateFile;
};

struct CSSLVTCPSessionRow {
  using Connector = sslvtcp::IYMSSLVTCPConnector;
  static constexpr const char* kName = "CSSLVTCPSessionBase";
};

struct CZOLMSSLTCPSessionRow {
  using Connector = sslkit::IYMSSLConnector;
  static constexpr const char* kName = "CZOLMSSLTCPSessionBase";
};

extern template class CZOLMSSLSessionT<CSSLVTCPSessionRow>;
extern template class CZOLMSSLSessionT<CZOLMSSLTCPSessionRow>;

class CSSLVTCPSessionBase : public CZOLMSSLSessionT<CSSLVTCPSessionRow> {
 public:
  CSSLVTCPSessionBase();
  ~CSSLVTCPSessionBase() override;

  // Drops any connector and transport and starts a TLS connect with the
  // key and certificate named before: 0, or the manager's or connector's
  // failure. The outcome arrives as OnConnected(0) or
  // OnPeerDisconnect(result).
  virtual long Connect(const CYMInetAddr& peer, CYMInetAddr* local = nullptr);
  // Sends behind what is still pending (see CZOLMTCPSessionBase::SendMsg).
  virtual long SendMessage(CYMMessageBlock& block);
  virtual long SendMessage(const char* data, unsigned long length);
  // Disconnects and releases the transport and frees both chains; a
  // connector this session's own Connect started stays held. Always 0.
  virtual long Close(long reason);

 protected:
  friend struct detail::SessionOps;
  friend struct detail::SSLSessionOps;

  // The shared send path under the name the session ops call.
  long SendMsg(CYMMessageBlock& block) { return SendMessage(block); }
};

class CZOLMSSLTCPSessionBase : public CZOLMSSLSessionT<CZOLMSSLTCPSessionRow> {
 public:
  CZOLMSSLTCPSessionBase();
  ~CZOLMSSLTCPSessionBase() override;

  // As CSSLVTCPSessionBase::Connect, through the SSL manager of the
  // framework's TCP (carrier 1).
  virtual long Connect(const CYMInetAddr& peer, CYMInetAddr* local = nullptr);
  virtual long SendMsg(CYMMessageBlock& block);
  virtual long SendMsg(const char* data, unsigned long length);
  // Disconnects and releases the transport, stops and releases the
  // connector, frees both chains. Always 0.
  virtual long Close(long reason);

 protected:
  friend struct detail::SessionOps;
  friend struct detail::SSLSessionOps;
};

}  // namespace utils
}  // namespace zolm
