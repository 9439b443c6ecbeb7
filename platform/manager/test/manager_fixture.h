// The manager the unit tests drive: node (1, 2, 3), with a recording owner
// and link sink, in an installation root of its own.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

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

// The JSON body of a framed message (an empty value when it does not parse).
inline Json::Value Body(const std::string& message) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(message.data() + kZOLMHeaderSize, message.data() + message.size(), &value, &errors);
  return value;
}

}  // namespace manager_test
