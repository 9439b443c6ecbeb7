// The process side of the process-service link. Every application process
// holds one manager (the service one more, for itself). The manager owns no
// connection: its transport owner (CZOLMManagerSink) connects, hands every
// received byte range to HandleMessage and every connection event to
// OnConnected / OnPeerDisconnect, and sends what the manager gives it.
//
// On the link the manager authenticates with PPP (CHAP) when asked to,
// sends a register request at once and every 2 s until one is accepted,
// keeps the process's tables, and posts OnProcessRun to its application
// once per accepted registration.
//
// Single-thread object: every call, the register timer and the PPP
// callbacks run on the thread on which the transport owner delivers the
// link's events. Nothing is locked.
#pragma once

#include <cstdint>
#include <memory>

#include "OAMManager.h"
#include "SYSDBLib.h"
#include "SYSLogLib.h"
#include "ZOLMConfigLib.h"
#include "WebClientLib.h"
#include "MoxLangLib.h"
#include "NetconfLib.h"
#include "ZOLMApp.h"
#include "ZOLMDataChannel.h"
#include "ZOLMManagerTables.h"
#include "ZOLMProcessInterface.h"
#include "ZOLMRegister.h"
#include "ZOLMSqliteDB.h"
#include "ZOLMTopo.h"
#include "libwebserver/WebServerLib.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"

namespace zolm {

class CZOLMManager : public IZOLMProcess,
                     public CYMTimerWrapperIDSink,
                     public moxppp::IYMPPPSink,
                     public moxppp::IYMPPPAuthSink,
                     public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  // Interval of the register timer.
  static constexpr long kRegisterIntervalSec = 2;
  // Result of GetZOLMServerIP when the service's address cannot be read.
  static constexpr uint32_t kServerIPFailure = 0xFFFFFFFFu;

  explicit CZOLMManager(CZOLMManagerSink* owner);
  ~CZOLMManager() override;
  CZOLMManager(const CZOLMManager&) = delete;
  CZOLMManager& operator=(const CZOLMManager&) = delete;

