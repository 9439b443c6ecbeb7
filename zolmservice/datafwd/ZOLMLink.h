// Links between nodes and the per-node tables that keep them, and the flow
// table. The link tables and their replication are not built yet: the
// tables exist so that the per-node service can hold them, and keep nothing.
#pragma once

#include <cstdint>

#include "ZOLMNode.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

// A directed link from a first node to a second node with a cost.
class CZOLMLink {
 public:
  CZOLMLink() = default;
  CZOLMLink(const utils::CZOLMNode& first, const utils::CZOLMNode& second, uint32_t cost)
      : m_first(first), m_second(second), m_cost(cost) {}

  utils::CZOLMNode m_first;
  utils::CZOLMNode m_second;
  uint32_t m_cost = 0;
};

class CZOLMLinkManager {
 public:
  explicit CZOLMLinkManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMLinkManager() = default;
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

class CZOLMLinkLocalManager {
 public:
  explicit CZOLMLinkLocalManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMLinkLocalManager() = default;
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

class CZOLMFlowManager {
 public:
  explicit CZOLMFlowManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMFlowManager() = default;
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
