// The application's side of the process-side manager: the process object an
// application works through (IZOLMProcess), the callbacks it receives
// (IZOLMProcessSink), and the interface of the transport owner that carries
// the manager's link to the service (CZOLMManagerSink).
//
// Threads: a manager is a single-thread object. Every IZOLMProcess call and
// every callback happens on the thread on which the transport owner delivers
// the link's events; OnProcessRun and OnBootOK arrive as events posted to
// that thread, after the dispatch that caused them has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "ZOLMAddress.h"
#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMProcess.h"
#include "ZOLMShareMemory.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"

namespace zolm {

// Arguments handed to OnProcessRun. Nothing in the library fills them: an
// application that wants its arguments passed on writes them before it
// connects. 0 and 32 null pointers otherwise.
extern int g_once_argc;
extern char* g_once_argv[32];
// Does nothing; CYM_OK.
int BlockSignal();

class IZOLMProcess;
class IOAMManager;
class IZOLMConfiguration;
class IWebServer;
class ISYSDB;
class ISYSLog;
class IZOLMTopo;
class IZOLMDataChannel;
class IWebClient;
class IZOLMMoxLang;
class INetconfClient;
class INetconfServer;

// The callbacks a manager makes to its application (not owned by the
// manager).
class IZOLMProcessSink {
 public:
  // A process of the node changed (an update for a process already known).
  virtual void OnProcessUpdateState(const utils::CZOLMProcess& process) = 0;
  // The service asked this process to end; the manager stops afterwards.
  virtual void OnProcessShutdown() = 0;
  // The node's system processes are up (posted).
  virtual void OnBootOK() = 0;
  // The process is registered (posted once per accepted registration).
  virtual void OnProcessRun(int argc, char** argv, IZOLMProcess* process) = 0;
  virtual void OnNodeConnected(const utils::CZOLMNode& node) = 0;
  virtual void OnPeerConnected(const utils::CZOLMApp& app) = 0;
  virtual void OnNodeDisconnect(const utils::CZOLMNode& node) = 0;
  virtual void OnPeerDisconnect(const utils::CZOLMApp& app) = 0;
  // The payload is valid during the call only.
  virtual void OnPacketRcv(CYMMessageBlock& data, const utils::CZOLMAddress& from) = 0;
  virtual void OnPacketRcvFromPeerNode(CYMMessageBlock& data, const utils::CZOLMAddress& from) = 0;
  virtual ~IZOLMProcessSink() = default;
  // Declared for applications; no manager calls it.
  virtual void OnPersistentdataChange(const CYMString& /*key*/) {}
};

// Result callbacks of the process-control requests: the service's result.
typedef std::function<void(int64_t result)> ZOLMResultCallback;

// The application's interface to its manager. Results are CYM_OK for success
// and CYM_ERROR_FAILURE for failure unless said otherwise.
class IZOLMProcess : public virtual IYMReferenceControl {
 public:
  virtual int OpenWithSink(IZOLMProcessSink* sink) = 0;
  virtual IZOLMProcessSink* GetSink() = 0;

  // A shared-memory segment of the machine by name (CZOLMShareMemory):
  // CYM_OK with the holder taking the new segment (and releasing the one it
  // held); CYM_ERROR_FAILURE for a size of 0, an empty name or a segment
  // that cannot be made, the holder then left as it was.
  virtual int CreateMemory(CYMAutoPtr<utils::CZOLMShareMemory>& holder, const CYMString& name, uint32_t size) = 0;

  // A fast-IPC stream connector or acceptor: the holder is emptied first,
  // then filled by the fast-IPC manager; its result.
  virtual int CreateIPCClient(CYMAutoPtr<qpipe::IYMIPCConnector>& holder) = 0;
  virtual int CreateIPCServer(CYMAutoPtr<qpipe::IYMIPCAcceptor>& holder) = 0;

