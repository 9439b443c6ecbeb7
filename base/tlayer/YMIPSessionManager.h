// A thread-safe table of sessions keyed by an address pair, each held by
// one reference.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "YMTransportInterface.h"

namespace tlayer {

template <class T>
class CYMIPSessionManagerT {
 public:
  typedef std::unordered_map<CYMPairInetAddr, CYMAutoPtr<T>, InetAddrHash> SessionMap;

  CYMIPSessionManagerT() = default;
  ~CYMIPSessionManagerT() { Clear(); }
  CYMIPSessionManagerT(const CYMIPSessionManagerT&) = delete;
  CYMIPSessionManagerT& operator=(const CYMIPSessionManagerT&) = delete;

  // Inserts the pair when it is absent; an existing entry is kept. 0 either
  // way (CYM_ERROR_INVALID_ARG for a null session).
  int AddTransport(const CYMInetAddr& first, const CYMInetAddr& second, T* session) {
    if (!session) return moxbase::CYM_ERROR_INVALID_ARG;
    moxbase::CYMMutexGuard guard(m_mutex);
    m_map.emplace(CYMPairInetAddr(first, second), CYMAutoPtr<T>(session));
    return moxbase::CYM_OK;
  }

  // Removes the entry and releases its reference: 0, or CYM_ERROR_FAILURE when absent.
  int RemoveTransport(const CYMInetAddr& first, const CYMInetAddr& second) {
    CYMAutoPtr<T> gone;
    {
      moxbase::CYMMutexGuard guard(m_mutex);
      auto it = m_map.find(CYMPairInetAddr(first, second));
      if (it == m_map.end()) return moxbase::CYM_ERROR_FAILURE;
      gone = std::move(it->second);
      m_map.erase(it);
    }
    // Released outside the lock: a session's clean-up may call back in.
    return moxbase::CYM_OK;
  }

  // 0 and `out` holding a reference, or CYM_ERROR_NOT_FOUND (`out` emptied).
  int FindTransport(const CYMInetAddr& first, const CYMInetAddr& second, CYMAutoPtr<T>& out) {
    moxbase::CYMMutexGuard guard(m_mutex);
    auto it = m_map.find(CYMPairInetAddr(first, second));
    if (it == m_map.end()) {
      out.Reset();
      return moxbase::CYM_ERROR_NOT_FOUND;
    }
    out = it->second;
    return moxbase::CYM_OK;
  }
  CYMAutoPtr<T> FindTransport(const CYMInetAddr& first, const CYMInetAddr& second) {
    CYMAutoPtr<T> out;
    FindTransport(first, second, out);
    return out;
  }

  size_t GetCount() {
    moxbase::CYMMutexGuard guard(m_mutex);
    return m_map.size();
  }

  // Releases every session.
  void Clear() {
    SessionMap gone;
    {
      moxbase::CYMMutexGuard guard(m_mutex);
      gone.swap(m_map);
    }
  }

  // A snapshot of the sessions (each with a reference), for walking without the lock.
  std::vector<CYMAutoPtr<T>> GetAll() {
    moxbase::CYMMutexGuard guard(m_mutex);
    std::vector<CYMAutoPtr<T>> all;
    all.reserve(m_map.size());
    for (auto& kv : m_map) all.push_back(kv.second);
    return all;
  }

 private:
  moxbase::CYMMutexThread m_mutex;
  SessionMap m_map;
};

}  // namespace tlayer
