// A server program of the test's own (nginx, nghttpd, h2o, ...): started on
// a free loopback port with its output in a file, and ended with the object.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zolm_test {

// True when something accepts TCP connections on 127.0.0.1:port.
bool LoopbackAccepts(unsigned short port);

class PeerServer {
 public:
  // The program's arguments (program first) for a port that was free a
  // moment ago.
  using Command = std::function<std::vector<std::string>(unsigned short port)>;

  PeerServer() = default;
  ~PeerServer() { Stop(); }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // True when `program` runs here.
  static bool Installed(const std::string& program);
  // Starts the program and waits until it accepts on its port; when it ends
  // first (the port was taken meanwhile), tries again on another port.
  // Standard output and error go to `output`. `stopSignal` ends it.
  bool Start(const Command& command, const std::string& output = "/dev/null", int stopSignal = SIGTERM);
  void Stop();
  unsigned short Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  int m_stopSignal = SIGTERM;
};

}  // namespace zolm_test
