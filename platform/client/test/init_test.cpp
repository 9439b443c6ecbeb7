// The initialisers' once-flags and results, the log files they open, and
// the argument checks of the connect and loop functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ZOLMClientInterface.h"
#include "testsupport.h"

using namespace zolm;
using namespace zolm::zolmclient;

namespace {

using CStdoutCapture = zolm_test::StdoutCapture;

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2. An empty needle matches at each position and at the end, so "ab" gives 3 before the
// search runs past the text.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The initialisers' once-flags are the process's: each case runs in a
// process of its own.
class InitTest : public ::testing::Test {
 protected:
  // Kept in a directory apart from the root, so a case can remove or replace the root's log folder
  // while standard output is being captured.
  std::string Out() const { return m_out.path() + "/stdout.txt"; }
  // The name starts with the running process's own name, so the expected path follows the test
  // binary and is not a fixed string.
  std::string LogFile(const char* suffix) const {
    return m_root.path() + "/logs/" + std::string(GetProcessName()) + suffix;
  }

  zolm_test::TempRoot m_root;
  zolm_test::TempDir m_out;
};

TEST_F(InitTest, PlainInitRunsOnceAndWritesItsLineOnStandardOutput) {
  // A true result ends the case here; the body runs only in the process where the call returns
  // false. It must come before any initialiser call, because the once-flags cannot be reset within
  // a process.
  if (zolm_test::RerunInFreshProcess()) return;
  std::string text;
  {
    // The text is copied out while the capture is alive; the inner scope then ends the capture
    // before the checks below report anything.
    CStdoutCapture capture(Out());
    EXPECT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessInit(0, nullptr));
    text = capture.Text();
  }
  // The needle holds the name twice, once as the padded function column and once as the message.
  // One match for two calls shows that the refused call returned without logging this line again.
  EXPECT_EQ(1u, Count(text, "| INFO     | ZOLMProcessInit    | ZOLMProcessInit")) << text;
  // The file names are built, but nothing is written to them.
  EXPECT_FALSE(Exists(LogFile("_zolm.log")));
  EXPECT_FALSE(Exists(LogFile("_debug_zolm.log")));
  // Plain initialisation has to leave both the main and the network thread registered; the log
  // failure case below checks the opposite for the network thread.
  EXPECT_NE(nullptr, CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN));
  EXPECT_NE(nullptr, CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK));
  EXPECT_EQ(CYMString(m_root.path() + "/system/"), qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
}

// Each initialiser guards only itself: after one succeeded, the others run
// all their steps and fail only on their own second call.
TEST_F(InitTest, EachInitialiserHasItsOwnOnceFlag) {
  if (zolm_test::RerunInFreshProcess()) return;
  // One row per call: a label for the failure message, the initialiser to run and the result it
  // must give at that point in the sequence.
  struct Call {
    const char* name;
    int (*init)(int, char**);
    int expected;
  };
  // In order, in one process: each row sees the flags the rows above left.
  const Call calls[] = {
      {"plain", ZOLMProcessInit, CYM_OK},
      {"plain again", ZOLMProcessInit, CYM_ERROR_FAILURE},
      {"poll after plain", ZOLMPollProcessInit, CYM_OK},
      {"poll again", ZOLMPollProcessInit, CYM_ERROR_FAILURE},
      {"thread pool after both", ZOLMProcessInitWithThreadPool, CYM_OK},
      {"thread pool again", ZOLMProcessInitWithThreadPool, CYM_ERROR_FAILURE},
      {"plain at the end", ZOLMProcessInit, CYM_ERROR_FAILURE},
  };
  // Rows must not be reordered or split into separate cases. The last row expects a failure
  // because the flag set by the first row still holds after the other two initialisers have
  // succeeded.
  for (const Call& c : calls) EXPECT_EQ(c.expected, c.init(0, nullptr)) << c.name;
}

TEST_F(InitTest, PollInitWritesTheTwoLogFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMPollProcessInit(0, nullptr));
  EXPECT_TRUE(CYMThreadManager::Instance()->IsPollMode());
  const std::string log = CStdoutCapture::ReadFile(LogFile("_zolm.log"));
  // The column names the poll initialiser while the message after it reads ZOLMProcessInit; the
  // two differ on purpose in this needle.
  EXPECT_NE(std::string::npos, log.find("| INFO     | ZOLMPollProcessInit | ZOLMProcessInit")) << log;
  EXPECT_TRUE(Exists(LogFile("_debug_zolm.log")));
}

