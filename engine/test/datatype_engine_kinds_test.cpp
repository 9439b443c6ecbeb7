// The data kinds as a real engine makes them.
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/TimerObject.h"
#include "runtime/ValueObjectManager.h"
#include "runtime_test_support.h"

using namespace runtime_test;

namespace {

class EngineKindsTest : public RuntimeTest {};

}  // namespace

// Each row goes through the engine's own creation by type number and is given back before the next
// row is made. The table pairs the number with the name the value must report, so a change to
// either side shows up here.
TEST_F(EngineKindsTest, TheManagerMakesEveryDataKindWithItsTypeName) {
  CYMAutoPtr<IMarkVm> holder = NewEngine();
  CMarkVm* engine = AsEngine(holder);
  struct Case {
    OBJType type;
    const char* typeName;
  } cases[] = {{OBJ_VARIABLE, "variable"}, {OBJ_INT8, "int8"},       {OBJ_INT16, "int16"},
               {OBJ_INT32, "int32"},       {OBJ_INT64, "int64"},      {OBJ_UINT8, "uint8"},
               {OBJ_UINT16, "uint16"},     {OBJ_UINT32, "uint32"},    {OBJ_UINT64, "uint64"},
               {OBJ_LONG, "long"},         {OBJ_STRING, "string"},    {OBJ_OBJECT, "object"},
               {OBJ_DOUBLE, "double"},     {OBJ_BOOLEAN, "boolean"},  {OBJ_PARAMS, "params"},
               {OBJ_POINTER, "pointer"},   {OBJ_TIMEROBJ, "timerobject"}, {OBJ_NULL, "null"}};
  for (const Case& c : cases) {
    CValueObject* value = engine->CreateDataType(c.type);
    ASSERT_NE(nullptr, value) << c.type;
    EXPECT_EQ(c.type, value->GetObjType());
    EXPECT_EQ(c.typeName, value->GetTypeName());
    EXPECT_EQ(engine, value->GetEngine());
    // A value made by the engine can be found again under its object id, and the lookup must
    // return this very object.
    EXPECT_EQ(value, engine->GetClassObject(value->GetObjectId()));
    value->DestroyGC();
  }

  // The size of a declaration is evaluated into a real variable, which goes
  // back afterwards.
  class CSizeContext : public IXmlContext {
   public:
    // Stands in for the expression evaluator. It succeeds only for the text "4*4" and a target
    // that really is a variable, so Init fails if it hands over another expression or another kind
    // of object.
    int Evaluate(const CYMString& expression, CValueObject* target) override {
      auto* variable = dynamic_cast<CDataTypeVariable*>(target);
      if (!variable || expression != "4*4") return CYM_ERROR_FAILURE;
      // The long result 16 is what the declaration must later report as the text "16".
      variable->Assign(16L);
      return CYM_OK;
    }
  } context;
  const OBJType sized[] = {OBJ_INT32, OBJ_STRING, OBJ_DOUBLE, OBJ_PARAMS, OBJ_POINTER, OBJ_VARIABLE};
  for (OBJType type : sized) {
    auto* value = dynamic_cast<CDataTypeBase*>(engine->CreateDataType(type));
    ASSERT_NE(nullptr, value);
    // This check relies on ids being handed out one after another: if the value got id 41, a
    // temporary made inside Init would get 42. The id is computed before Init, because the
    // temporary is gone afterwards.
    const uint64_t next = value->GetObjectId() + 1;
    EXPECT_EQ(CYM_OK, value->Init(&context, "v", "", "", "", "4*4")) << type;
    EXPECT_EQ("16", value->get_size()) << type;
    EXPECT_EQ(nullptr, engine->GetClassObject(next)) << type;  // the temporary went back
    value->DestroyGC();
  }

  // A deep copy through the engine.
  auto* params = dynamic_cast<CDataTypeParams*>(engine->CreateDataTypeByName("params"));
  ASSERT_NE(nullptr, params);
  params->setValue("a", CYMString("1"));
  auto* copy = dynamic_cast<CDataTypeParams*>(params->CloneValueObject());
  ASSERT_NE(nullptr, copy);
  EXPECT_TRUE(copy->IsEqual(params));
  // The two values are compared as objects, not by content. Equal maps with different inner
  // objects mean that the clone copied its entries instead of sharing them.
  EXPECT_NE(params->getvalue("a"), copy->getvalue("a"));
  copy->DestroyGC();
  params->DestroyGC();
}

TEST_F(EngineKindsTest, ATimerRaisesItsEventInTheBundle) {
  CYMAutoPtr<IMarkVm> holder = StartedEngine();
  CMarkVm* engine = AsEngine(holder);
  // Declared outside the lambdas because one call creates the timer and a later one stops it.
  CTimerObject* timer = nullptr;
  OnEngine(engine, [&] {
    timer = dynamic_cast<CTimerObject*>(engine->CreateDataType(OBJ_TIMEROBJ));
    ASSERT_NE(nullptr, timer);
    timer->ConsturctTimerObject("tick", engine->GetMainBundleId(), 5);
    EXPECT_EQ(CYM_OK, timer->StartTimer());
  });
  // Three events must be logged before going on, since the checks below index ticks 0 to 2 and
  // would read past the end of a shorter list.
  ASSERT_TRUE(EventLog().WaitFor(engine, "tick", 3));
  OnEngine(engine, [&] {
    // The timer is stopped before it is given back, both on the engine.
    timer->StopTimer();
    timer->DestroyGC();
  });
  std::vector<CEventRecord> ticks = EventLog().Of(engine, "tick");
  EXPECT_EQ("0", ticks[0].params.GetParam("count"));
  EXPECT_EQ("2", ticks[2].params.GetParam("count"));
  // Each of these events carries the time of the one before it: the current time of tick 1 returns
  // as the last time of tick 2. The count starts at 0, so the third tick says 2.
  EXPECT_EQ(ticks[1].params.GetParam("currenttime"), ticks[2].params.GetParam("lasttime"));
  EXPECT_EQ("5", ticks[2].params.GetParam("timeoutvalue"));
  EXPECT_EQ(engine->GetMainBundleId(), ticks[0].session);
}
