/*
 * Keeps two tables from method name to handler, one for remote and one for local calls. Both go
 * through the same three helpers, which hold the one mutex for a single table access. Lookups hand
 * out a copy that the caller runs after the mutex is free, so a handler may itself register or
 * look up methods.
 */
#include "runtime/MarkVmEventHandler.h"

namespace markvm {

namespace {

template <class Table, class Handler>
int Register(CYMMutexThread& mutex, Table& table, const CYMString& method, const Handler& handler) {
  CYMMutexGuard guard(mutex);
  // Never replaces: a host that changes a handler unregisters it first.
  return table.emplace(method, handler).second ? CYM_OK : CYM_ERROR_FAILURE;
}

template <class Table>
int UnRegister(CYMMutexThread& mutex, Table& table, const CYMString& method) {
  CYMMutexGuard guard(mutex);
  // erase returns the number of entries removed, 1 or 0, so a name that was not registered fails.
  return table.erase(method) ? CYM_OK : CYM_ERROR_FAILURE;
}

// An unknown name gives an empty handler, which CMarkVm tests before it turns to the host sink.
template <class Table>
typename Table::mapped_type Find(CYMMutexThread& mutex, Table& table, const CYMString& method) {
  CYMMutexGuard guard(mutex);
  auto it = table.find(method);
  return it == table.end() ? typename Table::mapped_type() : it->second;
}

}  // namespace

IMarkVmEventHandler* IMarkVmEventHandler::Instance() { return CYMSingletonT<CMarkVmEventHandler>::Instance(); }

CMarkVmEventHandler::CMarkVmEventHandler() {
  m_remote.max_load_factor(1.0f);
  m_local.max_load_factor(1.0f);
}

int CMarkVmEventHandler::RegisterRemoteMethodHandler(const CYMString& method, const RemoteMethodHandler& handler) {
  return Register(m_mutex, m_remote, method, handler);
}

int CMarkVmEventHandler::UnRegisterRemoteMethodHandler(const CYMString& method) {
  return UnRegister(m_mutex, m_remote, method);
}

IMarkVmEventHandler::RemoteMethodHandler CMarkVmEventHandler::FindRemoteMethodHandler(const CYMString& method) {
  return Find(m_mutex, m_remote, method);
}

int CMarkVmEventHandler::RegisterLocalMethodHandler(const CYMString& method, const LocalMethodHandler& handler) {
  return Register(m_mutex, m_local, method, handler);
}

int CMarkVmEventHandler::UnRegisterLocalMethodHandler(const CYMString& method) {
  return UnRegister(m_mutex, m_local, method);
}

IMarkVmEventHandler::LocalMethodHandler CMarkVmEventHandler::FindLocalMethodHandler(const CYMString& method) {
  return Find(m_mutex, m_local, method);
}

}  // namespace markvm
