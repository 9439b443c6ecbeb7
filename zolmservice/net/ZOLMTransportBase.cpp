/*
 * Runs one node-to-node channel whose PPP frames travel inside its own PDUs: PPP makes the ends
 * prove themselves and exchange node addresses, and only then do other PDUs pass. Received bytes
 * enter at ChannelHandlePdu, which checks them and hands them to PPP, the sink or the node zone's
 * services; PPP reports back through the callbacks here and its frames leave through the carrier's
 * SendPacket. PPPLinkOpenClient or PPPLinkOpenServer has to run first. OnZOLMCPUp sets
 * m_authenticated, which opens the receive path, and PPPLowDown and CloseAndReportLoss clear it. A
 * client channel asks its connector for a new connection when it is destroyed.
 */
#include "zolmservice/net/ZOLMTransportBase.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cipherkit/cipherkit.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMNode;
using utils::CZOLMNodeAddress;

namespace {

// Wall-clock milliseconds, so the stored times are comparable only with other values from this
// function.
int64_t NowMs() { return CYMTimeValue::GetTimeOfDay().GetTotalInMsec(); }

// Overwrites the characters but keeps the length: an 8-character password becomes 8 NUL
// characters, not an empty string. Code that tests for emptiness therefore needs a clear() as
// well, as OnAuthPeerSuccess does.
void Cleanse(CYMString& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// The PDU families that carry a visited list, tested as number ranges, so the order of the type
// numbers matters. Node PDUs 49 to 51 end with remove, while system-database PDUs 74 to 76 have
// remove in the middle and end with update. A type that falls into one of these ranges gets its
// visited list checked before dispatch.
bool IsFlooded(uint16_t type) {
  return (type >= ZOLM_PEER_ADD_NODE && type <= ZOLM_PEER_REMOVE_NODE) ||
         (type >= ZOLM_PEER_ADD_LINK && type <= ZOLM_PEER_REMOVE_LINK) ||
         (type >= ZOLM_PEER_ADD_APP && type <= ZOLM_PEER_REMOVE_APP) ||
         (type >= ZOLM_PEER_SYSDB_ADD && type <= ZOLM_PEER_SYSDB_UPDATE);
}

// Has to stay in step with the switch in ChannelHandlePdu: a type missing here never reaches its
// case, and a type listed here without a case ends in the default and returns 0. The flooded
// families are not listed but come in through the default.
bool IsDispatched(uint16_t type) {
  switch (type) {
    case ZOLM_PEER_HELLO:
    case ZOLM_PEER_HELLO_RESPONSE:
    case ZOLM_PEER_HELLO_ACK:
    case ZOLM_PEER_KEEPALIVE:
    case ZOLM_PEER_PACKET:
    case ZOLM_PEER_PACKET_TO_PEER:
    case ZOLM_PEER_REGISTER_NOTIFY:
    case ZOLM_PEER_UNREGISTER_NOTIFY:
    case ZOLM_PEER_ADD_DATACENTER:
    case ZOLM_PEER_REMOVE_DATACENTER:
    case ZOLM_PEER_UPDATE_DATACENTER:
    case ZOLM_PEER_ADD_CLUSTER:
    case ZOLM_PEER_REMOVE_CLUSTER:
    case ZOLM_PEER_UPDATE_CLUSTER:
    case ZOLM_PEER_NODE_KEEPALIVE:
    case ZOLM_PEER_RESERVED_202:
    case ZOLM_PEER_RESERVED_203:
    case ZOLM_PEER_PPP:
    case ZOLM_PEER_PING_REQUEST:
    case ZOLM_PEER_PING_RESPONSE:
    case ZOLM_PEER_SOURCE_ROUTED:
      return true;
    default:
      return IsFlooded(type);
  }
}

}  // namespace

// A failed CreatePPP does not stop construction; the channel then exists without PPP, and OpenPPP
// reports the failure later. The sink may be null, in which case the local node record stays
// unfilled and no session is registered.
CZOLMTransportBase::CZOLMTransportBase(IZOLMTransportSink* sink)
    : CZOLMTransport(sink, ZOLM_MODULE_TRANSPORT_SESSION) {
  m_lastReceiveMs = NowMs();
  m_lastKeepAliveMs = m_lastReceiveMs;
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  if (moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp) != CYM_OK) {
    CYM_TRACE(0, "CZOLMTransportBase, no PPP object this=" << this);
  }
  CZOLMService* service = m_sink ? m_sink->GetService() : nullptr;
  if (service && service->GetSessionManager()) service->GetSessionManager()->AddSession(this);
  NewStatePhase(ZOLM_TRANSPORT_STATE_DEAD);
}

CZOLMTransportBase::~CZOLMTransportBase() {
  if (m_ppp) {
    // No callback may reach this channel once it goes.
    m_ppp->LowerLayerDown(0);
    m_ppp->SetPPPSink(nullptr);
    m_ppp->SetAuthSink(nullptr);
    m_ppp = nullptr;
  }
  Cleanse(m_ownPassword);
  Cleanse(m_peerSecret);
  // The connector is not owned, so it has to call ResetConnector before it goes away, or this call
  // would reach a dead object. Reconnection thus starts with the last release of the old channel,
  // not with its Close.
  if (m_isClient && m_connector) m_connector->ReConnect();
}

