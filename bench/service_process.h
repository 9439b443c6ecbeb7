// A service started by a benchmark on a root of its own, as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zolm_bench {

// A port of 127.0.0.1 for sockets of `type` that was free a moment ago.
inline uint16_t FreePortOfType(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// `path`'s text with each (from, to) pair replaced once; false when a `from`
// is missing or the file cannot be written.
inline bool ReplaceInFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& p : pairs) {
    const size_t at = text.find(p.first);
    if (at == std::string::npos) return false;
    text.replace(at, p.first.size(), p.second);
  }
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Lays out a default installation root at `root` with `script` from the
// build of `program`, then moves the ports it listens on to free ones (the
// web, SSH and telnet ports to none), so that a benchmark's service runs
// beside other services of the machine.
inline bool LayOutBenchRoot(const char* script, const char* program, const std::string& root) {
  const std::string binary = program;
  const std::string build = binary.substr(0, binary.rfind("/bin/"));
  const std::string command = std::string("bash '") + script + "' '" + build + "' '" + root + "' > /dev/null";
  if (system(command.c_str()) != 0) return false;
  const std::string tcp = std::to_string(FreePortOfType(SOCK_STREAM));
  const std::string data = std::to_string(FreePortOfType(SOCK_DGRAM));
  const std::string control = std::to_string(FreePortOfType(SOCK_DGRAM));
  return ReplaceInFile(root + "/conf/appserver.json", {{"\"port\": 24445", "\"port\": " + tcp}}) &&
         ReplaceInFile(root + "/conf/zolm_dataserver.json", {{"127.0.0.1:44446", "127.0.0.1:" + data}}) &&
         ReplaceInFile(root + "/conf/zolmservice.cfg", {{"zolmportdata = 44446", "zolmportdata = " + data},
                                                         {"ControlPort = 33333", "ControlPort = " + control},
                                                         {"inet_port = 24445", "inet_port = " + tcp},
                                                         {"telnetport = 8802", "telnetport = 0"},
                                                         {"sshport = 8801", "sshport = 0"},
                                                         {"server_port = 8181", "server_port = 0"}});
}

// Starts `program` on `root` with its output in `log`; its pid once its
// application servers are deployed, -1 otherwise.
inline pid_t StartServiceProcess(const char* program, const std::string& root, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    setenv("ZOLM_ROOT", root.c_str(), 1);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("deplo appserver success") != std::string::npos) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Ends the service: SIGTERM, then SIGKILL after 10 s.
inline void StopServiceProcess(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace zolm_bench
