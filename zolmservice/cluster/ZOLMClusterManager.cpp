/*
 * Keeps a node's connections to its cluster peers and spreads changes of nodes, links and
 * applications through them. A table keyed by listen and peer address owns one reference per
 * channel; incoming connections are accepted only for peers already in it. When a peer connects,
 * it is sent the known state and the new links are announced to the others; a disconnect takes
 * those links back. A PDU from a peer passes the visited-list and authentication checks, is
 * applied to the zone's tables and the local endpoints, and is then forwarded with this node added
 * to its list. Code that drops a channel erases the table entry first and releases the reference
 * last.
 */
#include "zolmservice/cluster/ZOLMClusterManager.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/management/ZOLMUserManager.h"
#include "zolmservice/cluster/ZOLMNeighbor.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMPacketHandler.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMPeerPrivateChannel.h"
#include "zolmservice/net/ZOLMSendBatch.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMApp;
using utils::CZOLMNode;
using utils::CZOLMNodeAddress;

namespace {

// Sets the port to 0 so that it takes no part in a table key. A peer configured on port 5000 whose
// connection arrives from port 41872 then gives the same key, and the connection is matched to its
// channel.
CYMInetAddr WithoutPort(const CYMInetAddr& address) {
  CYMInetAddr copy(address);
  copy.SetPort(0);
  return copy;
}

// The index is the protocol's type number: "sslvtcp" stands at 2 and is type 2. The table needs
// one name for each number below ZOLM_CLUSTER_UNKNOWN, since the two lookup functions run up to
// that bound.
const char* const kProtocolNames[] = {"tcp", "ssltcp", "sslvtcp", "sctp", "http2"};

// The TCP channel of a cluster manager. With an account named, the
// password it presents is read from the user store whenever a connection
// comes up, so that it follows the store and need not stand in a file.
class CZOLMClusterChannel : public CZOLMPeerPrivateChannel {
 public:
  using CZOLMPeerPrivateChannel::CZOLMPeerPrivateChannel;
  // The account is the key into the user store and the user is the name shown to the peer. An
  // empty user falls back to the account name, so one name can serve as both.
  void SetAccount(const CYMString& account, const CYMString& user, const CYMString& authType) {
    m_account = account;
    m_user = user.empty() ? account : user;
    m_auth = authType;
  }
  bool HasAccount() const { return !m_account.empty(); }
  // Does nothing for a channel without an account, which keeps the user and password it was
  // constructed with. With an account, the password is looked up again at each call, so a change
  // in the store takes effect at the next connection.
  void RefreshSecret() {
    if (m_account.empty()) return;
    CYMString secret;
    CZOLM* zolm = ZOLMInstance();
    // A failed lookup is traced but does not end the function: SetAuthInfo still runs, with what
    // SignIn left in secret.
    if (!zolm || zolm->GetUserManager().SignIn(m_account, secret, ZOLM_ROLE_PEER) != CYM_OK) {
      CYM_TRACE(0, "CZOLMClusterChannel, the user account \"" << m_account << "\" is not in the user store");
    }
    SetAuthInfo(m_auth, m_user, secret);
    // Overwrites this function's copy of the password before its memory is given back. It has to
    // come after SetAuthInfo, which still reads the text.
    std::fill(secret.begin(), secret.end(), '\0');
  }
  // The password is refreshed before the base class handles the new connection, because from there
  // on the channel may use its auth info. A failed connection attempt skips the lookup.
  void OnConnected(long result) override {
    if (result == CYM_OK) RefreshSecret();
    CZOLMPeerPrivateChannel::OnConnected(result);
  }

 private:
  // Empty as long as no account is named; HasAccount and RefreshSecret take that as the sign that
  // the constructor's user and password stand.
  CYMString m_account;
  CYMString m_user;
  CYMString m_auth;
};

}  // namespace

// Both ports are dropped here, at construction, so code that builds a key cannot forget it.
// Consequently two peers on one IP address share a key and cannot both be in the table.
ClusterPairInetAddr::ClusterPairInetAddr(const CYMInetAddr& listen, const CYMInetAddr& peer)
    : first(WithoutPort(listen)), second(WithoutPort(peer)) {}

// Mixes the two address hashes and folds the high bits into the low ones, which pick the bucket.
// For h = 0x12345678, g is 0x1234444C and the result 0x12267008. The last step goes through
// uint32_t so that a negative value is not sign extended into a 64-bit size_t.
size_t ZOLMInetAddrHash::operator()(const ClusterPairInetAddr& key) const {
  const int32_t h = static_cast<int32_t>(key.first.hashonlyaddr()) ^ static_cast<int32_t>(key.second.hashonlyaddr());
  const int32_t g = h ^ (h >> 16);
  return static_cast<size_t>(static_cast<uint32_t>(g ^ (g >> 8)));
}

// Carries out a removal that RemovePeerNodeByIp posted. The manager may be gone by then: lock()
// fails once its shared pointer is destroyed, and the pointer inside is null once its destructor
// has begun. In both cases the event does nothing.
int CZOLMTransportDisconnectEvent::OnEventFire() {
  std::shared_ptr<CZOLMClusterManager*> manager = m_manager.lock();
  if (manager && *manager) (*manager)->RemovePeerNodeByIpReal(m_peer);
  return CYM_OK;
}

// ------------------------------------------------------------ life

CZOLMClusterManager::CZOLMClusterManager(CZOLMService* service, CZOLMNodeZone* zone)
    : m_service(service),
      m_zone(zone),
      m_thread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT)),
      m_self(std::make_shared<CZOLMClusterManager*>(this)) {}

// The shared self pointer is cleared before anything else, so that a disconnect event still
// waiting in the queue finds null and does not call into a manager being taken apart. After that
// the listener and the channels are released.
CZOLMClusterManager::~CZOLMClusterManager() {
  *m_self = nullptr;
  CleanUp();
}

int CZOLMClusterManager::UnInit() {
  CleanUp();
  m_listening = false;
  return CYM_OK;
}

// Ends the listening and drops the listener object. The channels and their connections are left
// alone; StopListen is the call that deals with those as well.
void CZOLMClusterManager::StopListener() {
  if (m_listener) {
    m_listener->StopListen(0);
    m_listener.Reset();
  }
}

// Opens a TCP listener on the address, replacing the one there was. The address is recorded even
// if listening then fails, because the channel keys and the local node's description are built
// from m_listenAddr.
int CZOLMClusterManager::StartTCPServer(const CYMInetAddr& address) {
  m_listenAddr = address;
  StopListener();
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, m_listener) !=
          CYM_OK ||
      !m_listener) {
    CYM_TRACE(0, "CZOLMClusterManager::Init error,listenip=" << address.GetIpDisplayName()
                                                             << ",port=" << address.GetPort());
    m_listening = false;
    return CYM_ERROR_FAILURE;
  }
  // Passing this object makes it the receiver of new connections, which then arrive in
  // OnConnectIndication.
  if (m_listener->StartListen(this, address) != CYM_OK) {
    CYM_TRACE(0, "CZOLMClusterManager::StartListen error,listenip=" << address.GetIpDisplayName()
                                                                    << ",port=" << address.GetPort());
    m_listening = false;
    return CYM_ERROR_FAILURE;
  }
  m_listening = true;
  return CYM_OK;
}

