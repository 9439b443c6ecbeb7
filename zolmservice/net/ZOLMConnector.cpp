/*
 * Sets up node-to-node connections in both directions and hands each one to the zone's transport
 * manager as a session. A connector or acceptor registers itself as the sink of a transport-layer
 * object, and OnConnectIndication then reads the addresses, builds the session, adds it to the
 * manager and opens PPP. Incoming connections first pass Admit, which limits how many sessions may
 * wait for authentication. The two manager classes hold the references in maps keyed by address.
 * Since sessions and transport objects may point back to a connector or acceptor, the destructors
 * cut those ties first.
 */
#include "zolmservice/net/ZOLMConnector.h"

#include <algorithm>
#include <vector>

#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/net/ZOLMPeerSession.h"
#include "zolmservice/net/ZOLMTransportManager.h"

namespace zolm {
namespace zolmservice {

// ------------------------------------------------------------ names

CYMString AuthTypeToString(ZOLMAuthType type) {
  switch (type) {
    case ZOLM_AUTH_PAP: return "pap";
    case ZOLM_AUTH_CHAP: return "chap";
    // ZOLM_AUTH_NONE also ends here, and StringToAuthType reads "unknown" back as ZOLM_AUTH_NONE,
    // so the text survives a round trip.
    default: return "unknown";
  }
}

CYMString ZOLMTransportTypeToString(ZOLMTransportType type) {
  switch (type) {
    case ZOLM_TRANSPORT_TCP: return "tcp";
    case ZOLM_TRANSPORT_UDP: return "udp";
    default: return "unknown";
  }
}

ZOLMAuthType StringToAuthType(const CYMString& name) {
  if (name == "pap") return ZOLM_AUTH_PAP;
  if (name == "chap") return ZOLM_AUTH_CHAP;
  return ZOLM_AUTH_NONE;
}

ZOLMTransportType StringToZOLMTransportType(const CYMString& name) {
  if (name == "tcp") return ZOLM_TRANSPORT_TCP;
  if (name == "udp") return ZOLM_TRANSPORT_UDP;
  return ZOLM_TRANSPORT_NONE;
}

namespace {

void TraceFactoryError(const char* what, const CYMInetAddr& address) {
  CYM_TRACE(0, "CZOLMClusterManager::" << what << " error,listenip=" << address.GetIpDisplayName()
                                      << ",port=" << address.GetPort());
}

void ReadAddresses(tlayer::IYMTransport* transport, CYMInetAddr& peer, CYMInetAddr& local) {
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &local);
}

}  // namespace

// ------------------------------------------------------------ connector

CZOLMConnector::CZOLMConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone, ZOLMTransportType type)
    : m_manager(manager), m_zone(zone), m_transportType(type) {}

CZOLMConnector::~CZOLMConnector() {
  // The id came from CreateConnector, where zero means that none was allotted, so a connector made
  // without the manager returns nothing.
  if (m_manager && m_objectid) m_manager->ReturnId(m_objectid);
  // A TCP session is given a plain pointer to its connector in PPPLinkOpenClient and may outlive
  // it, so the pointer has to be cleared before this object is gone.
  if (CZOLMTransportManager* manager = TransportManager()) manager->ResetConnector(this);
  std::fill(m_password.begin(), m_password.end(), '\0');
}

CZOLMTransportManager* CZOLMConnector::TransportManager() const {
  // Null without a zone or when the zone has no transport manager, so callers test the result
  // before using it.
  return m_zone ? m_zone->GetTransportManager() : nullptr;
}

void CZOLMConnector::OnAuthenticationFailed() {
  CYM_TRACE(0, "CZOLMConnector, the peer " << m_peer.ToString() << " refused the authentication of user \""
                                           << m_user << "\"");
}

