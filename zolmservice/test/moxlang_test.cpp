// The script-language bridge in this process: a bridge with and without an
// engine, process channels that record what they would send, pages and
// include paths checked against the installation root, the handler table
// and what becomes of a channel's sessions and posts when it goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "markvm/IMarkVmManager.h"
#include "moxbase/moxbase.h"
#include "moxlang_bytes.h"
#include "testsupport.h"
#include "zolmservice/management/MoxLang.h"

namespace {

using namespace zolm;
using namespace zolm::zolmservice;

using namespace moxlang_bytes;
std::string Create(const std::string& page) { return Text(page) + U32(0); }
// A 155 whose handler in the echo page answers with a remote call of `reply`.
std::string Ping(uint64_t session, const std::string& reply, const std::string& n) {
  return U64(session) + U64(0) + Text("ping") + U32(2) + Entry("reply", reply) + Entry("n", n) + Text("xyz");
}

// A channel without an endpoint: keeps what it sends.
class CRecordingChannel : public CMoxLangClient {
 public:
  explicit CRecordingChannel(CMoxLang* bridge) : CMoxLangClient(bridge, nullptr) {}
  int SendBody(uint16_t type, const char* body, size_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.emplace_back(type, std::string(body, length));
    return CYM_OK;
  }
  int Feed(uint16_t type, const std::string& body) { return OnZOLMMessage(type, 0, body.data(), body.size()); }
  std::vector<std::pair<uint16_t, std::string>> Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  size_t Count(uint16_t type) {
    size_t n = 0;
    for (const auto& s : Sent()) n += s.first == type;
    return n;
  }
  // The session id of the last 159.
  uint64_t LastId() {
    for (const auto& s : Sent()) {
      if (s.first == 159) m_last = CYMGetBE64(s.second.data());
    }
    return m_last;
  }
  // Waits for the `k`-th 156 (from 1) and reads it.
  bool Event(size_t k, zolm::CZOLMMoxLangCodec::Event& out) {
    std::string body;
    auto found = [&] {
      size_t n = 0;
      for (const auto& s : Sent()) {
        if (s.first == 156 && ++n == k) body = s.second;
      }
      return !body.empty();
    };
    return zolm_test::PumpUntil(found, 20000) &&
           zolm::CZOLMMoxLangCodec::ReadEvent(m_keep.emplace_back(body).data(), body.size(), out);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<uint16_t, std::string>> m_sent;
  std::vector<std::string> m_keep;
  uint64_t m_last = 0;
};

class CTraceLines {
 public:
  CTraceLines() {
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
    });
  }
  ~CTraceLines() { IYMTraceManager::Instance()->SetCapture(nullptr); }
  size_t With(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const std::string& l : m_lines) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class MoxLangBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    m_rootPath = m_root.path();
    zolm_test::WriteFile(m_rootPath + "/moxlang/echo.mlang", kEchoPage);
  }
  void TearDown() override {
    m_b.reset();
    m_a.reset();
    m_bridge.OnZOLTUnInit();
  }
  void StartEngine() {
    zolm_test::WriteFile(m_rootPath + "/moxlang/main.mlang",
                         "<moxlang scope=\"application\"><function name=\"main\"/></moxlang>\n");
    CYMAutoPtr<markvm::IMarkVm> engine;
    ASSERT_EQ(CYM_OK, markvm::IMarkVmManager::Instance()->CreateMarkVm(engine));
    ASSERT_EQ(CYM_OK, engine->StartEngine(m_rootPath + "/moxlang/main.mlang", &m_bridge, nullptr));
    m_bridge.InitMoxlang(engine);
  }
  uint64_t CreateEcho(CRecordingChannel& channel) {
    const size_t before = channel.Count(159);
    channel.Feed(157, Create("echo.mlang"));
    return channel.Count(159) > before ? channel.LastId() : 0;
  }

  zolm_test::TempRoot m_root;
  std::string m_rootPath;
  CMoxLang m_bridge{nullptr};
  std::unique_ptr<CRecordingChannel> m_a{new CRecordingChannel(&m_bridge)};
  std::unique_ptr<CRecordingChannel> m_b{new CRecordingChannel(&m_bridge)};
};

