/*
 * Runs the process side of the link to the service: connecting, logging in where asked for,
 * registering, and framing the messages both ways. An Init variant asks the owner for a link;
 * OnConnected then registers at once or first opens a PPP session, and requests repeat on a timer
 * until HandleRegisterResponse takes an answer and posts the application's OnProcessRun. The flags
 * m_active, m_registered, m_pppAuthenticated and m_shutdownRequested decide which of these steps
 * may go on. A lost link clears the tables and returns to the requesting state. Outgoing messages
 * leave through the owner.
 */
#include "ZOLMManager.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ZOLMMessage.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"

namespace zolm {

using utils::CZOLMAddress;
using utils::CZOLMNode;
using utils::CZOLMProcess;

// Read when the process-run event fires, not when it is posted, so both have to be filled in by
// then.
int g_once_argc = 0;
char* g_once_argv[32] = {nullptr};

int BlockSignal() { return CYM_OK; }

namespace {

// The application's OnProcessRun, on the event thread. Skipped when the
// manager is gone by then.
class CProcessRunEvent : public IYMEvent {
 public:
  CProcessRunEvent(IZOLMProcessSink* sink, CZOLMManager* manager, const std::shared_ptr<char>& alive)
      : m_sink(sink), m_manager(manager), m_alive(alive) {}
  int OnEventFire() override {
    // The token is tested first because m_manager is a plain pointer that may no longer point to
    // an object.
    if (m_alive.expired() || !m_sink || !m_manager) return CYM_OK;
    m_sink->OnProcessRun(g_once_argc, g_once_argv, m_manager);
    return CYM_OK;
  }

