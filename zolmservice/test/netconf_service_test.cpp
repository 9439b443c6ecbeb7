// The NETCONF bridges through the service program, driven by a process
// attached by the manager: the client bridge against a NETCONF server over
// SSH written here with python3-paramiko, the server bridge against
// python3-ncclient.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "NetconfLib.h"
#include "ZOLMIPCStreamBase.h"
#include "manager_link.h"
#include "moxbase/moxbase.h"
#include "peer_server.h"
#include "process_client.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;

bool HavePython(const char* module) {
  return system(("/usr/bin/python3 -c 'import " + std::string(module) + "' > /dev/null 2>&1").c_str()) == 0;
}

// A NETCONF 1.0 server over SSH (password login "netconf"/"nc-secret",
// subsystem "netconf"). Per session it sends the first part of its hello,
// reads the client's hello, sends the rest with the marker, then answers
// the first rpc with two replies in one write and the second with a third
// reply, and writes what it read as hex to the event file. With a file
// "refuse" in its folder every login fails; with "hangup" it closes each
// session at once.
const char* kNetconfServer = R"(
import os, socket, sys, threading, paramiko
port, d = int(sys.argv[1]), sys.argv[2]
ev = open(d + "/events", "a", buffering=1)
lock = threading.Lock()
def say(s):
    with lock: ev.write(s + "\n")
MARK = b"]]>]]>"
HELLO = open(d + "/hello", "rb").read()
R1, R2, R3 = (open(d + "/reply%d" % i, "rb").read() for i in (1, 2, 3))
key = paramiko.RSAKey.generate(2048)
class Server(paramiko.ServerInterface):
    def __init__(self): self.sub = threading.Event()
    def get_allowed_auths(self, user): return "password"
    def check_auth_password(self, user, password):
        say("auth " + user)
        if os.path.exists(d + "/refuse") or (user, password) != ("netconf", "nc-secret"):
            return paramiko.AUTH_FAILED
        return paramiko.AUTH_SUCCESSFUL
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
    def check_channel_subsystem_request(self, channel, name):
        say("subsystem " + name)
        if name != "netconf": return False
        self.sub.set()
        return True
def message(ch, buf):
    while MARK not in buf:
        data = ch.recv(65536)
        if not data: return None, buf
        buf += data
    i = buf.index(MARK)
    return buf[:i], buf[i + len(MARK):]
def serve(sock):
    t = paramiko.Transport(sock)
    t.add_server_key(key)
    s = Server()
    try:
        t.start_server(server=s)
    except Exception:
        return
    ch = t.accept(30)
    if ch is None or not s.sub.wait(30):
        t.close()
        return
    if os.path.exists(d + "/hangup"):
        ch.close()
        t.close()
        say("hung up")
        return
    ch.sendall(HELLO[:20])
    m, buf = message(ch, b"")
    say("hello " + m.hex())
    ch.sendall(HELLO[20:] + MARK)
    m, buf = message(ch, buf)
    say("rpc " + m.hex())
    ch.sendall(R1 + MARK + R2 + MARK)
    m, buf = message(ch, buf)
    say("rpc " + m.hex())
    ch.sendall(R3 + MARK)
    while m is not None:
        m, buf = message(ch, buf)
        if m is not None: say("rpc " + m.hex())
    say("closed")
    t.close()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(8)
n = 0
while True:
    c, _ = srv.accept()
    n += 1
    say("connection %d" % n)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// An ncclient user of the service's NETCONF server; writes what happens to
// the event file and waits for the test's files where it must.
const char* kNcclientUser = R"(
import os, sys, time
from ncclient import manager
port, d, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ev = open(d + "/events", "a", buffering=1)
def say(s): ev.write(s + "\n")
def wait_file(name):
    for _ in range(1200):
        if os.path.exists(d + "/" + name): return
        time.sleep(0.05)
    say("no " + name); sys.exit(1)
def wait_closed(*ms):
    for _ in range(1200):
        if not any(m.connected for m in ms): return True
        time.sleep(0.05)
    return False
def connect(password):
    return manager.connect(host="127.0.0.1", port=port, username="admin", password=password, hostkey_verify=False,
                           allow_agent=False, look_for_keys=False, timeout=30)
