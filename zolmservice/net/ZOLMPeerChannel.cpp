/*
 * Runs the cluster protocol with one configured peer: received PDUs are checked and dispatched,
 * the peer's identity is proved, and outgoing PDUs are built for the carrier's SendPacket.
 * ChannelHandlePdu is the way in. PPP frames pass from it to m_ppp, whose callbacks record
 * authentication in each direction, start ZOLMCP and end in OnZOLMCPUp; without a named
 * authentication the hello exchange proves the peer instead. The flags behind IsPeerProved decide
 * which PDUs get past the dispatcher. PPPLinkOpen belongs at the start of each connection, because
 * it clears those flags and configures PPP before opening it.
 */
#include "zolmservice/net/ZOLMPeerChannel.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMNeighbor.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

using utils::CZOLMNode;
using utils::CZOLMNodeAddress;

namespace {

// Wall-clock milliseconds. The receive and keepalive stamps both come from here, so their
// differences in CheckTimer and KeepAlive are in the same unit as the time-outs.
int64_t NowMs() { return CYMTimeValue::GetTimeOfDay().GetTotalInMsec(); }

// Overwrites a secret before its string goes.
void Cleanse(CYMString& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// A fixed text, so the dump reveals neither the password nor its length.
const char* Masked() { return "********"; }

}  // namespace

// Leaves the channel disconnected; nothing is sent and PPP is not opened until PPPLinkOpen. The
// sink is tested for null before each use, so a channel without one still constructs.
CZOLMPeerChannel::CZOLMPeerChannel(IZOLMTransportSink* manager, const CYMInetAddr& localAddr,
                                   const CZOLMNodeAddress& localNodeAddr, const CYMInetAddr& peerAddr,
                                   const CZOLMNodeAddress& peerNodeAddr, const CYMString& peerName,
                                   const CYMString& peerPassword, const CYMString& authType)
    : CZOLMTransport(manager, ZOLM_MODULE_CLUSTER_CHANNEL),
      m_localNodeAddr(localNodeAddr),
      m_peerNodeAddr(peerNodeAddr),
      m_peerName(peerName),
      m_peerPassword(peerPassword),
      m_authType(authType) {
  // These two are inherited members, which an initializer list cannot name, so they are assigned
  // in the body.
  m_localAddr = localAddr;
  m_peerAddr = peerAddr;
  // Starts the silence clock now. Left at 0, the stamp would make CheckTimer report a time-out on
  // its first call.
  m_lastReceiveMs = NowMs();
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  // A failure here is traced but does not stop construction. The PPP methods test m_ppp for that
  // reason, and PPPLinkOpen then returns CYM_ERROR_FAILURE.
  if (moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp) != CYM_OK) {
    CYM_TRACE(0, "CZOLMPeerChannel, no PPP object this=" << this);
  }
  // The derived carrier is not constructed yet at this point, so the session manager must not call
  // the virtuals it supplies, such as SendPacket, from within AddSession.
  CZOLMService* service = m_sink ? m_sink->GetService() : nullptr;
  if (service && service->GetSessionManager()) service->GetSessionManager()->AddSession(this);
}

// The sink must still be alive here, because DropNeighbor reaches the neighbour manager through
// it.
CZOLMPeerChannel::~CZOLMPeerChannel() {
  DropNeighbor();
  m_state = kStateDisconnected;
  if (m_ppp) {
    // No callback may reach this channel once it goes.
    m_ppp->LowerLayerDown(0);
    // PPP is reference counted and may outlive this channel when a caller such as HandlePPPPdu
    // still holds it, so both sink pointers are cleared before the reference is given up.
    m_ppp->SetPPPSink(nullptr);
    m_ppp->SetAuthSink(nullptr);
    m_ppp = nullptr;
  }
  Cleanse(m_peerPassword);
}

// ------------------------------------------------------------ receive

