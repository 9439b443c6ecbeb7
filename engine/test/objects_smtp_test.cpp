// The SMTP sender and the mail thread against a python3 receiver on
// loopback that plays scripted replies and records every byte it gets: the
// whole dialogue of a mail, a failed delivery followed by a good one,
// multi-line replies, short, endless and cut-off replies, and a port
// without a listener. The password never reaches a trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "extension/XmlQueueAdapter.h"
#include "mail_text.h"
#include "objects/MimeMsg.h"
#include "objects/SmtpAgent.h"
#include "runtime/XmlEvent.h"
#include "testsupport.h"

namespace objects_smtp_test {

using namespace markvm;

namespace {

// One conversation per entry of the scenario, in order. A reply text is
// sent as it is; "|" cuts it into pieces sent with a pause between them.
// "close_on" names the step (HELO, AUTH, USER, PASS, MAIL, RCPT, DATA, END,
// QUIT) at which the receiver closes instead of replying. Each
// conversation's bytes land in conn<n>.raw when it ends.
const char kReceiver[] = R"(
import json, os, socket, sys, time
scenario = json.load(open(sys.argv[1]))
out = sys.argv[2]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
srv.settimeout(120)
print(srv.getsockname()[1], flush=True)
DEFAULT = {"HELO": "250 hello\r\n", "AUTH": "334 VXNlcm5hbWU6\r\n", "USER": "334 UGFzc3dvcmQ6\r\n",
           "PASS": "235 ok\r\n", "MAIL": "250 ok\r\n", "RCPT": "250 ok\r\n", "DATA": "354 go\r\n",
           "END": "250 queued\r\n", "QUIT": "221 bye\r\n"}
def say(c, text):
    try:
        for i, piece in enumerate(text.split("|")):
            if i:
                time.sleep(0.05)
            c.sendall(piece.encode())
    except OSError:
        pass
for n, conv in enumerate(scenario):
    try:
        c, _ = srv.accept()
    except socket.timeout:
        break
    c.settimeout(120)
    replies = dict(DEFAULT)
    replies.update(conv.get("replies", {}))
    close_on = conv.get("close_on")
    raw = bytearray()
    buf = b""
    state = "cmd"
    alive = True
    say(c, conv.get("greeting", "220 ready\r\n"))
    while alive:
        try:
            data = c.recv(65536)
        except OSError:
            break
        if not data:
            break
        raw += data
        buf += data
        while alive:
            if state == "data":
                end = buf.find(b"\r\n.\r\n")
                if end < 0:
                    break
                buf = buf[end + 5:]
                state = "cmd"
                key = "END"
            else:
                i = buf.find(b"\n")
                if i < 0:
                    break
                line = buf[:i + 1]
                buf = buf[i + 1:]
                if state == "user":
                    key, state = "USER", "pass"
                elif state == "pass":
                    key, state = "PASS", "cmd"
                else:
                    key = line.split(b" ")[0].strip().upper().decode()
                    if key == "AUTH":
                        state = "user"
            if key == close_on:
                alive = False
                break
            text = replies.get(key, "500 what\r\n")
            say(c, text)
            if key == "DATA" and text.startswith("354"):
                state = "data"
    c.close()
    with open(out + "/conn%d.tmp" % n, "wb") as f:
        f.write(raw)
    os.rename(out + "/conn%d.tmp" % n, out + "/conn%d.raw" % n)
)";

// Owns one python3 child and the directory it works in. Start() forks the child and learns its
// port through a pipe, and Conversation() waits for the files it leaves behind. The destructor
// body runs before m_dir is destroyed, so the child has ended by the time its directory goes.
class CSmtpReceiver {
 public:
  ~CSmtpReceiver() {
    // m_pid stays -1 until Start() forks and after a failed fork; kill(-1, ...) would signal every
    // process this user may signal.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      // Reaps the child, so that no zombie stays behind and nothing writes into m_dir any more.
      waitpid(m_pid, nullptr, 0);
    }
  }
  // Starts the receiver on the scenario (a JSON list); its port, 0 on failure.
  int Start(const std::string& scenario) {
    zolm_test::WriteFile(m_dir.path() + "/receiver.py", kReceiver);
    zolm_test::WriteFile(m_dir.path() + "/scenario.json", scenario);
    int fds[2];
    // The pipe carries one line, the port number the receiver prints. It prints only after
    // listen(), so a sender that connects once Start() has returned finds an open port.
    if (pipe(fds) != 0) return 0;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string script = m_dir.path() + "/receiver.py";
      const std::string json = m_dir.path() + "/scenario.json";
      // The script reads the scenario from argv[1] and writes the conversations below argv[2]. The
      // cast matters because a variadic call needs a terminator of pointer type.
      execl("/usr/bin/python3", "python3", script.c_str(), json.c_str(), m_dir.path().c_str(), (char*)nullptr);
      // Reached only if python3 could not be started. _exit skips the exit handlers and stdio
      // buffers copied from the test process. The pipe closes with the child, so the parent reads
      // end of file and Start() returns 0.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read loop would never see end
    // of file if the child died before printing its port.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // An empty line, from a failed fork or a child that died early, becomes 0 here, the failure
    // value of Start().
    m_port = atoi(line.c_str());
    return m_port;
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  // The bytes of conversation `n` once it has ended.
  std::string Conversation(int n) {
    const std::string path = m_dir.path() + "/conn" + std::to_string(n) + ".raw";
    if (!zolm_test::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, 60000)) return "<none>";
    return zolm_test::StdoutCapture::ReadFile(path);
  }