TEST_F(MoxLangBridgeTest, WithoutAnEngineOnlyRegistrationsAndAllOnesAnswers) {
  EXPECT_EQ(CYM_OK, m_a->Feed(154, "fn.pong"));
  EXPECT_NE(CYM_OK, m_a->Feed(157, Create("echo.mlang")));
  EXPECT_NE(CYM_OK, m_a->Feed(155, Ping(1, "fn.pong", "1")));
  EXPECT_NE(CYM_OK, m_a->Feed(158, U64(1)));
  EXPECT_NE(CYM_OK, m_a->Feed(160, "moxlang"));
  const auto sent = m_a->Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(159, sent[0].first);
  EXPECT_EQ(U64(~0ull) + Text("echo.mlang"), sent[0].second);

  // The service's own types and others are refused with a line.
  zolm_test::StdoutCapture out(m_rootPath + "/stdout.txt");
  for (uint16_t type : {156, 159, 161, 153}) EXPECT_NE(CYM_OK, m_a->Feed(type, ""));
  const std::string text = out.Text();
  for (const char* line : {"moxlang zolm error type=156\n", "moxlang zolm error type=159\n",
                           "moxlang zolm error type=161\n", "moxlang zolm error type=153\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  }
}

// Pages and include paths come from the engine's page folders only
// (moxlang/, xmlpylib/, include paths): never from conf/ or system/, and
// no ".." or link leads out of them.
TEST_F(MoxLangBridgeTest, PagesAndIncludePathsMustResolveIntoThePageFolders) {
  StartEngine();
  zolm_test::TempDir outside;
  zolm_test::WriteFile(outside.path() + "/evil.mlang", kEchoPage);
  ASSERT_EQ(0, symlink((outside.path() + "/evil.mlang").c_str(), (m_rootPath + "/moxlang/link.mlang").c_str()));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (m_rootPath + "/outlink").c_str()));
  zolm_test::WriteFile(m_rootPath + "/conf/other.mlang", kEchoPage);
  zolm_test::WriteFile(m_rootPath + "/system/sys.mlang", kEchoPage);
  zolm_test::WriteFile(m_rootPath + "/top.mlang", kEchoPage);
  zolm_test::WriteFile(m_rootPath + "/xmlpylib/lib.mlang", kEchoPage);
  zolm_test::WriteFile(m_rootPath + "/moxlang/sub/in.mlang", kEchoPage);
  ASSERT_EQ(0, symlink((m_rootPath + "/conf/other.mlang").c_str(), (m_rootPath + "/moxlang/conf.mlang").c_str()));
  ASSERT_EQ(0, symlink((m_rootPath + "/conf").c_str(), (m_rootPath + "/moxlang/conflink").c_str()));
  const struct {
    std::string page;
    bool accepted;
  } pages[] = {
      {"echo.mlang", true},
      {m_rootPath + "/moxlang/echo.mlang", true},
      {"sub/in.mlang", true},
      {"sub/../echo.mlang", true},
      {"../xmlpylib/lib.mlang", true},
      {"../conf/other.mlang", false},  // below the root, but in conf/
      {"../conf/users.json", false},
      {"sub/../../conf/other.mlang", false},
      {"../system/sys.mlang", false},
      {"../top.mlang", false},         // below the root, in no page folder
      {"conf.mlang", false},           // a link into conf/
      {"conflink/other.mlang", false},
      {"missing.mlang", false},
      {outside.path() + "/evil.mlang", false},  // outside the root
      {"../../../../../../../../etc/hostname", false},
      {"link.mlang", false},                    // a link that leaves the root
      {"../moxlang", false},                    // a folder
      {"", false},
      {std::string("echo.mlang\0x", 12), false},
  };
  zolm_test::WriteFile(m_rootPath + "/conf/users.json", "{\"users\": []}\n");
  CTraceLines traces;
  for (const auto& c : pages) {
    SCOPED_TRACE(c.page);
    const size_t before = m_a->Count(159);
    m_a->Feed(157, Create(c.page));
    ASSERT_EQ(before + 1, m_a->Count(159));
    EXPECT_EQ(Text(c.page), m_a->Sent().back().second.substr(8)) << "159 names the page as sent";
    EXPECT_EQ(c.accepted, m_a->LastId() != ~0ull);
  }
  EXPECT_EQ(14u, traces.With("the page is no file of the page folders"));
  EXPECT_EQ(0u, traces.With("create app failure")) << "refused pages never reach the engine";

  const struct {
    std::string path;
    bool accepted;
  } includes[] = {
      {"moxlang", true}, {"moxlang/sub", true}, {"xmlpylib/", true}, {m_rootPath + "/conf/", false},
      {"conf", false}, {"system", false}, {"moxlang/conflink", false}, {"moxlang/../conf", false},
      {"", false}, {"/tmp", false}, {"outlink", false}, {"conf/other.mlang", false}, {"..", false}, {".", false},
  };
  for (const auto& c : includes) {
    EXPECT_EQ(c.accepted, m_a->Feed(160, c.path) == CYM_OK) << c.path;
  }
  EXPECT_EQ(11u, traces.With("the include path is no folder of the page folders"));

  // A refused page or path a process sent is traced escaped: a line feed
  // in it would start a forged trace line, a terminal control change the
  // reader's screen.
  m_a->Feed(157, Create("no\n[forged]\x1b[2J.mlang"));
  m_a->Feed(160, "no\r\n[forged]");
  EXPECT_EQ(1u, traces.With("page=no\\x0A[forged]\\x1B[2J.mlang"));
  EXPECT_EQ(1u, traces.With("path=no\\x0D\\x0A[forged]"));
  EXPECT_EQ(1u, traces.With("page=echo.mlang\\x00x"));
  for (const char* raw : {"\n", "\r", "\x1b"}) EXPECT_EQ(0u, traces.With(raw)) << "a raw control byte";
}

