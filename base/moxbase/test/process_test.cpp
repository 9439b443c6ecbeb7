/*
 * Tests starting, finding and ending processes, using real children of the test program. Names
 * contain the test's own pid, so that lookups by name do not meet unrelated processes. Children
 * have to be reaped by the test that started them: the last test expects waitpid to find no child
 * at all, and one left over in the same process would make it fail.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

// Returns the state letter from /proc, or 0 if the file cannot be read or is too short. The
// program name stands in parentheses and may itself contain ')', so the last one counts: "12 (a)
// b) Z 1" gives 'Z', two places after it.
char StateOf(pid_t pid) {
  char* buf = nullptr;
  size_t size = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (TLFileGetFileContent(path, buf, size) != 0) return 0;
  std::string s(buf, size);
  TLFileFreeFileContent(buf);
  size_t paren = s.rfind(')');
  return paren == std::string::npos || paren + 2 >= s.size() ? 0 : s[paren + 2];
}

// Blocks until the child has ended, and waits again when a signal interrupts the call.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

TEST(ProcessLookup, FindsByExecutableNameAndSkipsZombies) {
  zolm_test::TempDir dir;
  // A program name no other process has.
  std::string name = "zolmsleep" + std::to_string(getpid());
  std::string program = dir.path() + "/" + name;
  ASSERT_EQ(0, CYMFile::CopyFileImp("/bin/sleep", program.c_str()));
  ASSERT_FALSE(CheckProcessIsRunning(name.c_str()));

  pid_t pid = -1;
  // 30 seconds outlast the checks, yet the child ends by itself if an assertion leaves the test
  // early.
  ASSERT_EQ(0, OSAL_CreateProcess(program.c_str(), {"30"}, &pid));
  ASSERT_GT(pid, 0);
  pid_t found = 0;
  ASSERT_EQ(0, GetProcessIDByName(name.c_str(), found));
  EXPECT_EQ(pid, found);
  EXPECT_TRUE(CheckProcessIsRunning(CYMString(name)));
  // The expected path is resolved too, since the temporary directory may lie behind a symbolic
  // link.
  EXPECT_EQ(OSAL_GetRealPath(program.c_str()), GetProcessFullPathByPid(pid));
  found = 0;
  EXPECT_EQ(0, GetProcessIDByName(OSAL_GetRealPath(program.c_str()).c_str(), found));  // full path
  EXPECT_EQ(pid, found);
  EXPECT_NE(0, GetProcessIDByName(name.substr(0, name.size() - 1).c_str(), found));  // no prefix match

  // Ended but not reaped: a zombie, which is not running.
  ASSERT_EQ(0, OSAL_KillProcess(pid));
  // The signal takes effect some time after the call, so the state is polled; the child then stays
  // a zombie until Reap.
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return StateOf(pid) == 'Z'; }));
  EXPECT_FALSE(IsProcessAlive(pid));
  EXPECT_EQ(CYM_ERROR_FAILURE, GetProcessIDByName(name.c_str(), found));
  EXPECT_FALSE(CheckProcessIsRunning(name.c_str()));
  EXPECT_EQ("", GetProcessFullPathByPid(pid));

  int status = Reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(ProcessLookup, MatchesArgv0) {
  std::string alias = "zolmalias" + std::to_string(getpid());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The executable is still sleep and only argv[0] carries the alias, so a match must come from
    // the command line.
    execl("/bin/sleep", alias.c_str(), "30", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and unflushed buffers that fork copied from the test program.
    _exit(127);
  }
  pid_t found = 0;
  // fork returns before the child has reached execl, so the first lookups may fail.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return GetProcessIDByName(alias.c_str(), found) == 0; }));
  EXPECT_EQ(child, found);
  kill(child, SIGKILL);
  Reap(child);
}

TEST(OSAL_CreateProcess, ArgumentsDescriptorsAndFailures) {
  zolm_test::TempDir dir;
  std::string out = dir.path() + "/out";
  // A descriptor without close-on-exec must still not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // With -c, the words after the script become $0 and $1, so the first line written shows that
  // "first arg" arrives as one argument. $$ is the shell's own pid.
  std::string script = "echo \"$0|$1\" > " + out + "; if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                       " ]; then echo open >> " + out + "; else echo closed >> " + out + "; fi";
  pid_t pid = -1;
  ASSERT_EQ(0, OSAL_CreateProcess("/bin/sh", {"-c", script, "zero", "first arg"}, &pid));
  int status = Reap(pid);
  close(leaked);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  char* buf = nullptr;
  size_t size = 0;
  ASSERT_EQ(0, TLFileGetFileContent(out, buf, size));
  EXPECT_EQ("zero|first arg\nclosed\n", std::string(buf, size));
  TLFileFreeFileContent(buf);

  // Exec failures are reported and the failed child is reaped.
  std::string plain = dir.path() + "/not-a-program";
  zolm_test::WriteFile(plain, "data");
  EXPECT_EQ(CYM_ERROR_FAILURE, OSAL_CreateProcess((dir.path() + "/missing").c_str()));
  EXPECT_EQ(CYM_ERROR_FAILURE, OSAL_CreateProcess(plain.c_str(), {}, &pid));
  // pid still held the earlier child's number, so the failed call must have reset it.
  EXPECT_EQ(-1, pid);
  EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, OSAL_CreateProcess(""));

  // Process groups are never signalled.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, OSAL_KillProcess(0));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, OSAL_KillProcess(-1));
}
