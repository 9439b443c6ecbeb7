// A small engine for the value-layer tests: it makes values through
// registered factories, keeps the table of live objects and pools values
// that come back (or deletes them, with pooling off).
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "markvm/DataTypeBase.h"
#include "markvm/StateObject.h"
#include "runtime/XmlEvent.h"

namespace markvm_test {

using markvm::CDataTypeBase;
using markvm::CValueObject;
using markvm::OBJType;

// A value belongs to its slot in m_made, whether live or idle, until the destructor runs or it is
// returned with pooling off. m_live only finds values in use, and m_free only links idle ones. An
// event given to ExecuteEvent while live changes owner: it leaves its slot and belongs to
// m_events.
class CTestEngine : public markvm::IValueEngine {
 public:
  typedef std::function<CValueObject*(CTestEngine*)> Factory;

  // Both tables get one entry per kind up front, so a type that passes the range check in
  // CreateDataType can index them directly.
  CTestEngine() { m_free.assign(markvm::OBJ_MAX, nullptr); m_made.resize(markvm::OBJ_MAX); }
  ~CTestEngine() override {
    // Empty every value first, so that no value's destructor hands back
    // one already deleted; emptying may delete values (slots turn null).
    for (auto& kind : m_made) {
      for (size_t i = 0; i < kind.size(); ++i) {
        if (!kind[i]) continue;
        if (auto* state = dynamic_cast<markvm::CStateObject*>(kind[i])) state->ResetOutputParams();
        // The slot is read again because the reset above may have nulled it.
        if (kind[i]) kind[i]->Clear();
      }
    }
    for (auto& kind : m_made) {
      // Idle values still hold their slots and are deleted here too; nulled slots make the delete
      // a no-op.
      for (CValueObject* value : kind) delete value;
    }
    for (markvm::CXmlEvent* event : m_events) delete event;
  }

  void SetFactory(OBJType type, Factory factory) { m_factories[type] = std::move(factory); }
  void SetPooling(bool on) { m_pooling = on; }

  // Takes the head of the kind's idle list, so the value returned last is reused first, and calls
  // the factory only when that list is empty. Gives null for a type out of range, a kind with no
  // factory, or a factory that returns null.
  CValueObject* CreateDataType(OBJType type) override {
    if (type < 0 || type >= markvm::OBJ_MAX) return nullptr;
    CValueObject* value = m_free[type];
    if (value) {
      m_free[type] = value->GetNextFree();
      value->SetNextFree(nullptr);
    } else {
      auto factory = m_factories.find(type);
      if (factory == m_factories.end()) return nullptr;
      value = factory->second(this);
      if (!value) return nullptr;
      // The index is the size before the push: 0 for the first value of a kind, 1 for the second.
      // Slots are nulled but never erased, so an index stays right for the value's whole life.
      value->SetPoolIndex(static_cast<int32_t>(m_made[type].size()));
      m_made[type].push_back(value);
    }
    // A reused value gets a new id as well. If a value goes out as 1, comes back and goes out
    // again as 2, looking up 1 finds nothing.
    value->SetObjectId(m_nextId++);
    m_live[value->GetObjectId()] = value;
    return value;
  }

  void DestroyDataType(CValueObject* value) override {
    if (!value) return;
    auto it = m_live.find(value->GetObjectId());
    // Catches a second return of the same value, which would otherwise link it into the idle list
    // twice. The pointer is compared too, since an equal id alone does not prove it is the same
    // object.
    if (it == m_live.end() || it->second != value) {
      ++m_ignored;
      return;
    }
    // Leaves the table before being cleared or deleted, so a nested return of the same value
    // during that work is only counted as ignored.
    m_live.erase(it);
    ++m_returns;
    if (!m_pooling) {
      auto& kind = m_made[value->GetObjType()];
      // Nulled so that the destructor does not delete the value a second time.
      kind[value->GetPoolIndex()] = nullptr;
      delete value;
      return;
    }
    // Clearing comes before linking, so the list head is read only after any returns that clearing
    // sets off.
    value->Clear();
    value->SetNextFree(m_free[value->GetObjType()]);
    m_free[value->GetObjType()] = value;
  }

  CValueObject* GetClassObject(uint64_t objectId) const override {
    auto it = m_live.find(objectId);
    return it == m_live.end() ? nullptr : it->second;
  }

