#include "runtime/XmlSession.h"

#include <vector>

#include "osal/osal.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlMsg.h"

namespace markvm {

namespace {
// The step code by which a handler ends its bundle.
constexpr int kEndBundle = 40005;
}  // namespace

// ------------------------------------------------------------------ bundle

CXmlSession::CXmlSession(CMarkVm* engine) : CValueObject(engine, OBJ_SESSION, "session"), m_engine(engine) {}

void CXmlSession::Construct(const CYMString& pagePath, CXmlSessionContainer* container, uint64_t id,
                            CMarkVm* engine) {
  m_pagePath = pagePath;
  m_container = container;
  m_sessionId = id;
  m_engine = engine;
}

int CXmlSession::Init(XMLParams&) {
  // Loading checks only that the page exists; parsing it comes with the
  // page loader.
  if (m_pagePath.empty() || OSAL_GetRealPath(m_pagePath.c_str()).empty()) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

int CXmlSession::Execute(CXmlEvent* event) {
  if (event) event->DestroyGC();
  return CYM_OK;
}

int CXmlSession::Raise(const char* name) {
  CMarkVm* engine = m_engine;
  CValueObject* value = engine ? engine->CreateDataType(OBJ_EVENT) : nullptr;
  CXmlEvent* event = dynamic_cast<CXmlEvent*>(value);
  if (!event) {
    if (value) value->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  event->SetName(name);
  event->SetParam("eventdata", "");
  event->SetSessionID(m_sessionId);
  if (Execute(event) == kEndBundle) {
    // Execute has deleted this bundle already.
    return kEndBundle;
  }
  return CYM_OK;
}

int CXmlSession::SessionONSTART(bool) { return Raise("bundleapp.startup"); }

int CXmlSession::SessionShutdown() { return Raise("~bundleapp.shutdown"); }

void CXmlSession::Clear() {
  if (m_engine && m_sessionId != static_cast<uint64_t>(-1)) {
    m_engine->FreeBundleId(static_cast<uint32_t>(m_sessionId));
  }
  m_sessionId = static_cast<uint64_t>(-1);
  m_pagePath.clear();
  m_container = nullptr;
  m_userData = nullptr;
  CValueObject::Clear();
}

// --------------------------------------------------------------- container

CXmlSessionContainer::CXmlSessionContainer(CMarkVm* engine) : m_engine(engine) {
  m_sessions.max_load_factor(1.0f);
  m_startMsec = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
}

CXmlSessionContainer::~CXmlSessionContainer() { CleanUp(); }

int CXmlSessionContainer::Init(const CYMString& mainPagePath, uint64_t mainId) {
  m_mainPagePath = mainPagePath;
  m_startMsec = CYMTimeValue::GetTimeOfDay().GetTotalInMsec();
  CXmlSession* session = nullptr;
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
                                        CXmlSession*& out, bool startFlag) {
  (void)startFlag;
  return Create(id, pagePath, params, out, true);
}

int CXmlSessionContainer::CreateSession(uint64_t id, const CYMString& pagePath, CXmlSession*& out,
                                        bool startFlag) {
  (void)startFlag;
  XMLParams none;
  return Create(id, pagePath, none, out, false);
}

int CXmlSessionContainer::CreateSessionBySource(uint64_t, const CYMString&, CXmlSession*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}

int CXmlSessionContainer::Create(uint64_t id, const CYMString& pagePath, XMLParams& params, CXmlSession*& out,
                                 bool tellHost) {
  out = nullptr;
  if (!m_engine) return CYM_ERROR_STOPPING;
  CValueObject* value = m_engine->CreateDataType(OBJ_SESSION);
  CXmlSession* session = dynamic_cast<CXmlSession*>(value);
  if (!session) {
    if (value) value->DestroyGC();
    return CYM_ERROR_STOPPING;
  }
  session->Construct(pagePath, this, id, m_engine);
  int rv = session->Init(params);
  if (rv != CYM_OK) {
    m_engine->OnParserError(id, CYMString());
    session->DestroyGC();
    return rv;
  }
  if (!m_sessions.emplace(id, session).second) {
    // The id belongs to the running bundle: the refused one must not give it
    // back to the allocator.
    session->SetSessionID(static_cast<uint64_t>(-1));
    session->DestroyGC();
    return CYM_ERROR_FOUND;
  }
  out = session;
  session->SessionONSTART(false);
  if (tellHost && LookupSession(id) == session && m_engine->GetSink()) {
    m_engine->GetSink()->OnBundleCreate(session);
  }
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
  if (it == m_sessions.end() || it->second != session) return CYM_OK;
  if (m_engine && m_engine->GetSink()) m_engine->GetSink()->OnBundleDestroy(session);
  m_sessions.erase(it);
  session->DestroyGC();
  return CYM_OK;
}

int CXmlSessionContainer::ExecuteEvent(CXmlEvent* event) {
  if (!event) return CYM_OK;
  uint64_t id = 0;
  event->GetSessionID(id);
  CXmlSession* session = LookupSession(id);
  if (!session) {
    event->DestroyGC();
    return CYM_OK;
  }
  return session->Execute(event);
}

int CXmlSessionContainer::PushEvent(CXmlEvent* event) {
  if (!event) return CYM_ERROR_FAILURE;
  IYMEventQueue* queue = m_engine ? m_engine->GetEventQueue() : nullptr;
  if (!queue) {
    event->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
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

void CXmlSessionContainer::CleanUp() {
  std::unordered_map<uint64_t, CXmlSession*> sessions;
  sessions.swap(m_sessions);
  for (auto& entry : sessions) entry.second->DestroyGC();
}

}  // namespace markvm
