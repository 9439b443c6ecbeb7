// Pages run by the zolmxml program with the sample extension module: its
// tags found below the module folder named by MARKVM_MODULE_PATH, and the
// module opened as a dynamic library whose function a page calls. A page
// runs until it writes the log line "done" or its trace holds the case's
// closing text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "page_log.h"
#include "testsupport.h"

namespace {

using zolmxml_test::LogLines;

using zolmxml_test::ReplaceAll;

size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// The lines the module printed, in order.
std::vector<std::string> ModuleLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("markvm_dynamic_init_", 0) == 0 || line.rfind("CMarkExt::", 0) == 0 ||
        line.rfind("CTestObjectType::", 0) == 0 || line.rfind("TestFunction", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

struct ModulePage {
  const char* name;
  // Copies of libmarkext.so below the module folder ("" for none: the
  // variable is not set).
  std::vector<std::string> modules;
  // "@ROOT@" stands for the installation root of the run.
  std::string page;
  std::vector<std::string> log;
  std::vector<std::string> moduleLines;
  std::vector<std::pair<std::string, size_t>> trace;
  std::string closing;  // ends the run instead of the log line "done"
};

void PrintTo(const ModulePage& c, std::ostream* os) { *os << c.name; }

using PageRun = zolmxml_test::PageOutput;

PageRun RunPage(const ModulePage& c) {
  zolm_test::TempRoot root;
  const std::string modules = root.path() + "/modules";
  for (const std::string& name : c.modules) {
    EXPECT_EQ(CYM_OK, CYMFile::Mkdir(CYMPathName(modules + "/" + name).GetFolder()));
    EXPECT_EQ(CYM_OK, CYMFile::CopyFileImp(MARKEXT_MODULE, modules + "/" + name)) << name;
  }
  EXPECT_EQ(CYM_OK, CYMFile::CopyFileImp(MARKEXT_MODULE, root.path() + "/libmarkext.so"));
  // A bundle page whose include is found only through the include paths.
  zolm_test::WriteFile(root.path() + "/inc/part.mlang",
                       "<moxlang><function name=\"fromPart\"><log>child ran</log></function></moxlang>");
  zolm_test::WriteFile(root.path() + "/child.mlang",
                       "<moxlang scope=\"application\"><include src=\"part.mlang\"/><function name=\"main\">"
                       "<function name=\"fromPart\"/></function></moxlang>");
  const std::string page = root.path() + "/page.mlang";
  zolm_test::WriteFile(page, ReplaceAll(c.page, "@ROOT@", root.path()));
  return zolmxml_test::RunZolmxmlPage(page, root.path(), zolmxml_test::PageEndsAt(c.closing),
                                      {{"MARKVM_MODULE_PATH", c.modules.empty() ? std::string() : modules}});
}

class ModulePages : public ::testing::TestWithParam<ModulePage> {};

TEST_P(ModulePages, RunWithTheSampleModule) {
  const ModulePage& c = GetParam();
  PageRun run = RunPage(c);
  EXPECT_TRUE(run.done) << run.out << run.trace;
  EXPECT_EQ(c.log, run.log) << run.trace;
  EXPECT_EQ(c.moduleLines, ModuleLines(run.out)) << run.out;
  for (const auto& fragment : c.trace) {
    EXPECT_EQ(fragment.second, Count(run.trace, fragment.first)) << fragment.first << "\n" << run.trace;
  }
}

// Page-level declarations, the main function's body and event handlers.
std::string Page(const std::string& declarations, const std::string& main,
                 const std::string& handlers = std::string()) {
  return "<moxlang scope=\"application\">" + declarations + "<function name=\"main\">" + main +
         "</function><events>" + handlers + "</events></moxlang>";
}

const char kObject[] = "<object name=\"o\"/>";
const char kThreeMarkext[] =
    "<markext object=\"o\"/><markext object=\"o\"/><markext object=\"o\"/><log>done</log>";

// What the three elements print: the factory once, start and end of each
// while parsing, then per run the Execute line and the new object, whose
// predecessor the variable lets go of.
const std::vector<std::string> kThreeMarkextLines = {
    "markvm_dynamic_init_markext",
    "CMarkExt::OnStartElement",
    "CMarkExt::OnEndElement",
    "CMarkExt::OnStartElement",
    "CMarkExt::OnEndElement",
    "CMarkExt::OnStartElement",
    "CMarkExt::OnEndElement",
    "CMarkExt::Execute,o",
    "CTestObjectType::CTestObjectType",
    "CMarkExt::Execute,o",
    "CTestObjectType::CTestObjectType",
    "CTestObjectType::~CTestObjectType",
    "CMarkExt::Execute,o",
    "CTestObjectType::CTestObjectType",
    "CTestObjectType::~CTestObjectType",
};

// Calls TestFunction(a, b) into the variable `into`.
std::string Call(const std::string& into, int a, int b) {
  return "<function object=\"lib\" name=\"TestFunction\" return=\"" + into + "\"><parameters><int32 name=\"a\" in=\"" +
         std::to_string(a) + "\"/><int32 name=\"b\" in=\"" + std::to_string(b) + "\"/></parameters></function>";
}

const char kLoadFailed[] = "element:loadlibrary, exec error";

const ModulePage kPages[] = {
    {"MarkextFromASubFolderOfTheModulePath", {"sub/libmarkext.so"}, Page(kObject, kThreeMarkext), {"done"},
     kThreeMarkextLines, {{"Unsupport Element", 0}}, ""},
    {"ADylibCopyIsAModuleToo", {"libmarkext.dylib"}, Page(kObject, kThreeMarkext), {"done"}, kThreeMarkextLines, {}, ""},
    {"CopiesNamedSOOrSo1AreNotOpened", {"libmarkext.SO", "sub/libmarkext.so.1"}, Page(kObject, kThreeMarkext), {}, {},
     {{"Unsupport Element markext", 1}}, "Unsupport Element markext"},
    // The bundle page's include is not found before the element ran (the
    // main function ends there), and is found in the handler after it.
    {"SetIncludePathAddsTheRealPathOfItsExpression", {"libmarkext.so"},
     Page("<string name=\"path\" value=\"'@ROOT@/modules/../inc'\"/>",
          "<log>before</log><raise event=\"then\"/><createbundle bundleid=\"100\" src=\"'@ROOT@/child.mlang'\"/>"
          "<log>never</log>",
          "<onevent event=\"then\"><SetIncludePath path=\"context.path\"/>"
          "<createbundle bundleid=\"101\" src=\"'@ROOT@/child.mlang'\"/><log>done</log></onevent>"),
     {"before", "child ran", "done"}, {}, {{"the bundle 100 could not be created", 1}, {"could not be created", 1}}, ""},
    {"ALibraryFunctionStoresItsResultAtTheVariablesWidth", {},
     Page("<object name=\"lib\"/><int32 name=\"sum\" value=\"0\"/><uint8 name=\"low\" value=\"0\"/>",
          "<loadlibrary dll=\"'@ROOT@/libmarkext.so'\" object=\"lib\"/>" +
              Call("sum", 5, 3) + "<log>sum=&lt;%= context.sum.toLong() %&gt;</log>" + Call("low", 200, 100) +
              "<log>low=&lt;%= context.low.toLong() %&gt;</log>"
              "<freelibrary object=\"lib\"/><freelibrary object=\"lib\"/><raise event=\"after\"/>" +
              Call("sum", 1, 1) + "<log>never</log>",
          "<onevent event=\"after\"><log>sum=&lt;%= context.sum.toLong() %&gt;</log><log>done</log></onevent>"),
     {"sum=8", "low=44", "sum=8", "done"}, {"TestFunction a+b", "TestFunction a+b"}, {}, ""},
    // A file that does not open fails and leaves the variable's library in
    // place; a variable of another kind takes none and fails too.
    {"ALibraryThatDoesNotOpenOrHasNoObjectVariableFails", {},
     Page("<object name=\"lib\"/><string name=\"text\" value=\"'x'\"/><int32 name=\"sum\" value=\"0\"/>",
          "<loadlibrary dll=\"'@ROOT@/libmarkext.so'\" object=\"lib\"/>"
          "<raise event=\"missing\"/><raise event=\"text\"/><raise event=\"check\"/>",
          "<onevent event=\"missing\"><loadlibrary dll=\"'@ROOT@/nosuchlib.so'\" object=\"lib\"/>"
          "<log>never</log></onevent>"
          "<onevent event=\"text\"><loadlibrary dll=\"'@ROOT@/libmarkext.so'\" object=\"text\"/>"
          "<log>never</log></onevent>"
          "<onevent event=\"check\">" +
              Call("sum", 2, 2) + "<log>sum=&lt;%= context.sum.toLong() %&gt;</log><log>done</log></onevent>"),
     {"sum=4", "done"}, {"TestFunction a+b"}, {{kLoadFailed, 2}}, ""},
};

INSTANTIATE_TEST_SUITE_P(Pages, ModulePages, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<ModulePage>& info) { return info.param.name; });

}  // namespace
