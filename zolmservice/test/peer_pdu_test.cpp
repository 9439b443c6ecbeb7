// Node-to-node messages: the bytes each builder writes, the visited-list
// reader and the forwarding step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zolmservice/net/ZOLMPeerPdu.h"

using namespace zolm::zolmservice;
using zolm::utils::CZOLMAddress;
using zolm::utils::CZOLMApp;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;

namespace {

typedef std::vector<uint8_t> Bytes;

// Copies the object representation, so this suits only flat wire records whose in-memory layout is
// the message layout. A non-const CYMMessageBlock* argument selects the overload below, but a
// pointer to a const block would land here and yield the bytes of the pointer itself.
template <class T>
Bytes BytesOf(const T& record) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof(record));
}

// Sizes the copy by the whole chain, so a message split over several blocks comes out as one run.
// Ownership stays with the caller: the tests call DestroyChained after the copy.
Bytes BytesOf(CYMMessageBlock* block) {
  Bytes out(block->GetChainedLength());
  block->Read(out.data(), out.size(), nullptr, false);
  return out;
}

// One expected field: width 1, 2 or 4 bytes, big-endian.
struct Field {
  size_t offset;
  int width;
  uint32_t value;
};

// Folds the bytes in from the most significant end: FF 03 C0 21 at width 4 gives 0xFF03C021. The
// at() call throws on an offset past the end, so a short message fails the test instead of reading
// stray memory.
uint32_t Read(const Bytes& b, size_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b.at(offset + i);
  return v;
}

// The service id is the same for each address built here, and Location expects that value 32 bytes
// into an entry; change the two together.
CZOLMNodeAddress Node(uint32_t cluster, uint32_t datacenter, uint32_t node) {
  CZOLMNodeAddress a;
  a.SetClusterId(cluster);
  a.SetDataCenterId(datacenter);
  a.SetNodeId(node);
  a.SetServiceId(0x00070000);
  return a;
}

CZOLMAddress Endpoint(uint32_t cluster, uint32_t datacenter, uint32_t node, uint16_t jno) {
  CZOLMAddress a;
  a.SetZOLMNodeAddr(Node(cluster, datacenter, node));
  a.SetJno(jno);
  a.SetServiceNo(7);
  a.SetIpAddr(CYMInetAddr("10.1.2.3:4000"));
  a.SetDataAddr(CYMInetAddr("10.1.2.3:5000"));
  return a;
}

// One built message and what is expected of it. The size is compared exactly, while fields lists
// selected offsets, so a byte not named there can change without failing the test.
struct Case {
  const char* name;
  Bytes bytes;
  size_t size;
  std::vector<Field> fields;
};

// The location fields a full entry of Node(c, d, n) carries.
std::vector<Field> Location(size_t at, uint32_t c, uint32_t d, uint32_t n) {
  // Offsets are relative to the start of the entry: with at = 160 the three ids are checked at
  // 160, 164 and 168 and the service id at 192.
  return {{at, 4, c}, {at + 4, 4, d}, {at + 8, 4, n}, {at + 12, 4, 1}, {at + 32, 4, 0x00070000}};
}

