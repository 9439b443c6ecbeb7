// Which threads are blocked waiting for an engine, and a send to another
// thread that gives up waiting when that thread blocks in such a wait.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

// Marks the calling thread as blocked for the life of the object.
class CXmlBlockedWait {
 public:
  CXmlBlockedWait();
  ~CXmlBlockedWait();
  CXmlBlockedWait(const CXmlBlockedWait&) = delete;
  CXmlBlockedWait& operator=(const CXmlBlockedWait&) = delete;
  static bool IsBlocked(CYMThread* thread);

 private:
  CYMThread* m_thread;
};

// Runs `event` on `thread` and waits for it, unless the thread is (or
// becomes) blocked in a wait: the event is then left posted, runs when the
// thread is free again, and the call returns CYM_OK without waiting. CYM_ERROR_FAILURE when
// the thread takes no events (the event is destroyed).
int SendOrPost(CYMThread* thread, IYMEvent* event);

}  // namespace markvm
