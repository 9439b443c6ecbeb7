/*
 * Keeps named values in the order they were added. Entries sit in a doubly linked list that gives
 * the order and in m_index, which finds them by name; Insert and Erase change the two together.
 * The object owns its values: those it makes itself come from the engine through Make, and
 * replaced or removed ones are destroyed. Copies clone every value, from another params value or
 * from the params inside a variable. Entry names can also serve as URL patterns, which Match tests
 * against a URL.
 */
#include "markvm/DataTypeParams.h"

#include <json/json.h>

#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/TextUtil.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "moxbase/YMStdout.h"

namespace markvm {

CDataTypeParams::CDataTypeParams(IValueEngine* engine) : CDataTypeBase(engine, OBJ_PARAMS, "params") {
  // Every params value starts with the same attributes: one block serves them.
  static const DeclarationPtr* const s_stringValues = [] {
    // The block is not freed, so it is still there for params values that are destroyed while the
    // program shuts down.
    auto* made = new DeclarationPtr(std::make_shared<CDeclaration>());
    (*made)->valueType = "string";
    return made;
  }();
  ShareDeclaration(*s_stringValues);
}

CDataTypeParams::~CDataTypeParams() { ResetParam(); }

CParamEntry* CDataTypeParams::Find(const CYMString& name) const {
  auto it = m_index.find(name);
  return it == m_index.end() ? nullptr : it->second;
}

// The name must not be present yet: a second insert would redirect the index while the first entry
// stayed in the list. The entry starts without a value, and the caller sets it.
CParamEntry* CDataTypeParams::Insert(const CYMString& name) {
  CParamEntry* entry = new CParamEntry(name);
  entry->m_prev = m_last;
  if (m_last) {
    m_last->m_next = entry;
  } else {
    m_first = entry;
  }
  m_last = entry;
  m_index[name] = entry;
  return entry;
}

void CDataTypeParams::Erase(CParamEntry* entry) {
  if (entry->m_prev) {
    entry->m_prev->m_next = entry->m_next;
  } else {
    m_first = entry->m_next;
  }
  if (entry->m_next) {
    entry->m_next->m_prev = entry->m_prev;
  } else {
    m_last = entry->m_prev;
  }
  // The index entry goes first, because the name used as key is deleted with the entry.
  m_index.erase(entry->m_name);
  CDataTypeBase* value = entry->m_value;
  delete entry;
  // The value is destroyed last, when list and index no longer know the entry, so anything its
  // destruction sets off finds them in order.
  if (value) value->DestroyGC();
}

CDataTypeBase* CDataTypeParams::Make(OBJType type) {
  IValueEngine* engine = GetEngine();
  CValueObject* made = engine ? engine->CreateDataType(type) : nullptr;
  if (!made) return nullptr;
  auto* value = dynamic_cast<CDataTypeBase*>(made);
  // An object that is not a data type would have no owner, so it is destroyed here. A value that
  // is returned belongs to the caller until it is stored.
  if (!value) made->DestroyGC();
  return value;
}

int CDataTypeParams::AddParam(const CYMString& name, CDataTypeBase* value) {
  if (CParamEntry* old = Find(name)) {
    // Takes ownership of the value. Without this test, adding the stored value again would destroy
    // it in Erase and then store the dead pointer.
    if (old->m_value == value) return CYM_OK;  // already stored there
    Erase(old);
  }
  // A replaced name moves to the end of the order: with a, b, c stored, adding a again gives b, c,
  // a.
  Insert(name)->m_value = value;
  return CYM_OK;
}

int CDataTypeParams::RemoveParam(const CYMString& name) {
  CParamEntry* entry = Find(name);
  if (!entry) return CYM_ERROR_FAILURE;
  Erase(entry);
  return CYM_OK;
}

int CDataTypeParams::remove(const CYMString& name) {
  CParamEntry* entry = Find(name);
  if (!entry) return CYM_ERROR_FAILURE;
  // Unlike RemoveParam, an entry that has no value is left in place, and the call still succeeds.
  if (entry->m_value) Erase(entry);
  return CYM_OK;
}

int CDataTypeParams::FindParam(const CYMString& name, CDataTypeBase*& out) {
  CParamEntry* entry = Find(name);
  if (!entry) return CYM_ERROR_FAILURE;
  // The value stays owned by this object and may be null even with CYM_OK. When the name is
  // missing, out is not written, so callers should set it beforehand.
  out = entry->m_value;
  return CYM_OK;
}

int CDataTypeParams::ResetParam() {
  while (m_first) Erase(m_first);
  return CYM_OK;
}

CDataTypeBase* CDataTypeParams::getvalue(const CYMString& name) {
  CParamEntry* entry = Find(name);
  return entry ? entry->m_value : nullptr;
}

// Finds the nested params of this name or creates them. An entry of another kind, or a failed
// creation, still gives CYM_OK with out null, so callers must test out and not the result. The
// nested object remains owned here.
int CDataTypeParams::GetParams(const CYMString& name, IParams*& out) {
  out = nullptr;
  if (CParamEntry* entry = Find(name)) {
    auto* params = dynamic_cast<CDataTypeParams*>(entry->m_value);
    if (params && params->GetObjType() == OBJ_PARAMS) {
      params->set_name(name);
      out = params;
    }
    return CYM_OK;
  }
  auto* params = dynamic_cast<CDataTypeParams*>(Make(OBJ_PARAMS));
  if (params) {
    params->set_name(name);
    Insert(name)->m_value = params;
    out = params;
  }
  return CYM_OK;
}

CYMString CDataTypeParams::getValue(const CYMString& name) {
  auto* text = dynamic_cast<CDataTypeString*>(getvalue(name));
  // The type test goes beyond the cast and shuts out kinds derived from the string class. A
  // missing name, another kind and an empty text all give the same empty answer.
  return text && text->GetObjType() == OBJ_STRING ? text->get_datastring() : CYMString();
}

CYMString CDataTypeParams::getNameAt(int index) {
  if (index < 0) return CYMString();
  CParamEntry* entry = m_first;
  // Walks the list from the front, so reading all names by index costs quadratic time; begin and
  // GetNext do it in one pass. An index past the last entry gives an empty name.
  for (int i = 0; entry && i < index; ++i) entry = entry->m_next;
  return entry ? entry->m_name : CYMString();
}

void CDataTypeParams::Dump(std::ostream&) {}

void CDataTypeParams::setValue(const CYMString& name, const CYMString& text) {
  if (CParamEntry* entry = Find(name)) {
    auto* value = dynamic_cast<CDataTypeString*>(entry->m_value);
    // An existing entry keeps its kind: if it is not a string, the text is dropped without notice.
    if (value && value->GetObjType() == OBJ_STRING) {
      value->set_name(name);
      value->set_data(text);
    }
    return;
  }
  auto* value = dynamic_cast<CDataTypeString*>(Make(OBJ_STRING));
  if (!value) return;
  value->set_name(name);
  value->set_data(text);
  // The entry is inserted only once the value exists, so a failed creation leaves no empty entry
  // behind.
  Insert(name)->m_value = value;
}

void CDataTypeParams::setValue(const CYMString& name, long number) {
  if (CParamEntry* entry = Find(name)) {
    auto* value = dynamic_cast<CDataTypeLong*>(entry->m_value);
    if (value && value->GetObjType() == OBJ_LONG) value->set_data(static_cast<unsigned int>(number));
    return;
  }
  auto* value = dynamic_cast<CDataTypeLong*>(Make(OBJ_LONG));
  if (!value) return;
  value->set_data(static_cast<unsigned int>(number));
  Insert(name)->m_value = value;
}

void CDataTypeParams::setValue(const CYMString& name, CDataTypeBase* value) {
  if (!value) return;
  CParamEntry* entry = Find(name);
  // Reusing the entry keeps its place in the order, whereas AddParam moves a replaced name to the
  // end.
  if (!entry) entry = Insert(name);
  CDataTypeBase* old = entry->m_value;
  entry->m_value = value;
  // The new value is already in place when the old one is destroyed. Ownership passes to this
  // object, and storing the same value twice must not destroy it.
  if (old && old != value) old->DestroyGC();
}

void CDataTypeParams::setValue(const CYMString& name, IParams& other) {
  auto* source = dynamic_cast<CDataTypeParams*>(&other);
  if (!source) return;
  CDataTypeParams* target = nullptr;
  if (CParamEntry* entry = Find(name)) {
    target = dynamic_cast<CDataTypeParams*>(entry->m_value);
    if (!target || target->GetObjType() != OBJ_PARAMS) return;
  } else {
    target = dynamic_cast<CDataTypeParams*>(Make(OBJ_PARAMS));
    if (!target) return;
    Insert(name)->m_value = target;
  }
  target->set_name(name);
  // The entries are cloned, so the caller keeps its own object. If the source is the very params
  // stored under this name, AssignData sees that and leaves it alone.
  target->AssignData(source);
}

void CDataTypeParams::Clear() {
  ResetParam();
  CDataTypeBase::Clear();
}

void CDataTypeParams::Assign(CDataTypeParams* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  AssignData(other);
}

CValueObject* CDataTypeParams::CloneValueObject() {
  auto* clone = dynamic_cast<CDataTypeParams*>(Make(OBJ_PARAMS));
  if (clone) clone->Assign(this);
  return clone;
}

int CDataTypeParams::CopyEntries(CDataTypeParams& source) {
  for (CParamEntry* entry = source.m_first; entry; entry = entry->m_next) {
    // Stops at the first entry that has no value or cannot be cloned; the entries copied before it
    // stay. The source must be another object, because AddParam would erase the entry this loop
    // stands on. AssignData makes sure of that.
    if (!entry->m_value) return CYM_ERROR_FAILURE;
    auto* copy = dynamic_cast<CDataTypeBase*>(entry->m_value->CloneValueObject());
    if (!copy) return CYM_ERROR_FAILURE;
    AddParam(entry->m_name, copy);
  }
  return CYM_OK;
}

int CDataTypeParams::AssignData(CValueObject* other) {
  if (!other) return CYM_ERROR_FAILURE;
  if (other == this) return CYM_OK;
  switch (other->GetObjType()) {
    case OBJ_NULL:
      return CYM_OK;
    case OBJ_PARAMS: {
      auto* source = dynamic_cast<CDataTypeParams*>(other);
      if (!source) return CYM_ERROR_FAILURE;
      ResetParam();
      set_valuetype(source->get_valuetype());
      return CopyEntries(*source);
    }
    case OBJ_VARIABLE: {
      auto* variable = dynamic_cast<CDataTypeVariable*>(other);
      if (!variable) return CYM_ERROR_FAILURE;
      CDataTypeParams& source = variable->GetOwnParams();
      // The variable's own params may be this very object. Without the test, ResetParam would
      // empty the source before it is copied.
      if (&source == this) return CYM_OK;
      ResetParam();
      return CopyEntries(source);
    }
    default:
      CYM_TRACE(0, " param assign type error, right type:" << static_cast<int>(GetObjType())
                                                            << ",left type:" << static_cast<int>(other->GetObjType()));
      return CYM_ERROR_FAILURE;
  }
}

namespace {

bool SameEntries(CDataTypeParams& mine, CDataTypeParams& theirs) {
  // With equal counts and unique names, finding each of my names on the other side is enough to
  // match both ways. The order of the entries does not matter.
  if (mine.getCount() != theirs.getCount()) return false;
  for (CParamEntry* entry = mine.begin(); entry; entry = entry->GetNext()) {
    CDataTypeBase* value = nullptr;
    // A null value on the other side makes the two unequal, even when mine is null as well.
    if (theirs.FindParam(entry->GetName(), value) != CYM_OK || !value) return false;
    if (!value->IsEqual(entry->GetValue())) return false;
  }
  return true;
}

}  // namespace

bool CDataTypeParams::IsEqual(CValueObject* other) {
  if (!other) return false;
  if (other->GetObjType() == OBJ_PARAMS) {
    auto* params = dynamic_cast<CDataTypeParams*>(other);
    return params && SameEntries(*this, *params);
  }
  if (other->GetObjType() == OBJ_VARIABLE) {
    auto* variable = dynamic_cast<CDataTypeVariable*>(other);
    return variable && SameEntries(*this, variable->GetOwnParams());
  }
  return false;
}

CYMString CDataTypeParams::ToJson() {
  Json::Value root;
  for (CParamEntry* entry = m_first; entry; entry = entry->m_next) {
    // Every value goes out as text, so a number 5 becomes "5", and an entry without a value
    // becomes an empty string. With no entries the root stays a JSON null, not an empty object.
    root[entry->m_name] = entry->m_value ? std::string(entry->m_value->ToString()) : std::string();
  }
  return root.toStyledString();
}

int CDataTypeParams::ToXmlParam(XMLParams& out) {
  for (CParamEntry* entry = m_first; entry; entry = entry->m_next) {
    // Entries without a value are left out, while ToJson writes them as empty text.
    if (entry->m_value) out.AddParam(entry->m_name, entry->m_value->ToString());
  }
  return CYM_OK;
}

CDataTypeBase* CDataTypeParams::MatchEntry(const CYMString& url, std::vector<CYMString>& wildcards,
                                           std::vector<std::pair<CYMString, CYMString>>& query) {
  std::vector<CYMString> patterns;
  std::vector<CParamEntry*> entries;
  for (CParamEntry* entry = m_first; entry; entry = entry->m_next) {
    // The two vectors grow in step, so the index MatchUrlPattern chooses among the patterns also
    // picks the entry. A negative index means no pattern fits.
    patterns.push_back(entry->m_name);
    entries.push_back(entry);
  }
  const int64_t chosen = MatchUrlPattern(url, patterns, wildcards, query);
  return chosen < 0 ? nullptr : entries[static_cast<size_t>(chosen)]->m_value;
}

CDataTypeBase* CDataTypeParams::Match(const CYMString& url, CDataTypeVector* parameters, CDataTypeHashMap* query) {
  if (!parameters || !query) return nullptr;
  std::vector<CYMString> wildcards;
  std::vector<std::pair<CYMString, CYMString>> pairs;
  CDataTypeBase* found = MatchEntry(url, wildcards, pairs);
  // The caller's containers are filled only after a match, so a miss leaves them as they were. A
  // matching entry without a value counts as a miss as well.
  if (!found) return nullptr;
  parameters->GetDataFromVector(wildcards);
  for (const auto& pair : pairs) query->InsertContainer(pair.first, pair.second);
  return found;
}

void CDataTypeParams::Dump2() {
  CYMString text;
  // Lists the names in order, without their values, and gathers them so that they go out in a
  // single write.
  for (CParamEntry* entry = m_first; entry; entry = entry->m_next) text += "param name=" + entry->m_name + "\n";
  moxbase::CYMStdoutWrite(text.data(), text.size());
}

}  // namespace markvm
