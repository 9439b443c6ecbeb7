// Pages whose texts and scripts run JavaScript on a started engine.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "markvm/IMarkVmManager.h"
#include "runtime/MarkVm.h"
#include "runtime_test_support.h"
#include "vm_test_support.h"
#include "testsupport.h"
#include "page_test_support.h"

namespace jsengine_page_test {

using namespace markvm;
using vm_test::CTraceRecorder;

namespace {

typedef std::vector<std::string> Lines;


class JsPageTest : public page_test::CEnginePageTest {
 protected:
  void Start(const std::string& text) { StartPage(text); }

};

// In a page the form is written escaped or in a character-data section
// (a bare "<%" is no well-formed XML).
TEST_F(JsPageTest, InlineScriptsOfLogTextsAreEvaluated) {
  Start(
      "<moxlang scope=\"application\"><function name=\"main\">"
      "<log>1+2=&lt;%= 1+2 %&gt;</log><log><![CDATA[2*3=<%= 2*3 %>]]></log>"
      "</function></moxlang>");
  EXPECT_EQ((Lines{"1+2=3", "2*3=6"}), Log());
}

TEST_F(JsPageTest, ScriptsPrintThroughTheEngineLogAndKeepTheirNames) {
  Start(
      "<moxlang scope=\"application\"><function name=\"main\">\n"
      "  <script>context.print('hello ' + 'js'); var k = 20;</script>\n"
      "  <log>k=&lt;%= k + 1 %&gt;</log>\n"
      "  <script>context.print(42)</script>\n"
      "  <log>id=&lt;%= context.getCurrentBundleId() %&gt; os=[&lt;%= context.getOS() %&gt;]</log>\n"
      "</function></moxlang>");
  // A number is not a text for print: nothing is written for it.
  EXPECT_EQ((Lines{"hello js", "k=21", "id=0 os=[]"}), Log());
}

TEST_F(JsPageTest, FailingScriptsEndTheirRun) {
  CTraceRecorder trace;
  Start(
      "<moxlang scope=\"application\">\n"
      "  <function name=\"main\"><script>context.x = 1</script><log>after assignment</log></function>\n"
      "  <events><onevent event=\"bundleapp.startup\">\n"
      "    <script>context.nosuchname</script><log>after lookup</log>\n"
      "  </onevent></events>\n"
      "</moxlang>");
  XMLParams params;
  CYMMessageBlock block(0);
  m_engine->SendXMLEvent(0, 0, "flush", params, block);
  EXPECT_EQ(Lines{}, Log());
  EXPECT_FALSE(trace.With("can not find the data type=nosuchname").empty());
  EXPECT_FALSE(trace.With("CXmlContext::Evaluate script failed").empty());
}

// An event's parameters come to a handler's script as a params value of
// string entries.
TEST_F(JsPageTest, EventParametersComeAsAParamsValue) {
  Start(
      "<moxlang scope=\"application\"><function name=\"main\"/>"
      "<events><onevent event=\"go\"><script>var p = event.getParams();"
      " context.print(p.getParamCount() + ' ' + p.getParam('k').toString() + ' ' + p.getParam('n').toLong() + ' ' +"
      " p.hasParam('none'));</script></onevent></events>"
      "</moxlang>");
  XMLParams params;
  params.AddParam("k", "v");
  params.AddParam("n", "12");
  CYMMessageBlock block(0);
  m_engine->SendXMLEvent(0, 0, "go", params, block);
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return Log().size() == 1; }, 20000)) << Log().size();
  EXPECT_EQ((Lines{"2 v 12 false"}), Log());
}

}  // namespace
}  // namespace jsengine_page_test
