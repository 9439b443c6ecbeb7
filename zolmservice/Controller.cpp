#include "zolmservice/Controller.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ZOLMRegister.h"
#include "ZOLMZolt.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/CommandManager.h"
#include "moxbase/YMStdout.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// Control datagram layout.
constexpr size_t kControlGuardOffset = 8;
constexpr size_t kControlMinLength = 12;
constexpr size_t kControlNameOffset = 16;
constexpr uint16_t kControlShutdown = 0;
constexpr uint16_t kControlRegister = 1;
// Polls that may still find processes before the shutdown completes anyway.
constexpr uint32_t kMaxPolls = 5;
// Names that type-1 datagrams may register; beyond this they are refused.
constexpr size_t kMaxControlNames = 256;
// Sender transports held at once.
constexpr size_t kMaxHeldSenders = 16;

uint16_t ReadBE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void CollectPIDs(CZOLM* owner, std::list<int>& out) {
  std::list<CZOLMService*> services;
  owner->GetServiceList(services);
  for (CZOLMService* service : services) service->GetNodeServiceObject().GetPIDList(out);
}

}  // namespace

// Stop object.

void CCtrlStopAllApp::DoAction(CCtrlStopAllAppSink* sink) {
  m_sink = sink;
  m_pids.clear();
  CollectPIDs(m_owner, m_pids);
  for (int pid : m_pids) osal_printf("Shutdown process(%d)!\n", pid);
  std::list<CZOLMService*> services;
  m_owner->GetServiceList(services);
  for (CZOLMService* service : services) service->GetNodeServiceObject().ShutdownAllProcess();
  m_polls = 0;
  m_timer.Cancel();
  m_timer.Schedule(this, CYMTimeValue(1, 0));
}

bool CCtrlStopAllApp::IsAllShutdown() const {
  std::list<CZOLMService*> services;
  m_owner->GetServiceList(services);
  for (CZOLMService* service : services) {
    if (!service->GetNodeServiceObject().IsAllShutdown()) return false;
  }
  return true;
}

void CCtrlStopAllApp::OnTimer(CYMTimerWrapperID* /*timer*/) {
  if (!IsAllShutdown()) {
    ++m_polls;
    if (m_polls < kMaxPolls) return;
  }
  m_timer.Cancel();
  if (m_sink) m_sink->OnAllShutdown();
}

// Controller.

CController::CController(CZOLM* owner) : m_owner(owner), m_stop(owner) {}

CController::~CController() {
  if (m_acceptor) m_acceptor->StopListen(0);
  if (m_transport) m_transport->Disconnect(0);
  for (auto& sender : m_senders) sender->Disconnect(0);
}

int CController::StartServer(std::string host, uint16_t port) {
  m_acceptor.Reset();
  int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_UDP, m_acceptor);
  if (rv == CYM_OK) rv = m_acceptor->StartListen(this, CYMInetAddr(host.c_str(), port));
  if (rv != CYM_OK) {
    if (m_acceptor) {
      m_acceptor->StopListen(rv);
      m_acceptor.Reset();
    }
    if (m_transport) {
      m_transport->Disconnect(rv);
      m_transport.Reset();
    }
  }
  return rv;
}

void CController::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                      tlayer::IYMAcceptorConnectorId* /*id*/) {
  if (result != CYM_OK || !transport) return;
  // The framework makes one transport per remote address and keeps it while
  // somebody holds it. Only the most recent senders are held (a sender's
  // burst keeps arriving in order); the oldest is let go beyond that, so
  // datagrams from ever new ports cannot fill the acceptor's table.
  if (transport->OpenWithSink(this) != CYM_OK) return;
  m_senders.emplace_back(transport);
  if (m_senders.size() > kMaxHeldSenders) {
    CYMAutoPtr<tlayer::IYMTransport> oldest = std::move(m_senders.front());
    m_senders.pop_front();
    if (oldest.Get() != m_transport.Get()) oldest->Disconnect(CYM_OK);
  }
}

void CController::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                            tlayer::CYMTransportParameter* /*parameter*/) {
  CYMInetAddr sender;
  if (transport) transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &sender);
  if (HandleDatagram(data, sender.ToString()) && transport) m_transport = transport;
}

