/*
 * Runs the service's side of one process connection: it frames incoming bytes, holds each message
 * back until PPP authentication and registration allow it, then handles it or hands it to the
 * service client for its type. An accepted register request fixes the jno, the process record and
 * the table and router entries; the later init notify sends the process what is known and
 * announces its application. Losses meet in OnPeerDisconnect, which tells the other processes,
 * withdraws the application and has the removal posted. Flags such as m_accepted, m_registered and
 * m_lost record the stage reached and keep each step from being repeated.
 */
#include "zolmservice/hosting/ZOLMServerEndpoint.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <sys/socket.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "ZOLMMessage.h"
#include "ZOLMUtils.h"
#include "cipherkit/cipherkit.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMPacketHandler.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/management/MoxGui.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// Removes an endpoint from its server on a later pass of the thread's
// loop. Holds a reference, so the endpoint outlives the event; the server
// is looked up among the live ones, and only an entry that still holds this
// endpoint is removed.
class CRemoveEvent : public IYMEvent {
 public:
  CRemoveEvent(CZOLMServerEndpoint* endpoint, CZOLMServer* server, const CYMString& key)
      : m_endpoint(endpoint), m_server(server), m_key(key) {
    m_endpoint->AddReference();
  }
  // IsAlive has to be asked first, because m_server may be gone and is only used after that test.
  // The key may since have been given to another connection, so the entry is compared with this
  // endpoint; the held reference keeps the address from being reused in the meantime.
  int OnEventFire() override {
    if (CZOLMServer::IsAlive(m_server) && m_server->FindEndpoint(m_key) == m_endpoint) {
      m_server->RemoveEndpoint(m_key);
    }
    return CYM_OK;
  }
  // The reference is given back here and not in OnEventFire, so it lasts as long as the event
  // does.
  void OnDestorySelf() override {
    m_endpoint->ReleaseReference();
    delete this;
  }

 private:
  CZOLMServerEndpoint* m_endpoint;
  CZOLMServer* m_server;
  CYMString m_key;
};

// The service's configuration: the singleton's once it exists.
const CZOLMConfig& ServiceConfig() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? static_cast<const CZOLMConfig&>(zolm->GetServiceConfig()) : *CZOLMConfig::Instance();
}

}  // namespace

// ------------------------------------------------------------ router item