  // Process control: asks the service to end, start or restart the named
  // process of the node and keeps `callback` for results of that kind
  // (every later result of the kind reaches it, as the results carry no
  // request). The send's result; CYM_ERROR_FAILURE for the reserved names
  // "ZOLMSERVICE" and "SYSTEM" (nothing sent; the callback is stored all
  // the same).
  virtual int KillProcess(const CYMString& name, ZOLMResultCallback callback) = 0;
  virtual int StartProcess(const CYMString& name, ZOLMResultCallback callback) = 0;
  virtual int RestartProcess(const CYMString& name, ZOLMResultCallback callback) = 0;

  // Start parameters of the process (from its registration). The text
  // form gives `def` for an empty or missing value; the number is the
  // value's leading decimal digits (0 without any); the flag is true for
  // "true" and "TRUE" only.
  virtual CYMString GetZOLMStringParam(const CYMString& name, CYMString def) = 0;
  virtual int GetZOLMIntParam(const CYMString& name, int def) = 0;
  virtual bool GetZOLMBoolParam(const CYMString& name, bool def) = 0;

  // Tells the service that this process has finished its start-up: once
  // per link. CYM_OK; CYM_ERROR_FAILURE when it went out on this link already; the send's
  // failure otherwise (a failed send may be repeated).
  virtual int ProcessRunFinishNotify() = 0;

  // The node's processes as the service last announced them.
  virtual void DumpProcessList(const std::function<void(const utils::CZOLMProcess&)>& fn) = 0;
  virtual void GetProcessList(std::list<utils::CZOLMProcess>& out) = 0;
  virtual size_t GetProcessSize() = 0;
  // CYM_OK, or CYM_ERROR_FAILURE when no process matches.
  virtual int GetProcessNameByPno(uint16_t pno, CYMString& name) = 0;
  virtual int GetPnoByProcessName(const CYMString& name, uint16_t& pno) = 0;

  // The peer nodes the service announced.
  virtual void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& fn) = 0;
  virtual void GetPeerNodes(std::list<utils::CZOLMNode>& out) = 0;
  virtual size_t GetPeerNodesSize() = 0;