 private:
  zolm_test::TempDir m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Every trace line, from any thread.
class CTraces {
 public:
  CTraces() {
    // The callback holds a bare this and may run on the mail thread while the test reads, hence
    // the mutex here and in Lines().
    moxbase::IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
    });
  }
  // Takes the callback out before m_lines and m_mutex are destroyed. Senders are declared after
  // the CTraces object, so they are gone first.
  ~CTraces() { moxbase::IYMTraceManager::Instance()->SetCapture(nullptr); }
  // Returns a copy made under the lock, so the caller can loop over it while new lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

bool HavePython() { return access("/usr/bin/python3", X_OK) == 0; }

std::string HostName() {
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  return name;
}

CXmlEvent* MailEvent(const char* from, const char* to, const char* subject, const char* content,
                     const std::string& attach) {
  auto* event = new CXmlMailEvent(nullptr, "mail");
  event->SetParam("MAIL.from", from);
  event->SetParam("MAIL.to", to);
  event->SetParam("MAIL.subject", subject);
  event->SetParam("MAIL.content", content);
  if (!attach.empty()) event->SetParam("MAIL.attach", attach.c_str());
  return event;
}

std::string B64(const std::string& text) { return Base64Encode(text.data(), text.size()); }

}  // namespace

// Three mails are queued before the agent starts, and they must meet the three scripted
// conversations in the order they were posted. The first is turned away at the greeting, which
// shows that a failure does not stop the thread from delivering the next two.
TEST(SmtpAgent, DeliversTheQueuedMailsAndTracesAFailedOne) {
  ZOLM_REQUIRE_TOOL(HavePython(), "python3");
  CTraces traces;
  CSmtpReceiver receiver;
  ASSERT_GT(receiver.Start(R"([{"greeting": "554 busy\r\n"}, {}, {}])"), 0);
  zolm_test::TempDir dir;
  std::string bytes;
  // 13 is odd, so the first 256 values of i give all 256 byte values, zero included (i = 59 gives
  // 768, which is 3 * 256). The attachment therefore fails if it is handled as a C string.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 13 + 1);
  zolm_test::WriteFile(dir.path() + "/data.bin", bytes);

  CXmlQueueAdapter::Destory();
  CXmlQueueAdapter* queue = CXmlQueueAdapter::Instance();
  queue->PostEventToOutputQueue(MailEvent("joe@example.com:secret", "x@busy.org", "never", "no", ""));
  // The recipients are given as bob, ann but expected in the dialogue as ann, bob. The content has
  // a line that is a lone dot and one that starts with a dot, both of which need dot stuffing.
  queue->PostEventToOutputQueue(MailEvent("joe@example.com:secret", "bob@y.org,ann@x.org", "Report",
                                          "first\r\n.\r\n.dot\r\nlast", dir.path() + "/data.bin"));
  // The next sender names no password: the last one's is not used.
  queue->PostEventToOutputQueue(MailEvent("ann@x.org", "joe@example.com", "", "hi", ""));
  {
    CMailSettings settings;
    settings.server = receiver.Server();
    CSmtpAgent agent(settings);
    ASSERT_EQ(CYM_OK, agent.Create(CYMThreadManager::Instance()->AllocThreadType()));

    // After the 554 greeting the sender hangs up without a single byte, not even a QUIT.
    EXPECT_EQ("", receiver.Conversation(0));
    const std::string hello = "HELO " + HostName() + "\r\n";
    std::string mail = receiver.Conversation(1);
    const std::string head = hello + "AUTH LOGIN\r\n" + B64("joe") + "\r\n" + B64("secret") +
                             "\r\nMAIL FROM: <joe@example.com>\r\nRCPT TO: <ann@x.org>\r\nRCPT TO: <bob@y.org>\r\n"
                             "DATA\r\n";
    ASSERT_EQ(head, mail.substr(0, head.size()));
    mail = mail.substr(head.size());
    // The date is the time of sending, so its form is checked by the pattern and then replaced by
    // "*" for the exact comparison below.
    static const std::regex kDate(
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d [A-Z][a-z][a-z] \\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
    mail = std::regex_replace(mail, kDate, "Date: *\r\n");
    // The stuffed body: "." becomes ".." and ".dot" becomes "..dot"; an unstuffed lone dot would
    // end the mail early.
    const std::string data = mail_test::JoeToAnnAndBob("Report", "first\r\n..\r\n..dot\r\nlast", "data.bin");
    ASSERT_EQ(data, mail.substr(0, data.size()));
    const std::string end = "\r\n\r\n\r\n--#BOUNDARY#--\r\n.\r\nQUIT\r\n";
    // Keeps the length computed for the base64 part from wrapping below zero.
    ASSERT_GT(mail.size(), data.size() + end.size());
    EXPECT_EQ(end, mail.substr(mail.size() - end.size()));
    const std::string base64 = mail.substr(data.size(), mail.size() - data.size() - end.size());
    std::istringstream lines(base64);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 77u);  // 76 and the carriage return
      ++count;
    }
    // 300 bytes are 100 groups of three, hence 400 characters: five lines of 76 and one of 20.
    EXPECT_EQ(6u, count);  // 400 characters
    CYMString decoded;
    ASSERT_TRUE(Base64Decode(base64, decoded));
    EXPECT_EQ(bytes, decoded);

    const std::string third = receiver.Conversation(2);
    // Position 0 means the conversation starts this way: MAIL FROM follows HELO directly, with no
    // AUTH LOGIN in between.
    EXPECT_EQ(0u, third.find(hello + "MAIL FROM: <ann@x.org>\r\nRCPT TO: <joe@example.com>\r\nDATA\r\n")) << third;
    // The mail was posted with an empty subject, which is sent as "Notify".
    EXPECT_NE(std::string::npos, third.find("Subject: Notify\r\n"));
    EXPECT_EQ(0, agent.Stop(nullptr));
  }
  CXmlQueueAdapter::Destory();

  // Read after the agent has been stopped, so the lines of all three deliveries are in.
  const std::vector<std::string> lines = traces.Lines();
  size_t failed = 0;
  for (const std::string& line : lines) {
    if (line.find("CSmtpAgent::OnThreadRun, mail not sent: Server connect error") != std::string::npos) ++failed;
    EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    // AUTH LOGIN sends the password in base64, so a trace of the raw dialogue would show this form
    // and not the plain one.
    EXPECT_EQ(std::string::npos, line.find(B64("secret"))) << line;
  }
  EXPECT_EQ(1u, failed);
}

