/*
 * Splits absolute URLs into scheme, host, port and path, rebuilds their text on demand, and parses
 * the address of a proxy. URL parsing goes from the scheme prefix to the authority, which is
 * handed to SetNameAndPort, and then to the path. The text form is cached in m_spec: the setters
 * empty it and GetAsciiSpec refills it. A port of 0 counts as not given and is replaced by a
 * default, which for URLs depends on the scheme.
 */
#include "YMHttpUrl.h"

#include <strings.h>

#include "YMHttpAtom.h"

namespace hwire {

using namespace moxbase;

const char* const CYMHttpUrl::s_pszSchemeHttp = "http";
const char* const CYMHttpUrl::s_pszSchemeHttps = "https";
const char* const CYMHttpUrl::s_pszSchemeFile = "file";

namespace {

// A decimal port: digits only, at most 65535 (an empty text reads as 0).
bool ReadPort(const CYMString& text, WORD& port) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;  // the number ends here, as atoi reads it
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // the 32-bit sum can't wrap however many digits follow.
    if (value > 65535) return false;
  }
  port = static_cast<WORD>(value);
  return true;
}

}  // namespace

bool CYMHttpUrl::Init(const CYMString& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  CYMString rest = text.substr(start);
  struct {
    const char* prefix;
    const char* scheme;
  } const kSchemes[] = {{"http://", s_pszSchemeHttp}, {"https://", s_pszSchemeHttps}, {"file://", s_pszSchemeFile}};
  const char* scheme = nullptr;
  for (const auto& s : kSchemes) {
    size_t n = strlen(s.prefix);
    if (rest.size() >= n && strncasecmp(rest.c_str(), s.prefix, n) == 0) {
      scheme = s.scheme;
      rest = rest.substr(n);
      break;
    }
  }
  if (!scheme) return false;
  m_spec.clear();
  // Compares addresses, not text, which works because the table holds these same pointers.
  if (scheme == s_pszSchemeFile) {
    m_scheme = scheme;
    size_t slash = rest.find('/');
    m_path = slash == std::string::npos ? rest : rest.substr(slash);
    return true;
  }
  size_t slash = rest.find('/');
  CYMString authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  CYMString oldScheme = m_scheme;
  m_scheme = scheme;
  if (authority.empty() || !SetNameAndPort(authority)) {
    m_scheme = oldScheme;
    return false;
  }
  m_path = slash == std::string::npos ? CYMString("/") : rest.substr(slash);
  m_spec.clear();
  return true;
}

bool CYMHttpUrl::SetNameAndPort(const CYMString& text) {
  m_spec.clear();
  size_t colon = text.find(':');
  CYMString host = colon == std::string::npos ? text : text.substr(0, colon);
  WORD port = 0;
  if (colon != std::string::npos && !ReadPort(text.substr(colon + 1), port)) return false;
  if (host.empty()) return false;
  // Host and port are stored only after both checks, so a refused text leaves the old pair in
  // place.
  m_host = host;
  m_port = port ? port : GetDefaultPort();
  return true;
}

void CYMHttpUrl::SetPath2(const CYMString& path) {
  m_spec.clear();
  m_path = path.empty() ? CYMString("/") : path;
}

void CYMHttpUrl::SetPort(WORD port) {
  m_spec.clear();
  m_port = port ? port : GetDefaultPort();
}

WORD CYMHttpUrl::GetDefaultPort() const {
  if (m_scheme == s_pszSchemeHttp) return 80;
  if (m_scheme == s_pszSchemeHttps) return 443;
  return 0;
}

CYMString CYMHttpUrl::GetNameAndPort(int always) const {
  CYMString out = m_host;
  if (always || m_port != GetDefaultPort()) out.AppendFormat(":%hu", m_port);
  return out;
}

const CYMString& CYMHttpUrl::GetAsciiSpec() {
  // A built text holds at least "://", so empty can only mean stale.
  if (m_spec.empty()) {
    m_spec.reserve(64);
    m_spec = m_scheme;
    m_spec += "://";
    m_spec += GetNameAndPort(0);
    if (m_path.empty() || m_path[0] != '/') m_spec += '/';
    m_spec += m_path;
  }
  return m_spec;
}

int CYMHttpProxyInfo::Init(const CYMString& text, PROXY_TYPE type) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return Init(text, 0, type);
  WORD port = 0;
  if (!ReadPort(text.substr(colon + 1), port)) return CYM_ERROR_INVALID_ARG;
  return Init(text.substr(0, colon), port, type);
}

int CYMHttpProxyInfo::Init(const CYMString& host, WORD port, PROXY_TYPE type) {
  CYMString h = HttpTrim(host);
  if (h.empty() || h.find_first_not_of(' ') == std::string::npos) return CYM_ERROR_INVALID_ARG;
  m_host = h;
  m_type = type;
  // SOCKS5 without a port gets 1080, HTTP gets 80.
  m_port = port ? port : (type < PROXY_TYPE_SOCKS4 ? 80 : 1080);
  // The stored scheme is dropped with the old address, while user name and password stay.
  m_scheme.clear();
  return CYM_OK;
}

bool CYMHttpProxyInfo::Equal(const CYMHttpProxyInfo* other) const {
  if (!other) return false;
  return other == this || (other->m_host == m_host && other->m_port == m_port);
}

}  // namespace hwire