// ------------------------------------------------------------ receive

void CZOLMTransportBase::Drop(uint16_t type, unsigned long length, const char* why) {
  ++m_droppedPdus;
  CYM_TRACE(0, "CZOLMTransportBase::ChannelHandlePdu, type " << type << " of " << length << " bytes " << why
                                                             << ", dropped this=" << this);
}

// Checks run from the cheapest to the most specific, and each later one relies on those before it:
// fields behind the header are read only after the length was matched and the fixed part is known
// to be there. The result is the number of bytes taken, or 0 for a PDU that was refused or
// ignored.
unsigned long CZOLMTransportBase::ChannelHandlePdu(const char* pdu, unsigned long length) {
  uint16_t type = 0, total = 0;
  if (!ZOLMReadPeerHeader(pdu, length, type, total)) {
    Drop(0, length, "is shorter than the header");
    return 0;
  }
  // Unknown types are ignored without counting as dropped, so a peer that speaks further types
  // leaves m_droppedPdus alone.
  if (type < ZOLM_PEER_HELLO || type > ZOLM_PEER_SOURCE_ROUTED || !IsDispatched(type)) return 0;
  // Exact equality: a PDU of 40 bytes whose header says 36 is refused just like one that says 44,
  // so the caller has to hand over one whole PDU at a time.
  if (total != length) {
    Drop(type, length, "does not match its length field");
    return 0;
  }
  // Until the peer authenticated and ZOLMCP came up only PPP passes.
  if (!m_authenticated && type != ZOLM_PEER_PPP) {
    Drop(type, length, "arrived before the peer authenticated");
    return 0;
  }
  // Hello PDUs have one fixed size, which lets the hello handlers read the bytes in place as a
  // ZOLMHelloPdu. The test relies on the hello types having the lowest numbers of those that get
  // this far.
  if (type <= ZOLM_PEER_HELLO_ACK && length != kZOLMHelloSize) return 0;
  if (length < ZOLMPeerPduMinimumSize(type)) {
    Drop(type, length, "is shorter than its fixed part");
    return 0;
  }
  if (IsFlooded(type)) {
    ZOLMVisitedList list;
    if (ZOLMReadVisitedList(pdu, length, list) != CYM_OK) {
      Drop(type, length, "has a visited list that does not fit");
      return 0;
    }
  }
  // The frame length at offset 8 comes from the peer, so it is held against the bytes really
  // present. The subtraction is unsigned and relies on the minimum-size check above to keep it
  // from wrapping.
  if (type == ZOLM_PEER_PPP && CYMGetBE32(pdu + 8) > length - kZOLMPPPHeaderSize) {
    Drop(type, length, "carries a frame longer than the PDU");
    return 0;
  }
  if ((type == ZOLM_PEER_HELLO || type == ZOLM_PEER_HELLO_RESPONSE) && !HelloFromAuthenticatedPeer(pdu)) return 0;
  // A handler can end in CloseAndReportLoss, after which the sink may release the channel. This
  // reference keeps the object alive until the switch is done.
  CYMAutoPtr<CZOLMTransport> hold(this);
  switch (type) {
    case ZOLM_PEER_HELLO: HandleHello(pdu, length); break;
    case ZOLM_PEER_HELLO_RESPONSE: HandleHelloResponse(pdu, length); break;
    // An acknowledgement needs no action, which is also why the node check above leaves this type
    // out.
    case ZOLM_PEER_HELLO_ACK: break;
    case ZOLM_PEER_KEEPALIVE: HandleKeepAlive(pdu, length); break;
    case ZOLM_PEER_PACKET:
      if (m_sink) m_sink->OnPeerSendPacket(pdu, length, this);
      break;
    case ZOLM_PEER_PACKET_TO_PEER:
      if (m_sink) m_sink->OnPeerSendPacketToPeer(pdu, length);
      break;
    case ZOLM_PEER_ADD_NODE: HandleAddNode(pdu, length); break;
    case ZOLM_PEER_UPDATE_NODE: HandleUpdateNode(pdu, length); break;
    case ZOLM_PEER_REMOVE_NODE: HandleRemoveNode(pdu, length); break;
    case ZOLM_PEER_REGISTER_NOTIFY: HandleRegisterNotify(pdu, length); break;
    case ZOLM_PEER_UNREGISTER_NOTIFY: HandleUnRegisterNotify(pdu, length); break;
    case ZOLM_PEER_SYSDB_ADD: HandleSysDBAdd(pdu, length); break;
    case ZOLM_PEER_SYSDB_REMOVE: HandleSysDBRemove(pdu, length); break;
    case ZOLM_PEER_SYSDB_UPDATE: HandleSysDBUpdate(pdu, length); break;
    case ZOLM_PEER_ADD_LINK: HandleAddLinkPdu(pdu, length); break;
    case ZOLM_PEER_UPDATE_LINK: HandleUpdateLinkPdu(pdu, length); break;
    case ZOLM_PEER_REMOVE_LINK: HandleRemoveLinkPdu(pdu, length); break;
    case ZOLM_PEER_ADD_DATACENTER: HandleAddDataCenter(pdu, length); break;
    case ZOLM_PEER_REMOVE_DATACENTER: HandleRemoveDataCenter(pdu, length); break;
    case ZOLM_PEER_UPDATE_DATACENTER: HandleUpdateDataCenter(pdu, length); break;
    case ZOLM_PEER_ADD_CLUSTER: HandleAddCluster(pdu, length); break;
    case ZOLM_PEER_REMOVE_CLUSTER: HandleRemoveCluster(pdu, length); break;
    case ZOLM_PEER_UPDATE_CLUSTER: HandleUpdateCluster(pdu, length); break;
    case ZOLM_PEER_ADD_APP: HandleAddApp(pdu, length); break;
    case ZOLM_PEER_UPDATE_APP: HandleUpdateApp(pdu, length); break;
    case ZOLM_PEER_REMOVE_APP: HandleRemoveApp(pdu, length); break;
    case ZOLM_PEER_NODE_KEEPALIVE: HandleNodeKeepAlive(pdu, length); break;
    case ZOLM_PEER_RESERVED_202:
    case ZOLM_PEER_RESERVED_203:
      break;
    case ZOLM_PEER_PPP: HandlePPPPdu(pdu, length); break;
    case ZOLM_PEER_PING_REQUEST: HandlePingRequest(pdu, length); break;
    case ZOLM_PEER_PING_RESPONSE: HandlePingResponse(pdu, length); break;
    case ZOLM_PEER_SOURCE_ROUTED: HandleWherePdu(pdu, length); break;
    default:
      return 0;
  }
  // The cast loses nothing: the length equals the 16-bit total from the header, so it is 65535 at
  // most.
  return static_cast<uint16_t>(length);
}

