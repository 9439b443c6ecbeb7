/*
 * Keeps the named servers of one zone and the table from jno to attached endpoint, and carries
 * changes to the attached processes. A server is built by CreateServer with an id from the pool,
 * entered with AddServer, and from then on is the set's to destroy unless it is removed first.
 * Node, link and app changes go through the servers, which pass them to their endpoints, while
 * SendToAllLib goes through the jno table instead. That table exists only after Init; without it a
 * lookup by jno gives null. CleanUp ends the servers first and the table last.
 */
#include "zolmservice/hosting/ZOLMAppServer.h"

#include <new>
#include <vector>

#include "ZOLMConfig.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMCarrierServers.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// ------------------------------------------------------------ sessions

int CZOLMAppSessionManager::AddJno2EPB(uint16_t jno, CZOLMServerEndpoint* endpoint) {
  // A second endpoint with the same jno never replaces the first, because emplace leaves a present
  // key alone.
  return m_endpoints.emplace(jno, endpoint).second ? CYM_OK : CYM_ERROR_FOUND;
}

int CZOLMAppSessionManager::RemoveJno2EPB(uint16_t jno) {
  // Goes by the number alone and does not look at the endpoint, so only the endpoint whose add
  // succeeded may call this; one that got CYM_ERROR_FOUND would take out the entry of the other.
  return m_endpoints.erase(jno) ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
}

CZOLMServerEndpoint* CZOLMAppSessionManager::GetEPByJno(uint16_t jno) const {
  auto it = m_endpoints.find(jno);
  return it == m_endpoints.end() ? nullptr : it->second;
}

int CZOLMAppSessionManager::SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length) {
  // Runs over the live table, so a send must not add or remove a jno meanwhile. Results of single
  // sends are dropped, and a null entry, which AddJno2EPB does not refuse, is passed over.
  for (const auto& entry : m_endpoints) {
    if (entry.second) entry.second->SendZOLMMessage(type, argument, data, length);
  }
  return CYM_OK;
}

// ------------------------------------------------------------ set

CZOLMAppServer::CZOLMAppServer(CZOLMService* service, CZOLMNodeZone* zone)
    : m_service(service), m_zone(zone), m_ids(kFirstObjectId, kLastObjectId) {}

CZOLMAppServer::~CZOLMAppServer() { CleanUp(); }

int CZOLMAppServer::Init() {
  // A repeated call keeps the manager that is there, and with it the jnos already entered.
  if (!m_sessions) m_sessions.reset(new (std::nothrow) CZOLMAppSessionManager(this));
  return m_sessions ? CYM_OK : CYM_ERROR_FAILURE;
}

CZOLMServer* CZOLMAppServer::CreateServer(int type) {
  // The id is taken first because the constructors need it. Valid ids start at 1, so 0 can mean
  // that all 64 are in use.
  const uint32_t id = m_ids.Allocate();
  if (id == 0) return nullptr;
  CZOLMServer* server = nullptr;
  switch (type) {
    case ZOLM_APPSERVER_TCP:
      server = new (std::nothrow) CZOLMTCPServer(m_service, m_zone, id);
      break;
    case ZOLM_APPSERVER_UDP:
      server = new (std::nothrow) CZOLMUDPAppServer(m_service, m_zone, id);
      break;
    case ZOLM_APPSERVER_IPC:
      server = new (std::nothrow) CZOLMQpipeServer(m_service, m_zone, id);
      break;
    case ZOLM_APPSERVER_SHMIPC:
      server = new (std::nothrow) CZOLMShmIPCServer(m_service, m_zone, id);
      break;
    default:
      break;
  }
  if (!server) {
    // Reached for a kind without a server as well as for a failed allocation. The id goes back
    // here, or each such call would use up one of the 64 for good.
    m_ids.Free(id);
    return nullptr;
  }
  // Without a ZOLM instance there is no configuration to read, and the server keeps the time-out
  // it was constructed with.
  if (CZOLM* zolm = ZOLMInstance()) server->SetRegisterTimeoutMs(ZOLMGetRegisterTimeoutMs(zolm->GetServiceConfig()));
  return server;
}

