/*
 * Brings the service's command line up and carries work between it and the attached processes.
 * OnZOLTInit has to come first: it reads the settings, picks the main thread and starts telnet,
 * then SSH. WriteCmd, CommitCmd and GetProcessRunningConfig ask the owner for its endpoints and
 * call the OAM client of each in turn. PostToMainThread and RunOnMainThread move a function to the
 * main thread's event queue, the second also waiting for its end.
 */
#include "zolmservice/cli/OAMServer.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "ZOLMConfig.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/cli/CommandManager.h"
#include "zolmservice/cli/OAMSSH2Server.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

COAMServer::COAMServer(CZOLM* owner) : m_owner(owner) { osal_printf("COAMServer::COAMServer\n"); }

// Defaulted here because the unique_ptr member needs the whole COAMSSH2Server type, which the
// header only declares.
COAMServer::~COAMServer() = default;

int COAMServer::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_telnetIp = GetZOLMSettingString(*file, "CLI", "telnetip");
  m_telnetPort = GetZOLMSettingString(*file, "CLI", "telnetport");
  m_sshIp = GetZOLMSettingString(*file, "CLI", "sship");
  m_sshPort = GetZOLMSettingString(*file, "CLI", "sshport");
  m_idleSecond = GetZOLMSettingString(*file, "CLI", "idlesecond");
  m_loginSecond = GetZOLMSettingString(*file, "CLI", "loginsecond");
  file->Close();
  m_mainThread = CYMThreadManager::Instance()->GetThread(3);
  // Kept until the end, since the result of the SSH start must not replace it.
  const int started = CCommandManager::Instance()->StartCLI(this);
  if (!m_sshServer) m_sshServer.reset(new COAMSSH2Server(this));
  // Port 0 turns SSH access off.
  const int ssh = atoi(m_sshPort.c_str()) == 0 ? CYM_OK : m_sshServer->StartServer(m_sshIp, m_sshPort);
  // atoi also gives 0 for text that does not begin with a number, so such a port setting turns SSH
  // off too.
  if (atoi(m_sshPort.c_str()) == 0) {
    CYM_TRACE(1, "COAMServer::OnZOLTInit, no SSH access (sshport " << m_sshPort.c_str() << ")");
  } else if (ssh != CYM_OK) {
    osal_printf("[ERR] zolmservice: the SSH port %s:%s cannot be bound (setting [CLI] sship, sshport)\n",
                m_sshIp.c_str(), m_sshPort.c_str());
    CYM_TRACE(0, "COAMServer::OnZOLTInit, no SSH access on " << m_sshIp.c_str() << ":" << m_sshPort.c_str()
                                                             << ", result=" << ssh);
  } else {
    CYM_TRACE(1, "COAMServer::OnZOLTInit, SSH access on " << m_sshIp.c_str() << ":" << m_sshPort.c_str());
  }
  return started;
}

bool COAMServer::SshListening() const { return m_sshServer && m_sshServer->IsListening(); }

int COAMServer::OnZOLTUnInit() {
  if (m_sshServer) m_sshServer->StopServer(0);
  return CYM_OK;
}

void COAMServer::WriteCmd() {
  if (!m_owner) return;
  std::list<CZOLMServerEndpoint*> endpoints;
  m_owner->GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) endpoint->GetOAMClient().WriteCmd();
}

void COAMServer::CommitCmd() {
  if (!m_owner) return;
  std::list<CZOLMServerEndpoint*> endpoints;
  m_owner->GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) endpoint->GetOAMClient().CommitCmd();
}

void COAMServer::GetProcessRunningConfig(CYMString& text) {
  if (!m_owner) return;
  std::list<CZOLMServerEndpoint*> endpoints;
  m_owner->GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) endpoint->GetOAMClient().GetProcessRunningConfig(text);
}

int COAMServer::EnablePasswd() { return CYM_OK; }

int COAMServer::DisablePasswd() {
  // Every session logs in: the command line has no way in without one.
  CYM_TRACE(1, "COAMServer::DisablePasswd, password login stays on");
  return CYM_OK;
}

bool COAMServer::PostToMainThread(const std::function<void(COAMServer*)>& fn) {
  CYMThread* thread = m_mainThread;
  if (!thread || thread->IsCurrentThread()) {
    fn(this);
    return true;
  }
  IYMEventQueue* queue = thread->GetEventQueue();
  COAMServer* self = this;
  // The event takes its own copy of fn, as it may run after this call has returned.
  return queue && queue->PostEvent(MakeEvent([fn, self]() {
           fn(self);
           return 0;
         })) == CYM_OK;
}

bool COAMServer::RunOnMainThread(const std::function<void(COAMServer*)>& fn) {
  CYMThread* thread = m_mainThread;
  // Waiting here on the main thread would keep its queue from reaching the event, so the call runs
  // inline.
  if (!thread || thread->IsCurrentThread()) {
    fn(this);
    return true;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  };
  // Shared with the event, so the state outlives a caller that gave up after 10 s; the event may
  // still run fn then, and whatever fn refers to must still exist.
  auto state = std::make_shared<State>();
  std::function<void(COAMServer*)> call = fn;
  COAMServer* self = this;
  IYMEventQueue* queue = thread->GetEventQueue();
  if (!queue || queue->PostEvent(MakeEvent([state, call, self]() {
        call(self);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cond.notify_all();
        return 0;
      })) != CYM_OK) {
    return false;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // Testing done covers an event that finished before the wait began, and spurious wake-ups.
  return state->cond.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; });
}

}  // namespace zolmservice
}  // namespace zolm
