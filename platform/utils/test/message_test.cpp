// The process-service header, framing, the message catalogue's size rules
// and the register exchange's layouts and decisions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMConfig.h"
#include "ZOLMMessage.h"
#include "ZOLMRegister.h"
#include "testsupport.h"

using namespace zolm::utils;

namespace {

// Takes ownership of the block: the unique_ptr frees it on return, after the chained segments have
// been copied into the string. A caller must not touch the block afterwards. A null block gives an
// empty string, so a failed build shows up in the size checks that follow.
std::string Bytes(CYMMessageBlock* block) {
  std::unique_ptr<CYMMessageBlock> owned(block);
  return block ? std::string(block->FlattenChained()) : std::string();
}

// A failed build is reported with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The block starts as null so that Bytes has something defined to take.
std::string Message(uint16_t type, uint32_t argument, const std::string& body) {
  CYMMessageBlock* block = nullptr;
  EXPECT_EQ(0, ZOLMBuildMessage(type, argument, body.data(), body.size(), block));
  return Bytes(block);
}

// Neither this nor BE32 checks bounds, so a test should establish the message size before reading
// at a fixed offset.
uint16_t BE16(const std::string& s, size_t at) { return CYMGetBE16(s.data() + at); }
uint32_t BE32(const std::string& s, size_t at) { return CYMGetBE32(s.data() + at); }

// The range is half open: AllZero(m, 4, 8) looks at bytes 4 to 7. The end must not lie beyond the
// string.
bool AllZero(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (s[i] != 0) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------ header

TEST(ZOLMMessage, HeaderCarriesTypeLengthArgumentAndBody) {
  // The four argument bytes all differ, so a swapped byte order would be seen. The size is the
  // 12-byte header plus 5 body bytes, 17 in all.
  std::string m = Message(80, 0xA1B2C3D4, "hello");
  ASSERT_EQ(17u, m.size());
  EXPECT_EQ(80, BE16(m, 0));
  // Two lengths travel in the header: the 16-bit one at 2 counts the whole message (17), the
  // 32-bit one at 8 only the body (5).
  EXPECT_EQ(17, BE16(m, 2));
  EXPECT_EQ(0xA1B2C3D4u, BE32(m, 4));
  EXPECT_EQ(5u, BE32(m, 8));
  EXPECT_EQ("hello", m.substr(12));

  ZOLMMessageHeader h;
  EXPECT_EQ(0, ZOLMReadHeader(m.data(), m.size(), h));
  EXPECT_EQ(80, h.type);
  EXPECT_EQ(17, h.length);
  EXPECT_EQ(0xA1B2C3D4u, h.argument);
  EXPECT_EQ(5u, h.datalength);
  // One byte less than the header is refused, although type and total length could already be
  // read.
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMReadHeader(m.data(), 11, h));

  // No data: a bare 12-byte message.
  std::string bare = Message(30, 0, "");
  EXPECT_EQ(12u, bare.size());
  EXPECT_EQ(0u, BE32(bare, 8));

  // A block body is taken across its segments and left as it was.
  CYMMessageBlock body(3, "abc", 0, 3);
  body.Append(new CYMMessageBlock(2, "de", 0, 2));
  CYMMessageBlock* out = nullptr;
  ASSERT_EQ(0, ZOLMBuildMessage(82, 7, body, out));
  // Bytes frees the block, so out must not be used again until a later build has set it.
  std::string chained = Bytes(out);
  EXPECT_EQ(17, BE16(chained, 2));
  EXPECT_EQ("abcde", chained.substr(12));
  // The source chain still holds 3 + 2 bytes, so a caller may build from the same body again.
  EXPECT_EQ(5u, body.GetChainedLength());

  // The length field cannot describe a body beyond 65523 bytes.
  std::string big(kZOLMMaxBodySize + 1, 'x');
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMBuildMessage(80, 0, big.data(), big.size(), out));
  // 65523 body bytes plus the 12-byte header make 65535, the largest value the 16-bit total can
  // hold; one more byte would wrap it to 0.
  ASSERT_EQ(0, ZOLMBuildMessage(80, 0, big.data(), kZOLMMaxBodySize, out));
  EXPECT_EQ(65535, BE16(Bytes(out), 2));
}

TEST(ZOLMMessage, FixedLayoutsAndTheirReaders) {
  // The keepalive is the plain header followed by a 4-byte value at 12, which the builder leaves
  // at zero.
  std::string ka = Bytes(ZOLMBuildKeepAlive());
  ASSERT_EQ(16u, ka.size());
  EXPECT_EQ(29, BE16(ka, 0));
  EXPECT_EQ(16, BE16(ka, 2));
  EXPECT_TRUE(AllZero(ka, 4, 16));
  // Setting only the first and last byte of the value shows that it is read big-endian from bytes
  // 12 to 15, as 0x01000002.
  ka[12] = 0x01;
  ka[15] = 0x02;
  uint32_t value = 0;
  EXPECT_EQ(0, ZOLMReadKeepAlive(ka.data(), ka.size(), value));
  EXPECT_EQ(0x01000002u, value);
  // A known value goes in first, so that the refused 15-byte read can be seen to leave the output
  // alone.
  value = 7;
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMReadKeepAlive(ka.data(), 15, value));
  EXPECT_EQ(7u, value);

  std::string result = Bytes(ZOLMBuildResultMessage(33, CYM_ERROR_NAME_NOT_FOUND));
  ASSERT_EQ(12u, result.size());
  EXPECT_EQ(12, BE16(result, 2));
  // The argument field stays zero, so the code read back below does not come from there.
  EXPECT_TRUE(AllZero(result, 4, 8));
  uint32_t r = 0;
  EXPECT_EQ(0, ZOLMReadResult(result.data(), result.size(), r));
  EXPECT_EQ(10011u, r);

  std::string init = Bytes(ZOLMBuildProcessInitNotify(1, "app"));
  // The fixed part is 16 bytes: header, flag at 8 and name length at 12. With the three letters of
  // the name from 16 on, the total is 19.
  ASSERT_EQ(19u, init.size());
  EXPECT_EQ(27, BE16(init, 0));
  EXPECT_EQ(19, BE16(init, 2));
  EXPECT_EQ(1u, BE32(init, 8));
  EXPECT_EQ(3u, BE32(init, 12));
  uint32_t flag = 0;
  CYMString name;
  EXPECT_EQ(0, ZOLMReadProcessInitNotify(init.data(), init.size(), flag, name));
  EXPECT_EQ("app", name);
  // A name that reaches beyond the message is not read.
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMReadProcessInitNotify(init.data(), init.size() - 1, flag, name));
}

