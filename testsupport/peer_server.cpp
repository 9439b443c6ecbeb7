/*
 * Starts a server program on a picked loopback port and ends it again. Start builds the arguments
 * for the port, forks, and polls until the port accepts or the child exits. m_pid is set only on
 * success, which ends the retries and gives Stop a process to signal.
 */
#include "peer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport.h"

namespace zolm_test {

bool LoopbackAccepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = zolm_test::ConnectLoopback(fd, port) == 0;
  close(fd);
  return ok;
}

bool PeerServer::Installed(const std::string& program) {
  return system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

bool PeerServer::Start(const Command& command, const std::string& output, int stopSignal) {
  m_stopSignal = stopSignal;
  // Ten attempts of at most 10000 ms each: a program that stays alive without listening costs
  // about 100 seconds.
  for (int attempt = 0; attempt < 10 && m_pid <= 0; ++attempt) {
    LoopbackPort hold;
    // Free closes the holding socket, so the child can bind the port.
    const unsigned short port = hold.Free();
    std::vector<std::string> args = command(port);
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) return false;
    bool exited = false;
    bool up = WaitUntil([&] {
      // This waitpid reaps the child, so `exited` keeps the code below from signalling a pid that
      // is no longer its own.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;
        return true;
      }
      return LoopbackAccepts(port);
    }, 10000);
    if (up && !exited) {
      m_pid = pid;
      m_port = port;
    } else if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  return m_pid > 0;
}

void PeerServer::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, m_stopSignal);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

}  // namespace zolm_test
