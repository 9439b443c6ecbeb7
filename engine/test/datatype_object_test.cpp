#include <gtest/gtest.h>

#include "datatype_kinds.h"

using namespace markvm_test;

namespace {

class ObjectKindsTest : public ::testing::Test {
 protected:
  CKindsEngine engine;

  CDataTypeObject* Holder() { return engine.Make<CDataTypeObject>(OBJ_OBJECT); }
  CDataTypePointer* Pointer() { return engine.Make<CDataTypePointer>(OBJ_POINTER); }
  CDataTypeString* Text() { return engine.Make<CDataTypeString>(OBJ_STRING); }
};

}  // namespace

TEST_F(ObjectKindsTest, HolderKeepsOneReferenceOfItsObject) {
  CDataTypeString* text = Text();
  text->AddReference();  // the test's own reference
  CDataTypeObject* holder = Holder();
  holder->set_data(text);
  EXPECT_EQ(2u, text->GetReference());
  holder->set_data(text);  // the same object: nothing changes
  EXPECT_EQ(2u, text->GetReference());
  holder->set_data(nullptr);  // null does nothing
  EXPECT_EQ(text, holder->get_dataobject());

  // A clone holds the same object with one more reference; releasing the
  // clone gives it back.
  auto* clone = dynamic_cast<CDataTypeObject*>(holder->CloneValueObject());
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(3u, text->GetReference());
  EXPECT_TRUE(clone->IsEqual(holder));
  clone->DestroyGC();
  EXPECT_EQ(2u, text->GetReference());

  // The last reference goes with the holder's release: the object returns
  // to the engine.
  text->ReleaseReference();
  const int returns = engine.Returns();
  holder->ClearData();
  EXPECT_EQ(nullptr, holder->get_dataobject());
  EXPECT_EQ(returns + 1, engine.Returns());
}

TEST_F(ObjectKindsTest, HolderEqualityAndAssignment) {
  CDataTypeString* text = Text();
  CDataTypeObject* a = Holder();
  CDataTypeObject* b = Holder();
  EXPECT_FALSE(a->IsEqual(b));  // two empty holders
  a->set_data(text);
  b->set_data(text);
  EXPECT_TRUE(a->IsEqual(b));
  CDataTypePointer* pointer = Pointer();
  pointer->set_data(text);
  EXPECT_FALSE(a->IsEqual(pointer));

  // From an empty holder: kept; from the null value: kept; from a string:
  // refused.
  CDataTypeString* other = Text();
  other->AddReference();  // kept alive by the test
  CDataTypeObject* c = Holder();
  c->set_data(other);
  EXPECT_EQ(CYM_OK, c->AssignData(Holder()));
  EXPECT_EQ(other, c->get_dataobject());
  EXPECT_EQ(CYM_OK, c->AssignData(engine.Make<CDataTypeNull>(OBJ_NULL)));
  EXPECT_EQ(CYM_ERROR_FAILURE, c->AssignData(text));
  EXPECT_EQ(CYM_ERROR_FAILURE, c->AssignData(nullptr));
  EXPECT_EQ(other, c->get_dataobject());
  EXPECT_EQ(CYM_OK, c->AssignData(a));
  EXPECT_EQ(text, c->get_dataobject());
  EXPECT_EQ(3u, text->GetReference());

  // A variable holding an object hands it over.
  auto* variable = engine.Make<CDataTypeVariable>(OBJ_VARIABLE);
  variable->AssignOject(other);
  EXPECT_EQ(CYM_OK, c->AssignData(variable));
  EXPECT_EQ(other, c->get_dataobject());
  variable->Assign(1L);
  EXPECT_EQ(CYM_OK, c->AssignData(variable));  // not an object: kept
  EXPECT_EQ(other, c->get_dataobject());
}

TEST_F(ObjectKindsTest, PointerRefersWithoutOwning) {
  CDataTypeString* text = Text();
  CDataTypePointer* a = Pointer();
  CDataTypePointer* b = Pointer();
  EXPECT_TRUE(a->IsEqual(b));  // both without target
  a->set_data(text);
  EXPECT_EQ(0u, text->GetReference());
  EXPECT_FALSE(a->IsEqual(b));
  EXPECT_FALSE(a->IsEqual(text));
  EXPECT_EQ(CYM_OK, b->AssignData(a));
  EXPECT_TRUE(a->IsEqual(b));
  EXPECT_EQ(CYM_ERROR_FAILURE, b->AssignData(Holder()));
  EXPECT_EQ(CYM_OK, b->AssignData(engine.Make<CDataTypeNull>(OBJ_NULL)));
  EXPECT_EQ(text, b->get_datapointer());

  auto* clone = dynamic_cast<CDataTypePointer*>(a->CloneValueObject());
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(text, clone->get_datapointer());
  a->Clear();
  EXPECT_EQ(nullptr, a->get_datapointer());
}

