// Absolute "http", "https" and "file" URLs, and the settings of an HTTP
// proxy with its credentials.
#pragma once

#include "moxbase/moxbase.h"

namespace hwire {

using moxbase::CYMString;
using moxbase::WORD;

class CYMHttpUrl : public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread> {
 public:
  static const char* const s_pszSchemeHttp;
  static const char* const s_pszSchemeHttps;
  static const char* const s_pszSchemeFile;

  CYMHttpUrl() = default;

  // Splits an absolute URL; false for an empty text, another scheme, an
  // empty authority or host, or a port outside 0-65535.
  bool Init(const CYMString& text);
  // "host" or "host:port"; false for an empty host or a bad port.
  bool SetNameAndPort(const CYMString& text);
  void SetPath2(const CYMString& path);
  // 0 sets the scheme's default.
  void SetPort(WORD port);
  WORD GetPort() const { return m_port; }
  const CYMString& GetHostName() const { return m_host; }
  const CYMString& GetPath() const { return m_path; }
  const CYMString& GetScheme() const { return m_scheme; }
  WORD GetDefaultPort() const;
  // The host, with ":port" unless `always` is 0 and the port is the default.
  CYMString GetNameAndPort(int always) const;
  const CYMString& GetAsciiSpec();

 private:
  CYMString m_spec;  // cached text form, empty when stale
  CYMString m_scheme;
  CYMString m_path;
  CYMString m_host;
  WORD m_port = 0;
};

// Below 3: HTTP proxies (port 80 by default); 3 and above: SOCKS (1080).
enum PROXY_TYPE {
  PROXY_TYPE_HTTP = 1,
  PROXY_TYPE_HTTPS = 2,
  PROXY_TYPE_SOCKS4 = 3,
  PROXY_TYPE_SOCKS5 = 4,
};

class CYMHttpProxyInfo : public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  CYMHttpProxyInfo() = default;
  // "host" or "host:port": CYM_OK, or CYM_ERROR_INVALID_ARG for an empty host
  // or a bad port.
  int Init(const CYMString& text, PROXY_TYPE type);
  int Init(const CYMString& host, WORD port, PROXY_TYPE type);
  bool Equal(const CYMHttpProxyInfo* other) const;

  const CYMString& GetHost() const { return m_host; }
  WORD GetPort() const { return m_port; }
  PROXY_TYPE GetType() const { return m_type; }
  const CYMString& GetUserName() const { return m_user; }
  const CYMString& GetPassword() const { return m_password; }
  const CYMString& GetStoredScheme() const { return m_scheme; }
  void SetUserName(const CYMString& user) { m_user = user; }
  void SetPassword(const CYMString& password) { m_password = password; }
  void SetStoredScheme(const CYMString& scheme) { m_scheme = scheme; }

 private:
  CYMString m_user;
  CYMString m_password;
  CYMString m_scheme;  // sent before the proxy asks; empty at first
  CYMString m_host;
  WORD m_port = 0;
  PROXY_TYPE m_type = PROXY_TYPE_HTTP;
};

}  // namespace hwire