uint16_t CZOLMPeerChannel::ChannelHandlePdu(const char* data, unsigned long length) {
  // The checks run from cheap to specific: header, type range, exact hello size, length field,
  // minimum for the type, visited list, proof. The handlers cast the raw bytes to PDU structs
  // without checking again, so a new type needs its minimum size known before it gets a case
  // below.
  uint16_t type = 0, total = 0;
  if (!ZOLMReadPeerHeader(data, length, type, total)) return 0;
  if (type < ZOLM_PEER_HELLO || type > ZOLM_PEER_PING_RESPONSE) return 0;
  // Hellos must match in both the length field and the bytes received. With the hello size of 168,
  // a PDU of 168 bytes whose length field says 160 is dropped.
  if (type <= ZOLM_PEER_HELLO_ACK && (total != kZOLMHelloSize || length != kZOLMHelloSize)) return 0;
  // The length field may be smaller than the bytes received but not larger. For example, a field
  // of 200 in 180 bytes is dropped, while 180 in 200 goes on to the minimum check, which measures
  // the received length.
  if (total < kZOLMPeerHeaderSize || total > length || length < ZOLMPeerPduMinimumSize(type)) {
    CYM_TRACE(0, "CZOLMPeerChannel::ChannelHandlePdu, type " << type << " with length field " << total << " in "
                                                             << length << " bytes is too short, dropped this="
                                                             << this);
    return 0;
  }
  // The list is parsed only to establish that it fits; the result is discarded and the handlers
  // receive the raw PDU. The range tests rely on the add, update and remove types of each kind
  // being numbered consecutively.
  ZOLMVisitedList list;
  const bool flooded = (type >= ZOLM_PEER_ADD_NODE && type <= ZOLM_PEER_REMOVE_NODE) ||
                       (type >= ZOLM_PEER_ADD_LINK && type <= ZOLM_PEER_REMOVE_LINK) ||
                       (type >= ZOLM_PEER_ADD_APP && type <= ZOLM_PEER_REMOVE_APP);
  if (flooded && ZOLMReadVisitedList(data, length, list) != CYM_OK) {
    CYM_TRACE(0, "CZOLMPeerChannel::ChannelHandlePdu, type " << type << ": the visited list does not fit in "
                                                             << length << " bytes, dropped this=" << this);
    return 0;
  }
  // Until the peer proved itself on this connection (its PAP or CHAP, or
  // the hello where no authentication is named) only the PDUs of that
  // proof are taken: no packet or state reaches the node.
  const bool proof = type <= ZOLM_PEER_KEEPALIVE || type == ZOLM_PEER_PPP;
  // Comes after the layout checks, so m_unprovedDrops counts well-formed PDUs that arrived too
  // early and leaves malformed ones out.
  if (!proof && !IsPeerProved()) {
    ++m_unprovedDrops;
    CYM_TRACE(0, "CZOLMPeerChannel::ChannelHandlePdu, type " << type
                                                             << " before the peer proved itself, dropped this=" << this);
    return 0;
  }
  // Handlers report no result to the caller. A PDU that its handler ignores, for instance because
  // no node zone exists, still returns its length as recognised.
  switch (type) {
    case ZOLM_PEER_HELLO: HandleHello(data, length); break;
    case ZOLM_PEER_HELLO_RESPONSE: HandleHelloResponse(data, length); break;
    case ZOLM_PEER_HELLO_ACK: HandleHelloAck(data, length); break;
    case ZOLM_PEER_KEEPALIVE: HandleKeepAlive(data, length); break;
    case ZOLM_PEER_PACKET:
      if (m_sink) m_sink->OnPeerSendPacket(data, length, this);
      break;
    case ZOLM_PEER_PACKET_TO_PEER:
      if (m_sink) m_sink->OnPeerSendPacketToPeer(data, length);
      break;
    case ZOLM_PEER_ADD_NODE: HandleAddNode(data, length); break;
    case ZOLM_PEER_UPDATE_NODE: HandleUpdateNode(data, length); break;
    case ZOLM_PEER_REMOVE_NODE: HandleRemoveNode(data, length); break;
    case ZOLM_PEER_REGISTER_NOTIFY: HandleRegisterNotify(data, length); break;
    case ZOLM_PEER_UNREGISTER_NOTIFY: HandleUnRegisterNotify(data, length); break;
    case ZOLM_PEER_SYSDB_ADD: HandleSysDBAdd(data, length); break;
    case ZOLM_PEER_SYSDB_REMOVE: HandleSysDBRemove(data, length); break;
    case ZOLM_PEER_SYSDB_UPDATE: HandleSysDBUpdate(data, length); break;
    case ZOLM_PEER_ADD_LINK: HandleAddLinkPdu(data, length); break;
    case ZOLM_PEER_UPDATE_LINK: HandleUpdateLinkPdu(data, length); break;
    case ZOLM_PEER_REMOVE_LINK: HandleRemoveLinkPdu(data, length); break;
    case ZOLM_PEER_ADD_DATACENTER: HandleAddDataCenter(data, length); break;
    case ZOLM_PEER_REMOVE_DATACENTER: HandleRemoveDataCenter(data, length); break;
    case ZOLM_PEER_UPDATE_DATACENTER: HandleUpdateDataCenter(data, length); break;
    case ZOLM_PEER_ADD_CLUSTER: HandleAddCluster(data, length); break;
    case ZOLM_PEER_REMOVE_CLUSTER: HandleRemoveCluster(data, length); break;
    case ZOLM_PEER_UPDATE_CLUSTER: HandleUpdateCluster(data, length); break;
    case ZOLM_PEER_ADD_APP: HandleAddApp(data, length); break;
    case ZOLM_PEER_UPDATE_APP: HandleUpdateApp(data, length); break;
    case ZOLM_PEER_REMOVE_APP: HandleRemoveApp(data, length); break;
    case ZOLM_PEER_NODE_KEEPALIVE: HandleNodeKeepAlive(data, length); break;
    case ZOLM_PEER_RESERVED_202:
    case ZOLM_PEER_RESERVED_203:
      break;
    case ZOLM_PEER_PPP: HandlePPPPdu(data, length); break;
    case ZOLM_PEER_PING_REQUEST: HandlePingRequest(data, length); break;
    case ZOLM_PEER_PING_RESPONSE: HandlePingResponse(data, length); break;
    default:
      // Configuration PDUs and unknown types are not dispatched.
      return 0;
  }
  return static_cast<uint16_t>(length);
}

