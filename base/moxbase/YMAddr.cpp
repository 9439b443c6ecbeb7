/*
 * Holds addresses in the form socket calls take: IPv4 or IPv6 in one shared storage, and a Unix
 * socket path; a shared-memory path is kept with a hash of its text. For internet addresses the
 * family field decides how the storage is read, and zeroed storage (AF_UNSPEC) means not set. Both
 * Set calls and SetFromSockaddr clear the storage first, so a failure leaves the address unset
 * instead of at its old value. Ports and IP addresses are stored in network byte order, and
 * equality, ordering and hashing work on family, IP and port.
 */
#include "YMAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

namespace moxbase {

CYMInetAddr::CYMInetAddr() { memset(&m_addr, 0, sizeof(m_addr)); }

// The result of Set is dropped, so text that does not parse shows only as an address whose GetType
// is 0.
CYMInetAddr::CYMInetAddr(const char* text) : CYMInetAddr() { Set(text); }

CYMInetAddr::CYMInetAddr(const char* host, uint16_t port) : CYMInetAddr() { Set(host, port); }

// Takes numeric addresses only and never asks a resolver; host names need the overload with a
// separate port. Without a port in the text the port is 0.
int CYMInetAddr::Set(const char* text) {
  memset(&m_addr, 0, sizeof(m_addr));
  if (!text) return CYM_ERROR_INVALID_ARG;
  std::string s(text);
  std::string host;
  uint32_t port = 0;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return CYM_ERROR_INVALID_ARG;
    // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // port text starts at index 6.
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return CYM_ERROR_INVALID_ARG;
      port = StrToU32(s.c_str() + close + 2);
    }
  } else {
    size_t colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) {
      host = s.substr(0, colon);
      port = StrToU32(s.c_str() + colon + 1);
    } else {
      host = s;  // plain IPv4, or an IPv6 address without brackets or port
    }
  }
  // Checked before the casts to 16 bits below, which would turn 65536 into port 0.
  if (port > 65535) return CYM_ERROR_INVALID_ARG;
  struct in_addr v4;
  struct in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&m_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return CYM_OK;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&m_addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    return CYM_OK;
  }
  return CYM_ERROR_INVALID_ARG;
}

int CYMInetAddr::Set(const char* host, uint16_t port) {
  memset(&m_addr, 0, sizeof(m_addr));
  if (!host) return CYM_ERROR_INVALID_ARG;
  if (!*host) host = "0.0.0.0";
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // One socket type is named so that getaddrinfo does not list the same address once per type; the
  // result is not tied to stream sockets.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // Numeric text first: no resolver round trip for the common case.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host, nullptr, &hints, &res);
  }
  if (rc != 0 || !res) return CYM_ERROR_FAILURE;
  // Prefer IPv4 where a name has both.
  struct addrinfo* pick = res;
  // Without an IPv4 entry the first result stays picked.
  for (struct addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  // The address is copied out before the list is freed, and the port is set afterwards because the
  // copy overwrites it.
  const int rv = SetFromSockaddr(pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(res);
  if (rv != CYM_OK) return CYM_ERROR_FAILURE;
  SetPort(port);
  return CYM_OK;
}

int CYMInetAddr::SetFromSockaddr(const struct sockaddr* sa, socklen_t len) {
  memset(&m_addr, 0, sizeof(m_addr));
  if (!sa) return CYM_ERROR_INVALID_ARG;
  // The length must cover the whole structure for its family, so that a truncated address is
  // refused and not read past its end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    memcpy(&m_addr, sa, sizeof(sockaddr_in));
    return CYM_OK;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    memcpy(&m_addr, sa, sizeof(sockaddr_in6));
    return CYM_OK;
  }
  return CYM_ERROR_INVALID_ARG;
}

