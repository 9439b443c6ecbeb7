// Send batches: who keeps sends back, when and in which order the kept
// sends go out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"
#include "zolmservice/net/ZOLMSendBatch.h"

using namespace zolm::zolmservice;

namespace {

// A carrier that writes into a shared log: "name:bytes" per send.
class CLogSender : public IZOLMBatchSender {
 public:
  CLogSender(const std::string& name, std::vector<std::string>& log) : m_name(name), m_log(log) {}
  void Send(const std::string& bytes) {
    CYMMessageBlock block(bytes.size(), bytes.data(), CYMMessageBlock::DONT_DELETE, bytes.size());
    if (m_held.Hold(block)) {
      EXPECT_EQ(0u, block.GetChainedLength());  // advanced as a sent block is
      return;
    }
    FlushHeld();
    Write(block);
  }
  void FlushHeld() override {
    m_held.Flush([this](CYMMessageBlock& block) {
      Write(block);
      return CYM_OK;
    });
  }
  std::function<void()> m_onWrite;
  CZOLMHeldSends m_held{this};

 private:
  void Write(CYMMessageBlock& block) {
    m_log.push_back(m_name + ":" + block.FlattenChained());
    if (m_onWrite) m_onWrite();
  }
  std::string m_name;
  std::vector<std::string>& m_log;
};

}  // namespace

TEST(SendBatch, KeptSendsLeaveInOneWritePerCarrierInTheOrderTheyStarted) {
  std::vector<std::string> log;
  CLogSender in("in", log), a("a", log), b("b", log), c("c", log);
  in.Send("0");  // no batch: at once
  {
    CZOLMSendBatch batch(&in);
    in.Send("1");  // the reading carrier's answers go out at once
    b.Send("2");
    c.Send("c");
    a.Send("3");
    {
      CZOLMSendBatch inner(&a);  // a read on a: a sends at once, behind what it kept
      a.Send("4");
      b.Send("5");
    }
    EXPECT_EQ((std::vector<std::string>{"in:0", "in:1", "a:3", "a:4"}), log);
    b.Send("6");
  }
  EXPECT_EQ((std::vector<std::string>{"in:0", "in:1", "a:3", "a:4", "b:256", "c:c"}), log);
  EXPECT_TRUE(a.m_held.Empty());
  EXPECT_TRUE(b.m_held.Empty());
  b.Send("7");
  EXPECT_EQ("b:7", log.back());
}

TEST(SendBatch, ACarrierGoneOrFlushedEarlyIsNotFlushedAgainAndFlushSendsGoOutAtOnce) {
  std::vector<std::string> log;
  CLogSender in("in", log), b("b", log);
  auto gone = std::make_unique<CLogSender>("gone", log);
  {
    CZOLMSendBatch batch(&in);
    gone->Send("x");
    b.Send("1");
    gone.reset();  // withdrawn with what it kept
    // What a flush makes a carrier send is not kept back.
    b.m_onWrite = [&] {
      b.m_onWrite = nullptr;
      in.Send("answer");
    };
  }
  EXPECT_EQ((std::vector<std::string>{"b:1", "in:answer"}), log);
}

TEST(SendBatch, APassLongHoldKeepsSendsUntilTheLoopsNextPass) {
  using namespace moxbase;
  CYMThreadManager::Instance()->Init();
  CYMThread* loop = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  ASSERT_NE(nullptr, loop);
  std::vector<std::string> log;
  CLogSender in("in", log), b("b", log);
  CZOLMSendBatch::HoldUntilPassEnd();
  b.Send("1");
  CZOLMSendBatch::HoldUntilPassEnd();  // once per pass
  {
    CZOLMSendBatch batch(&in);  // a read inside the pass: in answers at once
    in.Send("a");
    b.Send("2");
  }
  b.Send("3");
  EXPECT_EQ((std::vector<std::string>{"in:a"}), log);
  ASSERT_EQ(CYM_OK, loop->RunOnce());
  EXPECT_EQ((std::vector<std::string>{"in:a", "b:123"}), log);
  b.Send("4");  // the hold has ended
  EXPECT_EQ("b:4", log.back());
  // Without a loop nothing is held.
  std::thread([&] {
    CZOLMSendBatch::HoldUntilPassEnd();
    b.Send("5");
  }).join();
  EXPECT_EQ("b:5", log.back());
}
