/*
 * Maps typed command words to handler objects and sets them up for a process. A fixed table gives
 * each word's parent, help text and handler name. RegisterCmd makes the handlers that do not exist
 * yet by asking the family factories in turn, then hands them the process and owner, and last
 * creates the commands at the process's OAM manager. Handlers enter themselves by name in a
 * registry shared by the whole program and leave it when destroyed. That registry does not own
 * them; CZOLMCmd owns those it made.
 */
#include "zolmservice/cli/ZOLMCmd.h"

#include "osal/osal.h"
#include "zolmservice/ZOLM.h"

namespace zolm {
namespace zolmservice {

namespace {

// The first four columns are parent, word, help and handler name. A parent of two words is a path:
// "display webserver" puts "api" under row 13. Such a parent stands before its children; keep that
// order, because RegisterCmd creates the commands from top to bottom. Rows with a null handler
// name only group others, while row 65 does both: "zolm module" has its own handler and four words
// below it. Rows 1 and 3 share one handler.
const ZOLMCmdRow kTable[] = {
    {"show", "display", "show zolm Info", "CCmdShowClusterState", "m_cmdshowclusterstate"},  // 1
    {"display", "zolmprocess", "show zolm process", "CCmdShowZolmProcess", "m_cmdshowzolmprocess"},  // 2
    {"display", "cluster-state", "show zolm cluster state", "CCmdShowClusterState", "m_cmdshowclusterstate"},  // 3
    {"display", "nodes", "show zolm nodes", "CCmdDisplayNodes", "m_cmddisplaynodes"},  // 4
    {"display", "localnodes", "show local zolm nodes", "CCmdDisplayLocalNodesDB", "m_cmddisplaylocalnodes"},  // 5
    {"display", "p2psession", "show p2p sessions", "CCmdDisplayP2PSessions", "m_disp2psessions"},  // 6
    {"display", "flows", "show flow", "CCmdDisplayFlows", "m_disflow"},  // 7
    {"display", "nodedb", "show zolm nodedb", "CCmdDisplayNodesDB", "m_disnodedb"},  // 8
    {"display", "setting", "show zolm setting", "CCmdShowZolmSetting", "m_cmdshowzolmsetting"},  // 9
    {"display", "address", "show zolm address", "CCmdShowZolmAddress", "m_cmdshowzolmaddress"},  // 10
    {"display", "config", "show config database", "CCmdShowConfig", "m_cmdshowconfig"},  // 11
    {"display", "sysdb", "show sysdb database", "CCmdShowSysdb", "m_showsysdb"},  // 12
    {"display", "webserver", "show webserver info", nullptr, nullptr},  // 13
    {"display webserver", "api", "show webserver api", "CCmdShowWebServerAPI", "m_showapi"},  // 14
    {"display", "syslog", "show syslog info", "CCmdShowSysLog", "m_syslog"},  // 15
    {"display", "cluster-server", "show all cluster server", "CCmdShowChannelServers", "m_showchannelservers"},  // 16
    {"display", "zones", "show all node zones", "CCmdDisplayZones", "m_diszone"},  // 17
    {"display", "apps", "show application info", "CCmdShowApps", "m_showapps"},  // 18
    {"display", "localapps", "show local application info", "CCmdShowLocalApps", "m_showlocalapps"},  // 19
    {"display", "zolmnode", "show node info", nullptr, nullptr},  // 20
    {"display zolmnode", "apps", "show node's application info", "CCmdDisplayNodeApps", "m_dispnodeapps"},  // 21
    {"display", "links", "show link info", "CCmdShowLinks", "m_showlinks"},  // 22
    {"display", "shmchannel", "show shm channel", "CCmdShowShmChannels", "m_showshmchannel"},  // 23
    {"display", "local-links", "show local link info", "CCmdShowLocalLinks", "m_showlocallinks"},  // 24
    {"display", "topology", "show topology", "CCmdDisplayTopology", "m_distop"},  // 25
    {"display", "neighbor", "show neighbor", "CCmdShowNeighbor", "m_disneighbor"},  // 26
    {"link", "add", "add link", "CCmdAddLink", "m_addlink"},  // 27
    {"link", "remove", "remove link", "CCmdRemoveLink", "m_removelink"},  // 28
    {"link", "clean", "clean all link", "CCmdLinkClean", "m_linkclean"},  // 29
    {"link", "load", "load link from local config", "CCmdLinkLoadFromJson", "m_linkload"},  // 30
    {"link", "dump", "dump link", "CCmdLinkDump", "m_linkdump"},  // 31
    {"link", "sync", "link sync params", nullptr, nullptr},  // 32
    {"link sync", "param", "link sync params", "CCmdLinkSyncTimer", "m_linksynctimer"},  // 33
    {"link sync", "stop", "link sync stop", "CCmdLinkSyncStop", "m_linksyncstop"},  // 34
    {"link sync", "start", "link sync start", "CCmdLinkSyncStart", "m_linksyncstart"},  // 35
    {"apps", "sync", "apps sync params", nullptr, nullptr},  // 36
    {"apps sync", "param", "apps sync params", "CCmdAppsSyncTimer", "m_appsynctimer"},  // 37
    {"apps sync", "stop", "apps sync stop", "CCmdAppsSyncStop", "m_appsyncstop"},  // 38
    {"apps sync", "start", "apps sync start", "CCmdAppsSyncStart", "m_appsyncstart"},  // 39
    {"topology", "build", "build topology", "CCmdBuildTopology", "m_buildtop"},  // 40
    {"topology", "findpath", "find path", "CCmdFindPath", "m_findpath"},  // 41
    {"topology", "findnext", "find next node", "CCmdTopologyFindNextNode", "m_findnext"},  // 42
    {"node", "heartbeat", "heartbeat node", "CCmdNodeKeepAliveTimer", "m_nodekeepalive"},  // 43
    {"node", "timer", "set node timer to check timeout", "CCmdNodeTimer", "m_nodetimer"},  // 44
    {"node", "timeout", "set node timeout", "CCmdNodeTimeout", "m_nodetimeout"},  // 45
    {"node", "add", "add zolm node", "CCmdAddNode", "m_cmdcreatezolmnode"},  // 46
    {"node", "remove", "remove zolm node", "CCmdRemoveNode", "m_cmdremovezolmnode"},  // 47
    {"node", "clean", "clean all of the node channel", "CCmdNodeClean", "m_nodeclean"},  // 48
    {"node", "load", "load from local config", "CCmdNodeLoadFromJson", "m_nodeload"},  // 49
    {"", "useradd", "add a new user", "CCmdUserAdd", "m_useradd"},  // 50
    {"", "passwd", "set use password", "CCmdPasswd", "m_passwd"},  // 51
    {"display", "users", "show users", "CCmdShowUsers", "m_showusers"},  // 52
    {"", "userdel", "remove a user", "CCmdUserdel", "m_userdel"},  // 53
    {"config", "add", "add a new config item", "CCmdConfigAdd", "m_configadd"},  // 54
    {"config", "remove", "remove a config item", "CCmdConfigRemove", "m_configremove"},  // 55
    {"config", "find", "find a config item", "CCmdConfigFind", "m_configfind"},  // 56
    {"sysdb", "add", "add a new db item", "CCmdSysdbAdd", "m_addsysdb"},  // 57
    {"sysdb", "remove", "remove a db item", "CCmdSysdbRemove", "m_removesysdb"},  // 58
    {"sysdb", "find", "find a db item", "CCmdSysdbLookup", "m_lookupsysdb"},  // 59
    {"sysdb", "clean", "remove all db item", "CCmdSysdbClean", "m_cleansysdb"},  // 60
    {"sysdb", "repair", "repair db", "CCmdSysdbRecovery", "m_sysdbrepair"},  // 61
    {"zolm", "shutdown", "shut down the system", "CCmdShutdown", "m_shutdown"},  // 62
    {"zolm", "stop", "stop zolm applications", "CCmdZOLMStop", "m_zolmstop"},  // 63
    {"zolm", "start", "start zolm applications", "CCmdZOLMStart", "m_zolmstart"},  // 64
    {"zolm", "module", "zolm module config", "CCmdZOLMModule", "m_zolmmodule"},  // 65
    {"zolm module", "add", "add zolm module", "CCmdZOLMModuleAdd", "m_zolmmoduleadd"},  // 66
    {"zolm module", "remove", "remove zolm module", "CCmdZOLMModuleRemove", "m_zolmmoduleremove"},  // 67
    {"zolm module", "install", "install zolm module", "CCmdZOLMModuleInstall", "m_zolmmoduleinstall"},  // 68
    {"zolm module", "uninstall", "uninstall zolm module", "CCmdZOLMModuleUninstall", "m_zolmmoduleuninstall"},  // 69
    {"data-fwd", "ping", "ping peer node", "CCmdZOLMPing", "m_zolmping"},  // 70
    {"data-fwd-table", "select", "select data forwarding table", "CCmdDataFwdSelect", "m_fwdselect"},  // 71
    {"display", "fwd-channel", "show forwarding channel", "CCmdDisplayDataFwdChannel", "m_showdatafwdchannel"},  // 72
    {"discovery", "start", "start discovery", "CCmdListenDiscovery", "m_cmdlistendiscovery"},  // 73
    {"discovery", "stop", "stop discovery", "CCmdStopDiscovery", "m_cmdstopdiscovery"},  // 74
    {"enable", "passwd", "enable password login", "CCmdEnablePasswd", "m_cmdenablepasswd"},  // 75
    {"disable", "passwd", "disable password login", "CCmdDisablePasswd", "m_cmddisablepasswd"},  // 76
    {"", "python", "run python scripts", "CCmdPython", "m_cmdpython"},  // 77
    {"", "moxlang", "run moxlang scripts", "CCmdMoxlang", "m_cmdmoxlang"},  // 78
    {"", "moxlangpath", "config moxlang include path", "CCmdXmlIncludePath", "m_xmlinclude"},  // 79
    {"", "markextpath", "config markext path", "CCmdMarkExtPath", "m_markextpath"},  // 80
    {"", "pythonpath", "config python path", "CCmdXmlPythonLibPath", "m_pythonpath"},  // 81
    {"display", "moxlang path", "show moxlang path", "CCmdShowIncludePath", "m_cmdshowmoxlangpath"},  // 82
    {"display", "markext path", "show markext path", "CCmdShowModulePath", "m_cmdshowmarkextpath"},  // 83
    {"display", "python path", "show python path", "CCmdShowPythonLibPath", "m_cmdshowpythonpath"},  // 84
    {"display", "module", "show zolm module", "CCmdZOLMModuleShow", "m_moduleshow"},  // 85
    {"display", "cluster-channel", "show cluster channel", "CCmdShowClusterChannel", "m_displayclusterchannels"},  // 86
    {"display", "data-fwd-table", "show data forwarding table", "CCmdDisplayDataFwdTable", "m_showdatawfdtable"},  // 87
    {"display", "dataservice", "show data service info", "CCmdDisplayDataService", "m_showdataservice"},  // 88
    {"display", "nodeservice", "show node service type", "CCmdDisplayNodeServiceType", "m_disnodeservice"},  // 89
    {"data", "start", "start data listen service", "CCmdDataServiceStart", "m_datastart"},  // 90
    {"data", "stop", "stop data listen service", "CCmdDataServiceStop", "m_datastop"},  // 91
    {"display", "appserver", "show appserver info", "CCmdDisplayAppServer", "m_appserverdisplay"},  // 92
    {"appserver", "clean", "clean appserver", "CCmdAppServerClean", "m_appserverclean"},  // 93
    {"appserver", "start", "start appserver", "CCmdAppServerListenStart", "m_appserverstart"},  // 94
    {"appserver", "stop", "stop appserver listen", "CCmdAppServerListenStop", "m_appserverstop"},  // 95
    {"appserver", "load", "Load from config json file", "CCmdAppServerLoadFromJson", "m_appserverload"},  // 96
    {"appserver", "destroy", "destroy a appserver", "CCmdAppServerDestory", "m_cmdappserverdestroy"},  // 97
    {"appserver-inet", "create", "create a inet appserver", "CCmdAppServerInetCreate", "m_cmdappsvrinet_create"},  // 98
    {"appserver-ipc", "create", "create ipc appserver", "CCmdAppServerIPCCreate", "m_cmdappsvripc_create"},  // 99
    {"appserver-shmipc", "create", "create shmipc appserver", "CCmdAppServerShmipcCreate", "m_cmdappsvrshm_create"},  // 100
    {"cluster-channel", "echo", "set echo timer ", "CCmdClusterTimer", "m_clustertimer"},  // 101
    {"cluster-channel", "load", "load cluster channel from json", "CCmdClusterLoadFromJson", "m_clusterload"},  // 102
    {"cluster-channel", "clean", "clean up all of channel", "CCmdClusterChannelClean", "m_clusterclean"},  // 103
    {"cluster-channel", "disconnect", "disconnect to zolm node", "CCmdClusterChannelDisconnect", "m_clusterchanneldisconnect"},  // 104
    {"cluster-channel", "connect", "connect to zolm node", "CCmdClusterChannelConnect", "m_clusterchannelconnect"},  // 105
    {"cluster-channel", "auth", "cluster channel auth", "CCmdClusterChannelAuth", "m_clusterchannelauth"},  // 106
    {"cluster-channel", "add", "add a zolm channel", "CCmdClusterChannelCreate", "m_channeladd"},  // 107
    {"cluster-channel", "remove", "remove zolm channel", "CCmdClusterChannelDestroy", "m_channelremove"},  // 108
    {"cluster-server", "load", "load cluster server from json", "CCmdClusterServerLoadFromJson", "m_clusterserverload"},  // 109
    {"cluster-server", "clean", "clean up all of server", "CCmdClusterServerClean", "m_clusterserverclean"},  // 110
    {"cluster-server", "add", "add a cluster server", "CCmdAddClusterServer", "m_clusterserveradd"},  // 111
    {"cluster-server", "remove", "remove a cluster server", "CCmdRemoveClusterServer", "m_removeclusterserver"},  // 112
    {"cluster-server", "hostname", "set host name for cluster server", "CCmdClusterServerHostName", "m_clustersethostname"},  // 113
    {"cluster-server", "auth", "cluster server auth", "CCmdClusterServerAuth", "m_clusterauth"},  // 114
    {"zone", "create", "create a node zone", "CCmdZoneCreate", "m_createzone"},  // 115
    {"zone", "destroy", "destroy a node zone", "CCmdZoneDestroy", "m_destroyzone"},  // 116
    {"acceptor", "add", "create a acceptor", "CCmdAcceptorAdd", "m_acceptoradd"},  // 117
    {"acceptor", "remove", "destroy acceptor", "CCmdAcceptorRemove", "m_acceptorremove"},  // 118
    {"display", "acceptor", "display acceptor", "CCmdShowAcceptor", "m_cmdshowacceptor"},  // 119
    {"display", "connector", "display connector", "CCmdShowConnector", "m_cmdshowconnector"},  // 120
    {"connector", "add", "create a connector", "CCmdConnectorAdd", "m_connectoradd"},  // 121
    {"connector", "remove", "destroy a connector", "CCmdConnectorRemove", "m_connectorremove"},  // 122
    {"connector", "start", "start a connector", "CCmdConnectorStart", "m_connectorstart"},  // 123
    {"connector", "stop", "stop a connector", "CCmdConnectorStop", "m_connectorstop"},  // 124
    {"display", "transport-manager", "display transport manager", "CCmdShowTransport", "m_cmdshowtransport"},  // 125
    {"display", "transport", "display all transport", "CCmdShowTransportManager", "m_cmdshowalltrans"},  // 126
};

// Built on first use, so a handler constructed during static start-up, before this file's own
// statics, still finds the map. It holds plain pointers and frees nothing: an entry stays valid
// because the handler's destructor takes it out. The map has no lock, so callers must not make,
// look up and destroy handlers on different threads at the same time.
std::map<std::string, CZOLMCmdHandler*>& Registry() {
  static std::map<std::string, CZOLMCmdHandler*> registry;
  return registry;
}

// Each factory is expected to answer null for a name outside its family. The order matters only if
// two families know the same name, when the earlier one wins. A new family has to be added here,
// or its rows end up as commands without a handler.
std::unique_ptr<CZOLMCmdHandler> (*const kFamilies[])(const std::string&) = {
    ZOLMMakeDataCmdHandler, ZOLMMakeServerCmdHandler, ZOLMMakeClusterCmdHandler, ZOLMMakeTransportCmdHandler,
    ZOLMMakeNodeCmdHandler, ZOLMMakeLinkCmdHandler, ZOLMMakeTopologyCmdHandler, ZOLMMakeZoneCmdHandler,
    ZOLMMakeSystemCmdHandler, ZOLMMakeModuleCmdHandler, ZOLMMakeScriptCmdHandler, ZOLMMakeConfigCmdHandler,
    ZOLMMakeSysdbCmdHandler};

}  // namespace

// Hands out the table in place, so the caller must neither free nor change it. The count comes
// from the array's size, 126 rows as it stands, and follows by itself when rows are added.
const ZOLMCmdRow* ZOLMGetCmdTable(size_t& count) {
  count = sizeof(kTable) / sizeof(kTable[0]);
  return kTable;
}

// A null name makes a handler that stays out of the registry and can be reached only through
// whoever holds it.
CZOLMCmdHandler::CZOLMCmdHandler(const char* objectName) {
  if (!objectName) return;
  m_objectName = objectName;
  // A second handler of the same name takes the entry over; the first lives on but is no longer
  // found by name.
  Registry()[m_objectName] = this;
}

// Undoes both ties of the handler: its registry entry and the command that points to it.
CZOLMCmdHandler::~CZOLMCmdHandler() {
  auto it = Registry().find(m_objectName);
  // The entry goes only if it is this handler's own. Say A and then B were made under one name:
  // the entry points to B, so destroying A must leave it, or B could no longer be found.
  if (it != Registry().end() && it->second == this) Registry().erase(it);
  // A command can outlive its handler, so it is told to let go before the object is gone.
  if (m_command) m_command->UnRegisterHandler();
}

// Uses find instead of the index operator, which would add a null entry for every unknown name.
// The caller gets a borrowed pointer, valid until that handler is destroyed.
CZOLMCmdHandler* ZOLMFindCmdHandler(const std::string& objectName) {
  auto it = Registry().find(objectName);
  return it == Registry().end() ? nullptr : it->second;
}

// Returns a new handler owned by the caller, or null when no family knows the name. Unlike
// ZOLMFindCmdHandler it does not look for an existing one, so RegisterCmd checks first.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeCmdHandler(const std::string& objectName) {
  for (auto make : kFamilies) {
    // The condition is true only for a non-null handler; a null one is dropped and the next family
    // is tried.
    if (std::unique_ptr<CZOLMCmdHandler> handler = make(objectName)) return handler;
  }
  return nullptr;
}

CZOLMCmd::CZOLMCmd(CZOLM* owner) : m_owner(owner) { osal_printf("CZOLMCmd::CZOLMCmd\n"); }

// Destroying m_handlers runs the destructor of each handler made here, which clears its registry
// entry and releases its command.
CZOLMCmd::~CZOLMCmd() = default;

// The registry comes first, so a handler registered later under the same name is preferred to the
// one kept here. m_handlers is keyed by the table's name and still finds an own handler that has
// lost its registry entry, as happens when a later one took the entry over and was then destroyed.
// Null means neither place has it.
CZOLMCmdHandler* CZOLMCmd::GetRowHandler(const std::string& objectName) {
  if (CZOLMCmdHandler* handler = ZOLMFindCmdHandler(objectName)) return handler;
  auto it = m_handlers.find(objectName);
  return it == m_handlers.end() ? nullptr : it->second.get();
}

// Works in three passes over the table, so that the handlers exist and know their process before
// the first command is created. It can be called again: handlers already there are kept, get the
// new process, and the commands are created at that process's manager.
int CZOLMCmd::RegisterCmd(IZOLMProcess* process) {
  // Stored before the check, so it is replaced even when the call fails.
  m_process = process;
  IOAMManager* oam = process ? process->GetOAMManager() : nullptr;
  if (!oam) return CYM_ERROR_FAILURE;
  for (const ZOLMCmdRow& row : kTable) {
    // Skips group rows, names that already have a handler anywhere in the program, and names this
    // set has made before. When the loop comes to row 3, CCmdShowClusterState was already dealt
    // with at row 1, so no second object takes over its registry entry.
    if (!row.handlerObject || ZOLMFindCmdHandler(row.handlerObject) || m_handlers.count(row.handlerObject)) continue;
    // Handlers made here live as long as this command set.
    if (std::unique_ptr<CZOLMCmdHandler> own = ZOLMMakeCmdHandler(row.handlerObject)) {
      // Moves the ownership into this set; a registry entry for the handler remains a plain
      // pointer.
      m_handlers[row.handlerObject] = std::move(own);
    }
  }
  for (const ZOLMCmdRow& row : kTable) {
    if (CZOLMCmdHandler* handler = row.handlerObject ? GetRowHandler(row.handlerObject) : nullptr) {
      handler->SetProcess(process, m_owner);
    }
  }
  for (const ZOLMCmdRow& row : kTable) {
    // Null for a group row, and also when no family knew the name. The command is created all the
    // same, so the words below a group row have a parent to hang from.
    ICommandHandler* handler = row.handlerObject ? GetRowHandler(row.handlerObject) : nullptr;
    oam->CreateCommand(handler, row.parent, row.word, 0, row.help);
  }
  // Says that the manager was there and the table was gone through, not that every row got a
  // handler.
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