 private:
  IZOLMProcessSink* m_sink;
  CZOLMManager* m_manager;
  // Held weakly: a pending event must not keep the manager's token alive, or the test above would
  // never see it expire.
  std::weak_ptr<char> m_alive;
};

// Starts the service program from the installation's bin folder.
class CStartZOLMServiceEvent : public IYMEvent {
 public:
  int OnEventFire() override {
    const CYMString bin = utils::GetZOLMRootBin();
    // Without this test the path would become "/zolmservice" at the root of the file system.
    if (bin.empty()) return CYM_ERROR_FAILURE;
    return OSAL_CreateProcess((bin + "/zolmservice").c_str());
  }
};

// The service-address record: the IP text, then the port in host order.
constexpr size_t kServerRecordSize = 132;
// The 16-bit port follows at offset 128 and ends at 130, within the 132 bytes of the record.
constexpr size_t kServerRecordIpSize = 128;

}  // namespace

CZOLMManager::CZOLMManager(CZOLMManagerSink* owner)
    : m_alive(std::make_shared<char>(0)), m_owner(owner), m_oam(new COAMManagerLib(this)),
      m_web(new CWebServerLib(this)) {
  osal_printf("CZOLMManager::CZOLMManager\n");
}

CZOLMManager::~CZOLMManager() {
  // The timer calls back into this object, so it is stopped before the members go. The owner gets
  // no shutdown call from here; that is UnInit's part.
  m_registerTimer.Cancel();
  ClosePPP();
}

// ------------------------------------------------------------ lifecycle

int CZOLMManager::OpenWithSink(IZOLMProcessSink* sink) {
  // Nothing is opened here: the sink is only replaced, and a later Init replaces it again.
  m_sink = sink;
  return CYM_OK;
}

// Only stores the pair. It is used when the next authenticated link comes up; a PPP session
// already open keeps what it was given.
void CZOLMManager::SetAuthInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

// Sets up the local state without asking for a link; the variants below do the same and also have
// the owner connect over one kind of carrier.
int CZOLMManager::Init(IZOLMProcessSink* sink, uint16_t jno) {
  InitState(sink, jno);
  OpenStore();
  m_topo.Init();
  return CYM_OK;
}

void CZOLMManager::InitState(IZOLMProcessSink* sink, uint16_t jno) {
  // The caller's thread becomes the one StartZOLMProxy posts to, until PostProcessRun sets it
  // again.
  m_eventThread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  utils::ZOLMLibInit();
  m_processName = moxbase::GetProcessName();
  m_jno = jno;
  m_sink = sink;
  m_serviceId = m_serviceIds.AllocServiceId();
  // Allows registration and the retries after a lost link. UnInit and a refusal by the service
  // clear it, and only a new initialisation sets it again.
  m_active = true;
}

void CZOLMManager::OpenStore() {
  // The store lives below the installation root; without one it stays
  // closed (the persistent-data operations then fail).
  const CYMString root = utils::GetZOLMRoot();
  if (root.empty()) return;
  const CYMString folder = root + "/system/database/zolm/";
  // The folder has to exist before the database file is opened in it. The file is named after the
  // process, so InitState must have run; a process "app" gets app.persis, and a second process of
  // that name gets the same path.
  CYMFile::Mkdir(folder);
  m_store.OpenDB(folder + m_processName + ".persis");
}

// The connect is asked for first and the store opened while the carrier
// sets the link up: a connect is reported on a later pass of this thread's
// loop, never inside the call, so the store is open before anything of the
// link reaches this manager.
int CZOLMManager::Init_ipc(IZOLMProcessSink* sink, uint16_t jno, const CYMIPCAddr& addr) {
  // Comes first because it allots the service id passed to the connect and the process name that
  // OpenStore needs. The CYM_OK at the end says nothing about the link, whose outcome arrives in
  // OnConnected.
  InitState(sink, jno);
  m_ipcAddr = addr;
  if (m_owner) m_owner->IPCConnectToZOLMService(m_serviceId, addr);
  OpenStore();
  m_topo.Init();
  return CYM_OK;
}

int CZOLMManager::Init_shmipc(IZOLMProcessSink* sink, uint16_t jno, const qmemipc::CYMShmIPCAddr& addr) {
  InitState(sink, jno);
  // Kept for ReconnectShm, which connects again without being given an address.
  m_shmAddr = addr;
  if (m_owner) m_owner->ConnectToZOLMService(m_serviceId, addr);
  OpenStore();
  m_topo.Init();
  return CYM_OK;
}

int CZOLMManager::Init_inet(IZOLMProcessSink* sink, uint16_t jno, const CYMInetAddr& addr) {
  InitState(sink, jno);
  // Kept for ReconnectTCP in the same way.
  m_inetAddr = addr;
  if (m_owner) m_owner->TCPConnectToZOLMService(m_serviceId, addr);
  OpenStore();
  m_topo.Init();
  return CYM_OK;
}

int CZOLMManager::UnInit() {
  m_registerTimer.Cancel();
  m_store.CloseDB();
  m_serverAddrSegment.Close();
  m_registered = false;
  // With this false, a disconnect or a late connect report during the teardown starts no new
  // registration.
  m_active = false;
  m_nodes.Clear();
  m_topo.Clear();
  m_apps.Clear();
  ClosePPP();
  // Told last, when the timer, the store, the tables and the PPP session are already down.
  if (m_owner) m_owner->OnShutdownProcess();
  return CYM_OK;
}

// Empties the tables and ends the PPP session but leaves the registration flags alone;
// CloseLinkState resets those as well.
int CZOLMManager::Clear() {
  m_nodes.Clear();
  m_topo.Clear();
  m_apps.Clear();
  ClosePPP();
  return CYM_OK;
}

void CZOLMManager::CloseLinkState() {
  m_nodes.Clear();
  m_topo.Clear();
  m_apps.Clear();
  ClosePPP();
  // PostProcessRun posts nothing while this is set, so clearing it lets the registration on the
  // next link announce the process again.
  m_initNotified = false;
  m_registered = false;
  m_pppAuthenticated = false;
}

int CZOLMManager::ReconnectShm() {
  printf("Reconnect\n");
  fflush(stdout);
  // Uses the service id and address of the last initialisation. Nothing of the old link's state is
  // cleared here.
  return m_owner ? m_owner->ConnectToZOLMService(m_serviceId, m_shmAddr) : CYM_ERROR_FAILURE;
}

int CZOLMManager::ReconnectTCP() {
  return m_owner ? m_owner->TCPConnectToZOLMService(m_serviceId, m_inetAddr) : CYM_ERROR_FAILURE;
}

// Only arms the timer. Callers that want a request at once follow it with SendRegisterRequest, as
// OnConnected does.
int CZOLMManager::StartNegConnect() { return m_registerTimer.Schedule(this, CYMTimeValue(kRegisterIntervalSec, 0), 0); }

void CZOLMManager::OnConnected(long result) {
  if (result != CYM_OK) {
    osal_printf("[ERR] %s connect to zolm service failure try again !\n", m_processName.c_str());
    return;
  }
  // Stopped or refused: nothing registers until the next initialisation.
  if (!m_active) return;
  // A login holds for one link only, so each new link starts without it.
  m_pppAuthenticated = false;
  if (m_authenticate) {
    // Registration waits here: OnAuthenWithPeerSuccess arms the timer and sends the first request.
    PPPLinkOpenClient(m_user, m_password);
    return;
  }
  // Armed before the first request goes out, so that a failed send is made good by a later tick.
  StartNegConnect();
  SendRegisterRequest();
}

void CZOLMManager::OnPeerDisconnect(long /*reason*/) {
  // The process is about to end itself.
  if (m_shutdownRequested && m_dynamic != 1) return;
  // During a shutdown this is reached only with m_dynamic equal to 1; the state is then cleared,
  // but the timer below stays off.
  CloseLinkState();
  // Requests go on every 2 s until a new link is accepted (the owner
  // refuses them while it has no link).
  if (m_active && !m_shutdownRequested) StartNegConnect();
}

void CZOLMManager::OnTimer(CYMTimerWrapperID* /*timer*/) {
  // Shutdown comes before everything else: the next tick ends this very process, registered or
  // not.
  if (m_shutdownRequested) {
    OSAL_KillProcess(OSAL_GetCurProcessID());
    return;
  }
  // Catches a tick that still arrives after the registration was accepted.
  if (m_registered) {
    m_registerTimer.Cancel();
    return;
  }
  // On an authenticated link a request goes out only once the service has
  // accepted this side.
  if (m_authenticate && !m_pppAuthenticated) return;
  SendRegisterRequest();
}

// ------------------------------------------------------------ registration

int CZOLMManager::SendRegisterRequest() {
  // Each request gets a new number and only the latest can be accepted: once 6 has gone out, an
  // acceptance of 5 is dropped.
  ++m_sequence;
  // Read once by Init: a process's program does not change while it runs.
  if (m_processName.empty()) m_processName = moxbase::GetProcessName();
  utils::CZOLMRegisterRequest request;
  request.sequence = m_sequence;
  request.clusterid = m_clusterId;
  request.datacenterid = m_dataCenterId;
  request.nodeid = m_nodeId;
  request.jno = m_jno;
  request.pid = static_cast<uint32_t>(OSAL_GetCurProcessID());
  request.guard = utils::ZOLMGetRegisterGuard();
  request.name = m_processName;
  CYMMessageBlock* block = nullptr;
  int rv = utils::ZOLMBuildRegisterRequest(request, block);
  if (rv != CYM_OK) return rv;
  // Takes over the built block, so it is freed on return whatever the send gives.
  std::unique_ptr<CYMMessageBlock> owned(block);
  return m_owner ? m_owner->OnSendMessage(*block) : CYM_ERROR_FAILURE;
}

// Gives CYM_OK only when this answer has registered the process. Refused, outdated and unreadable
// answers all give CYM_ERROR_FAILURE; m_lastRegisterResult holds the service's code for a refusal
// that counted.
int CZOLMManager::HandleRegisterResponse(const char* msg, size_t length) {
  if (!m_sink) return CYM_ERROR_FAILURE;
  utils::CZOLMRegisterResponse r;
  if (utils::ZOLMParseRegisterResponse(msg, length, r) != CYM_OK) return CYM_ERROR_FAILURE;

  if (r.result != 0) {
    // A refusal counts only as the answer to the latest request (the
    // service's refusal may carry the low 16 bits of its sequence).
    if (r.sequence != m_sequence && r.sequence != (m_sequence & 0xFFFF)) {
      // With 65541 as the latest request, refusals of 65541 or of 5 (its low 16 bits) count, and
      // one of 4 ends here.
      CYM_TRACE(1, "CZOLMManager::HandleRegisterResponse, refusal of request " << r.sequence << " ignored, latest is "
                                                                               << m_sequence);
      return CYM_ERROR_FAILURE;
    }
    // A refusal that counts is final: with m_active false and the timer cancelled, neither a tick
    // nor a lost link asks again until the next initialisation.
    m_lastRegisterResult = r.result;
    m_registered = false;
    m_active = false;
    m_registerTimer.Cancel();
    m_store.CloseDB();
    m_serverAddrSegment.Close();
    m_nodes.Clear();
    m_topo.Clear();
    m_apps.Clear();
    ClosePPP();
    return CYM_ERROR_FAILURE;
  }
  // An answer to an older request.
  if (r.sequence != m_sequence) return CYM_ERROR_FAILURE;
  m_lastRegisterResult = CYM_OK;

  m_settings = r.settings;
  m_dynamic = r.dynamic;
  m_dataServerAddr = r.dataaddr;
  // Only ever switched on here: an answer with 0 leaves an earlier true in place.
  if (r.proxy != 0) m_proxy = true;
  // Passed on before OnProcessRun is posted, so the application starts with the service's size
  // already set.
  qmemipc::CYMShmIPCManager::Instance()->SetSHMSize(r.settings.ZOLMSHMSize);
  osal_printf("%s HandleRegisterResponse4 , dataaddr=%s\n", m_processName.c_str(), m_dataServerAddr.ToString().c_str());

  if (!r.json.empty()) {
    // The raw text is kept before parsing, so it is stored even when the parse below fails.
    m_registerText = r.json;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(r.json.data(), r.json.data() + r.json.size(), &value, &errors)) {
      CYM_TRACE(1, "CZOLMManager::HandleRegisterResponse, record does not parse: " << errors);
      // The settings above are already taken over, but m_registered is not set and the timer is
      // not cancelled.
      return CYM_ERROR_FAILURE;
    }
    // A record that parses but is no object, or has no "jsonparam" object, adds no parameters and
    // still registers.
    if (value.isObject()) {
      const Json::Value& params = value["jsonparam"];
      if (params.isObject()) {
        for (const std::string& name : params.getMemberNames()) {
          const Json::Value& v = params[name];
          // Members of other types are skipped: {"a":"1","b":2} adds only a.
          if (v.isString()) m_params.AddParam(name, v.asString());
        }
      }
    }
  }
  // From here on OnTimer sends no more requests.
  m_registered = true;
  PostProcessRun();
  m_registerTimer.Cancel();
  return CYM_OK;
}

