/*
 * Runs nginx on a configuration generated in a temporary folder. Start gives PeerServer a callback
 * that takes a port, writes the configuration for it and returns the command line, so a retry on
 * another port rewrites the file first.
 */
#include "nginx_server.h"

#include <cstdlib>

namespace zolm_test {

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool NginxServer::Installed() { return system("nginx -v > /dev/null 2>&1") == 0; }

void NginxServer::WriteConfig(const std::string& locations, unsigned short port) {
  const std::string& dir = m_dir.path();
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
      "events { worker_connections 64; }\n"
      "http {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
      "/proxy;\n  fastcgi_temp_path " + dir + "/fcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " +
      dir + "/scgi;\n  keepalive_requests 100;\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" + Replace(locations, "{dir}", dir) +
      "\n  }\n}\n";
  WriteFile(dir + "/nginx.conf", conf);
}

bool NginxServer::Start(const std::string& locations) {
  const std::string& dir = m_dir.path();
  // SIGQUIT asks nginx for a graceful shutdown. In the foreground without a master, the started
  // process is nginx itself, so the signal reaches it directly.
  return m_server.Start(
      [&](unsigned short port) {
        WriteConfig(locations, port);
        return std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
      },
      "/dev/null", SIGQUIT);
}

}  // namespace zolm_test