TEST_F(InitTest, LogFileFailureGivesTwoAndLeavesTheFlagClear) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The log folder's place is taken by a file: nothing can be opened in it.
  std::remove((m_root.path() + "/logs").c_str());
  // The remove before this works on a directory only if it is empty. With an ordinary file under
  // that name, a path such as logs/x cannot be opened, whatever the permissions.
  zolm_test::WriteFile(m_root.path() + "/logs", "");
  std::string text;
  {
    CStdoutCapture capture(Out());
    EXPECT_EQ(2, ZOLMProcessInitWithThreadPool(0, nullptr));
    text = capture.Text();
  }
  EXPECT_NE(std::string::npos, text.find("Failed to open log file for read/write : ")) << text;
  // The failed call must stop before a network thread is registered, so that a retry starts from a
  // clean state.
  EXPECT_EQ(nullptr, CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK));
  std::remove((m_root.path() + "/logs").c_str());
  // The same call in the same process now succeeds, which proves that the failure did not set the
  // once-flag. Only the blocking file was removed; the test does not create the folder again.
  EXPECT_EQ(CYM_OK, ZOLMProcessInitWithThreadPool(0, nullptr));
}

TEST_F(InitTest, ConnectToServiceRefusesOtherCarriersAndMissingCredentials) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
  utils::CZOLMNodeAddress node;
  // Nothing needs to listen on this port: the calls below must be refused on their arguments.
  CYMInetAddr service("127.0.0.1", 1);
  std::string text;
  {
    CStdoutCapture capture(Out());
    // Both credentials are filled in here, so the carrier type alone must cause the refusal. The
    // cast lets plain numbers stand in for the enumerators.
    for (int type : {0, 3, 4, 5}) {
      EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessConnectToZOLMService(nullptr, node, 1, service, "u", "p",
                                                                   static_cast<utils::ZOLMAppServerType>(type)));
    }
    text = capture.Text();
  }
  EXPECT_EQ(4u, Count(text, "ZOLMProcessConnectToZOLMService | ZOLMProcessConnectToZOLMService"));
  // Counting line ends catches any extra output: four calls may leave four lines, so a credentials
  // message or a connect error would break the count.
  EXPECT_EQ(4u, Count(text, "\n")) << text;  // the INFO lines and nothing else
  {
    CStdoutCapture capture(Out());
    // The carrier is an accepted one in both calls, and each leaves out one half of the
    // credentials: here the password, below the user name. Either gap alone has to be enough.
    EXPECT_EQ(CYM_ERROR_FAILURE,
              ZOLMProcessConnectToZOLMService(nullptr, node, 1, service, "u", "", utils::ZOLM_APPSERVER_TCP));
    EXPECT_EQ(CYM_ERROR_FAILURE,
              ZOLMProcessConnectToZOLMService(nullptr, node, 1, service, "", "p", utils::ZOLM_APPSERVER_UDP));
    text = capture.Text();
  }
  EXPECT_EQ(2u, Count(text, "no username and passwd\n")) << text;
}

TEST_F(InitTest, LoopAndDetachedRunNeedASink) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
  utils::CZOLMNodeAddress node;
  qmemipc::CYMShmIPCAddr service(0, 1);
  // The process is already initialised, so a missing initialisation cannot be the cause of these
  // failures.
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessLoop(nullptr, node, 1, service));
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessDetachRun(nullptr, node, 1, service));
}

TEST_F(InitTest, RunFailsWhenTheInitialiserFails) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
  // The second plain initialisation fails: nothing is connected, no loop runs.
  utils::CZOLMNodeAddress node;
  qmemipc::CYMShmIPCAddr service(0, 1);
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessRun(0, nullptr, nullptr, node, 1, service));
}

TEST_F(InitTest, ZOLMInitAfterAPlainInitStillDefersTheConnectOnce) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
  utils::CZOLMNodeAddress node;
  qmemipc::CYMShmIPCAddr service(0, 1);
  // This succeeds although the plain initialiser's flag is already set, and the repeat fails, so
  // ZOLMInit is guarded separately. The null sink is accepted at this point.
  EXPECT_EQ(CYM_OK, ZOLMInit(0, nullptr, nullptr, node, 1, service));
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMInit(0, nullptr, nullptr, node, 1, service));
  EXPECT_EQ(CYM_OK, ZOLMPollWithoutWait());
}

TEST_F(InitTest, AClientInARootWithoutTheModuleFolderDoesNotStart) {
  if (zolm_test::RerunInFreshProcess()) return;
  ASSERT_EQ(CYM_OK, ZOLMProcessInit(0, nullptr));
  // Removed only after the initialiser has succeeded on a complete root, so the failures below
  // belong to the connect step. rmdir removes only an empty directory.
  rmdir((m_root.path() + "/mldylibs").c_str());
  std::string text;
  {
    CStdoutCapture capture(Out());
    CYMInetAddr service("127.0.0.1", 1);
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessConnect(nullptr, utils::CZOLMNodeAddress(), 1,
                                                    qmemipc::CYMShmIPCAddr(0, 1)));
    // Carrier and credentials pass the argument checks, so this call gets as far as starting the
    // client and fails there.
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMProcessConnectToZOLMService(nullptr, utils::CZOLMNodeAddress(), 1, service,
                                                                 "u", "p", utils::ZOLM_APPSERVER_TCP));
    text = capture.Text();
  }
  EXPECT_NE(std::string::npos, text.find("m_markvm init failure\n")) << text;
  EXPECT_NE(std::string::npos, text.find("gpclient init failure\n")) << text;
}

}  // namespace