// The ids travel in big-endian order and are converted before comparing. All three must match:
// with 1/2/3 configured, a record of 1/2/4 is refused.
bool CZOLMPeerChannel::IsConfiguredPeer(const utils::ZOLMNodeAddressPdu& record) const {
  return CYMGetBE32(record.location.clusterid) == m_peerNodeAddr.GetClusterId() &&
         CYMGetBE32(record.location.datacenterid) == m_peerNodeAddr.GetDataCenterId() &&
         CYMGetBE32(record.location.nodeid) == m_peerNodeAddr.GetNodeId();
}

// Closes the carrier first, so the sink hears of the loss when the connection is already going.
// The sink may release the channel in OnPeerDisconnected, and the local reference keeps the object
// alive until this method returns.
void CZOLMPeerChannel::ProofFailed() {
  CYMAutoPtr<CZOLMTransport> hold(this);
  DisconnectPeer();
  if (m_sink) m_sink->OnPeerDisconnected(this);
}

// With an authentication named, both directions must have succeeded: accepting the peer is not
// enough until the peer has accepted this side too. The hello flag has no weight in that case.
bool CZOLMPeerChannel::IsPeerProved() const {
  return NamesAuthentication() ? m_peerAuthenticated && m_acceptedByPeer : m_helloProved;
}

// End of the hello path. The flags and state are set before the sink is told, so its callback
// already sees a connected channel. No neighbour record is made here; that belongs to OnZOLMCPUp.
void CZOLMPeerChannel::Proved() {
  m_helloProved = true;
  m_isConnected = true;
  m_state = kStateConnected;
  if (m_sink) m_sink->OnPeerConnected(this);
}

void CZOLMPeerChannel::HandleHello(const char* data, unsigned long) {
  // With an authentication named the peer proves its node through ZOLMCP
  // only: a hello, authenticated or not, is not answered.
  if (NamesAuthentication()) {
    CYM_TRACE(0, "CZOLMPeerChannel::HandleHello, the peer proves its node through ZOLMCP only, ignored this="
                     << this);
    return;
  }
  const ZOLMHelloPdu* pdu = reinterpret_cast<const ZOLMHelloPdu*>(data);
  // The record is stored before the id check, so after a mismatch m_peerNode, and with it the show
  // dump, holds what the peer claimed.
  m_peerNode.FromPduStruct(&pdu->address);
  if (IsConfiguredPeer(pdu->address)) {
    // A matching hello is answered but does not itself mark the peer proved; that happens in
    // HelloProof, when a response or acknowledgement arrives.
    SendHelloReponse();
  } else {
    ProofFailed();
  }
}

// Shared by the hello response and the acknowledgement, which prove the peer in the same way. The
// dispatcher has already made sure that data holds a full hello, so the cast needs no length.
void CZOLMPeerChannel::HelloProof(const char* data) {
  // Connected with an authentication named only by ZOLMCP and its id check.
  if (NamesAuthentication()) {
    CYM_TRACE(0, "CZOLMPeerChannel::HelloProof, the peer proves its node through ZOLMCP only, ignored this="
                     << this);
    return;
  }
  const ZOLMHelloPdu* pdu = reinterpret_cast<const ZOLMHelloPdu*>(data);
  m_peerNode.FromPduStruct(&pdu->address);
  if (IsConfiguredPeer(pdu->address)) {
    Proved();
  } else {
    ProofFailed();
  }
}

void CZOLMPeerChannel::HandleHelloResponse(const char* data, unsigned long) { HelloProof(data); }
void CZOLMPeerChannel::HandleHelloAck(const char* data, unsigned long) { HelloProof(data); }
// Refreshes the stamp that CheckTimer measures from. The PDU is accepted before the proof, so it
// says that the carrier is alive and nothing about who the peer is.
void CZOLMPeerChannel::HandleKeepAlive(const char*, unsigned long) { m_lastReceiveMs = NowMs(); }

void CZOLMPeerChannel::HandlePPPPdu(const char* data, unsigned long length) {
  // The minimum size also keeps the subtraction below from wrapping around, since length is
  // unsigned.
  if (!m_ppp || length < kZOLMPPPHeaderSize) return;
  const uint32_t n = CYMGetBE32(data + 8);
  // The frame length stands in the four bytes at offset 8. With 20 bytes after the header, a value
  // up to 20 is accepted and 21 is dropped; bytes beyond the stated length are not passed on.
  if (n > length - kZOLMPPPHeaderSize) {
    CYM_TRACE(0, "CZOLMPeerChannel::HandlePPPPdu, a frame of " << n << " bytes in a PDU of " << length
                                                               << " bytes, dropped this=" << this);
    return;
  }
  // Input can run callbacks that close the connection and release this channel. The local
  // reference keeps the PPP object alive until Input returns, and no member is touched afterwards.
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  ppp->Input(reinterpret_cast<const unsigned char*>(data + kZOLMPPPHeaderSize), n);
}

