// The step machine over hand-built element trees: default steps, calls and
// returns, waits resumed by events or timed out, failures and their
// call-stack report.
#include "vm_test_support.h"

namespace vm_test {

namespace {

// Checks wrap Lines{...} in extra parentheses, since the macro would otherwise take the commas
// between the braces as separators of its own arguments.
typedef std::vector<std::string> Lines;

}  // namespace

// A step's children run between its entry (">") and its exit ("<"), so a1 and a2 lie inside a, and
// b starts after "a<".
TEST_F(VmTest, DefaultStepsWalkTheTreeDepthFirstAndTheHandlerEndsTheVm) {
  auto* handler = Keep(new CXmlOnEvent);
  CXmlElement* a = Add(handler, new CRecordStep("a"));
  Add(a, new CRecordStep("a1"));
  Add(a, new CRecordStep("a2"));
  Add(handler, new CRecordStep("b"));
  // Both results start at values the checks reject, so a lambda that stopped early cannot pass for
  // a good run.
  int rv = -1;
  size_t vmsAfter = 99;
  OnEngine([&] {
    CXmlVM* vm = nullptr;
    rv = RunHandler(handler, &vm);
    EXPECT_EQ(XML_VM_TERMINATE, vm->GetStatus());
    // The routing call unlists a terminated VM.
    Vms()->DestroyVM(vm);
    vmsAfter = Vms()->GetVMCount();
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ((Lines{"a>", "a@engine", "a1>", "a1@engine", "a1<", "a2>", "a2@engine", "a2<", "a<", "b>", "b@engine",
                   "b<"}),
            Steps().Get());
  EXPECT_EQ(0u, vmsAfter);
}

// Follows a value across a call: the callee sets it, its context is dropped, and a probe placed
// last in the handler reads it from the caller's context.
TEST_F(VmTest, ACallRunsTheCalleeInItsOwnContextAndTheCallerGetsACloneOfTheValue) {
  // handler: call(f) -> after ; f (a definition): return 42
  auto* f = Keep(new CXmlFunction);
  f->set_name("f");
  f->SetFunctionType(FUNCTION_TYPE_DEFINE);
  // This step sets the value without cutting the body short: "in-f" after it still runs, as the
  // expected list shows.
  Add(f, new CReturnStep(42));
  Add(f, new CRecordStep("in-f"));
  auto* handler = Keep(new CXmlOnEvent);
  CXmlElement* call = Add(handler, new CCallStep(f));
  Add(handler, new CRecordStep("after"));
  // Observes the caller's context after the return.
  class CProbe : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      // The cast gives null both for no value and for a value of another class, and either is
      // reported as nothing returned.
      auto* value = dynamic_cast<CTestNumber*>(context->GetLastReturnValue());
      Steps().Add(value ? "returned " + std::to_string(value->m_value) : "nothing returned");
      Steps().Add("depth " + std::to_string(context->GetVM()->GetContextDepth()));
      Steps().Add("calls " + std::to_string(context->GetVM()->GetCallStackSize()));
      // Continues the walk as a plain step does. An override that names no next step makes its VM
      // end with an error, as the stuck-step test below shows.
      return SetXIatBegin(context);
    }
  };
  Add(handler, new CProbe);
  (void)call;
  OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(handler)); });
  // Base context, handler context: the callee's context is gone.
  EXPECT_EQ((Lines{"in-f>", "in-f@engine", "in-f<", "after>", "after@engine", "after<", "returned 42", "depth 2",
                   "calls 0"}),
            Steps().Get());
}

