// The application servers of one node zone: the listeners (tcp, udp, ipc,
// shmipc) through which processes attach, and the fan-out of every change
// to the attached process endpoints.
//
// No server kind is built yet: every creation answers null with a trace
// line, so the set stays empty and every fan-out, list and shutdown
// operation works on an empty set.
#pragma once

#include <cstdint>
#include <list>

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

class CZOLMAppServer {
 public:
  CZOLMAppServer(CZOLMService* service, CZOLMNodeZone* zone) : m_service(service), m_zone(zone) {}
  virtual ~CZOLMAppServer() = default;
  CZOLMAppServer(const CZOLMAppServer&) = delete;
  CZOLMAppServer& operator=(const CZOLMAppServer&) = delete;

  int Init() { return 0; }
  // A new server of the kind (not listening, not added), or null: server
  // kinds are not built yet.
  CZOLMServer* CreateServer(int type);
  CZOLMServer* CreateServer(const CYMString& typeName);
  CZOLMServer* CreateShmIPCServer();
  // 10001 when the name is taken or there is no server; else 0.
  int AddServer(const CYMString& name, CZOLMServer* server);
  int RemoveServer(const CYMString& name);
  void DestroyServer(CZOLMServer* server);
  CZOLMServer* GetAppServer(const CYMString& name) const;
  CZOLMServer* GetAppServer(uint32_t objectId) const;
  // Removes and releases the server with that object id: 10001 when none.
  int DestroyAppServer(uint64_t objectId);
  void CleanUp();

  // Fan-out to every attached endpoint (but `except`).
  void SendAddNodeToAllEP(const utils::CZOLMNode& node);
  void SendUpdateNodeToAllEP(const utils::CZOLMNode& node);
  void SendRemoveNodeToAllEP(const utils::CZOLMNode& node);
  void SendAddLinkToAllEP(const CZOLMLink& link);
  void SendUpdateLinkToAllEP(const CZOLMLink& link);
  void SendRemoveLinkToAllEP(const CZOLMLink& link);
  void SendAddAppToAllEP(const utils::CZOLMApp& app);
  void SendUpdateAppToAllEP(const utils::CZOLMApp& app);
  void SendRemoveAppToAllEP(const utils::CZOLMApp& app);
  void SendAddAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendRemoveAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateLocalNodeInfo(const utils::CZOLMNode& node);
  // One service message to every attached process; 0.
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
  bool IsAllShutdown() const { return true; }

  CZOLMService* GetService() const { return m_service; }
  CZOLMNodeZone* GetZone() const { return m_zone; }

 private:
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
};

}  // namespace zolmservice
}  // namespace zolm
