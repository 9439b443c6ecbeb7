// SSH access to the command line of a running service, with Debian's ssh
// client (through sshpass): the SSH login checks the user accounts, then the
// session is the telnet command line, one session at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "moxbase/moxbase.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace {

using namespace zolm_service_test;

bool CanConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A child process with its input and its merged output on pipes; killed
// when the object ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& password) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      setenv("SSHPASS", password.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    fcntl(m_out, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
  }
  void Send(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(m_in, text.data(), text.size()));
  }
  void Read() {
    char buf[4096];
    ssize_t n;
    while ((n = read(m_out, buf, sizeof(buf))) > 0) m_text.append(buf, static_cast<size_t>(n));
  }
  bool WaitFor(const std::string& text, int timeoutMs = 20000) {
    return zolm_test::WaitUntil(
        [&] {
          Read();
          return m_text.find(text, m_from) != std::string::npos;
        },
        timeoutMs);
  }
  void Mark() {
    Read();
    m_from = m_text.size();
  }
  // The exit status once the child ended, else -1.
  int Exited(int timeoutMs = 20000) {
    zolm_test::WaitUntil(
        [&] {
          Read();
          int status = 0;
          if (m_status < 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = WEXITSTATUS(status);
          return m_status >= 0;
        },
        timeoutMs);
    Read();
    return m_status;
  }
  const std::string& Text() const { return m_text; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_text;
  size_t m_from = 0;
};

class SshCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteNodeCertificate(m_root.path()));
    m_telnetPort = zolm_test::PickLoopbackPort();
    m_sshPort = zolm_test::PickLoopbackPort();
    WriteServiceConfig(m_root.path(), "[CLI]\ntelnetport = " + std::to_string(m_telnetPort) +
                                          "\nsship = 127.0.0.1\nsshport = " + std::to_string(m_sshPort) +
                                          "\nidlesecond = 0\n");
    zolm_test::WriteFile(m_root.path() + "/conf/apps.json", "{\"apps\": []}\n");
    {
      zolm::zolmservice::CZOLMUserManager users(nullptr);
      ASSERT_EQ(CYM_OK, users.AddUser("admin", "secret"));
      ASSERT_EQ(CYM_OK, users.AddUser("proc", "secret", zolm::zolmservice::ZOLM_ROLE_PROCESS));
    }
    ASSERT_FALSE(IsControlPortBound()) << "another process holds the test's control port";
    // A write to an ssh that has ended fails the test instead of killing it.
    signal(SIGPIPE, SIG_IGN);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the service never outlives the test
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      setenv("ZOLM_ROOT", m_root.path().c_str(), 1);
      setenv("ZOLM_TRACE", "off", 1);
      execl(ZOLMSERVICE_PROGRAM, ZOLMSERVICE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return CanConnect(m_telnetPort); }, 30000)) << "no telnet listener";
    ASSERT_TRUE(zolm_test::WaitUntil([&] { return CanConnect(m_sshPort); }, 30000)) << "no SSH listener";
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // An interactive session, or with `command` the ssh that asks to run it.
  std::unique_ptr<Child> Ssh(const std::string& user, const std::string& password, bool verbose = false,
                             const std::string& command = "", const std::string& from = "") {
    std::vector<std::string> argv = {"sshpass", "-e", "ssh", command.empty() ? "-tt" : "-T", "-p",
                                     std::to_string(m_sshPort),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                                     "-o", "PreferredAuthentications=password", "-F", "/dev/null"};
    if (verbose) argv.push_back("-v");
    if (!from.empty()) {
      argv.push_back("-o");
      argv.push_back("BindAddress=" + from);
    }
    argv.push_back(user + "@127.0.0.1");
    if (!command.empty()) argv.push_back(command);
    return std::unique_ptr<Child>(new Child(argv, password));
  }

  zolm_test::TempRoot m_root;
  uint16_t m_telnetPort = 0;
  uint16_t m_sshPort = 0;
  pid_t m_pid = -1;
};

