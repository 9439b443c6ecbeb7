// A service on a root that the installation script laid out, as a user
// starts it, with every port it opens moved to a free one (so that two runs
// at once do not meet); started until its web server listens and the root's
// sample process is attached, and ended at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport.h"

namespace docs_test {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command; its standard output.
inline std::string RunShell(const std::string& command) { return zolm_test::RunCommand(command); }

inline void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(std::string::npos, at) << from;
  text.replace(at, from.size(), to);
}

class CFreshRootService {
 public:
  ~CFreshRootService() { Stop(); }

  // Lays the root out and starts the service (fatal failures on the way).
  // `program` is the service's host program, `layout` the installation
  // script.
  void Start(const std::string& program, const std::string& layout) {
    const std::string build = program.substr(0, program.rfind("/bin/"));
    const std::string root = m_root.path();
    const std::string layOut = "bash '" + layout + "' '" + build + "' '" + root + "' > /dev/null";
    ASSERT_EQ(0, system(layOut.c_str()));
    m_web = zolm_test::PickLoopbackPort();
    m_telnet = zolm_test::PickLoopbackPort();
    std::string config = ReadText(root + "/conf/zolmservice.cfg");
    Replace(config, "ControlPort = 33333", "ControlPort = " + std::to_string(zolm_test::PickLoopbackPort(true)));
    Replace(config, "server_port = 8181", "server_port = " + std::to_string(m_web));
    Replace(config, "telnetport = 8802", "telnetport = " + std::to_string(m_telnet));
    Replace(config, "sshport = 8801", "sshport = 0");
    Replace(config, "inet_port = 24445", "inet_port = " + std::to_string(zolm_test::PickLoopbackPort()));
    Replace(config, "zolmportdata = 44446", "zolmportdata = " + std::to_string(zolm_test::PickLoopbackPort(true)));
    zolm_test::WriteFile(root + "/conf/zolmservice.cfg", config);
    std::string servers = ReadText(root + "/conf/appserver.json");
    Replace(servers, "24445", std::to_string(zolm_test::PickLoopbackPort()));
    zolm_test::WriteFile(root + "/conf/appserver.json", servers);
    std::string data = ReadText(root + "/conf/zolm_dataserver.json");
    Replace(data, "44446", std::to_string(zolm_test::PickLoopbackPort(true)));
    zolm_test::WriteFile(root + "/conf/zolm_dataserver.json", data);
    if (::testing::Test::HasFatalFailure()) return;
    // Laid out again: the front page names the command-line ports of the
    // configuration as it stands now.
    ASSERT_EQ(0, system(layOut.c_str()));
    const size_t at = config.find("\nauth_password = ");
    ASSERT_NE(std::string::npos, at);
    m_secret = config.substr(at + 17, config.find('\n', at + 17) - at - 17);

    m_out = root + "/service.out";
    m_service = fork();
    if (m_service == 0) {
      if (!freopen(m_out.c_str(), "w", stdout) || !freopen(m_out.c_str(), "a", stderr)) _exit(127);
      setenv("ZOLM_ROOT", root.c_str(), 1);
      setpgid(0, 0);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(m_service, 0);
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return Output().find("Web server: ") != std::string::npos; }, 90000))
        << Output();
    // The sample process of the root is attached: the process table lists it.
    ASSERT_TRUE(zolm_test::WaitUntil(
        [&] { return Curl("/zolm/v1/zolmprocess").find("\"zolmxml\"") != std::string::npos; }, 90000))
        << Output();
  }

  void Stop() {
    if (m_service <= 0) return;
    kill(m_service, SIGINT);
    if (!zolm_test::WaitUntil([&] { return waitpid(m_service, nullptr, WNOHANG) == m_service; }, 30000)) {
      kill(-m_service, SIGKILL);
      kill(m_service, SIGKILL);
      waitpid(m_service, nullptr, 0);
    }
    // The sample runner the service started ends with it.
    kill(-m_service, SIGKILL);
    m_service = -1;
  }

  // A GET of the web port with the web account; the body.
  std::string Curl(const std::string& path) const {
    return RunShell("curl -s --max-time 20 -u 'admin:" + m_secret + "' 'http://127.0.0.1:" + std::to_string(m_web) +
                    path + "'");
  }
  std::string Output() const { return ReadText(m_out); }
  const std::string& Root() const { return m_root.path(); }
  const std::string& Secret() const { return m_secret; }
  unsigned short WebPort() const { return m_web; }
  unsigned short TelnetPort() const { return m_telnet; }

 private:
  zolm_test::TempDir m_root;
  std::string m_secret, m_out;
  unsigned short m_web = 0, m_telnet = 0;
  pid_t m_service = -1;
};

}  // namespace docs_test
