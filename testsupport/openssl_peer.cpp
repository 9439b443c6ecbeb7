/*
 * Makes test certificates by running the openssl command line, and drives a peer process through
 * two pipes. Start forks the program and keeps the write end of its input and the read end of its
 * output. Output drains what has arrived into one growing string, which WaitForOutput polls. Stop
 * closes the input, ends and reaps the process, then collects its last output.
 */
#include "openssl_peer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport.h"

namespace zolm_test {

namespace {

bool Run(const std::string& command) {
  const std::string full = command + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

}  // namespace

Certs MakeCerts(const std::string& dir) {
  Certs c;
  c.ca = dir + "/ca.pem";
  c.server = dir + "/server.pem";
  c.serverKey = dir + "/server.key";
  c.client = dir + "/client.pem";
  c.clientKey = dir + "/client.key";
  c.otherCa = dir + "/otherca.pem";
  c.other = dir + "/other.pem";
  c.otherKey = dir + "/other.key";
  c.misnamed = dir + "/misnamed.pem";
  c.misnamedKey = dir + "/misnamed.key";
  // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  auto makeCa = [&](const std::string& cert, const std::string& key, const std::string& name) {
    return Run("openssl req -x509" + ec + "-keyout " + key + " -out " + cert + " -days 2 -subj /CN=" + name +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  };
  // A leaf takes two steps: a key with a signing request, then the CA's signature. The address
  // goes into an extension file read by the signing step, which by default does not copy
  // extensions from the request.
  auto makeLeaf = [&](const std::string& cert, const std::string& key, const std::string& name,
                      const std::string& ca, const std::string& caKey, const std::string& ip = "127.0.0.1") {
    const std::string csr = cert + ".csr";
    const std::string ext = cert + ".ext";
    WriteFile(ext, "subjectAltName=IP:" + ip + "\nbasicConstraints=CA:FALSE\n");
    return Run("openssl req" + ec + "-keyout " + key + " -out " + csr + " -subj /CN=" + name) &&
           Run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + caKey + " -CAcreateserial -out " + cert +
               " -days 2 -extfile " + ext);
  };
  // Each CA comes before the leaves it signs, and the chain stops at the first command that fails.
  const bool ok = makeCa(c.ca, dir + "/ca.key", "test-ca") &&
                  makeLeaf(c.server, c.serverKey, "server", c.ca, dir + "/ca.key") &&
                  makeLeaf(c.client, c.clientKey, "client", c.ca, dir + "/ca.key") &&
                  makeLeaf(c.misnamed, c.misnamedKey, "misnamed", c.ca, dir + "/ca.key", "10.1.2.3") &&
                  makeCa(c.otherCa, dir + "/otherca.key", "other-ca") &&
                  makeLeaf(c.other, c.otherKey, "other", c.otherCa, dir + "/otherca.key");
  // This check does not end the function: the paths are returned even when some files were not
  // made.
  EXPECT_TRUE(ok) << "openssl could not make the test certificates";
  return c;
}

// ------------------------------------------------------- peer process

bool COpenSSLPeer::Start(const std::vector<std::string>& args, const std::string& program) {
  int in[2];
  int out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) return false;
  m_pid = fork();
  if (m_pid < 0) return false;
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Without this the child would hold its own input open and see no end of file after
    // CloseInput.
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    // Reached only when exec fails; _exit skips the exit handlers copied from the parent. Start
    // does not wait for the exec, so it returns true in this case too.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  // Non-blocking, so that Output returns when the pipe is empty instead of stalling the bounded
  // waits.
  fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
  return true;
}

void COpenSSLPeer::Write(const std::string& text) {
  if (m_in >= 0) (void)!write(m_in, text.data(), text.size());
}

void COpenSSLPeer::CloseInput() {
  if (m_in >= 0) close(m_in);
  m_in = -1;
}

std::string COpenSSLPeer::Output() {
  char buffer[4096];
  while (m_out >= 0) {
    const ssize_t n = read(m_out, buffer, sizeof(buffer));
    // Zero is end of file and a negative result includes an empty pipe; both end the drain.
    if (n <= 0) break;
    m_output.append(buffer, static_cast<size_t>(n));
  }
  return m_output;
}

bool COpenSSLPeer::WaitForOutput(const std::string& text, int timeoutMs) {
  // The whole collected output is searched, so text that came earlier or was split between reads
  // is found.
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
}

void COpenSSLPeer::Stop() {
  CloseInput();
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    // A successful waitpid also reaps the child, so SIGKILL and the blocking wait are needed only
    // after 2000 ms without one.
    bool gone = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 2000);
    if (!gone) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (m_out >= 0) {
    // Drained before closing, so Output still returns the final text after Stop.
    Output();
    close(m_out);
  }
  m_out = -1;
}

}  // namespace zolm_test