int CZOLMServerEndpointDataFwd::RouteToDst(const char* data, size_t length) {
  // The router holds this item, not the endpoint itself; a packet routed to the process's jno
  // comes out here and is sent on unchanged.
  return m_endpoint ? m_endpoint->SendPdu(data, length) : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ endpoint

CZOLMServerEndpoint::CZOLMServerEndpoint(CZOLMServer& server, CZOLMNodeZone* zone)
    : m_server(server),
      m_appServers(zone ? zone->GetAppServer() : nullptr),
      m_oamClient(this),
      m_configChannel(this),
      m_netconfLibClient(this),
      m_netconfClient(this),
      m_moxLangClient(this),
      m_sysDBClient(this),
      m_sysLogClient(this),
      m_webClientClient(this),
      m_moxGuiClient(ZOLMInstance()->GetMoxGui(), this),
      m_zone(zone),
      m_dataFwd(this) {}

CZOLMServerEndpoint::~CZOLMServerEndpoint() {
  // A server that went before this endpoint (a posted removal kept it
  // alive) already detached it.
  if (CZOLMServer::IsAlive(&m_server)) DetachFromTables();
  if (m_process) m_process->SetBootFlag(0);
  m_registerTimer.Cancel();
  // The PPP object has this endpoint as its sink, so it is taken down and let go while the
  // endpoint still exists.
  if (m_ppp) {
    m_ppp->LowerLayerDown(0);
    m_ppp.Reset();
  }
}

// Undoes what registration entered: the jno, the server's view of the transport and the router
// item. RemoveEndpoint, CleanUpEP and the destructor may each call it for the same endpoint, and
// m_detached makes the later calls do nothing.
void CZOLMServerEndpoint::DetachFromTables() {
  if (m_detached) return;
  m_detached = true;
  m_registerTimer.Cancel();
  // After a takeover the jno may belong to a newer endpoint. The entry is removed only while it
  // still names this one, or the successor would be cut off.
  if (m_inJnoTable && m_appServers && m_appServers->GetEPByJno(m_jno) == this) {
    if (CZOLMAppSessionManager* sessions = m_appServers->GetSessionManager()) sessions->RemoveJno2EPB(m_jno);
  }
  m_inJnoTable = false;
  m_server.OnTransportDown(this);
  if (m_inRouter && m_zone && m_zone->m_routerManager) {
    RouteLocationKey key = RouteKey();
    // Same rule as for the jno: an item that another endpoint has put under this key stays.
    if (m_zone->m_routerManager->GetItem(key) == &m_dataFwd) m_zone->m_routerManager->RemoveItem(key);
  }
  m_inRouter = false;
}

// AddItem and RemoveItem both use this key, so m_jno, m_serviceNo and the zone's ids must not
// change while the item is in the router, or the removal would miss it.
RouteLocationKey CZOLMServerEndpoint::RouteKey() const {
  RouteLocationKey key;
  if (m_zone) {
    key.datacenterid = m_zone->m_datacenterid;
    key.clusterid = m_zone->m_clusterid;
    key.nodeid = m_zone->m_nodeid;
  }
  key.jno = m_jno;
  key.serviceno = m_serviceNo;
  return key;
}

void CZOLMServerEndpoint::StartRegisterTimer(uint32_t milliseconds) {
  // 0 switches the limit off, and an accepted endpoint needs none.
  if (milliseconds == 0 || m_accepted) return;
  // Split into seconds and microseconds: 10500 ms becomes 10 s and 500000 µs.
  m_registerTimer.Schedule(this, CYMTimeValue(milliseconds / 1000, (milliseconds % 1000) * 1000), 1);
}

void CZOLMServerEndpoint::OnTimer(CYMTimerWrapperID* /*timer*/) {
  m_registerTimer.Cancel();
  // Acceptance may have come just before the timer ran; then nothing is wrong and the connection
  // stays.
  if (m_accepted) return;
  CYM_TRACE(0, "CZOLMServerEndpoint::OnTimer, no register request accepted within "
                   << m_server.GetRegisterTimeoutMs() << " ms, closing " << GetPeerAddr().ToString());
  // Closing from this side brings no loss report, so the loss is handled here. An unaccepted
  // process was never announced, so the call goes straight to OnDisconnected and skips the
  // announcements of OnPeerDisconnect. With m_lost set, a later report of the loss asks for the
  // removal and nothing more.
  Close(0);
  m_lost = true;
  m_server.OnDisconnected(this);
}

// Handles at most one message and returns the bytes it used. With 50 bytes waiting and a first
// message of 20 it returns 20 and leaves 30 to the caller. 0 means that nothing was used: either
// the message is not complete yet, or its length cannot be framed and the carrier has been closed.
unsigned long CZOLMServerEndpoint::HandleMessage(const char* data, unsigned long length) {
  const long total = ZOLMFrameMessage(data, length, kZOLMMaxMessageSize);
  if (total == kZOLMFrameBroken) {
    CYM_TRACE(0, "CZOLMServerEndpoint::HandleMessage, total length " << ZOLMGetMessageLength(data)
                                                                     << " cannot be framed, closing "
                                                                     << GetPeerAddr().ToString());
    Close(0);
    return 0;
  }
  if (total == 0) return 0;
  HandlePdu(data, static_cast<size_t>(total));
  return static_cast<unsigned long>(total);
}

// The clients are members of the endpoint, so the pointer is valid as long as the endpoint and
// must not be freed. A type without a client gives null, and HandlePdu then ignores the message.
CZOLMServiceClient* CZOLMServerEndpoint::GetClientForType(uint16_t type) {
  switch (type) {
    case ZOLM_CONFIG_ADD: case ZOLM_CONFIG_REMOVE: case ZOLM_CONFIG_UPDATE:
      return &m_configChannel;
    case ZOLM_NETCONF_CLIENT_SEND: case ZOLM_NETCONF_CLIENT_CONNECT: case ZOLM_NETCONF_CLIENT_DISCONNECT:
      return &m_netconfLibClient;
    case ZOLM_NETCONF_SERVER_SEND: case ZOLM_NETCONF_SERVER_START: case ZOLM_NETCONF_SERVER_STOP:
    case ZOLM_NETCONF_SERVER_AUTH_ANSWER: case ZOLM_NETCONF_SERVER_DISCONNECT:
      return &m_netconfClient;
    case 110: case 111: case 112: case 113: case 114: case 119:
      return &m_oamClient;
    case 127: case 128: case 130: case 131: case 132: case 133: case 134: case 135: case 136: case 143:
    case 144: case 183:
      return &m_moxGuiClient;
    case ZOLM_WEBCLIENT_SEND_WEBSOCKET: case ZOLM_WEBCLIENT_DISCONNECT: case ZOLM_WEBCLIENT_HTTP_REQUEST:
    case ZOLM_WEBCLIENT_UPGRADE_WEBSOCKET: case ZOLM_WEBCLIENT_CONNECT:
      return &m_webClientClient;
    case ZOLM_SCRIPT_REGIST_EVENT: case ZOLM_SCRIPT_POST_EVENT: case ZOLM_SCRIPT_CREATE_APP:
    case ZOLM_SCRIPT_DESTROY_APP: case ZOLM_SCRIPT_ADD_INCLUDE_PATH:
      return &m_moxLangClient;
    case ZOLM_SYSDB_OPEN: case ZOLM_SYSDB_INSERT: case ZOLM_SYSDB_REMOVE: case ZOLM_SYSDB_LOOKUP:
    case ZOLM_SYSDB_DUMP: case ZOLM_SYSDB_UPDATE:
      return &m_sysDBClient;
    case ZOLM_SYSLOG_TRACE_TEXT: case ZOLM_SYSLOG_REPLY:
      return &m_sysLogClient;
    default:
      return nullptr;
  }
}

int CZOLMServerEndpoint::HandlePacketPdu(const char* message, size_t total) {
  CZOLMPacketHandler* handler = m_zone ? m_zone->m_packetHandler : nullptr;
  if (!handler) return CYM_ERROR_FAILURE;
  // A view of the received bytes, not a copy; the handler works on the message in which HandlePdu
  // has already stamped the source.
  auto* pdu = reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(message));
  const int rv = handler->PacketProcess(m_zone, *pdu, static_cast<unsigned long>(total));
  if (rv != CYM_OK) CYM_TRACE(3, "CZOLMServerEndpoint::HandlePacketPdu, packet dropped (" << CYMResultText(rv) << ")");
  return rv;
}

int CZOLMServerEndpoint::HandleDataPdu(const char* message, size_t total) {
  CZOLMDataService* dataService = m_zone ? m_zone->GetDataService() : nullptr;
  // The header has to fit before its length and destination are read below. The first test covers
  // a missing zone as well, so m_zone can be used from here on.
  if (!dataService || !ZOLMPacketHeaderFits(message, static_cast<unsigned long>(total))) return CYM_ERROR_FAILURE;
  auto* pdu = reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(message));
  const unsigned long length = CYMGetBE16(pdu->length);
  CZOLMDataServer& server = dataService->GetDataServer();
  // Local means that all three ids match. In a zone with cluster 1, data center 2 and node 3, a
  // packet for node 4 of the same cluster and data center goes to DataProcess.
  const bool local = CYMGetBE32(pdu->destination.clusterid) == m_zone->m_clusterid &&
                     CYMGetBE32(pdu->destination.datacenterid) == m_zone->m_datacenterid &&
                     CYMGetBE32(pdu->destination.nodeid) == m_zone->m_nodeid;
  const int rv = local ? server.LocalPacketProcess(*pdu, length) : server.DataProcess(*pdu, length);
  if (rv != CYM_OK) CYM_TRACE(3, "CZOLMServerEndpoint::HandleDataPdu, data packet dropped (" << CYMResultText(rv) << ")");
  return rv;
}