// Here the function is the root of the run, with no caller to go back to. The test never calls
// DestroyVM, so a count of 0 means that ExecuteElement unlisted the VM itself.
TEST_F(VmTest, AFunctionRunAsTheEntryReturnsAndTheVmEnds) {
  auto* f = Keep(new CXmlFunction);
  f->set_name("main");
  f->SetFunctionType(FUNCTION_TYPE_DEFINE);
  Add(f, new CRecordStep("body"));
  int rv = -1;
  size_t vms = 99;
  OnEngine([&] {
    rv = Vms()->ExecuteElement(f);
    vms = Vms()->GetVMCount();
  });
  EXPECT_EQ(CYM_OK, rv);
  EXPECT_EQ(0u, vms);
  EXPECT_EQ((Lines{"body>", "body@engine", "body<"}), Steps().Get());
}

TEST_F(VmTest, AWaitIsResumedByTheEventOfItsKeyAndItsTimerIsCancelled) {
  auto* handler = Keep(new CXmlOnEvent);
  // The key reads name;id;xid with 0 for a part the event lacks. The time-out is far longer than
  // the test takes, so the event is what ends this wait.
  CXmlElement* wait = Add(handler, new CWaitStep({"reply;5;0"}, 60000));
  Add(wait, new CRecordStep("resumed"));
  Add(handler, new CRecordStep("next"));
  OnEngine([&] {
    CXmlVM* vm = nullptr;
    EXPECT_EQ(CYM_OK, RunHandler(handler, &vm));
    EXPECT_EQ(XML_VM_SUSPEND, vm->GetStatus());
    EXPECT_EQ(vm, Vms()->FindWaitVM("reply;5;0"));
    // The one timer is the wait's own time-out; it has to be gone again once the event has resumed
    // the VM.
    EXPECT_EQ(1u, Engine()->GetContainer().get_timer().GetSize());
    // Another key does not reach it; the event has no handler and goes.
    EXPECT_EQ(CYM_OK, Vms()->Execute(NewEvent("reply", "6")));
    EXPECT_EQ(XML_VM_SUSPEND, vm->GetStatus());
    // Execute runs the resumed VM to its end before it returns, so the counts can be checked right
    // after it.
    EXPECT_EQ(CYM_OK, Vms()->Execute(NewEvent("reply", "5")));
    EXPECT_EQ(0u, Vms()->GetVMCount());
    EXPECT_EQ(0u, Vms()->GetWaitCount());
    EXPECT_EQ(0u, Engine()->GetContainer().get_timer().GetSize());
  });
  // After the event, the wait's children run first and then the wait's next sibling.
  EXPECT_EQ((Lines{"resumed>", "resumed@engine", "resumed<", "next>", "next@engine", "next<"}), Steps().Get());
}

// The wait's children run in a context of their own, marked as a wait context, that holds the
// resuming event and still finds the variables declared before the wait.
TEST_F(VmTest, AResumedContextSeesTheVariablesOfTheContextThatWaited) {
  auto* handler = Keep(new CXmlOnEvent);
  class CDeclare : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      // Relies on the engine making a CTestText for OBJ_STRING; the cast is not checked before it
      // is used.
      auto* text = dynamic_cast<CTestText*>(context->get_Engine()->CreateDataType(OBJ_STRING));
      text->m_text = "before the wait";
      context->MakeDataType("seen", text);
      return SetXIatBegin(context);
    }
  };
  class CRead : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      CDataTypeBase* value = nullptr;
      Steps().Add(context->GetDataType("seen", &value) == CYM_OK ? value->ToString().c_str() : "missing");
      Steps().Add(context->IsWaitContext() ? "wait context" : "plain context");
      // This gives "e", the event that resumed the VM, and not the one the handler was started
      // with.
      Steps().Add(context->get_Event() ? context->get_Event()->GetName().c_str() : "no event");
      return SetXIatBegin(context);
    }
  };
  Add(handler, new CDeclare);
  CXmlElement* wait = Add(handler, new CWaitStep({"e;0;0"}, 60000));
  Add(wait, new CRead);
  OnEngine([&] {
    EXPECT_EQ(CYM_OK, RunHandler(handler));
    EXPECT_EQ(CYM_OK, Vms()->Execute(NewEvent("e")));
  });
  EXPECT_EQ((Lines{"before the wait", "wait context", "e"}), Steps().Get());
}

