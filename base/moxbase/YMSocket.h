// Socket wrappers: local stream and datagram sockets bound to paths, and
// TCP, UDP and multicast sockets over internet addresses.
//
// Calls answer as the system calls do: 0 (or a byte count) on success and
// -1 with errno kept on failure, so that a caller tells would-block (EAGAIN)
// from a real failure and can print the error number. Connect answers 0 when
// connected at once, CYM_SOCKET_CONNECT_PENDING when the connect goes on in
// the background (EINPROGRESS, or EAGAIN from a local listener whose backlog
// is full), -1 on failure. Every descriptor is opened close-on-exec and every
// send uses MSG_NOSIGNAL.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "YMAddr.h"

namespace moxbase {

constexpr int CYM_SOCKET_CONNECTED = 0;
constexpr int CYM_SOCKET_CONNECT_PENDING = 2;

// Owns one descriptor; the destructor closes it. Not copyable: a handle is
// handed over with a move, or with SetHandle/Detach.
class CYMSocketBase {
 public:
  CYMSocketBase() = default;
  explicit CYMSocketBase(int handle) : m_handle(handle) {}
  virtual ~CYMSocketBase();
  CYMSocketBase(const CYMSocketBase&) = delete;
  CYMSocketBase& operator=(const CYMSocketBase&) = delete;
  CYMSocketBase(CYMSocketBase&& o) noexcept : m_handle(o.m_handle) { o.m_handle = -1; }
  CYMSocketBase& operator=(CYMSocketBase&& o) noexcept;

  int GetHandle() const { return m_handle; }
  bool IsOpen() const { return m_handle >= 0; }
  // Takes `handle` in place of the current one, which is forgotten, not
  // closed. SetHandle(-1) detaches the socket from its descriptor.
  void SetHandle(int handle) { m_handle = handle; }
  // Gives up the descriptor without closing it.
  int Detach() {
    int h = m_handle;
    m_handle = -1;
    return h;
  }
  // Closes the descriptor; `reason` is the caller's and only traced. 0 also
  // when nothing was open.
  int Close(long reason = 0);

  int SetNonBlocking(bool on = true);
  int SetOption(int level, int name, const void* value, socklen_t length);
  int GetOption(int level, int name, void* value, socklen_t* length) const;
  // ioctl on the descriptor, e.g. FIONREAD with an int*.
  int Control(unsigned long request, void* arg) const;
  // Bytes waiting to be read, -1 on failure.
  int GetReadableBytes() const;
  // Buffer sizes. The kernel doubles a set value; the getters report half of
  // what it keeps, so that a set value reads back unchanged.
  int SetSendBufferSize(int bytes);
  int SetRecvBufferSize(int bytes);
  int GetSendBufferSize(int& bytes) const;
  int GetRecvBufferSize(int& bytes) const;
  // The pending error of the socket (SO_ERROR), cleared by the read.
  int GetSocketError(int& error) const;

  ssize_t Recv(void* buffer, size_t length, int flags = 0);
  ssize_t Send(const void* data, size_t length, int flags = 0);
  ssize_t Readv(const struct iovec* iov, int count);
  // One gather write (sendmsg) of up to IOV_MAX pieces.
  ssize_t Writev(const struct iovec* iov, int count);
  ssize_t SendV(const struct iovec* iov, int count) { return Writev(iov, count); }

 protected:
  // Opens a descriptor of the given kind when none is open (-1, EALREADY,
  // when one is).
  int OpenHandle(int domain, int type, bool nonBlocking);
  int m_handle = -1;
};

// Local stream socket.
class CYMIPCSocketTcp : public CYMSocketBase {
 public:
  CYMIPCSocketTcp() = default;
  explicit CYMIPCSocketTcp(int handle) : CYMSocketBase(handle) {}