// The tests run in a fixed order: enough bytes to read a type, PPP authentication, the type range,
// the check of the message's form, then registration. Only what passes them all is stamped and
// dispatched, so the handlers below can count on an accepted process, except for the register
// request and PPP itself.
void CZOLMServerEndpoint::HandlePdu(const char* message, size_t total) {
  if (total < kZOLMFrameMinimum) return;
  const uint16_t type = ZOLMGetMessageType(message);
  // On a link that authenticates, PPP frames are the only messages let through until
  // OnAuthPeerSuccess has run; even a register request is dropped before that.
  if (m_authOn && !m_peerAuthed && type != ZOLM_PPP) {
    CYM_TRACE(1, "CZOLMServerEndpoint::HandlePdu, message " << type << " before PPP authentication, dropped");
    return;
  }
  if (type > kZOLMServiceMaxType) return;
  if (ZOLMCheckMessage(ZOLM_SIDE_SERVICE, message, total) != ZOLM_MSG_ACCEPT) return;
  // PPP is let through here as well, since its frames have to flow before the process can
  // register.
  if (!m_accepted && type != ZOLM_REGISTER_REQUEST && type != ZOLM_PPP) {
    CYM_TRACE(0, "CZOLMServerEndpoint::HandlePdu, message " << type
                                                            << " before an accepted register request, dropped");
    return;
  }

  // Stamping writes into the source field, so the message must be large enough to contain it. It
  // happens before the dispatch, so that the handlers see the stamped source.
  if ((type == ZOLM_SEND_PACKET || type == ZOLM_DATA || type == ZOLM_SEND_PACKET_BROADCAST) &&
      total >= sizeof(ZOLMPacketPDU)) {
    StampSource(*reinterpret_cast<ZOLMPacketPDU*>(const_cast<char*>(message)));
  }

  ZOLMMessageHeader header;
  switch (type) {
    case ZOLM_REGISTER_REQUEST:
      HandleRegisterRequest(message, total);
      return;
    case ZOLM_KILL_PROCESS_REQUEST:
      HandleKillProcessRequest(message, total);
      return;
    case ZOLM_START_PROCESS_REQUEST:
      HandleStartProcessRequest(message, total);
      return;
    case ZOLM_RESTART_PROCESS_REQUEST:
      HandleRestartProcessRequest(message, total);
      return;
    case ZOLM_SHUTDOWN_REQUEST:
      if (CZOLM* zolm = ZOLMInstance()) zolm->GetProcessManager().KillAll();
      return;
    case ZOLM_PROCESS_INIT_NOTIFY:
      HandleProcessInitNotifyPdu(message, total);
      return;
    case ZOLM_SEND_PACKET:
      HandlePacketPdu(message, total);
      return;
    case ZOLM_SHUTDOWN_PROCESS_RESPONSE:
      // Remembered for the disconnect that follows: OnPeerDisconnect then removes the endpoint
      // without announcing a loss.
      SetIsShutdownResponse(true);
      return;
    case ZOLM_SEND_PACKET_BROADCAST:
      m_server.SendPacketBroadcast(message, total);
      return;
    case ZOLM_DATA:
      HandleDataPdu(message, total);
      return;
    case ZOLM_PPP:
      if (!m_authOn || !m_ppp || ZOLMReadHeader(message, total, header) != CYM_OK) return;
      // datalength is what the sender claims; it is compared with the bytes that really came
      // before PPP reads the frame.
      if (header.datalength > total - kZOLMHeaderSize) return;
      m_ppp->Input(message + kZOLMHeaderSize, header.datalength);
      return;
    case ZOLM_CLIENT_DATA_CHANNEL_NOTIFY:
      HandleDataChannelNotify(message, total);
      return;
    default:
      break;
  }
  if (CZOLMServiceClient* client = GetClientForType(type)) {
    if (ZOLMReadHeader(message, total, header) != CYM_OK) return;
    // An empty body is passed as a null pointer with length 0, not as a pointer just past the
    // header.
    client->OnZOLMMessage(type, header.argument, header.datalength ? message + kZOLMHeaderSize : nullptr,
                          header.datalength);
  }
}

void CZOLMServerEndpoint::StampSource(ZOLMPacketPDU& pdu) const {
  // A process speaks for itself only: the source is its registered
  // location, whatever it wrote.
  if (m_zone) {
    CYMPutBE32(pdu.source.clusterid, m_zone->m_clusterid);
    CYMPutBE32(pdu.source.datacenterid, m_zone->m_datacenterid);
    CYMPutBE32(pdu.source.nodeid, m_zone->m_nodeid);
  }
  // The jno is stamped even when there is no zone to take the node's location from.
  CYMPutBE16(pdu.source.worda, m_jno);
}

void CZOLMServerEndpoint::SendRegisterFailure(uint32_t sequence) {
  // The builder hands over ownership, and the block is freed once the send returns. The sequence
  // comes from the request, so that the process can match the answer to it.
  std::unique_ptr<CYMMessageBlock> block(ZOLMBuildFailureRegisterResponse(sequence, m_isFirst ? 1 : 0));
  if (block) SendZOLMMsg(*block);
}

// Needs a zone, and m_process must be settled first: it decides between a dynamic process and one
// whose record is sent along as JSON. Both a first acceptance and a repeated request are answered
// here.
void CZOLMServerEndpoint::SendAcceptResponse(uint32_t sequence) {
  const CZOLMConfig& config = ServiceConfig();
  CZOLMRegisterResponse response;
  response.sequence = sequence;
  response.result = 0;
  // Only the endpoint that found the server's table empty gets 1, and only while automatic restart
  // is configured.
  response.proxy = (m_isFirst && config.m_AutoRestart) ? 1 : 0;
  response.clusterid = m_zone->m_clusterid;
  response.datacenterid = m_zone->m_datacenterid;
  response.nodeid = m_zone->m_nodeid;
  response.SetSettings(config);
  response.dynamic = m_process ? 0 : 1;
  if (m_process) response.json = m_process->ToJsonString();
  // The public address of the zone's data service, empty while none runs.
  if (m_zone && m_zone->GetDataService()) response.dataaddr = m_zone->GetDataService()->GetPubAddress();
  CYMMessageBlock* block = nullptr;
  if (ZOLMBuildRegisterResponse(response, block) != CYM_OK) return;
  std::unique_ptr<CYMMessageBlock> owned(block);
  SendZOLMMsg(*block);
}

