/*
 * Pins down the text, JSON and wire forms of node, socket and endpoint addresses, down to single
 * bytes. Small helpers turn text into address objects and records into hex strings, so an expected
 * layout can stand in a table as grouped hex. A round-trip test fills an object, writes it to a
 * record, compares the hex, then reads the record into a second object and compares that with the
 * first. The struct writer and the byte-array writer must give the same bytes. The endpoint tests
 * share one table and one builder, and their read-back check allows for the fields the wire
 * carries differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ZOLMAddress.h"
#include "ZOLMNodeAddress.h"
#include "ZOLMPdu.h"

using namespace zolm::utils;

namespace {

// Goes byte by byte in memory order, high half first, so the result shows what would be sent: port
// 8080 stored big-endian gives "1f90".
std::string Hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0F];
  }
  return out;
}

// Dumps the object's own memory, padding included, so it suits packed records. A pointer passed
// here would dump the pointer, not what it points to.
template <class T>
std::string Hex(const T& record) {
  return Hex(&record, sizeof(record));
}

// Expected bytes are written in groups separated by blanks.
std::string Bytes(std::string text) {
  // std::remove only moves the kept characters forward and returns the new end; erase then cuts
  // the leftover tail.
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

std::string Zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// Empty or null text gives a default-constructed address, which the tables use as the unset one.
// The check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
CYMInetAddr Inet(const char* text) {
  CYMInetAddr a;
  if (text && *text) {
    EXPECT_EQ(0, a.Set(text)) << text;
  }
  return a;
}

}  // namespace

TEST(CZOLMNodeAddress, TextForms) {
  struct Case {
    const char* text;
    int result;
    uint32_t dc, cluster, node, service;
  } cases[] = {
      {"1.2.3.4", 0, 1, 2, 3, 4},
      {"..1..2.3.4.", 0, 1, 2, 3, 4},          // empty pieces skipped
      {"a.b.c.d", 0, 0, 0, 0, 0},              // no leading digits: 0
      {" 7.-1.3x.+4", 0, 7, 4294967295u, 3, 4},  // blanks, sign, digits up to a non-digit
      {"4294967295.0.0.1", 0, 4294967295u, 0, 0, 1},
      {"1.2.3", CYM_ERROR_FAILURE, 0, 0, 0, 0},
      {"1.2.3.4.5", CYM_ERROR_FAILURE, 0, 0, 0, 0},
      {"", CYM_ERROR_FAILURE, 0, 0, 0, 0},
      {"....", CYM_ERROR_FAILURE, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A constructor can't return a result, so after a failed parse the flag is what tells, and all
    // four ids read 0.
    CZOLMNodeAddress parsed{CYMString(c.text)};
    EXPECT_EQ(c.result != 0, parsed.IsInvalid());
    EXPECT_EQ(c.dc, parsed.GetDataCenterId());
    EXPECT_EQ(c.cluster, parsed.GetClusterId());
    EXPECT_EQ(c.node, parsed.GetNodeId());
    EXPECT_EQ(c.service, parsed.GetServiceId());

    // A failed FromString leaves the address as it was.
    CZOLMNodeAddress addr(9, 8, 7);
    // Starting from 9, 8, 7 exposes a partial write: "1.2.3" must fail without having stored its
    // 1, 2 and 3.
    EXPECT_EQ(c.result, addr.FromString(c.text));
    if (c.result != 0) {
      EXPECT_EQ(CZOLMNodeAddress(9, 8, 7), addr);
    }
  }
  EXPECT_EQ("1.2.3.4", CZOLMNodeAddress(CYMString("1.2.3.4")).ToString());
  EXPECT_EQ("4294967295.0.0.1", CZOLMNodeAddress(CYMString("4294967295.0.0.1")).ToString());
  EXPECT_EQ("5.6.7.0", CZOLMNodeAddress(5, 6, 7).ToString());  // data center first
}

// The flag belongs to the object that did the parsing. Code that copies an address must ask
// IsInvalid on the source, since the copy always starts out valid here.
TEST(CZOLMNodeAddress, InvalidFlagIsNotCopied) {
  CZOLMNodeAddress bad{CYMString("x")};
  ASSERT_TRUE(bad.IsInvalid());
  CZOLMNodeAddress copy(bad);
  EXPECT_FALSE(copy.IsInvalid());
  EXPECT_EQ(bad, copy);  // equality ignores the flag

  // The other direction: an object whose text failed to parse stays flagged even after it is given
  // good ids.
  CZOLMNodeAddress target{CYMString("y")};
  target = CZOLMNodeAddress(1, 2, 3);
  EXPECT_TRUE(target.IsInvalid());  // an assignment keeps the target's flag
  EXPECT_EQ(CZOLMNodeAddress(1, 2, 3), target);
}

TEST(CZOLMNodeAddress, NullAndEquality) {
  CZOLMNodeAddress def;
  EXPECT_EQ(1u, def.m_fourthword);
  EXPECT_TRUE(def.IsNull());
  CZOLMNodeAddress service;
  service.SetServiceId(1);
  EXPECT_FALSE(service.IsNull());
  CZOLMNodeAddress fourth;
  fourth.m_fourthword = 0;
  EXPECT_TRUE(fourth.IsNull());  // the fourth word is not looked at

  // Each step below resets b to a and changes one field, so every inequality is caused by that
  // field alone.
  CZOLMNodeAddress a(1, 2, 3);
  CZOLMNodeAddress b = a;
  b.m_fourthword = 2;
  EXPECT_NE(a, b);
  b = a;
  b.m_worda = 1;
  EXPECT_NE(a, b);
  b = a;
  b.m_wordb = 1;
  EXPECT_NE(a, b);
  b = a;
  uint8_t data[16] = {0};
  // Only the last of the 16 bytes differs, which catches a comparison that stops short.
  data[15] = 1;
  b.SetAddressData(data);
  EXPECT_NE(a, b);
  uint8_t back[16];
  b.GetAddressData(back);
  EXPECT_EQ(0, memcmp(data, back, 16));
}

TEST(CZOLMNodeAddress, JsonForm) {
  Json::Value out;
  out["other"] = "kept";
  // Two ids lie above the signed range: 2147483648 is 2^31 and comes out as -2147483648, and
  // 4294967295 comes out as -1.
  CZOLMNodeAddress addr(CYMString("1.2147483648.3.4294967295"));
  addr.ToJson(out);
  EXPECT_EQ("kept", out["other"].asString());
  EXPECT_EQ(1, out["datacenterid"].asInt());
  // Written as a subtraction because 2147483648 doesn't fit an int, and the literal gets its type
  // before the minus applies.
  EXPECT_EQ(-2147483647 - 1, out["clusterid"].asInt());  // signed 32-bit
  EXPECT_EQ(3, out["nodeid"].asInt());
  EXPECT_EQ(-1, out["serviceid"].asInt());
  EXPECT_TRUE(out["serviceid"].isInt());

  // JsonCpp doesn't allow a string key on an array, so ToJson may only add members when it is
  // given something that can hold them.
  Json::Value notObject(Json::arrayValue);
  addr.ToJson(notObject);  // left alone, no exception
  EXPECT_TRUE(notObject.isArray());
  EXPECT_EQ(0u, notObject.size());
}

// The record is 40 bytes, numbers big-endian. The cluster comes before the data center here, while
// the text form puts the data center first.
TEST(ZOLMNodeLocation, WireBytesRoundTrip) {
  struct Case {
    uint32_t cluster, dc, node, fourth, service;
    uint8_t fill;
    uint16_t worda, wordb;
    const char* bytes;
  } cases[] = {
      {2, 1, 3, 1, 4, 0x00, 0x0a0b, 0x0c0d,
       "00000002 00000001 00000003 00000001 00000000000000000000000000000000 00000004 0a0b 0c0d"},
      {0xFFFFFFFF, 0x80000000, 0x01020304, 0, 0x7FFFFFFF, 0xA5, 0xFFFF, 0,
       "ffffffff 80000000 01020304 00000000 a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5 7fffffff ffff 0000"},
  };
  for (const Case& c : cases) {
    CZOLMNodeAddress addr;
    addr.m_clusterid = c.cluster;
    addr.m_datacenterid = c.dc;
    addr.m_nodeid = c.node;
    addr.m_fourthword = c.fourth;
    addr.m_serviceid = c.service;
    memset(addr.m_addressdata, c.fill, 16);
    addr.m_worda = c.worda;
    addr.m_wordb = c.wordb;

    ZOLMNodeLocation pdu;
    // The filler shows that ToPdu writes the whole record: a skipped byte would appear as "ee",
    // which neither expected string contains.
    memset(&pdu, 0xEE, sizeof(pdu));
    addr.ToPdu(&pdu);
    EXPECT_EQ(Bytes(c.bytes), Hex(pdu));
    CZOLMNodeAddress back;
    back.FromPdu(&pdu);
    EXPECT_EQ(addr, back);

    PPPNodeLocationBytes ppp;
    addr.ToPPPPdu(ppp);
    EXPECT_EQ(Bytes(c.bytes), Hex(ppp, sizeof(ppp)));
    CZOLMNodeAddress fromPpp;
    fromPpp.FromPPPPdu(ppp);
    EXPECT_EQ(addr, fromPpp);
  }
}

// A record is 20 bytes: 16 of address, 2 of port, 2 of family. IPv4 uses the first four address
// bytes and family 2; IPv6 uses all sixteen and family 30 (001e).
TEST(ZOLMInetAddrCommon, WireBytesRoundTrip) {
  struct Case {
    const char* addr;  // "" is the unset address
    const char* bytes;
  } cases[] = {
      {"192.168.1.2:8080", "c0a80102 000000000000000000000000 1f90 0002"},
      {"[2001:db8::1]:443", "20010db8000000000000000000000001 01bb 001e"},
      {"[::ffff:10.0.0.1]:1", "00000000000000000000ffff0a000001 0001 001e"},
      {"0.0.0.1:0", "00000001 000000000000000000000000 0000 0002"},
      {"", "00000000 000000000000000000000000 0000 0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const CYMInetAddr addr = Inet(c.addr);
    ZOLMInetAddrCommon pdu;
    // Needed because an IPv4 address fills only four of the sixteen bytes; without it the expected
    // zeros would be stack leftovers.
    memset(&pdu, 0, sizeof(pdu));
    inetaddr_to_pdu(addr, &pdu);
    EXPECT_EQ(Bytes(c.bytes), Hex(pdu));

    // The record's family decides, whatever the target held before.
    for (const char* before : {"", "10.9.8.7:6", "[fe80::9]:7"}) {
      CYMInetAddr target = Inet(before);
      pdu_to_inetaddr(&pdu, target);
      EXPECT_EQ(addr, target) << "target before: " << before;
      EXPECT_EQ(addr.GetType(), target.GetType()) << "target before: " << before;
      EXPECT_EQ(addr.GetIpDisplayName(), target.GetIpDisplayName());
    }

    PPPInetAddrBytes ppp = {0};
    inetaddr_to_ppp_pdu(addr, ppp);
    EXPECT_EQ(Bytes(c.bytes), Hex(ppp, sizeof(ppp)));
    CYMInetAddr fromPpp;
    ppp_pdu_to_inetaddr(ppp, fromPpp);
    EXPECT_EQ(addr, fromPpp);
  }
}

// 0.0.0.0 with port 0 is the unset address on the wire; a record of zeros
// with family 0 (older writers) reads as unset too.
TEST(ZOLMInetAddrCommon, ZeroRecordsReadAsUnset) {
  ZOLMInetAddrCommon pdu;
  memset(&pdu, 0, sizeof(pdu));
  inetaddr_to_pdu(Inet("0.0.0.0:0"), &pdu);
  EXPECT_EQ(Bytes("00000000 000000000000000000000000 0000 0002"), Hex(pdu));
  for (uint16_t family : {uint16_t(0), uint16_t(2)}) {
    // Only the family is patched; address and port stay zero from the write above.
    CYMPutBE16(pdu.family, family);
    // Starts from a set address, so a reader that merely returned early would leave it set and
    // fail.
    CYMInetAddr target = Inet("10.9.8.7:6");
    pdu_to_inetaddr(&pdu, target);
    EXPECT_FALSE(target.IsSet()) << family;
  }
}

TEST(ZOLMInetAddrCommon, IPv4LeavesTheRestOfTheAddressField) {
  ZOLMInetAddrCommon pdu;
  // With filler in place, the twelve bytes after the IPv4 address come back as "ee": the writer
  // doesn't clear them. A caller that wants zeros there must clear the record first, as the other
  // tests do.
  memset(&pdu, 0xEE, sizeof(pdu));
  inetaddr_to_pdu(Inet("192.168.1.2:8080"), &pdu);
  EXPECT_EQ(Bytes("c0a80102 eeeeeeeeeeeeeeeeeeeeeeee 1f90 0002"), Hex(pdu));

  PPPInetAddrBytes ppp;
  memset(ppp, 0xEE, sizeof(ppp));
  inetaddr_to_ppp_pdu(Inet("192.168.1.2:8080"), ppp);
  EXPECT_EQ(Bytes("c0a80102 eeeeeeeeeeeeeeeeeeeeeeee 1f90 0002"), Hex(ppp, sizeof(ppp)));
}

TEST(ZOLMInetAddrCommon, UnknownFamilyFollowsTheTarget) {
  ZOLMInetAddrCommon pdu;
  memset(&pdu, 0, sizeof(pdu));
  const uint8_t bytes[16] = {0xc0, 0xa8, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  memcpy(pdu.addr, bytes, 16);
  CYMPutBE16(pdu.port, 80);
  CYMPutBE16(pdu.family, 7);

  CYMInetAddr fresh;
  pdu_to_inetaddr(&pdu, fresh);
  EXPECT_EQ("192.168.1.2:80", fresh.ToString());
  CYMInetAddr v6 = Inet("[::1]:1");
  pdu_to_inetaddr(&pdu, v6);
  EXPECT_EQ("[c0a8:102::9]:80", v6.ToString());
}

TEST(ZOLMReadPdu, ChecksTheLengthFirst) {
  uint8_t buffer[sizeof(ZOLMNodeAddressPdu)];
  // Each byte holds its own index, so a shifted or swapped copy would show.
  for (size_t i = 0; i < sizeof(buffer); ++i) buffer[i] = static_cast<uint8_t>(i);
  ZOLMNodeAddressPdu pdu;
  memset(&pdu, 0, sizeof(pdu));
  // One byte short must fail before anything is copied, so the record below is still all zeros.
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMReadPdu(buffer, sizeof(buffer) - 1, pdu));
  EXPECT_EQ(Zeros(sizeof(pdu)), Hex(pdu));
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMReadPdu(nullptr, sizeof(buffer), pdu));
  EXPECT_EQ(0, ZOLMReadPdu(buffer, sizeof(buffer), pdu));
  EXPECT_EQ(Hex(buffer, sizeof(buffer)), Hex(pdu));
}

namespace {

// The five address texts stand in wire order. The hex text covers the last 100 bytes, five records
// of 20; the test puts the 40-byte kEndpointHead in front.
struct EndpointCase {
  const char* name;
  const char* ip;
  const char* controller;
  const char* pub;
  const char* data;
  const char* publicData;
  const char* bytes;  // the 140-byte record
};

// Same layout as the node location record, with two slots reused: the service id slot holds the
// service number in its upper half (0009 0000), and word A's slot holds the jno (0007).
const char kEndpointHead[] =
    "00000002 00000001 00000003 00000001 00000000000000000000000000000000 "  // cluster, dc, node, fourth
    "0009 0000 0007 0102 ";                                                  // service no, 0, jno, word B

// The ports run from 1000 to 5000 so that swapped addresses show. The second case mixes IPv4, IPv6
// and an unset address, since each one carries its own family.
const EndpointCase kEndpointCases[] = {
    {"ipv4", "10.0.0.1:1000", "10.0.0.2:2000", "1.2.3.4:3000", "10.0.0.3:4000", "1.2.3.5:5000",
     "0a000001 000000000000000000000000 03e8 0002 "
     "0a000002 000000000000000000000000 07d0 0002 "
     "01020304 000000000000000000000000 0bb8 0002 "
     "0a000003 000000000000000000000000 0fa0 0002 "
     "01020305 000000000000000000000000 1388 0002"},
    {"ipv6", "[2001:db8::10]:1000", "", "[2001:db8::20]:3000", "10.0.0.3:4000", "[fe80::1]:5000",
     "20010db8000000000000000000000010 03e8 001e "
     "00000000000000000000000000000000 0000 0002 "  // unset: IPv4 0.0.0.0, port 0
     "20010db8000000000000000000000020 0bb8 001e "
     "0a000003 000000000000000000000000 0fa0 0002 "
     "fe800000000000000000000000000001 1388 001e"},
};

// Numbers differ from field to field, so a value read into the wrong place is noticed. The node's
// service id 4 never reaches the wire, as the service number takes its slot.
CZOLMAddress MakeEndpoint(const EndpointCase& c) {
  CZOLMAddress a;
  a.m_jno = 7;
  a.m_serviceno = 9;
  a.m_tno = 3;
  a.m_p2pcap = 5;
  a.m_ispublic = 1;
  a.m_nodeaddr = CZOLMNodeAddress(CYMString("1.2.3.4"));
  a.m_nodeaddr.m_worda = 0x1111;  // not transported
  a.m_nodeaddr.m_wordb = 0x0102;
  a.m_ipaddr = Inet(c.ip);
  a.m_controlleripaddr = Inet(c.controller);
  a.m_pubipaddr = Inet(c.pub);
  a.m_dataaddr = Inet(c.data);
  a.m_publicdataaddr = Inet(c.publicData);
  return a;
}

void ExpectReadBack(const CZOLMAddress& sent, const CZOLMAddress& got) {
  EXPECT_EQ(7, got.m_jno);
  EXPECT_EQ(7, got.m_tno);  // the reader takes the jno as tno
  EXPECT_EQ(9, got.m_serviceno);
  EXPECT_EQ(0u, got.m_p2pcap);  // not on the wire
  EXPECT_EQ(0, got.m_ispublic);
  // The expected node is the sent one with the two reused slots patched: service id 9 * 65536 =
  // 0x00090000, and word A 7 instead of 0x1111. Everything else, word B included, must survive.
  CZOLMNodeAddress node = sent.m_nodeaddr;
  node.m_serviceid = 9 * 65536;
  node.m_worda = 7;
  EXPECT_EQ(node, got.m_nodeaddr);
  EXPECT_EQ(sent.m_ipaddr, got.m_ipaddr);
  EXPECT_EQ(sent.m_controlleripaddr, got.m_controlleripaddr);
  EXPECT_EQ(sent.m_pubipaddr, got.m_pubipaddr);
  EXPECT_EQ(sent.m_dataaddr, got.m_dataaddr);
  EXPECT_EQ(sent.m_publicdataaddr, got.m_publicdataaddr);
}

}  // namespace

TEST(ZOLMNodeAddressPdu, WireBytesRoundTrip) {
  for (const EndpointCase& c : kEndpointCases) {
    SCOPED_TRACE(c.name);
    const CZOLMAddress sent = MakeEndpoint(c);
    const std::string expected = Bytes(std::string(kEndpointHead) + c.bytes);

    ZOLMNodeAddressPdu pdu;
    memset(&pdu, 0, sizeof(pdu));
    sent.ToPduStruct(&pdu);
    EXPECT_EQ(expected, Hex(pdu));
    CZOLMAddress got;
    got.FromPduStruct(&pdu);
    ExpectReadBack(sent, got);

    PPPNodeAddressBytes ppp = {0};
    sent.ToPPPPduStruct(ppp);
    EXPECT_EQ(expected, Hex(ppp, sizeof(ppp)));
    CZOLMAddress fromPpp;
    fromPpp.FromPPPPduStruct(ppp);
    ExpectReadBack(sent, fromPpp);
  }
}

TEST(ZOLMNodeAddressPdu, ReaderKeepsWhatTheWireDoesNotCarry) {
  ZOLMNodeAddressPdu pdu;
  memset(&pdu, 0, sizeof(pdu));
  MakeEndpoint(kEndpointCases[0]).ToPduStruct(&pdu);
  // Non-zero values set beforehand show that the reader leaves these fields alone. The zeros in
  // ExpectReadBack come from its fresh targets, so a reused object keeps its old values.
  CZOLMAddress target;
  target.m_p2pcap = 77;
  target.m_ispublic = 1;
  target.FromPduStruct(&pdu);
  EXPECT_EQ(77u, target.m_p2pcap);
  EXPECT_EQ(1, target.m_ispublic);
}

TEST(CZOLMAddress, TextForms) {
  // A single IP and port fill three of the five addresses; the two data addresses are left unset.
  CZOLMAddress a{CYMString("1.2.3.4/10.0.0.5/8000")};
  EXPECT_EQ("1.2.3.4", a.m_nodeaddr.ToString());
  for (const CYMInetAddr* inet : {&a.m_pubipaddr, &a.m_ipaddr, &a.m_controlleripaddr}) {
    EXPECT_EQ("10.0.0.5:8000", inet->ToString());
  }
  EXPECT_FALSE(a.m_dataaddr.IsSet());
  EXPECT_FALSE(a.m_publicdataaddr.IsSet());
  a.m_jno = 7;
  // ToString doesn't give back the text FromString takes: it has the node's three ids and the jno,
  // but no IP and not the service id 4.
  EXPECT_EQ("1/2/3/7/0", a.ToString());

  struct Case {
    const char* text;
    const char* node;
    const char* inet;  // "" for the unset address
  } cases[] = {
      {"//1.2.3.4//[::1]x/", "1.2.3.4", ""},         // not an IP text
      {"1.2.3.4/::1/22/extra", "1.2.3.4", "[::1]:22"},  // further pieces ignored
      {"bad/10.0.0.5/80", "0.0.0.0", "10.0.0.5:80"},   // node text that does not parse
      {"1.2.3.4/10.0.0.5/http", "1.2.3.4", "10.0.0.5:0"},
      {"1.2.3.4/10.0.0.5", "1.2.3.4", "10.0.0.5:0"},
      {"1.2.3.4", "1.2.3.4", ""},
      {"1.2.3.4/localhost/80", "1.2.3.4", ""},  // no name lookup
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CZOLMAddress b;
    b.m_jno = 5;
    b.m_dataaddr = Inet("9.9.9.9:9");
    // The result is 0 for every row, even with an unusable node or IP text, so a caller has to
    // look at the fields to see what was understood.
    EXPECT_EQ(0, b.FromString(c.text));
    EXPECT_EQ(c.node, b.m_nodeaddr.ToString());
    EXPECT_EQ(Inet(c.inet), b.m_ipaddr);
    EXPECT_EQ(b.m_ipaddr, b.m_pubipaddr);
    EXPECT_EQ(b.m_ipaddr, b.m_controlleripaddr);
    EXPECT_EQ(5, b.m_jno);  // other fields kept
    EXPECT_EQ("9.9.9.9:9", b.m_dataaddr.ToString());
  }
}

TEST(CZOLMAddress, JsonForm) {
  CZOLMAddress a = MakeEndpoint(kEndpointCases[1]);
  a.m_p2pcap = 0x80000000;
  Json::Value out;
  out["keep"] = 1;
  a.ToJson(out);
  EXPECT_EQ(1, out["keep"].asInt());
  EXPECT_EQ(7, out["jno"].asInt());
  EXPECT_EQ(9, out["serviceno"].asInt());
  EXPECT_EQ(3, out["tno"].asInt());
  EXPECT_EQ(-2147483647 - 1, out["p2pcap"].asInt());
  EXPECT_EQ(1, out["ispublic"].asInt());
  EXPECT_EQ("2001:db8::10", out["ipaddr"].asString());
  EXPECT_EQ(1000, out["ipaddr_port"].asInt());
  EXPECT_EQ("", out["controlleripaddr"].asString());  // unset
  EXPECT_EQ(0, out["controlleripaddr_port"].asInt());
  EXPECT_EQ("2001:db8::20", out["pubipaddr"].asString());
  EXPECT_EQ(3000, out["pubipaddr_port"].asInt());
  EXPECT_EQ("10.0.0.3", out["dataaddr"].asString());
  EXPECT_EQ(4000, out["dataaddr_port"].asInt());
  EXPECT_EQ("fe80::1", out["public_data_addr"].asString());
  EXPECT_EQ(5000, out["public_data_addr_port"].asInt());
  EXPECT_EQ(2, out["clusterid"].asInt());
  EXPECT_EQ(1, out["datacenterid"].asInt());
  EXPECT_EQ(3, out["nodeid"].asInt());
  // Unlike the node address's own JSON form, the endpoint leaves this id out.
  EXPECT_FALSE(out.isMember("serviceid"));
  // The one kept member, five numbers, five addresses with a port each, and three node ids: 1 + 5
  // + 10 + 3 = 19.
  EXPECT_EQ(19u, out.size());
}

TEST(CZOLMAddress, UpdateTakesOnlyWhatTheOtherKnows) {
  const CZOLMAddress base = MakeEndpoint(kEndpointCases[0]);

  CZOLMAddress a = base;
  EXPECT_EQ(CYM_ERROR_FAILURE, a.Update(CZOLMAddress()));
  EXPECT_EQ(base, a);
  // Failure also means that nothing changed: an update with equal values reports it just as an
  // empty one does.
  EXPECT_EQ(CYM_ERROR_FAILURE, a.Update(base));

  CZOLMAddress other;
  other.m_dataaddr = Inet("10.7.7.7:7");
  EXPECT_EQ(0, a.Update(other));
  EXPECT_EQ("10.7.7.7:7", a.m_dataaddr.ToString());
  EXPECT_EQ(base.m_ipaddr, a.m_ipaddr);
  EXPECT_EQ(7, a.m_jno);       // a zero jno is not copied
  EXPECT_EQ(1, a.m_ispublic);  // the flag is never cleared

  CZOLMAddress numbers;
  numbers.m_jno = 8;
  // Any non-zero flag is stored as 1, so 5 arrives as 1 below.
  numbers.m_ispublic = 5;
  numbers.m_nodeaddr = CZOLMNodeAddress(CYMString("4.5.6.0"));
  CZOLMAddress b;
  EXPECT_EQ(0, b.Update(numbers));
  EXPECT_EQ(8, b.m_jno);
  EXPECT_EQ(1, b.m_ispublic);
  EXPECT_EQ("4.5.6.0", b.m_nodeaddr.ToString());
}

TEST(CZOLMAddress, EqualityAndLogicalAddress) {
  const CZOLMAddress a = MakeEndpoint(kEndpointCases[0]);
  CZOLMAddress b = a;
  EXPECT_EQ(a, b);
  b.m_dataaddr = Inet("10.0.0.99:1");
  EXPECT_NE(a, b);
  // The data address plays no part in the logical comparison, but the tno does, as the next step
  // shows.
  EXPECT_TRUE(a.IsEqualsToLogicalAddress(b));
  b = a;
  b.m_tno = 4;
  EXPECT_FALSE(a.IsEqualsToLogicalAddress(b));

  CZOLMAddress c = a;
  // Setting the address it already has is reported as a failure, the same convention as Update.
  EXPECT_EQ(CYM_ERROR_FAILURE, c.UpdateLocalDataServer(a.m_dataaddr));
  EXPECT_EQ(0, c.UpdateLocalDataServer(Inet("10.1.1.1:1")));
  EXPECT_EQ("10.1.1.1:1", c.m_dataaddr.ToString());
}
