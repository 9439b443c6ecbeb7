// The web server's settings: section "WebServer" of <root>/conf/zolmservice.cfg
// and the router table of <root>/conf/<router>.
#pragma once

#include <map>
#include <string>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CWebServerConfig {
 public:
  // The process-wide settings, loaded from the installation root on first
  // use and never read again.
  static CWebServerConfig& Instance();

  CWebServerConfig() = default;
  // Reads the settings below `root` (missing keys keep their defaults),
  // then the router file. Always CYM_OK: an unreadable or malformed router
  // file leaves the table empty ("webserver router json wrong" on standard
  // output when it is not JSON).
  int Load(const CYMString& root);

  // The replacement path for an exact request path, when the table has one.
  bool FindRoute(const std::string& path, std::string& to) const;

  std::string m_server_ip = "0.0.0.0";
  std::string m_server_port = "8181";
  std::string m_http_type = "http";
  std::string m_ui_url = "/zolm/ui/";
  std::string m_api_url = "/zolm/api/";
  std::string m_resource_location = "${ZOLM_ROOT}/resources/html/";
  std::string m_login_page = "index.html";
  std::string m_websocket_url = "/zolm/websocket";
  std::string m_ssl_certificate = "${ZOLM_ROOT}/system/privatefile/servercert.pem";
  std::string m_ssl_certificate_key = "${ZOLM_ROOT}/system/privatefile/serverkey.pem";
  // The OpenSSL cipher list of the TLS 1.2 suites HTTPS offers; empty: AEAD
  // with forward secrecy only (the HTTPS acceptor's default).
  std::string m_ssl_ciphers;
  bool m_keepalive_enable = true;
  int m_keepalive_timeout = 65;
  int m_keepalive_max = 5;
  // Seconds a request head may take once its first bytes have come (a head
  // sent slowly is closed); 0 leaves only the keep-alive timeout.
  int m_header_timeout = 20;
  std::string m_router = "router.json";
  bool m_zolmauth = true;
  // The web login; empty (no login accepted) unless the file sets both.
  std::string m_auth_username;
  std::string m_auth_password;
  // Largest WebSocket message taken; a larger one closes with 1009.
  int m_websocket_max_message = 1024 * 1024;
  std::map<std::string, std::string> m_routerTable;
};

}  // namespace zolmservice
}  // namespace zolm
