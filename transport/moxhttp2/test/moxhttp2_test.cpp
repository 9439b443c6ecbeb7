// The HTTP/2 layer of the script objects with its own server and client in
// one process (and a raw python3 peer for a reset): the order of a
// request's reports, the method known from the headers report on, no
// callback after release, one OnStreamDestroy per reset stream, an empty
// method refused, a second response refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "moxhttp2/YMHttp2Interface.h"
#include "openssl_peer.h"
#include "testsupport.h"

using namespace moxhttp2;
using moxbase::CYMThread;
using moxbase::CYMThreadManager;
using zolm_test::PumpUntil;

namespace {

const size_t kBodySize = 40000;

bool Ended(const std::vector<std::string>& calls) {
  return std::find(calls.begin(), calls.end(), "end") != calls.end();
}

CYMThread* Current() { return CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT); }

// A block over the bytes of `text`, which must outlive it.
CYMMessageBlock Block(const std::string& text) {
  return CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
}

// What one stream's sink heard, in order: "headers", "data:<bytes>", "end",
// "closed"; with the method as the sink saw it at each report.
struct SStreamLog {
  std::vector<std::string> calls;
  std::vector<std::string> methods;
  CYMAutoPtr<IYMHttp2Stream> stream;
  bool onThread = true;
};

class CStreamSink : public IYMHttp2StreamSink {
 public:
  CStreamSink(SStreamLog* log, CYMThread* thread) : m_log(log), m_thread(thread) {}
  void OnHeaders(Http2Headers&) override { Note("headers"); }
  void OnDataEndStream() override { Note("end"); }
  void OnStreamDataChunkRecv(CYMMessageBlock& data, IYMHttp2Stream*) override {
    if (!m_log->calls.empty() && m_log->calls.back().rfind("data:", 0) == 0) {
      m_log->calls.back() += data.FlattenChained();  // chunks join into one entry
      return;
    }
    Note("data:" + data.FlattenChained());
  }
  void OnStreamDisconnect(long reason, IYMHttp2Stream*) override { Note(reason ? "closed:" + std::to_string(reason) : "closed"); }

 private:
  void Note(const std::string& call) {
    m_log->calls.push_back(call);
    CYMString method;
    m_log->methods.push_back(m_log->stream && m_log->stream->GetRequestMethod(method) == 0 ? method : "?");
    m_log->onThread = m_log->onThread && Current() == m_thread;
  }
  SStreamLog* m_log;
  CYMThread* m_thread;
};

// A server that opens every session; each stream is opened with a sink of
// its own, logged under its "x-name" header; the stream named
// `releasePath` is released right after OpenWithSink. A stream whose
// request ended is answered with 200 and "answer <name>".
class CServer : public IYMHttp2AcceptorSink, public IYMHttp2SessionSink {
 public:
  void OnSessionCreation(CYMAutoPtr<IYMHttp2Session>& session) override {
    ++sessionsMade;
    onThread = onThread && Current() == thread;
    sessions.push_back(session);
    session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IYMHttp2Stream>& stream) override {
    onThread = onThread && Current() == thread;
    CYMString method;
    methodAtCreate.push_back(stream->GetRequestMethod(method));
    Http2Headers request;
    stream->GetAllRequestHeaders(request);
    const std::string path = request.GetHeader("x-name");
    auto log = std::make_shared<SStreamLog>();
    log->stream = stream;
    logs[path] = log;
    sinks.emplace_back(new CStreamSink(log.get(), thread));
    stream->OpenWithSink(sinks.back().get());
    methodAfterOpen.push_back(stream->GetRequestMethod(method));
    if (path == releasePath) log->stream.Reset();  // the only reference goes
  }
  void OnSessionDisconnect(IYMHttp2Session*) override { ++sessionEnds; }
  void OnStreamDestroy(IYMHttp2Stream* stream) override {
    ++destroyed;
    destroyedIds.push_back(stream->GetStreamId());
  }
  // Answers every stream whose request has ended and that is not answered.
  void AnswerEnded() {
    for (auto& entry : logs) {
      SStreamLog& log = *entry.second;
      if (!log.stream || answered.count(entry.first) || !Ended(log.calls)) continue;
      answered[entry.first] = true;
      Http2Headers headers;
      headers.AddHeader("x-served", "yes");
      const std::string text = "answer " + entry.first, repeated = "again";
      CYMMessageBlock body = Block(text);
      secondResponse = -1;
      firstResponse = log.stream->SendResponse(200, body, headers, true);
      CYMMessageBlock again = Block(repeated);
      secondResponse = log.stream->SendResponse(200, again, headers, true);
    }
  }

