// Module elements in running engines: a probe element the test registers
// (it does what its "op" attribute says through IXmlContextExecute and
// records the outcome), continue-on-error, clones per use, the register
// shared by engines, and the value operations of the module interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/XmlElementExtManager.h"
#include "extension/XmlElementNode.h"
#include "markvm/DataTypeObject.h"
#include "markvm/IMarkVmManager.h"
#include "objects/NetworkDataType.h"
#include "page_test_support.h"
#include "runtime/MarkVm.h"
#include "testsupport.h"
#include "vm_test_support.h"

namespace extension_module_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;

// Probes write from engine threads while the test reads from its own, so each access takes the
// lock. Get() returns a copy, which lets the caller compare lines while further probes may still
// be writing.
class CProbeLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  Lines Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  Lines m_lines;
};

// Allocated once and never deleted, so a probe that still runs while the process exits finds a
// live log.
CProbeLog& ProbeLog() {
  static CProbeLog* log = new CProbeLog;
  return *log;
}

// A module's own object, counted while alive.
class CModuleObject : public IXmlObjectType, public CYMReferenceControlSingleThread {
 public:
  // The count is atomic because objects are made on an engine's thread and the number is read on
  // the test's.
  CModuleObject() { ++s_live; }
  ~CModuleObject() override { --s_live; }
  static std::atomic<int> s_live;
};
std::atomic<int> CModuleObject::s_live{0};

// Ids start at 1, which leaves 0 as the origin of a probe that was not cloned.
std::atomic<int> g_nextProbe{1};

// The probe: every instance has an id and the id of the instance it was
// cloned from.
class CProbe : public IXmlElementExecute {
 public:
  explicit CProbe(int origin = 0) : m_id(g_nextProbe++), m_origin(origin) {}

  // Performs one operation and logs one line made of the op, its outcome and the return code.
  // Output variables start with values a successful call would not be expected to give, so the
  // line shows whether a failing call wrote to them. An unknown op logs its name and succeeds.
  long Execute(IXmlContextExecute* c) override {
    const std::string op = m_attributes.GetParam("op");
    const CYMString name = m_attributes.GetParam("name");
    const CYMString value = m_attributes.GetParam("value");
    std::string line = op;
    long rv = CYM_OK;
    if (op == "ok") {
      line += " " + std::to_string(m_id) + " from " + std::to_string(m_origin);
    } else if (op == "fail") {
      rv = CYM_ERROR_FAILURE;
    } else if (op == "setstring") {
      rv = c->SetValue(name, value);
    } else if (op == "setlong") {
      // Converting to long selects the integer overload of SetValue; passing the text itself would
      // select the string one.
      rv = c->SetValue(name, std::atol(value.c_str()));
    } else if (op == "getstring") {
      CYMString out = "unchanged";
      rv = c->GetValue(name, out);
      line += " " + out;
    } else if (op == "getlong") {
      long out = -1;
      rv = c->GetValue(name, out);
      line += " " + std::to_string(out);
    } else if (op == "setobject") {
      // The local pointer gives up its hold when the branch ends, so afterwards only the variable
      // can keep the object alive.
      CYMAutoPtr<IXmlObjectType> object(new CModuleObject);
      rv = c->SetValue(name, object);
    } else if (op == "getobject") {
      CYMAutoPtr<IXmlObjectType> out;
      rv = c->GetValue(name, out);
      // A module's object does not come back bare: it arrives inside a CRegisterNodeObj, which is
      // asked for it.
      auto* holder = dynamic_cast<CRegisterNodeObj*>(out.Get());
      line += holder ? " type " + std::to_string(holder->GetObjType()) + " holds " +
                           (dynamic_cast<CModuleObject*>(holder->GetObject()) ? "module object" : "other")
                     : " none";
    } else if (op == "hold") {
      // A marker that must never be dereferenced. It separates two outcomes that would look alike
      // from a null start: "null" means the call wrote a null, while "held" with an error code
      // means it wrote nothing.
      IXmlObjectType* out = reinterpret_cast<IXmlObjectType*>(1);
      rv = c->GetObjectHoldDataType(name, out);
      line += out ? " held" : " null";
    } else if (op == "uint32") {
      uint32_t out = 99;
      rv = c->String2UInt32(value, out);
      line += " " + std::to_string(out);
    } else if (op == "content") {
      line += " [" + c->GetContent() + "]";
    } else if (op == "eval") {
      line += " [" + c->StringEvaluate(value) + "]";
    } else if (op == "params") {
      XMLParams out;
      rv = c->GetParams(value, out);
      line += " k=" + out.GetParam("k");
    } else if (op == "block") {
      CYMMessageBlock* block = nullptr;
      rv = c->GetMessageBlock(value, &block);
      line += block ? " " + block->FlattenChained() : " none";
    } else if (op == "engine") {
      line += c->GetMarkVm() && c->GetXMLContext() ? " both" : " missing";
    }
    // Logged before the return, so a failing probe leaves its line even when the engine stops the
    // function after it.
    ProbeLog().Add(line + " rv=" + std::to_string(rv));
    return rv;
  }
  CYMString GetElementName() override { return "probe"; }
  void OnStartElement(const XMLParams& attributes) override { m_attributes = attributes; }
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() override { return "<probe op=\"ok\" />"; }
  // Passes its own id as the origin and leaves the attributes behind; a clone gets those from its
  // own OnStartElement.
  IXmlElementExecute* Clone() override { return new CProbe(m_id); }