int CZOLMManager::PostProcessRun() {
  if (m_initNotified) return CYM_OK;
  // The thread that handles the answer is also the one the application is called on, whichever
  // thread ran Init.
  m_eventThread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!m_eventThread) return CYM_ERROR_FAILURE;
  IYMEventQueue* queue = m_eventThread->GetEventQueue();
  if (!queue) {
    CYM_TRACE(0, "no tt_event queue");
    return CYM_ERROR_FAILURE;
  }
  // Posted instead of called, so the application's code does not run inside the handling of the
  // answer.
  return queue->PostEvent(new CProcessRunEvent(m_sink, this, m_alive));
}

// ------------------------------------------------------------ framing

size_t CZOLMManager::HandleMessage(const char* data, size_t length) {
  // The result of this method is the number of bytes used up, and at most one message is taken per
  // call: with messages of 20 and 30 bytes in the buffer the caller gets 20 and has to call again
  // for the rest.
  const long total = utils::ZOLMFrameMessage(data, length, utils::kZOLMMaxMessageSize);
  if (total == utils::kZOLMFrameBroken) {
    CYM_TRACE(0, "CZOLMManager::HandleMessage, total length " << utils::ZOLMGetMessageLength(data)
                                                              << " cannot be framed, dropping the link");
    // With a length that cannot be framed, the start of the next message is unknown too, so the
    // whole link is given up and not just one message.
    CloseLinkState();
    if (m_active && !m_shutdownRequested) StartNegConnect();
    // Called after the reset, so the owner meets a manager that is already back in its
    // unregistered state.
    if (m_owner) m_owner->OnLinkBroken(0);
    return 0;
  }
  if (total == 0) return 0;
  const size_t size = static_cast<size_t>(total);
  // The catalogue drops what fails its size rule before any field is read.
  if (utils::ZOLMCheckMessage(utils::ZOLM_SIDE_PROCESS, data, size) == utils::ZOLM_MSG_ACCEPT) Dispatch(data, size);
  // Also returned for a message the check turned down; with 0 the caller would offer the same
  // bytes again.
  return size;
}