  CYMThread* thread = nullptr;
  bool onThread = true;
  int sessionsMade = 0, sessionEnds = 0, destroyed = 0;
  int firstResponse = -1, secondResponse = -1;
  std::vector<uint32_t> destroyedIds;
  std::vector<int> methodAtCreate, methodAfterOpen;
  std::string releasePath;
  std::vector<CYMAutoPtr<IYMHttp2Session>> sessions;
  std::map<std::string, std::shared_ptr<SStreamLog>> logs;
  std::map<std::string, bool> answered;
  std::vector<std::unique_ptr<CStreamSink>> sinks;
  // What each stream heard, for failure messages.
  std::string Dump() const {
    std::string text;
    for (const auto& entry : logs) {
      text += entry.first + ":";
      for (const std::string& call : entry.second->calls) text += " " + call.substr(0, 20);
      text += "\n";
    }
    return text;
  }
};

// A client that keeps its session and records each response.
class CClient : public IYMHttp2ClientSink, public IYMHttp2SessionSink {
 public:
  void OnSesstionConnected(long result, CYMAutoPtr<IYMHttp2Session>& s) override {
    results.push_back(result);
    onThread = onThread && Current() == thread;
    session = s;
    if (session) session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IYMHttp2Stream>& stream) override {
    auto log = std::make_shared<SStreamLog>();
    log->stream = stream;
    logs.push_back(log);
    sinks.emplace_back(new CStreamSink(log.get(), thread));
    stream->OpenWithSink(sinks.back().get());
  }
  void OnSessionDisconnect(IYMHttp2Session*) override { ++ends; }
  void OnStreamDestroy(IYMHttp2Stream*) override {}

  CYMThread* thread = nullptr;
  bool onThread = true;
  int ends = 0;
  std::vector<long> results;
  CYMAutoPtr<IYMHttp2Session> session;
  std::vector<std::shared_ptr<SStreamLog>> logs;
  std::vector<std::unique_ptr<CStreamSink>> sinks;
};

class MoxHttp2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    CYMThreadManager::Instance()->Init();
    m_certs = zolm_test::MakeCerts(m_dir.path());
    setenv("SSL_CERT_FILE", m_certs.ca.c_str(), 1);
    m_server.thread = m_client.thread = Current();
  }
  void TearDown() override {
    m_client.session.Reset();
    m_connector.Reset();
    m_server.logs.clear();
    m_server.sessions.clear();
    m_acceptor.Reset();
    PumpUntil([] { return false; }, 50);  // the released objects let go on the stack's side
  }
  void Listen() {
    ASSERT_EQ(0, IMoxHttp2::Instance()->CreateHttp2Acceptor(m_acceptor, m_certs.server, m_certs.serverKey));
    ASSERT_EQ(0, m_acceptor->StartListen(&m_server, CYMInetAddr("127.0.0.1", m_port.Port())));
  }
  void Connect() {
    ASSERT_EQ(0, IMoxHttp2::Instance()->CreateHttp2Connector(m_connector));
    ASSERT_EQ(0, m_connector->AsyncOpen(Url(), &m_client, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return !m_client.results.empty(); }, 20000));
    ASSERT_EQ(0, m_client.results[0]);
    ASSERT_TRUE(m_client.session);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port.Port()) + "/"; }
  int Request(const std::string& method, const std::string& path, const std::string& body) {
    Http2Headers headers;
    headers.AddHeader("x-name", path);
    CYMMessageBlock block = Block(body);
    return m_client.session->OpenRequestStream(method, block, headers);
  }

  zolm_test::TempDir m_dir;
  zolm_test::Certs m_certs;
  zolm_test::LoopbackPort m_port;
  CServer m_server;
  CClient m_client;
  CYMAutoPtr<IYMHttp2Acceptor> m_acceptor;
  CYMAutoPtr<IYMHttp2Client> m_connector;
};

}  // namespace

