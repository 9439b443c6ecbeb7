// An nginx of the test's own: started on a free loopback port in a
// temporary folder, in the foreground (no daemon, no master process), and
// stopped when the object ends.
#pragma once

#include <string>

#include "peer_server.h"
#include "testsupport.h"

namespace zolm_test {

class NginxServer {
 public:
  NginxServer() = default;
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  static bool Installed();
  // Writes a configuration whose one server block holds `locations` (lines
  // of nginx configuration; "{dir}" in them stands for Dir()) and starts
  // nginx on it; true once it accepts connections.
  bool Start(const std::string& locations);
  void Stop() { m_server.Stop(); }
  unsigned short Port() const { return m_server.Port(); }
  const std::string& Dir() const { return m_dir.path(); }

 private:
  void WriteConfig(const std::string& locations, unsigned short port);

  TempDir m_dir;
  PeerServer m_server;
};

}  // namespace zolm_test
