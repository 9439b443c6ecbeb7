// The common base of every node-to-node channel (CZOLMTransport), the sink a
// channel reports to (IZOLMTransportSink) and the readiness view of a
// channel for state replication (IZOLMDataSyncChannel).
//
// A channel lives on its service's thread: its PDUs arrive there, its sink
// runs there and its reference count takes no lock. The last release
// deletes it.
#pragma once

#include <cstdint>
#include <functional>

#include "ZOLMApp.h"
#include "ZOLMNode.h"
#include "moxbase/moxbase.h"
#include "zolmservice/net/ZOLMPeerPdu.h"

namespace zolm {
namespace zolmservice {

class CZOLMTransport;
class CZOLMService;

// Takes one line of a command-line dump.
typedef std::function<void(const CYMString& line)> ZOLMLinePrinter;
class CZOLMNodeZone;
class CZOLMLink;
class CZOLMConnector;
class CZOLMAcceptor;

// State of a channel of the acceptor and connector family, moved on by its
// PPP bring-up.
enum ZOLMTransportStateType : uint32_t {
  ZOLM_TRANSPORT_STATE_DEAD = 1,       // constructed
  ZOLM_TRANSPORT_STATE_INIT = 2,       // PPP is being opened
  ZOLM_TRANSPORT_STATE_ESTABLISH = 3,  // the PPP link is established
  ZOLM_TRANSPORT_STATE_AUTH = 4,       // a user's secret was asked for
  ZOLM_TRANSPORT_STATE_RUNNING = 5,    // node addresses exchanged (ZOLMCP up)
};
// "dead", "init", "establish", "auth", "running"; "unknown" for other values.
CYMString ZOLMTransportStateTypeToString(uint32_t state);
// The value of an exactly matching name (case-sensitive), 0 for other text.
uint32_t StringToZOLMTransportStateType(const CYMString& name);

// How the client side of a channel authenticates to the server side.
enum ZOLMAuthType : uint32_t { ZOLM_AUTH_NONE = 0, ZOLM_AUTH_PAP = 1, ZOLM_AUTH_CHAP = 2 };

class IZOLMDataSyncChannel {
 public:
  virtual ~IZOLMDataSyncChannel() = default;
  // The channel is up and may carry replicated state.
  virtual bool IsChannelReadForSync() = 0;
};

// What a channel reports to: the cluster manager for cluster peer channels,
// the transport manager for the acceptor and connector channels. The PDUs
// handed over stay the caller's and are valid during the call only; each
// is at least as long as its fixed part (ZOLMPeerPduMinimumSize) and its
// visited list, where it has one, fits in it.
class IZOLMTransportSink {
 public:
  virtual ~IZOLMTransportSink() = default;
  virtual void OnPeerDisconnected(CZOLMTransport* channel) = 0;
  virtual void OnPeerConnected(CZOLMTransport* channel) = 0;
  virtual void OnPeerSendPacketToPeer(const char* pdu, unsigned long length) = 0;
  virtual void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* channel) = 0;
  virtual void OnPeerRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) = 0;
  virtual void OnPeerUnRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) = 0;
  virtual void OnAddLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) = 0;
  virtual void OnRemoveLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) = 0;
  virtual void OnUpdateLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) = 0;
  virtual void OnAddNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) = 0;
  virtual void OnRemoveNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) = 0;
  virtual void OnUpdateNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) = 0;
  virtual void OnPeerSysdbAdd(const char* data, unsigned long length) = 0;
  virtual void OnPeerSysdbRemove(const char* data, unsigned long length) = 0;
  virtual void OnPeerSysdbUpdate(const char* data, unsigned long length) = 0;
  virtual void OnPeerConfigAdd(const char* data, unsigned long length) = 0;
  virtual void OnPeerConfigRemove(const char* data, unsigned long length) = 0;
  virtual void OnPeerConfigUpdate(const char* data, unsigned long length) = 0;
  virtual void OnPeerDatacenterAddPdu(CZOLMTransport* channel, ZOLMNodeDCPDU* pdu) = 0;
  virtual void OnPeerDatacenterRemovePdu(CZOLMTransport* channel, ZOLMNodeDCPDU* pdu) = 0;
  virtual void OnPeerDatacenterUpdatePdu(CZOLMTransport* channel, ZOLMNodeDCPDU* pdu) = 0;
  virtual void OnPeerClusterAddPdu(CZOLMTransport* channel, ZOLMNodeClusterPDU* pdu) = 0;
  virtual void OnPeerClusterRemovePdu(CZOLMTransport* channel, ZOLMNodeClusterPDU* pdu) = 0;
  virtual void OnPeerClusterUpdatePdu(CZOLMTransport* channel, ZOLMNodeClusterPDU* pdu) = 0;
  virtual void DisconnectChannel(CYMInetAddr& peer) = 0;
  // The per-node service and node zone of the sink; null where there is none.
  virtual CZOLMService* GetService() = 0;
  virtual CZOLMNodeZone* GetNodeZone() = 0;
  virtual CYMString GetHostName() = 0;
  // Fills this node's node record; CYM_OK.
  virtual int GetLocalNode(utils::CZOLMNode& node) = 0;
  virtual void SendPeerAddApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  virtual void SendPeerRemoveApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  virtual void SendPeerUpdateApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  virtual void OnPeerAddApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  virtual void OnPeerRemoveApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  virtual void OnPeerUpdateApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) = 0;
  // Passes a PDU on to every channel but `from`.
  virtual void SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) = 0;
};