int CZOLMClusterManager::StartListen(const CYMInetAddr& address, const CZOLMNodeAddress& localNode,
                                     const CYMString& hostName, const CYMString& serverType,
                                     const CYMString& authType) {
  // A listener that is running is stopped in full first, including its withdrawal from the node
  // database. The settings below are stored after that, so the withdrawal still names the old node
  // address.
  if (m_listenResult == CYM_OK) StopListen();
  m_listenIp = address.GetIpDisplayName();
  m_listenPort = address.GetPort();
  m_serverType = serverType;
  m_hostName = hostName;
  m_authType = authType;
  m_localNodeAddr = localNode;
  // Port 0 means that this node does not listen. The address and settings are kept, so the node
  // can still describe itself and connect outwards, but the caller gets a failure.
  if (m_listenPort == 0) {
    m_listenAddr = address;
    return CYM_ERROR_FAILURE;
  }
  m_listenResult = StartTCPServer(address);
  if (m_listenResult != CYM_OK) {
    // Drops a listener object that was created but could not listen.
    StopListener();
    return m_listenResult;
  }
  // A listener that stopped before took this node out of the node DB:
  // listening again brings it back, or the peers would never learn it.
  CZOLMLocalNodeItem* own = m_zone ? m_zone->GetLocalNodeItem() : nullptr;
  if (own && m_zone->m_nodeDB && !m_zone->m_nodeDB->GetNodeItem(own->GetNodeAddr())) {
    CZOLMNode node = own->GetNode();
    if (CZOLMNodeItem* item = m_zone->m_nodeDB->AddNode2(node, true)) item->SetLocal(true);
  }
  // The channels stay in the table and receive the new local address. Their connections are cut
  // because they were made under the old one.
  for (auto& entry : m_channels) {
    entry.second->SetLocalAddress(address);
    entry.second->DisconnectPeer();
  }
  if (m_service) {
    m_service->ReRegisterLocalApps();
    m_service->SyncLocalAppsToAllApps();
  }
  // The routes computed so far rest on connections that have just been cut, so the route topology
  // is emptied.
  ClearLocalLink();
  return CYM_OK;
}

// Stops listening and withdraws this node from the cluster's view. The channels are disconnected
// but stay in the table, so that a later StartListen finds them again.
int CZOLMClusterManager::StopListen() {
  StopListener();
  m_listenResult = CYM_ERROR_FAILURE;
  for (auto& entry : m_channels) entry.second->DisconnectPeer();
  if (m_service) {
    m_service->ReRegisterLocalApps();
    m_service->SyncLocalAppsToAllApps();
  }
  ClearLocalLink();
  // The node to withdraw is described by its three ids and a status of 1; its addresses stay at
  // their defaults. The ids come from the address last given to StartListen.
  CZOLMNode node;
  node.SetClusterId(m_localNodeAddr.GetClusterId());
  node.SetDataCenterId(m_localNodeAddr.GetDataCenterId());
  node.SetNodeId(m_localNodeAddr.GetNodeId());
  node.SetStatus(1);
  // StartListen tests for exactly this absence and puts the node back when listening resumes.
  if (m_zone && m_zone->m_nodeDB) m_zone->m_nodeDB->RemoveNode(node, true);
  if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendUpdateLocalNodeInfo(node);
  return CYM_OK;
}

// Reports the ids of the address last passed to StartListen, whether or not that listening
// succeeded.
void CZOLMClusterManager::GetListenInfo(uint32_t& cluster, uint32_t& datacenter, uint32_t& node) const {
  cluster = m_localNodeAddr.GetClusterId();
  datacenter = m_localNodeAddr.GetDataCenterId();
  node = m_localNodeAddr.GetNodeId();
}

// ------------------------------------------------------------ accepted connections

void CZOLMClusterManager::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                              tlayer::IYMAcceptorConnectorId*) {
  // Called by the listener for a connection that has come in. It does not create a channel: it
  // looks for the configured channel of that peer and gives it the connection.
  if (result != CYM_OK || !transport) return;
  // Holds a reference during the function, so that a connection which is not adopted is let go on
  // return.
  CYMAutoPtr<tlayer::IYMTransport> hold(transport);
  CYMInetAddr peer, local;
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &local);
  // The peer's port is the one its system picked for the outgoing connection. The key ignores
  // ports, so the peer's channel is found all the same.
  auto it = m_channels.find(ClusterPairInetAddr(m_listenAddr, peer));
  auto* channel = it == m_channels.end() ? nullptr : dynamic_cast<CZOLMPeerPrivateChannel*>(it->second);
  // An unknown peer, a channel that has been shut down and one that is already connected are
  // turned away. The last case matters when both sides dial at once: the second connection must
  // not replace the working one.
  if (!channel || channel->IsShutdown() || channel->GetState() == CZOLMPeerChannel::kStateConnected) {
    CYM_TRACE(1, "CZOLMClusterManager::OnConnectIndication, the connection from " << peer.ToString()
                                                                                  << " is not adopted");
    return;
  }
  // Keeps the channel alive to the end of the function, even if opening the link leads to its
  // removal from the table.
  CYMAutoPtr<CZOLMTransport> keep(channel);
  // The password is brought up to date before the link opens, as OnConnected does for a connection
  // reported to the channel.
  if (auto* own = dynamic_cast<CZOLMClusterChannel*>(channel)) own->RefreshSecret();
  // The transport has to be in place before PPPLinkOpen, which starts the exchange over it.
  channel->SetTransportHandle(hold);
  channel->PPPLinkOpen();
}

// ------------------------------------------------------------ channels

CZOLMPeerChannel* CZOLMClusterManager::CreateChannel(const CYMInetAddr& peer, const CZOLMNodeAddress& peerNode,
                                                     const CYMString& user, const CYMString& password,
                                                     const CYMString& authType) {
  // Returns null when memory is short, which the caller tests. The channel comes without a
  // reference for the table; AddPeerNodeTCPStart adds that one.
  return new (std::nothrow)
      CZOLMClusterChannel(this, m_listenAddr, m_localNodeAddr, peer, peerNode, user, password, authType);
}

// Ties an existing channel to an account of the user store. The first account stays: a later call
// reports CYM_OK but changes nothing. The channel's present peer name remains the user, and
// SetAccount uses the account name if that is empty.
int CZOLMClusterManager::SetPeerAccount(const CYMInetAddr& peer, const CYMString& account) {
  auto* channel = dynamic_cast<CZOLMClusterChannel*>(FindPeerChannel(peer));
  if (!channel) return CYM_ERROR_FAILURE;
  if (!channel->HasAccount()) channel->SetAccount(account, channel->GetPeerName(), channel->GetAuthType());
  return CYM_OK;
}

