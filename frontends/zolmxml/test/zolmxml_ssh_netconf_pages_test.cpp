// Pages with SSH and NETCONF endpoints run by the zolmxml program, against
// real peers on loopback: Debian's ssh (through sshpass) and an sshd of the
// test's own, python's ncclient, and the page's own endpoints. Logins are
// decided by the page's handlers; each case waits for the page's log lines
// or the peer's output, never for a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "page_process.h"

namespace {

using zolmxml_test::CPageProcess;
using zolmxml_test::CPythonPeer;

using zolmxml_test::Page;
using zolmxml_test::Port;


std::string Param(const char* name) { return std::string("{{event.getParam('") + name + "')}}"; }

bool Have(const char* path) { return access(path, X_OK) == 0; }

bool HaveNcclient() { return system("/usr/bin/python3 -c 'import ncclient' >/dev/null 2>&1") == 0; }

// Makes an ed25519 key pair at `path` (and `path`.pub).
void MakeKey(const std::string& path) {
  ASSERT_EQ(0, system(("ssh-keygen -q -t ed25519 -N '' -f '" + path + "' >/dev/null").c_str())) << path;
}

size_t CountIn(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

size_t CountPrefix(const std::vector<std::string>& log, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : log) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Runs sshpass and ssh: ssh(user, password, steps) gives (exit code,
// output). Each step (text, data) waits until the output holds the text,
// then writes the data; the input closes after the last step.
const char kSshPeer[] =
    "import subprocess, sys, threading\n"
    "port = sys.argv[1]\n"
    "def ssh(user, password, steps=()):\n"
    "    cmd = ['sshpass', '-p', password, 'ssh', '-T', '-p', port, '-o', 'StrictHostKeyChecking=no',\n"
    "           '-o', 'UserKnownHostsFile=/dev/null', '-o', 'PubkeyAuthentication=no',\n"
    "           '-o', 'PreferredAuthentications=password', '-o', 'NumberOfPasswordPrompts=1',\n"
    "           '-o', 'LogLevel=ERROR', '-o', 'ConnectTimeout=30', user + '@127.0.0.1']\n"
    "    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
    "    timer = threading.Timer(60, p.kill)\n"
    "    timer.start()\n"
    "    out = b''\n"
    "    for text, data in steps:\n"
    "        while text not in out:\n"
    "            chunk = p.stdout.read1(100)\n"
    "            if not chunk:\n"
    "                break\n"
    "            out += chunk\n"
    "        p.stdin.write(data)\n"
    "        p.stdin.flush()\n"
    "    p.stdin.close()\n"
    "    out += p.stdout.read()\n"
    "    p.wait()\n"
    "    timer.cancel()\n"
    "    return p.returncode, out.decode()\n"
    "def say(*words):\n"
    "    print(*words, flush=True)\n";

class SshNetconfPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOLM_REQUIRE_TOOL(zolmxml_test::HavePython3(), "python3");
    ZOLM_REQUIRE_TOOL(Have("/usr/bin/ssh") && Have("/usr/bin/ssh-keygen"), "ssh");
    ZOLM_REQUIRE_TOOL(Have("/usr/bin/sshpass"), "sshpass");
    // The page's SSH servers: a host key of the test's, named in the
    // settings file, and refusals of unanswered logins after 2 s.
    MakeKey(m_page.Root() + "/hostkey");
    m_config = m_page.Root() + "/sshd.conf";
    zolm_test::WriteFile(m_config, "hostkey=" + m_page.Root() + "/hostkey\nauth_timeout_s=2\n");
  }
  void TearDown() override {
    const std::string trace = m_page.Trace();
    EXPECT_EQ(std::string::npos, trace.find("ERROR: AddressSanitizer")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("runtime error:")) << trace;
  }
  CPageProcess m_page;
  std::string m_config;
};

// An SSH server whose handler admits alice with her password. Each event
// is logged; the connected handler greets the client with a text and a
// message block and tries a send with neither; data is echoed, "bye" makes
// the script disconnect. The second acceptor has no auth-event: nobody
// answers its logins.
std::string SshServerPage(unsigned short port, unsigned short silent, const std::string& config) {
  const std::string send = "<ssh-send object=\"srv\" transport-id=\"event.getParam('transportid')\" ";
  return Page("<object name=\"srv\"/><object name=\"mute\"/>",
              "<ssh-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(port) +
                  "'\" auth-event=\"'ssh.a'\" connected-event=\"'ssh.c'\" disconnected-event=\"'ssh.d'\""
                  " data-event=\"'ssh.r'\" configfile=\"'" + config + "'\"/>"
                  "<ssh-acceptor object=\"mute\" listen=\"'127.0.0.1:" + Port(silent) +
                  "'\" connected-event=\"'mute.c'\" configfile=\"'" + config + "'\"/>"
                  "<log>listening</log>",
              "<onevent event=\"ssh.a\"><if cond=\"event.hasParam('authlist')\"><then>"
              "<log>refused " + Param("username") + " " + Param("authlist") + " " +
                  Param("objectid") + "</log></then><else>"
              "<log>login " + Param("username") + " " + Param("password") + " " + Param("method") + " [" +
                  Param("submethod") + "] " + Param("objectid") + "</log>"
              "<if cond=\"event.getParam('username') == 'absent'\"><then>"
              "<ssh-auth-response object=\"srv\" channelid=\"event.getParam('channelid')\""
              " method=\"event.getParam('method')\"/></then><else>"
              "<ssh-auth-response object=\"srv\" channelid=\"event.getParam('channelid')\""
              " method=\"event.getParam('method')\" submethod=\"event.getParam('submethod')\""
              " result=\"event.getParam('username') == 'false' ? 'false' : (event.getParam('username') == 'alice'"
              " &amp;&amp; event.getParam('password') == 'S3cret-Pw' ? '0' : '1')\"/>"
              "</else></if>"
              "<log>answered " + Param("username") + "</log></else></if></onevent>"
              "<onevent event=\"ssh.c\"><log>c " + Param("transportid") + "</log>"
              "<messageblock name=\"mb\"/><string2messageblock name=\"'[block]'\" to=\"mb\"/>" +
                  send + "content=\"'[text]'\"/>" + send + "msgblock=\"'mb'\"/>" + send +
                  "content=\"'[ready]'\"/><log>greeted</log>" + send + "/><log>never</log></onevent>"
              "<onevent event=\"ssh.r\"><log>r " + Param("transportid") + " " + Param("eventdata") + "</log>"
              "<if cond=\"event.getParam('eventdata').indexOf('bye') == 0\"><then>"
              "<ssh-disconnect object=\"srv\" transport-id=\"event.getParam('transportid')\"/>"
              "<log>script closed " + Param("transportid") + "</log></then><else>" +
                  send + "content=\"'echo:' + event.getParam('eventdata')\"/></else></if></onevent>"
              "<onevent event=\"ssh.d\"><log>d " + Param("transportid") + "</log></onevent>"
              "<onevent event=\"mute.c\"><log>mute connected</log></onevent>");
}

// Debian's ssh against "ssh-acceptor": the handler sees user and password
// and admits only alice with hers; the client's input reaches the data
// event and what the script sends reaches its output (a text, a message
// block, never the send with neither); a client that quits and one that
// the script disconnects each end with one disconnected event. A wrong
// password, the result texts "1" and "false" and an absent result refuse
// (the failure comes with "authlist"); so does a server without handler.
// No trace line holds a user name or a password.
TEST_F(SshNetconfPages, SshAcceptorDecidesLoginsAndCarriesTheSession) {
  zolm_test::LoopbackPort port, silent;
  m_page.Start(SshServerPage(port.Port(), silent.Port(), m_config));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "ssh",
                   std::string(kSshPeer) +
                       "rc, out = ssh('alice', 'S3cret-Pw', ((b'[ready]', b'ping\\n'), (b'echo:ping', b'')))\n"
                       "say('quit', rc, out.replace('\\n', '|'))\n"
                       "rc, out = ssh('alice', 'S3cret-Pw', ((b'[ready]', b'bye\\n'),))\n"
                       "say('bye', out.replace('\\n', '|'))\n"
                       "for user, password in (('alice', 'wr0ng-Pw'), ('one', 'S3cret-Pw'),\n"
                       "                       ('false', 'S3cret-Pw'), ('absent', 'S3cret-Pw')):\n"
                       "    rc, out = ssh(user, password)\n"
                       "    say('refused', user, rc != 0, out == '')\n"
                       "port = sys.argv[2]\n"
                       "rc, out = ssh('alice', 'S3cret-Pw')\n"
                       "say('unanswered', rc != 0)\n",
                   Port(port.Port()) + " " + Port(silent.Port()));
  EXPECT_EQ("quit 0 [text][block][ready]echo:ping|", peer.Line()) << peer.Seen() << m_page.Dump();
  EXPECT_EQ("bye [text][block][ready]", peer.Line()) << peer.Seen();
  for (const char* user : {"alice", "one", "false", "absent"}) {
    EXPECT_EQ(std::string("refused ") + user + " True True", peer.Line()) << peer.Seen();
  }
  EXPECT_EQ("unanswered True", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("refused absent password 0")) << m_page.Dump();

