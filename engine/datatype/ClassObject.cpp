/*
 * Holds an instance of a markup class as a chain of levels, the derived class first and its bases
 * behind it through m_base. Scanning a class element fills one level with members, functions and
 * event handlers, and Merge hangs a base behind it. Lookups walk the chain from the derived end,
 * and the families differ in the access they demand: none, public or protected, or public alone.
 * Teardown empties each level and unlinks it before the base objects themselves are destroyed.
 */
#include "markvm/ClassObject.h"

#include <vector>

#include "jsengine/JSValueClasses.h"
#include "markvm/ValueEngine.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "osal/osal.h"

namespace markvm {

namespace {

// One leading "context.", "global." or "thisclass." is removed.
CYMString StripScope(const CYMString& name) {
  static const char* const kPrefixes[] = {"context.", "global.", "thisclass."};
  for (const char* prefix : kPrefixes) {
    size_t length = strlen(prefix);
    if (name.compare(0, length, prefix) == 0) return name.substr(length);
  }
  return name;
}

// What a derived class may use of its bases: private is refused, public and protected pass.
bool Reachable(uint8_t access) { return access == CLASS_ACCESS_PUBLIC || access == CLASS_ACCESS_PROTECTED; }

}  // namespace

CClassObject::CClassObject(IValueEngine* engine, const CYMString& className)
    : CDataTypeBase(engine, OBJ_CLASS, "class"), m_className(className) {}

CClassObject::~CClassObject() { Clear(); }

// Only children of the three access sections are taken in; other children are skipped, and a null
// element adds nothing.
int CClassObject::ScanClassElement(CXmlContext* context, CXmlElement* classElement) {
  if (!classElement) return CYM_OK;
  for (CXmlElement* child : classElement->Children()) {
    switch (child->GetType()) {
      case ELEM_PRIVATE:
        ScanSection(context, child, CLASS_ACCESS_PRIVATE);
        break;
      case ELEM_PUBLIC:
        ScanSection(context, child, CLASS_ACCESS_PUBLIC);
        break;
      case ELEM_PROTECTED:
        ScanSection(context, child, CLASS_ACCESS_PROTECTED);
        break;
      default:
        break;
    }
  }
  return CYM_OK;
}

int CClassObject::ScanSection(CXmlContext* context, CXmlElement* section, uint8_t access) {
  for (CXmlElement* child : section->Children()) {
    if (child->GetType() == ELEM_FUNCTION) {
      auto* function = dynamic_cast<CXmlFunction*>(child);
      // Only a function definition may stand in a section; another kind of function element ends
      // the scan of this section, and what was added before it stays.
      if (!function || function->GetFunctionType() != FUNCTION_TYPE_DEFINE) return CYM_ERROR_FAILURE;
      // The first function of a name wins: emplace leaves the stored entry alone and the duplicate
      // is only logged. The pointer still belongs to the element tree, so it is not deleted with
      // the level.
      if (!m_functions.emplace(function->get_name(), FunctionEntry(function, access)).second) {
        osal_printf("error !!!!!!!!!!!!!functions name is same %s\n", function->get_name().c_str());
      }
    } else if (child->GetType() == ELEM_ONEVENT) {
      auto* handler = dynamic_cast<CXmlOnEvent*>(child);
      // Each instance gets its own copy of the handler, which ClearLevel deletes later.
      auto* clone = handler ? dynamic_cast<CXmlOnEvent*>(handler->Clone(true)) : nullptr;
      if (!clone) continue;
      // A new event name yields an empty entry, so the delete does nothing; for a repeated one it
      // frees the earlier clone, and the last handler wins, unlike with functions.
      HandlerEntry& entry = m_handlers[clone->get_event()];
      delete entry.first;
      entry = HandlerEntry(clone, access);
    } else if (child->AddDataTypeClass(context, this) != CYM_OK) {
      return CYM_ERROR_FAILURE;
    }
  }
  return CYM_OK;
}

// Stores value under name, and from then on ClearLevel destroys it. A taken name gives
// CYM_ERROR_FOUND and value is not stored. Only this level is checked, so a member may hide one of
// the same name in a base.
int CClassObject::MakeDataType(CXmlContext*, const CYMString& name, CDataTypeBase* value) {
  if (m_members.count(name)) {
    osal_printf("error !!!!!!!!!!!!!datatype %s is already have\n", name.c_str());
    return CYM_ERROR_FOUND;
  }
  m_members[name] = value;
  return CYM_OK;
}

// Links the base without copying anything, so lookups see its current content. The chain must stay
// free of cycles, or a lookup that finds nothing would never end.
int CClassObject::Merge(CClassObject* base) {
  m_base = base;
  return CYM_OK;
}

// Ignores access and takes the name as it stands, with no scope prefix removed. A null out turns
// it into a test for existence, and a name stored with a null value counts as found.
int CClassObject::GetInternelDataType(const CYMString& name, CDataTypeBase** out) {
  if (out) *out = nullptr;
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_members.find(name);
    if (it == level->m_members.end()) continue;
    if (out) *out = it->second;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

int CClassObject::GetAccessClassDataType(const CYMString& name, CDataTypeBase** out) {
  if (out) *out = nullptr;
  const CYMString key = StripScope(name);
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_members.find(key);
    if (it == level->m_members.end() || !it->second) continue;
    // The first level with a value decides: a private "count" here makes the lookup fail even if a
    // base has a public "count". Members are asked for their own access, while functions and
    // handlers have it stored beside them.
    if (!Reachable(it->second->GetAccess())) return CYM_ERROR_FAILURE;
    if (out) *out = it->second;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

int CClassObject::GetClassDataType(const CYMString& name, CDataTypeBase** out) {
  if (out) *out = nullptr;
  const CYMString key = StripScope(name);
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_members.find(key);
    if (it == level->m_members.end()) continue;
    // Stricter than GetAccessClassDataType: only public passes, and a null value ends the search
    // instead of leading on to the base.
    if (!it->second || it->second->GetAccess() != CLASS_ACCESS_PUBLIC) return CYM_ERROR_FAILURE;
    if (out) *out = it->second;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

// Reports the access instead of judging it, so a private function is returned too. When nothing is
// found, access is left untouched.
CXmlFunction* CClassObject::FindFunction(const CYMString& name, uint8_t* access) {
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_functions.find(name);
    if (it == level->m_functions.end()) continue;
    if (access) *access = it->second.second;
    return it->second.first;
  }
  return nullptr;
}

// The view from inside the class: its own functions match whatever their access, while those of
// the bases go through GetAccessFunction and must be public or protected.
int CClassObject::GetInternelFunction(const CYMString& name, CXmlFunction** out) {
  if (out) *out = nullptr;
  auto own = m_functions.find(name);
  if (own != m_functions.end() && own->second.first) {
    if (out) *out = own->second.first;
    return CYM_OK;
  }
  return m_base ? m_base->GetAccessFunction(name, out) : CYM_ERROR_FAILURE;
}

int CClassObject::GetAccessFunction(const CYMString& name, CXmlFunction** out) {
  if (out) *out = nullptr;
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_functions.find(name);
    if (it == level->m_functions.end() || !it->second.first) continue;
    if (!Reachable(it->second.second)) return CYM_ERROR_FAILURE;
    if (out) *out = it->second.first;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

int CClassObject::GetClassFunction(const CYMString& name, CXmlFunction** out) {
  if (out) *out = nullptr;
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_functions.find(name);
    if (it == level->m_functions.end()) continue;
    // The nearest entry settles it, so a protected function here hides a public one of the same
    // name in a base.
    if (!it->second.first || it->second.second != CLASS_ACCESS_PUBLIC) return CYM_ERROR_FAILURE;
    if (out) *out = it->second.first;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

// Looks at this level only and ignores access; LookupAccessEventHandler is the one that goes on to
// the bases.
int CClassObject::LookupEventHandler(const CYMString& name, CXmlElement** out) {
  if (out) *out = nullptr;
  auto it = m_handlers.find(name);
  if (it == m_handlers.end() || !it->second.first) return CYM_ERROR_FAILURE;
  if (out) *out = it->second.first;
  return CYM_OK;
}

int CClassObject::LookupAccessEventHandler(const CYMString& name, CXmlElement** out) {
  if (out) *out = nullptr;
  for (CClassObject* level = this; level; level = level->m_base) {
    auto it = level->m_handlers.find(name);
    if (it == level->m_handlers.end() || !it->second.first) continue;
    if (!Reachable(it->second.second)) return CYM_ERROR_FAILURE;
    if (out) *out = it->second.first;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

void CClassObject::ClearLevel() {
  IValueEngine* engine = GetEngine();
  for (auto& member : m_members) {
    if (!member.second) continue;
    // Members go back through the engine when there is one; plain delete serves an object without
    // an engine.
    if (engine) {
      engine->DestroyDataType(member.second);
    } else {
      delete member.second;
    }
  }
  m_members.clear();
  // Only the entries go, since the functions are owned by the element tree.
  m_functions.clear();
  // The handlers are this instance's own clones.
  for (auto& handler : m_handlers) delete handler.second.first;
  m_handlers.clear();
}

void CClassObject::ClearData() {
  for (CClassObject* level = this; level;) {
    // The link is read first because it is cut two lines below. The base objects stay alive here;
    // only their content is released.
    CClassObject* next = level->m_base;
    level->ClearLevel();
    level->m_base = nullptr;
    level = next;
  }
  CDataTypeBase::ClearData();
}

JSObject* CClassObject::GetJSObject(JSContext* cx) { return CreateClassJSObject(cx, this); }

void CClassObject::Clear() {
  std::vector<CClassObject*> bases;
  // The bases are noted before ClearData cuts the links, as they could not be reached afterwards.
  // When DestroyGC runs, each base is already empty and has no base of its own, so no level is
  // torn down through another.
  for (CClassObject* level = m_base; level; level = level->m_base) bases.push_back(level);
  ClearData();
  for (CClassObject* base : bases) base->DestroyGC();
  m_className.clear();
  CDataTypeBase::Clear();
}

}  // namespace markvm