// The checked way to add a peer: an invalid node address is refused before the table is touched.
int CZOLMClusterManager::ClusterChannelCreate(const CYMInetAddr& peer, const CZOLMNodeAddress& peerNode,
                                              const CYMString& user, const CYMString& password,
                                              const CYMString& authType) {
  if (peerNode.IsInvalid()) return CYM_ERROR_FAILURE;
  return AddPeerNodeTCPStart(peer, peerNode, user, password, authType);
}

int CZOLMClusterManager::AddPeerNodeTCPStart(const CYMInetAddr& peer, const CZOLMNodeAddress& peerNode,
                                             const CYMString& user, const CYMString& password,
                                             const CYMString& authType) {
  // The node's own listen address is refused as a peer, or the node would connect to itself.
  if (peer == m_listenAddr) return CYM_ERROR_FAILURE;
  const ClusterPairInetAddr key(m_listenAddr, peer);
  auto it = m_channels.find(key);
  if (it != m_channels.end()) {
    // A peer already in the table is reconnected with the settings its channel was made with; the
    // node, user and password passed in are not taken over. The extra reference keeps the channel
    // alive in case the disconnect causes its removal before Start.
    CYMAutoPtr<CZOLMTransport> hold(it->second);
    it->second->DisconnectPeer();
    it->second->Start();
    return CYM_OK;
  }
  CZOLMPeerChannel* channel = CreateChannel(peer, peerNode, user, password, authType);
  if (!channel) return CYM_ERROR_FAILURE;
  // The table holds the channel's one reference.
  channel->AddReference();
  // The entry is made before Start, so that a callback during the start finds the channel in the
  // table.
  m_channels.emplace(key, channel);
  channel->Start();
  return CYM_OK;
}

void CZOLMClusterManager::Forget(CZOLMTransport* channel) {
  // A channel that goes while the zone records it as the way to its peer
  // node leaves that record first.
  if (!channel || !m_zone) return;
  // The zone has one recorded channel per peer node, and another channel may have taken that place
  // since. The record is removed only if it names this very channel; otherwise a live route to the
  // peer would be lost.
  const CZOLMNodeAddress& node = channel->GetPeerNode().GetZOLMNodeAddr();
  if (m_zone->FindPeerChannel(node) == channel) m_zone->RemovePeerChannel(node);
  channel->DataSyncNotReady();
}

// Drops one entry and the reference it owns. The entry is erased before the channel is closed, so
// that callbacks from the closing do not find it again; the iterator passed in is invalid
// afterwards. With close set the channel is closed, without it the connection is merely taken
// down.
void CZOLMClusterManager::Release(ChannelMap::iterator it, bool close) {
  CZOLMTransport* channel = it->second;
  m_channels.erase(it);
  if (!channel) return;
  Forget(channel);
  if (close) {
    channel->Close(0);
  } else if (auto* peer = dynamic_cast<CZOLMPeerChannel*>(channel)) {
    peer->DisconnectPeer2();
  } else {
    channel->DisconnectPeer();
  }
  // Gives back the table's reference. It may be the last one, so the channel must not be touched
  // after this line.
  channel->ReleaseReference();
}

// Removes a peer by its address, regardless of the port. It follows the same order as Release but
// takes the connection down with DisconnectPeer. An entry without a channel is simply erased.
int CZOLMClusterManager::ClusterChannelDestroy(const CYMInetAddr& peer) {
  auto it = m_channels.find(ClusterPairInetAddr(m_listenAddr, peer));
  if (it == m_channels.end()) return CYM_ERROR_FAILURE;
  CZOLMTransport* channel = it->second;
  m_channels.erase(it);
  if (channel) {
    Forget(channel);
    channel->DisconnectPeer();
    channel->ReleaseReference();
  }
  return CYM_OK;
}

// Finds the entry through the channel's peer address and closes what is stored there. An unknown
// address, or an entry without a channel, is a failure and leaves the table as it was.
int CZOLMClusterManager::RemoveChannel(CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  auto it = m_channels.find(ClusterPairInetAddr(m_listenAddr, channel->GetPeerAddress()));
  if (it == m_channels.end() || !it->second) return CYM_ERROR_FAILURE;
  Release(it, true);
  return CYM_OK;
}

int CZOLMClusterManager::RemovePeerNode(const CYMInetAddr& peer) {
  auto it = m_channels.find(ClusterPairInetAddr(m_listenAddr, peer));
  if (it == m_channels.end()) return CYM_ERROR_FAILURE;
  Release(it, false);
  return CYM_OK;
}

// Searches by comparing the channels' peer addresses instead of building a key, so the result does
// not depend on the present listen address. It returns right after the erase, because the loop's
// iterator is invalid from then on.
int CZOLMClusterManager::RemovePeerNodeByIpReal(const CYMInetAddr& peer) {
  for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
    if (it->second && it->second->GetPeerAddress() == peer) {
      CZOLMTransport* channel = it->second;
      m_channels.erase(it);
      Forget(channel);
      channel->DisconnectPeer();
      channel->ReleaseReference();
      return CYM_OK;
    }
  }
  return CYM_ERROR_NAME_NOT_FOUND;
}

// Posts the removal to the event queue of the thread that created the manager, so that a caller
// inside one of the channel's own callbacks does not have the channel removed beneath it. CYM_OK
// says nothing about the peer being known or removed.
int CZOLMClusterManager::RemovePeerNodeByIp(const CYMInetAddr& peer) {
  IYMEventQueue* queue = m_thread ? m_thread->GetEventQueue() : nullptr;
  if (queue) queue->PostEvent(new CZOLMTransportDisconnectEvent(m_self, peer));
  return CYM_OK;
}

void CZOLMClusterManager::DisconnectChannel(CYMInetAddr& peer) { RemovePeerNodeByIp(peer); }

// Returns the table's pointer without adding a reference; a caller that keeps it longer has to
// take its own.
CZOLMTransport* CZOLMClusterManager::FindPeerChannel(const CYMInetAddr& peer) const {
  auto it = m_channels.find(ClusterPairInetAddr(m_listenAddr, peer));
  return it == m_channels.end() ? nullptr : it->second;
}

void CZOLMClusterManager::GetClusterChannels(std::list<CZOLMTransport*>& out) const {
  for (const auto& entry : m_channels) out.push_back(entry.second);
}

void CZOLMClusterManager::StartPeerChannel() {
  // The channels are first gathered with a reference each. Starting one may change the table,
  // which would upset a loop running over it.
  std::vector<CYMAutoPtr<CZOLMTransport>> channels;
  for (auto& entry : m_channels) channels.emplace_back(entry.second);
  for (auto& channel : channels) channel->Start();
}

