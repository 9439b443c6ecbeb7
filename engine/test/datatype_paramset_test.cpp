/*
 * Exercises a named set of typed values that is built from a pooled engine and owns what is stored
 * in it. The tests follow values into the set by pointer, text, number or nested set, then read
 * them back by name, by index or by walking the entries. Ownership is checked by comparing the
 * engine's live object count before and after a step. Further tests cover deep copying, equality,
 * JSON and text map output, and routing a URL to the entry whose name is its pattern.
 */
#include <gtest/gtest.h>

#include "datatype_kinds.h"
#include "trace_capture_test.h"

using namespace markvm_test;

namespace {

// Builds on the trace-capturing fixture so that a test can check the message a failing call leaves
// as well as its result. Each test gets its own engine, so live counts start fresh.
class ParamSetTest : public CTraceCaptureTest {
 protected:
  CDataTypeParams* Params() { return engine.Make<CDataTypeParams>(OBJ_PARAMS); }
  CDataTypeString* Text(const char* text) { return engine.Text(text); }

  CKindsEngine engine;
};

}  // namespace

TEST_F(ParamSetTest, EntriesBelongToTheSet) {
  CDataTypeParams* params = Params();
  EXPECT_EQ("string", params->get_valuetype());
  // Taken after the set exists, so the set itself is part of the baseline and later differences
  // come from values alone.
  const size_t live = engine.LiveCount();
  EXPECT_EQ(CYM_OK, params->AddParam("a", Text("1")));
  EXPECT_EQ(CYM_OK, params->AddParam("a", Text("2")));  // the first goes back
  EXPECT_EQ(1u, params->getCount());
  EXPECT_EQ("2", params->getValue("a"));
  // Two texts were made and one was returned on overwrite, which leaves the baseline plus one.
  EXPECT_EQ(live + 1, engine.LiveCount());

  // A value replaced by setValue goes back too.
  params->setValue("a", static_cast<CDataTypeBase*>(Text("3")));
  EXPECT_EQ("3", params->getValue("a"));
  EXPECT_EQ(live + 1, engine.LiveCount());
  // The pointer is fetched and stored again to cover aliasing: releasing the old value before
  // noticing that it is also the new one would leave the entry with a returned object.
  CDataTypeBase* same = params->getvalue("a");
  params->setValue("a", same);  // storing the same value keeps it
  EXPECT_EQ("3", params->getValue("a"));

  // Both removal calls fail on an unknown name, but they differ on an entry without a value:
  // remove reports success and leaves it in place, so the count below is still 2, for "a" and
  // "empty".
  EXPECT_EQ(CYM_ERROR_FAILURE, params->RemoveParam("missing"));
  EXPECT_EQ(CYM_ERROR_FAILURE, params->remove("missing"));
  params->AddParam("empty", nullptr);
  EXPECT_EQ(CYM_OK, params->remove("empty"));  // an entry without value stays
  EXPECT_EQ(2u, params->getCount());
  EXPECT_EQ(CYM_OK, params->RemoveParam("a"));
  EXPECT_EQ(live, engine.LiveCount());
  // The pointer starts out non-null so that the last check proves FindParam writes null for an
  // entry without a value. Success here means the name exists, not that there is a value to use.
  CDataTypeBase* found = Text("x");
  EXPECT_EQ(CYM_ERROR_FAILURE, params->FindParam("a", found));
  EXPECT_EQ(CYM_OK, params->FindParam("empty", found));
  EXPECT_EQ(nullptr, found);

  params->setValue("b", CYMString("t"));
  params->DestroyGC();  // cleared in the pool: its values go back
  EXPECT_EQ(live, engine.LiveCount());  // the set and "b" went, "x" came
}

TEST_F(ParamSetTest, NamesRunInEntryOrder) {
  CDataTypeParams* params = Params();
  params->setValue("first", CYMString("1"));
  params->setValue("second", CYMString("2"));
  params->setValue("third", CYMString("3"));
  EXPECT_EQ("first", params->getNameAt(0));
  EXPECT_EQ("third", params->getNameAt(2));
  EXPECT_EQ("", params->getNameAt(3));
  EXPECT_EQ("", params->getNameAt(-1));
  std::vector<std::string> seen;
  // The walk starts at begin, follows GetNext and stops on reaching end, giving the same order as
  // the index.
  for (CParamEntry* entry = params->begin(); entry != params->end(); entry = entry->GetNext()) {
    seen.push_back(entry->GetName());
  }
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), seen);
  // Removal closes the gap, so an index held across a removal may name another entry: "third"
  // moves from 2 to 1.
  params->RemoveParam("second");
  EXPECT_EQ("third", params->getNameAt(1));
}

