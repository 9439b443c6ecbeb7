// Bundles (sessions) of an engine and the container that keeps them.
//
// A bundle here has no page yet: loading and running its page (page loader,
// main context, VM manager) comes with page loading and the step machine.
// Until then a bundle is made, started ("bundleapp.startup"), receives its
// events through Execute, is shut down ("~bundleapp.shutdown") and deleted;
// a bundle kind that overrides Execute handles its events on the engine
// thread itself (a host-side bundle).
#pragma once

#include <unordered_map>

#include "markvm/ValueObject.h"
#include "markvm/XmlParams.h"

namespace markvm {

class CMarkVm;
class CXmlEvent;
class CXmlSessionContainer;

// Kind 51 ("session"), made through the engine's value-object manager and
// handed back with DestroyGC. Lives on its engine's thread.
class CXmlSession : public CYMTimerWrapperIDSink, public CValueObject {
 public:
  explicit CXmlSession(CMarkVm* engine);

  void OnTimer(CYMTimerWrapperID*) override {}

  // Stores the page, the container, the id and the engine.
  void Construct(const CYMString& pagePath, CXmlSessionContainer* container, uint64_t id, CMarkVm* engine);
  // Starts the bundle from its page: 0, or 10001 for a page that does not
  // exist. The page is not parsed yet.
  virtual int Init(XMLParams& params);

  // Takes an event for this bundle and owns it from then on. A bundle
  // without a page has no handler: the event is released. 40005 when the
  // event ended the bundle (it is then deleted from its container), else 0;
  // a null event gives 0.
  virtual int Execute(CXmlEvent* event);
  // Raise "bundleapp.startup" / "~bundleapp.shutdown" (parameter "eventdata"
  // empty) in this bundle: 40005 when that ended it, 10001 without an event,
  // else 0.
  int SessionONSTART(bool flag);
  int SessionShutdown();

  uint64_t GetSessionId() const { return m_sessionId; }
  void SetSessionID(uint64_t id) { m_sessionId = id; }
  const CYMString& GetPagePath() const { return m_pagePath; }
  CXmlSessionContainer* get_App() const { return m_container; }
  CMarkVm* GetMarkVm() const { return m_engine; }
  void SetUserData(void* data) { m_userData = data; }
  void* GetUserData() const { return m_userData; }

  // Back to the pool: the bundle id returns to the engine's allocator and
  // the links are dropped.
  void Clear() override;

 private:
  int Raise(const char* name);

  uint64_t m_sessionId = static_cast<uint64_t>(-1);
  CYMString m_pagePath;
  CXmlSessionContainer* m_container = nullptr;
  CMarkVm* m_engine;
  void* m_userData = nullptr;
};

// One per engine, on its thread: the bundles by id.
class CXmlSessionContainer {
 public:
  explicit CXmlSessionContainer(CMarkVm* engine);
  ~CXmlSessionContainer();
  CXmlSessionContainer(const CXmlSessionContainer&) = delete;
  CXmlSessionContainer& operator=(const CXmlSessionContainer&) = delete;

  // Makes the main bundle from the main page. On failure the stop mark is
  // set, "CreateSession failure\n" printed and the result returned.
  int Init(const CYMString& mainPagePath, uint64_t mainId);
  // Makes, enters and starts a bundle; the first form then tells the host
  // (OnBundleCreate). 0, 10009 without a session object, 10012 for an id in
  // use, or the start's failure (reported through the engine's
  // OnParserError).
  int CreateSession(uint64_t id, const CYMString& pagePath, XMLParams& params, CXmlSession*& out,
                    bool startFlag);
  int CreateSession(uint64_t id, const CYMString& pagePath, CXmlSession*& out, bool startFlag);
  // A bundle from a moxlang text: needs the moxlang parser, which is not
  // built yet: 10004.
  int CreateSessionBySource(uint64_t id, const CYMString& text, CXmlSession*& out);
  CXmlSession* LookupSession(uint64_t id) const;
  // Tells the host (OnBundleDestroy), removes and releases the bundle; 0,
  // also for an unknown id.
  int DeleteSession(uint64_t id);
  int DeleteSession(CXmlSession* session);
  // The bundle of the event's session id executes it; without one the event
  // is released. 0 for a null event.
  int ExecuteEvent(CXmlEvent* event);
  // Hands the event to the engine thread in an inter-event message, posted
  // or sent; the queue's result, 10001 for a null event or without a queue
  // (the event is then released).
  int PushEvent(CXmlEvent* event);
  int SendEvent(CXmlEvent* event);
  void StopApp() { m_stopped = true; }
  bool IsStopApp() const { return m_stopped; }
  uint64_t GetSize() const { return m_sessions.size(); }
  CMarkVm* get_Engine() const { return m_engine; }
  // Releases every bundle silently (no shutdown event, no host callback).
  void CleanUp();

 private:
  int Create(uint64_t id, const CYMString& pagePath, XMLParams& params, CXmlSession*& out, bool tellHost);

  CMarkVm* m_engine;
  std::unordered_map<uint64_t, CXmlSession*> m_sessions;
  CYMString m_mainPagePath;
  int64_t m_startMsec = 0;
  bool m_stopped = false;
};

}  // namespace markvm
