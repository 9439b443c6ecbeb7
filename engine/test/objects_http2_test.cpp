// The HTTP/2 objects over fake library sessions and streams in a started
// engine: the events of a request whose method the library knows at once,
// the parameters a header may and may not replace, a refused response, the
// disconnected events when the object goes, and a stream held after its
// session is gone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "objects/Http2Objects.h"
#include "runtime_test_support.h"

namespace objects_http2_test {

using namespace markvm;
using moxhttp2::Http2Headers;
using runtime_test::AsEngine;
using runtime_test::CEventRecord;
using runtime_test::EventLog;

namespace {

class CFakeStream : public moxhttp2::IYMHttp2Stream, public moxbase::CYMReferenceControlMutilThread {
 public:
  int OpenWithSink(moxhttp2::IYMHttp2StreamSink* s) override {
    sink = s;
    return CYM_OK;
  }
  uint32_t GetStreamId() override { return id; }
  int GetRequestMethod(CYMString& out) override {
    out = method;
    return method.empty() ? CYM_ERROR_FAILURE : CYM_OK;
  }
  int GetRequestPath(CYMString& out) override {
    out = "/fake";
    return CYM_OK;
  }
  int GetResponseStatus(long& out) override {
    out = 204;
    return CYM_OK;
  }
  int GetAllRequestHeaders(Http2Headers& out) override {
    request.CopyDataTo(out);
    return CYM_OK;
  }
  int GetAllResponseHeaders(Http2Headers& out) override {
    response.CopyDataTo(out);
    return CYM_OK;
  }
  int SetOrAddRequestHeader(const CYMString& n, const CYMString& v) override {
    request.AddHeader(n, v);
    return CYM_OK;
  }
  int SetOrAddResponseHeader(const CYMString& n, const CYMString& v) override {
    response.AddHeader(n, v);
    return CYM_OK;
  }
  int SendResponse(unsigned int status, CYMMessageBlock& body, Http2Headers& headers, bool end) override {
    sent.push_back(std::to_string(status) + " " + body.FlattenChained() + (end ? " end" : "") +
                   (headers.GetSize() ? " own headers" : ""));
    return sendResult;
  }