void CZOLMPeerChannel::HandleNodeKeepAlive(const char* data, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMNodeZoneKeepAlive* keepAlive = zone ? zone->GetZoneKeepAlive() : nullptr;
  // Passes the PPP authentication result rather than IsPeerProved, so a peer proved by its hello
  // alone is handed over as not authenticated.
  if (keepAlive) keepAlive->HandleKeepAlive(data, length, IsPeerAuthenticated(), this);
}
// Does nothing when the sink, its zone or the data service is absent. The const_cast only
// satisfies the ping handler's parameter type; the buffer still belongs to the carrier.
void CZOLMPeerChannel::HandlePingRequest(const char* data, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  if (dataService) {
    dataService->GetDataPing().HandlePingRequest(reinterpret_cast<utils::ZOLMPacketPDU*>(const_cast<char*>(data)),
                                                 length, this);
  }
}
void CZOLMPeerChannel::HandlePingResponse(const char* data, unsigned long length) {
  CZOLMNodeZone* zone = m_sink ? m_sink->GetNodeZone() : nullptr;
  CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr;
  if (dataService) {
    dataService->GetDataPing().HandlePingResponse(reinterpret_cast<utils::ZOLMPacketPDU*>(const_cast<char*>(data)),
                                                  length, this);
  }
}


// ------------------------------------------------------------ PPP

bool CZOLMPeerChannel::NamesAuthentication() const {
  // These four exact spellings are compared again in PPPLinkOpen, so the two places must change
  // together. Any other value leaves the proof to the hello exchange.
  return m_authType == "pap" || m_authType == "PAP" || m_authType == "chap" || m_authType == "CHAP";
}

// Everything is configured before Open, because negotiation may start at once and call back into
// this channel. Credentials changed through SetAuthInfo or UpdatePeerInfo reach PPP at the next
// call of this method.
int CZOLMPeerChannel::PPPLinkOpen() {
  if (!m_ppp) return CYM_ERROR_FAILURE;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  // A link of the previous connection ends without callbacks; the peer's
  // proof starts over.
  ppp->LowerLayerDown(0);
  m_peerAuthenticated = false;
  m_acceptedByPeer = false;
  m_helloProved = false;
  if (m_sink) m_hostName = m_sink->GetHostName();
  if (m_authType == "pap" || m_authType == "PAP") {
    ppp->SetAuthProtocol(moxppp::PPP_AUTH_PAP);
  } else if (m_authType == "chap" || m_authType == "CHAP") {
    ppp->SetAuthProtocol(moxppp::PPP_AUTH_CHAP);
  }
  // LCP uses the magic number to detect a looped-back link. Taking the node id makes the two ends
  // differ as long as their node ids do.
  ppp->SetLCPMagic(m_localNodeAddr.GetNodeId());
  ppp->SetChallengeDomain(ZOLMChallengeDomain(m_localNodeAddr.GetDataCenterId(), m_localNodeAddr.GetClusterId(),
                                              m_localNodeAddr.GetNodeId()));
  ppp->SetLoginSource(GetPeerAddress().GetIpDisplayName());
  ppp->SetPPPSink(this);
  ppp->SetHostName(m_hostName);
  ppp->SetUserPassword(m_peerName, m_peerPassword);
  // PPP takes whole seconds and the division truncates: the default 4000 ms gives 4, 1999 gives 1,
  // and anything under 1000 gives 0.
  ppp->SetEchoInterval(m_echoIntervalMs / 1000);
  ppp->SetEchoFailures(m_echoFailures);
  // Both ends authenticate each other: each accepts the peer's request to
  // authenticate and asks the peer to authenticate.
  ppp->SetOption(moxppp::PPP_OPTION_ACCEPT_AUTH);
  ppp->SetRequirePeerAuth(true);
  ppp->SetAuthSink(this);
  ppp->Open();
  return CYM_OK;
}

// Clears the results of both directions before taking the link down, so IsPeerProved is already
// false for a named authentication during that call. The sink is not told.
void CZOLMPeerChannel::PPPLowDown() {
  m_peerAuthenticated = false;
  m_acceptedByPeer = false;
  if (m_ppp) m_ppp->LowerLayerDown(0);
}

void CZOLMPeerChannel::SetEchoTimer(uint32_t intervalMs, uint32_t failures) {
  // Kept even when a PPP object exists, because PPPLinkOpen sets the echo values again from these
  // members for each connection.
  m_echoIntervalMs = intervalMs;
  m_echoFailures = failures;
  if (m_ppp) {
    m_ppp->SetEchoFailures(failures);
    m_ppp->SetEchoInterval(intervalMs / 1000);
  }
}

void CZOLMPeerChannel::SetAuthInfo(const CYMString& authType, const CYMString& user, const CYMString& password) {
  m_authType = authType;
  m_peerName = user;
  // Wiped before the assignment, because assigning may release the old buffer with the previous
  // password still in it.
  Cleanse(m_peerPassword);
  m_peerPassword = password;
}

// The new ids count from the next proof on, since a peer already connected is not checked again
// here. The authentication type stays as it is.
void CZOLMPeerChannel::UpdatePeerInfo(const CYMInetAddr& peerAddr, const CZOLMNodeAddress& peerNodeAddr,
                                      const CYMString& user, const CYMString& password) {
  m_peerAddr = peerAddr;
  m_peerNodeAddr = peerNodeAddr;
  m_peerName = user;
  Cleanse(m_peerPassword);
  m_peerPassword = password;
}

