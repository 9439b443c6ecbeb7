// Local and remote calls out of an engine: handlers, the host, and nothing
// at all for a remote call without a host.
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IMarkVmEventHandler.h"
#include "runtime/APIEventHandler.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"

namespace calls_test {

using namespace markvm;

// Turns every remote call that reaches the host into one slash-joined string, so a test can
// compare a whole call, and the order of several, with a single equality check.
class CCallSink : public runtime_test::CRecordingSink {
 public:
  int OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                      CYMMessageBlock& block) override {
    // The fields are method, bundle id, object id, parameter count, the "text" parameter and the
    // data. "fn.remote/3/0/1/hello/" therefore reads as bundle 3, no class object, one parameter,
    // text "hello" and no data.
    calls.push_back(method + "/" + U64ToStr(bundleId) + "/" + U64ToStr(objectId) + "/" + U64ToStr(params.GetCount()) +
                    "/" + params.GetParam("text") + "/" + block.FlattenChained());
    return CYM_OK;
  }
  std::vector<std::string> calls;
};

class CallsTest : public vm_test::EmptyPageEngineTest {
 protected:
  // Parameters with a string "text" and a number "n".
  void Call(CYMMessageBlock* block, void* classObject) {
    // Data types are made on the engine's thread, so call this helper only from inside OnEngine,
    // as the tests here do.
    auto* params = dynamic_cast<CDataTypeParams*>(Engine()->CreateDataType(OBJ_PARAMS));
    params->setValue("text", "hello");
    auto* number = Engine()->CreateDataType(OBJ_INT32);
    // The number is there to be left out: the list holds two entries, yet the host's record shows
    // a count of 1, because only the string parameter travels.
    params->setValue("n", static_cast<CDataTypeBase*>(number));
    Engine()->RemoteCallRequest(3, "fn.remote", params, block, classObject);
    params->DestroyGC();
  }
};

// The handler is registered and still must not run: without a host the request ends before any
// handler is looked up, and the block is not read either.
TEST_F(CallsTest, ARemoteCallWithoutAHostDoesNothing) {
  Start(nullptr);
  int handled = 0;
  IMarkVmEventHandler::Instance()->RegisterRemoteMethodHandler(
      "fn.remote", [&](IMarkVm*, uint64_t, uint64_t, CYMString, XMLParams&, CYMMessageBlock&) { ++handled; });
  CYMMessageBlock block(16);
  ASSERT_EQ(CYM_OK, block.Write("abc", 3));
  OnEngine([&] { Call(&block, nullptr); });
  EXPECT_EQ(0, handled);
  EXPECT_EQ(3u, block.GetChainedLength()) << "the data stays unread";
  // The handler table is shared by the whole process and the lambda refers to a local counter, so
  // it has to be taken out before the test returns.
  IMarkVmEventHandler::Instance()->UnRegisterRemoteMethodHandler("fn.remote");
}

TEST_F(CallsTest, ARemoteCallPassesStringParametersDataAndTheClassObjectToTheHost) {
  CCallSink sink;
  Start(&sink);
  CYMMessageBlock block(16);
  ASSERT_EQ(CYM_OK, block.Write("abc", 3));
  uint64_t objectId = 0;
  OnEngine([&] {
    CValueObject* instance = Engine()->CreateDataType(OBJ_CLASS);
    // The id is kept because the instance is destroyed inside this same block, while the expected
    // string is built only afterwards.
    objectId = instance->GetObjectId();
    Call(&block, instance);
    // The second call has neither block nor class object; the host then sees object id 0 and empty
    // data instead of a missing call.
    Call(nullptr, nullptr);
    instance->DestroyGC();
  });
  EXPECT_EQ((std::vector<std::string>{"fn.remote/3/" + std::to_string(objectId) + "/1/hello/abc",
                                      "fn.remote/3/0/1/hello/"}),
            sink.calls);
  // With a host the caller's block is read to its end, in contrast to the three bytes that stay
  // when there is none.
  EXPECT_EQ(0u, block.GetChainedLength());
}

// The engine's own table declines a name it does not hold; the call then
// reaches the handler registered under it, or else the host.
TEST_F(CallsTest, ARemoteCallTheTableDeclinesReachesTheRegisteredHandlerOrTheHost) {
  CCallSink sink;
  Start(&sink);
  int handled = 0;
  IMarkVmEventHandler::Instance()->RegisterRemoteMethodHandler(
      "fn.remote", [&](IMarkVm*, uint64_t, uint64_t, CYMString, XMLParams&, CYMMessageBlock&) { ++handled; });
  OnEngine([&] {
    XMLParams params;
    CYMMessageBlock data(0);
    // Asks the table directly first, to show that the refusal comes from the table itself and that
    // the handler's run below is a later step.
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND,
              Engine()->GetAPIEventHandler().OnXMLRemoteCall(Engine(), 3, 0, "fn.remote", params, data));
    Call(nullptr, nullptr);
  });
  IMarkVmEventHandler::Instance()->UnRegisterRemoteMethodHandler("fn.remote");
  EXPECT_EQ(1, handled);
  // A registered handler takes the call away from the host; it is not delivered to both.
  EXPECT_TRUE(sink.calls.empty());
  // The same call once the handler is gone: the counter stays at 1 and the host receives it.
  OnEngine([&] { Call(nullptr, nullptr); });
  EXPECT_EQ(1, handled);
  EXPECT_EQ((std::vector<std::string>{"fn.remote/3/0/1/hello/"}), sink.calls);
}

