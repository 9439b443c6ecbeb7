/*
 * Connects the service with the embedded web server: calls coming in are mostly handed on to
 * m_webServer, which learns of this object in its constructor. OnZOLTInit runs StartGUI, and until
 * that has succeeded no listener is asked for. In the other direction OnWebSocketRequest passes a
 * text to the endpoints the owner lists. The documentation calls pick a docs service by type and
 * give it the client, so that a client's entries can later be withdrawn together.
 */
#include "zolmservice/management/MoxGui.h"

#include <cstdlib>
#include <list>

#include "moxbase/moxbase.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"

namespace zolm {
namespace zolmservice {

namespace {
constexpr uint16_t kWebSocketDataMessage = 182;
}  // namespace

CMoxGui::CMoxGui(CZOLM* owner, const CWebServerConfig& config) : m_webServer(this, config), m_owner(owner) {}

int CMoxGui::OnZOLTInit(void* /*cookie*/) {
  CYM_TRACE(2, "CMoxGui::OnZOLTInit, starting the web server");
  return StartGUI();
}

int CMoxGui::StartGUI() {
  const CWebServerConfig& config = m_webServer.GetConfig();
  m_serverIp = config.m_server_ip;
  m_serverPort = config.m_server_port;
  m_httpType = config.m_http_type;
  // strtoul reads the leading digits only: "8080" gives 8080, while an empty text or "abc" gives 0
  // and ends below without a listener.
  unsigned long port = strtoul(m_serverPort.c_str(), nullptr, 10);
  if (port == 0) {
    CYM_TRACE(1, "CMoxGui::StartGUI, no web server port, no listener port=" << m_serverPort);
    return CYM_ERROR_FAILURE;
  }
  m_webServer.Start(CYMInetAddr(m_serverIp.c_str(), static_cast<uint16_t>(port & 0xFFFF)), m_httpType);
  return CYM_OK;
}

int CMoxGui::SendAPIResponse(const CYMString& id, const CYMString& json) {
  return m_webServer.SendAPIResponse(static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 10)), json);
}

int CMoxGui::SendHttpResponse(uint32_t id, const CYMString& code, const CYMString& reason, const CYMString& body) {
  return m_webServer.SendHttpResponse(id, code, reason, body);
}

void CMoxGui::OnWebSocketRequest(const CYMString& text) {
  if (!m_owner) return;
  std::list<CZOLMServerEndpoint*> endpoints;
  m_owner->GetAllEndpointList(endpoints);
  // A failed send is traced and the loop goes on, so one endpoint in trouble does not keep the
  // text from the rest.
  for (CZOLMServerEndpoint* endpoint : endpoints) {
    int rv = endpoint->SendZOLMMessage(kWebSocketDataMessage, 0, text.data(), text.size());
    if (rv != CYM_OK)
      CYM_TRACE(0, "CMoxGui::OnWebSocketRequest, message 182 not sent rv=" << rv << " length=" << text.size());
  }
}

// The type can come straight from a process's message, so one without a docs service has to end
// here as a null pointer.
void CMoxGui::AddAPITag(int type, const CYMString& text, CMoxGuiClient* client) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->AddTag(text, client);
}
void CMoxGui::AddAPIPath(int type, const CYMString& name, const CYMString& json, CMoxGuiClient* client) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->AddPath(name, json, client);
}
void CMoxGui::AddAPIDef(int type, const CYMString& name, const CYMString& json, CMoxGuiClient* client) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->AddDefinition(name, json, client);
}
void CMoxGui::RemoveAPITag(int type, const CYMString& text) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->RemoveTag(text);
}
void CMoxGui::RemoveAPIPath(int type, const CYMString& name) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->RemovePath(name);
}
void CMoxGui::RemoveAPIDef(int type, const CYMString& name) {
  if (CAPIDocsService* docs = m_webServer.GetDocsService(type)) docs->RemoveDefinition(name);
}
int CMoxGui::ClearTagByClient(CMoxGuiClient* client) {
  // Asks for types 0 to 2 only, hence no null test as in the calls above. A further document type
  // needs this bound raised here and in the two methods below.
  for (int type = 0; type < 3; ++type) m_webServer.GetDocsService(type)->ClearTagByClient(client);
  return CYM_OK;
}
int CMoxGui::ClearPathByClient(CMoxGuiClient* client) {
  for (int type = 0; type < 3; ++type) m_webServer.GetDocsService(type)->ClearPathByClient(client);
  return CYM_OK;
}
int CMoxGui::ClearDefByClient(CMoxGuiClient* client) {
  for (int type = 0; type < 3; ++type) m_webServer.GetDocsService(type)->ClearDefByClient(client);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