// Without a label the run goes on at the wait's next sibling. With "late" it jumps to the label,
// passing over "next" and "skipped". A label that is not found falls back to the next sibling.
TEST_F(VmTest, AWaitTimesOutAfterTheWaitingElementOrAtItsLabel) {
  struct SCase {
    const char* label;
    Lines expected;
  };
  const SCase cases[] = {
      {"", {"next>", "skipped>", "here>"}},  // the wait's children do not run
      {"late", {"here>"}},                   // the label in the handler's domain
      {"nowhere", {"next>", "skipped>", "here>"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The step log is shared by all cases, so the entries of the case before have to go first.
    Steps().Clear();
    auto* handler = Keep(new CXmlOnEvent);
    CXmlElement* wait = Add(handler, new CWaitStep({"never;0;0"}, 20, c.label));
    Add(wait, new CRecordStep("child"));
    Add(handler, new CRecordStep("next"));
    Add(handler, new CRecordStep("skipped"));
    auto* label = new CXmlLabel;
    label->set_name("late");
    Add(handler, label);
    Add(handler, new CRecordStep("here"));
    // The scan comes after the label was added to the tree and before the run, so that the
    // time-out can find the label by its name.
    handler->ScanLabel(nullptr);
    OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(handler)); });
    // Waits for the exit of the last step; its entry alone would leave later entries still to
    // come.
    ASSERT_TRUE(Steps().WaitFor("here<"));
    Lines entered;
    for (const std::string& s : Steps().Get()) {
      // Keeps the entries alone: of "here>", "here@engine" and "here<" the first stays.
      if (s.back() == '>') entered.push_back(s);
    }
    EXPECT_EQ(c.expected, entered);
    size_t vms = 99;
    size_t timers = 99;
    // "here<" is recorded while the VM is still running. This task takes its turn on the engine
    // thread after that run, so the counts it reads are the final ones.
    OnEngine([&] {
      vms = Vms()->GetVMCount();
      timers = Engine()->GetContainer().get_timer().GetSize();
    });
    EXPECT_EQ(0u, vms);
    EXPECT_EQ(0u, timers);
  }
}

TEST_F(VmTest, ATimeOutWhoseLabelIsNotAboveTheWaitEndsTheVm) {
  // The label sits in a block beside the wait's block: climbing from the
  // wait never meets the label's parent.
  auto* handler = Keep(new CXmlOnEvent);
  CXmlElement* left = Add(handler, new CRecordStep("left"));
  Add(left, new CWaitStep({"never;0;0"}, 20, "there"));
  CXmlElement* right = Add(handler, new CRecordStep("right"));
  auto* label = new CXmlLabel;
  label->set_name("there");
  Add(right, label);
  handler->ScanLabel(nullptr);
  OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(handler)); });
  // No step runs after the time-out that could be waited for, so the VM count is polled, each time
  // on the engine thread.
  ASSERT_TRUE(zolm_test::WaitUntil([&] {
    size_t vms = 99;
    OnEngine([&] { vms = Vms()->GetVMCount(); });
    return vms == 0;
  }));
  // There is no "left<", because the VM ends inside the block, and "right" is never entered.
  EXPECT_EQ((Lines{"left>", "left@engine"}), Steps().Get());
}

