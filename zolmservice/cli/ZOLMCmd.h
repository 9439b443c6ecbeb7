// The service's own command set: the table of its commands, registered
// through the OAM library of the service's own process, so that they reach
// the command line as an application's commands do.
//
// A command's handler is an object of a class derived from CZOLMCmdHandler
// (most through CZOLMCmdBase, ZOLMCmdHandler.h), named in the table ("m_"
// and a short name). The command set makes and owns the handlers of its
// families by object name; a static handler object enters the registry
// when constructed and is used instead. Four rows have no handler at all:
// they are groups.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "OAMManager.h"
#include "moxbase/moxbase.h"

namespace zolm {
class IZOLMProcess;
namespace zolmservice {

class CZOLM;

// One row of the service's command table (all in mode 0).
struct ZOLMCmdRow {
  const char* parent;   // "" at the top level
  const char* word;
  const char* help;
  const char* handlerClass;   // null for a group without handler
  const char* handlerObject;  // the handler object's name
};
// The table in registration order; `count` gets its length.
const ZOLMCmdRow* ZOLMGetCmdTable(size_t& count);

class CZOLMCmdHandler : public ICommandHandler {
 public:
  // Enters the handler in the registry under `objectName`.
  explicit CZOLMCmdHandler(const char* objectName);
  // Leaves the registry and withdraws its command.
  ~CZOLMCmdHandler() override;
  CZOLMCmdHandler(const CZOLMCmdHandler&) = delete;
  CZOLMCmdHandler& operator=(const CZOLMCmdHandler&) = delete;

  void SetProcess(IZOLMProcess* process, CZOLM* zolm) {
    m_process = process;
    m_zolm = zolm;
  }
  void OnCreateCommand(CYMAutoPtr<ICommand>& command) override { m_command = command; }
  ICommand* GetCommand() const { return m_command.Get(); }
  const std::string& GetObjectName() const { return m_objectName; }
  // A handler the command set makes (not in the registry) takes the object
  // name of its row.
  void SetObjectName(const std::string& name) {
    if (m_objectName.empty()) m_objectName = name;
  }

 protected:
  IZOLMProcess* m_process = nullptr;
  CZOLM* m_zolm = nullptr;
  CYMAutoPtr<ICommand> m_command;
  std::string m_objectName;
};

// The handler object of that name, or null.
CZOLMCmdHandler* ZOLMFindCmdHandler(const std::string& objectName);
// The handler of an object name made by the family that has it (below),
// owned by the caller; null when no family has it.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeCmdHandler(const std::string& objectName);
// The handler families: each makes the handler of an object name of its
// own, owned by the caller, and null for other names.
// Data plane: data ping, forwarder selection, P2P sessions.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeDataCmdHandler(const std::string& objectName);
// Application servers.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeServerCmdHandler(const std::string& objectName);
// Cluster servers, the cluster state and cluster channels.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeClusterCmdHandler(const std::string& objectName);
// Acceptors, connectors and transports.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeTransportCmdHandler(const std::string& objectName);
// The node database, local nodes, node timers and the zone keepalive.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeNodeCmdHandler(const std::string& objectName);
// Links and the re-announcement of local links.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeLinkCmdHandler(const std::string& objectName);
// Topology building, paths and next hops, neighbours and flows.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeTopologyCmdHandler(const std::string& objectName);
// Node zones, applications and the re-announcement of local applications.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeZoneCmdHandler(const std::string& objectName);
// The service itself: bootstrap start, shutdown, password login, user
// accounts, the own process's address, process table and settings.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeSystemCmdHandler(const std::string& objectName);
// Service modules and the engine's extension folders.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeModuleCmdHandler(const std::string& objectName);
// Python and moxlang runs, the engine's Python and include paths.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeScriptCmdHandler(const std::string& objectName);
// The configuration store and multicast discovery.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeConfigCmdHandler(const std::string& objectName);
// The system database, the system log's table and the web APIs.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeSysdbCmdHandler(const std::string& objectName);

class CZOLMCmd : public IOAMManagerSink {
 public:
  explicit CZOLMCmd(CZOLM* owner);
  ~CZOLMCmd() override;
  CZOLMCmd(const CZOLMCmd&) = delete;
  CZOLMCmd& operator=(const CZOLMCmd&) = delete;

  void OnConfigChange(const CYMString&, const CYMString&, const CYMString&) override {}
  void OnDefaultConfigInit(const CYMString&, const CYMString&) override {}
  void OnCommit() override {}
  void OnShowCommond(const CYMString&, ICommand*) override {}

  // Registers every row through `process`'s OAM library. CYM_OK, or
  // CYM_ERROR_FAILURE without a process or library.
  int RegisterCmd(IZOLMProcess* process);
  // The handler of a row; null for groups and before RegisterCmd.
  CZOLMCmdHandler* GetRowHandler(const std::string& objectName);

 private:
  CZOLM* m_owner;
  IZOLMProcess* m_process = nullptr;
  // The handlers the families made, by object name.
  std::map<std::string, std::unique_ptr<CZOLMCmdHandler>> m_handlers;
};

}  // namespace zolmservice
}  // namespace zolm
