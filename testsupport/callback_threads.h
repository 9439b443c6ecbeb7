// The threads a sink's callbacks ran on, for the check that they all ran on
// the thread that owns the sink.
#pragma once

#include <mutex>
#include <vector>

namespace moxbase {
class CYMThread;
}

namespace zolm_test {

class CallbackThreads {
 public:
  void Add(moxbase::CYMThread* thread) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.push_back(thread);
  }
  // True when every callback so far ran on `thread`.
  bool AllOn(moxbase::CYMThread* thread) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (moxbase::CYMThread* t : m_threads)
      if (t != thread) return false;
    return true;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<moxbase::CYMThread*> m_threads;
};

}  // namespace zolm_test
