/*
 * Runs TLS sessions, over virtual TCP or framework TCP, that cut a received byte stream into
 * messages. Connect starts a connector whose outcome comes back through OnSSLConnected; a success
 * adopts the transport and makes the session its sink. Received bytes then pass through the
 * receive chain to HandleMessage, while sent blocks go straight to the transport unless earlier
 * bytes still wait in the send chain, which OnSSLDataSend drains. The link state and
 * m_dwLinkSerial let a running receive loop notice that a handler closed or replaced the link
 * under it.
 */
#include "ZOLMSSLSessionBase.h"

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {
namespace detail {

// A TLS session seen through the send interface the session ops use. A TLS
// session that answers CYM_ERROR_PARTIAL_DATA took what the block's read
// position has passed, possibly nothing; the queue then keeps the rest and
// sends it from OnSSLDataSend.
struct SSLSender {
  sslkit::IYMSSLTransport* transport;
  int SendData(CYMMessageBlock& block) { return transport->SendSSLData(block); }
};

// Covers the places where the TLS interfaces differ from what SessionOps expects: StopConnect
// instead of CancelConnect, SendSSLData instead of SendData, and a connector that takes key
// material and may refuse to start.
struct SSLSessionOps {
  template <class S>
  static void ReleaseConnector(S& s, ConnectorRelease how) {
    // Taken out of the session before StopConnect runs, so that code re-entering the session
    // meanwhile does not find the connector and stop it again.
    decltype(S::m_pConnector) connector(std::move(s.m_pConnector));
    if (connector && how == ConnectorRelease::kCancel) connector->StopConnect(0);
  }

  template <class S>
  static long Send(S& s, CYMMessageBlock& block) {
    // Nothing is queued before a transport exists; the caller keeps its block unread.
    if (!s.m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
    SSLSender sender{s.m_pTransport.Get()};
    // If the transport takes 600 bytes of a 1000-byte block, the other 400 wait in m_pSendChain,
    // the block is advanced by all 1000 and the caller sees CYM_OK.
    return SendQueued(&sender, s.m_pSendChain, block);
  }

  template <class S>
  static void Flush(S& s) {
    if (!s.m_pTransport) return;
    SSLSender sender{s.m_pTransport.Get()};
    FlushPending(&sender, s.m_pSendChain);
  }

  // The outcome of Connect; a success without a session counts as a failure.
  template <class S>
  static void Connected(S& s, long result, sslkit::IYMSSLTransport* transport) {
    if (result == CYM_OK && !transport) result = CYM_ERROR_FAILURE;
    // A failed connect reaches the session through OnPeerDisconnect, just as a lost link does, but
    // with the connect result as the reason.
    SessionOps::ConnectIndication(s, result, transport, [&s](long rv) { s.OnPeerDisconnect(rv); });
  }

  template <class S>
  static long Adopt(S& s, const CYMAutoPtr<sslkit::IYMSSLTransport>& transport) {
    // The addresses are read only after OpenWithSink succeeds, and only then does the link become
    // kOpen. A null transport is refused before anything changes.
    return SessionOps::Adopt(s, transport, [&s](sslkit::IYMSSLTransport& t) {
      t.GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &s.m_PeerAddr);
      t.GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &s.m_LocalAddr);
    });
  }

  // Steps common to both Connects: drop connector and transport, make a
  // connector with `create`, hand it the key and certificate, start it.
  template <class S, class Create, class Start>
  static long Connect(S& s, Create&& create, Start&& start) {
    // Both releases come before create, so a Connect that fails later has already ended the
    // previous link.
    s.ReleaseConnector(ConnectorRelease::kCancel);
    s.ReleaseTransport(TransportRelease::kDisconnect, 0);
    decltype(S::m_pConnector) connector;
    const int rv = create(connector);
    if (rv != CYM_OK) return rv;
    if (!connector) return CYM_ERROR_FAILURE;
    if (!s.m_PrivateKeyFile.empty()) connector->PrivateKey(s.m_PrivateKeyFile);
    if (!s.m_CertificateFile.empty()) connector->Certificate(s.m_CertificateFile);
    // Stored, with the link out of kClosed, before start runs, so that a callback from inside
    // StartConnect finds the session connecting.
    s.m_pConnector = connector;
    s.m_eLink = ZOLMSessionLink::kIdle;
    const int started = start(*connector);
    if (started != CYM_OK) {
      // The connector refused: nothing will be reported, so say so now.
      s.m_pConnector.Reset();
      s.m_eLink = ZOLMSessionLink::kClosed;
      return started;
    }
    // Set only after the connector accepted the start; a refused Connect leaves the flag as it
    // was.
    s.m_bConnector = true;
    return CYM_OK;
  }
};

}  // namespace detail

using detail::CallerBlock;
using detail::ConnectorOnClose;
using detail::OverCount;
using detail::SessionOps;
using detail::SSLSessionOps;

// ================================================= shared TLS session

template <class Row>
CZOLMSSLSessionT<Row>::~CZOLMSSLSessionT() {
  SessionOps::Destroy(*this);
}

template <class Row>
void CZOLMSSLSessionT<Row>::ReleaseTransport(TransportRelease how, long reason) {
  // Dropping a held transport also raises m_dwLinkSerial, which stops a receive loop further up
  // the stack from applying old bytes to a new link.
  SessionOps::ReleaseTransport(*this, how, reason);
}