  // Peer-node requests (the service takes no action on them): CYM_ERROR_FAILURE when
  // `ip` is not an IP address text, else the send's result.
  virtual int AddPeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c,
                          const CYMString& name) = 0;
  virtual int RemovePeerNode(const CYMString& ip, uint16_t port, uint32_t a, uint32_t b, uint32_t c) = 0;
  // A packet to the process at `dest` (its node address), or to the process
  // of this process number on node `nodeid` of this cluster. The payload is
  // linked, not copied: leave it unchanged until the call returns. CYM_ERROR_INVALID_ARG
  // for a payload above 65443 bytes.
  virtual int SendPacket(CYMMessageBlock& payload, const utils::CZOLMAddress& dest) = 0;
  virtual int SendPacketToPeerNode(CYMMessageBlock& payload, uint32_t nodeid) = 0;
  virtual int StopDiscovery() = 0;
  virtual int StartDiscovery() = 0;

  // Styled JSON text of the boot-end settings; the last keepalive's state.
  virtual CYMString GetSettings() = 0;
  virtual uint32_t GetState() = 0;
  // Fills the process number, the service number and the three node ids,
  // and empties the public and controller addresses; other fields stay.
  virtual void GetLocalZOLMAddr(utils::CZOLMAddress& addr) = 0;

  // The process's key/value store: "" / CYM_ERROR_FAILURE when the store is closed or
  // the key or value is empty.
  virtual CYMString GetPersistentData(const CYMString& key) = 0;
  virtual int SetPersistentData(const CYMString& key, const CYMString& value) = 0;
  virtual int UpdatePersistentData(const CYMString& key, const CYMString& value) = 0;
  // Service ids from the process's pool: the oldest free one (0 when none
  // is left); a freed id goes to the end. CYM_ERROR_FOUND for an id that is free
  // already, CYM_ERROR_INVALID_ARG for 0.
  virtual uint16_t AllocServiceId() = 0;
  virtual int FreeServiceId(uint16_t id) = 0;

  virtual uint16_t GetLocalJno() = 0;
  virtual uint32_t GetClusterId() = 0;
  virtual uint32_t GetDataCenterId() = 0;
  virtual uint32_t GetNodeId() = 0;
  virtual int SetLocalNodeAddress(const utils::CZOLMNodeAddress& addr) = 0;
  virtual const utils::CZOLMNodeAddress& GetLocalNodeAddress() const = 0;

  virtual void* GetCookie() = 0;
  virtual void SetCookie(void* cookie) = 0;
  // The node's UDP data server, from the registration and message 188.
  virtual void GetDataServerAddr(CYMInetAddr& addr) = 0;

  // The process's command-line library (OAMManager.h); owned by the manager.
  virtual IOAMManager* GetOAMManager() = 0;
  // The process's copy of the configuration store (ZOLMConfigLib.h); owned
  // by the manager, as long-lived as it.
  virtual IZOLMConfiguration* GetConfig() = 0;
  // The process's REST and WebSocket library (libwebserver/WebServerLib.h);
  // owned by the manager.
  virtual IWebServer* GetWebServer() = 0;
  // The process's system-database client (SYSDBLib.h); owned by the
  // manager, as long-lived as it.
  virtual ISYSDB* GetDB() = 0;
  // The process's syslog library (SYSLogLib.h); owned by the manager, as
  // long-lived as it.
  virtual ISYSLog* GetLog() = 0;
  // The process's topology view (ZOLMTopo.h) and UDP data channel
  // (ZOLMDataChannel.h); owned by the manager, as long-lived as it.
  virtual IZOLMTopo* GetZOLMTopo() = 0;
  virtual IZOLMDataChannel* GetDataChannel() = 0;
  // The process's web client library (WebClientLib.h); owned by the
  // manager, as long-lived as it.
  virtual IWebClient* GetWebClient() = 0;
  // The process's script-application library (MoxLangLib.h); owned by the
  // manager, as long-lived as it.
  virtual IZOLMMoxLang* GetMoxLang() = 0;
  // The process's NETCONF client and server libraries (NetconfLib.h);
  // owned by the manager, as long-lived as it.
  virtual INetconfClient* GetNetconfigClient() = 0;
  virtual INetconfServer* GetNetconfigServer() = 0;

 protected:
  ~IZOLMProcess() override = default;
};

// The transport owner: opens the connection to the service, feeds the
// manager its bytes and events, and sends the manager's messages.
class CZOLMManagerSink {
 public:
  // Sends one complete message chain; the chain is valid during the call
  // only (an owner that keeps it copies it). CYM_OK, or the carrier's failure.
  virtual int OnSendMessage(CYMMessageBlock& message) = 0;
  // The link's two ends; the manager only reads their text forms.
  virtual const CYMAddr* GetPeerZOLMAddr() = 0;
  virtual const CYMAddr* GetLocalZOLMAddr() = 0;
  // Start connecting to the service over fast IPC, shared-memory IPC, or
  // TCP/UDP as this process's service id; the outcome arrives later
  // through the manager's OnConnected.
  virtual int IPCConnectToZOLMService(uint16_t serviceId, const CYMIPCAddr& addr) = 0;
  virtual int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& addr) = 0;
  virtual int TCPConnectToZOLMService(uint16_t serviceId, const CYMInetAddr& addr) = 0;
  // The manager has been stopped: close the connection.
  virtual void OnShutdownProcess() = 0;
  // The stream from the service can no longer be cut into messages: close
  // the connection (called from inside HandleMessage). The manager has
  // already handled it as a link loss; reconnect as after any loss.
  virtual void OnLinkBroken(long reason) = 0;
  virtual ~CZOLMManagerSink() = default;
};

}  // namespace zolm
