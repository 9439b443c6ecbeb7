// A cluster channel between the local node and one configured peer node.
//
// The channel runs the PPP link over its carrier (frames travel in PDU 204):
// LCP, then authentication in both directions (PAP or CHAP, the secrets
// from the service's user accounts), then ZOLMCP, which exchanges the two
// nodes' 140-byte address records. The peer is proved when the cluster,
// datacenter and node ids of its record are those configured for the
// channel: the channel is then connected (state 4), has a neighbour record
// and reports OnPeerConnected to its sink, the cluster manager. A hello
// response or acknowledgement proves the peer the same way; where the
// channel names an authentication (PAP or CHAP) it counts only from a peer
// that passed it. A failed proof, a failed authentication and a PPP link
// that ends close the carrier (DisconnectPeer) and report OnPeerDisconnected.
//
// Received PDUs come from the carrier one whole PDU at a time
// (ChannelHandlePdu); each is checked against its fixed layout before any
// field is read and then handled here or handed to the sink.
//
// The class is abstract: the carrier (CZOLMPeerPrivateChannel over TCP)
// supplies SendPacket, Close, DisconnectPeer and Start. Everything runs on
// the thread that owns the sink; nothing is locked. A channel is a
// reference-counted heap object (its sink's table holds it); entry points
// that may end in its release hold a reference of their own meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMNeighbor;
class CZOLMLink;
class CZOLMCluster;
class CZOLMDatacenter;

// Receives one line of a show dump.
typedef std::function<void(const CYMString& line)> ZOLMLinePrinter;

// The show dump's lines of one node record, each led by `who`.
void ZOLMPrintNode(const ZOLMLinePrinter& print, const char* who, const utils::CZOLMNode& node);

