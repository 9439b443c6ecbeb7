/*
 * Keeps the names that the controller registers from control datagrams, in order of first arrival,
 * and lists them for its cap check and shutdown printout. The list has no bound of its own: the
 * controller checks the cap before it calls RegisterProcess. The process-table operations return
 * CYM_ERROR_FAILURE.
 */
#include "zolmservice/ProcessManager.h"

#include <algorithm>

#include "osal/osal.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

CProcessManager::CProcessManager(CZOLM* owner) : m_owner(owner) { osal_printf("CProcessManager::CProcessManager\n"); }

void CProcessManager::OnTimer(CYMTimerWrapperID* /*timer*/) {}

int CProcessManager::CreateMySelfProcess(const utils::ZOLMConfigMap& /*params*/) {
  ZOLM_NOT_AVAILABLE("CProcessManager::CreateMySelfProcess, the process table");
  return CYM_ERROR_FAILURE;
}

int CProcessManager::LoadProcessFromJson() {
  ZOLM_NOT_AVAILABLE("CProcessManager::LoadProcessFromJson, the applications file");
  return CYM_ERROR_FAILURE;
}

int CProcessManager::StartAllProcess() {
  ZOLM_NOT_AVAILABLE("CProcessManager::StartAllProcess, the start queue");
  return CYM_ERROR_FAILURE;
}

int CProcessManager::StartProcessReturn(const CYMString& /*name*/) {
  ZOLM_NOT_AVAILABLE("CProcessManager::StartProcessReturn, the start queue");
  return CYM_ERROR_FAILURE;
}

int CProcessManager::FlushDB() {
  ZOLM_NOT_AVAILABLE("CProcessManager::FlushDB, the start report");
  return CYM_ERROR_FAILURE;
}

// The table holds no record until it is built.
CProcess* CProcessManager::GetLastProcess(int /*pid*/) const { return nullptr; }

int CProcessManager::RegisterProcess(const CYMString& name) {
  if (name.empty()) return CYM_ERROR_INVALID_ARG;
  // A repeated name is no error: registering "a", "b", "a" leaves "a", "b" and returns CYM_OK each
  // time.
  if (std::find(m_controlList.begin(), m_controlList.end(), name) == m_controlList.end()) {
    m_controlList.push_back(name);
  }
  return CYM_OK;
}

// Appends without clearing, so the caller starts with an empty list or gets the names after its
// own entries.
void CProcessManager::GetControlAppList(std::list<CYMString>& out) const {
  out.insert(out.end(), m_controlList.begin(), m_controlList.end());
}

}  // namespace zolmservice
}  // namespace zolm
