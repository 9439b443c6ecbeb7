// The web user interface front end: starts the embedded web server and is
// what the rest of the service (the processes' GUI channels) talks to for
// REST answers, WebSocket data, log-outs and API documentation.
#pragma once

#include "moxbase/moxbase.h"
#include "zolmservice/management/WebServer.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CMoxGuiClient;

class CMoxGui {
 public:
  // `config` must outlive the object (the process-wide settings by default).
  explicit CMoxGui(CZOLM* owner, const CWebServerConfig& config = CWebServerConfig::Instance());
  virtual ~CMoxGui() = default;
  // Starts the web server: StartGUI's result.
  virtual int OnZOLTInit(void* cookie);
  virtual int OnZOLTUnInit() { return CYM_OK; }
  virtual void OnZOLTMessage(CYMMessageBlock&, uint16_t) {}
  void UpdateConfig() {}

  // CYM_ERROR_FAILURE when the port is 0 or not a number (no listener);
  // else CYM_OK, also when the listener could not be opened.
  int StartGUI();

  int SendAPIResponse(const CYMString& id, const CYMString& json);
  int SendHttpResponse(uint32_t id, const CYMString& code, const CYMString& reason, const CYMString& body);
  void SendWebSocket(const CYMString& text, uint32_t id) { m_webServer.SendWebSocket(text, id); }
  int ClearHttpSession(uint32_t id) { return m_webServer.ClearHttpSession(id); }
  // Sends the text as message 182 to every attached process.
  virtual void OnWebSocketRequest(const CYMString& text);

  // API documentation, by document type 0 "apisv1", 1 "apisapps",
  // 2 "apisother"; other types are ignored.
  void AddAPITag(int type, const CYMString& text, CMoxGuiClient* client);
  void AddAPIPath(int type, const CYMString& name, const CYMString& json, CMoxGuiClient* client);
  void AddAPIDef(int type, const CYMString& name, const CYMString& json, CMoxGuiClient* client);
  void RemoveAPITag(int type, const CYMString& text);
  void RemoveAPIPath(int type, const CYMString& name);
  void RemoveAPIDef(int type, const CYMString& name);
  int ClearTagByClient(CMoxGuiClient* client);
  int ClearPathByClient(CMoxGuiClient* client);
  int ClearDefByClient(CMoxGuiClient* client);

  CYMString GetAuthUsername() const { return m_webServer.GetConfig().m_auth_username; }
  CYMString GetAuthPassword() const { return m_webServer.GetConfig().m_auth_password; }
  CWebServer& GetWebServer() { return m_webServer; }

 private:
  CWebServer m_webServer;
  CYMString m_serverIp;
  CYMString m_serverPort;
  CYMString m_httpType;
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