// Takes its first list by value and extends that copy, which lets calls nest to build one table
// from several parts.
std::vector<Field> Join(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(PeerPduBuilders, EveryBuilderWritesItsTable) {
  const CZOLMNodeAddress self = Node(1, 2, 3);
  const CZOLMAddress local = Endpoint(1, 2, 3, 9);
  std::vector<Case> cases;

  for (uint16_t type : {6, 7, 8}) {
    ZOLMHelloPdu hello;
    ZOLMBuildHelloPdu(type, local, hello);
    cases.push_back({"hello", BytesOf(hello), 168,
                     {{0, 2, type}, {2, 2, 168}, {4, 4, 0}, {8, 4, 1}, {12, 4, 2}, {16, 4, 3}, {40, 2, 7},
                      {44, 2, 9}, {48, 4, 0x0A010203}, {64, 2, 4000}, {66, 2, 2}, {148, 4, 0}, {164, 4, 0}}});
  }

  zolm::utils::ZOLMKeepAlivePdu keepalive;
  ZOLMBuildKeepAlivePdu(keepalive);
  cases.push_back({"keepalive", BytesOf(keepalive), 16, {{0, 2, 29}, {2, 2, 16}, {4, 4, 0}, {8, 4, 0}, {12, 4, 0}}});

  const uint8_t frame[20] = {0xFF, 0x03, 0xC0, 0x21, 1, 2, 0, 16};
  // The 20-byte frame follows 12 bytes of header and length, giving 32 in all. The frame's first
  // four bytes therefore read as 0xFF03C021 at offset 12.
  CYMMessageBlock* ppp = ZOLMBuildPPPPdu(frame, sizeof(frame));
  ASSERT_NE(nullptr, ppp);
  cases.push_back({"ppp", BytesOf(ppp), 32, {{0, 2, 204}, {2, 2, 32}, {4, 4, 0}, {8, 4, 20}, {12, 4, 0xFF03C021}}});
  ppp->DestroyChained();

  // The second argument, 3, is expected at offset 152. After it come a count of 1 and a single
  // 40-byte entry for self at 160, which ends the message at 200.
  const CZOLMNode node(Endpoint(4, 5, 6, 0), 3);
  for (uint16_t type : {49, 50, 51}) {
    ZOLMPeerNodeNotifyPDU pdu;
    ZOLMBuildNodeNotifyPdu(type, node, self, pdu);
    cases.push_back({"node", BytesOf(pdu), 200,
                     Join({{0, 2, type}, {2, 2, 200}, {4, 4, 0}, {8, 4, 4}, {12, 4, 5}, {16, 4, 6},
                           {148, 4, 0}, {152, 4, 3}, {156, 4, 1}},
                          Location(160, 1, 2, 3))});
  }

  const CZOLMNodeAddress from = Node(4, 5, 6), to = Node(7, 8, 9);
  ZOLMLinkStatePDU link;
  // With true, both link ends are written as full entries, service id included. With false, as in
  // the loop below, just the three ids are filled and the checked remainder is zero.
  ZOLMBuildLinkStatePdu(185, from, to, 77, self, true, link);
  cases.push_back({"link add", BytesOf(link), 136,
                   Join(Join(Join({{0, 2, 185}, {2, 2, 136}, {88, 4, 77}, {92, 4, 1}}, Location(8, 4, 5, 6)),
                             Location(48, 7, 8, 9)),
                        Location(96, 1, 2, 3))});
  for (uint16_t type : {186, 187}) {
    // The same link object is reused after the full build above, so the zeros expected at 20, 40,
    // 60 and 80 also show that the builder clears what an earlier call left behind.
    ZOLMBuildLinkStatePdu(type, from, to, 77, self, false, link);
    cases.push_back({"link ids", BytesOf(link), 136,
                     Join({{0, 2, type}, {8, 4, 4}, {12, 4, 5}, {16, 4, 6}, {20, 4, 0}, {40, 4, 0},
                           {48, 4, 7}, {52, 4, 8}, {56, 4, 9}, {60, 4, 0}, {80, 4, 0}, {88, 4, 77}, {92, 4, 1}},
                          Location(96, 1, 2, 3))});
  }

  for (uint16_t type : {71, 72}) {
    ZOLMRegisterNotifyPDU reg;
    ZOLMBuildRegisterNotifyPdu(type, 0x1234, 4, 5, 6, reg);
    cases.push_back({"register", BytesOf(reg), 24,
                     {{0, 2, type}, {2, 2, 24}, {4, 4, 0}, {8, 2, 0x1234}, {10, 2, 0}, {12, 4, 4}, {16, 4, 5},
                      {20, 4, 6}}});
  }

  for (uint16_t type : {192, 193, 194}) {
    ZOLMNodeDCPDU dc;
    // The id is written twice, at 8 and again after the 1 at offset 12, as a 4-byte item that ends
    // the message at 20.
    ZOLMBuildDatacenterPdu(type, 0xABCD, dc);
    cases.push_back({"datacenter", BytesOf(dc), 20,
                     {{0, 2, type}, {2, 2, 20}, {4, 4, 0}, {8, 4, 0xABCD}, {12, 4, 1}, {16, 4, 0xABCD}}});
  }

  for (uint16_t type : {195, 196, 197}) {
    ZOLMNodeClusterPDU cluster;
    // Here the repeated item is the pair 11 and 22, 8 bytes long, so the message ends at 20 + 8 =
    // 28.
    ZOLMBuildClusterPdu(type, 11, 22, cluster);
    cases.push_back({"cluster", BytesOf(cluster), 28,
                     {{0, 2, type}, {2, 2, 28}, {4, 4, 0}, {8, 4, 11}, {12, 4, 22}, {16, 4, 1}, {20, 4, 11},
                      {24, 4, 22}}});
  }

  CZOLMApp app(Endpoint(4, 5, 6, 12));
  for (uint16_t type : {198, 199, 200}) {
    zolm::utils::ZOLMAppPDU pdu;
    ZOLMBuildAppPdu(type, app, self, pdu);
    cases.push_back({"app", BytesOf(pdu), 232,
                     Join({{0, 2, type}, {2, 2, 232}, {4, 4, 0}, {8, 4, 4}, {12, 4, 5}, {16, 4, 6}, {44, 2, 12},
                           {188, 4, 1}},
                          Location(192, 1, 2, 3))});
  }

  for (uint16_t type : {77, 78, 79}) {
    ZOLMPeerPduHeader header;
    // Builds the 8 header bytes alone, yet the length field also counts the payload that is to
    // follow: 100 + 8 = 108.
    ASSERT_EQ(CYM_OK, ZOLMBuildConfigHeader(type, 100, header));
    cases.push_back({"config", BytesOf(header), 8, {{0, 2, type}, {2, 2, 108}, {4, 4, 0}}});
  }

  for (const Case& c : cases) {
    // A wrong size ends the test before any field is read, while a wrong field is reported and the
    // loop goes on. The type in the message tells apart cases that share a name.
    ASSERT_EQ(c.size, c.bytes.size()) << c.name;
    for (const Field& f : c.fields) {
      EXPECT_EQ(f.value, Read(c.bytes, f.offset, f.width)) << c.name << " type " << Read(c.bytes, 0, 2)
                                                           << " offset " << f.offset;
    }
  }
}

TEST(PeerPduBuilders, LengthsPastTheSixteenBitFieldAreRefused) {
  // The PPP message adds 12 bytes to its frame: 65524 would make 65536, which a 16-bit length
  // would store as 0, while 65523 makes exactly 65535.
  std::vector<uint8_t> frame(65524, 0);
  EXPECT_EQ(nullptr, ZOLMBuildPPPPdu(frame.data(), frame.size()));
  CYMMessageBlock* largest = ZOLMBuildPPPPdu(frame.data(), 65523);
  ASSERT_NE(nullptr, largest);
  EXPECT_EQ(65535u, largest->GetChainedLength());
  EXPECT_EQ(0xFFFF, CYMGetBE16(largest->GetTopLevelReadPtr() + 2));
  largest->DestroyChained();

  ZOLMPeerPduHeader header;
  // The same limit with an 8-byte header: 65528 + 8 is one too many, 65527 + 8 = 65535 fits.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMBuildConfigHeader(77, 65528, header));
  EXPECT_EQ(CYM_OK, ZOLMBuildConfigHeader(77, 65527, header));
}

namespace {

// A flooded PDU of `type` with `count` entries naming nodes 100, 101, ...
// and `extra` payload bytes after the list.
Bytes Flooded(uint16_t type, size_t countOffset, uint32_t count, size_t extra = 0) {
  // The 0xEE fill makes bytes that no later step sets easy to recognise. For type 49 with two
  // entries the size is 156 + 4 + 80 = 240.
  Bytes pdu(countOffset + 4 + count * 40 + extra, 0xEE);
  CYMPutBE16(pdu.data(), type);
  // The cast would cut off a larger size, so callers must keep the whole message within 65535
  // bytes.
  CYMPutBE16(pdu.data() + 2, static_cast<uint16_t>(pdu.size()));
  CYMPutBE32(pdu.data() + countOffset, count);
  for (uint32_t i = 0; i < count; ++i) {
    zolm::utils::ZOLMNodeLocation location;
    Node(9, 9, 100 + i).ToPdu(&location);
    memcpy(pdu.data() + countOffset + 4 + i * 40, &location, 40);
  }
  return pdu;
}

// Borrows the vector's storage: the pointer ends with the vector or its next reallocation, and the
// length has to be passed separately because nothing terminates the bytes.
const char* C(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

}  // namespace

TEST(PeerPduVisitedList, ReadsOnlyListsThatFit) {
  const Bytes node = Flooded(49, 156, 2);
  ZOLMVisitedList list;
  ASSERT_EQ(CYM_OK, ZOLMReadVisitedList(C(node), node.size(), list));
  EXPECT_EQ(2u, list.count);
  EXPECT_EQ(160u, list.entries);
  EXPECT_EQ(240u, list.end);
  EXPECT_TRUE(ZOLMVisitedListHolds(C(node), node.size(), 9, 9, 101));
  // Entries are numbered from 100, so two of them hold 100 and 101, and 102 is the first id not in
  // the list.
  EXPECT_FALSE(ZOLMVisitedListHolds(C(node), node.size(), 9, 9, 102));

  // Count 2 in 50 bytes, a count that would wrap a 32-bit product, a PDU
  // cut inside its count, and a type without a 40-byte list.
  Bytes sysdb = Flooded(74, 8, 0, 38);
  // Two entries would need 12 + 80 = 92 bytes, but the message has 50.
  CYMPutBE32(sysdb.data() + 8, 2);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMReadVisitedList(C(sysdb), sysdb.size(), list));
  Bytes huge = Flooded(185, 92, 1);
  // In 32 bits, 0xFFFFFFFF x 40 + 96 wraps to 56, which is below the 136 bytes present, so a check
  // done in that width would accept the list.
  CYMPutBE32(huge.data() + 92, 0xFFFFFFFFu);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMReadVisitedList(C(huge), huge.size(), list));
  EXPECT_FALSE(ZOLMVisitedListHolds(C(huge), huge.size(), 9, 9, 100));
  // The count occupies bytes 156 to 159, so a stated length of 158 splits it even though the
  // buffer itself is longer.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMReadVisitedList(C(node), 158, list));
  const Bytes cluster(28, 0);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMReadVisitedList(C(cluster), cluster.size(), list));
}

