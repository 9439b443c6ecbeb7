// The manager the unit tests drive: node (1, 2, 3), with a recording owner
// and link sink, in an installation root of its own.
#pragma once

#include <gtest/gtest.h>

#include "manager_fakes.h"
#include "testsupport.h"

namespace manager_test {

class CManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_manager = new CZOLMManager(&m_owner);
    m_manager->SetLocalNodeAddress(CZOLMNodeAddress(1, 2, 3));
  }
  void TearDown() override { m_manager.Reset(); }

  zolm_test::TempRoot m_root;
  CFakeOwner m_owner;
  manager_link::CRecordingSink m_sink;
  CYMAutoPtr<CZOLMManager> m_manager;
};

}  // namespace manager_test
