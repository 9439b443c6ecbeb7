// Execution contexts: the lookup order of names and their prefixes, errors,
// parameters and the class stack.
#include "vm_test_support.h"

namespace vm_test {

namespace {

// Global, main, a caller and a callee context (the callee's parent is the
// caller), with "x" in every scope and one name only in each.
class ContextTest : public VmTest {
 protected:
  // Each text names the scope it was declared in, so the result of a lookup tells which scope
  // answered. Only the caller and callee contexts are made here; the global and main ones already
  // exist.
  void Build() {
    m_global = Engine()->GetContainer().GetGlobalContext();
    Main()->GetContext(&m_main);
    m_caller = NewContext(m_main);
    m_callee = NewContext(m_caller);
    Declare(m_global, "x", "global");
    Declare(m_global, "onlyGlobal", "global");
    Declare(m_main, "x", "main");
    Declare(m_main, "onlyMain", "main");
    Declare(m_caller, "x", "caller");
    Declare(m_caller, "onlyCaller", "caller");
    Declare(m_callee, "x", "callee");
  }
  // The callee goes before the caller, its parent. The global and main contexts were not made by
  // the test, so they stay and only the declared names are taken out.
  void TearDownContexts() {
    m_callee->DestroyGC();
    m_caller->DestroyGC();
    m_global->RemoveDataType("x");
    m_global->RemoveDataType("onlyGlobal");
    m_main->RemoveDataType("x");
    m_main->RemoveDataType("onlyMain");
  }
  // A context fresh from CreateDataType is not yet tied to anything; ConstructCXmlContext gives it
  // its engine, session and parent.
  CXmlContext* NewContext(CXmlContext* parent) {
    auto* context = dynamic_cast<CXmlContext*>(Engine()->CreateDataType(OBJ_CONTEXT));
    context->ConstructCXmlContext(Engine(), Main(), parent, nullptr, nullptr);
    return context;
  }
  // For tests that skip Build, where m_main is still null.
  CXmlContext* NewContextUnderMain() {
    CXmlContext* main = nullptr;
    Main()->GetContext(&main);
    return NewContext(main);
  }
  // A text that was declared successfully is not destroyed by the tests afterwards; one that
  // MakeDataType refuses remains the caller's to destroy.
  void Declare(CXmlContext* context, const char* name, const char* text) {
    EXPECT_EQ(CYM_OK, context->MakeDataType(name, NewText(text)));
  }
  // The text found, or the result code in brackets.
  static std::string Find(CXmlContext* context, const char* name) {
    CDataTypeBase* value = nullptr;
    int rv = context->GetDataType(name, &value);
    // The brackets keep a failed lookup from being mistaken for a found text, and the value is
    // touched only after CYM_OK.
    return rv == CYM_OK ? std::string(value->ToString()) : "[" + std::string(CYMResultToString(rv)) + "]";
  }

  // All four are null until Build has run on the engine's thread.
  CXmlContext* m_global = nullptr;
  CXmlContext* m_main = nullptr;
  CXmlContext* m_caller = nullptr;
  CXmlContext* m_callee = nullptr;
};

}  // namespace

TEST_F(ContextTest, NamesResolveByScopeOrderAndPrefix) {
  struct SCase {
    const char* name;
    const char* fromCallee;
    const char* fromWaitContext;  // the callee made a wait context
    const char* fromMain;
  };
  const SCase cases[] = {
      {"x", "callee", "callee", "main"},
      {"context.x", "callee", "callee", "main"},
      {"global.x", "global", "global", "global"},
      {"thisclass.x", "callee", "callee", "main"},  // no class instance: the plain lookup
      {"onlyMain", "main", "main", "main"},
      {"onlyGlobal", "global", "global", "global"},
      {"global.onlyMain", "[CYM_ERROR_NAME_NOT_FOUND]", "[CYM_ERROR_NAME_NOT_FOUND]", "[CYM_ERROR_NAME_NOT_FOUND]"},
      {"onlyCaller", "[CYM_ERROR_NAME_NOT_FOUND]", "caller", "[CYM_ERROR_NAME_NOT_FOUND]"},  // callers are not searched, waiters are
      {"nothing", "[CYM_ERROR_NAME_NOT_FOUND]", "[CYM_ERROR_NAME_NOT_FOUND]", "[CYM_ERROR_NAME_NOT_FOUND]"},
      {"", "[CYM_ERROR_FAILURE]", "[CYM_ERROR_FAILURE]", "[CYM_ERROR_FAILURE]"},
  };
  OnEngine([&] {
    Build();
    for (const SCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.fromCallee, Find(m_callee, c.name));
      EXPECT_EQ(c.fromMain, Find(m_main, c.name));
    }
    // This turns the callee into a wait context, so it must come after the first loop, whose
    // expectations are for a plain one. Only the "onlyCaller" row changes, from not found to
    // "caller".
    m_callee->SetEvent(nullptr, true);
    for (const SCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.fromWaitContext, Find(m_callee, c.name));
    }
    TearDownContexts();
  });
}