def get(m, tag):
    say(tag + " " + m.get().xml.replace("\n", ""))
try:
    if mode == "login":
        try:
            connect("wrong")
            say("accepted wrong")
        except Exception as e:
            say("refused " + type(e).__name__)
        m = connect("secret")
        say("connected")
        say("caps " + " ".join(sorted(m.server_capabilities)))
        get(m, "reply")
        say("ended" if wait_closed(m) else "still open")
        m2 = connect("secret")
        say("connected2")
        m2._session.close()
        say("closed2")
    else:
        m = connect("secret")
        say("connected")
        wait_file("stopped")
        get(m, "reply")
        try:
            connect("secret")
            say("accepted while stopped")
        except Exception as e:
            say("refused while stopped")
        wait_file("restarted")
        m2 = connect("secret")
        say("connected2")
        get(m2, "reply2")
        say("ended both" if wait_closed(m, m2) else "still open")
except Exception as e:
    say("error " + type(e).__name__ + " " + str(e).replace("\n", " "))
)";

const std::string kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";
// Messages of the client test, with bytes that must arrive as they are.
const std::string kServerHello = "<hello xmlns=\"" + kBase +
                                 "\"><capabilities>\n\t<capability>urn:ietf:params:netconf:base:1.0</capability>"
                                 "</capabilities><session-id>4</session-id></hello>";
const std::string kClientHello = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hello xmlns=\"" + kBase +
                                 "\"><capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>"
                                 "</capabilities></hello>";
const std::string kRpc1 = "<rpc message-id=\"101\" xmlns=\"" + kBase + "\"><get/></rpc>";
const std::string kRpc2 = "<rpc message-id=\"102\" xmlns=\"" + kBase + "\"><get-config><source><running/></source>"
                          "</get-config></rpc>\r\n";
const std::string kReply1 = "<rpc-reply message-id=\"101\" xmlns=\"" + kBase + "\"><data>caf\xc3\xa9</data></rpc-reply>";
const std::string kReply2 = "<notification>between</notification>";
const std::string kReply3 = "<rpc-reply message-id=\"102\" xmlns=\"" + kBase + "\"><data/></rpc-reply>";

// What the process's libraries report, one line each; the server side
// answers logins, sends its hello and answers rpcs on its own.
class CNetconfEvents : public zolm::INetconfClientLibSink, public zolm::INetconfServerLibSink {
 public:
  void OnNetconfData(const CYMString& text) override {
    if (onClientData) onClientData(text);
    client.push_back("data " + text);
  }
  void OnConnectIndication(int reason) override { client.push_back("connect " + std::to_string(reason)); }
  void OnPeerDisconnect(int reason) override { client.push_back("closed " + std::to_string(reason)); }

  void OnNetconfData(const CYMString& text, uint32_t id) override {
    server.push_back("data " + std::to_string(id) + " " + text);
    std::smatch id_match;
    const std::string body = text;
    if (body.find("hello") != std::string::npos) return;
    if (!std::regex_search(body, id_match, std::regex("message-id=\"([^\"]*)\""))) return;
    server_lib->SendNetconfData("<rpc-reply message-id=\"" + id_match[1].str() + "\" xmlns=\"" + kBase +
                                    "\"><data><answer xmlns=\"urn:test\">from the process</answer></data></rpc-reply>",
                                id);
  }
  void OnAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                             const CYMString& submethod, uint32_t channel) override {
    server.push_back("auth " + user + " " + password + " " + method + " " + std::to_string(channel));
    channels.push_back(channel);
    if (user == "admin" && password == "secret") {
      server_lib->SendAuthResponse(0, method, submethod, channel);
      return;
    }
    // An acceptance under an id the service never gave must not count.
    server_lib->SendAuthResponse(0, method, submethod, channel + 1000);
    server_lib->SendAuthResponse(10001, method, submethod, channel);
  }
  void OnConnectIndication(uint32_t id) override {
    server.push_back("session " + std::to_string(id));
    server_lib->SendNetconfData("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"" + kBase +
                                    "\"><capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>"
                                    "</capabilities><session-id>" +
                                    std::to_string(id) + "</session-id></hello>",
                                id);
  }
  void OnPeerDisconnect(uint32_t id) override { server.push_back("ended " + std::to_string(id)); }

  size_t Count(const std::vector<std::string>& lines, const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  zolm::INetconfServer* server_lib = nullptr;
  std::function<void(const std::string&)> onClientData;
  std::vector<std::string> client;
  std::vector<std::string> server;
  std::vector<uint32_t> channels;
};

class NetconfServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOLM_REQUIRE_TOOL(HavePython("paramiko"), "python3-paramiko");
    ZOLM_REQUIRE_TOOL(HavePython("ncclient"), "python3-ncclient");
    zolm_test::WriteFile(Path("hello"), kServerHello);
    zolm_test::WriteFile(Path("reply1"), kReply1);
    zolm_test::WriteFile(Path("reply2"), kReply2);
    zolm_test::WriteFile(Path("reply3"), kReply3);
    zolm_test::WriteFile(Path("server.py"), kNetconfServer);
    ASSERT_TRUE(m_peer.Start(
        [&](unsigned short port) {
          return std::vector<std::string>{"/usr/bin/python3", Path("server.py"), std::to_string(port), m_dir.path()};
        },
        Path("server.out")))
        << zolm_test::ReadFile(Path("server.out"));
    m_serverPort = PickPort("127.0.0.1", SOCK_STREAM);
    m_chain.node(0).extraConfig = "TraceLevel = 9\n[NetconfClient]\nserverip = 127.0.0.1\nserverport = " +
                                  std::to_string(m_peer.Port()) +
                                  "\nusername = netconf\npassword = nc-secret\nsubsystem = netconf\n"
                                  "[NetconfServer]\nserver_ip = 127.0.0.1\nserver_port = " +
                                  std::to_string(m_serverPort) + "\n";
    // The service's trace goes to a file, to be searched for secrets.
    setenv("SA_TRACE", Path("trace").c_str(), 1);
    std::string error;
    const bool started = m_chain.Start(error);
    unsetenv("SA_TRACE");
    ASSERT_TRUE(started) << error << m_chain.Outputs();
    ASSERT_NO_FATAL_FAILURE(AttachManager(m_chain, m_owner, m_sink, 60000));
    m_events.server_lib = Server();
    ASSERT_EQ(CYM_OK, Client()->AddSink(&m_events));
    ASSERT_EQ(CYM_OK, Server()->AddSink(&m_events));
  }
  void TearDown() override {
    if (m_user) pclose(m_user);
  }
  zolm::INetconfClient* Client() { return m_sink.m_process->GetNetconfigClient(); }
  zolm::INetconfServer* Server() { return m_sink.m_process->GetNetconfigServer(); }
  std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
  bool Wait(const std::function<bool()>& done) { return zolm_test::PumpUntil(done, 60000); }
  bool HasEvent(const std::string& line) const { return zolm_test::ReadFile(Path("events")).find(line + "\n") != std::string::npos; }
  bool WaitEvent(const std::string& line) {
    return Wait([&] { return HasEvent(line); });
  }
  // The first event line that starts with `prefix`, without it.
  std::string Event(const std::string& prefix) const {
    const std::string events = zolm_test::ReadFile(Path("events"));
    const size_t at = events.find("\n" + prefix);
    if (at == std::string::npos && events.compare(0, prefix.size(), prefix) != 0) return "(none)";
    const size_t from = at == std::string::npos ? prefix.size() : at + 1 + prefix.size();
    return events.substr(from, events.find('\n', from) - from);
  }
  size_t EventCount(const std::string& prefix) const {
    const std::string events = "\n" + zolm_test::ReadFile(Path("events"));
    size_t n = 0;
    for (size_t at = events.find("\n" + prefix); at != std::string::npos; at = events.find("\n" + prefix, at + 1)) ++n;
    return n;
  }
  bool Listening() const { return zolm_test::LoopbackAccepts(m_serverPort); }
  void StartUser(const char* mode) {
    zolm_test::WriteFile(Path("user.py"), kNcclientUser);
    m_user = popen(("exec /usr/bin/python3 '" + Path("user.py") + "' " + std::to_string(m_serverPort) + " '" +
                    m_dir.path() + "' " + mode + " 2>&1")
                       .c_str(),
                   "r");
    ASSERT_NE(nullptr, m_user);
  }
  std::string Trace() const { return zolm_test::ReadFile(Path("trace")); }

  zolm_test::TempDir m_dir;
  zolm_test::PeerServer m_peer;
  uint16_t m_serverPort = 0;
  ServiceChain m_chain{ZOLMSERVICE_PROGRAM, 1};
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> m_owner;
  manager_link::CRecordingSink m_sink;
  CNetconfEvents m_events;
  FILE* m_user = nullptr;
};

