// Helpers of the service tests: a node certificate, the configuration file,
// the control port and captured output.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZOLMRegister.h"
#include "testsupport.h"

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

using zolm_test::RunCommand;

// The first registration request of process `jno` (process id `pid`) on
// node 1.2.3, with the register guard `guard`.
zolm::utils::CZOLMRegisterRequest Node123RegisterRequest(uint16_t jno, uint32_t pid, uint16_t guard);

// A case whose service objects are made once per process: it runs again in a
// process of its own, where SetUp starts the framework's threads and its
// network thread before SetUpService.
class FreshProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual void SetUpService() {}
};

// A port of `ip` for sockets of `type` (SOCK_STREAM, SOCK_DGRAM) that was
// free a moment ago.
uint16_t PickPort(const char* ip, int type);

// `text` read as JSON (null when it is not).
Json::Value Parse(const std::string& text);

// `program` run on <root> (ZOLM_TRACE from SA_TRACE, off unless set) with
// its standard output on a pipe, from the folder `cwd` when one is given;
// killed at the end unless it has ended.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, const std::string& root, const std::string& cwd = "");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Started() const { return m_pid > 0 && m_out >= 0; }
  pid_t Pid() const { return m_pid; }
  const std::string& Root() const { return m_root; }
  // Waits (bounded) for the process to end; its status then.
  bool WaitExit(int& status, int timeoutMs);
  bool Running();
  void Signal(int signo);
  // What the process has written since the last call (all of it once it
  // ended).
  std::string Output();
  // Everything written so far, kept for later calls.
  const std::string& Peek();
  // True once every writer of the output has closed it (bounded), the
  // rest of the output kept for Peek.
  bool WaitOutputClosed(int timeoutMs);

 private:
  std::string m_root;
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = 0;
  bool m_exited = false;
  std::string m_seen;
};

// The control guard of <root>/conf/zolmservice.cfg ("ControlGuard"), the
// default one where the file sets none.
uint32_t ControlGuardOf(const std::string& root);
// The register guard of <root>/conf/zolmservice.cfg ("RegisterGuard", its
// low 16 bits), the default one where the file sets none.
uint16_t RegisterGuardOf(const std::string& root);

// Stops the service with a shutdown datagram carrying the guard of its
// root's configuration; true once it has ended.
bool ShutDown(ServiceProcess& service);

// Position of the first line of `output` containing `text` (with `whole`:
// equal to it), or -1.
int FindLine(const std::string& output, const std::string& text, bool whole = false);

}  // namespace zolm_service_test
