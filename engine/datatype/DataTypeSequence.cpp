// List, vector, array, stack and queue.
#include <algorithm>

#include "jsengine/JSContainerClasses.h"
#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/TextUtil.h"

namespace markvm {

namespace {

// "[" + the elements' JSON forms + "]"; an empty slot gives nothing.
template <class Range>
CYMString SequenceJson(const Range& elements) {
  CYMString text = "[";
  bool first = true;
  for (CDataTypeBase* element : elements) {
    if (!element) continue;
    // A flag decides on the comma, not the position, so skipped slots leave no stray separators:
    // 1, an empty slot and 2 give "[1,2]", and a leading empty slot gives no leading comma.
    if (!first) text += ",";
    first = false;
    text += element->ToJson();
  }
  text += "]";
  return text;
}

// A sequence's serialised form is its elements' forms in order.
template <class Range>
uint64_t SequenceLength(const Range& elements) {
  // No room is counted for the number of elements, since the serialised form does not carry it.
  uint64_t length = 0;
  for (CDataTypeBase* element : elements) {
    if (element) length += element->GetStreamLength();
  }
  return length;
}

// Neither a count nor a mark for an empty slot is written, so the reader cannot learn the shape of
// the sequence from the stream.
template <class Range>
int SequenceToNetwork(const Range& elements, CYMByteStreamNetwork& stream) {
  for (CDataTypeBase* element : elements) {
    if (element) element->StreamToNetwork(stream);
  }
  return CYM_OK;
}

// Fills the elements that are already there and creates none. The sequence must hold the same
// kinds in the same order as the writer's did, and an empty one consumes nothing.
template <class Range>
int SequenceFromNetwork(const Range& elements, CYMByteStreamNetwork& stream) {
  for (CDataTypeBase* element : elements) {
    if (element) element->StreamFromNetwork(stream);
  }
  return CYM_OK;
}

// Places the elements back to back: a string "abc" written at offset 10 takes seven bytes, so the
// next element starts at 17.
template <class Range>
int SequenceToBytes(const Range& elements, CValueObject* bytes, uint64_t offset) {
  for (CDataTypeBase* element : elements) {
    if (!element) continue;
    element->StreamToBytes(bytes, offset);
    offset += element->GetStreamLength();
  }
  return CYM_OK;
}

template <class Range>
int SequenceFromBytes(const Range& elements, CValueObject* bytes, uint64_t offset) {
  for (CDataTypeBase* element : elements) {
    if (!element) continue;
    element->StreamFromBytes(bytes, offset);
    // The length is asked for after the read, because reading can change it. A string that was
    // empty and has just received "abc" moves the offset by 7, not by 4.
    offset += element->GetStreamLength();
  }
  return CYM_OK;
}

// Empties the sequence by a swap before the first element is destroyed, so code that runs during
// the destruction finds the container already empty and not full of dying pointers.
template <class Sequence>
void ReleaseAll(Sequence& elements) {
  Sequence gone;
  gone.swap(elements);
  for (CDataTypeBase* element : gone) {
    if (element) element->DestroyGC();
  }
}

// The iterator of a container's own kind, or a new one from the engine.
template <class T>
T* NewIterator(CDataTypeBase* container, OBJType kind) {
  IValueEngine* engine = container->GetEngine();
  CValueObject* made = engine ? engine->CreateDataType(kind) : nullptr;
  T* it = made ? dynamic_cast<T*>(made) : nullptr;
  if (!it) {
    // An object of an unexpected class is destroyed here, since nobody else would hold it.
    if (made) made->DestroyGC();
    return nullptr;
  }
  // The iterator carries the container's name and value type; its position is set by the caller
  // afterwards.
  it->set_name(container->get_name());
  it->set_valuetype(container->get_valuetype());
  return it;
}

}  // namespace

// ---------------------------------------------------------------- list

CDataTypeList::~CDataTypeList() { ClearData(); }

// The list takes over the value whatever the outcome: a refused one is released here, so the
// caller must not use it after a failure.
int CDataTypeList::InsertContainer(CDataTypeBase* value) {
  if (!value || !Fits(value, get_valuetype())) {
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  m_elements.push_back(value);
  // Each insertion puts the cursor back on the first element, so a walk with GetNextItem that
  // inserts on the way starts over.
  m_cursor = m_elements.begin();
  return CYM_OK;
}

CDataTypeList::Chain::iterator CDataTypeList::EraseAt(Chain::iterator at) {
  CDataTypeBase* element = *at;
  // The comparison has to come before the erase, which invalidates the iterator. A cursor on the
  // erased node would dangle, so it moves on to the following one.
  const bool cursorHere = m_cursor == at;
  auto next = m_elements.erase(at);
  if (cursorHere) m_cursor = next;
  // The element is released only after it has been unlinked, so the list never points to a
  // released object.
  Release(element);
  return next;
}

int CDataTypeList::RemoveContainer(CDataTypeBase* value) {
  if (!value) return CYM_OK;
  // A value that is one of the elements is compared through a copy, which
  // outlives the removal of the element itself.
  CDataTypeBase* probe = value;
  if (std::find(m_elements.begin(), m_elements.end(), value) != m_elements.end()) probe = CloneData(value);
  if (!probe) return CYM_OK;
  for (auto it = m_elements.begin(); it != m_elements.end();) {
    // Every equal element goes, not just the first: removing 1 from 1, 2, 1 leaves 2.
    if (*it && (*it)->IsEqual(probe)) {
      it = EraseAt(it);
    } else {
      ++it;
    }
  }
  // Only the copy made above is destroyed. The list does not take over an argument that is not its
  // element, unlike InsertContainer.
  if (probe != value) probe->DestroyGC();
  return CYM_OK;
}

// The element handed out stays the property of the list. An empty list gives null and a failure.
int CDataTypeList::Front(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.front();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeList::Back(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.back();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// Starts the walk that GetNextItem continues. Both use the one cursor of the list, so two walks at
// a time disturb each other; separate iterators avoid that.
int CDataTypeList::GetFirstItem(CDataTypeBase*& out) {
  m_cursor = m_elements.begin();
  out = m_cursor == m_elements.end() ? nullptr : *m_cursor;
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeList::GetNextItem(CDataTypeBase*& out) {
  out = nullptr;
  if (m_cursor == m_elements.end()) return CYM_ERROR_FAILURE;
  // The cursor steps first and is read afterwards. With a and b, GetFirstItem gives a, the next
  // call gives b, and the one after it fails with the cursor at the end, where it stays.
  ++m_cursor;
  if (m_cursor == m_elements.end()) return CYM_ERROR_FAILURE;
  out = *m_cursor;
  return CYM_OK;
}

int CDataTypeList::HasNextItem(bool& out) {
  // Tells whether the cursor stands on an element, so it is still true on the last one and turns
  // false once GetNextItem has stepped past it.
  out = m_cursor != m_elements.end();
  return CYM_OK;
}

CDataTypeIterator* CDataTypeList::GetStartIterator(CXmlContext*) {
  auto* it = NewIterator<CDataTypeListIterator>(this, OBJ_LIST_ITERATOR);
  // In an empty list the first position is also the end position, so the start and end iterators
  // then agree.
  if (it) it->SetPosition(this, m_elements.begin());
  return it;
}

CDataTypeIterator* CDataTypeList::GetEndIterator(CXmlContext*) {
  auto* it = NewIterator<CDataTypeListIterator>(this, OBJ_LIST_ITERATOR);
  if (it) it->SetPosition(this, m_elements.end());
  return it;
}

int CDataTypeList::Erase(CDataTypeIterator* iterator) {
  auto* it = AsKind<CDataTypeListIterator>(iterator, OBJ_LIST_ITERATOR);
  // An iterator of another list is refused, because erasing a foreign node would damage both
  // lists.
  if (!it || !it->IsUsable() || it->List() != this) return CYM_ERROR_FAILURE;
  if (it->AtEnd()) return CYM_OK;
  // The iterator is moved to the element after the erased one, so a loop that erases must not
  // advance it again.
  it->SetPosition(this, EraseAt(it->Node()));
  return CYM_OK;
}

void CDataTypeList::ClearData() {
  m_cursor = m_elements.end();
  Chain gone;
  gone.swap(m_elements);
  // The cursor is set a second time because the standard does not say which list a past-the-end
  // iterator belongs to after a swap.
  m_cursor = m_elements.end();
  for (CDataTypeBase* element : gone) Release(element);
}

void CDataTypeList::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeList::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeList::Assign(CDataTypeList* other) {
  if (!other || other == this) return;
  ClearData();
  // The base attributes come first, since InsertContainer checks each copy against the value type
  // in force.
  CDataTypeBase::Assign(other);
  for (CDataTypeBase* element : other->m_elements) InsertContainer(CloneData(element));
  m_cursor = m_elements.begin();
}

int CDataTypeList::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  // The null value counts as a successful assignment that changes nothing, so the elements stay.
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  CDataTypeList* other = AsKind<CDataTypeList>(value, OBJ_LIST);
  if (!other) return CYM_ERROR_FAILURE;
  if (other == this) return CYM_OK;
  ClearData();
  // The value type comes along with the elements, as the copies must match the type that later
  // insertions are checked against. The copies go in directly, without InsertContainer's check.
  set_valuetype(other->get_valuetype());
  for (CDataTypeBase* element : other->m_elements) {
    CDataTypeBase* copy = CloneData(element);
    if (copy) m_elements.push_back(copy);
  }
  m_cursor = m_elements.begin();
  return CYM_OK;
}

CYMString CDataTypeList::ToJson() { return SequenceJson(m_elements); }
JSObject* CDataTypeList::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }
uint64_t CDataTypeList::GetStreamLength() { return SequenceLength(m_elements); }
int CDataTypeList::StreamToNetwork(CYMByteStreamNetwork& stream) { return SequenceToNetwork(m_elements, stream); }
int CDataTypeList::StreamFromNetwork(CYMByteStreamNetwork& stream) { return SequenceFromNetwork(m_elements, stream); }
int CDataTypeList::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceToBytes(m_elements, bytes, offset);
}
int CDataTypeList::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceFromBytes(m_elements, bytes, offset);
}

// -------------------------------------------------------------- vector

CDataTypeVector::~CDataTypeVector() { ClearData(); }

// Appends and takes over the value, also when it is refused and released. The walk cursor returns
// to the first slot.
int CDataTypeVector::InsertContainer(CDataTypeBase* value) {
  if (!value || !Fits(value, get_valuetype())) {
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  m_elements.push_back(value);
  m_cursor = 0;
  return CYM_OK;
}

// Overwrites an existing element and never adds one. In a vector of three, key 1 copies the value
// into the second element, while key 3 or -1 fails.
int CDataTypeVector::InsertContainer(CDataTypeBase* key, CDataTypeBase* value) {
  int rv = CYM_ERROR_FAILURE;
  // IsInteger is tested before the cast to CDataTypeInteger below, which does no check of its own.
  if (key && value && key != value && key->IsDataType() && key->IsInteger()) {
    const int64_t index = static_cast<CDataTypeInteger*>(key)->get_dataint64();
    CDataTypeBase* element = nullptr;
    if (GetIndexOf(index, element) == CYM_OK && element && element != value && element->AssignData(value) == CYM_OK) {
      rv = CYM_OK;
    }
  }
  // Key and value are both used up on success and on failure. The comparison in the next line
  // keeps one object passed as both from being released twice.
  Release(key);
  if (value != key) Release(value);
  return rv;
}

int CDataTypeVector::LookupContainer(CDataTypeBase* key, CDataTypeBase*& out) {
  out = nullptr;
  if (!key || !key->IsInteger()) return CYM_ERROR_FAILURE;
  // The element found still belongs to the vector; the key is only read and stays with the caller.
  return GetIndexOf(static_cast<CDataTypeInteger*>(key)->get_dataint64(), out);
}

int CDataTypeVector::Front(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.front();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeVector::Back(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.back();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// Takes the last element (not the first) and hands it to the caller.
int CDataTypeVector::PopFront(CDataTypeBase*& out) {
  out = nullptr;
  if (m_elements.empty()) return CYM_ERROR_FAILURE;
  out = m_elements.back();
  m_elements.pop_back();
  // The cursor may not lie beyond the end: with three elements and the cursor at 3, a removal
  // brings it to 2.
  m_cursor = std::min(m_cursor, m_elements.size());
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeVector::GetIndexOf(int64_t index, CDataTypeBase*& out) {
  out = nullptr;
  // The sign is tested first, so the conversion to unsigned only sees values it can represent.
  if (index < 0 || static_cast<uint64_t>(index) >= m_elements.size()) return CYM_ERROR_FAILURE;
  // A slot that Resize left empty gives CYM_OK with a null element, so callers have to test both
  // the result and the pointer.
  out = m_elements[static_cast<size_t>(index)];
  return CYM_OK;
}

int CDataTypeVector::SetIndexOf(int64_t index, CDataTypeBase* value) {
  CDataTypeBase* element = nullptr;
  if (GetIndexOf(index, element) != CYM_OK || !element || !value) return CYM_ERROR_FAILURE;
  if (element == value) return CYM_OK;
  // The data is copied into the element in place, so the value stays with the caller and pointers
  // to the element remain valid. An empty slot has nothing to copy into and fails above.
  return element->AssignData(value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeVector::Resize(int64_t length) {
  // The bounds are checked before the conversion to size_t, where a negative length would become
  // an enormous one.
  if (length < 0 || length > kMaxContainerElements) {
    CYM_TRACE(0, "vector resize refused, length=" << length << ", the most is " << kMaxContainerElements);
    return CYM_ERROR_INVALID_ARG;
  }
  const size_t n = static_cast<size_t>(length);
  // The tail is released before the resize, which would drop the pointers without freeing what
  // they lead to. Going from five to two releases slots 2, 3 and 4; going from two to four adds
  // two empty slots.
  for (size_t i = n; i < m_elements.size(); ++i) Release(m_elements[i]);
  m_elements.resize(n, nullptr);
  m_cursor = std::min(m_cursor, m_elements.size());
  return CYM_OK;
}

// Appends one string element per text and keeps the elements already there. A text whose element
// cannot be created is skipped.
void CDataTypeVector::GetDataFromVector(const std::vector<CYMString>& texts) {
  for (const CYMString& text : texts) {
    CDataTypeBase* value = CreateDataTypeOfName(GetEngine(), "string");
    if (!value) continue;
    static_cast<CDataTypeString*>(value)->set_data(text);
    m_elements.push_back(value);
  }
  m_cursor = 0;
}

int CDataTypeVector::GetFirstItem(CDataTypeBase*& out) {
  m_cursor = 0;
  out = m_elements.empty() ? nullptr : m_elements[0];
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeVector::GetNextItem(CDataTypeBase*& out) {
  out = nullptr;
  if (m_cursor >= m_elements.size()) return CYM_ERROR_FAILURE;
  ++m_cursor;
  if (m_cursor >= m_elements.size()) return CYM_ERROR_FAILURE;
  out = m_elements[m_cursor];
  // An empty slot in the middle also reports failure, but the cursor stands on it and the next
  // call goes on behind it. HasNextItem tells such a gap from the real end.
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeVector::HasNextItem(bool& out) {
  out = m_cursor < m_elements.size();
  return CYM_OK;
}

CDataTypeIterator* CDataTypeVector::GetStartIterator(CXmlContext*) {
  auto* it = NewIterator<CDataTypeVectorIterator>(this, OBJ_VECTOR_ITERATOR);
  if (it) it->SetPosition(this, 0);
  return it;
}

CDataTypeIterator* CDataTypeVector::GetEndIterator(CXmlContext*) {
  auto* it = NewIterator<CDataTypeVectorIterator>(this, OBJ_VECTOR_ITERATOR);
  // The end position is one past the last element, so it equals the element count.
  if (it) it->SetPosition(this, m_elements.size());
  return it;
}

// The index must be below the element count, as it is not checked here. A cursor on the removed
// slot keeps its number and so points to the element that moved up.
void CDataTypeVector::EraseAt(size_t index) {
  CDataTypeBase* element = m_elements[index];
  m_elements.erase(m_elements.begin() + static_cast<std::ptrdiff_t>(index));
  // A cursor behind the removed slot stays on its element.
  if (m_cursor > index) --m_cursor;
  Release(element);
}

int CDataTypeVector::Erase(CDataTypeIterator* iterator) {
  auto* it = AsKind<CDataTypeVectorIterator>(iterator, OBJ_VECTOR_ITERATOR);
  if (!it || !it->IsUsable() || it->Vector() != this) return CYM_ERROR_FAILURE;
  if (it->AtEnd()) return CYM_OK;
  const size_t index = it->Index();
  EraseAt(index);
  // The same index now names the following element, or the end if the last one was erased. Erasing
  // at 1 in a, b, c leaves the iterator on c.
  it->SetPosition(this, index);
  return CYM_OK;
}

void CDataTypeVector::ClearData() {
  // The cursor is reset first, so it does not name a slot of the emptied vector while the elements
  // are being destroyed.
  m_cursor = 0;
  ReleaseAll(m_elements);
}

void CDataTypeVector::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeVector::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeVector::Assign(CDataTypeVector* other) {
  if (!other || other == this) return;
  ClearData();
  // The attributes are taken over through the base class and the elements are cloned one by one,
  // so neither vector shares an element with the other.
  CDataTypeBase::Assign(other);
  for (CDataTypeBase* element : other->m_elements) {
    CDataTypeBase* copy = CloneData(element);
    if (copy) m_elements.push_back(copy);
  }
  m_cursor = 0;
}

int CDataTypeVector::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  CDataTypeVector* other = AsKind<CDataTypeVector>(value, OBJ_VECTOR);
  if (!other) {
    CYM_TRACE(0, "vector assign type error, right type:" << static_cast<int>(GetObjType())
                                                          << ",left type:" << static_cast<int>(value->GetObjType()));
    return CYM_ERROR_FAILURE;
  }
  if (other == this) return CYM_OK;
  ClearData();
  set_valuetype(other->get_valuetype());
  for (CDataTypeBase* element : other->m_elements) {
    CDataTypeBase* copy = CloneData(element);
    // A copy that could not be made is left out instead of being stored as an empty slot.
    if (copy) m_elements.push_back(copy);
  }
  m_cursor = 0;
  return CYM_OK;
}

CYMString CDataTypeVector::ToJson() { return SequenceJson(m_elements); }
JSObject* CDataTypeVector::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }
uint64_t CDataTypeVector::GetStreamLength() { return SequenceLength(m_elements); }
int CDataTypeVector::StreamToNetwork(CYMByteStreamNetwork& stream) { return SequenceToNetwork(m_elements, stream); }
int CDataTypeVector::StreamFromNetwork(CYMByteStreamNetwork& stream) {
  return SequenceFromNetwork(m_elements, stream);
}
int CDataTypeVector::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceToBytes(m_elements, bytes, offset);
}
int CDataTypeVector::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceFromBytes(m_elements, bytes, offset);
}

// --------------------------------------------------------------- array

CDataTypeArray::~CDataTypeArray() { ReleaseElements(); }

bool CDataTypeArray::ParseSize(const CYMString& text, int64_t& count, CYMString& why) {
  count = 0;
  // A missing size means no elements and is no error. A refused text returns false with the count
  // at 0.
  if (text.empty()) return true;
  uint64_t n = 0;
  if (!ParseCount(text, static_cast<uint64_t>(kMaxContainerElements), n, why)) return false;
  count = static_cast<int64_t>(n);
  return true;
}

void CDataTypeArray::ReleaseElements() {
  m_cursor = 0;
  ReleaseAll(m_elements);
}

// Builds the array in one of two ways. A value is evaluated by the context into this array and the
// size is only recorded; without a value the size decides, so "3" with value type "string" creates
// three string elements.
int CDataTypeArray::Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString&,
                         const CYMString& valueType, const CYMString& size) {
  set_name(name);
  set_valuetype(valueType);
  set_size(size);
  set_keytype("long");
  set_value(value);
  if (!value.empty()) {
    // With no context there is nothing to evaluate the text, so it is merely stored as an
    // attribute.
    if (!context) return CYM_OK;
    return context->Evaluate(value, this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  int64_t n = 0;
  CYMString why;
  // The size is checked before ReleaseElements, so a refused one leaves the present elements in
  // place.
  if (!ParseSize(size, n, why)) {
    CYM_TRACE(0, "array " << name << " refused, size=" << size << ": " << why << " (a count from 0 to "
                          << kMaxContainerElements << " is needed)");
    return CYM_ERROR_INVALID_ARG;
  }
  ReleaseElements();
  if (n == 0) return CYM_OK;
  // All slots start as null, so if creating an element fails halfway the rest are empty slots that
  // ReleaseAll skips, not stray pointers.
  m_elements.assign(static_cast<size_t>(n), nullptr);
  for (CDataTypeBase*& slot : m_elements) {
    slot = CreateDataTypeOfName(GetEngine(), valueType);
    if (!slot) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CDataTypeArray::GetIndexOf(int64_t index, CDataTypeBase*& out) {
  out = nullptr;
  if (index < 0 || static_cast<uint64_t>(index) >= m_elements.size()) return CYM_ERROR_FAILURE;
  out = m_elements[static_cast<size_t>(index)];
  // Unlike the vector, an empty slot counts as a failure here, so a caller that gets CYM_OK can
  // use the element without a further test.
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeArray::SetIndexOf(int64_t index, CDataTypeBase* value) {
  CDataTypeBase* element = nullptr;
  if (GetIndexOf(index, element) != CYM_OK || !value) return CYM_ERROR_FAILURE;
  if (element == value) return CYM_OK;
  // The array keeps its own element objects and only their data changes; the value still belongs
  // to the caller.
  return element->AssignData(value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeArray::InsertContainer(CDataTypeBase* key, CDataTypeBase* value) {
  int rv = CYM_ERROR_FAILURE;
  // The key must be exactly of kind OBJ_LONG, in line with the key type that Init sets; the vector
  // accepts any integer kind.
  if (key && key != value && key->GetObjType() == OBJ_LONG && key->IsInteger()) {
    const int64_t index = static_cast<CDataTypeInteger*>(key)->get_dataint64();
    CDataTypeBase* element = nullptr;
    if (value && GetIndexOf(index, element) == CYM_OK && element != value && element->AssignData(value) == CYM_OK) {
      rv = CYM_OK;
    }
  }
  // Both arguments are used up whatever the result, and one object passed twice is released once.
  Release(key);
  if (value != key) Release(value);
  return rv;
}

int CDataTypeArray::GetFirstItem(CDataTypeBase*& out) {
  m_cursor = 0;
  return GetIndexOf(0, out);
}

int CDataTypeArray::GetNextItem(CDataTypeBase*& out) {
  // The cursor stops at the element count, so further calls at the end keep failing without
  // counting on. GetIndexOf does the range test.
  if (m_cursor < static_cast<int64_t>(m_elements.size())) ++m_cursor;
  return GetIndexOf(m_cursor, out);
}

int CDataTypeArray::HasNextItem(bool& out) {
  out = m_cursor < static_cast<int64_t>(m_elements.size());
  return CYM_OK;
}

CDataTypeIterator* CDataTypeArray::GetStartIterator(CXmlContext*) {
  auto* it = NewIterator<CDataTypeArrayIterator>(this, OBJ_ARRAY_ITERATOR);
  if (!it) return nullptr;
  // The iterator also gets the array's value, key type and size, which NewIterator does not copy.
  it->set_value(get_value());
  it->set_keytype(get_keytype());
  it->set_size(get_size());
  it->SetPosition(this, 0);
  return it;
}

// The array has no end position: its end iterator stands on the last
// element, and an array of no element has none.
CDataTypeIterator* CDataTypeArray::GetEndIterator(CXmlContext* context) {
  if (m_elements.empty()) return nullptr;
  auto* it = static_cast<CDataTypeArrayIterator*>(GetStartIterator(context));
  // In an array of four the iterator stands on index 3, so a loop must handle the element at the
  // end iterator as well.
  if (it) it->SetPosition(this, static_cast<int32_t>(m_elements.size() - 1));
  return it;
}

// Clears the data inside each element but keeps the elements and their number, so indexes stay
// valid. Clear is the call that removes the elements themselves.
void CDataTypeArray::ClearData() {
  for (CDataTypeBase* element : m_elements) {
    if (element) element->ClearData();
  }
}

void CDataTypeArray::Clear() {
  ReleaseElements();
  CDataTypeBase::Clear();
}

// Appends to what is there, so the array has to be empty when this is called; both callers see to
// that.
void CDataTypeArray::CopyElements(CDataTypeArray* other) {
  m_elements.reserve(other->m_elements.size());
  // Each result is stored even if it is null, so every element keeps the index it had in the
  // source.
  for (CDataTypeBase* element : other->m_elements) m_elements.push_back(CloneData(element));
  m_cursor = 0;
}

CValueObject* CDataTypeArray::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeArray::Assign(CDataTypeArray* other) {
  if (!other || other == this) return;
  CDataTypeBase::Assign(other);
  if (m_elements.empty()) CopyElements(other);
}

int CDataTypeArray::AssignData(CValueObject* value) {
  if (!value) return CYM_ERROR_FAILURE;
  if (value->GetObjType() == OBJ_NULL) return CYM_OK;
  CDataTypeArray* other = AsKind<CDataTypeArray>(value, OBJ_ARRAY);
  // The declared size and value type must agree before anything is released, so a refused
  // assignment leaves the array as it was.
  if (!other || other->get_size() != get_size() || other->get_valuetype() != get_valuetype()) {
    return CYM_ERROR_FAILURE;
  }
  if (other == this) return CYM_OK;
  ReleaseElements();
  CopyElements(other);
  return CYM_OK;
}

bool CDataTypeArray::IsEqual(CValueObject* value) {
  CDataTypeArray* other = AsKind<CDataTypeArray>(value, OBJ_ARRAY);
  if (!other || other->get_size() != get_size() || other->get_valuetype() != get_valuetype()) return false;
  // The declared size is only an attribute and need not match the real number of elements, so the
  // counts are compared too. This also keeps the loop below inside both arrays.
  if (other->m_elements.size() != m_elements.size()) return false;
  for (size_t i = 0; i < m_elements.size(); ++i) {
    CDataTypeBase* mine = m_elements[i];
    CDataTypeBase* theirs = other->m_elements[i];
    // An empty slot makes the arrays unequal, even when both have it at the same index.
    if (!mine || !theirs || !mine->IsEqual(theirs)) return false;
  }
  return true;
}

CYMString CDataTypeArray::ToJson() { return SequenceJson(m_elements); }
JSObject* CDataTypeArray::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }
uint64_t CDataTypeArray::GetStreamLength() { return SequenceLength(m_elements); }
int CDataTypeArray::StreamToNetwork(CYMByteStreamNetwork& stream) { return SequenceToNetwork(m_elements, stream); }
int CDataTypeArray::StreamFromNetwork(CYMByteStreamNetwork& stream) { return SequenceFromNetwork(m_elements, stream); }
int CDataTypeArray::StreamToBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceToBytes(m_elements, bytes, offset);
}
int CDataTypeArray::StreamFromBytes(CValueObject* bytes, uint64_t offset) {
  return SequenceFromBytes(m_elements, bytes, offset);
}

// ------------------------------------------------------- stack and queue

CDataTypeStack::~CDataTypeStack() { ClearData(); }

// Takes over the value without checking it against the value type, which the queue does.
int CDataTypeStack::Push(CDataTypeBase* value) {
  if (!value) {
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  m_elements.push_back(value);
  return CYM_OK;
}

// The top is the back of the deque. It is released and not handed out, and popping an empty stack
// succeeds without effect.
int CDataTypeStack::Pop() {
  if (m_elements.empty()) return CYM_OK;
  CDataTypeBase* top = m_elements.back();
  m_elements.pop_back();
  Release(top);
  return CYM_OK;
}

void CDataTypeStack::ClearData() {
  std::deque<CDataTypeBase*> gone;
  gone.swap(m_elements);
  while (!gone.empty()) {
    // Elements are released from the top down, in the reverse order of their pushing, after the
    // stack itself has been emptied by the swap.
    Release(gone.back());
    gone.pop_back();
  }
}

void CDataTypeStack::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeStack::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeStack::Assign(CDataTypeStack* other) {
  if (!other || other == this) return;
  ClearData();
  CDataTypeBase::Assign(other);
  // Copying from the bottom up keeps the order, so both stacks have the same element on top.
  for (CDataTypeBase* element : other->m_elements) {
    CDataTypeBase* copy = CloneData(element);
    if (copy) m_elements.push_back(copy);
  }
}

// A stack takes no data from any value, not even the null value that the list, vector and array
// accept without change. Copying goes through Assign.
int CDataTypeStack::AssignData(CValueObject*) { return CYM_ERROR_FAILURE; }
JSObject* CDataTypeStack::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

CDataTypeQueue::~CDataTypeQueue() { ClearData(); }

// Adds at the back and takes over the value; one that is null or does not fit the value type is
// refused and released.
int CDataTypeQueue::Push(CDataTypeBase* value) {
  if (!value || !Fits(value, get_valuetype())) {
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  m_elements.push_back(value);
  return CYM_OK;
}

int CDataTypeQueue::Pop() {
  if (m_elements.empty()) return CYM_OK;
  // Elements leave at the front, so after pushing a and then b the first Pop releases a. The
  // element is unlinked before its release.
  CDataTypeBase* front = m_elements.front();
  m_elements.pop_front();
  Release(front);
  return CYM_OK;
}

// Only looks at the next element to leave; it stays in the queue and belongs to it, so a later Pop
// makes the pointer invalid.
int CDataTypeQueue::Front(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.front();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

int CDataTypeQueue::Back(CDataTypeBase*& out) {
  out = m_elements.empty() ? nullptr : m_elements.back();
  return out ? CYM_OK : CYM_ERROR_FAILURE;
}

// Releases from the front on, oldest first, where the stack starts with its newest element.
void CDataTypeQueue::ClearData() { ReleaseAll(m_elements); }

void CDataTypeQueue::Clear() {
  ClearData();
  CDataTypeBase::Clear();
}

CValueObject* CDataTypeQueue::CloneValueObject() { return CloneSameKind(this); }

void CDataTypeQueue::Assign(CDataTypeQueue* other) {
  // Assigning a queue to itself has to stop here, because ClearData would otherwise destroy the
  // elements before they are copied.
  if (!other || other == this) return;
  ClearData();
  CDataTypeBase::Assign(other);
  for (CDataTypeBase* element : other->m_elements) {
    CDataTypeBase* copy = CloneData(element);
    if (copy) m_elements.push_back(copy);
  }
}

// Refuses every value, as the stack does; the contents are copied with Assign or CloneValueObject.
int CDataTypeQueue::AssignData(CValueObject*) { return CYM_ERROR_FAILURE; }
JSObject* CDataTypeQueue::GetJSObject(JSContext* cx) { return CreateContainerJSObject(cx, this); }

}  // namespace markvm