// Judgement and effect are kept apart: the context describes the present state,
// ZOLMCheckRegisterRequest returns a verdict from it, and the switch acts on that verdict. Only
// ZOLM_REGISTER_ACCEPT leaves the switch and changes the registration; every other verdict returns
// from inside it.
int CZOLMServerEndpoint::HandleRegisterRequest(const char* message, size_t total) {
  CZOLMRegisterContext context;
  context.boundToNode = m_zone != nullptr;
  context.guard = ZOLMGetRegisterGuard(ServiceConfig());
  if (m_zone) m_zone->GetNodeAddress(context.node);
  context.registered = m_registered;
  context.fastLogin = m_server.IsFastLogin();
  CZOLMAppServer* servers = m_appServers;
  // Passed as functions because the jno to ask about is only known once the check has read the
  // request.
  context.jnoHeld = [servers](uint16_t jno) { return servers && servers->GetEPByJno(jno) != nullptr; };
  // A jno can be taken over only from another endpoint that belongs to the same owner; without a
  // holder there is nothing to take over.
  context.mayTakeOver = [this, servers](uint16_t jno) {
    CZOLMServerEndpoint* holder = servers ? servers->GetEPByJno(jno) : nullptr;
    return holder && holder != this && SameOwner(*holder);
  };
  context.accepted = m_accepted;
  context.acceptedJno = m_jno;
  context.acceptedName = m_processName;

  CZOLMRegisterRequest request;
  switch (ZOLMCheckRegisterRequest(message, total, context, request)) {
    case ZOLM_REGISTER_DROP:
      return CYM_ERROR_FAILURE;
    case ZOLM_REGISTER_REFUSE:
      // The refusal goes out before the carrier closes, or it never arrives.
      SendRegisterFailure(request.sequence);
      Close(0);
      // The carrier was closed from this side, so the removal is asked for here. Should a loss
      // still be reported, m_lost limits it to another RemoveClient, which posts nothing twice.
      m_lost = true;
      RemoveClient();
      return CYM_ERROR_FAILURE;
    case ZOLM_REGISTER_TAKEOVER:
      // Fast login: the holder of the jno goes as if its link had dropped;
      // the process's next request finds the jno free.
      if (CZOLMServerEndpoint* holder = servers->GetEPByJno(request.jno)) holder->OnPeerDisconnect(0);
      return CYM_ERROR_FAILURE;
    case ZOLM_REGISTER_NO_ANSWER:
      m_jnoRecord.jno = request.jno;
      return CYM_ERROR_FAILURE;
    // Answered with result 1 and the request's sequence; the registration in place is left as it
    // is.
    case ZOLM_REGISTER_ALREADY: {
      m_jnoRecord.jno = request.jno;
      CZOLMRegisterResponse response;
      response.sequence = request.sequence;
      response.result = 1;
      response.proxy = m_isFirst ? 1 : 0;
      CYMMessageBlock* block = nullptr;
      if (ZOLMBuildRegisterResponse(response, block) == CYM_OK) {
        std::unique_ptr<CYMMessageBlock> owned(block);
        SendZOLMMsg(*block);
      }
      return CYM_OK;
    }
    // The process is registered already and only gets its answer again. Running the steps below
    // once more would enter it in the jno table and the router a second time.
    case ZOLM_REGISTER_REPEAT:
      SendAcceptResponse(request.sequence);
      return CYM_OK;
    case ZOLM_REGISTER_ACCEPT:
      break;
  }

  m_jnoRecord.jno = request.jno;
  // Set before the jno table and the router are filled, because RouteKey and the accept response
  // are built from it.
  m_jno = request.jno;
  m_processName = request.name;
  // Read now, while the carrier is open, and stored: when another connection wants this jno later,
  // SameOwner compares its own uid with this value.
  m_ownerUid = CarrierUid();
  CZOLM* zolm = ZOLMInstance();
  // The record is found by the registered name. Null means a process the manager has no record of,
  // which is handled as a dynamic one from here on.
  m_process = zolm ? zolm->GetProcessManager().GetProcessByBinName(request.name) : nullptr;
  // A record whose process is attached already stays that process's: a
  // second process of the name registers as a dynamic one.
  if (m_process && RecordHeldByOther(*m_process)) {
    CYM_TRACE(0, "CZOLMServerEndpoint::HandleRegisterRequest, the record of " << utils::ZOLMPrintableText(request.name)
                     << " belongs to an attached process, registered as a dynamic process");
    m_process = nullptr;
  }
  // Marks which run of the program this link belongs to. The record's pid changes when the program
  // is launched again; OnPeerDisconnect and RecordHeldByOther compare the two to tell an old link
  // from the current one.
  m_registeredPid = static_cast<int>(request.pid);
  if (m_process) {
    m_process->SetPno(m_jno);
    m_process->SetIsApp("false");
  }

  CZOLMAppSessionManager* sessions = m_appServers ? m_appServers->GetSessionManager() : nullptr;
  // The flag is set only when the entry was made, so that DetachFromTables does not try to undo
  // one that failed.
  if (sessions && sessions->AddJno2EPB(m_jno, this) == CYM_OK) m_inJnoTable = true;
  m_accepted = true;
  m_registerTimer.Cancel();
  // Goes out before the trace level and the configuration pairs, so the process learns that it is
  // registered before anything else arrives.
  SendAcceptResponse(request.sequence);
  // The process traces at the configured level from its start.
  if (zolm && zolm->GetSysLogMgr().IsStarted()) {
    m_sysLogClient.StartNotify(static_cast<uint32_t>(zolm->GetSysLogMgr().GetLevel()));
  }
  // The process's copy of the configuration store: every stored pair.
  if (zolm) zolm->GetConfiguration().SyncData(this);
  // A dynamic process has no record, so its pid is kept in the endpoint. If the boot is already
  // over, the general notice of BootEnd has passed, and the process is told on its own.
  if (!m_process) {
    if (zolm && zolm->GetProcessManager().IsAllProcessUp()) BootEndSelf();
    m_pid = static_cast<int>(request.pid);
  }
  if (m_zone->m_routerManager) {
    RouteLocationKey key = RouteKey();
    // Routed packets reach the process from here on. m_inRouter tells DetachFromTables that there
    // is an item to take back.
    if (m_zone->m_routerManager->AddItem(key, &m_dataFwd) == CYM_OK) m_inRouter = true;
  }
  return CYM_OK;
}