// Compares the cluster, datacenter and node ids of a hello with those OnZOLMCPUp stored. The hello
// handlers overwrite m_peerNode from the PDU, so without this check a hello naming node 9 could
// turn an authenticated channel to node 7 into one to node 9. The caller has already checked the
// hello size.
bool CZOLMTransportBase::HelloFromAuthenticatedPeer(const char* pdu) {
  const ZOLMHelloPdu* hello = reinterpret_cast<const ZOLMHelloPdu*>(pdu);
  const CZOLMNodeAddress& peer = m_peerNode.GetZOLMNodeAddr();
  if (CYMGetBE32(hello->address.location.clusterid) == peer.GetClusterId() &&
      CYMGetBE32(hello->address.location.datacenterid) == peer.GetDataCenterId() &&
      CYMGetBE32(hello->address.location.nodeid) == peer.GetNodeId()) {
    return true;
  }
  Drop(CYMGetBE16(pdu), kZOLMHelloSize, "names another node than the authenticated peer");
  return false;
}

void CZOLMTransportBase::HandleHello(const char* pdu, unsigned long) {
  m_peerNode.FromPduStruct(&reinterpret_cast<const ZOLMHelloPdu*>(pdu)->address);
  CYM_TRACE(0, "CZOLMTransportBase::HandleHello m_peernode=" << m_peerNode.ToString());
  // The response is handed to the carrier before the sink hears of the connection, so whatever the
  // sink sends from OnPeerConnected comes after it. OnZOLMCPUp has already reported this channel
  // once, so the sink has to accept a repeated OnPeerConnected.
  SendHelloReponse();
  if (m_sink) m_sink->OnPeerConnected(this);
}

void CZOLMTransportBase::HandleHelloResponse(const char* pdu, unsigned long) {
  const ZOLMHelloPdu* hello = reinterpret_cast<const ZOLMHelloPdu*>(pdu);
  m_peerNode.FromPduStruct(&hello->address);
  m_isConnected = true;
  CYMInetAddr publicAddr;
  utils::pdu_to_inetaddr(&hello->observed, publicAddr);
  CYM_TRACE(0, "CZOLMTransportBase::HandleHelloResponse publicaddr=" << publicAddr.GetIpDisplayName()
                                                                     << ",port=" << publicAddr.GetPort());
  // The peer's public data address: a hello there tells this node its own.
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  // Port 0 is taken as "no public address": the sender fills the field only when it has a data
  // service. No data channel is created then, but the connection is still reported.
  if (dataService && publicAddr.GetPort() != 0) {
    dataService->CreateDataChannel(publicAddr, m_peerNode.GetZOLMNodeAddr());
  }
  if (m_sink) m_sink->OnPeerConnected(this);
}

// Moves the receive time on; the other handlers here leave it alone, so data traffic by itself
// does not count as a sign of life.
void CZOLMTransportBase::HandleKeepAlive(const char*, unsigned long) { m_lastReceiveMs = NowMs(); }

