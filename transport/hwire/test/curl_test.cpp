// curl as the client of a server channel started by the test.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "hwire_test_util.h"

using namespace hwt;

namespace {

// Runs curl with `args` and returns what it printed (the bodies and the
// -w output); the exit status goes to `status`.
std::string Curl(const std::string& args, int* status = nullptr) {
  // The empty `Expect:` header keeps curl from announcing a large body and waiting for a 100
  // response. A shell parses `args`, so callers quote a URL with `?` and a `-w` format with
  // spaces. Because stderr is folded into the returned text, a curl error shows up in the string
  // comparison of the test.
  return zolm_test::RunCommand("curl -sS --max-time 20 -H 'Expect:' " + args + " 2>&1", status);
}

class CurlTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ZOLM_REQUIRE_TOOL(system("curl --version > /dev/null 2>&1") == 0, "curl");
    // Set before Listen(), since the network thread reads this flag as soon as a connection
    // creates a channel.
    m_user.m_keepAlive = true;
    m_port = Listen();
    m_base = "http://127.0.0.1:" + std::to_string(m_port);
  }
  unsigned short m_port = 0;
  std::string m_base;
  zolm_test::TempDir m_dir;
};

TEST_F(CurlTest, Get) {
  m_user.Respond([](IYMChannelHttpServer* ch, const CRequest& r) {
    ch->SetOrAddResponseHeader("Content-Type", "text/plain");
    CServerUser::Answer(ch, "got " + r.path);
  });
  int status = -1;
  // The output is the body followed by the `-w` text, so "got /a/b?c=d" and " 200" come back as
  // one string.
  EXPECT_EQ("got /a/b?c=d 200", Curl("-w ' %{http_code}' '" + m_base + "/a/b?c=d'", &status));
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, m_user.RequestCount());
  CRequest r = m_user.Request(0);
  EXPECT_EQ("GET", r.method);
  EXPECT_EQ("127.0.0.1:" + std::to_string(m_port), r.headers.GetHeader("Host"));
  EXPECT_EQ("*/*", r.headers.GetHeader("Accept"));
}

TEST_F(CurlTest, PostWithContentLength) {
  std::string body = tlt::Pattern(300000);
  // Each byte is folded into a letter from 'a' to 'z'. The cast to unsigned char comes first
  // because a negative char would give a negative remainder and leave that range.
  for (char& c : body) c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
  zolm_test::WriteFile(m_dir.path() + "/body", body);
  m_user.Respond([](IYMChannelHttpServer* ch, const CRequest& r) {
    CServerUser::Answer(ch, std::to_string(r.body.size()));
  });
  EXPECT_EQ("300000", Curl("--data-binary @" + m_dir.path() + "/body " + m_base + "/post"));
  ASSERT_EQ(1u, m_user.RequestCount());
  EXPECT_EQ("POST", m_user.Request(0).method);
  EXPECT_EQ("300000", m_user.Request(0).headers.GetHeader("Content-Length"));
  EXPECT_EQ(body, m_user.Request(0).body);
}

TEST_F(CurlTest, ChunkedUpload) {
  std::string body = std::string(100000, 'x') + "end";
  zolm_test::WriteFile(m_dir.path() + "/body", body);
  // No responder is set here, so the default answer echoes "<path>:<body>" and the comparison
  // covers both directions.
  EXPECT_EQ("/up:" + body,
            Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + m_dir.path() + "/body " + m_base + "/up"));
  ASSERT_EQ(1u, m_user.RequestCount());
  EXPECT_EQ("chunked", m_user.Request(0).headers.GetHeader("Transfer-Encoding"));
  EXPECT_EQ(body, m_user.Request(0).body);
}

TEST_F(CurlTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string out = Curl("-w '|%{num_connects}\\n' " + m_base + "/1 " + m_base + "/2 -d two " + m_base + "/3");
  // num_connects counts the new connections of each transfer: 1 for the first URL, then 0 twice
  // because the connection is reused.
  EXPECT_EQ("/1:two|1\n/2:two|0\n/3:two|0\n", out);  // -d goes with every URL
  EXPECT_EQ(1, m_user.m_creations.load());
  ASSERT_EQ(3u, m_user.RequestCount());
  EXPECT_EQ("/3", m_user.Request(2).path);
  EXPECT_EQ(m_user.Request(0).channel, m_user.Request(2).channel);
}

TEST_F(CurlTest, ChunkedResponse) {
  m_user.Respond([](IYMChannelHttpServer* ch, const CRequest& r) {
    // The response head stays across responses: set once per connection.
    if (r.index == 0) ch->SetOrAddResponseHeader("Transfer-Encoding", "chunked");
    CServerUser::Answer(ch, std::string(70000, 'c'));
  });
  // Both URLs share one connection, and only the first answer sets the header. The second body
  // therefore arrives whole only if the server still frames it as chunked. size_download stays at
  // 70000, without the chunk framing.
  std::string out = Curl("-w '|%{size_download}' " + m_base + "/c " + m_base + "/d");
  EXPECT_EQ(std::string(70000, 'c') + "|70000" + std::string(70000, 'c') + "|70000", out);
}

TEST_F(CurlTest, RefusedHeadIsAnswered) {
  std::string big(70000, 'h');
  int status = -1;
  std::string out = Curl("-w '%{http_code}' -H 'X-Big: " + big + "' " + m_base + "/", &status);
  EXPECT_EQ("431", out);
  // The head is refused before a request is delivered, so the user records nothing although curl
  // gets its 431.
  EXPECT_EQ(0u, m_user.RequestCount());
}

}  // namespace
