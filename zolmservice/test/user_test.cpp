// The user accounts over their LevelDB store.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <list>
#include <string>

#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm::zolmservice;

// SignIn does not compare secrets: it looks up the name and hands out the stored secret through
// its second argument. Names are case-sensitive, so "admin" and "Admin" are two accounts.
TEST(UserManagerTest, AccountsAreAddedReplacedRemovedAndKept) {
  zolm_test::TempRoot root;
  {
    // The block ends this manager before the second one opens the same folder; LevelDB lets only
    // one handle hold a database at a time.
    CZOLMUserManager users(nullptr);
    EXPECT_EQ(CYM_OK, users.AddUser("admin", "first"));
    EXPECT_EQ(CYM_OK, users.AddUser("admin", "second"));
    EXPECT_EQ(CYM_OK, users.AddUser("Admin", "other"));
    // A preset value tells "written" from "left alone": a failed SignIn must not touch it.
    CYMString secret = "untouched";
    EXPECT_EQ(CYM_OK, users.SignIn("admin", secret));
    EXPECT_EQ("second", secret);
    secret = "untouched";
    EXPECT_EQ(CYM_ERROR_FAILURE, users.SignIn("nobody", secret));
    EXPECT_EQ("untouched", secret);
    // Removing an unknown name counts as success.
    EXPECT_EQ(CYM_OK, users.RemoveUser("nobody"));
    // Editing an account that does not exist creates it.
    EXPECT_EQ(CYM_OK, users.EditPassowrd("fresh", "made"));
    EXPECT_EQ(CYM_OK, users.SignIn("fresh", secret));
    EXPECT_EQ("made", secret);
    EXPECT_EQ(CYM_OK, users.RemoveUser("Admin"));
    std::list<CYMString> names;
    users.GetUserList(names);
    // The list compares in order, so the names must come back sorted. Removing "Admin" has left
    // "admin" in place.
    EXPECT_EQ((std::list<CYMString>{"admin", "fresh"}), names);
  }
  struct stat st;
  EXPECT_EQ(0, stat((root.path() + "/system/database/users").c_str(), &st));
  // Accounts persist across restarts.
  CZOLMUserManager again(nullptr);
  CYMString secret;
  EXPECT_EQ(CYM_OK, again.SignIn("admin", secret));
  EXPECT_EQ("second", secret);
}

// The store of the secrets is the owner's only whatever the umask: its
// folder 0700, every file in it 0600; an older, wider store is narrowed
// when it opens.
TEST(UserManagerTest, TheStoreIsTheOwnersOnly) {
  zolm_test::TempRoot root;
  const std::string folder = root.path() + "/system/database/users";
  // With a umask of 0 the modes checked below come from the store's own code.
  const mode_t was = umask(0);
  {
    CZOLMUserManager users(nullptr);
    EXPECT_EQ(CYM_OK, users.AddUser("admin", "secret"));
  }
  // The ASSERTs in this lambda return from the lambda only, so the umask is still restored at the
  // end of the test.
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    struct stat st;
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(nullptr, dir);
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
      // Skips "." and "..", whose modes are not the subject here.
      if (entry->d_name[0] == '.') continue;
      ASSERT_EQ(0, stat((folder + "/" + entry->d_name).c_str(), &st));
      if (!S_ISREG(st.st_mode)) continue;
      ++files;
      EXPECT_EQ(0600u, st.st_mode & 0777) << entry->d_name;
    }
    closedir(dir);
    // Without this an empty folder would pass, as the loop would have checked nothing.
    EXPECT_GT(files, 0);
  };
  check("made");
  // Widens the closed store's folder. The next open has to bring it back to 0700.
  chmod(folder.c_str(), 0755);
  {
    CZOLMUserManager users(nullptr);
    EXPECT_EQ(CYM_OK, users.AddUser("other", "secret"));
  }
  check("opened again");
  umask(was);
}

TEST(UserManagerTest, NamesAndSecretsLongerThanARecordAreRefused) {
  zolm_test::TempRoot root;
  CZOLMUserManager users(nullptr);
  // 31 bytes is a name that fits; 40 for a name and 35 for a secret do not.
  const std::string name31(31, 'n'), name40(40, 'n'), secret35(35, 's');
  EXPECT_EQ(CYM_OK, users.AddUser(name31, "short"));
  // Cutting the 40-byte name would merge it with the 31-byte account.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, users.AddUser(name40, "long"));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, users.AddUser("user", secret35));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, users.EditPassowrd(name31, secret35));
  CYMString secret;
  EXPECT_EQ(CYM_OK, users.SignIn(name31, secret));
  // The refused edit has left the earlier secret whole, not replaced it with a cut one.
  EXPECT_EQ("short", secret);
  // A lookup does not cut the name either, or this would find the 31-byte account.
  EXPECT_EQ(CYM_ERROR_FAILURE, users.SignIn(name40, secret));
  EXPECT_EQ(CYM_ERROR_FAILURE, users.SignIn("user", secret));
  // An empty name is refused like one that is too long.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, users.AddUser("", "x"));
}

TEST(UserManagerTest, AStoreThatCannotOpenReportsEveryWrite) {
  zolm_test::TempRoot root;
  // A plain file where the store needs a folder makes the open fail.
  zolm_test::WriteFile(root.path() + "/system/database", "not a folder");
  // Made before the manager, so that lines traced while it is constructed are captured too.
  zolm_service_test::TraceCapture trace;
  CZOLMUserManager users(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, users.AddUser("admin", "secret"));
  // An unknown name is removed with success in a working store, so the failure here comes from the
  // store not being open.
  EXPECT_EQ(CYM_ERROR_FAILURE, users.RemoveUser("admin"));
  CYMString secret;
  EXPECT_EQ(CYM_ERROR_FAILURE, users.SignIn("admin", secret));
  // The secret never reaches a trace line.
  for (const std::string& line : trace.Lines()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

}  // namespace