TEST_F(NetconfServiceTest, ClientBridgeCarriesMessagesToAnSshNetconfServer) {
  auto data = [&] { return m_events.Count(m_events.client, "data "); };
  ASSERT_EQ(CYM_OK, Client()->StartConnect());
  ASSERT_TRUE(Wait([&] { return m_events.Count(m_events.client, "connect ") == 1; })) << m_chain.Outputs();
  EXPECT_EQ("connect 0", m_events.client.back());
  EXPECT_TRUE(HasEvent("subsystem netconf"));

  // Hellos both ways, byte for byte; the server's came in two writes.
  ASSERT_EQ(CYM_OK, Client()->SendNetconfData(kClientHello));
  ASSERT_TRUE(WaitEvent("hello " + zolm_test::HexText(kClientHello)));
  ASSERT_TRUE(Wait([&] { return data() == 1; }));
  EXPECT_EQ("data " + kServerHello, m_events.client.back());

  // Two replies in one write: the first now, the second at the next
  // receive, which comes once the server has read the second rpc.
  ASSERT_EQ(CYM_OK, Client()->SendNetconfData(kRpc1));
  ASSERT_TRUE(WaitEvent("rpc " + zolm_test::HexText(kRpc1)));
  ASSERT_TRUE(Wait([&] { return data() == 2; }));
  EXPECT_EQ("data " + kReply1, m_events.client.back());
  bool secondRpcRead = false;
  m_events.onClientData = [&](const std::string&) { secondRpcRead = HasEvent("rpc " + zolm_test::HexText(kRpc2)); };
  ASSERT_EQ(CYM_OK, Client()->SendNetconfData(kRpc2));
  ASSERT_TRUE(Wait([&] { return data() == 3; }));
  m_events.onClientData = nullptr;
  EXPECT_EQ("data " + kReply2, m_events.client.back());
  EXPECT_TRUE(secondRpcRead) << "the second reply came before the next receive";

  // 98 ends the session.
  ASSERT_EQ(CYM_OK, Client()->Disconnect());
  ASSERT_TRUE(WaitEvent("closed"));
  EXPECT_EQ(1u, m_events.Count(m_events.client, "connect "));
  EXPECT_EQ(0u, m_events.Count(m_events.client, "closed ")) << "98 is not answered";

  // A refused login: a failure, and no second try.
  const size_t connections = EventCount("connection ");
  zolm_test::WriteFile(Path("refuse"), "");
  ASSERT_EQ(CYM_OK, Client()->StartConnect());
  ASSERT_TRUE(Wait([&] { return m_events.Count(m_events.client, "connect ") == 2; }));
  EXPECT_NE("connect 0", m_events.client.back());
  unlink(Path("refuse").c_str());

  // The server's close ends the session with 100.
  zolm_test::WriteFile(Path("hangup"), "");
  ASSERT_EQ(CYM_OK, Client()->StartConnect());
  ASSERT_TRUE(Wait([&] { return m_events.Count(m_events.client, "closed ") == 1; })) << m_chain.Outputs();
  EXPECT_EQ("connect 0", m_events.client[m_events.client.size() - 2]);
  EXPECT_NE("closed 0", m_events.client.back());
  EXPECT_TRUE(HasEvent("hung up"));
  EXPECT_EQ(connections + 2, EventCount("connection ")) << "the refused connect was tried again";
  EXPECT_EQ(3u, data());

  // The password is in no trace line.
  EXPECT_NE(std::string::npos, Trace().find("CNetconfClientProcess")) << "the trace is written";
  EXPECT_EQ(std::string::npos, Trace().find("nc-secret"));
}