TEST_F(ObjectKindsTest, APointerSeesWhetherItsTargetLives) {
  // Pooled: the target goes back to the pool and is handed out again as a
  // new value.
  CDataTypeString* text = Text();
  CDataTypePointer* pointer = Pointer();
  pointer->set_data(text);
  EXPECT_EQ(text, pointer->GetLiveTarget());
  text->DestroyGC();
  EXPECT_EQ(nullptr, pointer->GetLiveTarget());
  EXPECT_EQ(text, Text());  // reissued under a new id
  EXPECT_EQ(nullptr, pointer->GetLiveTarget());

  // Deleted: the dead target is never read.
  engine.SetPooling(false);
  CDataTypeString* gone = Text();
  pointer->set_data(gone);
  CDataTypePointer* copy = Pointer();
  EXPECT_EQ(CYM_OK, copy->AssignData(pointer));
  gone->DestroyGC();
  EXPECT_EQ(nullptr, pointer->GetLiveTarget());
  EXPECT_EQ(nullptr, copy->GetLiveTarget());

  // A value no engine registered is checked by its fingerprint.
  CDataTypeString unregistered(nullptr);
  pointer->set_data(&unregistered);
  EXPECT_EQ(&unregistered, pointer->GetLiveTarget());
}

TEST_F(ObjectKindsTest, GetPointerMakesAPointerToTheValue) {
  CDataTypeString* text = Text();
  CDataTypePointer* pointer = text->GetPointer();
  ASSERT_NE(nullptr, pointer);
  EXPECT_EQ(OBJ_POINTER, pointer->GetObjType());
  EXPECT_EQ(text, pointer->get_datapointer());
  CDataTypeString orphan(nullptr);
  EXPECT_EQ(nullptr, orphan.GetPointer());
  CTestEngine bare;  // an engine that makes no pointers
  CDataTypeString lonely(&bare);
  EXPECT_EQ(nullptr, lonely.GetPointer());
}

TEST_F(ObjectKindsTest, NullEqualsEverythingAndEveryKindAcceptsIt) {
  auto* nothing = engine.Make<CDataTypeNull>(OBJ_NULL);
  CDataTypeString* text = Text();
  text->set_data("x");
  EXPECT_TRUE(nothing->IsEqual(text));
  EXPECT_FALSE(nothing->IsEqual(nullptr));
  EXPECT_EQ(CYM_OK, nothing->AssignData(text));
  EXPECT_EQ(CYM_ERROR_FAILURE, nothing->AssignData(nullptr));
  EXPECT_NE(nullptr, nothing->CloneValueObject());

  const OBJType kinds[] = {OBJ_INT8,   OBJ_UINT64, OBJ_LONG,    OBJ_STRING, OBJ_DOUBLE,
                           OBJ_BOOLEAN, OBJ_OBJECT, OBJ_POINTER, OBJ_PARAMS, OBJ_NULL};
  for (OBJType kind : kinds) {
    CValueObject* value = engine.CreateDataType(kind);
    ASSERT_NE(nullptr, value) << kind;
    const CYMString before = value->ToString();
    EXPECT_EQ(CYM_OK, value->AssignData(nothing)) << kind;
    EXPECT_EQ(before, value->ToString()) << kind;
  }
}

TEST_F(ObjectKindsTest, KindsWithoutAFormRefuseToSerialise) {
  const OBJType kinds[] = {OBJ_OBJECT, OBJ_POINTER, OBJ_NULL, OBJ_PARAMS};
  CTestBytes bytes(&engine, 16);
  for (OBJType kind : kinds) {
    CValueObject* value = engine.CreateDataType(kind);
    ASSERT_NE(nullptr, value);
    CYMMessageBlock block(16);
    CYMByteStreamNetwork stream(block);
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value->StreamToNetwork(stream)) << kind;
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value->StreamFromNetwork(stream)) << kind;
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value->StreamToBytes(&bytes, 0)) << kind;
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, value->StreamFromBytes(&bytes, 0)) << kind;
    EXPECT_EQ(0u, value->GetStreamLength()) << kind;
    EXPECT_EQ(0u, value->GetHashValue()) << kind;
  }
}
