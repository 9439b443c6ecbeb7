// Pieces of the step-machine tests: elements that record their steps or
// return chosen step codes, small values, a trace recorder, and a fixture
// whose engine runs a real main session on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "markvm/DataTypeBase.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/IXmlClassInstance.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "runtime/MarkVm.h"
#include "runtime/MarkVmManager.h"
#include "runtime/ValueObjectManager.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlVM.h"
#include "testsupport.h"

namespace vm_test {

using namespace markvm;

// What the elements saw, in order; written on the engine thread, read by
// the test thread.
class CStepLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
  }
  bool WaitFor(const std::string& entry) const {
    return zolm_test::WaitUntil([&] {
      for (const std::string& e : Get()) {
        if (e == entry) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_entries;
};

inline CStepLog& Steps() {
  static CStepLog* log = new CStepLog;
  return *log;
}

// A transparent block that records "name>" on entry and "name<" on leaving,
// and "name@engine" when a step runs on the engine thread.
class CRecordStep : public CXmlElement {
 public:
  explicit CRecordStep(const std::string& name) : m_name(name) {}
  CYMString GetElementName() const override { return CYMString(m_name); }
  int ExecBegin(CXmlContext* context) override {
    Steps().Add(m_name + ">");
    if (context && context->get_Engine() && context->get_Engine()->IsEngineThread()) Steps().Add(m_name + "@engine");
    return SetXIatBegin(context);
  }
  int ExecEnd(CXmlContext* context) override {
    Steps().Add(m_name + "<");
    return SetXIatEnd(context);
  }

 private:
  std::string m_name;
};

// Fails on entry the way acting elements do: clears the step, returns the
// code.
class CFailStep : public CXmlElement {
 public:
  explicit CFailStep(int code) : m_code(code) {}
  int ExecBegin(CXmlContext* context) override {
    context->SetXI(nullptr, nullptr);
    return m_code;
  }

 private:
  int m_code;
};

// Returns CYM_OK without naming a next step.
class CStuckStep : public CXmlElement {
 public:
  int ExecBegin(CXmlContext*) override {
    Steps().Add("stuck");
    return CYM_OK;
  }
};

// Suspends on its keys with a time-out and an optional label.
class CWaitStep : public CXmlElement {
 public:
  CWaitStep(std::list<CYMString> keys, int64_t timeoutMs, const CYMString& label = CYMString())
      : m_keys(std::move(keys)), m_timeout(timeoutMs), m_label(label) {}
  int ExecBegin(CXmlContext* context) override {
    context->SetWait(m_keys, CYMString(), m_timeout, m_label);
    return XML_STEP_SUSPEND;
  }

 private:
  std::list<CYMString> m_keys;
  int64_t m_timeout;
  CYMString m_label;
};

// Calls `callee` (names its first step, returns XML_STEP_CALL) on leaving.
class CCallStep : public CXmlElement {
 public:
  explicit CCallStep(CXmlElement* callee) : m_callee(callee) {}
  int ExecEnd(CXmlContext* context) override {
    context->SetXI(&CXmlElement::ExecBegin, m_callee);
    return XML_STEP_CALL;
  }

 private:
  CXmlElement* m_callee;
};

// A number value whose clone is a registered copy.
class CTestNumber : public CDataTypeBase {
 public:
  explicit CTestNumber(IValueEngine* engine) : CDataTypeBase(engine, OBJ_INT64, "int64") {}
  int64_t m_value = 0;
  CValueObject* CloneValueObject() override {
    auto* copy = dynamic_cast<CTestNumber*>(GetEngine()->CreateDataType(OBJ_INT64));
    if (copy) copy->m_value = m_value;
    return copy;
  }
  int AssignData(CValueObject* other) override {
    auto* number = dynamic_cast<CTestNumber*>(other);
    if (!number) return CYM_ERROR_FAILURE;
    m_value = number->m_value;
    return CYM_OK;
  }
  CYMString ToString() override { return I64ToStr(m_value); }
};

// A text variable.
class CTestText : public CDataTypeBase {
 public:
  explicit CTestText(IValueEngine* engine) : CDataTypeBase(engine, OBJ_STRING, "string") {}
  CYMString m_text;
  CYMString ToString() override { return m_text; }
};

// Stores a number as the context's last returned value on entry.
class CReturnStep : public CXmlElement {
 public:
  explicit CReturnStep(int64_t value) : m_value(value) {}
  int ExecBegin(CXmlContext* context) override {
    auto* number = dynamic_cast<CTestNumber*>(context->get_Engine()->CreateDataType(OBJ_INT64));
    number->m_value = m_value;
    context->SetLastReturnValue(number);
    return SetXIatBegin(context);
  }

 private:
  int64_t m_value;
};

// A class instance with named members and no handlers.
class CTestInstance : public CValueObject, public IXmlClassInstance {
 public:
  explicit CTestInstance(IValueEngine* engine) : CValueObject(engine, OBJ_CLASS, "class") {}
  std::map<CYMString, CDataTypeBase*> m_members;
  std::map<CYMString, CXmlElement*> m_handlers;
  int GetInternelDataType(const CYMString& name, CDataTypeBase** out) override {
    auto it = m_members.find(name);
    *out = it == m_members.end() ? nullptr : it->second;
    return *out ? CYM_OK : CYM_ERROR_FAILURE;
  }
  int LookupAccessEventHandler(const CYMString& name, CXmlElement** out) override {
    auto it = m_handlers.find(name);
    *out = it == m_handlers.end() ? nullptr : it->second;
    return *out ? CYM_OK : CYM_ERROR_NAME_NOT_FOUND;
  }
};

// Collects level-0 trace lines while alive.
class CTraceRecorder {
 public:
  CTraceRecorder() {
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
    });
  }
  ~CTraceRecorder() { IYMTraceManager::Instance()->SetCapture(nullptr); }
  // The lines containing `text`, each cut to start at it.
  std::vector<std::string> With(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& line : m_lines) {
      size_t at = line.find(text);
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// An engine on its own thread with a real main session on an empty
// application page, stopped at the end of the test.
class EmptyPageEngineTest : public ::testing::Test {
 protected:
  // Makes the engine, lets `prepare` adjust it, then starts it with `sink`.
  void Start(IMarkVmSink* sink, const std::function<void()>& prepare = {}) {
    CYMThreadManager::Instance()->Init();
    m_page = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(m_page, "<moxlang scope=\"application\"/>\n");
    ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    if (prepare) prepare();
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(m_page, sink, nullptr));
  }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
    m_engine = nullptr;
  }

  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }

  zolm_test::TempDir m_dir;
  std::string m_page;
  CYMAutoPtr<IMarkVm> m_engine;
};

