// The service program as a child of a client test, on the test's root; its
// output goes to <root>/logs/service.out and it dies with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace client_test {

class CServiceChild {
 public:
  explicit CServiceChild(const std::string& root) {
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open((root + "/logs/service.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      setenv("ZOLM_ROOT", root.c_str(), 1);
      setenv("ZOLM_TRACE", "off", 1);
      execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~CServiceChild() { Kill(); }
  CServiceChild(const CServiceChild&) = delete;
  CServiceChild& operator=(const CServiceChild&) = delete;
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace client_test
