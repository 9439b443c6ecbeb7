// A transport owner that keeps every message the manager sends, and the
// builders of the service's messages the tests feed to HandleMessage.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"
#include "ZOLMRegister.h"
#include "manager_link.h"

namespace manager_test {

using namespace zolm;
using namespace zolm::utils;

class CFakeOwner : public CZOLMManagerSink {
 public:
  int OnSendMessage(CYMMessageBlock& message) override {
    m_sent.push_back(message.FlattenChained());
    return m_sendResult;
  }
  const CYMAddr* GetPeerZOLMAddr() override { return &m_peer; }
  const CYMAddr* GetLocalZOLMAddr() override { return &m_local; }
  int IPCConnectToZOLMService(uint16_t serviceId, const CYMIPCAddr&) override {
    m_connects.push_back("ipc " + std::to_string(serviceId));
    return CYM_OK;
  }
  int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& addr) override {
    m_connects.push_back("shmipc " + std::to_string(serviceId) + " " + std::string(addr.ToString()));
    return CYM_OK;
  }
  int TCPConnectToZOLMService(uint16_t serviceId, const CYMInetAddr& addr) override {
    m_connects.push_back("inet " + std::to_string(serviceId) + " " + std::string(addr.ToString()));
    return CYM_OK;
  }
  void OnShutdownProcess() override {
    ++m_shutdowns;
    if (m_onShutdown) m_onShutdown();
  }
  void OnLinkBroken(long) override { ++m_broken; }

  // Types of the messages sent, in order.
  std::vector<uint16_t> Types() const {
    std::vector<uint16_t> types;
    for (const std::string& m : m_sent) types.push_back(ZOLMGetMessageType(m.data()));
    return types;
  }

  std::vector<std::string> m_sent;
  std::vector<std::string> m_connects;
  int m_sendResult = CYM_OK;
  int m_shutdowns = 0, m_broken = 0;
  std::function<void()> m_onShutdown;
  CYMInetAddr m_peer, m_local;
};

inline std::string Bytes(CYMMessageBlock* block) {
  std::string s = block->FlattenChained();
  block->DestroyChained();
  return s;
}

// A register response to `sequence`.
inline std::string RegisterResponse(uint32_t sequence, uint16_t result = 0, const std::string& json = "",
                                    uint16_t proxy = 0, uint32_t shmsize = 30000, uint32_t dynamic = 0) {
  CZOLMRegisterResponse r;
  r.sequence = sequence;
  r.result = result;
  r.proxy = proxy;
  r.settings.ZOLMSHMSize = shmsize;
  r.settings.ReConnectInMs = 1500;
  r.dynamic = dynamic;
  r.dataaddr = CYMInetAddr("10.1.2.3:4446");
  r.json = json;
  CYMMessageBlock* block = nullptr;
  ZOLMBuildRegisterResponse(r, block);
  return Bytes(block);
}

// A message with the full header and `body`.
inline std::string Message(uint16_t type, const std::string& body, uint32_t argument = 0) {
  CYMMessageBlock* block = nullptr;
  ZOLMBuildMessage(type, argument, body.data(), body.size(), block);
  return Bytes(block);
}

// A fixed layout of `size` zero bytes with type and total length.
inline std::string Fixed(uint16_t type, size_t size) { return Bytes(ZOLMBuildFixedMessage(type, size)); }

}  // namespace manager_test
