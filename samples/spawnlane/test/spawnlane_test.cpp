// The sample service module in a service: installed after boot, and
// uninstalled again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "moxbase/moxbase.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/ZOLMDyModule.h"

namespace {

using namespace zolm_service_test;

// Both lines must match, character for character, what the module prints: its format string with
// kModuleText filled in after the comma.
const char kInitLine[] = "ZOLMModule_Init_spawnlane,spawnlane test module";
const char kUninitLine[] = "ZOLMModule_Uninit_spawnlane,spawnlane test module";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

TEST(SpawnlaneTest, AServiceInstallsTheModuleOnceAfterBoot) {
  zolm_test::TempRoot root;
  ASSERT_TRUE(WriteNodeCertificate(root.path()));
  WriteServiceConfig(root.path());
  zolm_test::WriteFile(root.path() + "/conf/apps.json", "{\"apps\": []}\n");
  const std::string modules = root.path() + "/system/dmodules";
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(modules));
  // The module is in its folder before the service starts, and its file name is the module name
  // between "lib" and ".so".
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(SPAWNLANE_MODULE, modules + "/libspawnlane.so"));

  ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
  ServiceProcess service(ZOLMSERVICE_PROGRAM, root.path());
  ASSERT_TRUE(service.Started());
  // The wait also ends when the service exits, so an early death fails at the next check instead
  // of using up the 60 seconds.
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return service.Peek().find(kInitLine) != std::string::npos || !service.Running(); }, 60000))
      << service.Peek();
  ASSERT_TRUE(service.Running()) << service.Peek();
  ASSERT_TRUE(ShutDown(service));
  const std::string output = service.Peek() + service.Output();
  const int boot = FindLine(output, "[INFO] zolmservice: boot OK");
  const int init = FindLine(output, kInitLine, true);
  // A negative index means no boot line; unchecked, it could pass as earlier than the init line.
  ASSERT_GE(boot, 0) << output;
  EXPECT_LT(boot, init) << output;
  EXPECT_EQ(1u, Count(output, kInitLine)) << output;
}

TEST(SpawnlaneTest, UninstallingTheModuleCallsItsUninitFunction) {
  zolm_test::TempRoot root;
  ASSERT_EQ(CYM_OK, CYMFile::Mkdir(root.path() + "/system/dmodules"));
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp(SPAWNLANE_MODULE, root.path() + "/system/dmodules/libspawnlane.so"));
  zolm::zolmservice::CZOLMDyModule modules(nullptr);
  // The module prints through stdio, so the flush moves buffered text out before the capture is
  // read.
  auto capture = [](const std::function<void()>& run) {
    zolm_test::CaptureStdout();
    run();
    fflush(stdout);
    return zolm_test::GetCapturedStdout();
  };
  std::string out = capture([&] { EXPECT_EQ(CYM_OK, modules.InstallModule("spawnlane")); });
  EXPECT_EQ(1u, Count(out, kInitLine)) << out;
  out = capture([&] { EXPECT_EQ(CYM_OK, modules.UninstallModule("spawnlane")); });
  // Equality, unlike the count above, also rejects any other output during the uninstall.
  EXPECT_EQ(std::string(kUninitLine) + "\n", out);
}

}  // namespace
