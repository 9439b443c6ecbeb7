// The script language's containers (hash map, list, vector, array, stack,
// queue), their iterators and the pair that holds a hash-map entry.
//
// Ownership: a container owns its elements outright (they are not reference
// counted by it) and hands every element that leaves it back to the engine
// with DestroyGC. A value offered to an operation that takes values
// (InsertContainer, PushBack, Push, SetIndexOf excepted) belongs to the
// container from the call on: it keeps it or releases it when it refuses it,
// so the caller never releases a value it has offered. Values handed out
// (lookup, front, back, top, walks, iterator access) stay the container's;
// only PopFront hands its element over.
//
// Iterators hold a position, never a claim: each use first checks that the
// container is still alive and that the element under the position is still
// the one it stood on, so an iterator whose element was removed, erased or
// cleared fails (traced) instead of reading freed memory.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "markvm/DataTypeBase.h"

namespace markvm {

class CDataTypeIterator;
class CDataTypePair;
class CDataTypeVector;
class CXmlContext;

// The most elements a vector may be resized to or an array declared with.
constexpr int64_t kMaxContainerElements = 1 << 20;

// A new value of the named kind (a kind name such as "int32") from the
// engine; null for an empty or unknown name or a kind that is no data type.
CDataTypeBase* CreateDataTypeOfName(IValueEngine* engine, const CYMString& typeName);
// A clone of the value as a data type; null for null or when none is made.
CDataTypeBase* CloneData(CDataTypeBase* value);

class CDataTypeContainer : public CDataTypeBase {
 public:
  using CDataTypeBase::CDataTypeBase;

  bool IsContainer() override { return true; }

  virtual uint64_t GetContainerSize() = 0;
  virtual bool IsContainerEmpty() { return GetContainerSize() == 0; }
  // The container's own first/next walk (one cursor per container).
  virtual int GetNextItem(CDataTypeBase*& out);
  virtual int GetFirstItem(CDataTypeBase*& out);
  virtual int HasNextItem(bool& out);
  virtual int InsertContainer(CDataTypeBase* value);
  virtual int InsertContainer(CDataTypeBase* key, CDataTypeBase* value);
  virtual int LookupContainer(CDataTypeBase* key, CDataTypeBase*& out);
  virtual int RemoveContainer(CDataTypeBase* key);
  // The update element: the entry of the key gets the value. Here a
  // removal and an insert; the hash map replaces an existing entry's value
  // in place. Takes both values, as InsertContainer does.
  virtual int UpdateContainer(CDataTypeBase* key, CDataTypeBase* value) {
    RemoveContainer(key);
    return InsertContainer(key, value);
  }
  // New iterators owned by the caller; null when the kind has none.
  virtual CDataTypeIterator* GetStartIterator(CXmlContext* context);
  virtual CDataTypeIterator* GetEndIterator(CXmlContext* context);
  virtual int Front(CDataTypeBase*& out);
  virtual int Back(CDataTypeBase*& out);
  virtual int Push(CDataTypeBase* value);
  virtual int Pop();
  virtual CDataTypeBase* Top() { return nullptr; }
  virtual int PopFront(CDataTypeBase*& out);
  virtual int PushBack(CDataTypeBase* value);
  virtual int GetIndexOf(int64_t index, CDataTypeBase*& out);
  virtual int SetIndexOf(int64_t index, CDataTypeBase* value);
  virtual int Erase(CDataTypeIterator* iterator);

  // No container equals another; stream forms are the sequences' only.
  bool IsEqual(CValueObject*) override { return false; }

 protected:
  // Hands an element back to the engine (null is ignored).
  static void Release(CValueObject* value) {
    if (value) value->DestroyGC();
  }
  // A new value of the named kind from this container's engine; null when
  // the name is empty or unknown.
  CDataTypeBase* MakeByName(const CYMString& typeName);
  // The value's kind name is the type text, byte for byte.
  static bool Fits(CValueObject* value, const CYMString& typeName) {
    return value && value->GetTypeName() == typeName;
  }
};

// A remembered element: its address and the object id it had, so that a
// removed (and perhaps reissued) element is never taken for it.
struct CElementMark {
  CValueObject* value = nullptr;
  uint64_t id = 0;
  void Set(CValueObject* v) {
    value = v;
    id = v ? v->GetObjectId() : 0;
  }
  bool Live(IValueEngine* engine) const {
    return value && CValueObject::IsLiveObject(engine, value, id);
  }
};

// Kind 45: two values of declared kinds; every hash-map entry is one.
class CDataTypePair : public CDataTypeBase {
 public:
  explicit CDataTypePair(IValueEngine* engine) : CDataTypeBase(engine, OBJ_PAIR, "pair") {}

