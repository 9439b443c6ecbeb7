// The base of the service's local application servers (ipc, shmipc, tcp,
// udp): the table of process endpoints attached through one server, the
// settings deployment gives it (PPP host name, echo interval and failures,
// keepalive), the fast-login switch, the listen address of each carrier
// kind, and the fan-out through which the service tells every process of
// the server about nodes, links, applications and process states.
//
// Everything runs on the service's main thread; the table has no lock. An
// endpoint never leaves the table inside a walk: endpoints post their
// removal as an event.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "ZOLMApp.h"
#include "ZOLMConfig.h"
#include "ZOLMNode.h"
#include "moxbase/moxbase.h"
#include "qmemipc/YMShmIPCAddr.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;
class CZOLMAppServer;
class CZOLMServerEndpoint;
class CZOLMLink;
class CZOLMPeerChannel;
struct ZOLMRegisterNotifyPDU;

// Size of the link message (185-187).
constexpr size_t kZOLMLinkMessageSize = 136;

// Writes the 136-byte link message of `type` for `link`, announced by the
// node (cluster, datacenter, node id) into `out`.
void ZOLMBuildLinkMessage(uint16_t type, const CZOLMLink& link, uint32_t clusterId, uint32_t datacenterId,
                          uint32_t nodeId, uint8_t out[kZOLMLinkMessageSize]);

// The "RegisterTimeoutMs" setting of [ZOLMService] (default 10000): how
// long a connection may take until its register request is accepted.
uint32_t ZOLMGetRegisterTimeoutMs(const utils::CZOLMConfig& config);