// ------------------------------------------------------------ framing

TEST(ZOLMMessage, FramingCutsWholeMessagesAndRefusesImpossibleLengths) {
  const std::string a = Message(80, 1, "first");
  const std::string b = Message(81, 2, "second message");
  const std::string c = Message(82, 3, "third");
  // The stream ends inside the third message: 7 of its 17 bytes are there, enough for the length
  // field but below the smallest frame of 8.
  std::string stream = a + b + c.substr(0, 7);

  size_t at = 0;
  long total = ZOLMFrameMessage(stream.data() + at, stream.size() - at);
  EXPECT_EQ(static_cast<long>(a.size()), total);
  // The framing function only measures. The caller moves on by the returned size, and on 0 it
  // keeps the remaining bytes and asks again when more have arrived.
  at += total;
  total = ZOLMFrameMessage(stream.data() + at, stream.size() - at);
  EXPECT_EQ(static_cast<long>(b.size()), total);
  at += total;
  EXPECT_EQ(0, ZOLMFrameMessage(stream.data() + at, stream.size() - at));  // 7 bytes: wait
  stream += c.substr(7, 3);
  EXPECT_EQ(0, ZOLMFrameMessage(stream.data() + at, stream.size() - at));  // 10 of 17: wait
  stream += c.substr(10);
  // The third message arrives in pieces of 7, 3 and 7 bytes and is reported only when all 17 are
  // present.
  EXPECT_EQ(static_cast<long>(c.size()), ZOLMFrameMessage(stream.data() + at, stream.size() - at));

  // An 8-byte short form is a whole message.
  std::string shortForm = Bytes(ZOLMBuildFixedMessage(61, 8));
  // The smallest frame is therefore 8 bytes, shorter than the 12-byte header, so a framed message
  // does not necessarily have an argument's worth of data length at offset 8.
  EXPECT_EQ(8, ZOLMFrameMessage(shortForm.data(), shortForm.size()));

  // The total is what the length field claims; the bytes handed over are 12 in each case. The
  // limit is the largest total the caller is willing to take.
  struct Case {
    uint16_t total;
    size_t limit;
    long expected;
  } cases[] = {
      {0, kZOLMMaxMessageSize, kZOLMFrameBroken},
      {5, kZOLMMaxMessageSize, kZOLMFrameBroken},
      {7, kZOLMMaxMessageSize, kZOLMFrameBroken},
      {8, kZOLMMaxMessageSize, 8},
      {12, kZOLMMaxMessageSize, 12},
      {200, 100, kZOLMFrameBroken},  // above the configured limit
      {100, 100, 0},                 // within it, not complete yet
  };
  for (const Case& k : cases) {
    // Only the length field is set. A claim of 8 is cut after 8 of the 12 bytes, a claim of 100
    // has to wait for more, and a claim of 200 against a limit of 100 is refused at once instead
    // of waiting for the rest.
    std::string header(12, '\0');
    CYMPutBE16(&header[2], k.total);
    EXPECT_EQ(k.expected, ZOLMFrameMessage(header.data(), header.size(), k.limit)) << "total " << k.total;
  }
}

// ------------------------------------------------------------ catalogue

TEST(ZOLMCatalogue, EveryTypeHasAReceiverMatchingItsDirection) {
  size_t count = 0;
  const ZOLMMessageInfo* all = ZOLMGetMessageCatalogue(count);
  ASSERT_GT(count, 100u);
  uint16_t previous = 0;
  for (size_t i = 0; i < count; ++i) {
    const ZOLMMessageInfo& m = all[i];
    // A strict rise also rules out duplicate types. The first entry is left out because type 0
    // could not be greater than the starting value of previous.
    if (i > 0) {
      EXPECT_GT(m.type, previous) << "catalogue out of order at " << m.type;
    }
    previous = m.type;
    // The addresses are compared, so the lookup has to return the catalogue's own entry and not an
    // equal one.
    EXPECT_EQ(&m, ZOLMGetMessageInfo(m.type));
    // The check runs one way: a receiver needs the matching direction bit, but a direction without
    // a receiver passes, as for messages that have no effect on arrival.
    if (m.receiver[ZOLM_SIDE_SERVICE]) {
      EXPECT_TRUE(m.direction & ZOLM_DIR_P2S) << m.type;
    }
    // Type 0, the register request, is exempt here: it travels to the service, yet the process
    // side has an entry for it, as the size table below shows.
    if (m.receiver[ZOLM_SIDE_PROCESS] && m.type != 0) {
      EXPECT_TRUE(m.direction & ZOLM_DIR_S2P) << m.type;
    }
    bool family = m.type >= kZOLMFamilyFirstType && m.type <= kZOLMFamilyLastType;
    // Inside the family range an entry must belong to a family other than control, and outside it
    // must be control. Types after the range up to and including 184 are left out of this check.
    if (family || m.type < kZOLMFamilyFirstType || m.type > 184) {  // 184: web server, sent only
      EXPECT_EQ(family, m.family != ZOLM_FAMILY_CONTROL) << m.type;
    }
    // The two sides index the receiver and rule arrays. A side that takes a family message must
    // use the body rule, where data length plus 12 equals the total.
    for (int side = 0; side < 2; ++side) {
      if (family && m.receiver[side]) {
        EXPECT_EQ(ZOLM_SIZE_BODY, m.rule[side]) << m.type;
      }
    }
  }
  // Gaps between known types, and numbers past the last one, give null, so a caller has to test
  // the result before using it.
  EXPECT_EQ(nullptr, ZOLMGetMessageInfo(2));
  EXPECT_EQ(nullptr, ZOLMGetMessageInfo(115));
  EXPECT_EQ(nullptr, ZOLMGetMessageInfo(208));
  EXPECT_EQ(nullptr, ZOLMGetMessageInfo(0xFFFF));
}

