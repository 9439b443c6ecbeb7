// Pages with local, remote and remote event calls: the registered handler
// or the host answers, what the call passes on, and its failures.
#include <regex>
#include <sstream>
#include <thread>

#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IMarkVmEventHandler.h"
#include "markvm/XmlFunction.h"
#include "page_test_support.h"
#include "runtime_test_support.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace calls_element_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;

// A host that records every call it receives (engine and home threads).
class CHost : public runtime_test::CRecordingSink {
 public:
  int OnXMLLocalCall(uint64_t bundleId, const CYMString& method, XMLParams& in, XMLParams& out) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    local.push_back(method + "/" + U64ToStr(bundleId) + "/" + in.GetParam("q"));
    out.AddParam("host", "answered");
    return 0;
  }
  int OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                      CYMMessageBlock& block) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    remote.push_back(Describe(bundleId, objectId, method, params, block));
    return 0;
  }
  int OnXMLRemoteEventCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                           CYMMessageBlock& block) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    events.push_back(Describe(bundleId, objectId, method, params, block));
    eventThread = std::this_thread::get_id();
    return 0;
  }
  // method/bundle/object/parameter count/"text" parameter/"n" parameter/data
  static std::string Describe(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                              CYMMessageBlock& block) {
    return method + "/" + U64ToStr(bundleId) + "/" + U64ToStr(objectId) + "/" + U64ToStr(params.GetCount()) + "/" +
           params.GetParam("text") + "/" + params.GetParam("n") + "/" + block.FlattenChained();
  }
  std::vector<std::string> Local() { return Get(local); }
  std::vector<std::string> Remote() { return Get(remote); }
  std::vector<std::string> Events() { return Get(events); }

  std::vector<std::string> local;
  std::vector<std::string> remote;
  std::vector<std::string> events;
  std::thread::id eventThread;
};

// A page whose handler of "go" runs `body`, with globals "in" (a string
// "q" and a number "n"), "out", "remote" (a string "text" and a number
// "n") and the string "method".
class CallsPageTest : public page_test::CEnginePageTest {
 protected:
  void Start(const std::string& body, IMarkVmSink* sink) {
    ASSERT_NO_FATAL_FAILURE(StartPage(
        "<moxlang scope=\"application\">\n<events><onevent event=\"go\">" + body + "</onevent></events>\n</moxlang>\n",
        sink));
    OnEngine([&] {
      CXmlContext* global = Engine()->GetContainer().GetGlobalContext();
      CDataTypeParams* in = NewParams("in");
      in->setValue("q", "question");
      in->setValue("n", static_cast<CDataTypeBase*>(Engine()->CreateDataType(OBJ_INT32)));
      m_out = NewParams("out");
      m_out->setValue("stale", "old");
      CDataTypeParams* remote = NewParams("remote");
      remote->setValue("text", "hello");
      remote->setValue("n", static_cast<CDataTypeBase*>(Engine()->CreateDataType(OBJ_INT32)));
      auto* method = dynamic_cast<CDataTypeString*>(Engine()->CreateDataType(OBJ_STRING));
      method->set_data("fn.calls");
      ASSERT_EQ(CYM_OK, global->MakeDataType("method", method));
      auto* text = dynamic_cast<CDataTypeString*>(Engine()->CreateDataType(OBJ_STRING));
      text->set_data("not params");
      ASSERT_EQ(CYM_OK, global->MakeDataType("text", text));
    });
  }
  // Each element runs on a fresh page whose handler then logs "after";
  // `check` sees the element and the traces of its run.
  template <size_t N>
  void RunEachFresh(const char* const (&elements)[N], IMarkVmSink* sink,
                    const std::function<void(const char*, CTraceRecorder&)>& check) {
    Start("", sink);
    for (const char* element : elements) {
      SCOPED_TRACE(element);
      m_engine->StoptEngine();
      m_engine = nullptr;
      CTraceRecorder traces;
      Start(std::string(element) + "<log>after</log>", sink);
      Go();
      check(element, traces);
    }
  }
  CDataTypeParams* NewParams(const char* name) {
    auto* value = dynamic_cast<CDataTypeParams*>(Engine()->CreateDataType(OBJ_PARAMS));
    EXPECT_EQ(CYM_OK, Engine()->GetContainer().GetGlobalContext()->MakeDataType(name, value));
    return value;
  }
  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  void Go() {
    if (HasFatalFailure()) return;
    XMLParams params;
    CYMMessageBlock block(0);
    ASSERT_EQ(CYM_OK, m_engine->PostXMLEvent(0, 0, "go", params, block));
    m_engine->SendXMLEvent(0, 0, "flush", params, block);
  }
  // The entries of the global "out", as name=value in entry order.
  std::string Out() {
    std::string text;
    OnEngine([&] {
      for (CParamEntry* entry = m_out->begin(); entry; entry = entry->GetNext()) {
        text += entry->GetName() + "=" + (entry->GetValue() ? entry->GetValue()->ToString() : CYMString()) + ";";
      }
    });
    return text;
  }

