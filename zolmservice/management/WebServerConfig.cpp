/*
 * Fills a process-wide settings object and answers route lookups from it. Instance builds the
 * object and runs Load on it once. Load takes the values from the configuration file, corrects two
 * numbers that are out of range, and then uses the router name it has just read to find the JSON
 * file of routes. FindRoute searches the table that Load filled.
 */
#include "zolmservice/management/WebServerConfig.h"

#include <json/json.h>

#include <fstream>
#include <sstream>

#include "ZOLMUtils.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

namespace {
const char kSection[] = "WebServer";
}

CWebServerConfig& CWebServerConfig::Instance() {
  // Allocated and not deleted, so the object can still be used while other static objects are
  // destroyed at exit. The initializer runs once even when several threads arrive together.
  static CWebServerConfig* config = [] {
    CWebServerConfig* c = new CWebServerConfig;
    c->Load(utils::GetZOLMRoot());
    return c;
  }();
  return *config;
}

int CWebServerConfig::Load(const CYMString& root) {
  moxbase::CConfigFile file;
  file.Open(root + "/conf/zolmservice.cfg");
  // Handing in the member's present value as the default is how a missing key keeps it.
  auto text = [&](const char* key, std::string& value) { value = file.GetStringParam(kSection, key, value); };
  text("server_ip", m_server_ip);
  text("server_port", m_server_port);
  text("http_type", m_http_type);
  text("ui_url", m_ui_url);
  text("api_url", m_api_url);
  text("resource_location", m_resource_location);
  text("login_page", m_login_page);
  text("websocket_url", m_websocket_url);
  text("ssl_certificate", m_ssl_certificate);
  text("ssl_certificate_key", m_ssl_certificate_key);
  text("ssl_ciphers", m_ssl_ciphers);
  m_keepalive_enable = file.GetBoolParam(kSection, "keepalive_enable", m_keepalive_enable);
  m_keepalive_timeout = file.GetIntParam(kSection, "keepalive_timeout", m_keepalive_timeout);
  m_keepalive_max = file.GetIntParam(kSection, "m_keepalive_max", m_keepalive_max);
  m_header_timeout = file.GetIntParam(kSection, "header_timeout", m_header_timeout);
  if (m_header_timeout < 0) m_header_timeout = 0;
  text("router", m_router);
  m_zolmauth = file.GetBoolParam(kSection, "zolmauth", m_zolmauth);
  text("auth_username", m_auth_username);
  text("auth_password", m_auth_password);
  m_websocket_max_message = file.GetIntParam(kSection, "websocket_max_message", m_websocket_max_message);
  if (m_websocket_max_message <= 0) m_websocket_max_message = 1024 * 1024;
  file.Close();

  std::ifstream in(root + "/conf/" + m_router, std::ios::binary);
  if (!in) return CYM_OK;
  std::stringstream content;
  content << in.rdbuf();
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(content.str());
  if (!Json::parseFromStream(builder, stream, &document, &errors)) {
    osal_printf("webserver router json wrong\n");
    return CYM_OK;
  }
  // The object test comes first because jsoncpp does not allow a lookup by name on an array or a
  // plain value.
  if (!document.isObject() || !document["router"].isArray()) return CYM_OK;
  for (const Json::Value& entry : document["router"]) {
    if (!entry.isObject()) continue;
    const Json::Value& url = entry["url"];
    const Json::Value& to = entry["localtion"];
    // A "url" or "localtion" that is missing or no string counts as empty text, and a later entry
    // with the same url replaces the earlier one. {"url":"/a","localtion":"/b"} makes
    // FindRoute("/a") give "/b".
    m_routerTable[url.isString() ? url.asString() : std::string()] = to.isString() ? to.asString() : std::string();
  }
  return CYM_OK;
}

bool CWebServerConfig::FindRoute(const std::string& path, std::string& to) const {
  auto it = m_routerTable.find(path);
  if (it == m_routerTable.end()) return false;
  to = it->second;
  return true;
}

}  // namespace zolmservice
}  // namespace zolm