// PPP's way out: wraps one frame in a PPP PDU and sends it. The block is destroyed right after
// SendPacket, so the carrier must not keep the pointer it was given. A frame that cannot be
// wrapped is dropped silently.
void CZOLMPeerChannel::OnPPPOutput(unsigned char* frame, size_t length) {
  CYMMessageBlock* pdu = ZOLMBuildPPPPdu(frame, length);
  if (!pdu) return;
  SendPacket(pdu->GetTopLevelReadPtr(), pdu->GetTopLevelLength());
  pdu->DestroyChained();
}

// PPP pauses for its sink once the link is up; the channel has nothing to add and lets it go on at
// once.
void CZOLMPeerChannel::OnLinkEstablished() {
  if (m_ppp) m_ppp->LinkEstablishedContinue();
}

void CZOLMPeerChannel::OnLinkTerminated(const CYMString&) {
  // Both the disconnect and the sink's callback may release the channel, so a reference is held
  // throughout. The neighbour goes first, while the sink and its service can still be reached.
  CYMAutoPtr<CZOLMTransport> hold(this);
  DropNeighbor();
  DisconnectPeer();
  if (m_sink) m_sink->OnPeerDisconnected(this);
}

// The link failed (echo unanswered, negotiation ran out of tries): the
// channel's liveness rests on the echo, so the connection goes as after a
// termination.
void CZOLMPeerChannel::OnLinkDown(const CYMString&) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  DropNeighbor();
  DisconnectPeer();
  if (m_sink) m_sink->OnPeerDisconnected(this);
}

// Asks for the account in the peer role. Being virtual, it lets a derived channel take its secrets
// from elsewhere; GetSecret and OnGetSecretRequest both go through it.
int CZOLMPeerChannel::LookupSecret(const CYMString& user, CYMString& secret) {
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  return zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_PEER);
}

void CZOLMPeerChannel::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  if (!m_ppp) return;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  CYMString secret;
  // The result code is not needed: secret starts empty and a failed lookup leaves it so. An
  // account whose password is empty is therefore refused just like an unknown user.
  LookupSecret(user, secret);
  if (!secret.empty()) {
    // Status 0 accepts and carries the secret; status 1 refuses and carries an empty one. Either
    // way the request gets an answer under its own id.
    ppp->AnswerSecretRequest(id, protocol, 0, user, secret, "ok");
  } else {
    ppp->AnswerSecretRequest(id, protocol, 1, user, CYMString(), "fail");
  }
  Cleanse(secret);
}

CYMString CZOLMPeerChannel::GetSecret(const CYMString& user) {
  CYMString secret;
  LookupSecret(user, secret);
  return secret;
}

// This side has accepted the peer. The two directions can finish in either order, so each callback
// sets its flag and tries to start ZOLMCP; the one that comes second succeeds.
void CZOLMPeerChannel::OnAuthPeerSuccess(int, int, char*, int) {
  m_peerAuthenticated = true;
  StartZOLMCPWhenBothProved();
}

void CZOLMPeerChannel::OnAuthenWithPeerSuccess(int) {
  m_acceptedByPeer = true;
  StartZOLMCPWhenBothProved();
}

void CZOLMPeerChannel::StartZOLMCPWhenBothProved() {
  if (!m_ppp || !m_peerAuthenticated || !m_acceptedByPeer) return;
  // Reads the local node again, so the record sent to the peer reflects the node's present data
  // rather than that from construction.
  if (m_sink) m_sink->GetLocalNode(m_localNode);
  utils::PPPNodeAddressBytes bytes;
  // Cleared first, so bytes that ToPPPPduStruct does not write go out as zeros instead of stack
  // contents.
  memset(bytes, 0, sizeof(bytes));
  m_localNode.ToPPPPduStruct(bytes);
  moxppp::PPP_ZOLM_NodeAddressPdu record;
  memcpy(&record, bytes, sizeof(record));
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  // The record must be in place before StartZOLMCP, which negotiates with it.
  ppp->SetLocalRecord(record);
  ppp->StartZOLMCP(this);
}

void CZOLMPeerChannel::OnAuthPeerFail(int) {
  CYMAutoPtr<CZOLMTransport> hold(this);
  m_peerAuthenticated = false;
  DropNeighbor();
  DisconnectPeer();
  if (m_sink) m_sink->OnPeerDisconnected(this);
  // Written after the sink's callback, which may have given up its reference; the hold above keeps
  // this write within a live object.
  m_isConnected = false;
}

