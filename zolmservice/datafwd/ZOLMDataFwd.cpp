#include "zolmservice/datafwd/ZOLMDataFwd.h"

#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

CZOLMDataFwdTable::CZOLMDataFwdTable(CZOLMService* service) : m_service(service) { m_fwds.max_load_factor(1.0f); }

int CZOLMDataFwdTable::Init() {
  ZOLM_NOT_AVAILABLE("CZOLMDataFwdTable::Init, the P2P, default, direct and router forwarders");
  return CYM_ERROR_FAILURE;
}

int CZOLMDataFwdTable::RegisterFwdOp(IZOLMDataFwd* op) {
  if (!op) return CYM_ERROR_INVALID_ARG;
  auto it = m_fwds.find(op->GetFwdName());
  if (it != m_fwds.end()) {
    if (it->second == m_current) m_current = nullptr;  // the replaced one may not stay current
    it->second = op;
  } else {
    m_fwds.emplace(op->GetFwdName(), op);
  }
  Select();
  return CYM_OK;
}

int CZOLMDataFwdTable::UnRegisterFwdOp(IZOLMDataFwd* op) {
  if (!op) return CYM_ERROR_INVALID_ARG;
  auto it = m_fwds.find(op->GetFwdName());
  if (it == m_fwds.end()) return CYM_OK;
  const bool wasCurrent = it->second == m_current;
  m_fwds.erase(it);
  if (wasCurrent) {
    m_current = nullptr;
    Select();
  }
  return CYM_OK;
}

void CZOLMDataFwdTable::SelectFwd(const CYMString& name) {
  auto it = m_fwds.find(name);
  if (it != m_fwds.end()) m_current = it->second;
}

IZOLMDataFwd* CZOLMDataFwdTable::GetFwdOp(const CYMString& name) const {
  auto it = m_fwds.find(name);
  return it == m_fwds.end() ? nullptr : it->second;
}

void CZOLMDataFwdTable::GetFwdList(std::list<IZOLMDataFwd*>& out) const {
  for (const auto& entry : m_fwds) out.push_back(entry.second);
}

IZOLMDataFwd* CZOLMDataFwdTable::GetNextFwd() {
  Select();
  return m_current;
}

void CZOLMDataFwdTable::Select() {
  for (const auto& entry : m_fwds) {
    if (!m_current || entry.second->GetPriority() > m_current->GetPriority()) m_current = entry.second;
  }
}

}  // namespace zolmservice
}  // namespace zolm
