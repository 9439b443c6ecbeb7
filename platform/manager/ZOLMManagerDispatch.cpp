// The manager's dispatch of the service's messages. Every message reaching
// Dispatch has passed the catalogue's size rule for the process side, so
// each handler may read its fixed layout.
#include <algorithm>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"

namespace zolm {

using utils::CZOLMAddress;
using utils::CZOLMApp;
using utils::CZOLMNode;
using utils::CZOLMNodeAddress;
using utils::CZOLMProcess;

namespace {

// The application's OnBootOK, on the event thread; skipped when the
// manager is gone by then.
class CBootOKEvent : public IYMEvent {
 public:
  CBootOKEvent(IZOLMProcessSink* sink, const std::shared_ptr<char>& alive) : m_sink(sink), m_alive(alive) {}
  int OnEventFire() override {
    if (!m_alive.expired() && m_sink) m_sink->OnBootOK();
    return CYM_OK;
  }

 private:
  IZOLMProcessSink* m_sink;
  std::weak_ptr<char> m_alive;
};

// A message of a feature library's family: its body after the header, null
// and 0 without one.
template <class Lib>
void ToFeatureLib(Lib& lib, uint16_t type, const char* msg, size_t length) {
  const size_t body = std::min<size_t>(CYMGetBE32(msg + 8), length - utils::kZOLMHeaderSize);
  lib.OnZOLMMessage(type, CYMGetBE32(msg + 4), body ? msg + utils::kZOLMHeaderSize : nullptr, body);
}

bool ParseJson(const char* data, size_t length, Json::Value& value) {
  return utils::zolm_parse_json(data, data + length, value);
}

}  // namespace

void CZOLMManager::Dispatch(const char* msg, size_t length) {
  const uint16_t type = utils::ZOLMGetMessageType(msg);
  switch (type) {
    case utils::ZOLM_REGISTER_RESPONSE:
      HandleRegisterResponse(msg, length);
      break;
    case utils::ZOLM_CHANGE_PROXY: {
      const uint16_t proxy = CYMGetBE16(msg + 8);
      if (proxy == 0) m_proxy = false;
      if (proxy == 1) m_proxy = true;
      break;
    }
    case utils::ZOLM_KEEPALIVE:
      m_state = CYMGetBE32(msg + 12);
      break;
    case 114:  // the command-line library's messages; 115 is ignored
    case 116:
    case 117:
    case 118:
      if (m_oam) {
        const size_t body = std::min<size_t>(CYMGetBE32(msg + 8), length - utils::kZOLMHeaderSize);
        m_oam->OnZOLMMessage(type, CYMGetBE32(msg + 4), body ? msg + utils::kZOLMHeaderSize : nullptr, body);
      }
      break;
    case 129:  // the web server library's messages
    case 182:
      if (m_web) {
        const size_t body = std::min<size_t>(CYMGetBE32(msg + 8), length - utils::kZOLMHeaderSize);
        m_web->OnZOLMMessage(type, CYMGetBE32(msg + 4), body ? msg + utils::kZOLMHeaderSize : nullptr, body);
      }
      break;
    case utils::ZOLM_CONFIG_ADD:  // the configuration store's announcements
    case utils::ZOLM_CONFIG_REMOVE:
    case utils::ZOLM_CONFIG_UPDATE:
      ToFeatureLib(m_config, type, msg, length);
      break;
    case utils::ZOLM_SYSDB_OPEN_REPLY:  // the system-database client's messages; its 176 is not handed on
    case utils::ZOLM_SYSDB_LOOKUP_REPLY:
    case utils::ZOLM_SYSDB_DUMP_ENTRY:
    case utils::ZOLM_SYSDB_INSERT_NOTICE:
    case utils::ZOLM_SYSDB_REMOVE_NOTICE:
      ToFeatureLib(m_sysdb, type, msg, length);
      break;
    case utils::ZOLM_SYSLOG_SET_LEVEL:  // the syslog library's level change and start notice
    case utils::ZOLM_SYSLOG_START_NOTIFY:
      ToFeatureLib(m_syslog, type, msg, length);
      break;
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_DATA:  // the web client library's results
    case utils::ZOLM_WEBCLIENT_RECEIVE:
    case utils::ZOLM_WEBCLIENT_CONNECT_RESULT:
    case utils::ZOLM_WEBCLIENT_CLOSED:
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_CLOSED:
    case utils::ZOLM_WEBCLIENT_WEBSOCKET_OPEN:
      ToFeatureLib(m_webclient, type, msg, length);
      break;
    case utils::ZOLM_SCRIPT_SERVICE_POST_EVENT:  // the script-application library's events and create answers
    case utils::ZOLM_SCRIPT_CREATE_ANSWER:
      ToFeatureLib(m_moxlang, type, msg, length);
      break;
    case utils::ZOLM_NETCONF_CLIENT_DATA:  // the NETCONF client library's messages
    case utils::ZOLM_NETCONF_CLIENT_CONNECTED:
    case utils::ZOLM_NETCONF_CLIENT_CLOSED:
      ToFeatureLib(m_netconfClient, type, msg, length);
      break;
    case utils::ZOLM_NETCONF_SERVER_DATA:  // the NETCONF server library's messages
    case utils::ZOLM_NETCONF_SERVER_AUTH_REQUEST:
    case utils::ZOLM_NETCONF_SERVER_CONNECTED:
    case utils::ZOLM_NETCONF_SERVER_CLOSED:
      ToFeatureLib(m_netconfServer, type, msg, length);
      break;
    case utils::ZOLM_BOOT_END_NOTIFY:
      HandleBootEnd(msg, length);
      break;
    case utils::ZOLM_UPDATE_PROCESS_NOTIFY:
      HandleUpdateProcess(msg, length);
      break;
    case utils::ZOLM_KILL_PROCESS_RESPONSE:
      HandleResult(m_killCallback, msg);
      break;
    case utils::ZOLM_START_PROCESS_RESPONSE:
      HandleResult(m_startCallback, msg);
      break;
    case utils::ZOLM_RESTART_PROCESS_RESPONSE:
      HandleResult(m_restartCallback, msg);
      break;
    case utils::ZOLM_SEND_PACKET:
    case utils::ZOLM_SEND_PACKET_BROADCAST:
      HandlePacket(msg, length, false);
      break;
    case utils::ZOLM_SEND_PACKET_TO_PEER_NODE:
      HandlePacket(msg, length, true);
      break;
    case utils::ZOLM_ADD_NODE_NOTIFY:
    case utils::ZOLM_UPDATE_NODE_NOTIFY:
    case utils::ZOLM_REMOVE_NODE_NOTIFY:
      HandleNode(type, msg, length);
      break;
    case utils::ZOLM_SHUTDOWN_PROCESS_REQUEST:
      HandleShutdown(msg, length);
      break;
    case utils::ZOLM_UPDATE_LOCAL_NODE_INFO:
      HandleLocalNode(msg, length);
      break;
    case utils::ZOLM_ADD_APP:
    case utils::ZOLM_UPDATE_APP:
    case utils::ZOLM_REMOVE_APP:
      HandleApp(type, msg, length);
      break;
    case utils::ZOLM_PPP:
      HandlePPP(msg, length);
      break;
    case utils::ZOLM_DATA:
      HandleData(msg, length);
      break;
    default:
      // Registration echoes, link announcements, register notifications,
      // and the feature-library families whose libraries this manager
      // does not hold yet: consumed without effect.
      break;
  }
}

void CZOLMManager::HandleResult(const ZOLMResultCallback& callback, const char* msg) {
  if (!callback) return;
  // Copied: the callback may replace itself by starting another request.
  ZOLMResultCallback call = callback;
  call(static_cast<int64_t>(CYMGetBE32(msg + 8)));
}

// ------------------------------------------------------------ processes

void CZOLMManager::HandleBootEnd(const char* msg, size_t length) {
  const uint32_t n = CYMGetBE32(msg + 8);
  if (!m_eventThread || n == 0) return;
  Json::Value value;
  if (!ParseJson(msg + utils::kZOLMHeaderSize, length - utils::kZOLMHeaderSize, value) || !value.isObject()) return;
  const Json::Value& processes = value["processes"];
  if (!processes.isArray()) return;
  const Json::Value& settings = value["settings"];
  if (settings.isArray()) m_settingsText = settings.toStyledString();
  m_processes.Clear();
  for (const Json::Value& p : processes) {
    CZOLMProcess process;
    process.FromJson(p);
    m_processes.PushBack(process);
  }
  m_bootEnded = true;
  PostBootOK();
}

int CZOLMManager::PostBootOK() {
  IYMEventQueue* queue = m_eventThread ? m_eventThread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  return queue->PostEvent(new CBootOKEvent(m_sink, m_alive));
}

void CZOLMManager::HandleUpdateProcess(const char* msg, size_t length) {
  if (CYMGetBE32(msg + 8) == 0) return;
  Json::Value value;
  if (!ParseJson(msg + utils::kZOLMHeaderSize, length - utils::kZOLMHeaderSize, value)) return;
  CZOLMProcess process;
  process.FromJson(value);
  bool replaced = false;
  m_processes.HandleUpdateProcess(process, replaced);
  if (replaced && m_sink) m_sink->OnProcessUpdateState(process);
}

// ------------------------------------------------------------ packets

namespace {

// The source's node address and the payload's length of a packet message
// (42, 43, 68, 73); false when the payload passes the message's end.
bool ReadPacket(const char* msg, size_t length, CZOLMAddress& source, size_t& n) {
  utils::ZOLMPacketPDU header;
  if (utils::ZOLMReadPdu(msg, length, header) != CYM_OK) return false;
  n = CYMGetBE32(header.datalength);
  if (sizeof(header) + n > length) return false;  // the catalogue's rule, kept local
  CZOLMNodeAddress node;
  node.FromPdu(&header.source);
  source.SetZOLMNodeAddr(node);
  return true;
}

}  // namespace

void CZOLMManager::HandlePacket(const char* msg, size_t length, bool fromPeerNode) {
  CZOLMAddress source;
  size_t n = 0;
  if (!ReadPacket(msg, length, source, n)) return;
  // The payload stays in the receive buffer: valid during the call only.
  CYMMessageBlock payload(n, msg + sizeof(utils::ZOLMPacketPDU), CYMMessageBlock::DONT_DELETE, n);
  if (!fromPeerNode) {
    if (m_sink) m_sink->OnPacketRcv(payload, source);
    return;
  }
  CZOLMNode found;
  m_nodes.GetNodeByLogicAddress(source, found);
  const CZOLMAddress from(found);
  if (m_sink) m_sink->OnPacketRcvFromPeerNode(payload, from);
}

// A data packet the service's router delivered over the link: to the data
// channel's sink.
void CZOLMManager::HandleData(const char* msg, size_t length) {
  CZOLMAddress source;
  size_t n = 0;
  if (!ReadPacket(msg, length, source, n)) return;
  CYMMessageBlock payload(n, msg + sizeof(utils::ZOLMPacketPDU), CYMMessageBlock::DONT_DELETE, n);
  m_dataChannel.OnDataRcv(payload, source);
}

// ------------------------------------------------------------ nodes and applications

void CZOLMManager::HandleNode(uint16_t type, const char* msg, size_t length) {
  uint32_t status = 0;
  CZOLMNode node;
  if (type == utils::ZOLM_ADD_NODE_NOTIFY) {
    if (m_nodes.AddNodeNotifyPdu(msg, length, status, node) == CYM_OK && m_sink) m_sink->OnNodeConnected(node);
  } else if (type == utils::ZOLM_UPDATE_NODE_NOTIFY) {
    if (m_nodes.UpdateNodeNotifyPdu(msg, length, status, node) != CYM_OK || !m_sink) return;
    if (status == 0) m_sink->OnNodeConnected(node);
    if (status == 1) m_sink->OnNodeDisconnect(node);
  } else {
    if (m_nodes.RemoveNodeNotifyPdu(msg, length, node) == CYM_OK && m_sink) m_sink->OnNodeDisconnect(node);
  }
}

void CZOLMManager::HandleLocalNode(const char* msg, size_t length) {
  utils::ZOLMNodeNotifyPDU pdu;
  if (utils::ZOLMReadPdu(msg, length, pdu) != CYM_OK) return;
  m_clusterId = CYMGetBE32(msg + 8);
  m_dataCenterId = CYMGetBE32(msg + 12);
  m_nodeId = CYMGetBE32(msg + 16);
  CZOLMNode node;
  node.FromPdu(&pdu);
  m_dataServerAddr = node.GetPublicDataAddr();
}

bool CZOLMManager::IsSelf(const CZOLMApp& app) const {
  return app.GetJno() == m_jno && app.GetClusterId() == m_clusterId && app.GetDataCenterId() == m_dataCenterId &&
         app.GetNodeId() == m_nodeId;
}

void CZOLMManager::HandleApp(uint16_t type, const char* msg, size_t length) {
  utils::ZOLMAppPDU pdu;
  if (utils::ZOLMReadPdu(msg, length, pdu) != CYM_OK) return;
  CZOLMApp app;
  app.FromPdu(&pdu);
  if (type == utils::ZOLM_ADD_APP) {
    if (m_apps.AddApp(app) == CYM_OK && !IsSelf(app) && m_sink) m_sink->OnPeerConnected(app);
  } else if (type == utils::ZOLM_UPDATE_APP) {
    m_apps.UpdateApp(app);
  } else {
    osal_printf(
        "CZOLMManager::HandleRemoveApp GetJno=%d\nCZOLMManager::HandleRemoveApp GetClusterId=%d\n"
        "CZOLMManager::HandleRemoveApp GetDataCenterId=%d\nCZOLMManager::HandleRemoveApp GetNodeId=%d\n",
        app.GetJno(), static_cast<int>(app.GetClusterId()), static_cast<int>(app.GetDataCenterId()),
        static_cast<int>(app.GetNodeId()));
    if (m_apps.RemoveApp(app) == CYM_OK && !IsSelf(app) && m_sink) m_sink->OnPeerDisconnect(app);
  }
}

// ------------------------------------------------------------ shutdown

void CZOLMManager::HandleShutdown(const char* msg, size_t /*length*/) {
  m_shutdownRequested = true;
  osal_printf("%s handle shutdown process request\n", m_processName.c_str());
  const bool endItself = CYMGetBE32(msg + 8) == 1;
  SendOnShutdownProcessResponse();
  // The application or the owner may release the manager in their callbacks.
  const std::weak_ptr<char> alive(m_alive);
  if (m_sink) m_sink->OnProcessShutdown();
  if (alive.expired()) return;
  UnInit();
  if (alive.expired()) return;
  // The process ends itself at the register timer's first tick.
  if (endItself) StartNegConnect();
}

}  // namespace zolm