class CZOLMServer : public CYMTimerWrapperIDSink {
 public:
  CZOLMServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId, utils::ZOLMAppServerType kind);
  // Cancels the timer and cleans the endpoints up.
  ~CZOLMServer() override;
  CZOLMServer(const CZOLMServer&) = delete;
  CZOLMServer& operator=(const CZOLMServer&) = delete;

  void OnTimer(CYMTimerWrapperID* timer) override;

  // The carriers: listen on the address of their own kind. The base's
  // listen operations answer CYM_ERROR_FAILURE.
  virtual int Init(CYMIPCAddr& ipc, qmemipc::CYMShmIPCAddr& shmipc, CYMInetAddr& inet, const CYMString& text) = 0;
  virtual int UnInit() = 0;
  virtual int StartListen(qmemipc::CYMShmIPCAddr& address);
  virtual int StopListen();
  virtual int StartListen(const CYMInetAddr& address);
  virtual int StartListen(CYMIPCAddr& address);
  virtual int Stop();
  virtual int Start();
  virtual const qmemipc::CYMShmIPCAddr& GetShmListenAddr() const { return m_shmipcAddr; }
  virtual const CYMInetAddr& GetInetListenAddr() const { return m_inetAddr; }
  const CYMIPCAddr& GetIPCListenAddr() const { return m_ipcAddr; }
  // The text of the listen address of the server's kind (the name the set
  // keeps it under).
  CYMString GetListenAddrText() const;
  virtual void OnPeerRegisterNotify(CZOLMPeerChannel* channel, const char* notify, size_t length);
  virtual void OnPeerUnRegisterNotify(CZOLMPeerChannel* channel, const char* notify, size_t length);

  // Endpoint table. AddEndpoint enters the endpoint (taking one reference)
  // under the text of its peer address; when a different endpoint holds
  // that text already, the key adds a number of its own, so every
  // connection is entered. The same endpoint given twice is entered once.
  // Opens the endpoint's PPP server side and starts its registration
  // timer. CYM_OK; CYM_ERROR_FAILURE for a null endpoint.
  int AddEndpoint(CZOLMServerEndpoint* endpoint);
  // CYM_ERROR_NAME_NOT_FOUND when there is no such entry; CYM_ERROR_FAILURE for a null endpoint.
  int RemoveEndpoint(CZOLMServerEndpoint* endpoint);
  int RemoveEndpoint(const CYMString& key);
  int RemoveEndpoint(const CYMAddr& peer);
  CZOLMServerEndpoint* FindEndpoint(const CYMAddr& peer) const;
  CZOLMServerEndpoint* FindEndpoint(const CYMString& key) const;
  void GetAllEndpointList(std::list<CZOLMServerEndpoint*>& out) const;
  // `visit(endpoint)` for every endpoint, in table order, without copying
  // the table; `visit` must not change it.
  template <class Visit>
  void ForEachEndpoint(Visit&& visit) const {
    for (const auto& entry : m_endpoints) visit(entry.second);
  }
  size_t GetEndpointCount() const { return m_endpoints.size(); }
  CZOLMServerEndpoint* GetEPByPName(const std::string& name) const;
  void GetPIDList(std::list<int>& out) const;
  // Closes every endpoint's carrier, empties the table and releases them.
  void CleanUpEP();
  void ShutdownAllAppChannel() { CleanUpEP(); }
  // The second half of an endpoint's loss handling.
  void OnDisconnected(CZOLMServerEndpoint* endpoint);
  int OnTransportUp(CZOLMServerEndpoint* endpoint);
  void OnTransportDown(CZOLMServerEndpoint*) {}
  void OnConnected(CZOLMServerEndpoint*) {}
  void SendRaftStateNotify(uint32_t) {}
  void ShutdownStandloneProcess() {}
  void OnRcvRegisterResponseFromController() {}
  int EnableFastLogin() {
    m_fastLogin = true;
    return CYM_OK;
  }
  void SetFastLogin(bool on) { m_fastLogin = on; }
  bool IsFastLogin() const { return m_fastLogin; }
  int BindToNodeZone(CZOLMNodeZone* zone) {
    m_zone = zone;
    return CYM_OK;
  }
  bool IsAllShutdown() const;
  void ShutdownAllProcess();
  void RegisterApps();
  void BootEnd();
  void UpdateProcessToOther(const CYMString& json, CZOLMServerEndpoint* except);
  void UpdateProcessToEp(CZOLMServerEndpoint* target);
  // Passed to every cluster manager of the zone (there are none until the
  // cluster managers exist); never to local endpoints.
  void SendPacketBroadcast(const char* message, size_t length);
  int OnRcvPacketDirectFromController(CYMMessageBlock& block, uint32_t, uint32_t, const CYMString&, uint32_t jno);
  int SendPduToEndPonitsNoThis(const char* message, size_t length, const CZOLMServerEndpoint* except);

  // Fan-out.
  int SendAddNodeToAllEP(const utils::CZOLMNode& node);
  int SendUpdateNodeToAllEP(const utils::CZOLMNode& node);
  int SendRemoveNodeToAllEP(const utils::CZOLMNode& node);
  void SendUpdateLocalNodeInfo(const utils::CZOLMNode& node);
  int SendAddAppToAllEP(const utils::CZOLMApp& app);
  int SendUpdateAppToAllEP(const utils::CZOLMApp& app);
  int SendRemoveAppToAllEP(const utils::CZOLMApp& app);
  void SendAddAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendUpdateAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  void SendRemoveAppToOther(CZOLMServerEndpoint* except, const utils::CZOLMApp& app);
  int SendAddLinkToAllEP(const CZOLMLink& link);
  int SendUpdateLinkToAllEP(const CZOLMLink& link);
  int SendRemoveLinkToAllEP(const CZOLMLink& link);
  // Peer channels of the zone (none until they exist).
  void SendAddAppToAllChannel(const utils::CZOLMApp& app);
  void SendRemoveAppToAllChannel(const utils::CZOLMApp& app);
  void SendUpdateAppToAllChannel(const utils::CZOLMApp& app);

  // Never started by the service; repeats every milliseconds / 1000 s (3 s
  // for 0).
  int StarTTimer(int milliseconds);

  // Settings from deployment.
  void SetPPPEchoFails(uint32_t fails) { m_echoFails = fails; }
  void SetPPPEchoInterval(uint32_t seconds) { m_echoInterval = seconds; }
  void SetPPPHostName(const CYMString& name) { m_hostName = name; }
  void SetKeepAlive(uint32_t value) { m_keepAlive = value; }
  uint32_t GetPPPEchoFails() const { return m_echoFails; }
  uint32_t GetPPPEchoInterval() const { return m_echoInterval; }
  const CYMString& GetPPPHostName() const { return m_hostName; }
  uint32_t GetKeepAlive() const { return m_keepAlive; }

  // Milliseconds within which a connection's register request must be
  // accepted (setting "RegisterTimeoutMs" of [ZOLMService], default 10000).
  void SetRegisterTimeoutMs(uint32_t ms) { m_registerTimeoutMs = ms; }
  uint32_t GetRegisterTimeoutMs() const { return m_registerTimeoutMs; }

  utils::ZOLMAppServerType GetKind() const { return m_kind; }
  const CYMString& GetName() const { return m_name; }
  uint64_t GetObjectId() const { return m_objectId; }
  bool IsListening() const { return m_listening != 0; }
  CZOLMService* GetService() const { return m_service; }
  CZOLMNodeZone* GetZone() const { return m_zone; }
  CZOLMAppServer* GetAppServerSet() const { return m_appServers; }
  // The server through which the service's own process attaches: the
  // command line neither stops, destroys nor cleans it away.
  void SetServiceOwn() { m_serviceOwn = true; }
  bool IsServiceOwn() const { return m_serviceOwn; }

  // Whether `server` is a live server (an endpoint's posted removal may
  // outlive its server).
  static bool IsAlive(const CZOLMServer* server);

 protected:
  typedef std::unordered_map<CYMString, CZOLMServerEndpoint*, CYMStringHash> EndpointTable;

  // Sends the same bytes to every endpoint that is ready for sync.
  void SendToReady(const char* message, size_t length);

  CZOLMAppServer* m_appServers;
  utils::ZOLMAppServerType m_kind;
  CYMString m_name;
  uint32_t m_clusterId = 0;
  uint32_t m_datacenterId = 0;
  uint32_t m_nodeId = 0;
  EndpointTable m_endpoints;
  CZOLMService* m_service;
  CYMTimerWrapperID m_timer;
  CZOLMNodeZone* m_zone;
  qmemipc::CYMShmIPCAddr m_shmipcAddr;
  CYMShmAddr m_shmAddr;
  CYMInetAddr m_inetAddr;
  CYMIPCAddr m_ipcAddr;
  uint64_t m_objectId;
  uint32_t m_listening = 0;
  bool m_serviceOwn = false;
  uint32_t m_echoFails = 6;
  uint32_t m_echoInterval = 4;
  CYMString m_hostName;
  uint32_t m_keepAlive = 0;
  bool m_fastLogin = true;
  uint32_t m_registerTimeoutMs = 10000;
  uint64_t m_keySerial = 0;
};

}  // namespace zolmservice
}  // namespace zolm