// Kind of channel, fixed at construction.
enum ZOLMModuleType : uint32_t {
  ZOLM_MODULE_CLUSTER_CHANNEL = 1,
  ZOLM_MODULE_TRANSPORT_SESSION = 2,
};

class CZOLMTransport : public CYMReferenceControlSingleThread, public IZOLMDataSyncChannel {
 public:
  // `sink` is not owned.
  CZOLMTransport(IZOLMTransportSink* sink, ZOLMModuleType moduleType);
  // Gives the session id back to the sink's service.
  ~CZOLMTransport() override;
  CZOLMTransport(const CZOLMTransport&) = delete;
  CZOLMTransport& operator=(const CZOLMTransport&) = delete;

  bool IsChannelReadForSync() override { return m_readyForSync; }
  virtual IZOLMTransportSink* GetSink() { return m_sink; }

  // Carrier operations. SendPacket sends one whole PDU: CYM_OK when sent or
  // queued, CYM_ERROR_NOT_INITIALIZED without a connection, else the carrier's failure.
  virtual int SendPacket(const char* data, unsigned long length) = 0;
  virtual int SendPacket(CYMMessageBlock& block) = 0;
  // Same signature as the framed sessions' Close, which carriers join.
  virtual long Close(long reason) = 0;

  // Application PDUs (198, 199, 200) with this node as the visited entry;
  // the result of SendPacket.
  virtual int SendAddApp(const utils::CZOLMApp& app);
  virtual int SendUpdateApp(const utils::CZOLMApp& app);
  virtual int SendRemoveApp(const utils::CZOLMApp& app);
  // Node PDUs (49, 50, 51) and link PDUs (185, 186, 187) of each channel
  // kind; the result of SendPacket.
  virtual int SendAddNode(const utils::CZOLMNode& node) = 0;
  virtual int SendUpdateNode(const utils::CZOLMNode& node) = 0;
  virtual int SendRemoveNode(const utils::CZOLMNode& node) = 0;
  virtual int SendAddLink(const CZOLMLink& link) = 0;
  virtual int SendUpdateLink(const CZOLMLink& link) = 0;
  virtual int SendRemoveLink(const CZOLMLink& link) = 0;
  // System-database PDUs 74 (add record), 75 (key) and 76 (update
  // record): the header, count 1 at 8, this node's location at 12, then
  // `payload`. The result of SendPacket; CYM_ERROR_INVALID_ARG (nothing
  // sent, a trace line) when the PDU would pass 65535 bytes.
  virtual int SendAddSysDB(CYMMessageBlock& payload);
  virtual int SendRemoveSysDB(CYMMessageBlock& payload);
  virtual int SendUpdateSysDB(CYMMessageBlock& payload);
  // The peer authenticated on the current connection: the only kind whose
  // system-database PDUs are applied and passed on, and that is sent them.
  virtual bool IsPeerAuthenticated() const { return false; }
  // Configuration-store senders: nothing is sent until the store replicates.
  virtual int SendAddConfig(CYMMessageBlock&) { return CYM_OK; }
  virtual int SendRemoveConfig(CYMMessageBlock&) { return CYM_OK; }
  virtual int SendUpdateConfig(CYMMessageBlock&) { return CYM_OK; }

  virtual void DisconnectPeer() = 0;
  virtual int Start() = 0;
  // Shutdown mark: client channels stop reconnecting while it is set.
  virtual int ShutDown();
  virtual int StartConnect();
  bool IsShutdown() const { return m_isshutdown; }

  // System-database PDUs (74, 75, 76): the payload after the visited list
  // goes to the sink; unless this node is in the list, a copy with this
  // node appended goes to the other channels (sink's SendPduToOther). A
  // list that does not fit in `length`, or a peer that has not
  // authenticated on this connection, drops the PDU (a trace line). CYM_OK,
  // or CYM_ERROR_INVALID_ARG when dropped.
  int HandleSysDBAdd(const char* pdu, unsigned long length);
  int HandleSysDBRemove(const char* pdu, unsigned long length);
  int HandleSysDBUpdate(const char* pdu, unsigned long length);

