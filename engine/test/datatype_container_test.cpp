// The containers, their iterators and the pair on the test engine: what
// each kind answers to the container operations, the URL matcher, and
// iterators and values that outlive the element they stood on.
#include <gtest/gtest.h>

#include "datatype_kinds.h"
#include "markvm/DataTypeContainer.h"

namespace datatype_container_test {

using namespace markvm;
using namespace markvm_test;

class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest() {
    // Values that come back are deleted, so a use after release is seen by
    // the address sanitizer.
    m_engine.SetPooling(false);
    Register<CDataTypeHashMap>(m_engine, OBJ_HASHMAP);
    Register<CDataTypeHashMapIterator>(m_engine, OBJ_HASHMAP_ITERATOR);
    Register<CDataTypeList>(m_engine, OBJ_LIST);
    Register<CDataTypeListIterator>(m_engine, OBJ_LIST_ITERATOR);
    Register<CDataTypeVector>(m_engine, OBJ_VECTOR);
    Register<CDataTypeVectorIterator>(m_engine, OBJ_VECTOR_ITERATOR);
    Register<CDataTypeArray>(m_engine, OBJ_ARRAY);
    Register<CDataTypeArrayIterator>(m_engine, OBJ_ARRAY_ITERATOR);
    Register<CDataTypeStack>(m_engine, OBJ_STACK);
    Register<CDataTypeQueue>(m_engine, OBJ_QUEUE);
    Register<CDataTypePair>(m_engine, OBJ_PAIR);
  }

  CDataTypeBase* Long(long v) {
    auto* value = m_engine.Make<CDataTypeLong>(OBJ_LONG);
    value->set_datalong(v);
    return value;
  }
  CDataTypeBase* Int(int v) { return m_engine.Int(v); }
  CDataTypeBase* Text(const std::string& v) { return m_engine.Text(v); }
  // A container of the kind declared with the types (and size for arrays).
  template <class T>
  T* Declare(OBJType kind, const char* keyType, const char* valueType, const char* size = "") {
    T* c = m_engine.Make<T>(kind);
    EXPECT_EQ(CYM_OK, c->Init(nullptr, "c", "", keyType, valueType, size));
    return c;
  }

  CKindsEngine m_engine;
};

