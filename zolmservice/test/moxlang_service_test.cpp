// The script-language bridge through the service program: processes
// attached by the manager run a page in the service's engine, post events
// into it and get its remote calls back as 156.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MoxLangLib.h"
#include "manager_link.h"
#include "moxbase/moxbase.h"
#include "moxlang_bytes.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using namespace zolm_service_test;

using moxlang_bytes::kEchoPage;

// A copy of one event, taken during the callback, because the parameters and data arrive there
// only by reference.
struct CEvent {
  uint64_t session, object;
  std::string name, reply, n, data;
  size_t params;
};

// Records what the service sends to one process. Nothing is ever cleared, so counts run over the
// whole test and a wait has to allow for the entries already there.
class CScriptSink : public zolm::IZOLMMoxLangSink {
 public:
  void OnCreateMoxLangAPP(uint64_t session, const CYMString& name) override { m_creates.push_back({session, name}); }
  void OnPostEvent(uint64_t session, uint64_t object, const CYMString& name, zolm::XMLParams& params,
                   CYMMessageBlock& data) override {
    // The data may come as a chain of blocks; it is joined so that it can be compared as one
    // string.
    m_events.push_back({session, object, name, params.GetParam("reply"), params.GetParam("n"), data.FlattenChained(),
                        static_cast<size_t>(params.GetCount())});
  }
  size_t Count(const std::string& name) const {
    size_t k = 0;
    for (const CEvent& e : m_events) k += e.name == name;
    return k;
  }
  std::vector<std::pair<uint64_t, std::string>> m_creates;
  std::vector<CEvent> m_events;
};

// One process attached by the manager, with its script sink.
struct CAttached {
  manager_link::COwner<zolm::utils::CZOLMIPCStreamBase> owner;
  manager_link::CRecordingSink sink;
  CScriptSink script;
  // Goes through the process pointer held by the sink, so it may be used only after the attach has
  // run, which SetUp waits for.
  zolm::IZOLMMoxLang* Lib() { return sink.m_process->GetMoxLang(); }
};

class MoxLangServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's trace on its output, for the lines the bridge writes.
    const char* saved = getenv("SA_TRACE");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    // Set only around the start, so the service program inherits it. It is put back before the
    // assertion, so a failed start does not leave it set for later tests.
    setenv("SA_TRACE", "stdout", 1);
    std::string error;
    const bool started = m_chain.Start(error);
    if (saved) {
      setenv("SA_TRACE", keep.c_str(), 1);
    } else {
      // A variable that was not set has to be removed again, since an empty value is not the same
      // as none.
      unsetenv("SA_TRACE");
    }
    ASSERT_TRUE(started) << error << m_chain.Outputs();
    zolm_test::WriteFile(m_chain.node(0).root.path() + "/moxlang/echo.mlang", kEchoPage);
    // The two processes attach as 9 and 10, so the service can tell them apart.
    uint16_t jno = 9;
    for (CAttached* p : {&m_one, &m_two}) {
      p->owner.Manager()->SetLocalNodeAddress(zolm::utils::CZOLMNodeAddress(0, 0, 1));
      ASSERT_EQ(CYM_OK, p->owner.Manager()->Init_ipc(&p->sink, jno++, CYMIPCAddr(m_chain.node(0).ipcPath.c_str())));
      // Each attach has to finish before the script sink is added and before the next process
      // begins.
      ASSERT_TRUE(Wait([&] { return p->sink.m_runs == 1; })) << m_chain.Outputs();
      p->Lib()->AddSink(&p->script);
    }
  }
  bool Wait(const std::function<bool()>& done) { return zolm_test::PumpUntil(done, 30000); }
  // The id of the next 159 for `page`; 0 when none came.
  uint64_t Create(CAttached& p, const std::string& page) {
    // Earlier answers stay in the list, so a new one is recognised by the list growing. A return
    // of 0 means the request failed or no answer came; all ones is the service's own answer for a
    // page it refuses.
    const size_t before = p.script.m_creates.size();
    zolm::XMLParams params;
    params.AddParam("owner", "test");
    if (p.Lib()->CreateMoxLangAPP(page, params) != CYM_OK) return 0;
    if (!Wait([&] { return p.script.m_creates.size() > before; })) return 0;
    EXPECT_EQ(page, p.script.m_creates.back().second);
    return p.script.m_creates.back().first;
  }
  // Asks the page to answer with an event named by `reply` that carries `n` back. With "fn.pong"
  // and "7", the answer is fn.pong with data "data:7". The answer goes to the process that
  // registered the name, which need not be the sender.
  int Ping(CAttached& p, uint64_t session, const std::string& reply, const std::string& n) {
    zolm::XMLParams params;
    params.AddParam("reply", reply);
    params.AddParam("n", n);
    // The block points at a literal, so it must not free it.
    CYMMessageBlock data(3, "xyz", CYMMessageBlock::DONT_DELETE, 3);
    return p.Lib()->PostEvent(session, 0, "ping", params, data);
  }
  bool OutputHas(const std::string& text) {
    return Wait([&] { return m_chain.Outputs().find(text) != std::string::npos; });
  }

  // Declared before the two processes, so it is destroyed after them and the service outlives
  // their connections.
  ServiceChain m_chain{ZOLMSERVICE_PROGRAM, 1};
  CAttached m_one, m_two;
};