TEST_F(CallsTest, ALocalCallReachesItsHandlerAndWithoutOneLeavesTheAnswerEmpty) {
  Start(nullptr);
  IMarkVmEventHandler::Instance()->RegisterLocalMethodHandler(
      "fn.local", [](IMarkVm*, uint64_t, CYMString, XMLParams& in, XMLParams& out) {
        out.AddParam("echo", in.GetParam("q"));
      });
  XMLParams in;
  in.AddParam("q", "v");
  XMLParams out;
  // A separate answer list, so that the echo from the handled call cannot hide what the unhandled
  // one leaves behind.
  XMLParams none;
  OnEngine([&] {
    Engine()->LocalEventRequest(0, "fn.local", in, out);
    Engine()->LocalEventRequest(0, "fn.other", in, none);
  });
  EXPECT_EQ("v", out.GetParam("echo"));
  EXPECT_EQ(0u, none.GetCount());
  IMarkVmEventHandler::Instance()->UnRegisterLocalMethodHandler("fn.local");
}

// A table with built-in methods of its own.
class CTestAPI : public CAPIEventHandler {
 public:
  long Ok(uint64_t sessionId, uint64_t objectId, const CYMString& name, XMLParams& params, CYMMessageBlock& data) {
    calls.push_back(name + "/" + U64ToStr(sessionId) + "/" + U64ToStr(objectId) + "/" + params.GetParam("p") + "/" +
                    data.FlattenChained());
    return 0;
  }
  long Refuse(uint64_t, uint64_t, const CYMString&, XMLParams&, CYMMessageBlock&) { return CYM_ERROR_NOT_SUPPORTED; }
  std::vector<std::string> calls;
};

TEST(APIEventHandlerTest, TheTableAnswersItsOwnMethodsAndDeclinesEveryOtherCall) {
  vm_test::CTraceRecorder traces;
  CTestAPI api;
  // The cast turns a pointer to a CTestAPI method into one of the base class type. That is valid
  // only while the table calls it on an object that really is a CTestAPI, as here.
  api.AddHandler("ok", static_cast<CAPIEventHandler::Method>(&CTestAPI::Ok));
  api.AddHandler("ok", static_cast<CAPIEventHandler::Method>(&CTestAPI::Refuse));  // the first stays
  api.AddHandler("refuse", static_cast<CAPIEventHandler::Method>(&CTestAPI::Refuse));
  // A name with a null method counts as held: calling it gives CYM_ERROR_FAILURE and a trace line,
  // not CYM_ERROR_NAME_NOT_FOUND.
  api.AddHandler("empty", nullptr);
  XMLParams params;
  params.AddParam("p", "v");
  XMLParams out;
  CYMMessageBlock data(2, "xy", 0, 2);
  EXPECT_EQ(CYM_OK, api.OnXMLRemoteCall(nullptr, 4, 5, "ok", params, data));
  EXPECT_EQ(CYM_OK, api.OnXMLRemoteEventCall(nullptr, 4, 5, "ok", params, data));
  // Both entry points share the same methods, and both records end in "xy" from one block, so
  // flattening the data does not consume it.
  EXPECT_EQ((std::vector<std::string>{"ok/4/5/v/xy", "ok/4/5/v/xy"}), api.calls);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, api.OnXMLRemoteCall(nullptr, 4, 5, "unknown", params, data));
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, api.OnXMLLocalCall(nullptr, 4, "ok", params, out)) << "no local methods";
  // The method's own result code comes back unchanged, and the refusal is traced once under the
  // method's name.
  EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, api.OnXMLRemoteEventCall(nullptr, 4, 5, "refuse", params, data));
  EXPECT_EQ(CYM_ERROR_FAILURE, api.OnXMLRemoteCall(nullptr, 4, 5, "empty", params, data));
  EXPECT_EQ(1u, traces.With("CMoxLangEventHandler::OnXMLRemoteEventCall error type=refuse").size());
  EXPECT_EQ(1u, traces.With("CMoxLangEventHandler::OnXMLRemoteCall sender is null").size());
}

}  // namespace calls_test