// The second stage of attaching, after the accepted register request. The other processes hear
// that this one is up, a pending start or restart is answered, the process is sent the known nodes
// and applications, and its own application is announced. An unreadable notify or one with an
// empty name changes nothing.
int CZOLMServerEndpoint::HandleProcessInitNotifyPdu(const char* message, size_t total) {
  uint32_t initflag = 0;
  CYMString name;
  if (ZOLMReadProcessInitNotify(message, total, initflag, name) != CYM_OK || name.empty()) {
    return CYM_ERROR_FAILURE;
  }
  if (m_process) {
    // Set before the JSON is built in the next line, so that the others are sent the record as it
    // is after the boot.
    m_process->SetBootFlag(1);
    m_server.UpdateProcessToOther(m_process->ToJsonString(), this);
  } else {
    m_server.UpdateProcessToOther(DynamicProcessToJsonString(1), this);
  }
  if (m_process) AnswerRequester(*m_process, false);
  if (CZOLM* zolm = ZOLMInstance()) zolm->RemovePending(name);
  // Catch-up: the node's peers and known applications, before this
  // process's own application is announced.
  CZOLMService* service = m_server.GetService();
  if (m_zone && service) {
    if (CZOLMNodeDB* nodes = service->GetNodeDB()) {
      nodes->DumpPeerNodes([this](const CZOLMNode& node) { SendAddNode(node); });
    }
    std::list<CZOLMApp> known;
    service->GetGlobalAppManager().GetAppList(known);
    for (const CZOLMApp& app : known) SendAddAppToEP(app);
    CZOLMApp app;
    // The result needs no test: GetEPApp fails only without a zone, and the zone was checked
    // above.
    GetEPApp(app);
    service->GetLocalAppManager().AddApp(app, false);
    m_server.SendAddAppToAllChannel(app);
    SendAppToOther(app, ZOLM_ADD_APP);
  }
  m_server.OnTransportUp(this);
  // Set after the application has been announced. OnRegisteredLoss withdraws the application only
  // when this is set, so a process lost before its init notify has nothing withdrawn.
  m_registered = true;
  m_ready = true;
  return CYM_OK;
}

void CZOLMServerEndpoint::HandleDataChannelNotify(const char* message, size_t total) {
  // The PDU is read in place, so a shorter message is dropped before its address field is touched.
  if (total < sizeof(ZOLMDataChannelNotifyPDU)) return;
  const auto* pdu = reinterpret_cast<const ZOLMDataChannelNotifyPDU*>(message);
  // Stored even when no application can be updated: a notify that comes before the init notify is
  // picked up later by BuildEPApp through m_dataChannel.
  pdu_to_inetaddr(&pdu->addr, m_dataChannel);
  CZOLMService* service = m_server.GetService();
  ZOLMAppKey key;
  if (service && GetEPAppKey(key) == CYM_OK) service->GetLocalAppManager().UpdatePublicDataAddr(key, m_dataChannel);
}

// Sorts a loss into four cases. One already handled, or one that follows a shutdown answer, only
// removes the endpoint. A process set to restart by itself keeps its endpoint in the table.
// Anything else is a real loss: the others are told, a waiting requester is answered, the
// application is withdrawn and the removal is posted.
void CZOLMServerEndpoint::OnPeerDisconnect(long /*reason*/) {
  if (m_lost) {
    RemoveClient();
    return;
  }
  // Set before any other work, so that a second report of the same loss takes the short way out
  // above.
  m_lost = true;
  if (m_shutdownAnswered) {
    RemoveClient();
    return;
  }
  m_registerTimer.Cancel();
  if (m_process && m_process->GetParam("AutoRestart") == "Enable") {
    // Left in place for the process to come back. Its next registration
    // takes the jno over (fast login), which runs this handling again: the
    // endpoint is marked lost, so that second pass removes it and the
    // request after finds the jno free.
    return;
  }
  m_pid = -1;
  if (m_process) {
    // A restart may have launched the program again before this link of
    // its earlier run dropped: only the run this endpoint belonged to is
    // forgotten, never the one now running.
    if (m_registeredPid <= 0 || m_process->GetPid() == m_registeredPid) {
      // Runs only for the current run. If this link registered with pid 100 and the record now
      // says 200, the program was relaunched and its pid and boot flag stay. A registered pid of 0
      // or less cannot be compared and always clears the record.
      m_process->SetPid(-1);
      m_process->SetBootFlag(0);
    }
    // Sent after the pid and the boot flag are settled, so the JSON carries the state after the
    // loss.
    if (m_accepted) m_server.UpdateProcessToOther(m_process->ToJsonString(), this);
    AnswerRequester(*m_process, true);
  } else if (m_accepted) {
    // A connection whose registration was never accepted leaves no process
    // behind to announce.
    m_server.UpdateProcessToOther(DynamicProcessToJsonString(0), this);
  }
  // Withdraws the application before OnDisconnected asks for the endpoint's removal.
  OnRegisteredLoss();
  m_server.OnDisconnected(this);
}

void CZOLMServerEndpoint::OnRcvBufferOverFlow(unsigned int /*size*/) {
  m_registerTimer.Cancel();
  Close(0);
}

// The entry is removed through an event because the caller may be inside a walk of the table or in
// a method of this endpoint that still has work to do. m_removePosted keeps it to one event. It is
// set only once a queue has been found, so a call on a thread without one leaves the way open for
// a later try.
void CZOLMServerEndpoint::RemoveClient() {
  if (m_removePosted) return;
  CYMThread* thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return;
  m_removePosted = true;
  queue->PostEvent(new CRemoveEvent(this, &m_server, m_tableKey));
}

int CZOLMServerEndpoint::SendPdu(const char* data, size_t length) {
  // Wraps the caller's bytes without owning them: DONT_DELETE keeps the block from freeing them,
  // so they may lie on the caller's stack.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendZOLMMsg(block);
}

int CZOLMServerEndpoint::SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) {
  CYMMessageBlock* block = nullptr;
  int rv = ZOLMBuildMessage(type, argument, data, length, block);
  if (rv != CYM_OK) return rv;
  // The built block belongs to this method and is freed when the send returns, on success and on
  // failure alike.
  std::unique_ptr<CYMMessageBlock> owned(block);
  return SendZOLMMsg(*block);
}

int CZOLMServerEndpoint::SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body) {
  CYMMessageBlock* block = nullptr;
  int rv = ZOLMBuildMessage(type, argument, body, block);
  if (rv != CYM_OK) return rv;
  std::unique_ptr<CYMMessageBlock> owned(block);
  return SendZOLMMsg(*block);
}