// Which operations each kind has: 10004 where the kind has none, and what
// the offered values become (a refusal releases them: nothing stays live).
TEST_F(ContainerTest, EachKindAnswersTheOperationsItHasAndReleasesWhatItRefuses) {
  struct Kind {
    const char* name;
    CDataTypeContainer* c;
    int insertValue, insertKeyValue, pushBack, push, erase;
  };
  auto* map = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "long", "int32");
  auto* list = Declare<CDataTypeList>(OBJ_LIST, "", "int32");
  auto* vector = Declare<CDataTypeVector>(OBJ_VECTOR, "", "int32");
  auto* array = Declare<CDataTypeArray>(OBJ_ARRAY, "", "int32", "2");
  auto* stack = Declare<CDataTypeStack>(OBJ_STACK, "", "int32");
  auto* queue = Declare<CDataTypeQueue>(OBJ_QUEUE, "", "int32");
  const int NS = CYM_ERROR_NOT_SUPPORTED, F = CYM_ERROR_FAILURE, OK = CYM_OK;
  const Kind kinds[] = {
      // name     container insert(v) insert(k,v) pushback push erase(null)
      {"hashmap", map, NS, OK, NS, NS, F},
      {"list", list, OK, NS, NS, NS, F},
      {"vector", vector, OK, F, OK, NS, F},  // the vector's index 1 names no element yet
      {"array", array, NS, OK, NS, NS, NS},
      {"stack", stack, NS, NS, NS, OK, NS},
      {"queue", queue, NS, NS, NS, OK, NS},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const size_t live = m_engine.LiveCount();
    EXPECT_EQ(k.insertValue, k.c->InsertContainer(Int(1)));
    EXPECT_EQ(k.insertKeyValue, k.c->InsertContainer(Long(1), Int(2)));
    EXPECT_EQ(k.pushBack, k.c->PushBack(Int(3)));
    EXPECT_EQ(k.push, k.c->Push(Int(4)));
    EXPECT_EQ(k.erase, k.c->Erase(nullptr));
    // What was kept is counted by the container; nothing else stays live.
    size_t kept = 0;
    for (int rv : {k.insertValue, k.insertKeyValue, k.pushBack, k.push}) kept += rv == OK ? 1 : 0;
    if (k.c == map) kept += 2;    // the entry's key and pair
    if (k.c == array) kept = 0;   // an array only assigns to its elements
    EXPECT_EQ(live + kept, m_engine.LiveCount());
  }
  EXPECT_EQ(1u, map->GetContainerSize());
  EXPECT_EQ(1u, list->GetContainerSize());
  EXPECT_EQ(2u, vector->GetContainerSize());
  EXPECT_EQ(2u, array->GetContainerSize());
  CDataTypeBase* element = nullptr;
  ASSERT_EQ(OK, array->GetIndexOf(1, element));
  EXPECT_EQ("2", element->ToString());

  // Emptiness, maps and arrays included (an array is empty only when
  // declared with size 0).
  EXPECT_FALSE(map->IsContainerEmpty());
  map->ClearData();
  EXPECT_TRUE(map->IsContainerEmpty());
  EXPECT_FALSE(array->IsContainerEmpty());
  EXPECT_TRUE(Declare<CDataTypeArray>(OBJ_ARRAY, "", "int32", "0")->IsContainerEmpty());

  // Ends: front/back/top/pop/popfront.
  EXPECT_EQ(NS, stack->Front(element));
  EXPECT_EQ("4", stack->Top()->ToString());
  EXPECT_EQ(OK, stack->Pop());
  EXPECT_EQ(OK, stack->Pop());  // empty: still succeeds
  EXPECT_EQ(nullptr, stack->Top());
  EXPECT_EQ(F, queue->Push(Text("x")));  // the queue takes only its value type
  EXPECT_EQ(OK, stack->Push(Text("x")));  // the stack takes any
  ASSERT_EQ(OK, vector->PopFront(element));  // the last, not the first
  EXPECT_EQ("3", element->ToString());
  element->DestroyGC();
  EXPECT_EQ(NS, list->PopFront(element));
  EXPECT_EQ("[1]", vector->ToJson());
}

TEST_F(ContainerTest, HashMapKeysTypesLookupAndJson) {
  auto* map = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "string", "string");
  EXPECT_EQ(CYM_OK, map->InsertContainer(Text("a\"b"), Text("x\\y")));
  const size_t live = m_engine.LiveCount();
  EXPECT_EQ(CYM_ERROR_FAILURE, map->InsertContainer(Text("a\"b"), Text("other")));  // a present key
  EXPECT_EQ(CYM_ERROR_FAILURE, map->InsertContainer(Long(1), Text("v")));          // a key of another kind
  EXPECT_EQ(live, m_engine.LiveCount());
  // Keys and texts are escaped.
  EXPECT_EQ("{\"a\\\"b\":\"x\\\\y\"}", map->ToJson());
  CDataTypeBase* found = nullptr;
  CDataTypeBase* key = Text("zz");
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, map->LookupContainer(key, found));
  EXPECT_EQ(CYM_OK, map->RemoveContainer(key));  // absent: no error
  CDataTypeBase* wrong = Long(3);
  EXPECT_EQ(CYM_ERROR_FAILURE, map->LookupContainer(wrong, found));
  EXPECT_EQ("", Declare<CDataTypeHashMap>(OBJ_HASHMAP, "long", "long")->ToJson());
  // A clone copies the entries; the copy is independent.
  auto* copy = static_cast<CDataTypeHashMap*>(map->CloneValueObject());
  map->ClearData();
  EXPECT_EQ(1u, copy->GetContainerSize());
}