  // Name, key type and value type must all be given; first and second are
  // made by the two types, then the value text is evaluated into the pair.
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  int GetPairFirst(CDataTypeBase*& out) {
    out = m_first;
    return CYM_OK;
  }
  int GetPairSecond(CDataTypeBase*& out) {
    out = m_second;
    return CYM_OK;
  }
  int get_datapair(CDataTypeBase*& first, CDataTypeBase*& second) {
    first = m_first;
    second = m_second;
    return CYM_OK;
  }
  // Replaces first and/or second (each must be of its declared kind). A
  // refusal changes nothing: neither value is replaced, and the offered
  // values stay with the caller.
  int set_datapair(CDataTypeBase* first, CDataTypeBase* second);
  // Takes both values without a check (the hash map's entries).
  void TakePair(CDataTypeBase* first, CDataTypeBase* second) {
    m_first = first;
    m_second = second;
  }
  // True for the pairs a hash map keeps as its entries: their first is the
  // entry's key, which scripts only get copies of.
  bool IsMapEntry() const { return m_mapEntry; }
  void SetMapEntry(bool entry) { m_mapEntry = entry; }

  void Clear() override;
  void ClearData() override;
  void Assign(CDataTypePair* other);
  CValueObject* CloneValueObject() override;
  int AssignData(CValueObject* value) override;
  bool IsEqual(CValueObject* value) override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  CDataTypeBase* m_first = nullptr;
  CDataTypeBase* m_second = nullptr;
  bool m_mapEntry = false;
};

// Hashes a key by its own GetHashValue and compares keys by IsEqual.
struct CKeyHash {
  size_t operator()(CDataTypeBase* key) const { return static_cast<size_t>(key->GetHashValue()); }
};
struct CKeyEqual {
  bool operator()(CDataTypeBase* a, CDataTypeBase* b) const { return a == b || a->IsEqual(b); }
};

// Kind 20: entries from key to value, each a pair that owns both.
class CDataTypeHashMap : public CDataTypeContainer {
 public:
  typedef std::unordered_map<CDataTypeBase*, CDataTypePair*, CKeyHash, CKeyEqual> EntryTable;

  explicit CDataTypeHashMap(IValueEngine* engine);
  ~CDataTypeHashMap() override;

  uint64_t GetContainerSize() override { return m_entries.size(); }
  int GetNextItem(CDataTypeBase*& out) override;
  int GetFirstItem(CDataTypeBase*& out) override;
  int HasNextItem(bool& out) override;
  int InsertContainer(CDataTypeBase* key, CDataTypeBase* value) override;
  // A string entry, without looking at the declared types.
  int InsertContainer(const CYMString& key, const CYMString& value);
  int LookupContainer(CDataTypeBase* key, CDataTypeBase*& out) override;
  int RemoveContainer(CDataTypeBase* key) override;
  // An existing key keeps its entry, which takes the new value (the old one
  // is released), and the cursor stays where it is, so that a walk whose
  // body updates the entries goes on; a new key is inserted.
  int UpdateContainer(CDataTypeBase* key, CDataTypeBase* value) override;
  CDataTypeIterator* GetStartIterator(CXmlContext* context) override;
  CDataTypeIterator* GetEndIterator(CXmlContext* context) override;
  int Erase(CDataTypeIterator* iterator) override;

  bool IsHaveValue(CDataTypeBase* key);
  int GetPair(CDataTypeBase* key, CDataTypePair*& pair);
  bool IsEnd() const { return m_cursor == m_entries.end(); }
  // Routes `url` to the value stored under the pattern key that fits it
  // (see the source); null when none does.
  CDataTypeBase* Match(const CYMString& url, CDataTypeVector* parameters, CDataTypeHashMap* query);

  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeHashMap* other);
  int AssignData(CValueObject* value) override;
  // "{" "key":json, ... "}", keys escaped; the empty text for no entry.
  CYMString ToJson() override;
  JSObject* GetJSObject(JSContext* cx) override;

  // For the map's iterators: the table position of an entry pair (end
  // when the map does not hold it).
  EntryTable::iterator Find(CDataTypePair* pair);
  EntryTable::iterator End() { return m_entries.end(); }
  // Removes the entry at the position and gives the one after it.
  EntryTable::iterator EraseAt(EntryTable::iterator at);