// The first half lets a wait time out: "after@engine" shows that the run went on upon the engine
// thread, and the missing "resumed" that the wait's children were passed over.
TEST_F(VmTest, TheWaitTimerFiresOnTheEngineThreadAndALateTimerLeavesTheVmAlone) {
  auto* handler = Keep(new CXmlOnEvent);
  CXmlElement* wait = Add(handler, new CWaitStep({"k;0;0"}, 20));
  Add(wait, new CRecordStep("resumed"));
  Add(handler, new CRecordStep("after"));
  OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(handler)); });
  ASSERT_TRUE(Steps().WaitFor("after<"));
  EXPECT_EQ((Lines{"after>", "after@engine", "after<"}), Steps().Get());

  // A VM that was resumed before its timer fired: the timer was cancelled
  // with the wait and never reaches the VM.
  Steps().Clear();
  auto* other = Keep(new CXmlOnEvent);
  CXmlElement* wait2 = Add(other, new CWaitStep({"k2;0;0"}, 30));
  Add(wait2, new CRecordStep("resumed2"));
  // A second, long wait keeps the VM alive after the first was resumed. A leftover timer of the
  // first wait would thus meet a VM that is suspended again, where it could do harm.
  CXmlElement* again = Add(other, new CWaitStep({"k3;0;0"}, 60000));
  Add(again, new CRecordStep("second"));
  OnEngine([&] {
    EXPECT_EQ(CYM_OK, RunHandler(other));
    EXPECT_EQ(CYM_OK, Vms()->Execute(NewEvent("k2")));
  });
  // Long enough for the first timer to have fired had it not been cancelled.
  usleep(100 * 1000);
  // The VM is still held by the wait for k3. Had the 30 ms timer reached it, that wait would have
  // ended, and with no element after it the VM as well.
  OnEngine([&] { EXPECT_EQ(1u, Vms()->GetVMCount()); });
  EXPECT_EQ((Lines{"resumed2>", "resumed2@engine", "resumed2<"}), Steps().Get());
}

// A failing step stops the walk at once: neither the exit of "block" nor the later step "never" is
// recorded. The failure's code comes back to whoever started the run.
TEST_F(VmTest, AFailingStepEndsOnlyItsVmWithItsCodeAndTheNumberedCallStack) {
  CTraceRecorder traces;
  // handler "h" > function "f" (a group) > block > failing element
  auto* handler = Keep(new CXmlOnEvent);
  handler->set_event("h");
  handler->SetPageUrl("/pages/p.mlang");
  auto* f = new CXmlFunction;
  f->set_name("f");
  // A function of this type is walked in place as part of the tree, without a call step, unlike
  // the defined functions in the tests above.
  f->SetFunctionType(FUNCTION_TYPE_EXECUTE);
  Add(handler, f);
  CXmlElement* block = Add(f, new CRecordStep("block"));
  CXmlElement* failing = Add(block, new CFailStep(CYM_ERROR_FAILURE));
  failing->SetPageUrl("/pages/p.mlang");
  Add(handler, new CRecordStep("never"));
  int rv = -1;
  int state = -1;
  OnEngine([&] {
    CXmlVM* vm = nullptr;
    rv = RunHandler(handler, &vm);
    state = vm->GetStatus();
  });
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);
  EXPECT_EQ(XML_VM_TERMINATE, state);
  const std::string banner = "****************Call Stack Information***********************";
  // The banner comes twice, once to open the report and once to close it.
  EXPECT_EQ((Lines{banner, banner}), traces.With(banner));
  EXPECT_EQ((Lines{"Session: 0"}), traces.With("Session: "));
  EXPECT_EQ((Lines{"Page: /pages/p.mlang"}), traces.With("Page: "));
  // The numbers fit a count of parents upward from the failing step: the step 0, the block 1, the
  // function 2, the handler 3. Functions and handlers get a line, while plain elements are counted
  // but not listed.
  EXPECT_EQ((Lines{"(2) function : f"}), traces.With("(2) "));
  EXPECT_EQ((Lines{"(3) onevent :h"}), traces.With("(3) "));
  EXPECT_EQ(2u, traces.With("(").size());
  EXPECT_EQ((Lines{"block>", "block@engine"}), Steps().Get());

  // The session goes on: the next run works.
  Steps().Clear();
  auto* fine = Keep(new CXmlOnEvent);
  Add(fine, new CRecordStep("fine"));
  OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(fine)); });
  EXPECT_EQ((Lines{"fine>", "fine@engine", "fine<"}), Steps().Get());
}