TEST_F(MoxLangBridgeTest, EventsRoundTripToTheRegisteredChannelOnly) {
  StartEngine();
  ASSERT_EQ(CYM_OK, m_a->Feed(154, "fn.pong"));
  // A name already in the table is refused, also for its own channel.
  EXPECT_NE(CYM_OK, m_b->Feed(154, "fn.pong"));
  EXPECT_NE(CYM_OK, m_a->Feed(154, "fn.pong"));
  ASSERT_EQ(CYM_OK, m_b->Feed(154, "fn.two"));
  EXPECT_EQ(2u, m_bridge.GetHandlerCount());

  const uint64_t id = CreateEcho(*m_a);
  ASSERT_NE(0u, id);
  ASSERT_NE(~0ull, id);
  EXPECT_EQ(std::vector<uint64_t>{id}, m_a->GetSessions());
  // The remote call comes from the engine's thread and is sent on this one.
  ASSERT_EQ(CYM_OK, m_a->Feed(155, Ping(id, "fn.pong", "7")));
  zolm::CZOLMMoxLangCodec::Event event;
  ASSERT_TRUE(m_a->Event(1, event));
  EXPECT_EQ(id, event.session);
  EXPECT_EQ(0u, event.object);
  EXPECT_EQ("fn.pong", event.name);
  EXPECT_EQ(2u, event.params.GetCount());
  EXPECT_EQ("7", event.params.GetParam("n"));
  EXPECT_EQ("data:7", std::string(event.data, event.dataLength));

  // The other channel's name goes to the other channel.
  ASSERT_EQ(CYM_OK, m_a->Feed(155, Ping(id, "fn.two", "8")));
  ASSERT_TRUE(m_b->Event(1, event));
  EXPECT_EQ("fn.two", event.name);
  EXPECT_EQ(1u, m_a->Count(156));

  // The engine's calls of names nobody registered are refused.
  XMLParams params;
  CYMMessageBlock empty(0);
  EXPECT_EQ(CYM_ERROR_FAILURE, m_bridge.OnXMLRemoteCall(id, 0, "fn.nobody", params, empty));
  EXPECT_EQ(CYM_ERROR_FAILURE, m_bridge.OnXMLRemoteEventCall(id, 0, "fn.nobody", params, empty));
  EXPECT_EQ(CYM_OK, m_bridge.OnXMLRemoteEventCall(id, 5, "fn.pong", params, empty));
  ASSERT_TRUE(m_a->Event(2, event));
  EXPECT_EQ(5u, event.object);
  EXPECT_EQ(0u, event.dataLength);
  EXPECT_EQ(0u, m_bridge.HandleMoxLangXmlPostEventToAll(id, 0, "fn.pong", params, empty));
}

TEST_F(MoxLangBridgeTest, OnlyTheCreatorDestroysASession) {
  StartEngine();
  ASSERT_EQ(CYM_OK, m_b->Feed(154, "fn.gone"));
  const uint64_t mine = CreateEcho(*m_a);
  const uint64_t theirs = CreateEcho(*m_b);
  ASSERT_NE(mine, theirs);
  CTraceLines traces;
  for (uint64_t id : {uint64_t(0), ~uint64_t(0), theirs}) EXPECT_NE(CYM_OK, m_a->Feed(158, U64(id)));
  EXPECT_NE(CYM_OK, m_a->Feed(158, "short"));
  EXPECT_EQ(3u, traces.With("try to destroy invalid session, sessionid="));
  EXPECT_EQ(1u, traces.With("sessionid=18446744073709551615"));
  EXPECT_EQ(0u, m_b->Count(156)) << "no bundle ended";

  ASSERT_EQ(CYM_OK, m_a->Feed(158, U64(mine)));
  zolm::CZOLMMoxLangCodec::Event event;
  ASSERT_TRUE(m_b->Event(1, event));
  EXPECT_EQ("fn.gone", event.name);
  EXPECT_EQ(mine, event.session);
  EXPECT_TRUE(m_a->GetSessions().empty());
  EXPECT_NE(CYM_OK, m_a->Feed(158, U64(mine))) << "once";
}

