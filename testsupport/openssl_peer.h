// Test certificates made at test time and an openssl peer process with
// bounded waits, for the TLS tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zolm_test {

// A CA, a server and a client certificate it signed (both naming
// 127.0.0.1), one it signed for another address, and a second CA with a
// certificate of its own.
struct Certs {
  std::string ca, server, serverKey, client, clientKey, otherCa, other, otherKey;
  // From the CA, but naming 10.1.2.3 only.
  std::string misnamed, misnamedKey;
};
// Made once per process into `dir`; fails the test when openssl fails.
Certs MakeCerts(const std::string& dir);

// An `openssl` process with a pipe on standard input and its standard
// output and error collected.
class COpenSSLPeer {
 public:
  ~COpenSSLPeer() { Stop(); }
  // Runs `program` (openssl unless named) with `args`.
  bool Start(const std::vector<std::string>& args, const std::string& program = "openssl");
  void Write(const std::string& text);
  void CloseInput();
  // The output so far (reads what is available).
  std::string Output();
  bool WaitForOutput(const std::string& text, int timeoutMs = 5000);
  // Ends the process (SIGTERM, then SIGKILL after a bounded wait).
  void Stop();

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_output;
};

}  // namespace zolm_test
