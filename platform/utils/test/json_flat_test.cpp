/*
 * Holds a flat JSON reader to the results of the full jsoncpp-based reader. SameAsTree parses the
 * same text with the full reader and compares the two member by member; the hand-written accepted
 * texts and the randomly built ones both go through it. Another list holds texts the flat reader
 * must turn down, among them some the full reader would accept. Each test reuses one
 * CZOLMJsonFlatObject for its whole list, so members left over from an earlier Parse would show up
 * as a failure.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <vector>

#include "ZOLMJsonFlat.h"
#include "ZOLMJsonText.h"
#include "ZOLMUtils.h"

using namespace zolm::utils;

namespace {

// Whether `flat` holds exactly what the full reader makes of the same text.
::testing::AssertionResult SameAsTree(const CZOLMJsonFlatObject& flat, const std::string& text) {
  Json::Value tree;
  if (!zolm_parse_json(text.data(), text.data() + text.size(), tree) || !tree.isObject())
    return ::testing::AssertionFailure() << "the full reader refuses " << text;
  // Checked before the loop, because the loop only walks the flat members: a member that only the
  // tree has would otherwise go unnoticed.
  if (tree.size() != flat.Size()) return ::testing::AssertionFailure() << "member count differs: " << text;
  for (size_t i = 0; i < flat.Size(); ++i) {
    const CZOLMJsonFlatObject::Member& m = flat.At(i);
    if (!tree.isMember(m.key)) return ::testing::AssertionFailure() << "no member " << m.key << " in " << text;
    const Json::Value& v = tree[m.key];
    if (m.kind == CZOLMJsonFlatObject::Member::kNull) {
      if (!v.isNull()) return ::testing::AssertionFailure() << m.key << " is not null in " << text;
    } else if (m.kind == CZOLMJsonFlatObject::Member::kString) {
      if (!v.isString() || v.asString() != m.value)
        return ::testing::AssertionFailure() << m.key << " differs in " << text;
    } else {
      // Array items are compared as sets of fields: the size check finds extra fields in the tree,
      // the loop below finds missing or different ones. The order of fields inside an item plays
      // no part.
      if (!v.isArray() || v.size() != m.itemCount)
        return ::testing::AssertionFailure() << m.key << " is not the same array in " << text;
      for (size_t j = 0; j < m.itemCount; ++j) {
        const Json::Value& item = v[static_cast<Json::ArrayIndex>(j)];
        const std::vector<CZOLMJsonFlatObject::Field>& fields = m.items[j];
        if (!item.isObject() || item.size() != fields.size())
          return ::testing::AssertionFailure() << m.key << "[" << j << "] differs in " << text;
        for (const CZOLMJsonFlatObject::Field& f : fields) {
          if (!item.isMember(f.key)) return ::testing::AssertionFailure() << "no " << f.key << " in " << text;
          const Json::Value& fv = item[f.key];
          // A null field must be null in the tree as well; an empty string there does not count as
          // null, nor the other way round.
          if (f.isNull ? !fv.isNull() : (!fv.isString() || fv.asString() != f.value))
            return ::testing::AssertionFailure() << f.key << " differs in " << text;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(JsonFlatTest, TakesThePlainShapeWithTheFullReadersValues) {
  // The NUL is added as a char, since a C string literal converted to std::string would end at it.
  // "end" is a separate literal because the hex escape before it would otherwise take the "e" as
  // another digit.
  const std::string escaped = std::string("a\"b\\c/d\b\f\n\r\t") + '\x01' + '\0' + "\x7f\xc3\xa9" + "end";
  std::string written;
  AppendJsonString(written, escaped);
  const std::vector<std::string> texts = {
      "{}",
      " \r\n\t{ } \n",
      "{\"url\":\"/rest/items/{id}\",\"transportid\":\"17\",\"method\":\"GET\",\"content\":\"\"}\n",
      "{\"param1\":[{\"0\":\"7\"},{\"1\":\"x\"}],\"param2\":[{\"b\":\"2\",\"a\":\"1\"},{\"a\":null}],\"url\":null}",
      "{\"p\":[],\"q\":[{}],\"r\":[ { } , {\"k\" : \"v\" } ]}",
      "{\"raw\":\"tab\there \xff\xfe bytes\",\"u\":\"\\u0041\\u007f\\u0000x\",\"slash\":\"\\/\"}",
      "{\"" + std::string("k\\\"ey") + "\":\"v\",\"k\\\\ey\":\"w\"}",
      "{\"s\":" + written + "}",
  };
  CZOLMJsonFlatObject flat;
  for (const std::string& text : texts) {
    ASSERT_TRUE(flat.Parse(text.data(), text.size())) << text;
    EXPECT_TRUE(SameAsTree(flat, text));
  }
  // The writer's escapes come back as they went.
  const std::string object = "{\"s\":" + written + "}";
  // Compares with the original bytes directly. SameAsTree alone would pass if both readers decoded
  // an escape in the same wrong way.
  ASSERT_TRUE(flat.Parse(object.data(), object.size()));
  std::string back;
  ASSERT_TRUE(flat.Text("s", back));
  EXPECT_EQ(escaped, back);
  EXPECT_FALSE(flat.Text("absent", back));
}

TEST(JsonFlatTest, RefusesWhatItCannotReadAsTheFullReaderDoes) {
  const std::vector<std::string> texts = {
      "",
      "[]",
      "\"s\"",
      "{\"n\":1}",
      "{\"b\":true}",
      "{\"o\":{}}",
      "{\"a\":[\"s\"]}",
      "{\"a\":[{\"o\":{}}]}",
      "{\"a\":[[]]}",
      "{\"k\":\"v\",\"k\":\"w\"}",          // the full reader keeps the last
      "{\"a\":[{\"k\":\"1\",\"k\":\"2\"}]}",
      "{\"k\":\"v\",}",                      // the full reader takes a trailing comma
      "{\"a\":[{},]}",
      "{\"k\":\"v\"} x",                     // and ignores what follows
      "{\"k\":\"v\"}{}",
      "// note\n{\"k\":\"v\"}",
      "{\"k\":/* c */\"v\"}",
      "\xef\xbb\xbf{\"k\":\"v\"}",
      "{\"k\":\"\\u00e9\"}",
      "{\"k\":\"\\ud83d\\ude00\"}",
      "{\"k\":\"\\q\"}",
      "{\"k\":\"\\u12\"}",
      "{\"k\":\"open}",
      "{\"k\":\"v\"",
      "{\"k\" \"v\"}",
      "{k:\"v\"}",
      "{\"k\":nul}",
      "{\"k\":nullx}",
  };
  CZOLMJsonFlatObject flat;
  for (const std::string& text : texts) {
    EXPECT_FALSE(flat.Parse(text.data(), text.size())) << text;
    // Size must be 0 even when members were read before the fault: in {"k":"v","k":"w"} the first
    // pair is complete by the time the second k is met.
    EXPECT_EQ(0u, flat.Size()) << text;
  }
}

// Texts made of the shape's pieces, cut and joined at random: every one the
// flat reader takes, the full reader takes with the same values.
TEST(JsonFlatTest, RandomTextsItTakesReadAsTheFullReaderReadsThem) {
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\n", "\"", "\"k\"", "\"a\"", "\"v\"", "null", "\\", "\\n", "\\\"",
      "\\u0041", "\\u00e9", "x", "\"\"", "{\"0\":\"7\"}", "[{\"q\":\"1\"}]", "1", "/",
  };
  // A fixed seed makes mt19937 give the same sequence on each run, so a failing text can be
  // produced again.
  std::mt19937 random(20261218);
  CZOLMJsonFlatObject flat;
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = "{";
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    // About half the texts get a closing brace here; the others can only be complete objects if a
    // random piece closed them.
    if (random() % 2) text += "}";
    // A refusal is no failure in this test; only accepted texts are compared.
    if (!flat.Parse(text.data(), text.size())) continue;
    ++taken;
    ASSERT_TRUE(SameAsTree(flat, text));
  }
  // Without this floor a reader that refused everything would pass, as the comparison would never
  // run.
  EXPECT_GT(taken, 200);
}