  CDataTypeParams* m_out = nullptr;
};

// Registers a handler for the test's life.
class CLocalHandler {
 public:
  CLocalHandler(const char* name, IMarkVmEventHandler::LocalMethodHandler handler) : m_name(name) {
    EXPECT_EQ(CYM_OK, IMarkVmEventHandler::Instance()->RegisterLocalMethodHandler(name, handler));
  }
  ~CLocalHandler() { IMarkVmEventHandler::Instance()->UnRegisterLocalMethodHandler(m_name); }

 private:
  CYMString m_name;
};

}  // namespace

TEST_F(CallsPageTest, ALocalCallIsAnsweredByItsHandlerIntoTheOutParameters) {
  std::vector<std::string> seen;
  CLocalHandler handler("fn.calls", [&](IMarkVm*, uint64_t bundleId, CYMString method, XMLParams& in,
                                        XMLParams& out) {
    seen.push_back(method + "/" + U64ToStr(bundleId) + "/" + U64ToStr(in.GetCount()) + "/" + in.GetParam("q"));
    out.AddParam("answer", in.GetParam("q") + "!");
  });
  CHost host;
  // The method is an expression: a variable holding the name, or a literal.
  Start("<localcall method=\"method\" inparam=\"in\" outparam=\"out\"/>"
        "<localcall method=\"'fn.calls'\" inparam=\"in\" outparam=\"out\"/><log>after</log>",
        &host);
  Go();
  // Only the string entry goes in, with session id 0; the out parameters
  // hold exactly the answer.
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/1/question", "fn.calls/0/1/question"}), seen);
  EXPECT_EQ("answer=question!;", Out());
  EXPECT_TRUE(host.Local().empty()) << "the handler took the call";
  EXPECT_EQ((Lines{"after"}), Log());
}

TEST_F(CallsPageTest, ALocalCallWithoutAHandlerReachesTheHost) {
  CHost host;
  Start("<localcall method=\"'fn.nohandler'\" inparam=\"in\" outparam=\"out\"/><log>after</log>", &host);
  Go();
  EXPECT_EQ((std::vector<std::string>{"fn.nohandler/0/question"}), host.Local());
  EXPECT_EQ("host=answered;", Out());
  EXPECT_EQ((Lines{"after"}), Log());
}

