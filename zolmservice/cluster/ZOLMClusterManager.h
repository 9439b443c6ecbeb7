// The cluster manager of one listen address of a node zone: the TCP
// listener through which peer nodes connect, the table of the zone's
// cluster channels from that address, and the sink of every such channel.
//
// Channels are keyed by (listen address, peer address) with both ports
// zeroed: one channel per peer IP address. An accepted connection is handed
// to the channel of its peer's IP address when that channel is not
// connected yet; any other connection is dropped.
//
// As the channels' sink the manager announces a channel whose peer is
// proved (it hands the peer the zone's nodes, links and applications and
// adds the two links between the nodes), withdraws those links when the
// channel goes down, and applies the node, link and application PDUs that
// peers flood to the zone's tables, then passes them on to the zone's other
// channels with this node added to their visited list. State is sent only
// on channels that are running (the peer proved itself); flooded state is
// applied only from a channel whose peer passed its PAP or CHAP
// authentication on the current connection; a remove or update that names
// this node itself is not applied; a forward that would pass 65535 bytes
// is dropped, never cut.
//
// Whatever the protocol name of the deployment, the manager listens and its
// channels run on clear TCP.
//
// Everything runs on the thread that created the manager (the service's
// main thread); DisconnectChannel and RemovePeerNodeByIp may be called from
// elsewhere and only post an event to that thread. Nothing is locked.
#pragma once

#include <functional>

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;
class CZOLMPeerChannel;
class CZOLMLink;
class IZOLMNodeAcceptor;
class CZOLMClusterManager;

// The protocol names of a cluster deployment.
enum CLUSTType : uint32_t {
  ZOLM_CLUSTER_TCP = 0,
  ZOLM_CLUSTER_SSLTCP = 1,
  ZOLM_CLUSTER_SSLVTCP = 2,
  ZOLM_CLUSTER_SCTP = 3,
  ZOLM_CLUSTER_HTTP2 = 4,
  ZOLM_CLUSTER_UNKNOWN = 5,
};

// The key of a channel: (listen address, peer address), both ports 0.
struct ClusterPairInetAddr {
  CYMInetAddr first;
  CYMInetAddr second;
  ClusterPairInetAddr(const CYMInetAddr& listen, const CYMInetAddr& peer);
  bool operator==(const ClusterPairInetAddr& o) const { return first == o.first && second == o.second; }
};

struct ZOLMInetAddrHash {
  size_t operator()(const ClusterPairInetAddr& key) const;
};

// Posted by DisconnectChannel and RemovePeerNodeByIp: removes the channel of
// the address on the manager's thread, unless the manager went first.
class CZOLMTransportDisconnectEvent : public IYMEvent {
 public:
  CZOLMTransportDisconnectEvent(const std::shared_ptr<CZOLMClusterManager*>& manager, const CYMInetAddr& peer)
      : m_manager(manager), m_peer(peer) {}
  int OnEventFire() override;

 private:
  std::weak_ptr<CZOLMClusterManager*> m_manager;
  CYMInetAddr m_peer;
};

