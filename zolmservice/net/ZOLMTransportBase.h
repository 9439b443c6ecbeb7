// The channel protocol of the acceptor and connector family of node-to-node
// channels (the TCP and UDP peer sessions derive from it and add the
// carrier).
//
// A channel comes up through PPP carried in PDU 204: the connecting side
// opens PPP as client, the accepting side as server; the client
// authenticates with PAP or CHAP against the user accounts of the service,
// then both sides exchange their node address records over ZOLMCP. Only
// then is the peer authenticated: until ZOLMCP is up a channel takes PDU
// 204 and nothing else. A peer whose record claims this node's own ids, or
// a node for which another channel is recorded in the zone, is closed.
//
// Every received PDU is checked against the bytes given before any field
// is read; a short or inconsistent one is dropped with a trace line and
// counted (GetDroppedPdus). Accepted PDUs are handled here (hello,
// keepalive, PPP) or handed to the sink (the transport manager) and to the
// node zone's parts.
//
// A channel closed by its own PPP (link ended, authentication failed, the
// peer refused) is reported lost to the sink once. Everything runs on the
// service's thread; entry points that may end in the channel's release hold
// a reference of their own meanwhile.
#pragma once

#include <cstdint>

#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMCluster;
class CZOLMDatacenter;

class CZOLMTransportBase : public CZOLMTransport,
                           public moxppp::IYMPPPSink,
                           public moxppp::IYMPPPAuthSink,
                           public moxppp::IYMPPPZOLMCPSink {
 public:
  enum : uint32_t { kTimeoutMs = 5000, kKeepAliveIntervalMs = 5000, kDefaultLinkCost = 50 };

  // Fills the local node from the sink, creates the PPP object and takes a
  // session id from the sink's service.
  explicit CZOLMTransportBase(IZOLMTransportSink* sink);
  // A client channel that still knows its connector asks it to reconnect.
  ~CZOLMTransportBase() override;

  // One whole PDU: `length` (as 16 bits) when handled, 0 when the type is
  // not handled or the PDU was dropped.
  unsigned long ChannelHandlePdu(const char* pdu, unsigned long length);

  // An accepted session that has not authenticated gives its place to a
  // newer one from the same address: closed and reported lost.
  void GiveWay() { CloseAndReportLoss("a newer session from the same address took its place before authentication"); }
  // Monotonic milliseconds of the channel's creation.
  int64_t GetCreatedMs() const { return m_createdMs; }

  // Hello family (168 bytes); the result of SendPacket.
  int SendHello();
  int SendHello2();
  int SendHelloReponse();
  int SendHelloAck();
  // State PDUs: the result of SendPacket, CYM_ERROR_FAILURE when the PDU
  // cannot be built.
  int SendAddLink(const CZOLMLink& link) override;
  int SendUpdateLink(const CZOLMLink& link) override;
  int SendRemoveLink(const CZOLMLink& link) override;
  int SendAddCluster(CZOLMCluster* cluster);
  int SendUpdateCluster(CZOLMCluster* cluster);
  int SendRemoveCluster(CZOLMCluster* cluster);
  int SendAddDataCenter(CZOLMDatacenter* datacenter);
  int SendUpdateDataCenter(CZOLMDatacenter* datacenter);
  int SendRemoveDataCenter(CZOLMDatacenter* datacenter);
  int SendAddNode(const utils::CZOLMNode& node) override;
  int SendUpdateNode(const utils::CZOLMNode& node) override;
  int SendRemoveNode(const utils::CZOLMNode& node) override;
  int SendAddConfig(CYMMessageBlock& payload);
  int SendRemoveConfig(CYMMessageBlock& payload);
  int SendUpdateConfig(CYMMessageBlock& payload);

  void UpdateLocalDataServer(const CYMInetAddr& address) { m_localDataServer = address; }
  const CYMInetAddr& GetLocalDataServer() const { return m_localDataServer; }
  // Command-line dump, one line per call of `print`.
  void CmdPrintf(const ZOLMLinePrinter& print) const override;

  int Start() override { return CYM_OK; }
  int Init() { return CYM_OK; }
  void DisconnectPeer() override { Close(0); }
  virtual void DisconnectPeer2() { Close(0); }

  void GetLocalInfo(utils::CZOLMNodeAddress& out) const { out = m_localNode.GetZOLMNodeAddr(); }
  void SetLocalInfo(const utils::CZOLMNodeAddress& address) { m_localNode.SetZOLMNodeAddr(address); }
  const utils::CZOLMNodeAddress& GetLocalNodeAddress() const { return m_localNode.GetZOLMNodeAddr(); }
  const utils::CZOLMNodeAddress& GetPeerNodeAddress() const { return m_peerNode.GetZOLMNodeAddr(); }
  void GetAddress(CYMInetAddr& peer, CYMInetAddr& local) const {
    peer = m_peerAddr;
    local = m_localAddr;
  }
  bool GetIsConnected() const { return m_isConnected; }
  void SetIsConnected(bool connected) { m_isConnected = connected; }
  void EnableDetect();
  void DisableDetect();
  // True unless the peer socket address orders before the local one.
  bool IsClusterServer() const { return !(m_peerAddr < m_localAddr); }
  CYMString ToJson() const;

  // Flags and costs the transport manager keeps on the channel.
  bool IsUpdateNodeSend() const { return m_isUpdateNodeSend; }
  void SetUpdateNodeSend(bool sent) { m_isUpdateNodeSend = sent; }
  bool IsDetected() const { return m_isDetected; }
  uint32_t GetCostToPeer() const { return m_costToPeer; }
  uint32_t GetCostFromPeer() const { return m_costFromPeer; }
  int64_t GetLastReceiveMs() const { return m_lastReceiveMs; }
  // The manager sent this channel the replicated view since it connected.
  bool IsViewSent() const { return m_viewSent; }
  void SetViewSent(bool sent) { m_viewSent = sent; }

  // The peer authenticated and ZOLMCP came up on this connection.
  bool IsAuthenticated() const { return m_authenticated; }
  bool IsPeerAuthenticated() const override { return m_authenticated; }
  // PDUs dropped as short, inconsistent or before authentication.
  uint64_t GetDroppedPdus() const { return m_droppedPdus; }
  moxppp::IYMPPP* GetPPP() const { return m_ppp.Get(); }

  // PPP bring-up. CYM_OK, or CYM_ERROR_FAILURE without a PPP object (the
  // state stays "init").
  int PPPLinkOpenClient(ZOLMAuthType type, const CYMString& user, const CYMString& password,
                        CZOLMConnector* connector);
  int PPPLinkOpenServer(ZOLMAuthType type, const CYMString& hostName, CZOLMAcceptor* acceptor);
  void PPPLowDown();

  // moxppp::IYMPPPSink
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override;
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString& reason) override;
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  void OnAuthenWithPeerFail(int reason) override;
  void OnAuthenWithPeerSuccess(int result) override;
  CYMString GetSecret(const CYMString& user) override;
  // moxppp::IYMPPPAuthSink
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;
  // moxppp::IYMPPPZOLMCPSink
  void OnZOLMCPUp() override;
  void OnZOLMCPDown() override {}

  // Per-type handlers: what the dispatcher does for one checked PDU.
  void HandleHello(const char* pdu, unsigned long length);
  void HandleHelloResponse(const char* pdu, unsigned long length);
  void HandleKeepAlive(const char* pdu, unsigned long length);
  void HandleNodeKeepAlive(const char* pdu, unsigned long length);
  void HandleWherePdu(const char* pdu, unsigned long length);
  void HandlePingRequest(const char* pdu, unsigned long length);
  void HandlePingResponse(const char* pdu, unsigned long length);
  void HandlePPPPdu(const char* pdu, unsigned long length);
  int HandleNodeRequestPdu(const char*, unsigned long) { return CYM_OK; }
  int HandleNodeResponsePdu(const char*, unsigned long) { return CYM_OK; }

 protected:
  // The password of `user` from the service's user accounts: CYM_OK, or
  // CYM_ERROR_FAILURE (secret untouched) when the user is unknown.
  virtual int LookupSecret(const CYMString& user, CYMString& secret);
  // Closes the carrier and reports the loss to the sink, once per channel.
  void CloseAndReportLoss(const char* why);
  // The carrier reported the loss itself (the sink is told by the carrier).
  void MarkLossReported() { m_lossReported = true; }
  bool IsLossReported() const { return m_lossReported; }
  void Drop(uint16_t type, unsigned long length, const char* why);

  CYMAutoPtr<moxppp::IYMPPP> m_ppp;

 private:
  int OpenPPP(bool client, const CYMString& user, const CYMString& password, const CYMString& hostName);
  void StartZOLMCP();
  // ZOLMCP starts once every authentication of the link succeeded.
  void StartZOLMCPWhenBothProved();
  int SendHelloType(uint16_t type, bool withPublicAddress);
  int SendBlockCopy(const void* data, size_t length);
  int SendNodeType(uint16_t type, const utils::CZOLMNode& node);
  int SendLinkType(uint16_t type, const CZOLMLink& link, bool fullLocations);
  int SendConfigType(uint16_t type, CYMMessageBlock& payload);
  // The hello's record names the authenticated peer node.
  bool HelloFromAuthenticatedPeer(const char* pdu);

  int64_t m_lastReceiveMs = 0;
  uint32_t m_timeoutMs = kTimeoutMs;
  uint32_t m_keepAliveIntervalMs = kKeepAliveIntervalMs;
  int64_t m_lastKeepAliveMs = 0;
  CYMInetAddr m_localDataServer;
  bool m_isDetected = false;
  bool m_isUpdateNodeSend = false;
  bool m_isConnected = false;
  uint32_t m_costToPeer = kDefaultLinkCost;
  uint32_t m_costFromPeer = kDefaultLinkCost;
  bool m_authenticated = false;
  // Both ends authenticate each other: the connector with its account, the
  // acceptor with the account the connector proved (its own user and
  // secret are set once the peer authenticated).
  bool m_peerAccepted = false;
  bool m_acceptedByPeer = false;
  CYMString m_ownUser;
  CYMString m_ownPassword;
  CYMString m_peerSecret;
  bool m_viewSent = false;
  bool m_lossReported = false;
  uint64_t m_droppedPdus = 0;
  int64_t m_createdMs = CYMTimeValue::GetMonotonic().GetTotalInMsec();
};

}  // namespace zolmservice
}  // namespace zolm