class CZOLMPeerChannel : public CZOLMTransport,
                         public moxppp::IYMPPPSink,
                         public moxppp::IYMPPPAuthSink,
                         public moxppp::IYMPPPZOLMCPSink {
 public:
  enum : uint32_t {
    kStateDisconnected = 0,
    kStateConnected = 4,
    kSilenceTimeoutMs = 5000,
    kKeepAliveIntervalMs = 5000,
    kDefaultEchoIntervalMs = 4000,
    kDefaultEchoFailures = 10,
    kDefaultLinkCost = 50,
  };

  // `manager` is the sink (not owned). The PPP object is created here and
  // the channel takes a session id from the manager's service.
  CZOLMPeerChannel(IZOLMTransportSink* manager, const CYMInetAddr& localAddr,
                   const utils::CZOLMNodeAddress& localNodeAddr, const CYMInetAddr& peerAddr,
                   const utils::CZOLMNodeAddress& peerNodeAddr, const CYMString& peerName,
                   const CYMString& peerPassword, const CYMString& authType);
  ~CZOLMPeerChannel() override;

  // Receive dispatcher: one whole PDU. Its length (cut to 16 bits) when
  // the type was recognised, 0 when it was dropped (unknown type, a hello
  // not 168 bytes long, a PDU shorter than its fixed layout or than its own
  // length field).
  uint16_t ChannelHandlePdu(const char* data, unsigned long length);

  // Configures and opens the PPP link (a link left from an earlier
  // connection ends first, silently). CYM_ERROR_FAILURE without a PPP object, else CYM_OK.
  int PPPLinkOpen();
  void PPPLowDown();
  // Echo interval (ms) and failures; handed to a live PPP object at once.
  void SetEchoTimer(uint32_t intervalMs, uint32_t failures);
  void SetAuthInfo(const CYMString& authType, const CYMString& user, const CYMString& password) override;
  void UpdatePeerInfo(const CYMInetAddr& peerAddr, const utils::CZOLMNodeAddress& peerNodeAddr,
                      const CYMString& user, const CYMString& password);
  const utils::CZOLMNodeAddress& GetLocalInfo() const { return m_localNodeAddr; }
  void SetLocalInfo(const utils::CZOLMNodeAddress& address) { m_localNodeAddr = address; }
  const utils::CZOLMNodeAddress& GetPeerInfo() const { return m_peerNodeAddr; }
  const CYMString& GetPeerName() const { return m_peerName; }
  const CYMString& GetAuthType() const { return m_authType; }
  void GetAddress(CYMInetAddr& peer, CYMInetAddr& local) const {
    peer = m_peerAddr;
    local = m_localAddr;
  }

  bool GetIsConnected() const { return m_state == kStateConnected; }
  // The connected flag to `flag`, the state to 0.
  void SetIsConnected(bool flag);
  bool GetConnectedFlag() const { return m_isConnected; }
  uint32_t GetState() const { return m_state; }
  // True when the peer address is not less than the local address: this
  // side waits for the peer to connect.
  bool IsClusterServer() const { return !(m_peerAddr < m_localAddr); }
  // Authentication names PAP or CHAP (either case).
  bool NamesAuthentication() const;
  bool IsPeerAuthenticated() const override { return m_peerAuthenticated; }
  // The peer proved itself on the current connection: its PAP or CHAP
  // where an authentication is named, else the hello with its ids.
  bool IsPeerProved() const;
  // PDUs dropped because they came before that proof.
  uint64_t GetUnprovedDrops() const { return m_unprovedDrops; }

  void EnableDetect();
  void DisableDetect();
  // More than the silence time-out passed since the last receipt.
  bool CheckTimer() const;
  // Sends a keepalive when the keepalive interval passed since the last one.
  void KeepAlive();
  int SendKeepAlive();
  CYMString ToJson() const;

  // Flags the cluster manager keeps on the channel.
  void SetUpdateNodeSend(bool sent) { m_isUpdateNodeSend = sent; }
  bool IsUpdateNodeSend() const { return m_isUpdateNodeSend; }
  bool IsDetected() const { return m_isDetected; }
  uint32_t GetCostToPeer() const { return m_costToPeer; }
  uint32_t GetCostFromPeer() const { return m_costFromPeer; }
  CZOLMNeighbor* GetNeighbor() const { return m_neighbor.get(); }
  moxppp::IYMPPP* GetPPP() const { return m_ppp.Get(); }
  int64_t GetLastReceiveMs() const { return m_lastReceiveMs; }

  // Show dump, one line per call of `print`; the password prints masked.
  void CmdPrintf(const ZOLMLinePrinter& print) const override;
  // The data address of the local node record (later hellos carry it).
  void UpdateLocalDataServer(const CYMInetAddr& address);

  // Senders: the PDU's carrier result; CYM_ERROR_FAILURE when the PDU cannot be built.
  int SendHello();
  int SendHello2();
  int SendHelloReponse();
  int SendHelloAck();
  int SendAddLink(const CZOLMLink& link);
  int SendUpdateLink(const CZOLMLink& link);
  int SendRemoveLink(const CZOLMLink& link);
  int SendAddCluster(CZOLMCluster* cluster);
  int SendUpdateCluster(CZOLMCluster* cluster);
  int SendRemoveCluster(CZOLMCluster* cluster);
  int SendAddDataCenter(CZOLMDatacenter* datacenter);
  int SendUpdateDataCenter(CZOLMDatacenter* datacenter);
  int SendRemoveDataCenter(CZOLMDatacenter* datacenter);
  int SendAddNode(const utils::CZOLMNode& node);
  int SendUpdateNode(const utils::CZOLMNode& node);
  int SendRemoveNode(const utils::CZOLMNode& node);
  int SendAddConfig(CYMMessageBlock& payload);
  int SendRemoveConfig(CYMMessageBlock& payload);
  int SendUpdateConfig(CYMMessageBlock& payload);

  // The base's shutdown, DisconnectPeer, then the sink's OnPeerDisconnected.
  int ShutDown() override;
  // The base's start, then Start.
  int StartConnect() override;
  // Closes silently (no printed line); supplied by the carrier.
  virtual void DisconnectPeer2() = 0;

  // moxppp::IYMPPPSink
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override;
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString& reason) override;
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  CYMString GetSecret(const CYMString& user) override;
  void OnAuthenWithPeerFail(int) override {}
  void OnAuthenWithPeerSuccess(int) override;
  // moxppp::IYMPPPAuthSink
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;
  // moxppp::IYMPPPZOLMCPSink
  void OnZOLMCPUp() override;
  void OnZOLMCPDown() override;

  // Per-type handlers: what the dispatcher does for one PDU.
  void HandleHello(const char* data, unsigned long length);
  void HandleHelloResponse(const char* data, unsigned long length);
  void HandleHelloAck(const char* data, unsigned long length);
  void HandleKeepAlive(const char* data, unsigned long length);
  void HandlePPPPdu(const char* data, unsigned long length);
  void HandleNodeKeepAlive(const char* data, unsigned long length);
  void HandlePingRequest(const char* data, unsigned long length);
  void HandlePingResponse(const char* data, unsigned long length);
  int HandleNodeRequestPdu(const char*, unsigned long) { return CYM_OK; }
  int HandleNodeResponsePdu(const char*, unsigned long) { return CYM_OK; }
  int Init() { return CYM_OK; }

 protected:
  // The password of `user` from the service's user accounts: CYM_OK, or CYM_ERROR_FAILURE
  // (secret untouched) when the user is unknown.
  virtual int LookupSecret(const CYMString& user, CYMString& secret);

  // The carrier lost or dropped its connection: PPP down, not proved.
  void OnCarrierDown();
  // Carrier bookkeeping.
  void SetState(uint32_t state) { m_state = state; }
  void SetLastReceiveNow();

  utils::CZOLMNodeAddress m_localNodeAddr;
  utils::CZOLMNodeAddress m_peerNodeAddr;

 private:
  // The peer's record proves the configured peer when its three ids match.
  bool IsConfiguredPeer(const utils::ZOLMNodeAddressPdu& record) const;
  void Proved();
  void ProofFailed();
  // ZOLMCP starts once both ends accepted each other.
  void StartZOLMCPWhenBothProved();
  void DropNeighbor();
  void HelloProof(const char* data);
  int SendHelloType(uint16_t type);
  int SendNodeType(uint16_t type, const utils::CZOLMNode& node);
  int SendLinkType(uint16_t type, const CZOLMLink& link, bool fullLocations);
  int SendConfigType(uint16_t type, CYMMessageBlock& payload);
  int SendBlockCopy(const void* data, size_t length);

  int64_t m_lastReceiveMs = 0;
  uint32_t m_state = kStateDisconnected;
  uint32_t m_timeoutMs = kSilenceTimeoutMs;
  int64_t m_lastKeepAliveMs = 0;
  uint32_t m_keepAliveIntervalMs = kKeepAliveIntervalMs;
  CYMInetAddr m_peerControllerAddr;
  bool m_isDetected = false;
  bool m_isUpdateNodeSend = false;
  bool m_isConnected = false;
  // This side accepted the peer's PAP or CHAP on the current connection.
  bool m_peerAuthenticated = false;
  bool m_acceptedByPeer = false;  // the peer accepted this side's proof
  // The hello proved the peer on the current connection (no authentication named).
  bool m_helloProved = false;
  uint64_t m_unprovedDrops = 0;
  std::unique_ptr<CZOLMNeighbor> m_neighbor;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  CYMString m_hostName;
  CYMString m_peerName;
  CYMString m_peerPassword;
  CYMString m_authType;
  uint32_t m_echoIntervalMs = kDefaultEchoIntervalMs;
  uint32_t m_echoFailures = kDefaultEchoFailures;
  uint32_t m_costToPeer = kDefaultLinkCost;
  uint32_t m_costFromPeer = kDefaultLinkCost;
};

}  // namespace zolmservice
}  // namespace zolm