  const std::vector<std::string> log = m_page.Log();
  EXPECT_EQ(2u, m_page.Count("login alice S3cret-Pw password [] 0")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("login alice wr0ng-Pw password [] 0"));
  EXPECT_EQ(1u, m_page.Count("refused alice password 0"));
  for (const char* user : {"one", "false", "absent"}) {
    EXPECT_EQ(1u, m_page.Count(std::string("login ") + user + " S3cret-Pw password [] 0")) << user;
    EXPECT_EQ(1u, m_page.Count(std::string("refused ") + user + " password 0")) << user;
  }
  // Two sessions, each with its one disconnected event.
  EXPECT_EQ(2u, CountPrefix(log, "c ")) << m_page.Dump();
  EXPECT_EQ(2u, CountPrefix(log, "d ")) << m_page.Dump();
  EXPECT_EQ(1u, CountPrefix(log, "script closed "));
  EXPECT_EQ(1u, CountPrefix(log, "r ") - CountPrefix(log, "script closed "));
  EXPECT_EQ(0u, m_page.Count("mute connected"));

  const std::string trace = m_page.Trace();
  // The send with neither text nor block failed and ended the handler;
  // so did each refusal.
  EXPECT_EQ(2u, CountIn(trace, "element:ssh-send, exec error")) << trace;
  EXPECT_EQ(0u, m_page.Count("never"));
  EXPECT_EQ(2u, m_page.Count("answered alice"));
  EXPECT_EQ(2u, CountPrefix(log, "answered "));
  EXPECT_EQ(4u, CountIn(trace, "element:ssh-auth-response, exec error")) << trace;
  EXPECT_EQ(4u, CountIn(trace, "element:ssh-auth-response, exec error")) << trace;
  EXPECT_NE(std::string::npos, trace.find("no answer to the login")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("S3cret-Pw")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("wr0ng-Pw")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("alice")) << trace;
  EXPECT_NE(std::string::npos, m_page.Out().find("CSSHServerObj::StartServer 127.0.0.1\n"));
}

