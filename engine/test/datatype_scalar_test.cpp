/*
 * Checks the string, double and boolean value kinds along with the hash function behind the string
 * hash. Each kind is written to network and buffer form, compared with exact bytes and read back,
 * including reads that are too short. The tests also pin down text and JSON output, equality,
 * hashing, assignment between kinds, cloning and the reuse of pooled objects. Since other parties
 * may hold stored or sent bytes, the expected byte strings and hashes act as a fixed format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "datatype_kinds.h"
#include "markvm/CityHash.h"

using namespace markvm_test;

namespace {

// Each test owns an engine that makes its values, so pooled objects do not carry over from one
// test to the next.
class ScalarTest : public ::testing::Test {
 protected:
  CKindsEngine engine;

  CDataTypeString* Text(const char* text) { return engine.Text(text); }
  CDataTypeDouble* Number(double number) { return engine.Number(number); }
};

// Each byte prints as two digits and a space, which with the terminator fills the four-character
// buffer exactly. The last space is dropped only when there is output, because pop_back on an
// empty string is undefined.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char piece[4];
  for (uint8_t b : bytes) {
    snprintf(piece, sizeof(piece), "%02X ", b);
    out += piece;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(CityHashTest, MatchesTheReferenceValues) {
  // Reference values of the published algorithm (version 1.0.2).
  struct Case {
    std::string input;
    uint64_t hash;
  } texts[] = {
      {"", 0x9ae16a3b2f90404fULL},
      {"abc", 4220206313085259313ULL},
      {"hello world", 12386028635079221413ULL},
      {"The quick brown fox jumps over the lazy dog", 16697807905646383735ULL},
  };
  for (const Case& c : texts) EXPECT_EQ(c.hash, CityHash64(c.input.data(), c.input.size())) << c.input;

  // Every branch of the length: bytes (i * 131 + 7) mod 256.
  std::string data;
  // The multiplier makes neighbouring bytes differ, starting 7, 138, 13, so a read from a wrong
  // offset changes the hash. The lengths below share this one buffer as prefixes, and 64 and 65
  // lie on either side of the switch to hashing in blocks.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  struct Length {
    size_t length;
    uint64_t hash;
  } lengths[] = {{5, 8561822100461092791ULL},    {12, 10291024207141975896ULL}, {20, 18366563385254650608ULL},
                 {50, 18196978192584627682ULL},  {64, 552118647788991626ULL},   {65, 2740400107408553708ULL},
                 {128, 13793526629150434456ULL}, {300, 17292177584399828621ULL}};
  for (const Length& c : lengths) EXPECT_EQ(c.hash, CityHash64(data.data(), c.length)) << c.length;
}

TEST_F(ScalarTest, StringFormIsALengthAndTheBytes) {
  CDataTypeString* abc = Text("abc");
  // The length takes four bytes, most significant first, and no terminator is written: 4 + 3 gives
  // the 7 of the stream length.
  EXPECT_EQ("00 00 00 03 61 62 63", Hex(NetworkForm(*abc)));
  EXPECT_EQ(7u, abc->GetStreamLength());
  EXPECT_EQ("00 00 00 00", Hex(NetworkForm(*Text(""))));

  // The buffer fits the form with nothing to spare, so writing from offset 1 has only 6 bytes left
  // and must fail.
  CTestBytes exact(&engine, 7);
  EXPECT_EQ(CYM_OK, abc->StreamToBytes(&exact, 0));
  EXPECT_EQ(CYM_ERROR_FAILURE, abc->StreamToBytes(&exact, 1));
  CDataTypeString* back = Text("old");
  EXPECT_EQ(CYM_OK, back->StreamFromBytes(&exact, 0));
  EXPECT_EQ("abc", back->get_datastring());

  // A stored length that runs past the buffer is refused, the text kept.
  exact.m_buf[3] = 4;
  EXPECT_EQ(CYM_ERROR_FAILURE, back->StreamFromBytes(&exact, 0));
  // From offset 4 just the three text bytes remain, too few even for the length field.
  EXPECT_EQ(CYM_ERROR_FAILURE, back->StreamFromBytes(&exact, 4));
  EXPECT_EQ("abc", back->get_datastring());

  // Network: a length the stream does not hold fails the stream and keeps
  // the text; a whole form replaces it.
  ReadStream huge({0xFF, 0xFF, 0xFF, 0xF0, 'x', 'y'});
  // The call itself reports success although the announced length is far beyond the two bytes
  // present. The failure shows only in the stream's read result, so a caller has to check that as
  // well.
  EXPECT_EQ(CYM_OK, back->StreamFromNetwork(huge.stream));
  EXPECT_NE(CYM_OK, huge.stream.GetReadResult());
  EXPECT_EQ("abc", back->get_datastring());
  ReadStream two({0, 0, 0, 2, 'h', 'i'});
  EXPECT_EQ(CYM_OK, back->StreamFromNetwork(two.stream));
  EXPECT_EQ(CYM_OK, two.stream.GetReadResult());
  EXPECT_EQ("hi", back->get_datastring());
}

TEST_F(ScalarTest, StringJsonIsEscaped) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"abc", "\"abc\""},         {"a\"b", "\"a\\\"b\""},  {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines", "\"two\\nlines\""}, {"tab\there", "\"tab\\there\""}, {"\x01", "\"\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  // Quotes, backslashes and control characters are escaped, while the two UTF-8 bytes of the
  // accented letter pass through unchanged. ToString below returns the raw text.
  for (const Case& c : cases) EXPECT_EQ(c.json, Text(c.text)->ToJson()) << c.text;
  EXPECT_EQ("a\"b", Text("a\"b")->ToString());
}

TEST_F(ScalarTest, StringHashStopsAtTheFirstZeroByte) {
  CDataTypeString* abc = Text("abc");
  EXPECT_EQ(4220206313085259313ULL, abc->GetHashValue());
  CDataTypeString* embedded = Text("");
  // The explicit length of 7 is needed to carry the bytes after the zero; a plain C string would
  // end at "abc" and the two values would be equal.
  embedded->set_data(CYMString("abc\0def", 7));
  // Equal hashes therefore do not prove equal strings, and a lookup by hash still has to compare
  // the values.
  EXPECT_EQ(abc->GetHashValue(), embedded->GetHashValue());
  EXPECT_FALSE(abc->IsEqual(embedded));  // equality compares every byte
}

TEST_F(ScalarTest, AssignDataTakesTheSameKindAndVariables) {
  auto* i32 = engine.Make<CDataTypeInt32>(OBJ_INT32);
  i32->set_data(5);
  auto* variable = engine.Make<CDataTypeVariable>(OBJ_VARIABLE);
  variable->Assign(5L);
  auto* nothing = engine.Make<CDataTypeNull>(OBJ_NULL);

  CDataTypeString* text = Text("keep");
  EXPECT_EQ(CYM_ERROR_FAILURE, text->AssignData(i32));
  EXPECT_EQ(CYM_ERROR_FAILURE, text->AssignData(Number(1.0)));
  EXPECT_EQ(CYM_ERROR_FAILURE, text->AssignData(nullptr));
  // A null-kind object counts as a successful assignment but keeps the old text, unlike a null
  // pointer, which is refused.
  EXPECT_EQ(CYM_OK, text->AssignData(nothing));
  EXPECT_EQ("keep", text->get_datastring());
  // A variable is converted to the target's kind: its integer 5 becomes the text "5" here and 5.0
  // in the double below. A plain integer object gets no such conversion and is refused.
  EXPECT_EQ(CYM_OK, text->AssignData(variable));
  EXPECT_EQ("5", text->get_datastring());

  CDataTypeDouble* number = Number(1.5);
  EXPECT_EQ(CYM_ERROR_FAILURE, number->AssignData(Text("2")));
  EXPECT_EQ(CYM_ERROR_FAILURE, number->AssignData(i32));
  EXPECT_EQ(CYM_OK, number->AssignData(variable));
  EXPECT_EQ(5.0, number->get_datadouble());

  auto* truth = engine.Make<CDataTypeBoolean>(OBJ_BOOLEAN);
  // The upper-case text shows that the conversion to a boolean does not insist on lower case.
  variable->Assign(CYMString("TRUE"));
  EXPECT_EQ(CYM_OK, truth->AssignData(variable));
  EXPECT_TRUE(truth->get_databoolean());
  EXPECT_EQ(CYM_ERROR_FAILURE, truth->AssignData(i32));
}

TEST_F(ScalarTest, DoubleFormKeepsTheWholeValue) {
  // The bytes are the IEEE 754 pattern, most significant first. The value 0.1 has no exact binary
  // form, so its last byte 9A would expose any rounding on the way.
  struct Case {
    double value;
    const char* bytes;
  } cases[] = {
      {1.0, "3F F0 00 00 00 00 00 00"},  {2.75, "40 06 00 00 00 00 00 00"}, {-1.5, "BF F8 00 00 00 00 00 00"},
      {0.1, "3F B9 99 99 99 99 99 9A"},  {-0.0, "80 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    CDataTypeDouble* value = Number(c.value);
    const std::vector<uint8_t> form = NetworkForm(*value);
    EXPECT_EQ(c.bytes, Hex(form)) << c.value;
    EXPECT_EQ(c.value, value->get_datadouble());  // writing changes nothing

    CDataTypeDouble* back = Number(0.0);
    ReadStream in(form);
    EXPECT_EQ(CYM_OK, back->StreamFromNetwork(in.stream));
    EXPECT_EQ(c.value, back->get_datadouble());
    // Since -0.0 == 0.0 holds, the comparison above cannot see a lost sign; the sign bit is
    // checked on its own.
    EXPECT_EQ(std::signbit(c.value), std::signbit(back->get_datadouble()));

    CTestBytes buffer(&engine, 8);
    EXPECT_EQ(CYM_OK, value->StreamToBytes(&buffer, 0));
    EXPECT_EQ(CYM_ERROR_FAILURE, value->StreamToBytes(&buffer, 1));
    // Clearing first makes sure that the value checked below comes from the buffer and not from
    // the network read before it.
    back->ClearData();
    EXPECT_EQ(CYM_OK, back->StreamFromBytes(&buffer, 0));
    EXPECT_EQ(c.value, back->get_datadouble());
  }
  // Infinities and NaN travel too.
  CDataTypeDouble* nan = Number(std::numeric_limits<double>::quiet_NaN());
  CDataTypeDouble* back = Number(0.0);
  ReadStream in(NetworkForm(*nan));
  back->StreamFromNetwork(in.stream);
  EXPECT_TRUE(std::isnan(back->get_datadouble()));

  // A stream that failed before the read zeroes the value.
  ReadStream empty({});
  uint8_t dummy;
  // Reading one byte from an empty stream puts it into the failed state that the next read starts
  // from.
  empty.stream >> dummy;
  CDataTypeDouble* zeroed = Number(3.0);
  zeroed->StreamFromNetwork(empty.stream);
  // A string kept its old text when its read failed, but a double loses its 3.0 and becomes 0.
  EXPECT_EQ(0.0, zeroed->get_datadouble());
}

TEST_F(ScalarTest, DoubleTextEqualityAndHash) {
  // Text keeps six significant digits, so 1234567 becomes 1.23457e+06 and parsing the text back
  // may not give the same number. JSON uses the same text.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},          {2.5, "2.5"},         {3.14159265, "3.14159"},
               {1000000, "1e+06"}, {0.00001, "1e-05"},  {1234567.0, "1.23457e+06"},
               {0.1, "0.1"},       {-2.0, "-2"},        {std::numeric_limits<double>::infinity(), "inf"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, Number(c.value)->ToString()) << c.value;
    EXPECT_EQ(c.text, Number(c.value)->ToJson()) << c.value;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Number(nan)->IsEqual(Number(nan)));
  EXPECT_TRUE(Number(2.5)->IsEqual(Number(2.5)));
  EXPECT_FALSE(Number(2.0)->IsEqual(engine.Make<CDataTypeInt32>(OBJ_INT32)));
  EXPECT_EQ(0u, Number(0.0)->GetHashValue());
  // The two zeros compare equal and so must hash alike, although their bit patterns differ. For
  // 1.0 the hash is the bit pattern itself.
  EXPECT_EQ(0u, Number(-0.0)->GetHashValue());
  EXPECT_EQ(0x3FF0000000000000ULL, Number(1.0)->GetHashValue());
}

TEST_F(ScalarTest, BooleanFormIsOneByte) {
  auto* truth = engine.Make<CDataTypeBoolean>(OBJ_BOOLEAN);
  truth->set_data(true);
  EXPECT_EQ("01", Hex(NetworkForm(*truth)));
  EXPECT_TRUE(truth->get_databoolean());
  EXPECT_EQ("true", truth->ToString());
  EXPECT_EQ(1u, truth->GetHashValue());

  struct Case {
    uint8_t byte;
    bool value;
  } cases[] = {{0x00, false}, {0x01, true}, {0x02, true}, {0xFF, true}};
  for (const Case& c : cases) {
    ReadStream in({c.byte});
    // The opposite value is set first, so a read that did nothing would fail the check. Zero reads
    // as false and the other bytes tried read as true.
    truth->set_data(!c.value);
    truth->StreamFromNetwork(in.stream);
    EXPECT_EQ(c.value, truth->get_databoolean()) << int(c.byte);
  }
  CTestBytes one(&engine, 1);
  truth->set_data(true);
  EXPECT_EQ(CYM_OK, truth->StreamToBytes(&one, 0));
  EXPECT_EQ(1, one.m_buf[0]);
  EXPECT_EQ(CYM_ERROR_FAILURE, truth->StreamToBytes(&one, 1));
  EXPECT_EQ("false", engine.Make<CDataTypeBoolean>(OBJ_BOOLEAN)->ToJson());
}

TEST_F(ScalarTest, ClonesAreIndependentAndPooledValuesComeBackEmpty) {
  CDataTypeString* text = Text("abc");
  text->set_name("t");
  auto* clone = dynamic_cast<CDataTypeString*>(text->CloneValueObject());
  ASSERT_NE(nullptr, clone);
  clone->set_data("changed");
  EXPECT_EQ("abc", text->get_datastring());
  EXPECT_EQ("t", clone->get_name());

  CDataTypeDouble* number = Number(2.5);
  auto* numberClone = dynamic_cast<CDataTypeDouble*>(number->CloneValueObject());
  ASSERT_NE(nullptr, numberClone);
  EXPECT_TRUE(numberClone->IsEqual(number));

  text->DestroyGC();
  auto* again = engine.Make<CDataTypeString>(OBJ_STRING);
  // The pool hands out the object just returned, at the same address, so it must have been emptied
  // of both text and name. A pointer kept past DestroyGC may thus refer to someone else's value.
  EXPECT_EQ(text, again);
  EXPECT_TRUE(again->get_datastring().empty());
  EXPECT_TRUE(again->get_name().empty());
}
