// Shared pieces of the runtime tests: a host-side bundle that records the
// events it receives, a recording host sink, a stand-in Python interpreter
// with one process-wide lock, and a fixture with a framework main thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "markvm/IMarkVmManager.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"
#include "runtime/ValueObjectManager.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlPython.h"
#include "runtime/XmlSession.h"
#include "testsupport.h"

namespace runtime_test {

using namespace markvm;

// What a host-side bundle saw of one event.
struct CEventRecord {
  CMarkVm* engine = nullptr;
  uint64_t engineId = 0;  // the engine's thread id, unique per CreateMarkVm
  uint64_t session = 0;
  CYMString name;
  XMLParams params;
  CYMString data;      // the event's block, flattened
  CValueObject* classObject = nullptr;
  void* cookie = nullptr;
  std::thread::id thread;
  bool engineThread = false;  // handled on its engine's thread
};

class CEventLog {
 public:
  void Add(const CEventRecord& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
  }
  std::vector<CEventRecord> Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  // The records of one live engine, optionally of one event name.
  std::vector<CEventRecord> Of(CMarkVm* engine, const char* name = nullptr) const {
    return OfId(engine->GetXmlThreadId(), name);
  }
  // The same by the engine's thread id (also once the engine is gone).
  std::vector<CEventRecord> OfId(uint64_t engineId, const char* name = nullptr) const {
    std::vector<CEventRecord> out;
    for (const CEventRecord& r : Snapshot()) {
      if (r.engineId == engineId && (!name || r.name == name)) out.push_back(r);
    }
    return out;
  }
  std::vector<CYMString> NamesOf(CMarkVm* engine) const {
    std::vector<CYMString> out;
    for (const CEventRecord& r : Of(engine)) out.push_back(r.name);
    return out;
  }
  bool WaitFor(CMarkVm* engine, const char* name, size_t count = 1) const {
    return zolm_test::WaitUntil([&] { return Of(engine, name).size() >= count; });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<CEventRecord> m_records;
};

inline CEventLog& EventLog() {
  static CEventLog* log = new CEventLog;
  return *log;
}

// Called on the engine thread for every event a host bundle receives, before
// the event is recorded; set before the engines start.
typedef std::function<void(CXmlSession* bundle, CXmlEvent* event)> EventHook;
inline EventHook& OnEvent() {
  static EventHook* hook = new EventHook;
  return *hook;
}

// A bundle that handles its events itself, on the engine thread.
class CHostSession : public CXmlSession {
 public:
  explicit CHostSession(CMarkVm* engine) : CXmlSession(engine) {}
  int Execute(CXmlEvent* event) override {
    if (!event) return CYM_OK;
    CEventRecord r;
    r.engine = GetMarkVm();
    r.engineId = r.engine ? r.engine->GetXmlThreadId() : 0;
    event->GetSessionID(r.session);
    r.name = event->GetName();
    r.params = event->GetParams();
    if (event->GetMessageBlock()) r.data = event->GetMessageBlock()->FlattenChained();
    r.classObject = event->GetClassObject();
    r.cookie = event->GetCookie();
    r.thread = std::this_thread::get_id();
    r.engineThread = r.engine && r.engine->IsEngineThread();
    if (OnEvent()) OnEvent()(this, event);
    EventLog().Add(r);
    event->DestroyGC();
    return CYM_OK;
  }
};

inline CValueObject* MakeHostSession(CMarkVm* engine) { return new CHostSession(engine); }

// A value of kind 6, standing in for a class object.
class CTestClassObject : public CValueObject {
 public:
  explicit CTestClassObject(CMarkVm* engine) : CValueObject(engine, OBJ_CLASS, "class") {}
};
inline CValueObject* MakeClassObject(CMarkVm* engine) { return new CTestClassObject(engine); }

class CRecordingSink : public CMarkVmIdleSink {
 public:
  int OnXMLRemoteEventCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                           CYMMessageBlock& block) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remote.push_back(method + "/" + U64ToStr(bundleId) + "/" + U64ToStr(objectId) + "/" +
                       params.GetParam("p") + "/" + block.FlattenChained());
    m_remoteThread = std::this_thread::get_id();
    return CYM_OK;
  }
  int OnParserXMLError(uint64_t bundleId, const CYMString&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_parserErrors.push_back(bundleId);
    return CYM_OK;
  }
  int OnXmlStartEngine(const CYMString& page, uint64_t mainBundle, uint64_t threadId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started.push_back(page + "/" + U64ToStr(mainBundle) + "/" + U64ToStr(threadId));
    return CYM_OK;
  }
  int OnBundleCreate(CXmlSession* bundle) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created.push_back(bundle->GetSessionId());
    return CYM_OK;
  }
  int OnBundleDestroy(CXmlSession* bundle) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destroyed.push_back(bundle->GetSessionId());
    return CYM_OK;
  }

  template <class T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return field;
  }

  std::mutex m_mutex;
  std::vector<CYMString> m_remote;
  std::thread::id m_remoteThread;
  std::vector<uint64_t> m_parserErrors;
  std::vector<CYMString> m_started;
  std::vector<uint64_t> m_created;
  std::vector<uint64_t> m_destroyed;
};