TEST_F(NetconfServiceTest, ServerBridgeServesNcclientSessionsThatTheProcessLogsIn) {
  ASSERT_EQ(CYM_OK, Server()->StartServer());
  ASSERT_TRUE(Wait([&] { return Listening(); })) << m_chain.Outputs();
  StartUser("login");

  // A wrong password is refused; an acceptance under an id the service
  // did not give changes nothing.
  ASSERT_TRUE(WaitEvent("connected")) << zolm_test::ReadFile(Path("events")) << m_chain.Outputs();
  EXPECT_EQ("AuthenticationError", Event("refused "));
  ASSERT_EQ(2u, m_events.channels.size());
  EXPECT_EQ("auth admin wrong password " + std::to_string(m_events.channels[0]), m_events.server[0]);
  EXPECT_EQ("auth admin secret password " + std::to_string(m_events.channels[1]), m_events.server[1]);
  EXPECT_NE(m_events.channels[0], m_events.channels[1]);

  // The script writes its "caps" line after "connected": wait for the whole line.
  ASSERT_TRUE(Wait([&] {
    const std::string events = zolm_test::ReadFile(Path("events"));
    const size_t at = events.find("\ncaps ");
    return at != std::string::npos && events.find('\n', at + 1) != std::string::npos;
  })) << zolm_test::ReadFile(Path("events"));
  // The process's hello offers base:1.0 only; ncclient's get is answered
  // through 101 and 102.
  EXPECT_EQ("urn:ietf:params:netconf:base:1.0", Event("caps "));
  ASSERT_TRUE(Wait([&] { return Event("reply ") != "(none)"; }));
  EXPECT_NE(std::string::npos, Event("reply ").find("from the process")) << Event("reply ");
  ASSERT_EQ("session 1", m_events.server[2]);
  ASSERT_LE(5u, m_events.server.size());
  EXPECT_NE(std::string::npos, m_events.server[3].find("data 1 ")) << m_events.server[3];
  EXPECT_NE(std::string::npos, m_events.server[3].find(":hello xmlns:nc=\"" + kBase)) << m_events.server[3];
  EXPECT_NE(std::string::npos, m_events.server[4].find("<nc:get/></nc:rpc>")) << m_events.server[4];

  // 109 ends the session (108); a message for it afterwards is dropped.
  ASSERT_EQ(CYM_OK, Server()->Disconnect(1));
  ASSERT_TRUE(WaitEvent("ended")) << zolm_test::ReadFile(Path("events"));
  EXPECT_EQ(1u, m_events.Count(m_events.server, "ended 1"));
  ASSERT_EQ(CYM_OK, Server()->SendNetconfData("<late/>", 1));

  // The peer's close gives 108; the freed id is taken again.
  ASSERT_TRUE(WaitEvent("closed2")) << zolm_test::ReadFile(Path("events"));
  ASSERT_TRUE(Wait([&] { return m_events.Count(m_events.server, "ended 1") == 2; })) << m_chain.Outputs();
  EXPECT_EQ(2u, m_events.Count(m_events.server, "session 1"));
  for (const std::string& line : m_events.server) EXPECT_EQ(std::string::npos, line.find("<late/>"));
  EXPECT_FALSE(HasEvent("accepted wrong"));
  EXPECT_FALSE(HasEvent("error")) << zolm_test::ReadFile(Path("events"));

  // The passwords are in no trace line.
  EXPECT_NE(std::string::npos, Trace().find("CNetconfServerProcess")) << "the trace is written";
  EXPECT_EQ(std::string::npos, Trace().find("secret"));
  EXPECT_EQ(std::string::npos, Trace().find("wrong"));
}