class CZOLMClusterManager : public tlayer::IYMAcceptorConnectorSink,
                            public IZOLMTransportSink,
                            public CYMTimerWrapperIDSink {
 public:
  typedef std::unordered_map<ClusterPairInetAddr, CZOLMTransport*, ZOLMInetAddrHash> ChannelMap;

  // `service` and `zone` are not owned. Not listening (result 10001).
  CZOLMClusterManager(CZOLMService* service, CZOLMNodeZone* zone);
  ~CZOLMClusterManager() override;
  CZOLMClusterManager(const CZOLMClusterManager&) = delete;
  CZOLMClusterManager& operator=(const CZOLMClusterManager&) = delete;

  // tlayer::IYMAcceptorConnectorSink: an accepted connection.
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  void OnZOLTInit(void*) {}
  void OnZOLTMessage(CYMMessageBlock&, const uint16_t&, void*) {}
  void OnZOLTUnInit() { UnInit(); }
  // CleanUp, not listening. CYM_OK.
  int UnInit();
  // Listens on `address` with this manager as sink: CYM_OK, or
  // CYM_ERROR_FAILURE with a trace line.
  int StartTCPServer(const CYMInetAddr& address);
  void OnTimer(CYMTimerWrapperID*) override {}

  // Stops a running listener first, stores the settings, refuses port 0,
  // listens; on success the channels take the address and reconnect, the
  // local applications are registered and synchronised again and the route
  // topology is cleared. CYM_OK or CYM_ERROR_FAILURE.
  int StartListen(const CYMInetAddr& address, const utils::CZOLMNodeAddress& localNode, const CYMString& hostName,
                  const CYMString& serverType, const CYMString& authType);
  // Stops listening; the channels reconnect; the own node leaves the node
  // DB. CYM_OK.
  int StopListen();
  bool IsListenStart() const { return m_listenResult == CYM_OK; }
  bool IsListening() const { return m_listening; }
  void GetListenAddress(CYMInetAddr& out) const { out = m_listenAddr; }
  const CYMInetAddr& GetListenAddress() const { return m_listenAddr; }
  void GetListenInfo(uint32_t& cluster, uint32_t& datacenter, uint32_t& node) const;
  const utils::CZOLMNodeAddress& GetLocalNodeAddress() const { return m_localNodeAddr; }
  void SetHostName(const CYMString& name) { m_hostName = name; }
  void SetAuthType(const CYMString& name) { m_authType = name; }
  const CYMString& GetServerType() const { return m_serverType; }
  const CYMString& GetAuthType() const { return m_authType; }

  // Client channels. Create: CYM_ERROR_FAILURE for an invalid peer node
  // address, else AddPeerNodeTCPStart. AddPeerNodeTCPStart: CYM_ERROR_FAILURE for the listen
  // address itself; a known peer IP restarts its channel; else a new
  // channel is entered and started. CYM_OK.
  int ClusterChannelCreate(const CYMInetAddr& peer, const utils::CZOLMNodeAddress& peerNode, const CYMString& user,
                           const CYMString& password, const CYMString& authType);
  int AddPeerNodeTCPStart(const CYMInetAddr& peer, const utils::CZOLMNodeAddress& peerNode, const CYMString& user,
                          const CYMString& password, const CYMString& authType);
  // The channel to `peer` presents the password of the user account
  // `account` (read from the user store at every connection), unless it
  // names an account already. CYM_ERROR_FAILURE without such a channel.
  int SetPeerAccount(const CYMInetAddr& peer, const CYMString& account);
  // Removal: the channel leaves the table and is released. CYM_OK, or
  // CYM_ERROR_FAILURE when not in the table.
  int ClusterChannelDestroy(const CYMInetAddr& peer);
  int RemoveChannel(CZOLMTransport* channel);
  int RemovePeerNode(const CYMInetAddr& peer);
  // CYM_OK, or CYM_ERROR_NAME_NOT_FOUND when no channel has that full peer address.
  int RemovePeerNodeByIpReal(const CYMInetAddr& peer);
  int RemovePeerNodeByIp(const CYMInetAddr& peer);
  CZOLMTransport* FindPeerChannel(const CYMInetAddr& peer) const;
  void GetClusterChannels(std::list<CZOLMTransport*>& out) const;
  size_t GetClusterChannelSize() const { return m_channels.size(); }
  void StartPeerChannel();
  void ShutdownPeerChannel();
  // Listener stopped and released, every channel closed and released.
  void CleanUp();
  void CleanUpChannel();
  void DisconnectAllChannel();
  void SendPacketToAll(const char* data, unsigned long length);
  void SendLinkToAllChannel(uint16_t type, const CZOLMLink& link, CZOLMTransport* except);

  // Fan-outs: one channel, or every running channel but `except`. The
  // application's registration (71, 72) is built here; links, applications
  // and nodes go through each channel's own senders; system-database and
  // configuration bytes are wrapped once in a message block.
  int SendRegisterNotifyToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  void SendRegisterNotifyToAllChannel(const utils::CZOLMApp& app, CZOLMTransport* except = nullptr);
  int SendUnRegisterNotifyToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  void SendUnRegisterNotifyToAllChannel(const utils::CZOLMApp& app, CZOLMTransport* except = nullptr);
  int SendAddLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  void SendAddLinkToAllChannel(const CZOLMLink& link, CZOLMTransport* except = nullptr);
  int SendUpdateLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  void SendUpdateLinkToAllChannel(const CZOLMLink& link, CZOLMTransport* except = nullptr);
  int SendRemoveLinkToChannel(CZOLMTransport* channel, const CZOLMLink& link);
  void SendRemoveLinkToAllChannel(const CZOLMLink& link, CZOLMTransport* except = nullptr);
  int SendAddAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  void SendAddAppToAllChannel(const utils::CZOLMApp& app, CZOLMTransport* except = nullptr);
  int SendUpdateAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  void SendUpdateAppToAllChannel(const utils::CZOLMApp& app, CZOLMTransport* except = nullptr);
  int SendRemoveAppToChannel(CZOLMTransport* channel, const utils::CZOLMApp& app);
  void SendRemoveAppToAllChannel(const utils::CZOLMApp& app, CZOLMTransport* except = nullptr);
  void SendAddNodeToAllChannel(const utils::CZOLMNode& node);
  void SendUpdateNodeToAllChannel(const utils::CZOLMNode& node);
  void SendRemoveNodeToAllChannel(const utils::CZOLMNode& node);
  void AddSysDB(const char* data, unsigned long length);
  void RemoveSysDB(const char* data, unsigned long length);
  void UpdateSysDB(const char* data, unsigned long length);
  void AddConfig(const char* data, unsigned long length);
  void RemoveConfig(const char* data, unsigned long length);
  void UpdateConfig(const char* data, unsigned long length);
  // Discovery finds nodes for the zone, not for this manager: no effect.
  void AddDiscoveryNode(const CYMInetAddr& /*address*/) {}
  // Forward to the per-node service.
  void ReRegisterLocalApps();
  void SyncLocalAppsToAllApps();
  void ClearLocalLink();
  int StartPeerNode(const CYMInetAddr& address);
  int StopPeerNode() { return UnInit(); }

  int AddNodeService(IZOLMNodeAcceptor* acceptor);
  int RemoveNodeService(IZOLMNodeAcceptor* acceptor);
  void GetServiceList(std::list<IZOLMNodeAcceptor*>& out) const;

  void SendLinkPduToOther(const char* data, unsigned long length, CZOLMTransport* from);
  void SendNodePduToOther(const char* data, unsigned long length, CZOLMTransport* from);
  void SendAppPduToOther(const char* data, unsigned long length, CZOLMTransport* from);

  static CYMString GetClusterProtocolName(uint32_t type);
  static uint32_t GetClusterProtocolType(const CYMString& name);
  void Dump() const;

  // IZOLMTransportSink
  void OnPeerDisconnected(CZOLMTransport* channel) override;
  void OnPeerConnected(CZOLMTransport* channel) override;
  void OnPeerSendPacketToPeer(const char* pdu, unsigned long length) override;
  void OnPeerSendPacket(const char* pdu, unsigned long length, CZOLMTransport* channel) override;
  void OnPeerRegisterNotify(CZOLMTransport* channel, ZOLMRegisterNotifyPDU* pdu) override;
  void OnPeerUnRegisterNotify(CZOLMTransport*, ZOLMRegisterNotifyPDU*) override {}
  void OnAddLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnRemoveLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnUpdateLinkPdu(CZOLMTransport* channel, ZOLMLinkStatePDU* pdu) override;
  void OnAddNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  void OnRemoveNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  void OnUpdateNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override;
  // A peer's system-database change, to the started system database.
  void OnPeerSysdbAdd(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbAdd(data, length);
  }
  void OnPeerSysdbRemove(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbRemove(data, length);
  }
  void OnPeerSysdbUpdate(const char* data, unsigned long length) override {
    if (CSYSDBProcess* db = CSYSDBProcess::GetActive()) db->OnPeerSysdbUpdate(data, length);
  }
  void OnPeerConfigAdd(const char*, unsigned long) override {}
  void OnPeerConfigRemove(const char*, unsigned long) override {}
  void OnPeerConfigUpdate(const char*, unsigned long) override {}
  void OnPeerDatacenterAddPdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerDatacenterRemovePdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerDatacenterUpdatePdu(CZOLMTransport*, ZOLMNodeDCPDU*) override {}
  void OnPeerClusterAddPdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void OnPeerClusterRemovePdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void OnPeerClusterUpdatePdu(CZOLMTransport*, ZOLMNodeClusterPDU*) override {}
  void DisconnectChannel(CYMInetAddr& peer) override;
  CZOLMService* GetService() override { return m_service; }
  CZOLMNodeZone* GetNodeZone() override { return m_zone; }
  CYMString GetHostName() override { return m_hostName; }
  int GetLocalNode(utils::CZOLMNode& node) override;
  void SendPeerAddApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void SendPeerRemoveApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void SendPeerUpdateApp(CZOLMTransport* source, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerAddApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerRemoveApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void OnPeerUpdateApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length) override;
  void SendPduToOther(const char* pdu, unsigned long length, CZOLMTransport* from) override;

  // Counts of what the flood handlers did, for the show commands and tests.
  struct FloodCounters {
    uint64_t applied = 0;       // PDUs applied to the zone's tables
    uint64_t seen = 0;          // dropped: this node is in the visited list
    uint64_t unauthenticated = 0;  // dropped: the channel's peer has not authenticated
    uint64_t self = 0;          // not applied: a remove or update of this node itself
    uint64_t notForwarded = 0;  // applied, but the forward could not be built
    uint64_t refused = 0;       // dropped: a link whose ends this node does not hold
  };
  const FloodCounters& GetFloodCounters() const { return m_counters; }

 protected:
  // Creates the carrier of a client channel; a test may supply another.
  virtual CZOLMPeerChannel* CreateChannel(const CYMInetAddr& peer, const utils::CZOLMNodeAddress& peerNode,
                                          const CYMString& user, const CYMString& password,
                                          const CYMString& authType);

 private:
  enum FloodKind { kFloodNode, kFloodLink, kFloodApp };
  // A channel that is up and whose peer passed its authentication on the
  // current connection: the only kind that is sent the zone's state.
  static bool IsRunning(CZOLMTransport* channel);
  void ForEachRunning(CZOLMTransport* except, const std::function<void(CZOLMTransport*)>& send);
  void WrapToAll(const char* data, unsigned long length, int (CZOLMTransport::*send)(CYMMessageBlock&));
  // The channel may change state: a peer channel whose peer authenticated.
  bool MayApply(CZOLMTransport* channel, const char* what);
  // An application update or remove from a peer: applied unless it names
  // this node, then flooded on.
  void ChangePeerApp(CZOLMTransport* channel, utils::ZOLMAppPDU* pdu, unsigned long length, bool remove);
  // True when the visited list of the PDU holds this node.
  bool Visited(const char* pdu, unsigned long length);
  // The forward of a flooded PDU to the zone's other channels.
  void Forward(FloodKind kind, const char* pdu, unsigned long length, CZOLMTransport* from);
  bool IsThisNode(const utils::CZOLMNodeAddress& address) const;
  bool MayKeepLink(const CZOLMLink& link);
  void ReadLink(const ZOLMLinkStatePDU* pdu, CZOLMLink& link) const;
  void BuildChannelLinks(CZOLMPeerChannel* channel, CZOLMLink& toPeer, CZOLMLink& fromPeer);
  void StopListener();
  void Forget(CZOLMTransport* channel);
  // Removes the entry, disconnects (DisconnectPeer2 when `silent`, else
  // Close(0)) and releases the channel.
  void Release(ChannelMap::iterator it, bool close);

  CYMAutoPtr<tlayer::IYMAcceptor> m_listener;
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
  CYMThread* m_thread;
  CYMInetAddr m_listenAddr;
  CYMString m_listenIp;
  uint16_t m_listenPort = 0;
  bool m_listening = false;
  int m_listenResult = CYM_ERROR_FAILURE;
  CYMString m_serverType;
  CYMString m_hostName;
  CYMString m_authType;
  utils::CZOLMNodeAddress m_localNodeAddr;
  ChannelMap m_channels;
  std::list<IZOLMNodeAcceptor*> m_nodeServices;
  FloodCounters m_counters;
  // Events posted to this thread find the manager through this token; the
  // destructor drops it.
  std::shared_ptr<CZOLMClusterManager*> m_self;
};

}  // namespace zolmservice
}  // namespace zolm
