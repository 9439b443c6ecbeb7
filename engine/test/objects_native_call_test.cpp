// Native calls: a symbol of a library opened by path, called with script
// values through the foreign-function caller.
#include <dlfcn.h>

#include <climits>

#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlFunctionDLL.h"
#include "objects/NetworkDataType.h"
#include "vm_test_support.h"

namespace native_call_test {

using namespace markvm;

// Shared ground for the calls: a context with named variables, plus makers for values and
// parameters. Values are created and used on the engine thread, so each test body runs inside
// OnEngine.
class NativeCallTest : public vm_test::EmptyPageEngineTest {
 protected:
  void SetUp() override { Start(nullptr); }
  // A context of the main session with "lib" holding the test library and
  // an int32 "sum" (engine thread).
  CXmlContext* NewContext() {
    auto* context = dynamic_cast<CXmlContext*>(Engine()->CreateDataType(OBJ_CONTEXT));
    context->ConstructCXmlContext(Engine(), Engine()->GetContainer().LookupSession(0), nullptr, nullptr);
    // The library is opened before it is wrapped: the object value only carries it, and ExecuteXML
    // later finds it under the name "lib".
    auto* library = MakeServiceObject<CDyLibraryObject>(Engine(), CYMString(MARKVM_NATIVEADD_PATH));
    EXPECT_EQ(CYM_OK, library->Open());
    auto* holder = dynamic_cast<CDataTypeObject*>(Engine()->CreateDataType(OBJ_OBJECT));
    holder->set_data(library);
    context->MakeDataType("lib", holder);
    m_sum = dynamic_cast<CDataTypeInt32*>(Engine()->CreateDataType(OBJ_INT32));
    // A marker that none of the sums here produces, so a -1 read later means that no result was
    // stored.
    m_sum->set_data(-1);
    context->MakeDataType("sum", m_sum);
    return context;
  }
  // Makes a new value each time. A successful call takes its by-value arguments, so one value must
  // not serve two of them.
  CDataTypeBase* Int(int value) {
    auto* number = dynamic_cast<CDataTypeInt32*>(Engine()->CreateDataType(OBJ_INT32));
    number->set_data(value);
    return number;
  }
  // m_parameters owns the parameter and the list gets a plain pointer. The pointer stays good
  // while the vector grows, since only the unique_ptrs move.
  CParameter* Argument(CDataTypeBase* value) {
    m_parameters.emplace_back(new CParameter);
    m_parameters.back()->SetInValue(value);
    return m_parameters.back().get();
  }

  // Set by NewContext and also registered there as "sum"; the tests read it only before they
  // destroy the context.
  CDataTypeInt32* m_sum = nullptr;
  std::vector<std::unique_ptr<CParameter>> m_parameters;
};

TEST_F(NativeCallTest, AddOfTwoIntegersStoresFiveAndTakesTheArguments) {
  OnEngine([&] {
    CXmlContext* context = NewContext();
    CParameterList list;
    list.PushBack(Argument(Int(2)));
    list.PushBack(Argument(Int(3)));
    CXmlFunctionDLL call;
    // The names are looked up in the context: the library's variable, the symbol in it, then the
    // variable that receives the result.
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "add", "sum", list));
    EXPECT_EQ(5, m_sum->get_dataint32());
    // The call has taken both values and emptied the parameters, so the test has nothing of its
    // own to destroy.
    for (auto& parameter : m_parameters) EXPECT_EQ(nullptr, parameter->GetInValue());
    context->DestroyGC();
  });
}

TEST_F(NativeCallTest, FailuresCallNothing) {
  OnEngine([&] {
    CXmlContext* context = NewContext();
    auto* text = dynamic_cast<CDataTypeString*>(Engine()->CreateDataType(OBJ_STRING));
    struct SCase {
      const char* object;
      const char* symbol;
      bool textArgument;
    };
    const SCase cases[] = {
        {"lib", "nosuchsymbol", false},
        {"nolib", "add", false},
        {"sum", "add", false},  // not an object value
        {"lib", "add", true},   // a string cannot be passed
    };
    for (const SCase& c : cases) {
      SCOPED_TRACE(std::string(c.object) + " " + c.symbol);
      CParameterList list;
      list.PushBack(Argument(Int(2)));
      list.PushBack(Argument(c.textArgument ? static_cast<CDataTypeBase*>(text) : Int(3)));
      CXmlFunctionDLL call;
      EXPECT_EQ(CYM_ERROR_FAILURE, call.ExecuteXML(context, c.object, c.symbol, "sum", list));
      // The context is shared by all cases, so the marker must have survived the earlier ones too.
      EXPECT_EQ(-1, m_sum->get_dataint32());
      // After a failure the arguments can still be in their parameters, and then the test has to
      // destroy them. `text` is made once outside the loop and is left out.
      for (auto& parameter : m_parameters) {
        if (parameter->GetInValue() && parameter->GetInValue() != text) parameter->GetInValue()->DestroyGC();
      }
      // Dropped before the next case, whose clean-up would otherwise meet values that are already
      // destroyed.
      m_parameters.clear();
    }
    context->DestroyGC();
  });
}

