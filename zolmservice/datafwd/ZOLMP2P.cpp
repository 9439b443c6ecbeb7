/*
 * Sets up and keeps direct sessions between pairs of nodes. A try, found or made by TryToFindout
 * and started by DetectBestRoute, has both nodes punch towards each other's public data address,
 * again on a timer until its rounds run out. Prober requests and responses pass through TakeProbe,
 * which turns an accepted one into a session; adding that session ends the try of the same
 * direction. A session then sends data through its data server, each send renewing its idle time.
 * The manager owns sessions and tries alike, so pointers it hands out last only until the entry is
 * removed or expires.
 */
#include "zolmservice/datafwd/ZOLMP2P.h"

#include <cstring>

#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

// Both records are laid over raw packet bytes by cast and copied by sizeof in HandleProberRequest,
// so their sizes are part of the packet layout: a changed size would shift or overlap the prober
// fields.
static_assert(sizeof(zolm::utils::ZOLMNodeLocation) == 40, "node location");
static_assert(sizeof(zolm::utils::ZOLMInetAddrCommon) == 20, "inet record");

namespace zolm {
namespace zolmservice {

using utils::CZOLMNodeAddress;
using utils::ZOLMInetAddrCommon;
using utils::ZOLMNodeLocation;

namespace {

// Does no bounds check: the caller guarantees that a whole 40-byte location record lies at the
// offset.
CZOLMNodeAddress LocationAt(const char* pdu, size_t offset) {
  CZOLMNodeAddress node;
  node.FromPdu(reinterpret_cast<const ZOLMNodeLocation*>(pdu + offset));
  return node;
}

CYMInetAddr InetAt(const char* pdu, size_t offset) {
  CYMInetAddr address;
  utils::pdu_to_inetaddr(reinterpret_cast<const ZOLMInetAddrCommon*>(pdu + offset), address);
  return address;
}

void PutLocation(char* pdu, size_t offset, const CZOLMNodeAddress& node) {
  node.ToPdu(reinterpret_cast<ZOLMNodeLocation*>(pdu + offset));
}

void PutInet(char* pdu, size_t offset, const CYMInetAddr& address) {
  utils::inetaddr_to_pdu(address, reinterpret_cast<ZOLMInetAddrCommon*>(pdu + offset));
}

CZOLMNodeDB* NodeDBOf(CZOLMService* service) { return service ? service->GetNodeDB() : nullptr; }

}  // namespace

ZOLMP2PSessionKey::ZOLMP2PSessionKey(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to)
    : fromCluster(from.GetClusterId()),
      fromDatacenter(from.GetDataCenterId()),
      fromNode(from.GetNodeId()),
      toCluster(to.GetClusterId()),
      toDatacenter(to.GetDataCenterId()),
      toNode(to.GetNodeId()) {}

// Mixes the six words one after another, so the order counts and a pair of nodes is hashed by
// direction: from-to and to-from are separate keys with separate entries.
size_t ZOLMP2PSessionKeyHash::operator()(const ZOLMP2PSessionKey& k) const {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t word : {k.fromCluster, k.fromDatacenter, k.fromNode, k.toCluster, k.toDatacenter, k.toNode}) {
    h = (h ^ word) * 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// ------------------------------------------------------------ session

CZOLMP2PSession::CZOLMP2PSession(CZOLMDataServer* server, const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                 const CYMInetAddr& peer)
    : m_server(server), m_from(from), m_to(to), m_peer(peer) {}

// The idle time is renewed before the send and whatever its result, so an attempt counts as use. A
// session not yet added to a manager has no clock and just sends.
int CZOLMP2PSession::TransportPacket(const char* data, unsigned long length) {
  if (!m_server) return CYM_ERROR_FAILURE;
  if (m_manager) Touch(m_manager->Now());
  return m_server->SendData(data, length, m_peer);
}

void CZOLMP2PSession::CmdPrintf(const ZOLMLinePrinter& print) const {
  ZOLMCmdPrintf(print, " from:%s   to:%s  peer:%s:%d", m_from.ToString().c_str(), m_to.ToString().c_str(),
                m_peer.GetIpDisplayName().c_str(), static_cast<int>(m_peer.GetPort()));
}

// ------------------------------------------------------------ try

CZOLMP2PSessionTry::CZOLMP2PSessionTry(CZOLMP2PSessionManager* manager, const CZOLMNodeAddress& from,
                                       const CZOLMNodeAddress& to)
    : m_manager(manager), m_from(from), m_to(to) {}

// Needs both nodes in the node DB; if either is absent nothing is sent and the result is false.
// The addresses cross over: b is told to punch a's address and a to punch b's, so that both sides
// open a path.
bool CZOLMP2PSessionTry::Punch() {
  CZOLMNodeDB* nodeDB = NodeDBOf(m_manager ? m_manager->GetService() : nullptr);
  CZOLMNodeItem* a = nodeDB ? nodeDB->GetNodeItem(m_from) : nullptr;
  CZOLMNodeItem* b = nodeDB ? nodeDB->GetNodeItem(m_to) : nullptr;
  if (!a || !b) return false;
  const CYMInetAddr aAddr = a->GetPublicDataAddress();
  const CYMInetAddr bAddr = b->GetPublicDataAddress();
  b->PunchIt(m_dataService, aAddr);
  a->PunchIt(m_dataService, bAddr);
  ++m_punches;
  return true;
}

// Only the first successful call has an effect. When a node is still unknown, m_started stays
// false and no timer runs, so a later call can start the try again.
void CZOLMP2PSessionTry::DetectBestRoute(CZOLMDataService* dataService) {
  if (m_started) return;
  // Must be set before Punch, which hands it to both node items.
  m_dataService = dataService;
  if (!Punch()) return;
  StarTimer(kRoundSeconds);
  m_started = true;
}

int CZOLMP2PSessionTry::StarTimer(int seconds) { return m_timer.Schedule(this, CYMTimeValue(seconds, 0)); }

// The punch made by DetectBestRoute is not counted in m_round, so kRounds further punches follow
// it. The tick after those gives up and removes the try. A failed punch uses up a round as well.
void CZOLMP2PSessionTry::OnTimer(CYMTimerWrapperID*) {
  if (m_round >= kRounds) {
    StopTimer();
    // Destroys this try.
    if (m_manager) m_manager->RemoveP2PSessionTry(this);
    // The object is gone once the manager has removed it, so no member may be touched past this
    // point.
    return;
  }
  ++m_round;
  Punch();
}

// ------------------------------------------------------------ manager

CZOLMP2PSessionManager::CZOLMP2PSessionManager(CZOLMService* service)
    : m_service(service), m_clock(&CZOLMNodeDB::GetCurrentTimeMs) {
  m_sessions.max_load_factor(1.0f);
  m_tries.max_load_factor(1.0f);
}

CZOLMP2PSessionManager::~CZOLMP2PSessionManager() {
  m_tries.clear();
  m_sessions.clear();
}

void CZOLMP2PSessionManager::SetClock(std::function<long long()> clock) {
  // An empty function selects the node DB's clock, which keeps m_clock callable.
  m_clock = clock ? std::move(clock) : std::function<long long()>(&CZOLMNodeDB::GetCurrentTimeMs);
}

// Looks up one direction only and drops the session if it has been idle for longer than m_idleMs.
// With a limit of 5000, a session last used at 1000 is still returned at 6000 and erased at 6001.
// A lookup does not renew the idle time.
CZOLMP2PSession* CZOLMP2PSessionManager::FindP2PSession(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to) {
  auto it = m_sessions.find(ZOLMP2PSessionKey(from, to));
  if (it == m_sessions.end()) return nullptr;
  if (Now() - it->second->GetLastUsed() > m_idleMs) {
    CYM_TRACE(1, "CZOLMP2PSessionManager, the session from " << from.ToString() << " to " << to.ToString()
                                                             << " was idle too long and expires");
    m_sessions.erase(it);
    return nullptr;
  }
  return it->second.get();
}

int CZOLMP2PSessionManager::FindTrySession(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                           CZOLMP2PSessionTry*& out) {
  auto it = m_tries.find(ZOLMP2PSessionKey(from, to));
  if (it == m_tries.end()) return CYM_ERROR_FAILURE;
  out = it->second.get();
  return CYM_OK;
}

void CZOLMP2PSessionManager::Expire() {
  const long long now = Now();
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (now - it->second->GetLastUsed() > m_idleMs) {
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes ownership at once: on a duplicate key the passed session is deleted, so the caller must
// not use the pointer after a failure.
int CZOLMP2PSessionManager::AddP2PSession(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                          CZOLMP2PSession* session) {
  std::unique_ptr<CZOLMP2PSession> owned(session);
  if (!owned) return CYM_ERROR_INVALID_ARG;
  // Idle sessions go first, so that a stale one under the same key does not make the new one fail
  // as a duplicate.
  Expire();
  const ZOLMP2PSessionKey key(from, to);
  if (m_sessions.count(key)) return CYM_ERROR_FAILURE;
  owned->m_manager = this;
  owned->Touch(Now());
  m_sessions.emplace(key, std::move(owned));
  // The direction now has a session, so its try is destroyed here; pointers to it become invalid.
  m_tries.erase(key);
  CYM_TRACE(0, "CZOLMP2PSessionManager, a session from " << from.ToString() << " to " << to.ToString() << " via "
                                                         << session->GetPeer().ToString());
  return CYM_OK;
}

// Owns the item from the call on, and deletes it when the key already has a try.
int CZOLMP2PSessionManager::AddTrySession(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                          CZOLMP2PSessionTry* item) {
  std::unique_ptr<CZOLMP2PSessionTry> owned(item);
  if (!owned) return CYM_ERROR_INVALID_ARG;
  const ZOLMP2PSessionKey key(from, to);
  if (m_tries.count(key)) return CYM_ERROR_FAILURE;
  m_tries.emplace(key, std::move(owned));
  return CYM_OK;
}

// Returns the present try or a new one that has not started; punching begins only with
// DetectBestRoute.
int CZOLMP2PSessionManager::TryToFindout(const CZOLMNodeAddress& from, const CZOLMNodeAddress& to,
                                         CZOLMP2PSessionTry*& out) {
  if (FindTrySession(from, to, out) == CYM_OK) return CYM_OK;
  CZOLMP2PSessionTry* item = new (std::nothrow) CZOLMP2PSessionTry(this, from, to);
  if (!item) return CYM_ERROR_OUT_OF_MEMORY;
  // Cannot meet a duplicate, since the lookup above has just failed, so the item stays alive for
  // the caller.
  AddTrySession(from, to, item);
  out = item;
  return CYM_OK;
}

void CZOLMP2PSessionManager::RemoveP2PSessionTry(CZOLMP2PSessionTry* item) {
  if (!item) return;
  auto it = m_tries.find(ZOLMP2PSessionKey(item->GetFrom(), item->GetTo()));
  // The pointer comparison spares a different try that has taken the same key.
  if (it != m_tries.end() && it->second.get() == item) m_tries.erase(it);
}

void CZOLMP2PSessionManager::RemoveP2PSession(CZOLMP2PSession* session) {
  if (!session) return;
  auto it = m_sessions.find(ZOLMP2PSessionKey(session->GetFrom(), session->GetTo()));
  if (it != m_sessions.end() && it->second.get() == session) m_sessions.erase(it);
}

// Drops everything that has the node at either end, as sender or as receiver.
void CZOLMP2PSessionManager::RemoveNode(const CZOLMNodeAddress& node) {
  const uint32_t c = node.GetClusterId(), d = node.GetDataCenterId(), n = node.GetNodeId();
  auto involves = [&](const ZOLMP2PSessionKey& k) {
    return (k.fromCluster == c && k.fromDatacenter == d && k.fromNode == n) ||
           (k.toCluster == c && k.toDatacenter == d && k.toNode == n);
  };
  for (auto it = m_sessions.begin(); it != m_sessions.end();) it = involves(it->first) ? m_sessions.erase(it) : ++it;
  for (auto it = m_tries.begin(); it != m_tries.end();) it = involves(it->first) ? m_tries.erase(it) : ++it;
}

// Appends to the list without clearing it; the pointers stay owned by the manager.
void CZOLMP2PSessionManager::GetSessionList(std::list<CZOLMP2PSession*>& out) {
  Expire();
  for (const auto& entry : m_sessions) out.push_back(entry.second.get());
}

// ------------------------------------------------------------ prober

int CZOLMP2PProberHandler::SendProberRequest(CZOLMDataServer* server, const CYMInetAddr& to) {
  CZOLMNodeZone* zone = m_service ? m_service->GetNodeZone() : nullptr;
  if (!server || !zone) return CYM_ERROR_FAILURE;
  char pdu[kZOLMDataProberSize];
  memset(pdu, 0, sizeof(pdu));
  CYMPutBE16(pdu, ZOLM_DATA_PROBER_REQUEST);
  CYMPutBE16(pdu + 2, static_cast<uint16_t>(kZOLMDataProberSize));
  CZOLMNodeAddress here;
  zone->GetNodeAddress(here);
  PutLocation(pdu, kZOLMProberRemoteOffset, here);
  // The receiver records this node as remote and itself as local.
  CZOLMNodeAddress there;
  if (CZOLMNodeDB* nodeDB = NodeDBOf(m_service)) {
    nodeDB->DumpNodes([&](CZOLMNodeItem* item) {
      // The first node announcing the target address wins. If none does, the location is sent as
      // null.
      if (there.IsNull() && item->GetPublicDataAddress() == to) there = item->GetNodeAddr();
    });
  }
  PutLocation(pdu, kZOLMProberLocalOffset, there);
  PutInet(pdu, kZOLMProberClaimOffset, server->GetPublicAddr());
  PutInet(pdu, kZOLMProberTargetOffset, to);
  return server->SendData(pdu, sizeof(pdu), to);
}

// Accepts a probe only when the claimed address equals the real source, both named nodes are
// known, and the remote node's announced address is that source too. Otherwise it counts a refusal
// and makes no session.
void CZOLMP2PProberHandler::TakeProbe(CZOLMDataServer* server, const char* pdu, const CYMInetAddr& from) {
  const CYMInetAddr claimed = InetAt(pdu, kZOLMProberClaimOffset);
  const CZOLMNodeAddress remote = LocationAt(pdu, kZOLMProberRemoteOffset);
  const CZOLMNodeAddress local = LocationAt(pdu, kZOLMProberLocalOffset);
  CZOLMNodeDB* nodeDB = NodeDBOf(m_service);
  CZOLMNodeItem* remoteItem = nodeDB ? nodeDB->GetNodeItem(remote) : nullptr;
  CZOLMNodeItem* localItem = nodeDB ? nodeDB->GetNodeItem(local) : nullptr;
  const char* refusal = nullptr;
  if (!(claimed == from)) {
    refusal = "claims another address";
  } else if (!remoteItem || !localItem) {
    refusal = "names a node that is not known";
  } else if (!(remoteItem->GetPublicDataAddress() == from)) {
    refusal = "does not come from the node's announced address";
  }
  if (refusal) {
    ++m_refused;
    CYM_TRACE(1, "CZOLMP2PProberHandler, a probe from " << from.ToString() << " " << refusal << ": no session");
    return;
  }
  CZOLMP2PSessionManager& sessions = m_service->GetP2PService().GetSessionManager();
  // A live session is kept as it is, with its peer address and idle time unchanged.
  if (sessions.FindP2PSession(local, remote)) return;
  CZOLMP2PSession* session = new (std::nothrow) CZOLMP2PSession(server, local, remote, claimed);
  if (session) sessions.AddP2PSession(local, remote, session);
}

// The caller must pass a complete prober packet, as no length is checked here. The answer is sent
// even when TakeProbe refuses the request.
int CZOLMP2PProberHandler::HandleProberRequest(CZOLMDataServer* server, const char* request,
                                               const CYMInetAddr& from) {
  if (!server || !request || !m_service) return CYM_ERROR_FAILURE;
  TakeProbe(server, request, from);
  char response[kZOLMDataProberSize];
  memset(response, 0, sizeof(response));
  CYMPutBE16(response, ZOLM_DATA_PROBER_RESPONSE);
  CYMPutBE16(response + 2, static_cast<uint16_t>(kZOLMDataProberSize));
  // Swaps both pairs, so the answer reads from the responder's side. If A probes B, the request
  // has remote A, local B, claim A's address, target B's address; the answer has remote B, local
  // A, claim B's address, target A's address. A then finds the claim equal to the source if B
  // answers from the address A probed.
  memcpy(response + kZOLMProberRemoteOffset, request + kZOLMProberLocalOffset, sizeof(ZOLMNodeLocation));
  memcpy(response + kZOLMProberLocalOffset, request + kZOLMProberRemoteOffset, sizeof(ZOLMNodeLocation));
  memcpy(response + kZOLMProberClaimOffset, request + kZOLMProberTargetOffset, sizeof(ZOLMInetAddrCommon));
  memcpy(response + kZOLMProberTargetOffset, request + kZOLMProberClaimOffset, sizeof(ZOLMInetAddrCommon));
  return server->SendData(response, sizeof(response), from);
}

// Ends the exchange: the response is judged like a request but not answered, so two nodes do not
// keep replying to each other.
int CZOLMP2PProberHandler::HandleProberResponse(CZOLMDataServer* server, const char* response,
                                                const CYMInetAddr& from) {
  if (!server || !response || !m_service) return CYM_ERROR_FAILURE;
  TakeProbe(server, response, from);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