TEST_F(VmTest, AStepThatNamesNoNextStepEndsTheVmInsteadOfRunningForEver) {
  CTraceRecorder traces;
  auto* f = Keep(new CXmlFunction);
  f->set_name("stuck");
  f->SetFunctionType(FUNCTION_TYPE_DEFINE);
  Add(f, new CStuckStep);
  int rv = -1;
  size_t vms = 99;
  OnEngine([&] {
    rv = Vms()->ExecuteElement(f);
    vms = Vms()->GetVMCount();
  });
  EXPECT_EQ(CYM_ERROR_FAILURE, rv);  // the caller sees the failure
  EXPECT_EQ(0u, vms);
  // A single entry shows that the step ran once and was not entered again while the VM looked for
  // a way on.
  EXPECT_EQ((Lines{"stuck"}), Steps().Get());
  EXPECT_EQ(1u, traces.With("named no next step").size());
}

// A new VM starts at depth 1 on the session's own context, which it shares and must not delete. A
// context added on top has that one as its parent and can be removed.
TEST_F(VmTest, DeleteContextAtTheBaseContextGives10005AndKeepsIt) {
  OnEngine([&] {
    CXmlVM* vm = nullptr;
    ASSERT_EQ(CYM_OK, Vms()->CreateVM(&vm));
    CXmlContext* main = nullptr;
    Main()->GetContext(&main);
    CXmlContext* out = nullptr;
    EXPECT_EQ(CYM_ERROR_NOT_FOUND, vm->DeleteContext(&out));
    EXPECT_EQ(main, vm->CurrentContext());
    EXPECT_EQ(1u, vm->GetContextDepth());
    CXmlContext* pushed = nullptr;
    ASSERT_EQ(CYM_OK, vm->AddNewContext(&pushed, nullptr));
    EXPECT_EQ(main, pushed->get_Parent());
    EXPECT_EQ(CYM_OK, vm->DeleteContext(&out));
    // On success the result is the context that is current again, not the one that was deleted.
    EXPECT_EQ(main, out);
    Vms()->DestroyVM(vm);
  });
}

TEST_F(VmTest, WaitKeysAreBuiltFromTheEventAndTheFirstVmKeepsAKey) {
  OnEngine([&] {
    CXmlEvent* event = NewEvent("N", "5");
    EXPECT_EQ("N;5;0", CXmlVMManager::MakeWaitKey(event, false));
    // The xid parameter fills the third part of the key, which was 0 without it.
    event->SetParam("xid", "7");
    EXPECT_EQ("N;5;7", CXmlVMManager::MakeWaitKey(event, false));
    // This event never goes to Execute, so the test has to hand it back itself.
    event->DestroyGC();
    CXmlEvent* bare = NewEvent("N");
    EXPECT_EQ("N;0;0", CXmlVMManager::MakeWaitKey(bare, false));
    bare->DestroyGC();

    CXmlVM* first = nullptr;
    CXmlVM* second = nullptr;
    ASSERT_EQ(CYM_OK, Vms()->CreateVM(&first));
    ASSERT_EQ(CYM_OK, Vms()->CreateVM(&second));
    std::list<CYMString> keys{"k"};
    // SetWait enters the key at once, so the direct attempt for the second VM on the next line
    // finds it taken.
    first->SetWait(keys, "", 60000, "");
    EXPECT_EQ(CYM_ERROR_FAILURE, Vms()->AddWaitVM("k", second));
    EXPECT_EQ(first, Vms()->FindWaitVM("k"));
    // Clearing the refused VM's wait leaves the key with the first.
    second->SetWait(keys, "", 60000, "");
    second->ClearWait();
    EXPECT_EQ(first, Vms()->FindWaitVM("k"));
    Vms()->DestroyVM(second);
    Vms()->DestroyVM(first);
    // Destroying a VM that still waits also takes its key out of the table.
    EXPECT_EQ(nullptr, Vms()->FindWaitVM("k"));
  });
}