TEST_F(ParamSetTest, TypedSettersRespectTheStoredKind) {
  CDataTypeParams* params = Params();
  // The value is 2^32 + 1, so only its low 32 bits survive and 1 is stored.
  params->setValue("n", 4294967297L);  // the long's unsigned 32-bit setter
  auto* number = dynamic_cast<CDataTypeLong*>(params->getvalue("n"));
  ASSERT_NE(nullptr, number);
  EXPECT_EQ(1, number->get_data());
  // The pointer fetched earlier shows the new number, so a matching kind is updated in place and
  // not replaced by a new object.
  params->setValue("n", 7L);
  EXPECT_EQ(7, number->get_data());

  params->setValue("n", CYMString("text"));  // an integer entry is left alone
  EXPECT_EQ(7, number->get_data());
  // Reading a number entry through getValue gives an empty text, not "7"; the typed object has to
  // be fetched instead.
  EXPECT_EQ("", params->getValue("n"));

  params->setValue("s", CYMString("a"));
  params->setValue("s", CYMString("b"));
  EXPECT_EQ("b", params->getValue("s"));
  // Storing a value under a name also gives the value object that name.
  EXPECT_EQ("s", params->getvalue("s")->get_name());
  params->setValue("s", 5L);  // a string entry is left alone
  EXPECT_EQ("b", params->getValue("s"));

  // Nested sets: made when missing, refused over another kind.
  IParams* nested = nullptr;
  EXPECT_EQ(CYM_OK, params->GetParams("inner", nested));
  ASSERT_NE(nullptr, nested);
  nested->setValue("x", CYMString("1"));
  IParams* again = nullptr;
  params->GetParams("inner", again);
  // The second request returns the set made by the first, so what was written through the earlier
  // pointer is kept.
  EXPECT_EQ(nested, again);
  EXPECT_EQ("inner", dynamic_cast<CDataTypeParams*>(again)->get_name());
  // The pointer still holds the nested set from before, so a null afterwards shows that a refusal
  // overwrites it.
  params->GetParams("s", again);
  EXPECT_EQ(nullptr, again);

  CDataTypeParams* source = Params();
  source->setValue("k", CYMString("v"));
  params->setValue("copy", *source);
  params->GetParams("copy", again);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ("v", again->getValue("k"));
  // Changing the source after the store must not reach the nested set, which holds its own copy of
  // the values.
  source->setValue("k", CYMString("changed"));
  EXPECT_EQ("v", again->getValue("k"));
}

TEST_F(ParamSetTest, CopiesAreDeepAndEqualityIgnoresOrder) {
  CDataTypeParams* params = Params();
  params->set_name("p");
  params->setValue("a", CYMString("1"));
  params->setValue("b", 2L);
  auto* copy = dynamic_cast<CDataTypeParams*>(params->CloneValueObject());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("p", copy->get_name());
  EXPECT_TRUE(copy->IsEqual(params));
  // Equal content at different addresses shows that the values were cloned, not shared; removing
  // "a" from the copy therefore leaves the original's entry intact.
  EXPECT_NE(params->getvalue("a"), copy->getvalue("a"));

  copy->RemoveParam("a");
  EXPECT_EQ(2u, params->getCount());
  EXPECT_EQ("1", params->getValue("a"));
  EXPECT_FALSE(copy->IsEqual(params));  // sizes differ

  CDataTypeParams* reversed = Params();
  // The same two entries are added the other way round; equality looks them up by name, and the
  // changed "a" then shows that values are compared too.
  reversed->setValue("b", 2L);
  reversed->setValue("a", CYMString("1"));
  EXPECT_TRUE(reversed->IsEqual(params));
  reversed->setValue("a", CYMString("other"));
  EXPECT_FALSE(reversed->IsEqual(params));

  // A variable's own set takes part in equality and copying.
  auto* variable = engine.Make<CDataTypeVariable>(OBJ_VARIABLE);
  EXPECT_EQ(CYM_OK, variable->AssignData(params));
  EXPECT_EQ(CDataTypeVariable::VT_PARAMS, variable->getvtype());
  EXPECT_TRUE(params->IsEqual(variable));
  CDataTypeParams* fromVariable = Params();
  EXPECT_EQ(CYM_OK, fromVariable->AssignData(variable));
  EXPECT_TRUE(fromVariable->IsEqual(params));
}

