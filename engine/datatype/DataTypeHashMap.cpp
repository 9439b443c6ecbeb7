// The container base, the pair and the hash map with its URL matcher.
#include "markvm/DataTypeContainer.h"

#include "jsengine/JSContainerClasses.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/TextUtil.h"

namespace markvm {

// Turns a type name into a new value that the caller owns, or null for an empty or unknown name.
// The engine may also make objects that are not data types; such an object is destroyed here,
// because the caller would get no pointer to release it by.
CDataTypeBase* CreateDataTypeOfName(IValueEngine* engine, const CYMString& typeName) {
  if (!engine || typeName.empty()) return nullptr;
  const OBJType type = CValueObject::GetTypeByName(typeName);
  if (type == OBJ_MAX || type == OBJ_ERRORTYPE) return nullptr;
  CValueObject* made = engine->CreateDataType(type);
  if (!made) return nullptr;
  CDataTypeBase* value = made->IsDataType() ? dynamic_cast<CDataTypeBase*>(made) : nullptr;
  if (!value) made->DestroyGC();
  return value;
}

// Returns an independent copy that the caller owns. A copy that turns out not to be a data type is
// destroyed instead of being leaked.
CDataTypeBase* CloneData(CDataTypeBase* value) {
  if (!value) return nullptr;
  CValueObject* copy = value->CloneValueObject();
  if (!copy) return nullptr;
  CDataTypeBase* data = copy->IsDataType() ? dynamic_cast<CDataTypeBase*>(copy) : nullptr;
  if (!data) copy->DestroyGC();
  return data;
}

// ------------------------------------------------------------ the base

CDataTypeBase* CDataTypeContainer::MakeByName(const CYMString& typeName) {
  return CreateDataTypeOfName(GetEngine(), typeName);
}

// The defaults for operations a kind does not have set their output pointer to null before they
// refuse, so a caller that reuses a variable does not go on with an older item.
int CDataTypeContainer::GetNextItem(CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::GetFirstItem(CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::HasNextItem(bool&) { return CYM_OK; }
// The operations that take values own what they are offered, also when the
// kind does not have them.
int CDataTypeContainer::InsertContainer(CDataTypeBase* value) {
  Release(value);
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::InsertContainer(CDataTypeBase* key, CDataTypeBase* value) {
  Release(key);
  Release(value);
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::LookupContainer(CDataTypeBase*, CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::RemoveContainer(CDataTypeBase*) { return CYM_ERROR_NOT_SUPPORTED; }
CDataTypeIterator* CDataTypeContainer::GetStartIterator(CXmlContext*) { return nullptr; }
CDataTypeIterator* CDataTypeContainer::GetEndIterator(CXmlContext*) { return nullptr; }
int CDataTypeContainer::Front(CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::Back(CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::Push(CDataTypeBase* value) {
  Release(value);
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::Pop() { return CYM_ERROR_NOT_SUPPORTED; }
int CDataTypeContainer::PopFront(CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::PushBack(CDataTypeBase* value) {
  Release(value);
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::GetIndexOf(int64_t, CDataTypeBase*& out) {
  out = nullptr;
  return CYM_ERROR_NOT_SUPPORTED;
}
int CDataTypeContainer::SetIndexOf(int64_t, CDataTypeBase*) { return CYM_ERROR_NOT_SUPPORTED; }
int CDataTypeContainer::Erase(CDataTypeIterator*) { return CYM_ERROR_NOT_SUPPORTED; }

// ------------------------------------------------------------ the pair

int CDataTypePair::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                        const CYMString& keyType, const CYMString& valueType, const CYMString&) {
  if (name.empty() || keyType.empty() || valueType.empty()) return CYM_ERROR_FAILURE;
  set_name(name);
  set_keytype(keyType);
  set_valuetype(valueType);
  CDataTypeBase* first = CreateDataTypeOfName(GetEngine(), keyType);
  // The second value is made only once the first exists, so a failure leaves at most the first to
  // give back.
  CDataTypeBase* second = first ? CreateDataTypeOfName(GetEngine(), valueType) : nullptr;
  if (!first || !second) {
    if (first) first->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  // The old members are released only after both new ones exist, so a type name that cannot be
  // created leaves the pair with the values it had.
  if (m_first) m_first->DestroyGC();
  if (m_second) m_second->DestroyGC();
  m_first = first;
  m_second = second;
  if (!value.empty()) set_value(value);
  if (context && !value.empty() && context->Evaluate(value, this) != CYM_OK) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

// Takes ownership of the values it stores; null means that this member stays as it is. Both types
// are checked before anything is replaced, so on failure the pair is unchanged and the caller
// still owns both values. Passing the member already held is harmless, as it is neither destroyed
// nor stored again.
int CDataTypePair::set_datapair(CDataTypeBase* first, CDataTypeBase* second) {
  if (first && first->GetTypeName() != get_keytype()) return CYM_ERROR_FAILURE;
  if (second && second->GetTypeName() != get_valuetype()) return CYM_ERROR_FAILURE;
  if (first && first != m_first) {
    if (m_first) m_first->DestroyGC();
    m_first = first;
  }
  if (second && second != m_second) {
    if (m_second) m_second->DestroyGC();
    m_second = second;
  }
  return CYM_OK;
}

void CDataTypePair::Clear() {
  // The members are detached before they are destroyed, so the pair does not point at dying values
  // while their release runs.
  CDataTypeBase* first = m_first;
  CDataTypeBase* second = m_second;
  m_first = m_second = nullptr;
  m_mapEntry = false;
  if (first) first->DestroyGC();
  if (second) second->DestroyGC();
  CDataTypeBase::Clear();
}

// Resets the contents of the two values but keeps the objects and their types, unlike Clear, which
// gives them up together with the declaration.
void CDataTypePair::ClearData() {
  if (m_first) m_first->ClearData();
  if (m_second) m_second->ClearData();
}

void CDataTypePair::Assign(CDataTypePair* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  // Both clones are made before the old members go, because the other pair may itself be held
  // inside one of them.
  CDataTypeBase* first = CloneData(other->m_first);
  CDataTypeBase* second = CloneData(other->m_second);
  if (m_first) m_first->DestroyGC();
  if (m_second) m_second->DestroyGC();
  m_first = first;
  m_second = second;
}

CValueObject* CDataTypePair::CloneValueObject() { return CloneSameKind(this); }

int CDataTypePair::AssignData(CValueObject* value) {
  if (!m_first || !m_second) return CYM_OK;
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  CDataTypePair* other = AsKind<CDataTypePair>(value, OBJ_PAIR);
  if (!other || other->get_keytype() != get_keytype() || other->get_valuetype() != get_valuetype() ||
      !other->m_first || !other->m_second) {
    return CYM_ERROR_FAILURE;
  }
  if (other == this) return CYM_OK;
  if (m_first->AssignData(other->m_first) != CYM_OK) return CYM_ERROR_FAILURE;
  if (m_second->AssignData(other->m_second) != CYM_OK) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

// Pairs are equal when their declared type names match and both members compare equal. A pair that
// lacks a member is equal to nothing, not even to itself.
bool CDataTypePair::IsEqual(CValueObject* value) {
  CDataTypePair* other = AsKind<CDataTypePair>(value, OBJ_PAIR);
  if (!other || other->get_keytype() != get_keytype() || other->get_valuetype() != get_valuetype()) return false;
  if (!m_first || !m_second || !other->m_first || !other->m_second) return false;
  return m_first->IsEqual(other->m_first) && m_second->IsEqual(other->m_second);
}

JSObject* CDataTypePair::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

// ------------------------------------------------------------ the hash map

CDataTypeHashMap::CDataTypeHashMap(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_HASHMAP, "hashmap") {
  m_entries.max_load_factor(1.0f);
  m_cursor = m_entries.end();
}

// The table holds plain pointers and would not release the pairs by itself.
CDataTypeHashMap::~CDataTypeHashMap() { ClearData(); }

// Caches one declaration for the map's entries, so 1000 entries of the same types share a single
// object instead of holding 1000. When other types are asked for, a new declaration is made and
// the cached one is not edited, since pairs added earlier may still share it.
const CDataTypeBase::DeclarationPtr& CDataTypeHashMap::EntryTypes(const CYMString& keyType,
                                                                  const CYMString& valueType) {
  if (!m_entryTypes || m_entryTypes->keyType != keyType || m_entryTypes->valueType != valueType) {
    m_entryTypes = std::make_shared<CDeclaration>();
    m_entryTypes->keyType = keyType;
    m_entryTypes->valueType = valueType;
  }
  return m_entryTypes;
}

// Owns the key and the value from the call on: they end up in a new pair in the table or are
// released on failure. The table's key is the same object as the pair's first member, so the pair
// must live as long as its slot.
int CDataTypeHashMap::AddEntry(CDataTypeBase* key, CDataTypeBase* value, const CYMString& keyType,
                               const CYMString& valueType) {
  // The key's slot is taken first, so that the key is hashed and looked up once.
  auto added = m_entries.emplace(key, nullptr);
  // The key is already present: the stored entry stays untouched and the offered key and value are
  // given up.
  if (!added.second) {
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  CValueObject* made = value && GetEngine() ? GetEngine()->CreateDataType(OBJ_PAIR) : nullptr;
  CDataTypePair* pair = made ? dynamic_cast<CDataTypePair*>(made) : nullptr;
  if (!pair) {
    // The half-made slot goes first, while the key it points to is still alive.
    m_entries.erase(added.first);
    Release(made);
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  pair->TakePair(key, value);
  pair->ShareDeclaration(EntryTypes(keyType, valueType));
  pair->SetMapEntry(true);
  added.first->second = pair;
  // An insertion can rehash the table, which invalidates its iterators, so the cursor is set anew.
  // A walk with GetNextItem that was under way therefore starts over.
  m_cursor = m_entries.begin();
  return CYM_OK;
}

int CDataTypeHashMap::InsertContainer(CDataTypeBase* key, CDataTypeBase* value) {
  if (!key || !value || key == value || !Fits(value, get_valuetype()) || !Fits(key, get_keytype())) {
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  return AddEntry(key, value, get_keytype(), get_valuetype());
}

// Inserts a new entry or replaces the value of an existing one. As with InsertContainer, the
// caller gives up the key and the value whether the call succeeds or not.
int CDataTypeHashMap::UpdateContainer(CDataTypeBase* key, CDataTypeBase* value) {
  if (!key || !value || key == value || !Fits(value, get_valuetype()) || !Fits(key, get_keytype())) {
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return AddEntry(key, value, get_keytype(), get_valuetype());
  // The entry's pair carries the map's types; set_datapair releases the
  // value it held.
  if (!it->second || it->second->set_datapair(nullptr, value) != CYM_OK) {
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  // The slot keeps the key it was made with, so the equal key offered here is no longer needed. No
  // slot was added or moved, and m_cursor stays valid.
  Release(key);
  return CYM_OK;
}

// Adds a text entry whose types are string and string, without looking at the types the map
// declares. A key that is already present fails before the value is created, and the first value
// stays: adding a=1 and then a=2 leaves a=1.
int CDataTypeHashMap::InsertContainer(const CYMString& key, const CYMString& value) {
  static const CYMString kString("string");
  CDataTypeBase* keyValue = CreateDataTypeOfName(GetEngine(), kString);
  if (!keyValue) return CYM_ERROR_FAILURE;
  static_cast<CDataTypeString*>(keyValue)->set_data(key);
  if (m_entries.count(keyValue)) {
    keyValue->DestroyGC();
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* text = CreateDataTypeOfName(GetEngine(), kString);
  if (text) static_cast<CDataTypeString*>(text)->set_data(value);
  // A text that could not be created is passed on as null; AddEntry then takes the slot back and
  // releases the key.
  return AddEntry(keyValue, text, kString, kString);
}

// Tells a key that is simply absent (CYM_ERROR_NAME_NOT_FOUND) from a call that cannot be
// answered: a null key, a key of another type or an entry without a value. The value handed out
// still belongs to the map and must not be released by the caller.
int CDataTypeHashMap::LookupContainer(CDataTypeBase* key, CDataTypeBase*& out) {
  out = nullptr;
  if (!key) return CYM_ERROR_FAILURE;
  if (key->GetTypeName() != get_keytype()) {
    CYM_TRACE(0, "lookup container key mismatch, container keytype=" << get_keytype()
                                                                       << ",but input keytype=" << key->GetTypeName());
    return CYM_ERROR_FAILURE;
  }
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return CYM_ERROR_NAME_NOT_FOUND;
  CDataTypeBase* second = nullptr;
  if (it->second) it->second->GetPairSecond(second);
  if (!second) {
    CYM_TRACE(0, "lookup container second pair is null");
    return CYM_ERROR_FAILURE;
  }
  out = second;
  return CYM_OK;
}

bool CDataTypeHashMap::IsHaveValue(CDataTypeBase* key) {
  return key && key->GetTypeName() == get_keytype() && m_entries.count(key) != 0;
}

// Hands out the stored pair itself, not a copy, so it is gone once the entry is removed.
int CDataTypeHashMap::GetPair(CDataTypeBase* key, CDataTypePair*& pair) {
  pair = nullptr;
  if (!key) return CYM_ERROR_FAILURE;
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return CYM_ERROR_FAILURE;
  pair = it->second;
  return CYM_OK;
}

// Removes one entry and returns the position after it. The pair and the cursor comparison are
// taken before the erase, which invalidates the iterator. The pair is released last, because it
// owns the key that the slot points to. The cursor moves only if it stood on this entry.
CDataTypeHashMap::EntryTable::iterator CDataTypeHashMap::EraseAt(EntryTable::iterator at) {
  CDataTypePair* pair = at->second;
  const bool cursorHere = m_cursor == at;
  auto next = m_entries.erase(at);
  if (cursorHere) m_cursor = next;
  Release(pair);
  return next;
}

int CDataTypeHashMap::RemoveContainer(CDataTypeBase* key) {
  if (!key) return CYM_OK;
  auto it = m_entries.find(key);
  // A key that is not there counts as removed, just like a null key.
  if (it == m_entries.end()) return CYM_OK;
  CDataTypePair* pair = it->second;
  // Wherever the cursor stood, it now points to the entry after the removed one, or to the end.
  m_cursor = m_entries.erase(it);
  Release(pair);
  return CYM_OK;
}

// Finds the slot of a given pair by looking up the pair's own key and then comparing the pair's
// address. The address matters because another map can hold an equal key: its entry is found here
// by key but rejected as a different pair.
CDataTypeHashMap::EntryTable::iterator CDataTypeHashMap::Find(CDataTypePair* pair) {
  CDataTypeBase* first = nullptr;
  if (!pair || pair->GetPairFirst(first) != CYM_OK || !first) return m_entries.end();
  auto it = m_entries.find(first);
  return it != m_entries.end() && it->second == pair ? it : m_entries.end();
}

int CDataTypeHashMap::Erase(CDataTypeIterator* iterator) {
  auto* it = AsKind<CDataTypeHashMapIterator>(iterator, OBJ_HASHMAP_ITERATOR);
  if (!it || !it->IsUsable()) return CYM_ERROR_FAILURE;
  if (it->AtEnd()) return CYM_OK;
  auto at = Find(it->Entry());
  if (at == m_entries.end()) return CYM_ERROR_FAILURE;  // an entry of another map
  auto next = EraseAt(at);
  // The iterator is moved to the following entry, so a loop that erases goes on from there without
  // advancing it. A null entry stands for the end.
  it->SetPosition(this, next == m_entries.end() ? nullptr : next->second);
  return CYM_OK;
}

int CDataTypeHashMap::GetFirstItem(CDataTypeBase*& out) {
  m_cursor = m_entries.begin();
  out = m_cursor == m_entries.end() ? nullptr : m_cursor->second;
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// Moves first and then reads, because the cursor stands on the item handed out last. With entries
// A and B, GetFirstItem gives A, this gives B, and the next call fails with the cursor at the end.
int CDataTypeHashMap::GetNextItem(CDataTypeBase*& out) {
  out = nullptr;
  if (m_cursor == m_entries.end()) return CYM_ERROR_FAILURE;
  ++m_cursor;
  if (m_cursor == m_entries.end()) return CYM_ERROR_FAILURE;
  out = m_cursor->second;
  return CYM_OK;
}

int CDataTypeHashMap::HasNextItem(bool& out) {
  out = m_cursor != m_entries.end();
  return CYM_OK;
}

// The iterator is given the pair it stands on and not a table iterator, so a rehash does not
// disturb its position. An empty map starts at null, which is also the end position.
CDataTypeIterator* CDataTypeHashMap::GetStartIterator(CXmlContext*) {
  CValueObject* made = GetEngine() ? GetEngine()->CreateDataType(OBJ_HASHMAP_ITERATOR) : nullptr;
  auto* it = made ? dynamic_cast<CDataTypeHashMapIterator*>(made) : nullptr;
  if (!it) {
    Release(made);
    return nullptr;
  }
  it->set_name(get_name());
  it->set_keytype(get_keytype());
  it->set_valuetype(get_valuetype());
  it->SetPosition(this, m_entries.empty() ? nullptr : m_entries.begin()->second);
  return it;
}

CDataTypeIterator* CDataTypeHashMap::GetEndIterator(CXmlContext* context) {
  CDataTypeIterator* it = GetStartIterator(context);
  if (it) static_cast<CDataTypeHashMapIterator*>(it)->SetPosition(this, nullptr);
  return it;
}

void CDataTypeHashMap::ClearData() {
  EntryTable entries;
  // The entries are moved to a local table, so the map is already empty and usable while the pairs
  // are released. The old cursor would now refer to the local table, so it is reset before the
  // loop.
  entries.swap(m_entries);
  m_entries.max_load_factor(1.0f);
  m_cursor = m_entries.end();
  for (auto& entry : entries) Release(entry.second);
}

void CDataTypeHashMap::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

// Adds deep copies of the other map's entries to this one, which keeps what it already has. An
// entry whose key cannot be copied or is already present is dropped.
void CDataTypeHashMap::CopyEntries(CDataTypeHashMap* other) {
  for (auto& entry : other->m_entries) {
    CDataTypePair* copy = dynamic_cast<CDataTypePair*>(CloneData(entry.second));
    CDataTypeBase* first = nullptr;
    if (copy) copy->GetPairFirst(first);
    if (!first || m_entries.count(first)) {
      Release(copy);
      continue;
    }
    copy->SetMapEntry(true);
    // The slot must use the copy's own key; the original key belongs to the other map and may be
    // destroyed before this entry.
    m_entries.emplace(first, copy);
  }
  m_cursor = m_entries.begin();
}

CValueObject* CDataTypeHashMap::CloneValueObject() {
  CDataTypeHashMap* clone = MakeSameKind(this);
  if (clone) clone->Assign(this);
  return clone;
}

void CDataTypeHashMap::Assign(CDataTypeHashMap* other) {
  if (!other || other == this) return;
  ClearData();
  CDataTypeBase::Assign(other);
  CopyEntries(other);
}

// Takes over the types and the entries but keeps this map's own name, whereas Assign shares the
// whole declaration.
int CDataTypeHashMap::AssignData(CValueObject* value) {
  CDataTypeHashMap* other = AsKind<CDataTypeHashMap>(value, OBJ_HASHMAP);
  if (!other) return CYM_ERROR_FAILURE;
  if (other == this) return CYM_OK;
  ClearData();
  set_keytype(other->get_keytype());
  set_valuetype(other->get_valuetype());
  CopyEntries(other);
  return CYM_OK;
}

CYMString CDataTypeHashMap::ToJson() {
  if (m_entries.empty()) return CYMString();
  CYMString text = "{";
  bool first = true;
  for (auto& entry : m_entries) {
    CDataTypeBase* key = nullptr;
    CDataTypeBase* value = nullptr;
    entry.second->get_datapair(key, value);
    if (!first) text += ",";
    first = false;
    // JSON allows only strings as member names, so keys of other types are quoted too: an integer
    // key 7 is written as "7".
    text += JsonQuote(key ? key->ToString() : CYMString());
    text += ":";
    CYMString json = value ? value->ToJson() : CYMString();
    // A value without JSON text, such as an empty nested map, is written as null to keep the
    // object well formed.
    text += json.empty() ? CYMString("null") : json;
  }
  text += "}";
  return text;
}

JSObject* CDataTypeHashMap::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

// The map's keys are URL patterns; a segment written in braces is a
// wildcard. Only patterns with as many segments as the path stay; at every
// position the patterns whose segment equals the path's win over the
// wildcards, and a pattern whose segment is neither drops out, so a literal
// segment behind a wildcard is compared as well. The first pattern left
// (in table order) is chosen: its wildcard segments go to `parameters`,
// the query's name=value parts to `query` (a name seen before keeps its
// first value).
CDataTypeBase* CDataTypeHashMap::Match(const CYMString& url, CDataTypeVector* parameters, CDataTypeHashMap* query) {
  if (!parameters || !query) return nullptr;
  std::vector<CYMString> segments;
  CYMString queryText;
  SplitUrl(url, segments, queryText);

  std::vector<CYMString> patterns;
  std::vector<CDataTypeBase*> values;
  for (auto& entry : m_entries) {
    CDataTypeBase* key = nullptr;
    CDataTypeBase* value = nullptr;
    entry.second->get_datapair(key, value);
    // A single key that is not a string makes the whole match fail, whatever the other patterns
    // are.
    if (!key || key->GetObjType() != OBJ_STRING) return nullptr;
    patterns.push_back(key->ToString());
    // A null value is added as well, since both lists must keep the same positions for the chosen
    // index to fit.
    values.push_back(value);
  }
  std::vector<CYMString> wildcards;
  const int64_t chosen = ChooseUrlPattern(segments, patterns, true, wildcards);
  if (chosen < 0) return nullptr;
  // The outputs are written only after a pattern was chosen, so a failed match leaves both as they
  // were.
  parameters->GetDataFromVector(wildcards);
  for (const auto& pair : QueryPairs(queryText)) query->InsertContainer(pair.first, pair.second);
  // The value still belongs to the map, and it can be null even though a pattern matched.
  return values[static_cast<size_t>(chosen)];
}

}  // namespace markvm