namespace {

// One row of the size table: a message described by its type, its size and at most one inner
// length field, with the decision that the given side must reach. The total is both the number of
// bytes handed over and the value written to the length field.
struct SizeCase {
  const char* what;
  ZOLMSide side;
  uint16_t type;
  size_t total;
  size_t fieldAt;  // where the rule's own length field sits (0: none)
  int fieldWidth;
  uint32_t fieldValue;
  ZOLMMessageCheck expected;
};

// Builds the row's message from zeros. Each header field is written only if it fits, so very short
// totals are possible, and a length field that is not given reads as 0. For a total of 63 with a
// 4-byte field at 56, the field ends at 60 and is written; the last 3 bytes stand for the name.
std::string Framed(const SizeCase& c) {
  std::string m(c.total, '\0');
  if (c.total >= 2) CYMPutBE16(&m[0], c.type);
  if (c.total >= 4) CYMPutBE16(&m[2], static_cast<uint16_t>(c.total));
  if (c.fieldAt && c.fieldAt + c.fieldWidth <= c.total) {
    if (c.fieldWidth == 2) {
      CYMPutBE16(&m[c.fieldAt], static_cast<uint16_t>(c.fieldValue));
    } else {
      CYMPutBE32(&m[c.fieldAt], c.fieldValue);
    }
  }
  return m;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's description on a failure
// in place of its raw bytes. It has to stay in the same namespace as SizeCase.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }

// Carries no state of its own; it only ties the table's rows to the parameterised test.
class CatalogueSizeRules : public ::testing::TestWithParam<SizeCase> {};

// Short names that keep each table row on one line. The later catalogue tests use them too, so
// they are not private to the table.
constexpr ZOLMSide P = ZOLM_SIDE_PROCESS;
constexpr ZOLMSide S = ZOLM_SIDE_SERVICE;
constexpr ZOLMMessageCheck OK = ZOLM_MSG_ACCEPT;
constexpr ZOLMMessageCheck DROP = ZOLM_MSG_DROP;
constexpr ZOLMMessageCheck IGNORE = ZOLM_MSG_IGNORE;

// One family per group: too short, exact, too long, and the length fields
// that disagree with the message.
const SizeCase kSizeCases[] = {
    // register request: name length + 60 = total
    {"register request short", S, 0, 59, 0, 0, 0, DROP},
    {"register request exact", S, 0, 63, 56, 4, 3, OK},
    {"register request long", S, 0, 64, 56, 4, 3, DROP},
    {"register request on the process side", P, 0, 8, 0, 0, 0, OK},
    // register response: JSON length + 76 = total
    {"register response too short for its JSON length", P, 1, 21, 0, 0, 0, DROP},
    {"register response short", P, 1, 75, 0, 0, 0, DROP},
    {"register response exact", P, 1, 80, 20, 2, 4, OK},
    {"register response long", P, 1, 81, 20, 2, 4, DROP},
    // name requests and body families: data length + 12 = total
    {"kill request short", S, 22, 11, 0, 0, 0, DROP},
    {"restart request of a one-character name", S, 25, 13, 8, 4, 1, OK},
    {"kill request long", S, 22, 14, 8, 4, 1, DROP},
    {"boot end notify bare", P, 30, 12, 8, 4, 0, OK},
    {"config data length 10 in 30 bytes", S, 80, 30, 8, 4, 10, DROP},
    {"config exact", P, 80, 30, 8, 4, 18, OK},
    {"OAM short", P, 116, 10, 0, 0, 0, DROP},
    {"OAM execute taken by the service", S, 114, 20, 8, 4, 8, OK},
    {"web server request mismatch", P, 129, 20, 8, 4, 9, DROP},
    {"syslog exact", S, 178, 12, 8, 4, 0, OK},
    // exact sizes
    {"kill response short", P, 33, 11, 0, 0, 0, DROP},
    {"kill response exact", P, 33, 12, 0, 0, 0, OK},
    {"kill response of 13 bytes", P, 33, 13, 0, 0, 0, DROP},
    {"register notify 23", P, 71, 23, 0, 0, 0, DROP},
    {"register notify 24", P, 71, 24, 0, 0, 0, OK},
    {"register notify 25", P, 72, 25, 0, 0, 0, DROP},
    // fixed layouts without a size rule of their own: at least the layout
    {"change proxy short", P, 28, 9, 0, 0, 0, DROP},
    {"change proxy exact", P, 28, 10, 0, 0, 0, OK},
    {"keepalive short", P, 29, 15, 0, 0, 0, DROP},
    {"keepalive long", P, 29, 17, 0, 0, 0, OK},
    {"node notify short", P, 49, 159, 0, 0, 0, DROP},
    {"node notify exact", P, 51, 160, 0, 0, 0, OK},
    {"local node info short", P, 188, 100, 0, 0, 0, DROP},
    {"application short", P, 198, 231, 0, 0, 0, DROP},
    {"application exact", P, 200, 232, 0, 0, 0, OK},
    {"shutdown process request short", P, 60, 8, 0, 0, 0, DROP},
    {"shutdown process request exact", P, 60, 12, 0, 0, 0, OK},
    {"data channel notify short", S, 207, 31, 0, 0, 0, DROP},
    {"data channel notify exact", S, 207, 32, 0, 0, 0, OK},
    // process init notify: 16 + name length within the message
    {"init notify short", S, 27, 15, 0, 0, 0, DROP},
    {"init notify exact", S, 27, 19, 12, 4, 3, OK},
    {"init notify long", S, 27, 20, 12, 4, 3, OK},
    {"init notify name beyond", S, 27, 18, 12, 4, 3, DROP},
    // packets: 92 + data length within the message
    {"packet short", S, 42, 91, 0, 0, 0, DROP},
    {"packet exact", S, 73, 100, 88, 4, 8, OK},
    {"packet long", P, 68, 101, 88, 4, 8, OK},
    {"packet data beyond", P, 42, 99, 88, 4, 8, DROP},
    {"packet to peer node on the process side", P, 43, 91, 0, 0, 0, DROP},
    {"packet to peer node on the service side (no effect)", S, 43, 8, 0, 0, 0, OK},
    // PPP: one frame within the message
    {"PPP short", S, 204, 11, 0, 0, 0, DROP},
    {"PPP exact", P, 204, 20, 8, 4, 8, OK},
    {"PPP frame beyond", S, 204, 20, 8, 4, 9, DROP},
    // nothing read
    {"shutdown request short form", S, 26, 8, 0, 0, 0, OK},
    {"shutdown response short form", S, 61, 8, 0, 0, 0, OK},
    {"peer node request (no effect)", S, 40, 8, 0, 0, 0, OK},
    {"link state (no effect)", P, 185, 8, 0, 0, 0, OK},
    // types a side does not take
    {"register WebSocket at the service", S, 184, 12, 8, 4, 0, IGNORE},
    {"system database update at the process", P, 176, 12, 8, 4, 0, IGNORE},
    {"data channel notify at the process", P, 207, 32, 0, 0, 0, IGNORE},
    {"kill response at the service", S, 33, 12, 0, 0, 0, IGNORE},
    {"kill request at the process", P, 22, 12, 8, 4, 0, IGNORE},
    {"unknown type", S, 115, 12, 8, 4, 0, IGNORE},
    {"beyond the service's types", S, 208, 8, 0, 0, 0, IGNORE},
    {"beyond the process's types", P, 205, 8, 0, 0, 0, IGNORE},
};

}  // namespace

// Runs once for each row of the table. The side is part of the input, because the same type can be
// accepted on one side and ignored on the other, as type 33 is.
TEST_P(CatalogueSizeRules, DecidesBeforeAnyFieldIsRead) {
  const SizeCase& c = GetParam();
  std::string m = Framed(c);
  // A copy of exactly the framed bytes: a rule that reads past them fails
  // under the address sanitizer.
  std::unique_ptr<char[]> exact(new char[m.size()]);
  memcpy(exact.get(), m.data(), m.size());
  EXPECT_EQ(c.expected, ZOLMCheckMessage(c.side, exact.get(), m.size()));
}

// Rows are numbered by their position, so a row inserted in the middle shifts the test names of
// those after it. New rows at the end of the table keep the existing names.
INSTANTIATE_TEST_SUITE_P(Families, CatalogueSizeRules, ::testing::ValuesIn(kSizeCases));

TEST(ZOLMCatalogue, MessagesShorterThanAFrameOrTheirTotalAreDropped) {
  // This message is accepted as it stands, as the table shows, so each drop below comes from the
  // size or the pointer alone.
  std::string m = Framed({"", S, 26, 8, 0, 0, 0, OK});
  // One byte below the smallest frame.
  EXPECT_EQ(ZOLM_MSG_DROP, ZOLMCheckMessage(S, m.data(), 7));
  EXPECT_EQ(ZOLM_MSG_DROP, ZOLMCheckMessage(S, nullptr, 8));
  // A total length that promises more than is given.
  CYMPutBE16(&m[2], 20);
  // The header now claims 20 bytes while 8 are given. The check compares the two itself and does
  // not rely on the framing having been done.
  EXPECT_EQ(ZOLM_MSG_DROP, ZOLMCheckMessage(S, m.data(), m.size()));
}

TEST(ZOLMCatalogue, ProcessSideReportsDroppedOAMMessages) {
  // The data length of 10 plus the 12-byte header accounts for 22 of the 30 bytes, so the body
  // rule fails.
  std::string m = Framed({"", P, 117, 30, 8, 4, 10, DROP});
  zolm_test::CaptureStdout();
  EXPECT_EQ(ZOLM_MSG_DROP, ZOLMCheckMessage(P, m.data(), m.size()));
  std::string out = zolm_test::GetCapturedStdout();
  // The line is compared whole, so a change to its wording or spacing fails here.
  EXPECT_EQ("[ERR] OAM_PDU_NOTIFY pdulen=30,msgsize=30,sizeof(ZOLMPDUBase)=12\n", out);

  // With 10 bytes the data length at 8 is not complete and cannot be judged. The shorter line
  // reports the size alone, and both lines carry the same OAM_PDU_NOTIFY label although the types
  // differ.
  std::string tiny = Framed({"", P, 114, 10, 0, 0, 0, DROP});
  zolm_test::CaptureStdout();
  EXPECT_EQ(ZOLM_MSG_DROP, ZOLMCheckMessage(P, tiny.data(), tiny.size()));
  EXPECT_EQ("[ERR] OAM_PDU_NOTIFY datasize=10,sizeof(ZOLMPDUBase)=12\n", zolm_test::GetCapturedStdout());
}

// ------------------------------------------------------------ register layouts

TEST(ZOLMRegister, RequestLayout) {
  CZOLMRegisterRequest r;
  // The fields get differing values so that two of them exchanged in the layout would be noticed.
  r.sequence = 0x01020304;
  r.clusterid = 2;
  r.datacenterid = 1;
  r.nodeid = 3;
  r.jno = 0xBEEF;
  r.pid = 4321;
  r.guard = 0x5A4D;
  r.name = "a";
  CYMMessageBlock* block = nullptr;
  ASSERT_EQ(0, ZOLMBuildRegisterRequest(r, block));
  std::string m = Bytes(block);
  // The fixed part of the request is 60 bytes, and the one-letter name makes 61.
  ASSERT_EQ(61u, m.size());
  EXPECT_EQ(0, BE16(m, 0));
  EXPECT_EQ(61, BE16(m, 2));
  EXPECT_EQ(0x01020304u, BE32(m, 4));
  EXPECT_EQ(2u, BE32(m, 8));
  EXPECT_EQ(1u, BE32(m, 12));
  EXPECT_EQ(3u, BE32(m, 16));
  EXPECT_TRUE(AllZero(m, 20, 44));  // the rest of the location, word A aside
  EXPECT_EQ(0xBEEF, BE16(m, 44));
  EXPECT_TRUE(AllZero(m, 46, 48));
  EXPECT_EQ(4321u, BE32(m, 48));
  // The guard is checked byte by byte, high byte first: 0x5A4D goes out as 0x5A, then 0x4D.
  EXPECT_EQ(0x5A, static_cast<uint8_t>(m[52]));
  EXPECT_EQ(0x4D, static_cast<uint8_t>(m[53]));
  EXPECT_TRUE(AllZero(m, 54, 56));
  EXPECT_EQ(1u, BE32(m, 56));
  EXPECT_EQ('a', m[60]);

  CZOLMRegisterRequest back;
  ASSERT_EQ(0, ZOLMParseRegisterRequest(m.data(), m.size(), back));
  EXPECT_EQ(r.sequence, back.sequence);
  EXPECT_EQ(r.jno, back.jno);
  EXPECT_EQ(r.pid, back.pid);
  EXPECT_EQ(r.guard, back.guard);
  EXPECT_EQ("a", back.name);
  // The name length must account for the whole message.
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMParseRegisterRequest(m.data(), 60, back));
  // A claimed name length of 2 would need 62 bytes. The parser asks for an exact match, so 61 is
  // refused just as the cut message above was.
  CYMPutBE32(&m[56], 2);
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMParseRegisterRequest(m.data(), m.size(), back));
}

