// The peer sessions of one per-node service. Peer sessions over TCP and UDP
// are not built yet, so the manager holds none.
#pragma once

namespace zolm {
namespace zolmservice {

class CZOLMService;

class CZOLMSessionManager {
 public:
  explicit CZOLMSessionManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMSessionManager() = default;
  CZOLMSessionManager(const CZOLMSessionManager&) = delete;
  CZOLMSessionManager& operator=(const CZOLMSessionManager&) = delete;

  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