// Final step of the authenticated path. The ids in the peer's ZOLMCP record are compared with the
// configured ones, so valid credentials alone do not connect a peer that reports another node.
void CZOLMPeerChannel::OnZOLMCPUp() {
  if (!m_ppp) return;
  CYMAutoPtr<CZOLMTransport> hold(this);
  moxppp::PPP_ZOLM_NodeAddressPdu peer;
  utils::ZOLMNodeAddressPdu record;
  // Zeroed so that, when GetPeerRecord fails, the id check works on defined values instead of
  // stack contents.
  memset(&record, 0, sizeof(record));
  if (m_ppp->GetPeerRecord(peer) == CYM_OK) memcpy(&record, &peer, sizeof(record));
  // ZOLMCP runs only after this side accepted the peer's authentication.
  if (!m_peerAuthenticated || !m_acceptedByPeer || !IsConfiguredPeer(record)) {
    CYM_TRACE(0, "CZOLMPeerChannel::OnZOLMCPUp, the peer is not node "
                     << m_peerNodeAddr.GetClusterId() << "/" << m_peerNodeAddr.GetDataCenterId() << "/"
                     << m_peerNodeAddr.GetNodeId() << ", disconnecting this=" << this);
    ProofFailed();
    return;
  }
  m_isConnected = true;
  m_state = kStateConnected;
  // A neighbour that survived an earlier connection is kept, which avoids registering a second
  // one. If the allocation fails the channel still connects, only without a neighbour record.
  if (!m_neighbor) {
    m_neighbor.reset(new (std::nothrow) CZOLMNeighbor(this, m_sink ? m_sink->GetNodeZone() : nullptr));
    if (m_neighbor) {
      CZOLMService* service = m_sink ? m_sink->GetService() : nullptr;
      // The manager receives a plain pointer while the channel keeps ownership, so DropNeighbor
      // has to unregister it before the object is destroyed.
      if (service && service->GetNeighborManager()) service->GetNeighborManager()->AddNeighbor(m_neighbor.get());
      m_neighbor->SetLocalNode(m_localNode);
    }
  }
  // Unlike the hello path, the peer's record is stored only once it has passed the id check, and
  // before the sink is told, so the sink can read it.
  m_peerNode.FromPduStruct(&record);
  if (m_sink) m_sink->OnPeerConnected(this);
}

void CZOLMPeerChannel::OnZOLMCPDown() { PPPLowDown(); }

// Safe to repeat: without a neighbour it returns at once. The manager looks the entry up by
// channel and must forget it before reset destroys the object.
void CZOLMPeerChannel::DropNeighbor() {
  if (!m_neighbor) return;
  CZOLMService* service = m_sink ? m_sink->GetService() : nullptr;
  if (service && service->GetNeighborManager()) service->GetNeighborManager()->RemoveNeighbor(this);
  m_neighbor.reset();
}

void CZOLMPeerChannel::OnCarrierDown() {
  m_state = kStateDisconnected;
  // Restarts the silence clock, so the time spent on the lost connection does not count against
  // the next one.
  m_lastReceiveMs = NowMs();
  PPPLowDown();
}

void CZOLMPeerChannel::SetLastReceiveNow() { m_lastReceiveMs = NowMs(); }

// ------------------------------------------------------------ state

void CZOLMPeerChannel::SetIsConnected(bool flag) {
  m_isConnected = flag;
  m_state = kStateDisconnected;
}

// Restarts the clock, so silence from before detection was switched on does not count. CheckTimer
// does not look at the flag; its caller has to.
void CZOLMPeerChannel::EnableDetect() {
  m_isDetected = true;
  m_lastReceiveMs = NowMs();
}

void CZOLMPeerChannel::DisableDetect() {
  m_isDetected = false;
  m_lastReceiveMs = NowMs();
}

// The comparison is strict: with the 5000 ms default, 5000 ms of silence is still fine and 5001 is
// a time-out.
bool CZOLMPeerChannel::CheckTimer() const { return NowMs() - m_lastReceiveMs > static_cast<int64_t>(m_timeoutMs); }

void CZOLMPeerChannel::KeepAlive() {
  const int64_t now = NowMs();
  // The last stamp starts at 0, so the first call sends immediately. After that, calls within 5000
  // ms of the last send do nothing.
  if (now - m_lastKeepAliveMs <= static_cast<int64_t>(m_keepAliveIntervalMs)) return;
  SendKeepAlive();
  // Stamped whatever the send returned, so a failed keepalive is not repeated until the next
  // interval has passed.
  m_lastKeepAliveMs = now;
}

int CZOLMPeerChannel::SendKeepAlive() {
  utils::ZOLMKeepAlivePdu pdu;
  ZOLMBuildKeepAlivePdu(pdu);
  return SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

CYMString CZOLMPeerChannel::ToJson() const {
  Json::StyledWriter writer;
  return CYMString(writer.write(Json::Value()));
}

// The reference is needed because the sink may release its own in OnPeerDisconnected. The
// neighbour is left alone here; the destructor drops it if nothing did so earlier.
int CZOLMPeerChannel::ShutDown() {
  CYMAutoPtr<CZOLMTransport> hold(this);
  CZOLMTransport::ShutDown();
  DisconnectPeer();
  if (m_sink) m_sink->OnPeerDisconnected(this);
  return CYM_OK;
}

int CZOLMPeerChannel::StartConnect() {
  CZOLMTransport::StartConnect();
  return Start();
}

void CZOLMPeerChannel::UpdateLocalDataServer(const CYMInetAddr& address) { m_localNode.SetDataAddr(address); }

// ------------------------------------------------------------ senders

int CZOLMPeerChannel::SendHelloType(uint16_t type) {
  ZOLMHelloPdu pdu;
  ZOLMBuildHelloPdu(type, m_localNode, pdu);
  return SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

int CZOLMPeerChannel::SendHello() { return SendHelloType(ZOLM_PEER_HELLO); }
int CZOLMPeerChannel::SendHello2() { return SendHelloType(ZOLM_PEER_HELLO); }
int CZOLMPeerChannel::SendHelloReponse() { return SendHelloType(ZOLM_PEER_HELLO_RESPONSE); }
int CZOLMPeerChannel::SendHelloAck() { return SendHelloType(ZOLM_PEER_HELLO_ACK); }

// A flooded PDU goes out as a block over the caller's buffer.
int CZOLMPeerChannel::SendBlockCopy(const void* data, size_t length) {
  // DONT_DELETE leaves the bytes with the caller, and despite the method's name nothing is copied
  // here. The callers pass a PDU on their own stack, so the block's bytes are valid only until
  // this call returns.
  CYMMessageBlock block(length, static_cast<const char*>(data), CYMMessageBlock::DONT_DELETE, length);
  return SendPacket(block);
}

int CZOLMPeerChannel::SendNodeType(uint16_t type, const CZOLMNode& node) {
  ZOLMPeerNodeNotifyPDU pdu;
  ZOLMBuildNodeNotifyPdu(type, node, m_localNodeAddr, pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}

int CZOLMPeerChannel::SendAddNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_ADD_NODE, node); }
int CZOLMPeerChannel::SendUpdateNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_UPDATE_NODE, node); }
int CZOLMPeerChannel::SendRemoveNode(const CZOLMNode& node) { return SendNodeType(ZOLM_PEER_REMOVE_NODE, node); }

