// The attached process that the command-line benchmarks read a large
// "show" output from: 1 MiB of numbered lines, printed in pieces.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../platform/manager/OAMManager.h"
#include "../platform/manager/test/manager_link.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace zolm_bench {

constexpr size_t kShowTotal = 1 << 20;
constexpr size_t kShowLineLength = 64;  // with its newline
constexpr size_t kShowLines = kShowTotal / kShowLineLength;
// The process prints this many lines per piece of output.
constexpr size_t kShowLinesPerPrint = 64;

inline std::string ShowLine(size_t i) {
  char head[32];
  snprintf(head, sizeof(head), "L%06zu ", i);
  std::string line = head;
  line.resize(kShowLineLength - 1, 'x');
  return line;
}

inline const std::string& LastShowLine() {
  static const std::string last = ShowLine(kShowLines - 1);
  return last;
}

// Prints the lines in pieces, then ends the output.
class CShowHandler : public zolm::ICommandHandler {
 public:
  void OnCreateCommand(CYMAutoPtr<zolm::ICommand>& command) override { m_command = command; }
  void OnExecCommand(char**, int) override {
    std::string piece;
    for (size_t i = 0; i < kShowLines; ++i) {
      piece += ShowLine(i);
      if ((i + 1) % kShowLinesPerPrint == 0 || i + 1 == kShowLines) {
        m_command->CLIPrint(piece);
        piece.clear();
      } else {
        piece += '\n';
      }
    }
    m_command->CLIPrintEnd();
  }
  CYMAutoPtr<zolm::ICommand> m_command;
};

// The attached process, run in a child: it registers "bigshow" and its main
// thread dispatches the service's messages until the parent ends it.
[[noreturn]] inline void RunShowProcess(const std::string& ipcPath) {
  CYMThreadManager::Instance()->Init();
  tlayer::CYMConnectionManager::Instance()->Init();
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  manager_link::CRecordingSink sink;
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  CShowHandler handler;
  if (owner.Manager()->Init_ipc(&sink, 6, CYMIPCAddr(ipcPath.c_str())) != CYM_OK) _exit(2);
  while (sink.m_runs == 0) main->RunOnce();
  owner.Manager()->GetOAMManager()->CreateCommand(&handler, "", "bigshow", 0, "a large output");
  for (;;) main->RunOnce();
}

// Writes the apps and application-server files of `root` (one IPC server
// on `ipcPath`) and the user admin/secret; false when the user was refused.
inline bool WriteShowRoot(const std::string& root, const std::string& ipcPath) {
  zolm_test::WriteFile(root + "/conf/apps.json", "{\"apps\": []}\n");
  std::filesystem::create_directories(root + "/system/zolm/ipc");
  zolm_test::WriteFile(root + "/conf/appserver.json",
                       "{\"appservers\": [{\"type\": \"ipc\", \"zone\": \"0.0.0.0\", \"ipcpath\": \"" + ipcPath +
                           "\"}]}\n");
  zolm::zolmservice::CZOLMUserManager users(nullptr);
  return users.AddUser("admin", "secret") == CYM_OK;
}

// Starts the service `program` in a child and, once its IPC path is there,
// the attached process in another; both with their output to /dev/null.
inline void StartServiceAndShowProcess(const char* program, const std::string& ipcPath, pid_t& service,
                                       pid_t& process) {
  service = fork();
  if (service == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300 && access(ipcPath.c_str(), F_OK) != 0; ++i) usleep(100000);
  process = fork();
  if (process == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    RunShowProcess(ipcPath);
  }
}

}  // namespace zolm_bench