// The zone's keep-alive handler also gets the authentication state and this channel. A missing
// sink, zone or handler drops the PDU quietly, and the routed and ping handlers below follow the
// same pattern.
void CZOLMTransportBase::HandleNodeKeepAlive(const char* pdu, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMNodeZoneKeepAlive* keepAlive = zone ? zone->GetZoneKeepAlive() : nullptr;
  if (keepAlive) keepAlive->HandleKeepAlive(pdu, length, m_authenticated, this);
}

void CZOLMTransportBase::HandleWherePdu(const char* pdu, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMNodeSendAnywhere* anywhere = zone ? zone->GetSendAnywhere() : nullptr;
  if (anywhere) anywhere->HandleAnyWherePacket(pdu, length, m_authenticated);
}

void CZOLMTransportBase::HandlePingRequest(const char* pdu, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  if (dataService) {
    // The ping handler takes a non-const record, hence the cast. ChannelHandlePdu does not read
    // the PDU again after a handler returns.
    dataService->GetDataPing().HandlePingRequest(reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(pdu)), length, this);
  }
}
void CZOLMTransportBase::HandlePingResponse(const char* pdu, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  if (dataService) {
    dataService->GetDataPing().HandlePingResponse(reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(pdu)), length, this);
  }
}

void CZOLMTransportBase::HandlePPPPdu(const char* pdu, unsigned long length) {
  // The length is checked again here so that the subtraction below cannot wrap, whatever the
  // caller checked.
  if (!m_ppp || length < kZOLMPPPHeaderSize) return;
  const uint32_t n = CYMGetBE32(pdu + 8);
  if (n > length - kZOLMPPPHeaderSize) {
    Drop(ZOLM_PEER_PPP, length, "carries a frame longer than the PDU");
    return;
  }
  // Input can run this channel's callbacks before it returns, and those may close the channel. The
  // extra reference keeps the PPP object alive for the rest of the call.
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  ppp->Input(reinterpret_cast<const unsigned char*>(pdu + kZOLMPPPHeaderSize), n);
}


// ------------------------------------------------------------ PPP

int CZOLMTransportBase::OpenPPP(bool client, const CYMString& user, const CYMString& password,
                                const CYMString& hostName) {
  // The shared part of both open calls, which set m_isClient and m_authType beforehand. Sinks,
  // account, options and echo values are all in place before Open, since negotiation may start at
  // once. Without a PPP object the state stays at INIT and the call fails.
  NewStatePhase(ZOLM_TRANSPORT_STATE_INIT);
  if (!m_ppp) return CYM_ERROR_FAILURE;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  // Anything but PAP selects CHAP, ZOLM_AUTH_NONE included, so there is no way to open the link
  // without authentication.
  ppp->SetAuthProtocol(m_authType == ZOLM_AUTH_PAP ? moxppp::PPP_AUTH_PAP : moxppp::PPP_AUTH_CHAP);
  // A random magic: two nodes with the same node id must still tell their
  // links apart.
  ppp->SetLCPMagic(static_cast<uint32_t>(cym_magic()));
  ppp->SetPPPSink(this);
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  const CZOLMNodeAddress& self = m_localNode.GetZOLMNodeAddr();
  ppp->SetChallengeDomain(ZOLMChallengeDomain(self.GetDataCenterId(), self.GetClusterId(), self.GetNodeId()));
  ppp->SetLoginSource(m_peerAddr.GetIpDisplayName());
  // Proofs belong to one PPP run. Left over from an earlier run, they would let
  // StartZOLMCPWhenBothProved go ahead before the new peer has proved anything.
  m_peerAccepted = false;
  m_acceptedByPeer = false;
  Cleanse(m_ownPassword);
  Cleanse(m_peerSecret);
  m_ownUser = client ? user : CYMString();
  m_ownPassword = client ? password : CYMString();
  // The acceptor's own account is the one the connector proves: it is set
  // once the connector authenticated.
  ppp->SetUserPassword(m_ownUser, m_ownPassword);
  ppp->SetHostName(client ? user : hostName);
  // Integer division from milliseconds: the default 4000 gives 4, 1500 gives 1, and a value below
  // 1000 gives 0.
  ppp->SetEchoInterval(m_echoIntervalMs / 1000);
  ppp->SetEchoFailures(m_echoFailures);
  // Both ends authenticate each other; the acceptor answers the
  // connector's challenge only after the connector proved itself, so that
  // it answers no stranger.
  ppp->SetRequirePeerAuth(true);
  ppp->SetOption(client ? moxppp::PPP_OPTION_ACCEPT_AUTH
                        : moxppp::PPP_OPTION_ACCEPT_AUTH | moxppp::PPP_OPTION_ANSWER_AFTER_PEER);
  ppp->SetAuthSink(this);
  ppp->Open();
  return CYM_OK;
}

// Connector side: `user` and `password` are the account this node proves, and also the only one it
// accepts from the acceptor. The role and the type are stored first because OpenPPP reads
// m_authType and the callbacks branch on m_isClient.
int CZOLMTransportBase::PPPLinkOpenClient(ZOLMAuthType type, const CYMString& user, const CYMString& password,
                                          CZOLMConnector* connector) {
  m_isClient = true;
  m_authType = type;
  m_connector = connector;
  return OpenPPP(true, user, password, CYMString());
}