// One sender object goes through all the cases, so each also shows that the failure before it left
// nothing behind that spoils the next delivery.
TEST(SmtpSender, RepliesMultiLineShortEndlessAndCutOff) {
  ZOLM_REQUIRE_TOOL(HavePython(), "python3");
  struct SCase {
    const char* name;
    const char* conversation;
    const char* error;  // empty: delivered
  } cases[] = {
      {"multi-line replies at every step",
       R"({"greeting": "220-a\r\n|220 b\r\n", "replies": {"HELO": "250-one\r\n|250-two\r\n|250 three\r\n",
           "AUTH": "334-x\r\n|334 y\r\n", "USER": "334-x\r\n334 y\r\n", "PASS": "235-x\r\n|235 y\r\n",
           "MAIL": "250-x\r\n|250 y\r\n", "RCPT": "250-x\r\n|250 y\r\n", "DATA": "354-x\r\n|354 y\r\n",
           "END": "250-x\r\n|250 y\r\n", "QUIT": "221-x\r\n|221 y\r\n"}})",
       ""},
      {"a two-character greeting", R"({"greeting": "22"})", "Server connect error"},
      {"a wrong code", R"({"replies": {"PASS": "535 no\r\n"}})", "Password error"},
      {"a close at RCPT", R"({"close_on": "RCPT"})", "General server error"},
      {"a close at DATA", R"({"close_on": "DATA"})", "Server not ready for data"},
      {"a close at the end", R"({"close_on": "END"})", "General server error"},
      {"a close at QUIT", R"({"close_on": "QUIT"})", "Server didn't terminate session"},
      {"an endless reply", nullptr, "General server error"},
      {"an overlong line", nullptr, "Server authentication error"},
  };
  // The backslashes are doubled because the text goes into JSON; the receiver's parser turns them
  // into a real carriage return and line feed.
  std::string endless = "250-x\\r\\n";
  for (int i = 0; i < 7; ++i) endless += endless;  // 128 lines
  const std::string endlessCase = R"({"replies": {"HELO": ")" + endless + R"(250 y\r\n"}})";
  // The code 334 is the right one, so only the length of the line can make this step fail.
  const std::string longCase = R"({"replies": {"AUTH": "334 )" + std::string(2000, 'x') + R"(\r\n"}})";
  // 7 and 8 are the places of the two null entries in the table, so a case inserted above them
  // shifts these numbers. They must be filled before the loop below, which appends each
  // conversation to a string. Both strings live to the end of the test, as the pointers require.
  cases[7].conversation = endlessCase.c_str();
  cases[8].conversation = longCase.c_str();
  std::string scenario = "[";
  for (const SCase& c : cases) scenario += std::string(scenario.size() > 1 ? "," : "") + c.conversation;
  scenario += "]";

  CTraces traces;
  CSmtpReceiver receiver;
  ASSERT_GT(receiver.Start(scenario), 0);
  CMailSettings settings;
  // Swaps the address for a host name and keeps the port, so this sender also has to resolve a
  // name.
  settings.server = "localhost:" + receiver.Server().substr(receiver.Server().find(':') + 1);
  CMailSender sender(settings);
  // Counts along with the receiver's accepts. It stays in step only if each case opens exactly one
  // connection, failed ones included.
  int n = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    CXmlMimeMsg mail;
    mail.setFrom("joe@e.org:pw");
    mail.setTo("a@x.org");
    mail.setSubject("s");
    mail.setContent("b");
    // The mail lives for one round only, so the sender must drop the previous one and get the new
    // one before it sends.
    sender.cleanMail();
    sender.setMail(&mail);
    std::string error;
    try {
      sender.sendMail();
    } catch (const CMailException& e) {
      error = e.what();
    }
    EXPECT_EQ(c.error, error);
    // Holds for delivered and failed mails alike; the receiver writes its file only once the
    // connection has ended.
    EXPECT_FALSE(sender.IsConnected());
    const std::string got = receiver.Conversation(n++);
    if (!*c.error) {
      EXPECT_NE(std::string::npos, got.find("\r\n.\r\nQUIT\r\n")) << got;
    }
  }
  for (const std::string& line : traces.Lines()) EXPECT_EQ(std::string::npos, line.find(B64("pw"))) << line;

  // Nobody listens: the delivery ends quietly.
  zolm_test::LoopbackPort closed;
  settings.server = "127.0.0.1:" + std::to_string(closed.Port());
  CMailSender nowhere(settings);
  CXmlMimeMsg mail;
  mail.setTo("a@x.org");
  nowhere.setMail(&mail);
  // Unlike a refusal in the dialogue, a failed connect does not surface as an exception.
  EXPECT_NO_THROW(nowhere.sendMail());
  EXPECT_FALSE(nowhere.IsConnected());

  EXPECT_EQ("Send QUIT cmd error", CMailErrorMsg::getInstance()->request(CMailSender::SEND_QUIT));
  // A number or reply code without a text gives an empty string.
  EXPECT_EQ("", CMailErrorMsg::getInstance()->request(11));
  EXPECT_EQ("", CMailErrorMsg::getInstance()->response("500"));
}

}  // namespace objects_smtp_test
