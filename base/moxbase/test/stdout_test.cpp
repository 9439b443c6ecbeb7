// The process's standard-output lines: whole, in order, written without a
// flush, and neither lost at exit nor doubled by a fork.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxbase/YMStdout.h"
#include "moxbase/YMTrace.h"
#include "testsupport.h"

extern char** environ;

using moxbase::CYMStdoutWrite;

namespace {

constexpr int kChildLines = 2000;
const char kChildVariable[] = "ZOLM_STDOUT_TEST_CHILD";

void WriteText(const std::string& text) { CYMStdoutWrite(text.data(), text.size()); }

// Started as a child with kChildVariable set, this program writes its lines
// and ends through exit() at once, before any test runs; set to "mixed", it
// writes output lines and trace lines (to standard error) in turn.
const bool g_child = [] {
  const char* mode = getenv(kChildVariable);
  if (!mode) return false;
  const bool mixed = strcmp(mode, "mixed") == 0;
  for (int i = 0; i < kChildLines; ++i) {
    WriteText("child line " + std::to_string(i) + "\n");
    if (mixed) CYM_TRACE(0, "trace line " << i);
  }
  exit(0);
}();

// Runs this program as a child in `mode`, with standard output and error
// (when `both`) on `path`; true when it ended with 0.
bool RunChild(const std::string& path, const char* mode, bool both) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (both) posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  std::vector<std::string> env = {std::string(kChildVariable) + "=" + mode, "ZOLM_TRACE=stderr"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = -1;
  int rv = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  if (rv != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StdoutTest : public ::testing::Test {
 protected:
  std::string Path() const { return m_dir.path() + "/out.txt"; }
  std::string FileText() const {
    std::ifstream in(Path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  zolm_test::TempDir m_dir;
};

TEST_F(StdoutTest, LinesOfManyThreadsStayWholeAndInEachThreadsOrderAfterWhatStdioHeld) {
  const int kThreads = 4;
  const int kEach = 3000;
  std::string text;
  {
    zolm_test::StdoutCapture capture(Path());
    printf("held by stdio|");  // a file: stdio keeps it until the next line
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          // Lines of every size up to beyond what is gathered at once.
          const size_t pad = i % 500 == 0 ? 70000 : static_cast<size_t>(i % 13) * 11;
          WriteText("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(pad, 'x') + "\n");
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    printf("stdio after|");
    WriteText("last\n");
    text = capture.Text();
  }
  ASSERT_EQ(0u, text.find("held by stdio|t")) << text.substr(0, 80);
  std::vector<std::string> lines = Lines(text.substr(strlen("held by stdio|")));
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach + 1), lines.size());
  EXPECT_EQ("stdio after|last", lines.back());
  std::map<int, int> next;
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    int t = -1, i = -1;
    ASSERT_EQ(2, sscanf(lines[n].c_str(), "t%d %d", &t, &i)) << lines[n].substr(0, 80);
    ASSERT_EQ(next[t], i) << "thread " << t;
    ++next[t];
    const size_t pad = i % 500 == 0 ? 70000 : static_cast<size_t>(i % 13) * 11;
    const std::string head = "t" + std::to_string(t) + " " + std::to_string(i) + " ";
    ASSERT_EQ(head + std::string(pad, 'x'), lines[n]) << "line " << n << " was split or mixed";
  }
}

TEST_F(StdoutTest, LinesReachTheFileWithoutAFlush) {
  zolm_test::StdoutCapture capture(Path());
  WriteText("one line\n");
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return FileText() == "one line\n"; }, 5000)) << FileText();
}

TEST_F(StdoutTest, AForkedChildGetsNoneOfWhatIsGatheredAndWritesItsOwn) {
  std::string text;
  {
    zolm_test::StdoutCapture capture(Path());
    for (int i = 0; i < 100; ++i) WriteText("parent " + std::to_string(i) + "\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WriteText("child\n");
      _exit(0);  // no exit handlers: what the child wrote is already out
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    WriteText("parent again\n");
    text = capture.Text();
  }
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(102u, lines.size()) << text;
  for (int i = 0; i < 100; ++i) EXPECT_EQ("parent " + std::to_string(i), lines[static_cast<size_t>(i)]);
  EXPECT_EQ("child", lines[100]);
  EXPECT_EQ("parent again", lines[101]);
}

TEST_F(StdoutTest, ExitWritesOutWhatIsGathered) {
  ASSERT_TRUE(RunChild(Path(), "1", false));
  std::vector<std::string> lines = Lines(FileText());
  ASSERT_EQ(static_cast<size_t>(kChildLines), lines.size());
  for (int i = 0; i < kChildLines; ++i) ASSERT_EQ("child line " + std::to_string(i), lines[static_cast<size_t>(i)]);
}

// 2>&1: trace lines on standard error never overtake earlier output lines.
TEST_F(StdoutTest, OutputAndTraceLinesOnOneFileKeepTheirOrder) {
  ASSERT_TRUE(RunChild(Path(), "mixed", true));
  std::vector<std::string> lines = Lines(FileText());
  ASSERT_EQ(static_cast<size_t>(2 * kChildLines), lines.size());
  for (int i = 0; i < kChildLines; ++i) {
    ASSERT_EQ("child line " + std::to_string(i), lines[static_cast<size_t>(2 * i)]);
    const std::string& trace = lines[static_cast<size_t>(2 * i + 1)];
    const std::string end = "] trace line " + std::to_string(i);
    ASSERT_TRUE(trace.size() > end.size() && trace.compare(trace.size() - end.size(), end.size(), end) == 0) << trace;
  }
}

}  // namespace