// Acceptor side: it starts without an account of its own and takes over the one the connector
// proves, in OnAuthPeerSuccess.
int CZOLMTransportBase::PPPLinkOpenServer(ZOLMAuthType type, const CYMString& hostName, CZOLMAcceptor* acceptor) {
  m_isClient = false;
  m_authType = type;
  m_acceptor = acceptor;
  return OpenPPP(false, CYMString(), CYMString(), hostName);
}

// The flags go down before PPP is told, so callbacks made from LowerLayerDown already see an
// unauthenticated channel. After this, PDUs other than PPP are dropped until OnZOLMCPUp has run
// again.
void CZOLMTransportBase::PPPLowDown() {
  m_authenticated = false;
  m_peerAccepted = false;
  m_acceptedByPeer = false;
  if (m_ppp) m_ppp->LowerLayerDown(0);
}

// Only the top block is sent, so the built PDU has to be one contiguous block. The block is freed
// here whatever the send result, which is not passed back to PPP.
void CZOLMTransportBase::OnPPPOutput(unsigned char* frame, size_t length) {
  CYMMessageBlock* pdu = ZOLMBuildPPPPdu(frame, length);
  if (!pdu) return;
  SendPacket(pdu->GetTopLevelReadPtr(), pdu->GetTopLevelLength());
  pdu->DestroyChained();
}

void CZOLMTransportBase::OnLinkEstablished() {
  // The state moves before PPP goes on, because continuing may lead straight to
  // OnGetSecretRequest, which sets AUTH. In the other order the state would fall back to
  // ESTABLISH.
  NewStatePhase(ZOLM_TRANSPORT_STATE_ESTABLISH);
  if (m_ppp) m_ppp->LinkEstablishedContinue();
}

// The common end of a failed or lost link. The local reference is needed because both Close and
// the sink may release the channel while members are still in use here.
void CZOLMTransportBase::CloseAndReportLoss(const char* why) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CYM_TRACE(0, "CZOLMTransportBase, " << why << ", closing the channel to " << m_peerAddr.ToString()
                                      << " this=" << this);
  m_authenticated = false;
  Close(0);
  // Several PPP events can describe one loss, for example a refused login followed by link down;
  // the sink hears of the first only. If Close leads back into this method, the inner call reports
  // and the outer one stops here.
  if (m_lossReported) return;
  m_lossReported = true;
  if (m_sink) m_sink->OnPeerDisconnected(this);
}

void CZOLMTransportBase::OnLinkTerminated(const CYMString&) { CloseAndReportLoss("the PPP link was terminated"); }
void CZOLMTransportBase::OnLinkDown(const CYMString&) { CloseAndReportLoss("the PPP link is down"); }

// Gets the secret from this node's user manager, asking for the peer role. Without a ZOLM instance
// it fails and leaves `secret` as it was.
int CZOLMTransportBase::LookupSecret(const CYMString& user, CYMString& secret) {
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  return zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_PEER);
}

// PPP asks for the secret with which it checks the name the peer presents. Each path that has a
// PPP object ends in an answer: 0 with the secret, or 1 without one. The answer can run the
// authentication callbacks before it returns.
void CZOLMTransportBase::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  NewStatePhase(ZOLM_TRANSPORT_STATE_AUTH);
  if (!m_ppp) return;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  CYMString secret;
  if (m_isClient) {
    // The acceptor proves the account this connector presents, and only
    // that one.
    if (!m_ownUser.empty() && user == m_ownUser) secret = m_ownPassword;
  } else {
    // The result is not looked at; the empty or filled secret decides below. A lookup that refuses
    // a user therefore has to leave the secret empty.
    LookupSecret(user, secret);
    Cleanse(m_peerSecret);
    // Kept until the outcome is known, since OnAuthPeerSuccess gives it to PPP as this node's own
    // password. It is stored before the answer because success may be reported from within that
    // call.
    m_peerSecret = secret;
  }
  if (!secret.empty()) {
    ppp->AnswerSecretRequest(id, protocol, 0, user, secret, "ok");
  } else {
    ppp->AnswerSecretRequest(id, protocol, 1, user, CYMString(), "fail");
  }
  Cleanse(secret);
}

CYMString CZOLMTransportBase::GetSecret(const CYMString& user) {
  // Asked only when a peer's challenge comes while no own secret is set:
  // nothing is answered then.
  (void)user;
  return CYMString();
}

// Sends this node's address record to the peer once the logins are settled. The node record is
// fetched again in case the addresses changed since PPP was opened, and it has to be set before
// ZOLMCP starts.
void CZOLMTransportBase::StartZOLMCP() {
  if (!m_ppp) return;
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  utils::PPPNodeAddressBytes bytes;
  // Zeroed first so that bytes the conversion does not fill go out as 0 and not as stack contents.
  memset(bytes, 0, sizeof(bytes));
  m_localNode.ToPPPPduStruct(bytes);
  moxppp::PPP_ZOLM_NodeAddressPdu record;
  // Copies by the size of the record here and by the size of the byte array in OnZOLMCPUp, so the
  // two types have to stay the same size.
  memcpy(&record, bytes, sizeof(record));
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  ppp->SetLocalRecord(record);
  ppp->StartZOLMCP(this);
}

