/*
 * Checks the base class of the script values: the table of kind names and numbers, the answers of
 * a kind without operations, reference counting, and the return of values to the engine's pool.
 * The pool cases create values through a test engine whose factory builds a type that counts its
 * own destruction, so pooled and deleted can be told apart. A value starts with no reference; when
 * the last one is dropped the engine takes it back, and the next creation may hand out the same
 * memory under a new id. A holder therefore needs pointer and id together to know whether its
 * value still lives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markvm/ValueObject.h"
#include "test_engine.h"

using namespace markvm;
using namespace markvm_test;

TEST(ValueObjectTypes, NameLookup) {
  // The lookup is exact, including case and trailing blanks, and answers 83 when nothing fits.
  // Similar words do not help: "msgblock" is a name and "messageblock" is not.
  struct Case {
    const char* name;
    int type;
  } cases[] = {
      {"int32", 9},         {"Int32", 83},      {"max", 83},         {"", 83},
      {"int32 ", 83},       {"errortype", 0},   {"null", 52},        {"msgblock", 5},
      {"messageblock", 83}, {"timerobj", 49},   {"timerobject", 83}, {"longstring-iterator", 43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, CValueObject::GetTypeByName(c.name)) << c.name;
  }
  // A name with a zero byte inside is not the name before it.
  EXPECT_EQ(OBJ_MAX, CValueObject::GetTypeByName(CYMString("int32\0x", 7)));
}

TEST(ValueObjectTypes, NumberLookupAndRoundTrip) {
  EXPECT_EQ("null", CValueObject::GetTypeName(OBJ_NULL));
  EXPECT_EQ("int32", CValueObject::GetTypeName(OBJ_INT32));
  // Numbers outside the named range, negative ones included, must give an empty name instead of
  // reading beyond the table.
  for (int type : {53, 82, 83, 84, -1}) {
    EXPECT_EQ("", CValueObject::GetTypeName(static_cast<OBJType>(type))) << type;
  }
  // Every named kind is found under its own number: the table has no
  // duplicate or misplaced name.
  for (int type = 0; type <= OBJ_NULL; ++type) {
    CYMString name = CValueObject::GetTypeName(static_cast<OBJType>(type));
    ASSERT_FALSE(name.empty()) << type;
    EXPECT_EQ(type, CValueObject::GetTypeByName(name)) << name;
  }
}

TEST(ValueObject, DefaultsOfAKindWithoutOperations) {
  // The base class refuses every transfer with the same error. It has no comparison either, so the
  // value is not even equal to itself.
  CValueObject value(nullptr, OBJ_EVENT, "event");
  CYMMessageBlock block(16);
  CYMByteStreamNetwork stream(block);
  CTestBytes bytes(nullptr, 8);

  EXPECT_TRUE(value.IsValidObject());
  EXPECT_FALSE(value.IsDataType());
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value.AssignData(&value));
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value.StreamToBytes(&bytes, 0));
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value.StreamFromBytes(&bytes, 0));
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value.StreamToNetwork(stream));
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value.StreamFromNetwork(stream));
  EXPECT_EQ(0u, value.GetStreamLength());
  // The refused write must not have left bytes in the block.
  EXPECT_EQ(0u, block.GetChainedLength());
  EXPECT_FALSE(value.IsEqual(&value));
  EXPECT_EQ("", value.ToString());
  EXPECT_EQ("", value.ToJson());
  EXPECT_EQ(0u, value.GetHashValue());
  EXPECT_EQ(nullptr, value.CloneValueObject());
  EXPECT_EQ(nullptr, value.GetJSObject(nullptr));
  EXPECT_EQ("event", value.GetTypeName());
  EXPECT_EQ(OBJ_EVENT, value.GetObjType());
}

namespace {

// Reports its destruction.
class CCountedValue : public CDataTypeBase {
 public:
  CCountedValue(IValueEngine* engine, int* deleted) : CDataTypeBase(engine, OBJ_INT32, "int32"), m_deleted(deleted) {}
  ~CCountedValue() override { ++*m_deleted; }
  // Belongs to the test and must outlive the value, because the destructor writes through it.
  int* m_deleted;
};

class ValueObjectPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every int32 value this engine creates is a CCountedValue; the downcast in the copy test
    // relies on that.
    engine.SetFactory(OBJ_INT32, [this](CTestEngine* e) -> CValueObject* { return new CCountedValue(e, &deleted); });
  }
  // Declared before the engine and so destroyed after it: a value deleted while the engine goes
  // down still finds its counter.
  int deleted = 0;
  CTestEngine engine;
};

}  // namespace

TEST_F(ValueObjectPool, LastReleaseReturnsToThePoolExactlyOnce) {
  CValueObject* value = engine.CreateDataType(OBJ_INT32);
  ASSERT_NE(nullptr, value);
  const uint64_t firstId = value->GetObjectId();
  // A second view of the same memory, used at the end to see that name and access were cleared on
  // reissue.
  auto* data = static_cast<CDataTypeBase*>(value);
  data->set_name("x");
  data->SetAccess(2);

  EXPECT_EQ(1u, value->AddReference());
  EXPECT_EQ(2u, value->AddReference());
  EXPECT_EQ(1u, value->ReleaseReference());
  EXPECT_EQ(0, engine.Returns());
  // Reaching zero is what hands the value back; the earlier drop from 2 to 1 must not.
  EXPECT_EQ(0u, value->ReleaseReference());
  EXPECT_EQ(1, engine.Returns());
  EXPECT_EQ(0, deleted);  // pooled, not deleted by the release
  EXPECT_TRUE(value->IsValidObject());
  EXPECT_EQ(1u, engine.IdleCount(OBJ_INT32));
  EXPECT_EQ(0u, engine.LiveCount());

  // Handing the idle value back again (a stray DestroyGC, or a reference taken
  // and dropped on it) must not queue it a second time.
  value->DestroyGC();
  // Takes the count from 0 to 1 and back, the same edge that returned the value the first time.
  value->AddReference();
  value->ReleaseReference();
  EXPECT_EQ(1, engine.Returns());
  EXPECT_EQ(1u, engine.IdleCount(OBJ_INT32));

  // It comes back cleared, under a new id, and only once.
  CValueObject* again = engine.CreateDataType(OBJ_INT32);
  // The pool held one value, so this one must be new. Had the first been queued twice, both calls
  // would give the same address.
  CValueObject* other = engine.CreateDataType(OBJ_INT32);
  EXPECT_EQ(value, again);
  EXPECT_NE(value, other);
  EXPECT_NE(firstId, again->GetObjectId());
  EXPECT_EQ("", data->get_name());
  EXPECT_EQ(0, data->GetAccess());
  // A value in use must no longer be linked into the free list.
  EXPECT_EQ(nullptr, again->GetNextFree());
  EXPECT_EQ(0, deleted);
}

TEST_F(ValueObjectPool, LivenessIsDecidedByTheEngineTable) {
  CValueObject* value = engine.CreateDataType(OBJ_INT32);
  const uint64_t id = value->GetObjectId();
  EXPECT_TRUE(CValueObject::IsLiveObject(&engine, value, id));
  EXPECT_FALSE(CValueObject::IsLiveObject(&engine, value, id + 1));
  // Without an engine there is no table to ask, so the answer is no.
  EXPECT_FALSE(CValueObject::IsLiveObject(nullptr, value, id));

  value->DestroyGC();
  // Pooled memory keeps its fingerprint but is no live value.
  EXPECT_TRUE(value->IsValidObject());
  EXPECT_FALSE(CValueObject::IsLiveObject(&engine, value, id));

  // Reissued, the same memory is a different value: a holder of the old id
  // does not see it as its own.
  CValueObject* reused = engine.CreateDataType(OBJ_INT32);
  // Fatal, as the checks below only mean something when the memory really was reused.
  ASSERT_EQ(value, reused);
  EXPECT_FALSE(CValueObject::IsLiveObject(&engine, value, id));
  EXPECT_TRUE(CValueObject::IsLiveObject(&engine, reused, reused->GetObjectId()));
}

TEST_F(ValueObjectPool, StalePointerOfADeletedValueIsNotTouched) {
  // With pooling off, the last release deletes the value at once.
  engine.SetPooling(false);
  CValueObject* value = engine.CreateDataType(OBJ_INT32);
  const uint64_t id = value->GetObjectId();
  value->AddReference();
  value->ReleaseReference();
  EXPECT_EQ(1, deleted);
  // The pointer is freed; the check must answer from the table alone (the
  // address sanitizer catches any read of it).
  EXPECT_FALSE(CValueObject::IsLiveObject(&engine, value, id));
}

TEST(ValueObject, WithoutEngineOnlyDestroyGCDeletes) {
  int deleted = 0;
  auto* value = new CCountedValue(nullptr, &deleted);
  EXPECT_EQ(1u, value->AddReference());
  // With no engine to take it back, the value survives a count of zero and DestroyGC has to free
  // it.
  EXPECT_EQ(0u, value->ReleaseReference());
  EXPECT_EQ(0, deleted);
  EXPECT_TRUE(value->IsValidObject());
  EXPECT_EQ(CYM_OK, value->DestroyGC());
  EXPECT_EQ(1, deleted);
}

TEST_F(ValueObjectPool, CopyIsANewUnregisteredValue) {
  auto* value = static_cast<CCountedValue*>(engine.CreateDataType(OBJ_INT32));
  value->AddReference();
  value->SetAccess(3);
  value->set_name("member");
  {
    // Name, access and engine are copied, while id and count start at 0 although the original has
    // one reference. The counter pointer is copied too, so the copy's destruction also raises
    // deleted.
    CCountedValue copy(*value);
    EXPECT_EQ(0u, copy.GetObjectId());
    EXPECT_EQ(0u, copy.GetReference());
    EXPECT_EQ(3, copy.GetAccess());
    EXPECT_EQ("member", copy.get_name());
    EXPECT_EQ(&engine, copy.GetEngine());
    EXPECT_TRUE(copy.IsValidObject());
    EXPECT_FALSE(CValueObject::IsLiveObject(&engine, &copy, value->GetObjectId()));
    // Handing the copy to the engine does not touch the original's entry.
    copy.DestroyGC();
    // The copy lives on the stack and was never registered, so the engine must neither pool nor
    // delete it.
    EXPECT_EQ(1, engine.Ignored());
  }
  EXPECT_TRUE(CValueObject::IsLiveObject(&engine, value, value->GetObjectId()));
  value->ReleaseReference();
}

TEST(ValueObject, DumpInfoTracesKindAndFingerprint) {
  std::vector<std::string> lines;
  IYMTraceManager::Instance()->SetLevel(9);
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { lines.push_back(line); });
  CValueObject value(nullptr, OBJ_INT32, "int32");
  value.DumpInfo();
  // The capture refers to the local vector and has to be removed before that goes away.
  IYMTraceManager::Instance()->SetCapture(nullptr);
  ASSERT_EQ(2u, lines.size());
  // Only the start is compared, because the address changes from run to run.
  EXPECT_NE(std::string::npos, lines[0].find("Type:9 this=0x"));
  EXPECT_NE(std::string::npos, lines[1].find("Fingerprint:987654321 this=0x"));
}

TEST_F(ValueObjectPool, ExtensionHandleHoldsAReference) {
  CValueObject* value = engine.CreateDataType(OBJ_INT32);
  {
    // Each handle takes one reference, so the block ends with the count going from 2 to 0 and a
    // single return to the engine.
    CYMAutoPtr<IXmlObjectType> handle(value);
    EXPECT_EQ(1u, value->GetReference());
    CYMAutoPtr<IXmlObjectType> second(handle);
    EXPECT_EQ(2u, value->GetReference());
  }
  EXPECT_EQ(1, engine.Returns());
  EXPECT_EQ(0, deleted);
}
