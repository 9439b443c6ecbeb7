// The process-wide output queue of engine events, and the plain event
// queue under it.
#pragma once

#include <deque>

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlEvent;

// First in, first out; holds the events without owning them. Not locked.
class CXmlEventQueue {
 public:
  // Appends the event: CYM_OK.
  int PostEvent(CXmlEvent* event);
  // Takes the oldest event: CYM_OK; an empty queue sets `event` to null and
  // gives CYM_ERROR_NAME_NOT_FOUND.
  int GetEvent(CXmlEvent*& event);
  // Forgets every event without destroying it.
  void CleanUp() { m_events.clear(); }
  size_t GetCount() const { return m_events.size(); }

 private:
  std::deque<CXmlEvent*> m_events;
};

// One per process, made on first use. Any thread may post; the taker (the
// mail thread) polls. The queue hands an event over from the poster to the
// taker, who owns it from then on.
class CXmlQueueAdapter {
 public:
  // The adapter, created on the first call (safe from any thread).
  static CXmlQueueAdapter* Instance();
  // Destroys the adapter after emptying its queue (the events are not
  // destroyed) and forgets it: the next Instance makes a new one. No other
  // thread may be using it then.
  static void Destory();

  // The oldest event, or null when the queue is empty.
  void GetEventFromOutputQueue(CXmlEvent*& event);
  // Appends the event: CYM_OK.
  int PostEventToOutputQueue(CXmlEvent* event);

 private:
  CXmlQueueAdapter() = default;
  ~CXmlQueueAdapter() { m_queue.CleanUp(); }
  CXmlQueueAdapter(const CXmlQueueAdapter&) = delete;
  CXmlQueueAdapter& operator=(const CXmlQueueAdapter&) = delete;

  CYMMutexThread m_mutex;
  CXmlEventQueue m_queue;
};

}  // namespace markvm