// A POST with a body: the server stream's method is unknown at its report
// and right after OpenWithSink, known from the headers report on, which
// comes before the data and the end; the response reaches the client with
// its status, header and body; a second response and an empty method are
// refused; every callback on the creating thread.
TEST_F(MoxHttp2Test, RequestReportsComeInOrderAndTheMethodFromTheHeadersReportOn) {
  Listen();
  Connect();
  ASSERT_EQ(0, Request("POST", "/post", std::string(kBodySize, 'b')));
  ASSERT_NE(0, Request("", "/empty", "x"));
  ASSERT_TRUE(PumpUntil([&] {
    m_server.AnswerEnded();
    return !m_client.logs.empty() && Ended(m_client.logs[0]->calls);
  }, 20000)) << m_server.Dump();
  ASSERT_EQ(1u, m_server.logs.size());
  SStreamLog& served = *m_server.logs.at("/post");
  ASSERT_GE(served.calls.size(), 3u);
  EXPECT_EQ("headers", served.calls[0]);
  EXPECT_EQ("data:" + std::string(kBodySize, 'b'), served.calls[1]);
  EXPECT_EQ("end", served.calls[2]);
  EXPECT_EQ((std::vector<std::string>{"POST", "POST", "POST"}),
            std::vector<std::string>(served.methods.begin(), served.methods.begin() + 3));
  ASSERT_EQ(1u, m_server.methodAtCreate.size());
  EXPECT_NE(0, m_server.methodAtCreate[0]);
  EXPECT_NE(0, m_server.methodAfterOpen[0]);
  EXPECT_EQ(0, m_server.firstResponse);
  EXPECT_EQ(moxbase::CYM_ERROR_FAILURE, m_server.secondResponse);

  SStreamLog& answer = *m_client.logs[0];
  EXPECT_EQ("headers", answer.calls.front());
  EXPECT_EQ((std::vector<std::string>{"headers", "data:answer /post", "end", "closed"}), answer.calls);
  long status = 0;
  answer.stream->GetResponseStatus(status);
  EXPECT_EQ(200, status);
  Http2Headers headers;
  answer.stream->GetAllResponseHeaders(headers);
  EXPECT_EQ("yes", headers.GetHeader("x-served"));
  // A response on a client stream is not this side's to send.
  const std::string text = "x";
  CYMMessageBlock body = Block(text);
  EXPECT_EQ(moxbase::CYM_ERROR_NOT_SUPPORTED, answer.stream->SendResponse(200, body, headers, true));
  EXPECT_TRUE(m_server.onThread && m_client.onThread && served.onThread && answer.onThread);
  EXPECT_EQ(1u, m_client.logs.size());  // the refused request made no stream
}

