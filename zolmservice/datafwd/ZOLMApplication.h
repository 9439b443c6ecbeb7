// The application tables of one per-node service: every application the
// node knows of in the fleet (global) and the applications of the
// processes attached to this node (local), each change of which is
// mirrored into the global table. Changes flagged for announcement go to
// the node zone: the global table tells this node's processes only, the
// local table its processes and the ready peer channels.
#pragma once

#include <functional>
#include <list>
#include <unordered_map>

#include "ZOLMApp.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;

// One stored application.
class CZOLMApplication {
 public:
  CZOLMApplication(CZOLMService* service, const utils::CZOLMApp& app) : m_service(service), m_app(app) {}
  virtual ~CZOLMApplication() = default;
  CZOLMApplication(const CZOLMApplication&) = delete;
  CZOLMApplication& operator=(const CZOLMApplication&) = delete;

  int Update(const utils::CZOLMApp& app) { return m_app.Update(app); }
  int UpdateLocalDataServer(const CYMInetAddr& address) { return m_app.UpdateLocalDataServer(address); }
  void UpdatePublicDataServer(const CYMInetAddr& address) { m_app.SetPublicDataChannel(address); }
  const utils::CZOLMApp& GetApp() const { return m_app; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
  utils::CZOLMApp m_app;
};

// The map and the plain operations shared by both tables.
class CZOLMApplicationManager {
 public:
  typedef std::unordered_map<utils::ZOLMAppKey, CZOLMApplication*, utils::ZOLMAppKeyHash> AppMap;

  explicit CZOLMApplicationManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMApplicationManager();
  CZOLMApplicationManager(const CZOLMApplicationManager&) = delete;
  CZOLMApplicationManager& operator=(const CZOLMApplicationManager&) = delete;

  // CYM_ERROR_FAILURE when the key is present.
  virtual int AddApp(const utils::CZOLMApp& app, bool sync);
  // Removals answer CYM_OK whether or not the application was held.
  virtual int RemoveApp(const utils::CZOLMApp& app, bool sync);
  virtual int RemoveApp(const utils::ZOLMAppKey& key, bool sync);
  // Every application of the node (cluster, datacenter and node id).
  virtual int RemoveApps(const utils::CZOLMNodeAddress& node, bool sync);
  // Updates a present key, adds an absent one. CYM_OK.
  virtual int UpdateApp(const utils::CZOLMApp& app, bool sync);

  // CYM_ERROR_FAILURE for an absent key.
  int GetApp(const utils::ZOLMAppKey& key, utils::CZOLMApp& out) const;
  CZOLMApplication* GetApplication(const utils::ZOLMAppKey& key) const;
  void GetAppList(std::list<utils::CZOLMApp>& out) const;
  void GetApplicationList(std::list<CZOLMApplication*>& out) const;
  // Writes the table's size to standard output, then appends the node's records.
  void GetAppsByNode(const utils::CZOLMNodeAddress& node, std::list<utils::CZOLMApp>& out) const;
  void GetAppListByNode(const utils::CZOLMNodeAddress& node, std::list<CZOLMApplication*>& out) const;
  void DumpApplications(const std::function<void(CZOLMApplication*)>& visit) const;
  void UpdateLocalDataServer(const CYMInetAddr& address);
  void CleanUp();
  size_t GetSize() const { return m_apps.size(); }

 protected:
  static bool OnNode(const utils::CZOLMApp& app, const utils::CZOLMNodeAddress& node);

  CZOLMService* m_service;
  AppMap m_apps;
};

class CZOLMGlobalAppManager : public CZOLMApplicationManager {
 public:
  explicit CZOLMGlobalAppManager(CZOLMService* service) : CZOLMApplicationManager(service) {}

  // The shared rules; with `sync`, a change that answered CYM_OK is told
  // to this node's processes (not to the peers).
  int AddApp(const utils::CZOLMApp& app, bool sync) override;
  int RemoveApp(const utils::CZOLMApp& app, bool sync) override;
  int RemoveApp(const utils::ZOLMAppKey& key, bool sync) override;
  int RemoveApps(const utils::CZOLMNodeAddress& node, bool sync) override;
  int UpdateApp(const utils::CZOLMApp& app, bool sync) override;
};

class CZOLMLocalAppManager : public CZOLMApplicationManager, public CYMTimerWrapperIDSink {
 public:
  explicit CZOLMLocalAppManager(CZOLMService* service) : CZOLMApplicationManager(service) {}
  ~CZOLMLocalAppManager() override = default;

  // The local table first, then (with `sync`) the announcement to the
  // processes and the peers, then the global table without announcement.
  int AddApp(const utils::CZOLMApp& app, bool sync) override;
  int UpdateApp(const utils::CZOLMApp& app, bool sync) override;
  // The local table, then the global table with the caller's flag, then
  // (with `sync`) the announcement.
  int RemoveApp(const utils::CZOLMApp& app, bool sync) override;
  using CZOLMApplicationManager::RemoveApp;

  // The application under `key`, if any, takes `address` as its public
  // data-server address; nothing is announced.
  void UpdatePublicDataAddr(const utils::ZOLMAppKey& key, const CYMInetAddr& address);

  // Re-announce period in whole seconds (0 at construction: off); 0
  // cancels the timer. A running timer keeps its period until StartSync.
  void SetSyncTimer(long seconds);
  long GetSyncTimer() const { return m_periodSeconds; }
  // Schedules the repeating re-announce; period 0 leaves it off. The
  // timer's result.
  int StartSync();
  void StopSync() { m_timer.Cancel(); }
  bool IsSyncRunning() const { return m_timer.IsScheduled(); }
  // Announces every local record as an update.
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  CYMTimerWrapperID m_timer;
  long m_periodSeconds = 0;
};

}  // namespace zolmservice
}  // namespace zolm