  const int m_id;
  const int m_origin;

 private:
  XMLParams m_attributes;
};

// Registers the probe under `tag` once per process; the first instance's id.
int RegisterProbe(const char* tag) {
  // The register lives as long as the process and refuses a name it already has, so later tests
  // must look the tag up first and reuse the probe found. The cast to CProbe holds only for tags
  // that were registered with one.
  auto* reg = static_cast<CXmlElementRegister*>(IXmlElementRegister::Instance());
  if (CXmlElementNode* node = reg->FindElement(tag)) return static_cast<CProbe*>(node->GetElementExecute())->m_id;
  auto* probe = new CProbe;
  const int id = probe->m_id;
  EXPECT_EQ(CYM_OK, reg->RegisterElementExecute(tag, probe));
  return id;
}

CXmlElementExtManager* Table(IMarkVm* engine) { return static_cast<CMarkVm*>(engine)->GetElementExt(); }

// RunOn is given a function that returns a value, hence the wrapper. Callers capture locals by
// reference and read them right after the call, so they rely on the function having finished by
// then.
void OnEngine(IMarkVm* engine, const std::function<void()>& fn) {
  zolm_test::RunOn(static_cast<CMarkVm*>(engine)->GetEngineThread(), [&] {
    fn();
    return 0;
  });
}

class ModulePageTest : public page_test::CEnginePageTest {
 protected:
  void SetUp() override {
    CEnginePageTest::SetUp();
    // The log is shared by the whole process, so lines of an earlier test would otherwise be
    // counted in this one.
    ProbeLog().Clear();
    // Registered before a test starts its engine, because an engine takes over the register at its
    // first parse and does not see later entries.
    m_probeId = RegisterProbe("probe");
  }
  void Start(const std::string& page) { StartOn(m_engine, "main.mlang", page); }
  // Tests with several engines give each its own file name. A failing ASSERT here leaves only this
  // helper, so the calling test goes on.
  void StartOn(CYMAutoPtr<IMarkVm>& engine, const std::string& file, const std::string& page) {
    const std::string path = m_dir.path() + "/" + file;
    zolm_test::WriteFile(path, page);
    ASSERT_EQ(CYM_OK, IMarkVmManager::Instance()->CreateMarkVm(engine));
    ASSERT_EQ(CYM_OK, engine->StartEngine(path, nullptr, nullptr));
  }
  static std::string Page(const std::string& declarations, const std::string& main) {
    return "<moxlang scope=\"application\">" + declarations + "<function name=\"main\">" + main +
           "</function></moxlang>";
  }

  // The search resumes behind the inserted text. The caller replaces "<probe " with a text that
  // begins with "<probe " itself, so searching again from the same place would never end. An empty
  // "from" would not end either.
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  int m_probeId = 0;
};

}  // namespace

