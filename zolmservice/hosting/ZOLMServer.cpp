/*
 * Keeps the table of process endpoints attached through one local server and passes the service's
 * news to them. An endpoint enters through AddEndpoint, which opens its PPP side, takes a
 * reference and starts the registration timer; RemoveEndpoint or CleanUpEP takes it out, detaches
 * it and returns the reference. In between, fan-out methods walk the table and call the endpoint's
 * send methods, some for those ready for sync, some leaving one endpoint out. OnDisconnected only
 * posts a removal, and the set of live servers tells that event whether its server still exists.
 */
#include "zolmservice/hosting/ZOLMServer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "ZOLMMessage.h"
#include "osal/osal.h"
#include "zolmservice/hosting/ProcessManager.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// The live servers (main thread only): a posted endpoint removal checks
// that its server still exists. Never freed: servers may go during the
// process's exit, after function statics.
std::set<const CZOLMServer*>& LiveServers() {
  static auto* servers = new std::set<const CZOLMServer*>;
  return *servers;
}

// Writes 12 bytes at `at`, big-endian, in the order cluster, data center, node; the caller
// provides the room.
void PutLocation(uint8_t* at, const CZOLMNode& node) {
  CYMPutBE32(at, node.GetClusterId());
  CYMPutBE32(at + 4, node.GetDataCenterId());
  CYMPutBE32(at + 8, node.GetNodeId());
}

}  // namespace

// Falls back to 10000 when the setting is missing, empty, not wholly a number or above UINT32_MAX.
// Base 0 lets the text choose its radix: "0x10" gives 16 and "010" gives 8. A plain "0" is passed
// on as 0, which StartRegisterTimer takes as no time limit.
uint32_t ZOLMGetRegisterTimeoutMs(const CZOLMConfig& config) {
  ZOLMConfigMap map;
  config.GetConfigMap(map);
  auto it = map.find("RegisterTimeoutMs");
  if (it == map.end() || it->second.empty()) return 10000;
  char* end = nullptr;
  const unsigned long value = strtoul(it->second.c_str(), &end, 0);
  // strtoul stops at the first character it cannot use, so "5000ms" leaves `end` at the "m" and
  // counts as malformed instead of as 5000.
  if (!end || *end != '\0' || value > UINT32_MAX) return 10000;
  return static_cast<uint32_t>(value);
}

void ZOLMBuildLinkMessage(uint16_t type, const CZOLMLink& link, uint32_t clusterId, uint32_t datacenterId,
                          uint32_t nodeId, uint8_t out[kZOLMLinkMessageSize]) {
  // Callers hand in an uninitialised stack array and send all 136 bytes, so the gaps between the
  // fields must be cleared first. The fields written below end at byte 107; bytes 108 to 135 go
  // out as zeros.
  memset(out, 0, kZOLMLinkMessageSize);
  CYMPutBE16(out, type);
  CYMPutBE16(out + 2, kZOLMLinkMessageSize);
  // The two ends of the link sit 40 bytes apart, at 8 and 48, and PutLocation fills only the first
  // 12 bytes of each.
  PutLocation(out + 8, link.m_first);
  PutLocation(out + 48, link.m_second);
  CYMPutBE32(out + 88, link.m_cost);
  CYMPutBE32(out + 92, 1);
  CYMPutBE32(out + 96, clusterId);
  CYMPutBE32(out + 100, datacenterId);
  CYMPutBE32(out + 104, nodeId);
}

CZOLMServer::CZOLMServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId, ZOLMAppServerType kind)
    : m_appServers(zone ? zone->GetAppServer() : nullptr),
      m_kind(kind),
      m_service(service),
      m_zone(zone),
      m_objectId(objectId) {
  // The ids are copied, and the link messages are stamped from these copies. Without a zone they
  // stay 0 and m_appServers stays null.
  if (zone) {
    m_clusterId = zone->m_clusterid;
    m_datacenterId = zone->m_datacenterid;
    m_nodeId = zone->m_nodeid;
  }
  LiveServers().insert(this);
}