TEST_F(NativeCallTest, ADoubleResultAndNoReturnVariable) {
  OnEngine([&] {
    CXmlContext* context = NewContext();
    auto* value = dynamic_cast<CDataTypeDouble*>(Engine()->CreateDataType(OBJ_DOUBLE));
    value->set_data(5.0);
    auto* result = dynamic_cast<CDataTypeDouble*>(Engine()->CreateDataType(OBJ_DOUBLE));
    context->MakeDataType("result", result);
    CParameterList list;
    list.PushBack(Argument(value));
    CXmlFunctionDLL call;
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "half", "result", list));
    EXPECT_DOUBLE_EQ(2.5, result->get_datadouble());
    CParameterList again;
    again.PushBack(Argument(Int(1)));
    again.PushBack(Argument(Int(1)));
    // No variable "noreturn" is made here. A result without a place to go is no failure, unlike an
    // unknown library name.
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "add", "noreturn", again));
    context->DestroyGC();
  });
}

// A long goes as an unsigned 64-bit number; a pointer variable keeps its
// target whatever the function returns; a variable passed by reference is
// read and stays the script's, while the copies made for the call go.
TEST_F(NativeCallTest, LongArgumentsPointerResultsAndReferencesKeepTheirRules) {
  OnEngine([&] {
    CXmlContext* context = NewContext();
    auto* wide = dynamic_cast<CDataTypeUInt64*>(Engine()->CreateDataType(OBJ_UINT64));
    context->MakeDataType("wide", wide);
    auto* minusOne = dynamic_cast<CDataTypeInteger*>(Engine()->CreateDataType(OBJ_LONG));
    minusOne->set_datalong(-1);
    CParameterList list;
    list.PushBack(Argument(minusOne));
    CXmlFunctionDLL call;
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "same64", "wide", list));
    // All 64 bits of -1 are set, which read as unsigned is 18446744073709551615.
    EXPECT_EQ(ULLONG_MAX, wide->get_datauint64());

    auto* pointer = dynamic_cast<CDataTypePointer*>(Engine()->CreateDataType(OBJ_POINTER));
    // Aimed at m_sum so that the check after the call can tell whether the returned 42 replaced
    // the target.
    pointer->set_data(m_sum);
    context->MakeDataType("pointer", pointer);
    auto* byReference = dynamic_cast<CDataTypeInt32*>(Int(40));
    context->MakeDataType("byref", byReference);
    m_parameters.clear();
    CParameterList again;
    CParameter* reference = Argument(byReference);
    // Marks the value as the script's own. After the call this parameter still holds its value,
    // while the one for the plain copy is empty.
    reference->SetReference(true);
    again.PushBack(reference);
    CParameter* copy = Argument(Int(2));
    again.PushBack(copy);
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "add", "pointer", again));
    EXPECT_EQ(m_sum, pointer->GetLiveTarget());
    EXPECT_EQ(byReference, reference->GetInValue());
    EXPECT_EQ(nullptr, copy->GetInValue());
    CDataTypeBase* found = nullptr;
    // Looked up again by name to show that the context still has the variable, with 40 unchanged.
    ASSERT_EQ(CYM_OK, context->GetDataType("byref", &found));
    EXPECT_EQ(40, dynamic_cast<CDataTypeInt32*>(found)->get_dataint32());
    // The same call into the int32 variable sees both arguments.
    CParameterList third;
    // A new parameter around the same variable: passing by reference left it usable for a second
    // call.
    reference = Argument(byReference);
    reference->SetReference(true);
    third.PushBack(reference);
    third.PushBack(Argument(Int(2)));
    EXPECT_EQ(CYM_OK, call.ExecuteXML(context, "lib", "add", "sum", third));
    EXPECT_EQ(42, m_sum->get_dataint32());
    context->DestroyGC();
  });
}

TEST(NativeLibrary, OpensOnceKeepsItsPathAndOpensAgainAfterClearing) {
  zolm_test::TempDir dir;
  // A copy of its own, so that no other holder keeps it loaded.
  const std::string copy = dir.path() + "/./libnativecopy.so";
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(MARKVM_NATIVEADD_PATH, copy));
  // `copy` contains "/./" on purpose. The probe uses the resolved path, while GetPath below must
  // return the text exactly as it was given.
  const std::string real = OSAL_GetRealPath(copy.c_str());
  auto loaded = [&] {
    // RTLD_NOLOAD only asks whether the library is loaded. A hit still adds a reference, so it is
    // closed again; otherwise the probe itself would keep the library in memory.
    void* handle = dlopen(real.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  };

  CDyLibraryObject missing(nullptr, "/nonexistent/libnothing.so");
  EXPECT_EQ(CYM_ERROR_FAILURE, missing.Open());
  EXPECT_FALSE(missing.IsOpen());

  CDyLibraryObject library(nullptr, copy);
  // Before Open a lookup gives null, even for a symbol that the library has.
  EXPECT_EQ(nullptr, library.Symbol("add"));
  ASSERT_EQ(CYM_OK, library.Open());
  ASSERT_EQ(CYM_OK, library.Open());
  EXPECT_EQ(copy, library.GetPath());
  EXPECT_NE(nullptr, library.Symbol("add"));
  EXPECT_EQ(nullptr, library.Symbol("nosuchsymbol"));
  // One close unloads it: the second Open opened nothing.
  library.ClearData();
  EXPECT_FALSE(library.IsOpen());
  EXPECT_EQ(nullptr, library.Symbol("add"));
  EXPECT_FALSE(loaded());
  // Opening again needs no new path, so ClearData closes the library but keeps where it came from.
  ASSERT_EQ(CYM_OK, library.Open());
  EXPECT_NE(nullptr, library.Symbol("add"));
  EXPECT_TRUE(loaded());
}

}  // namespace native_call_test
