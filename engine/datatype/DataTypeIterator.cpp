// The iterators of hash maps, lists, vectors and arrays.
#include <algorithm>
#include <iterator>

#include "jsengine/JSContainerClasses.h"
#include "markvm/DataTypeContainer.h"

namespace markvm {

// Logs the loss and answers false, so the IsUsable checks below can report it and fail in a single
// return. The position is left as it was, so a later use of the same iterator runs into the same
// check and is logged again.
bool CDataTypeIterator::Stale() const {
  CYM_TRACE(0, GetTypeName() << " " << get_name()
                             << " can no longer be used: the element it stood on or its container is gone");
  return false;
}

namespace {

// The address alone does not identify an element, because a later one may be created where a
// destroyed one used to be. The id tells those two apart.
bool SameMark(const CElementMark& a, const CElementMark& b) { return a.value == b.value && a.id == b.id; }

}  // namespace

// ------------------------------------------------------ hash-map iterator

bool CDataTypeHashMapIterator::IsUsable() {
  // The checks depend on their order. The end position has no element to verify, so it is usable
  // while the map exists. The liveness test has to come before Find, which is handed the entry.
  // Being alive is not enough here: the entry must also still be found in this map.
  CDataTypeHashMap* map = Map();
  if (!map) return Stale();
  if (AtEnd()) return true;
  if (!m_element.Live(GetEngine()) || map->Find(Entry()) == map->End()) return Stale();
  return true;
}

void CDataTypeHashMapIterator::IncreaseIterator() {
  if (!IsUsable() || AtEnd()) return;
  // No map iterator is kept between steps; the place is looked up again from the entry. IsUsable
  // has just shown that Find does not answer End here, so the increment is valid.
  CDataTypeHashMap* map = Map();
  auto at = map->Find(Entry());
  ++at;
  // A null element marks the end position. The test must precede the read of second, since End
  // holds no pair.
  m_element.Set(at == map->End() ? nullptr : at->second);
}

// Whatever the reason for a failure (map gone, end position, or a pair without a first half), out
// is null afterwards.
int CDataTypeHashMapIterator::GetIteratorFirst(CDataTypeBase*& out) {
  out = nullptr;
  if (!IsUsable() || AtEnd()) return CYM_ERROR_FAILURE;
  Entry()->GetPairFirst(out);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeHashMapIterator::GetIteratorSecond(CDataTypeBase*& out) {
  out = nullptr;
  if (!IsUsable() || AtEnd()) return CYM_ERROR_FAILURE;
  Entry()->GetPairSecond(out);
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

void CDataTypeHashMapIterator::Clear() {
  Forget();
  CDataTypeIterator::Clear();
}

// Compares marks only and asks for no liveness, so iterators whose map or entry is gone can still
// be compared.
bool CDataTypeHashMapIterator::IsEqual(CValueObject* value) {
  auto* other = AsKind<CDataTypeHashMapIterator>(value, OBJ_HASHMAP_ITERATOR);
  return other && SameMark(other->m_container, m_container) && SameMark(other->m_element, m_element);
}

// A null value as source succeeds and changes nothing. Otherwise the key and value types are taken
// over along with the position, so iterators of differently typed maps can be assigned, unlike
// list iterators.
int CDataTypeHashMapIterator::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* other = AsKind<CDataTypeHashMapIterator>(value, OBJ_HASHMAP_ITERATOR);
  if (!other) return CYM_ERROR_FAILURE;
  set_keytype(other->get_keytype());
  set_valuetype(other->get_valuetype());
  CopyPosition(*other);
  return CYM_OK;
}

CValueObject* CDataTypeHashMapIterator::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeHashMapIterator::Assign(CDataTypeHashMapIterator* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  CopyPosition(*other);
}

JSObject* CDataTypeHashMapIterator::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

// ---------------------------------------------------------- list iterator

// The end position keeps no node: it is the list's end whenever it is used.
void CDataTypeListIterator::SetPosition(CDataTypeList* list, CDataTypeList::Chain::iterator at) {
  m_container.Set(list);
  // The end is split off first because the code further down dereferences the position, which is
  // not allowed for end().
  if (!list || at == list->Elements().end()) {
    m_element = CElementMark();
    // From here on m_node refers to nothing, so the methods below test AtEnd before they touch it.
    m_node = CDataTypeList::Chain::iterator();
    return;
  }
  m_node = at;
  m_element.Set(*at);
}

// A list releases every element that leaves it, so an element that is
// still alive is still in its node.
bool CDataTypeListIterator::IsUsable() {
  if (!List()) return Stale();
  if (AtEnd()) return true;
  return m_element.Live(GetEngine()) ? true : Stale();
}

void CDataTypeListIterator::IncreaseIterator() {
  if (!IsUsable() || AtEnd()) return;
  // From the last node std::next gives end(), which SetPosition turns into the empty mark. In a
  // list of three, stepping from the third element therefore lands on the end position, and a
  // further step does nothing.
  SetPosition(List(), std::next(m_node));
}

void CDataTypeListIterator::DecreaseIterator() {
  if (!IsUsable()) return;
  CDataTypeList* list = List();
  CDataTypeList::Chain& chain = list->Elements();
  // At the end m_node refers to nothing, so the step back has to start from the chain itself. In
  // an empty list there is no last element and the iterator stays at the end.
  if (AtEnd()) {
    if (!chain.empty()) SetPosition(list, std::prev(chain.end()));
    return;
  }
  // On the first element the call leaves the position alone, since moving before begin() is
  // undefined.
  if (m_node != chain.begin()) SetPosition(list, std::prev(m_node));
}

int CDataTypeListIterator::GetIteratorValue(CDataTypeBase*& out) {
  out = nullptr;
  if (!IsUsable() || AtEnd()) return CYM_ERROR_FAILURE;
  out = *m_node;
  return CYM_OK;
}

void CDataTypeListIterator::Clear() {
  Forget();
  m_node = CDataTypeList::Chain::iterator();
  CDataTypeIterator::Clear();
}

// The nodes are left out of the comparison, as comparing iterators of different lists is
// undefined; the marks are enough. Two end positions of one list are equal because both carry the
// empty mark.
bool CDataTypeListIterator::IsEqual(CValueObject* value) {
  auto* other = AsKind<CDataTypeListIterator>(value, OBJ_LIST_ITERATOR);
  return other && SameMark(other->m_container, m_container) && SameMark(other->m_element, m_element);
}

int CDataTypeListIterator::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* other = AsKind<CDataTypeListIterator>(value, OBJ_LIST_ITERATOR);
  // The value types must match here, and a mismatch leaves this iterator untouched.
  if (!other || other->get_valuetype() != get_valuetype()) return CYM_ERROR_FAILURE;
  CopyPosition(*other);
  // The node has to travel with the mark. With only one of them copied, IsUsable would vouch for
  // one element while reading went to another.
  m_node = other->m_node;
  return CYM_OK;
}

CValueObject* CDataTypeListIterator::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeListIterator::Assign(CDataTypeListIterator* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  CopyPosition(*other);
  m_node = other->m_node;
}

JSObject* CDataTypeListIterator::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

// -------------------------------------------------------- vector iterator

int CDataTypeVectorIterator::Init(IXmlContext* context, const CYMString& name, const CYMString& value,
                                  const CYMString&, const CYMString& valueType, const CYMString&) {
  set_name(name);
  set_valuetype(valueType);
  set_value(value);
  // Without a value or a context the iterator is declared but has no position yet, which counts as
  // success. Otherwise the value is evaluated with this iterator as the target, and each result
  // other than CYM_OK becomes CYM_ERROR_FAILURE.
  if (value.empty() || !context) return CYM_OK;
  return context->Evaluate(value, this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// An index at or past the length is stored as given and gets the empty mark; AtEnd and IsEqual
// treat all such indexes as the end.
void CDataTypeVectorIterator::SetPosition(CDataTypeVector* vector, size_t index) {
  m_container.Set(vector);
  m_index = index;
  if (vector && index < vector->Elements().size()) {
    m_element.Set(vector->Elements()[index]);
  } else {
    m_element = CElementMark();
  }
}

bool CDataTypeVectorIterator::AtEnd() {
  CDataTypeVector* vector = Vector();
  return !vector || m_index >= vector->Elements().size();
}

// The slot must still hold the element the iterator stood on: an erase or
// a shrink before it moves other elements under the position.
bool CDataTypeVectorIterator::IsUsable() {
  CDataTypeVector* vector = Vector();
  if (!vector) return Stale();
  // The end is judged by the present length. If an iterator stands at index 3 of three elements
  // and a fourth is appended, index 3 is a real slot again, its element differs from the empty
  // mark, and the iterator is stale.
  if (m_index >= vector->Elements().size()) return true;
  CDataTypeBase* slot = vector->Elements()[m_index];
  // Comparing addresses first catches moved elements: at index 2 of a, b, c, d, erasing a puts d
  // in the slot where c was expected. The liveness test then catches a new element at the old
  // address. A null slot matches a null mark and stays usable.
  if (slot != m_element.value || (slot && !m_element.Live(GetEngine()))) return Stale();
  return true;
}

void CDataTypeVectorIterator::IncreaseIterator() {
  if (!IsUsable() || AtEnd()) return;
  SetPosition(Vector(), m_index + 1);
}

void CDataTypeVectorIterator::DecreaseIterator() {
  if (!IsUsable()) return;
  CDataTypeVector* vector = Vector();
  // The index may lie beyond a vector that has shrunk. With index 5 and length 3, the step starts
  // from 3 and lands on 2, the last element. At 0 the iterator stays put.
  const size_t at = std::min(m_index, vector->Elements().size());
  if (at > 0) SetPosition(vector, at - 1);
}

int CDataTypeVectorIterator::GetIteratorValue(CDataTypeBase*& out) {
  out = nullptr;
  if (!IsUsable() || AtEnd()) return CYM_ERROR_FAILURE;
  // A null slot is a valid position, so the call can answer CYM_OK with out still null.
  out = Vector()->Elements()[m_index];
  return CYM_OK;
}

void CDataTypeVectorIterator::Clear() {
  Forget();
  m_index = 0;
  CDataTypeIterator::Clear();
}

bool CDataTypeVectorIterator::IsEqual(CValueObject* value) {
  auto* other = AsKind<CDataTypeVectorIterator>(value, OBJ_VECTOR_ITERATOR);
  if (!other || !SameMark(other->m_container, m_container)) return false;
  // Every position from the length on is the end.
  CDataTypeVector* vector = Vector();
  // Capping both indexes makes 3 and 7 equal in a vector of three. With the vector gone, SIZE_MAX
  // leaves the indexes uncapped and they are compared as they are.
  const size_t length = vector ? vector->Elements().size() : SIZE_MAX;
  return std::min(m_index, length) == std::min(other->m_index, length);
}

int CDataTypeVectorIterator::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* other = AsKind<CDataTypeVectorIterator>(value, OBJ_VECTOR_ITERATOR);
  if (!other) return CYM_ERROR_FAILURE;
  set_valuetype(other->get_valuetype());
  CopyPosition(*other);
  // IsUsable checks the slot at m_index against the copied mark, so index and mark must come from
  // the same source.
  m_index = other->m_index;
  return CYM_OK;
}

CValueObject* CDataTypeVectorIterator::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeVectorIterator::Assign(CDataTypeVectorIterator* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  CopyPosition(*other);
  m_index = other->m_index;
}

JSObject* CDataTypeVectorIterator::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

// --------------------------------------------------------- array iterator

bool CDataTypeArrayIterator::IsUsable() {
  // An iterator that was not given an array fails silently; only one whose array has gone is
  // logged. No element is checked, so after a change to the array the index refers to whatever
  // stands there now.
  if (Array()) return true;
  return m_container.value ? Stale() : false;
}

bool CDataTypeArrayIterator::AtEnd() {
  CDataTypeArray* array = Array();
  // The index is signed, and a negative one counts as the end too.
  return !array || m_index < 0 || static_cast<uint64_t>(m_index) >= array->GetContainerSize();
}

int CDataTypeArrayIterator::GetIteratorValue(CDataTypeBase*& out) {
  out = nullptr;
  if (!IsUsable()) return CYM_ERROR_FAILURE;
  // There is no AtEnd test before this; an index out of range is passed on and GetIndexOf's answer
  // is returned.
  return Array()->GetIndexOf(m_index, out);
}

void CDataTypeArrayIterator::Clear() {
  Forget();
  m_index = 0;
  CDataTypeIterator::Clear();
}

// Only the index counts, not the array.
bool CDataTypeArrayIterator::IsEqual(CValueObject* value) {
  // Unlike vector iterators, indexes past the end are not folded together: in an array of three, 3
  // and 7 differ.
  auto* other = AsKind<CDataTypeArrayIterator>(value, OBJ_ARRAY_ITERATOR);
  return other && other->m_index == m_index;
}

int CDataTypeArrayIterator::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  auto* other = AsKind<CDataTypeArrayIterator>(value, OBJ_ARRAY_ITERATOR);
  if (!other) return CYM_ERROR_FAILURE;
  set_valuetype(other->get_valuetype());
  CopyPosition(*other);
  m_index = other->m_index;
  return CYM_OK;
}

CValueObject* CDataTypeArrayIterator::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeArrayIterator::Assign(CDataTypeArrayIterator* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  CopyPosition(*other);
  m_index = other->m_index;
}

JSObject* CDataTypeArrayIterator::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

}  // namespace markvm
