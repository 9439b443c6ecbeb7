/*
 * Checks the file helpers of the base library: making and deleting folders, copying, listing a
 * folder, splitting path names and reading a whole file into memory. Each test that touches the
 * disk works in its own temporary folder and checks failures as well as successes, including what
 * a failed call leaves behind. Two results have to be given back by the caller through a matching
 * call: the iterator from CreateIterateDirectory and the buffer from TLFileGetFileContent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "file_content.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

using moxbase_test::ReadAll;

}  // namespace

TEST(CYMFile, FoldersFilesAndDeletion) {
  zolm_test::TempDir dir;
  // Several levels are missing at once, and the doubled and trailing slashes must not matter.
  std::string nested = dir.path() + "/a/b//c/";
  EXPECT_EQ(0, CYMFile::Mkdir(nested));
  EXPECT_EQ(0, CYMFile::Mkdir(nested));  // existing: success
  EXPECT_TRUE(CYMFile::IsDir(dir.path() + "/a/b/c"));
  EXPECT_FALSE(CYMFile::IsFile(dir.path() + "/a/b/c"));

  std::string file = dir.path() + "/a/f.txt";
  zolm_test::WriteFile(file, "12345");
  EXPECT_TRUE(CYMFile::IsFile(file));
  EXPECT_FALSE(CYMFile::IsDir(file));
  EXPECT_EQ(5u, CYMFile::GetSize(file));
  // A missing file has size 0, just like an empty one, so the size alone cannot tell whether a
  // file exists.
  EXPECT_EQ(0u, CYMFile::GetSize(dir.path() + "/missing"));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::Mkdir(file));             // a file is in the way
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::Mkdir(file + "/below"));  // and below it

  EXPECT_EQ(0, CYMFile::DeleteFile(file));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::DeleteFile(file));
  // DeleteFile also takes a folder, but only an empty one. A folder with contents needs DeleteDir.
  EXPECT_EQ(0, CYMFile::DeleteFile(dir.path() + "/a/b/c"));  // an empty folder
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::DeleteFile(dir.path() + "/a"));  // not empty

  // DeleteDir removes a tree, but never what a link inside points to.
  std::string outside = dir.path() + "/keep";
  zolm_test::WriteFile(outside + "/precious", "x");
  std::string tree = dir.path() + "/tree";
  zolm_test::WriteFile(tree + "/s/deep/f", "y");
  // The link sits inside the tree and points to a folder outside it. Deleting the tree must remove
  // the link itself and leave "precious" alone.
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/s/link").c_str()));
  EXPECT_EQ(0, CYMFile::DeleteDir(tree));
  EXPECT_FALSE(CYMFile::IsExist(tree.c_str()));
  EXPECT_TRUE(CYMFile::IsFile(outside + "/precious"));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::DeleteDir(tree));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::DeleteDir(outside + "/precious"));  // not a folder
}

TEST(CYMFile, CopyFileImpReplacesAndFillsFolders) {
  zolm_test::TempDir dir;
  std::string src = dir.path() + "/src.bin";
  // The explicit length keeps the zero byte; without it the string would end after "a". A copy
  // that treats the data as text would lose the rest.
  std::string data("a\0b", 3);
  data += std::string(200000, 'q');
  zolm_test::WriteFile(src, data);
  ASSERT_EQ(0, chmod(src.c_str(), 0750));

  std::string dst = dir.path() + "/dst.bin";
  // The old contents are 500000 bytes and the new ones 200003, so a copy that wrote over the file
  // without shortening it would leave a tail of "o".
  zolm_test::WriteFile(dst, std::string(500000, 'o'));  // longer than the source
  ASSERT_EQ(0, CYMFile::CopyFileImp(src, dst));
  EXPECT_EQ(data, ReadAll(dst));
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  // The copy takes over the permissions of the source, not those the replaced file had.
  EXPECT_EQ(0750u, st.st_mode & 0777);

  std::string folder = dir.path() + "/into";
  ASSERT_EQ(0, CYMFile::Mkdir(folder));
  // When the destination is an existing folder, the file goes into it under the name of the
  // source.
  ASSERT_EQ(0, CYMFile::CopyFileImp(src, folder));
  EXPECT_EQ(data, ReadAll(folder + "/src.bin"));

  // Failures leave the destination as it was and no temporary behind.
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::CopyFileImp(dir.path() + "/none", dst));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::CopyFileImp(folder, dst));
  EXPECT_EQ(CYM_ERROR_FAILURE, CYMFile::CopyFileImp(src, dir.path() + "/no/such/dir/x"));
  EXPECT_EQ(data, ReadAll(dst));
  CYMDirectoryIterator it;
  ASSERT_EQ(0, it.Open(dir.path()));
  CYMString name;
  bool isDir;
  int entries = 0;
  while (it.Next(name, isDir)) ++entries;
  // The count also shows that the iterator leaves out "." and "..", and a leftover temporary file
  // would raise it.
  EXPECT_EQ(3, entries);  // src.bin, dst.bin, into
}

TEST(CYMFile, DirectoryIterator) {
  zolm_test::TempDir dir;
  zolm_test::WriteFile(dir.path() + "/a.mlang", "");
  zolm_test::WriteFile(dir.path() + "/sub/b.so", "");
  ASSERT_EQ(0, symlink((dir.path() + "/sub").c_str(), (dir.path() + "/linkdir").c_str()));

  EXPECT_EQ(nullptr, CYMFile::CreateIterateDirectory(dir.path() + "/missing"));
  EXPECT_EQ(nullptr, CYMFile::CreateIterateDirectory(dir.path() + "/a.mlang"));

  CYMDirectoryIterator* it = CYMFile::CreateIterateDirectory(dir.path());
  ASSERT_NE(nullptr, it);
  std::map<std::string, bool> seen;
  CYMString name;
  bool isDir = false;
  while (it->Next(name, isDir)) seen[name] = isDir;
  EXPECT_FALSE(it->Next(name, isDir));
  CYMFile::DestoryIterateDirectory(it);
  // A link to a folder is reported as no folder, so code that descends by this flag does not
  // follow links. The map makes the check independent of the order in which entries are listed.
  std::map<std::string, bool> expected = {{"a.mlang", false}, {"sub", true}, {"linkdir", false}};
  EXPECT_EQ(expected, seen);

  // The two-step form: made unopened, then opened on a folder.
  it = CYMFile::CreateIterateDirectory();
  ASSERT_NE(nullptr, it);
  EXPECT_FALSE(it->Next(name, isDir));
  // A failed Open leaves the iterator usable, and the next Open on an existing folder succeeds.
  EXPECT_NE(0, it->Open(dir.path() + "/missing"));
  ASSERT_EQ(0, it->Open(dir.path() + "/sub"));
  ASSERT_TRUE(it->Next(name, isDir));
  EXPECT_EQ("b.so", name);
  CYMFile::DestoryIterateDirectory(it);
}

TEST(CYMPathName, SplitsAndExtensions) {
  // In each row, folder plus file gives the path, and base plus ext gives the file. The extension
  // starts at the last dot, so "tool.tar.gz" splits into "tool.tar" and ".gz", but a leading dot
  // as in ".profile" starts none.
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
    const char* ext;
    const char* base;
  } cases[] = {
      {"/a/b/c.mlang", "/a/b/", "c.mlang", ".mlang", "c"},
      {"libx.so", "", "libx.so", ".so", "libx"},
      {"/r/tool.tar.gz", "/r/", "tool.tar.gz", ".gz", "tool.tar"},
      {"/r/x.MLANG", "/r/", "x.MLANG", ".MLANG", "x"},  // case kept
      {"/home/.profile", "/home/", ".profile", "", ".profile"},
      {"/a/b/", "/a/b/", "", "", ""},
      {"noext", "", "noext", "", "noext"},
  };
  for (const Case& c : cases) {
    CYMPathName p(c.path);
    EXPECT_EQ(c.folder, p.GetFolder()) << c.path;
    EXPECT_EQ(c.file, p.GetFilename()) << c.path;
    EXPECT_EQ(c.ext, p.GetExtension()) << c.path;
    EXPECT_EQ(c.base, p.GetBasename()) << c.path;
    EXPECT_EQ(c.path, p.GetPathName()) << c.path;
  }
  // The folder has no trailing slash, so joining adds one.
  CYMPathName joined(CYMString("/boot"), CYMString("s.mlang"));
  EXPECT_EQ("/boot/s.mlang", joined.GetPathName());
  // The new folder goes between the present folder and the file name, not after the file name.
  joined.AppendFolder("sub");
  EXPECT_EQ("/boot/sub/s.mlang", joined.GetPathName());
  EXPECT_EQ(CYMPathName("/boot/sub/s.mlang"), joined);
  EXPECT_TRUE(CYMPathName("").empty());
}

TEST(TLFileGetFileContent, WholeFileZeroTerminated) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string data("x\0y\nz", 5);
  zolm_test::WriteFile(path, data);
  char* buf = nullptr;
  size_t size = 99;
  ASSERT_EQ(0, TLFileGetFileContent(path.c_str(), buf, size));
  ASSERT_NE(nullptr, buf);
  EXPECT_EQ(5u, size);
  EXPECT_EQ(data, std::string(buf, size));
  // The closing zero lies one past the reported size and is not counted in it. Contents may hold
  // zero bytes themselves, so size gives the length, not strlen.
  EXPECT_EQ('\0', buf[size]);
  TLFileFreeFileContent(buf);

  zolm_test::WriteFile(path, "");
  // An empty file is a success with a real buffer, which must be freed like any other.
  ASSERT_EQ(0, TLFileGetFileContent(path.c_str(), buf, size));
  EXPECT_EQ(0u, size);
  EXPECT_STREQ("", buf);
  TLFileFreeFileContent(buf);

  // Files that report no size still read whole.
  ASSERT_EQ(0, TLFileGetFileContent("/proc/self/status", buf, size));
  EXPECT_NE(nullptr, strstr(buf, "Pid:"));
  EXPECT_EQ(strlen(buf), size);
  TLFileFreeFileContent(buf);

  for (std::string bad : {dir.path() + "/missing", dir.path(), std::string()}) {
    // Both outputs start with junk values, so the null and the 0 checked below must come from the
    // failing call. Nothing has to be freed then.
    buf = reinterpret_cast<char*>(1);
    size = 7;
    EXPECT_EQ(-1, TLFileGetFileContent(bad, buf, size)) << bad;
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, size);
  }
}