  uint32_t id = 3;
  CYMString method;
  Http2Headers request, response;
  moxhttp2::IYMHttp2StreamSink* sink = nullptr;
  std::vector<std::string> sent;
  int sendResult = CYM_OK;
};

class CFakeSession : public moxhttp2::IYMHttp2Session, public moxbase::CYMReferenceControlMutilThread {
 public:
  int OpenWithSink(moxhttp2::IYMHttp2SessionSink* s) override {
    sink = s;
    return CYM_OK;
  }
  int OpenRequestStream(const CYMString& method, CYMMessageBlock& body, Http2Headers&) override {
    requests.push_back(method + " " + body.FlattenChained());
    return CYM_OK;
  }
  int SendRequest(const CYMString& method, CYMMessageBlock& body, Http2Headers& headers) override {
    return OpenRequestStream(method, body, headers);
  }
  int SessionDisconnect(long) override {
    ++disconnects;
    return CYM_OK;
  }
  moxhttp2::IYMHttp2SessionSink* sink = nullptr;
  std::vector<std::string> requests;
  int disconnects = 0;
};

// A block over the bytes of `text`, which must outlive it.
CYMMessageBlock Wrap(const std::string& text) {
  return CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
}

class Http2ObjectsTest : public runtime_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    m_capture.reset(new zolm_test::StdoutCapture(m_dir.path() + "/stdout.txt"));
    m_engine = StartedEngine();
    OnEngine(m_engine, [&] {
      m_object = MakeServiceObject<CHttp2ServerObj>(AsEngine(m_engine), "h2.c", "h2.d", "h2.r", 0, 0);
    });
  }
  void TearDown() override {
    OnEngine(m_engine, [&] {
      m_object = nullptr;
      m_streams.clear();
      m_sessions.clear();
    });
    m_engine->StoptEngine();
    m_engine = nullptr;
    m_capture.reset();
    RuntimeTest::TearDown();
  }
  // A new accepted connection; its transport id (0 when it was not kept).
  uint32_t Accept() {
    uint32_t id = 0;
    OnEngine(m_engine, [&] {
      CYMAutoPtr<moxhttp2::IYMHttp2Session> session(new CFakeSession);
      m_sessions.push_back(static_cast<CFakeSession*>(session.Get()));
      const size_t before = m_object->GetTransportCount();
      m_object->OnSessionCreation(session);
      if (m_object->GetTransportCount() > before) id = static_cast<uint32_t>(m_object->GetTransportCount());
    });
    return id;
  }
  // A new stream on the last session.
  CFakeStream* Stream(const CYMString& method, uint32_t streamId) {
    CFakeStream* made = nullptr;
    OnEngine(m_engine, [&] {
      CYMAutoPtr<moxhttp2::IYMHttp2Stream> stream(made = new CFakeStream);
      made->id = streamId;
      made->method = method;
      made->request.AddHeader(":method", method);
      made->request.AddHeader("transportid", "77");
      made->request.AddHeader("streamid", "99");
      made->request.AddHeader("objectid", "5");
      made->request.AddHeader("method", "X");
      made->request.AddHeader("x-a", "1");
      made->request.AddHeader("x-a", "2");
      m_streams.push_back(stream);
      m_sessions.back()->sink->OnStreamCreate(stream);
    });
    return made;
  }
  std::vector<CEventRecord> Events(const char* name) { return EventLog().Of(AsEngine(m_engine), name); }
  void Drain() { DrainEvents(m_engine, m_object.Get()); }

  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
  CYMAutoPtr<IMarkVm> m_engine;
  CYMAutoPtr<CHttp2ServerObj> m_object;
  std::vector<CYMAutoPtr<CFakeSession>> m_sessions;
  std::vector<CYMAutoPtr<moxhttp2::IYMHttp2Stream>> m_streams;
};

}  // namespace

// A library that knows the method when it reports the stream: one event at
// once with empty "eventdata", one at the end with the body. Headers named
// "transportid", "streamid" and "objectid" leave those alone, "method"
// replaces the method, a repeated header keeps its last value. A second
// report of the same stream id makes nothing; "send" on a session answers
// 10004; a response the library refuses fails.
TEST_F(Http2ObjectsTest, AKnownMethodGivesTwoEventsAndHeadersKeepTheIds) {
  const uint32_t id = Accept();
  ASSERT_EQ(1u, id);
  CFakeStream* stream = Stream("POST", 3);
  OnEngine(m_engine, [&] {
    const std::string first = "ab", second = "cd";
    CYMMessageBlock a = Wrap(first), b = Wrap(second);
    stream->sink->OnStreamDataChunkRecv(a, stream);
    stream->sink->OnStreamDataChunkRecv(b, stream);
    stream->sink->OnDataEndStream();
  });
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(m_engine), "h2.r", 2));
  Stream("GET", 3);  // the same id again
  Drain();
  const std::vector<CEventRecord> data = Events("h2.r");
  ASSERT_EQ(2u, data.size());
  EXPECT_EQ("", data[0].params.GetParam("eventdata"));
  EXPECT_EQ("abcd", data[1].params.GetParam("eventdata"));
  for (const CEventRecord& event : data) {
    EXPECT_EQ("1", event.params.GetParam("transportid"));
    EXPECT_EQ("3", event.params.GetParam("streamid"));
    EXPECT_EQ("0", event.params.GetParam("objectid"));
    EXPECT_EQ("X", event.params.GetParam("method"));
    EXPECT_EQ("/fake", event.params.GetParam("requestpath"));
    EXPECT_EQ("2", event.params.GetParam("x-a"));
  }
  EXPECT_EQ(1u, Events("h2.c").size());

  OnEngine(m_engine, [&] {
    const std::string text = "raw", done = "done";
    CYMMessageBlock raw = Wrap(text);
    EXPECT_EQ(CYM_ERROR_NOT_SUPPORTED, m_object->SendData(id, &raw));
    EXPECT_EQ(CYM_OK, m_object->AddResponseHead(id, 3, "x-b", "b"));
    CYMMessageBlock body = Wrap(done);
    EXPECT_EQ(CYM_OK, m_object->Http2Response(id, 3, 200, body));
    stream->sendResult = CYM_ERROR_FAILURE;
    EXPECT_EQ(CYM_ERROR_FAILURE, m_object->Http2Response(id, 3, 200, body));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_object->Http2Response(id, 4, 200, body));
  });
  EXPECT_EQ((std::vector<std::string>{"200 done end", "200 done end"}), stream->sent);
  EXPECT_EQ("b", stream->response.GetHeader("x-b"));
  EXPECT_NE(std::string::npos,
            m_capture->Text().find("[ERR] CHttp2Session::GetStream can not find stream streamid=4\n"));
}

