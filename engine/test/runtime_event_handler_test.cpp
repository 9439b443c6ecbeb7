/*
 * Exercises the process-wide registry that maps method names to remote and local handlers. Each
 * test fetches the single instance, registers handlers under a name, looks them up and calls the
 * result directly with no engine behind it. What a handler wrote into a test's local variable
 * shows which one was found. Because the registry is shared by both tests, they work with
 * different names.
 */
#include <gtest/gtest.h>

#include "markvm/IMarkVmEventHandler.h"

using namespace markvm;

namespace {

// The handler ignores its arguments and stores value through slot, so the number left in the slot
// identifies the handler that ran. It holds a bare pointer: the slot must still exist whenever the
// handler is called.
IMarkVmEventHandler::RemoteMethodHandler RemoteReturning(int* slot, int value) {
  return [slot, value](IMarkVm*, uint64_t, uint64_t, CYMString, XMLParams&, CYMMessageBlock&) { *slot = value; };
}

}  // namespace

TEST(MethodHandlerRegistry, ARemoteNameRegisteredTwiceKeepsTheFirstHandler) {
  IMarkVmEventHandler* registry = IMarkVmEventHandler::Instance();
  EXPECT_EQ(registry, IMarkVmEventHandler::Instance());
  int called = 0;
  EXPECT_EQ(CYM_OK, registry->RegisterRemoteMethodHandler("zolm_create_process", RemoteReturning(&called, 1)));
  EXPECT_EQ(CYM_ERROR_FAILURE, registry->RegisterRemoteMethodHandler("zolm_create_process", RemoteReturning(&called, 2)));
  IMarkVmEventHandler::RemoteMethodHandler found = registry->FindRemoteMethodHandler("zolm_create_process");
  ASSERT_TRUE(static_cast<bool>(found));
  XMLParams params;
  CYMMessageBlock block(0);
  found(nullptr, 0, 0, "zolm_create_process", params, block);
  EXPECT_EQ(1, called);
  // After unregistering, the name takes a new handler.
  EXPECT_EQ(CYM_OK, registry->UnRegisterRemoteMethodHandler("zolm_create_process"));
  EXPECT_EQ(CYM_ERROR_FAILURE, registry->UnRegisterRemoteMethodHandler("zolm_create_process"));
  EXPECT_FALSE(static_cast<bool>(registry->FindRemoteMethodHandler("zolm_create_process")));
  EXPECT_EQ(CYM_OK, registry->RegisterRemoteMethodHandler("zolm_create_process", RemoteReturning(&called, 2)));
  // The name used for the lookup and the method name passed to the handler are separate; an empty
  // one does here because this handler ignores it.
  registry->FindRemoteMethodHandler("zolm_create_process")(nullptr, 0, 0, "", params, block);
  EXPECT_EQ(2, called);
}

TEST(MethodHandlerRegistry, TablesAreSeparateAndNamesExact) {
  IMarkVmEventHandler* registry = IMarkVmEventHandler::Instance();
  std::string seen;
  ASSERT_EQ(CYM_OK, registry->RegisterLocalMethodHandler(
                   "calc", [&](IMarkVm*, uint64_t bundle, CYMString method, XMLParams& in, XMLParams& out) {
                     // Records what the caller passed, so bundle 4 under "calc" reads "calc:4",
                     // and input a = "x" comes back as r = "x!".
                     seen = method + ":" + U64ToStr(bundle);
                     out.AddParam("r", in.GetParam("a") + "!");
                   }));
  EXPECT_FALSE(static_cast<bool>(registry->FindRemoteMethodHandler("calc")));
  EXPECT_FALSE(static_cast<bool>(registry->FindLocalMethodHandler("Calc")));
  EXPECT_FALSE(static_cast<bool>(registry->FindLocalMethodHandler("calc ")));
  EXPECT_FALSE(static_cast<bool>(registry->FindLocalMethodHandler("")));
  EXPECT_EQ(CYM_ERROR_FAILURE, registry->UnRegisterLocalMethodHandler("never"));
  // One name may have a remote and a local handler.
  int remote = 0;
  EXPECT_EQ(CYM_OK, registry->RegisterRemoteMethodHandler("calc", RemoteReturning(&remote, 5)));

  IMarkVmEventHandler::LocalMethodHandler local = registry->FindLocalMethodHandler("calc");
  ASSERT_TRUE(static_cast<bool>(local));
  // The copy stays usable when the registry drops the name.
  EXPECT_EQ(CYM_OK, registry->UnRegisterLocalMethodHandler("calc"));
  XMLParams in, out;
  in.AddParam("a", "x");
  local(nullptr, 4, "calc", in, out);
  EXPECT_EQ("calc:4", seen);
  EXPECT_EQ("x!", out.GetParam("r"));
  EXPECT_TRUE(static_cast<bool>(registry->FindRemoteMethodHandler("calc")));

  // An empty name is a name like any other; an empty handler is stored as
  // given and found as "no handler".
  EXPECT_EQ(CYM_OK, registry->RegisterLocalMethodHandler("", IMarkVmEventHandler::LocalMethodHandler()));
  // The duplicate check goes by the name being present, not by the handler being callable, so an
  // empty handler still blocks a second registration.
  EXPECT_EQ(CYM_ERROR_FAILURE, registry->RegisterLocalMethodHandler("", IMarkVmEventHandler::LocalMethodHandler()));
  EXPECT_FALSE(static_cast<bool>(registry->FindLocalMethodHandler("")));
}