TEST_F(ContainerTest, MatchRoutesUrlsToPatternsAndFillsParametersAndQuery) {
  struct Case {
    const char* url;
    const char* value;  // the value routed to, "" for none
    const char* parameters;
    const char* query;
  };
  const Case cases[] = {
      {"/api/node/7?a=1&b", "node", "[\"7\"]", "{\"a\":\"1\"}"},
      {"/api/node/7/", "node", "[\"7\"]", ""},
      // A literal segment behind a wildcard still counts.
      {"/a/1/d", "d", "[\"1\"]", ""},
      {"/a/1/c?q=1&q=2", "c", "[\"1\"]", "{\"q\":\"1\"}"},
      {"/a/1/e", "", "[]", ""},
      {"/api/link", "", "[]", ""},
      {"/api/exact/x", "exact", "[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto* map = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "string", "string");
    for (const char* pattern : {"/api/node/{id}", "/api/link/{id}", "/a/{x}/c", "/a/{y}/d", "/api/exact/x",
                                "/api/{v}/x"}) {
      std::string name = pattern;
      std::string value = name == "/api/node/{id}" ? "node" : name == "/api/exact/x" ? "exact" : name.substr(name.size() - 1);
      ASSERT_EQ(CYM_OK, map->InsertContainer(Text(pattern), Text(value)));
    }
    auto* parameters = Declare<CDataTypeVector>(OBJ_VECTOR, "", "string");
    auto* query = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "string", "string");
    CDataTypeBase* found = map->Match(c.url, parameters, query);
    EXPECT_EQ(c.value, found ? found->ToString() : std::string());
    EXPECT_EQ(c.parameters, parameters->ToJson());
    EXPECT_EQ(c.query, query->ToJson());
  }
  // Any key that is not a string: no match at all.
  auto* mixed = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "long", "string");
  ASSERT_EQ(CYM_OK, mixed->InsertContainer(Long(1), Text("v")));
  auto* parameters = Declare<CDataTypeVector>(OBJ_VECTOR, "", "string");
  auto* query = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "string", "string");
  EXPECT_EQ(nullptr, mixed->Match("/1", parameters, query));
  EXPECT_EQ(nullptr, mixed->Match("/1", nullptr, query));
}

// An iterator whose element was erased, removed or cleared fails cleanly
// (no read of the released element); the others and the end iterators go
// on working.
TEST_F(ContainerTest, IteratorsOfRemovedElementsFailAndTheRestGoOn) {
  auto* list = Declare<CDataTypeList>(OBJ_LIST, "", "int32");
  auto* vector = Declare<CDataTypeVector>(OBJ_VECTOR, "", "int32");
  auto* map = Declare<CDataTypeHashMap>(OBJ_HASHMAP, "long", "int32");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(CYM_OK, list->InsertContainer(Int(i)));
    ASSERT_EQ(CYM_OK, vector->InsertContainer(Int(i)));
    ASSERT_EQ(CYM_OK, map->InsertContainer(Long(i), Int(i)));
  }
  for (CDataTypeContainer* c : std::vector<CDataTypeContainer*>{list, vector, map}) {
    SCOPED_TRACE(c->GetTypeName());
    CDataTypeIterator* walker = c->GetStartIterator(nullptr);
    CDataTypeIterator* stale = c->GetStartIterator(nullptr);
    CDataTypeIterator* end = c->GetEndIterator(nullptr);
    ASSERT_TRUE(walker && stale && end);
    ASSERT_EQ(CYM_OK, c->Erase(walker));  // through walker: walker moves on
    EXPECT_TRUE(walker->IsUsable());
    EXPECT_FALSE(stale->IsUsable());
    CDataTypeBase* out = nullptr;
    EXPECT_NE(CYM_OK, stale->GetIteratorValue(out));
    EXPECT_NE(CYM_OK, stale->GetIteratorSecond(out));
    stale->IncreaseIterator();  // does nothing
    EXPECT_EQ(CYM_ERROR_FAILURE, c->Erase(stale));
    // The walk still reaches the end.
    int steps = 0;
    while (!walker->IsEqual(end) && steps < 10) {
      walker->IncreaseIterator();
      ++steps;
    }
    EXPECT_EQ(2, steps);
    c->ClearData();
    EXPECT_TRUE(end->IsUsable());
    walker->DestroyGC();
    stale->DestroyGC();
    end->DestroyGC();
  }
  // An iterator outliving its container.
  CDataTypeIterator* orphan = list->GetStartIterator(nullptr);
  list->DestroyGC();
  CDataTypeBase* out = nullptr;
  EXPECT_FALSE(orphan->IsUsable());
  EXPECT_EQ(CYM_ERROR_FAILURE, orphan->GetIteratorValue(out));
  // An erase with an iterator of another list is refused.
  auto* one = Declare<CDataTypeList>(OBJ_LIST, "", "int32");
  auto* other = Declare<CDataTypeList>(OBJ_LIST, "", "int32");
  ASSERT_EQ(CYM_OK, other->InsertContainer(Int(1)));
  CDataTypeIterator* foreign = other->GetStartIterator(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, one->Erase(foreign));
  EXPECT_EQ(1u, other->GetContainerSize());
}