TEST(ZOLMRegister, ResponseLayoutAndRefusal) {
  CZOLMConfig config;
  // Each numeric setting gets its own value, so the offsets checked below show which setting went
  // where.
  config.m_ZOLMSHMSize = 40960;
  config.m_ZOLMSendBufferSize = 11;
  config.m_ZOLMRcvBufferSize = 12;
  config.m_ReConnectInMs = 13;
  config.m_ZOLMTransportTimeOutCounter = 14;
  config.m_ZOLMTransportEchoTimeOutInMs = 15;
  config.m_IsAutoConnect = true;
  CZOLMRegisterResponse r;
  r.SetSettings(config);
  r.sequence = 9;
  r.proxy = 1;
  r.clusterid = 2;
  r.datacenterid = 1;
  r.nodeid = 3;
  r.dynamic = 1;
  r.dataaddr = CYMInetAddr("10.1.2.3:4444");
  r.json = "{\"processname\":\"app\"}";
  CYMMessageBlock* block = nullptr;
  ASSERT_EQ(0, ZOLMBuildRegisterResponse(r, block));
  std::string m = Bytes(block);
  // The fixed part of the response is 76 bytes. The record has 21 characters, so the message is 97
  // bytes long.
  ASSERT_EQ(76 + r.json.size(), m.size());
  EXPECT_EQ(1, BE16(m, 0));
  EXPECT_EQ(m.size(), BE16(m, 2));
  EXPECT_EQ(9u, BE32(m, 4));
  EXPECT_EQ(0, BE16(m, 8));
  EXPECT_EQ(1, BE16(m, 10));
  EXPECT_EQ(2u, BE32(m, 12));
  EXPECT_EQ(1u, BE32(m, 16));
  // The JSON length has only 16 bits and sits at 20, well before the text it describes. The parser
  // depends on 76 plus this value matching the total.
  EXPECT_EQ(r.json.size(), BE16(m, 20));
  EXPECT_EQ(1, BE16(m, 22));
  EXPECT_EQ(40960u, BE32(m, 24));
  EXPECT_EQ(11u, BE32(m, 28));
  EXPECT_EQ(12u, BE32(m, 32));
  EXPECT_EQ(13u, BE32(m, 36));
  EXPECT_EQ(14u, BE32(m, 40));
  EXPECT_EQ(15u, BE32(m, 44));
  EXPECT_EQ(3u, BE32(m, 48));
  EXPECT_EQ(1u, BE32(m, 52));
  EXPECT_EQ(10, static_cast<uint8_t>(m[56]));  // 10.1.2.3 in 56-59
  // The port follows 16 bytes after the start of the address, although an IPv4 address fills only
  // the first 4 of them.
  EXPECT_EQ(4444, BE16(m, 72));
  EXPECT_EQ(2, BE16(m, 74));
  EXPECT_EQ(r.json, m.substr(76));

  CZOLMRegisterResponse back;
  ASSERT_EQ(0, ZOLMParseRegisterResponse(m.data(), m.size(), back));
  EXPECT_EQ(40960u, back.settings.ZOLMSHMSize);
  EXPECT_EQ(15u, back.settings.ZOLMTransportEchoTimeOutInMs);
  EXPECT_EQ(r.dataaddr, back.dataaddr);
  EXPECT_EQ(r.json, back.json);

  // A refusal is the bare 76-byte response without a record: result 1 at 8, the second argument at
  // 10, and zeros from 12 on, so no settings or location are given to a refused process.
  std::string refusal = Bytes(ZOLMBuildFailureRegisterResponse(0x12345678, 1));
  ASSERT_EQ(76u, refusal.size());
  EXPECT_EQ(1, BE16(refusal, 0));
  EXPECT_EQ(76, BE16(refusal, 2));
  EXPECT_EQ(0x5678u, BE32(refusal, 4));  // the low 16 bits only
  EXPECT_EQ(1, BE16(refusal, 8));
  EXPECT_EQ(1, BE16(refusal, 10));
  EXPECT_TRUE(AllZero(refusal, 12, 76));
}