int CZOLMServerEndpoint::SendNodeMessage(uint16_t type, const CZOLMNode& node) {
  ZOLMNodeNotifyPDU pdu;
  // The whole structure is sent as raw bytes, so anything ToPdu does not fill has to be zero and
  // not old stack content.
  memset(&pdu, 0, sizeof(pdu));
  node.ToPdu(&pdu);
  // Type and length are written after ToPdu, so that whatever it puts into the header cannot
  // replace them.
  CYMPutBE16(pdu.type, type);
  CYMPutBE16(pdu.length, sizeof(pdu));
  return SendPdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

int CZOLMServerEndpoint::SendAppMessage(uint16_t type, const CZOLMApp& app) {
  ZOLMAppPDU pdu;
  memset(&pdu, 0, sizeof(pdu));
  app.ToPdu(&pdu);
  CYMPutBE16(pdu.type, type);
  CYMPutBE16(pdu.length, sizeof(pdu));
  memset(pdu.reserved1, 0, sizeof(pdu.reserved1));
  CYMPutBE32(pdu.count, 1);
  // The location is that of this endpoint's zone, not one taken from the application.
  if (m_zone) CZOLMNodeAddress(m_zone->m_datacenterid, m_zone->m_clusterid, m_zone->m_nodeid).ToPdu(&pdu.location);
  return SendPdu(reinterpret_cast<const char*>(&pdu), sizeof(pdu));
}

int CZOLMServerEndpoint::UpdateProcessInfo(const CYMString& json) {
  return SendZOLMMessage(ZOLM_UPDATE_PROCESS_NOTIFY, 0, json.data(), json.size());
}

int CZOLMServerEndpoint::SendShutdownRequest() {
  const int pid = GetProcessPid();
  // The service's own attachment is never asked to shut down.
  if (pid == static_cast<int>(OSAL_GetCurProcessID())) return CYM_ERROR_FAILURE;
  // The path of the running program decides whether the process is in the manager's control.
  // Without a known pid the path stays empty and the process counts as not controlled.
  const CYMString path = pid > 0 ? GetProcessFullPathByPid(static_cast<pid_t>(pid)) : CYMString();
  CZOLM* zolm = ZOLMInstance();
  const bool controlled = zolm && !path.empty() && zolm->GetProcessManager().IsInControl(path);
  if (controlled) osal_printf("%s will shutdown\n", utils::ZOLMPrintableText(path).c_str());
  // The request is sent in both cases; its value is 1 for a controlled process and 0 for any
  // other.
  std::unique_ptr<CYMMessageBlock> block(ZOLMBuildResultMessage(ZOLM_SHUTDOWN_PROCESS_REQUEST, controlled ? 1 : 0));
  return block ? SendZOLMMsg(*block) : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ process control

// ------------------------------------------------------------ applications

void CZOLMServerEndpoint::BuildEPApp(CZOLMApp& app, bool withInet) const {
  // The process's jno and the zone's three ids identify the application, and the jno serves as tno
  // as well. With withInet false the network addresses are left out, which is enough for
  // RegisterApps and for withdrawing the application after a loss.
  CZOLMAddress address;
  address.SetJno(m_jno);
  address.SetServiceNo(0);
  address.SetTno(m_jno);
  if (m_zone) {
    address.SetClusterId(m_zone->m_clusterid);
    address.SetDataCenterId(m_zone->m_datacenterid);
    address.SetNodeId(m_zone->m_nodeid);
  }
  address.SetP2PCap(1);
  address.SetPublic(1);
  if (withInet) {
    address.SetPubIpAddr(m_peerInet);
    address.SetIpAddr(m_peerInet);
    address.SetControllerIpAddr(m_server.GetInetListenAddr());
    // The zone's data service is not built: its addresses stay unset.
  }
  app = CZOLMApp(address);
  // The assignment above replaces the whole application, so the data channel can only be set after
  // it.
  if (withInet) app.SetDataChannel(m_dataChannel);
}

int CZOLMServerEndpoint::GetEPApp(CZOLMApp& app) const {
  if (!m_zone) return CYM_ERROR_FAILURE;
  BuildEPApp(app, true);
  return CYM_OK;
}

void CZOLMServerEndpoint::SendAppToOther(const CZOLMApp& app, uint16_t type) {
  CZOLMService* service = m_server.GetService();
  if (!service) return;
  std::list<CZOLMServer*> servers;
  // Covers the processes of every server of this node, not only those attached through m_server.
  // It walks the endpoints directly, and SendAppMessage does not change the tables.
  service->GetNodeServiceObject().GetServerList(servers);
  for (CZOLMServer* server : servers) {
    server->ForEachEndpoint([&](CZOLMServerEndpoint* endpoint) {
      if (endpoint != this && endpoint->IsChannelReadForSync()) endpoint->SendAppMessage(type, app);
    });
  }
}

void CZOLMServerEndpoint::RegisterApps() {
  // An id of 0 means that the node's location is not complete yet; an application entered with it
  // would carry a wrong key.
  if (!m_zone || !m_zone->m_clusterid || !m_zone->m_datacenterid || !m_zone->m_nodeid) return;
  CZOLMService* service = m_server.GetService();
  if (!service) return;
  CZOLMApp app;
  BuildEPApp(app, false);
  service->GetGlobalAppManager().AddApp(app, false);
}

void CZOLMServerEndpoint::OnRegisteredLoss() {
  CZOLMService* service = m_server.GetService();
  // Only an application announced by the init notify is withdrawn. The steps mirror that
  // announcement: the local manager, the peer channels, then the other processes of the node.
  if (!m_registered || !service || !m_zone) return;
  CZOLMApp app;
  BuildEPApp(app, false);
  service->GetLocalAppManager().RemoveApp(app, false);
  m_server.SendRemoveAppToAllChannel(app);
  SendAppToOther(app, ZOLM_REMOVE_APP);
}

// Returns the process name in the body, or an empty string when there is no readable body. A
// datalength of 8 over the bytes "abc", a zero and four more gives "abc"; eight bytes without a
// zero give all eight.
CYMString CZOLMServerEndpoint::RequestTarget(const char* message, size_t total) {
  ZOLMMessageHeader header;
  if (ZOLMReadHeader(message, total, header) != CYM_OK || header.datalength == 0) return CYMString();
  // A claimed length beyond the received bytes is refused before the body is searched for its end.
  if (header.datalength > total - kZOLMHeaderSize) return CYMString();
  const char* body = message + kZOLMHeaderSize;
  // The name ends at its first zero byte, if it has one.
  return CYMString(body, strnlen(body, header.datalength));
}

CZOLMServerEndpoint* CZOLMServerEndpoint::FindNodeEndpoint(const CYMString& name) const {
  // Dynamic processes report an empty name, so an empty search would match one of them at random.
  if (name.empty()) return nullptr;
  if (CZOLMServerEndpoint* local = m_server.GetEPByPName(name)) return local;
  // A process attached to another server of the node counts as well.
  CZOLMService* service = m_server.GetService();
  if (!service) return nullptr;
  std::list<CZOLMServer*> servers;
  service->GetNodeServiceObject().GetServerList(servers);
  for (CZOLMServer* server : servers) {
    if (CZOLMServerEndpoint* endpoint = server->GetEPByPName(name)) return endpoint;
  }
  return nullptr;
}

// Starts the operation and does not wait for its outcome; the answer to the requester is sent
// later by AnswerRequester, when the target is lost or reports its init.
int CZOLMServerEndpoint::ProcessControl(const char* message, size_t total, const char* operation) {
  const CYMString name = RequestTarget(message, total);
  if (name.empty()) return CYM_ERROR_FAILURE;
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  CProcessManager& processes = zolm->GetProcessManager();
  // The requester and the operation are noted on the target's record before anything is started or
  // stopped, because AnswerRequester reads them back from there.
  if (CProcess* target = processes.GetProcessByBinName(name)) target->SetOperation(GetProcessName(), operation);
  const bool attached = FindNodeEndpoint(name) != nullptr;
  // Killing a process that is not attached, or starting one that is, has already reached its goal
  // and answers CYM_OK without touching the manager.
  if (strcmp(operation, "kill") == 0) return attached ? processes.StopProcess(name) : CYM_OK;
  if (strcmp(operation, "start") == 0) return attached ? CYM_OK : processes.RestartProcess(name);
  // A restart does both steps whether or not the process is attached, and answers CYM_OK whatever
  // they return.
  processes.StopProcess(name);
  processes.RestartProcess(name);
  return CYM_OK;
}

int CZOLMServerEndpoint::HandleKillProcessRequest(const char* message, size_t total) {
  return ProcessControl(message, total, "kill");
}

int CZOLMServerEndpoint::HandleStartProcessRequest(const char* message, size_t total) {
  return ProcessControl(message, total, "start");
}

int CZOLMServerEndpoint::HandleRestartProcessRequest(const char* message, size_t total) {
  // A restart without a target answers CYM_OK, where kill and start answer CYM_ERROR_FAILURE from
  // ProcessControl.
  if (RequestTarget(message, total).empty()) return CYM_OK;
  return ProcessControl(message, total, "restart");
}

int CZOLMServerEndpoint::SendControlResponse(uint16_t type, long result) {
  std::unique_ptr<CYMMessageBlock> block(ZOLMBuildResultMessage(type, static_cast<uint32_t>(result)));
  if (!block) return CYM_ERROR_FAILURE;
  const int rv = SendZOLMMsg(*block);
  if (m_process) m_process->SetOperation("zolmservice", "start");
  return rv;
}

int CZOLMServerEndpoint::SendKillProcessResponse(long result) {
  return SendControlResponse(ZOLM_KILL_PROCESS_RESPONSE, result);
}
int CZOLMServerEndpoint::SendStartProcessResponse(long result) {
  return SendControlResponse(ZOLM_START_PROCESS_RESPONSE, result);
}
int CZOLMServerEndpoint::SendRestartProcessResponse(long result) {
  return SendControlResponse(ZOLM_RESTART_PROCESS_RESPONSE, result);
}

// Matches the noted operation with what has just happened. If A asks for a restart of B, the loss
// of B sends nothing, because a loss only answers "kill"; when the new B reports its init, A gets
// the restart response. "zolmservice" as requester names no process that waits for an answer.
void CZOLMServerEndpoint::AnswerRequester(const CProcess& target, bool lost) {
  const CYMString requester = target.GetProcessOperation();
  const CYMString state = target.GetOperationState();
  if (requester.empty() || requester == "zolmservice") return;
  CZOLMServerEndpoint* endpoint = FindNodeEndpoint(requester);
  // The requester may have left since, or may be the process itself; neither is sent an answer.
  if (!endpoint || endpoint == this) return;
  if (lost && state == "kill") {
    endpoint->SendKillProcessResponse(CYM_OK);
  } else if (!lost && state == "start") {
    endpoint->SendStartProcessResponse(CYM_OK);
  } else if (!lost && state == "restart") {
    endpoint->SendRestartProcessResponse(CYM_OK);
  }
}

// Called with 1 after the init notify and with 0 after a loss, when OnPeerDisconnect has already
// set m_pid to -1.
CYMString CZOLMServerEndpoint::DynamicProcessToJsonString(uint32_t bootflag) const {
  return DynamicProcessJson(m_pid, m_jno, bootflag, m_processName);
}

CYMString CZOLMServerEndpoint::DynamicProcessJson(int pid, uint16_t jno, uint32_t bootflag, const CYMString& name) {
  // Sent at every registration and loss of a dynamic process: written by
  // the thread's one styled writer, not a writer made for each record.
  Json::Value value;
  value["pid"] = pid;
  value["pno"] = jno;
  value["bootflag"] = bootflag;
  value["processname"] = std::string(name.c_str());
  return utils::zolm_styled_json(value);
}

// Empty for a dynamic process, even though m_processName holds the name it registered with;
// lookups by name therefore see recorded processes only.
CYMString CZOLMServerEndpoint::GetProcessName() const {
  return m_process ? m_process->GetProcessName() : CYMString();
}

// A record's pid has priority, and it may already be that of a newer run than the one this link
// registered with.
int CZOLMServerEndpoint::GetProcessPid() const { return m_process ? m_process->GetPid() : m_pid; }

int CZOLMServerEndpoint::BootEndSelf() {
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  const std::string& text = zolm->GetProcessManager().GetProcessListText();
  CYMMessageBlock* block = nullptr;
  if (ZOLMBuildMessage(ZOLM_BOOT_END_NOTIFY, 0, text.data(), text.size(), block) != CYM_OK) return CYM_ERROR_FAILURE;
  std::unique_ptr<CYMMessageBlock> owned(block);
  return SendZOLMMsg(*block);
}

int CZOLMServerEndpoint::GetEPAppKey(ZOLMAppKey& key) const {
  if (!m_zone) return CYM_ERROR_FAILURE;
  key.datacenterid = m_zone->m_datacenterid;
  key.clusterid = m_zone->m_clusterid;
  key.nodeid = m_zone->m_nodeid;
  key.jno = m_jno;
  return CYM_OK;
}

void CZOLMServerEndpoint::SetIsShutdownResponse(bool answered) {
  osal_printf("zolmservice %s shutdown response\n", GetProcessName().c_str());
  m_shutdownAnswered = answered;
}

// ------------------------------------------------------------ PPP

int CZOLMServerEndpoint::PPPLinkOpenServer(const CYMString& hostName) {
  // Only a link that authenticates has a PPP object.
  if (!m_authOn) return CYM_OK;
  // A second call, as when the same endpoint is added again, keeps the existing object and
  // configures and opens it anew.
  if (!m_ppp) moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp);
  if (!m_ppp) return CYM_OK;
  m_ppp->SetAuthProtocol(moxppp::PPP_AUTH_CHAP);
  // Ties the challenge to this node's location, taken from the zone's data center, cluster and
  // node id.
  if (m_zone) m_ppp->SetChallengeDomain(ZOLMChallengeDomain(m_zone->m_datacenterid, m_zone->m_clusterid, m_zone->m_nodeid));
  m_ppp->SetLCPMagic(static_cast<uint32_t>(cym_magic() & 0xFFFFFFFFu));
  m_ppp->SetLoginSource(GetPeerInetAddr().GetIpDisplayName());
  m_ppp->SetPPPSink(this);
  m_ppp->SetHostName(hostName);
  m_ppp->SetEchoInterval(m_server.GetPPPEchoInterval());
  m_ppp->SetEchoFailures(m_server.GetPPPEchoFails());
  m_ppp->SetRequirePeerAuth(true);
  // The service only judges the process: a request that it authenticate
  // itself is rejected in LCP.
  m_ppp->SetOption(0);
  m_ppp->SetAuthSink(this);
  // Comes last: the settings and both sinks have to be in place before the link opens, since its
  // frames leave through OnPPPOutput of this object.
  m_ppp->Open();
  return CYM_OK;
}

// PPP frames travel as the body of a ZOLM_PPP message; in the other direction HandlePdu strips the
// header and passes the body to Input.
void CZOLMServerEndpoint::OnPPPOutput(unsigned char* frame, size_t length) {
  SendZOLMMessage(ZOLM_PPP, 0, reinterpret_cast<const char*>(frame), length);
}

void CZOLMServerEndpoint::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  // An empty secret means that the user could not be signed in as a process. The request is then
  // still answered, with 1 and "fail", so that PPP can end the login instead of waiting.
  CYMString secret = GetSecret(user);
  if (!m_ppp) return;
  if (!secret.empty()) {
    m_ppp->AnswerSecretRequest(id, protocol, 0, user, secret, "ok");
  } else {
    m_ppp->AnswerSecretRequest(id, protocol, 1, user, "", "fail");
  }
  // Done after the answer, which still needs the secret. OPENSSL_cleanse is used because the
  // compiler may drop a plain memset on a string that is about to be destroyed.
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
}