 private:
  void CopyEntries(CDataTypeHashMap* other);
  // Enters key and value under a new pair of the given types; a refusal
  // (the key is there already, no pair is made) releases both.
  int AddEntry(CDataTypeBase* key, CDataTypeBase* value, const CYMString& keyType, const CYMString& valueType);
  // The attributes the map's entry pairs share: the two types.
  const DeclarationPtr& EntryTypes(const CYMString& keyType, const CYMString& valueType);

  EntryTable m_entries;
  EntryTable::iterator m_cursor;
  DeclarationPtr m_entryTypes;
};

// Kind 22: a linked sequence.
class CDataTypeList : public CDataTypeContainer {
 public:
  typedef std::list<CDataTypeBase*> Chain;

  explicit CDataTypeList(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_LIST, "list") {
    m_cursor = m_elements.end();
  }
  ~CDataTypeList() override;

  uint64_t GetContainerSize() override { return m_elements.size(); }
  int GetNextItem(CDataTypeBase*& out) override;
  int GetFirstItem(CDataTypeBase*& out) override;
  int HasNextItem(bool& out) override;
  bool IsEnd() const { return m_cursor == m_elements.end(); }
  int InsertContainer(CDataTypeBase* value) override;
  int RemoveContainer(CDataTypeBase* value) override;
  int Front(CDataTypeBase*& out) override;
  int Back(CDataTypeBase*& out) override;
  CDataTypeIterator* GetStartIterator(CXmlContext* context) override;
  CDataTypeIterator* GetEndIterator(CXmlContext* context) override;
  int Erase(CDataTypeIterator* iterator) override;

  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeList* other);
  int AssignData(CValueObject* value) override;
  CYMString ToJson() override;
  JSObject* GetJSObject(JSContext* cx) override;
  uint64_t GetStreamLength() override;
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  Chain& Elements() { return m_elements; }
  // Removes the node and gives the one after it.
  Chain::iterator EraseAt(Chain::iterator at);

 private:
  Chain m_elements;
  Chain::iterator m_cursor;
};

// Kind 26: a contiguous sequence with index access; a slot may be empty.
class CDataTypeVector : public CDataTypeContainer {
 public:
  explicit CDataTypeVector(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_VECTOR, "vector") {}
  ~CDataTypeVector() override;

  uint64_t GetContainerSize() override { return m_elements.size(); }
  int GetNextItem(CDataTypeBase*& out) override;
  int GetFirstItem(CDataTypeBase*& out) override;
  int HasNextItem(bool& out) override;
  int InsertContainer(CDataTypeBase* value) override;
  int InsertContainer(CDataTypeBase* key, CDataTypeBase* value) override;
  int LookupContainer(CDataTypeBase* key, CDataTypeBase*& out) override;
  int Front(CDataTypeBase*& out) override;
  int Back(CDataTypeBase*& out) override;
  int PopFront(CDataTypeBase*& out) override;
  int PushBack(CDataTypeBase* value) override { return InsertContainer(value); }
  int GetIndexOf(int64_t index, CDataTypeBase*& out) override;
  int SetIndexOf(int64_t index, CDataTypeBase* value) override;
  CDataTypeIterator* GetStartIterator(CXmlContext* context) override;
  CDataTypeIterator* GetEndIterator(CXmlContext* context) override;
  int Erase(CDataTypeIterator* iterator) override;
  // A negative or larger length than kMaxContainerElements is refused
  // (traced, CYM_ERROR_INVALID_ARG).
  int Resize(int64_t length);
  // Appends one string value per text.
  void GetDataFromVector(const std::vector<CYMString>& texts);

  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeVector* other);
  int AssignData(CValueObject* value) override;
  CYMString ToJson() override;
  JSObject* GetJSObject(JSContext* cx) override;
  uint64_t GetStreamLength() override;
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  std::vector<CDataTypeBase*>& Elements() { return m_elements; }
  // Removes the slot at the index (its element released).
  void EraseAt(size_t index);

 private:
  std::vector<CDataTypeBase*> m_elements;
  size_t m_cursor = 0;  // m_elements.size() is the end
};

// Kind 30: a fixed number of elements, made by Init and only assigned to.
class CDataTypeArray : public CDataTypeContainer {
 public:
  explicit CDataTypeArray(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_ARRAY, "array") {}
  ~CDataTypeArray() override;