// "ssh-connector" with a key against an sshd of the test's own (its own
// settings, host key and authorized key; an exec command), and with a
// password and the "netconf" subsystem against the page's own
// "ssh-acceptor"; "ssh-auth-response" on a connector object has nobody to
// answer.
TEST_F(SshNetconfPages, SshConnectorRunsACommandAndASubsystem) {
  ZOLM_REQUIRE_TOOL(Have("/usr/sbin/sshd"), "sshd");
  const std::string root = m_page.Root();
  MakeKey(root + "/sshd_host_key");
  MakeKey(root + "/client_key");
  zolm_test::WriteFile(root + "/authorized_keys", zolmxml_test::ReadFileText(root + "/client_key.pub"));
  chmod((root + "/authorized_keys").c_str(), 0600);
  zolm_test::LoopbackPort sshdPort, own;
  const std::string sshdConfig = root + "/sshd_config";
  zolm_test::WriteFile(sshdConfig, "Port " + Port(sshdPort.Port()) +
                                       "\nListenAddress 127.0.0.1\nHostKey " + root +
                                       "/sshd_host_key\nAuthorizedKeysFile " + root +
                                       "/authorized_keys\nPidFile " + root +
                                       "/sshd.pid\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
  sshdPort.Free();
  // sshd refuses to start without its privilege separation folder, which
  // only its own service start creates (it is under /run, emptied at boot).
  mkdir("/run/sshd", 0755);
  const pid_t sshd = fork();
  if (sshd == 0) {
    if (!freopen((root + "/sshd.log").c_str(), "w", stderr)) _exit(127);
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", sshdConfig.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(zolm_test::WaitUntil(
      [&] { return zolmxml_test::ReadFileText(root + "/sshd.log").find("Server listening") != std::string::npos; },
      30000))
      << zolmxml_test::ReadFileText(root + "/sshd.log");
  const char* user = getenv("USER") ? getenv("USER") : "root";
  m_page.Start(Page(
      "<object name=\"cmd\"/><object name=\"srv\"/><object name=\"sub\"/>",
      "<ssh-connector object=\"cmd\" server=\"'127.0.0.1:" + Port(sshdPort.Port()) + "'\" username=\"'" + user +
          "'\" keyfile=\"'" + root + "/client_key'\" command=\"'echo from-sshd'\" connected-event=\"'cmd.c'\""
          " disconnected-event=\"'cmd.d'\" data-event=\"'cmd.r'\"/>"
          "<ssh-auth-response object=\"cmd\" channelid=\"'127.0.0.1:1'\" result=\"'0'\" continue-on-error=\"true\"/>"
          "<ssh-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(own.Port()) +
          "'\" auth-event=\"'srv.a'\" connected-event=\"'srv.c'\" data-event=\"'srv.r'\" configfile=\"'" +
          m_config + "'\"/>"
          "<ssh-connector object=\"sub\" server=\"'127.0.0.1:" + Port(own.Port()) +
          "'\" username=\"'manager'\" password=\"'Sub-Pw'\" issubsystem=\"'enable'\" command=\"'netconf'\""
          " keepalive=\"'enable'\" connected-event=\"'sub.c'\" data-event=\"'sub.r'\"/>"
          "<log>started</log>",
      "<onevent event=\"cmd.c\"><log>cmd connected</log></onevent>"
      "<onevent event=\"cmd.r\"><log>cmd got " + Param("eventdata") + "</log></onevent>"
      "<onevent event=\"cmd.d\"><log>cmd ended</log></onevent>"
      "<onevent event=\"srv.a\"><ssh-auth-response object=\"srv\" channelid=\"event.getParam('channelid')\""
      " method=\"event.getParam('method')\" result=\"event.getParam('password') == 'Sub-Pw' ? '0' : '1'\"/>"
      "</onevent>"
      "<onevent event=\"srv.c\"><ssh-send object=\"srv\" transport-id=\"event.getParam('transportid')\""
      " content=\"'to-subsystem'\"/></onevent>"
      "<onevent event=\"srv.r\"><log>srv got " + Param("eventdata") + "</log></onevent>"
      "<onevent event=\"sub.c\"><log>sub connected</log></onevent>"
      "<onevent event=\"sub.r\"><log>sub got " + Param("eventdata") + "</log>"
      "<ssh-send object=\"sub\" transport-id=\"event.getParam('transportid')\" content=\"'from-subsystem'\"/>"
      "</onevent>"));
  const bool seen = m_page.WaitFor("cmd ended") && m_page.WaitFor("srv got from-subsystem");
  kill(sshd, SIGTERM);
  waitpid(sshd, nullptr, 0);
  ASSERT_TRUE(seen) << m_page.Dump() << zolmxml_test::ReadFileText(root + "/sshd.log");
  const std::vector<std::string> log = m_page.Log();
  EXPECT_EQ(1u, m_page.Count("cmd connected"));
  std::string output;
  for (const std::string& line : log) {
    if (line.rfind("cmd got ", 0) == 0) output += line.substr(8);
  }
  EXPECT_EQ("from-sshd", output) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("sub connected"));
  EXPECT_EQ(1u, m_page.Count("sub got to-subsystem"));
  EXPECT_NE(std::string::npos, m_page.Out().find("errno no aserer\n"));
  EXPECT_EQ(std::string::npos, m_page.Trace().find("Sub-Pw"));
}