// Closes and releases the channels while the listener goes on. It takes the first entry anew each
// round and keeps no iterator, because closing a channel may itself change the table.
void CZOLMClusterManager::ShutdownPeerChannel() {
  while (!m_channels.empty()) Release(m_channels.begin(), true);
}

void CZOLMClusterManager::CleanUp() {
  // The listener goes first, so that no new connection is adopted by a channel while the table is
  // being emptied.
  StopListener();
  while (!m_channels.empty()) Release(m_channels.begin(), true);
}

void CZOLMClusterManager::CleanUpChannel() {
  // All connections are taken down before the first channel is released. Unlike CleanUp, this
  // leaves the listener running and disconnects the channels instead of closing them.
  for (auto& entry : m_channels) entry.second->DisconnectPeer();
  while (!m_channels.empty()) {
    CZOLMTransport* channel = m_channels.begin()->second;
    m_channels.erase(m_channels.begin());
    Forget(channel);
    channel->DisconnectPeer();
    channel->ReleaseReference();
  }
}

// Cuts the connections but keeps the channels and their table entries.
void CZOLMClusterManager::DisconnectAllChannel() {
  for (auto& entry : m_channels) entry.second->DisconnectPeer();
}

// The condition for sending to a channel: it is connected and its peer has authenticated. A null
// pointer or a transport of another kind fails the cast and counts as not running.
bool CZOLMClusterManager::IsRunning(CZOLMTransport* transport) {
  auto* channel = dynamic_cast<CZOLMPeerChannel*>(transport);
  return channel && channel->GetConnectedFlag() && channel->IsPeerAuthenticated();
}

void CZOLMClusterManager::SendPacketToAll(const char* data, unsigned long length) {
  for (auto& entry : m_channels) {
    if (IsRunning(entry.second)) entry.second->SendPacket(data, length);
  }
}

// Sends one link change to the running channels except the given one, which is normally the
// channel the change concerns. A type other than add or remove is sent as an update.
void CZOLMClusterManager::SendLinkToAllChannel(uint16_t type, const CZOLMLink& link, CZOLMTransport* except) {
  for (auto& entry : m_channels) {
    CZOLMTransport* channel = entry.second;
    // A channel that is not running yet hears the whole state when it
    // comes up; before its peer has proved itself it hears nothing.
    if (channel == except || !IsRunning(channel)) continue;
    if (type == ZOLM_PEER_ADD_LINK) {
      channel->SendAddLink(link);
    } else if (type == ZOLM_PEER_REMOVE_LINK) {
      channel->SendRemoveLink(link);
    } else {
      channel->SendUpdateLink(link);
    }
  }
}

// ------------------------------------------------------------ fan-outs

void CZOLMClusterManager::ForEachRunning(CZOLMTransport* except,
                                         const std::function<void(CZOLMTransport*)>& send) {
  // A send may end in a channel's loss: the channels are copied first.
  std::vector<CZOLMTransport*> channels;
  // Whether a channel is running is judged here, at the time of copying, and not again before each
  // send.
  for (auto& entry : m_channels) {
    if (entry.second != except && IsRunning(entry.second)) channels.push_back(entry.second);
  }
  for (CZOLMTransport* channel : channels) send(channel);
}

namespace {

// The notify carries an application's jno and the three ids of its node and nothing else, so the
// receiver has to fill in the rest of the address itself, as OnPeerRegisterNotify does.
ZOLMRegisterNotifyPDU RegisterNotifyOf(uint16_t type, const CZOLMApp& app) {
  ZOLMRegisterNotifyPDU pdu;
  ZOLMBuildRegisterNotifyPdu(type, app.GetJno(), app.GetClusterId(), app.GetDataCenterId(), app.GetNodeId(), pdu);
  return pdu;
}

}  // namespace

// Sends to the one channel the caller chose, without asking whether it is running; the variant for
// all channels does ask. The same difference holds for the link and application pairs below.
int CZOLMClusterManager::SendRegisterNotifyToChannel(CZOLMTransport* channel, const CZOLMApp& app) {
  if (!channel) return CYM_ERROR_FAILURE;
  const ZOLMRegisterNotifyPDU pdu = RegisterNotifyOf(ZOLM_PEER_REGISTER_NOTIFY, app);
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}
// The PDU is built once and its bytes go to each running channel. It lives on the stack and is
// valid until ForEachRunning returns.
void CZOLMClusterManager::SendRegisterNotifyToAllChannel(const CZOLMApp& app, CZOLMTransport* except) {
  const ZOLMRegisterNotifyPDU pdu = RegisterNotifyOf(ZOLM_PEER_REGISTER_NOTIFY, app);
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu)); });
}
int CZOLMClusterManager::SendUnRegisterNotifyToChannel(CZOLMTransport* channel, const CZOLMApp& app) {
  if (!channel) return CYM_ERROR_FAILURE;
  const ZOLMRegisterNotifyPDU pdu = RegisterNotifyOf(ZOLM_PEER_UNREGISTER_NOTIFY, app);
  return channel->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}
void CZOLMClusterManager::SendUnRegisterNotifyToAllChannel(const CZOLMApp& app, CZOLMTransport* except) {
  const ZOLMRegisterNotifyPDU pdu = RegisterNotifyOf(ZOLM_PEER_UNREGISTER_NOTIFY, app);
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu)); });
}

// A null channel is answered with a failure and not dereferenced, so callers may pass on the
// result of a lookup directly.
int CZOLMClusterManager::SendAddLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return c ? c->SendAddLink(l) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendAddLinkToAllChannel(const CZOLMLink& l, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendAddLink(l); });
}
int CZOLMClusterManager::SendUpdateLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return c ? c->SendUpdateLink(l) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendUpdateLinkToAllChannel(const CZOLMLink& l, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendUpdateLink(l); });
}
int CZOLMClusterManager::SendRemoveLinkToChannel(CZOLMTransport* c, const CZOLMLink& l) {
  return c ? c->SendRemoveLink(l) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendRemoveLinkToAllChannel(const CZOLMLink& l, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendRemoveLink(l); });
}

int CZOLMClusterManager::SendAddAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return c ? c->SendAddApp(a) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendAddAppToAllChannel(const CZOLMApp& a, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendAddApp(a); });
}
int CZOLMClusterManager::SendUpdateAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return c ? c->SendUpdateApp(a) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendUpdateAppToAllChannel(const CZOLMApp& a, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendUpdateApp(a); });
}
int CZOLMClusterManager::SendRemoveAppToChannel(CZOLMTransport* c, const CZOLMApp& a) {
  return c ? c->SendRemoveApp(a) : CYM_ERROR_FAILURE;
}
void CZOLMClusterManager::SendRemoveAppToAllChannel(const CZOLMApp& a, CZOLMTransport* except) {
  ForEachRunning(except, [&](CZOLMTransport* c) { c->SendRemoveApp(a); });
}