// A stream released right after OpenWithSink hears nothing (a later
// request on the same session, answered, shows that its reports have come
// and gone); an acceptor released stops reporting sessions (a new client
// is refused and the sink hears of no session); a session closed by its
// side hears nothing of its end.
TEST_F(MoxHttp2Test, NoCallbackAfterRelease) {
  Listen();
  Connect();
  m_server.releasePath = "/dropped";
  ASSERT_EQ(0, Request("POST", "/dropped", "lost"));
  ASSERT_TRUE(PumpUntil([&] { return m_server.logs.count("/dropped") > 0; }, 20000));
  ASSERT_EQ(0, Request("GET", "/marker", ""));
  ASSERT_TRUE(PumpUntil([&] {
    m_server.AnswerEnded();
    return !m_client.logs.empty() && Ended(m_client.logs.back()->calls);
  }, 20000));
  EXPECT_TRUE(m_server.logs.at("/dropped")->calls.empty());
  EXPECT_EQ(0, m_server.destroyed);

  m_acceptor.Reset();
  CClient late;
  late.thread = Current();
  CYMAutoPtr<IYMHttp2Client> connector;
  ASSERT_EQ(0, IMoxHttp2::Instance()->CreateHttp2Connector(connector));
  ASSERT_EQ(0, connector->AsyncOpen(Url(), &late, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return !late.results.empty(); }, 20000));
  EXPECT_NE(0, late.results[0]);
  EXPECT_EQ(1, m_server.sessionsMade);

  // The server closes its session: the client hears the end, the server
  // does not.
  ASSERT_EQ(1u, m_server.sessions.size());
  m_server.sessions[0]->SessionDisconnect(0);
  m_server.sessions.clear();
  m_server.logs.clear();
  ASSERT_TRUE(PumpUntil([&] { return m_client.ends > 0; }, 20000));
  EXPECT_EQ(0, m_server.sessionEnds);
}

// A raw client resets a stream whose request has not ended: one
// OnStreamDestroy with its id; a complete request after it is reported as
// usual and its stream is not destroyed.
TEST_F(MoxHttp2Test, StreamDestroyOncePerResetStream) {
  ZOLM_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "python3");
  Listen();
  const std::string script = m_dir.path() + "/reset.py";
  zolm_test::WriteFile(script,
                       "import socket, ssl, struct, sys\n"
                       "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                       "ctx.set_alpn_protocols(['h2'])\n"
                       "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30),"
                       " server_hostname='127.0.0.1')\n"
                       "def frame(kind, flags, sid, payload):\n"
                       "    return struct.pack('>I', len(payload))[1:] + bytes([kind, flags]) +"
                       " struct.pack('>I', sid) + payload\n"
                       "def lit(n, v):\n"
                       "    return bytes([0, len(n)]) + n + bytes([len(v)]) + v\n"
                       "def req(name):\n"
                       "    return (lit(b':method', b'POST') + lit(b':scheme', b'https') +"
                       " lit(b':authority', b'127.0.0.1') + lit(b':path', b'/') + lit(b'x-name', name))\n"
                       "s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n' + frame(4, 0, 0, b''))\n"
                       "s.sendall(frame(1, 4, 1, req(b'/reset')) + frame(0, 0, 1, b'part'))\n"
                       "s.sendall(frame(3, 0, 1, struct.pack('>I', 8)))\n"
                       "s.sendall(frame(1, 5, 3, req(b'/whole')))\n"
                       "data = b''\n"
                       "while b'answer /whole' not in data:\n"
                       "    chunk = s.recv(65536)\n"
                       "    if not chunk:\n"
                       "        break\n"
                       "    data += chunk\n"
                       "print('answered' if b'answer /whole' in data else 'no answer', flush=True)\n");
  FILE* peer = popen(("exec /usr/bin/python3 '" + script + "' " + std::to_string(m_port.Port()) + " '" +
                      m_certs.ca + "' 2>&1")
                         .c_str(),
                     "r");
  ASSERT_NE(nullptr, peer);
  ASSERT_TRUE(PumpUntil([&] {
    m_server.AnswerEnded();
    return m_server.answered.count("/whole") > 0;
  }, 20000));
  // The answer goes out on the stack's thread; the peer ends once it is in.
  char line[256] = {0};
  std::string said;
  if (fgets(line, sizeof(line), peer)) said = line;
  pclose(peer);
  EXPECT_EQ("answered\n", said);
  EXPECT_EQ(1, m_server.destroyed);
  EXPECT_EQ(std::vector<uint32_t>{1}, m_server.destroyedIds);
  ASSERT_EQ(2u, m_server.logs.size());
  EXPECT_TRUE(Ended(m_server.logs.at("/whole")->calls));
}
