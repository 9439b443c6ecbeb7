// The packet handler of one per-node service: delivers packets to local
// processes or forwards them towards their node. Not built yet.
#pragma once

namespace zolm {
namespace zolmservice {

class CZOLMService;

class CZOLMPacketHandler {
 public:
  explicit CZOLMPacketHandler(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMPacketHandler() = default;
  // Starts the handler: CYM_ERROR_FAILURE, packet handling is not built yet.
  int OnZOLTInit(void* cookie);
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