TEST_F(VmTest, AClassEventWithoutAHandlerIsReleased) {
  OnEngine([&] {
    CValueObject* instance = Engine()->CreateDataType(OBJ_CLASS);
    CXmlEvent* event = NewEvent("poke");
    event->SetClassObject(instance);
    // Taken before Execute, which releases the event; afterwards the pointer serves for the lookup
    // and must not be read.
    uint64_t id = event->GetObjectId();
    EXPECT_EQ(CYM_OK, Vms()->Execute(event));
    EXPECT_FALSE(CValueObject::IsLiveObject(Engine(), event, id));
    // Releasing the event leaves its class object alone, so the test destroys the instance.
    instance->DestroyGC();
  });
}

TEST_F(VmTest, AClassEventRunsTheInstancesHandlerWithTheInstanceInView) {
  auto* handler = Keep(new CXmlOnEvent);
  class CSeeMember : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      CDataTypeBase* value = nullptr;
      CValueObject* owner = nullptr;
      // The "thisclass." prefix reaches the members of the instance the event is for, and the
      // owner that comes back tells a member from an ordinary variable.
      int rv = context->GetDataType("thisclass.m", &value, &owner);
      Steps().Add(rv == CYM_OK && owner ? "member " + std::string(value->ToString()) : "no member");
      return SetXIatBegin(context);
    }
  };
  Add(handler, new CSeeMember);
  OnEngine([&] {
    auto* instance = dynamic_cast<CTestInstance*>(Engine()->CreateDataType(OBJ_CLASS));
    CTestText* member = NewText("inside");
    instance->m_members["m"] = member;
    // Handlers are found by event name, so this key has to match the name of the event made below.
    instance->m_handlers["poke"] = handler;
    CXmlEvent* event = NewEvent("poke");
    event->SetClassObject(instance);
    EXPECT_EQ(CYM_OK, Vms()->Execute(event));
    // The member was made by the test and is handed back by it, before the instance that refers to
    // it.
    member->DestroyGC();
    instance->DestroyGC();
  });
  EXPECT_EQ((Lines{"member inside"}), Steps().Get());
}

TEST_F(VmTest, ABlockScopeGivesItsChildrenAContextOfTheirOwn) {
  // Adds a context on entry and removes it on exit. The two calls have to stay paired, or the
  // elements after the block would still run at its depth and see its variables.
  class CBlock : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override { return context->GetVM()->AddStackContext(this, context); }
    int ExecEnd(CXmlContext* context) override { return context->GetVM()->RemoveStackContext(this, context); }
  };
  class CDeclare : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      auto* text = dynamic_cast<CTestText*>(context->get_Engine()->CreateDataType(OBJ_STRING));
      text->m_text = "inner";
      context->MakeDataType("inner", text);
      Steps().Add("declared at depth " + std::to_string(context->GetVM()->GetContextDepth()));
      return SetXIatBegin(context);
    }
  };
  class CLook : public CXmlElement {
   public:
    int ExecBegin(CXmlContext* context) override {
      CDataTypeBase* value = nullptr;
      Steps().Add(context->GetDataType("inner", &value) == CYM_OK ? "inner visible" : "inner gone");
      Steps().Add("depth " + std::to_string(context->GetVM()->GetContextDepth()));
      return SetXIatBegin(context);
    }
  };
  auto* handler = Keep(new CXmlOnEvent);
  CXmlElement* block = Add(handler, new CBlock);
  Add(block, new CDeclare);
  Add(block, new CLook);
  Add(handler, new CLook);
  OnEngine([&] { EXPECT_EQ(CYM_OK, RunHandler(handler)); });
  // Depth 1 is the session's context, 2 the handler's and 3 the block's; the second look, outside
  // the block, is back at 2.
  EXPECT_EQ((Lines{"declared at depth 3", "inner visible", "depth 3", "inner gone", "depth 2"}), Steps().Get());
}