// The process-wide configuration is read once, on first use: in a process of
// its own, so that the root of this case is the one it reads (and the guard
// it sets reaches no other case).
TEST(ZOLMRegister, GuardIsTheConfiguredSetting) {
  // This has to come first: once anything in the process has read the shared configuration, the
  // file written below would no longer count.
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  // The file must be in place before either configuration is read. The value is written in
  // hexadecimal and has to be understood as such.
  zolm_test::WriteFile(root.path() + "/conf/zolmservice.cfg", "[ZOLMService]\nRegisterGuard = 0x4321\n");
  CZOLMConfig config;
  config.ReadConfig();
  EXPECT_EQ(0x4321, ZOLMGetRegisterGuard(config));
  EXPECT_EQ(0x4321, ZOLMGetRegisterGuard());  // the process-wide configuration
  // Here ReadConfig is not called, so the built-in guard of 0x1234 is returned even though the
  // file in this root says otherwise.
  CZOLMConfig defaults;
  EXPECT_EQ(0x1234, ZOLMGetRegisterGuard(defaults));  // what the process side's request gives
}

// ------------------------------------------------------------ service side

namespace {

// The defaults describe a request that is accepted, so a row only has to state what differs. Rows
// that stop before acceptedName get null there, meaning that the endpoint has accepted nothing
// yet, and keep sameOwner true.
struct RequestCase {
  const char* what;
  bool bound = true;
  uint16_t guard = 0x5A4D;
  bool jnoHeld = false;
  bool fastLogin = false;
  uint32_t nodeid = 3;
  const char* name = "app";
  bool registered = false;
  ZOLMRegisterDecision expected = ZOLM_REGISTER_ACCEPT;
  const char* acceptedName = nullptr;  // this endpoint accepted jno 7 for that name
  bool sameOwner = true;               // the jno's holder has the asking endpoint's owner
};

}  // namespace