// One interpreter lock for every state, as the real interpreter has. Taking
// it twice on one thread, or giving back a lock the thread does not hold, is
// counted as a fault instead of hanging or breaking.
class CFakeGil {
 public:
  void Lock() {
    if (HeldByMe()) {
      ++m_faults;
      return;
    }
    m_mutex.lock();
    m_owner.store(std::this_thread::get_id());
  }
  void Unlock() {
    if (!HeldByMe()) {
      ++m_faults;
      return;
    }
    m_owner.store(std::thread::id());
    m_mutex.unlock();
  }
  bool HeldByMe() const { return m_owner.load() == std::this_thread::get_id(); }
  int Faults() const { return m_faults.load(); }

 private:
  std::mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  std::atomic<int> m_faults{0};
};

class CFakePythonState : public IXmlPythonState {
 public:
  explicit CFakePythonState(CFakeGil& gil) : m_gil(gil) {}
  void AcquireThread() override { m_gil.Lock(); }
  void ReleaseThread() override { m_gil.Unlock(); }
  void SetContext(IXmlContext*) override {}

 private:
  CFakeGil& m_gil;
};

class CFakePython : public IXmlPythonInterpreter {
 public:
  int InitPython(const CYMString& home, const CYMString& folder) override {
    m_initHome = home;
    m_initFolder = folder;
    m_initialized = true;
    return CYM_OK;
  }
  int UnInitPython() override {
    m_initialized = false;
    return CYM_OK;
  }
  int SetPythonLibPath(const CYMString& folder) override {
    m_libPaths.push_back(folder);
    return CYM_OK;
  }
  CYMString GetPythonPath() override { return m_path; }
  void SetPythonPath(const CYMString& path) override { m_path = path; }
  void AcquireThread() override { gil.Lock(); }
  void ReleaseThread() override { gil.Unlock(); }
  bool IsInitialized() override { return m_initialized; }
  IXmlPythonState* NewState(CMarkVm*) override {
    gil.Lock();
    ++states;
    return new CFakePythonState(gil);
  }
  void DeleteState(IXmlPythonState* state) override {
    if (!state) return;
    if (!gil.HeldByMe()) ++deletedUnheld;
    gil.Unlock();
    --states;
    delete state;
  }
  // A script "fails" when it contains "raise"; every run notes whether it
  // ran with the lock held.
  int RunSimpleFile(FILE* file, const char*) override {
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0) text.append(buf, n);
    return RunSimpleString(text.c_str());
  }
  int RunSimpleString(const char* text) override {
    ++runs;
    if (!gil.HeldByMe()) ++runsUnlocked;
    return std::string(text).find("raise") != std::string::npos ? -1 : 0;
  }

  CFakeGil gil;
  std::atomic<int> states{0};
  std::atomic<int> deletedUnheld{0};
  std::atomic<int> runs{0};
  std::atomic<int> runsUnlocked{0};
  std::vector<CYMString> m_libPaths;
  CYMString m_initHome, m_initFolder, m_path;
  bool m_initialized = false;
};

inline CMarkVmManager* Manager() { return static_cast<CMarkVmManager*>(IMarkVmManager::Instance()); }

inline CMarkVm* AsEngine(IMarkVm* engine) { return static_cast<CMarkVm*>(engine); }

// A stand-in interpreter attached to the manager for the life of a test;
// declare it before the engines that use it.
class CAttachedPython {
 public:
  CAttachedPython() { Manager()->SetPythonInterpreter(&python); }
  ~CAttachedPython() { Manager()->SetPythonInterpreter(nullptr); }
  CFakePython python;
};

// The main thread is a framework thread (the engines' home and the
// manager's thread); a folder holds a page for the engines to start on.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    Manager();
    m_page = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(m_page, "<moxlang scope=\"application\"/>\n");
  }
  void TearDown() override { OnEvent() = nullptr; }

  // A new engine whose bundles are host bundles; not started.
  CYMAutoPtr<IMarkVm> NewEngine() {
    CYMAutoPtr<IMarkVm> engine;
    EXPECT_EQ(CYM_OK, Manager()->CreateMarkVm(engine));
    AsEngine(engine)->GetObjectManager()->SetCreateOperation(OBJ_SESSION, &MakeHostSession);
    AsEngine(engine)->GetObjectManager()->SetCreateOperation(OBJ_CLASS, &MakeClassObject);
    return engine;
  }
  CYMAutoPtr<IMarkVm> StartedEngine(IMarkVmSink* sink = nullptr) {
    CYMAutoPtr<IMarkVm> engine = NewEngine();
    EXPECT_EQ(CYM_OK, engine->StartEngine(m_page, sink, nullptr));
    return engine;
  }
  // Runs `fn` on the engine thread and waits.
  static void OnEngine(IMarkVm* engine, std::function<void()> fn) {
    zolm_test::RunOn(AsEngine(engine)->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }

  // Waits until a connected event that `object` posts now under a fresh
  // marker name has arrived: every event posted before it has then arrived
  // too.
  template <class Object>
  static void DrainEvents(IMarkVm* engine, Object* object) {
    static uint32_t marker = 0;
    const std::string name = "marker." + std::to_string(++marker);
    OnEngine(engine, [&] { object->PostConnectedEvent(name.c_str(), 0); });
    ASSERT_TRUE(EventLog().WaitFor(AsEngine(engine), name.c_str()));
  }

  zolm_test::TempDir m_dir;
  std::string m_page;
};

}  // namespace runtime_test
