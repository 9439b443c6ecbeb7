/*
 * Checks path splitting, the folder walk and the folder copy against real files in temporary
 * directories. Walk turns one iteration into a set of names, with "/" added to folders, so that
 * the tests can compare whole listings whatever order the file system gives. The copy tests look
 * at file contents through ReadAll and use Walk to show that a refused copy left the source as it
 * was.
 */
#include "fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testsupport.h"

namespace {

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing copy shows up as a
  // mismatch with the expected text.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names and folder flags of one walk.
std::set<std::string> Walk(const std::string& folder, bool* opened = nullptr) {
  std::set<std::string> names;
  std::unique_ptr<rtc::DirectoryIterator> it(rtc::Filesystem::EnsureDefaultFilesystem()->IterateDirectory());
  rtc::Pathname path;
  path.SetFolder(folder);
  const bool ok = it->Iterate(path);
  if (opened) *opened = ok;
  if (!ok) return names;
  // Iterate already stands on the first entry, so it is read before Next is called; a plain while
  // loop would lose ".".
  do {
    names.insert(it->Name() + (it->IsDirectory() ? "/" : ""));
  } while (it->Next());
  return names;
}

TEST(Pathname, SplitsFolderAndFileName) {
  rtc::Pathname path("/a/b/c.txt");
  EXPECT_EQ("/a/b/", path.folder());
  EXPECT_EQ("c.txt", path.filename());
  path.SetFolder("/x/y");
  EXPECT_EQ("/x/y/", path.pathname());
  EXPECT_EQ("", path.filename());
  EXPECT_EQ("plain", rtc::Pathname("plain").pathname());
}

TEST(DirectoryIterator, ListsEveryEntryAndTellsFoldersApart) {
  zolm_test::TempDir root;
  const std::string top = root.path() + "/walk";
  mkdir(top.c_str(), 0755);
  mkdir((top + "/one").c_str(), 0755);
  mkdir((top + "/two").c_str(), 0755);
  zolm_test::WriteFile(top + "/f1", "x");
  zolm_test::WriteFile(top + "/f2", "y");
  EXPECT_EQ((std::set<std::string>{"./", "../", "one/", "two/", "f1", "f2"}), Walk(top));
  // An empty folder still opens and yields its two dot entries.
  EXPECT_EQ((std::set<std::string>{"./", "../"}), Walk(top + "/one"));
  // Starts as true so that the later check proves Walk wrote false to it.
  bool opened = true;
  EXPECT_TRUE(Walk(top + "/missing", &opened).empty());
  EXPECT_FALSE(opened);
}

TEST(Filesystem, CopyFolderCopiesTheTreeAndOverwrites) {
  zolm_test::TempDir root;
  const std::string src = root.path() + "/src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/sub").c_str(), 0755);
  zolm_test::WriteFile(src + "/a", "new");
  zolm_test::WriteFile(src + "/sub/b", "deep");
  const std::string dst = root.path() + "/dst";
  mkdir(dst.c_str(), 0755);
  // The same name with other content, so that the copy has a file to overwrite.
  zolm_test::WriteFile(dst + "/a", "old");
  rtc::Pathname from, to;
  from.SetFolder(src);
  to.SetFolder(dst);
  rtc::FilesystemInterface* files = rtc::Filesystem::EnsureDefaultFilesystem();
  ASSERT_TRUE(files->CopyFolder(from, to));
  EXPECT_EQ("new", ReadAll(dst + "/a"));
  EXPECT_EQ("deep", ReadAll(dst + "/sub/b"));
  rtc::Pathname missing;
  missing.SetFolder(root.path() + "/none");
  EXPECT_FALSE(files->CopyFolder(missing, to));
}

// A destination that is the source or lies below it, links resolved, is
// refused before anything is made; a name that only starts like the
// source's is not below it.
TEST(Filesystem, CopyFolderRefusesItselfAndWhatLiesBelowIt) {
  zolm_test::TempDir root;
  const std::string src = root.path() + "/src";
  mkdir(src.c_str(), 0755);
  zolm_test::WriteFile(src + "/a", "one");
  // The link gives the source a second path that shares no "src" part, so only resolving links can
  // show that "link/inner" lies inside it.
  ASSERT_EQ(0, symlink(src.c_str(), (root.path() + "/link").c_str()));
  rtc::FilesystemInterface* files = rtc::Filesystem::EnsureDefaultFilesystem();
  rtc::Pathname from;
  from.SetFolder(src);
  // In turn: the source itself, a missing child, a path that leaves and re-enters the source, and
  // a child reached through the link.
  for (const std::string& inside : {src, src + "/inner", src + "/../src/x/y", root.path() + "/link/inner"}) {
    rtc::Pathname to;
    to.SetFolder(inside);
    EXPECT_FALSE(files->CopyFolder(from, to)) << inside;
    EXPECT_TRUE(rtc::FolderHolds(src, inside)) << inside;
  }
  // Neither "inner" nor "x" may appear, which shows that the refusal comes before any folder is
  // created.
  EXPECT_EQ((std::set<std::string>{"./", "../", "a"}), Walk(src));
  EXPECT_FALSE(rtc::FolderHolds(src, src + "2/x"));
  rtc::Pathname beside;
  beside.SetFolder(src + "2");
  // The folder "src2" does not exist yet, so this also covers creating the destination.
  EXPECT_TRUE(files->CopyFolder(from, beside));
  EXPECT_EQ("one", ReadAll(src + "2/a"));
}

}  // namespace