// The node announcements have no channel to leave out: they start at this node and go to each
// running peer.
void CZOLMClusterManager::SendAddNodeToAllChannel(const CZOLMNode& n) {
  ForEachRunning(nullptr, [&](CZOLMTransport* c) { c->SendAddNode(n); });
}
void CZOLMClusterManager::SendUpdateNodeToAllChannel(const CZOLMNode& n) {
  ForEachRunning(nullptr, [&](CZOLMTransport* c) { c->SendUpdateNode(n); });
}
void CZOLMClusterManager::SendRemoveNodeToAllChannel(const CZOLMNode& n) {
  ForEachRunning(nullptr, [&](CZOLMTransport* c) { c->SendRemoveNode(n); });
}

// Common body of the six system database and configuration calls below, which differ in the member
// function they pass. A null pointer with a length is refused, while null with length 0 passes as
// an empty record.
void CZOLMClusterManager::WrapToAll(const char* data, unsigned long length,
                                    int (CZOLMTransport::*send)(CYMMessageBlock&)) {
  if (!data && length) return;
  // The block wraps the caller's bytes without owning them, so data has to stay valid until the
  // function returns. The second length marks the bytes as already written; without it the block
  // would read as empty.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  ForEachRunning(nullptr, [&](CZOLMTransport* c) { (c->*send)(block); });
}
void CZOLMClusterManager::AddSysDB(const char* d, unsigned long n) { WrapToAll(d, n, &CZOLMTransport::SendAddSysDB); }
void CZOLMClusterManager::RemoveSysDB(const char* d, unsigned long n) {
  WrapToAll(d, n, &CZOLMTransport::SendRemoveSysDB);
}
void CZOLMClusterManager::UpdateSysDB(const char* d, unsigned long n) {
  WrapToAll(d, n, &CZOLMTransport::SendUpdateSysDB);
}
void CZOLMClusterManager::AddConfig(const char* d, unsigned long n) { WrapToAll(d, n, &CZOLMTransport::SendAddConfig); }
void CZOLMClusterManager::RemoveConfig(const char* d, unsigned long n) {
  WrapToAll(d, n, &CZOLMTransport::SendRemoveConfig);
}
void CZOLMClusterManager::UpdateConfig(const char* d, unsigned long n) {
  WrapToAll(d, n, &CZOLMTransport::SendUpdateConfig);
}

void CZOLMClusterManager::ReRegisterLocalApps() {
  if (m_service) m_service->ReRegisterLocalApps();
}
void CZOLMClusterManager::SyncLocalAppsToAllApps() {
  if (m_service) m_service->SyncLocalAppsToAllApps();
}

// Empties the computed routes. The zone's link table is not touched, in spite of the function's
// name.
void CZOLMClusterManager::ClearLocalLink() {
  if (m_zone && m_zone->m_routeTopology) m_zone->m_routeTopology->Clear();
}

// Starts over on a new address: UnInit releases the listener and every channel before the new
// listener opens. It does none of StartListen's work on the node database or the applications.
int CZOLMClusterManager::StartPeerNode(const CYMInetAddr& address) {
  UnInit();
  return StartTCPServer(address);
}

// Remembers an acceptor once; adding it again changes nothing and succeeds. The list holds plain
// pointers and does not own them, so an acceptor has to be removed before it is destroyed.
int CZOLMClusterManager::AddNodeService(IZOLMNodeAcceptor* acceptor) {
  for (IZOLMNodeAcceptor* each : m_nodeServices) {
    if (each == acceptor) return CYM_OK;
  }
  m_nodeServices.push_back(acceptor);
  return CYM_OK;
}

// Removing an acceptor that is not in the list also succeeds.
int CZOLMClusterManager::RemoveNodeService(IZOLMNodeAcceptor* acceptor) {
  m_nodeServices.remove(acceptor);
  return CYM_OK;
}

void CZOLMClusterManager::GetServiceList(std::list<IZOLMNodeAcceptor*>& out) const {
  for (IZOLMNodeAcceptor* each : m_nodeServices) out.push_back(each);
}

// This and the three calls below pass the bytes to the zone, which knows more channels than this
// manager's table. They are dropped when there is no zone.
void CZOLMClusterManager::SendLinkPduToOther(const char* data, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendLinkPduToOther(data, length, from);
}
void CZOLMClusterManager::SendNodePduToOther(const char* data, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendNodePduToOther(data, length, from);
}
void CZOLMClusterManager::SendAppPduToOther(const char* data, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendAppPduToOther(data, length, from);
}
void CZOLMClusterManager::SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) {
  if (m_zone) m_zone->SendPduToOther(pdu, length, from);
}

// A number outside the table gives an empty string. For example 1 gives "ssltcp", and
// GetClusterProtocolType turns that back into 1.
CYMString CZOLMClusterManager::GetClusterProtocolName(uint32_t type) {
  return type < ZOLM_CLUSTER_UNKNOWN ? CYMString(kProtocolNames[type]) : CYMString();
}

// A name not in the table gives ZOLM_CLUSTER_UNKNOWN, for which GetClusterProtocolName in turn
// returns an empty string.
uint32_t CZOLMClusterManager::GetClusterProtocolType(const CYMString& name) {
  for (uint32_t type = 0; type < ZOLM_CLUSTER_UNKNOWN; ++type) {
    if (name == kProtocolNames[type]) return type;
  }
  return ZOLM_CLUSTER_UNKNOWN;
}

// Prints the table's keys, not the channels' real addresses. Both ports therefore show as 0.
void CZOLMClusterManager::Dump() const {
  for (const auto& entry : m_channels) {
    printf("CZOLMClusterManager::Dump local:%s:%d, peer:%s:%d\n", entry.first.first.GetIpDisplayName().c_str(),
           entry.first.first.GetPort(), entry.first.second.GetIpDisplayName().c_str(), entry.first.second.GetPort());
  }
}

int CZOLMClusterManager::GetLocalNode(CZOLMNode& node) {
  // Resets the node first, so that nothing of the caller's old value remains where no zone or data
  // service supplies one.
  node = CZOLMNode();
  if (m_zone) {
    node.SetClusterId(m_zone->m_clusterid);
    node.SetDataCenterId(m_zone->m_datacenterid);
    node.SetNodeId(m_zone->m_nodeid);
  }
  // The listen address stands in for all three addresses of the node. The data address is separate
  // and comes from the data service, if there is one.
  node.SetIpAddr(m_listenAddr);
  node.SetPubIpAddr(m_listenAddr);
  node.SetControllerIpAddr(m_listenAddr);
  if (m_zone && m_zone->GetDataService()) node.SetDataAddr(m_zone->GetDataService()->GetListenAddr());
  return CYM_OK;
}

// ------------------------------------------------------------ announcement

