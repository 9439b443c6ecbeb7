// Pages run by the zolmxml program that give the engine values it must
// refuse rather than bend: sizes and counts that are no whole number in
// range, thread ids that would name the main engine, a folder copied into
// itself, maps changed by the loop that walks them; and what the traces
// then say. A page runs until it logs "done" (or the runner ends).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "page_process.h"

namespace {

struct GuardPage {
  const char* name;
  const char* page;  // "@ROOT@" stands for the root's path
  std::vector<std::string> log;
  std::vector<std::string> trace;     // fragments the trace must hold
  std::vector<std::string> notTrace;  // and must not
};

void PrintTo(const GuardPage& c, std::ostream* os) { *os << c.name; }

class GuardPages : public ::testing::TestWithParam<GuardPage> {};

TEST_P(GuardPages, RefuseWhatTheEngineCannotTake) {
  const GuardPage& c = GetParam();
  zolmxml_test::CPageProcess run;
  run.Start(c.page);
  EXPECT_TRUE(run.WaitFor("done")) << run.Dump();
  EXPECT_EQ(c.log, run.Log()) << run.Trace();
  const std::string trace = run.Trace();
  for (const std::string& fragment : c.trace) EXPECT_NE(std::string::npos, trace.find(fragment)) << fragment;
  for (const std::string& fragment : c.notTrace) EXPECT_EQ(std::string::npos, trace.find(fragment)) << fragment;
}

// A page of the application scope with a main function and handlers.
#define PAGE(declarations, main, handlers)                                                              \
  "<moxlang scope=\"application\">" declarations "<function name=\"main\">" main "</function><events>" \
      handlers "</events></moxlang>"

const GuardPage kPages[] = {
    // A size or count from a method or a declaration is a whole number
    // from 0 to the limit: a number past 32 bits, a negative one, a text
    // with other characters after its digits, a fraction and an exponent
    // are refused with a trace line and end the flow; 16 and '16' are
    // taken.
    {"SizesAreWholeNumbersInRange",
     PAGE("<messageblock name=\"mb\" size=\"8\"/><vector name=\"v\" valuetype=\"int32\"/>"
          "<bytes name=\"src\" size=\"4\"/><bytes name=\"dst\" size=\"4\"/>",
          "<raise event=\"wide\"/><raise event=\"negative\"/><raise event=\"tail\"/><raise event=\"fraction\"/>"
          "<raise event=\"exponent\"/><raise event=\"tailsize\"/><raise event=\"resize\"/>"
          "<raise event=\"array\"/><raise event=\"copy\"/><raise event=\"ok\"/>",
          "<onevent event=\"wide\"><script>context.createMessageBlock(4294967297)</script><log>never wide</log>"
          "</onevent>"
          "<onevent event=\"negative\"><script>context.createMessageBlock(-5)</script><log>never negative</log>"
          "</onevent>"
          "<onevent event=\"tail\"><script>context.createMessageBlock('12abc')</script><log>never tail</log>"
          "</onevent>"
          "<onevent event=\"fraction\"><script>context.createMessageBlock(1.5)</script><log>never fraction</log>"
          "</onevent>"
          "<onevent event=\"exponent\"><bytes name=\"b\" size=\"1e9\"/><log>never exponent</log></onevent>"
          "<onevent event=\"tailsize\"><bytes name=\"c\" size=\"67108864abc\"/><log>never tailsize</log>"
          "</onevent>"
          "<onevent event=\"resize\"><script>context.v.resize('3x')</script><log>never resize</log></onevent>"
          "<onevent event=\"array\"><script>context.createArray('int32', '5abc')</script><log>never array</log>"
          "</onevent>"
          "<onevent event=\"copy\"><bytecpy dst=\"dst\" src=\"src\" size=\"4294967297\"/><log>never copy</log>"
          "</onevent>"
          "<onevent event=\"ok\"><log>capacity {{context.createMessageBlock(16).getChainedCapacity()}} "
          "{{context.createMessageBlock('16').getChainedCapacity()}}</log>"
          "<script>context.v.resize(3)</script><log>vector {{context.v.size()}}</log><log>done</log></onevent>"),
     {"capacity 16 16", "vector 3", "done"},
     {"createMessageBlock capacity refused, 4294967297: the most is 67108864",
      "createMessageBlock capacity refused, -5: a negative number",
      "createMessageBlock capacity refused, 12abc: other characters follow the number",
      "createMessageBlock capacity refused, 1.5: not a whole number",
      "bytes b refused, size=1e9: other characters follow the number",
      "bytes c refused, size=67108864abc: other characters follow the number",
      "vector resize refused, 3x: other characters follow the number",
      "array  refused, size=5abc: other characters follow the number",
      "bytecpy size refused, 4294967297: the most is 67108864"},
     {}},
    // A thread id is a whole number: a text that is none (it read as 0,
    // the main engine) and the main engine's 0 are refused by delete-thread,
    // which would end the page's own engine; new-thread refuses an id past
    // 32 bits (it ran as engine 1). The page's engine still takes events.
    {"ThreadIdsAreRefusedNotBent",
     PAGE("<string name=\"t\" value=\"'abc'\"/>",
          "<raise event=\"text\"/><raise event=\"main\"/><raise event=\"wide\"/><raise event=\"negative\"/>"
          "<raise event=\"post\"/>"
          "<raise event=\"later\"/>",
          "<onevent event=\"text\"><delete-thread theredid=\"t\"/><log>never text</log></onevent>"
          "<onevent event=\"main\"><delete-thread theredid=\"0\"/><log>never main</log></onevent>"
          "<onevent event=\"wide\"><new-thread theredid=\"4294967297\" src=\"'@ROOT@/none.mlang'\"/>"
          "<log>never wide</log></onevent>"
          "<onevent event=\"negative\"><active-thread theredid=\"-1\"/><log>never negative</log></onevent>"
          "<onevent event=\"post\"><post-event event=\"'last'\" session-id=\"t\"/><log>never post</log>"
          "</onevent>"
          "<onevent event=\"later\"><raise event=\"last\"/></onevent>"
          "<onevent event=\"last\"><log>done</log></onevent>"),
     {"done"},
     {"delete-thread theredid refused, t: not a whole number from 0 up",
      "delete-thread theredid refused, 0: 0 is the main engine",
      "new-thread theredid refused, 4294967297: the most is 4294967295",
      "active-thread theredid refused, -1: a negative number",
      "post-event session-id refused, t: not a whole number from 0 up"},
     {}},
    // A for over a map walks the keys it held when the loop began: a body
    // that removes the current key passes every entry once (it skipped
    // every other one), a body that removes a later key does not meet it,
    // and a body that adds a key each pass ends after the keys there were
    // (it never ended). Each body breaks out after 200 passes.
    {"MapLoopsWalkTheKeysTheyBeganWith",
     PAGE("<hashmap name=\"m\" keytype=\"string\" valuetype=\"int32\"/><int32 name=\"i\"/>"
          "<int32 name=\"n\" value=\"0\"/><pair name=\"p\" keytype=\"string\" valuetype=\"int32\"/>",
          "<for var=\"i\" from=\"0\" to=\"54\"><insert name=\"m\" key=\"'k' + context.i.toLong()\" "
          "value=\"context.i.toLong()\"/></for>"
          "<for var=\"p\" in=\"m\"><script>context.n.setValue(context.n.toLong() + 1)</script>"
          "<remove name=\"m\" key=\"context.p.first().toString()\"/>"
          "<if cond=\"context.n.toLong() &gt; 200\"><then><log>runaway</log><break/></then></if></for>"
          "<log>removed {{context.n.toLong()}} left {{context.m.size()}}</log>"
          "<insert name=\"m\" key=\"'a'\" value=\"1\"/><insert name=\"m\" key=\"'b'\" value=\"2\"/>"
          "<insert name=\"m\" key=\"'c'\" value=\"3\"/><script>context.n.setValue(0)</script>"
          "<for var=\"p\" in=\"m\"><script>context.n.setValue(context.n.toLong() + 1)</script>"
          "<insert name=\"m\" key=\"'new' + context.n.toLong()\" value=\"0\"/>"
          "<if cond=\"context.n.toLong() &gt; 200\"><then><log>runaway</log><break/></then></if></for>"
          "<log>added {{context.n.toLong()}} size {{context.m.size()}}</log>"
          "<script>context.n.setValue(0)</script>"
          "<for var=\"p\" in=\"m\"><script>context.n.setValue(context.n.toLong() + 1)</script>"
          "<if cond=\"context.n.toLong() == 1\"><then><script>var k = context.p.first().toString();"
          " context.m.clear(); context.m.addValue(k, 7);</script></then></if>"
          "<if cond=\"context.n.toLong() &gt; 200\"><then><log>runaway</log><break/></then></if></for>"
          "<log>cleared {{context.n.toLong()}} size {{context.m.size()}}</log><log>done</log>",
          ""),
     {"removed 54 left 0", "added 3 size 6", "cleared 1 size 1", "done"},
     {},
     {}},
    // continue-on-error counts only a boolean true: "1" and "'true'" stop
    // the flow, and the failed element's trace line says they were taken
    // as false; the line names each attribute the element read and what it
    // read (a bare number read as a text gives nothing: it is JavaScript).
    {"AFailedElementSaysWhatItReadAndWhyItStopped",
     PAGE("<object name=\"srv\"/>",
          "<raise event=\"number\"/><raise event=\"quoted\"/><raise event=\"yes\"/>",
          "<onevent event=\"number\"><send object=\"srv\" transport-id=\"7\" content=\"5\" "
          "continue-on-error=\"1\"/><log>never number</log></onevent>"
          "<onevent event=\"quoted\"><send object=\"srv\" transport-id=\"'7'\" content=\"'x'\" "
          "continue-on-error=\"'true'\"/><log>never quoted</log></onevent>"
          "<onevent event=\"yes\"><send object=\"srv\" content=\"'x'\" continue-on-error=\"true\"/>"
          "<log>done</log></onevent>"),
     {"done"},
     {"element:send, exec error; transport-id=7 gave no value of the kind read; content=5 gave no value of the "
      "kind read; continue-on-error=1 is no boolean: taken as false",
      "element:send, exec error; transport-id='7' read as \"7\"; content='x' read as \"x\"; "
      "continue-on-error='true' is no boolean: taken as false"},
     {}},
    // An attribute is JavaScript: a path written bare reads as a regular
    // expression and a word as a name; the trace says so in plain words,
    // with the file's line and the element (it gave only the script's
    // error).
    {"ABareTextInAnAttributeIsToldInPlainWords",
     PAGE("",
          "<raise event=\"path\"/><raise event=\"word\"/><raise event=\"last\"/>",
          "<onevent event=\"path\">\n<createbundle bundleid=\"5\" src=\"/a/b.mlang\"/><log>never path</log>"
          "</onevent>"
          "<onevent event=\"word\">\n\n<post-event event=\"'x'\" "
          "session-id=\"zero\"/><log>never word</log></onevent>"
          "<onevent event=\"last\"><log>done</log></onevent>"),
     {"done"},
     {"/page.mlang:2: attribute src of createbundle is a JavaScript expression: quote a text as '...' "
      "(SyntaxError: invalid regular expression flag b)",
      "/page.mlang:4: attribute session-id of post-event is a JavaScript expression: quote a text as '...' "
      "(ReferenceError: zero is not defined)"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Pages, GuardPages, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<GuardPage>& info) { return info.param.name; });

// The names below a folder, its own tree walked, sorted.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder copied into itself, below itself (also through a link to it)
// is refused with the element's failure and a trace line, and the source
// stays as it was (it made nested folders down to the path limit); a copy
// beside it still copies.
TEST(GuardFolderPages, AFolderIsNotCopiedIntoItself) {
  zolmxml_test::CPageProcess run;
  const std::string dir = run.Root() + "/dir";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
  zolm_test::WriteFile(dir + "/a.txt", "one");
  zolm_test::WriteFile(dir + "/sub/b.txt", "two");
  ASSERT_EQ(0, symlink(dir.c_str(), (run.Root() + "/link").c_str()));
  run.Start(PAGE("", "<raise event=\"inner\"/><raise event=\"self\"/><raise event=\"linked\"/>"
                     "<raise event=\"beside\"/>",
                 "<onevent event=\"inner\"><copy-folder src=\"'@ROOT@/dir'\" dst=\"'@ROOT@/dir/inner'\"/>"
                 "<log>never inner</log></onevent>"
                 "<onevent event=\"self\"><copy-folder src=\"'@ROOT@/dir/'\" dst=\"'@ROOT@/dir'\"/>"
                 "<log>never self</log></onevent>"
                 "<onevent event=\"linked\"><copy-folder src=\"'@ROOT@/dir'\" dst=\"'@ROOT@/link/sub/deep'\"/>"
                 "<log>never linked</log></onevent>"
                 "<onevent event=\"beside\"><copy-folder src=\"'@ROOT@/dir'\" dst=\"'@ROOT@/copy'\"/>"
                 "<log>done</log></onevent>"));
  ASSERT_TRUE(run.WaitFor("done")) << run.Dump();
  EXPECT_EQ(std::vector<std::string>{"done"}, run.Log()) << run.Trace();
  const std::vector<std::string> tree{"a.txt", "sub", "sub/b.txt"};
  EXPECT_EQ(tree, Tree(dir));
  EXPECT_EQ(tree, Tree(run.Root() + "/copy"));
  const std::string trace = run.Trace();
  size_t refusals = 0;
  for (size_t at = trace.find("CXmlCopyFolder::Execute refused"); at != std::string::npos;
       at = trace.find("CXmlCopyFolder::Execute refused", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(3u, refusals) << trace;
  EXPECT_NE(std::string::npos, trace.find("element:copy-folder, exec error")) << trace;
}

// A send that fails traces the start of its content only, escaped: a
// line feed in a peer's bytes forges no trace line, a control byte or a
// byte outside ASCII is written as \xNN; the started UDP server is named
// by its variable on standard output, not by a heap address.
TEST(GuardTracePages, AFailedSendTracesItsContentCutAndEscaped) {
  zolm_test::LoopbackPort tcp, udp(true);
  zolmxml_test::CPageProcess run;
  run.Start(PAGE("<object name=\"srv\"/><object name=\"u\"/>",
                 "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + std::to_string(tcp.Port()) +
                     "'\" connected-event=\"'c'\" disconnected-event=\"'d'\" data-event=\"'r'\"/>"
                     "<udp-acceptor object=\"u\" listen=\"'127.0.0.1:" + std::to_string(udp.Free()) +
                     "'\" connected-event=\"'uc'\" disconnected-event=\"'ud'\" data-event=\"'ur'\"/>"
                     "<send object=\"srv\" content=\"'head\\n[forged] line\\x1b[2J\\xff' + 'x'.repeat(300) + "
                     "'TAIL'\" continue-on-error=\"true\"/><log>done</log>",
                 ""));
  ASSERT_TRUE(run.WaitFor("done")) << run.Dump();
  const std::string trace = run.Trace();
  EXPECT_NE(std::string::npos,
            trace.find("pacceptor send messageblock strcontent=head\\x0A[forged] line\\x1B[2J\\xC3\\xBFxxx"))
      << trace;
  EXPECT_NE(std::string::npos, trace.find("xxx... (328 bytes) obj=srv")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("\n[forged]")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("TAIL")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("\x1b")) << trace;
  const std::string out = run.Out();
  EXPECT_NE(std::string::npos, out.find("CXmlUDPServer object=u\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("pobject=0x")) << out;
}

}  // namespace