// ------------------------------------------------------------ sending

int CZOLMManager::SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) {
  if (!m_owner) return CYM_ERROR_FAILURE;
  // The data is copied into one owned block with the header: every
  // carrier's thread proxy would copy a block wrapping the caller's bytes
  // (they are valid during this call only), and shares an owned one.
  CYMMessageBlock* block = nullptr;
  const int rv = utils::ZOLMBuildMessage(type, argument, data, length, block);
  if (rv != CYM_OK) return rv;
  std::unique_ptr<CYMMessageBlock> owned(block);
  return m_owner->OnSendMessage(*block);
}

int CZOLMManager::SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& data) {
  const size_t length = data.GetChainedLength();
  // Has to come before the narrowing cast to the 16-bit total below.
  if (length > utils::kZOLMMaxBodySize) return CYM_ERROR_INVALID_ARG;
  if (!m_owner) return CYM_ERROR_FAILURE;
  // Room for the header alone. For a body of 100 bytes its total field says 112 and its last field
  // 100.
  std::unique_ptr<CYMMessageBlock> head(new CYMMessageBlock(utils::kZOLMHeaderSize));
  utils::ZOLMWriteHeader(head->GetTopLevelWritePtr(), type, static_cast<uint16_t>(utils::kZOLMHeaderSize + length),
                         argument, static_cast<uint32_t>(length));
  // The header was written through the raw pointer, so the block's length has to be moved on by
  // hand; otherwise it would count as empty.
  head->AdvanceTopLevelWritePtr(utils::kZOLMHeaderSize);
  // Shares the caller's data areas; nothing is copied.
  if (length > 0) head->Append(data.DuplicateChained());
  // Freeing the head afterwards frees the duplicated blocks with it, while the caller's own chain
  // stays as it was.
  return m_owner->OnSendMessage(*head);
}

