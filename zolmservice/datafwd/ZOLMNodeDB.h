// The node database of one per-node service: every node the service knows,
// with the expiry check of peer nodes. The table, its replication and the
// expiry check are not built yet; the database holds no node.
#pragma once

#include <cstdint>
#include <functional>

#include "ZOLMNode.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

class CZOLMNodeDB {
 public:
  // `announce`: whether the table announces its changes itself.
  CZOLMNodeDB(CZOLMService* service, bool announce) : m_service(service), m_announce(announce) {}
  virtual ~CZOLMNodeDB() = default;
  CZOLMNodeDB(const CZOLMNodeDB&) = delete;
  CZOLMNodeDB& operator=(const CZOLMNodeDB&) = delete;

  // CYM_OK; the table is allocated on demand.
  int Init() { return CYM_OK; }
  // Calls `visit` with a copy of every peer node: none while nodes cannot
  // be entered.
  void DumpPeerNodes(const std::function<void(const utils::CZOLMNode&)>& visit) const { (void)visit; }

  // Expiry check settings: the check period in ms and the failure count.
  void SetTimerFrequency(int32_t ms) { m_checkIntervalMs = ms; }
  void SetNodeFails(int32_t fails) { m_nodeFails = fails; }
  int32_t GetTimerFrequency() const { return m_checkIntervalMs; }
  int32_t GetNodeFails() const { return m_nodeFails; }
  // Starts the expiry check: CYM_ERROR_FAILURE, the check is not built yet.
  int StartNodeKeep();

  CZOLMService* GetService() const { return m_service; }
  bool IsAnnouncing() const { return m_announce; }

 private:
  CZOLMService* m_service;
  bool m_announce;
  int32_t m_checkIntervalMs = 0;
  int32_t m_nodeFails = 0;
};

}  // namespace zolmservice
}  // namespace zolm
