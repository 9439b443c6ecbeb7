/*
 * Answers the service's own REST requests with JSON built from the attached process at the moment
 * of the request. Each API class joins a table entry, which says what to register, with an Answer
 * method. RegisterAPI or SetProcess has to come first, as it stores the process the answers read.
 * A request then enters through OnAPIRequest, which calls Answer for a GET and leaves the response
 * as it was for other methods.
 */
#include "zolmservice/management/ZOLMAPI.h"

#include <json/json.h>

#include <list>

#include "ZOLMAddress.h"
#include "ZOLMConfigLib.h"
#include "ZOLMNode.h"
#include "ZOLMProcess.h"
#include "ZOLMProcessInterface.h"

namespace zolm {
namespace zolmservice {

namespace {

// Entries are filled by position, in the order of CZOLMAPIEntry. The third string is the pattern
// to register, the fourth the path name given to the documentation. The file names start with a
// slash because RegisterAPI appends them straight to the bin home path.
const CZOLMAPIEntry kCluster = {"cluster", "quert cluster state", "/zolm/v1/cluster", "/cluster",
                                "/resources/api/zolm/v1/systemd/apicluster/path_get_clusterstate.json",
                                "GetClusterState",
                                "/resources/api/zolm/v1/systemd/apicluster/defin_get_clusterstate.json"};
const CZOLMAPIEntry kConfig = {"zolm config", "query zolm config", "/zolm/v1/zolmconfig", "/zolmconfig",
                               "/resources/api/zolm/v1/zolmconfig/path_config.json", "getzolmconfigresult",
                               "/resources/api/zolm/v1/zolmconfig/defin_get_config.json"};
const CZOLMAPIEntry kProcess = {"zolm process", "query zolm process", "/zolm/v1/zolmprocess", "/zolmprocess",
                                "/resources/api/zolm/v1/systemd/apizolmprocess/path_get_zolmprocess.json",
                                "GetZOLMProcess",
                                "/resources/api/zolm/v1/systemd/apizolmprocess/defin_get_zolmprocess.json"};
const CZOLMAPIEntry kSetting = {"zolm setting", "query zolm setting", "/zolm/v1/setting", "/setting",
                                "/resources/api/zolm/v1/systemd/apizolmsetting/path_get_zolmsetting.json",
                                "GetZOLMSetting",
                                "/resources/api/zolm/v1/systemd/apizolmsetting/defin_get_zolmsetting.json"};
const CZOLMAPIEntry kListenNodes = {"zolm listennodes", "query all listennodes", "/zolm/v1/listennodes",
                                    "/listennodes",
                                    "/resources/api/zolm/v1/systemd/apilistennodes/path_get_listennodes.json",
                                    "GetListenNodes",
                                    "/resources/api/zolm/v1/systemd/apilistennodes/defin_get_listennodes.json"};
const CZOLMAPIEntry kLocalAddress = {"localaddress", "query localaddress", "/zolm/v1/localaddress", "/localaddress",
                                     "/resources/api/zolm/v1/systemd/apilocaladdress/path_get_localaddress.json",
                                     "GetLocalAddress",
                                     "/resources/api/zolm/v1/systemd/apilocaladdress/defin_get_localaddress.json"};
const CZOLMAPIEntry kNode = {"node", "query all node", "/zolm/v1/node", "/node",
                             "/resources/api/zolm/v1/systemd/apinode/path_get_node.json", "GetNode",
                             "/resources/api/zolm/v1/systemd/apinode/defin_get_node.json"};

// Compares three spellings, not case in general: "gET" is not a GET here.
bool IsGet(const CYMString& method) { return method == "GET" || method == "Get" || method == "get"; }

// Null for a state outside 0 to 3; the cluster answer then leaves "local_state" out.
const char* ClusterStateName(uint32_t state) {
  switch (state) {
    case 0:
      return "NONE";
    case 1:
      return "FOLLOWER";
    case 2:
      return "CANDIDATE";
    case 3:
      return "LEADER";
    default:
      return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------ base

int CZOLMAPIBase::OnWebSocketData(const CYMString&, uint32_t, CYMString&) { return 0; }

// The result is 0 whatever the method, and also when Answer returned early for want of a process;
// the response text alone tells these cases apart.
int CZOLMAPIBase::OnAPIRequest(const CYMString&, uint32_t, const CYMString& method, const CYMString&,
                               std::vector<CYMString>&, CWebServerParams&, CYMString& response) {
  if (IsGet(method)) Answer(response);
  return 0;
}

// The process is stored before the web server is looked up, so Answer can read from it even when
// registration fails. The documentation calls have no part in the result.
int CZOLMAPIBase::RegisterAPI(IZOLMProcess* process) {
  m_process = process;
  IWebServer* web = process ? process->GetWebServer() : nullptr;
  if (!web) return CYM_ERROR_FAILURE;
  const CYMString home = GetBinHomePath();
  web->AddAPIDocsTag(0, m_entry.tagName, m_entry.tagDescription);
  const int rv = web->RegisterAPI(this, m_entry.pattern);
  web->AddAPIDocsPath(0, m_entry.pathName, home + m_entry.pathFile);
  web->AddAPIDocsDefinition(0, m_entry.definitionName, home + m_entry.definitionFile);
  return rv;
}

// ------------------------------------------------------------ the registered three

CZOLMClusterAPI::CZOLMClusterAPI(CZOLM* owner) : CZOLMAPIBase(owner, kCluster) {}

// The node list starts as a JSON null, which append turns into an array: two peers give an array
// of two, no peers give "nodes": null. A client has to accept both forms. Without a process
// nothing is written.
void CZOLMClusterAPI::Answer(CYMString& out) {
  if (!m_process) return;
  Json::Value answer(Json::objectValue);
  if (const char* state = ClusterStateName(m_process->GetState())) answer["local_state"] = state;
  std::list<utils::CZOLMNode> nodes;
  m_process->GetPeerNodes(nodes);
  Json::Value list(Json::nullValue);
  for (const utils::CZOLMNode& node : nodes) {
    Json::Value item(Json::objectValue);
    node.ToJson(item);
    list.append(item);
  }
  answer["nodes"] = list;
  out = answer.toStyledString();
}

CZOLMConfigAPI::CZOLMConfigAPI(CZOLM* owner) : CZOLMAPIBase(owner, kConfig) {}

// Without a process, or with one that has no configuration, this still writes an answer: the item
// list stays empty and the text is that of zero items.
void CZOLMConfigAPI::Answer(CYMString& out) {
  // The items the service's own process holds, in list order; with none the
  // array's form is the text "null".
  Json::Value items(Json::nullValue);
  std::list<utils::CZOLMConfigItem> list;
  if (IZOLMConfiguration* config = m_process ? m_process->GetConfig() : nullptr) config->GetAll(list);
  for (const utils::CZOLMConfigItem& i : list) {
    Json::Value item(Json::objectValue);
    item["key"] = static_cast<const std::string&>(i.m_key);
    item["value"] = static_cast<const std::string&>(i.m_value);
    items.append(item);
  }
  out = items.toStyledString();
}

// Keys go out exactly as spelled here, "cateGory" and "restartCout" included, so a changed letter
// changes the output for its readers. "pno" is written signed, while the pid, the restart count
// and the two flag fields are unsigned.
void ZOLMProcessRecord(const utils::CZOLMProcess& p, Json::Value& item) {
  item["bootFlag"] = static_cast<Json::UInt>(p.GetBootFlag());
  item["cateGory"] = p.GetCategory();
  item["desc"] = p.GetDesc();
  item["isApp"] = p.GetIsApp();
  item["operationState"] = p.GetOperationstate();
  item["origin"] = p.GetOrigin();
  item["pid"] = static_cast<Json::UInt>(p.GetPid());
  item["pno"] = static_cast<Json::Int>(p.GetPno());
  item["processName"] = p.GetProcessName();
  item["processOperation"] = p.GetProcessoperation();
  item["processPath"] = p.GetProcessPath();
  item["restartCout"] = static_cast<Json::UInt>(p.GetRestartCount());
  item["sysbootFlags"] = static_cast<Json::UInt>(p.GetSysbootflags());
  item["title"] = p.GetTitle();
  item["processURL"] = p.GetURL();
  item["version"] = p.GetVersion();
}

CZOLMProcessAPI::CZOLMProcessAPI(CZOLM* owner) : CZOLMAPIBase(owner, kProcess) {}

void CZOLMProcessAPI::Answer(CYMString& out) {
  if (!m_process) return;
  // Starts as null so that isNull below tells whether the callback added a record; an empty array
  // would come out as "[]" instead of an empty body.
  Json::Value list(Json::nullValue);
  m_process->DumpProcessList([&list](const utils::CZOLMProcess& p) {
    Json::Value item(Json::objectValue);
    ZOLMProcessRecord(p, item);
    list.append(item);
  });
  if (list.isNull()) return;  // no process: an empty body
  out = list.toStyledString();
}

// ------------------------------------------------------------ not registered

CZOLMSettingAPI::CZOLMSettingAPI(CZOLM* owner) : CZOLMAPIBase(owner, kSetting) {}

// The settings text goes out as the process gives it, with no JSON built around it; without a
// process `out` is left alone.
void CZOLMSettingAPI::Answer(CYMString& out) {
  if (m_process) out = m_process->GetSettings();
}

// No owner is passed, and m_process stays null until RegisterAPI or SetProcess is called.
CZOLMListenNodesAPI::CZOLMListenNodesAPI() : CZOLMAPIBase(nullptr, kListenNodes) {}

CZOLMLocalAddressAPI::CZOLMLocalAddressAPI() : CZOLMAPIBase(nullptr, kLocalAddress) {}

void CZOLMLocalAddressAPI::Answer(CYMString& out) {
  if (!m_process) return;
  utils::CZOLMAddress addr;
  m_process->GetLocalZOLMAddr(addr);
  Json::Value answer(Json::objectValue);
  answer["localIP"] = addr.GetIpAddr().GetIpDisplayName();
  answer["clusterId"] = static_cast<Json::UInt>(addr.GetClusterId());
  answer["datacenterId"] = static_cast<Json::UInt>(addr.GetDataCenterId());
  answer["nodeId"] = static_cast<Json::UInt>(addr.GetNodeId());
  // The flag goes out as the text "true" or "false", not as a JSON boolean, so a client has to
  // compare strings.
  answer["publicFlag"] = addr.IsPublic() ? "true" : "false";
  answer["controllerIP"] = addr.GetControllerIpAddr().GetIpDisplayName();
  answer["controllerPort"] = static_cast<Json::UInt>(addr.GetControllerIpAddr().GetPort());
  answer["publicIP"] = addr.GetPubIpAddr().GetIpDisplayName();
  out = answer.toStyledString();
}

CZOLMNodeAPI::CZOLMNodeAPI() : CZOLMAPIBase(nullptr, kNode) {}

// The list starts as an array, so a process with no peers gives "[]", where the cluster answer
// gives null for its nodes.
void CZOLMNodeAPI::Answer(CYMString& out) {
  if (!m_process) return;
  Json::Value list(Json::arrayValue);
  m_process->DumpPeerNodes([&list](const utils::CZOLMNode& node) {
    Json::Value item(Json::objectValue);
    item["pno"] = static_cast<Json::UInt>(node.GetJno());
    item["serviceno"] = static_cast<Json::UInt>(node.GetServiceNo());
    item["clusterid"] = static_cast<Json::UInt>(node.GetClusterId());
    item["datacenterid"] = static_cast<Json::UInt>(node.GetDataCenterId());
    item["nodeid"] = static_cast<Json::UInt>(node.GetNodeId());
    // Status 1 marks a node the tables hold as disconnected.
    item["status"] = node.GetStatus() == 1 ? "disconnect" : "connect";
    item["p2pstatus"] = "";
    // hostAddr and hostName both come from GetPubIpAddr, ipAddr and port from GetIpAddr, so the
    // port goes with ipAddr and not with hostAddr.
    item["hostAddr"] = node.GetPubIpAddr().GetIpDisplayName();
    item["hostName"] = node.GetPubIpAddr().ToString();
    item["ipAddr"] = node.GetIpAddr().GetIpDisplayName();
    item["port"] = static_cast<Json::UInt>(node.GetIpAddr().GetPort());
    item["controllerip"] = node.GetControllerIpAddr().GetIpDisplayName();
    list.append(item);
  });
  out = list.toStyledString();
}

// ------------------------------------------------------------ the set

int CZOLMAPI::RegisterAPI(IZOLMProcess* process) {
  int result = CYM_OK;
  for (CZOLMAPIBase* api : {static_cast<CZOLMAPIBase*>(&m_cluster), static_cast<CZOLMAPIBase*>(&m_config),
                            static_cast<CZOLMAPIBase*>(&m_process)}) {
    const int rv = api->RegisterAPI(process);
    // With results CYM_OK, 5 and 7 the caller sees 5. A null process makes all three fail, and the
    // result is then CYM_ERROR_FAILURE.
    if (rv != CYM_OK && result == CYM_OK) result = rv;
  }
  return result;
}

}  // namespace zolmservice
}  // namespace zolm