TEST_F(ModulePageTest, ContinueOnErrorIsEvaluatedOncePerRunAlsoAfterASuccess) {
  // Each condition counts its own evaluation in n. The first probe succeeds and makes n 1, and its
  // false condition stops nothing. The second fails with n at 2 and a true condition, and the
  // third goes on without touching n, so the log shows 2. The last one fails with a false
  // condition, which ends the function before "never".
  CTraceRecorder trace;
  Start(Page("",
             "<script>var n = 0;</script>"
             "<probe op=\"ok\" continue-on-error=\"(n += 1) == 0\"/>"
             "<probe op=\"fail\" continue-on-error=\"(n += 1) &gt; 0\"/>"
             "<probe op=\"fail\" continue-on-error=\"true\"/>"
             "<log>n=&lt;%= n %&gt;</log>"
             "<probe op=\"fail\" continue-on-error=\"(n += 1) == 0\"/>"
             "<log>never</log>"));
  EXPECT_EQ((Lines{"n=2"}), Log());
  // One trace, from the last probe.
  EXPECT_EQ((std::vector<std::string>{"element:probe, exec error"}), trace.With("element:"));
}

TEST_F(ModulePageTest, EveryUseOfATagIsAFreshCloneOfTheEnginesPrototype) {
  Start(Page("", "<probe op=\"ok\"/><probe op=\"ok\"/><probe op=\"ok\"/>"));
  // Lines have the form "ok 5 from 4 rv=0": the id of the probe that ran, then the id of the one
  // it was cloned from.
  const Lines lines = ProbeLog().Get();
  ASSERT_EQ(3u, lines.size());
  CProbe* prototype = nullptr;
  // The table belongs to the engine, so it is read on the engine's thread and only the pointer is
  // carried out.
  OnEngine(m_engine, [&] {
    auto* node = dynamic_cast<CXmlElementNode*>(Table(m_engine)->GetPrototype("probe"));
    prototype = node ? static_cast<CProbe*>(node->GetElementExecute()) : nullptr;
  });
  ASSERT_NE(nullptr, prototype);
  // The engine's prototype is a clone of the registered element; each use
  // a clone of the prototype.
  EXPECT_EQ(m_probeId, prototype->m_origin);
  // The same origin in each line shows that uses are cloned from the prototype and not from one
  // another.
  const std::string from = " from " + std::to_string(prototype->m_id) + " rv=0";
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    ASSERT_NE(std::string::npos, line.find(from)) << line;
    ids.push_back(line.substr(0, line.find(" from")));
  }
  // Three pairwise comparisons, since two unequal neighbours would still allow the first and third
  // to be the same instance.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
}

