// The configuration store of the service: a persistent table of string keys
// and string values (<root>/system/database/config/config.persis, table
// ZOLMDATA) that starts as a copy of the service configuration, without its
// secret settings, and takes the changes of the attached processes
// (messages 80 add, 81 remove, 82 update, JSON {"key", "value"}) and of the
// command line.
//
//  - CConfigurationManager owns the table. One lock makes every table
//    operation whole: the main thread (process messages) and the command
//    line's thread both call it.
//  - CConfigurationLibhannel is one attached process's channel: a change the
//    table takes goes unchanged to every attached process, the sender
//    included; a refused one (unparsable text, empty key or value, no table,
//    an add of a stored key) is neither sent on nor answered.
//  - CConfigurationProcess (a member of CZOLM) ties them to the service: it
//    fills the table at start-up and sends the whole table, one 80 per row,
//    to each process whose registration the service accepts.
//
// The store stays per node: the peer-channel operations are built, but
// nothing calls them and the peers' configuration PDUs are dropped (they
// carry no visited list to flood by, and a whole-table sync would write a
// node's own settings over its peer's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "ZOLMSqliteDB.h"
#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CZOLMServerEndpoint;
class CZOLMTransport;
class CConfigurationLibhannel;
class CConfigurationProcess;

typedef std::unordered_map<CYMString, CYMString, CYMStringHash> ZOLMConfigItemMap;

class CConfigurationManager {
 public:
  explicit CConfigurationManager(CConfigurationProcess* owner) : m_owner(owner) {}
  CConfigurationManager(const CConfigurationManager&) = delete;
  CConfigurationManager& operator=(const CConfigurationManager&) = delete;

  // CYM_OK.
  int Init();
  // Opens the table at <root>/system/database/config/config.persis, its
  // folder made when missing; CYM_OK when it is open.
  int InitDB();
  bool IsOpen();

  // The table's result: CYM_ERROR_FAILURE for an empty key or value, a
  // closed table, and, for an add, a key the table holds already (a stored
  // key changes by an update, which the processes' copies follow). An
  // update and a removal of an absent key succeed.
  int AddConfig(const CYMString& key, const CYMString& value);
  int UpdateConfig(const CYMString& key, const CYMString& value);
  int RemoveConfig(const CYMString& key);
  // The stored value, "" when absent; always CYM_OK.
  int LookupConfig(const CYMString& key, CYMString& value);
  // Adds every row to `out`; the table's result.
  int GetAllData(ZOLMConfigItemMap& out);
  // Insert or replace, as the start-up copies the configuration.
  int SetConfig(const CYMString& key, const CYMString& value);

  // The whole table, one styled {"key", "value"} per row: as 80 with
  // argument 0 to a process (its endpoint or its channel), or to a peer
  // channel's SendAddConfig. Each send's result is ignored; CYM_OK, or
  // CYM_ERROR_FAILURE without a target or when the table cannot be read.
  int SyncConfig(CZOLMServerEndpoint* endpoint);
  int SyncConfig(CConfigurationLibhannel* channel);
  int SyncConfig(CZOLMTransport* peer);

 private:
  CConfigurationProcess* m_owner;
  utils::CZOLMSqliteDB m_table;
  CYMMutexThread m_mutex;
};

class CConfigurationProcess {
 public:
  explicit CConfigurationProcess(CZOLM* owner) : m_owner(owner), m_manager(this) {}
  virtual ~CConfigurationProcess() = default;
  CConfigurationProcess(const CConfigurationProcess&) = delete;
  CConfigurationProcess& operator=(const CConfigurationProcess&) = delete;

  // Loads the process-wide configuration, opens the table and writes every
  // pair of the configuration into it but the secret settings. CYM_OK, also
  // when the table could not be opened (every table operation then fails).
  virtual int OnZOLTInit(void* cookie);
  virtual void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}
  virtual int OnZOLTUnInit() { return CYM_OK; }

  // Every stored pair (the command line's listing); the table's result.
  int GetAllData(ZOLMConfigItemMap& out) { return m_manager.GetAllData(out); }
  // The unchanged message to every attached process whose registration was
  // accepted, of every datacenter; each send's result is ignored.
  virtual void SendToAllChannel(uint16_t type, uint32_t argument, const char* data, size_t length);
  // The whole table to a process that has just registered.
  int SyncData(CZOLMServerEndpoint* endpoint) { return m_manager.SyncConfig(endpoint); }
  // The whole table to a peer channel (nothing calls it: see the file
  // comment).
  int OnPeerChannel(CZOLMTransport* channel) { return m_manager.SyncConfig(channel); }
  // A peer's change, the JSON of a process's; applied as one and sent to
  // the local processes. CYM_OK when the table took it.
  int OnPeerConfigAdd(const char* data, size_t length);
  int OnPeerConfigRemove(const char* data, size_t length);
  int OnPeerConfigUpdate(const char* data, size_t length);

  // A change of `type` (80, 81, 82) in `data`: read, applied to the table
  // and, when it took it, sent to every attached process. CYM_OK then;
  // CYM_ERROR_FAILURE for a refused change or another type.
  int ApplyChange(uint16_t type, const char* data, size_t length);
  // The command line's changes: the message a process would send, applied
  // and sent on as one (ApplyChange), so that every attached copy hears it.
  int AddConfig(const CYMString& key, const CYMString& value);
  int RemoveConfig(const CYMString& key);

  CConfigurationManager& GetManager() { return m_manager; }
  CZOLM* GetOwner() const { return m_owner; }

 private:
  CZOLM* m_owner;
  CConfigurationManager m_manager;
};

// One attached process's configuration channel.
class CConfigurationLibhannel : public CZOLMServiceClient {
 public:
  // The service's configuration store.
  explicit CConfigurationLibhannel(CZOLMServerEndpoint* endpoint);
  CConfigurationLibhannel(CConfigurationProcess* process, CZOLMServerEndpoint* endpoint);

  // 80, 81, 82 to AddConfig, RemoveConfig, UpdateConfig; CYM_ERROR_FAILURE
  // for another type.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // The change's result (see CConfigurationProcess::ApplyChange).
  int AddConfig(const char* data, size_t length);
  int RemoveConfig(const char* data, size_t length);
  int UpdateConfig(const char* data, size_t length);
  // One message to this channel's process; CYM_ERROR_FAILURE without an
  // endpoint.
  virtual int SendToPeer(uint16_t type, uint32_t argument, const char* data, size_t length);

 private:
  CConfigurationProcess* m_process;
};

}  // namespace zolmservice
}  // namespace zolm