TEST(PeerPduForwarding, AppendsThisNodeAndCountsIt) {
  const CZOLMNodeAddress self = Node(1, 2, 3);
  zolm::utils::ZOLMNodeLocation selfLocation;
  self.ToPdu(&selfLocation);
  const Bytes selfBytes = BytesOf(selfLocation);

  struct {
    uint16_t type;
    size_t countOffset;
  } flooded[] = {{49, 156}, {186, 92}, {198, 188}};
  for (const auto& f : flooded) {
    const Bytes in = Flooded(f.type, f.countOffset, 1);
    CYMMessageBlock* block = nullptr;
    ASSERT_EQ(CYM_OK, ZOLMBuildForwardedPdu(C(in), in.size(), self, block)) << f.type;
    const Bytes out = BytesOf(block);
    block->DestroyChained();
    ASSERT_EQ(in.size() + 40, out.size()) << f.type;
    EXPECT_EQ(out.size(), Read(out, 2, 2));
    EXPECT_EQ(2u, Read(out, f.countOffset, 4));
    // Comparison starts at 4 because the length before it must change. The count is skipped for
    // the same reason, and the old entries after it must arrive unaltered.
    EXPECT_TRUE(std::equal(in.begin() + 4, in.begin() + f.countOffset, out.begin() + 4));
    EXPECT_TRUE(std::equal(in.begin() + f.countOffset + 4, in.end(), out.begin() + f.countOffset + 4));
    EXPECT_EQ(selfBytes, Bytes(out.end() - 40, out.end())) << f.type;
  }
  // An application PDU of 232 bytes leaves with 272, count 2, this node at 232.
  const Bytes app = Flooded(198, 188, 1);
  ASSERT_EQ(232u, app.size());

  // System database: count 0 and a 5-byte payload: 57 bytes, count 1, this
  // node at 12, the payload after it.
  Bytes sysdb = Flooded(74, 8, 0, 5);
  // The payload starts at 12 while the list is empty; the 40-byte entry inserted there moves it to
  // 52.
  memcpy(sysdb.data() + 12, "hello", 5);
  CYMMessageBlock* block = nullptr;
  ASSERT_EQ(CYM_OK, ZOLMBuildForwardedPdu(C(sysdb), sysdb.size(), self, block));
  const Bytes out = BytesOf(block);
  block->DestroyChained();
  ASSERT_EQ(57u, out.size());
  EXPECT_EQ(57u, Read(out, 2, 2));
  EXPECT_EQ(1u, Read(out, 8, 4));
  EXPECT_EQ(selfBytes, Bytes(out.begin() + 12, out.begin() + 52));
  EXPECT_EQ("hello", std::string(out.begin() + 52, out.end()));
}