// A wait context searches its parent, the wait contexts directly above it
// and one ancestor more: a wait in a called function sees the caller, a
// wait inside that wait sees the function but no longer the caller.
TEST_F(ContextTest, AWaitContextSeesOneAncestorAboveItsWaitContexts) {
  OnEngine([&] {
    // The chain is main, top, caller, function, wait, inner, each the parent of the next; only the
    // last two are made wait contexts.
    CXmlContext* top = NewContextUnderMain();
    CXmlContext* caller = NewContext(top);
    CXmlContext* function = NewContext(caller);
    CXmlContext* wait = NewContext(function);
    CXmlContext* inner = NewContext(wait);
    wait->SetEvent(nullptr, true);
    inner->SetEvent(nullptr, true);
    Declare(top, "inTop", "top");
    Declare(caller, "inCaller", "caller");
    Declare(function, "inFunction", "function");
    EXPECT_EQ("function", Find(wait, "inFunction"));
    EXPECT_EQ("caller", Find(wait, "inCaller"));
    // From wait, the parent is function and the one ancestor more is caller, so top is already out
    // of reach.
    EXPECT_EQ("[CYM_ERROR_NAME_NOT_FOUND]", Find(wait, "inTop"));
    EXPECT_EQ("function", Find(inner, "inFunction"));
    // From inner, the parent is wait, itself a wait context, and the one ancestor more is
    // function; the search ends before caller.
    EXPECT_EQ("[CYM_ERROR_NAME_NOT_FOUND]", Find(inner, "inCaller"));
    // Innermost first, so that no context is destroyed while a child still has it as parent.
    for (CXmlContext* c : {inner, wait, function, caller, top}) c->DestroyGC();
  });
}

TEST_F(ContextTest, ClassMembersComeAfterLocalsAndThisclassPrefersThem) {
  OnEngine([&] {
    Build();
    auto* instance = dynamic_cast<CTestInstance*>(Engine()->CreateDataType(OBJ_CLASS));
    CTestText* member = NewText("member");
    // One text under two names: "x" also exists as a local and tests the order, while "m" exists
    // only as a member and tests that members are searched at all.
    instance->m_members["x"] = member;
    instance->m_members["m"] = member;
    m_callee->PushClass(instance);
    CValueObject* top = nullptr;
    EXPECT_EQ(CYM_OK, m_callee->PopClass(&top));
    EXPECT_EQ(CYM_OK, m_callee->PopClass(&top));  // reading the top leaves it
    EXPECT_EQ(instance, top);
    EXPECT_EQ("callee", Find(m_callee, "x"));
    EXPECT_EQ("member", Find(m_callee, "thisclass.x"));
    EXPECT_EQ("member", Find(m_callee, "m"));
    CDataTypeBase* value = nullptr;
    CValueObject* owner = nullptr;
    // The third argument reports the class instance that holds the member, not just its value.
    EXPECT_EQ(CYM_OK, m_callee->GetDataType("m", &value, &owner));
    EXPECT_EQ(instance, owner);
    // The contexts go first because the callee's class stack still refers to the instance. The
    // member is destroyed once, although two names lead to it.
    TearDownContexts();
    member->DestroyGC();
    instance->DestroyGC();
  });
}

TEST_F(ContextTest, DeclaringTwiceFailsAndReferencesBindWithoutOwning) {
  CTraceRecorder traces;
  OnEngine([&] {
    Build();
    CTestText* second = NewText("second");
    // The refused text does not replace the first one and stays with the test, which therefore
    // destroys it.
    EXPECT_EQ(CYM_ERROR_FAILURE, m_callee->MakeDataType("x", second));
    second->DestroyGC();
    EXPECT_EQ("callee", Find(m_callee, "x"));
    // The target name is resolved by the callee's own lookup, which finds it in main; a name that
    // resolves to nothing cannot be bound.
    EXPECT_EQ(CYM_OK, m_callee->MakeReferenceDataType("r", "onlyMain"));
    EXPECT_EQ("main", Find(m_callee, "r"));
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, m_callee->MakeReferenceDataType("r2", "nothing"));
    // Forgetting a reference leaves its value to its owner.
    EXPECT_EQ(CYM_OK, m_callee->RemoveDataType("r"));
    EXPECT_EQ("main", Find(m_main, "onlyMain"));
    // The prefix is understood on removal too and takes out the callee's local. The lookup then
    // gives "main" rather than "caller", since a plain context does not search its caller.
    EXPECT_EQ(CYM_OK, m_callee->RemoveDataType("context.x"));
    EXPECT_EQ("main", Find(m_callee, "x"));
    TearDownContexts();
  });
  EXPECT_EQ(1u, traces.With("Make Data Type Error, the param x is already have").size());
}