// The server leaves the live set first, so an endpoint destroyed by the release in CleanUpEP no
// longer calls DetachFromTables from its destructor; CleanUpEP has done that already. Endpoints
// kept alive by a posted removal outlast this object, which is why they have to be detached while
// it still exists.
CZOLMServer::~CZOLMServer() {
  LiveServers().erase(this);
  m_timer.Cancel();
  CleanUpEP();
}

// Compares the address only and never reads through it, so a pointer to a server already destroyed
// may be passed.
bool CZOLMServer::IsAlive(const CZOLMServer* server) { return LiveServers().count(server) != 0; }

void CZOLMServer::OnTimer(CYMTimerWrapperID* /*timer*/) {}

int CZOLMServer::StarTTimer(int milliseconds) {
  const long seconds = milliseconds > 0 ? milliseconds / 1000 : 3;
  return m_timer.Schedule(this, CYMTimeValue(seconds, 0), 0);
}

int CZOLMServer::StartListen(qmemipc::CYMShmIPCAddr& /*address*/) { return CYM_ERROR_FAILURE; }
int CZOLMServer::StopListen() { return CYM_ERROR_FAILURE; }
int CZOLMServer::StartListen(const CYMInetAddr& /*address*/) { return CYM_ERROR_FAILURE; }
int CZOLMServer::StartListen(CYMIPCAddr& /*address*/) { return CYM_ERROR_FAILURE; }
int CZOLMServer::Stop() { return CYM_ERROR_FAILURE; }
int CZOLMServer::Start() { return CYM_ERROR_FAILURE; }

CYMString CZOLMServer::GetListenAddrText() const {
  switch (m_kind) {
    case ZOLM_APPSERVER_IPC:
      return m_ipcAddr.ToString();
    case ZOLM_APPSERVER_SHMIPC:
      return m_shmipcAddr.ToString();
    default:
      return m_inetAddr.ToString();
  }
}

void CZOLMServer::OnPeerRegisterNotify(CZOLMPeerChannel* /*channel*/, const char* notify, size_t length) {
  for (const auto& entry : m_endpoints) entry.second->SendPdu(notify, length);
}

void CZOLMServer::OnPeerUnRegisterNotify(CZOLMPeerChannel* /*channel*/, const char* notify, size_t length) {
  for (const auto& entry : m_endpoints) entry.second->SendPdu(notify, length);
}

// ------------------------------------------------------------ table

int CZOLMServer::AddEndpoint(CZOLMServerEndpoint* endpoint) {
  if (!endpoint) return CYM_ERROR_FAILURE;
  // Tested before the insert below, while an empty table still means that no other endpoint is
  // attached. The mark decides the proxy field of the endpoint's register responses.
  if (m_endpoints.empty()) endpoint->SetIsFirst();
  endpoint->PPPLinkOpenServer(m_hostName);
  // An endpoint that finds itself under its own key is in the table already; the insert is
  // skipped, or a second reference would be taken that no removal gives back.
  const bool entered = !endpoint->GetTableKey().empty() && FindEndpoint(endpoint->GetTableKey()) == endpoint;
  if (!entered) {
    CYMString key = endpoint->GetPeerAddr().ToString();
    // A peer address that does not tell this connection from another one
    // (a local client that bound no address) gets a number of its own.
    while (m_endpoints.count(key)) key = endpoint->GetPeerAddr().ToString() + "#" + std::to_string(++m_keySerial);
    // Two clients whose address text is "A" become "A" and "A#1". The serial only grows, so after
    // "A#1" has left, the next clash becomes "A#2". The endpoint keeps its key because the address
    // text alone no longer leads to it.
    endpoint->SetTableKey(key);
    m_endpoints[key] = endpoint;
    // This reference belongs to the table entry; RemoveEndpoint or CleanUpEP releases it.
    endpoint->AddReference();
    endpoint->StartRegisterTimer(m_registerTimeoutMs);
  }
  osal_printf("[INFO] ");
  osal_printf("ZOLMServer::AddEndpoint listsize=%d, %d\n\n", static_cast<int>(m_endpoints.size()),
              endpoint->GetProcessPid());
  return CYM_OK;
}

