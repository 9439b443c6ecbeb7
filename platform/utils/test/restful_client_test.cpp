// The one-shot REST client against a python3 responder on loopback: a body
// written in two sends reaches the callback whole and once; a closed port
// and a URL outside the channel path give one failure callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ZOLMRestfulClient.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"

namespace {

using zolm::utils::CRestfulClient;

// Answers every request with "<method> <path> <Authorization>|" and the
// request body, the body written in two sends with a pause between them.
const char kResponder[] = R"(
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        got = self.rfile.read(n) if n else b""
        head = ("%s %s %s|" % (self.command, self.path, self.headers.get("Authorization"))).encode()
        body = head + got + b"-" + b"x" * 40000
        self.send_response(201, "Made")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        half = len(body) // 2
        self.wfile.write(body[:half]); self.wfile.flush()
        time.sleep(0.2)
        self.wfile.write(body[half:]); self.wfile.flush()
    do_GET = do_POST = answer
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.handle_request()
)";

// Recorder() appends under the mutex and Count() reads under it. The tests look into calls
// directly only after WaitCalls() has seen an entry.
struct CResult {
  std::mutex mutex;
  std::vector<std::pair<std::string, long>> calls;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

class RestfulClientTest : public ::testing::Test {
 protected:
  // Both singletons must be initialised before a client starts, the thread manager first.
  void SetUp() override {
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  }
  void TearDown() override {
    // pclose waits for the script to exit, and the script ends after serving one connection. A
    // test that starts the responder therefore has to connect to it, and its client must be gone
    // by now, or the kept-alive connection would hold this up.
    if (m_responder) pclose(m_responder);
  }
  // Starts the responder; its port.
  int StartResponder() {
    zolm_test::WriteFile(m_dir.path() + "/responder.py", kResponder);
    m_responder = popen(("/usr/bin/python3 '" + m_dir.path() + "/responder.py'").c_str(), "r");
    if (!m_responder) return 0;
    char line[32] = {0};
    // Blocks until the script prints its port, which it does once the server socket is listening,
    // so the client can connect right away. The system picks the port; 0 tells the caller that the
    // start failed.
    if (!fgets(line, sizeof(line), m_responder)) return 0;
    return atoi(line);
  }
  zolm::utils::CRestfulCallback Recorder() {
    // The callback keeps a pointer to the fixture, so clients are locals of the test body and are
    // destroyed before m_result.
    return [this](const CYMString& body, long status) {
      std::lock_guard<std::mutex> lock(m_result.mutex);
      m_result.calls.emplace_back(body, status);
    };
  }
  bool WaitCalls(size_t n) {
    // Accepts more than n calls; the tests compare Count() themselves to catch a repeated
    // callback.
    return zolm_test::PumpUntil([&] { return m_result.Count() >= n; }, 30000);
  }

  zolm_test::TempDir m_dir;
  FILE* m_responder = nullptr;
  CResult m_result;
};

TEST_F(RestfulClientTest, ABodyInTwoSendsReachesTheCallbackWholeAndOnce) {
  const int port = StartResponder();
  ASSERT_GT(port, 0);
  {
    // The inner scope destroys the client before the count is checked, so a callback made during
    // destruction would be counted too.
    CRestfulClient client;
    client.SetRestfulInfo("user", "");  // no password: no credentials sent
    client.StartClient("http://127.0.0.1:" + std::to_string(port) + "/zolm/tcpchannel/items", "POST", "payload",
                       Recorder());
    ASSERT_TRUE(WaitCalls(1));
    zolm_test::PumpUntil([] { return false; }, 100);  // nothing more comes
  }
  ASSERT_EQ(1u, m_result.Count());
  EXPECT_EQ(201, m_result.calls[0].second);
  // "None" is how Python prints the missing Authorization header. All 40000 filler bytes must be
  // there, so a callback made after the first half would fail.
  EXPECT_EQ("POST /zolm/tcpchannel/items None|payload-" + std::string(40000, 'x'), m_result.calls[0].first);
}

TEST_F(RestfulClientTest, CredentialsGoAsBasicWhenBothAreSet) {
  const int port = StartResponder();
  ASSERT_GT(port, 0);
  CRestfulClient client;
  client.SetRestfulInfo("user", "pw");
  client.StartClient("http://127.0.0.1:" + std::to_string(port) + "/zolm/tcpchannel", "GET", "", Recorder());
  ASSERT_TRUE(WaitCalls(1));
  // The Basic value is the Base64 form of "user:pw". Position 0 means the reply starts with this
  // text, and "|-" shows that the GET carried no body.
  EXPECT_EQ(0u, m_result.calls[0].first.find("GET /zolm/tcpchannel Basic dXNlcjpwdw==|-")) << m_result.calls[0].first;
}

TEST_F(RestfulClientTest, AFailedOpenIsReportedOnce) {
  zolm_test::LoopbackPort closed;  // held, never listening: connects are refused
  const struct {
    std::string url;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed.Port()) + "/zolm/tcpchannel"},
      {"http://127.0.0.1:" + std::to_string(closed.Port()) + "/other"},  // no connection is opened
      {"not a url /zolm/tcpchannel"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all cases; an entry left from the previous one would satisfy
    // WaitCalls(1) at once.
    m_result.calls.clear();
    CRestfulClient client;
    client.StartClient(c.url, "GET", "", Recorder());
    ASSERT_TRUE(WaitCalls(1)) << c.url;
    zolm_test::PumpUntil([] { return false; }, 50);
    ASSERT_EQ(1u, m_result.Count()) << c.url;
    EXPECT_EQ("", m_result.calls[0].first);
    // With no HTTP response to report, the callback gets status -1 and an empty body.
    EXPECT_EQ(-1, m_result.calls[0].second);
  }
}

}  // namespace