// ------------------------------------------------------------ PPP

int CZOLMManager::PPPLinkOpenClient(const CYMString& user, const CYMString& password) {
  // Ends an earlier session first, so that m_ppp stands for one session at a time.
  ClosePPP();
  CYMAutoPtr<moxppp::IYMPPP> ppp;
  if (moxppp::IYMPPPInterface::Instance()->CreatePPP(ppp) != CYM_OK || !ppp) return CYM_ERROR_FAILURE;
  // Stored before Open, because callbacks such as OnLinkEstablished reach the session through
  // m_ppp.
  m_ppp = ppp;
  ppp->SetAuthProtocol(moxppp::PPP_AUTH_CHAP);
  ppp->SetLCPMagic(m_jno);
  ppp->SetPPPSink(this);
  ppp->SetUserPassword(user, password);
  ppp->SetEchoInterval(4);
  ppp->SetEchoFailures(6);
  ppp->SetOption(moxppp::PPP_OPTION_ACCEPT_AUTH);
  ppp->SetAuthSink(this);
  ppp->Open();
  return CYM_OK;
}

void CZOLMManager::ClosePPP() {
  // Taken out of the member before the call, so that a callback which leads back here does not
  // close the session twice, and the local reference keeps it alive meanwhile.
  CYMAutoPtr<moxppp::IYMPPP> ppp(std::move(m_ppp));
  if (ppp) ppp->LowerLayerDown(0);
}

