// The callbacks of requests waiting for their answers, by request id, under
// one lock: a request keeps its callback before it is sent, and the
// receiver of the answer takes it out (or, for an answer in several
// messages, reads it until the last one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

template <typename Callback>
class CZOLMCallbackTable {
 public:
  explicit CZOLMCallbackTable(uint32_t firstId) : m_nextId(firstId) {}
  CZOLMCallbackTable(const CZOLMCallbackTable&) = delete;
  CZOLMCallbackTable& operator=(const CZOLMCallbackTable&) = delete;

  // Keeps `callback` under the next request id and returns that id.
  uint32_t Register(Callback callback) {
    CYMMutexGuard guard(m_mutex);
    const uint32_t id = m_nextId++;
    m_callbacks[id] = std::move(callback);
    return id;
  }
  // Inserts or replaces.
  void Add(uint32_t id, Callback callback) {
    CYMMutexGuard guard(m_mutex);
    m_callbacks[id] = std::move(callback);
  }
  // A copy; empty when absent.
  Callback Find(uint32_t id) {
    CYMMutexGuard guard(m_mutex);
    auto it = m_callbacks.find(id);
    return it == m_callbacks.end() ? Callback() : it->second;
  }
  // Taken out of the table; empty when absent.
  Callback Take(uint32_t id) {
    CYMMutexGuard guard(m_mutex);
    auto it = m_callbacks.find(id);
    if (it == m_callbacks.end()) return Callback();
    Callback callback = std::move(it->second);
    m_callbacks.erase(it);
    return callback;
  }
  void Drop(uint32_t id) {
    CYMMutexGuard guard(m_mutex);
    m_callbacks.erase(id);
  }
  size_t Size() const {
    CYMMutexGuard guard(m_mutex);
    return m_callbacks.size();
  }
  uint32_t NextId() const {
    CYMMutexGuard guard(m_mutex);
    return m_nextId;
  }

 private:
  mutable CYMMutexThread m_mutex;
  uint32_t m_nextId;
  std::unordered_map<uint32_t, Callback> m_callbacks;
};

}  // namespace utils
}  // namespace zolm