void CZOLMConnector::cmdprint(const ZOLMLinePrinter& print) const {
  CYMString line;
  print(line.Format("local:%s:%d\n", m_local.GetIpDisplayName().c_str(), m_local.GetPort()));
  print(line.Format("peer:%s:%d\n", m_peer.GetIpDisplayName().c_str(), m_peer.GetPort()));
  print(line.Format("enablereconnect:%d\n", m_enableReconnect ? 1 : 0));
  print(line.Format("objectid:%d\n", static_cast<int>(m_objectid)));
}

// ------------------------------------------------------------ TCP connector

void CZOLMConnector::RefreshSecret() {
  // Without an account the password given to Init stays in use.
  if (m_account.empty()) return;
  CYMString secret;
  CZOLM* zolm = ZOLMInstance();
  // The account must hold the peer role. On failure the method returns before touching m_password,
  // so the session that is coming up goes on with the password held so far.
  if (!zolm || zolm->GetUserManager().SignIn(m_account, secret, ZOLM_ROLE_PEER) != CYM_OK) {
    CYM_TRACE(0, "CZOLMConnector, the user account \"" << m_account << "\" of the connector to " << m_peer.ToString()
                                                       << " is not in the user store");
    return;
  }
  std::fill(m_password.begin(), m_password.end(), '\0');
  m_password = secret;
  std::fill(secret.begin(), secret.end(), '\0');
}

CZOLMTCPConnector::CZOLMTCPConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone)
    : CZOLMConnector(manager, zone, ZOLM_TRANSPORT_TCP) {}

CZOLMTCPConnector::~CZOLMTCPConnector() {
  // The timer and the pending connect both have this object as their sink, so both must be
  // cancelled before it goes, or they would call into freed memory.
  m_timer.Cancel();
  if (m_connector) m_connector->CancelConnect();
  m_connector = nullptr;
}

void CZOLMTCPConnector::ArmRetry() { m_timer.Schedule(this, CYMTimeValue(kRetrySec, 0), 0); }

int CZOLMTCPConnector::Init(const CYMInetAddr& local, const CYMInetAddr& peer, const CYMString& user,
                            const CYMString& password, ZOLMAuthType auth, bool bindLocal) {
  m_user = user;
  m_password = password;
  m_authType = auth;
  m_local = local;
  m_peer = peer;
  m_connected = false;
  m_bindLocal = bindLocal;
  // The retry timer is armed before the first attempt, so an attempt that fails at once is
  // followed by another. That is why Init can answer CYM_OK whatever StartConnector returns;
  // GetResult tells whether a connection has come up.
  ArmRetry();
  StartConnector(local, peer);
  return CYM_OK;
}

int CZOLMTCPConnector::StartConnector(const CYMInetAddr& local, const CYMInetAddr& peer) {
  // An earlier attempt is cancelled first, so that at most one is outstanding for this connector.
  if (m_connector) {
    m_connector->CancelConnect();
    m_connector = nullptr;
  }
  m_connected = false;
  osal_printf("CCZOLMTCPConnector::StartConnector\n");
  tlayer::IYMConnector* connector = nullptr;
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, connector) !=
          CYM_OK ||
      !connector) {
    TraceFactoryError("Init", peer);
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_connector = connector;
  connector->ReleaseReference();  // the factory's reference is m_connector's now
  CYMInetAddr bind = local;
  // The local end is bound only when the caller asked for it and gave both a real address and a
  // port. With port 0 or the wildcard address a null is passed instead, and the system chooses the
  // local end.
  const bool bound = local.GetPort() != 0 && local.GetIpDisplayName() != "0.0.0.0" && m_bindLocal;
  // Counted only once the factory has delivered a connector, so a factory failure does not show up
  // as an attempt.
  ++m_attempts;
  m_connector->AsycConnect(this, peer, nullptr, bound ? &bind : nullptr);
  return CYM_OK;
}

int CZOLMTCPConnector::TryAgain() { return StartConnector(m_local, m_peer); }

