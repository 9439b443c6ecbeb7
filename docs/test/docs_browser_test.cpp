// What a person sees in a browser on a fresh root: the service runs on a
// root the installation script laid out (free ports), headless Chromium
// logs in with the web account, and the front page lists the node's
// processes and the API viewer the service's own APIs. Screenshots go to
// the test's output folder (docs_browser_output below the build folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fresh_root_service.h"
#include "testsupport.h"

namespace {

using docs_test::RunShell;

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
    m_output = program.substr(0, program.rfind("/bin/")) + "/docs_browser_output";
    mkdir(m_output.c_str(), 0755);
    m_node.Start(program, ZOLM_LAYOUT_SCRIPT);
  }
  std::string Url(const std::string& path) const {
    return "http://admin:" + m_node.Secret() + "@127.0.0.1:" + std::to_string(m_node.WebPort()) + path;
  }
  // Chromium with a profile of its own, loading the page with the web
  // login; `mode` is "--dump-dom" or "--screenshot=<file>".
  std::string Browse(const std::string& path, const std::string& mode) const {
    const std::string profile = m_node.Root() + "/profile" + std::to_string(++m_runs);
    mkdir(profile.c_str(), 0700);
    std::string command = "cd '" + m_node.Root() + "' && timeout 120 '" + m_chromium +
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

  docs_test::CFreshRootService m_node;
  std::string m_chromium, m_output;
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
  EXPECT_NE(std::string::npos, dom.find("telnet 127.0.0.1 " + std::to_string(m_node.TelnetPort()))) << dom;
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
