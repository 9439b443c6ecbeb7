// Attributes of the declarations and the operator: which keyword takes an
// attribute, the global flag, the fixed kinds of the typed maps, and the
// unmatched-attribute trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "markvm/XmlDataType.h"
#include "markvm/XmlStatements.h"
#include "xmlparser_test_util.h"

using namespace markvm;
using namespace markvm_test;

namespace {

// One printer serves all declaration tags because the tests reach them through their common base.
// Labels and order must stay in step with the arrays in Expected().
std::string Fields(const CXmlDataTypeBase* d) {
  std::ostringstream o;
  o << "name=" << d->get_name() << " keytype=" << d->get_keytype() << " valuetype=" << d->get_valuetype()
    << " value=" << d->get_value() << " size=" << d->get_size() << " reference=" << d->get_reference()
    << " in=" << d->get_in() << " out=" << d->get_out() << " global=" << d->get_global();
  return o.str();
}

// Builds the text Fields() should give, so a row lists just what differs from an empty
// declaration. "valuetype=int32 global=1" fills those two entries and leaves the other seven at
// their start values.
std::string Expected(const std::string& changes) {
  // Every field empty and global 0, then the listed "field=value" changes.
  std::string fields[] = {"name", "keytype", "valuetype", "value", "size", "reference", "in", "out", "global"};
  // Runs parallel to the names above: entry i here belongs to name i, and the loops below rely on
  // both having nine entries.
  std::string values[9] = {"", "", "", "", "", "", "", "", "0"};
  std::istringstream in(changes);
  std::string item;
  // Splits on whitespace, so a value in a row can't contain a space.
  while (in >> item) {
    size_t eq = item.find('=');
    for (int i = 0; i < 9; ++i) {
      // A name that matches no entry is dropped without notice, so a misspelled field in a row
      // behaves as if it had not been listed.
      if (fields[i] == item.substr(0, eq)) values[i] = item.substr(eq + 1);
    }
  }
  std::string out;
  for (int i = 0; i < 9; ++i) out += (i ? " " : "") + fields[i] + "=" + values[i];
  return out;
}

}  // namespace