TEST_F(CallsPageTest, AFailingLocalCallEndsTheHandlerWithItsErrorLine) {
  const char* cases[] = {
      "<localcall method=\"'fn.calls'\" inparam=\"in\"/>",                          // no out parameters
      "<localcall method=\"'fn.calls'\" outparam=\"out\"/>",                        // no in parameters
      "<localcall method=\"'fn.calls'\" inparam=\"in\" outparam=\"text\"/>",        // out is no params value
      "<localcall method=\"'fn.calls'\" inparam=\"missing\" outparam=\"out\"/>",    // no such variable
      "<localcall method=\"nosuchname\" inparam=\"in\" outparam=\"out\"/>",         // the method fails
  };
  CHost host;
  RunEachFresh(cases, &host, [&](const char*, CTraceRecorder& traces) {
    EXPECT_EQ(1u, traces.With("localcall element exec error").size());
    EXPECT_EQ("stale=old;", Out()) << "the out parameters stay";
  });
  EXPECT_TRUE(host.Local().empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(CallsPageTest, ARemoteCallHandsMethodStringParametersAndBodyToTheHost) {
  CHost host;
  Start("<remotecall method=\"method\" params=\"remote\"><applicationdata>abc&lt;%= 1 + 1 %&gt;</applicationdata>"
        "</remotecall>"
        "<remotecall method=\"'fn.bare'\"/><log>after</log>",
        &host);
  Go();
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/0/1/hello//abc2", "fn.bare/0/0/0///"}), host.Remote());
  EXPECT_EQ((Lines{"after"}), Log());
}

// JSON bodies and sources are sent as remote-call bodies (a jsonbody in its
// styled form); the application element sends its request the same way,
// with its params variable and its applicationdata text; an application
// without an event sends nothing.
TEST_F(CallsPageTest, JsonBodiesAndTheApplicationRequestReachTheHost) {
  CHost host;
  Start("<remotecall method=\"'fn.json'\"><jsonbody>{\"a\":&lt;%= 1 + 1 %&gt;}</jsonbody></remotecall>"
        "<remotecall method=\"'fn.src'\"><jsonsrc src=\"text\"/></remotecall>"
        "<application method=\"getParam\" params=\"remote\" event=\"fn.app\"><applicationdata>app data"
        "</applicationdata></application><application params=\"nosuchname\"/><log>after</log>",
        &host);
  Go();
  EXPECT_EQ((std::vector<std::string>{"fn.json/0/0/0///{\n\t\"a\" : 2\n}\n", "fn.src/0/0/0///not params",
                                      "fn.app/0/0/1/hello//app data"}),
            host.Remote());
  EXPECT_EQ((Lines{"after"}), Log());
}

TEST_F(CallsPageTest, ARemoteCallGoesToARegisteredRemoteHandlerBeforeTheHost) {
  std::vector<std::string> seen;
  ASSERT_EQ(CYM_OK, IMarkVmEventHandler::Instance()->RegisterRemoteMethodHandler(
                   "fn.calls", [&](IMarkVm*, uint64_t bundleId, uint64_t objectId, CYMString method,
                                   XMLParams& params, CYMMessageBlock& block) {
                     seen.push_back(CHost::Describe(bundleId, objectId, method, params, block));
                   }));
  CHost host;
  Start("<remotecall method=\"method\" params=\"remote\"><applicationdata>xyz</applicationdata></remotecall>",
        &host);
  Go();
  IMarkVmEventHandler::Instance()->UnRegisterRemoteMethodHandler("fn.calls");
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/0/1/hello//xyz"}), seen);
  EXPECT_TRUE(host.Remote().empty());
}

TEST_F(CallsPageTest, ARemoteEventCallReachesTheHostOnTheHomeThread) {
  CHost host;
  Start("<remoteeventcall method=\"method\" params=\"remote\"><applicationdata>data</applicationdata>"
        "</remoteeventcall><log>after</log>",
        &host);
  Go();
  EXPECT_EQ((Lines{"after"}), Log()) << "nothing is waited for";
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !host.Events().empty(); }));
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/0/1/hello//data"}), host.Events());
  EXPECT_EQ(std::this_thread::get_id(), host.eventThread);
  EXPECT_TRUE(host.Remote().empty());
}

// The message block a script built reaches the host byte for byte, zero
// bytes included, as the body of a remote call (messageblocksrc) and of a
// remote event call (msgblock); the variable keeps its readable bytes.
TEST_F(CallsPageTest, AMessageBlockBodyReachesTheHostByteForByte) {
  CHost host;
  Start("<messageblock name=\"mb\" size=\"16\"/><int32 name=\"n\" value=\"258\"/>"
        "<string name=\"s\" value=\"'ab'\"/><streamto to=\"mb\" name=\"n\"/><streamto to=\"mb\" name=\"s\"/>"
        "<remotecall method=\"method\"><messageblocksrc src=\"mb\"><log>inside</log></messageblocksrc>"
        "</remotecall><remoteeventcall method=\"method\" msgblock=\"mb\"/><log>after</log>",
        &host);
  Go();
  const std::string body("\0\0\x01\x02\0\0\0\x02" "ab", 10);
  EXPECT_EQ((Lines{"inside", "after"}), Log());
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/0/0///" + body}), host.Remote());
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !host.Events().empty(); }));
  EXPECT_EQ((std::vector<std::string>{"fn.calls/0/0/0///" + body}), host.Events());
}