TEST(ZOLMRegister, ServiceChecksRunInTheirOrder) {
  // The size must cover the highest index used below. An entry left unassigned would run as a
  // second accepted case with a null description.
  std::vector<RequestCase> cases(15);
  cases[0].what = "accepted";
  cases[1] = {"not bound to the node", false, 0x5A4D, false, false, 3, "app", false, ZOLM_REGISTER_REFUSE};
  cases[2] = {"wrong guard", true, 0x1111, false, false, 3, "app", false, ZOLM_REGISTER_REFUSE};
  cases[3] = {"jno taken", true, 0x5A4D, true, false, 3, "app", false, ZOLM_REGISTER_REFUSE};
  cases[4] = {"jno taken, fast login", true, 0x5A4D, true, true, 3, "app", false, ZOLM_REGISTER_TAKEOVER};
  // Several rows break two rules at once to fix the order of the checks. Here the jno is held and
  // the node is wrong, and the takeover wins, so the jno is looked at before the location. Rows 7
  // and 9 do the same for location before name and name before registered.
  cases[5] = {"fast login before the location", true, 0x5A4D, true, true, 9, "app", false, ZOLM_REGISTER_TAKEOVER};
  cases[6] = {"wrong location", true, 0x5A4D, false, false, 9, "app", false, ZOLM_REGISTER_REFUSE};
  cases[7] = {"wrong location before the name", true, 0x5A4D, false, false, 9, "", false, ZOLM_REGISTER_REFUSE};
  cases[8] = {"empty name", true, 0x5A4D, false, false, 3, "", false, ZOLM_REGISTER_NO_ANSWER};
  cases[9] = {"empty name before registered", true, 0x5A4D, false, false, 3, "", true, ZOLM_REGISTER_NO_ANSWER};
  cases[10] = {"registered already", true, 0x5A4D, false, false, 3, "app", true, ZOLM_REGISTER_ALREADY};
  // The process sent its next request before the accepting answer came.
  cases[11] = {"the accepted request again", true, 0x5A4D, true, true, 3, "app", false, ZOLM_REGISTER_REPEAT, "app"};
  cases[12] = {"another name on the accepting endpoint", true, 0x5A4D, true, false, 3, "app", false,
               ZOLM_REGISTER_REFUSE, "other"};
  // A repeat skips the question of who holds the jno, but its location is still checked. That is
  // why this row is refused, while row 5, with the same jno, fast login and node, is a takeover.
  cases[13] = {"a repeat from another location", true, 0x5A4D, true, true, 9, "app", false, ZOLM_REGISTER_REFUSE,
               "app"};
  // Fast login hands a jno over only to its holder's owner.
  cases[14] = {"jno taken, fast login, another owner", true, 0x5A4D, true, true, 3, "app", false,
               ZOLM_REGISTER_REFUSE, nullptr, false};

  for (const RequestCase& c : cases) {
    CZOLMRegisterRequest r;
    r.sequence = 5;
    r.datacenterid = 1;
    r.clusterid = 2;
    r.nodeid = c.nodeid;
    r.jno = 7;
    r.guard = c.guard;
    r.name = c.name;
    CYMMessageBlock* block = nullptr;
    // The builder takes an empty name as well, which the rows for the missing name rely on.
    ASSERT_EQ(0, ZOLMBuildRegisterRequest(r, block));
    std::string m = Bytes(block);

    CZOLMRegisterContext context;
    context.boundToNode = c.bound;
    context.guard = 0x5A4D;
    // The arguments are datacenter, cluster and node, matching the request's 1, 2 and 3. Rows with
    // node 9 differ from it only there.
    context.node = CZOLMNodeAddress(1, 2, 3);
    context.registered = c.registered;
    context.fastLogin = c.fastLogin;
    context.accepted = c.acceptedName != nullptr;
    context.acceptedJno = 7;
    if (c.acceptedName) context.acceptedName = c.acceptedName;
    // Only the same name makes a repeat. Row 12 asks for "app" where "other" was accepted, so it
    // goes through the ordinary jno check and is refused.
    const bool repeat = c.acceptedName && std::string(c.acceptedName) == c.name;
    uint16_t asked = 0;
    // Besides answering, the callback records the jno it was asked about. Since the request uses
    // 7, a remaining 0 means that it was not called. It captures this iteration's variables by
    // reference, so the context must not outlive them.
    context.jnoHeld = [&](uint16_t jno) {
      asked = jno;
      return c.jnoHeld;
    };
    context.mayTakeOver = [&](uint16_t) { return c.sameOwner; };
    CZOLMRegisterRequest got;
    zolm_test::CaptureStdout();
    EXPECT_EQ(c.expected, ZOLMCheckRegisterRequest(m.data(), m.size(), context, got)) << c.what;
    std::string out = zolm_test::GetCapturedStdout();
    // Rows that fail the binding or the guard are left out. For the others the holder must have
    // been asked about jno 7, except for a repeat, where the endpoint itself is the holder.
    if (c.bound && c.guard == 0x5A4D) {
      EXPECT_EQ(repeat ? 0 : 7, asked) << c.what;
    }
    // This picks the rows refused for their location. Row 5 also has node 9 but ends in a
    // takeover, so it is not included. The line gives the service's own address first and the
    // requested one second.
    if (c.expected == ZOLM_REGISTER_REFUSE && c.nodeid == 9) {
      EXPECT_EQ("ZOLMServerEndpoint::HandleRegisterRequest, wrong location, 1.2.3.0 1.2.9.0\n", out);
    }
    if (c.expected == ZOLM_REGISTER_ALREADY) {
      EXPECT_EQ("HandleRegisterRequest m_isregister=1\n", out);
    }
    // The parsed request is handed back whatever the decision, so the caller has the sequence at
    // hand for a refusal as well.
    EXPECT_EQ(5u, got.sequence) << c.what;
  }

  // A request whose name length disagrees with its total is dropped.
  CZOLMRegisterContext context;
  // A name length of 5 would need 65 bytes and there are 61. The context is left at its defaults,
  // since the layout is judged before it matters.
  std::string bad(61, '\0');
  CYMPutBE16(&bad[2], 61);
  CYMPutBE32(&bad[56], 5);
  CZOLMRegisterRequest got;
  EXPECT_EQ(ZOLM_REGISTER_DROP, ZOLMCheckRegisterRequest(bad.data(), bad.size(), context, got));
}