// The page's default "ssh-connector" (neither command nor subsystem) asks
// its own "ssh-acceptor" for a shell: the session opens on both sides,
// data crosses both ways, and the acceptor's disconnect ends it on both
// sides once.
TEST_F(SshNetconfPages, SshConnectorWithoutACommandGetsASessionOfThePagesOwnAcceptor) {
  zolm_test::LoopbackPort own;
  const std::string srvSend = "<ssh-send object=\"srv\" transport-id=\"event.getParam('transportid')\" ";
  m_page.Start(Page(
      "<object name=\"srv\"/><object name=\"cli\"/>",
      "<ssh-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(own.Port()) +
          "'\" auth-event=\"'srv.a'\" connected-event=\"'srv.c'\" disconnected-event=\"'srv.d'\""
          " data-event=\"'srv.r'\" configfile=\"'" + m_config + "'\"/>"
          "<ssh-connector object=\"cli\" server=\"'127.0.0.1:" + Port(own.Port()) +
          "'\" username=\"'operator'\" password=\"'Sh-Pw'\" connected-event=\"'cli.c'\""
          " disconnected-event=\"'cli.d'\" data-event=\"'cli.r'\"/><log>started</log>",
      "<onevent event=\"srv.a\"><ssh-auth-response object=\"srv\" channelid=\"event.getParam('channelid')\""
      " method=\"event.getParam('method')\" result=\"event.getParam('password') == 'Sh-Pw' ? '0' : '1'\"/>"
      "</onevent>"
      "<onevent event=\"srv.c\"><log>srv c</log>" + srvSend + "content=\"'to-client'\"/></onevent>"
      "<onevent event=\"cli.c\"><log>cli c</log></onevent>"
      "<onevent event=\"cli.r\"><log>cli got " + Param("eventdata") + "</log>"
      "<ssh-send object=\"cli\" transport-id=\"event.getParam('transportid')\" content=\"'to-server'\"/>"
      "</onevent>"
      "<onevent event=\"srv.r\"><log>srv got " + Param("eventdata") + "</log>"
      "<ssh-disconnect object=\"srv\" transport-id=\"event.getParam('transportid')\"/></onevent>"
      "<onevent event=\"srv.d\"><log>srv d</log></onevent>"
      "<onevent event=\"cli.d\"><log>cli d</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("srv d") && m_page.WaitFor("cli d")) << m_page.Dump();
  for (const char* line : {"srv c", "cli c", "cli got to-client", "srv got to-server", "srv d", "cli d"}) {
    EXPECT_EQ(1u, m_page.Count(line)) << line << "\n" << m_page.Dump();
  }
  EXPECT_EQ(std::string::npos, m_page.Trace().find(" refused ")) << m_page.Trace();
}

// ------------------------------------------------------------------ NETCONF

const char kHello[] =
    "&lt;hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"&gt;&lt;capabilities&gt;"
    "&lt;capability&gt;urn:ietf:params:netconf:base:1.0&lt;/capability&gt;&lt;/capabilities&gt;"
    "&lt;session-id&gt;7&lt;/session-id&gt;&lt;/hello&gt;";

// The login handler of a NETCONF object `object`: logs the request (or
// the refusal) and admits admin with `password`.
std::string NetconfLogin(const std::string& event, const std::string& object, const std::string& password) {
  return "<onevent event=\"" + event + "\"><if cond=\"event.hasParam('authlist')\"><then>"
         "<log>" + object + " refused " + Param("username") + " " + Param("authlist") + "</log></then><else>"
         "<log>" + object + " login " + Param("username") + " " + Param("password") + " " + Param("method") +
         " [" + Param("serverip") + "]</log>"
         "<netconf-auth-response object=\"" + object + "\" channelid=\"event.getParam('channelid')\""
         " method=\"event.getParam('method')\" submethod=\"event.getParam('submethod')\""
         " result=\"event.getParam('username') == 'admin' &amp;&amp; event.getParam('password') == '" + password +
         "' ? '0' : '1'\"/><log>" + object + " admitted</log></else></if></onevent>";
}

// python's ncclient against "netconf-acceptor": a wrong password is
// refused by the page's handler; with the right one the page's hello
// (base:1.0 only) and its reply with the request's message-id reach
// ncclient, and every message the page gets is whole, without its
// end-of-message marker.
TEST_F(SshNetconfPages, NetconfAcceptorServesNcclient) {
  ZOLM_REQUIRE_TOOL(HaveNcclient(), "python3-ncclient");
  zolm_test::LoopbackPort port;
  m_page.Start(Page(
      "<object name=\"nc\"/>",
      "<netconf-acceptor object=\"nc\" listen=\"'127.0.0.1:" + Port(port.Port()) +
          "'\" auth-event=\"'nc.a'\" connected-event=\"'nc.c'\" disconnected-event=\"'nc.d'\""
          " data-event=\"'nc.r'\"/><log>listening</log>",
      NetconfLogin("nc.a", "nc", "Nc-Pw") +
          "<onevent event=\"nc.c\"><log>c " + Param("transportid") + " " + Param("reason") + " [" +
          Param("serverip") + "]</log>"
          "<netconf-send object=\"nc\" transport-id=\"event.getParam('transportid')\" content=\"'ignored'\">"
          "<xmlbody>" + kHello + "</xmlbody></netconf-send></onevent>"
          "<onevent event=\"nc.r\"><log>r " + Param("transportid") +
          " marker {{event.getParam('eventdata').indexOf(']]&gt;]]&gt;') >= 0}} rpc "
          "{{event.getParam('eventdata').indexOf('message-id') >= 0}}</log>"
          "<if cond=\"event.getParam('eventdata').indexOf('message-id') >= 0\"><then>"
          "<netconf-send object=\"nc\" transport-id=\"event.getParam('transportid')\"><xmlbody>"
          "&lt;rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\""
          "{{/message-id=\"([^\"]*)\"/.exec(event.getParam('eventdata'))[1]}}\"&gt;"
          "{{event.getParam('eventdata').indexOf('close-session') >= 0 ? '&lt;ok/&gt;' : "
          "'&lt;data&gt;&lt;state xmlns=\"urn:zolm:test\"&gt;up&lt;/state&gt;&lt;/data&gt;'}}"
          "&lt;/rpc-reply&gt;</xmlbody></netconf-send><log>replied</log></then></if></onevent>"
          "<onevent event=\"nc.d\"><log>d " + Param("transportid") + "</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("listening")) << m_page.Dump();
  CPythonPeer peer(m_page.Root(), "nc",
                   "import sys\n"
                   "from ncclient import manager\n"
                   "from ncclient.transport.errors import AuthenticationError\n"
                   "def connect(password):\n"
                   "    return manager.connect(host='127.0.0.1', port=int(sys.argv[1]), username='admin',\n"
                   "                           password=password, hostkey_verify=False, allow_agent=False,\n"
                   "                           look_for_keys=False, timeout=30)\n"
                   "try:\n"
                   "    connect('bad-Pw')\n"
                   "    print('bad admitted', flush=True)\n"
                   "except AuthenticationError:\n"
                   "    print('bad refused', flush=True)\n"
                   "with connect('Nc-Pw') as m:\n"
                   "    print('caps', ' '.join(sorted(m.server_capabilities)), flush=True)\n"
                   "    state = m.get().data_ele.find('.//{urn:zolm:test}state')\n"
                   "    print('state', state.text if state is not None else 'missing', flush=True)\n"
                   "print('closed', flush=True)\n",
                   Port(port.Port()));
  EXPECT_EQ("bad refused", peer.Line()) << peer.Seen() << m_page.Dump();
  EXPECT_EQ("caps urn:ietf:params:netconf:base:1.0", peer.Line()) << peer.Seen();
  EXPECT_EQ("state up", peer.Line()) << peer.Seen() << m_page.Dump();
  EXPECT_EQ("closed", peer.Line()) << peer.Seen();
  EXPECT_EQ(0, peer.Close()) << peer.Seen();
  ASSERT_TRUE(m_page.WaitFor("replied", 2)) << m_page.Dump();
  ASSERT_TRUE(m_page.WaitFor("d 1")) << m_page.Dump();

  const std::vector<std::string> log = m_page.Log();
  EXPECT_EQ(1u, m_page.Count("nc login admin bad-Pw password []"));
  EXPECT_EQ(1u, m_page.Count("nc refused admin password"));
  EXPECT_EQ(1u, m_page.Count("nc login admin Nc-Pw password []"));
  EXPECT_EQ(1u, m_page.Count("nc admitted")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("c 1 OK []"));
  // ncclient's hello, the get and the close-session.
  EXPECT_EQ(1u, m_page.Count("r 1 marker false rpc false")) << m_page.Dump();
  EXPECT_EQ(2u, m_page.Count("r 1 marker false rpc true")) << m_page.Dump();
  EXPECT_EQ(1u, CountPrefix(log, "d "));
  const std::string trace = m_page.Trace();
  EXPECT_EQ(1u, CountIn(trace, "element:netconf-auth-response, exec error")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("Nc-Pw")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("bad-Pw")) << trace;
  EXPECT_NE(std::string::npos, m_page.Out().find("CXmlNetconfServer::Execute, nc\n"));
}

// The page's own endpoints: three "netconf-connector" sessions to its
// "netconf-acceptor", each greeted, then the acceptor's object released
// (three disconnected events); and call home, where the call-home
// connector calls the call-home acceptor's address, the script admits its
// login, a message crosses and "netconf-disconnect" ends the session on
// both sides once.
TEST_F(SshNetconfPages, NetconfConnectorsCallHomeAndRelease) {
  zolm_test::LoopbackPort server, home;
  const std::string connector = "<netconf-connector username=\"'admin'\" password=\"'Nc-Pw'\" server=\"'127.0.0.1:" +
                                Port(server.Port()) +
                                "'\" keepalive=\"'enable'\" connected-event=\"'cli.c'\" disconnected-event=\"'cli.d'\""
                                " data-event=\"'cli.r'\" ";
  m_page.Start(Page(
      "<object name=\"srv\"/><object name=\"c1\"/><object name=\"c2\"/><object name=\"c3\"/>"
      "<object name=\"cha\"/><object name=\"chc\"/><string name=\"seen\" value=\"''\"/>",
      "<netconf-acceptor object=\"srv\" listen=\"'127.0.0.1:" + Port(server.Port()) +
          "'\" auth-event=\"'srv.a'\" connected-event=\"'srv.c'\" disconnected-event=\"'srv.d'\"/>" + connector +
          "object=\"c1\"/>" + connector + "object=\"c2\"/>" + connector + "object=\"c3\"/>"
          "<netconf-callhome-acceptor object=\"cha\" server=\"'127.0.0.1:" + Port(home.Port()) +
          "'\" username=\"'admin'\" password=\"'Ch-Pw'\" connected-event=\"'cha.c'\""
          " disconnected-event=\"'cha.d'\" data-event=\"'cha.r'\"/>"
          "<netconf-callhome-connector object=\"chc\" listen=\"'127.0.0.1:" + Port(home.Port()) +
          "'\" service=\"'netconf'\" auth-event=\"'chc.a'\" connected-event=\"'chc.c'\""
          " disconnected-event=\"'chc.d'\" data-event=\"'chc.r'\"/><log>started</log>",
      NetconfLogin("srv.a", "srv", "Nc-Pw") + NetconfLogin("chc.a", "chc", "Ch-Pw") +
          "<onevent event=\"srv.c\"><netconf-send object=\"srv\" transport-id=\"event.getParam('transportid')\""
          " content=\"'&lt;greeting/&gt;'\"/></onevent>"
          "<onevent event=\"cli.r\"><log>cli got " + Param("eventdata") + "</log>"
          "<assign name=\"seen\" value=\"context.seen + 'x'\"/>"
          "<if cond=\"context.seen == 'xxx'\"><then><release-object object=\"srv\"/><log>released</log>"
          "</then></if></onevent>"
          "<onevent event=\"srv.d\"><log>srv d " + Param("transportid") + "</log></onevent>"
          "<onevent event=\"cli.d\"><log>cli d</log></onevent>"
          "<onevent event=\"cha.c\"><log>cha c</log></onevent>"
          "<onevent event=\"chc.c\"><log>chc c</log><netconf-send object=\"chc\""
          " transport-id=\"event.getParam('transportid')\" content=\"'&lt;called-home/&gt;'\"/></onevent>"
          "<onevent event=\"cha.r\"><log>cha got " + Param("eventdata") + "</log>"
          "<netconf-disconnect object=\"cha\" transport-id=\"event.getParam('transportid')\"/>"
          "<netconf-disconnect object=\"cha\" transport-id=\"'77'\"/><log>cha closed</log></onevent>"
          "<onevent event=\"cha.d\"><log>cha d</log></onevent>"
          "<onevent event=\"chc.d\"><log>chc d</log></onevent>"));
  ASSERT_TRUE(m_page.WaitFor("srv d 1") && m_page.WaitFor("cli d", 3) && m_page.WaitFor("chc d"))
      << m_page.Dump();
  const std::vector<std::string> log = m_page.Log();
  EXPECT_EQ(3u, m_page.Count("srv admitted"));
  EXPECT_EQ(3u, m_page.Count("cli got <greeting/>"));
  EXPECT_EQ(1u, m_page.Count("released"));
  EXPECT_EQ(3u, CountPrefix(log, "srv d ")) << m_page.Dump();
  EXPECT_EQ(1u, m_page.Count("chc login admin Ch-Pw password []"));
  EXPECT_EQ(1u, m_page.Count("chc admitted"));
  EXPECT_EQ(1u, m_page.Count("cha c"));
  EXPECT_EQ(1u, m_page.Count("chc c"));
  EXPECT_EQ(1u, m_page.Count("cha got <called-home/>"));
  EXPECT_EQ(1u, m_page.Count("cha closed"));
  EXPECT_EQ(1u, m_page.Count("cha d"));
  EXPECT_EQ(1u, m_page.Count("chc d"));
  for (const char* name : {"c1", "c2", "c3"}) {
    EXPECT_EQ(1u, CountIn(m_page.Out(), std::string("CXmlNetconfClient::Execute, ") + name + "\n")) << name;
  }
  EXPECT_EQ(0u, CountIn(m_page.Out(), "::Execute, 0x"));
  EXPECT_EQ(std::string::npos, m_page.Trace().find("Ch-Pw"));
}

}  // namespace