void CZOLMManager::HandlePPP(const char* msg, size_t length) {
  // A reference of its own: input may trigger a callback that closes m_ppp, and the session must
  // outlast the call.
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  if (!ppp) return;
  // The catalogue has checked that the frame lies within the message.
  const uint32_t n = CYMGetBE32(msg + 8);
  if (utils::kZOLMHeaderSize + static_cast<size_t>(n) > length) return;
  ppp->Input(reinterpret_cast<const unsigned char*>(msg + utils::kZOLMHeaderSize), n);
}

// PPP frames travel as the body of ordinary ZOLM_PPP messages on the same link. There is no result
// to return, so a frame that cannot be built or sent is dropped silently.
void CZOLMManager::OnPPPOutput(unsigned char* frame, size_t length) {
  CYMMessageBlock* block = nullptr;
  if (utils::ZOLMBuildMessage(utils::ZOLM_PPP, 0, frame, length, block) != CYM_OK) return;
  std::unique_ptr<CYMMessageBlock> owned(block);
  if (m_owner) m_owner->OnSendMessage(*block);
}

void CZOLMManager::OnLinkEstablished() {
  if (m_ppp) m_ppp->LinkEstablishedContinue();
}

void CZOLMManager::OnAuthenWithPeerSuccess(int /*result*/) {
  // Set before the timer is armed, since OnTimer sends nothing on an authenticated link while this
  // is false.
  m_pppAuthenticated = true;
  StartNegConnect();
  SendRegisterRequest();
}

CYMString CZOLMManager::GetSecret(const CYMString& /*user*/) { return CYMString(); }
void CZOLMManager::OnGetSecretRequest(unsigned int, unsigned int, const CYMString&) {}
void CZOLMManager::OnPPPPayload(unsigned char*, size_t) {}
void CZOLMManager::GetPPPStats(moxppp::pppd_stats&) {}
void CZOLMManager::OnLinkTerminated(const CYMString&) {}
void CZOLMManager::OnLinkDown(const CYMString&) {}
void CZOLMManager::OnAuthPeerSuccess(int, int, char*, int) {}
void CZOLMManager::OnAuthPeerFail(int) {}
// Without an earlier success m_pppAuthenticated is still false, so no registration request leaves
// on this link.
void CZOLMManager::OnAuthenWithPeerFail(int) {}

// ------------------------------------------------------------ addresses

int CZOLMManager::SetLocalNodeAddress(const utils::CZOLMNodeAddress& addr) {
  // The ids are also kept one by one, because register requests and GetLocalZOLMAddr read those
  // copies; both forms must change together.
  m_localNodeAddr = addr;
  m_clusterId = addr.GetClusterId();
  m_dataCenterId = addr.GetDataCenterId();
  m_nodeId = addr.GetNodeId();
  return CYM_OK;
}

void CZOLMManager::GetLocalZOLMAddr(CZOLMAddress& addr) {
  addr.SetJno(m_jno);
  addr.SetServiceNo(m_serviceId);
  addr.SetClusterId(m_clusterId);
  addr.SetDataCenterId(m_dataCenterId);
  addr.SetNodeId(m_nodeId);
  // Both IP addresses are overwritten with empty ones, whatever the caller's object held before.
  addr.SetPubIpAddr(CYMInetAddr());
  addr.SetControllerIpAddr(CYMInetAddr());
}