CZOLMServer* CZOLMAppServer::CreateServer(const CYMString& typeName) {
  return CreateServer(CZOLMConfig::StringToZOLMAppServerType(typeName));
}

CZOLMServer* CZOLMAppServer::CreateShmIPCServer() { return CreateServer(ZOLM_APPSERVER_SHMIPC); }

int CZOLMAppServer::AddServer(const CYMString& name, CZOLMServer* server) {
  if (!server) return CYM_ERROR_FAILURE;
  // On failure the server stays with the caller, who has to release it, with DestroyServer so that
  // its id returns too. The same server may be entered under several names.
  return m_servers.emplace(name, server).second ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMAppServer::RemoveServer(CZOLMServer* server) {
  bool found = false;
  // Does not stop at the first match, since a server can stand under more than one name; erase
  // returns the next valid iterator, so the loop steps on only when nothing was erased.
  for (auto it = m_servers.begin(); it != m_servers.end();) {
    if (it->second == server) {
      it = m_servers.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMAppServer::RemoveServer(const CYMString& name) {
  // Drops this one name only. The server lives on, still reachable under its other names, and if
  // there are none the caller must hold a pointer to it in order to destroy it.
  return m_servers.erase(name) ? CYM_OK : CYM_ERROR_FAILURE;
}

void CZOLMAppServer::DestroyServer(CZOLMServer* server) {
  if (!server) return;
  // The id is read from the server, so this has to come before the delete. The server must be out
  // of the map by now, or the fan-outs would use a dangling pointer.
  m_ids.Free(static_cast<uint32_t>(server->GetObjectId()));
  delete server;
}

CZOLMServer* CZOLMAppServer::GetAppServer(const CYMString& name) const {
  auto it = m_servers.find(name);
  return it == m_servers.end() ? nullptr : it->second;
}

CZOLMServer* CZOLMAppServer::GetAppServer(uint32_t objectId) const {
  // The map is keyed by name, so an id needs a scan; the pool keeps the number of live servers at
  // 64 or fewer.
  for (const auto& entry : m_servers) {
    if (entry.second->GetObjectId() == objectId) return entry.second;
  }
  return nullptr;
}

int CZOLMAppServer::DestroyAppServer(uint64_t objectId) {
  CZOLMServer* server = GetAppServer(static_cast<uint32_t>(objectId));
  // The lookup uses only the low 32 bits, so the full id is compared again: 4294967299 is cut to 3
  // and may find server 3, but 3 differs from 4294967299 and the call fails instead of destroying
  // the wrong server.
  if (!server || server->GetObjectId() != objectId) return CYM_ERROR_FAILURE;
  RemoveServer(server);
  DestroyServer(server);
  return CYM_OK;
}

void CZOLMAppServer::CleanUp() {
  // The servers go first, while the session table still exists, because endpoints take their jno
  // out of it as they are destroyed. A second call, such as the one from the destructor, finds an
  // empty map and no manager and does nothing.
  ShutdownAllAppServer();
  if (m_sessions) {
    m_sessions->Clear();
    m_sessions.reset();
  }
}

void CZOLMAppServer::ShutdownAllAppServer() {
  // Begins anew at begin() each round instead of keeping an iterator, since RemoveServer can erase
  // several entries at once.
  while (!m_servers.empty()) {
    CZOLMServer* server = m_servers.begin()->second;
    // Taken out under all its names before its endpoints are closed, so a fan-out that the closing
    // sets off no longer reaches this server, though it still reaches those left in the map.
    RemoveServer(server);
    server->CleanUpEP();
    DestroyServer(server);
  }
}

// ------------------------------------------------------------ fan-out

namespace {

// The servers in map order: a fan-out never runs over the map itself.
std::vector<CZOLMServer*> Servers(const std::unordered_map<CYMString, CZOLMServer*, CYMStringHash>& map) {
  // With this copy a send may add or remove map entries without breaking the caller's loop. It
  // holds bare pointers, so no server may be destroyed while the loop runs, and one entered under
  // two names is called twice.
  std::vector<CZOLMServer*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.second);
  return out;
}

}  // namespace

int CZOLMAppServer::SendPduToEndPonitsNoThis(const char* message, size_t length, const CZOLMServerEndpoint* except) {
  // The set does not know which server holds `except`, so each one gets it and does its own
  // skipping. What the servers return is not passed on.
  for (CZOLMServer* s : Servers(m_servers)) s->SendPduToEndPonitsNoThis(message, length, except);
  return CYM_OK;
}
void CZOLMAppServer::SendAddNodeToAllEP(const CZOLMNode& node) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendAddNodeToAllEP(node);
}
void CZOLMAppServer::SendUpdateNodeToAllEP(const CZOLMNode& node) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendUpdateNodeToAllEP(node);
}
void CZOLMAppServer::SendRemoveNodeToAllEP(const CZOLMNode& node) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendRemoveNodeToAllEP(node);
}
int CZOLMAppServer::SendAddLinkToAllEP(const CZOLMLink& link) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendAddLinkToAllEP(link);
  return CYM_OK;
}
int CZOLMAppServer::SendUpdateLinkToAllEP(const CZOLMLink& link) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendUpdateLinkToAllEP(link);
  return CYM_OK;
}
int CZOLMAppServer::SendRemoveLinkToAllEP(const CZOLMLink& link) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendRemoveLinkToAllEP(link);
  return CYM_OK;
}
void CZOLMAppServer::SendAddAppToAllEP(const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendAddAppToAllEP(app);
}
void CZOLMAppServer::SendUpdateAppToAllEP(const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendUpdateAppToAllEP(app);
}
void CZOLMAppServer::SendRemoveAppToAllEP(const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendRemoveAppToAllEP(app);
}
void CZOLMAppServer::SendAddAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendAddAppToOther(except, app);
}
void CZOLMAppServer::SendUpdateAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendUpdateAppToOther(except, app);
}
void CZOLMAppServer::SendRemoveAppToOther(CZOLMServerEndpoint* except, const CZOLMApp& app) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendRemoveAppToOther(except, app);
}
void CZOLMAppServer::SendUpdateLocalNodeInfo(const CZOLMNode& node) {
  for (CZOLMServer* s : Servers(m_servers)) s->SendUpdateLocalNodeInfo(node);
}