void CYMInetAddr::SetPort(uint16_t port) {
  if (m_addr.sa.sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&m_addr)->sin6_port = htons(port);
  } else {
    // Setting a port on an unset address makes it the IPv4 wildcard, ready for a bind to any
    // interface.
    if (m_addr.sa.sa_family == AF_UNSPEC) m_addr.sa.sa_family = AF_INET;  // 0.0.0.0
    reinterpret_cast<sockaddr_in*>(&m_addr)->sin_port = htons(port);
  }
}

uint16_t CYMInetAddr::GetPort() const {
  if (m_addr.sa.sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_port);
  if (m_addr.sa.sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_port);
  return 0;
}

uint32_t CYMInetAddr::GetIpAddrIn4Bytes() const {
  if (m_addr.sa.sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr.s_addr;
}

void CYMInetAddr::SetIpAddrBy4Bytes(uint32_t value, int networkOrder) {
  // The port is read before the storage is cleared, so it survives the change of address, even
  // from IPv6 to IPv4.
  uint16_t port = GetPort();
  memset(&m_addr, 0, sizeof(m_addr));
  auto* sin = reinterpret_cast<sockaddr_in*>(&m_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = networkOrder ? value : htonl(value);
  sin->sin_port = htons(port);
}

void CYMInetAddr::GetIp6AddrIn16Bytes(uint8_t out[16]) const {
  if (m_addr.sa.sa_family == AF_INET6) {
    memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr, 16);
  } else {
    memset(out, 0, 16);
  }
}

void CYMInetAddr::SetIp6AddrBy16Bytes(const uint8_t bytes[16]) {
  uint16_t port = GetPort();
  memset(&m_addr, 0, sizeof(m_addr));
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&m_addr);
  sin6->sin6_family = AF_INET6;
  memcpy(&sin6->sin6_addr, bytes, 16);
  sin6->sin6_port = htons(port);
}

CYMString CYMInetAddr::GetIpDisplayName() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (m_addr.sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr, buf, sizeof(buf));
  } else if (m_addr.sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr, buf, sizeof(buf));
  }
  return CYMString(buf);
}

CYMString CYMInetAddr::ToString() const {
  CYMString ip = GetIpDisplayName();
  // The brackets keep the port apart from the colons of an IPv6 address, and Set can parse the
  // result again.
  if (m_addr.sa.sa_family == AF_INET6) return CYMString().Format("[%s]:%u", ip.c_str(), GetPort());
  if (m_addr.sa.sa_family == AF_UNSPEC) return CYMString(":0");
  return CYMString().Format("%s:%u", ip.c_str(), GetPort());
}

bool CYMInetAddr::IsIpAddress(const char* text) {
  if (!text) return false;
  // The IPv6 structure is the larger of the two, so it has room for either result.
  struct in6_addr buf;
  return inet_pton(AF_INET, text, &buf) == 1 || inet_pton(AF_INET6, text, &buf) == 1;
}

int CYMInetAddr::GetType() const {
  if (m_addr.sa.sa_family == AF_INET) return CYM_AF_INET;
  if (m_addr.sa.sa_family == AF_INET6) return CYM_AF_INET6;
  return 0;
}

bool CYMInetAddr::IsAny() const {
  if (m_addr.sa.sa_family == AF_INET) return GetIpAddrIn4Bytes() == htonl(INADDR_ANY);
  if (m_addr.sa.sa_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr);
  // An unset address counts as the wildcard.
  return true;
}

bool CYMInetAddr::IsLoopback() const {
  if (m_addr.sa.sa_family == AF_INET) return (ntohl(GetIpAddrIn4Bytes()) >> 24) == 127;
  if (m_addr.sa.sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr);
  return false;
}