int CZOLMManager::GetPeerNodeListen(CYMString& ip, uint16_t& port, bool& flag) {
  ip = m_peerNodeListenIp;
  port = m_peerNodeListenPort;
  flag = m_peerNodeListenFlag;
  // Says nothing about whether a listen address was ever set; the caller has to judge by the
  // values.
  return CYM_OK;
}

// ------------------------------------------------------------ tables

void CZOLMManager::DumpProcessList(const std::function<void(const CZOLMProcess&)>& fn) {
  m_processes.DumpProcessLists(fn);
}
void CZOLMManager::GetProcessList(std::list<CZOLMProcess>& out) { m_processes.GetProcessLists(out); }
size_t CZOLMManager::GetProcessSize() { return m_processes.GetProcessSizes(); }
int CZOLMManager::GetProcessNameByPno(uint16_t pno, CYMString& name) {
  return m_processes.GetProcessNameByPnos(pno, name);
}
int CZOLMManager::GetPnoByProcessName(const CYMString& name, uint16_t& pno) {
  return m_processes.GetPnoByProcessNames(name, pno);
}
void CZOLMManager::DumpPeerNodes(const std::function<void(const CZOLMNode&)>& fn) { m_nodes.DumpPeerNodes(fn); }
void CZOLMManager::GetPeerNodes(std::list<CZOLMNode>& out) { m_nodes.GetPeerNodes(out); }
size_t CZOLMManager::GetPeerNodesSize() { return m_nodes.GetPeerNodesSize(); }
int CZOLMManager::GetNodeByPeerIp(const CYMInetAddr& ip, CZOLMNode& node) { return m_nodes.GetNodeByPeerIp(ip, node); }
int CZOLMManager::GetNodeByLogicAddress(const CZOLMAddress& addr, CZOLMNode& node) {
  return m_nodes.GetNodeByLogicAddress(addr, node);
}

CYMString CZOLMManager::GetZOLMStringParam(const CYMString& name, CYMString def) {
  CYMString value = m_params.GetParam(name);
  // A parameter stored with an empty value counts as absent and gives the default.
  return value.empty() ? def : value;
}

int CZOLMManager::GetZOLMIntParam(const CYMString& name, int def) {
  const CYMString value = m_params.GetParam(name);
  return value.empty() ? def : static_cast<int>(StrTo32(value));
}

bool CZOLMManager::GetZOLMBoolParam(const CYMString& name, bool def) {
  const CYMString value = m_params.GetParam(name);
  if (value.empty()) return def;
  // Only these two spellings are true. Other non-empty text, such as "True" or "1", gives false
  // even when the default is true.
  return value == "TRUE" || value == "true";
}

uint16_t CZOLMManager::AllocServiceId() {
  // Remembered apart from m_serviceId, the manager's own id, which does not change here.
  m_lastAllocatedId = m_serviceIds.AllocServiceId();
  return m_lastAllocatedId;
}

int CZOLMManager::FreeServiceId(uint16_t id) { return m_serviceIds.FreeServiceId(id); }

CYMString CZOLMManager::GetPersistentData(const CYMString& key) { return m_store.GetPersistentData(key); }

