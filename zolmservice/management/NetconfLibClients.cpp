/*
 * Routes NETCONF messages from an attached process to the service's client or server bridge and
 * carries the bridges' reports back through the endpoint. Each channel passes itself along as the
 * caller, so the bridge can tell which process is asking, and detaches in its destructor so that
 * the bridge keeps no pointer to a channel that is gone. Client text passes through unparsed,
 * while server messages that name a session or a login are parsed as JSON first. Without a service
 * instance the bridge is null and messages are refused.
 */
#include "zolmservice/management/NetconfLibClients.h"

#include "ZOLMFeatureLib.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/management/NetconfProcess.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

CNetconfClientProcess* ServiceClientBridge() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetNetconfClient() : nullptr;
}

CNetconfServerProcess* ServiceServerBridge() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetNetconfServer() : nullptr;
}

// The cast wraps negative numbers: -1 in the body becomes 4294967295 and is then looked up like
// another id.
uint32_t Id(const Json::Value& object, const char* key) {
  return static_cast<uint32_t>(CZOLMFeatureLib::JsonInt(object, key));
}

}  // namespace

int CNetconfChannel::Send(uint16_t type, const char* data, size_t length) {
  if (!m_endpoint) return CYM_ERROR_FAILURE;
  return m_endpoint->SendZOLMMessage(type, 0, data, length);
}

int CNetconfChannel::SendJson(uint16_t type, const Json::Value& body) {
  // The text stays in a local until Send returns, since only its address and length are passed on.
  const std::string text = CZOLMFeatureLib::StyledBody(body);
  return Send(type, text.data(), text.size());
}

// ------------------------------------------------------------ client

CNetconfClientLibClient::CNetconfClientLibClient(CZOLMServerEndpoint* endpoint)
    : CNetconfClientLibClient(ServiceClientBridge(), endpoint) {}

CNetconfClientLibClient::CNetconfClientLibClient(CNetconfClientProcess* process, CZOLMServerEndpoint* endpoint)
    : CNetconfChannel("the NETCONF client", endpoint), m_process(process) {}

CNetconfClientLibClient::~CNetconfClientLibClient() {
  if (m_process) m_process->Detach(this);
}

int CNetconfClientLibClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  // Counted before the checks, so refused messages raise the count as well.
  ++m_count;
  if (!m_process) return CYM_ERROR_FAILURE;
  switch (type) {
    case utils::ZOLM_NETCONF_CLIENT_SEND:
      return m_process->SendNetconfData(this, body, length);
    case utils::ZOLM_NETCONF_CLIENT_CONNECT:
      return m_process->StartConnect(this);
    case utils::ZOLM_NETCONF_CLIENT_DISCONNECT:
      return m_process->DisconnectClient(this);
    default:
      return CYM_ERROR_FAILURE;
  }
}

// ------------------------------------------------------------ server

CNetconfClient::CNetconfClient(CZOLMServerEndpoint* endpoint) : CNetconfClient(ServiceServerBridge(), endpoint) {}

CNetconfClient::CNetconfClient(CNetconfServerProcess* process, CZOLMServerEndpoint* endpoint)
    : CNetconfChannel("the NETCONF server", endpoint), m_process(process) {}

CNetconfClient::~CNetconfClient() {
  if (m_process) m_process->Detach(this);
}

int CNetconfClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  ++m_count;
  if (!m_process) return CYM_ERROR_FAILURE;
  // Start and stop use nothing from the body, so they are handled before the parse and work with
  // an empty or malformed one.
  if (type == utils::ZOLM_NETCONF_SERVER_START) return m_process->StartServer(this);
  if (type == utils::ZOLM_NETCONF_SERVER_STOP) return m_process->StopServer(this);
  // Other types are turned away before the parse. This also leaves disconnect as the one type that
  // reaches the default branch below, so a type added here needs its own case there.
  if (type != utils::ZOLM_NETCONF_SERVER_SEND && type != utils::ZOLM_NETCONF_SERVER_AUTH_ANSWER &&
      type != utils::ZOLM_NETCONF_SERVER_DISCONNECT)
    return CYM_ERROR_FAILURE;
  Json::Value object;
  if (!CZOLMFeatureLib::ParseJsonBody(body, length, object)) return CYM_ERROR_FAILURE;
  switch (type) {
    case utils::ZOLM_NETCONF_SERVER_SEND: {
      const std::string text = CZOLMFeatureLib::JsonText(object, "strcontent");
      return m_process->SendNetconfData(this, Id(object, "transportid"), text.data(), text.size());
    }
    case utils::ZOLM_NETCONF_SERVER_AUTH_ANSWER:
      return m_process->SSHAuthenticateResponse(this, Id(object, "channelid"),
                                                CZOLMFeatureLib::JsonInt(object, "result"),
                                                CZOLMFeatureLib::JsonText(object, "method"),
                                                CZOLMFeatureLib::JsonText(object, "submethod"));
    default:
      return m_process->Disconnect(this, Id(object, "transportid"));
  }
}

}  // namespace zolmservice
}  // namespace zolm