  // ---------------------------------------------------------- IZOLMProcess
  int OpenWithSink(IZOLMProcessSink* sink) override;
  IZOLMProcessSink* GetSink() override { return m_sink; }
  int CreateMemory(CYMAutoPtr<utils::CZOLMShareMemory>& holder, const CYMString& name, uint32_t size) override;
  int CreateIPCClient(CYMAutoPtr<qpipe::IYMIPCConnector>& holder) override;
  int CreateIPCServer(CYMAutoPtr<qpipe::IYMIPCAcceptor>& holder) override;
  int KillProcess(const CYMString& name, ZOLMResultCallback callback) override;
  int StartProcess(const CYMString& name, ZOLMResultCallback callback) override;
  int RestartProcess(const CYMString& name, ZOLMResultCallback callback) override;
  int ProcessRunFinishNotify() override;
  int AddPeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c,
                  const CYMString& name) override;
  int RemovePeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c) override;
  int SendPacket(CYMMessageBlock& payload, const utils::CZOLMAddress& dest) override;
  int SendPacketToPeerNode(CYMMessageBlock& payload, uint32_t nodeid) override;
  int StopDiscovery() override;
  int StartDiscovery() override;
  CYMString GetZOLMStringParam(const CYMString& name, CYMString def) override;
  int GetZOLMIntParam(const CYMString& name, int def) override;
  bool GetZOLMBoolParam(const CYMString& name, bool def) override;
  void DumpProcessList(const std::function<void(const utils::CZOLMProcess&)>& fn) override;
  void GetProcessList(std::list<utils::CZOLMProcess>& out) override;
  size_t GetProcessSize() override;
  int GetProcessNameByPno(uint16_t pno, CYMString& name) override;
  int GetPnoByProcessName(const CYMString& name, uint16_t& pno) override;
  void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& fn) override;
  void GetPeerNodes(std::list<utils::CZOLMNode>& out) override;
  size_t GetPeerNodesSize() override;
  CYMString GetSettings() override { return m_settingsText; }
  uint32_t GetState() override { return m_state; }
  void GetLocalZOLMAddr(utils::CZOLMAddress& addr) override;
  CYMString GetPersistentData(const CYMString& key) override;
  int SetPersistentData(const CYMString& key, const CYMString& value) override;
  int UpdatePersistentData(const CYMString& key, const CYMString& value) override;
  uint16_t AllocServiceId() override;
  int FreeServiceId(uint16_t id) override;
  uint16_t GetLocalJno() override { return m_jno; }
  uint32_t GetClusterId() override { return m_clusterId; }
  uint32_t GetDataCenterId() override { return m_dataCenterId; }
  uint32_t GetNodeId() override { return m_nodeId; }
  int SetLocalNodeAddress(const utils::CZOLMNodeAddress& addr) override;
  const utils::CZOLMNodeAddress& GetLocalNodeAddress() const override { return m_localNodeAddr; }
  void* GetCookie() override { return m_cookie; }
  void SetCookie(void* cookie) override { m_cookie = cookie; }
  void GetDataServerAddr(CYMInetAddr& addr) override { addr = m_dataServerAddr; }
  IOAMManager* GetOAMManager() override { return m_oam.get(); }
  COAMManagerLib* GetOAMManagerLib() { return m_oam.get(); }
  IZOLMConfiguration* GetConfig() override { return &m_config; }
  CZOLMConfigLib& GetConfigLib() { return m_config; }
  IWebServer* GetWebServer() override { return m_web.get(); }
  CWebServerLib* GetWebServerLib() { return m_web.get(); }
  ISYSDB* GetDB() override { return &m_sysdb; }
  CSYSDBLib& GetSYSDBLib() { return m_sysdb; }
  ISYSLog* GetLog() override { return &m_syslog; }
  CSYSLogLib& GetSYSLogLib() { return m_syslog; }
  IZOLMTopo* GetZOLMTopo() override { return &m_topo; }
  CZOLMTopo& GetTopoView() { return m_topo; }
  IZOLMDataChannel* GetDataChannel() override { return &m_dataChannel; }
  CZOLMClientDataChannel& GetClientDataChannel() { return m_dataChannel; }
  IWebClient* GetWebClient() override { return &m_webclient; }
  CWebClientLib& GetWebClientLib() { return m_webclient; }
  IZOLMMoxLang* GetMoxLang() override { return &m_moxlang; }
  CMoxLangLib& GetMoxLangLib() { return m_moxlang; }
  INetconfClient* GetNetconfigClient() override { return &m_netconfClient; }
  INetconfServer* GetNetconfigServer() override { return &m_netconfServer; }

  // ---------------------------------------------------------- lifecycle
  // Start over the service's fast-IPC, shared-memory IPC or TCP/UDP
  // application server: keeps the calling thread as the event thread,
  // initialises the platform library, opens the process store, takes a
  // service id, asks the owner to connect and starts the topology view on
  // the calling thread. CYM_OK.
  virtual int Init_shmipc(IZOLMProcessSink* sink, uint16_t jno, const qmemipc::CYMShmIPCAddr& addr);
  virtual int Init_inet(IZOLMProcessSink* sink, uint16_t jno, const CYMInetAddr& addr);
  virtual int Init_ipc(IZOLMProcessSink* sink, uint16_t jno, const CYMIPCAddr& addr);
  // Stops: timer off, store and address segment closed, views emptied,
  // PPP closed, then the owner's OnShutdownProcess.
  virtual int UnInit();
  virtual int CreateShmIPCClient(CYMAutoPtr<qmemipc::IYMShmIPCConnector>& holder);
  virtual int CreateShmIPCServer(CYMAutoPtr<qmemipc::IYMShmIPCAcceptor>& holder);
  // Data (73) to `dest` over the service's data plane; a broadcast packet
  // (68) to every process. As SendPacket.
  virtual int SendData(CYMMessageBlock& payload, const utils::CZOLMAddress& dest);
  virtual int SendPacketBroadcast(CYMMessageBlock& payload, const utils::CZOLMAddress& unused);

  // The register timer.
  void OnTimer(CYMTimerWrapperID* timer) override;
  // Bytes consumed from the front of `data`: one whole message, or 0 to
  // wait for more. A total length below 8 can never be framed: the link is
  // dropped (OnLinkBroken) and 0 returned.
  virtual size_t HandleMessage(const char* data, size_t length);
  virtual int GetPeerNodeListen(CYMString& ip, uint16_t& port, bool& flag);
  // The link is gone: the views are emptied, PPP closed, the process is no
  // longer registered and the register timer runs until a new link is
  // accepted.
  virtual void OnPeerDisconnect(long reason);
  // The owner's connect outcome (0 connected).
  virtual void OnConnected(long result);

  // ---------------------------------------------------------- PPP
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char* data, size_t length) override;
  void GetPPPStats(moxppp::pppd_stats& stats) override;
  void OnLinkEstablished() override;
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString& reason) override;
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  void OnAuthenWithPeerFail(int reason) override;
  void OnAuthenWithPeerSuccess(int result) override;
  CYMString GetSecret(const CYMString& user) override;

  // ---------------------------------------------------------- more
  void SetAuthInfo(const CYMString& user, const CYMString& password);
  // True: authenticate with PPP before registering (TCP and UDP links).
  void DisableAuth(bool authenticate) { m_authenticate = authenticate; }
  // Empties the node, topology and applications views and closes the PPP
  // link. CYM_OK.
  int Clear();
  int ReconnectShm();
  int ReconnectTCP();
  // Arms the register timer: 2 s, repeating.
  int StartNegConnect();
  // One message: the 12-byte header, then the data. The owner's result;
  // CYM_ERROR_INVALID_ARG for data longer than 65523 bytes. The byte form
  // copies the data into one block behind the header: a carrier's thread
  // proxy would copy a block wrapping the caller's bytes anyway (it cannot
  // outlive the call), and shares an owned one. The chain form shares the
  // caller's data areas without copying.
  int SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length);
  int SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& data);
  bool IsProxyEnable() const { return m_proxy; }
  bool IsRegistered() const { return m_registered; }
  int64_t GetLastRegisterResult() const { return m_lastRegisterResult; }
  uint32_t GetRegisterSequence() const { return m_sequence; }
  bool IsRegisterTimerRunning() const { return m_registerTimer.IsScheduled(); }
  const utils::CZOLMRegisterSettings& GetRegisterSettings() const { return m_settings; }
  const CYMString& GetRegisterText() const { return m_registerText; }
  uint32_t GetDynamicProcess() const { return m_dynamic; }
  uint16_t GetServiceId() const { return m_serviceId; }
  const CYMString& GetProcessName() const { return m_processName; }
  bool HasPPPLink() const { return m_ppp.Get() != nullptr; }
  CYMString GetParam(const CYMString& name) { return m_params.GetParam(name); }
  CZOLMProcessParams::ParamMap GetParamMap() { return m_params.GetParamMap(); }
  int GetNodeByPeerIp(const CYMInetAddr& ip, utils::CZOLMNode& node);
  int GetNodeByLogicAddress(const utils::CZOLMAddress& addr, utils::CZOLMNode& node);
  utils::CZOLMAppsManager& GetAppsManager() { return m_apps; }

  // ---------------------------------------------------------- senders
  // Process-control requests (23 start, 22 kill, 25 restart): the name as
  // body. The owner's result.
  int SendStartRequest(const CYMString& name);
  int SendKillRequest(const CYMString& name);
  int SendRestartRequest(const CYMString& name);
  // 26: stop every process of the node.
  int SendShutdownRequest();
  // 27 with the process name: CYM_ERROR_FAILURE (nothing sent) while not registered.
  int SendProcessInitNotify(bool flag);
  // 61: the answer to the service's shutdown request.
  int SendOnShutdownProcessResponse();
  // 42 with both locations given whole; the `length` bytes are not copied.
  int SendZOLMPacket(const char* data, size_t length, const utils::CZOLMAddress& src, const utils::CZOLMAddress& dst);
  // 207: the data channel's UDP address and result.
  int NotifyClientDataChannel(const CYMInetAddr& addr, long result);
  bool IsInitNotified() const { return m_initNotified; }
  bool IsShutdownRequested() const { return m_shutdownRequested; }
  bool IsBootEnded() const { return m_bootEnded; }

  // ---------------------------------------------------------- the service
  // The pid of a running "zolmservice" process; 0 when there is none.
  pid_t FindRunningZOLM();
  // Starts the service program from the event thread: CYM_ERROR_FAILURE without an
  // event thread, else CYM_OK.
  int StartZOLMProxy();
  // Reads the service's address record: CYM_OK, or kServerIPFailure (outputs
  // untouched).
  uint32_t GetZOLMServerIP(CYMString& ip, uint16_t& port);
  // The folders of a shared-memory pair below <system>/zolmshm: CYM_OK, or
  // CYM_ERROR_FAILURE without a system folder.
  int GetShmKey(const CYMString& name, CYMString& dir, CYMString& readpath, CYMString& writepath);

 protected:
  int Init(IZOLMProcessSink* sink, uint16_t jno);
  // Init's two halves: the link state, and the process's store.
  void InitState(IZOLMProcessSink* sink, uint16_t jno);
  void OpenStore();
  int SendRegisterRequest();
  int HandleRegisterResponse(const char* msg, size_t length);
  int PostProcessRun();
  void CloseLinkState();
  int PPPLinkOpenClient(const CYMString& user, const CYMString& password);
  void ClosePPP();
  void HandlePPP(const char* msg, size_t length);
  void Dispatch(const char* msg, size_t length);
  void HandleBootEnd(const char* msg, size_t length);
  void HandleUpdateProcess(const char* msg, size_t length);
  void HandleResult(const ZOLMResultCallback& callback, const char* msg);
  void HandlePacket(const char* msg, size_t length, bool fromPeerNode);
  void HandleData(const char* msg, size_t length);
  void HandleNode(uint16_t type, const char* msg, size_t length);
  void HandleLocalNode(const char* msg, size_t length);
  void HandleApp(uint16_t type, const char* msg, size_t length);
  void HandleShutdown(const char* msg, size_t length);
  int PostBootOK();
  bool IsSelf(const utils::CZOLMApp& app) const;
  int SendNameRequest(uint16_t type, const CYMString& name);
  int SendShortForm(uint16_t type);
  int ProcessControl(ZOLMResultCallback& slot, ZOLMResultCallback callback, uint16_t type, const CYMString& name);
  int SendPeerNode(uint16_t type, const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c,
                   const CYMString* name);
  // The 92-byte packet header and the payload; `source` and `destination`
  // are complete locations.
  int SendPacketMessage(uint16_t type, const utils::ZOLMNodeLocation& source,
                        const utils::ZOLMNodeLocation& destination, CYMMessageBlock* payload, size_t length);
  // The manager's own source location (ids and process number).
  void OwnLocation(utils::ZOLMNodeLocation& location, bool withServiceId) const;

  // Liveness token for the events posted to the event thread.
  std::shared_ptr<char> m_alive;

  CZOLMManagerSink* m_owner;
  IZOLMProcessSink* m_sink = nullptr;
  CYMTimerWrapperID m_registerTimer;
  bool m_registered = false;
  uint32_t m_sequence = 0;
  CYMString m_registerText;
  bool m_proxy = false;
  bool m_initNotified = false;
  uint16_t m_jno = 0;
  uint32_t m_clusterId = 0;
  uint32_t m_dataCenterId = 0;
  uint32_t m_nodeId = 0;
  ZOLMResultCallback m_killCallback;
  ZOLMResultCallback m_startCallback;
  ZOLMResultCallback m_restartCallback;
  CYMString m_processName;
  utils::CZOLMRegisterSettings m_settings;
  CYMThread* m_eventThread = nullptr;
  CYMString m_peerNodeListenIp;
  uint16_t m_peerNodeListenPort = 0;
  bool m_peerNodeListenFlag = false;
  CYMString m_settingsText;
  uint32_t m_state = 0;
  CYMShmBase m_serverAddrSegment;
  bool m_shutdownRequested = false;
  CZOLMProcessManager m_processes;
  CZOLMProcessParams m_params;
  CZOLMNodeManager m_nodes;
  CZOLMServiceIDManger m_serviceIds;
  uint16_t m_serviceId = 0;
  uint16_t m_lastAllocatedId = 0;
  utils::CZOLMSqliteDB m_store;
  utils::CZOLMAppsManager m_apps;
  void* m_cookie = nullptr;
  utils::CZOLMNodeAddress m_localNodeAddr;
  CYMInetAddr m_inetAddr;
  qmemipc::CYMShmIPCAddr m_shmAddr;
  CYMIPCAddr m_ipcAddr;
  CYMInetAddr m_dataServerAddr;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  bool m_authenticate = false;
  bool m_pppAuthenticated = false;  // the peer accepted this side on the current link
  CYMString m_user;
  CYMString m_password;
  uint32_t m_dynamic = 0;
  int64_t m_lastRegisterResult = CYM_ERROR_FAILURE;
  bool m_bootEnded = false;
  // Initialised and neither stopped nor refused.
  bool m_active = false;
  // The command-line library (messages 114 and 116 to 118).
  std::unique_ptr<COAMManagerLib> m_oam;
  // The web server library (messages 129 and 182).
  std::unique_ptr<CWebServerLib> m_web;
  // The feature client libraries (ZOLMFeatureLib.h), held by value.
  CSYSDBLib m_sysdb{this};
  CSYSLogLib m_syslog{this};
  // The topology view and the data channel (messages 73 over the link).
  CZOLMTopo m_topo{this};
  CZOLMClientDataChannel m_dataChannel{this};
  CZOLMConfigLib m_config{this};
  CWebClientLib m_webclient{this};
  CMoxLangLib m_moxlang{this};
  CNetconfClientLib m_netconfClient{this};
  CNetconfServerLib m_netconfServer{this};
};

}  // namespace zolm