CYMString CZOLMServerEndpoint::GetSecret(const CYMString& user) {
  CYMString secret;
  // The secret comes back through the second argument, and the sign-in is made for the process
  // role. Without the ZOLM instance the string stays empty, which the caller treats as a refusal.
  if (CZOLM* zolm = ZOLMInstance()) zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_PROCESS);
  return secret;
}

void CZOLMServerEndpoint::OnLinkEstablished() {
  if (m_ppp) m_ppp->LinkEstablishedContinue();
}

void CZOLMServerEndpoint::OnAuthPeerSuccess(int, int, char* user, int length) {
  // Opens the way in HandlePdu for messages other than PPP.
  m_peerAuthed = true;
  // The name is taken by its length, not up to a zero byte. SameOwner compares it later; a missing
  // name becomes empty and then never counts as the same owner.
  m_peerUser = user && length > 0 ? CYMString(user, static_cast<size_t>(length)) : CYMString();
}

// On Linux, SO_PEERCRED gives the user id the kernel recorded for the other end of a local socket,
// so it does not depend on what the process writes. -1 stands for a carrier without a local handle
// or a query that failed.
long CZOLMServerEndpoint::CarrierUid() const {
  const int fd = GetLocalCarrierHandle();
  if (fd < 0) return -1;
  struct ucred credentials;
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) return -1;
  return static_cast<long>(credentials.uid);
}