void CZOLMClusterManager::BuildChannelLinks(CZOLMPeerChannel* channel, CZOLMLink& toPeer, CZOLMLink& fromPeer) {
  CZOLMNode local;
  GetLocalNode(local);
  const CZOLMNode& peer = channel->GetPeerNode();
  // A connection counts as two directed links, each with its own cost. With a cost of 3 to the
  // peer and 5 back, toPeer runs from local to peer at 3 and fromPeer from peer to local at 5.
  toPeer = CZOLMLink(local, peer, channel->GetCostToPeer());
  fromPeer = CZOLMLink(peer, local, channel->GetCostFromPeer());
}

// Brings a new peer up to date and makes the connection known. The order matters: the nodes are
// sent before the links, since a receiver refuses a link between nodes it does not hold, and the
// channel is declared ready for data sync after the records have been sent.
void CZOLMClusterManager::OnPeerConnected(CZOLMTransport* transport) {
  auto* channel = dynamic_cast<CZOLMPeerChannel*>(transport);
  if (!channel) return;
  // Keeps the channel alive through the many sends below, one of which may end in its loss.
  CYMAutoPtr<CZOLMTransport> hold(channel);
  // The new peer is handed the whole state in one write, not one write per
  // record: a scope without an origin holds this channel's sends too.
  CZOLMSendBatch batch(nullptr);
  channel->SetUpdateNodeSend(false);
  channel->EnableDetect();
  if (m_zone) m_zone->AddPeerChannel(channel);
  CZOLMNode local;
  GetLocalNode(local);
  if (CZOLMNeighbor* neighbor = channel->GetNeighbor()) {
    neighbor->SetPeerNode(channel->GetPeerNode());
    neighbor->SetLocalNode(local);
  }
  if (m_zone && m_zone->m_nodeDB) {
    m_zone->m_nodeDB->DumpPeerNodes([&](const CZOLMNode& node) { channel->SendAddNode(node); });
  }
  if (m_zone && m_zone->m_linkManager) {
    // The links known so far are sent before this connection's own two are added below, so the
    // dump does not include them unless they were already there.
    m_zone->m_linkManager->DumpLink([&](const ZOLMLinkKeyItem&, const CZOLMLink& link) { channel->SendAddLink(link); });
  }
  CZOLMLink toPeer, fromPeer;
  BuildChannelLinks(channel, toPeer, fromPeer);
  if (m_zone && m_zone->m_linkManager) {
    m_zone->m_linkManager->AddLink(toPeer, false);
    m_zone->m_linkManager->AddLink(fromPeer, false);
  }
  // The other peers are told of the two new links. The new peer is left out, as it is itself one
  // end of them.
  SendLinkToAllChannel(ZOLM_PEER_ADD_LINK, toPeer, channel);
  SendLinkToAllChannel(ZOLM_PEER_ADD_LINK, fromPeer, channel);
  if (m_zone && m_zone->GetAppServer()) {
    m_zone->GetAppServer()->SendAddLinkToAllEP(toPeer);
    m_zone->GetAppServer()->SendAddLinkToAllEP(fromPeer);
  }
  if (m_service) {
    // The peer receives the applications of the whole cluster as known here, not just those of
    // this node.
    m_service->GetGlobalAppManager().DumpApplications([&](CZOLMApplication* app) {
      if (app) channel->SendAddApp(app->GetApp());
    });
  }
  channel->DataSyncReady();
  // The system database's records, when it replicates.
  if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerChannel(channel);
}

// Undoes what OnPeerConnected announced. The connected flag is tested on entry and cleared below,
// so a second report of the same loss does nothing.
void CZOLMClusterManager::OnPeerDisconnected(CZOLMTransport* transport) {
  auto* channel = dynamic_cast<CZOLMPeerChannel*>(transport);
  if (!channel || !channel->GetConnectedFlag()) return;
  CYMAutoPtr<CZOLMTransport> hold(channel);
  // The channel leaves the zone's record before the link removals go out, so that nothing is
  // routed to it meanwhile.
  if (m_zone) m_zone->RemovePeerChannel(channel);
  channel->SetIsConnected(false);
  channel->PPPLowDown();
  channel->SetUpdateNodeSend(true);
  CZOLMLink toPeer, fromPeer;
  // The links are built by the same function as on connecting, so that the removals name the same
  // two ends.
  BuildChannelLinks(channel, toPeer, fromPeer);
  if (m_zone && m_zone->m_linkManager) {
    m_zone->m_linkManager->RemoveLink(toPeer, false);
    m_zone->m_linkManager->RemoveLink(fromPeer, false);
  }
  SendLinkToAllChannel(ZOLM_PEER_REMOVE_LINK, toPeer, channel);
  SendLinkToAllChannel(ZOLM_PEER_REMOVE_LINK, fromPeer, channel);
  if (m_zone && m_zone->GetAppServer()) {
    m_zone->GetAppServer()->SendRemoveLinkToAllEP(toPeer);
    m_zone->GetAppServer()->SendRemoveLinkToAllEP(fromPeer);
  }
  channel->DataSyncNotReady();
}

// ------------------------------------------------------------ flooding

bool CZOLMClusterManager::MayApply(CZOLMTransport* transport, const char* what) {
  auto* channel = dynamic_cast<CZOLMPeerChannel*>(transport);
  if (channel && channel->IsPeerAuthenticated()) return true;
  ++m_counters.unauthenticated;
  CYM_TRACE(0, "CZOLMClusterManager, " << what << " from a channel whose peer has not authenticated, dropped");
  return false;
}

// Stops a PDU from circling. A node adds itself when forwarding, so in a ring a PDU that comes
// back finds this node's ids in its list and is dropped. Without a zone the answer is true as
// well, and as the handlers ask this first, they go on only with a zone present.
bool CZOLMClusterManager::Visited(const char* pdu, unsigned long length) {
  if (!m_zone) return true;
  if (ZOLMVisitedListHolds(pdu, length, m_zone->m_clusterid, m_zone->m_datacenterid, m_zone->m_nodeid)) {
    ++m_counters.seen;
    return true;
  }
  return false;
}

// All three ids have to match. Without a zone no address is this node.
bool CZOLMClusterManager::IsThisNode(const CZOLMNodeAddress& address) const {
  return m_zone && address.GetClusterId() == m_zone->m_clusterid &&
         address.GetDataCenterId() == m_zone->m_datacenterid && address.GetNodeId() == m_zone->m_nodeid;
}