  // Stores the declaration (key type "long"); a value text is evaluated
  // into the array, else the size (a count from 0 to kMaxContainerElements,
  // refused otherwise) makes that many elements of the value type.
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  uint64_t GetContainerSize() override { return m_elements.size(); }
  int GetNextItem(CDataTypeBase*& out) override;
  int GetFirstItem(CDataTypeBase*& out) override;
  int HasNextItem(bool& out) override;
  int InsertContainer(CDataTypeBase* key, CDataTypeBase* value) override;
  int GetIndexOf(int64_t index, CDataTypeBase*& out) override;
  int SetIndexOf(int64_t index, CDataTypeBase* value) override;
  CDataTypeIterator* GetStartIterator(CXmlContext* context) override;
  CDataTypeIterator* GetEndIterator(CXmlContext* context) override;

  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeArray* other);
  int AssignData(CValueObject* value) override;
  bool IsEqual(CValueObject* value) override;
  CYMString ToJson() override;
  JSObject* GetJSObject(JSContext* cx) override;
  uint64_t GetStreamLength() override;
  int StreamToNetwork(CYMByteStreamNetwork& stream) override;
  int StreamFromNetwork(CYMByteStreamNetwork& stream) override;
  int StreamToBytes(CValueObject* bytes, uint64_t offset) override;
  int StreamFromBytes(CValueObject* bytes, uint64_t offset) override;

  // A size text (ParseCount of TextUtil.h, at most kMaxContainerElements;
  // the empty text reads 0); false, `why` saying what is wrong, otherwise.
  static bool ParseSize(const CYMString& text, int64_t& count, CYMString& why);

 private:
  void ReleaseElements();
  void CopyElements(CDataTypeArray* other);

  std::vector<CDataTypeBase*> m_elements;
  int64_t m_cursor = 0;
};

// Kinds 25 and 24: last in first out, first in first out.
class CDataTypeStack : public CDataTypeContainer {
 public:
  explicit CDataTypeStack(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_STACK, "stack") {}
  ~CDataTypeStack() override;

  uint64_t GetContainerSize() override { return m_elements.size(); }
  int GetFirstItem(CDataTypeBase*&) override { return CYM_ERROR_NOT_SUPPORTED; }
  int Push(CDataTypeBase* value) override;
  int Pop() override;
  CDataTypeBase* Top() override { return m_elements.empty() ? nullptr : m_elements.back(); }
  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  // The declaration and clones of the elements.
  void Assign(CDataTypeStack* other);
  int AssignData(CValueObject* value) override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  std::deque<CDataTypeBase*> m_elements;
};

class CDataTypeQueue : public CDataTypeContainer {
 public:
  explicit CDataTypeQueue(IValueEngine* engine) : CDataTypeContainer(engine, OBJ_QUEUE, "queue") {}
  ~CDataTypeQueue() override;

  uint64_t GetContainerSize() override { return m_elements.size(); }
  int GetFirstItem(CDataTypeBase*&) override { return CYM_ERROR_NOT_SUPPORTED; }
  // Only values of the value type; a refused value is released.
  int Push(CDataTypeBase* value) override;
  int Pop() override;
  CDataTypeBase* Top() override { return m_elements.empty() ? nullptr : m_elements.front(); }
  int Front(CDataTypeBase*& out) override;
  int Back(CDataTypeBase*& out) override;
  void Clear() override;
  void ClearData() override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeQueue* other);
  int AssignData(CValueObject* value) override;
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  std::deque<CDataTypeBase*> m_elements;
};

// ---------------------------------------------------------------- iterators

class CDataTypeIterator : public CDataTypeBase {
 public:
  using CDataTypeBase::CDataTypeBase;

