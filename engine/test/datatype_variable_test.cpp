/*
 * Checks the script variable, a value that holds one of several kinds: void, string, long, double,
 * boolean, parameters or an object. The current kind decides how the content is converted,
 * compared and serialised, so most cases first set a kind through Assign or ChangeToType and then
 * read the result in another form. The variable's own parameter set is stored apart from the kind
 * and outlasts a change of it. A held object is counted by reference, whereas parameters and other
 * variables are copied. The fixture's engine creates the values, and its count of returns shows
 * when an object was let go.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "datatype_kinds.h"

using namespace markvm_test;

namespace {

typedef CDataTypeVariable V;

class VariableTest : public ::testing::Test {
 protected:
  CKindsEngine engine;

  V* Var() { return engine.Make<V>(OBJ_VARIABLE); }
  // Assign is overloaded and the argument's C++ type picks the kind. The long parameter spares
  // callers from passing an int literal, which fits the long, double and boolean overloads equally
  // well.
  V* Long(long n) {
    V* v = Var();
    v->Assign(n);
    return v;
  }
  V* Text(const char* text) {
    V* v = Var();
    v->Assign(text);
    return v;
  }
};

// A context that evaluates a decimal text into a variable as a long.
class CLongContext : public IXmlContext {
 public:
  int Evaluate(const CYMString& expression, CValueObject* target) override {
    // A null target or one of another type ends up as a null pointer here and is refused.
    auto* variable = dynamic_cast<V*>(target);
    if (!variable) return CYM_ERROR_FAILURE;
    // The result is a long whatever the caller declared, which lets the Init test see the later
    // conversion.
    variable->Assign(static_cast<long>(StrTo64(expression)));
    return CYM_OK;
  }
};

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

}  // namespace

TEST_F(VariableTest, KindNamesMatchByPrefixIgnoringCase) {
  // Only the shorter of the two lengths is compared, so "b" finds boolean and "longer" finds long.
  // Text that fits no name, or is empty, gives void.
  struct Case {
    const char* text;
    V::VType type;
  } cases[] = {{"STR", V::VT_STRING}, {"", V::VT_VOID},     {"xyz", V::VT_VOID},    {"b", V::VT_BOOLEAN},
               {"d", V::VT_DOUBLE},   {"longer", V::VT_LONG}, {"Params", V::VT_PARAMS}, {"obj", V::VT_OBJECT},
               {"void", V::VT_VOID}};
  for (const Case& c : cases) {
    // Starting as a long shows that a void result was really set and not just left over.
    V* v = Long(1);
    v->set_type(c.text);
    EXPECT_EQ(c.type, v->getvtype()) << c.text;
  }
  // The second argument limits the comparison to one character, so the 's' alone decides.
  EXPECT_EQ(V::VT_STRING, V::getTypeFromName("sXXX", 1));
  EXPECT_EQ("boolean", V::getTypeName(3));
  EXPECT_EQ("", V::getTypeName(7));
}

TEST_F(VariableTest, ChangeToTypeConvertsTheContent) {
  struct Case {
    // A function rather than a ready variable, so that each row gets a fresh one when its turn
    // comes. In the rows, void reads as -1, text without a number as 0, and doubles are cut
    // towards zero (-2.7 becomes -2) and printed with six decimals.
    std::function<V*()> make;
    int to;
    const char* text;
  } cases[] = {
      {[&] { return Long(5); }, V::VT_STRING, "5"},
      {[&] { return Text("3.9"); }, V::VT_LONG, "3"},
      {[&] { return Text("abc"); }, V::VT_DOUBLE, "0.000000"},
      {[&] { return Var(); }, V::VT_LONG, "-1"},
      {[&] { return Var(); }, V::VT_DOUBLE, "-1.000000"},
      {[&] { V* v = Var(); v->Assign(2.5); return v; }, V::VT_STRING, "2.500000"},
      {[&] { V* v = Var(); v->Assign(-2.7); return v; }, V::VT_LONG, "-2"},
      {[&] { V* v = Var(); v->Assign(true); return v; }, V::VT_LONG, "1"},
      {[&] { return Text("True"); }, V::VT_BOOLEAN, "true"},
      {[&] { return Long(0); }, V::VT_BOOLEAN, "false"},
      {[&] { return Long(9); }, V::VT_VOID, ""},
  };
  for (const Case& c : cases) {
    V* v = c.make();
    v->ChangeToType(c.to);
    EXPECT_EQ(c.to, v->getvtype());
    EXPECT_EQ(c.text, v->toString());
  }
}

TEST_F(VariableTest, TruthAndTextConversions) {
  // "true" is compared over the shorter length without regard to case, so "tr" and "truex" pass.
  // The "y" has to stand alone: "yes" is false, and so is "1".
  const char* yes[] = {"y", "Y", "t", "True", "TRUE", "truex", "tr"};
  const char* no[] = {"yes", "1", "", "false", "x"};
  for (const char* t : yes) EXPECT_TRUE(Text(t)->toBoolean()) << t;
  for (const char* t : no) EXPECT_FALSE(Text(t)->toBoolean()) << t;
  // This is 2 to the power of 32, which would come out as 0 if the number passed through 32 bits.
  EXPECT_EQ("4294967296", Long(4294967296L)->toString());
  EXPECT_EQ("-7", Long(-7)->toString());
  // Leading blanks are skipped and reading stops at the first character that is no digit.
  EXPECT_EQ(42, Text(" 42abc")->toLong());
  EXPECT_EQ(0, Text("")->toLong());
  EXPECT_DOUBLE_EQ(2.5, Text("2.5x")->toDouble());
  EXPECT_EQ("", Long(5)->ToJson());
  EXPECT_EQ(-1, Var()->toLong());
  EXPECT_FALSE(Var()->toBoolean());
  // C++ leaves the cast of a double outside the range of long undefined, so such values need their
  // own handling: not-a-number becomes 0 and huge values stop at the nearest limit.
  struct Edge {
    double value;
    long expected;
  } edges[] = {{std::nan(""), 0},
               {1e300, std::numeric_limits<long>::max()},
               {-1e300, std::numeric_limits<long>::min()},
               {-0.9, 0}};
  for (const Edge& e : edges) {
    V* v = Var();
    v->Assign(e.value);
    EXPECT_EQ(e.expected, v->toLong()) << e.value;
  }
}

TEST_F(VariableTest, EqualityAndAssignDataByKind) {
  auto* i32 = engine.Make<CDataTypeInt32>(OBJ_INT32);
  i32->set_data(5);
  EXPECT_TRUE(Long(5)->IsEqual(i32));
  EXPECT_FALSE(Long(6)->IsEqual(i32));
  EXPECT_FALSE(Text("a")->IsEqual(Text("a")));  // another variable never
  auto* text = engine.Make<CDataTypeString>(OBJ_STRING);
  text->set_data("a");
  EXPECT_TRUE(Text("a")->IsEqual(text));
  // Read as a number the text would be 0 as well; the comparison does not convert between the
  // kinds.
  EXPECT_FALSE(Long(0)->IsEqual(text));

  V* v = Long(3);
  // The three refused sources must leave kind and content alone, which the check for 3 below
  // confirms.
  EXPECT_EQ(CYM_ERROR_FAILURE, v->AssignData(engine.Make<CDataTypeNull>(OBJ_NULL)));
  EXPECT_EQ(CYM_ERROR_FAILURE, v->AssignData(engine.Make<CDataTypeObject>(OBJ_OBJECT)));
  EXPECT_EQ(CYM_ERROR_FAILURE, v->AssignData(nullptr));
  EXPECT_EQ(3, v->toLong());

  auto* i8 = engine.Make<CDataTypeInt8>(OBJ_INT8);
  // Negative on purpose: widening must keep the sign and give -1, not 255.
  i8->set_data(static_cast<signed char>(-1));
  EXPECT_EQ(CYM_OK, v->AssignData(i8));
  EXPECT_EQ(V::VT_LONG, v->getvtype());
  EXPECT_EQ(-1, v->toLong());
  EXPECT_EQ(CYM_OK, v->AssignData(text));
  EXPECT_EQ(V::VT_STRING, v->getvtype());
  auto* number = engine.Make<CDataTypeDouble>(OBJ_DOUBLE);
  number->set_data(0.5);
  EXPECT_EQ(CYM_OK, v->AssignData(number));
  EXPECT_EQ(V::VT_DOUBLE, v->getvtype());

  auto* params = engine.Make<CDataTypeParams>(OBJ_PARAMS);
  params->setValue("k", CYMString("v"));
  EXPECT_EQ(CYM_OK, v->AssignData(params));
  EXPECT_EQ(V::VT_PARAMS, v->getvtype());
  EXPECT_EQ(1u, v->getParamCount());
  EXPECT_EQ("k", v->getParamName(0));
  // Different addresses for the entry show that later changes to the source do not reach the
  // variable.
  EXPECT_NE(params->getvalue("k"), v->getParam("k"));  // a copy

  V* copy = Var();
  EXPECT_EQ(CYM_OK, copy->AssignData(v));
  EXPECT_EQ(V::VT_PARAMS, copy->getvtype());
  EXPECT_EQ("v", copy->getParams()->getValue("k"));
}

TEST_F(VariableTest, SerialisedFormsByKind) {
  V* truth = Var();
  truth->Assign(true);
  V* one = Var();
  one->Assign(1.0);
  // Numbers go out with the high byte first: a long takes eight bytes, so -2 is seven times FF and
  // then FE, and a double uses its IEEE 754 bits. A string has a two-byte length in front and a
  // boolean is one byte. No kind is written.
  struct Case {
    V* value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {Long(1), Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {Long(-2), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {one, Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {Text("ab"), Bytes({0, 2, 'a', 'b'})},
      {truth, Bytes({1})},
  };
  for (const Case& c : cases) {
    // The announced length must equal the bytes written, for "ab" 2 + 2 = 4.
    EXPECT_EQ(c.bytes.size(), c.value->GetStreamLength());
    CYMMessageBlock block(64);
    CYMByteStreamNetwork out(block);
    EXPECT_EQ(CYM_OK, c.value->StreamToNetwork(out));
    std::string flat = block.FlattenChained();
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(flat.begin(), flat.end()));

    // The reader holds the writer's kind already.
    V* back = Var();
    // As the bytes do not name their kind, the reader must be switched first; its current kind
    // selects the format to read.
    back->ChangeToType(c.value->getvtype());
    ReadStream in(c.bytes);
    EXPECT_EQ(CYM_OK, back->StreamFromNetwork(in.stream));
    EXPECT_EQ(c.value->toString(), back->toString());
    CTestBytes bytes(&engine, 16);
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, c.value->StreamToBytes(&bytes, 0));
  }

  CYMMessageBlock block(64);
  CYMByteStreamNetwork out(block);
  // Void and parameters have no network form and report a stream error.
  EXPECT_EQ(CYM_ERROR_STREAM, Var()->StreamToNetwork(out));
  V* params = Var();
  params->ChangeToType(V::VT_PARAMS);
  EXPECT_EQ(CYM_ERROR_STREAM, params->StreamToNetwork(out));
  EXPECT_EQ(CYM_ERROR_STREAM, params->StreamFromNetwork(out));
  EXPECT_EQ(0u, params->GetStreamLength());

  // A truncated read fails through the stream.
  V* back = Long(0);
  // Two bytes, where a long needs eight.
  ReadStream shortRead(Bytes({0, 1}));
  EXPECT_EQ(CYM_ERROR_FAILURE, back->StreamFromNetwork(shortRead.stream));
  EXPECT_EQ(0, back->toLong());
}

TEST_F(VariableTest, TextsBeyondTheLengthLimitAreRefused) {
  // 32767 characters are one too many. The block has room for 40000 bytes, so the refusal comes
  // from the length limit and not from a lack of space.
  V* big = Text(std::string(32767, 'x').c_str());
  CYMMessageBlock block(40000);
  CYMByteStreamNetwork out(block);
  EXPECT_EQ(CYM_ERROR_FAILURE, big->StreamToNetwork(out));
  EXPECT_EQ(CYM_ERROR_STREAM, out.GetWriteResult());
  // Not even the length prefix may be written when the text is refused.
  EXPECT_EQ(0u, block.GetChainedLength());

  V* fits = Text(std::string(32766, 'x').c_str());
  CYMMessageBlock room(40000);
  CYMByteStreamNetwork ok(room);
  EXPECT_EQ(CYM_OK, fits->StreamToNetwork(ok));
  // The longest accepted text, 32766 characters plus the two-byte length.
  EXPECT_EQ(32768u, room.GetChainedLength());

  V* reader = Text("keep");
  ReadStream in(Bytes({0x7F, 0xFF, 'a'}));  // length 32767
  EXPECT_EQ(CYM_ERROR_FAILURE, reader->StreamFromNetwork(in.stream));
  EXPECT_EQ(CYM_ERROR_STREAM, in.stream.GetReadResult());
  // A failed read must not disturb the text held before.
  EXPECT_EQ("keep", reader->toString());
}

TEST_F(VariableTest, ParameterViewsAndAssignments) {
  V* seven = Long(7);
  // Any kind can be viewed as parameters: a plain value appears as one entry named "value". This
  // does not change the kind, so getParams still gives null and the count stays 0.
  IParams* view = seven->toParams();
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(1u, view->getCount());
  EXPECT_EQ("7", view->getValue("value"));
  EXPECT_EQ(V::VT_LONG, seven->getvtype());
  EXPECT_EQ(nullptr, seven->getParams());
  EXPECT_EQ(0u, seven->getParamCount());
  // Deleting from a variable that holds no parameters succeeds and does nothing.
  EXPECT_EQ(CYM_OK, seven->deleteParam("value"));
  EXPECT_EQ(V::VT_LONG, seven->getvtype());

  V* v = Text("x");
  // Naming a parameter turns the text variable into a parameter set; the following calls add to
  // that set.
  v->Assign("a", "1");
  EXPECT_EQ(V::VT_PARAMS, v->getvtype());
  v->Assign("b", "2");
  EXPECT_EQ(2u, v->getParamCount());
  v->Assign2("c", engine.Make<CDataTypeString>(OBJ_STRING));
  EXPECT_EQ(3u, v->getParamCount());
  EXPECT_EQ(CYM_OK, v->deleteParam("a"));
  EXPECT_EQ(2u, v->getParamCount());
  // The own set keeps its entries while the kind changes and comes back.
  v->ChangeToType(V::VT_LONG);
  v->ChangeToType(V::VT_PARAMS);
  EXPECT_EQ(2u, v->getParamCount());
  v->ClearData();
  EXPECT_EQ(V::VT_VOID, v->getvtype());
  // ClearData only resets the kind, so both entries are still stored. Clear empties the set as
  // well.
  EXPECT_EQ(2u, v->GetOwnParams().getCount());
  v->Clear();
  EXPECT_EQ(0u, v->GetOwnParams().getCount());

  CDataTypeParams* source = engine.Make<CDataTypeParams>(OBJ_PARAMS);
  source->setValue("z", CYMString("9"));
  V* fromParams = Long(1);
  // The cast selects the overload that takes a parameter set.
  fromParams->Assign(static_cast<IParams*>(source));
  EXPECT_EQ("9", fromParams->getParams()->getValue("z"));
}

TEST_F(VariableTest, AHeldObjectKeepsAReference) {
  auto* text = engine.Make<CDataTypeString>(OBJ_STRING);
  V* v = Var();
  v->AssignOject(text);
  EXPECT_EQ(V::VT_OBJECT, v->getvtype());
  EXPECT_EQ(text, v->toObject());
  EXPECT_EQ(1u, text->GetReference());

  V* copy = Var();
  // Copying the variable shares the object instead of cloning it, so each copy adds one reference;
  // with the clone below there are 3.
  copy->Assign(*v);
  EXPECT_EQ(text, copy->toObject());
  EXPECT_EQ(2u, text->GetReference());
  auto* clone = dynamic_cast<V*>(v->CloneValueObject());
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(OBJ_VARIABLE, clone->GetObjType());
  EXPECT_EQ(3u, text->GetReference());
  clone->DestroyGC();
  // The destroyed clone and this new value each give up one reference, leaving the 1 held by v.
  // The suffix selects the long overload.
  copy->Assign(1L);
  EXPECT_EQ(1u, text->GetReference());
  EXPECT_EQ(0, copy->AddObjectReference());  // not an object any more

  // The last holder lets go: the object goes back to its engine.
  const int returns = engine.Returns();
  v->AssignVoid();
  // Compared with the earlier count, because other values may have gone back to the engine before.
  EXPECT_EQ(returns + 1, engine.Returns());

  // A variable handed over is copied, not held.
  V* source = Text("s");
  V* target = Var();
  target->AssignOject(source);
  EXPECT_EQ(V::VT_STRING, target->getvtype());
  EXPECT_EQ(0u, source->GetReference());
  // No object is held, so source may go away without affecting target.
  EXPECT_EQ(nullptr, target->GetObjectForRef());
}

TEST_F(VariableTest, AThreadSafeObjectIsCountedThroughItsOwnBase) {
  // An engine object shared with other threads: a data type with a
  // thread-safe count of its own.
  class CShared : public CDataTypeBase, public CYMReferenceControlT<CYMMutexThread> {
   public:
    // Both bases bring a reference count. The overrides below send every call to the thread-safe
    // one, so that the other cannot drift apart from it.
    CShared() : CDataTypeBase(nullptr, OBJ_FIRST_SERVICE, "shared") {}
    DWORD AddReference() override { return CYMReferenceControlT<CYMMutexThread>::AddReference(); }
    DWORD ReleaseReference() override { return CYMReferenceControlT<CYMMutexThread>::ReleaseReference(); }
    // The object is a local variable, so a count of zero must not free it.
    void OnReferenceDestory() override {}
  } shared;
  V* v = Var();
  v->AssignOject(&shared);
  EXPECT_NE(nullptr, v->GetObjectForRef());
  // Qualified, since GetReference exists in both bases.
  EXPECT_EQ(1u, shared.CYMReferenceControlT<CYMMutexThread>::GetReference());
  // One reference from the assignment and one added here.
  EXPECT_EQ(2, v->AddObjectReference());
  EXPECT_EQ(1, v->DecReference());
  // Must happen before shared leaves its scope: v belongs to the engine, lives longer and would
  // keep a pointer to a dead object.
  v->Clear();
  EXPECT_EQ(0u, shared.CYMReferenceControlT<CYMMutexThread>::GetReference());
}

TEST_F(VariableTest, InitEvaluatesThenTakesTheDeclaredKind) {
  CLongContext context;
  V* typed = Var();
  // The context stores 5 as a long, and the declared kind then converts it to the text "5".
  EXPECT_EQ(CYM_OK, typed->Init(&context, "x", "5", "", "string", ""));
  EXPECT_EQ(V::VT_STRING, typed->getvtype());
  EXPECT_EQ("5", typed->toString());
  V* untyped = Var();
  EXPECT_EQ(CYM_OK, untyped->Init(&context, "y", "6", "", "", ""));
  // Without a declared kind the variable keeps the one the evaluation gave it.
  EXPECT_EQ(V::VT_LONG, untyped->getvtype());
  // An empty name is refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, Var()->Init(&context, "", "1", "", "", ""));

  std::ostringstream dump;
  typed->Dump(1, dump);
  EXPECT_EQ("  Begin Dump CDataTypeVariable:  (name = x  value = string  type = )\n\n", dump.str());
}