int CZOLMServer::RemoveEndpoint(CZOLMServerEndpoint* endpoint) {
  if (!endpoint) return CYM_ERROR_FAILURE;
  // The entry must hold this very endpoint, so one that is not in the table cannot take out
  // another that uses the same key.
  if (FindEndpoint(endpoint->GetTableKey()) != endpoint) return CYM_ERROR_NAME_NOT_FOUND;
  return RemoveEndpoint(endpoint->GetTableKey());
}

int CZOLMServer::RemoveEndpoint(const CYMString& key) {
  auto it = m_endpoints.find(key);
  if (it == m_endpoints.end()) return CYM_ERROR_NAME_NOT_FOUND;
  CZOLMServerEndpoint* endpoint = it->second;
  // The pointer was copied out because erasing ends the iterator. The entry goes before
  // DetachFromTables runs, so lookups made from there no longer find the endpoint, and the release
  // comes last because it may destroy it.
  m_endpoints.erase(it);
  endpoint->DetachFromTables();
  endpoint->ReleaseReference();
  return CYM_OK;
}

int CZOLMServer::RemoveEndpoint(const CYMAddr& peer) { return RemoveEndpoint(peer.ToString()); }

// Finds the endpoint entered under the plain address text, not those whose key had a number added.
CZOLMServerEndpoint* CZOLMServer::FindEndpoint(const CYMAddr& peer) const { return FindEndpoint(peer.ToString()); }

CZOLMServerEndpoint* CZOLMServer::FindEndpoint(const CYMString& key) const {
  auto it = m_endpoints.find(key);
  return it == m_endpoints.end() ? nullptr : it->second;
}

// Appends to `out` without clearing it and takes no references, so the pointers hold only while
// the endpoints stay in the table.
void CZOLMServer::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  for (const auto& entry : m_endpoints) out.push_back(entry.second);
}

// Dynamic processes have no record and report an empty process name, so they are not found by the
// name they registered with. An empty `name` would match the first of them, which is why
// FindNodeEndpoint turns it away beforehand.
CZOLMServerEndpoint* CZOLMServer::GetEPByPName(const std::string& name) const {
  for (const auto& entry : m_endpoints) {
    if (std::string(entry.second->GetProcessName().c_str()) == name) return entry.second;
  }
  return nullptr;
}

void CZOLMServer::GetPIDList(std::list<int>& out) const {
  for (const auto& entry : m_endpoints) {
    const int pid = entry.second->GetProcessPid();
    // -1 stands for a process whose pid is not known, or is gone after a loss.
    if (pid != -1) out.push_back(pid);
  }
}

void CZOLMServer::CleanUpEP() {
  // The table is taken out first: closing may reach code that walks it.
  EndpointTable endpoints;
  // With the table swapped out, a second call finds nothing to do, as when the destructor follows
  // ShutdownAllAppChannel. All carriers are closed in one pass before the next pass releases
  // anything, so the table's references still hold every endpoint while its neighbours close.
  endpoints.swap(m_endpoints);
  for (auto& entry : endpoints) entry.second->Close(0);
  for (auto& entry : endpoints) {
    entry.second->DetachFromTables();
    entry.second->ReleaseReference();
  }
}

void CZOLMServer::OnDisconnected(CZOLMServerEndpoint* endpoint) {
  osal_printf("[INFO] ");
  osal_printf("ZOLMServer::OnDisconnected\n");
  if (endpoint->IsClientRegister()) {
    osal_printf("[INFO] ");
    osal_printf("ZOLMServer::OnDisconnected, nodeid=%d\n", static_cast<int>(m_nodeId));
    endpoint->DataSyncNotReady();
  } else {
    osal_printf("[INFO] ");
    osal_printf("ZOLMServer::OnDisconnected no register\n");
  }
  // Posts the removal instead of erasing here: the caller is a method of this same endpoint, and a
  // walk of the table may be under way.
  endpoint->RemoveClient();
}

int CZOLMServer::OnTransportUp(CZOLMServerEndpoint* endpoint) { return endpoint->GetOAMClient().Notify(); }

bool CZOLMServer::IsAllShutdown() const {
  if (m_endpoints.empty()) return true;
  // The service's own process may be attached too, and SendShutdownRequest never asks it to stop.
  // A single entry with the current pid therefore counts as everything being down; with two or
  // more entries some other process is still attached.
  if (m_endpoints.size() != 1) return false;
  return m_endpoints.begin()->second->GetProcessPid() == static_cast<int>(OSAL_GetCurProcessID());
}

