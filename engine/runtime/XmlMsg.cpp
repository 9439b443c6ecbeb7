#include "runtime/XmlMsg.h"

#include <cstring>

#include "osal/osal.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"
#include "runtime/ValueObjectManager.h"
#include "runtime/XmlEvent.h"

namespace markvm {

// -------------------------------------------------------------- helpers

CXmlPythonLock::CXmlPythonLock(CMarkVm* engine) : m_engine(engine) {
  if (m_engine) m_engine->AcquireThread();
}

CXmlPythonLock::~CXmlPythonLock() {
  if (m_engine) m_engine->ReleaseThread();
}

// ----------------------------------------------------------------- base

CXmlMsg::CXmlMsg(CMarkVm* engine, const CYMString& name, uint64_t sessionId)
    : m_engine(engine), m_name(name), m_sessionId(sessionId) {}

CXmlMsg::~CXmlMsg() {
  if (m_block) m_block->DestroyChained();
}

// Each entry: the name's length, the value's length, the name, the value.
void CXmlPackedParams::Pack(const XMLParams& params) {
  size_t total = 0;
  params.DumpParams([&](const CYMString& name, const CYMString& value) {
    total += 2 * sizeof(size_t) + name.size() + value.size();
  });
  m_heap.reset(total > sizeof(m_inline) ? new char[total] : nullptr);
  m_size = total;
  char* out = m_heap ? m_heap.get() : m_inline;
  params.DumpParams([&](const CYMString& name, const CYMString& value) {
    size_t lengths[2] = {name.size(), value.size()};
    memcpy(out, lengths, sizeof(lengths));
    out += sizeof(lengths);
    memcpy(out, name.data(), name.size());
    out += name.size();
    memcpy(out, value.data(), value.size());
    out += value.size();
  });
}

void CXmlPackedParams::Unpack(XMLParams& params) const {
  const char* in = Data();
  const char* end = in + m_size;
  while (in < end) {
    size_t lengths[2];
    memcpy(lengths, in, sizeof(lengths));
    in += sizeof(lengths);
    CYMString name(in, lengths[0]);
    in += lengths[0];
    params.AddParam(std::move(name), CYMString(in, lengths[1]));
    in += lengths[1];
  }
}

CXmlPackedChain::~CXmlPackedChain() {
  if (m_duplicate) m_duplicate->DestroyChained();
}

void CXmlPackedChain::Pack(const CYMMessageBlock& chain) {
  if (m_duplicate) m_duplicate->DestroyChained();
  m_duplicate = nullptr;
  m_pieces = 0;
  size_t bytes = 0;
  size_t pieces = 0;
  for (const CYMMessageBlock* b = &chain; b; b = b->GetNext()) {
    bytes += b->GetTopLevelCapacity();
    if (++pieces > kPieces || bytes > sizeof(m_bytes)) {
      m_duplicate = chain.DuplicateChained();
      return;
    }
  }
  char* out = m_bytes;
  for (const CYMMessageBlock* b = &chain; b; b = b->GetNext()) {
    Piece& piece = m_piece[m_pieces++];
    piece.capacity = b->GetTopLevelCapacity();
    piece.write = piece.capacity - b->GetTopLevelSpace();
    piece.read = piece.write - b->GetTopLevelLength();
    // The area starts `read` bytes before the read position.
    if (piece.capacity) memcpy(out, b->GetTopLevelReadPtr() - piece.read, piece.capacity);
    out += piece.capacity;
  }
}

CYMMessageBlock* CXmlPackedChain::Take() {
  CYMMessageBlock* chain = m_duplicate;
  m_duplicate = nullptr;
  const char* in = m_bytes;
  for (size_t i = 0; i < m_pieces; ++i) {
    const Piece& piece = m_piece[i];
    auto* block = new CYMMessageBlock(piece.capacity, piece.capacity ? in : nullptr, 0, piece.write);
    block->AdvanceTopLevelReadPtr(piece.read);
    in += piece.capacity;
    if (chain) {
      chain->Append(block);
    } else {
      chain = block;
    }
  }
  m_pieces = 0;
  return chain;
}

void CXmlMsg::AddMessageBlockToExtern(CYMMessageBlock* block) {
  if (m_block) m_block->DestroyChained();
  m_block = block ? block->DuplicateChained() : nullptr;
}

// --------------------------------------------------------------- kind 1

CYMXmlEventMsg::CYMXmlEventMsg(CMarkVm* engine) : CXmlMsg(engine, CYMString(), 0) {}

CYMXmlEventMsg::~CYMXmlEventMsg() {
  if (m_event) m_event->OnDestorySelf();
}

void CYMXmlEventMsg::SetIYMEvent(IYMEvent* event) {
  if (m_event) m_event->OnDestorySelf();
  m_event = event;
}

int CYMXmlEventMsg::ProcessMsg() {
  IYMEvent* event = m_event;
  m_event = nullptr;
  if (!event) return CYM_OK;
  int rv = event->OnEventFire();
  event->OnDestorySelf();
  return rv;
}

// --------------------------------------------------------------- kind 2

namespace {

// Event messages are made on the posting threads and freed on the engine
// thread. Handed to the C library, a message of this size takes the
// allocator's arena lock on both threads, and the two contend at nearly
// every post. Freed messages are kept instead: each thread keeps a few of
// its own, and a shared stock takes and hands out half a thread's few at a
// time, so that its lock is taken once in many posts. The stock holds what
// a host's burst of posts leaves queued (about 700 KB at most): a smaller
// one overflows to the C library at every burst, and the posting thread
// then takes back from the library what the engine thread gave it.
constexpr size_t kThreadCache = 32;
constexpr size_t kStock = 1024;

struct CMessageStock {
  CYMMutexThread mutex;
  size_t count = 0;
  void* items[kStock];
};

// Lives until the process ends: messages may be freed during exit.
CMessageStock& Stock() {
  static CMessageStock* stock = new CMessageStock;
  return *stock;
}

// Plain memory, usable until the thread ends; the closer empties it when
// the thread exits and sends later messages past it.
struct CThreadCache {
  size_t count;
  bool closed;
  void* items[kThreadCache];
};
thread_local CThreadCache t_cache;

void GiveToStock(void* const* items, size_t count) {
  CMessageStock& stock = Stock();
  size_t kept = 0;
  {
    CYMMutexGuard guard(stock.mutex);
    for (; kept < count && stock.count < kStock; ++kept) stock.items[stock.count++] = items[kept];
  }
  for (; kept < count; ++kept) ::operator delete(items[kept]);
}

struct CThreadCacheCloser {
  // The first use on a thread registers the destructor for its end.
  void Arm() { m_armed = true; }
  ~CThreadCacheCloser() {
    GiveToStock(t_cache.items, t_cache.count);
    t_cache.count = 0;
    t_cache.closed = true;
  }
  bool m_armed = false;
};
thread_local CThreadCacheCloser t_closer;

// Asks for every cache line of a message's memory at once, for writing. The
// memory was last written by the other thread: taken line by line as the
// code reaches it, each line's transfer would wait for the one before. The
// prefetch is a hint, with no effect on what the code does.
inline void PrefetchMessage(const void* memory) {
  const char* bytes = static_cast<const char*>(memory);
  for (size_t offset = 0; offset < sizeof(CXmlEventMsg); offset += 64) {
#if defined(__x86_64__)
    // The line comes for writing (a no-op where the processor lacks it).
    asm volatile("prefetchw %0" : : "m"(bytes[offset]));
#else
    __builtin_prefetch(bytes + offset, 1, 3);
#endif
  }
}

void* TakeMessageMemory() {
  CThreadCache& cache = t_cache;
  if (cache.closed) return ::operator new(sizeof(CXmlEventMsg));
  if (cache.count == 0) {
    t_closer.Arm();  // what the thread keeps goes back when it ends
    CMessageStock& stock = Stock();
    CYMMutexGuard guard(stock.mutex);
    while (cache.count < kThreadCache / 2 && stock.count > 0) cache.items[cache.count++] = stock.items[--stock.count];
  }
  if (cache.count == 0) return ::operator new(sizeof(CXmlEventMsg));
  void* memory = cache.items[--cache.count];
  PrefetchMessage(memory);
  // The next post's message arrives meanwhile.
  if (cache.count > 0) PrefetchMessage(cache.items[cache.count - 1]);
  return memory;
}

void GiveMessageMemory(void* memory) {
  CThreadCache& cache = t_cache;
  if (cache.closed) {
    GiveToStock(&memory, 1);
    return;
  }
  if (cache.count == kThreadCache) {
    cache.count -= kThreadCache / 2;
    GiveToStock(cache.items + cache.count, kThreadCache / 2);
  }
  t_closer.Arm();
  cache.items[cache.count++] = memory;
}

}  // namespace

void* CXmlEventMsg::operator new(size_t size) {
  return size == sizeof(CXmlEventMsg) ? TakeMessageMemory() : ::operator new(size);
}

void CXmlEventMsg::operator delete(void* memory, size_t size) {
  if (!memory) return;
  if (size == sizeof(CXmlEventMsg)) {
    GiveMessageMemory(memory);
  } else {
    ::operator delete(memory);
  }
}

CXmlEventMsg::CXmlEventMsg(CMarkVm* engine, const CYMString& name, uint64_t sessionId)
    : CXmlMsg(engine, name, sessionId) {}

int CXmlEventMsg::OnEventFire() {
  // Written by the posting thread: its lines are fetched together.
  PrefetchMessage(this);
  {
    CXmlPythonLock lock(m_engine);
    ProcessMsg();
  }
  // Done with the engine: its reference goes back with the pass's others.
  m_engine.Detach()->ReleaseAfterMessage();
  return CYM_OK;
}

int CXmlEventMsg::ProcessMsg() {
  CMarkVm* engine = m_engine;
  CXmlSession* session = engine->GetContainer().LookupSession(m_sessionId);
  if (!session) return CYM_OK;
  CValueObject* handlerClass = m_handlerClass;
  if (m_objectId != 0) {
    // The host named an object: it is looked up here, on the engine thread,
    // where objects live and die.
    CValueObject* object = engine->GetClassObject(m_objectId);
    if (object && object->GetObjType() != OBJ_CLASS) {
      CYM_TRACE(0, "CXmlEventMsg::ProcessMsg, object " << m_objectId << " is no class object, event dropped");
      return CYM_OK;
    }
    handlerClass = object;
  }
  CXmlEvent* event = CreateValueAs<CXmlEvent>(engine, OBJ_EVENT);
  if (!event) return CYM_OK;
  event->SetName(m_name);
  event->SetSessionID(m_sessionId);
  event->SetClassObject(handlerClass);
  event->SetCookie(m_cookie);
  // The message goes away after this: its parameters move into the event.
  m_packed.Unpack(m_params);
  event->TakeParams(m_params);
  event->AddMessageBlock(m_block);
  m_block = nullptr;
  event->AddMessageBlock(m_chain.Take());
  session->Execute(event);
  return CYM_OK;
}

// --------------------------------------------------------------- kind 3

CXmlCreateSessionMsg::CXmlCreateSessionMsg(CMarkVm* engine, const CYMString& page, uint64_t* outId,
                                           CYMEventThread* wait)
    : CXmlMsg(engine, CYMString(), 0), m_DefaultPageURL(page), m_outId(outId), m_signal(wait) {}

int CXmlCreateSessionMsg::OnEventFire() {
  {
    CXmlPythonLock lock(m_engine);
    ProcessMsg();
  }
  m_signal.Signal();
  return CYM_OK;
}

int CXmlCreateSessionMsg::ProcessMsg() {
  CMarkVm* engine = m_engine;
  CXmlSessionContainer& container = engine->GetContainer();
  uint64_t id = static_cast<uint64_t>(-1);
  if (container.LookupSession(engine->GetMainBundleId())) {
    engine->AddIncludePath(CMarkVm::GetIncludePathFromPage(m_DefaultPageURL));
    uint32_t allocated = engine->AllocBundleId();
    osal_printf("[INFO] CMarkVm::CreateBundleAPP strpage=%s\n", m_DefaultPageURL.c_str());
    // An exhausted allocator gives 0, the main bundle's id: no bundle.
    if (allocated != 0) {
      id = allocated;
      m_sessionId = id;
      if (!container.LookupSession(id) && !m_DefaultPageURL.empty()) {
        CYM_TRACE(0, "CXmlCreateSessionMsg::ProcessMsg m_DefaultPageURL=" << m_DefaultPageURL);
        CXmlSession* session = nullptr;
        XMLParams none;
        // A bundle that did not start gives its id back; the caller still
        // learns the id it was given.
        if (container.CreateSession(id, m_DefaultPageURL, none, session, false) != CYM_OK) {
          engine->FreeBundleId(allocated);
        }
      }
    }
  }
  if (m_outId) *m_outId = id;
  return CYM_OK;
}

// --------------------------------------------------------------- kind 4

CXmlEndSessionMsg::CXmlEndSessionMsg(CMarkVm* engine, uint64_t sessionId, CYMEventThread* wait)
    : CXmlMsg(engine, CYMString(), sessionId), m_signal(wait) {}

int CXmlEndSessionMsg::OnEventFire() {
  {
    CXmlPythonLock lock(m_engine);
    ProcessMsg();
  }
  m_signal.Signal();
  return CYM_OK;
}

int CXmlEndSessionMsg::ProcessMsg() {
  CXmlSessionContainer& container = m_engine->GetContainer();
  CXmlSession* session = container.LookupSession(m_sessionId);
  if (session) session->SessionShutdown();
  container.DeleteSession(m_sessionId);
  return CYM_OK;
}

// --------------------------------------------------------------- kind 5

CXmlInterEventMsg::CXmlInterEventMsg(CMarkVm* engine, CXmlEvent* event)
    : CXmlMsg(engine, CYMString(), 0), m_event(event) {}

CXmlInterEventMsg::~CXmlInterEventMsg() {
  if (m_event) m_event->DestroyGC();
}

int CXmlInterEventMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return ProcessMsg();
}

