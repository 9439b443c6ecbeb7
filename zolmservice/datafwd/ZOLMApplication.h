// The application tables of one per-node service: the applications of the
// processes attached to this node (local) and every application the node
// knows of (global). Changes flagged for announcement go to the node zone,
// which tells the attached processes and, for the local table, the peers.
#pragma once

#include <list>
#include <unordered_map>

#include "ZOLMApp.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

class CZOLMGlobalAppManager {
 public:
  explicit CZOLMGlobalAppManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMGlobalAppManager() = default;
  CZOLMGlobalAppManager(const CZOLMGlobalAppManager&) = delete;
  CZOLMGlobalAppManager& operator=(const CZOLMGlobalAppManager&) = delete;

  // Enters the application, or updates the one under its key; with `sync`
  // the attached processes of this node are told. CYM_OK.
  int AddApp(const utils::CZOLMApp& app, bool sync);
  // Removes the application under its key (an absent key answers CYM_OK too);
  // with `sync` a removal is told to the attached processes.
  int RemoveApp(const utils::CZOLMApp& app, bool sync);
  // Appends a copy of every application.
  void GetAppList(std::list<utils::CZOLMApp>& out) const;
  size_t GetSize() const { return m_apps.size(); }

 private:
  CZOLMService* m_service;
  std::unordered_map<utils::ZOLMAppKey, utils::CZOLMApp, utils::ZOLMAppKeyHash> m_apps;
};

class CZOLMLocalAppManager {
 public:
  explicit CZOLMLocalAppManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMLocalAppManager() = default;
  CZOLMLocalAppManager(const CZOLMLocalAppManager&) = delete;
  CZOLMLocalAppManager& operator=(const CZOLMLocalAppManager&) = delete;

  // CYM_ERROR_FAILURE when the key is present; otherwise stores the application and,
  // with `sync`, announces it through the node zone. The global table
  // enters it in every case. Answers the local result.
  int AddApp(const utils::CZOLMApp& app, bool sync);
  // Removes it here (an absent key answers CYM_OK) and from the global table;
  // with `sync` the removal is announced.
  int RemoveApp(const utils::CZOLMApp& app, bool sync);
  // The application under `key`, if any, takes `address` as its public
  // data-channel address; nothing is announced.
  void UpdatePublicDataAddr(const utils::ZOLMAppKey& key, const CYMInetAddr& address);
  // Appends a copy of every application.
  void GetAppList(std::list<utils::CZOLMApp>& out) const;
  // The stored application under `key`, or null.
  const utils::CZOLMApp* FindApp(const utils::ZOLMAppKey& key) const;

 private:
  CZOLMService* m_service;
  std::unordered_map<utils::ZOLMAppKey, utils::CZOLMApp, utils::ZOLMAppKeyHash> m_apps;
};

}  // namespace zolmservice
}  // namespace zolm