// The peer has proved itself. For example, a connector logs in as user U with secret S; the
// acceptor looked up S, and now sets U and S as its own account. When it then answers the
// connector's challenge, the connector finds U equal to its own user and checks against its own
// password.
void CZOLMTransportBase::OnAuthPeerSuccess(int, int, char* user, int length) {
  m_peerAccepted = true;
  if (!m_isClient && m_ppp && user && length > 0) {
    // The acceptor proves itself with the account the connector proved.
    m_ppp->SetUserPassword(CYMString(user, static_cast<size_t>(length)), m_peerSecret);
  }
  Cleanse(m_peerSecret);
  m_peerSecret.clear();
  StartZOLMCPWhenBothProved();
}

// The other half of the mutual login. The two successes may come in either order, and the later
// one starts ZOLMCP.
void CZOLMTransportBase::OnAuthenWithPeerSuccess(int) {
  m_acceptedByPeer = true;
  StartZOLMCPWhenBothProved();
}

// With the peer accepted but this node's own proof still open, a connector returns and waits for
// OnAuthenWithPeerSuccess. An acceptor in the same position waits as well, unless PPP has already
// reached the network phase.
void CZOLMTransportBase::StartZOLMCPWhenBothProved() {
  if (!m_ppp || !m_peerAccepted) return;
  // A connector insists on the acceptor's proof; an acceptor whose peer
  // did not ask for one has nothing more to wait for.
  if (!m_acceptedByPeer && (m_isClient || m_ppp->GetPhase() != moxppp::PPP_PHASE_NETWORK)) return;
  StartZOLMCP();
}

void CZOLMTransportBase::OnAuthPeerFail(int) { CloseAndReportLoss("the peer failed to authenticate"); }

void CZOLMTransportBase::OnAuthenWithPeerFail(int) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  // The connector learns of the refusal before the channel closes, because closing may release the
  // channel, and its destructor calls ReConnect.
  if (m_connector) m_connector->OnAuthenticationFailed();
  CloseAndReportLoss("the peer refused this node's authentication");
}

// The point where the channel becomes usable. The peer's record is checked fully before any member
// changes, so a refused peer leaves no trace in m_peerNode.
void CZOLMTransportBase::OnZOLMCPUp() {
  if (!m_ppp) return;
  CYMAutoPtr<CZOLMTransport> hold(this);
  // Repeats the rule of StartZOLMCPWhenBothProved in case ZOLMCP comes up some other way. With the
  // peer accepted but no proof accepted by it, a client closes the channel and an acceptor goes
  // on.
  if (!m_peerAccepted || (m_isClient && !m_acceptedByPeer)) {
    CloseAndReportLoss("ZOLMCP came up before both ends authenticated");
    return;
  }
  moxppp::PPP_ZOLM_NodeAddressPdu record;
  if (m_ppp->GetPeerRecord(record) != CYM_OK) return;
  utils::PPPNodeAddressBytes bytes;
  memcpy(bytes, &record, sizeof(bytes));
  CZOLMNode peer;
  peer.FromPPPPduStruct(bytes);
  const CZOLMNodeAddress& ids = peer.GetZOLMNodeAddr();
  const CZOLMNodeAddress& self = m_localNode.GetZOLMNodeAddr();
  // All three ids have to match: node 5 of another cluster is a valid peer of node 5 here.
  if (ids.GetClusterId() == self.GetClusterId() && ids.GetDataCenterId() == self.GetDataCenterId() &&
      ids.GetNodeId() == self.GetNodeId()) {
    CloseAndReportLoss("the peer claims this node's own address");
    return;
  }
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMTransport* recorded = zone ? zone->FindPeerChannel(ids) : nullptr;
  // The channel recorded first wins and the newcomer is closed. Finding this very channel is fine,
  // so ZOLMCP may come up again on it.
  if (recorded && recorded != this) {
    CloseAndReportLoss("another channel to the peer node is recorded already");
    return;
  }
  // All flags and the peer's ids are set before the sink is called, so that it finds a running
  // channel it can send on.
  m_isConnected = true;
  m_authenticated = true;
  m_peerNode.SetZOLMNodeAddr(ids);
  // Copies only the CZOLMAddress part of the record; the other fields of m_peerNode keep their
  // values.
  static_cast<utils::CZOLMAddress&>(m_peerNode) = static_cast<const utils::CZOLMAddress&>(peer);
  DataSyncReady();
  NewStatePhase(ZOLM_TRANSPORT_STATE_RUNNING);
  if (m_sink) m_sink->OnPeerConnected(this);
}

// ------------------------------------------------------------ state

void CZOLMTransportBase::EnableDetect() {
  // Restarts the receive time, so that silence from before the switch does not count against the
  // peer. DisableDetect does the same.
  m_isDetected = true;
  m_lastReceiveMs = NowMs();
}