int CXmlInterEventMsg::ProcessMsg() {
  CXmlEvent* event = m_event;
  m_event = nullptr;
  if (!event) return CYM_ERROR_FAILURE;
  uint64_t id = 0;
  event->GetSessionID(id);
  CXmlSession* session = m_engine->GetContainer().LookupSession(id);
  if (!session) {
    event->DestroyGC();
    return CYM_OK;
  }
  session->Execute(event);
  return CYM_OK;
}

// --------------------------------------------------------------- kind 6

CXmlInjectionMsg::CXmlInjectionMsg(CMarkVm* engine, const CYMString& text)
    : CXmlMsg(engine, CYMString(), 0), m_text(text) {}

int CXmlInjectionMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return ProcessMsg();
}

int CXmlInjectionMsg::ProcessMsg() {
  m_engine->OnNewSessionId(m_sessionId);
  if (m_text.empty()) return CYM_OK;
  CXmlSession* session = nullptr;
  CXmlSessionContainer& container = m_engine->GetContainer();
  if (container.CreateSessionBySource(m_sessionId, m_text, session) != CYM_OK) {
    m_engine->FreeBundleId(static_cast<uint32_t>(m_sessionId));
  } else if (session) {
    container.DeleteSession(session);
  }
  return CYM_OK;
}

