// The carrier-independent part of the client objects: the engine start,
// the reconnect timer and the connector factory.
#include "ZOLMClient.h"

#include "ZOLMClientInterface.h"
#include "ZOLMUtils.h"
#include "markvm/IMarkVmManager.h"
#include "osal/osal.h"

#include <cstdlib>
#include <mutex>

namespace zolm {
namespace zolmclient {

namespace {

// On the engine manager's thread (the thread the process exits on, in
// practice) the stop runs at once; elsewhere it could only be posted to a
// loop that no longer runs.
void StopMainEngineAtExit() { markvm::IMarkVmManager::Instance()->DestroyThread(0); }

}  // namespace

int CZOLMClientMarkVm::Init(const CYMString& scriptPath) {
  const CYMString root = utils::GetZOLMRoot();
  RegisterPythonModule();
  markvm::IMarkVmManager* manager = markvm::IMarkVmManager::Instance();
  if (manager->InitMarkVm(root, root + "/moxlang/", root + "/lib/", root + "/mldylibs/", EnginePythonEnabled()) !=
      CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  if (manager->MainThread(scriptPath) != CYM_OK) return CYM_ERROR_FAILURE;
  m_engine = manager->GetMainMarkVm();
  // The main engine this library started ends before the process: its
  // bundles, JavaScript context and Python state go on its own thread. Put
  // after the JavaScript library's own exit handler, so it runs first.
  static std::once_flag s_stopAtExit;
  std::call_once(s_stopAtExit, [] { atexit(&StopMainEngineAtExit); });
  return CYM_OK;
}

CZOLMClient::CZOLMClient()
    : m_manager(new CZOLMManager(this)),
      m_markvm(this),
      m_scriptPath(GetBinHomePath() + "/moxlang/" + GetProcessName() + ".mlang") {}

CZOLMClient::~CZOLMClient() {
  m_reconnectTimer.Cancel();
  m_manager.Reset();
}

int CZOLMClient::ConnectToZOLMService(uint16_t, const qmemipc::CYMShmIPCAddr&) {
  STrace("CZOLMClient::ConnectToZOLMService");
  return CYM_ERROR_FAILURE;
}

int CZOLMClient::TCPConnectToZOLMService(uint16_t, const CYMInetAddr&) {
  STrace("CZOLMClient::TCPConnectToZOLMService");
  return CYM_ERROR_FAILURE;
}

void CZOLMClient::OnLinkBroken(long) {
  m_connected = false;
  ScheduleReconnect();
}

size_t CZOLMClient::HandleClientMessage(const char* data, size_t length) {
  return m_manager->HandleMessage(data, length);
}

int CZOLMClient::StartEngine(uint16_t jno, bool printFailure) {
  m_jno = jno;
  if (m_markvm.Init(m_scriptPath) == CYM_OK) return CYM_OK;
  if (printFailure) osal_printf("m_markvm init failure\n");
  STrace("zolm client init failure, the app moxlang scripts is init failure");
  STrace("please check the moxlang scripts file is exist");
  return CYM_ERROR_FAILURE;
}

void CZOLMClient::ScheduleReconnect() {
  m_reconnectTimer.Schedule(this, CYMTimeValue(static_cast<long>(m_reconnectInterval), 0), 0);
}

void CZOLMClient::PrintReason(const char* className, const char* what, long reason) {
  osal_printf("%s::%s aReason=%ld\n", className, what, reason);
}

// ------------------------------------------------------------------ factory

IZOLMConnectionInterface* IZOLMConnectionInterface::Instance() {
  return CYMSingletonT<CZOLMConnectionInterface>::Instance();
}

int CZOLMConnectionInterface::CreateInetClient(unsigned long, CYMAutoPtr<IZOLMInetConnector>&) { return CYM_OK; }
int CZOLMConnectionInterface::CreateShmIPCClient(CYMAutoPtr<IZOLMShmIPCConnector>&) { return CYM_OK; }
int CZOLMConnectionInterface::CreateIPCClient(CYMAutoPtr<IZOLMIPCConnector>&) { return CYM_OK; }

}  // namespace zolmclient
}  // namespace zolm