int CZOLMAppServer::SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length) {
  // Before Init or after CleanUp there is nobody to send to, and that still counts as CYM_OK.
  if (m_sessions) m_sessions->SendToAllLib(type, argument, data, length);
  return CYM_OK;
}

CZOLMServerEndpoint* CZOLMAppServer::GetEPByJno(uint16_t jno) const {
  return m_sessions ? m_sessions->GetEPByJno(jno) : nullptr;
}

void CZOLMAppServer::GetAllServer(std::list<CZOLMServer*>& out) const {
  // Appends and does not clear `out`; the pointers stay owned by the set.
  for (const auto& entry : m_servers) out.push_back(entry.second);
}
void CZOLMAppServer::GetServerList(std::list<CZOLMServer*>& out) const { GetAllServer(out); }
void CZOLMAppServer::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const {
  for (const auto& entry : m_servers) entry.second->GetAllEndpointList(out);
}
void CZOLMAppServer::GetPIDList(std::list<int>& out) const {
  for (const auto& entry : m_servers) entry.second->GetPIDList(out);
}
void CZOLMAppServer::RegisterApps() {
  for (CZOLMServer* s : Servers(m_servers)) s->RegisterApps();
}
void CZOLMAppServer::BootEnd() {
  for (CZOLMServer* s : Servers(m_servers)) s->BootEnd();
}
void CZOLMAppServer::ShutdownAllAppChannel() {
  for (CZOLMServer* s : Servers(m_servers)) s->ShutdownAllAppChannel();
}
void CZOLMAppServer::ShutdownAllProcess() {
  for (CZOLMServer* s : Servers(m_servers)) s->ShutdownAllProcess();
}
bool CZOLMAppServer::IsAllShutdown() const {
  // One server that is not yet shut down settles the answer, so the rest are not asked.
  for (const auto& entry : m_servers) {
    if (!entry.second->IsAllShutdown()) return false;
  }
  return true;
}

}  // namespace zolmservice
}  // namespace zolm