void CZOLMServer::ShutdownAllProcess() {
  for (const auto& entry : m_endpoints) entry.second->SendShutdownRequest();
}

void CZOLMServer::RegisterApps() {
  for (const auto& entry : m_endpoints) entry.second->RegisterApps();
}

void CZOLMServer::BootEnd() {
  uint8_t message[kZOLMHeaderSize];
  // A bare header without a body; an endpoint that registers after the boot gets its notice from
  // BootEndSelf, with the process list as body.
  ZOLMWriteHeader(message, ZOLM_BOOT_END_NOTIFY, kZOLMHeaderSize, 0, 0);
  for (const auto& entry : m_endpoints) {
    entry.second->SendZOLMMsg(reinterpret_cast<const char*>(message), sizeof(message));
  }
}

void CZOLMServer::UpdateProcessToOther(const CYMString& json, CZOLMServerEndpoint* except) {
  // The message is built once and its one owned area handed to every
  // endpoint: a carrier that keeps bytes for later shares the area or copies
  // what it keeps, none writes to it, and the read position goes back to
  // the start after each send, whatever the send took.
  CYMMessageBlock* built = nullptr;
  if (ZOLMBuildMessage(ZOLM_UPDATE_PROCESS_NOTIFY, 0, json.data(), json.size(), built) != CYM_OK) return;
  std::unique_ptr<CYMMessageBlock> message(built);
  // Only processes whose registration was accepted hear of others: a
  // connection still logging in is told nothing.
  for (const auto& entry : m_endpoints) {
    if (entry.second == except || !entry.second->IsAccepted()) continue;
    entry.second->SendZOLMMsg(*message);
    message->RewindChained();
  }
}

void CZOLMServer::UpdateProcessToEp(CZOLMServerEndpoint* target) {
  if (!target) return;
  for (const auto& entry : m_endpoints) {
    // Dynamic processes have no record to describe and are left out; the target gets one message
    // for each other recorded process.
    if (entry.second != target && entry.second->GetProcess()) {
      target->UpdateProcessInfo(entry.second->GetProcess()->ToJsonString());
    }
  }
}

void CZOLMServer::SendPacketBroadcast(const char* /*message*/, size_t /*length*/) {
  // Passed to the zone's cluster managers, of which there are none yet.
}

int CZOLMServer::OnRcvPacketDirectFromController(CYMMessageBlock& block, uint32_t, uint32_t, const CYMString&,
                                                 uint32_t jno) {
  // The jno is looked up in the whole set of application servers, so the receiver may be attached
  // through another server than this one. A jno nobody holds drops the packet and still answers
  // CYM_OK.
  CZOLMServerEndpoint* endpoint = m_appServers ? m_appServers->GetEPByJno(static_cast<uint16_t>(jno)) : nullptr;
  if (!endpoint) return CYM_OK;
  const size_t length = block.GetChainedLength();
  // The block may be a chain of pieces, while SendPdu takes one contiguous run of bytes.
  std::vector<char> bytes(length);
  block.Read(bytes.data(), length, nullptr, false);
  return endpoint->SendPdu(bytes.data(), length);
}

int CZOLMServer::SendPduToEndPonitsNoThis(const char* message, size_t length, const CZOLMServerEndpoint* except) {
  for (const auto& entry : m_endpoints) {
    if (entry.second != except) entry.second->SendPdu(message, length);
  }
  return CYM_OK;
}

// ------------------------------------------------------------ fan-out

int CZOLMServer::SendAddNodeToAllEP(const CZOLMNode& node) {
  // Endpoints not ready for sync are passed over; a process receives the known peer nodes when it
  // reports its init in HandleProcessInitNotifyPdu. The result is CYM_OK whatever the single sends
  // returned, as in the other methods of this group.
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendAddNode(node);
  }
  return CYM_OK;
}

int CZOLMServer::SendUpdateNodeToAllEP(const CZOLMNode& node) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendUpdateNode(node);
  }
  return CYM_OK;
}