// Bytes after a flooded PDU's list: the forwarder's entry still goes at
// the list's end, so loop detection sees it.
TEST(PeerPduForwarding, TheEntryJoinsTheListBeforeBytesAfterIt) {
  const CZOLMNodeAddress self = Node(1, 2, 3);
  Bytes padded = Flooded(49, 156, 1);
  padded.insert(padded.end(), 8, 0xEE);
  // Flooded stored the length before the 8 bytes were added, so it has to be written again: 200
  // becomes 208.
  CYMPutBE16(padded.data() + 2, static_cast<uint16_t>(padded.size()));
  CYMMessageBlock* block = nullptr;
  ASSERT_EQ(CYM_OK, ZOLMBuildForwardedPdu(C(padded), padded.size(), self, block));
  const Bytes out = BytesOf(block);
  block->DestroyChained();
  ASSERT_EQ(padded.size() + 40, out.size());
  EXPECT_EQ(2u, Read(out, 156, 4));
  // The lookup walks counted entries from offset 160, so it finds this node only if its entry
  // starts at 200. Placed after the padding, it would be read 8 bytes out of step.
  EXPECT_TRUE(ZOLMVisitedListHolds(C(out), out.size(), 1, 2, 3));
  EXPECT_EQ(Bytes(8, 0xEE), Bytes(out.end() - 8, out.end()));
}

