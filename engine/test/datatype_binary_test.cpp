// The bytes and message-block kinds where pages cannot reach: copies by
// the real buffer length, long chains and chain copies that are released.
#include <gtest/gtest.h>

#include "datatype_kinds.h"
#include "markvm/DataTypeBinary.h"

namespace datatype_binary_test {

using namespace markvm;
using namespace markvm_test;

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() {
    // Values that come back are deleted, so a use after release is seen by
    // the address sanitizer.
    m_engine.SetPooling(false);
    Register<CDataTypeBytes>(m_engine, OBJ_BYTES);
    Register<CDataTypeMessageBlock>(m_engine, OBJ_MSGBLOCK);
  }
  CDataTypeBytes* Bytes(const char* size) {
    auto* b = m_engine.Make<CDataTypeBytes>(OBJ_BYTES);
    EXPECT_EQ(CYM_OK, b->Init(nullptr, "b", "", "", "", size));
    return b;
  }
  CKindsEngine m_engine;
};

TEST_F(BinaryTest, BytesAssignByTheirRealLength) {
  CDataTypeBytes* a = Bytes("4");
  CDataTypeBytes* lowered = Bytes("4");
  ASSERT_EQ(CYM_OK, lowered->setBytes("xy", 2));
  // Same declared size, but only 2 bytes count: never read past them.
  EXPECT_EQ(CYM_ERROR_FAILURE, a->AssignData(lowered));
  CDataTypeBytes* full = Bytes("4");
  ASSERT_EQ(CYM_OK, full->setBytes("wxyz", 4));
  EXPECT_EQ(CYM_OK, a->AssignData(full));
  EXPECT_EQ("wxyz", std::string(a->ToString()));
  EXPECT_EQ(CYM_ERROR_FAILURE, a->AssignData(Bytes("8")));
  EXPECT_EQ(CYM_ERROR_FAILURE, lowered->setBytes("abc", 3));
  EXPECT_EQ(4, lowered->GetSize());
  EXPECT_EQ(2u, lowered->GetStreamLength());
  auto* clone = dynamic_cast<CDataTypeBytes*>(lowered->CloneValueObject());
  ASSERT_TRUE(clone);
  EXPECT_EQ("xy", std::string(clone->ToString()));
  clone->DestroyGC();
}

TEST_F(BinaryTest, AChainOfManyPiecesIsWrittenWhole) {
  auto* source = m_engine.Make<CDataTypeMessageBlock>(OBJ_MSGBLOCK);
  std::string expected;
  for (int i = 0; i < 2500; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    CYMMessageBlock piece(1, &byte, 0, 1);
    ASSERT_EQ(CYM_OK, source->AppendMessageBlock(&piece));
    expected += byte;
  }
  auto* target = m_engine.Make<CDataTypeMessageBlock>(OBJ_MSGBLOCK);
  target->SetMessageBlockSize(4000);
  // Into another message block's free space ...
  auto* copy = dynamic_cast<CDataTypeMessageBlock*>(source->CloneValueObject());
  ASSERT_TRUE(copy);
  EXPECT_EQ(CYM_OK, target->WriteMessageBlockData(copy));
  EXPECT_EQ(0u, copy->GetMessageBlockSize());
  EXPECT_EQ(expected, std::string(target->getMessageBlock()->FlattenChained()));
  copy->DestroyGC();
  // ... and as a part of a stream, which consumes it.
  CYMMessageBlock stream(4000);
  CYMByteStreamNetwork out(stream);
  EXPECT_EQ(CYM_OK, source->StreamToNetwork(out));
  EXPECT_TRUE(out.IsGood());
  EXPECT_EQ(0u, source->GetMessageBlockSize());
  EXPECT_EQ(expected, std::string(stream.FlattenChained()));
}

TEST_F(BinaryTest, WriteTakesWhatFitsAndLeavesTheRest) {
  auto* source = m_engine.Make<CDataTypeMessageBlock>(OBJ_MSGBLOCK);
  CYMMessageBlock data(10, "0123456789", 0, 10);
  ASSERT_EQ(CYM_OK, source->AppendMessageBlock(&data));
  auto* target = m_engine.Make<CDataTypeMessageBlock>(OBJ_MSGBLOCK);
  target->SetMessageBlockSize(4);
  EXPECT_EQ(CYM_OK, target->WriteMessageBlockData(source));
  EXPECT_EQ("0123", std::string(target->getMessageBlock()->FlattenChained()));
  EXPECT_EQ("456789", std::string(source->getMessageBlock()->FlattenChained()));
  EXPECT_EQ(CYM_ERROR_FAILURE, target->WriteMessageBlockData(target));
  EXPECT_EQ(CYM_OK, target->AssignData(m_engine.Make<CDataTypeMessageBlock>(OBJ_MSGBLOCK)));
  EXPECT_EQ(4u, target->GetMessageBlockSize()) << "a source without a chain changes nothing";
}

}  // namespace datatype_binary_test