int CZOLMManager::SetPersistentData(const CYMString& key, const CYMString& value) {
  // An empty value is refused, so a key cannot be blanked this way. Errors of the store come back
  // as the one code CYM_ERROR_FAILURE.
  if (key.empty() || value.empty() || !m_store.IsOpen()) return CYM_ERROR_FAILURE;
  return m_store.SetPersistentData(key, value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CZOLMManager::UpdatePersistentData(const CYMString& key, const CYMString& value) {
  if (key.empty() || value.empty() || !m_store.IsOpen()) return CYM_ERROR_FAILURE;
  return m_store.UpdatePersistentData(key, value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ factories

int CZOLMManager::CreateMemory(CYMAutoPtr<utils::CZOLMShareMemory>& holder, const CYMString& name, uint32_t size) {
  return utils::CreateMemory(holder, name, size);
}

int CZOLMManager::CreateIPCClient(CYMAutoPtr<qpipe::IYMIPCConnector>& holder) { return utils::CreateIPCClient(holder); }
int CZOLMManager::CreateIPCServer(CYMAutoPtr<qpipe::IYMIPCAcceptor>& holder) { return utils::CreateIPCServer(holder); }
int CZOLMManager::CreateShmIPCClient(CYMAutoPtr<qmemipc::IYMShmIPCConnector>& holder) {
  return utils::CreateShmIPCClient(holder);
}
int CZOLMManager::CreateShmIPCServer(CYMAutoPtr<qmemipc::IYMShmIPCAcceptor>& holder) {
  return utils::CreateShmIPCServer(holder);
}

// ------------------------------------------------------------ the service

pid_t CZOLMManager::FindRunningZOLM() {
  pid_t pid = 0;
  // A failed lookup gives 0, which callers can read as "not running".
  return GetProcessIDByName("zolmservice", pid) == CYM_OK ? pid : 0;
}

int CZOLMManager::StartZOLMProxy() {
  if (!m_eventThread) return CYM_ERROR_FAILURE;
  IYMEventQueue* queue = m_eventThread->GetEventQueue();
  if (!queue) return CYM_OK;
  queue->PostEvent(new CStartZOLMServiceEvent());
  // Does not tell whether the service came up: the program is started later, when the event fires
  // on its thread.
  return CYM_OK;
}

uint32_t CZOLMManager::GetZOLMServerIP(CYMString& ip, uint16_t& port) {
  CYMString root = utils::GetZOLMRoot();
  if (root.empty()) root = GetBinHomePath();
  if (root.empty()) return kServerIPFailure;
  const CYMString key = root + "/system/zolm/zolmservice.wsf";
  // Created from the top down, because each folder lies in the one before. The key itself is made
  // as a folder too, before the segment is created under that name.
  CYMFile::Mkdir(root + "/system/");
  CYMFile::Mkdir(root + "/system/zolm");
  CYMFile::Mkdir(key);
  if (m_serverAddrSegment.Create(key, kServerRecordSize, 0) != CYM_OK) return kServerIPFailure;
  const void* area = m_serverAddrSegment.MemLock();
  if (!area) return kServerIPFailure;
  char record[kServerRecordSize];
  // Copied out so that the lock is held only for the copy, and the text and port are then taken
  // from the same snapshot.
  memcpy(record, area, sizeof(record));
  m_serverAddrSegment.MemUnlock();
  // The text ends at its zero or at the end of its 128 bytes.
  ip = CYMString(record, strnlen(record, kServerRecordIpSize));
  // Copied byte for byte without a swap. Neither output is touched on the failure paths above.
  memcpy(&port, record + kServerRecordIpSize, sizeof(port));
  return CYM_OK;
}

int CZOLMManager::GetShmKey(const CYMString& name, CYMString& dir, CYMString& readpath, CYMString& writepath) {
  const CYMString system = utils::GetZOLMRootSystem();
  if (system.empty()) return CYM_ERROR_FAILURE;
  // For the name "abc" the folders are zolmshm/zolm_shm_abc/read and zolmshm/zolm_shm_abc/write
  // below the system folder.
  const CYMString d = system + "/zolmshm" + "/zolm_shm_" + name;
  // Success only with both folders in place: the caller opens its
  // segments there.
  if (CYMFile::Mkdir(d + "/read") != CYM_OK || CYMFile::Mkdir(d + "/write") != CYM_OK) return CYM_ERROR_FAILURE;
  // Assigned only now, so the caller's strings keep their old values on failure.
  dir = d;
  readpath = d + "/read";
  writepath = d + "/write";
  return CYM_OK;
}

}  // namespace zolm
