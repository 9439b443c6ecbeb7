#include "nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zolm_test {

namespace {

bool Accepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool NginxServer::Installed() { return system("nginx -v > /dev/null 2>&1") == 0; }

void NginxServer::WriteConfig(const std::string& locations) {
  const std::string& dir = m_dir.path();
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
      "events { worker_connections 64; }\n"
      "http {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
      "/proxy;\n  fastcgi_temp_path " + dir + "/fcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " +
      dir + "/scgi;\n  keepalive_requests 100;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n" + Replace(locations, "{dir}", dir) +
      "\n  }\n}\n";
  WriteFile(dir + "/nginx.conf", conf);
}

bool NginxServer::Start(const std::string& locations) {
  const std::string& dir = m_dir.path();
  for (int attempt = 0; attempt < 10 && m_pid <= 0; ++attempt) {
    LoopbackPort hold;
    m_port = hold.Free();
    WriteConfig(locations);
    pid_t pid = fork();
    if (pid == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
             (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    // Up once it accepts; gone when the port was taken meanwhile.
    bool exited = false;
    bool up = WaitUntil([&] {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return true;
      }
      return Accepts(m_port);
    }, 10000);
    if (up && !exited) {
      m_pid = pid;
    } else if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  return m_pid > 0;
}

void NginxServer::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGQUIT);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

}  // namespace zolm_test