// Releasing the object with two opened sessions: two disconnected events,
// one per transport id, and each library session told once.
TEST_F(Http2ObjectsTest, ReleasingTheObjectPostsOneDisconnectedEventPerSession) {
  const uint32_t first = Accept(), second = Accept();
  ASSERT_EQ(1u, first);
  ASSERT_EQ(2u, second);
  OnEngine(m_engine, [&] { m_object = nullptr; });
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(m_engine), "h2.d", 2));
  std::set<std::string> ids;
  for (const CEventRecord& event : Events("h2.d")) ids.insert(event.params.GetParam("transportid").c_str());
  EXPECT_EQ((std::set<std::string>{"1", "2"}), ids);
  for (auto& session : m_sessions) EXPECT_EQ(1, session->disconnects);
  for (auto& session : m_sessions) EXPECT_EQ(nullptr, session->sink);
}

// A stream held by a variable outlives its session: the disconnect posts
// one disconnected event and frees the id; the held stream lets go of its
// library stream, reports nothing and refuses a response.
TEST_F(Http2ObjectsTest, AStreamHeldAfterItsSessionIsGoneReachesNothing) {
  const uint32_t id = Accept();
  CFakeStream* stream = Stream("", 5);  // the method is not known yet: no event
  CYMAutoPtr<CHttp2Stream> held;
  OnEngine(m_engine, [&] {
    CHttp2Stream* found = nullptr;
    ASSERT_EQ(CYM_OK, m_object->GetHttp2Stream(AsEngine(m_engine), id, 5, &found));
    held = found;
    EXPECT_EQ(CYM_ERROR_FAILURE, m_object->GetHttp2Stream(AsEngine(m_engine), 42, 5, &found));
    EXPECT_EQ(CYM_OK, m_object->Disconnect(id));
    EXPECT_EQ(nullptr, m_object->FindTransport(id));
    EXPECT_EQ(nullptr, stream->sink);
    held->OnDataEndStream();
    const std::string late = "late";
    CYMMessageBlock body = Wrap(late);
    auxkit::Http2Headers none;
    EXPECT_EQ(CYM_ERROR_FAILURE, held->Http2Response(200, body, none));
    EXPECT_EQ(CYM_ERROR_FAILURE, m_object->DestroyStream(id, 5));
    held = nullptr;
  });
  ASSERT_TRUE(EventLog().WaitFor(AsEngine(m_engine), "h2.d"));
  Drain();
  EXPECT_EQ(1u, Events("h2.d").size());
  EXPECT_EQ("1", Events("h2.d")[0].params.GetParam("transportid"));
  EXPECT_TRUE(Events("h2.r").empty());
  EXPECT_TRUE(stream->sent.empty());
  EXPECT_EQ(1u, m_sessions[0]->disconnects);
  const std::string out = m_capture->Text();
  EXPECT_NE(std::string::npos, out.find("[ERR] CHttp2ServerObj::GetHttp2Stream can not find transport id=42, streamid=5\n"));
  EXPECT_NE(std::string::npos, out.find("CHttp2Stream::~CHttp2Stream,m_streamid=5\n"));
}

}  // namespace objects_http2_test