TEST_F(MoxLangServiceTest, CreatePostAndDestroyThroughTheService) {
  // The page calls fn.gone when its bundle ends, so registering that name makes the end of a
  // session visible to the test.
  ASSERT_EQ(CYM_OK, m_one.Lib()->RegistEvent("fn.pong"));
  ASSERT_EQ(CYM_OK, m_one.Lib()->RegistEvent("fn.gone"));
  const uint64_t id = Create(m_one, "echo.mlang");
  ASSERT_NE(0u, id) << m_chain.Outputs();
  ASSERT_NE(~0ull, id) << m_chain.Outputs();

  ASSERT_EQ(CYM_OK, Ping(m_one, id, "fn.pong", "7"));
  ASSERT_TRUE(Wait([&] { return m_one.script.Count("fn.pong") == 1; })) << m_chain.Outputs();
  const CEvent& e = m_one.script.m_events[0];
  EXPECT_EQ(id, e.session);
  EXPECT_EQ(0u, e.object);
  EXPECT_EQ("fn.pong", e.reply);
  EXPECT_EQ("7", e.n);
  EXPECT_EQ(2u, e.params);
  EXPECT_EQ("data:7", e.data);

  // 0, all ones and another process's session only write the line.
  const uint64_t theirs = Create(m_two, "echo.mlang");
  ASSERT_NE(~0ull, theirs);
  for (uint64_t bad : {uint64_t(0), ~uint64_t(0), theirs}) {
    // The call itself answers CYM_OK even for a bad id, because the refusal happens in the
    // service. Its output line is the sign to wait for.
    ASSERT_EQ(CYM_OK, m_one.Lib()->DestroyMoxLangAPP(bad));
    EXPECT_TRUE(OutputHas("try to destroy invalid session, sessionid=" + std::to_string(bad))) << bad;
  }
  // The process's own: the bundle ends (its last call says so) and the id
  // is gone.
  ASSERT_EQ(CYM_OK, m_one.Lib()->DestroyMoxLangAPP(id));
  ASSERT_TRUE(Wait([&] { return m_one.script.Count("fn.gone") == 1; })) << m_chain.Outputs();
  EXPECT_EQ(id, m_one.script.m_events.back().session);
  ASSERT_EQ(CYM_OK, Ping(m_two, theirs, "fn.pong", "8"));
  // The second process sent this ping, but the first registered fn.pong, so the first one's count
  // goes from 1 to 2.
  ASSERT_TRUE(Wait([&] { return m_one.script.Count("fn.pong") == 2; }));
  EXPECT_EQ(theirs, m_one.script.m_events.back().session) << "the other session lives on";
  // Still 1: the three refused destroys ended no bundle, and the valid one ended only its own.
  EXPECT_EQ(1u, m_one.script.Count("fn.gone"));
}

TEST_F(MoxLangServiceTest, RefusedPagesAndTheFirstRegistrationWins) {
  zolm_test::TempDir outside;
  zolm_test::WriteFile(outside.path() + "/evil.mlang", kEchoPage);
  // A missing page, an absolute path and a path that climbs out of the folder. The outside file
  // holds the valid echo page, so it is refused for its place and not for its content.
  for (const std::string& page : {std::string("missing.mlang"), outside.path() + "/evil.mlang",
                                  std::string("../../../../../../../../../") + outside.path() + "/evil.mlang"}) {
    EXPECT_EQ(~0ull, Create(m_one, page)) << page;
  }

  ASSERT_EQ(CYM_OK, m_one.Lib()->RegistEvent("fn.pong"));
  ASSERT_EQ(CYM_OK, m_two.Lib()->RegistEvent("fn.pong"));  // refused, unanswered
  ASSERT_EQ(CYM_OK, m_two.Lib()->RegistEvent("fn.two"));
  const uint64_t id = Create(m_two, "echo.mlang");
  ASSERT_NE(~0ull, id);
  // All three pings go to the second process's session, but each answer follows its name: fn.pong
  // to the first process, fn.nobody to no one, fn.two back to the second. The totals checked at
  // the end show that no answer reached both.
  ASSERT_EQ(CYM_OK, Ping(m_two, id, "fn.pong", "1"));
  ASSERT_EQ(CYM_OK, Ping(m_two, id, "fn.nobody", "2"));
  ASSERT_EQ(CYM_OK, Ping(m_two, id, "fn.two", "3"));
  ASSERT_TRUE(Wait([&] { return m_two.script.Count("fn.two") == 1; })) << m_chain.Outputs();
  ASSERT_TRUE(Wait([&] { return m_one.script.Count("fn.pong") == 1; }));
  EXPECT_EQ("1", m_one.script.m_events[0].n);
  EXPECT_EQ(1u, m_two.script.m_events.size()) << "events of the first process's name reach it only";
  EXPECT_EQ(1u, m_one.script.m_events.size());
}