// Passes a PDU on to the channels other than the one it came from. The original bytes are copied
// with this node added to the visited list, so fields that this node does not interpret travel on
// unchanged.
void CZOLMClusterManager::Forward(FloodKind kind, const char* pdu, unsigned long length, CZOLMTransport* from) {
  // No copy is built for a node with no other channel (a star's leaf, a
  // chain's end): there is no one to pass it to.
  if (!m_zone || !m_zone->HasOtherChannelForSync(from)) return;
  CZOLMNodeAddress self;
  // The constructor used here takes the data centre before the cluster, while ZOLMVisitedListHolds
  // takes the cluster first. Swapping them would put wrong ids into the list, and the loop check
  // would miss this node.
  if (kind == kFloodLink) {
    // A link PDU carries only the ids of the forwarding node. Its count is
    // read as 16 bits by peers; a list that fits in 65535 bytes (the
    // forward checks that) always has a count that 16 bits hold.
    self = CZOLMNodeAddress(m_zone->m_datacenterid, m_zone->m_clusterid, m_zone->m_nodeid);
  } else {
    // Starts from the full local address to keep its other fields, then takes the ids from the
    // zone, since Visited compares against the zone's ids.
    self = m_localNodeAddr;
    self.SetClusterId(m_zone->m_clusterid);
    self.SetDataCenterId(m_zone->m_datacenterid);
    self.SetNodeId(m_zone->m_nodeid);
  }
  CYMMessageBlock* copy = nullptr;
  // A PDU that cannot be extended is counted and goes no further. What the handler has already
  // applied on this node stays applied.
  if (ZOLMBuildForwardedPdu(pdu, length, self, copy) != CYM_OK || !copy) {
    ++m_counters.notForwarded;
    return;
  }
  const char* data = copy->GetTopLevelReadPtr();
  const unsigned long size = copy->GetTopLevelLength();
  if (kind == kFloodNode) {
    m_zone->SendNodePduToOther(data, size, from);
  } else if (kind == kFloodLink) {
    m_zone->SendLinkPduToOther(data, size, from);
  } else {
    m_zone->SendAppPduToOther(data, size, from);
  }
  // The data pointer used by the sends points into this block, so it is released after them.
  copy->DestroyChained();
}

// Takes in a node announced by a peer: the node database first, then the P2P session attempt
// towards that node, then the local endpoints, and last the other peers.
void CZOLMClusterManager::OnAddNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  // The length is taken from the PDU's own header, a 16-bit big-endian number at offset 2: the
  // bytes 0x01 0x2C mean 300. The pointer must therefore refer to a PDU that has been received in
  // full.
  const unsigned long length = CYMGetBE16(data + 2);
  // The visited test comes first, so a PDU that has come round is counted as seen and does not
  // reach the authentication counter.
  if (Visited(data, length) || !MayApply(channel, "a node add")) return;
  CZOLMNode node;
  node.FromPdu(pdu);
  if (IsThisNode(node.GetZOLMNodeAddr())) {
    // Only this node announces itself: the add is neither applied nor
    // passed on.
    ++m_counters.self;
    CYM_TRACE(0, "CZOLMClusterManager::OnAddNodePdu, an add of this node from a peer, refused");
    return;
  }
  if (m_zone && m_zone->m_nodeDB) m_zone->m_nodeDB->AddNode(node, false);
  if (m_zone) m_zone->CreateLocalToDestP2PTrySession(node);
  if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendAddNodeToAllEP(node);
  ++m_counters.applied;
  Forward(kFloodNode, data, length, channel);
}

// Like the add, except that an update about this node is still passed on although it is not
// applied here.
void CZOLMClusterManager::OnUpdateNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  const unsigned long length = CYMGetBE16(data + 2);
  if (Visited(data, length) || !MayApply(channel, "a node update")) return;
  CZOLMNode node;
  node.FromPdu(pdu);
  if (IsThisNode(node.GetZOLMNodeAddr())) {
    // Only this node says what it is.
    ++m_counters.self;
    CYM_TRACE(0, "CZOLMClusterManager::OnUpdateNodePdu, an update of this node from a peer, not applied");
  } else {
    if (m_zone && m_zone->m_nodeDB) m_zone->m_nodeDB->UpdateNode(node, false);
    if (m_zone) m_zone->UpdateLocalToDestP2PTrySession(node);
    if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendUpdateNodeToAllEP(node);
    ++m_counters.applied;
  }
  Forward(kFloodNode, data, length, channel);
}

// Like the update, but a removal of this node is answered: the local node item is announced again
// through the service, because other nodes may have believed the removal.
void CZOLMClusterManager::OnRemoveNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  const unsigned long length = CYMGetBE16(data + 2);
  if (Visited(data, length) || !MayApply(channel, "a node remove")) return;
  CZOLMNode node;
  node.FromPdu(pdu);
  if (IsThisNode(node.GetZOLMNodeAddr())) {
    // This node is alive: it announces itself again.
    ++m_counters.self;
    CZOLMLocalNodeItem* item = m_zone ? m_zone->GetLocalNodeItem() : nullptr;
    if (item && m_service) m_service->SyncAddNode(item->GetNode(), false);
  } else {
    if (m_zone && m_zone->m_nodeDB) m_zone->m_nodeDB->RemoveNode(node, false);
    if (m_zone) m_zone->DestroyLocalToDestP2PTrySession(node);
    if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendRemoveNodeToAllEP(node);
    ++m_counters.applied;
  }
  Forward(kFloodNode, data, length, channel);
}

// Fills a link from the wire format. The PDU holds just the two addresses and the cost, a 32-bit
// big-endian number, so the nodes in the link have no IP addresses or other details.
void CZOLMClusterManager::ReadLink(const ZOLMLinkStatePDU* pdu, CZOLMLink& link) const {
  CZOLMNodeAddress from, to;
  from.FromPdu(&pdu->from);
  to.FromPdu(&pdu->to);
  CZOLMNode first, second;
  first.SetZOLMNodeAddr(from);
  second.SetZOLMNodeAddr(to);
  link = CZOLMLink(first, second, CYMGetBE32(pdu->cost));
}

// Without a zone or a node database there is nothing to check against, and the link is let
// through.
bool CZOLMClusterManager::MayKeepLink(const CZOLMLink& link) {
  // A link between nodes this node does not hold is neither kept nor passed
  // on: the link table stays bounded by the node table.
  if (!m_zone || !m_zone->m_nodeDB || m_zone->m_nodeDB->MayHoldLink(link)) return true;
  ++m_counters.refused;
  return false;
}

void CZOLMClusterManager::OnAddLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  const unsigned long length = CYMGetBE16(data + 2);
  if (Visited(data, length) || !MayApply(channel, "a link add")) return;
  CZOLMLink link;
  ReadLink(pdu, link);
  // A refused link ends here, before it is applied, forwarded or shown to the endpoints.
  if (!MayKeepLink(link)) return;
  if (m_zone && m_zone->m_linkManager) m_zone->m_linkManager->AddLink(link, false);
  ++m_counters.applied;
  Forward(kFloodLink, data, length, channel);
  if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendAddLinkToAllEP(link);
}