void CZOLMTCPConnector::OnTimer(CYMTimerWrapperID*) {
  // Keeps this object alive until the method returns, even if a callback drops the last other
  // reference.
  CYMAutoPtr<CZOLMConnector> hold(this);
  if (m_connected) {
    m_timer.Cancel();
    return;
  }
  // The timer is not armed again here; it keeps running until it is cancelled. An attempt still
  // unanswered at the next tick is cancelled by StartConnector and replaced with a new one.
  TryAgain();
}

int CZOLMTCPConnector::ReConnect() {
  osal_printf("CZOLMTCPConnector::ReConnect\n");
  // Only the timer is armed, so the new attempt starts from OnTimer and not inside the caller,
  // which may be a session being torn down. With reconnecting disabled, nothing changes.
  if (m_enableReconnect) {
    m_connected = false;
    ArmRetry();
  }
  return CYM_OK;
}

int CZOLMTCPConnector::StopConnector() {
  // Without this the next tick would start connecting again. Sessions already handed to the
  // transport manager are not closed here.
  m_timer.Cancel();
  if (m_connector) m_connector->CancelConnect();
  m_connector = nullptr;
  m_connected = false;
  return CYM_OK;
}

void CZOLMTCPConnector::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                            tlayer::IYMAcceptorConnectorId*) {
  // A failed attempt needs no handling of its own, because the retry timer is still running and
  // starts the next one.
  if (result != CYM_OK || !transport) return;
  CYMAutoPtr<CZOLMConnector> hold(this);
  CZOLMTransportManager* manager = TransportManager();
  if (!manager) return;
  CYMInetAddr peer, local;
  ReadAddresses(transport, peer, local);
  m_result = true;
  // The smart pointer takes the reference at once, so the session is released on leaving even if
  // the transport manager did not keep it.
  CYMAutoPtr<CZOLMTransport> channel(new CZOLMTCPSession(manager, peer));
  auto* session = static_cast<CZOLMTCPSession*>(channel.Get());
  session->SetLocalAddress(local);
  session->SetPeerAddress(peer);
  session->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport));
  if (manager->AddTransport(channel) != CYM_OK) {
    osal_printf("CZOLMTCPConnector::OnConnectIndication err AddTransport\n");
  }
  m_timer.Cancel();
  m_connected = true;
  // Must come before PPP opens, since the password is passed along in the next call; a secret
  // changed in the user store thus takes effect with the next session.
  RefreshSecret();
  // Passing this connector lets the session report back, through ReConnect when it goes and
  // OnAuthenticationFailed when the peer refuses the credentials.
  session->PPPLinkOpenClient(m_authType, m_user, m_password, this);
  osal_printf("CZOLMTCPConnector::OnConnectIndication\n");
}

// ------------------------------------------------------------ UDP connector

CZOLMUDPConnector::CZOLMUDPConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone)
    : CZOLMConnector(manager, zone, ZOLM_TRANSPORT_UDP) {}

CZOLMUDPConnector::~CZOLMUDPConnector() {
  if (m_connector) m_connector->CancelConnect();
  m_connector = nullptr;
}

int CZOLMUDPConnector::Init(const CYMInetAddr& local, const CYMInetAddr& peer, const CYMString& user,
                            const CYMString& password, ZOLMAuthType auth, bool bindLocal) {
  m_user = user;
  m_password = password;
  m_authType = auth;
  m_bindLocal = bindLocal;
  // No timer stands behind a UDP connector: a failure here shows only in GetResult and is not
  // tried again.
  StartConnector(local, peer);
  return CYM_OK;
}

int CZOLMUDPConnector::StartConnector(const CYMInetAddr& local, const CYMInetAddr& peer) {
  // Unlike the TCP form, the addresses are stored here rather than in Init, so a direct call also
  // changes what GetPeerAddr and GetLocalBindAddr return.
  m_local = local;
  m_peer = peer;
  if (m_connector) {
    m_connector->CancelConnect();
    m_connector = nullptr;
  }
  tlayer::IYMConnector* connector = nullptr;
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_UDP, connector) !=
          CYM_OK ||
      !connector) {
    TraceFactoryError("Init", peer);
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_connector = connector;
  connector->ReleaseReference();
  CYMInetAddr bind = local;
  const bool bound = local.GetPort() != 0 && local.GetIpDisplayName() != "0.0.0.0" && m_bindLocal;
  m_connector->AsycConnect(this, peer, nullptr, bound ? &bind : nullptr);
  return CYM_OK;
}