TEST(XmlTimeValue, NormalisesCarriesAndSigns) {
  struct SCase {
    int64_t sec, usec, wantSec, wantUsec;
  };
  // Seconds and microseconds end with the same sign, and the microseconds stay below a million in
  // size. So -1 s and 500000 us make -0.5 s, stored as 0 and -500000, and -2 s with -1500000 us
  // makes -3.5 s, stored as -3 and -500000.
  const SCase cases[] = {
      {1, -1, 0, 999999}, {0, 2500000, 2, 500000}, {-1, 500000, 0, -500000}, {-2, -1500000, -3, -500000}, {3, 0, 3, 0},
  };
  for (const SCase& c : cases) {
    CXmlTimeValue value(c.sec, c.usec);
    EXPECT_EQ(c.wantSec, value.GetSec_()) << c.sec << "/" << c.usec;
    EXPECT_EQ(c.wantUsec, value.GetUsec_()) << c.sec << "/" << c.usec;
  }
  // 1.25 has an exact binary form, so the fraction gives exactly 250000 with no rounding to allow
  // for.
  CXmlTimeValue fromDouble(1.25);
  EXPECT_EQ(1, fromDouble.GetSec_());
  EXPECT_EQ(250000, fromDouble.GetUsec_());
  EXPECT_TRUE(CXmlTimeValue(1, 0) > CXmlTimeValue(0, 999999));
  // 700000 and 800000 add up to 1500000 us, which carries one second and leaves 500000.
  EXPECT_EQ(CXmlTimeValue(1, 500000), CXmlTimeValue(0, 700000) + CXmlTimeValue(0, 800000));
  EXPECT_EQ(CXmlTimeValue(0, -500000), CXmlTimeValue(0, 500000) - CXmlTimeValue(1, 0));
}

TEST_F(VmTest, TimerIdsCountUpAndACancelledOrFiredIdIsUnknown) {
  OnEngine([&] {
    CXmlTimer& timers = Engine()->GetContainer().get_timer();
    int32_t a = -1;
    int32_t b = -1;
    // The id comes back through the fourth argument. The long time-outs keep both timers from
    // firing before they are cancelled.
    ASSERT_EQ(CYM_OK, timers.CreateTimer(0, 60000, nullptr, a, nullptr));
    ASSERT_EQ(CYM_OK, timers.CreateTimer(0, 60000, nullptr, b, nullptr));
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(CYM_OK, timers.CancelTimer(a));
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, timers.CancelTimer(a));
    EXPECT_EQ(CYM_OK, timers.CancelTimer(b));
    EXPECT_EQ(0u, timers.GetSize());
  });
}

}  // namespace vm_test