TEST_F(ModulePageTest, TheValueOperationsNameVariablesAndCheckTheirKinds) {
  // Every probe goes on whatever it answers.
  Start(Replace(Page("<string name=\"s\" value=\"'x'\"/><int32 name=\"i\" value=\"5\"/><object name=\"o\"/>"
             "<object name=\"empty\"/><params name=\"p\"/><messageblock name=\"mb\"/>"
             "<messageblock name=\"nochain\"/>",
             "<probe op=\"setstring\" name=\"s\" value=\"abc\"/><probe op=\"getstring\" name=\"s\"/>"
             "<probe op=\"setstring\" name=\"i\" value=\"abc\"/><probe op=\"getlong\" name=\"i\"/>"
             "<probe op=\"setstring\" name=\"thisclass.\" value=\"abc\"/>"
             "<probe op=\"setstring\" name=\"thisclass.s\" value=\"abc\"/>"
             "<probe op=\"setstring\" name=\"\" value=\"abc\"/>"
             "<probe op=\"setstring\" name=\"'s'\" value=\"abc\"/>"
             "<probe op=\"setlong\" name=\"i\" value=\"-7\"/><probe op=\"getlong\" name=\"i\"/>"
             "<probe op=\"setlong\" name=\"s\" value=\"7\"/><probe op=\"getstring\" name=\"s\"/>"
             "<probe op=\"getstring\" name=\"i\"/>"
             "<probe op=\"hold\" name=\"empty\"/><probe op=\"hold\" name=\"s\"/>"
             "<probe op=\"getobject\" name=\"o\"/>"
             "<probe op=\"setobject\" name=\"o\"/><probe op=\"getobject\" name=\"o\"/>"
             "<probe op=\"hold\" name=\"o\"/><probe op=\"setobject\" name=\"s\"/>"
             "<probe op=\"uint32\" value=\"4294967297\"/><probe op=\"uint32\" value=\"context.i\"/>"
             "<probe op=\"uint32\" value=\"\"/>"
             "<probe op=\"eval\" value=\"s\"/><probe op=\"eval\" value=\"'a' + 'b'\"/>"
             "<script>context.p.setParam('k', 'v');</script><probe op=\"params\" value=\"p\"/>"
             "<probe op=\"params\" value=\"s\"/>"
             "<string2messageblock name=\"'a'\" to=\"mb\"/>"
             "<probe op=\"block\" value=\"mb\"/><probe op=\"block\" value=\"nochain\"/>"
             "<probe op=\"block\" value=\"s\"/><probe op=\"engine\"/>"),
                "<probe ", "<probe continue-on-error=\"true\" "));
  // One line per probe, in page order. For uint32, 4294967297 is 2^32 + 1 and wraps to 1, the -7
  // stored in i before becomes 4294967296 - 7 = 4294967289, and an empty text leaves the 99. "hold
  // held rv=10001" for s is the untouched marker, whereas "hold null rv=0" for the empty object is
  // a real answer.
  EXPECT_EQ((Lines{"setstring rv=0", "getstring abc rv=0",
                   // An integer variable is no string; a bare "thisclass."
                   // names nothing, nor does a class member outside a
                   // class; no name, and JavaScript is never evaluated.
                   "setstring rv=10001", "getlong 5 rv=0", "setstring rv=10001", "setstring rv=10001",
                   "setstring rv=10001", "setstring rv=10001",
                   "setlong rv=0", "getlong -7 rv=0", "setlong rv=10001", "getstring abc rv=0",
                   "getstring unchanged rv=10001",
                   "hold null rv=0", "hold held rv=10001", "getobject none rv=10001",
                   "setobject rv=0", "getobject type 81 holds module object rv=0", "hold held rv=0",
                   "setobject rv=10001",
                   "uint32 1 rv=0", "uint32 4294967289 rv=0", "uint32 99 rv=10001",
                   "eval [abc] rv=0", "eval [ab] rv=0", "params k=v rv=0", "params k= rv=10001",
                   "block a rv=0", "block none rv=10001", "block none rv=10001", "engine both rv=0"}),
            ProbeLog().Get());
  // The register object keeps the module's object alive while the
  // variable holds it.
  EXPECT_EQ(1, CModuleObject::s_live.load());
  // Two module objects were made. The one refused by the string variable is already gone, so the
  // count is 1 for the one in "o", and it falls to 0 once the engine is stopped and released.
  m_engine->StoptEngine();
  m_engine = nullptr;
  EXPECT_EQ(0, CModuleObject::s_live.load());
}

TEST_F(ModulePageTest, GetContentReadsOnlyABodyThatIsTheFirstChild) {
  Start(Page("",
             "<probe op=\"content\"><log>first</log><jsonbody>{\"a\":1}</jsonbody></probe>"
             "<probe op=\"content\"><httpcontent>text &lt;%= 1+1 %&gt;</httpcontent></probe>"
             "<probe op=\"content\"/>"));
  // The first probe has a body too, but behind a log element, so its content is empty. The second
  // has it in front, and the script part is evaluated to 2 before the text is returned.
  EXPECT_EQ((Lines{"content [] rv=0", "content [text 2] rv=0", "content [] rv=0"}), ProbeLog().Get());
}