void CZOLMTransportBase::DisableDetect() {
  m_isDetected = false;
  m_lastReceiveMs = NowMs();
}

CYMString CZOLMTransportBase::ToJson() const {
  Json::StyledWriter writer;
  return CYMString(writer.write(Json::Value()));
}

// ------------------------------------------------------------ senders

int CZOLMTransportBase::SendHelloType(uint16_t type, bool withPublicAddress) {
  // Uses the stored m_localNode as it is; of the four callers only SendHello refreshes it first.
  // Without a data service the address field stays as the builder left it.
  ZOLMHelloPdu pdu;
  ZOLMBuildHelloPdu(type, m_localNode, pdu);
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  if (withPublicAddress && zone && zone->GetDataService()) {
    utils::inetaddr_to_pdu(zone->GetDataService()->GetPublicAddr(), &pdu.observed);
  }
  return SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

int CZOLMTransportBase::SendHello() {
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  CYM_TRACE(0, "CZOLMTransportBase::SendHello localnode=" << m_localNode.ToString());
  return SendHelloType(ZOLM_PEER_HELLO, true);
}
int CZOLMTransportBase::SendHello2() { return SendHelloType(ZOLM_PEER_HELLO, false); }
int CZOLMTransportBase::SendHelloReponse() { return SendHelloType(ZOLM_PEER_HELLO_RESPONSE, true); }
int CZOLMTransportBase::SendHelloAck() { return SendHelloType(ZOLM_PEER_HELLO_ACK, true); }

// Puts a fixed-size record into a heap block for the block version of SendPacket. The block
// remains this method's and is freed after the call, so a carrier that queues has to keep its own
// reference or copy.
int CZOLMTransportBase::SendBlockCopy(const void* data, size_t length) {
  CYMMessageBlock* block = new (std::nothrow) CYMMessageBlock(length);
  if (!block) return CYM_ERROR_FAILURE;
  memcpy(block->GetTopLevelWritePtr(), data, length);
  block->AdvanceTopLevelWritePtr(length);
  const int rv = SendPacket(*block);
  block->DestroyChained();
  return rv;
}

// The second address is this node's own, so m_localNode has to be filled before a node or link PDU
// is sent.
int CZOLMTransportBase::SendNodeType(uint16_t type, const CZOLMNode& node) {
  ZOLMPeerNodeNotifyPDU pdu;
  ZOLMBuildNodeNotifyPdu(type, node, m_localNode.GetZOLMNodeAddr(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}

int CZOLMTransportBase::SendAddNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_ADD_NODE, node); }
int CZOLMTransportBase::SendUpdateNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_UPDATE_NODE, node); }
int CZOLMTransportBase::SendRemoveNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_REMOVE_NODE, node); }

