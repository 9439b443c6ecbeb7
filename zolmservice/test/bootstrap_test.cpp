// The bootstrap runner's search for scripts.
#include <gtest/gtest.h>

#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"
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

}  // namespace