// The link is described by the node addresses of its two ends and its cost. Additions ask for full
// locations, updates and removals do not.
int CZOLMPeerChannel::SendLinkType(uint16_t type, const CZOLMLink& link, bool fullLocations) {
  ZOLMLinkStatePDU pdu;
  ZOLMBuildLinkStatePdu(type, link.m_first.GetZOLMNodeAddr(), link.m_second.GetZOLMNodeAddr(), link.m_cost,
                        m_localNodeAddr, fullLocations, pdu);
  return SendBlockCopy(&pdu, sizeof(pdu));
}

int CZOLMPeerChannel::SendAddLink(const CZOLMLink& link) { return SendLinkType(ZOLM_PEER_ADD_LINK, link, true); }
int CZOLMPeerChannel::SendUpdateLink(const CZOLMLink& link) {
  return SendLinkType(ZOLM_PEER_UPDATE_LINK, link, false);
}
int CZOLMPeerChannel::SendRemoveLink(const CZOLMLink& link) {
  return SendLinkType(ZOLM_PEER_REMOVE_LINK, link, false);
}

namespace {

// A null cluster sends nothing and returns CYM_ERROR_FAILURE. Just the datacenter and cluster ids
// go into the PDU.
template <class Channel>
int SendCluster(Channel& channel, uint16_t type, CZOLMCluster* cluster) {
  if (!cluster) return CYM_ERROR_FAILURE;
  ZOLMNodeClusterPDU pdu;
  ZOLMBuildClusterPdu(type, cluster->GetDataCenterId(), cluster->GetClusterId(), pdu);
  return channel.SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

template <class Channel>
int SendDatacenter(Channel& channel, uint16_t type, CZOLMDatacenter* datacenter) {
  if (!datacenter) return CYM_ERROR_FAILURE;
  ZOLMNodeDCPDU pdu;
  ZOLMBuildDatacenterPdu(type, datacenter->GetDataCenterId(), pdu);
  return channel.SendPacket(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

}  // namespace

int CZOLMPeerChannel::SendAddCluster(CZOLMCluster* c) { return SendCluster(*this, ZOLM_PEER_ADD_CLUSTER, c); }
int CZOLMPeerChannel::SendUpdateCluster(CZOLMCluster* c) { return SendCluster(*this, ZOLM_PEER_UPDATE_CLUSTER, c); }
int CZOLMPeerChannel::SendRemoveCluster(CZOLMCluster* c) { return SendCluster(*this, ZOLM_PEER_REMOVE_CLUSTER, c); }
int CZOLMPeerChannel::SendAddDataCenter(CZOLMDatacenter* d) {
  return SendDatacenter(*this, ZOLM_PEER_ADD_DATACENTER, d);
}
int CZOLMPeerChannel::SendUpdateDataCenter(CZOLMDatacenter* d) {
  return SendDatacenter(*this, ZOLM_PEER_UPDATE_DATACENTER, d);
}
int CZOLMPeerChannel::SendRemoveDataCenter(CZOLMDatacenter* d) {
  return SendDatacenter(*this, ZOLM_PEER_REMOVE_DATACENTER, d);
}

// Sends a header block with the payload chained behind it, so the configuration data need not fit
// in one buffer. The header is built first, and a length it refuses means nothing is allocated or
// sent.
int CZOLMPeerChannel::SendConfigType(uint16_t type, CYMMessageBlock& payload) {
  ZOLMPeerPduHeader header;
  if (ZOLMBuildConfigHeader(type, payload.GetChainedLength(), header) != CYM_OK) return CYM_ERROR_FAILURE;
  CYMMessageBlock* pdu = new (std::nothrow) CYMMessageBlock(sizeof(header));
  if (!pdu) return CYM_ERROR_FAILURE;
  memcpy(pdu->GetTopLevelWritePtr(), &header, sizeof(header));
  pdu->AdvanceTopLevelWritePtr(sizeof(header));
  // Appends a duplicate of the chain, so DestroyChained below releases the header and the
  // duplicate while the caller keeps its payload.
  pdu->Append(payload.DuplicateChained());
  const int rv = SendPacket(*pdu);
  pdu->DestroyChained();
  return rv;
}

int CZOLMPeerChannel::SendAddConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_ADD, p); }
int CZOLMPeerChannel::SendRemoveConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_REMOVE, p); }
int CZOLMPeerChannel::SendUpdateConfig(CYMMessageBlock& p) { return SendConfigType(ZOLM_PEER_CONFIG_UPDATE, p); }

