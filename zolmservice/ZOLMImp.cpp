/*
 * Lets the service act as a client process of its own application server, without leaving the
 * process. What the manager sends goes through OnSendMessage straight into the endpoint's
 * OnReceive; what the endpoint sends is posted to this object's tno and comes back through
 * OnZOLTMessage to the manager. Both directions gather bytes in a pending string and cut them into
 * messages. StarMySelf sets up this loop and needs the host sink in place beforehand. The
 * manager's callbacks are passed on to that sink, and some also start further parts of the
 * service.
 */
#include "zolmservice/ZOLMImp.h"

#include <new>

#include "ZOLMMessage.h"
#include "osal/osal.h"
#include "zolmmoxlang/IZOLMMoxLangLib.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/ZOLMImpTransport.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// Moves the unread bytes of the whole chain: they are copied to the end of `pending` and the read
// pointers advanced, so the block counts as consumed.
void AppendChain(std::string& pending, CYMMessageBlock& message) {
  const size_t length = message.GetChainedLength();
  if (length == 0) return;
  pending += message.FlattenChained();
  message.AdvanceChainedReadPtr(length);
}

}  // namespace

// ------------------------------------------------------------ endpoint

CZOLMImpTransport::CZOLMImpTransport(const qmemipc::CYMShmIPCAddr& peer, CZOLMServer& server, CZOLMNodeZone* zone,
                                     uint16_t tno)
    : CZOLMServerEndpoint(server, zone), m_peer(peer), m_tno(tno) {}

// A message may arrive in parts: if 60 of its 100 bytes are here, HandleMessage takes none and
// they stay in m_pending until a later call brings the other 40.
void CZOLMImpTransport::OnReceive(CYMMessageBlock& message) {
  AppendChain(m_pending, message);
  // The endpoint may be released inside the dispatch (a shutdown); it
  // lives until the pass ends.
  CYMAutoPtr<CZOLMImpTransport> self(this);
  ZOLMConsumeFramed(m_pending, [this](const char* data, size_t length) {
    return static_cast<size_t>(HandleMessage(data, static_cast<unsigned long>(length)));
  });
  // HandleMessage just sets the flag, because the bytes it was given belong to the pass still
  // running. The reset lets the next block start afresh.
  if (m_broken) m_pending.clear();
  m_broken = false;
}

// Returns the number of bytes used up: the full length of one message, or 0 when none can be taken
// from the front.
unsigned long CZOLMImpTransport::HandleMessage(const char* data, unsigned long length) {
  const long total = ZOLMFrameMessage(data, length, kZOLMMaxMessageSize);
  if (total == kZOLMFrameBroken) {
    // Nothing behind such a length can be framed again: the bytes go.
    CYM_TRACE(0, "CZOLMImpTransport::HandleMessage, total length " << ZOLMGetMessageLength(data)
                                                                   << " cannot be framed, dropped");
    m_broken = true;
    return 0;
  }
  if (total <= 0) return 0;
  HandlePdu(data, static_cast<size_t>(total));
  return static_cast<unsigned long>(total);
}

int CZOLMImpTransport::SendZOLMMsg(CYMMessageBlock& block) { return SendZOLTMessage(block, 0, m_tno); }

int CZOLMImpTransport::SendZOLMMsg(const char* data, size_t length) {
  // The block borrows the caller's bytes and does not free them.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendZOLMMsg(block);
}

// ------------------------------------------------------------ the service's own process

CZOLMImp::CZOLMImp(CZOLM* owner) : m_owner(owner), m_localAddr(0, 0) {}

CZOLMImp::~CZOLMImp() {
  m_endpoint.Reset();
  m_manager.Reset();
}

