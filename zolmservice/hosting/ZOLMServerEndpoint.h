// One attached application process as the service sees it. The carrier
// classes (ZOLMCarrierServers.h) derive from it and supply the byte
// transport. The endpoint cuts the process's messages out of the stream,
// dispatches them by type, answers the register request, runs the server
// side of PPP with CHAP on tcp and udp, and sends the service's messages to
// its process.
//
// Guards on the link, in order: on tcp and udp nothing but PPP is taken
// before the peer passed CHAP; then nothing but the register request (and
// PPP) is taken before a register request was accepted; a connection whose
// request is not accepted within the server's registration time-out is
// closed and removed.
//
// Every operation runs on the service's main thread; the reference count
// belongs to that thread. The endpoint is never destroyed inside its own
// callbacks: its removal from the server is posted as an event.
#pragma once

#include <cstdint>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMRegister.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"
#include "zolmservice/cli/OAMClient.h"
#include "zolmservice/management/ConfigurationProcess.h"
#include "zolmservice/management/MoxGuiClient.h"
#include "zolmservice/management/MoxLang.h"
#include "zolmservice/management/SYSDBClient.h"
#include "zolmservice/management/SYSLogClient.h"
#include "zolmservice/management/WebClientLibClient.h"
#include "zolmservice/management/NetconfLibClients.h"
#include "zolmservice/datafwd/ZOLMRoute.h"
#include "zolmservice/net/ZOLMSendBatch.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMServer;
class CZOLMAppServer;
class CZOLMNodeZone;
class CZOLMServerEndpoint;
class CProcess;

// The jno record: only its first word is ever filled.
struct JNO {
  uint32_t jno = 0;
  uint32_t ip = 0;
  uint8_t reserved[12] = {0};
  uint16_t port = 0;
  uint16_t family = 0;
};
static_assert(sizeof(JNO) == 24, "jno record is 24 bytes");

// Delivers packets of the routing layer to a locally attached process.
class CZOLMServerEndpointDataFwd : public CZOLMRouterItem {
 public:
  explicit CZOLMServerEndpointDataFwd(CZOLMServerEndpoint* endpoint) : m_endpoint(endpoint) {}
  // The endpoint's SendPdu result; CYM_ERROR_FAILURE without an endpoint.
  int RouteToDst(const char* data, size_t length) override;

 private:
  CZOLMServerEndpoint* m_endpoint;
};