TEST_F(ContainerTest, SizesArePositiveAndBounded) {
  for (const char* size : {"-1", "99999999999", "2000000", " 3x", "1.5", "1e3"}) {
    auto* array = m_engine.Make<CDataTypeArray>(OBJ_ARRAY);
    EXPECT_NE(CYM_OK, array->Init(nullptr, "a", "", "", "int32", size)) << size;
    EXPECT_EQ(0u, array->GetContainerSize());
  }
  auto* array = m_engine.Make<CDataTypeArray>(OBJ_ARRAY);
  ASSERT_EQ(CYM_OK, array->Init(nullptr, "a", "", "string", "int32", " 3 "));
  EXPECT_EQ("long", array->get_keytype());
  EXPECT_EQ(3u, array->GetContainerSize());
  EXPECT_EQ("[0,0,0]", array->ToJson());
  auto* vector = Declare<CDataTypeVector>(OBJ_VECTOR, "", "int32");
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, vector->Resize(-1));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, vector->Resize(kMaxContainerElements + 1));
  ASSERT_EQ(CYM_OK, vector->Resize(3));
  CDataTypeBase* slot = nullptr;
  EXPECT_EQ(CYM_OK, vector->GetIndexOf(0, slot));
  EXPECT_EQ(nullptr, slot);
  CDataTypeBase* v = Int(1);
  EXPECT_EQ(CYM_ERROR_FAILURE, vector->SetIndexOf(0, v));
  EXPECT_EQ(CYM_ERROR_FAILURE, vector->GetIndexOf(-1, slot));
  EXPECT_EQ("[]", vector->ToJson());
}

TEST_F(ContainerTest, PairsAndCopiesOfStacksAndQueues) {
  auto* pair = m_engine.Make<CDataTypePair>(OBJ_PAIR);
  EXPECT_EQ(CYM_ERROR_FAILURE, pair->Init(nullptr, "p", "", "", "int32", ""));
  ASSERT_EQ(CYM_OK, pair->Init(nullptr, "p", "", "string", "int32", ""));
  CDataTypeBase* first = nullptr;
  CDataTypeBase* second = nullptr;
  pair->get_datapair(first, second);
  ASSERT_TRUE(first && second);
  // A refused set changes neither value, and the offered ones stay the
  // caller's.
  CDataTypeBase* goodFirst = Text("k");
  CDataTypeBase* badSecond = Text("not an int");
  EXPECT_EQ(CYM_ERROR_FAILURE, pair->set_datapair(goodFirst, badSecond));
  CDataTypeBase* after = nullptr;
  pair->GetPairFirst(after);
  EXPECT_EQ(first, after);
  EXPECT_EQ(CYM_OK, pair->set_datapair(goodFirst, nullptr));
  pair->GetPairFirst(after);
  EXPECT_EQ("k", after->ToString());
  badSecond->DestroyGC();

  auto* stack = Declare<CDataTypeStack>(OBJ_STACK, "", "int32");
  auto* queue = Declare<CDataTypeQueue>(OBJ_QUEUE, "", "int32");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(CYM_OK, stack->Push(Int(i)));
    ASSERT_EQ(CYM_OK, queue->Push(Int(i)));
  }
  auto* stackCopy = static_cast<CDataTypeStack*>(stack->CloneValueObject());
  auto* queueCopy = static_cast<CDataTypeQueue*>(queue->CloneValueObject());
  stack->ClearData();
  queue->Pop();
  EXPECT_EQ(3u, stackCopy->GetContainerSize());
  EXPECT_EQ("3", stackCopy->Top()->ToString());
  EXPECT_EQ("1", queueCopy->Top()->ToString());
  EXPECT_EQ("2", queue->Top()->ToString());
  EXPECT_EQ(CYM_ERROR_FAILURE, stackCopy->AssignData(stack));
}

}  // namespace datatype_container_test
