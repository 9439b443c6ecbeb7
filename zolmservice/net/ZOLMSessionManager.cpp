/*
 * Hands out session ids and finds channels by them. An id is taken from the allocator and entered
 * in the map together, and both are undone together, so an id in use has exactly one record.
 */
#include "zolmservice/net/ZOLMSessionManager.h"

#include <new>

#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

CZOLMSessionManager::CZOLMSessionManager(CZOLMService* service)
    : m_service(service), m_ids(kFirstSessionId, kLastSessionId) {}

int CZOLMSessionManager::AddSession(CZOLMTransport* channel) {
  if (!channel) return CYM_ERROR_FAILURE;
  const uint32_t id = m_ids.Allocate();
  if (id == 0) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CZOLMSession> record(new (std::nothrow) CZOLMSession(this, channel, id));
  if (!record) {
    // Without a record nothing would ever return this id, so it goes back at once.
    m_ids.Free(id);
    return CYM_ERROR_FAILURE;
  }
  m_sessions[id] = record;
  channel->SetSessionId(id);
  return CYM_OK;
}

// The channel's own id value is not reset, so a repeated call is possible. If channel A gave back
// 5 and B now holds 5, A's second call finds B's record and leaves it alone.
int CZOLMSessionManager::RemoveSession(CZOLMTransport* channel) {
  if (!channel) return CYM_OK;
  const uint32_t id = channel->GetSessionId();
  if (id == 0) return CYM_OK;
  auto it = m_sessions.find(id);
  // Only the channel that holds the id gives it back.
  if (it == m_sessions.end() || it->second->GetChannel() != channel) return CYM_OK;
  m_sessions.erase(it);
  m_ids.Free(id);
  return CYM_OK;
}

CZOLMTransport* CZOLMSessionManager::GetSession(uint32_t id) const {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second->GetChannel();
}

CZOLMSession* CZOLMSessionManager::GetSessionRecord(uint32_t id) const {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second.Get();
}

void CZOLMSessionManager::GetSessionList(std::list<CZOLMTransport*>& out) const {
  for (const auto& entry : m_sessions) out.push_back(entry.second->GetChannel());
}

}  // namespace zolmservice
}  // namespace zolm