int CZOLMUDPConnector::StopConnector() {
  if (m_connector) m_connector->CancelConnect();
  m_connector = nullptr;
  return CYM_OK;
}

void CZOLMUDPConnector::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                            tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  CYMAutoPtr<CZOLMConnector> hold(this);
  CZOLMTransportManager* manager = TransportManager();
  if (!manager) return;
  CYMInetAddr peer, local;
  ReadAddresses(transport, peer, local);
  m_result = true;
  auto* session = new CZOLMUDPSession(manager, peer);
  CYMAutoPtr<CZOLMTransport> channel(session);
  session->SetLocalAddress(local);
  session->SetPeerAddress(peer);
  CYMAutoPtr<tlayer::IYMTransport> held(transport);
  session->SetTransportHandle(held);
  manager->AddTransport(channel);
  RefreshSecret();
  // No connector is passed, so the session has none to call back when it ends; ReConnect does
  // nothing for UDP anyway.
  session->PPPLinkOpenClient(m_authType, m_user, m_password, nullptr);
}

// ------------------------------------------------------------ connector manager

CZOLMConnectorManager::CZOLMConnectorManager(CZOLMNodeZone* zone)
    : m_zone(zone), m_ids(kFirstObjectId, kLastObjectId) {}

// The map must be emptied while m_ids still exists: members are destroyed in reverse order, so
// m_ids would go before m_connectors, and a dying connector gives its id back through ReturnId.
CZOLMConnectorManager::~CZOLMConnectorManager() { ClearAll(); }

CZOLMConnector* CZOLMConnectorManager::CreateConnector(ZOLMTransportType type, const CYMInetAddr& local,
                                                       const CYMInetAddr& peer) {
  // The type is checked before an id is taken, so an unknown type does not use one up.
  if (type != ZOLM_TRANSPORT_TCP && type != ZOLM_TRANSPORT_UDP) return nullptr;
  const uint32_t id = m_ids.Allocate();
  // Ids start at 1, which leaves zero free to mean that none is available.
  if (!id) return nullptr;
  CZOLMConnector* connector = nullptr;
  if (type == ZOLM_TRANSPORT_TCP) {
    connector = new CZOLMTCPConnector(this, m_zone);
  } else {
    connector = new CZOLMUDPConnector(this, m_zone);
  }
  connector->m_objectid = id;
  connector->m_local = local;
  connector->m_peer = peer;
  return connector;
}

int CZOLMConnectorManager::AddConnector(CZOLMConnector* connector) {
  if (!connector) return CYM_ERROR_FAILURE;
  // The key is fixed at this moment, peer first and local second. If Init or StartConnector later
  // gives the connector other addresses, the entry stays under the old key, so the same pair
  // should be used throughout.
  const CYMPairInetAddr key(connector->GetPeerAddr(), connector->GetLocalBindAddr());
  if (m_connectors.count(key)) {
    // A refused duplicate would otherwise go on connecting with nobody
    // holding it.
    CYMAutoPtr<CZOLMConnector> refused(connector);
    refused->StopConnector();
    return CYM_ERROR_FAILURE;
  }
  m_connectors.emplace(key, CYMAutoPtr<CZOLMConnector>(connector));
  return CYM_OK;
}

int CZOLMConnectorManager::RemoveConnector(const CYMInetAddr& local, const CYMInetAddr& peer) {
  auto it = m_connectors.find(CYMPairInetAddr(peer, local));
  if (it == m_connectors.end()) return CYM_ERROR_FAILURE;
  // This copy keeps the connector alive past the erase, which may drop the map's reference as the
  // last one, so that it can still be stopped.
  CYMAutoPtr<CZOLMConnector> gone = it->second;
  m_connectors.erase(it);
  gone->StopConnector();
  return CYM_OK;
}

