/*
 * Turns the JSON messages of one attached process into calls on its web clients, and sends JSON
 * back to that process. An incoming message is counted and parsed; it then either creates a web
 * client or must pass a key check, a lookup by id and an ownership check before it is carried out.
 * The web clients themselves belong to the bridge and only point back at this channel, so the
 * bridge has to outlive it.
 */
#include "zolmservice/management/WebClientLibClient.h"

#include "ZOLMFeatureLib.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/management/WebClient.h"
#include "zolmservice/management/WebClientProcess.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

// Null when there is no service instance. The constructor stores that null, so OnZOLMMessage and
// the destructor test the pointer before each use.
CWebClientProcess* ServiceWebClients() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetWebClientProcess() : nullptr;
}

}  // namespace

CWebClientLibClient::CWebClientLibClient(CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the web client", endpoint), m_process(ServiceWebClients()) {}

CWebClientLibClient::CWebClientLibClient(CWebClientProcess* process, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the web client", endpoint), m_process(process) {}

CWebClientLibClient::~CWebClientLibClient() {
  // Nothing more is sent for this process.
  if (m_process) m_process->DestroyWebClientsOf(this);
}

int CWebClientLibClient::SendJson(uint16_t type, const Json::Value& body) {
  if (!m_endpoint) return CYM_ERROR_FAILURE;
  const std::string text = CZOLMFeatureLib::StyledBody(body);
  return m_endpoint->SendZOLMMessage(type, 0, text.data(), text.size());
}

int CWebClientLibClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  ++m_count;
  CZOLMFeatureBody object;
  if (!m_process || !object.Parse(body, length)) return CYM_ERROR_FAILURE;
  // Handled ahead of the id checks, since no transport id exists yet: CreateWebClient hands it
  // out.
  if (type == utils::ZOLM_WEBCLIENT_CONNECT) {
    return m_process->CreateWebClient(this, object.Text("url"), object.Text("username"),
                                      object.Text("password"));
  }
  bool complete = false;
  switch (type) {
    case utils::ZOLM_WEBCLIENT_SEND_WEBSOCKET:
      complete = object.HasAll({"transportid", "strcontent"});
      break;
    case utils::ZOLM_WEBCLIENT_DISCONNECT:
      complete = object.HasAll({"transportid"});
      break;
    case utils::ZOLM_WEBCLIENT_HTTP_REQUEST:
      complete = object.HasAll({"transportid", "requesturl", "strcontent", "method"});
      break;
    case utils::ZOLM_WEBCLIENT_UPGRADE_WEBSOCKET:
      complete = object.HasAll({"transportid", "url"});
      break;
    default:
      return CYM_ERROR_FAILURE;
  }
  // Has to come before the id is read: 0 is a valid id, so a message without "transportid" must
  // not pass for one that names web client 0.
  if (!complete) return CYM_ERROR_FAILURE;
  const uint32_t id = static_cast<uint32_t>(object.Int("transportid"));
  CWebClient* client = m_process->GetWebClient(id);
  // Only the web clients this process created.
  if (!client || client->GetChannel() != this) return CYM_ERROR_FAILURE;
  switch (type) {
    case utils::ZOLM_WEBCLIENT_SEND_WEBSOCKET:
      client->SendWebSocket(object.Text("strcontent"));
      break;
    case utils::ZOLM_WEBCLIENT_DISCONNECT:
      // `client` dangles after this call, so nothing below may use it.
      m_process->DesctroyWebClient(id);
      break;
    case utils::ZOLM_WEBCLIENT_HTTP_REQUEST:
      client->SendRequest(object.Text("requesturl"), object.Text("method"), object.Text("strcontent"));
      break;
    // Only the WebSocket upgrade gets here; the first switch has already returned for types it
    // does not list.
    default:
      client->UpdateWebSocket(object.Text("url"));
      break;
  }
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