// A message-block source sends the chain its variable holds when the call
// goes, after the source's children ran: a chain they destroyed sends no
// body (and is not read after it is gone), a chain they wrote to sends
// what it holds then. Each run of the page looks the variable up afresh.
TEST_F(CallsPageTest, AMessageBlockSourceSendsTheChainItsVariableHoldsWhenTheCallGoes) {
  CHost host;
  Start("<messageblock name=\"mb\" size=\"16\"/><string name=\"s\" value=\"'abc'\"/>"
        "<string2messageblock name=\"s\" to=\"mb\"/>"
        "<remotecall method=\"'fn.gone'\"><messageblocksrc src=\"mb\"><destroychained name=\"mb\"/>"
        "</messageblocksrc></remotecall>"
        "<messageblock name=\"m2\" size=\"16\"/>"
        "<remotecall method=\"'fn.late'\"><messageblocksrc src=\"m2\"><string2messageblock name=\"s\" to=\"m2\"/>"
        "</messageblocksrc></remotecall><log>after</log>",
        &host);
  Go();
  Go();
  EXPECT_EQ((Lines{"after", "after"}), Log());
  EXPECT_EQ((std::vector<std::string>{"fn.gone/0/0/0///", "fn.late/0/0/0///abc", "fn.gone/0/0/0///",
                                      "fn.late/0/0/0///abc"}),
            host.Remote());
}

TEST_F(CallsPageTest, AnUnknownMethodWithoutAHostDoesNothing) {
  Start("<remotecall method=\"'fn.nobody'\" params=\"remote\"/><remoteeventcall method=\"'fn.nobody'\"/>"
        "<localcall method=\"'fn.nobody'\" inparam=\"in\" outparam=\"out\"/><log>after</log>",
        nullptr);
  Go();
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_EQ((Lines{"after"}), Log());
  EXPECT_EQ("", Out()) << "the local call's answer is empty";
}

TEST_F(CallsPageTest, FailingRemoteCallsEndTheHandlerWithTheirErrorLine) {
  const char* cases[] = {
      "<remotecall method=\"'fn.calls'\" params=\"nosuchname\"/>",          // params do not evaluate
      "<remotecall method=\"nosuchname\"/>",                                 // the method fails
      "<remoteeventcall method=\"'fn.calls'\" msgblock=\"text\"/>",         // not a message block
      "<remotecall><applicationdata></applicationdata></remotecall>",      // an empty body fails first
  };
  CHost host;
  RunEachFresh(cases, &host, [&](const char* element, CTraceRecorder& traces) {
    const bool body = std::string(element).find("applicationdata") != std::string::npos;
    EXPECT_EQ(body ? 0u : 1u, traces.With("remotecall element exec error").size());
  });
  zolm_test::PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(host.Remote().empty());
  EXPECT_TRUE(host.Events().empty());
  EXPECT_TRUE(Log().empty());
}

TEST(CallElementsTest, CloneKeepsTheAttributesAndDumpShowsThem) {
  CXmlRemoteEventCall call;
  call.set_method("'m'");
  call.set_params("p");
  call.set_msgblock("b");
  std::unique_ptr<CXmlElement> copy(call.Clone(false));
  auto* clone = dynamic_cast<CXmlRemoteEventCall*>(copy.get());
  ASSERT_NE(nullptr, clone);
  EXPECT_EQ(ELEM_REMOTEEVENTCALL, clone->GetType());
  EXPECT_EQ("b", clone->get_msgblock());
  std::ostringstream dump;
  clone->Dump(1, dump);
  EXPECT_EQ("  Begin Dump CXmlRemoteEventCall:  (method = 'm'  params = p)\n", dump.str());

  CXmlLocalCall local;
  local.set_method("m");
  local.set_inparam("i");
  local.set_outparam("o");
  std::unique_ptr<CXmlElement> localCopy(local.Clone(true));
  EXPECT_EQ("o", dynamic_cast<CXmlLocalCall*>(localCopy.get())->get_outparam());
  std::ostringstream localDump;
  localCopy->Dump(0, localDump);
  EXPECT_EQ("Begin Dump CXmlLocalCall:  (method = m  params = i)\n", localDump.str());
  EXPECT_EQ(CYM_OK, local.ExecuteBody(nullptr));
}

}  // namespace calls_element_test
