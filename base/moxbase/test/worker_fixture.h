// A case with the thread manager and one task thread of its own.
#pragma once

#include <gtest/gtest.h>

#include "moxbase/moxbase.h"

namespace moxbase_test {

class WorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    ASSERT_EQ(0, CYMThreadManager::Instance()->CreateTaskThread(m_worker));
  }
  void TearDown() override { CYMThreadManager::Instance()->DestroyThread(m_worker); }
  CYMThread* m_worker = nullptr;
};

}  // namespace moxbase_test
