// Pages run by the zolmxml program that use extension tags: which tags
// parse, and how a failing extension element ends its flow. A page runs
// until it writes the log line "done" or its trace holds the case's
// closing text; the case then compares the log and looks for trace texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace {

// The built-in extension tags and the five module-interface built-ins.
const char* const kExtensionTags[] = {
    "active-thread", "deactive-thread", "new-thread", "delete-thread", "post-event", "copy-file", "copy-folder",
    "exec", "assign", "http-get", "http-client", "http-server", "http-request", "http-response",
    "http-disconnect", "websocket-request", "websocket-accept", "websocket-sendtext", "https-server",
    "https-client", "http2-client", "http2-server", "http2-request", "http2-response", "http2-get-stream",
    "http2-create-stream", "http2-destroy-stream", "netconf-callhome-connector", "netconf-callhome-acceptor",
    "netconf-connector", "netconf-acceptor", "tcp-connector", "udp-connector", "ssh-connector", "sctp-connector",
    "ssltcp-connector", "ssludp-connector", "vtcp-connector", "ipc-connector", "shmipc-connector",
    "shmipc-acceptor", "tcp-acceptor", "udp-acceptor", "ssh-acceptor", "sctp-acceptor", "ssltcp-acceptor",
    "ssludp-acceptor", "vtcp-acceptor", "ipc-acceptor", "send", "disconnect", "release-object", "sqlite-open",
    "sqlite-close", "sqlite-exec-sql", "netconf-send", "python-enable", "python-disable", "freelibrary",
    "loadlibrary", "netconf-auth-response", "netconf-disconnect", "ssh-auth-response", "ssh-disconnect",
    "ssh-send",
};

size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

struct ExtensionPage {
  const char* name;
  std::string page;  // "@PAGE@" stands for the page's own path
  std::vector<std::string> log;
  // Trace texts with the number of times each must appear (0: never).
  std::vector<std::pair<std::string, size_t>> trace;
  // The run ends at this trace text instead of the log line "done".
  std::string closing;
};

// A case prints as its name, so that test names stay the same from build to build.
void PrintTo(const ExtensionPage& c, std::ostream* os) { *os << c.name; }

// The run and the path its page had.
struct PageRun : zolmxml_test::PageOutput {
  std::string path;
};

PageRun RunPage(const ExtensionPage& c) {
  zolm_test::TempRoot root;
  PageRun run;
  run.path = root.path() + "/page.mlang";
  zolm_test::WriteFile(run.path, zolmxml_test::ReplaceAll(c.page, "@PAGE@", run.path));
  static_cast<zolmxml_test::PageOutput&>(run) =
      zolmxml_test::RunZolmxmlPage(run.path, root.path(), zolmxml_test::PageEndsAt(c.closing));
  return run;
}

class ExtensionPages : public ::testing::TestWithParam<ExtensionPage> {};

TEST_P(ExtensionPages, ParseAndEndTheirFlowsAsTheTagsSay) {
  const ExtensionPage& c = GetParam();
  PageRun run = RunPage(c);
  EXPECT_TRUE(run.done) << run.trace;
  EXPECT_EQ(c.log, run.log) << run.trace;
  for (const auto& fragment : c.trace) {
    std::string text = fragment.first;
    for (size_t at = text.find("@PAGE@"); at != std::string::npos; at = text.find("@PAGE@", at + 1)) {
      text.replace(at, 6, run.path);
    }
    EXPECT_EQ(fragment.second, Count(run.trace, text)) << text << "\n" << run.trace;
  }
}

std::string Page(const std::string& main, const std::string& handlers = std::string()) {
  return "<moxlang scope=\"application\"><function name=\"main\">" + main + "</function><events>" + handlers +
         "</events></moxlang>";
}

// Every tag once, in a function nothing calls.
std::string EveryTag() {
  std::string body;
  for (const char* tag : kExtensionTags) body += std::string("<") + tag + " object=\"o\"/>";
  return "<moxlang scope=\"application\"><function name=\"unused\">" + body +
         "</function><function name=\"main\"><log>done</log></function></moxlang>";
}

const char kFailure[] = "element:release-object, exec error";

const ExtensionPage kPages[] = {
    // A tag nobody knows fails the parse; the page never runs.
    {"AnUnknownTagFailsTheParse",
     Page("<log>parsed</log>\n<nosuchtag a=\"1\"/>"),
     {},
     {{"!!!!!!!!!!!!!, Unsupport Element nosuchtag,line=2 of file:@PAGE@", 1}},
     "Unsupport Element nosuchtag"},
    {"EveryExtensionTagParses", EveryTag(), {"done"}, {{"Unsupport Element", 0}}, ""},
    // "release-object" naming no variable fails: its VM ends there; the
    // handler of another event still runs.
    {"AFailingElementEndsItsVmOnly",
     Page("<raise event=\"other\"/><release-object object=\"nosuch\"/><log>never</log>",
          "<onevent event=\"other\"><log>other ran</log><log>done</log></onevent>"),
     {"other ran", "done"},
     {{kFailure, 1}},
     ""},
    {"ContinueOnErrorTrueGoesOnWithoutTheTrace",
     Page("<release-object object=\"nosuch\" continue-on-error=\"true\"/><log>went on</log>"
          "<release-object object=\"nosuch\" continue-on-error=\"1 == 1\"/><log>done</log>"),
     {"went on", "done"},
     {{kFailure, 0}},
     ""},
    // A text that is false, or does not evaluate, ends the VM.
    {"ContinueOnErrorFalseOrFailingEndsTheVm",
     Page("<raise event=\"a\"/><raise event=\"b\"/><raise event=\"c\"/>",
          "<onevent event=\"a\"><release-object object=\"nosuch\" continue-on-error=\"false\"/>"
          "<log>never a</log></onevent>"
          "<onevent event=\"b\"><release-object object=\"nosuch\" continue-on-error=\"nosuchname.x\"/>"
          "<log>never b</log></onevent>"
          "<onevent event=\"c\"><log>done</log></onevent>"),
     {"done"},
     {{kFailure, 2}, {"CXmlContext::Evaluate script failed", 1}},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Pages, ExtensionPages, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<ExtensionPage>& info) { return info.param.name; });

}  // namespace