TEST_F(ModulePageTest, HostRegistrationsOfABuiltinOrABuiltinTagNeverReplaceTheTable) {
  CTraceRecorder trace;
  // "send" registered by host code before the engines parse.
  auto* reg = static_cast<CXmlElementRegister*>(IXmlElementRegister::Instance());
  auto* send = new CProbe;
  // The register outlives a single test, so "send" may be taken already when the tests repeat in
  // one process. The refused probe then still belongs to this test; an accepted one belongs to the
  // register.
  if (reg->RegisterElementExecute("send", send) != CYM_OK) delete send;
  CYMAutoPtr<IMarkVm> second;
  Start(Page("", "<probe op=\"ok\"/>"));
  StartOn(second, "second.mlang", Page("", "<probe op=\"ok\"/>"));
  // The two equal lines stand for the two engines: each meets the host's "send" while filling its
  // own table and turns it down.
  EXPECT_EQ((std::vector<std::string>{"register error, name=send", "register error, name=send"}),
            trace.With("register error, name=send"));
  for (IMarkVm* engine : {m_engine.Get(), second.Get()}) {
    OnEngine(engine, [&] {
      CXmlElementExt* prototype = Table(engine)->GetPrototype("send");
      ASSERT_NE(nullptr, prototype);
      // A host registration would show up as a node, so a failed cast means that the built-in
      // delivery element kept its place.
      EXPECT_EQ(nullptr, dynamic_cast<CXmlElementNode*>(prototype));
      EXPECT_EQ(ELEM_DELIVERY, prototype->GetType());
    });
  }
  // A built-in's name is taken once the first engine parsed.
  auto* late = new CProbe;
  // Refused because the engines started above have put the built-in module elements into the
  // register; the probe therefore stays with the test.
  EXPECT_EQ(CYM_ERROR_FAILURE, reg->RegisterElementExecute("ssh-send", late));
  delete late;
  // The second engine is a local of this test, so the test stops it itself.
  second->StoptEngine();
}

TEST_F(ModulePageTest, TwoEnginesHoldTheFiveBuiltinsTheRegisterOnce) {
  CYMAutoPtr<IMarkVm> second;
  Start(Page("", ""));
  StartOn(second, "second.mlang", Page("", ""));
  auto* reg = static_cast<CXmlElementRegister*>(IXmlElementRegister::Instance());
  for (const char* tag : {"netconf-auth-response", "netconf-disconnect", "ssh-auth-response", "ssh-disconnect",
                          "ssh-send"}) {
    // Compares three places for each tag: the register and the two tables. All three must hold
    // different nodes, because a node shared between engines would be used from two threads and
    // destroyed with whichever engine goes first.
    CXmlElementNode* registered = reg->FindElement(tag);
    ASSERT_NE(nullptr, registered) << tag;
    CXmlElementExt* first = nullptr;
    CXmlElementExt* other = nullptr;
    OnEngine(m_engine, [&] { first = Table(m_engine)->GetPrototype(tag); });
    OnEngine(second, [&] { other = Table(second)->GetPrototype(tag); });
    ASSERT_NE(nullptr, first) << tag;
    ASSERT_NE(nullptr, other) << tag;
    EXPECT_NE(first, other);
    EXPECT_NE(static_cast<CXmlElementExt*>(registered), first);
    // Module built-ins keep the node's common type, whichever tag they serve.
    EXPECT_EQ(ELEM_ELEMENT_NODE, first->GetType());
  }
  second->StoptEngine();
}

TEST_F(ModulePageTest, ARegistrationAfterTheFirstParseReachesOnlyLaterEngines) {
  Start(Page("", ""));
  // The register keeps each tag until the process ends, so the counter gives every repetition in
  // one process a tag that no earlier round has registered.
  static std::atomic<int> round{0};
  const std::string tag = "late-probe-" + std::to_string(round++) + "-" + std::to_string(getpid());
  RegisterProbe(tag.c_str());
  OnEngine(m_engine, [&] {
    // The tag is in the register by now, but the running engine's table was filled before. Neither
    // lookup falls back to the register.
    EXPECT_EQ(nullptr, Table(m_engine)->GetPrototype(tag));
    EXPECT_EQ(nullptr, Table(m_engine)->FindStartHandler(tag));
  });
  CYMAutoPtr<IMarkVm> later;
  StartOn(later, "later.mlang", Page("", "<" + tag + " op=\"ok\"/>"));
  // The only probe line comes from the later engine, whose page uses the new tag; the first
  // engine's main function is empty.
  EXPECT_EQ(1u, ProbeLog().Get().size());
  later->StoptEngine();
}

