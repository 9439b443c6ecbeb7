/*
 * Tests chains of message blocks and the big-endian stream that writes into them. A block has its
 * own read and write position; the tests move these, write, split, duplicate and free, and compare
 * the content mostly through FlattenChained. A duplicate or split-off part must keep its bytes
 * when the source is written later. Heap chains have to be freed through DestroyChained or
 * ReclaimGarbage, after which the old pointers are dead.
 */
#include <gtest/gtest.h>

#include "moxbase/moxbase.h"

namespace {

// The last constructor argument counts the bytes as already written, so a block starts out
// readable. An empty string gives a block of length 0, and an empty list gives null.
CYMMessageBlock* Chain(std::initializer_list<const char*> parts) {
  CYMMessageBlock* head = nullptr;
  for (const char* p : parts) {
    auto* b = new CYMMessageBlock(strlen(p), p, 0, strlen(p));
    if (head) head->Append(b); else head = b;
  }
  return head;
}

}  // namespace

TEST(CYMMessageBlock, ChainFiguresAndMoves) {
  CYMMessageBlock* mb = Chain({"abc", "", "defg"});
  EXPECT_EQ(7u, mb->GetChainedLength());
  EXPECT_EQ("abcdefg", mb->FlattenChained());

  uint32_t moved = 0;
  // Four bytes cross three blocks: "abc", nothing from the empty one, and 'd' from the last.
  EXPECT_EQ(CYM_OK, mb->AdvanceChainedReadPtr(4, &moved));
  EXPECT_EQ(4u, moved);
  EXPECT_EQ("efg", mb->FlattenChained());
  // Beyond what exists: moves what exists and says so.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, mb->AdvanceChainedReadPtr(10, &moved));
  EXPECT_EQ(3u, moved);
  EXPECT_EQ(0u, mb->GetChainedLength());

  mb->RewindChained();
  EXPECT_EQ(7u, mb->GetChainedLength());
  // Zeroed and longer than the 5 bytes read, so the text ends in a null for EXPECT_STREQ.
  char out[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(CYM_OK, mb->Read(out, 5, &got, false));
  EXPECT_STREQ("abcde", out);
  EXPECT_EQ(7u, mb->GetChainedLength());  // peek did not advance
  mb->DestroyChained();
}

TEST(CYMMessageBlock, WriteFillsSpaceAndStopsAtCapacity) {
  CYMMessageBlock mb(4);
  auto* more = new CYMMessageBlock(3);
  mb.Append(more);
  uint32_t put = 0;
  // The chain holds 4 + 3 = 7 bytes. The call reports the shortfall, but the 7 bytes that fit stay
  // written.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, mb.Write("123456789", 9, &put));
  EXPECT_EQ(7u, put);
  EXPECT_EQ(0u, mb.GetChainedSpace());
  EXPECT_EQ("1234567", mb.FlattenChained());
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, mb.AdvanceTopLevelWritePtr(1));
}

TEST(CYMMessageBlock, DuplicateSurvivesReuseOfTheSource) {
  // Wrapped caller memory: the duplicate holds its own copy.
  char buffer[] = "hello";
  CYMMessageBlock wrapped(5, buffer, CYMMessageBlock::DONT_DELETE, 5);
  CYMMessageBlock* dup = wrapped.DuplicateChained();
  memcpy(buffer, "XXXXX", 5);
  EXPECT_EQ("XXXXX", wrapped.FlattenChained());
  EXPECT_EQ("hello", dup->FlattenChained());
  dup->DestroyChained();

  // Owned area: shared, and copied before the source writes to it again.
  CYMMessageBlock owned(8);
  owned.Write("abcd", 4);
  CYMMessageBlock* dup2 = owned.DuplicateChained();
  owned.AdvanceChainedReadPtr(4);
  owned.RewindChained();
  memcpy(owned.GetTopLevelWritePtr() - 4, "zzzz", 4);  // write pointer copies first
  owned.Write("efgh", 4);
  EXPECT_EQ("abcd", dup2->FlattenChained());
  dup2->DestroyChained();
}

TEST(CYMMessageBlock, OwnedDataIsAlignedAsMallocsAndAnImpossibleSizeThrows) {
  for (size_t size : {1, 7, 64, 4096}) {
    CYMMessageBlock block(size);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block.GetTopLevelReadPtr()) % 16) << size;
    CYMMessageBlock copy(size, block.GetTopLevelReadPtr(), 0, size);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(copy.GetTopLevelReadPtr()) % 16) << size;
  }
  // Adding more than 8 to this size wraps round to a small number, so room for bookkeeping must
  // not be added unchecked.
  EXPECT_THROW(CYMMessageBlock(SIZE_MAX - 8), std::bad_alloc);
}

