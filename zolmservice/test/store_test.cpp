// The service store: written from the configuration once the service's own
// process runs.
#include <gtest/gtest.h>

#include "ZOLMSqliteDB.h"
#include "service_test_support.h"
#include "testsupport.h"
#include "zolmservice/ZOLM.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::ZOLMConfigMap;
using zolm::utils::ZOLMPersistentMap;

// The service reads its configuration once per process and keeps the first
// root: each case runs in a process of its own.
TEST(StoreTest, ConfigurationGoesIntoTheStoreWithoutPasswordOrGuards) {
  if (zolm_test::RerunInFreshProcess()) return;
  zolm_test::TempRoot root;
  const std::string path = root.path() + "/conf/zolmservice.cfg";
  zolm_test::WriteFile(path, "[ZOLMService]\nNodeId = 7\nPassword = s3cret\nRegisterGuard = 0x1234\nControlGuard = 0x5678\n");
  CZOLM* zolm = ZOLMInstance();
  zolm->GetServiceConfig().ReadConfigFile(path);
  zolm->InitDB();  // its folder is made on the way
  ASSERT_TRUE(zolm->GetDB().IsOpen());

  EXPECT_EQ(CYM_OK, zolm->SetDB(ZOLMConfigMap()));
  ZOLMPersistentMap rows;
  ASSERT_EQ(CYM_OK, zolm->GetDB().GetAllData(rows));
  EXPECT_TRUE(rows.empty());

  EXPECT_EQ(CYM_OK, zolm->StartSystemProcess());
  rows.clear();
  ASSERT_EQ(CYM_OK, zolm->GetDB().GetAllData(rows));
  EXPECT_EQ("7", rows["NodeId"]);
  EXPECT_EQ("projects.json", rows["Projects"]);
  EXPECT_EQ(0u, rows.count("Password"));
  EXPECT_EQ(0u, rows.count("RegisterGuard"));
  EXPECT_EQ(0u, rows.count("ControlGuard"));
  EXPECT_EQ("33333", rows["ControlPort"]);
}

// The report is printed once per process (its lines are tested with the
// process table): in a process of its own.
TEST(StoreTest, StartCheckTimerSetsTheReportFlag) {
  if (zolm_test::RerunInFreshProcess()) return;
  CZOLM* zolm = ZOLMInstance();
  EXPECT_FALSE(zolm->IsReportDone());
  EXPECT_TRUE(zolm->StartCheckTimer());
  EXPECT_TRUE(zolm->IsReportDone());
  EXPECT_TRUE(zolm->StartCheckTimer());
}

}  // namespace
