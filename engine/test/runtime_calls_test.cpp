// Local and remote calls out of an engine: handlers, the host, and nothing
// at all for a remote call without a host.
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IMarkVmEventHandler.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"

namespace calls_test {

using namespace markvm;

class CCallSink : public runtime_test::CRecordingSink {
 public:
  int OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                      CYMMessageBlock& block) override {
    calls.push_back(method + "/" + U64ToStr(bundleId) + "/" + U64ToStr(objectId) + "/" + U64ToStr(params.GetCount()) +
                    "/" + params.GetParam("text") + "/" + block.FlattenChained());
    return CYM_OK;
  }
  std::vector<std::string> calls;
};

class CallsTest : public ::testing::Test {
 protected:
  void Start(IMarkVmSink* sink) {
    CYMThreadManager::Instance()->Init();
    std::string page = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(page, "<moxlang scope=\"application\"/>\n");
    ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(page, sink, nullptr));
  }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
    m_engine = nullptr;
  }
  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  // Parameters with a string "text" and a number "n".
  void Call(CYMMessageBlock* block, void* classObject) {
    auto* params = dynamic_cast<CDataTypeParams*>(Engine()->CreateDataType(OBJ_PARAMS));
    params->setValue("text", "hello");
    auto* number = Engine()->CreateDataType(OBJ_INT32);
    params->setValue("n", static_cast<CDataTypeBase*>(number));
    Engine()->RemoteCallRequest(3, "fn.remote", params, block, classObject);
    params->DestroyGC();
  }

  zolm_test::TempDir m_dir;
  CYMAutoPtr<IMarkVm> m_engine;
};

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
    objectId = instance->GetObjectId();
    Call(&block, instance);
    Call(nullptr, nullptr);
    instance->DestroyGC();
  });
  EXPECT_EQ((std::vector<std::string>{"fn.remote/3/" + std::to_string(objectId) + "/1/hello/abc",
                                      "fn.remote/3/0/1/hello/"}),
            sink.calls);
  EXPECT_EQ(0u, block.GetChainedLength());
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
  XMLParams none;
  OnEngine([&] {
    Engine()->LocalEventRequest(0, "fn.local", in, out);
    Engine()->LocalEventRequest(0, "fn.other", in, none);
  });
  EXPECT_EQ("v", out.GetParam("echo"));
  EXPECT_EQ(0u, none.GetCount());
  IMarkVmEventHandler::Instance()->UnRegisterLocalMethodHandler("fn.local");
}

}  // namespace calls_test