// ---------------------------------------------------------- plain events

CXmlLogMsg::CXmlLogMsg(CMarkVm* engine, const CYMString& text, int level)
    : m_engine(engine), m_text(text), m_level(level) {}

int CXmlLogMsg::OnEventFire() {
  m_engine->LogTrace(m_text, m_level);
  return CYM_OK;
}

CXmlRemoteCallRequestMsg::CXmlRemoteCallRequestMsg(CMarkVm* engine, uint64_t sessionId, const CYMString& method,
                                                   const XMLParams& params, CYMMessageBlock* block,
                                                   uint64_t objectId)
    : m_engine(engine),
      m_sessionId(sessionId),
      m_method(method),
      m_params(params),
      m_block(block ? block->DuplicateChained() : nullptr),
      m_objectId(objectId) {}

CXmlRemoteCallRequestMsg::~CXmlRemoteCallRequestMsg() {
  if (m_block) m_block->DestroyChained();
}

int CXmlRemoteCallRequestMsg::OnEventFire() {
  if (!m_block) m_block = new CYMMessageBlock(0);
  m_engine->RemoteCallEventRequestReal(m_sessionId, m_objectId, m_method, m_params, *m_block);
  return CYM_OK;
}

CXmlPrintObjectMsg::CXmlPrintObjectMsg(CMarkVm* engine, CYMString* out) : m_engine(engine), m_out(out) {}