TEST_F(MoxLangServiceTest, ADetachingProcessLeavesNoSessionBehind) {
  ASSERT_EQ(CYM_OK, m_two.Lib()->RegistEvent("fn.gone"));
  ASSERT_EQ(CYM_OK, m_one.Lib()->RegistEvent("fn.pong"));
  // The second process holds fn.gone here, because the session's owner will no longer be attached
  // to receive it.
  const uint64_t id = Create(m_one, "echo.mlang");
  ASSERT_NE(~0ull, id);
  // No destroy is sent first, so the detach alone has to end the bundle.
  m_one.owner.Manager()->UnInit();
  ASSERT_TRUE(Wait([&] { return m_two.script.Count("fn.gone") == 1; })) << m_chain.Outputs();
  EXPECT_EQ(id, m_two.script.m_events.back().session);
  // Its name went with it.
  ASSERT_EQ(CYM_OK, m_two.Lib()->RegistEvent("fn.pong"));
  // A registration gets no answer, so only an event that arrives under the name shows that it was
  // free again.
  const uint64_t mine = Create(m_two, "echo.mlang");
  ASSERT_EQ(CYM_OK, Ping(m_two, mine, "fn.pong", "4"));
  ASSERT_TRUE(Wait([&] { return m_two.script.Count("fn.pong") == 1; })) << m_chain.Outputs();
}

// The probe of an attached intruder: a page that does not parse, files of
// conf/ and system/, posts to another's bundle and to the service's own,
// and a detach that must not take another process's bundle with it.
TEST_F(MoxLangServiceTest, AProcessReachesOnlyTheBundlesTheEngineRunsForIt) {
  const std::string root = m_chain.node(0).root.path();
  zolm_test::WriteFile(root + "/moxlang/broken.mlang", "<moxlang scope=\"application\"><function");
  // This is the valid echo page again, so only its folder can be the reason for the refusal.
  zolm_test::WriteFile(root + "/system/page.mlang", kEchoPage);
  for (const std::string& page : {std::string("broken.mlang"), std::string("../conf/users.json"),
                                  std::string("../conf/zolmservice.cfg"), std::string("../system/page.mlang")}) {
    EXPECT_EQ(~0ull, Create(m_one, page)) << page << m_chain.Outputs();
  }
  ASSERT_EQ(CYM_OK, m_two.Lib()->RegistEvent("fn.pong"));
  const uint64_t theirs = Create(m_two, "echo.mlang");
  ASSERT_NE(~0ull, theirs);
  // Session 0 stands for the service's own. Both posts succeed locally, and the service turns them
  // down.
  for (uint64_t id : {theirs, uint64_t(0)}) ASSERT_EQ(CYM_OK, Ping(m_one, id, "fn.pong", "intruder"));
  // The link keeps its order: once the owner's ping is answered, the
  // intruder's were handled before it.
  ASSERT_EQ(CYM_OK, Ping(m_two, theirs, "fn.pong", "owner"));
  ASSERT_TRUE(Wait([&] { return m_two.script.Count("fn.pong") >= 1; })) << m_chain.Outputs();
  for (uint64_t id : {theirs, uint64_t(0)}) {
    // The newline at the end makes the whole id match; without it, a search for 12 would also
    // accept 123.
    EXPECT_TRUE(OutputHas("post to a session not of this process, sessionid=" + std::to_string(id) + "\n")) << id;
  }
  // All the pings asked for fn.pong, which this process holds, so a ping that got through would
  // have raised the count above 1.
  EXPECT_EQ(1u, m_two.script.Count("fn.pong"));
  EXPECT_EQ("owner", m_two.script.m_events.back().n);

  m_one.owner.Manager()->UnInit();
  ASSERT_EQ(CYM_OK, Ping(m_two, theirs, "fn.pong", "after"));
  ASSERT_TRUE(Wait([&] { return m_two.script.Count("fn.pong") == 2; })) << "the detach ended its bundle";
  EXPECT_EQ("after", m_two.script.m_events.back().n);
}

}  // namespace
