// The bootstrap runner's search for scripts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "markvm/IMarkVmManager.h"
#include "zolmservice/ZOLMBootStrap.h"

namespace {

using zolm::zolmservice::CZOLMBootStrap;

TEST(BootStrapTest, FindsScriptsBelowTheFolderByTheirExactExtension) {
  zolm_test::TempDir dir;
  const std::string boot = dir.path() + "/bootstrap/";
  for (const char* file : {"top.mlang", "sub/inner.mlang", "sub/deeper/same.mlang", "other/same.mlang",
                           "caps/skip.MLANG", "sub/backup.mlang.old", "sub/plain.txt"}) {
    zolm_test::WriteFile(boot + file, "<moxlang/>");
  }
  CZOLMBootStrap runner(nullptr);
  ASSERT_EQ(CYM_OK, runner.IteratorDir(CYMPathName(boot, "")));
  const auto& scripts = runner.GetScripts();
  EXPECT_EQ(3u, scripts.size());
  EXPECT_EQ(boot + "top.mlang", scripts.at("top.mlang"));
  EXPECT_EQ(boot + "sub/inner.mlang", scripts.at("inner.mlang"));
  // One entry per file name: the path found last.
  ASSERT_EQ(1u, scripts.count("same.mlang"));
  const std::string same = scripts.at("same.mlang");
  EXPECT_TRUE(same == boot + "sub/deeper/same.mlang" || same == boot + "other/same.mlang") << same;
  EXPECT_EQ(0u, scripts.count("skip.MLANG"));
  EXPECT_EQ(0u, scripts.count("backup.mlang.old"));

  // A missing folder, or none at all, finds nothing and still answers CYM_OK.
  CZOLMBootStrap empty(nullptr);
  EXPECT_EQ(CYM_OK, empty.IteratorDir(CYMPathName(dir.path() + "/missing/", "")));
  EXPECT_EQ(CYM_OK, empty.Open(""));
  EXPECT_TRUE(empty.GetScripts().empty());
}

// A second walk keeps what the first found, takes what was added, and
// follows a script that moved to the path found last.
TEST(BootStrapTest, ASecondWalkAddsToTheTable) {
  zolm_test::TempDir dir;
  const std::string boot = dir.path() + "/bootstrap/";
  zolm_test::WriteFile(boot + "first.mlang", "<moxlang/>");
  zolm_test::WriteFile(boot + "moved.mlang", "<moxlang/>");
  CZOLMBootStrap runner(nullptr);
  ASSERT_EQ(CYM_OK, runner.IteratorDir(CYMPathName(boot, "")));
  ASSERT_EQ(2u, runner.GetScripts().size());

  ASSERT_EQ(0, std::remove((boot + "first.mlang").c_str()));
  ASSERT_EQ(0, std::remove((boot + "moved.mlang").c_str()));
  zolm_test::WriteFile(boot + "later/moved.mlang", "<moxlang/>");
  zolm_test::WriteFile(boot + "second.mlang", "<moxlang/>");
  ASSERT_EQ(CYM_OK, runner.IteratorDir(CYMPathName(boot, "")));
  const auto& scripts = runner.GetScripts();
  EXPECT_EQ(3u, scripts.size());
  EXPECT_EQ(boot + "first.mlang", scripts.at("first.mlang"));
  EXPECT_EQ(boot + "second.mlang", scripts.at("second.mlang"));
  EXPECT_EQ(boot + "later/moved.mlang", scripts.at("moved.mlang"));
}

// A runner that counts the engines it starts, by page.
class CCountingBootStrap : public CZOLMBootStrap {
 public:
  CCountingBootStrap() : CZOLMBootStrap(nullptr) {}
  int OnXmlStartEngine(const CYMString& page, uint64_t, uint64_t) override {
    ++m_starts[page];
    return CYM_OK;
  }
  std::map<std::string, int> m_starts;
};

// Every Open starts each script of the table in an engine of its own, the
// ones found by earlier walks included.
TEST(BootStrapTest, EveryOpenStartsEveryScriptAgain) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempDir dir;
  const std::string boot = dir.path() + "/bootstrap/";
  zolm_test::WriteFile(boot + "a.mlang", "<moxlang scope=\"application\"><function name=\"main\"/></moxlang>");
  zolm_test::WriteFile(boot + "sub/b.mlang", "<moxlang scope=\"application\"><function name=\"main\"/></moxlang>");
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  for (const char* sub : {"/inc/x", "/lib/x", "/mod/x"}) zolm_test::WriteFile(dir.path() + sub, "");
  ASSERT_EQ(CYM_OK, markvm::IMarkVmManager::Instance()->InitMarkVm(dir.path(), dir.path() + "/inc", dir.path() + "/lib",
                                                                   dir.path() + "/mod", false));
  CCountingBootStrap runner;
  ASSERT_EQ(CYM_OK, runner.Open(boot));
  EXPECT_EQ((std::map<std::string, int>{{boot + "a.mlang", 1}, {boot + "sub/b.mlang", 1}}), runner.m_starts);
  ASSERT_EQ(CYM_OK, runner.Open(""));
  EXPECT_EQ((std::map<std::string, int>{{boot + "a.mlang", 2}, {boot + "sub/b.mlang", 2}}), runner.m_starts);
}

}  // namespace
