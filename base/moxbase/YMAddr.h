// Socket addresses: internet (IPv4/IPv6 + port), local socket paths and
// shared-memory socket names.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>

#include "YMString.h"

namespace moxbase {

// Address families as the system's records carry them: IPv6 is 30 on the
// wire and in GetType(), whatever the host's AF_INET6 is.
constexpr int CYM_AF_INET = 2;
constexpr int CYM_AF_INET6 = 30;

class CYMAddr {
 public:
  virtual ~CYMAddr() = default;
  virtual CYMString ToString() const = 0;
};

class CYMInetAddr : public CYMAddr {
 public:
  CYMInetAddr();
  // "a.b.c.d:port", "[v6]:port", or an address without port (port 0).
  explicit CYMInetAddr(const char* text);
  // A numeric address or a host name resolved with getaddrinfo.
  CYMInetAddr(const char* host, uint16_t port);

  // 0 when `text` parsed ("ip:port", "[v6]:port" or "ip"), else CYM_ERROR_INVALID_ARG and
  // the address is left unset.
  int Set(const char* text);
  int Set(const char* host, uint16_t port);
  int Set(const CYMString& text) { return Set(text.c_str()); }
  int SetFromSockaddr(const struct sockaddr* sa, socklen_t len);
  void SetPort(uint16_t port);
  uint16_t GetPort() const;

  // IPv4 address as a u32 in network (s_addr) order; `networkOrder` 1 takes
  // the value as such, 0 takes it in host order.
  uint32_t GetIpAddrIn4Bytes() const;
  void SetIpAddrBy4Bytes(uint32_t value, int networkOrder = 1);
  // IPv6: the 16 address bytes.
  void GetIp6AddrIn16Bytes(uint8_t out[16]) const;
  void SetIp6AddrBy16Bytes(const uint8_t bytes[16]);

  // Text of the IP alone, "" when unset.
  CYMString GetIpDisplayName() const;
  // "ip:port", or "[v6]:port"; parses back with Set.
  CYMString ToString() const override;
  CYMString GetString() const { return ToString(); }
  static bool IsIpAddress(const char* text);

  int GetType() const;  // CYM_AF_INET, CYM_AF_INET6, 0 when unset
  bool IsSet() const { return m_addr.sa.sa_family != AF_UNSPEC; }
  bool IsAny() const;
  bool IsLoopback() const;
  const struct sockaddr* GetPtr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  socklen_t GetSize() const;

  bool operator==(const CYMInetAddr& o) const;
  bool operator!=(const CYMInetAddr& o) const { return !(*this == o); }
  // Family, then IP bytes, then port.
  bool operator<(const CYMInetAddr& o) const;
  size_t hash() const;
  size_t hashonlyaddr() const;  // the IP alone
  bool IsSameIp(const CYMInetAddr& o) const;

 private:
  // Room for either family, not a whole sockaddr_storage: address objects
  // sit by the handful in every node and link record.
  union Storage {
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
  } m_addr;
};

struct CYMInetAddrHash {
  size_t operator()(const CYMInetAddr& a) const { return a.hash(); }
};

// A local socket path.
class CYMIPCAddr : public CYMAddr {
 public:
  CYMIPCAddr() = default;
  explicit CYMIPCAddr(const char* path) { SetPath(path); }
  explicit CYMIPCAddr(const CYMString& path) { SetPath(path.c_str()); }
  // CYM_ERROR_INVALID_ARG when the path does not fit a local socket address (108 bytes).
  int SetPath(const char* path);
  const CYMString& GetPath() const { return m_path; }
  const struct sockaddr* GetPtr() const { return reinterpret_cast<const sockaddr*>(&m_sun); }
  socklen_t GetSize() const;
  int SetFromSockaddr(const struct sockaddr_un* sun, socklen_t len);
  // Removes the file at the path, if any.
  int Unlink() const;
  bool IsEmpty() const { return m_path.empty(); }
  CYMString ToString() const override { return m_path; }
  bool operator==(const CYMIPCAddr& o) const { return m_path == o.m_path; }
  bool operator!=(const CYMIPCAddr& o) const { return !(*this == o); }
  bool operator<(const CYMIPCAddr& o) const { return m_path < o.m_path; }

 private:
  CYMString m_path;
  struct sockaddr_un m_sun = {AF_UNIX, {0}};
};

// A shared-memory socket name: a path and a 32-bit value derived from it.
class CYMShmAddr : public CYMAddr {
 public:
  CYMShmAddr() = default;
  explicit CYMShmAddr(const char* path) { SetPath(path); }
  CYMShmAddr(const char* path, uint32_t value) : m_path(path ? path : ""), m_value(value) {}
  void SetPath(const char* path);
  const CYMString& GetPath() const { return m_path; }
  uint32_t GetValue() const { return m_value; }
  void SetValue(uint32_t v) { m_value = v; }
  CYMString ToString() const override;
  bool operator==(const CYMShmAddr& o) const { return m_path == o.m_path && m_value == o.m_value; }
  bool operator!=(const CYMShmAddr& o) const { return !(*this == o); }
  bool operator<(const CYMShmAddr& o) const {
    return m_path < o.m_path || (m_path == o.m_path && m_value < o.m_value);
  }

 private:
  CYMString m_path;
  uint32_t m_value = 0;
};

// Ordered pairs of addresses, used as keys of transport maps.
template <class Addr>
struct CYMPairAddrT {
  CYMPairAddrT() = default;
  CYMPairAddrT(const Addr& a, const Addr& b) : first(a), second(b) {}
  bool operator==(const CYMPairAddrT& o) const { return first == o.first && second == o.second; }
  bool operator<(const CYMPairAddrT& o) const {
    return first < o.first || (first == o.first && second < o.second);
  }
  Addr first;
  Addr second;
};
typedef CYMPairAddrT<CYMInetAddr> CYMPairInetAddr;
typedef CYMPairAddrT<CYMIPCAddr> CYMPairIPCAddr;
typedef CYMPairAddrT<CYMShmAddr> CYMPairShmAddr;

struct CYMPairInetAddrHash {
  size_t operator()(const CYMPairInetAddr& p) const { return p.first.hash() * 31 ^ p.second.hash(); }
};
struct CYMPairIPCAddrHash {
  size_t operator()(const CYMPairIPCAddr& p) const {
    return std::hash<std::string>()(p.first.GetPath()) * 31 ^ std::hash<std::string>()(p.second.GetPath());
  }
};
struct CYMPairShmAddrHash {
  size_t operator()(const CYMPairShmAddr& p) const {
    return std::hash<std::string>()(p.first.ToString()) * 31 ^ std::hash<std::string>()(p.second.ToString());
  }
};

}  // namespace moxbase

namespace std {
template <>
struct hash<moxbase::CYMInetAddr> {
  size_t operator()(const moxbase::CYMInetAddr& a) const { return a.hash(); }
};
template <>
struct hash<moxbase::CYMIPCAddr> {
  size_t operator()(const moxbase::CYMIPCAddr& a) const { return std::hash<std::string>()(a.GetPath()); }
};
template <>
struct hash<moxbase::CYMShmAddr> {
  size_t operator()(const moxbase::CYMShmAddr& a) const { return std::hash<std::string>()(a.ToString()); }
};
template <>
struct hash<moxbase::CYMPairInetAddr> : moxbase::CYMPairInetAddrHash {};
template <>
struct hash<moxbase::CYMPairIPCAddr> : moxbase::CYMPairIPCAddrHash {};
template <>
struct hash<moxbase::CYMPairShmAddr> : moxbase::CYMPairShmAddrHash {};
}  // namespace std