TEST_F(NetconfServiceTest, StoppingKeepsSessionsRestartingListensAndDetachingClosesThem) {
  ASSERT_EQ(CYM_OK, Server()->StartServer());
  ASSERT_TRUE(Wait([&] { return Listening(); })) << m_chain.Outputs();
  StartUser("hold");
  ASSERT_TRUE(WaitEvent("connected")) << zolm_test::ReadFile(Path("events")) << m_chain.Outputs();

  // 104: the open session still works, a new one is not taken.
  ASSERT_EQ(CYM_OK, Server()->StopServer());
  ASSERT_TRUE(Wait([&] { return !Listening(); }));
  zolm_test::WriteFile(Path("stopped"), "");
  ASSERT_TRUE(WaitEvent("refused while stopped")) << zolm_test::ReadFile(Path("events"));
  EXPECT_NE(std::string::npos, Event("reply ").find("from the process")) << zolm_test::ReadFile(Path("events"));

  // 103 twice: listening again on the same address.
  ASSERT_EQ(CYM_OK, Server()->StartServer());
  ASSERT_EQ(CYM_OK, Server()->StartServer());
  ASSERT_TRUE(Wait([&] { return Listening(); }));
  zolm_test::WriteFile(Path("restarted"), "");
  ASSERT_TRUE(Wait([&] { return Event("reply2 ") != "(none)"; })) << zolm_test::ReadFile(Path("events"));
  EXPECT_NE(std::string::npos, Event("reply2 ").find("from the process"));
  EXPECT_EQ(2u, m_events.channels.size());
  EXPECT_EQ(1u, m_events.Count(m_events.server, "session 2"));

  // The process goes: its listener and both sessions with it.
  m_owner.Manager()->UnInit();
  ASSERT_TRUE(WaitEvent("ended both")) << zolm_test::ReadFile(Path("events"));
  EXPECT_FALSE(Listening());
  EXPECT_FALSE(HasEvent("error")) << zolm_test::ReadFile(Path("events"));
}

// A second attached process sends 103 and 97 while the first holds the
// listener and a client session: both are refused (99 with 10001 to it),
// and the next login is put to the first process, never to it.
TEST_F(NetconfServiceTest, ASecondProcessTakesOverNeitherBridge) {
  ASSERT_EQ(CYM_OK, Server()->StartServer());
  ASSERT_TRUE(Wait([&] { return Listening(); })) << m_chain.Outputs();
  ASSERT_EQ(CYM_OK, Client()->StartConnect());
  ASSERT_TRUE(Wait([&] { return m_events.Count(m_events.client, "connect ") == 1; })) << m_chain.Outputs();
  ASSERT_EQ("connect 0", m_events.client.back());

  const size_t connections = EventCount("connection ");
  CTestProcess<zolm::utils::CZOLMIPCStreamBase> intruder(0x1234, 11, "intruder");
  intruder.m_client.SetLocation(0, 0, 1, 11);
  ASSERT_TRUE(intruder.ConnectWhenListening(CYMIPCAddr(m_chain.node(0).ipcPath.c_str()), 60000));
  ASSERT_TRUE(Wait([&] { return intruder.m_registered > 0; })) << m_chain.Outputs();
  // The link keeps its order: the answer to 97 comes after 103 was handled.
  intruder.SendZOLMMessage(103, 0, nullptr, 0);
  intruder.SendZOLMMessage(97, 0, nullptr, 0);
  const auto got = [&](uint16_t type) {
    const std::vector<uint16_t> types = intruder.Types();
    return std::count(types.begin(), types.end(), type);
  };
  ASSERT_TRUE(Wait([&] { return got(99) == 1; })) << m_chain.Outputs();
  for (const std::string& pdu : intruder.m_pdus) {
    if (ZOLMGetMessageType(pdu.data()) == 99) {
      EXPECT_NE(std::string::npos, pdu.find("10001")) << pdu.substr(12);
    }
  }
  // The first process's session is still the one connected.
  ASSERT_EQ(CYM_OK, Client()->SendNetconfData(kClientHello));
  ASSERT_TRUE(WaitEvent("hello " + zolm_test::HexText(kClientHello))) << zolm_test::ReadFile(Path("events"));
  EXPECT_EQ(connections, EventCount("connection ")) << zolm_test::ReadFile(Path("events"));

  StartUser("login");
  ASSERT_TRUE(Wait([&] { return HasEvent("connected") || got(106) > 0; })) << zolm_test::ReadFile(Path("events"));
  EXPECT_EQ(0, got(106)) << "a login's password went to the second process";
  EXPECT_EQ(0, got(107));
  EXPECT_EQ(1u, m_events.Count(m_events.server, "session "));
  ASSERT_TRUE(Wait([&] { return Event("reply ") != "(none)"; })) << zolm_test::ReadFile(Path("events"));
  ASSERT_EQ(CYM_OK, Server()->Disconnect(1));
  EXPECT_TRUE(WaitEvent("closed2")) << zolm_test::ReadFile(Path("events"));
}

}  // namespace
