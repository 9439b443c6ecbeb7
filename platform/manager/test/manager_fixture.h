// The manager the unit tests drive: node (1, 2, 3), with a recording owner
// and link sink, in an installation root of its own.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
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
  // A message from the service through the manager's dispatch, in a buffer
  // of its exact size (a read past it is caught under the address
  // sanitizer).
  void Feed(uint16_t type, const std::string& body, uint32_t argument = 0) {
    const std::string message = Message(type, body, argument);
    std::unique_ptr<char[]> exact(new char[message.size()]);
    memcpy(exact.get(), message.data(), message.size());
    ASSERT_EQ(message.size(), m_manager->HandleMessage(exact.get(), message.size()));
  }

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