TEST(CYMMessageBlock, DisjointSplitsInsideAndBetweenBlocks) {
  CYMMessageBlock* mb = Chain({"abc", "def"});
  // Offset 4 lies one byte into the second block, which is therefore split into 'd' and "ef".
  CYMMessageBlock* rest = mb->Disjoint(4);
  ASSERT_NE(nullptr, rest);
  EXPECT_EQ("abcd", mb->FlattenChained());
  EXPECT_EQ("ef", rest->FlattenChained());
  // Writing to the kept half must not clobber the split-off half.
  mb->GetNext()->Write("ZZ", 2);
  EXPECT_EQ("ef", rest->FlattenChained());
  rest->DestroyChained();

  // Offset 3 is the border between the blocks, so no block has to be divided.
  CYMMessageBlock* rest2 = mb->Disjoint(3);
  ASSERT_NE(nullptr, rest2);
  EXPECT_EQ("abc", mb->FlattenChained());
  rest2->DestroyChained();
  // Only 3 bytes remain; an offset at or past the end leaves nothing to split off and gives null.
  EXPECT_EQ(nullptr, mb->Disjoint(3));
  EXPECT_EQ(nullptr, mb->Disjoint(10));
  mb->DestroyChained();
}

TEST(CYMMessageBlock, ReclaimGarbageAndIov) {
  CYMMessageBlock* mb = Chain({"ab", "cd", "ef"});
  mb->AdvanceChainedReadPtr(3);
  // The head may be freed here, so the result must replace the old pointer. Three consumed bytes
  // empty "ab" and half of "cd", which leaves two blocks, 'd' and "ef".
  mb = mb->ReclaimGarbage();
  ASSERT_NE(nullptr, mb);
  EXPECT_EQ("def", mb->FlattenChained());
  struct iovec iov[4];
  size_t count = 0;
  mb->FillIov(iov, 4, count);
  ASSERT_EQ(2u, count);
  EXPECT_EQ(1u, iov[0].iov_len);
  EXPECT_EQ('d', *static_cast<char*>(iov[0].iov_base));
  mb->AdvanceChainedReadPtr(3);
  EXPECT_EQ(nullptr, mb->ReclaimGarbage());  // whole chain freed
}

TEST(CYMByteStream, BigEndianWithStickyStatus) {
  CYMMessageBlock mb(32);
  CYMByteStreamNetwork out(mb);
  // The values take bytes 0-1, 2-5, 6-13 and 14-21. -2 is FF FF FF FE, so its last byte FE stands
  // at 5, and 1.0 begins with 3F F0 at 14.
  out << static_cast<uint16_t>(0x0102) << static_cast<int32_t>(-2) << static_cast<uint64_t>(0x1122334455667788ULL)
      << 1.0;
  ASSERT_EQ(CYM_OK, out.GetWriteResult());
  const auto* p = reinterpret_cast<const unsigned char*>(mb.GetTopLevelReadPtr());
  EXPECT_EQ(0x01, p[0]);
  EXPECT_EQ(0x02, p[1]);
  EXPECT_EQ(0xFE, p[5]);
  EXPECT_EQ(0x11, p[6]);
  EXPECT_EQ(0x3F, p[14]);
  EXPECT_EQ(0xF0, p[15]);

  CYMByteStreamNetwork in(mb);
  uint16_t a = 0;
  int32_t b = 0;
  uint64_t c = 0;
  double d = 0;
  in >> a >> b >> c >> d;
  EXPECT_EQ(0x0102, a);
  EXPECT_EQ(-2, b);
  EXPECT_EQ(0x1122334455667788ULL, c);
  EXPECT_EQ(1.0, d);
  // The four reads used up the 22 bytes. The preset 7 shows that a failed read leaves its target
  // alone.
  uint32_t missing = 7;
  in >> missing;
  EXPECT_NE(CYM_OK, in.GetReadResult());
  EXPECT_EQ(7u, missing);

  // Once failed, nothing more is written even if it would fit.
  CYMMessageBlock small(3);
  CYMByteStreamNetwork w(small);
  // Four bytes do not fit into three, and the value is refused whole rather than cut.
  w << static_cast<uint32_t>(1);
  w << static_cast<uint8_t>(1);
  EXPECT_NE(CYM_OK, w.GetWriteResult());
  EXPECT_EQ(0u, small.GetChainedLength());
}
