// Helpers of the service tests: a node certificate, the configuration file,
// the control port and captured output.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zolm_service_test {

// Writes a self-signed certificate and its (unencrypted) private key to
// <root>/system/privatefile/servercert.pem and serverkey.pem.
bool WriteNodeCertificate(const std::string& root);

// The files of the deployment steps, each with an empty list, and the
// folders of the service's script engine with its page moxlang/service.mlang.
void WriteDeployFiles(const std::string& root);

// The control port of this test process: a UDP port of 127.0.0.1 that was
// free when first asked for (each test case runs in a process of its own),
// so that tests never meet a service that runs on the machine.
uint16_t TestControlPort();

// <root>/conf/zolmservice.cfg with the web server off (port 0), the script
// engine on moxlang/service.mlang, discovery off and the test's control
// port, followed by `extra` lines, and the deployment files.
std::string WriteServiceConfig(const std::string& root, const std::string& extra = "");

// Whether a UDP socket is bound to 127.0.0.1:`port` (read from
// /proc/net/udp, which does not disturb the owner).
bool IsControlPortBound(uint16_t port = TestControlPort());

// One control datagram: type, guard and, for type 1, a NUL-terminated name.
std::string ControlDatagram(uint16_t type, uint32_t guard, const std::string& name = "");

// A UDP socket connected to the test's control port (the caller closes
// it), -1 on failure; datagrams sent on it arrive in order from one address.
int ControlSocket();
bool SendDatagram(int fd, const std::string& datagram);

// Collects the trace lines while alive.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<std::string> Lines();
  // Position of the first line containing `text`, or -1.
  int Find(const std::string& text);

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Position of the first line of `output` containing `text` (with `whole`:
// equal to it), or -1.
int FindLine(const std::string& output, const std::string& text, bool whole = false);

}  // namespace zolm_service_test