// ------------------------------------------------------------ process side

namespace {

// Stands in for the link and the owner of the client. Requests are parsed and kept, and the other
// callbacks are counted, so a test can check which of them ran and how often.
class CClientSink : public IZOLMRegisterClientSink {
 public:
  // The request is parsed with the service's own parser, so each one sent also has its layout
  // checked. Returning 0 tells the client that the sending worked.
  int SendRegisterRequest(CYMMessageBlock& request) override {
    CZOLMRegisterRequest r;
    CYMString bytes = request.FlattenChained();
    EXPECT_EQ(0, ZOLMParseRegisterRequest(bytes.data(), bytes.size(), r));
    m_sent.push_back(r);
    return 0;
  }
  // Counted apart from the registration, because settings are taken even from a response whose
  // record cannot be used.
  void OnRegisterSettings(const CZOLMRegisterResponse& response) override {
    ++m_settings;
    m_shmSize = response.settings.ZOLMSHMSize;
  }
  // The record is null when the response carried no JSON. The name is copied out during the call
  // and the pointer is not kept.
  void OnRegistered(const CZOLMRegisterResponse&, const Json::Value* record) override {
    ++m_registered;
    m_hadRecord = record != nullptr;
    if (record) m_recordName = (*record)["processname"].asString();
  }
  void OnRegisterRefused(const CZOLMRegisterResponse&) override { ++m_refused; }

  std::vector<CZOLMRegisterRequest> m_sent;
  int m_settings = 0, m_registered = 0, m_refused = 0;
  uint32_t m_shmSize = 0;
  bool m_hadRecord = false;
  std::string m_recordName;
};

// Builds a response as the service would send it. The fixed settings, flags and address are the
// values that the tests look for in the client afterwards.
std::string Response(uint32_t sequence, uint16_t result, const std::string& json) {
  CZOLMRegisterResponse r;
  r.sequence = sequence;
  r.result = result;
  r.settings.ZOLMSHMSize = 30000;
  r.proxy = 1;
  r.autoconnect = 1;
  r.dataaddr = CYMInetAddr("10.0.0.9:9000");
  r.json = json;
  CYMMessageBlock* block = nullptr;
  EXPECT_EQ(0, ZOLMBuildRegisterResponse(r, block));
  return Bytes(block);
}

class RegisterClientTest : public ::testing::Test {
 protected:
  // The thread manager is set up before the client can start its timer. Location, process and
  // interval must be set before Start, which sends the first request at once. The short interval
  // lets the retries arrive within the tests' waits.
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_client.SetLocation(2, 1, 3, 7);
    m_client.SetProcess("app", 99);
    m_client.SetInterval(CYMTimeValue(0, 20000));
  }
  // Feeds one response to the client and keeps only what was printed during that call, so m_stdout
  // is overwritten each time.
  ZOLMRegisterOutcome Take(const std::string& m) {
    zolm_test::CaptureStdout();
    ZOLMRegisterOutcome o = m_client.HandleRegisterResponse(m.data(), m.size());
    m_stdout = zolm_test::GetCapturedStdout();
    return o;
  }
  // Declared before the client, which is built with its address. Members are destroyed in reverse
  // order, so the sink is still alive while the client goes away.
  CClientSink m_sink;
  CZOLMRegisterClient m_client{&m_sink, 0x5A4D};
  std::string m_stdout;
};

}  // namespace

