// The client channel against nginx, started by the test on a free loopback
// port in a temporary folder (not as a daemon) and stopped at the end.
#include <signal.h>
#include <sys/wait.h>

#include "hwire_client_util.h"

using namespace hwt;

namespace {

class NginxFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (system("nginx -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
    const std::string dir = m_dir.path();
    zolm_test::WriteFile(dir + "/www/chunked.txt", "one two three\n");
    for (int attempt = 0; attempt < 10 && m_pid <= 0; ++attempt) {
      zolm_test::LoopbackPort hold;
      m_port = hold.Free();
      WriteConfig(dir);
      pid_t pid = fork();
      if (pid == 0) {
        execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
               (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      // Up once it accepts; gone when the port was taken meanwhile.
      bool up = WaitUntil([&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        int fd = tlt::RawConnect(m_port);
        if (fd < 0) return false;
        close(fd);
        m_pid = pid;
        return true;
      }, 10000);
      if (!up) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    ASSERT_GT(m_pid, 0) << "nginx did not start";
  }
  void TearDown() override {
    RunOn(m_net, [this] {
      m_client.Drop();
      m_connector.Reset();
      return 0;
    });
    tlt::SettleNetwork(m_net);
    if (m_pid > 0) {
      kill(m_pid, SIGQUIT);
      waitpid(m_pid, nullptr, 0);
    }
    ServerFixture::TearDown();
  }
  void WriteConfig(const std::string& dir) {
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
        "/proxy;\n  fastcgi_temp_path " + dir + "/fcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " +
        dir + "/scgi;\n  keepalive_requests 100;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n"
        "    location = /fixed { default_type text/plain; return 200 'fixed body'; }\n"
        "    location = /none { return 204; }\n"
        "    location /www/ { root " + dir + "; default_type text/plain; sub_filter_types text/plain; sub_filter 'two' '2'; sub_filter_once off; }\n"
        "  }\n}\n";
    zolm_test::WriteFile(dir + "/nginx.conf", conf);
  }

  zolm_test::TempDir m_dir;
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  CClientUser m_client;
  CYMAutoPtr<IYMHttpConnector> m_connector;
};

TEST_F(NginxFixture, FixedChunkedAndEmptyResponsesOnOneConnection) {
  std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/fixed";
  ASSERT_EQ(CYM_OK, RunOn(m_net, [&] {
    IYMHttpConnector* c = nullptr;
    IYMHttpManager::Instance()->CreateHttpConnector(c);
    m_connector = c;
    c->ReleaseReference();
    return c->AsyncOpen(url, &m_client, nullptr);
  }));
  ASSERT_TRUE(WaitUntil([&] { return m_client.Channel() != nullptr; }));
  int handle = -1;
  const char* paths[] = {"/fixed", "/www/chunked.txt", "/none"};
  for (size_t i = 0; i < 3; ++i) {
    RunOn(m_net, [&] {
      IYMChannelHttpClient* ch = m_client.Channel();
      ch->SetUrlPath(paths[i]);
      ch->SetRequestMethod("GET");
      if (i == 0) handle = ch->GetTransportHandle();
      EXPECT_EQ(handle, ch->GetTransportHandle());  // still the first connection
      return SendText(ch, "");
    });
    ASSERT_TRUE(WaitUntil([&] { return m_client.ResponseCount() == i + 1; }, 10000)) << paths[i];
  }
  CResponse fixed = m_client.Response(0), chunked = m_client.Response(1), none = m_client.Response(2);
  EXPECT_EQ(200, fixed.status);
  EXPECT_EQ("fixed body", fixed.body);
  EXPECT_EQ("10", fixed.headers.GetHeader("Content-Length"));
  EXPECT_EQ(200, chunked.status);
  EXPECT_EQ("chunked", chunked.headers.GetHeader("Transfer-Encoding"));
  EXPECT_EQ("one 2 three\n", chunked.body);
  EXPECT_EQ(204, none.status);
  EXPECT_EQ("", none.body);
  EXPECT_TRUE(m_client.Disconnects().empty());
}

}  // namespace