template <class Row>
void CZOLMSSLSessionT<Row>::ReleaseConnector(ConnectorRelease how) {
  SSLSessionOps::ReleaseConnector(*this, how);
}

template <class Row>
void CZOLMSSLSessionT<Row>::ClosePath() {
  // OnPeerDisconnect comes last, after transport and chains are released, so a Connect made from
  // that handler is not undone by this cleanup.
  SessionOps::ClosePath(*this, ConnectorOnClose::kKeep, [this] { this->OnPeerDisconnect(0); });
}

template <class Row>
void CZOLMSSLSessionT<Row>::OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) {
  // With 40-byte messages, a 100-byte read gives two messages and leaves 20 bytes in m_pRecvChain;
  // the next 30 bytes are joined to them and parsed as 50. A zero m_dwRcvLimit means no limit on
  // the waiting bytes.
  SessionOps::Receive(*this, data, Row::kName, CallerBlock::kLeave, OverCount::kKeepBytes);
}

template <class Row>
long CZOLMSSLSessionT<Row>::OnReceiveDirect(CYMMessageBlock& block) {
  // Works on the block's first segment without using m_pRecvChain: the unconsumed rest stays in
  // the caller's block. Unlike OnSSLDataReceive, a handler claiming too many bytes closes the
  // session here.
  return SessionOps::ReceiveDirect(*this, block, Row::kName);
}

template <class Row>
void CZOLMSSLSessionT<Row>::OnSSLDataSend(sslkit::IYMSSLTransport*) {
  SSLSessionOps::Flush(*this);
}

template <class Row>
void CZOLMSSLSessionT<Row>::OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) {
  // The link is marked closed before OnPeerDisconnect runs, so a handler that connects again has
  // its new state kept.
  SessionOps::Disconnected(*this, reason);
}

template <class Row>
void CZOLMSSLSessionT<Row>::OnSSLConnected(long result, sslkit::IYMSSLTransport* transport) {
  SSLSessionOps::Connected(*this, result, transport);
}

template <class Row>
long CZOLMSSLSessionT<Row>::SetTransportHandle(const CYMAutoPtr<sslkit::IYMSSLTransport>& transport) {
  return SSLSessionOps::Adopt(*this, transport);
}

// The template's members are defined in this file, so a further row type needs its own
// instantiation here to link.
template class CZOLMSSLSessionT<CSSLVTCPSessionRow>;
template class CZOLMSSLSessionT<CZOLMSSLTCPSessionRow>;

// ============================================== TLS over virtual TCP

CSSLVTCPSessionBase::CSSLVTCPSessionBase() = default;

CSSLVTCPSessionBase::~CSSLVTCPSessionBase() = default;

long CSSLVTCPSessionBase::SendMessage(CYMMessageBlock& block) { return SSLSessionOps::Send(*this, block); }

long CSSLVTCPSessionBase::SendMessage(const char* data, unsigned long length) {
  // DONT_DELETE leaves ownership of the bytes with the caller.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendMessage(block);
}

long CSSLVTCPSessionBase::Connect(const CYMInetAddr& peer, CYMInetAddr* local) {
  return SSLSessionOps::Connect(
      *this,
      [](CYMAutoPtr<sslvtcp::IYMSSLVTCPConnector>& connector) {
        return sslvtcp::IYMSSLVTCPManager::Instance()->CreateSSLVTCPConnector(connector);
      },
      [&](sslvtcp::IYMSSLVTCPConnector& connector) { return connector.StartConnect(this, peer, nullptr, local); });
}

long CSSLVTCPSessionBase::Close(long reason) {
  ReleaseTransport(TransportRelease::kDisconnect, reason);
  if (!m_bConnector) ReleaseConnector(ConnectorRelease::kCancel);
  SessionOps::FreeChains(*this);
  // When HandleMessage calls Close, the receive loop sees kClosed and runs ClosePath, so
  // OnPeerDisconnect(0) still follows although Close itself does not call it.
  m_eLink = ZOLMSessionLink::kClosed;
  return CYM_OK;
}

// ============================================ TLS over framework TCP

CZOLMSSLTCPSessionBase::CZOLMSSLTCPSessionBase() = default;

CZOLMSSLTCPSessionBase::~CZOLMSSLTCPSessionBase() = default;

long CZOLMSSLTCPSessionBase::SendMsg(CYMMessageBlock& block) { return SSLSessionOps::Send(*this, block); }

long CZOLMSSLTCPSessionBase::SendMsg(const char* data, unsigned long length) {
  return SessionOps::SendBytes(*this, data, length);
}

long CZOLMSSLTCPSessionBase::Connect(const CYMInetAddr& peer, CYMInetAddr* local) {
  return SSLSessionOps::Connect(
      *this,
      [](CYMAutoPtr<sslkit::IYMSSLConnector>& connector) {
        return sslkit::IYMSSLManager::Instance()->CreateSSLConnector(connector);
      },
      [&](sslkit::IYMSSLConnector& connector) {
        return connector.StartConnect(this, peer, tlayer::CYM_CONNECTION_TCP, nullptr, local);
      });
}

long CZOLMSSLTCPSessionBase::Close(long reason) {
  ReleaseTransport(TransportRelease::kDisconnect, reason);
  // Dropped whether or not a connect is pending, so that no late outcome reaches the closed
  // session.
  ReleaseConnector(ConnectorRelease::kCancel);
  SessionOps::FreeChains(*this);
  m_eLink = ZOLMSessionLink::kClosed;
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