TEST_F(ContextTest, ErrorsParametersAndEvaluation) {
  OnEngine([&] {
    Build();
    CYMString messages;
    // Having no errors is reported as not found, and the message text stays empty.
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, m_callee->GetErrorMessages(messages));
    EXPECT_EQ("", messages);
    m_callee->AddError(1, "first");
    m_callee->AddError(2, "second");
    EXPECT_EQ(CYM_OK, m_callee->GetErrorMessages(messages));
    EXPECT_EQ("first;second;", messages);
    int64_t code = -1;
    // Errors are counted from 0, so index 1 is the second one, with code 2. Index 2 is past the
    // end and leaves the output variable as it was.
    EXPECT_EQ(CYM_OK, m_callee->GetErrorCode(code, 1));
    EXPECT_EQ(2, code);
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, m_callee->GetErrorCode(code, 2));
    EXPECT_EQ(2, code);

    CTestText* in = NewText("in");
    EXPECT_EQ(CYM_ERROR_FAILURE, m_caller->SetParameter("p", false, in, nullptr));  // stored all the same
    m_callee->SetParameterList(m_caller->GetParameterList());
    m_callee->SetOrderParameterList(m_caller->GetOrderParameterList());
    // Emptying the caller's list here makes the checks below prove that the callee holds its own
    // copy.
    m_caller->ClearParameterList();
    // Starts as true so that the false expected below can only come from the stored parameter.
    bool reference = true;
    CDataTypeBase* gotIn = nullptr;
    CDataTypeBase* gotOut = nullptr;
    EXPECT_EQ(CYM_OK, m_callee->GetParameter("p", reference, &gotIn, &gotOut));
    EXPECT_EQ(in, gotIn);
    EXPECT_FALSE(reference);
    EXPECT_EQ(1u, m_callee->GetOrderParameterList().Size());
    // The order list holds pointers to entries of the parameter map. After the copy they must
    // point into the callee's map, because the caller's entries have just been cleared.
    EXPECT_EQ(&m_callee->GetParameterList().at("p"), m_callee->GetOrderParameterList().Top());
    EXPECT_EQ(CYM_ERROR_FAILURE, m_callee->GetParameter("unknown", reference, &gotIn, &gotOut));
    // Asking for an unknown parameter fails but still leaves an entry under that name, so
    // GetParameter is not a pure read.
    EXPECT_EQ(1u, m_callee->GetParameterList().count("unknown"));
    in->DestroyGC();

    // A variable name evaluates to its value; other texts run as JavaScript.
    CTestText* target = NewText("");
    EXPECT_EQ(CYM_OK, m_callee->Evaluate("onlyMain", target));
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, m_callee->Evaluate("1 + 1", target));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_callee->Evaluate("", target));
    target->DestroyGC();
    CYMString resolved;
    // Text without a script mark comes back unchanged; in the second text only the marked part is
    // replaced by its result, giving "a 1".
    EXPECT_EQ(CYM_OK, m_callee->ResolveJavaScript("plain text", resolved));
    EXPECT_EQ("plain text", resolved);
    EXPECT_EQ(CYM_OK, m_callee->ResolveJavaScript("a <%= 1 %>", resolved));
    EXPECT_EQ("a 1", resolved);
    TearDownContexts();
  });
}

TEST_F(ContextTest, ClearingTheMainContextFirstDestroysTheSessionsLocalContexts) {
  OnEngine([&] {
    // The element's address is the key under which the session finds the local context, so one
    // element gives one context however often it is asked for.
    CXmlElement element;
    CXmlContext* main = nullptr;
    Main()->GetContext(&main);
    CXmlContext* local = Main()->NewLocalContext(&element, nullptr);
    ASSERT_TRUE(local);
    EXPECT_EQ(main, local->get_Parent());
    EXPECT_EQ(local, Main()->NewLocalContext(&element, nullptr));  // one per element
    EXPECT_EQ(local, Main()->getContextByElement(&element));
    EXPECT_EQ(1u, main->GetChildCount());
    // A lone context that is not the session's: Clear still lets it go.
    CXmlContext* lone = NewContextUnderMain();
    EXPECT_EQ(2u, main->GetChildCount());
    // The id is taken before Clear because the pointer must not be followed afterwards;
    // IsLiveObject is given both to tell whether that very object still exists.
    uint64_t localId = local->GetObjectId();
    main->Clear();
    EXPECT_EQ(0u, main->GetChildCount());
    EXPECT_FALSE(CValueObject::IsLiveObject(Engine(), local, localId));
    // Unlike the session's local context, the lone one is only detached from its parent, so the
    // test still has to destroy it.
    EXPECT_EQ(nullptr, lone->get_Parent());
    lone->DestroyGC();
    // The main context is bound again for the engine's clean-up.
    main->ConstructCXmlContext(Engine(), Main(), nullptr, nullptr);
  });
}

}  // namespace vm_test