TEST(PeerPduForwarding, ACopyPastSixtyFiveThousandBytesIsDroppedNotWrapped) {
  const CZOLMNodeAddress self = Node(1, 2, 3);
  // 96 + 40 x 1635 = 65496 bytes: the copy would need 65536.
  const Bytes full = Flooded(185, 92, 1635);
  ASSERT_EQ(65496u, full.size());
  // A non-null starting value, never dereferenced, shows that a refused call itself sets the
  // output to null.
  CYMMessageBlock* block = reinterpret_cast<CYMMessageBlock*>(1);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMBuildForwardedPdu(C(full), full.size(), self, block));
  EXPECT_EQ(nullptr, block);
  // 39 bytes less still fits exactly.
  const Bytes fits = Flooded(74, 8, 1600, 65535 - 40 - 12 - 64000);
  ASSERT_EQ(65495u, fits.size());
  ASSERT_EQ(CYM_OK, ZOLMBuildForwardedPdu(C(fits), fits.size(), self, block));
  EXPECT_EQ(65535u, block->GetChainedLength());
  EXPECT_EQ(0xFFFF, CYMGetBE16(block->GetTopLevelReadPtr() + 2));
  block->DestroyChained();
  // A list that does not fit is not forwarded either.
  Bytes broken = Flooded(49, 156, 1);
  // A count of 2 puts the list's end at 240, while the message stops at 200.
  CYMPutBE32(broken.data() + 156, 2);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, ZOLMBuildForwardedPdu(C(broken), broken.size(), self, block));
}