  bool IsIterator() override { return true; }
  virtual void IncreaseIterator() = 0;
  virtual void DecreaseIterator() = 0;
  virtual int GetIteratorFirst(CDataTypeBase*&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetIteratorSecond(CDataTypeBase*&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int GetIteratorValue(CDataTypeBase*&) { return CYM_ERROR_NOT_SUPPORTED; }
  // True when the iterator stands on no element (behind the last one).
  virtual bool AtEnd() = 0;
  // False (traced) when the iterator has no position, its container is gone
  // or its element has left the container.
  virtual bool IsUsable() = 0;
  // The live container the iterator stands in; null without one.
  const CValueObject* Container() const { return Owner<CValueObject>(); }

 protected:
  // Traces that the iterator can no longer be used; returns false.
  bool Stale() const;
  // The container the iterator belongs to, while it is alive.
  template <class T>
  T* Owner() const {
    return m_container.Live(GetEngine()) ? static_cast<T*>(m_container.value) : nullptr;
  }
  void CopyPosition(const CDataTypeIterator& other) {
    m_container = other.m_container;
    m_element = other.m_element;
  }
  void Forget() {
    m_container = CElementMark();
    m_element = CElementMark();
  }

  CElementMark m_container;
  // The element under the position (hash map: the entry pair); none at
  // the end.
  CElementMark m_element;
};

// Kind 21: one entry of a hash map, or its end.
class CDataTypeHashMapIterator : public CDataTypeIterator {
 public:
  explicit CDataTypeHashMapIterator(IValueEngine* engine)
      : CDataTypeIterator(engine, OBJ_HASHMAP_ITERATOR, "hashmap-iterator") {}

  void SetPosition(CDataTypeHashMap* map, CDataTypePair* entry) {
    m_container.Set(map);
    m_element.Set(entry);
  }
  CDataTypeHashMap* Map() const { return Owner<CDataTypeHashMap>(); }
  CDataTypePair* Entry() const { return static_cast<CDataTypePair*>(m_element.value); }

  void IncreaseIterator() override;
  void DecreaseIterator() override {}
  int GetIteratorFirst(CDataTypeBase*& out) override;
  int GetIteratorSecond(CDataTypeBase*& out) override;
  bool AtEnd() override { return m_element.value == nullptr; }
  bool IsUsable() override;

  void Clear() override;
  bool IsEqual(CValueObject* value) override;
  int AssignData(CValueObject* value) override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeHashMapIterator* other);
  JSObject* GetJSObject(JSContext* cx) override;
};

// Kind 23: one node of a list, or its end.
class CDataTypeListIterator : public CDataTypeIterator {
 public:
  explicit CDataTypeListIterator(IValueEngine* engine)
      : CDataTypeIterator(engine, OBJ_LIST_ITERATOR, "list-iterator") {}

  void SetPosition(CDataTypeList* list, CDataTypeList::Chain::iterator at);
  CDataTypeList* List() const { return Owner<CDataTypeList>(); }
  CDataTypeList::Chain::iterator Node() const { return m_node; }

  void IncreaseIterator() override;
  void DecreaseIterator() override;
  int GetIteratorValue(CDataTypeBase*& out) override;
  bool AtEnd() override { return m_element.value == nullptr; }
  bool IsUsable() override;
  CYMString GetKeyType() const { return CYMString(); }
  CYMString GetValueType() const { return get_valuetype(); }

  void Clear() override;
  bool IsEqual(CValueObject* value) override;
  int AssignData(CValueObject* value) override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeListIterator* other);
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  CDataTypeList::Chain::iterator m_node{};
};

// Kind 27: one position of a vector; positions from its length on are its end.
class CDataTypeVectorIterator : public CDataTypeIterator {
 public:
  explicit CDataTypeVectorIterator(IValueEngine* engine)
      : CDataTypeIterator(engine, OBJ_VECTOR_ITERATOR, "vector-iterator") {}

  // Stores name, value type and value (the name may be empty); a value text
  // is evaluated into the iterator.
  int Init(IXmlContext* context, const CYMString& name, const CYMString& value, const CYMString& keyType,
           const CYMString& valueType, const CYMString& size) override;

  void SetPosition(CDataTypeVector* vector, size_t index);
  CDataTypeVector* Vector() const { return Owner<CDataTypeVector>(); }
  size_t Index() const { return m_index; }

  void IncreaseIterator() override;
  void DecreaseIterator() override;
  int GetIteratorValue(CDataTypeBase*& out) override;
  bool AtEnd() override;
  bool IsUsable() override;

  void Clear() override;
  bool IsEqual(CValueObject* value) override;
  int AssignData(CValueObject* value) override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeVectorIterator* other);
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  size_t m_index = 0;
};

// Kind 31: an index into an array.
class CDataTypeArrayIterator : public CDataTypeIterator {
 public:
  explicit CDataTypeArrayIterator(IValueEngine* engine)
      : CDataTypeIterator(engine, OBJ_ARRAY_ITERATOR, "array-iterator") {}

  void SetPosition(CDataTypeArray* array, int32_t index) {
    m_container.Set(array);
    m_index = index;
  }
  CDataTypeArray* Array() const { return Owner<CDataTypeArray>(); }
  int32_t Index() const { return m_index; }

  void IncreaseIterator() override { ++m_index; }
  void DecreaseIterator() override { --m_index; }
  int GetIteratorValue(CDataTypeBase*& out) override;
  bool AtEnd() override;
  bool IsUsable() override;

  void Clear() override;
  bool IsEqual(CValueObject* value) override;
  int AssignData(CValueObject* value) override;
  CValueObject* CloneValueObject() override;
  void Assign(CDataTypeArrayIterator* other);
  JSObject* GetJSObject(JSContext* cx) override;

 private:
  int32_t m_index = 0;
};

}  // namespace markvm