TEST_F(MoxLangBridgeTest, AChannelThatGoesTakesItsNamesSessionsAndPendingPosts) {
  StartEngine();
  ASSERT_EQ(CYM_OK, m_a->Feed(154, "fn.pong"));
  ASSERT_EQ(CYM_OK, m_b->Feed(154, "fn.gone"));
  const uint64_t id = CreateEcho(*m_a);
  ASSERT_NE(~0ull, id);

  // A call made off this thread waits here for the channel, which goes
  // first: nothing is sent.
  XMLParams params;
  std::thread engineSide([&] {
    CYMMessageBlock data(3, "abc", CYMMessageBlock::DONT_DELETE, 3);
    EXPECT_EQ(CYM_OK, m_bridge.OnXMLRemoteCall(id, 0, "fn.pong", params, data));
  });
  engineSide.join();
  m_a.reset();
  EXPECT_EQ(1u, m_bridge.GetHandlerCount());

  // Its session ended with it.
  zolm::CZOLMMoxLangCodec::Event event;
  ASSERT_TRUE(m_b->Event(1, event));
  EXPECT_EQ("fn.gone", event.name);
  EXPECT_EQ(id, event.session);
  // Its name is free again.
  EXPECT_EQ(CYM_OK, m_b->Feed(154, "fn.pong"));
}

// The engine answers an id also for a page that does not load and gives
// it to the next bundle: that page is answered with all ones and no
// process holds a bundle the engine does not run for it. Posts and
// destroys reach only the process's own running bundles, and one the
// engine has ended is no longer the process's, whoever gets its id.
TEST_F(MoxLangBridgeTest, OnlyBundlesTheEngineRunsForItAreAProcesssOwn) {
  StartEngine();
  zolm_test::WriteFile(m_rootPath + "/moxlang/broken.mlang", "<moxlang scope=\"application\"><function");
  zolm_test::WriteFile(m_rootPath + "/moxlang/ends.mlang",
                       "<moxlang scope=\"application\">\n  <function name=\"main\"/>\n  <events>\n"
                       "    <onevent event=\"stop\"><end/></onevent>\n  </events>\n</moxlang>\n");
  ASSERT_EQ(CYM_OK, m_b->Feed(154, "fn.gone"));
  ASSERT_EQ(CYM_OK, m_b->Feed(154, "fn.back"));
  CTraceLines traces;
  m_a->Feed(157, Create("broken.mlang"));
  EXPECT_EQ(~0ull, m_a->LastId());
  EXPECT_TRUE(m_a->GetSessions().empty());
  EXPECT_EQ(1u, traces.With("create app failure, page="));
  const uint64_t theirs = CreateEcho(*m_b);
  ASSERT_NE(~0ull, theirs);

  // Another's bundle and the service's main bundle (0) take nothing from a.
  for (uint64_t id : {theirs, uint64_t(0)}) {
    EXPECT_NE(CYM_OK, m_a->Feed(155, Ping(id, "fn.back", "a"))) << id;
  }
  EXPECT_NE(CYM_OK, m_a->Feed(158, U64(theirs)));
  m_a.reset();
  ASSERT_EQ(CYM_OK, m_b->Feed(155, Ping(theirs, "fn.back", "b")));
  zolm::CZOLMMoxLangCodec::Event event;
  ASSERT_TRUE(m_b->Event(1, event));
  EXPECT_EQ("fn.back", event.name) << "b's bundle ended";
  EXPECT_EQ("b", event.params.GetParam("n"));

  // A bundle that ends itself leaves b's list; its id, given again, is
  // the new creator's.
  const size_t before = m_b->Count(159);
  m_b->Feed(157, Create("ends.mlang"));
  ASSERT_EQ(before + 1, m_b->Count(159));
  const uint64_t ends = m_b->LastId();
  ASSERT_NE(~0ull, ends);
  ASSERT_EQ(CYM_OK, m_b->Feed(155, U64(ends) + U64(0) + Text("stop") + U32(0) + U32(0)));
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !m_b->SessionIdValidate(ends); }, 20000));
  CRecordingChannel c(&m_bridge);
  const uint64_t next = CreateEcho(c);
  ASSERT_NE(~0ull, next);
  EXPECT_NE(CYM_OK, m_b->Feed(158, U64(ends)));
  EXPECT_NE(CYM_OK, m_b->Feed(155, Ping(ends, "fn.back", "late")));
  ASSERT_EQ(CYM_OK, c.Feed(155, Ping(next, "fn.back", "c")));
  ASSERT_TRUE(m_b->Event(2, event));
  EXPECT_EQ("fn.back", event.name) << "c's bundle ended";
  EXPECT_EQ("c", event.params.GetParam("n"));
}

}  // namespace
