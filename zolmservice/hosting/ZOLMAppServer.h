// The application servers of one node zone: the listeners (tcp, udp, ipc,
// shmipc) through which processes attach, numbered from a pool of object
// ids 1..64, the table of attached processes by jno, and the fan-out of
// every change to the attached process endpoints.
//
// Everything runs on the service's main thread; nothing is locked.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;
class CZOLMServer;
class CZOLMServerEndpoint;
class CZOLMLink;

class CZOLMAppServer;

// The attached processes by jno. Endpoints are not owned: one enters at
// its registration and leaves in its destructor.
class CZOLMAppSessionManager {
 public:
  explicit CZOLMAppSessionManager(CZOLMAppServer* owner) : m_owner(owner) {}
  // CYM_ERROR_FOUND when the jno is present (the entry stays), else CYM_OK.
  int AddJno2EPB(uint16_t jno, CZOLMServerEndpoint* endpoint);
  // CYM_ERROR_NAME_NOT_FOUND when absent, else CYM_OK.
  int RemoveJno2EPB(uint16_t jno);
  CZOLMServerEndpoint* GetEPByJno(uint16_t jno) const;
  // One service message to every entry; CYM_OK.
  int SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length);
  void Clear() { m_endpoints.clear(); }
  size_t GetSize() const { return m_endpoints.size(); }

 private:
  CZOLMAppServer* m_owner;
  std::unordered_map<uint16_t, CZOLMServerEndpoint*> m_endpoints;
};

class CZOLMAppServer {
 public:
  enum : uint32_t { kFirstObjectId = 1, kLastObjectId = 64 };

  CZOLMAppServer(CZOLMService* service, CZOLMNodeZone* zone);
  virtual ~CZOLMAppServer();
  CZOLMAppServer(const CZOLMAppServer&) = delete;
  CZOLMAppServer& operator=(const CZOLMAppServer&) = delete;

  // Creates the session manager: CYM_OK, or CYM_ERROR_FAILURE.
  int Init();
  // A new server of the kind (not listening, not added), or null when no
  // object id is free or the kind has no server ("shm" and unknown names).
  CZOLMServer* CreateServer(int type);
  CZOLMServer* CreateServer(const CYMString& typeName);
  CZOLMServer* CreateShmIPCServer();
  // CYM_ERROR_FAILURE when the name is taken or there is no server; else CYM_OK.
  int AddServer(const CYMString& name, CZOLMServer* server);
  // Removes every entry that holds the server (not destroyed); CYM_OK, or CYM_ERROR_FAILURE
  // when none did.
  int RemoveServer(CZOLMServer* server);
  int RemoveServer(const CYMString& name);
  // Returns the server's id to the pool and deletes it; the map is not
  // touched.
  void DestroyServer(CZOLMServer* server);
  CZOLMServer* GetAppServer(const CYMString& name) const;
  CZOLMServer* GetAppServer(uint32_t objectId) const;
  // Removes and releases the server with that object id: CYM_ERROR_FAILURE when none.
  int DestroyAppServer(uint64_t objectId);
  void CleanUp();

  // Fan-out to every attached endpoint (but `except`).
  void SendAddNodeToAllEP(const utils::CZOLMNode& node);
  void SendUpdateNodeToAllEP(const utils::CZOLMNode& node);
  void SendRemoveNodeToAllEP(const utils::CZOLMNode& node);
  int SendAddLinkToAllEP(const CZOLMLink& link);
  int SendUpdateLinkToAllEP(const CZOLMLink& link);
  int SendRemoveLinkToAllEP(const CZOLMLink& link);
  void SendAddAppToAllEP(const utils::CZOLMApp& app);
  void SendUpdateAppToAllEP(const utils::CZOLMApp& app);
  void SendRemoveAppToAllEP(const utils::CZOLMApp& app);
  void SendAddAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendRemoveAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateLocalNodeInfo(const utils::CZOLMNode& node);
  // One service message to every attached process; CYM_OK.
  int SendToAllLib(uint16_t type, uint32_t argument, char* data, unsigned long length);

  CZOLMServerEndpoint* GetEPByJno(uint16_t jno) const;
  void GetAllServer(std::list<CZOLMServer*>& out) const;
  void GetServerList(std::list<CZOLMServer*>& out) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;
  void GetPIDList(std::list<int>& out) const;
  void RegisterApps();
  void BootEnd();
  void ShutdownAllAppChannel();
  void ShutdownAllAppServer();
  void ShutdownAllProcess();
  // True when every server holds no endpoint but the service's own; true
  // for an empty set.
  bool IsAllShutdown() const;
  int SendPduToEndPonitsNoThis(const char* message, size_t length, const CZOLMServerEndpoint* except);

  CZOLMService* GetService() const { return m_service; }
  CZOLMNodeZone* GetZone() const { return m_zone; }
  CZOLMAppSessionManager* GetSessionManager() const { return m_sessions.get(); }
  size_t GetServerCount() const { return m_servers.size(); }

 private:
  CZOLMService* m_service;
  std::unordered_map<CYMString, CZOLMServer*, CYMStringHash> m_servers;
  CZOLMNodeZone* m_zone;
  CYMIDAllocator m_ids;
  std::unique_ptr<CZOLMAppSessionManager> m_sessions;
};

}  // namespace zolmservice
}  // namespace zolm
