/*
 * Runs moxlang pages as sessions and keeps those sessions by id for an engine. The container makes
 * a session, lets it load, build and run its page, and enters it in the table only when that
 * succeeded; then the start-up event is raised. Later events reach a session through the id they
 * carry and go on to its VM manager, whose result decides whether the session lives on.
 * XML_STEP_END_SESSION makes the container delete the session, so code that has run a handler must
 * not touch the session afterwards without looking it up again. Events are owned by whoever
 * receives them and are released on the paths where nobody can take them.
 */
#include "runtime/XmlSession.h"

#include <vector>

#include "markvm/XmlClassElements.h"
#include "markvm/XmlFunction.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlMsg.h"
#include "runtime/XmlVM.h"
#include "jsengine/JSEngineMgr.h"
#include "xmlparser/DefaultCallFlowManager.h"

namespace markvm {

// ------------------------------------------------------------------ session

CXmlSession::CXmlSession(CMarkVm* engine) : CValueObject(engine, OBJ_SESSION, "session"), m_engine(engine) {}

// Releases VMs and contexts but does not give the session id back to the engine; that happens in
// Clear.
CXmlSession::~CXmlSession() { CleanUp(); }

// Runs nothing of the page: it only stores the data and makes the helpers, so Init has to follow.
// The container enters the session in its table after Init, not here.
void CXmlSession::Construct(const CYMString& pagePath, CXmlSessionContainer* container, uint64_t id,
                            CMarkVm* engine) {
  m_pagePath = pagePath;
  m_fromSource = false;
  m_container = container;
  m_sessionId = id;
  m_engine = engine;
  m_type = XML_SESSION_NONE;
  m_mainContext = nullptr;
  m_vmManager.reset(new CXmlVMManager(engine, this));
  m_vmManager->Init();
  m_loader.reset(new CDefaultCallFlowManager(engine));
  m_application.reset(new CApplication(engine));
}

void CXmlSession::ConstructWithSource(const CYMString& text, CXmlSessionContainer* container, uint64_t id,
                                      CMarkVm* engine) {
  // Construct resets m_fromSource, so the text and the flag are set after it; in the other order
  // Init would try to load the empty page path.
  Construct(CYMString(), container, id, engine);
  m_source = text;
  m_fromSource = true;
}

// The parameters are not read. A page loaded by path stays with the loader, and m_page only points
// to it.
int CXmlSession::Init(XMLParams&) {
  if (m_fromSource) return InitWithSource();
  if (!m_loader || m_loader->Init() != CYM_OK) return CYM_ERROR_FAILURE;
  CXmlPage* page = nullptr;
  int rv = m_loader->LoadPage(m_pagePath, false, page);
  if (rv != CYM_OK) {
    m_parserError = m_loader->GetParserError();
    return rv;
  }
  m_page = page;
  return Start(CYM_OK);
}

int CXmlSession::InitWithSource() {
  if (!m_loader || m_loader->Init() != CYM_OK) return CYM_ERROR_FAILURE;
  CXmlPage* page = nullptr;
  int rv = m_loader->LoadPageBySource(m_source, false, page);
  if (rv != CYM_OK) {
    m_parserError = m_loader->GetParserError();
    return rv;
  }
  // The session takes ownership here, while m_page is the plain pointer that the rest of the class
  // uses for both kinds of page.
  m_sourcePage.reset(page);
  m_page = page;
  return Start(CYM_OK);
}

// The argument is ignored. The steps build on each other: the page is built, merged and scanned
// before its scope is read, and no page code runs until the scope has been accepted. Only a build
// failure copies the loader's message; a failing merge, scan or class check leaves m_parserError
// as it was.
int CXmlSession::Start(int) {
  if (m_loader->BuildPage(m_page) != CYM_OK) {
    CYM_TRACE(0, "CXmlSession::Init BuildPage error");
    m_parserError = m_loader->GetParserError();
    return CYM_ERROR_FAILURE;
  }
  if (m_loader->BuildMergePage(m_page) != CYM_OK) {
    CYM_TRACE(0, "CXmlSession::Init BuildPage error");
    return CYM_ERROR_FAILURE;
  }
  if (m_page->ScanLabel() != CYM_OK || m_page->ScanEventHandler() != CYM_OK) return CYM_ERROR_FAILURE;
  if (CheckClassChains(m_page->Root()) != CYM_OK) return CYM_ERROR_FAILURE;
  SetSessionType();
  m_mainContext = CreateValueAs<CXmlContext>(m_engine, OBJ_CONTEXT);
  if (!m_mainContext) return CYM_ERROR_OUT_OF_MEMORY;
  m_mainContext->ConstructCXmlContext(m_engine, this, nullptr, nullptr);
  if (m_type == XML_SESSION_NONE) {
    // Said in plain words for the runner: the file, the line, what is wrong.
    CXmlRoot* root = m_page->Root();
    const CYMString scope = root ? root->get_scope() : CYMString();
    const CYMString where = (m_fromSource ? CYMString("the page text") : m_pagePath) + ":" +
                            std::to_string(root ? root->GetStartLine() : 0) + ": ";
    m_parserError = where + (scope.empty() ? CYMString("the moxlang element needs a scope attribute")
                                           : "the scope \"" + scope + "\" of the moxlang element is none of "
                                                                     "\"application\" and \"class\"");
    CleanUp();
    return CYM_ERROR_FAILURE;
  }
  m_page->Root()->ExecuteBody(m_mainContext);
  // A page without "main" runs only its top level; "main" ending the
  // session is not passed on: the session starts all the same.
  ExecuteFunction(nullptr, "main");
  return CYM_OK;
}

// The comparison is exact, so "Application" with a capital gives XML_SESSION_NONE, which Start
// then refuses.
void CXmlSession::SetSessionType() {
  CXmlRoot* root = m_page ? m_page->Root() : nullptr;
  const CYMString scope = root ? root->get_scope() : CYMString();
  if (scope == "application") {
    m_type = XML_SESSION_APPLICATION;
  } else if (scope == "class") {
    m_type = XML_SESSION_CLASS;
  } else {
    m_type = XML_SESSION_NONE;
  }
}

CYMString CXmlSession::getSessionScop() const {
  CXmlRoot* root = m_page ? m_page->Root() : nullptr;
  // Without a page the answer is "application", although SetSessionType gives XML_SESSION_NONE in
  // the same case.
  return root ? root->get_scope() : CYMString("application");
}

int CXmlSession::Execute(CXmlEvent* event) {
  if (!event) return CYM_OK;
  // There is no VM manager before Construct or after Clear. The session owns the event all the
  // same and has to release it.
  if (!m_vmManager) {
    event->DestroyGC();
    return CYM_OK;
  }
  int rv = m_vmManager->Execute(event);
  if (rv == XML_STEP_END_SESSION) {
    if (m_container) {
      // This releases the session itself, so only the constant is returned afterwards and no
      // member is read.
      m_container->DeleteSession(this);
    }
    return XML_STEP_END_SESSION;
  }
  return rv;
}

// Differs from Execute only in handing XML_STEP_END_SESSION back without deleting the session,
// because the step that called it is still running in this session.
int CXmlSession::ExecuteNested(CXmlEvent* event) {
  if (!event) return CYM_OK;
  if (!m_vmManager) {
    event->DestroyGC();
    return CYM_OK;
  }
  return m_vmManager->Execute(event);
}

// Execute takes over the event, so it is not released here. A failing handler's code is turned
// into CYM_OK; callers learn only whether the session ended.
int CXmlSession::Raise(const char* name) {
  CXmlEvent* event = CreateValueAs<CXmlEvent>(m_engine, OBJ_EVENT);
  if (!event) return CYM_ERROR_FAILURE;
  event->SetName(name);
  event->SetParam("eventdata", "");
  event->SetSessionID(m_sessionId);
  // Execute deletes this session when the handler ends it.
  return Execute(event) == XML_STEP_END_SESSION ? XML_STEP_END_SESSION : CYM_OK;
}

int CXmlSession::SessionONSTART(bool) { return Raise("bundleapp.startup"); }

int CXmlSession::SessionShutdown() { return Raise("~bundleapp.shutdown"); }

// The context is not used; the definition is looked up from the page root. The VM manager is
// called directly, so XML_STEP_END_SESSION reaches the caller without the session being deleted.
int CXmlSession::ExecuteFunction(CXmlContext*, const CYMString& name) {
  CXmlRoot* root = m_page ? m_page->Root() : nullptr;
  CXmlFunction* function = nullptr;
  if (!root || !m_vmManager || root->GetFirstCallFunction(name, &function) != CYM_OK || !function) {
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  return m_vmManager->ExecuteElement(function);
}

int CXmlSession::LookupEventHandler(const CYMString& name, CXmlElement** out) {
  if (!m_page) {
    if (out) *out = nullptr;
    return CYM_ERROR_NAME_NOT_FOUND;
  }
  return m_page->LookupEventHandler(name, out);
}

int CXmlSession::LookupLabel(const CYMString& name, CXmlElement** out) {
  if (!m_page) {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  return m_page->LookupLabel(name, out);
}

int CXmlSession::GetEngine(CMarkVm** out) const {
  // Goes through the container rather than m_engine, so it fails once Clear has detached the
  // session, even though m_engine is still set.
  CMarkVm* engine = m_container ? m_container->get_Engine() : nullptr;
  if (out) *out = engine;
  return engine ? CYM_OK : CYM_ERROR_FAILURE;
}

int CXmlSession::GetJSEngine(CJSEngineMgr** out) const {
  CJSEngineMgr* js = m_engine ? m_engine->GetCJSEngine() : nullptr;
  if (out) *out = js;
  return js ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

int CXmlSession::CreateTimer(CXmlVM* vm, uint64_t timeoutMs, int32_t& timerId, const CYMString* label) {
  if (!m_container) return CYM_ERROR_OUT_OF_MEMORY;
  // The timer is filed under the session's id in the table that all sessions of the container
  // share.
  return m_container->get_timer().CreateTimer(m_sessionId, timeoutMs, vm, timerId, label);
}

int CXmlSession::ClearTimer(int32_t timerId) {
  return m_container ? m_container->get_timer().CancelTimer(timerId) : CYM_ERROR_NAME_NOT_FOUND;
}

int CXmlSession::DestroyVM(CXmlVM* vm) { return m_vmManager ? m_vmManager->DestroyVM(vm) : CYM_OK; }

CXmlContext* CXmlSession::NewLocalContext(CXmlElement* element, CXmlContext* parent) {
  auto it = m_localContexts.find(element);
  // An element that already has a context keeps it, and the parent given in this call is then
  // ignored.
  if (it != m_localContexts.end()) return it->second;
  CXmlContext* context = CreateValueAs<CXmlContext>(m_engine, OBJ_CONTEXT);
  if (!context) return nullptr;
  context->ConstructCXmlContext(m_engine, this, parent ? parent : m_mainContext, element);
  m_localContexts[element] = context;
  return context;
}

CXmlContext* CXmlSession::FindLocalContext(CXmlElement* element) const {
  auto it = m_localContexts.find(element);
  return it == m_localContexts.end() ? nullptr : it->second;
}

CXmlContext* CXmlSession::getContextByElement(CXmlElement* element) const {
  // The search starts at the element itself, so the nearest context wins. A null element skips the
  // loop and is traced as "(null)".
  for (CXmlElement* e = element; e; e = e->GetParentElement()) {
    CXmlContext* context = FindLocalContext(e);
    if (context) return context;
  }
  CYM_TRACE(0, "CXmlSession::getContextByElement, no local context for the element "
                   << (element ? element->GetElementName() : CYMString("(null)")));
  return nullptr;
}

int CXmlSession::DeleteLocalContext(CXmlContext* context) {
  if (!context) return CYM_ERROR_NAME_NOT_FOUND;
  auto it = m_localContexts.find(context->get_OnEvent());
  // The table must hold this very context for its element; otherwise another context of the same
  // element would be removed in its place. The entry is erased before the release, so no lookup
  // can return a released context.
  if (it == m_localContexts.end() || it->second != context) return CYM_ERROR_NAME_NOT_FOUND;
  m_localContexts.erase(it);
  context->DestroyGC();
  return CYM_OK;
}

// Runs on a refused start, in Clear and in the destructor, so it has to bear repetition: each
// member is emptied as it is released, and a second run finds nothing left.
void CXmlSession::CleanUp() {
  // The VMs first: their contexts are children of the main context.
  if (m_vmManager) m_vmManager->CleanUp();
  if (m_mainContext) {
    CXmlContext* main = m_mainContext;
    // The member is cleared before the release, so GetContext cannot hand out the context while it
    // is being destroyed.
    m_mainContext = nullptr;
    CXmlContext::NamesChanged();
    main->DestroyGC();
  }
  std::map<CXmlElement*, CXmlContext*> locals;
  // Swapping empties the member first, so a lookup or deletion during the releases cannot disturb
  // this loop.
  locals.swap(m_localContexts);
  for (auto& entry : locals) entry.second->DestroyGC();
  m_application.reset();
}

void CXmlSession::Clear() {
  m_timer.Cancel();
  CleanUp();
  // Only a 32-bit id can have come from the allocator (a script may choose
  // a wider one, which must not free the allocator id of its low bits).
  if (m_engine && m_sessionId <= UINT32_MAX) {
    m_engine->FreeBundleId(static_cast<uint32_t>(m_sessionId));
  }
  // The all-ones id lies above UINT32_MAX, so a second Clear gives nothing back to the allocator.
  // Create uses the same value to keep a failed session from freeing its id. As an example of the
  // check above, id 4294967303 cut to 32 bits would be 7 and would free the id of another bundle.
  m_sessionId = static_cast<uint64_t>(-1);
  m_vmManager.reset();
  m_page = nullptr;
  // The JavaScript engine releases its scripts while the text page still exists; the page is
  // deleted on the next line. Pages loaded by path skip this step.
  if (m_sourcePage && m_engine && m_engine->GetCJSEngine()) m_engine->GetCJSEngine()->ReleaseScripts();
  m_sourcePage.reset();
  if (m_loader) m_loader->CleanUp();
  m_loader.reset();
  m_pagePath.clear();
  m_source.clear();
  m_fromSource = false;
  m_container = nullptr;
  m_userData = nullptr;
  m_type = XML_SESSION_NONE;
  m_step = CXmlElementXI();
  m_stepContext = nullptr;
  m_parserError.clear();
  CValueObject::Clear();
}

// ---------------------------------------------------------------- container

CXmlSessionContainer::CXmlSessionContainer(CMarkVm* engine) : m_engine(engine), m_timer(engine) {
  m_sessions.max_load_factor(1.0f);
  m_startMsec = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
}

CXmlSessionContainer::~CXmlSessionContainer() { CleanUp(); }

// Does nothing when the context exists, so both Init and Create can call it. The context is made
// with new, not through the value-object manager, which is why CleanUp deletes it instead of
// calling DestroyGC.
void CXmlSessionContainer::MakeGlobalContext() {
  if (m_globalContext) return;
  m_globalContext = new CXmlContext(m_engine);
  m_globalContext->ConstructCXmlContext(m_engine, nullptr, nullptr, nullptr);
}

int CXmlSessionContainer::Init(const CYMString& mainPagePath, uint64_t mainId) {
  m_mainPagePath = mainPagePath;
  m_startMsec = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
  MakeGlobalContext();
  CXmlSession* session = nullptr;
  // This overload does not tell the host, so the main session is started without OnBundleCreate.
  int rv = CreateSession(mainId, mainPagePath, session, false);
  if (rv != CYM_OK) {
    m_stopped = true;
    osal_printf("CreateSession failure\n");
    return rv;
  }
  m_stopped = false;
  return CYM_OK;
}

int CXmlSessionContainer::CreateSession(uint64_t id, const CYMString& pagePath, XMLParams& params,
                                        CXmlSession*& out, bool) {
  return Create(id, &pagePath, nullptr, params, out, true);
}

int CXmlSessionContainer::CreateSession(uint64_t id, const CYMString& pagePath, CXmlSession*& out, bool) {
  XMLParams none;
  return Create(id, &pagePath, nullptr, none, out, false);
}

int CXmlSessionContainer::CreateSessionBySource(uint64_t id, const CYMString& text, CXmlSession*& out) {
  XMLParams none;
  return Create(id, nullptr, &text, none, out, false);
}

// The id is checked before the page is loaded: a refused session must not
// have run its page's "main" and top level already.
int CXmlSessionContainer::Create(uint64_t id, const CYMString* pagePath, const CYMString* text, XMLParams& params,
                                 CXmlSession*& out, bool tellHost) {
  out = nullptr;
  if (!m_engine) return CYM_ERROR_STOPPING;
  if (m_sessions.count(id)) return CYM_ERROR_FOUND;
  MakeGlobalContext();
  CXmlSession* session = CreateValueAs<CXmlSession>(m_engine, OBJ_SESSION);
  if (!session) return CYM_ERROR_STOPPING;
  if (text) {
    session->ConstructWithSource(*text, this, id, m_engine);
  } else {
    session->Construct(pagePath ? *pagePath : CYMString(), this, id, m_engine);
  }
  int rv = session->Init(params);
  if (rv != CYM_OK) {
    m_engine->OnParserError(id, session->GetParserError());
    // The id stays with the caller, which gives it back to the allocator.
    session->SetSessionID(static_cast<uint64_t>(-1));
    session->DestroyGC();
    return rv;
  }
  // The id was free at the start, but the page's code has run since then and may have led to
  // another session taking it.
  if (!m_sessions.emplace(id, session).second) {
    session->SetSessionID(static_cast<uint64_t>(-1));
    session->DestroyGC();
    return CYM_ERROR_FOUND;
  }
  out = session;
  // Raised only after the session is in the table, since DeleteSession ignores a session it does
  // not find there; a start-up handler that ends the session could not remove it otherwise.
  session->SessionONSTART(text != nullptr);
  // The pointer is compared but not followed, because the session may already be released. A
  // different session now holding the id also counts as this one having ended.
  if (LookupSession(id) != session) {
    out = nullptr;  // its start-up handler ended it
    return CYM_OK;
  }
  if (tellHost && m_engine->GetSink()) m_engine->GetSink()->OnBundleCreate(session);
  return CYM_OK;
}

CXmlSession* CXmlSessionContainer::LookupSession(uint64_t id) const {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second;
}

int CXmlSessionContainer::DeleteSession(uint64_t id) {
  CXmlSession* session = LookupSession(id);
  return session ? DeleteSession(session) : CYM_OK;
}

int CXmlSessionContainer::DeleteSession(CXmlSession* session) {
  if (!session) return CYM_OK;
  auto it = m_sessions.find(session->GetSessionId());
  // A session that was never entered, or whose id now belongs to another one, is left alone.
  if (it == m_sessions.end() || it->second != session) return CYM_OK;
  // The host is told first, while the session is still alive and can still be looked up.
  if (m_engine && m_engine->GetSink()) m_engine->GetSink()->OnBundleDestroy(session);
  m_sessions.erase(it);
  session->DestroyGC();
  return CYM_OK;
}

void CXmlSessionContainer::DeleteSessions(int32_t type) {
  // Collected first, because erasing inside the loop over the map would invalidate its iterator.
  // Unlike DeleteSession, this does not call OnBundleDestroy.
  std::vector<CXmlSession*> doomed;
  for (auto& entry : m_sessions) {
    if (entry.second->GetType() == type) doomed.push_back(entry.second);
  }
  for (CXmlSession* session : doomed) {
    m_sessions.erase(session->GetSessionId());
    session->DestroyGC();
  }
}

void CXmlSessionContainer::ShutDownAllBundleApp() {
  // Ids are kept instead of pointers: a shutdown handler can end sessions, so each is looked up
  // again just before its turn. A session whose handler does not end it stays in the table.
  std::vector<uint64_t> ids;
  for (auto& entry : m_sessions) ids.push_back(entry.first);
  for (uint64_t id : ids) {
    CXmlSession* session = LookupSession(id);
    if (session) session->SessionShutdown();
  }
}

int CXmlSessionContainer::ExecuteEvent(CXmlEvent* event) {
  if (!event) return CYM_OK;
  CXmlSession* session = LookupSession(GetSessionID(event));
  if (!session) {
    event->DestroyGC();
    return CYM_OK;
  }
  return session->Execute(event);
}

int CXmlSessionContainer::ExecuteWaitVM(CXmlVM* vm, const CYMString& label) {
  if (!vm) return CYM_OK;
  // Read before the time-out runs, since it is needed afterwards to delete the session or the VM.
  CXmlSession* session = vm->GetSession();
  int rv = vm->TimeOut(label);
  if (rv == XML_STEP_END_SESSION) {
    if (session) DeleteSession(session);
    return XML_STEP_END_SESSION;
  }
  // A VM that has not terminated, for instance because it waits again, is kept. Other failure
  // codes of the time-out are not passed on.
  if (vm->GetStatus() == XML_VM_TERMINATE && session) session->DestroyVM(vm);
  return CYM_OK;
}

int CXmlSessionContainer::PushEvent(CXmlEvent* event) {
  if (!event) return CYM_ERROR_FAILURE;
  IYMEventQueue* queue = m_engine ? m_engine->GetEventQueue() : nullptr;
  if (!queue) {
    event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  // The message carries the event from here on. Posting returns without waiting for the handler,
  // whereas SendEvent waits for the engine thread.
  return queue->PostEvent(new CXmlInterEventMsg(m_engine, event), 1);
}

int CXmlSessionContainer::SendEvent(CXmlEvent* event) {
  if (!event) return CYM_ERROR_FAILURE;
  if (!m_engine || !m_engine->GetEventQueue()) {
    event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  return m_engine->SendAndWait(m_engine->GetEngineThread(), new CXmlInterEventMsg(m_engine, event));
}

uint64_t CXmlSessionContainer::GetSessionID(CXmlEvent* event) const {
  // Stays all ones for a null event or one that supplies no id.
  uint64_t id = static_cast<uint64_t>(-1);
  if (event) event->GetSessionID(id);
  return id;
}

int64_t CXmlSessionContainer::GetCurrentMsec() const { return CYMTimeValue::GetTimeOfDay().GetTotalInMsec(); }

int CXmlSessionContainer::FindSession(const CYMString& name, uint64_t& id) const {
  auto it = m_callSessions.find(name);
  if (it == m_callSessions.end()) {
    id = static_cast<uint64_t>(-1);
    return CYM_ERROR_FAILURE;
  }
  id = it->second;
  return CYM_OK;
}

void CXmlSessionContainer::DeleteCallSessionPair(uint64_t id) {
  // Several names may share an id, so the whole table is searched. With a=5, b=7 and c=5, deleting
  // id 5 leaves only b.
  for (auto it = m_callSessions.begin(); it != m_callSessions.end();) {
    if (it->second == id) {
      it = m_callSessions.erase(it);
    } else {
      ++it;
    }
  }
}

void CXmlSessionContainer::CleanUp() {
  std::unordered_map<uint64_t, CXmlSession*> sessions;
  // Sessions are released with the table already empty, so none of them can be found during the
  // loop. The timer table is cleared after them, because they reach it through ClearTimer.
  sessions.swap(m_sessions);
  for (auto& entry : sessions) entry.second->DestroyGC();
  m_timer.CleanUp();
  delete m_globalContext;
  m_globalContext = nullptr;
  m_callSessions.clear();
}

void CXmlSession::SetXIContext(CXmlContext* context) {
  m_stepContext = context;
  // A null context, or one without a JavaScript engine, is only recorded; the current script
  // context then stays as it is.
  CJSEngineMgr* js = context ? context->get_jsengine() : nullptr;
  if (js) js->SwitchContext(context);
}

int CXmlSession::ExecuteVM(CXmlElement* element, CXmlContext* context) {
  if (!element || !context) return CYM_ERROR_FAILURE;
  m_step = CXmlElementXI(element, &CXmlElement::ExecBegin);
  SetXIContext(context);
  while (!m_step.IsEmpty()) {
    const CXmlElementXI step = m_step;
    CXmlContext* current = m_stepContext ? m_stepContext : context;
    // The record is emptied before the step runs. Whatever is in it afterwards was named by that
    // step, and an empty record ends the loop.
    m_step = CXmlElementXI();
    int rv = (step.Element()->*step.Operation())(current);
    // Without a recorded next step the failure is a real one and goes to the enclosing handler
    // below.
    if (rv == CYM_ERROR_FAILURE && !current->GetVM() && !m_step.IsEmpty()) rv = CYM_OK;
    if (rv == CYM_OK) continue;
    if (rv == XML_STEP_SUSPEND || rv == XML_STEP_END_VM) return rv;
    if (rv == XML_STEP_END_VM_2) {
      // Looks from the next step's element, or from the one just run when no step was named; in
      // that case the loop ends with CYM_OK.
      CXmlContext* local = getContextByElement(m_step.IsEmpty() ? step.Element() : m_step.Element());
      if (local) SetXIContext(local);
      continue;
    }
    CXmlElement* handler = nullptr;
    // The second condition stops a handler whose own ExecEnd fails; sending it there again would
    // loop forever.
    if (step.Element()->GetParentOfType(ELEM_ONEVENT, &handler) != CYM_OK || !handler ||
        (step.Element() == handler && step.Operation() == &CXmlElement::ExecEnd)) {
      m_step = CXmlElementXI();
      return rv;
    }
    // The original failure is dropped here: if the handler's ExecEnd succeeds and names no further
    // step, the whole run returns CYM_OK.
    m_step = CXmlElementXI(handler, &CXmlElement::ExecEnd);
  }
  return CYM_OK;
}

// Null gives the same all-ones value that a session has before Construct and after Clear.
uint64_t GetBundleId(const CXmlSession* bundle) { return bundle ? bundle->GetSessionId() : ~0ull; }

}  // namespace markvm