// ------------------------------------------------------------ show

void ZOLMPrintNode(const ZOLMLinePrinter& print, const char* who, const CZOLMNode& node) {
  CYMString line;
  print(line.Format("       %s Data Address:%s:%d", who, node.GetDataAddr().GetIpDisplayName().c_str(),
                    node.GetDataAddr().GetPort()));
  print(line.Format("       %s Jno:%d", who, node.GetJno()));
  print(line.Format("       %s ServiceNo:%d", who, node.GetServiceNo()));
  print(line.Format("       %s TNo:%d", who, node.GetTno()));
  print(line.Format("       %s ClusterId:%d", who, static_cast<int>(node.GetClusterId())));
  print(line.Format("       %s DataCenterId:%d", who, static_cast<int>(node.GetDataCenterId())));
  print(line.Format("       %s NodeId:%d", who, static_cast<int>(node.GetNodeId())));
  print(line.Format("       %s P2PCap:%d", who, static_cast<int>(node.GetP2PCap())));
  print(line.Format("       %s PublicFlag:%d", who, node.IsPublic() ? 1 : 0));
  print(line.Format("       %s IP Address:%s:%d", who, node.GetIpAddr().GetIpDisplayName().c_str(),
                    node.GetIpAddr().GetPort()));
  print(line.Format("       %s Controller IP Address:%s:%d", who,
                    node.GetControllerIpAddr().GetIpDisplayName().c_str(), node.GetControllerIpAddr().GetPort()));
  print(line.Format("       %s Public IP Address:%s:%d", who, node.GetPubIpAddr().GetIpDisplayName().c_str(),
                    node.GetPubIpAddr().GetPort()));
}


// Reads the members without changing anything, so it can run in any state. Numeric state 4 goes
// with "Connected"; m_isConnected is printed separately because it is kept apart from the state.
void CZOLMPeerChannel::CmdPrintf(const ZOLMLinePrinter& print) const {
  CYMString line;
  print(line.Format("       State:%s", m_state == kStateConnected ? "Connected" : "Disconnect"));
  // The same comparison as IsClusterServer: a peer address lower than the local one makes this
  // side the client, while equal addresses give "Server".
  print(line.Format("       Role:%s", m_peerAddr < m_localAddr ? "Client" : "Server"));
  print(line.Format("       LocalIPAddr:%s:%d", m_localAddr.GetIpDisplayName().c_str(), m_localAddr.GetPort()));
  print(line.Format("       mycid:%d", static_cast<int>(m_localNodeAddr.GetClusterId())));
  print(line.Format("       mydid:%d", static_cast<int>(m_localNodeAddr.GetDataCenterId())));
  print(line.Format("       mynodeid:%d", static_cast<int>(m_localNodeAddr.GetNodeId())));
  print(line.Format("       PeerIPAddr:%s:%d", m_peerAddr.GetIpDisplayName().c_str(), m_peerAddr.GetPort()));
  print(line.Format("       peercid:%d", static_cast<int>(m_peerNodeAddr.GetClusterId())));
  print(line.Format("       peerdid:%d", static_cast<int>(m_peerNodeAddr.GetDataCenterId())));
  print(line.Format("       peernodeid:%d", static_cast<int>(m_peerNodeAddr.GetNodeId())));
  // The value is the stamp of the last receipt, the one CheckTimer measures silence from.
  print(line.Format("       currenttime:%lld", static_cast<long long>(m_lastReceiveMs)));
  print(line.Format("       state:%d", static_cast<int>(m_state)));
  print(line.Format("       timeoutms:%d", static_cast<int>(m_timeoutMs)));
  print(line.Format("       lastkeepalive:%ld", static_cast<long>(m_lastKeepAliveMs)));
  print(line.Format("       keepaliveinterval:%d", static_cast<int>(m_keepAliveIntervalMs)));
  print(line.Format("       peercontrolleraddr:%s:%d", m_peerControllerAddr.GetIpDisplayName().c_str(),
                    m_peerControllerAddr.GetPort()));
  print(line.Format("       isdetected:%d", m_isDetected ? 1 : 0));
  print(line.Format("       isupdatenodesend:%d", m_isUpdateNodeSend ? 1 : 0));
  print(line.Format("       isconnected:%d", m_isConnected ? 1 : 0));
  print(line.Format("       sessionid:%d", static_cast<int>(m_sessionid)));
  print(line.Format("       authtype:%s", m_authType.c_str()));
  print(line.Format("       peername:%s", m_peerName.c_str()));
  print(line.Format("       peerpasswd:%s", Masked()));
  print(line.Format("       hostname:%s", m_hostName.c_str()));
  ZOLMPrintNode(print, "Local Node", m_localNode);
  ZOLMPrintNode(print, "Peer Node", m_peerNode);
}

}  // namespace zolmservice
}  // namespace zolm
