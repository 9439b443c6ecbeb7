// The application tables: the shared rules, the mirror of the local table
// into the global one, whom each table tells, and the re-announce timer.
#include <gtest/gtest.h>

#include "datafwd_test_support.h"
#include "testsupport/testsupport.h"
#include "zolmservice/datafwd/ZOLMApplication.h"

namespace {

using namespace datafwd_test;
using zolm::utils::ZOLMAppKey;

// Wraps the out-parameter form of GetKey so a key can be built inside a call expression.
ZOLMAppKey KeyOf(const CZOLMApp& app) {
  ZOLMAppKey key;
  app.GetKey(key);
  return key;
}

TEST(ApplicationTest, TheLocalTableMirrorsIntoTheGlobalTable) {
  struct Case {
    const char* name;
    // Runs after the loop has already added the application, so a step sees one record in each
    // table.
    std::function<void(CZOLMLocalAppManager&, const CZOLMApp&)> step;
    int localRv;
    size_t local;
    size_t global;
  };
  // The last three rows differ in the global count: removing by the application itself empties
  // both tables (0, 0), while removing by key or by node address empties only the local one (0,
  // 1).
  const Case cases[] = {
      {"add", [](CZOLMLocalAppManager&, const CZOLMApp&) {}, CYM_OK, 1, 1},
      {"add twice", [](CZOLMLocalAppManager& l, const CZOLMApp& a) { EXPECT_EQ(CYM_ERROR_FAILURE, l.AddApp(a, false)); },
       CYM_OK, 1, 1},
      {"update", [](CZOLMLocalAppManager& l, const CZOLMApp& a) { EXPECT_EQ(CYM_OK, l.UpdateApp(a, false)); }, CYM_OK,
       1, 1},
      {"remove", [](CZOLMLocalAppManager& l, const CZOLMApp& a) { EXPECT_EQ(CYM_OK, l.RemoveApp(a, false)); }, CYM_OK,
       0, 0},
      {"remove by key stays local",
       [](CZOLMLocalAppManager& l, const CZOLMApp& a) { EXPECT_EQ(CYM_OK, l.RemoveApp(KeyOf(a), false)); }, CYM_OK, 0,
       1},
      {"remove the node's apps stays local",
       [](CZOLMLocalAppManager& l, const CZOLMApp& a) { EXPECT_EQ(CYM_OK, l.RemoveApps(a.GetZOLMNodeAddr(), false)); },
       CYM_OK, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row keeps the counts independent of the rows before it.
    ServiceWithChannel s(90);
    CZOLMLocalAppManager& local = s.service->GetLocalAppManager();
    const CZOLMApp app = MakeApp(3, 7);
    EXPECT_EQ(c.localRv, local.AddApp(app, false));
    c.step(local, app);
    EXPECT_EQ(c.local, local.GetSize());
    EXPECT_EQ(c.global, s.service->GetGlobalAppManager().GetSize());
  }
}

TEST(ApplicationTest, TheLocalTableTellsThePeersAndTheGlobalTableOnlyTheProcesses) {
  ServiceWithChannel s(91);
  CZOLMLocalAppManager& local = s.service->GetLocalAppManager();
  CZOLMGlobalAppManager& global = s.service->GetGlobalAppManager();
  std::vector<std::string>& sent = s.channel.m_sent;

  EXPECT_EQ(CYM_OK, global.AddApp(MakeApp(4, 1), true));
  EXPECT_EQ(CYM_OK, global.UpdateApp(MakeApp(4, 1), true));
  EXPECT_EQ(CYM_OK, global.RemoveApp(MakeApp(4, 1), true));
  // Has to be checked before the local calls below, because they append to this same vector.
  EXPECT_TRUE(sent.empty());

  EXPECT_EQ(CYM_OK, local.AddApp(MakeApp(3, 7), true));
  // The refused duplicate must announce nothing: four local calls are made, yet only three texts
  // are expected at the end.
  EXPECT_EQ(CYM_ERROR_FAILURE, local.AddApp(MakeApp(3, 7), true));
  EXPECT_EQ(CYM_OK, local.UpdateApp(MakeApp(3, 7), true));
  EXPECT_EQ(CYM_OK, local.RemoveApp(MakeApp(3, 7), true));
  EXPECT_EQ((std::vector<std::string>{"add app 1.2.3", "update app 1.2.3", "remove app 1.2.3"}), sent);
}

TEST(ApplicationTest, AnAbsentApplicationIsAddedByAnUpdateAndRemovalsAlwaysAnswer0) {
  // With a null service there is no global mirror or peer channel involved; only the table's own
  // contents and return codes are checked.
  CZOLMGlobalAppManager global(nullptr);
  const CZOLMApp app = MakeApp(3, 7);
  // The table is empty here, so the record found by GetApp below can only have come from this
  // update.
  EXPECT_EQ(CYM_OK, global.UpdateApp(app, false));
  CZOLMApp out;
  EXPECT_EQ(CYM_OK, global.GetApp(KeyOf(app), out));
  EXPECT_EQ(CYM_ERROR_FAILURE, global.GetApp(KeyOf(MakeApp(3, 8)), out));
  EXPECT_EQ(nullptr, global.GetApplication(KeyOf(MakeApp(3, 8))));
  EXPECT_EQ(CYM_OK, global.RemoveApp(MakeApp(3, 8), true));
  EXPECT_EQ(CYM_OK, global.RemoveApp(KeyOf(MakeApp(3, 8)), true));

  // Capture has to start before RemoveApps, since the counts it prints are part of what is
  // checked.
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, global.RemoveApps(CZOLMNodeAddress(1, 2, 9), true));
  const std::string text = zolm_test::GetCapturedStdout();
  // One record is held (map=1), but it belongs to node 1.2.3, so the lookup for 1.2.9 yields an
  // empty list (applist=0) and the size stays 1.
  EXPECT_NE(std::string::npos, text.find("CZOLMApplicationManager::GetAppsByNode map=1\n"));
  EXPECT_NE(std::string::npos, text.find("CZOLMGlobalAppManager::RemoveApps applist=0\n"));
  EXPECT_EQ(1u, global.GetSize());
  EXPECT_EQ(CYM_OK, global.RemoveApps(CZOLMNodeAddress(1, 2, 3), true));
  EXPECT_EQ(0u, global.GetSize());
}

TEST(ApplicationTest, ThePublicDataAddressOfAnAbsentKeyChangesNothing) {
  CZOLMLocalAppManager local(nullptr);
  const CZOLMApp app = MakeApp(3, 7);
  local.AddApp(app, false);
  local.UpdatePublicDataAddr(KeyOf(MakeApp(3, 8)), CYMInetAddr("10.0.0.1:5"));
  // The key of (3, 8) was never added, so the record of (3, 7) must still have no public address.
  EXPECT_FALSE(local.GetApplication(KeyOf(app))->GetApp().GetPublicDataChannel().IsSet());
  local.UpdatePublicDataAddr(KeyOf(app), CYMInetAddr("10.0.0.1:5"));
  EXPECT_EQ(CYMInetAddr("10.0.0.1:5"), local.GetApplication(KeyOf(app))->GetApp().GetPublicDataChannel());
}

TEST(ApplicationTest, TheReAnnounceIsOffAtPeriod0AndSendsEachLocalRecordAsAnUpdate) {
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ServiceWithChannel s(92);
  CZOLMLocalAppManager& local = s.service->GetLocalAppManager();
  // Added without notification, so the channel has nothing recorded until the timer sends.
  local.AddApp(MakeApp(3, 7), false);
  // Starting with no period set still answers CYM_OK; only IsSyncRunning shows that no timer runs.
  EXPECT_EQ(CYM_OK, local.StartSync());
  EXPECT_FALSE(local.IsSyncRunning());
  local.SetSyncTimer(1);
  ASSERT_EQ(CYM_OK, local.StartSync());
  // The assertion also guards front() below, which needs a non-empty vector.
  ASSERT_TRUE(zolm_test::PumpUntil([&] { return !s.channel.m_sent.empty(); }, 10000));
  EXPECT_EQ("update app 1.2.3", s.channel.m_sent.front());
  // Setting the period to 0 stops a running timer without a separate stop call.
  local.SetSyncTimer(0);
  EXPECT_FALSE(local.IsSyncRunning());
}

}  // namespace