TEST_F(RegisterClientTest, RetriesUntilTheLastRequestIsAccepted) {
  ASSERT_EQ(0, m_client.Start());
  ASSERT_EQ(1u, m_sink.m_sent.size());  // at once
  EXPECT_EQ(1u, m_sink.m_sent[0].sequence);
  EXPECT_EQ(7, m_sink.m_sent[0].jno);
  EXPECT_EQ(0x5A4D, m_sink.m_sent[0].guard);
  EXPECT_EQ("app", m_sink.m_sent[0].name);
  EXPECT_EQ(99u, m_sink.m_sent[0].pid);
  // Waits for at least three requests, not exactly three, since the timer may fire again before
  // the condition is looked at.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return m_sink.m_sent.size() >= 3; }));
  EXPECT_EQ(2u, m_sink.m_sent[1].sequence);

  // A late answer to an earlier request changes nothing.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_IGNORED, Take(Response(1, 0, "")));
  EXPECT_FALSE(m_client.IsRegistered());
  EXPECT_TRUE(m_client.IsTimerRunning());

  // The number of retries is not fixed, so the sequence is taken from the client and not assumed
  // to be 3.
  const uint32_t last = m_client.GetSequence();
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_REGISTERED, Take(Response(last, 0, "{\"processname\":\"app\"}")));
  EXPECT_EQ("app HandleRegisterResponse4 , dataaddr=10.0.0.9:9000\n", m_stdout);
  EXPECT_TRUE(m_client.IsRegistered());
  EXPECT_FALSE(m_client.IsTimerRunning());
  EXPECT_EQ(1, m_sink.m_registered);
  EXPECT_EQ("app", m_sink.m_recordName);
  EXPECT_EQ(30000u, m_client.GetSettings().ZOLMSHMSize);
  EXPECT_EQ(30000u, m_sink.m_shmSize);
  EXPECT_EQ(1, m_client.GetResponse().proxy);
  EXPECT_EQ(1, m_client.GetResponse().autoconnect);
  EXPECT_EQ("{\"processname\":\"app\"}", m_client.GetRecordText());

  // No request follows a registration.
  const size_t sent = m_sink.m_sent.size();
  // The condition stays false, so the events are pumped for the whole wait. A timer still running
  // would send another request in that time.
  zolm_test::PumpUntil([] { return false; }, 100);
  EXPECT_EQ(sent, m_sink.m_sent.size());
}

TEST_F(RegisterClientTest, RefusalEndsTheRegistrationForGood) {
  ASSERT_EQ(0, m_client.Start());
  // The process does not look at the sequence of a refusal.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_REFUSED, Take(Bytes(ZOLMBuildFailureRegisterResponse(77, 0))));
  EXPECT_EQ(CZOLMRegisterClient::STATE_ENDED, m_client.GetState());
  EXPECT_FALSE(m_client.IsTimerRunning());
  EXPECT_EQ(1, m_sink.m_refused);
  // Start still returns 0 here, so its result does not tell whether a request went out. The count
  // of one sent request below does.
  EXPECT_EQ(0, m_client.Start());  // not retried
  zolm_test::PumpUntil([] { return false; }, 100);
  EXPECT_EQ(1u, m_sink.m_sent.size());
}

TEST_F(RegisterClientTest, RecordTextAndUnparsableRecords) {
  ASSERT_EQ(0, m_client.Start());
  // A record that does not parse leaves the process unregistered, the timer
  // running; the settings are taken all the same.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_BAD_RECORD, Take(Response(1, 0, "{not json")));
  EXPECT_FALSE(m_client.IsRegistered());
  EXPECT_TRUE(m_client.IsTimerRunning());
  EXPECT_EQ(1, m_sink.m_settings);
  EXPECT_EQ(0, m_sink.m_registered);

  // Sequence 1 is still the current one, as no retry has been pumped since. A bad record therefore
  // does not use up the request: a good answer to the same one registers the process.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_REGISTERED, Take(Response(1, 0, "{\"processname\":\"x\"}")));
  EXPECT_EQ("{\"processname\":\"x\"}", m_client.GetRecordText());

  // A new link registers anew; a response without a record keeps the text.
  ASSERT_EQ(0, m_client.Start());
  // Starting again after a registration is allowed, unlike after a refusal, and the numbering goes
  // on with 2 instead of beginning anew.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_REGISTERED, Take(Response(2, 0, "")));
  EXPECT_FALSE(m_sink.m_hadRecord);
  EXPECT_EQ("{\"processname\":\"x\"}", m_client.GetRecordText());

  // Size rule: the JSON length must account for the message.
  std::string bad = Response(2, 0, "{}");
  // The record "{}" makes a message of 78 bytes. A claimed length of 3 would need 79.
  CYMPutBE16(&bad[20], 3);
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_DROPPED, Take(bad));
  // Cutting at 21 leaves only the first byte of the JSON length at 20, so the size has to be
  // checked before that field is read.
  EXPECT_EQ(ZOLM_REGISTER_RESPONSE_DROPPED, Take(bad.substr(0, 21)));
}

// Outside text is written escaped: nothing a sender puts in a name reaches
// the output as a control byte.
TEST(ZOLMRegister, OutsideTextIsPrintedEscaped) {
  // The lengths are given explicitly where the text holds a zero byte or control bytes, since a
  // plain C string would end at the zero. A backslash is doubled, so a name that really contains
  // the characters \x0A cannot be mistaken for an escaped line break.
  const struct {
    std::string in, out;
  } cases[] = {
      {"app-1 x", "app-1 x"},
      {std::string("a\nb\x1b[2J", 7), "a\\x0Ab\\x1B[2J"},
      {std::string("\0\xff", 2), "\\x00\\xFF"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, std::string(ZOLMPrintableText(c.in).c_str())) << c.out;
}
