/*
 * Checks the integer kinds at their widths: text, big-endian bytes, conversion, assignment,
 * equality, cloning and reuse. A table drives one round trip per kind, from a set value to its
 * network and bytes forms and back into a second value. The other tests take single kinds and use
 * numbers that do not fit, so that narrowing and sign extension become visible. Values come from a
 * test engine which takes them back into a pool, and each test has an engine of its own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "datatype_kinds.h"

using namespace markvm_test;

namespace {

class IntegerTest : public ::testing::Test {
 protected:
  CKindsEngine engine;

  // Works through the common integer base, so one loop can handle all widths. The result is null
  // if the kind made is no integer.
  CDataTypeInteger* Make(OBJType type) { return engine.Make<CDataTypeInteger>(type); }
};

}  // namespace

TEST_F(IntegerTest, EveryKindHasItsWidthTextAndBigEndianForms) {
  struct Case {
    OBJType type;
    const char* name;
    // Each row picks its own setter overload, because the argument type matters: the uint16 row
    // passes the int -1, which is cut to 16 bits and reads 65535, or FF FF.
    std::function<void(CDataTypeInteger*)> set;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {OBJ_INT8, "int8", [](CDataTypeInteger* v) { v->set_data(static_cast<signed char>(-1)); }, "-1", {0xFF}},
      {OBJ_INT16, "int16", [](CDataTypeInteger* v) { v->set_data(static_cast<short>(0x1234)); }, "4660", {0x12, 0x34}},
      {OBJ_INT32, "int32", [](CDataTypeInteger* v) { v->set_data(-2); }, "-2", {0xFF, 0xFF, 0xFF, 0xFE}},
      {OBJ_INT64, "int64", [](CDataTypeInteger* v) { v->set_data(1LL); }, "1", {0, 0, 0, 0, 0, 0, 0, 1}},
      {OBJ_UINT8, "uint8", [](CDataTypeInteger* v) { v->set_data(static_cast<unsigned char>(200)); }, "200", {0xC8}},
      {OBJ_UINT16, "uint16", [](CDataTypeInteger* v) { v->set_data(-1); }, "65535", {0xFF, 0xFF}},
      {OBJ_UINT32, "uint32", [](CDataTypeInteger* v) { v->set_data(0xDEADBEEFu); }, "3735928559",
       {0xDE, 0xAD, 0xBE, 0xEF}},
      {OBJ_UINT64, "uint64", [](CDataTypeInteger* v) { v->set_data(~0ULL); }, "18446744073709551615",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OBJ_LONG, "long", [](CDataTypeInteger* v) { v->set_datalong(-1234567890123L); }, "-1234567890123",
       {0xFF, 0xFF, 0xFE, 0xE0, 0x8E, 0x04, 0xFB, 0x35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDataTypeInteger* value = Make(c.type);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(c.name, value->GetTypeName());
    EXPECT_TRUE(value->IsInteger());
    c.set(value);
    EXPECT_EQ(c.text, value->ToString());
    EXPECT_EQ(c.text, value->ToJson());
    // The stream length is the width of the kind in bytes, with no room for a type mark or a
    // length.
    EXPECT_EQ(c.bytes.size(), value->GetStreamLength());
    EXPECT_EQ(c.bytes, NetworkForm(*value));

    // The network form reads back into a fresh value of the kind.
    CDataTypeInteger* copy = Make(c.type);
    ReadStream in(c.bytes);
    EXPECT_EQ(CYM_OK, copy->StreamFromNetwork(in.stream));
    // The stream keeps its own read result, apart from the code returned by StreamFromNetwork, so
    // both are checked.
    EXPECT_EQ(CYM_OK, in.stream.GetReadResult());
    EXPECT_TRUE(copy->IsEqual(value));
    EXPECT_EQ(c.text, copy->ToString());

    // The bytes form: the same bytes, in an exact-size buffer and behind an
    // offset; one byte too far is refused without writing.
    CTestBytes exact(&engine, c.bytes.size());
    EXPECT_EQ(CYM_OK, value->StreamToBytes(&exact, 0));
    EXPECT_EQ(std::vector<char>(c.bytes.begin(), c.bytes.end()), exact.m_buf);
    // The value must fit completely from the offset on. With four bytes in a four-byte buffer,
    // offset 1 would end at 5.
    EXPECT_EQ(CYM_ERROR_FAILURE, value->StreamToBytes(&exact, 1));
    // Three spare bytes make offset 3 the last one that fits: an int32 has 7 bytes here, 3 + 4
    // ends exactly at 7, and 4 + 4 is too far.
    CTestBytes wider(&engine, c.bytes.size() + 3);
    EXPECT_EQ(CYM_OK, value->StreamToBytes(&wider, 3));
    EXPECT_EQ(CYM_ERROR_FAILURE, value->StreamToBytes(&wider, 4));
    // Clears the value read earlier from the network form, so the text below must come from the
    // bytes.
    copy->ClearData();
    EXPECT_EQ(CYM_OK, copy->StreamFromBytes(&wider, 3));
    EXPECT_EQ(c.text, copy->ToString());
    EXPECT_EQ(CYM_ERROR_FAILURE, copy->StreamFromBytes(&exact, c.bytes.size()));
    CTestBytes empty(&engine, 0);
    // An empty buffer refuses even offset 0.
    EXPECT_EQ(CYM_ERROR_FAILURE, value->StreamToBytes(&empty, 0));
  }
}

TEST_F(IntegerTest, SettersNarrowAndGettersConvertByTwosComplement) {
  auto* i8 = engine.Make<CDataTypeInt8>(OBJ_INT8);
  i8->set_data(300);
  // 300 is 0x12C, and its low byte 0x2C is 44.
  EXPECT_EQ(44, i8->get_data());
  i8->set_data(static_cast<signed char>(-1));
  EXPECT_EQ(255u, i8->get_datauint8());
  // The stored byte 0xFF is -1, so widening it fills the upper bits with ones. The 8-bit getter
  // above sees only the byte and gives 255.
  EXPECT_EQ(0xFFFFFFFFu, i8->get_datauint32());
  EXPECT_EQ(-1L, i8->get_datalong());
  EXPECT_EQ(~0ULL, i8->GetHashValue());  // sign-extended

  auto* u8 = engine.Make<CDataTypeUInt8>(OBJ_UINT8);
  u8->set_data(static_cast<unsigned char>(255));
  // The same byte 0xFF read the other way round: -1 as a signed byte, but 255 in a wider type,
  // since an unsigned source is widened with zeros.
  EXPECT_EQ(-1, u8->get_dataint8());
  EXPECT_EQ(255, u8->get_dataint32());
  EXPECT_EQ(255u, u8->GetHashValue());  // zero-extended

  auto* u64 = engine.Make<CDataTypeUInt64>(OBJ_UINT64);
  u64->set_data(-1LL);
  EXPECT_EQ(~0ULL, u64->get_data());
  // Keeps the low 32 bits, which are all ones and read as -1.
  EXPECT_EQ(-1, u64->get_dataint32());
}

TEST_F(IntegerTest, AssignDataTakesIntegersAndVariablesOnly) {
  auto* i32 = engine.Make<CDataTypeInt32>(OBJ_INT32);
  auto* i64 = engine.Make<CDataTypeInt64>(OBJ_INT64);
  i64->set_data(4294967297LL);
  EXPECT_EQ(CYM_OK, i32->AssignData(i64));
  // 4294967297 is 2^32 + 1, so the low 32 bits leave 1. Assignment narrows without reporting an
  // error.
  EXPECT_EQ(1, i32->get_data());

  auto* text = engine.Make<CDataTypeString>(OBJ_STRING);
  text->set_data("7");
  // A string is refused even though its text is a number. Only a variable has its text converted,
  // as below.
  EXPECT_EQ(CYM_ERROR_FAILURE, i32->AssignData(text));
  EXPECT_EQ(CYM_ERROR_FAILURE, i32->AssignData(engine.Make<CDataTypeDouble>(OBJ_DOUBLE)));
  // The null value is accepted but changes nothing, so the result is OK and the 1 stays.
  EXPECT_EQ(CYM_OK, i32->AssignData(engine.Make<CDataTypeNull>(OBJ_NULL)));
  EXPECT_EQ(CYM_ERROR_FAILURE, i32->AssignData(nullptr));
  EXPECT_EQ(1, i32->get_data());

  auto* variable = engine.Make<CDataTypeVariable>(OBJ_VARIABLE);
  variable->Assign(CYMString("300"));
  auto* i8 = engine.Make<CDataTypeInt8>(OBJ_INT8);
  // The variable's text "300" becomes a number first and is then cut to 8 bits.
  EXPECT_EQ(CYM_OK, i8->AssignData(variable));
  EXPECT_EQ(44, i8->get_data());
  // A kind-1 object that is no variable is refused.
  CTestVariable impostor(&engine);
  EXPECT_EQ(CYM_ERROR_FAILURE, i8->AssignData(&impostor));
}

TEST_F(IntegerTest, EqualityReadsTheOtherAtThisWidth) {
  auto* i8 = engine.Make<CDataTypeInt8>(OBJ_INT8);
  auto* i32 = engine.Make<CDataTypeInt32>(OBJ_INT32);
  i8->set_data(44);
  i32->set_data(300);
  EXPECT_TRUE(i8->IsEqual(i32));   // 300 at 8 bits is 44
  EXPECT_FALSE(i32->IsEqual(i8));  // 44 is not 300
  auto* number = engine.Make<CDataTypeDouble>(OBJ_DOUBLE);
  number->set_data(44.0);
  // The numbers agree, but a double is no integer kind and so never equals one here.
  EXPECT_FALSE(i8->IsEqual(number));
  EXPECT_FALSE(i8->IsEqual(nullptr));

  auto* longValue = engine.Make<CDataTypeLong>(OBJ_LONG);
  auto* u64 = engine.Make<CDataTypeUInt64>(OBJ_UINT64);
  longValue->set_datalong(-1);
  u64->set_data(~0ULL);
  // Both hold 64 one bits. The comparison looks at the bits and not at the sign, so -1 equals the
  // largest unsigned value in both directions.
  EXPECT_TRUE(longValue->IsEqual(u64));
  EXPECT_TRUE(u64->IsEqual(longValue));
}

TEST_F(IntegerTest, CloneCopiesValueAndDeclarationAndPoolingLeavesAFreshValue) {
  auto* value = engine.Make<CDataTypeUInt16>(OBJ_UINT16);
  value->set_data(static_cast<unsigned short>(513));
  value->set_name("port");
  auto* clone = dynamic_cast<CDataTypeUInt16*>(value->CloneValueObject());
  ASSERT_NE(nullptr, clone);
  EXPECT_NE(value, clone);
  EXPECT_EQ(513, clone->get_data());
  EXPECT_EQ("port", clone->get_name());

  value->DestroyGC();  // back to the pool, cleared
  auto* reissued = engine.Make<CDataTypeUInt16>(OBJ_UINT16);
  // The pool hands out the same object again, so a number or name that was not cleared on return
  // would show up in the new value.
  EXPECT_EQ(value, reissued);
  EXPECT_EQ(0, reissued->get_data());
  EXPECT_TRUE(reissued->get_name().empty());
}

TEST_F(IntegerTest, AFailedStreamLeavesTheValue) {
  auto* value = engine.Make<CDataTypeInt32>(OBJ_INT32);
  value->set_data(5);
  ReadStream in({0x00, 0x01});  // two bytes for a four-byte form
  // A short read is not reported by the return code. The caller must ask the stream, and the value
  // is written only after a complete read, so the 5 stays.
  EXPECT_EQ(CYM_OK, value->StreamFromNetwork(in.stream));
  EXPECT_NE(CYM_OK, in.stream.GetReadResult());
  EXPECT_EQ(5, value->get_data());
}
