// Pages with function definitions and calls: calls by name and by callback,
// unknown callees, call children, parameters and native calls.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "markvm/DataTypeScalar.h"
#include "osal/osal.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"

namespace function_test {

using namespace markvm;
using runtime_test::CRecordingSink;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;

// Standard output goes to a file while the fixture lives.
class CStdoutCapture {
 public:
  explicit CStdoutCapture(const std::string& path) : m_path(path) {
    fflush(stdout);
    m_saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~CStdoutCapture() {
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
  }
  std::string Text() const {
    fflush(stdout);
    std::ifstream in(m_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string m_path;
  int m_saved;
};

// An engine whose main page handles the event "go" with `body`.
class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_capture.reset(new CStdoutCapture(m_dir.path() + "/stdout.txt"));
  }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
    m_engine = nullptr;
    std::string text = m_capture->Text();
    m_capture.reset();
    if (HasFailure()) fprintf(stderr, "--- standard output of the test ---\n%s\n", text.c_str());
  }
  void Start(const std::string& functions, const std::string& body) {
    std::string path = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(path, "<moxlang scope=\"application\">\n" + functions +
                                   "<events><onevent event=\"go\">" + body + "</onevent></events>\n</moxlang>\n");
    ASSERT_EQ(0, IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(0, m_engine->StartEngine(path, &m_sink, nullptr));
  }
  CMarkVm* Engine() const { return static_cast<CMarkVm*>(m_engine.Get()); }
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  // A global string variable of the main session.
  void Global(const char* name, const char* text) {
    OnEngine([&] {
      auto* value = new CDataTypeString(Engine());
      value->set_data(text);
      ASSERT_EQ(0, Engine()->GetContainer().GetGlobalContext()->MakeDataType(name, value));
    });
  }
  // Runs the handler of "go" to its end.
  void Go() {
    XMLParams params;
    CYMMessageBlock block(0);
    ASSERT_EQ(0, m_engine->PostXMLEvent(0, 0, "go", params, block));
    m_engine->SendXMLEvent(0, 0, "flush", params, block);
  }
  Lines Log() const {
    Lines out;
    std::istringstream in(m_capture->Text());
    std::string line;
    static const std::regex kLog(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] (.*)$)");
    while (std::getline(in, line)) {
      std::smatch match;
      if (std::regex_match(line, match, kLog)) out.push_back(match[1]);
    }
    return out;
  }
  std::string Stdout() const { return m_capture->Text(); }

  zolm_test::TempDir m_dir;
  std::unique_ptr<CStdoutCapture> m_capture;
  CRecordingSink m_sink;
  CYMAutoPtr<IMarkVm> m_engine;
};

const char kFunctions[] =
    "<function name=\"outer\"><log>outer in</log><function name=\"inner\"/><log>outer out</log></function>\n"
    "<function name=\"inner\"><log>inner</log></function>\n"
    "<function name=\"inner\"><log>second inner</log></function>\n";

}  // namespace

TEST_F(FunctionTest, ACallRunsTheFirstDefinitionAndGoesOnAfterIt) {
  Start(kFunctions, "<log>before</log><function name=\"outer\"/><function name=\"inner\"></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"before", "outer in", "inner", "outer out", "inner", "after"}), Log());
}

TEST_F(FunctionTest, ANamelessFunctionGroupsItsStatements) {
  Start("", "<function><log>group</log></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"group", "after"}), Log());
}

TEST_F(FunctionTest, AnUnknownNameFailsTheHandlerWithItsTraceLine) {
  CTraceRecorder traces;
  Start(kFunctions, "<log>a</log><function name=\"nothere\"/><log>b</log>");
  Go();
  EXPECT_EQ((Lines{"a"}), Log());
  ASSERT_EQ(1u, traces.With("Can't find the predefined function: ").size());
  EXPECT_EQ(0u, traces.With("Can't find the predefined function: nothere this=0x").front().find("Can't"));
}

TEST_F(FunctionTest, ACallbackNamesTheCalleeAndAnUnknownOneIsSkipped) {
  CTraceRecorder traces;
  Start(kFunctions,
        "<function callback=\"known\"/><log>between</log><function callback=\"unknown\"/><log>after</log>");
  Global("known", "inner");
  Global("unknown", "nothere");
  Go();
  EXPECT_EQ((Lines{"inner", "between", "after"}), Log());
  EXPECT_TRUE(traces.With("Can't find the predefined function").empty());
}

TEST_F(FunctionTest, ACallbackThatCannotBeEvaluatedFails) {
  CTraceRecorder traces;
  Start(kFunctions, "<function callback=\"novariable\"/><log>after</log>");
  Go();
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(1u, traces.With("Can't find the predefined function:  this=").size());
}

TEST_F(FunctionTest, ACallWithAChildOtherThanParametersCallsNothing) {
  CTraceRecorder traces;
  Start(kFunctions, "<function name=\"inner\"><log>child</log></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"child"}), Log());
  EXPECT_EQ(1u, traces.With("can not add element here").size());
}

TEST_F(FunctionTest, EmptyParametersPassAndTheCallerKeepsNone) {
  Start("<function name=\"f\"><parameters/><log>f ran</log></function>\n",
        "<function name=\"f\"><parameters/></function><log>after</log>");
  Go();
  EXPECT_EQ((Lines{"f ran", "after"}), Log());
}

TEST_F(FunctionTest, AClassThatIsNoClassObjectFailsTheCall) {
  CTraceRecorder traces;
  Start(kFunctions, "<function name=\"inner\" class=\"target\"/><log>after</log>");
  Go();
  EXPECT_NE(std::string::npos, Stdout().find("can not find the class object, classname=target\n"));
  EXPECT_TRUE(traces.With("Can't find the predefined function").empty());
  Global("target", "text");
  Go();
  EXPECT_EQ(1u, traces.With("Can't find the predefined function: inner").size()) << "a string finds no callee";
  EXPECT_TRUE(Log().empty());
}

TEST_F(FunctionTest, ANativeCallWithoutALibraryObjectFails) {
  Start(kFunctions, "<function name=\"add\" object=\"nolibrary\"/><log>after</log>");
  Go();
  EXPECT_TRUE(Log().empty());
}

}  // namespace function_test