  // PDUs the sink takes as they are: the record read in place (the
  // dispatcher checked its length), the configuration payload after the
  // header.
  void HandleRegisterNotify(const char* pdu, unsigned long length);
  void HandleUnRegisterNotify(const char* pdu, unsigned long length);
  void HandleAddLinkPdu(const char* pdu, unsigned long length);
  void HandleUpdateLinkPdu(const char* pdu, unsigned long length);
  void HandleRemoveLinkPdu(const char* pdu, unsigned long length);
  void HandleAddNode(const char* pdu, unsigned long length);
  void HandleUpdateNode(const char* pdu, unsigned long length);
  void HandleRemoveNode(const char* pdu, unsigned long length);
  void HandleAddDataCenter(const char* pdu, unsigned long length);
  void HandleUpdateDataCenter(const char* pdu, unsigned long length);
  void HandleRemoveDataCenter(const char* pdu, unsigned long length);
  void HandleAddCluster(const char* pdu, unsigned long length);
  void HandleUpdateCluster(const char* pdu, unsigned long length);
  void HandleRemoveCluster(const char* pdu, unsigned long length);
  void HandleAddApp(const char* pdu, unsigned long length);
  void HandleUpdateApp(const char* pdu, unsigned long length);
  void HandleRemoveApp(const char* pdu, unsigned long length);
  void HandleConfigAdd(const char* pdu, unsigned long length);
  void HandleConfigRemove(const char* pdu, unsigned long length);
  void HandleConfigUpdate(const char* pdu, unsigned long length);

  // The names the command line's "cluster-channel auth" stores: "pap" or
  // "chap", the peer's user name and password.
  virtual void SetAuthInfo(const CYMString& authTypeName, const CYMString& peerName, const CYMString& peerPassword);
  const CYMString& GetAuthTypeName() const { return m_authTypeName; }
  // Command-line dump, one line per call of `print`; nothing for a channel
  // kind without one.
  virtual void CmdPrintf(const ZOLMLinePrinter& /*print*/) const {}
  const CYMString& GetAuthPeerName() const { return m_authPeerName; }

  // Channel state (ZOLMTransportStateType).
  void NewStatePhase(uint32_t state) { m_transportState = state; }
  uint32_t GetTransportState() const { return m_transportState; }
  ZOLMAuthType GetAuthType() const { return m_authType; }
  bool IsClient() const { return m_isClient; }
  CZOLMConnector* GetConnector() const { return m_connector; }
  CZOLMAcceptor* GetAcceptor() const { return m_acceptor; }
  // Forget the connector (acceptor) when it is the one given.
  void ResetConnector(CZOLMConnector* connector) {
    if (m_connector == connector) m_connector = nullptr;
  }
  void ResetAcceptor(CZOLMAcceptor* acceptor) {
    if (m_acceptor == acceptor) m_acceptor = nullptr;
  }
  uint32_t GetEchoIntervalMs() const { return m_echoIntervalMs; }
  uint32_t GetEchoFailures() const { return m_echoFailures; }

  void DataSyncReady() { m_readyForSync = true; }
  void DataSyncNotReady() { m_readyForSync = false; }

  const CYMInetAddr& GetPeerAddress() const { return m_peerAddr; }
  const CYMInetAddr& GetLocalAddress() const { return m_localAddr; }
  void SetPeerAddress(const CYMInetAddr& addr) { m_peerAddr = addr; }
  void SetLocalAddress(const CYMInetAddr& addr) { m_localAddr = addr; }
  const utils::CZOLMNode& GetLocalNode() const { return m_localNode; }
  const utils::CZOLMNode& GetPeerNode() const { return m_peerNode; }
  uint32_t GetSessionId() const { return m_sessionid; }
  void SetSessionId(uint32_t id) { m_sessionid = id; }
  ZOLMModuleType GetModuleType() const { return m_moduleType; }

 protected:
  // True when the location's ids are this node's: those of the sink's node
  // zone, or of the local node record without a zone.
  bool IsThisNode(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId);

  IZOLMTransportSink* m_sink;
  CYMInetAddr m_localAddr;
  CYMInetAddr m_peerAddr;
  utils::CZOLMNode m_localNode;
  utils::CZOLMNode m_peerNode;
  uint32_t m_sessionid = 0;
  bool m_isshutdown = false;
  // Set when PPP is opened (the acceptor and connector family).
  ZOLMAuthType m_authType = ZOLM_AUTH_CHAP;
  bool m_isClient = false;
  CZOLMConnector* m_connector = nullptr;  // not owned
  CZOLMAcceptor* m_acceptor = nullptr;    // not owned
  uint32_t m_echoIntervalMs = 4000;
  uint32_t m_echoFailures = 10;

 private:
  int SendApp(uint16_t type, const utils::CZOLMApp& app);
  int SendSysDB(uint16_t type, CYMMessageBlock& payload);
  int HandleSysDB(const char* pdu, unsigned long length,
                  void (IZOLMTransportSink::*deliver)(const char*, unsigned long));

  ZOLMModuleType m_moduleType;
  bool m_readyForSync = false;
  uint32_t m_transportState = ZOLM_TRANSPORT_STATE_DEAD;
  CYMString m_authTypeName;
  CYMString m_authPeerName;
  CYMString m_authPeerPassword;
};

}  // namespace zolmservice
}  // namespace zolm