void CZOLMClusterManager::OnUpdateLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  const unsigned long length = CYMGetBE16(data + 2);
  if (Visited(data, length) || !MayApply(channel, "a link update")) return;
  CZOLMLink link;
  ReadLink(pdu, link);
  if (!MayKeepLink(link)) return;
  // A link belongs to this node if either of its ends is this node, so both directions of a
  // connection are covered.
  const bool self = IsThisNode(link.m_first.GetZOLMNodeAddr()) || IsThisNode(link.m_second.GetZOLMNodeAddr());
  if (self) {
    // This node's own links change only with its own channels.
    ++m_counters.self;
  } else {
    if (m_zone && m_zone->m_linkManager) m_zone->m_linkManager->UpdateLink(link, false);
    ++m_counters.applied;
  }
  Forward(kFloodLink, data, length, channel);
  // The endpoints hear of the change only if it was applied, so their view stays in step with the
  // link table.
  if (!self && m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendUpdateLinkToAllEP(link);
}

// Takes a link away. MayKeepLink is not asked, since a removal cannot make the table grow, and a
// link whose nodes have already gone must still be removable.
void CZOLMClusterManager::OnRemoveLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) {
  const char* data = reinterpret_cast<const char*>(pdu);
  const unsigned long length = CYMGetBE16(data + 2);
  if (Visited(data, length) || !MayApply(channel, "a link remove")) return;
  CZOLMLink link;
  ReadLink(pdu, link);
  const bool self = IsThisNode(link.m_first.GetZOLMNodeAddr()) || IsThisNode(link.m_second.GetZOLMNodeAddr());
  if (self) {
    ++m_counters.self;
  } else {
    if (m_zone && m_zone->m_linkManager) m_zone->m_linkManager->RemoveLink(link, false);
    ++m_counters.applied;
  }
  Forward(kFloodLink, data, length, channel);
  if (!self && m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendRemoveLinkToAllEP(link);
}

// Takes in an application announced by a peer. Unlike the node and link handlers, it gets the
// length from its caller and does not read it from the header.
void CZOLMClusterManager::OnPeerAddApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) {
  const char* data = reinterpret_cast<const char*>(pdu);
  if (Visited(data, length)) {
    osal_printf("is my node ,don't handle it\n");
    return;
  }
  if (!MayApply(channel, "an application add")) return;
  CZOLMApp app;
  app.FromPdu(pdu);
  if (m_service) m_service->GetGlobalAppManager().AddApp(app, false);
  if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendAddAppToAllEP(app);
  ++m_counters.applied;
  Forward(kFloodApp, data, length, channel);
}

void CZOLMClusterManager::OnPeerUpdateApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) {
  ChangePeerApp(channel, pdu, length, false);
}

void CZOLMClusterManager::OnPeerRemoveApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) {
  ChangePeerApp(channel, pdu, length, true);
}

// Common body of update and remove, which have the same checks and the same forwarding. The flag
// picks the table operation, the message to the endpoints and the text of the trace.
void CZOLMClusterManager::ChangePeerApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length,
                                        bool remove) {
  const char* data = reinterpret_cast<const char*>(pdu);
  if (Visited(data, length)) {
    osal_printf("is my node ,don't handle it\n");
    return;
  }
  if (!MayApply(channel, remove ? "an application remove" : "an application update")) return;
  CZOLMApp app;
  app.FromPdu(pdu);
  // A change to one of this node's applications is counted but not applied; it is still forwarded
  // below.
  if (IsThisNode(app.GetZOLMNodeAddr())) {
    // This node's applications change only through its own processes.
    ++m_counters.self;
  } else {
    if (remove) {
      if (m_service) m_service->GetGlobalAppManager().RemoveApp(app, false);
      if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendRemoveAppToAllEP(app);
    } else {
      if (m_service) m_service->GetGlobalAppManager().UpdateApp(app, false);
      if (m_zone && m_zone->GetAppServer()) m_zone->GetAppServer()->SendUpdateAppToAllEP(app);
    }
    ++m_counters.applied;
  }
  Forward(kFloodApp, data, length, channel);
}

// Sends an application PDU unchanged to the running channels other than its source. Nothing is
// added to its visited list here; that is done in Forward.
void CZOLMClusterManager::SendPeerAddApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) {
  for (auto& entry : m_channels) {
    if (entry.second != source && IsRunning(entry.second)) {
      entry.second->SendPacket(reinterpret_cast<const char*>(pdu), length);
    }
  }
}
// The bytes go out as they are, so the remove and update calls can share the add's loop: the kind
// of change is in the PDU and not in the call.
void CZOLMClusterManager::SendPeerRemoveApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) {
  SendPeerAddApp(source, pdu, length);
}
void CZOLMClusterManager::SendPeerUpdateApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) {
  SendPeerAddApp(source, pdu, length);
}

// ------------------------------------------------------------ packets

void CZOLMClusterManager::OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* channel) {
  // Packets go to the zone's packet handler, which decides what becomes of them. Without a zone or
  // a handler they are dropped silently.
  CZOLMPacketHandler* handler = m_zone ? m_zone->m_packetHandler : nullptr;
  if (!handler) return;
  // The const is cast away because the handler takes the packet by non-const reference.
  handler->InCommingPacketProcess(*reinterpret_cast<utils::ZOLMPacketPDU*>(const_cast<char*>(pdu)), length, channel);
}

void CZOLMClusterManager::OnPeerSendPacketToPeer(const char* pdu, unsigned long length) {
  // The jno read below occupies bytes 44 and 45, so a packet needs at least 46 bytes. A shorter
  // one is dropped before the read.
  if (length < 46) return;
  const uint16_t jno = CYMGetBE16(pdu + 44);
  // The value 0xFFFF is not looked up as an endpoint, and the packet goes no further.
  if (jno == 0xFFFF) return;
  CZOLMAppServer* servers = m_zone ? m_zone->GetAppServer() : nullptr;
  CZOLMServerEndpoint* endpoint = servers ? servers->GetEPByJno(jno) : nullptr;
  // The endpoint receives the packet whole, header included. With no endpoint under that jno it is
  // dropped without an answer to the sender.
  if (endpoint) endpoint->SendPdu(pdu, length);
}

// Enters an application from the short notify form. There is no visited-list check and no
// forwarding: the notify has effect on this node alone, and the address is put together from the
// few fields it carries.
void CZOLMClusterManager::OnPeerRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) {
  if (!MayApply(channel, "a register notify")) return;
  utils::CZOLMAddress address;
  const uint16_t jno = CYMGetBE16(pdu->jno);
  address.SetJno(jno);
  // The single jno of the PDU sets both the jno and the tno of the address.
  address.SetTno(jno);
  address.SetServiceNo(CYMGetBE16(pdu->serviceno));
  address.SetClusterId(CYMGetBE32(pdu->clusterid));
  address.SetDataCenterId(CYMGetBE32(pdu->datacenterid));
  address.SetNodeId(CYMGetBE32(pdu->nodeid));
  // The notify has no field for the P2P capability or the public flag, so both are set to 1.
  address.SetP2PCap(1);
  address.SetPublic(1);
  CZOLMApp app(address);
  if (m_service) m_service->GetGlobalAppManager().AddApp(app, false);
}

}  // namespace zolmservice
}  // namespace zolm
