/*
 * Tests what data kinds share through CDataTypeBase: declaring attributes with Init, evaluating
 * the value and size expressions, copying, clearing, and streaming to bytes and to the network.
 * The DataTypeInit tests use a fixture whose context answers expressions from a prepared table and
 * records what it was asked, while its engine counts live and returned objects. The other tests
 * build values without an engine, since they evaluate nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markvm/DataTypeBase.h"
#include "test_engine.h"
#include "trace_capture_test.h"

using namespace markvm;
using namespace markvm_test;

namespace {

// Carries whichever type code it is given, so one class can stand for a map, a map iterator or a
// list when Init's rules depend on the kind.
class CTestHashMap : public CDataTypeBase {
 public:
  CTestHashMap(IValueEngine* engine, OBJType type) : CDataTypeBase(engine, type, CValueObject::GetTypeName(type)) {}
};

// The order here is name, key type, value type, value, size, whereas Init takes the value second,
// straight after the name.
void ExpectAttributes(CDataTypeBase& v, const char* name, const char* keyType, const char* valueType,
                      const char* value, const char* size) {
  EXPECT_EQ(name, v.get_name());
  EXPECT_EQ(keyType, v.get_keytype());
  EXPECT_EQ(valueType, v.get_valuetype());
  EXPECT_EQ(value, v.get_value());
  EXPECT_EQ(size, v.get_size());
}

class DataTypeInit : public CTraceCaptureTest {
 protected:
  void SetUp() override {
    // Lets the engine make variable objects, which evaluating a size needs for its temporary.
    engine.SetFactory(OBJ_VARIABLE, [](CTestEngine* e) -> CValueObject* { return new CTestVariable(e); });
    CTraceCaptureTest::SetUp();
  }

  CTestEngine engine;
  CTestContext context;
};

}  // namespace

TEST_F(DataTypeInit, RefusedDeclarationsChangeNothing) {
  CTestInt32 value(&engine);
  // Set beforehand so that a refused Init can be told from one that empties the attributes: the k
  // must survive.
  value.set_keytype("k");
  // Only the empty name is wrong here; the other arguments are filled in.
  EXPECT_EQ(CYM_ERROR_FAILURE, value.Init(&context, "", "1", "long", "int32", "4"));
  ExpectAttributes(value, "", "k", "", "", "");

  for (OBJType type : {OBJ_HASHMAP, OBJ_HASHMAP_ITERATOR}) {
    CTestHashMap map(&engine, type);
    EXPECT_EQ(CYM_ERROR_FAILURE, map.Init(nullptr, "m", "", "string", "", ""));
    EXPECT_EQ(CYM_ERROR_FAILURE, map.Init(nullptr, "m", "", "", "int32", ""));
    ExpectAttributes(map, "", "", "", "", "");
    // The same object accepts a full declaration after two refusals, so a refusal leaves it
    // usable.
    EXPECT_EQ(CYM_OK, map.Init(nullptr, "m", "", "string", "int32", ""));
    ExpectAttributes(map, "m", "string", "int32", "", "");
  }
  // Other kinds need no key or value type.
  CTestHashMap list(&engine, OBJ_LIST);
  EXPECT_EQ(CYM_OK, list.Init(nullptr, "l", "", "", "", ""));
  // The first Init had a context and the value 1 to evaluate, so an empty list shows that the name
  // is checked before any evaluation.
  EXPECT_TRUE(context.m_asked.empty());
}

TEST_F(DataTypeInit, EmptyArgumentsKeepEarlierAttributes) {
  CTestInt32 value(&engine);
  EXPECT_EQ(CYM_OK, value.Init(nullptr, "a", "1", "long", "int32", "8"));
  // Only the name is given; the four empty arguments mean keep, not erase.
  EXPECT_EQ(CYM_OK, value.Init(nullptr, "b", "", "", "", ""));
  ExpectAttributes(value, "b", "long", "int32", "1", "8");
  EXPECT_EQ(0, value.m_data);  // without a context nothing is evaluated
}

TEST_F(DataTypeInit, ValueIsEvaluatedIntoTheObjectBeforeTheSize) {
  context.m_results["6*7"] = "42";
  CTestInt32 value(&engine);
  EXPECT_EQ(CYM_OK, value.Init(&context, "x", "6*7", "", "", "n"));
  EXPECT_EQ(42, value.m_data);
  // One question, for 6*7. The size n has no prepared result and stays as its plain text.
  ASSERT_EQ(1u, context.m_asked.size());  // the size waits for a declaration without value
  EXPECT_EQ("n", value.get_size());
}

TEST_F(DataTypeInit, SizeIsReplacedByItsEvaluatedText) {
  context.m_results["n*2"] = "16";
  CTestInt32 value(&engine);
  EXPECT_EQ(CYM_OK, value.Init(&context, "x", "", "", "", "n*2"));
  EXPECT_EQ("16", value.get_size());
  // The temporary went back to the engine.
  EXPECT_EQ(0u, engine.LiveCount());
  // One return with nothing left live: exactly one object was borrowed for the evaluation and
  // handed back.
  EXPECT_EQ(1, engine.Returns());
}

TEST_F(DataTypeInit, ExpressionsThatDoNotEvaluateFail) {
  CTestInt32 value(&engine);
  // The context has no result prepared for this text, so the evaluation fails and Init fails with
  // it.
  EXPECT_EQ(CYM_ERROR_FAILURE, value.Init(&context, "x", "nope", "", "", ""));
  EXPECT_TRUE(Traced("DataTypeBase Evaluate error, value=nope"));

  CTestInt32 sized(&engine);
  EXPECT_EQ(CYM_ERROR_FAILURE, sized.Init(&context, "y", "", "", "", "bad"));
  EXPECT_TRUE(Traced("DataTypeBase Evaluate error, value=bad"));
  // The size text is stored before it is evaluated and replaced only on success, so the failed
  // expression remains.
  EXPECT_EQ("bad", sized.get_size());
  EXPECT_EQ(0u, engine.LiveCount());

  // No engine to make the temporary in: the size cannot be evaluated.
  CTestInt32 alone(nullptr);
  // With a result prepared, the missing engine is the only reason left for the failure.
  context.m_results["4"] = "4";
  EXPECT_EQ(CYM_ERROR_FAILURE, alone.Init(&context, "z", "", "", "", "4"));
}

TEST(DataTypeBase, ClearAssignAndSortQuestions) {
  CTestInt32 source(nullptr);
  // Five different letters, so that a copy into the wrong attribute would show.
  source.Init(nullptr, "n", "v", "k", "t", "s");
  source.SetAccess(1);
  source.m_data = 5;

  CTestInt32 target(nullptr);
  target.Assign(&source);
  ExpectAttributes(target, "n", "k", "t", "v", "s");
  EXPECT_EQ(0, target.m_data);  // the value itself is the kind's business
  // Assigning null is accepted and leaves the earlier copy in place.
  target.Assign(nullptr);
  EXPECT_EQ("n", target.get_name());

  source.Clear();
  ExpectAttributes(source, "", "", "", "", "");
  EXPECT_EQ(0, source.GetAccess());
  EXPECT_EQ(0, source.m_data);

  EXPECT_TRUE(source.IsDataType());
  EXPECT_FALSE(source.IsInteger());
  EXPECT_FALSE(source.IsIterator());
  EXPECT_FALSE(source.IsContainer());
  EXPECT_FALSE(source.IsClientNetwork());
  EXPECT_FALSE(source.IsServerNetwork());
  EXPECT_FALSE(source.IsTransportNetwork());
}

// An int32 needs offset + 4 <= size: size 8 takes offset 4 but not 5. The offset UINT64_MAX - 1
// guards against wraparound, as adding 4 gives 2, which would seem to fit in 8.
TEST(DataTypeStream, BytesFormMustFitWithoutGrowing) {
  struct Case {
    size_t size;
    uint64_t offset;
    int result;
  } cases[] = {
      {8, 4, CYM_OK},
      {8, 0, CYM_OK},
      {4, 0, CYM_OK},
      {8, 5, CYM_ERROR_FAILURE},
      {8, 8, CYM_ERROR_FAILURE},
      {8, 9, CYM_ERROR_FAILURE},
      {0, 0, CYM_ERROR_FAILURE},
      {3, 0, CYM_ERROR_FAILURE},
      {8, UINT64_MAX - 1, CYM_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    CTestBytes bytes(nullptr, c.size);
    CTestInt32 value(nullptr);
    // Four different bytes, so the expected 1, 2, 3, 4 also proves that the highest byte comes
    // first.
    value.m_data = 0x01020304;
    EXPECT_EQ(c.result, value.StreamToBytes(&bytes, c.offset)) << c.size << "@" << c.offset;
    EXPECT_EQ(c.size, bytes.m_buf.size());
    if (c.result == CYM_OK) {
      EXPECT_EQ(std::vector<char>({1, 2, 3, 4}),
                std::vector<char>(bytes.m_buf.begin() + c.offset, bytes.m_buf.begin() + c.offset + 4));
    } else {
      EXPECT_EQ(std::vector<char>(c.size, 0), bytes.m_buf);  // nothing written
    }
    CTestInt32 back(nullptr);
    // A marker no successful case produces: if it is still there, the failed read left the value
    // alone.
    back.m_data = -1;
    EXPECT_EQ(c.result, back.StreamFromBytes(&bytes, c.offset));
    EXPECT_EQ(c.result == CYM_OK ? 0x01020304 : -1, back.m_data);
  }

  // Only a bytes value takes a bytes form.
  CTestInt32 value(nullptr);
  CTestInt32 notBytes(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, value.StreamToBytes(&notBytes, 0));
  EXPECT_EQ(CYM_ERROR_FAILURE, value.StreamToBytes(nullptr, 0));
}

TEST(DataTypeStream, NetworkFormIsBigEndianAndStatusIsTheStreams) {
  // Room for one and a half values: the first int32 takes 4 of the 6 bytes and the second finds
  // only 2.
  CYMMessageBlock block(6);
  CYMByteStreamNetwork out(block);
  CTestInt32 a(nullptr), b(nullptr);
  a.m_data = -2;
  b.m_data = 7;
  EXPECT_EQ(CYM_OK, a.StreamToNetwork(out));
  EXPECT_EQ(CYM_OK, out.GetWriteResult());
  // The second value does not fit: its operation still answers CYM_OK, the
  // stream holds the failure.
  EXPECT_EQ(CYM_OK, b.StreamToNetwork(out));
  EXPECT_NE(CYM_OK, out.GetWriteResult());
  // -2 in two's complement is ff ff ff fe. Only four bytes come out, so the value that did not fit
  // left no partial bytes behind.
  EXPECT_EQ(std::string("\xff\xff\xff\xfe", 4), block.FlattenChained());

  CYMByteStreamNetwork in(block);
  CTestInt32 c(nullptr), d(nullptr);
  EXPECT_EQ(CYM_OK, c.StreamFromNetwork(in));
  EXPECT_EQ(-2, c.m_data);
  EXPECT_EQ(CYM_OK, in.GetReadResult());
  EXPECT_EQ(CYM_OK, d.StreamFromNetwork(in));
  // The block held just the first value, so the second read runs out of data, and again only the
  // stream reports it.
  EXPECT_NE(CYM_OK, in.GetReadResult());
}