socklen_t CYMInetAddr::GetSize() const {
  return m_addr.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool CYMInetAddr::IsSameIp(const CYMInetAddr& o) const {
  if (m_addr.sa.sa_family != o.m_addr.sa.sa_family) return false;
  if (m_addr.sa.sa_family == AF_INET) return GetIpAddrIn4Bytes() == o.GetIpAddrIn4Bytes();
  if (m_addr.sa.sa_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(&m_addr)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(&o.m_addr)->sin6_addr, 16) == 0;
  // Two unset addresses are the same.
  return true;
}

bool CYMInetAddr::operator==(const CYMInetAddr& o) const { return IsSameIp(o) && GetPort() == o.GetPort(); }

// Orders by family, then IP, then port, and agrees with operator==: of two equal addresses neither
// is less.
bool CYMInetAddr::operator<(const CYMInetAddr& o) const {
  if (GetType() != o.GetType()) return GetType() < o.GetType();
  uint8_t a[16], b[16];
  if (m_addr.sa.sa_family == AF_INET) {
    uint32_t x = ntohl(GetIpAddrIn4Bytes()), y = ntohl(o.GetIpAddrIn4Bytes());
    if (x != y) return x < y;
  } else if (m_addr.sa.sa_family == AF_INET6) {
    GetIp6AddrIn16Bytes(a);
    o.GetIp6AddrIn16Bytes(b);
    int c = memcmp(a, b, 16);
    if (c != 0) return c < 0;
  }
  return GetPort() < o.GetPort();
}

size_t CYMInetAddr::hashonlyaddr() const {
  if (m_addr.sa.sa_family == AF_INET) {
    uint32_t v = GetIpAddrIn4Bytes();
    return static_cast<size_t>(hash_bytes(&v, sizeof(v)));
  }
  if (m_addr.sa.sa_family == AF_INET6) {
    uint8_t b[16];
    GetIp6AddrIn16Bytes(b);
    return static_cast<size_t>(hash_bytes(b, sizeof(b)));
  }
  return 0;
}

// Built from the same IP and port that operator== compares, so equal addresses hash alike, as
// unordered containers require.
size_t CYMInetAddr::hash() const { return hashonlyaddr() * 131 + GetPort(); }

int CYMIPCAddr::SetPath(const char* path) {
  m_path = path ? path : "";
  memset(&m_sun, 0, sizeof(m_sun));
  m_sun.sun_family = AF_UNIX;
  // A path must leave room for the closing zero, which the memset above has already put there. A
  // path that is too long leaves sun_path empty.
  if (m_path.size() >= sizeof(m_sun.sun_path)) return CYM_ERROR_INVALID_ARG;
  memcpy(m_sun.sun_path, m_path.data(), m_path.size());
  return CYM_OK;
}

socklen_t CYMIPCAddr::GetSize() const {
  // Counts the bytes before the path, the path and its closing zero, not the whole structure:
  // "/tmp/s" adds 6 + 1 to the offset.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(m_sun.sun_path) + 1);
}

int CYMIPCAddr::SetFromSockaddr(const struct sockaddr_un* sun, socklen_t len) {
  // An unnamed socket reports a length with no path bytes, which becomes the empty path.
  if (!sun || len <= static_cast<socklen_t>(offsetof(sockaddr_un, sun_path))) return SetPath("");
  size_t max = static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path);
  // The path may fill its bytes without a closing zero, so the search for its end stops at the
  // reported length.
  return SetPath(std::string(sun->sun_path, strnlen(sun->sun_path, max)).c_str());
}

int CYMIPCAddr::Unlink() const {
  if (m_path.empty()) return CYM_ERROR_INVALID_ARG;
  // A path that does not exist also gives CYM_ERROR_FAILURE.
  return unlink(m_path.c_str()) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

void CYMShmAddr::SetPath(const char* path) {
  m_path = path ? path : "";
  // The value depends on the path text alone, so the same path gives the same value on each call.
  m_value = static_cast<uint32_t>(hash_bytes(m_path.data(), m_path.size()));
}

CYMString CYMShmAddr::ToString() const { return CYMString().Format("%s#%u", m_path.c_str(), m_value); }

}  // namespace moxbase