CZOLMConnector* CZOLMConnectorManager::GetConnector(const CYMInetAddr& local, const CYMInetAddr& peer) const {
  auto it = m_connectors.find(CYMPairInetAddr(peer, local));
  return it == m_connectors.end() ? nullptr : it->second.Get();
}

CZOLMConnector* CZOLMConnectorManager::GetConnectorById(uint32_t objectId) const {
  // The map is keyed by address, so finding an id means walking all entries.
  for (const auto& entry : m_connectors) {
    if (entry.second->GetObjectId() == objectId) return entry.second.Get();
  }
  return nullptr;
}

void CZOLMConnectorManager::GetConnectorList(std::list<CZOLMConnector*>& out) const {
  // The list receives plain pointers without references; they stay valid only while the map or
  // another holder keeps the connectors.
  for (const auto& entry : m_connectors) out.push_back(entry.second.Get());
}

void CZOLMConnectorManager::ClearAll() {
  // The references move to a local list and the map is emptied before anything is stopped, so a
  // callback during StopConnector meets an empty map instead of changing one that is being walked.
  // The connectors are released when the list goes.
  std::vector<CYMAutoPtr<CZOLMConnector>> all;
  for (auto& entry : m_connectors) all.push_back(entry.second);
  m_connectors.clear();
  for (auto& connector : all) connector->StopConnector();
}

// ------------------------------------------------------------ acceptors

CZOLMAcceptor::CZOLMAcceptor(CZOLMAcceptorManager* manager, CZOLMNodeZone* zone, ZOLMAuthType auth,
                             ZOLMTransportType type, const CYMInetAddr& bind)
    : m_manager(manager), m_zone(zone), m_bind(bind), m_transportType(type), m_authType(auth) {}

CZOLMAcceptor::~CZOLMAcceptor() {
  // TCP sessions were given a plain pointer to this acceptor in PPPLinkOpenServer, so it must be
  // cleared before the object is gone.
  if (CZOLMTransportManager* manager = TransportManager()) manager->ResetAcceptor(this);
  // The TCP and UDP acceptors have already called StopServer in their own destructors, so for them
  // m_acceptor is null by now.
  if (m_acceptor) m_acceptor->StopListen(0);
  m_acceptor = nullptr;
}

CZOLMTransportManager* CZOLMAcceptor::TransportManager() const {
  return m_zone ? m_zone->GetTransportManager() : nullptr;
}