TEST_F(ModulePageTest, RegistrationRacingTwoEnginesStartIsOrdered) {
  std::atomic<bool> stop{false};
  // Registers up to 200 probes while two engines read the register during their start. The flag
  // ends the loop early once both are up.
  std::thread host([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      auto* probe = new CProbe;
      // The probe's id is unique within the process, so no two rounds ask for the same tag.
      const std::string tag = "race-" + std::to_string(getpid()) + "-" + std::to_string(probe->m_id);
      if (IXmlElementRegister::Instance()->RegisterElementExecute(tag, probe) != CYM_OK) delete probe;
    }
  });
  CYMAutoPtr<IMarkVm> second;
  Start(Page("", "<probe op=\"ok\"/>"));
  StartOn(second, "second.mlang", Page("", "<probe op=\"ok\"/>"));
  stop.store(true);
  // The thread uses "stop" by reference and must end before that goes out of scope; destroying a
  // joinable std::thread would also end the process. A failed ASSERT inside Start returns only
  // from the helper, so this line is still reached.
  host.join();
  // One probe per page: both engines found the tag and ran it despite the registrations going on
  // beside them.
  EXPECT_EQ(2u, ProbeLog().Get().size());
  second->StoptEngine();
}

namespace {

// A named acceptor class to attach to variables, so the test gets a network object without a page
// element that creates one.
class CTestServer : public CNetworkAcceptorDataType {
 public:
  explicit CTestServer(CMarkVm* engine) : CNetworkAcceptorDataType(engine, OBJ_TCP_SERVER, "tcpserver", 0, 0) {}
};

}  // namespace