// Only the add PDU asks for full locations; update and remove pass false.
int CZOLMTransportBase::SendLinkType(uint16_t type, const CZOLMLink& link, bool fullLocations) {
  ZOLMLinkStatePDU pdu;
  ZOLMBuildLinkStatePdu(type, link.m_first.GetZOLMNodeAddr(), link.m_second.GetZOLMNodeAddr(), link.m_cost,
                        m_localNode.GetZOLMNodeAddr(), fullLocations, pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}

int CZOLMTransportBase::SendAddLink(const CZOLMLink& link) { return SendLinkType(ZOLM_PEER_ADD_LINK, link, true); }
int CZOLMTransportBase::SendUpdateLink(const CZOLMLink& link) {
  return SendLinkType(ZOLM_PEER_UPDATE_LINK, link, false);
}
int CZOLMTransportBase::SendRemoveLink(const CZOLMLink& link) {
  return SendLinkType(ZOLM_PEER_REMOVE_LINK, link, false);
}

// Cluster and datacenter PDUs carry ids only and take no address of this node, as they are not
// among the flooded types. A null object fails without sending anything; the five senders below
// follow the same rule.
int CZOLMTransportBase::SendAddCluster(CZOLMCluster* c) {
  if (!c) return CYM_ERROR_FAILURE;
  ZOLMNodeClusterPDU pdu;
  ZOLMBuildClusterPdu(ZOLM_PEER_ADD_CLUSTER, c->GetDataCenterId(), c->GetClusterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}
int CZOLMTransportBase::SendUpdateCluster(CZOLMCluster* c) {
  if (!c) return CYM_ERROR_FAILURE;
  ZOLMNodeClusterPDU pdu;
  ZOLMBuildClusterPdu(ZOLM_PEER_UPDATE_CLUSTER, c->GetDataCenterId(), c->GetClusterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}
int CZOLMTransportBase::SendRemoveCluster(CZOLMCluster* c) {
  if (!c) return CYM_ERROR_FAILURE;
  ZOLMNodeClusterPDU pdu;
  ZOLMBuildClusterPdu(ZOLM_PEER_REMOVE_CLUSTER, c->GetDataCenterId(), c->GetClusterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}
int CZOLMTransportBase::SendAddDataCenter(CZOLMDatacenter* d) {
  if (!d) return CYM_ERROR_FAILURE;
  ZOLMNodeDCPDU pdu;
  ZOLMBuildDatacenterPdu(ZOLM_PEER_ADD_DATACENTER, d->GetDataCenterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}
int CZOLMTransportBase::SendUpdateDataCenter(CZOLMDatacenter* d) {
  if (!d) return CYM_ERROR_FAILURE;
  ZOLMNodeDCPDU pdu;
  ZOLMBuildDatacenterPdu(ZOLM_PEER_UPDATE_DATACENTER, d->GetDataCenterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}
int CZOLMTransportBase::SendRemoveDataCenter(CZOLMDatacenter* d) {
  if (!d) return CYM_ERROR_FAILURE;
  ZOLMNodeDCPDU pdu;
  ZOLMBuildDatacenterPdu(ZOLM_PEER_REMOVE_DATACENTER, d->GetDataCenterId(), pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}

// Puts a header block in front of the payload. The total comes from the whole chain, and a length
// the header builder refuses fails before anything is allocated.
int CZOLMTransportBase::SendConfigType(uint16_t type, CYMMessageBlock& payload) {
  ZOLMPeerPduHeader header;
  if (ZOLMBuildConfigHeader(type, payload.GetChainedLength(), header) != CYM_OK) return CYM_ERROR_FAILURE;
  CYMMessageBlock* pdu = new (std::nothrow) CYMMessageBlock(sizeof(header));
  if (!pdu) return CYM_ERROR_FAILURE;
  memcpy(pdu->GetTopLevelWritePtr(), &header, sizeof(header));
  pdu->AdvanceTopLevelWritePtr(sizeof(header));
  // The chain is duplicated because DestroyChained below frees everything attached to the header;
  // the caller's payload stays its own. An empty payload sends the header alone.
  if (payload.GetChainedLength()) pdu->Append(payload.DuplicateChained());
  const int rv = SendPacket(*pdu);
  pdu->DestroyChained();
  return rv;
}

int CZOLMTransportBase::SendAddConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_ADD, p); }
int CZOLMTransportBase::SendRemoveConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_REMOVE, p); }
int CZOLMTransportBase::SendUpdateConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_UPDATE, p); }

// ------------------------------------------------------------ show

void CZOLMTransportBase::CmdPrintf(const ZOLMLinePrinter& print) const {
  // One string is reused for all lines, so `print` has to use or copy its argument during the
  // call. The first line, State, shows m_isConnected, while the later lower-case state shows the
  // PPP phase; the two can differ while a link is being brought up.
  CYMString line;
  const CZOLMNodeAddress& local = m_localNode.GetZOLMNodeAddr();
  const CZOLMNodeAddress& peer = m_peerNode.GetZOLMNodeAddr();
  print(line.Format("       State:%s", m_isConnected ? "Connected" : "Disconnect"));
  print(line.Format("       Role:%s", m_peerAddr < m_localAddr ? "Client" : "Server"));
  print(line.Format("       LocalIPAddr:%s:%d", m_localAddr.GetIpDisplayName().c_str(), m_localAddr.GetPort()));
  print(line.Format("       mycid:%d", static_cast<int>(local.GetClusterId())));
  print(line.Format("       mydid:%d", static_cast<int>(local.GetDataCenterId())));
  print(line.Format("       mynodeid:%d", static_cast<int>(local.GetNodeId())));
  print(line.Format("       PeerIPAddr:%s:%d", m_peerAddr.GetIpDisplayName().c_str(), m_peerAddr.GetPort()));
  print(line.Format("       peercid:%d", static_cast<int>(peer.GetClusterId())));
  print(line.Format("       peerdid:%d", static_cast<int>(peer.GetDataCenterId())));
  print(line.Format("       peernodeid:%d", static_cast<int>(peer.GetNodeId())));
  print(line.Format("       currenttime:%lld", static_cast<long long>(m_lastReceiveMs)));
  print(line.Format("       state:%s", ZOLMTransportStateTypeToString(GetTransportState()).c_str()));
  print(line.Format("       timeoutms:%d", static_cast<int>(m_timeoutMs)));
  print(line.Format("       lastkeepalive:%ld", static_cast<long>(m_lastKeepAliveMs)));
  print(line.Format("       keepaliveinterval:%d", static_cast<int>(m_keepAliveIntervalMs)));
  print(line.Format("       peercontrolleraddr:%s:%d", m_localDataServer.GetIpDisplayName().c_str(),
                    m_localDataServer.GetPort()));
  print(line.Format("       isdetected:%d", m_isDetected ? 1 : 0));
  print(line.Format("       isupdatenodesend:%d", m_isUpdateNodeSend ? 1 : 0));
  print(line.Format("       isconnected:%d", m_isConnected ? 1 : 0));
  print(line.Format("       sessionid:%d", static_cast<int>(m_sessionid)));
  ZOLMPrintNode(print, "Local Node", m_localNode);
  ZOLMPrintNode(print, "Peer Node", m_peerNode);
}

}  // namespace zolmservice
}  // namespace zolm