bool CController::HandleDatagram(CYMMessageBlock& data, const CYMString& sender) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.GetTopLevelReadPtr());
  const size_t length = data.GetTopLevelLength();
  if (!p || length < kControlMinLength) return false;
  if (ReadBE32(p + kControlGuardOffset) != m_owner->GetServiceConfig().m_ControlGuard) return false;
  const uint16_t type = ReadBE16(p);
  if (type == kControlShutdown) {
    CYM_TRACE(0, "CController::OnReceive, shutdown requested by " << sender.c_str());
    ShutdownSystem();
    return true;
  }
  if (type == kControlRegister && length > kControlNameOffset) {
    const char* name = reinterpret_cast<const char*>(p + kControlNameOffset);
    if (!memchr(name, 0, length - kControlNameOffset)) return false;
    CProcessManager& processes = m_owner->GetProcessManager();
    std::list<CYMString> names;
    processes.GetControlAppList(names);
    // The cap counts the registered names, not the programs of the process
    // table that the list also holds.
    bool known = false;
    size_t registered = 0;
    for (const CYMString& n : names) {
      known = known || n == name;
      if (!processes.GetProcess(n)) ++registered;
    }
    if (!known && registered >= kMaxControlNames) {
      CYM_TRACE(0, "CController::OnReceive, " << kMaxControlNames << " names registered already; refused "
                                               << utils::ZOLMPrintableText(name));
      return false;
    }
    CYM_TRACE(0, "CController::OnReceive, " << sender.c_str() << " registers " << utils::ZOLMPrintableText(name));
    processes.RegisterProcess(name);
  }
  return false;
}

void CController::ShutdownSystem() {
  std::list<CYMString> names;
  m_owner->GetProcessManager().GetControlAppList(names);
  // The names came from control datagrams: written escaped.
  for (const CYMString& name : names) osal_printf("%s\n", utils::ZOLMPrintableText(name).c_str());
  m_shutdown = true;
  m_pids.clear();
  osal_printf("ShutdownSystem\n");
  StopApps();
}

void CController::StopApps() {
  m_pids.clear();
  CollectPIDs(m_owner, m_pids);
  m_stop.DoAction(this);
}

void CController::OnAllShutdown() {
  ShutdownZOLM();
  osal_printf("all process is disconnect to zolm service!\n\n");
  if (m_transport) {
    CYMMessageBlock reply(2, "ok", 0, 2);
    m_transport->SendData(reply);
    // The transport hands the datagram to the network thread; wait until
    // that thread has passed it on, or the end of the process below would
    // lose it.
    SendCall(tlayer::CYMConnectionManager::Instance()->GetNetworkThread(), [] { return CYM_OK; });
  }
  osal_printf("Total Process :%d\n", static_cast<int>(m_pids.size()));
  for (int pid : m_pids) {
    CProcess* record = m_owner->GetProcessManager().GetLastProcess(pid);
    // The service's own record prints nothing.
    if (!record) {
      osal_printf("Terminate %s process(%d)!\n", "unknown", pid);
    } else if (record->GetProcessName() != "zolmservice") {
      osal_printf("Terminate %s process(%d)!\n", utils::ZOLMPrintableText(record->GetProcessName()).c_str(), pid);
    }
  }
  if (!m_shutdown) return;
  // A stand-alone process the service started may not have attached (so it
  // was never asked to end) or may still be on its way out: it does not
  // outlive the service.
  m_owner->GetProcessManager().ShutdownStandloneProcess();
  osal_printf("All Process is terminated! terminate zolmservice process!\n\n");
  m_owner->Close();
  NotifyZOLTUnInit();
  // The telnet listener is stopped and joined: a thread that has ended
  // is not left unjoined at the end of the process.
  CCommandManager::Instance()->StopCLI();
  // A requested shutdown is a clean end of the service: status 0. The
  // framework's threads are not joined (attached processes are gone and
  // the stores are closed), so the process ends here at once.
  moxbase::CYMStdoutFlush();
  fflush(nullptr);
  _exit(0);
}

void CController::ShutdownZOLM() {
  std::list<CZOLMService*> services;
  m_owner->GetServiceList(services);
  for (CZOLMService* service : services) {
    CZOLMNodeService& node = service->GetNodeServiceObject();
    osal_printf("ShutdownAllAppChannel\n");
    node.ShutdownAllAppChannel();
    osal_printf("ShutdownAllAppServer\n");
    node.ShutdownAllAppServer();
    osal_printf("ShutdownPeerChannel\n");
    node.ShutdownPeerChannel();
    osal_printf("ShutdownClusterServer\n");
    node.ShutdownClusterServer();
    osal_printf("ShutdownDiscovery\n");
    node.ShutdownDiscovery();
    osal_printf("ShutdownAcceptor\n");
    node.ShutdownAcceptor();
    osal_printf("ShutdownConnector\n");
    node.ShutdownConnector();
    osal_printf("ShutdownTransport\n");
    node.ShutdownTransport();
    osal_printf("ShutdownZOLMImp\n");
    m_owner->ShutdownZOLMImp();
  }
}

}  // namespace zolmservice
}  // namespace zolm