namespace vm_test {

TEST_F(VmTest, AVmMadeAfterAnotherEndedStartsAsANewOneUnderANewId) {
  // The first run leaves what a run leaves in its VM: a body's text, an
  // element's run state, its trace; the next VM (which may be the same
  // memory) has none of it, and the first one's id names nothing.
  auto* handler = Keep(new CXmlOnEvent);
  Add(handler, new CRecordStep("a"));
  uint64_t firstId = 0, secondId = 0;
  bool firstIdLive = true;
  size_t states = 99, depth = 99, calls = 99;
  std::string body = "?", trace = "?";
  int32_t status = -1;
  OnEngine([&] {
    CXmlVM* vm = nullptr;
    // ASSERT_EQ leaves just this lambda when it fails; the checks after it still run, against
    // starting values chosen to fail.
    ASSERT_EQ(CYM_OK, RunHandler(handler, &vm));
    firstId = vm->GetObjectId();
    // Body text and run state are stored under the handler element, and the second VM is asked
    // about the same element, so leftovers would be found.
    vm->SetBodyContent(handler, "left behind");
    vm->SetElementState(handler, nullptr, std::unique_ptr<CXmlElementRunState>(new CXmlElementRunState));
    vm->Trace();
    Vms()->DestroyVM(vm);
    ASSERT_EQ(CYM_OK, Vms()->CreateVM(&vm));
    secondId = vm->GetObjectId();
    // Looked up when the second VM already exists, so a reused object that still answered to the
    // first id would show up.
    firstIdLive = Engine()->GetClassObject(firstId) != nullptr;
    states = vm->GetElementStateCount();
    body = vm->GetBodyContent(handler);
    trace = vm->GetTraceText();
    status = vm->GetStatus();
    depth = vm->GetContextDepth();
    calls = vm->GetCallStackSize();
    Vms()->DestroyVM(vm);
  });
  EXPECT_NE(firstId, secondId);
  EXPECT_FALSE(firstIdLive);
  EXPECT_EQ(0u, states);
  EXPECT_EQ("", body);
  EXPECT_EQ("", trace);
  EXPECT_EQ(XML_VM_IDLE, status);
  EXPECT_EQ(1u, depth);  // the session's own context only
  EXPECT_EQ(0u, calls);
}

}  // namespace vm_test

namespace vm_test {

namespace {

// Records what the handler's context holds when it runs, then declares a
// local "x" in it.
class CContextProbe : public CXmlElement {
 public:
  int ExecBegin(CXmlContext* context) override {
    ids.push_back(context->GetObjectId());
    CDataTypeBase* found = nullptr;
    hadLocal.push_back(context->GetLocalDataType("x", &found) == CYM_OK && found);
    CXmlEvent* event = context->get_Event();
    events.push_back(event ? std::string(event->GetName()) : std::string());
    // Counted before the GetParameter call below, which is there to leave a parameter in the
    // context for the next run to find if it were kept.
    parameters.push_back(context->GetParameterList().size());
    auto* local = dynamic_cast<CDataTypeBase*>(context->get_Engine()->CreateDataType(OBJ_INT64));
    if (local) context->MakeDataType("x", local);
    bool reference = false;
    context->GetParameter("p", reference, nullptr, nullptr);
    return SetXIatBegin(context);
  }
  // Each run adds one entry to each of the four lists, so equal indexes belong to the same run.
  // The element outlives the contexts and can be read after both runs.
  std::vector<uint64_t> ids;
  std::vector<bool> hadLocal;
  std::vector<std::string> events;
  std::vector<size_t> parameters;
};

}  // namespace

TEST_F(VmTest, AHandlersContextStartsEmptyUnderANewIdInEveryRun) {
  // The first run's context gets a local and a parameter and ends with its
  // VM; the next run's context (which may be the same memory) has neither,
  // holds the new event, and the first one's id names nothing.
  auto* handler = Keep(new CXmlOnEvent);
  auto* probe = new CContextProbe;
  Add(handler, probe);
  bool firstIdLive = true;
  OnEngine([&] {
    for (const char* name : {"one", "two"}) {
      CXmlVM* vm = nullptr;
      EXPECT_EQ(CYM_OK, RunHandler(handler, &vm, name));
      // Ends the context along with its VM before the next run begins, which gives the second run
      // the chance to get the same memory.
      Vms()->DestroyVM(vm);
    }
    firstIdLive = !probe->ids.empty() && Engine()->GetClassObject(probe->ids[0]) != nullptr;
  });
  // Stops the test here if a run was missed, since the next lines index both entries.
  ASSERT_EQ(2u, probe->ids.size());
  EXPECT_NE(probe->ids[0], probe->ids[1]);
  EXPECT_FALSE(firstIdLive);
  EXPECT_EQ((std::vector<bool>{false, false}), probe->hadLocal);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), probe->events);
  EXPECT_EQ((std::vector<size_t>{0, 0}), probe->parameters);
}

}  // namespace vm_test