  int Open(bool nonBlocking = false);
  // Binds to the path; an empty path leaves the socket unbound (0). The
  // caller unlinks a stale file first.
  int Bind(const CYMIPCAddr& local);
  int Listen(int backlog = 1024);
  // Accepts one connection into `out` (which must be closed) and gives the
  // peer's bound path ("" for an unbound peer); -1 with EAGAIN when none is
  // waiting on a non-blocking listener.
  int Accept(CYMIPCAddr& peer, CYMIPCSocketTcp& out, bool nonBlocking = false);
  // 0 connected, CYM_SOCKET_CONNECT_PENDING, or -1 (errno kept).
  int Connect(const CYMIPCAddr& peer);
  int GetLocalAddr(CYMIPCAddr& out) const;
  int GetPeerAddr(CYMIPCAddr& out) const;
};

// Local datagram socket.
class CYMIPCSocketUdp : public CYMSocketBase {
 public:
  CYMIPCSocketUdp() = default;
  explicit CYMIPCSocketUdp(int handle) : CYMSocketBase(handle) {}

  int Open(bool nonBlocking = false);
  int Bind(const CYMIPCAddr& local);
  int Connect(const CYMIPCAddr& peer);
  // One datagram and the sender's bound path ("" for an unbound sender).
  ssize_t RecvFrom(void* buffer, size_t length, CYMIPCAddr& from, int flags = 0);
  ssize_t SendTo(const void* data, size_t length, const CYMIPCAddr& to);
  // One datagram gathered from `iov`, to `to`, or on the connected socket
  // when `to` is null.
  ssize_t SendMsg(const struct iovec* iov, int count, const CYMIPCAddr* to = nullptr);
  int GetLocalAddr(CYMIPCAddr& out) const;
  int GetPeerAddr(CYMIPCAddr& out) const;
};

// TCP over IPv4 or IPv6.
class CYMSocketTcp : public CYMSocketBase {
 public:
  CYMSocketTcp() = default;
  explicit CYMSocketTcp(int handle) : CYMSocketBase(handle) {}

  // `family` is CYM_AF_INET or CYM_AF_INET6.
  int Open(int family = CYM_AF_INET, bool nonBlocking = false);
  // Opens a socket of the address's family when none is open.
  int Bind(const CYMInetAddr& local, bool reuseAddr = true);
  int Listen(int backlog = 1024);
  int Accept(CYMInetAddr& peer, CYMSocketTcp& out, bool nonBlocking = false);
  // Opens a non-blocking socket of the peer's family when none is open.
  // 0 connected, CYM_SOCKET_CONNECT_PENDING, or -1 (errno kept).
  int Connect(const CYMInetAddr& peer);
  int SetNoDelay(bool on);
  int SetKeepAlive(bool on);
  int GetLocalAddr(CYMInetAddr& out) const;
  int GetPeerAddr(CYMInetAddr& out) const;
};

// UDP over IPv4 or IPv6.
class CYMSocketUdp : public CYMSocketBase {
 public:
  CYMSocketUdp() = default;
  explicit CYMSocketUdp(int handle) : CYMSocketBase(handle) {}

  int Open(int family = CYM_AF_INET, bool nonBlocking = false);
  // Opens a socket of the address's family when none is open.
  int Bind(const CYMInetAddr& local, bool reuseAddr = false);
  int Connect(const CYMInetAddr& peer);
  ssize_t RecvFrom(void* buffer, size_t length, CYMInetAddr& from, int flags = 0);
  ssize_t SendTo(const void* data, size_t length, const CYMInetAddr& to);
  ssize_t SendMsg(const struct iovec* iov, int count, const CYMInetAddr* to = nullptr);
  int SetBroadcast(bool on);
  int GetLocalAddr(CYMInetAddr& out) const;
};

// A UDP socket bound to a multicast group's address and port, so that only
// that group's datagrams arrive on it.
class CYMSocketMulticast : public CYMSocketUdp {
 public:
  // Opens and binds the socket when it is closed, then joins `group` on the
  // interface that holds the address `interfaceIp` (null, "" or the
  // unspecified address: the system picks one). The interface also becomes
  // the one multicast sends leave on. A failed join leaves the socket open
  // and bound, so sends still work; -1 is returned.
  int Join(const CYMInetAddr& group, bool reuseAddr = true, const char* interfaceIp = nullptr);
  // Leaves the joined group; the socket stays open.
  int Leave();
  // Whether this host's own sends to the group are delivered back to it.
  int SetMulticastLoop(bool on);
  int SetMulticastTtl(int hops);
  int SetMulticastInterface(const char* interfaceIp);
  const CYMInetAddr& GetGroup() const { return m_group; }

 private:
  CYMInetAddr m_group;
  CYMString m_interface;
  bool m_joined = false;
};

}  // namespace moxbase
