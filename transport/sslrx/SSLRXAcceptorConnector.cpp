/*
 * Opens and accepts connections over TCP and UDP whose user gets a transport only after the TLS
 * handshake has finished. The settings are turned into an OpenSSL context, or over TCP a given
 * SSL_CTX is used in its place. An acceptor parks each new transport in m_Handshaking until
 * OnSSLInitFinished or OnSSLInitFailure takes it out and tells the sink. Over UDP one socket
 * serves many peers, so datagrams are sorted by source address and a timer sweeps out abandoned or
 * idle sessions. A connector moves its connected socket into a transport and starts the client
 * handshake on it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "SSLRXImp.h"
#include "SSLRXTransport.h"

namespace sslrx {

using namespace moxbase;

namespace {

// The first bytes of a TLS record that carries a ClientHello.
bool StartsHandshake(const CYMMessageBlock& datagram) {
  // Byte 0 is the record type, bytes 1 and 2 the version, 3 and 4 the length, and byte 5 the
  // handshake message type, hence at least six bytes. 16 03 01 02 00 01 passes; a record starting
  // with 17 is application data and fails. The size is tested first, so a short or empty datagram
  // is not read past its end.
  const size_t n = datagram.GetTopLevelLength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(datagram.GetTopLevelReadPtr());
  return n >= 6 && p[0] == 0x16 && p[1] == 0x03 && p[5] == 0x01;
}

bool Readable(const CYMString& file) { return !file.empty() && access(file.c_str(), R_OK) == 0; }

// A connector's new transport takes over its connected socket (opened
// non-blocking and close-on-exec, TCP without delay, by the connector):
// CYM_OK with `out` set, or CYM_ERROR_OUT_OF_MEMORY (`out` null).
template <class T, class Socket>
int AdoptSocket(T* transport, Socket& socket, tlayer::IYMTransport*& out) {
  // The socket is detached only after the null check, so when memory runs out the connector still
  // holds it. No reference is taken here for `out`.
  out = nullptr;
  if (!transport) return CYM_ERROR_OUT_OF_MEMORY;
  transport->GetSocket().SetHandle(socket.Detach());
  out = transport;
  return CYM_OK;
}

// Starts the client handshake on a connected transport of type `T`: false
// when it is not one or its session cannot be made.
template <class T, class Connector>
bool StartClientHandshake(tlayer::IYMTransport* transport, Connector* connector,
                          auxkit::CYMOpenSSLContext* context, const CYMString& serverName,
                          SSL_CTX* given = nullptr) {
  auto* ssl = dynamic_cast<T*>(transport);
  if (!ssl) return false;
  ssl->SetServerName(serverName);
  if (ssl->InitSsl(context, true, nullptr, connector, CYMTimeValue::s_zero, given) != 0) return false;
  // The connect time-out keeps running until the handshake ends.
  ssl->DoHandshake();
  // True means the handshake was started, not that it succeeded: the result of DoHandshake is not
  // looked at here.
  return true;
}

}  // namespace

CYMSslSettings CurrentSettings() { return CYMSSLRXImp::Get()->GetSettings(); }

// The added reference belongs to the shared_ptr and is given back by SSL_CTX_free with its last
// copy. The caller keeps its own reference and still has to free it. A null context, or one whose
// count cannot be raised, gives null.
std::shared_ptr<SSL_CTX> ShareContext(SSL_CTX* context) {
  if (!context || SSL_CTX_up_ref(context) != 1) return nullptr;
  return std::shared_ptr<SSL_CTX>(context, SSL_CTX_free);
}

// A server must have a certificate and a key that load and match, or the call fails. A client may
// go without: unreadable files are passed over and a failed load is no error. The root is loaded
// for either role when m_bVerify is set, and a root that cannot be loaded fails the call.
int ApplySettings(auxkit::CYMOpenSSLContext& context, const CYMSslSettings& settings, bool server) {
  if (server) {
    if (context.Certificate(settings.m_certificate.c_str()) != CYM_OK ||
        context.PrivateKey(settings.m_key.c_str()) != CYM_OK || context.VerifyPrivateKey() != CYM_OK) {
      CYM_TRACE(0, "sslrx::ApplySettings, the key " << settings.m_key << " or the certificate "
                                                    << settings.m_certificate << " is unusable");
      return CYM_ERROR_FAILURE;
    }
  } else if (Readable(settings.m_certificate) && Readable(settings.m_key)) {
    // A client shows its certificate when it has one.
    if (context.Certificate(settings.m_certificate.c_str()) == CYM_OK) context.PrivateKey(settings.m_key.c_str());
  }
  if (settings.m_bVerify && context.SetRoot(settings.m_root) != CYM_OK) return CYM_ERROR_FAILURE;
  if (settings.m_bVerifyMode)
    context.SetVerifyPeer(settings.m_iFailIfNoCert, settings.m_iClientOnce, settings.m_iDepth);
  return CYM_OK;
}

// ------------------------------------------------------------ TCP acceptor

CYMAcceptorOpenSslTcp::CYMAcceptorOpenSslTcp(IYMReactor* reactor) : tlayer::CYMAcceptorTcp(reactor) {}

// Transports in mid-handshake were given this acceptor to report to, so they are disconnected
// while its members still exist.
CYMAcceptorOpenSslTcp::~CYMAcceptorOpenSslTcp() { StopListen(0); }

int CYMAcceptorOpenSslTcp::StartListen(tlayer::IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                                       CYMTimeValue* timeout) {
  // Without a time-out the value of an earlier call, or the initial one, stays in force.
  if (timeout) m_HandshakeTimeout = *timeout;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  const CYMSslSettings settings = m_bOwn ? m_Own : CurrentSettings();
  // With a context given, the certificate, key and verification settings are not applied; the
  // member keeps the context alive for the handshakes that use its raw pointer.
  m_pGiven = settings.m_pContext;
  if (!m_pGiven && ApplySettings(m_Context, settings, true) != CYM_OK) return CYM_ERROR_FAILURE;
  return tlayer::CYMAcceptorTcp::StartListen(sink, local, timeout);
}

int CYMAcceptorOpenSslTcp::StopListen(long reason) {
  const int rv = tlayer::CYMAcceptorTcp::StopListen(reason);
  // The map is swapped into a local one before anything is disconnected: a callback that reaches
  // ForgetHandshake then finds empty maps and cannot break this loop, and the local map keeps
  // every transport alive through its Disconnect.
  std::map<CYMTransportOpenSslTcp*, CYMAutoPtr<CYMTransportOpenSslTcp>> pending;
  pending.swap(m_Handshaking);
  m_HandshakeOf.clear();
  for (auto& kv : pending) kv.second->Disconnect(0);
  return rv;
}

// Decides whether one more handshake from `source` may start, counting those under way afresh from
// m_HandshakeOf. A source at its own cap is refused outright. When the whole table is full, the
// source holding the most gives up its oldest handshake, provided it holds more than the newcomer
// does. With A at 5, B at 2 and a first connection from C, A loses one; sources whose address
// could not be read share the empty name and count as one.
bool CYMAcceptorOpenSslTcp::AdmitHandshake(const std::string& source) {
  std::map<std::string, size_t> held;
  for (const auto& kv : m_HandshakeOf) ++held[kv.second.m_source];
  const size_t mine = held.count(source) ? held[source] : 0;
  bool admit = mine < kMaxHandshakesPerSource;
  if (admit && m_Handshaking.size() >= kMaxHandshakes) {
    auto most = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (most == held.end() || it->second > most->second) most = it;
    }
    // Strictly more is required: if the largest holder has 3 and the newcomer's source also has 3,
    // the newcomer is refused. This also covers a newcomer that is itself the largest holder.
    admit = most != held.end() && most->second > mine;
    if (admit) {
      CYMTransportOpenSslTcp* oldest = nullptr;
      uint64_t order = UINT64_MAX;
      // m_order grows with each admitted connection, so the lowest number of that source is its
      // oldest handshake.
      for (const auto& kv : m_HandshakeOf) {
        if (kv.second.m_source == most->first && kv.second.m_order < order) {
          order = kv.second.m_order;
          oldest = kv.first;
        }
      }
      auto found = m_Handshaking.find(oldest);
      if (found != m_Handshaking.end()) {
        // `keep` holds the transport while both maps drop it, so Disconnect runs on a live object
        // that is no longer counted.
        CYMAutoPtr<CYMTransportOpenSslTcp> keep(found->second);
        m_Handshaking.erase(found);
        m_HandshakeOf.erase(oldest);
        keep->Disconnect(0);
      }
    }
  }
  if (!admit) {
    // The test below is true for powers of two only: refusals 1, 2, 4 and 8 are traced, while 6 is
    // not, since 6 & 5 is 4.
    ++m_Refused;
    // Traced once in a while: a flood of connections is no flood of lines.
    if ((m_Refused & (m_Refused - 1)) == 0) {
      CYM_TRACE(0, "CYMAcceptorOpenSslTcp::OnAccepted, " << m_Handshaking.size() << " handshakes (" << mine
                                                         << " from " << source << "), " << m_Refused
                                                         << " connections closed at once so far");
    }
  }
  return admit;
}

// The two maps must change together, as one holds the reference and the other the source that is
// counted. This may drop the last reference, so callers hold their own. Forgetting an unknown
// transport does nothing.
void CYMAcceptorOpenSslTcp::ForgetHandshake(CYMTransportOpenSslTcp* transport) {
  m_Handshaking.erase(transport);
  m_HandshakeOf.erase(transport);
}

// Takes over the descriptor: it is closed here on refusal or lack of memory, and otherwise handed
// to the new transport.
void CYMAcceptorOpenSslTcp::OnAccepted(int s) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  std::string source;
  // Only the address is kept, without the port, so connections from one host count together
  // whatever ports they use.
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* at = peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
    if (inet_ntop(peer.ss_family, at, text, sizeof(text))) source = text;
  }
  if (!AdmitHandshake(source)) {
    close(s);
    return;
  }
  CYMAutoPtr<CYMTransportOpenSslTcp> transport(new (std::nothrow) CYMTransportOpenSslTcp(m_pReactor));
  if (!transport) {
    close(s);
    return;
  }
  transport->GetSocket().SetHandle(s);
  // Entered in both maps before the handshake starts, so that an outcome reported from within
  // DoHandshake finds the entry to remove.
  m_Handshaking[transport.Get()] = transport;
  m_HandshakeOf[transport.Get()] = CHandshakeOf{source, ++m_HandshakeOrder};
  if (transport->InitSsl(&m_Context, false, this, nullptr, m_HandshakeTimeout, m_pGiven.get()) != 0) {
    ForgetHandshake(transport.Get());
    return;
  }
  transport->DoHandshake();
}

int CYMAcceptorOpenSslTcp::OnClose(int, long) { return 0; }

void CYMAcceptorOpenSslTcp::OnSSLInitFinished(CYMTransportOpenSslTcp* transport) {
  // The map may hold the only other reference; without this one ForgetHandshake could destroy the
  // transport before the sink sees it.
  CYMAutoPtr<CYMTransportOpenSslTcp> keep(transport);
  ForgetHandshake(transport);
  // The sink takes a reference to keep the connection.
  if (m_pSink) m_pSink->OnConnectIndication(CYM_OK, transport, this);
}

void CYMAcceptorOpenSslTcp::OnSSLInitFailure(long reason, CYMTransportOpenSslTcp* transport) {
  CYMAutoPtr<CYMTransportOpenSslTcp> keep(transport);
  ForgetHandshake(transport);
  if (m_pSink) m_pSink->OnConnectIndication(reason, nullptr, this);
}

// ------------------------------------------------------------ UDP acceptor

CYMAcceptorOpenSslUdp::CYMAcceptorOpenSslUdp(IYMReactor* reactor) : tlayer::CYMAcceptorUdp(reactor) {}

CYMAcceptorOpenSslUdp::~CYMAcceptorOpenSslUdp() { StopListen(0); }

int CYMAcceptorOpenSslUdp::StartListen(tlayer::IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                                       CYMTimeValue* timeout) {
  if (timeout) m_HandshakeTimeout = *timeout;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (ApplySettings(m_Context, CurrentSettings(), true) != CYM_OK) return CYM_ERROR_FAILURE;
  const int rv = tlayer::CYMAcceptorUdp::StartListen(sink, local, nullptr);
  // One timer serves repeated calls, as m_bSweeping is cleared only by StopListen. Listening still
  // succeeds when the timer cannot be scheduled.
  if (rv == CYM_OK && !m_bSweeping && m_pReactor) {
    const CYMTimeValue every = CYMTimeValue::FromMsec(kSweepMs);
    m_bSweeping = m_pReactor->ScheduleTimer(this, nullptr, every, every) > 0;
  }
  return rv;
}

int CYMAcceptorOpenSslUdp::OnTimeout(const CYMTimeValue&, void*) {
  if (!m_Socket.IsOpen()) return 0;
  // Ending a session can make its user let go of the acceptor; this reference keeps it alive until
  // the loop is done.
  CYMAutoPtr<CYMAcceptorOpenSslUdp> hold(this);
  // Monotonic time, so that setting the system clock neither ends sessions early nor keeps them
  // longer.
  const CYMTimeValue now = CYMTimeValue::GetMonotonic();
  for (CYMAutoPtr<tlayer::CYMTransportUdp>& t : GetTransports()) {
    auto* session = dynamic_cast<CYMTransportOpenSslUdp*>(t.Get());
    // Sessions in mid-handshake are left alone: m_Handshaking holds a further reference to them,
    // and InitSsl was given their own time limit.
    if (!session || m_Handshaking.count(session)) continue;
    if (session->GetReference() <= 2) {
      // Held by the table and this loop alone: its user has dropped it.
      RemoveTransport(session->GetPeerAddr(), session);
      session->Disconnect(0);
    } else if (m_IdleTimeout > CYMTimeValue::s_zero && now - session->GetLastInput() >= m_IdleTimeout) {
      session->EndIdle(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
    }
  }
  return 0;
}

int CYMAcceptorOpenSslUdp::StopListen(long reason) {
  if (m_bSweeping && m_pReactor) m_pReactor->CancelTimer(this);
  // Cleared so that a later StartListen schedules the sweep again.
  m_bSweeping = false;
  std::map<CYMTransportOpenSslUdp*, CYMAutoPtr<CYMTransportOpenSslUdp>> pending;
  pending.swap(m_Handshaking);
  for (auto& kv : pending) kv.second->Disconnect(0);
  return tlayer::CYMAcceptorUdp::StopListen(reason);
}

int CYMAcceptorOpenSslUdp::OnInput(int) {
  if (m_dwReactorType == IYMReactor::REACTOR_COMPLETION) return 0;
  // The bound keeps a steady stream of datagrams from holding the reactor's thread in this loop.
  for (int i = 0; i < kMaxReadsPerPass; ++i) {
    // Checked on every round, since handling the previous datagram may have led to StopListen.
    if (!m_Socket.IsOpen()) break;
    CYMMessageBlock block(kReadSize);
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // One call takes one datagram, and whatever exceeds kReadSize is cut off.
    const ssize_t n = recvfrom(m_Socket.GetHandle(), block.GetTopLevelWritePtr(), kReadSize, 0,
                               reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    block.AdvanceTopLevelWritePtr(static_cast<size_t>(n));
    CYMInetAddr from;
    if (from.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) != CYM_OK) continue;
    // The reference keeps the session alive even if this input makes it leave the table.
    CYMAutoPtr<tlayer::CYMTransportUdp> known(FindTransport(from));
    if (known) {
      known->OnInputData(block);
      continue;
    }
    // A new source: only a handshake opens a session, within the caps.
    if (!StartsHandshake(block) || GetTransportCount() >= kMaxSessions ||
        GetTransportCountFrom(from) >= kMaxSessionsPerSource) {
      ++m_dropped;
      continue;
    }
    CYMAutoPtr<CYMTransportOpenSslUdp> transport(new (std::nothrow) CYMTransportOpenSslUdp(m_pReactor, from, this));
    if (!transport) continue;
    // The table routes later datagrams from this address, while m_Handshaking marks the session as
    // unfinished. Both entries precede InitSsl, and both are undone if it fails.
    AddTransport(from, transport.Get());
    m_Handshaking[transport.Get()] = transport;
    if (transport->InitSsl(&m_Context, false, this, nullptr, m_HandshakeTimeout) != 0) {
      m_Handshaking.erase(transport.Get());
      RemoveTransport(from, transport.Get());
      continue;
    }
    // The datagram that opened the session holds the ClientHello, so it is fed in as the first
    // input.
    transport->OnInputData(block);
  }
  // Reached when the read limit is used up or the socket was closed. Handlers may have left
  // another errno, so it is set to look like a drained socket rather than an error.
  errno = EAGAIN;
  return -1;
}

int CYMAcceptorOpenSslUdp::OnClose(int, long) { return 0; }

void CYMAcceptorOpenSslUdp::OnSSLInitFinished(CYMTransportOpenSslUdp* transport) {
  CYMAutoPtr<CYMTransportOpenSslUdp> keep(transport);
  m_Handshaking.erase(transport);
  // Counted after m_Handshaking has let go, so a rise can only come from the sink. With 2 before,
  // from `keep` and the table, a sink that takes the session makes it 3 and it stays; at 2 it is
  // removed. A null GetAcceptor means it has already left the table.
  const DWORD before = transport->GetReference();
  if (m_pSink) m_pSink->OnConnectIndication(CYM_OK, transport, this);
  // Nobody took the session: the address is free for a new one.
  if (transport->GetReference() <= before && transport->GetAcceptor())
    RemoveTransport(transport->GetPeerAddr(), transport);
}

void CYMAcceptorOpenSslUdp::OnSSLInitFailure(long reason, CYMTransportOpenSslUdp* transport) {
  CYMAutoPtr<CYMTransportOpenSslUdp> keep(transport);
  m_Handshaking.erase(transport);
  // The transport has left the table with its close.
  if (transport->GetAcceptor()) RemoveTransport(transport->GetPeerAddr(), transport);
  // Told last, when the address is already free for another attempt by the same peer.
  if (m_pSink) m_pSink->OnConnectIndication(reason, nullptr, this);
}

// ------------------------------------------------------------ connectors

template <class Base, class Transport, class Self>
int CYMConnectorOpenSslT<Base, Transport, Self>::OnConnectedTransport(tlayer::IYMTransport* transport) {
  // Self is the concrete connector class, the type under which the transport reports back.
  if (!StartClientHandshake<Transport>(transport, static_cast<Self*>(this), &m_Context, m_ServerName,
                                       m_pGiven.get())) {
    this->DisConnectedSignal(SSLRX_CLOSED_IN_HANDSHAKE);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The template's member is defined in this source file, so these instantiations supply it to other
// units; a further carrier needs its own line here.
template class CYMConnectorOpenSslT<tlayer::CYMConnectorTcp, CYMTransportOpenSslTcp, CYMConnectorOpenSslTcp>;
template class CYMConnectorOpenSslT<tlayer::CYMConnectorUdp, CYMTransportOpenSslUdp, CYMConnectorOpenSslUdp>;

CYMConnectorOpenSslTcp::CYMConnectorOpenSslTcp(IYMReactor* reactor, const CYMSslSettings* settings)
    : CYMConnectorOpenSslT(reactor) {
  // Without settings of its own the connector copies the current shared ones, so later changes to
  // those do not reach it.
  const CYMSslSettings own = settings ? *settings : CurrentSettings();
  m_ServerName = own.m_serverName;
  m_pGiven = own.m_pContext;
  if (!m_pGiven) ApplySettings(m_Context, own, false);
}

CYMConnectorOpenSslTcp::~CYMConnectorOpenSslTcp() = default;

int CYMConnectorOpenSslTcp::OnCreateTransport(tlayer::IYMTransport*& out) {
  // A failed allocation arrives as null and is turned into CYM_ERROR_OUT_OF_MEMORY by AdoptSocket.
  return AdoptSocket(new (std::nothrow) CYMTransportOpenSslTcp(m_pReactor), m_Socket, out);
}

CYMConnectorOpenSslUdp::CYMConnectorOpenSslUdp(IYMReactor* reactor, const CYMSslSettings* settings)
    : CYMConnectorOpenSslT(reactor) {
  const CYMSslSettings own = settings ? *settings : CurrentSettings();
  m_ServerName = own.m_serverName;
  ApplySettings(m_Context, own, false);
}

CYMConnectorOpenSslUdp::~CYMConnectorOpenSslUdp() = default;

int CYMConnectorOpenSslUdp::OnCreateTransport(tlayer::IYMTransport*& out) {
  // Unlike the TCP transport, this one is also given the peer's address when it is made.
  return AdoptSocket(new (std::nothrow) CYMTransportOpenSslUdp(m_pReactor, m_PeerAddr), m_Socket, out);
}

}  // namespace sslrx