int CZOLMServer::SendRemoveNodeToAllEP(const CZOLMNode& node) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendRemoveNode(node);
  }
  return CYM_OK;
}

void CZOLMServer::SendUpdateLocalNodeInfo(const CZOLMNode& node) {
  // Unlike the node messages above, this goes to each endpoint without asking whether it is ready
  // for sync.
  for (const auto& entry : m_endpoints) entry.second->SendUpdateLocalNodeInfo(node);
}

int CZOLMServer::SendAddAppToAllEP(const CZOLMApp& app) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendAddAppToEP(app);
  }
  return CYM_OK;
}

int CZOLMServer::SendUpdateAppToAllEP(const CZOLMApp& app) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendUpdateAppToEP(app);
  }
  return CYM_OK;
}

int CZOLMServer::SendRemoveAppToAllEP(const CZOLMApp& app) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendRemoveAppToEP(app);
  }
  return CYM_OK;
}

void CZOLMServer::SendAddAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  // Leaves out only `except` and does not test readiness, and reaches this server's table alone.
  // The endpoint's SendAppToOther differs on both points: it walks all servers of the node and
  // skips endpoints that are not ready.
  for (const auto& entry : m_endpoints) {
    if (entry.second != except) entry.second->SendAddAppToEP(app);
  }
}

void CZOLMServer::SendUpdateAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  CYM_TRACE(1, "CZOLMServer::SendUpdateAppToOther, " << m_endpoints.size() << " endpoints");
  for (const auto& entry : m_endpoints) {
    if (entry.second != except) entry.second->SendUpdateAppToEP(app);
  }
}

void CZOLMServer::SendRemoveAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  CYM_TRACE(1, "CZOLMServer::SendRemoveAppToOther, " << m_endpoints.size() << " endpoints");
  for (const auto& entry : m_endpoints) {
    if (entry.second != except) entry.second->SendRemoveAppToEP(app);
  }
}

void CZOLMServer::SendToReady(const char* message, size_t length) {
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsChannelReadForSync()) entry.second->SendPdu(message, length);
  }
}

int CZOLMServer::SendAddLinkToAllEP(const CZOLMLink& link) {
  uint8_t message[kZOLMLinkMessageSize];
  // The message names this server's node as the announcer, next to the two ends held in the link.
  // It is built once on the stack, and each ready endpoint sends from the same bytes.
  ZOLMBuildLinkMessage(ZOLM_ADD_LINK, link, m_clusterId, m_datacenterId, m_nodeId, message);
  SendToReady(reinterpret_cast<const char*>(message), sizeof(message));
  return CYM_OK;
}

int CZOLMServer::SendUpdateLinkToAllEP(const CZOLMLink& link) {
  uint8_t message[kZOLMLinkMessageSize];
  ZOLMBuildLinkMessage(ZOLM_UPDATE_LINK, link, m_clusterId, m_datacenterId, m_nodeId, message);
  SendToReady(reinterpret_cast<const char*>(message), sizeof(message));
  return CYM_OK;
}

int CZOLMServer::SendRemoveLinkToAllEP(const CZOLMLink& link) {
  uint8_t message[kZOLMLinkMessageSize];
  ZOLMBuildLinkMessage(ZOLM_REMOVE_LINK, link, m_clusterId, m_datacenterId, m_nodeId, message);
  SendToReady(reinterpret_cast<const char*>(message), sizeof(message));
  return CYM_OK;
}

// An application of this node that comes, goes or changes is told to every
// peer channel of the zone that is ready for sync.
void CZOLMServer::SendAddAppToAllChannel(const CZOLMApp& app) {
  // Without a zone there are no channels to tell, and the call does nothing.
  if (m_zone) m_zone->ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendAddApp(app); });
}
void CZOLMServer::SendRemoveAppToAllChannel(const CZOLMApp& app) {
  if (m_zone) m_zone->ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendRemoveApp(app); });
}
void CZOLMServer::SendUpdateAppToAllChannel(const CZOLMApp& app) {
  if (m_zone) m_zone->ForEachChannel(nullptr, true, [&](CZOLMTransport* c) { c->SendUpdateApp(app); });
}

}  // namespace zolmservice
}  // namespace zolm