// The same with test values of kinds int64 and string.
class VmTest : public EmptyPageEngineTest {
 protected:
  void SetUp() override {
    Steps().Clear();
    Start(nullptr, [this] {
      Engine()->GetObjectManager()->SetCreateOperation(
          OBJ_INT64, [](CMarkVm* e) -> CValueObject* { return new CTestNumber(e); });
      Engine()->GetObjectManager()->SetCreateOperation(
          OBJ_STRING, [](CMarkVm* e) -> CValueObject* { return new CTestText(e); });
      Engine()->GetObjectManager()->SetCreateOperation(
          OBJ_CLASS, [](CMarkVm* e) -> CValueObject* { return new CTestInstance(e); });
    });
  }
  void TearDown() override {
    // Hand-built trees outlive the engine's VMs: stop the engine first.
    EmptyPageEngineTest::TearDown();
    m_trees.clear();
  }

  CXmlSession* Main() const { return Engine()->GetContainer().LookupSession(0); }
  CXmlVMManager* Vms() const { return Main()->GetVMManager(); }
  // Keeps a hand-built tree for the test's life.
  template <class T>
  T* Keep(T* element) {
    m_trees.emplace_back(element);
    return element;
  }
  static CXmlElement* Add(CXmlElement* parent, CXmlElement* child) {
    parent->AddChild(child);
    return child;
  }
  CXmlEvent* NewEvent(const char* name, const char* transportId = nullptr) {
    auto* event = dynamic_cast<CXmlEvent*>(Engine()->CreateDataType(OBJ_EVENT));
    event->SetName(name);
    event->SetSessionID(0);
    if (transportId) event->SetParam("transportid", transportId);
    return event;
  }
  CTestText* NewText(const char* text) {
    auto* value = dynamic_cast<CTestText*>(Engine()->CreateDataType(OBJ_STRING));
    value->m_text = text;
    return value;
  }
  // Starts `handler` in a new VM with an event; the step loop's result.
  int RunHandler(CXmlElement* handler, CXmlVM** out = nullptr, const char* event = "go") {
    CXmlVM* vm = nullptr;
    EXPECT_EQ(CYM_OK, Vms()->CreateVM(&vm));
    vm->Assign(handler);
    if (out) *out = vm;
    return vm->Run(NewEvent(event), nullptr);
  }

  std::vector<std::unique_ptr<CXmlElement>> m_trees;
};

}  // namespace vm_test