int CZOLMImp::StarMySelf(const CZOLMNodeAddress& node, const qmemipc::CYMShmIPCAddr& server) {
  // A repeated call keeps the manager made by the first one.
  if (!m_manager) {
    CZOLMManager* manager = new (std::nothrow) CZOLMManager(this);
    m_manager = manager;
  }
  if (!m_manager || !m_hostSink) {
    CYM_TRACE(0, "CZOLMImp::StarMySelf, " << (m_manager ? "no process sink" : "no process-side manager")
                                          << "; the service cannot attach to itself");
    return CYM_ERROR_FAILURE;
  }
  m_node = node;
  m_appServerAddr = server;
  // Has to be set before Init_shmipc, because ConnectToZOLMService finds the application server
  // through this zone.
  m_zone = m_owner->GetNodeZone(node);
  if (!m_zone) {
    CYM_TRACE(0, "CZOLMImp::StarMySelf, node " << node.ToString() << " has no zone");
    return CYM_ERROR_FAILURE;
  }
  // Registered before the attach, so that a message the endpoint posts during it finds this sink.
  ZOLTRegisterTno(this, kTno, nullptr);
  m_manager->SetLocalNodeAddress(node);
  // Preset to failure and read right after Init_shmipc: the attach counts only if
  // ConnectToZOLMService has run to its end inside that call.
  m_connectResult = CYM_ERROR_FAILURE;
  m_manager->Init_shmipc(this, 0, server);
  // Without its endpoint the service's process never runs: no
  // applications, bootstrap scripts or modules would ever start.
  if (m_connectResult != CYM_OK) {
    CYM_TRACE(0, "CZOLMImp::StarMySelf, the service cannot attach to itself on " << server.ToString());
    osal_printf("[ERR] zolmservice: no application server %s to attach to\n", server.ToString().c_str());
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CZOLMImp::ConnectToZOLMService(uint16_t /*serviceId*/, const qmemipc::CYMShmIPCAddr& address) {
  m_localAddr = qmemipc::CYMShmIPCAddr(0, 0);
  m_peerAddr = address;
  m_connectResult = CYM_ERROR_FAILURE;
  if (!m_zone || !m_zone->GetAppServer() || !m_manager) return CYM_ERROR_FAILURE;
  // The server is found by the text form of its address, so one has to exist under exactly that
  // address before the attach.
  CZOLMServer* server = m_zone->GetAppServer()->GetAppServer(address.ToString());
  if (!server) return CYM_ERROR_FAILURE;
  CZOLMImpTransport* endpoint = new (std::nothrow) CZOLMImpTransport(m_localAddr, *server, m_zone, kTno);
  if (!endpoint) return CYM_ERROR_FAILURE;
  // An earlier endpoint is taken off the server before the reference to it is replaced; otherwise
  // a second attach would leave both registered.
  if (m_endpoint) server->RemoveEndpoint(m_endpoint.Get());
  m_endpoint = endpoint;
  m_endpoint->DisableAuth(false);
  server->AddEndpoint(endpoint);
  m_manager->DisableAuth(false);
  m_connectResult = CYM_OK;
  // Comes last, because the manager may send from within OnConnected, and OnSendMessage fails
  // until m_endpoint is set.
  m_manager->OnConnected(CYM_OK);
  return CYM_OK;
}

// A direct call: the endpoint handles the message on the caller's stack before this returns.
// CYM_OK means the bytes were handed over, even if they do not yet complete a message.
int CZOLMImp::OnSendMessage(CYMMessageBlock& message) {
  if (!m_endpoint) return CYM_ERROR_FAILURE;
  // Keeps the endpoint alive through the call, since a shutdown handled inside it resets
  // m_endpoint.
  CYMAutoPtr<CZOLMImpTransport> endpoint(m_endpoint.Get());
  endpoint->OnReceive(message);
  return CYM_OK;
}

void CZOLMImp::OnLinkBroken(long reason) {
  CYM_TRACE(0, "CZOLMImp::OnLinkBroken, " << reason << ": the service's messages to itself cannot be framed");
  // Called inside the manager's receive pass: the pending bytes go once
  // the pass ends.
  m_broken = true;
}

// Gives up this object's reference to the endpoint; the manager stays. From then on OnSendMessage
// fails and OnZOLTMessage drops what arrives.
int CZOLMImp::ShutdownProcess() {
  m_endpoint.Reset();
  return CYM_OK;
}

void CZOLMImp::OnZOLTInit(void* /*cookie*/) {}

// Only the endpoint posts to this sink's tno; `tno` is the sender's (0).
void CZOLMImp::OnZOLTMessage(CYMMessageBlock& message, const uint16_t& /*tno*/, void* /*cookie*/) {
  if (!m_endpoint || !m_manager) return;
  // Guards m_pending and stays held while the manager handles the messages, so callbacks made from
  // there run under this lock.
  CYMMutexGuard guard(m_receiveLock);
  AppendChain(m_pending, message);
  CYMAutoPtr<CZOLMManager> manager(m_manager.Get());
  ZOLMConsumeFramed(m_pending, [&manager](const char* data, size_t length) {
    return manager->HandleMessage(data, length);
  });
  // Set by OnLinkBroken during the pass above; the unframed rest is dropped and the next block
  // starts with an empty string.
  if (m_broken) m_pending.clear();
  m_broken = false;
}

void CZOLMImp::OnZOLTUnInit() {}

void CZOLMImp::OnProcessUpdateState(const CZOLMProcess& process) {
  if (m_hostSink) m_hostSink->OnProcessUpdateState(process);
}

void CZOLMImp::OnProcessShutdown() {
  // The endpoint is released first, so the host sink is told when the service can no longer send
  // to itself.
  ShutdownProcess();
  if (m_hostSink) m_hostSink->OnProcessShutdown();
}

void CZOLMImp::OnBootOK() {
  if (m_hostSink) m_hostSink->OnBootOK();
  // Modules load after the host sink has handled the boot, so their init functions run behind its
  // work.
  m_owner->LoadModule();
}

// The order matters: the script library, commands and API are registered with the process before
// the two start calls, so that what these start can use them. Without a script engine its
// registration is skipped and the rest goes on.
void CZOLMImp::OnProcessRun(int argc, char** argv, IZOLMProcess* process) {
  if (markvm::IMarkVm* vm = m_owner->GetMoxLang().GetMarkVm()) {
    IZOLMMoxLangLib::Instance()->RegisterMarkVm(process, vm);
  }
  if (m_hostSink) m_hostSink->OnProcessRun(argc, argv, process);
  m_owner->GetCmd().RegisterCmd(process);
  m_owner->GetAPI().RegisterAPI(process);
  m_owner->StartSystemProcess();
  m_owner->ZOLMStartBoot();
}

// This and the callbacks below change no state here: they hand their arguments to the host sink,
// or drop the event when there is none.
void CZOLMImp::OnNodeConnected(const CZOLMNode& node) {
  if (m_hostSink) m_hostSink->OnNodeConnected(node);
}

void CZOLMImp::OnPeerConnected(const CZOLMApp& app) {
  if (m_hostSink) m_hostSink->OnPeerConnected(app);
}

void CZOLMImp::OnNodeDisconnect(const CZOLMNode& node) {
  if (m_hostSink) m_hostSink->OnNodeDisconnect(node);
}

void CZOLMImp::OnPeerDisconnect(const CZOLMApp& app) {
  if (m_hostSink) m_hostSink->OnPeerDisconnect(app);
}

void CZOLMImp::OnPacketRcv(CYMMessageBlock& data, const CZOLMAddress& from) {
  if (m_hostSink) m_hostSink->OnPacketRcv(data, from);
}

void CZOLMImp::OnPacketRcvFromPeerNode(CYMMessageBlock& data, const CZOLMAddress& from) {
  if (m_hostSink) m_hostSink->OnPacketRcvFromPeerNode(data, from);
}

}  // namespace zolmservice
}  // namespace zolm