class CZOLMServerEndpoint : public CYMTimerWrapperIDSink,
                            public CYMReferenceControlT<CYMMutexNullSingleThread>,
                            public moxppp::IYMPPPAuthSink,
                            public moxppp::IYMPPPSink,
                            public IZOLMDataSyncChannel,
                            public IZOLMBatchSender {
 public:
  CZOLMServerEndpoint(CZOLMServer& server, CZOLMNodeZone* zone);
  // Leaves the jno table and the router table (only where it is itself the
  // entry), releases the PPP object.
  ~CZOLMServerEndpoint() override;
  CZOLMServerEndpoint(const CZOLMServerEndpoint&) = delete;
  CZOLMServerEndpoint& operator=(const CZOLMServerEndpoint&) = delete;

  // The registration timer: an endpoint whose register request was not
  // accepted in time is closed and removed.
  void OnTimer(CYMTimerWrapperID* timer) override;
  bool IsChannelReadForSync() override { return m_ready; }

  // Framing: 0 to wait (fewer than 8 bytes, or fewer than the total
  // length); otherwise the message is handled and its total length
  // consumed. A total length below 8 or above the receive limit closes the
  // carrier (it can never frame again).
  virtual unsigned long HandleMessage(const char* data, unsigned long length);
  // Loss of the link: the loss handling, then the posted removal.
  virtual void OnPeerDisconnect(long reason);
  virtual void OnConnected(long /*result*/) {}
  // Cancels the registration timer and closes the carrier.
  virtual void OnRcvBufferOverFlow(unsigned int size);
  // The carrier side.
  virtual int SendZOLMMsg(CYMMessageBlock& block) = 0;
  virtual int SendZOLMMsg(const char* data, size_t length) = 0;
  virtual long Close(long reason) = 0;
  virtual const CYMAddr& GetPeerAddr() const = 0;
  virtual void OnClose() {}
  virtual void OnConnectFailure(long /*reason*/) {}
  // The descriptor of a local (Unix socket) carrier, -1 for the others.
  virtual int GetLocalCarrierHandle() const { return -1; }
  // The service's own in-process attachment, whatever pid a process claims.
  virtual bool IsServiceOwnLink() const { return false; }
  // IZOLMBatchSender: carriers that keep sends back in a send batch send
  // them here; the others keep nothing.
  void FlushHeld() override {}

  void SetPeerInetAddr(const CYMInetAddr& address) { m_peerInet = address; }
  void SetLocalInetAddr(const CYMInetAddr& address) { m_localInet = address; }
  const CYMInetAddr& GetPeerInetAddr() const { return m_peerInet; }
  const CYMInetAddr& GetLocalInetAddr() const { return m_localInet; }

  // PPP.
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override;
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString& reason) override;
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  void OnAuthenWithPeerFail(int reason) override;
  void OnAuthenWithPeerSuccess(int) override {}
  CYMString GetSecret(const CYMString& user) override;

  // One whole framed message: the dispatch by type.
  void HandlePdu(const char* message, size_t total);
  // A packet (42) for the packet handler and a data packet (73) for the
  // zone's data server: this node's processes, or on towards their node.
  // The result; CYM_ERROR_FAILURE when the packet was dropped.
  int HandlePacketPdu(const char* message, size_t total);
  int HandleDataPdu(const char* message, size_t total);
  // Wraps the bytes without copying and sends them; the carrier's result.
  int SendPdu(const char* data, size_t length);
  // Header (total = length + 12) and data as one message; the carrier's
  // result, or CYM_ERROR_INVALID_ARG when the body does not fit a message.
  int SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length);
  int SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body);
  // Register handling of one type-0 message: CYM_OK accepted or answered,
  // CYM_ERROR_FAILURE refused, dropped or unanswered.
  int HandleRegisterRequest(const char* message, size_t total);
  // Process control (22 kill, 23 start, 25 restart): the body names the
  // target program. Answers follow when the target's link drops (kill) or
  // its process-init notify comes (start, restart). An empty name: kill and
  // start CYM_ERROR_FAILURE, restart CYM_OK.
  int HandleKillProcessRequest(const char* message, size_t total);
  int HandleStartProcessRequest(const char* message, size_t total);
  int HandleRestartProcessRequest(const char* message, size_t total);
  // Messages 33, 34, 35 with the result; the endpoint's own record is then
  // stamped "zolmservice" / "start".
  int SendKillProcessResponse(long result);
  int SendStartProcessResponse(long result);
  int SendRestartProcessResponse(long result);
  // The process-init notify: the process is registered and ready for sync.
  int HandleProcessInitNotifyPdu(const char* message, size_t total);

  // true: PPP with CHAP must pass before anything else is taken.
  void DisableAuth(bool on) { m_authOn = on; }
  bool IsAuthOn() const { return m_authOn; }
  bool IsPeerAuthenticated() const { return m_peerAuthed; }
  // Opens the PPP server side with `hostName` as its local name; nothing
  // while authentication is off. CYM_OK.
  int PPPLinkOpenServer(const CYMString& hostName);

  // Starts the registration timer (0 ms: none).
  void StartRegisterTimer(uint32_t milliseconds);
  bool IsRegisterTimerRunning() const { return m_registerTimer.IsScheduled(); }

  // Posts the endpoint's removal from its server once; nothing when the
  // calling thread has no event queue.
  void RemoveClient();
  // Leaves the jno table and the router table (only where it is itself the
  // entry); called by the server when it lets the endpoint go, and by the
  // destructor. Once only.
  void DetachFromTables();

  void DataSyncReady() { m_ready = true; }
  void DataSyncNotReady() { m_ready = false; }
  bool IsClientRegister() const { return m_registered; }
  // The register request was accepted (the endpoint carries the process's
  // traffic).
  bool IsAccepted() const { return m_accepted; }
  void SetIsFirst() { m_isFirst = true; }
  bool IsProxy() const { return m_isFirst; }
  CProcess* GetProcess() const { return m_process; }
  bool IsDynamicProcess() const { return m_process == nullptr; }
  // The process record's name; empty for a dynamic process.
  CYMString GetProcessName() const;
  // The name from the accepted register request.
  const CYMString& GetRegisteredName() const { return m_processName; }
  // The record's pid, else the endpoint's.
  int GetProcessPid() const;
  // Message 30 with {"processes": the process table} as styled JSON.
  int BootEndSelf();
  uint16_t GetJno() const { return m_jno; }
  void GetHaListenJnoInfo(JNO* out) const {
    if (out) *out = m_jnoRecord;
  }
  int GetEPAppKey(utils::ZOLMAppKey& key) const;
  bool GetIsShutdownResponse() const { return m_shutdownAnswered; }
  void SetIsShutdownResponse(bool answered);
  const CYMInetAddr& GetDataChannelAddr() const { return m_dataChannel; }

  // Messages to this process.
  int SendAddNode(const utils::CZOLMNode& node) { return SendNodeMessage(utils::ZOLM_ADD_NODE_NOTIFY, node); }
  int SendUpdateNode(const utils::CZOLMNode& node) { return SendNodeMessage(utils::ZOLM_UPDATE_NODE_NOTIFY, node); }
  int SendRemoveNode(const utils::CZOLMNode& node) { return SendNodeMessage(utils::ZOLM_REMOVE_NODE_NOTIFY, node); }
  int SendUpdateLocalNodeInfo(const utils::CZOLMNode& node) {
    return SendNodeMessage(utils::ZOLM_UPDATE_LOCAL_NODE_INFO, node);
  }
  int SendAddAppToEP(const utils::CZOLMApp& app) { return SendAppMessage(utils::ZOLM_ADD_APP, app); }
  int SendUpdateAppToEP(const utils::CZOLMApp& app) { return SendAppMessage(utils::ZOLM_UPDATE_APP, app); }
  int SendRemoveAppToEP(const utils::CZOLMApp& app) { return SendAppMessage(utils::ZOLM_REMOVE_APP, app); }
  // Message 32 with the text.
  int UpdateProcessInfo(const CYMString& json);
  // Message 60 (never to the service's own process).
  int SendShutdownRequest();
  // Enters the process's application (without addresses) in the node's
  // global application table when the zone's ids are all set.
  void RegisterApps();
  // The process's application record with its addresses; CYM_ERROR_FAILURE without a
  // zone.
  int GetEPApp(utils::CZOLMApp& app) const;
  // {"pid", "pno", "bootflag", "processname"} as styled JSON.
  CYMString DynamicProcessToJsonString(uint32_t bootflag) const;
  // That record's text for the given values: the bytes
  // Json::Value::toStyledString gives.
  static CYMString DynamicProcessJson(int pid, uint16_t jno, uint32_t bootflag, const CYMString& name);

  CZOLMServer& GetServer() const { return m_server; }
  CZOLMNodeZone* GetZone() const { return m_zone; }
  COAMClient& GetOAMClient() { return m_oamClient; }
  // The stand-in that took messages of `type`, or null.
  CZOLMServiceClient* GetClientForType(uint16_t type);
  // The key the server keeps this endpoint under (set by AddEndpoint).
  const CYMString& GetTableKey() const { return m_tableKey; }
  void SetTableKey(const CYMString& key) { m_tableKey = key; }

 protected:
  // What a stream carrier keeps back during a send batch.
  CZOLMHeldSends m_held{this};
  int SendNodeMessage(uint16_t type, const utils::CZOLMNode& node);
  // The target named by a process-control request; empty when it has none.
  static CYMString RequestTarget(const char* message, size_t total);
  // The endpoint of the process `name` on this server, else on any other
  // server of the node.
  CZOLMServerEndpoint* FindNodeEndpoint(const CYMString& name) const;
  int ProcessControl(const char* message, size_t total, const char* operation);
  int SendControlResponse(uint16_t type, long result);
  void BuildEPApp(utils::CZOLMApp& app, bool withInet) const;
  // The application message `type` to every other endpoint of the node
  // that is ready for sync.
  void SendAppToOther(const utils::CZOLMApp& app, uint16_t type);
  // A registered process is lost: its application leaves the local table,
  // the peer channels and the other processes.
  void OnRegisteredLoss();
  // Answers the process that asked for the last operation on `target`:
  // kill once the target is lost, start or restart once it is up.
  void AnswerRequester(const CProcess& target, bool lost);
  int SendAppMessage(uint16_t type, const utils::CZOLMApp& app);
  void SendRegisterFailure(uint32_t sequence);
  // Sets the source of a packet of this endpoint's process to its location.
  void StampSource(utils::ZOLMPacketPDU& pdu) const;
  // The accepting response to a request of this endpoint's process.
  void SendAcceptResponse(uint32_t sequence);
  void CloseAndLose();
  void HandleDataChannelNotify(const char* message, size_t total);
  // The user id of a local carrier's peer (SO_PEERCRED), -1 when unknown.
  long CarrierUid() const;
  // Whether this endpoint has the owner of `holder`: the same PPP account
  // where both authenticated, else the same local user id.
  bool SameOwner(const CZOLMServerEndpoint& holder) const;
  // Another endpoint of the node carries the attached process of `record`.
  bool RecordHeldByOther(const CProcess& record) const;
  RouteLocationKey RouteKey() const;

  CZOLMServer& m_server;
  CZOLMAppServer* m_appServers;
  CYMTimerWrapperID m_registerTimer;
  bool m_isFirst = false;
  CYMString m_processName;
  CProcess* m_process = nullptr;
  bool m_registered = false;
  JNO m_jnoRecord;
  uint16_t m_jno = 0;
  uint16_t m_serviceNo = 0;
  bool m_shutdownAnswered = false;
  int m_pid = -1;
  // The pid the process gave in its accepted register request.
  int m_registeredPid = -1;
  COAMClient m_oamClient;
  CConfigurationLibhannel m_configChannel;
  CNetconfClientLibClient m_netconfLibClient;
  CNetconfClient m_netconfClient;
  CMoxLangClient m_moxLangClient;
  CSYSDBClient m_sysDBClient;
  CSYSLogClient m_sysLogClient;
  CWebClientLibClient m_webClientClient;
  CMoxGuiClient m_moxGuiClient;
  CZOLMNodeZone* m_zone;
  CZOLMServerEndpointDataFwd m_dataFwd;
  CYMInetAddr m_dataChannel;
  CYMInetAddr m_peerInet;
  CYMInetAddr m_localInet;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  bool m_authOn = false;
  bool m_peerAuthed = false;
  // The account the peer authenticated with.
  CYMString m_peerUser;
  // The local user id of the accepted process (-1: none known).
  long m_ownerUid = -1;
  bool m_ready = false;

  bool m_accepted = false;
  bool m_inJnoTable = false;
  bool m_inRouter = false;
  bool m_lost = false;
  bool m_removePosted = false;
  bool m_detached = false;
  CYMString m_tableKey;
};

}  // namespace zolmservice
}  // namespace zolm