  // Events handed to the engine are kept, in order, until the end.
  void ExecuteEvent(markvm::CXmlEvent* event) override {
    if (!event) return;
    // Once out of m_live, the event can no longer be pooled: a later DestroyDataType counts it as
    // ignored.
    auto it = m_live.find(event->GetObjectId());
    if (it != m_live.end() && it->second == event) {
      m_live.erase(it);
      m_made[event->GetObjType()][event->GetPoolIndex()] = nullptr;
    }
    m_events.push_back(event);
  }
  void AcquireThread() override { ++m_acquired; }
  void ReleaseThread() override { ++m_released; }
  const std::vector<markvm::CXmlEvent*>& Events() const { return m_events; }
  int Acquired() const { return m_acquired; }
  int Released() const { return m_released; }

  size_t LiveCount() const { return m_live.size(); }
  size_t IdleCount(OBJType type) const {
    size_t n = 0;
    for (CValueObject* v = m_free[type]; v; v = v->GetNextFree()) ++n;
    return n;
  }
  int Returns() const { return m_returns; }
  int Ignored() const { return m_ignored; }

 private:
  std::map<OBJType, Factory> m_factories;
  std::map<uint64_t, CValueObject*> m_live;
  std::vector<CValueObject*> m_free;                // idle list head per kind
  std::vector<std::vector<CValueObject*>> m_made;   // every value made, by pool slot
  uint64_t m_nextId = 1;
  bool m_pooling = true;
  int m_returns = 0;
  int m_ignored = 0;
  std::vector<markvm::CXmlEvent*> m_events;
  int m_acquired = 0;
  int m_released = 0;
};

// A 32-bit integer with a 4-byte form, for the serialisation rules.
class CTestInt32 : public CDataTypeBase {
 public:
  explicit CTestInt32(markvm::IValueEngine* engine) : CDataTypeBase(engine, markvm::OBJ_INT32, "int32") {}

  int32_t m_data = 0;

  void Clear() override {
    m_data = 0;
    CDataTypeBase::Clear();
  }
  uint64_t GetStreamLength() override { return 4; }
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override {
    char* p = GetBytesWindow(bytes, offset, GetStreamLength());
    if (!p) return CYM_ERROR_FAILURE;
    CYMPutBE32(p, static_cast<uint32_t>(m_data));
    return CYM_OK;
  }
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override {
    char* p = GetBytesWindow(bytes, offset, GetStreamLength());
    // On failure m_data keeps its former value.
    if (!p) return CYM_ERROR_FAILURE;
    m_data = static_cast<int32_t>(CYMGetBE32(p));
    return CYM_OK;
  }
  int StreamToNetwork(CYMByteStreamNetwork& stream) override {
    stream << m_data;
    return CYM_OK;
  }
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override {
    stream >> m_data;
    return CYM_OK;
  }
  CYMString ToString() override { return I64ToStr(m_data); }
};

// A bytes value: a fixed buffer.
class CTestBytes : public CDataTypeBase, public markvm::IBytesBuffer {
 public:
  CTestBytes(markvm::IValueEngine* engine, size_t size)
      : CDataTypeBase(engine, markvm::OBJ_BYTES, "bytes"), m_buf(size, '\0') {}

  // An empty vector has no element 0 to point at, hence the null.
  char* GetBytesBuffer() override { return m_buf.empty() ? nullptr : &m_buf[0]; }
  uint64_t GetBytesSize() const override { return m_buf.size(); }

  std::vector<char> m_buf;
};

// A variable that keeps the text it was given.
class CTestVariable : public CDataTypeBase {
 public:
  explicit CTestVariable(markvm::IValueEngine* engine) : CDataTypeBase(engine, markvm::OBJ_VARIABLE, "variable") {}

  CYMString m_text;

  void Clear() override {
    m_text.clear();
    CDataTypeBase::Clear();
  }
  CYMString ToString() override { return m_text; }
};

// A context that knows a fixed set of expressions and their results.
class CTestContext : public markvm::IXmlContext {
 public:
  std::map<CYMString, CYMString> m_results;
  std::vector<CYMString> m_asked;

  // The expression is recorded before the lookup, so m_asked also lists those that fail. A stored
  // "42" becomes the text of a CTestVariable or the number 42 in a CTestInt32; other targets are
  // refused.
  int Evaluate(const CYMString& expression, CValueObject* target) override {
    m_asked.push_back(expression);
    auto it = m_results.find(expression);
    if (it == m_results.end() || !target) return CYM_ERROR_NAME_NOT_FOUND;
    if (auto* v = dynamic_cast<CTestVariable*>(target)) {
      v->m_text = it->second;
    } else if (auto* i = dynamic_cast<CTestInt32*>(target)) {
      i->m_data = StrTo32(it->second);
    } else {
      return CYM_ERROR_FAILURE;
    }
    return CYM_OK;
  }
};

}  // namespace markvm_test