// Wrong passwords from one address, eight at once with ssh: the right one
// from that address gets in only once its back-off has passed, at least
// 2 s after the first (about 1 s before: each refusal costs a second, in
// parallel), while ssh from another address gets in at once.
TEST_F(SshCliTest, RepeatedWrongPasswordsFromOneAddressAreSlowed) {
  ZOLM_REQUIRE_TOOL(system("command -v sshpass > /dev/null 2>&1") == 0, "sshpass");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Child>> wrong;
  for (int i = 0; i < 8; ++i) wrong.push_back(Ssh("admin", "guess" + std::to_string(i), false, "", "127.0.0.3"));
  for (auto& child : wrong) EXPECT_NE(0, child->Exited()) << child->Text();
  std::unique_ptr<Child> other = Ssh("admin", "secret", false, "", "127.0.0.4");
  EXPECT_TRUE(other->WaitFor("Username: ")) << other->Text();
  other.reset();
  bool in = false;
  EXPECT_TRUE(zolm_test::WaitUntil(
      [&] {
        std::unique_ptr<Child> right = Ssh("admin", "secret", false, "", "127.0.0.3");
        in = right->WaitFor("Username: ", 10000);
        return in;
      },
      120000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SshCliTest, AccountsDecideTheSshLoginThenTheTelnetLoginFollows) {
  // An account the service does not hold, a wrong password, and an account
  // without the "command line" role are refused by SSH itself.
  for (const auto& login :
       {std::make_pair("nobody", "secret"), std::make_pair("admin", "wrong"), std::make_pair("proc", "secret")}) {
    std::unique_ptr<Child> refused = Ssh(login.first, login.second);
    EXPECT_NE(0, refused->Exited()) << refused->Text();
    EXPECT_NE(std::string::npos, refused->Text().find("denied")) << refused->Text();
    EXPECT_EQ(std::string::npos, refused->Text().find("Username: ")) << refused->Text();
  }

  std::unique_ptr<Child> ssh = Ssh("admin", "secret");
  ASSERT_TRUE(ssh->WaitFor("Username: ")) << ssh->Text();
  EXPECT_NE(std::string::npos, ssh->Text().find("Welcome to ZOLM")) << ssh->Text();
  ssh->Mark();
  ssh->Send("admin\r");
  ASSERT_TRUE(ssh->WaitFor("Password: ")) << ssh->Text();
  ssh->Mark();
  ssh->Send("secret\r");
  ASSERT_TRUE(ssh->WaitFor("zolm# ")) << ssh->Text();
  ssh->Mark();
  ssh->Send("commit\r");
  ASSERT_TRUE(ssh->WaitFor("!Success")) << ssh->Text();
  // The telnet negotiation never reaches the SSH terminal.
  EXPECT_EQ(std::string::npos, ssh->Text().find('\xff'));
  EXPECT_EQ(std::string::npos, ssh->Text().find("secret")) << "the password is not echoed";
  // Leaving the command line ends the SSH session.
  ssh->Send("exit\r");
  EXPECT_EQ(0, ssh->Exited()) << ssh->Text();
}

// What a user types (or pastes) before the first prompt is kept for the
// command line, as a terminal keeps typeahead: the login and a command
// given at once all take effect.
TEST_F(SshCliTest, InputTypedBeforeTheFirstPromptReachesTheCommandLine) {
  std::unique_ptr<Child> ssh = Ssh("admin", "secret");
  ssh->Send("admin\rsecret\rcommit\r");
  EXPECT_TRUE(ssh->WaitFor("!Success")) << ssh->Text();
  ssh->Send("exit\r");
  EXPECT_EQ(0, ssh->Exited()) << ssh->Text();
}

// The command line is interactive: a command given to ssh is refused with a
// line on standard error and a failing exit status, and the next
// interactive session is served as usual.
TEST_F(SshCliTest, ACommandGivenToSshIsRefusedWithAFailingStatus) {
  for (const char* command : {"show config", "exit"}) {
    SCOPED_TRACE(command);
    std::unique_ptr<Child> ssh = Ssh("admin", "secret", false, command);
    EXPECT_EQ(1, ssh->Exited()) << ssh->Text();
    EXPECT_NE(std::string::npos, ssh->Text().find("runs no commands")) << ssh->Text();
    EXPECT_EQ(std::string::npos, ssh->Text().find("Username: ")) << ssh->Text();
  }
  std::unique_ptr<Child> ssh = Ssh("admin", "secret");
  ASSERT_TRUE(ssh->WaitFor("Username: ")) << ssh->Text();
}

TEST_F(SshCliTest, ASecondSessionWaitsForTheFirst) {
  std::unique_ptr<Child> first = Ssh("admin", "secret");
  ASSERT_TRUE(first->WaitFor("Username: ")) << first->Text();
  first->Send("admin\r");
  ASSERT_TRUE(first->WaitFor("Password: "));
  first->Send("secret\r");
  ASSERT_TRUE(first->WaitFor("zolm# "));

  std::unique_ptr<Child> second = Ssh("admin", "secret", true);
  ASSERT_TRUE(second->WaitFor("Authenticated to")) << second->Text();
  // The first session keeps working; the second has seen nothing of the
  // command line meanwhile.
  first->Mark();
  first->Send("commit\r");
  ASSERT_TRUE(first->WaitFor("!Success"));
  EXPECT_EQ(std::string::npos, second->Text().find("Username: ")) << second->Text();

  first->Send("exit\r");
  EXPECT_EQ(0, first->Exited());
  ASSERT_TRUE(second->WaitFor("Username: ")) << second->Text();
  EXPECT_NE(std::string::npos, second->Text().find("Welcome to ZOLM"));
}

}  // namespace