int CZOLMAcceptor::StartServer(CYMInetAddr& address) {
  // The manager's map keeps the key from AddAcceptor, so starting on a different address leaves
  // the entry under the old one.
  m_bind = address;
  if (m_acceptor) {
    m_acceptor->StopListen(0);
    m_acceptor = nullptr;
  }
  tlayer::IYMAcceptor* acceptor = nullptr;
  // The transport type is passed on as the connection type without translation, so the two sets of
  // values have to agree.
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(m_transportType, acceptor) != CYM_OK ||
      !acceptor) {
    TraceFactoryError("Init", m_bind);
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_acceptor = acceptor;
  acceptor->ReleaseReference();
  // This class is not a sink itself; the cast reaches across to the sink base that
  // CZOLMInetAcceptor adds, and gives null for a derived class without one.
  auto* sink = dynamic_cast<tlayer::IYMAcceptorConnectorSink*>(this);
  if (m_acceptor->StartListen(sink, m_bind, nullptr) != CYM_OK) {
    TraceFactoryError("StartListen", m_bind);
    m_acceptor = nullptr;
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_result = true;
  return CYM_OK;
}

std::set<std::string> CZOLMAcceptor::ConfiguredPeerIps() const {
  std::set<std::string> ips;
  if (!m_zone) return ips;
  if (CZOLMConnectorManager* connectors = m_zone->GetConnectorManager()) {
    std::list<CZOLMConnector*> list;
    connectors->GetConnectorList(list);
    // Only the IP text is kept, without the port, because a peer's source port may differ from the
    // one configured. The set also merges peers that share an address.
    for (CZOLMConnector* connector : list) ips.insert(connector->GetPeerAddr().GetIpDisplayName());
  }
  std::list<CZOLMClusterManager*> clusters;
  m_zone->GetClusterManagerList(clusters);
  for (CZOLMClusterManager* cluster : clusters) {
    std::list<CZOLMTransport*> channels;
    cluster->GetClusterChannels(channels);
    for (CZOLMTransport* channel : channels) ips.insert(channel->GetPeerAddress().GetIpDisplayName());
  }
  return ips;
}

int CZOLMAcceptor::StopServer() {
  if (m_acceptor) m_acceptor->StopListen(0);
  m_acceptor = nullptr;
  return CYM_OK;
}

void CZOLMInetAcceptor::Admit(
    long result, tlayer::IYMTransport* transport, bool datagram, const std::function<void(const CYMInetAddr&)>& refuse,
    const std::function<void(CZOLMTransportManager&, const CYMInetAddr&, const CYMInetAddr&)>& take) {
  if (result != CYM_OK || !transport) return;
  // Holds the acceptor through the callbacks below, any of which might lead to its last other
  // reference being dropped.
  CYMAutoPtr<CZOLMAcceptor> hold(this);
  CZOLMTransportManager* manager = TransportManager();
  if (!manager) return;
  CYMInetAddr peer, local;
  ReadAddresses(transport, peer, local);
  const std::set<std::string> configured = ConfiguredPeerIps();
  const bool fromConfigured = configured.count(peer.GetIpDisplayName()) != 0;
  const auto pending = manager->CountPendingSessions(datagram, peer, configured);
  // The counts are taken before the new session exists, hence >=. With 16 per source, a configured
  // peer's 17th pending session is admitted after its oldest gives way. A stranger's 17th is
  // refused, and so is a stranger's first once 256 strangers are pending.
  if (fromConfigured && pending.fromSource >= m_maxPendingPerSource && pending.oldestFromSource) {
    pending.oldestFromSource->GiveWay();
  } else if (!fromConfigured && (pending.strangers >= m_maxPending || pending.fromSource >= m_maxPendingPerSource)) {
    refuse(peer);
    return;
  }
  // Reached by everyone within the limits and by a configured peer whose oldest session has just
  // made room.
  take(*manager, peer, local);
}

void CZOLMTCPAcceptor::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                           tlayer::IYMAcceptorConnectorId*) {
  const auto refuse = [&](const CYMInetAddr& peer) {
    // Not taken: the connection is closed at once, before any session or
    // PPP object exists for it.
    if (m_refused++ == 0) {
      CYM_TRACE(0, "CZOLMTCPAcceptor::OnConnectIndication, too many TCP sessions are coming up (at most "
                       << m_maxPending << ", " << m_maxPendingPerSource << " a source), " << peer.ToString()
                       << " refused");
    }
    transport->Disconnect(0);
  };
  Admit(result, transport, false, refuse,
        [&](CZOLMTransportManager& manager, const CYMInetAddr& peer, const CYMInetAddr& local) {
          auto* session = new CZOLMTCPSession(&manager, peer);
          CYMAutoPtr<CZOLMTransport> channel(session);
          session->SetLocalAddress(local);
          session->SetPeerAddress(peer);
          session->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport));
          // The set-up time, 10000 ms by default, starts before PPP opens, so it covers the whole
          // negotiation. A session that never gets through it would otherwise hold a pending
          // place.
          session->StartSetupTimer(m_setupTimeoutMs);
          if (manager.AddTransport(channel) != CYM_OK) {
            osal_printf("CZOLMTCPAcceptor::OnConnectIndication err AddTransport\n");
          }
          session->PPPLinkOpenServer(m_authType, m_hostName, this);
          osal_printf("CZOLMTCPAcceptor::OnConnectIndication\n");
        });
}