bool CZOLMServerEndpoint::SameOwner(const CZOLMServerEndpoint& holder) const {
  // As soon as one side authenticates, both must have done so with the same non-empty user name;
  // the uid is not used as a substitute.
  if (m_authOn || holder.m_authOn) {
    return m_authOn && holder.m_authOn && m_peerAuthed && holder.m_peerAuthed && !m_peerUser.empty() &&
           m_peerUser == holder.m_peerUser;
  }
  const long mine = CarrierUid();
  // -1 means unknown, and two unknown owners are not the same one, so both values must be 0 or
  // more before they are compared.
  return mine >= 0 && holder.m_ownerUid >= 0 && mine == holder.m_ownerUid;
}

// Looks through all servers of the node for another accepted endpoint with this record whose link
// is not lost. Without a service there is nothing to search, and the record counts as free.
bool CZOLMServerEndpoint::RecordHeldByOther(const CProcess& record) const {
  CZOLMService* service = m_server.GetService();
  if (!service) return false;
  std::list<CZOLMServer*> servers;
  service->GetNodeServiceObject().GetServerList(servers);
  // ForEachEndpoint cannot be stopped early, so once this is true the remaining visits return at
  // once. With the record at pid 200, an endpoint registered with 100 does not hold it and one
  // registered with 200 does; a record without a pid is held by any endpoint that passes the first
  // test.
  bool held = false;
  for (CZOLMServer* server : servers) {
    server->ForEachEndpoint([&](const CZOLMServerEndpoint* endpoint) {
      if (held || endpoint == this || endpoint->m_process != &record || !endpoint->m_accepted || endpoint->m_lost) {
        return;
      }
      // A link of an earlier run that the service relaunched since holds
      // nothing: the record now names the new run.
      if (record.GetPid() <= 0 || endpoint->m_registeredPid == record.GetPid()) held = true;
    });
  }
  return held;
}

// The PPP link failed or ended: the carrier closes and the loss handling
// runs here, since a carrier closed from this side reports nothing itself.
void CZOLMServerEndpoint::CloseAndLose() {
  Close(0);
  OnPeerDisconnect(0);
}

// One broken link may raise several of these callbacks. The first runs the loss handling and sets
// m_lost; those after it only reach RemoveClient, which posts a single event.
void CZOLMServerEndpoint::OnAuthPeerFail(int /*reason*/) { CloseAndLose(); }
void CZOLMServerEndpoint::OnAuthenWithPeerFail(int /*reason*/) { CloseAndLose(); }
void CZOLMServerEndpoint::OnLinkTerminated(const CYMString& /*reason*/) { CloseAndLose(); }
void CZOLMServerEndpoint::OnLinkDown(const CYMString& /*reason*/) { CloseAndLose(); }

}  // namespace zolmservice
}  // namespace zolm
