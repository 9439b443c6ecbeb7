// The web server's HTTPS listener over loopback, driven by curl with the
// test CA as trust anchor.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "../../transport/sslrx/test/tls_test_util.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/management/MoxGui.h"

namespace {

using namespace zolm::zolmservice;
using namespace zolm_service_test;

// Runs `command` while the main thread serves the web server; its output.
std::string RunWhilePumping(const std::string& command) {
  // The command gets its own thread because the server only makes progress while this thread
  // pumps; run inline, curl would wait for a server that nobody serves.
  auto result = std::async(std::launch::async, [command] { return RunCommand(command); });
  // The zero wait polls without blocking. If 60 s pass, get() below still blocks until the command
  // ends, so each curl carries --max-time 20 to finish well inside that limit.
  zolm_test::PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  return result.get();
}

TEST(WebServerHttpsTest, ServesOverTlsWithTheConfiguredOrTheRootsFiles) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  const tlst::Certs certs = tlst::MakeCerts(root.path());
  // The root's own pair is the CA-signed server certificate.
  const std::string folder = root.path() + "/system/privatefile/";
  // These two file names are what the cases without a full certificate and key setting fall back
  // to. A failed copy stops the test here rather than as an unexplained TLS failure.
  ASSERT_EQ(0, std::system(("mkdir -p " + folder + " && cp " + certs.server + " " + folder + "servercert.pem && cp " +
                            certs.serverKey + " " + folder + "serverkey.pem").c_str()));
  zolm_test::WriteFile(root.path() + "/html/index.html", "<p>secure</p>");
  // Each row's settings are appended to the [WebServer] section. The second row gives a
  // certificate but no key and still expects the page, verified against the same CA as the other
  // rows.
  const struct {
    const char* name;
    std::string settings;
  } cases[] = {
      {"defaults below the root", ""},
      {"a key left empty takes the root's pair", "ssl_certificate = " + certs.other + "\nssl_certificate_key =\n"},
      {"configured files", "ssl_certificate = " + certs.server + "\nssl_certificate_key = " + certs.serverKey + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = zolm_test::PickLoopbackPort();
    WriteServiceConfig(root.path(), "[WebServer]\nserver_ip = 127.0.0.1\nserver_port = " + std::to_string(port) +
                                        "\nhttp_type = https\nzolmauth = false\nresource_location = " + root.path() +
                                        "/html\n" + c.settings);
    CWebServerConfig config;
    config.Load(root.path());
    std::unique_ptr<CMoxGui> gui(new CMoxGui(ZOLMInstance(), config));
    ASSERT_EQ(CYM_OK, gui->StartGUI());
    const std::string out = RunWhilePumping("curl -s --max-time 20 --cacert " + certs.ca + " https://127.0.0.1:" +
                                            std::to_string(port) + "/index.html 2>&1");
    // A certificate that fails verification yields no page, so this one exact match covers both
    // the handshake and the content.
    EXPECT_EQ("<p>secure</p>", out);
    // Markup in the path reaches the error page as text over TLS too.
    const std::string missing = RunWhilePumping("curl -s --max-time 20 --path-as-is --cacert " + certs.ca +
                                                " 'https://127.0.0.1:" + std::to_string(port) +
                                                "/%3Csvg%20onload=alert(1)%3E/a.html' 2>&1");
    // The server decodes the folder part first, %3C to "<" and %20 to a space, and then escapes
    // it, so "<svg" becomes "&lt;svg" in the page.
    EXPECT_NE(std::string::npos, missing.find("Problem accessing  /&lt;svg onload=alert(1)&gt;/a.html Reason:"))
        << missing;
    EXPECT_EQ(std::string::npos, missing.find("<svg")) << missing;
    // Plain HTTP on the same port gets no page.
    const std::string plain = RunWhilePumping("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) +
                                              "/index.html 2>&1");
    EXPECT_EQ(std::string::npos, plain.find("secure"));
    gui.reset();
    // The condition never holds, so this simply pumps for 20 ms and lets work left by the
    // destroyed server run before the next case starts one.
    zolm_test::PumpUntil([] { return false; }, 20);
  }
}

}  // namespace