// A name selects the first keyword that fits, and the keywords differ by tag. On int8, "valuetype"
// begins with "value" and fills that field, while on list it is a keyword of its own.
TEST_F(ParserTest, DeclarationAttributesGoToTheFirstMatchingKeyword) {
  struct SCase {
    const char* element;  // the start tag's text
    const char* fields;   // the changed fields
    bool traced;          // an attribute matched nothing
  };
  // In the last row the map's types are fixed by its tag: valuetype="string" falls through to
  // value, keytype="string" matches nothing and is traced, and both type fields stay long. The
  // flag global needs "true" in any case, so "1" leaves it 0 without a trace, because the name
  // itself matched.
  const SCase cases[] = {
      {"int8 Name=\"a\" n=\"b\"", "name=b", false},
      {"int8 valuetype=\"x\"", "value=x", false},
      {"int8 i=\"x\"", "in=x", false},
      {"boolean i=\"x\"", "", true},
      {"boolean index=\"x\"", "in=x", false},
      {"params inner=\"x\"", "in=x", false},
      {"params val=\"1\"", "", true},
      {"params values=\"1\"", "value=1", false},
      {"variable t=\"int32\" g=\"true\"", "valuetype=int32 global=1", false},
      {"string global=\"TRUE\"", "global=1", false},
      {"string global=\"false\"", "", false},
      {"string global=\"1\"", "", false},
      {"string globals=\"true\"", "global=1", false},
      {"string", "", false},
      {"bytes size=\"8\" out=\"o\"", "size=8 out=o", false},
      {"list value=\"v\" valuetype=\"long\"", "value=v valuetype=long", false},
      {"list val=\"v\"", "", true},
      {"hashmap keytype=\"long\" valuetype=\"string\"", "keytype=long valuetype=string", false},
      {"vector size=\"3\" valuetype=\"long\"", "size=3 valuetype=long", false},
      {"pair key=\"long\" value=\"v\" valuetype=\"string\"", "keytype=long value=v valuetype=string", false},
      {"pair keytypes=\"long\"", "keytype=long", false},
      {"messageblock size=\"64\" reference=\"true\"", "size=64 reference=true", false},
      {"longstring", "keytype=long valuetype=string", false},
      {"stringmap valuetype=\"long\"", "keytype=string valuetype=long", false},
      {"longlong-iterator valuetype=\"string\" keytype=\"string\"", "value=string keytype=long valuetype=long", true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.element);
    traces.clear();
    ASSERT_EQ(CYM_OK, Parse(std::string("<moxlang><") + c.element + "/></moxlang>")) << error;
    // at() throws if the parse produced no child, where plain indexing would be undefined.
    auto* d = dynamic_cast<CXmlDataTypeBase*>(root->Children().at(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(Expected(c.fields), Fields(d));
    // Checks just whether something was traced, not which attribute it was.
    EXPECT_EQ(c.traced, !TracesWith("unknown attribute for ").empty());
  }
}

// Parses each tag with text inside, checks both type ids, and then verifies that the text was
// dropped and that a clone matches its source.
TEST_F(ParserTest, DeclarationTagsMakeTheirClassesAndKindsAndKeepNoText) {
  struct SCase {
    const char* tag;
    ELEM_TYPE type;
    OBJType kind;
  };
  // Typed map tags have no ids of their own: stringlong yields the general hashmap ids, and its
  // iterator the general iterator ids.
  const SCase cases[] = {
      {"int8", ELEM_INT8, OBJ_INT8},          {"uint64", ELEM_UINT64, OBJ_UINT64},
      {"long", ELEM_LONG, OBJ_LONG},          {"string", ELEM_STRING, OBJ_STRING},
      {"object", ELEM_DATATYPE_OBJECT, OBJ_OBJECT}, {"variable", ELEM_VARIABLE, OBJ_VARIABLE},
      {"messageblock", ELEM_MESSAGEBLOCK, OBJ_MSGBLOCK}, {"stringlong", ELEM_HASHMAP, OBJ_HASHMAP},
      {"stringlong-iterator", ELEM_HASHMAP_ITERATOR, OBJ_HASHMAP_ITERATOR},
      {"array-iterator", ELEM_ARRAY_ITERATOR, OBJ_ARRAY_ITERATOR},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(CYM_OK, Parse(std::string("<moxlang><") + c.tag + " name=\"x\">text</" + c.tag + "></moxlang>"));
    auto* d = dynamic_cast<CXmlDataTypeBase*>(root->Children().at(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(c.type, d->GetType());
    EXPECT_EQ(c.kind, d->GetObjType());
    EXPECT_EQ("", d->get_content());
    EXPECT_EQ("", d->get_value());
    // A copy keeps every text.
    std::unique_ptr<CXmlElement> copy(d->Clone(false));
    // This pointer is borrowed from copy, which owns the clone and frees it at the end of each
    // pass.
    auto* c2 = dynamic_cast<CXmlDataTypeBase*>(copy.get());
    ASSERT_TRUE(c2);
    EXPECT_EQ(Fields(d), Fields(c2));
    EXPECT_EQ(c.type, c2->GetType());
  }
}

// One-letter names select name, right, left and value, and the unmatched "x" must be traced
// exactly once.
TEST_F(ParserTest, OperatorAttributes) {
  ASSERT_EQ(CYM_OK, Parse("<moxlang><operator n=\"t\" operator=\"add\" r=\"b\" l=\"a\" v=\"c\" x=\"y\"/></moxlang>"));
  auto* op = dynamic_cast<CXmlOperator*>(root->Children().at(0));
  ASSERT_TRUE(op);
  EXPECT_EQ("t", op->get_name());
  EXPECT_EQ("add", op->get_operator());
  EXPECT_EQ("b", op->get_right());
  EXPECT_EQ("a", op->get_left());
  EXPECT_EQ("c", op->get_value());
  // The expected text stops after the line number, leaving out the file that ends a full trace
  // line.
  EXPECT_EQ(1u, TracesWith("unknown attribute for operator, name:x  value:y,line=1").size());
}
