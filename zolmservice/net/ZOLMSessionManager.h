// The peer sessions of one per-node service: every node-to-node channel of
// the node takes a numeric session id (1 to 8000) here while it is built,
// and gives it back when it is destroyed. The manager keeps no reference on
// the channels. Service thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMTransport;

class CZOLMSessionManager;

// The record of one session id: the manager, the channel (no reference
// taken) and the id. Its timer sink does nothing.
class CZOLMSession : public CYMReferenceControlT<CYMMutexNullSingleThread>, public CYMTimerWrapperIDSink {
 public:
  CZOLMSession(CZOLMSessionManager* manager, CZOLMTransport* channel, uint32_t id)
      : m_manager(manager), m_channel(channel), m_id(id) {}
  ~CZOLMSession() override = default;
  CZOLMSession(const CZOLMSession&) = delete;
  CZOLMSession& operator=(const CZOLMSession&) = delete;

  void OnTimer(CYMTimerWrapperID*) override {}
  CZOLMTransport* GetChannel() const { return m_channel; }
  CZOLMSessionManager* GetManager() const { return m_manager; }
  uint32_t GetId() const { return m_id; }

 private:
  CZOLMSessionManager* m_manager;
  CZOLMTransport* m_channel;
  uint32_t m_id;
};

class CZOLMSessionManager {
 public:
  enum : uint32_t { kFirstSessionId = 1, kLastSessionId = 8000 };

  explicit CZOLMSessionManager(CZOLMService* service);
  virtual ~CZOLMSessionManager() = default;
  CZOLMSessionManager(const CZOLMSessionManager&) = delete;
  CZOLMSessionManager& operator=(const CZOLMSessionManager&) = delete;

  // Gives the channel a session id (written into the channel): CYM_OK, or CYM_ERROR_FAILURE
  // when no id is free (the channel keeps id 0).
  int AddSession(CZOLMTransport* channel);
  // Frees the channel's id when it holds one; always 0.
  int RemoveSession(CZOLMTransport* channel);
  // The channel with that id, or null.
  CZOLMTransport* GetSession(uint32_t id) const;
  // The record of that id, or null.
  CZOLMSession* GetSessionRecord(uint32_t id) const;
  // Appends every channel with an id, in id order.
  void GetSessionList(std::list<CZOLMTransport*>& out) const;
  size_t GetSize() const { return m_sessions.size(); }

  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
  CYMIDAllocator m_ids;
  std::map<uint32_t, CYMAutoPtr<CZOLMSession>> m_sessions;
};

}  // namespace zolmservice
}  // namespace zolm