// The helpers in a real context: variables are found by name, anything
// else is evaluated; a wrong kind or a failing script changes nothing.
TEST_F(ModulePageTest, TheHelpersResolveVariablesAndScriptsAndCheckKinds) {
  Start("<moxlang scope=\"application\"><int32 name=\"n\" value=\"5\"/><object name=\"o\"/>"
        "<messageblock name=\"mb\" size=\"4\"/><params name=\"p\"/><string name=\"s\" value=\"'t'\"/>"
        "<boolean name=\"b\" value=\"true\"/><function name=\"main\"/></moxlang>");
  // The context is used on the engine's thread. A failing ASSERT inside leaves the lambda only,
  // skipping the remaining checks.
  OnEngine(m_engine, [&] {
    CMarkVm* engine = static_cast<CMarkVm*>(m_engine.Get());
    CXmlContext* context = nullptr;
    ASSERT_EQ(CYM_OK, engine->GetContainer().LookupSession(0)->GetContext(&context));
    typedef CXmlElementExt E;
    CDataTypeObject* holder = nullptr;
    // The error code tells the cases apart: FAILURE for a variable of the wrong kind or an empty
    // expression, NAME_NOT_FOUND for an expression whose script fails. The holder stays null
    // through all three.
    EXPECT_EQ(CYM_ERROR_FAILURE, E::String2Object(context, "n", holder));
    EXPECT_EQ(CYM_ERROR_FAILURE, E::String2Object(context, "", holder));
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, E::String2Object(context, "nosuchname.x", holder));
    EXPECT_EQ(nullptr, holder);
    EXPECT_EQ(CYM_OK, E::String2Object(context, "o", holder));
    ASSERT_NE(nullptr, holder);
    CDataTypeBase* held = nullptr;
    // An object variable that holds nothing is a failure for this helper, although the module
    // interface reports the same case as success with a null.
    EXPECT_EQ(CYM_ERROR_FAILURE, E::GetObjectHoldDataType(context, "o", held));

    // Attach and detach work in the context of the latest begin step.
    CXmlElementExt element;
    element.ExecBegin(context);
    CTestServer* server = MakeServiceObject<CTestServer>(engine);
    // The refused attach to an integer leaves the server usable, since the next call attaches the
    // same object to "o".
    EXPECT_EQ(CYM_ERROR_FAILURE, element.AttachToObject("n", server));
    EXPECT_EQ(CYM_OK, element.AttachToObject("o", server));
    EXPECT_EQ(CYM_OK, E::GetObjectHoldDataType(context, "o", held));
    EXPECT_EQ(server, held);
    CNetworkAcceptorDataType* acceptor = nullptr;
    CNetworkConnectorDataType* connector = nullptr;
    EXPECT_EQ(CYM_OK, E::String2NetworkAcceptorDataType(context, "o", acceptor));
    EXPECT_EQ(server, acceptor);
    // The same variable is asked for the other network kind: the acceptor does not pass as a
    // connector, and the output stays null.
    EXPECT_EQ(CYM_ERROR_FAILURE, E::String2NetworkConnectorDataType(context, "o", connector));
    EXPECT_EQ(nullptr, connector);
    // A module sees the network object through the value it holds, never
    // as an object of its own.
    ProbeLog().Clear();
    for (const char* op : {"getobject", "hold"}) {
      // Built by hand around a new probe, in place of a tag on a page. The node destroys the probe
      // when the loop step ends, but the log keeps its line.
      CXmlElementNode node(new CProbe);
      XMLParams attributes;
      attributes.AddParam("op", op);
      attributes.AddParam("name", "o");
      node.OnStartElement(attributes);
      node.Execute(context);
    }
    EXPECT_EQ((Lines{"getobject none rv=10001", "hold held rv=0"}), ProbeLog().Get());
    EXPECT_EQ(CYM_OK, element.DetachFromObject("o"));
    // From here on the test no longer dereferences server, held or acceptor, because the variable
    // has given up the object they point to.
    EXPECT_EQ(nullptr, holder->get_datavalue());
    // Only the return code is checked, as the pointer still has its value from the successful call
    // before.
    EXPECT_EQ(CYM_ERROR_FAILURE, E::String2NetworkAcceptorDataType(context, "o", acceptor));
    EXPECT_EQ(CYM_ERROR_FAILURE, element.DetachFromObject("s"));

    CDataTypeMessageBlock* block = nullptr;
    EXPECT_EQ(CYM_ERROR_FAILURE, E::String2MessageBlock(context, "s", block));
    EXPECT_EQ(CYM_OK, E::String2MessageBlock(context, "mb", block));
    EXPECT_NE(nullptr, block);
    EXPECT_NE(nullptr, E::GetParams(context, "p"));
    EXPECT_EQ(nullptr, E::GetParams(context, "s"));

    // Before each conversion the flag holds the opposite of the expected result, so a call that
    // succeeded without writing would be noticed.
    bool flag = false;
    EXPECT_EQ(CYM_OK, E::String2Bool(context, "b", flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(CYM_OK, E::String2Bool(context, "1 == 2", flag));
    EXPECT_FALSE(flag);
    // Set to true so that a failing script which wrote false would show.
    flag = true;
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, E::String2Bool(context, "nosuchname.x", flag));
    EXPECT_TRUE(flag);
    uint32_t number = 3;
    EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, E::String2UInt32(context, "nosuchname.x", number));
    EXPECT_EQ(3u, number);
    // The bare name finds the variable and gives its value t, without the quotes of the
    // declaration. The next expression is no variable and runs as a script, where adding 5 to a
    // text joins them to "t5".
    EXPECT_EQ("t", E::StringEvaluate(context, "s"));
    EXPECT_EQ("t5", E::StringEvaluate(context, "'t' + 5"));
    // An integer variable does not become a text.
    EXPECT_EQ("", E::StringEvaluate(context, "n"));
    EXPECT_EQ("", E::StringEvaluate(context, "nosuchname.x"));
    // The context comes from session 0 and the code runs outside a class, so both ids are 0, the
    // same answer these helpers give without a context.
    EXPECT_EQ(0u, E::GetCurrentSessionId(context));
    EXPECT_EQ(0u, E::GetCurrentClassObjectId(context));
  });
}

}  // namespace extension_module_test
