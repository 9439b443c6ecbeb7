// What a person sees in a browser on a fresh root: the service runs on a
// root the installation script laid out (free ports), headless Chromium
// logs in with the web account, and the front page lists the node's
// processes and the API viewer the service's own APIs. Screenshots go to
// the test's output folder (docs_browser_output below the build folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command; its standard output.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(std::string::npos, at) << from;
  text.replace(at, from.size(), to);
}

std::string Chromium() {
  for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(program, X_OK) == 0) return program;
  }
  return std::string();
}

class DocsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_chromium = Chromium();
    // The peer tool is part of the set-up (scripts/setup.sh installs it).
    ASSERT_FALSE(m_chromium.empty()) << "chromium is not installed: scripts/setup.sh installs it";
    const std::string program = ZOLMSERVICE_PROGRAM;
    const std::string build = program.substr(0, program.rfind("/bin/"));
    m_output = build + "/docs_browser_output";
    mkdir(m_output.c_str(), 0755);
    const std::string root = m_root.path();
    ASSERT_EQ(0, system(("bash " + std::string(ZOLM_LAYOUT_SCRIPT) + " '" + build + "' '" + root + "' > /dev/null").c_str()));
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
    // Laid out again: the front page names the command-line ports of the
    // configuration as it stands now.
    ASSERT_EQ(0, system(("bash " + std::string(ZOLM_LAYOUT_SCRIPT) + " '" + build + "' '" + root + "' > /dev/null").c_str()));
    const size_t at = config.find("\nauth_password = ");
    ASSERT_NE(std::string::npos, at);
    m_secret = config.substr(at + 17, config.find('\n', at + 17) - at - 17);

    m_serviceOut = root + "/service.out";
    m_service = fork();
    if (m_service == 0) {
      if (!freopen(m_serviceOut.c_str(), "w", stdout) || !freopen(m_serviceOut.c_str(), "a", stderr)) _exit(127);
      setenv("ZOLM_ROOT", root.c_str(), 1);
      setpgid(0, 0);
      execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(m_service, 0);
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return ReadText(m_serviceOut).find("Web server: ") != std::string::npos; },
                                     90000))
        << ReadText(m_serviceOut);
    // The sample process of the root is attached: the process table lists it.
    ASSERT_TRUE(zolm_test::WaitUntil(
        [&] { return Curl("/zolm/v1/zolmprocess").find("\"zolmxml\"") != std::string::npos; }, 90000))
        << ReadText(m_serviceOut);
  }
  void TearDown() override {
    if (m_service > 0) {
      kill(m_service, SIGINT);
      bool ended = zolm_test::WaitUntil([&] { return waitpid(m_service, nullptr, WNOHANG) == m_service; }, 30000);
      if (!ended) {
        kill(-m_service, SIGKILL);
        kill(m_service, SIGKILL);
        waitpid(m_service, nullptr, 0);
      }
      // The sample runner the service started ends with it.
      kill(-m_service, SIGKILL);
    }
  }
  std::string Url(const std::string& path) const {
    return "http://admin:" + m_secret + "@127.0.0.1:" + std::to_string(m_web) + path;
  }
  std::string Curl(const std::string& path) const {
    return RunShell("curl -s --max-time 20 -u 'admin:" + m_secret + "' 'http://127.0.0.1:" + std::to_string(m_web) + path +
               "'");
  }
  // Chromium with a profile of its own, loading the page with the web
  // login; `mode` is "--dump-dom" or "--screenshot=<file>".
  std::string Browse(const std::string& path, const std::string& mode) const {
    const std::string profile = m_root.path() + "/profile" + std::to_string(++m_runs);
    mkdir(profile.c_str(), 0700);
    std::string command = "cd '" + m_root.path() + "' && timeout 120 '" + m_chromium +
                          "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --disable-dev-shm-usage"
                          " --user-data-dir='" + profile + "' --window-size=1200,900 --virtual-time-budget=15000 " +
                          (geteuid() == 0 ? "--no-sandbox " : "") + mode + " '" + Url(path) + "' 2>/dev/null";
    return RunShell(command);
  }
  // The page's DOM once its scripts ran and its data came (bounded tries:
  // the virtual time budget does not wait for the network on a loaded
  // machine).
  std::string Dom(const std::string& path, const std::string& wanted) const {
    std::string dom;
    zolm_test::WaitUntil([&] {
      dom = Browse(path, "--dump-dom");
      return dom.find(wanted) != std::string::npos;
    }, 150000);
    return dom;
  }

  zolm_test::TempDir m_root;
  std::string m_chromium, m_output, m_secret, m_serviceOut;
  unsigned short m_web = 0, m_telnet = 0;
  pid_t m_service = -1;
  mutable int m_runs = 0;
};

// The front page after login lists the node's processes (what zolmprocess
// answers), its cluster state and the command-line ports, and links to the
// API viewer.
TEST_F(DocsBrowserTest, TheFrontPageShowsTheNodesProcesses) {
  if (HasFatalFailure()) return;
  const std::string dom = Dom("/", "id=\"process-zolmxml\"");
  EXPECT_NE(std::string::npos, dom.find("id=\"process-zolmxml\"")) << dom;
  EXPECT_NE(std::string::npos, dom.find(">zolmxml<")) << dom;
  EXPECT_NE(std::string::npos, dom.find(">200<")) << dom;  // its process number
  EXPECT_NE(std::string::npos, dom.find("NONE")) << dom;   // the cluster state of a lone node
  EXPECT_NE(std::string::npos, dom.find("telnet 127.0.0.1 " + std::to_string(m_telnet))) << dom;
  EXPECT_NE(std::string::npos, dom.find("href=\"/zolm/v1/docs/index.html\"")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("class=\"error\"")) << dom;
  Browse("/", "--screenshot=" + m_output + "/front-page.png");
  struct stat info {};
  EXPECT_EQ(0, stat((m_output + "/front-page.png").c_str(), &info));
  EXPECT_GT(info.st_size, 1000);
}

// The API viewer renders the service's own group with its operations.
TEST_F(DocsBrowserTest, TheApiViewerListsTheServicesApis) {
  if (HasFatalFailure()) return;
  // The group's base path is /zolm/v1: the viewer shows it once and each
  // operation below it.
  const std::string dom = Dom("/zolm/v1/docs/index.html", "data-path=\"/zolmprocess\"");
  EXPECT_NE(std::string::npos, dom.find("swagger-ui")) << dom.substr(0, 2000);
  EXPECT_NE(std::string::npos, dom.find("data-path=\"/zolmprocess\"")) << dom.substr(0, 4000);
  EXPECT_NE(std::string::npos, dom.find("data-path=\"/cluster\"")) << dom.substr(0, 4000);
  EXPECT_NE(std::string::npos, dom.find("/zolm/v1")) << dom.substr(0, 4000);
  Browse("/zolm/v1/docs/index.html", "--screenshot=" + m_output + "/api-viewer.png");
  struct stat info {};
  EXPECT_EQ(0, stat((m_output + "/api-viewer.png").c_str(), &info));
  EXPECT_GT(info.st_size, 1000);
}

}  // namespace