void CZOLMUDPAcceptor::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                           tlayer::IYMAcceptorConnectorId*) {
  // The transport is left alone here, unlike the TCP case, where it is disconnected.
  const auto refuse = [&](const CYMInetAddr&) {
    // Not taken: the framework forgets the source again.
    if (m_ignored++ == 0) {
      CYM_TRACE(0, "CZOLMUDPAcceptor::OnConnectIndication, too many UDP sessions are coming up (at most "
                       << m_maxPending << ", " << m_maxPendingPerSource << " an address), new sources ignored");
    }
  };
  Admit(result, transport, true, refuse,
        [&](CZOLMTransportManager& manager, const CYMInetAddr& peer, const CYMInetAddr& local) {
          auto* session = new CZOLMUDPSession(&manager, peer);
          CYMAutoPtr<CZOLMTransport> channel(session);
          session->SetLocalAddress(local);
          session->SetPeerAddress(peer);
          // Here the limit is only handed to the session, where the TCP acceptor starts a timer
          // itself; it is set before the session is added and PPP opens.
          session->SetSetupTimeoutMs(m_setupTimeoutMs);
          CYMAutoPtr<tlayer::IYMTransport> held(transport);
          session->SetTransportHandle(held);
          manager.AddTransport(channel);
          session->PPPLinkOpenServer(m_authType, m_hostName, nullptr);
        });
}

// ------------------------------------------------------------ acceptor manager

CZOLMAcceptorManager::~CZOLMAcceptorManager() { ClearAll(); }

CZOLMAcceptor* CZOLMAcceptorManager::CreateAcceptor(ZOLMAuthType auth, ZOLMTransportType type,
                                                    const CYMInetAddr& address) {
  if (type == ZOLM_TRANSPORT_TCP) return new CZOLMTCPAcceptor(this, m_zone, auth, address);
  if (type == ZOLM_TRANSPORT_UDP) return new CZOLMUDPAcceptor(this, m_zone, auth, address);
  return nullptr;
}

int CZOLMAcceptorManager::AddAcceptor(CZOLMAcceptor* acceptor) {
  if (!acceptor) return CYM_ERROR_FAILURE;
  const CYMInetAddr key = acceptor->GetBindAddr();
  // No reference is taken before this check, so a refused acceptor still belongs to the caller,
  // whereas AddConnector releases a refused connector.
  if (m_acceptors.count(key)) return CYM_ERROR_FAILURE;
  m_acceptors.emplace(key, CYMAutoPtr<CZOLMAcceptor>(acceptor));
  return CYM_OK;
}

int CZOLMAcceptorManager::RemoveAcceptor(const CYMInetAddr& address) {
  auto it = m_acceptors.find(address);
  if (it == m_acceptors.end()) return CYM_ERROR_FAILURE;
  // Nothing is stopped explicitly: listening ends in the destructor, when the last reference goes.
  // If the map held the only one, that is when this pointer leaves scope, after the entry has been
  // erased.
  CYMAutoPtr<CZOLMAcceptor> gone = it->second;
  m_acceptors.erase(it);
  return CYM_OK;
}

CZOLMAcceptor* CZOLMAcceptorManager::GetAcceptor(const CYMInetAddr& address) const {
  auto it = m_acceptors.find(address);
  return it == m_acceptors.end() ? nullptr : it->second.Get();
}

void CZOLMAcceptorManager::GetAcceptorList(std::list<CZOLMAcceptor*>& out) const {
  for (const auto& entry : m_acceptors) out.push_back(entry.second.Get());
}

void CZOLMAcceptorManager::ClearAll() {
  // As with the connectors, the map is emptied first and the references live in this list until
  // each acceptor has stopped listening.
  std::vector<CYMAutoPtr<CZOLMAcceptor>> all;
  for (auto& entry : m_acceptors) all.push_back(entry.second);
  m_acceptors.clear();
  for (auto& acceptor : all) acceptor->StopServer();
}

}  // namespace zolmservice
}  // namespace zolm
