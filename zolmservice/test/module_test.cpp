// The service-module loader on a temporary root with a real module library.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"
#include "zolmservice/ZOLMDyModule.h"

namespace {

using zolm::zolmservice::CZOLMDyModule;
using zolm::zolmservice::CZOLMDyModulePath;

// A module's name is what stands between a leading "lib" and ".so". Text after ".so" is ignored,
// so "libabc.so.old" also gives "abc"; an empty result means the file is no module.
TEST(ModuleTest, FileNamesFollowTheModuleRule) {
  const struct {
    const char* file;
    const char* name;
  } cases[] = {{"libabc.so", "abc"},   {"abc.so", ""},  {"mylibabc.so", ""},
               {"lib.so", ""},         {"libabc.so.old", "abc"}, {"libabc.dylib", ""}};
  for (const auto& c : cases) EXPECT_EQ(c.name, CZOLMDyModule::ModuleNameOf(c.file)) << c.file;
  for (const char* bad : {"", ".", "..", "../abc", "a/b"}) EXPECT_FALSE(CZOLMDyModule::IsPlainName(bad)) << bad;
  EXPECT_TRUE(CZOLMDyModule::IsPlainName("abc"));
}

// The tests never hand this folder to the loader, so the temporary root has to exist before a
// CZOLMDyModule is made and the folder has to keep this path.
class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = m_root.path() + "/system/dmodules/";
    ASSERT_EQ(CYM_OK, CYMFile::Mkdir(m_folder));
  }
  std::string Capture(const std::function<void()>& run) {
    zolm_test::CaptureStdout();
    run();
    // The init and uninit lines may still sit in the stdio buffer; without the flush they could be
    // missing from the captured text.
    fflush(stdout);
    return zolm_test::GetCapturedStdout();
  }
  zolm_test::TempRoot m_root;
  std::string m_folder;
};

TEST_F(ModuleFolderTest, LoadsInstallsAndUninstallsModules) {
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(ZOLM_TEST_MODULE, m_folder + "libzolmtestmodule.so"));
  // The same name collected twice: the second install is refused.
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(ZOLM_TEST_MODULE, m_folder + "libzolmtestmodule.so.old"));
  // A library without the init function of its name stays uninstalled.
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(ZOLM_TEST_MODULE, m_folder + "libother.so"));
  zolm_test::WriteFile(m_folder + "notes.txt", "x");

  CZOLMDyModule modules(nullptr);
  // Loading answers CYM_OK even though some files in the folder cannot be installed. A refused
  // file does not stop the others.
  std::string out = Capture([&] { EXPECT_EQ(CYM_OK, modules.LoadDllFile()); });
  EXPECT_NE(std::string::npos, out.find("zolmtestmodule init ran")) << out;
  EXPECT_NE(std::string::npos, out.find("module file=notes.txt\nmodule name=\n")) << out;
  std::list<CZOLMDyModulePath*> list;
  modules.GetModuleList(list);
  // Four files were in the folder, but only the installed module is listed.
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("zolmtestmodule", list.front()->GetModuleName());
  // Three different refusals: already installed, a library without the matching init function, and
  // no such file.
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.InstallModule("zolmtestmodule"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.InstallModule("other"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.InstallModule("missing"));

  // An installed module's file can be neither replaced nor removed.
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.RemoveModulePath("zolmtestmodule"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.AddModulePath(ZOLM_TEST_MODULE));
  EXPECT_TRUE(CYMFile::IsFile(m_folder + "libzolmtestmodule.so"));

  out = Capture([&] { EXPECT_EQ(CYM_OK, modules.UninstallModule("zolmtestmodule")); });
  EXPECT_NE(std::string::npos, out.find("zolmtestmodule uninit ran")) << out;
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.UninstallModule("zolmtestmodule"));
  // The same call failed while the module was installed, so uninstalling has to come first. The
  // ".so.old" copy gives the same module name but does not make the second removal succeed.
  EXPECT_EQ(CYM_OK, modules.RemoveModulePath("zolmtestmodule"));
  EXPECT_FALSE(CYMFile::IsFile(m_folder + "libzolmtestmodule.so"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.RemoveModulePath("zolmtestmodule"));
}

// Only plain names are removed and only regular module files are added.
TEST_F(ModuleFolderTest, PathsStayInsideTheModuleFolder) {
  // Nothing is loaded here, so the refusals below cannot come from a module being installed.
  CZOLMDyModule modules(nullptr);
  zolm_test::WriteFile(m_root.path() + "/system/libkeep.so", "x");
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.RemoveModulePath("../libkeep.so"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.RemoveModulePath("../keep"));
  EXPECT_TRUE(CYMFile::IsFile(m_root.path() + "/system/libkeep.so"));

  // Each source breaks one rule: no "lib" prefix, a suffix after ".so", a directory, and a file
  // that does not exist. The second would still yield the name "good" from ModuleNameOf, so adding
  // is stricter than naming.
  zolm_test::WriteFile(m_root.path() + "/outside/evil.so", "x");
  zolm_test::WriteFile(m_root.path() + "/outside/libgood.so.old", "x");
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(m_root.path() + "/outside/libdir.so"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.AddModulePath(m_root.path() + "/outside/evil.so"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.AddModulePath(m_root.path() + "/outside/libgood.so.old"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.AddModulePath(m_root.path() + "/outside/libdir.so"));
  EXPECT_EQ(CYM_ERROR_FAILURE, modules.AddModulePath(m_root.path() + "/outside/libnone.so"));
  // Accepted here because the module is not installed; the copy keeps its file name in the module
  // folder.
  EXPECT_EQ(CYM_OK, modules.AddModulePath(ZOLM_TEST_MODULE));
  EXPECT_TRUE(CYMFile::IsFile(m_folder + "libzolmtestmodule.so"));
}

}  // namespace