TEST_F(ParamSetTest, AssignDataRefusesOtherKindsWithATrace) {
  CDataTypeParams* params = Params();
  params->setValue("keep", CYMString("1"));
  EXPECT_EQ(CYM_ERROR_FAILURE, params->AssignData(Text("x")));
  EXPECT_TRUE(Traced(" param assign type error, right type:46,left type:16"));
  // A null pointer is a failure, while a null-kind object is accepted and changes nothing, so
  // success does not mean that data was copied.
  EXPECT_EQ(CYM_ERROR_FAILURE, params->AssignData(nullptr));
  EXPECT_EQ(CYM_OK, params->AssignData(engine.Make<CDataTypeNull>(OBJ_NULL)));
  EXPECT_EQ("1", params->getValue("keep"));

  // An entry that cannot be copied stops the copy.
  CDataTypeParams* broken = Params();
  broken->setValue("a", CYMString("1"));
  broken->AddParam("hole", nullptr);
  broken->setValue("z", CYMString("2"));
  // The copy is neither undone nor skipped past the hole: "keep" is already gone, "a" has arrived
  // and "z" is not reached, which leaves one entry. After a failure the target holds a partial
  // copy.
  EXPECT_EQ(CYM_ERROR_FAILURE, params->AssignData(broken));
  EXPECT_EQ(1u, params->getCount());
  EXPECT_EQ("1", params->getValue("a"));
}

TEST_F(ParamSetTest, JsonAndTextMapForms) {
  CDataTypeParams* params = Params();
  EXPECT_EQ("null\n", params->ToJson());
  params->setValue("b", CYMString("2"));
  params->setValue("a", CYMString("1"));
  params->setValue("q", CYMString("say \"hi\""));
  params->setValue("n", 5L);
  const std::string json = params->ToJson();
  // Names come out sorted although they were added as b, a, q, n, and the number is written as a
  // quoted string.
  EXPECT_EQ("{\n\t\"a\" : \"1\",\n\t\"b\" : \"2\",\n\t\"n\" : \"5\",\n\t\"q\" : \"say \\\"hi\\\"\"\n}\n", json);
  EXPECT_EQ("", params->ToString());

  XMLParams map;
  map.AddParam("a", "old");
  params->AddParam("none", nullptr);
  EXPECT_EQ(CYM_OK, params->ToXmlParam(map));
  // The valueless "none" is left out, so a, b, n and q make 4, and the map's earlier "a" is
  // overwritten.
  EXPECT_EQ(4u, map.GetCount());
  EXPECT_EQ("1", map.GetParam("a"));
  EXPECT_EQ("5", map.GetParam("n"));
}

TEST_F(ParamSetTest, MatchRoutesAUrlToTheEntryOfItsPattern) {
  CDataTypeParams* routes = Params();
  routes->setValue("/node/{id}", CYMString("by id"));
  routes->setValue("/node/list", CYMString("list"));
  routes->setValue("/a/{x}/c", CYMString("first wildcard"));
  routes->setValue("/a/{y}/d", CYMString("second wildcard"));
  // A literal segment wins over a wildcard, so "/node/list" finds "list" although "/node/{id}" was
  // added first, and a trailing slash makes no difference. In the long query only a=1 survives:
  // the repeated a is ignored, and b, c=3=4 and d= yield no pair. "/node" has too few segments to
  // match.
  struct Case {
    const char* url;
    const char* value;  // null: no match
    std::vector<CYMString> wildcards;
    std::vector<std::pair<CYMString, CYMString>> query;
  } cases[] = {
      {"/node/list", "list", {}, {}},
      {"/node/list/", "list", {}, {}},
      {"/node/7?a=1", "by id", {"7"}, {{"a", "1"}}},
      {"/node/7?a=1&b&a=2&c=3=4&d=", "by id", {"7"}, {{"a", "1"}}},
      // Only wildcards remain at the second position: the first is chosen
      // and the literal behind it is not compared.
      {"/a/1/d", "first wildcard", {"1"}, {}},
      {"/node", nullptr, {}, {}},
      {"/other/7", nullptr, {}, {}},
      {"", nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<CYMString> wildcards;
    std::vector<std::pair<CYMString, CYMString>> query;
    CDataTypeBase* found = routes->MatchEntry(c.url, wildcards, query);
    if (!c.value) {
      EXPECT_EQ(nullptr, found) << c.url;
      // A failed match must not leave wildcards from segments it had already passed.
      EXPECT_TRUE(wildcards.empty()) << c.url;
      continue;
    }
    ASSERT_NE(nullptr, found) << c.url;
    EXPECT_EQ(c.value, found->ToString()) << c.url;
    EXPECT_EQ(c.wildcards, wildcards) << c.url;
    EXPECT_EQ(c.query, query) << c.url;
  }
}