int CXmlPrintObjectMsg::OnEventFire() {
  CValueObjectManager* objects = m_engine->GetObjectManager();
  CYMString report = objects ? objects->PrintInfo() : CYMString();
  m_engine->SetObjectInfo(report);
  if (m_out) *m_out = report;
  return CYM_OK;
}

CXmlPythonRunSimpleFileMsg::CXmlPythonRunSimpleFileMsg(CMarkVm* engine, const CYMString& file)
    : m_engine(engine), m_file(file) {}

int CXmlPythonRunSimpleFileMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return m_engine->PythonRunSimpleFileImp(m_file);
}

CXmlPythonRunSimpleStringMsg::CXmlPythonRunSimpleStringMsg(CMarkVm* engine, const CYMString& text)
    : m_engine(engine), m_text(text) {}

int CXmlPythonRunSimpleStringMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return m_engine->PythonRunSimpleStringImp(m_text);
}

CXmlMoxLangRunSimpleStringMsg::CXmlMoxLangRunSimpleStringMsg(CMarkVm* engine, const CYMString& text)
    : m_engine(engine), m_text(text) {}

int CXmlMoxLangRunSimpleStringMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return m_engine->MoxLangRunSimpleStringImp(m_text);
}

CXmlMoxLangRunSimpleFileMsg::CXmlMoxLangRunSimpleFileMsg(CMarkVm* engine, const CYMString& file)
    : m_engine(engine), m_file(file) {}

int CXmlMoxLangRunSimpleFileMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return m_engine->MoxLangRunSimpleFileImp(m_file);
}

CXmlRunFuntionMsg::CXmlRunFuntionMsg(CMarkVm* engine, const CYMString& name) : m_engine(engine), m_name(name) {}

int CXmlRunFuntionMsg::OnEventFire() {
  CXmlPythonLock lock(m_engine);
  return m_engine->RunXmlFuntionImp(m_name);
}

CTryStartEvent::CTryStartEvent(CMarkVm* engine, CYMEventThread* wait) : m_engine(engine), m_signal(wait) {}

int CTryStartEvent::OnEventFire() {
  m_engine->Run();
  m_signal.Signal();
  return CYM_OK;
}

COnXmlStartEngineEvent::COnXmlStartEngineEvent(CMarkVm* engine) : m_engine(engine) {}

int COnXmlStartEngineEvent::OnEventFire() {
  m_engine->OnXmlStartEngine();
  return CYM_OK;
}

CTryStopEvent::CTryStopEvent(CMarkVm* engine, CYMEventThread* wait) : m_engine(engine), m_signal(wait) {}

int CTryStopEvent::OnEventFire() {
  {
    // The clean-up releases script values: it runs under the Python state
    // (which it ends).
    CXmlPythonLock lock(m_engine);
    m_engine->CleanUp();
  }
  m_signal.Signal();
  return CYM_OK;
}

CXmlPythonEnableMsg::CXmlPythonEnableMsg(CMarkVmManager* manager, const CYMString& home,
                                         const CYMString& libraryFolder)
    : m_manager(manager), m_home(home), m_libraryFolder(libraryFolder) {}

int CXmlPythonEnableMsg::OnEventFire() { return m_manager ? m_manager->PythonEnable(m_home, m_libraryFolder) : 0; }

CXmlPythonDisableMsg::CXmlPythonDisableMsg(CMarkVmManager* manager) : m_manager(manager) {}

int CXmlPythonDisableMsg::OnEventFire() {
  if (m_manager) m_manager->PythonDisable();
  return CYM_OK;
}

}  // namespace markvm
