/*
 * Exercises the object manager of an engine that is created but not started: making values by kind
 * or by name, numbering them, finding them by id and handing them back. Every test gets a fresh
 * engine from the fixture and works on the test's own thread. Values made in a test are given back
 * with DestroyGC or a last release, and the id is then looked up to see that the table dropped it.
 * Refusals are judged by the trace lines they leave.
 */
#include <algorithm>

#include "runtime_test_support.h"

using namespace runtime_test;

namespace {

// The manager is used on the thread that owns an unstarted engine.
class ValueManagerTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    engine = Manager()->CreateMarkVm(holder) == CYM_OK ? AsEngine(holder) : nullptr;
    ASSERT_NE(nullptr, engine);
    objects = engine->GetObjectManager();
  }
  // The capture's lambda holds this fixture's address, so it has to be removed before the fixture
  // goes, also when a test stopped early.
  void TearDown() override {
    IYMTraceManager::Instance()->SetCapture(nullptr);
    RuntimeTest::TearDown();
  }
  void CaptureTraces() {
    IYMTraceManager::Instance()->SetLevel(9);
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) { traces.push_back(line); });
  }

  // Holds the reference to the engine; the two raw pointers below are borrowed from it.
  CYMAutoPtr<IMarkVm> holder;
  CMarkVm* engine = nullptr;
  CValueObjectManager* objects = nullptr;
  std::vector<std::string> traces;
};

int g_testKindsMade = 0;
CValueObject* MakeTestKind(CMarkVm* e) {
  ++g_testKindsMade;
  return new CValueObject(e, OBJ_POINTER, "pointer");
}

}  // namespace

TEST_F(ValueManagerTest, OnlyKindsWithAClassAreMade) {
  // The kind is an int so that values outside the enum, -1 and 1000, can be listed and are refused
  // like a kind without a class.
  struct Case {
    int type;
    bool made;
  } cases[] = {{OBJ_EVENT, true}, {OBJ_SESSION, true}, {OBJ_ERRORTYPE, false}, {OBJ_VARIABLE, true},
               {OBJ_LONGMAP, false}, {OBJ_STRINGMAP, false}, {OBJ_NULL, true},    {OBJ_FIRST_SERVICE, false},
               {OBJ_DLL, true},     {OBJ_MAX, false},     {-1, false},           {1000, false}};
  for (const Case& c : cases) {
    CValueObject* value = engine->CreateDataType(static_cast<OBJType>(c.type));
    EXPECT_EQ(c.made, value != nullptr) << c.type;
    if (!value) continue;
    EXPECT_EQ(c.type, value->GetObjType());
    EXPECT_EQ(engine, value->GetEngine());
    value->DestroyGC();
  }
  // A kind built elsewhere registers its operation.
  objects->SetCreateOperation(OBJ_POINTER, &MakeTestKind);
  CValueObject* value = engine->CreateDataTypeByName("pointer");
  ASSERT_NE(nullptr, value);
  EXPECT_EQ(1, g_testKindsMade);
  value->DestroyGC();
}

TEST_F(ValueManagerTest, ObjectsGetConsecutiveIdsAndLeaveTheLiveTableOnce) {
  CValueObject* a = engine->CreateDataType(OBJ_EVENT);
  CValueObject* b = engine->CreateDataType(OBJ_SESSION);
  ASSERT_TRUE(a && b);
  // Holds because nothing else is made on this engine between the two calls.
  EXPECT_EQ(a->GetObjectId() + 1, b->GetObjectId());
  EXPECT_EQ(a, engine->GetClassObject(a->GetObjectId()));
  EXPECT_TRUE(CValueObject::IsLiveObject(engine, b, b->GetObjectId()));
  // Read first, because the object must not be touched after DestroyGC.
  uint64_t aId = a->GetObjectId();
  a->DestroyGC();
  EXPECT_EQ(nullptr, engine->GetClassObject(aId));
  EXPECT_EQ(b, engine->GetClassObject(b->GetObjectId()));
  // A value that is not registered is left alone (not deleted twice, not
  // taken for another).
  CXmlEvent stranger(engine);
  engine->DestroyDataType(&stranger);
  engine->DestroyDataType(nullptr);
  EXPECT_TRUE(stranger.IsValidObject());
  // The last release hands a value back like DestroyGC.
  b->AddReference();
  uint64_t bId = b->GetObjectId();
  b->ReleaseReference();
  EXPECT_EQ(nullptr, engine->GetClassObject(bId));
}

TEST_F(ValueManagerTest, CreateByNameRefusesNamesOfNoKind) {
  CaptureTraces();
  EXPECT_EQ(nullptr, engine->CreateDataTypeByName(""));
  EXPECT_EQ(nullptr, engine->CreateDataTypeByName("errortype"));
  EXPECT_EQ(nullptr, engine->CreateDataTypeByName("max"));
  // The names so far are refused silently; the two below leave one trace line each.
  EXPECT_TRUE(traces.empty());
  EXPECT_EQ(nullptr, engine->CreateDataTypeByName("nosuchkind"));
  EXPECT_EQ(nullptr, engine->CreateDataTypeByName("longmap"));  // registered, but no class
  ASSERT_EQ(2u, traces.size());
  EXPECT_NE(std::string::npos, traces[0].find("no type nosuchkind"));
  EXPECT_NE(std::string::npos, traces[1].find("no type longmap"));
  CValueObject* event = engine->CreateDataTypeByName("event");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(OBJ_EVENT, event->GetObjType());
  event->DestroyGC();
}

TEST_F(ValueManagerTest, TheReportHasOneZeroLinePerKind) {
  CYMString report = objects->PrintInfo();
  std::vector<CYMString> lines;
  SplitStringToVector(report, "\n", lines);
  ASSERT_EQ(84u, lines.size());  // 83 lines and the empty rest
  EXPECT_EQ("", lines[83]);
  char expected[160];
  snprintf(expected, sizeof(expected), "%-25s   freecount:%-10d   alloccount:%-10d  objsize=0, all:0", "errortype",
           0, 0);
  EXPECT_EQ(expected, lines[0]);
  EXPECT_EQ(0u, lines[52].find("null "));
  // The blanks are the 25 of an empty padded name plus the 3 that the format puts before
  // freecount.
  EXPECT_EQ(0u, lines[53].find(std::string(28, ' ') + "freecount:0 "));  // no name past 52
  for (size_t i = 0; i < 83; ++i) EXPECT_NE(std::string::npos, lines[i].find("objsize=0, all:0")) << i;
}
