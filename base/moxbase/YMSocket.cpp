/*
 * Puts POSIX sockets behind the local, TCP, UDP and multicast classes, which share one descriptor
 * held by CYMSocketBase. A socket gets its descriptor from OpenHandle or from an accept; the inet
 * classes also open one on the first Bind or Connect, in the family of the address given. Gathered
 * sends go through SendMessage and stream connects through ConnectResult, so signals and pending
 * connects are treated alike across the classes. A failed system call gives -1 with its reason in
 * errno. Multicast calls pick the IPv4 or IPv6 option by the group kept in the last Join.
 */
#include "YMSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "YMTrace.h"

namespace moxbase {

namespace {

// Any value other than CYM_AF_INET6 gives an IPv4 socket; an unknown family is not refused here.
int OsFamily(int family) { return family == CYM_AF_INET6 ? AF_INET6 : AF_INET; }

int OsFamilyOf(const CYMInetAddr& a) { return a.GetType() == CYM_AF_INET6 ? AF_INET6 : AF_INET; }

// A local path that does not fit a socket address is refused before any call.
bool CheckPath(const CYMIPCAddr& a) {
  // The comparison is >= because the terminating NUL needs a byte too: with the 108-byte sun_path
  // of Linux, a path of 107 characters passes and one of 108 fails.
  if (a.GetPath().size() >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Reads the name of either end of a local socket: the peer's when `peer` is true, else its own.
// The length the kernel wrote is handed on with the address, since an unnamed socket fills in
// little more than the family. `out` is untouched on failure.
int LocalName(int fd, CYMIPCAddr& out, bool peer) {
  struct sockaddr_un sun;
  socklen_t len = sizeof(sun);
  memset(&sun, 0, sizeof(sun));
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sun), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sun), &len);
  if (rc != 0) return -1;
  out.SetFromSockaddr(&sun, len);
  return 0;
}

// As LocalName for inet sockets. sockaddr_storage has room for both IPv4 and IPv6, so the family
// need not be known beforehand; an address that SetFromSockaddr does not accept also gives -1.
int InetName(int fd, CYMInetAddr& out, bool peer) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return -1;
  return out.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) == CYM_OK ? 0 : -1;
}

// Must run straight after connect, while errno is still that call's. EINTR counts as pending
// because an interrupted connect goes on in the background, and a second call would not restart
// it; the caller waits for the socket to become writable and then reads GetSocketError.
int ConnectResult(int rc) {
  if (rc == 0) return CYM_SOCKET_CONNECTED;
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return CYM_SOCKET_CONNECT_PENDING;
  return -1;
}

// Common path of the gathered sends. A null `to` sends to the connected peer. The result may be
// less than the sum of the buffers on a stream, so the caller has to continue from the count
// returned.
ssize_t SendMessage(int fd, const struct iovec* iov, int count, const sockaddr* to, socklen_t toLen) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (count < 0 || (count > 0 && !iov)) {
    errno = EINVAL;
    return -1;
  }
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to ? toLen : 0;
  msg.msg_iov = const_cast<struct iovec*>(iov);
  // sendmsg refuses more than IOV_MAX buffers, so a longer array is cut to its first IOV_MAX
  // entries and the count returned covers only those.
  msg.msg_iovlen = static_cast<size_t>(count > IOV_MAX ? IOV_MAX : count);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed stream into EPIPE; without it SIGPIPE would by
    // default end the process.
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// accept4 sets both flags in the same step as the accept, so a fork and exec in another thread
// cannot inherit the descriptor. The non-blocking mode is asked for explicitly because on Linux an
// accepted socket does not take it from the listener.
int AcceptInto(int listener, sockaddr* sa, socklen_t* len, bool nonBlocking) {
  int fd;
  do {
    fd = accept4(listener, sa, len, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The interface index that holds the IPv6 address `ip`; 0 when none does.
unsigned InterfaceIndexOf(const char* ip) {
  struct in6_addr want;
  // Null, empty or non-IPv6 text ends here with 0, the index by which the IPv6 options leave the
  // choice of interface to the system.
  if (!ip || inet_pton(AF_INET6, ip, &want) != 1) return 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (struct ifaddrs* p = list; p && !index; p = p->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null, so that test
    // has to come before the family is read.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET6) continue;
    if (memcmp(&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, &want, sizeof(want)) == 0)
      index = if_nametoindex(p->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

}  // namespace

// ---------------------------------------------------------------------------

CYMSocketBase::~CYMSocketBase() {
  if (m_handle >= 0) ::close(m_handle);
}

// Ownership moves: the descriptor held so far is closed and the source is left at -1, so one
// object closes it. Without the self test, assigning an object to itself would close its own
// socket and lose it.
CYMSocketBase& CYMSocketBase::operator=(CYMSocketBase&& o) noexcept {
  if (this != &o) {
    if (m_handle >= 0) ::close(m_handle);
    m_handle = o.m_handle;
    o.m_handle = -1;
  }
  return *this;
}

// Closing a socket that is not open succeeds, so repeated calls do no harm. `reason` goes only
// into the trace.
int CYMSocketBase::Close(long reason) {
  if (m_handle < 0) return 0;
  int fd = m_handle;
  // Cleared before the close, so whatever close returns, the object no longer refers to a number
  // the system may give to another file.
  m_handle = -1;
  CYM_TRACE(9, "CYMSocketBase::Close, fd=" << fd << " reason=" << reason << " this=" << this);
  // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit one
  // just opened by another thread.
  return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

// Refuses with EALREADY when a socket is already held, which would otherwise leak; call Close
// first to open another.
int CYMSocketBase::OpenHandle(int domain, int type, bool nonBlocking) {
  if (m_handle >= 0) {
    errno = EALREADY;
    return -1;
  }
  int fd = ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  m_handle = fd;
  return 0;
}

// Changes O_NONBLOCK alone and keeps the other status flags as read; when the mode is already
// right, the second fcntl is skipped.
int CYMSocketBase::SetNonBlocking(bool on) {
  int flags = fcntl(m_handle, F_GETFL, 0);
  if (flags < 0) return -1;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want == flags) return 0;
  return fcntl(m_handle, F_SETFL, want) == 0 ? 0 : -1;
}

int CYMSocketBase::SetOption(int level, int name, const void* value, socklen_t length) {
  return setsockopt(m_handle, level, name, value, length) == 0 ? 0 : -1;
}

int CYMSocketBase::GetOption(int level, int name, void* value, socklen_t* length) const {
  return getsockopt(m_handle, level, name, value, length) == 0 ? 0 : -1;
}

int CYMSocketBase::Control(unsigned long request, void* arg) const {
  return ioctl(m_handle, request, arg) == 0 ? 0 : -1;
}

// 0 means nothing is queued and -1 that the query failed, so test for a negative value before
// using the result as a size.
int CYMSocketBase::GetReadableBytes() const {
  int n = 0;
  return Control(FIONREAD, &n) == 0 ? n : -1;
}

int CYMSocketBase::SetSendBufferSize(int bytes) { return SetOption(SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)); }

int CYMSocketBase::SetRecvBufferSize(int bytes) { return SetOption(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

// Linux doubles the size given to SO_SNDBUF for its own bookkeeping and reports the doubled value.
// Halving undoes that: setting 65536 reads back as 131072 and yields 65536, provided the system
// limit did not lower it. `bytes` is unchanged on failure.
int CYMSocketBase::GetSendBufferSize(int& bytes) const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (GetOption(SOL_SOCKET, SO_SNDBUF, &v, &len) != 0) return -1;
  bytes = v / 2;
  return 0;
}

// Halved for the same reason as the send buffer size.
int CYMSocketBase::GetRecvBufferSize(int& bytes) const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (GetOption(SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return -1;
  bytes = v / 2;
  return 0;
}

// The return value tells whether the query worked; the socket's own error is in `error`, 0 for
// none. Reading SO_ERROR also clears it, so a second call does not report the same failure again.
int CYMSocketBase::GetSocketError(int& error) const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (GetOption(SOL_SOCKET, SO_ERROR, &v, &len) != 0) return -1;
  error = v;
  return 0;
}

// Returns what one successful recv gives, which may be less than `length`; 0 on a stream means the
// peer has ended its sending side. Only EINTR is retried, so EAGAIN reaches the caller of a
// non-blocking socket.
ssize_t CYMSocketBase::Recv(void* buffer, size_t length, int flags) {
  ssize_t n;
  do {
    n = ::recv(m_handle, buffer, length, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t CYMSocketBase::Send(const void* data, size_t length, int flags) {
  ssize_t n;
  do {
    n = ::send(m_handle, data, length, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// As with the gathered sends, buffers past IOV_MAX are left out of this call and stay unfilled.
ssize_t CYMSocketBase::Readv(const struct iovec* iov, int count) {
  ssize_t n;
  do {
    n = ::readv(m_handle, iov, count > IOV_MAX ? IOV_MAX : count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Goes through sendmsg because writev takes no flags and could therefore raise SIGPIPE.
ssize_t CYMSocketBase::Writev(const struct iovec* iov, int count) {
  return SendMessage(m_handle, iov, count, nullptr, 0);
}

// ---------------------------------------------------------------------------

int CYMIPCSocketTcp::Open(bool nonBlocking) { return OpenHandle(AF_UNIX, SOCK_STREAM, nonBlocking); }

int CYMIPCSocketTcp::Bind(const CYMIPCAddr& local) {
  // An empty address is no error: the socket stays unnamed, which is enough for a connecting side.
  if (local.IsEmpty()) return 0;
  if (!CheckPath(local)) return -1;
  return ::bind(m_handle, local.GetPtr(), local.GetSize()) == 0 ? 0 : -1;
}

int CYMIPCSocketTcp::Listen(int backlog) { return ::listen(m_handle, backlog) == 0 ? 0 : -1; }

int CYMIPCSocketTcp::Accept(CYMIPCAddr& peer, CYMIPCSocketTcp& out, bool nonBlocking) {
  // Tested before the accept, so a refused call leaves the waiting connection in the queue, and no
  // descriptor in `out` is overwritten.
  if (out.IsOpen()) {
    errno = EISCONN;
    return -1;
  }
  struct sockaddr_un sun;
  socklen_t len = sizeof(sun);
  memset(&sun, 0, sizeof(sun));
  int fd = AcceptInto(m_handle, reinterpret_cast<sockaddr*>(&sun), &len, nonBlocking);
  if (fd < 0) return -1;
  out.SetHandle(fd);
  peer.SetFromSockaddr(&sun, len);
  return 0;
}

int CYMIPCSocketTcp::Connect(const CYMIPCAddr& peer) {
  if (!CheckPath(peer)) return -1;
  return ConnectResult(::connect(m_handle, peer.GetPtr(), peer.GetSize()));
}

int CYMIPCSocketTcp::GetLocalAddr(CYMIPCAddr& out) const { return LocalName(m_handle, out, false); }

int CYMIPCSocketTcp::GetPeerAddr(CYMIPCAddr& out) const { return LocalName(m_handle, out, true); }

// ---------------------------------------------------------------------------

int CYMIPCSocketUdp::Open(bool nonBlocking) { return OpenHandle(AF_UNIX, SOCK_DGRAM, nonBlocking); }

int CYMIPCSocketUdp::Bind(const CYMIPCAddr& local) {
  if (local.IsEmpty()) return 0;
  if (!CheckPath(local)) return -1;
  return ::bind(m_handle, local.GetPtr(), local.GetSize()) == 0 ? 0 : -1;
}

// Connecting a datagram socket only records the peer, so there is no pending result as with
// streams.
int CYMIPCSocketUdp::Connect(const CYMIPCAddr& peer) {
  if (!CheckPath(peer)) return -1;
  return ::connect(m_handle, peer.GetPtr(), peer.GetSize()) == 0 ? 0 : -1;
}

ssize_t CYMIPCSocketUdp::RecvFrom(void* buffer, size_t length, CYMIPCAddr& from, int flags) {
  struct sockaddr_un sun;
  socklen_t len;
  ssize_t n;
  do {
    // recvfrom uses the length both as input and output, so it is set anew for each try.
    len = sizeof(sun);
    memset(&sun, 0, sizeof(sun));
    n = ::recvfrom(m_handle, buffer, length, flags, reinterpret_cast<sockaddr*>(&sun), &len);
  } while (n < 0 && errno == EINTR);
  // The test includes 0, as an empty datagram is valid and has a sender too. On failure `from`
  // keeps its old value.
  if (n >= 0) from.SetFromSockaddr(&sun, len);
  return n;
}

ssize_t CYMIPCSocketUdp::SendTo(const void* data, size_t length, const CYMIPCAddr& to) {
  struct iovec iov = {const_cast<void*>(data), length};
  return SendMsg(&iov, 1, &to);
}

// A null `to` sends to the peer set by Connect, and then there is no path to check.
ssize_t CYMIPCSocketUdp::SendMsg(const struct iovec* iov, int count, const CYMIPCAddr* to) {
  if (to && !CheckPath(*to)) return -1;
  return SendMessage(m_handle, iov, count, to ? to->GetPtr() : nullptr, to ? to->GetSize() : 0);
}

int CYMIPCSocketUdp::GetLocalAddr(CYMIPCAddr& out) const { return LocalName(m_handle, out, false); }

int CYMIPCSocketUdp::GetPeerAddr(CYMIPCAddr& out) const { return LocalName(m_handle, out, true); }

// ---------------------------------------------------------------------------

int CYMSocketTcp::Open(int family, bool nonBlocking) {
  return OpenHandle(OsFamily(family), SOCK_STREAM, nonBlocking);
}

int CYMSocketTcp::Bind(const CYMInetAddr& local, bool reuseAddr) {
  if (!local.IsSet()) {
    errno = EINVAL;
    return -1;
  }
  // A socket opened here is blocking, whereas Connect opens a non-blocking one; call Open first to
  // choose the mode. It stays open when the bind then fails.
  if (!IsOpen() && OpenHandle(OsFamilyOf(local), SOCK_STREAM, false) != 0) return -1;
  if (reuseAddr) {
    int one = 1;
    // Has to come before bind to have any effect. Its result is ignored, as a bind that needed it
    // fails by itself.
    SetOption(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  return ::bind(m_handle, local.GetPtr(), local.GetSize()) == 0 ? 0 : -1;
}

int CYMSocketTcp::Listen(int backlog) { return ::listen(m_handle, backlog) == 0 ? 0 : -1; }

int CYMSocketTcp::Accept(CYMInetAddr& peer, CYMSocketTcp& out, bool nonBlocking) {
  if (out.IsOpen()) {
    errno = EISCONN;
    return -1;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  int fd = AcceptInto(m_handle, reinterpret_cast<sockaddr*>(&ss), &len, nonBlocking);
  if (fd < 0) return -1;
  out.SetHandle(fd);
  peer.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return 0;
}

// May be called without Open. As the socket opened here is non-blocking, expect
// CYM_SOCKET_CONNECT_PENDING as a normal answer; a socket opened earlier keeps its own mode.
int CYMSocketTcp::Connect(const CYMInetAddr& peer) {
  if (!peer.IsSet()) {
    errno = EINVAL;
    return -1;
  }
  if (!IsOpen() && OpenHandle(OsFamilyOf(peer), SOCK_STREAM, true) != 0) return -1;
  return ConnectResult(::connect(m_handle, peer.GetPtr(), peer.GetSize()));
}

// On, small writes go out at once and do not wait to be joined with later ones.
int CYMSocketTcp::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  return SetOption(IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int CYMSocketTcp::SetKeepAlive(bool on) {
  int v = on ? 1 : 0;
  return SetOption(SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v));
}

int CYMSocketTcp::GetLocalAddr(CYMInetAddr& out) const { return InetName(m_handle, out, false); }

int CYMSocketTcp::GetPeerAddr(CYMInetAddr& out) const { return InetName(m_handle, out, true); }

// ---------------------------------------------------------------------------

int CYMSocketUdp::Open(int family, bool nonBlocking) { return OpenHandle(OsFamily(family), SOCK_DGRAM, nonBlocking); }

int CYMSocketUdp::Bind(const CYMInetAddr& local, bool reuseAddr) {
  if (!local.IsSet()) {
    errno = EINVAL;
    return -1;
  }
  if (!IsOpen() && OpenHandle(OsFamilyOf(local), SOCK_DGRAM, false) != 0) return -1;
  if (reuseAddr) {
    int one = 1;
    SetOption(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  return ::bind(m_handle, local.GetPtr(), local.GetSize()) == 0 ? 0 : -1;
}

int CYMSocketUdp::Connect(const CYMInetAddr& peer) {
  if (!peer.IsSet()) {
    errno = EINVAL;
    return -1;
  }
  if (!IsOpen() && OpenHandle(OsFamilyOf(peer), SOCK_DGRAM, false) != 0) return -1;
  return ::connect(m_handle, peer.GetPtr(), peer.GetSize()) == 0 ? 0 : -1;
}

ssize_t CYMSocketUdp::RecvFrom(void* buffer, size_t length, CYMInetAddr& from, int flags) {
  struct sockaddr_storage ss;
  socklen_t len;
  ssize_t n;
  do {
    len = sizeof(ss);
    n = ::recvfrom(m_handle, buffer, length, flags, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) from.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return n;
}

ssize_t CYMSocketUdp::SendTo(const void* data, size_t length, const CYMInetAddr& to) {
  struct iovec iov = {const_cast<void*>(data), length};
  return SendMsg(&iov, 1, &to);
}

// One call sends one datagram, gathered from the buffers; a null `to` relies on an earlier
// Connect.
ssize_t CYMSocketUdp::SendMsg(const struct iovec* iov, int count, const CYMInetAddr* to) {
  return SendMessage(m_handle, iov, count, to ? to->GetPtr() : nullptr, to ? to->GetSize() : 0);
}

int CYMSocketUdp::SetBroadcast(bool on) {
  int v = on ? 1 : 0;
  return SetOption(SOL_SOCKET, SO_BROADCAST, &v, sizeof(v));
}

int CYMSocketUdp::GetLocalAddr(CYMInetAddr& out) const { return InetName(m_handle, out, false); }

// ---------------------------------------------------------------------------

int CYMSocketMulticast::Join(const CYMInetAddr& group, bool reuseAddr, const char* interfaceIp) {
  if (!group.IsSet()) {
    errno = EINVAL;
    return -1;
  }
  // Must come before m_group and m_interface are overwritten, because Leave builds its request
  // from them. The object therefore tracks one membership at a time.
  if (m_joined) Leave();
  // Binds only when no socket is open; one already open keeps its binding, and so its port. After
  // a failed bind the socket is closed, so that a retry can open one of another family, and errno
  // is restored because Close may change it.
  if (!IsOpen() && Bind(group, reuseAddr) != 0) {
    int saved = errno;
    Close();
    errno = saved;
    return -1;
  }
  // Stored before joining: SetMulticastInterface below reads the family from m_group, and Leave
  // later needs both values to name the same membership.
  m_group = group;
  m_interface = interfaceIp ? interfaceIp : "";
  int rc;
  if (group.GetType() == CYM_AF_INET6) {
    struct ipv6_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    uint8_t bytes[16];
    group.GetIp6AddrIn16Bytes(bytes);
    memcpy(&mreq.ipv6mr_multiaddr, bytes, sizeof(bytes));
    // An interface address that is not found gives index 0 and lets the system choose, while the
    // IPv4 branch refuses text it cannot parse with EINVAL.
    mreq.ipv6mr_interface = InterfaceIndexOf(interfaceIp);
    rc = SetOption(IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq));
  } else {
    struct ip_mreqn mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = group.GetIpAddrIn4Bytes();
    // The default, any interface, stays when no address is given; otherwise inet_pton writes over
    // it.
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    if (interfaceIp && *interfaceIp && inet_pton(AF_INET, interfaceIp, &mreq.imr_address) != 1) {
      errno = EINVAL;
      return -1;
    }
    rc = SetOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
  }
  if (rc != 0) return -1;
  m_joined = true;
  if (!m_interface.empty()) {
    // The join has already succeeded, so a failure to set the sending interface neither changes
    // the result nor shows in errno.
    int saved = errno;
    SetMulticastInterface(m_interface.c_str());  // best effort: sends follow the join
    errno = saved;
  }
  return 0;
}

int CYMSocketMulticast::Leave() {
  if (!m_joined) return 0;
  // Cleared before the request, so a failed drop is reported once and not tried again by the next
  // Leave or Join.
  m_joined = false;
  if (m_group.GetType() == CYM_AF_INET6) {
    struct ipv6_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    uint8_t bytes[16];
    m_group.GetIp6AddrIn16Bytes(bytes);
    memcpy(&mreq.ipv6mr_multiaddr, bytes, sizeof(bytes));
    mreq.ipv6mr_interface = InterfaceIndexOf(m_interface.c_str());
    return SetOption(IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq, sizeof(mreq));
  }
  struct ip_mreqn mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_multiaddr.s_addr = m_group.GetIpAddrIn4Bytes();
  // Repeats the choice made in Join, since the drop has to name the interface of the membership.
  if (m_interface.empty() || inet_pton(AF_INET, m_interface.c_str(), &mreq.imr_address) != 1)
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
  return SetOption(IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
}

int CYMSocketMulticast::SetMulticastLoop(bool on) {
  // The family comes from m_group, which Join sets, so call this after Join. The value types
  // differ on purpose: the IPv6 option takes an int-sized value, the IPv4 one a single byte.
  if (m_group.GetType() == CYM_AF_INET6) {
    unsigned int v = on ? 1 : 0;
    return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &v, sizeof(v));
  }
  unsigned char v = on ? 1 : 0;
  return SetOption(IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof(v));
}

int CYMSocketMulticast::SetMulticastTtl(int hops) {
  if (m_group.GetType() == CYM_AF_INET6) return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
  // The IPv4 value has to fit one byte: -1 becomes 1, 300 becomes 255, and 0 stays 0, which keeps
  // packets on this host. The IPv6 value is passed as given and the kernel judges its range.
  unsigned char v = static_cast<unsigned char>(hops < 0 ? 1 : (hops > 255 ? 255 : hops));
  return SetOption(IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof(v));
}

// Chooses where multicast is sent, not where it is received. A null or empty address goes back to
// the system's choice, through INADDR_ANY for IPv4 and index 0 for IPv6.
int CYMSocketMulticast::SetMulticastInterface(const char* interfaceIp) {
  if (m_group.GetType() == CYM_AF_INET6) {
    unsigned int index = InterfaceIndexOf(interfaceIp);
    return SetOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
  }
  struct ip_mreqn mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_address.s_addr = htonl(INADDR_ANY);
  if (interfaceIp && *interfaceIp && inet_pton(AF_INET, interfaceIp, &mreq.imr_address) != 1) {
    errno = EINVAL;
    return -1;
  }
  return SetOption(IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq));
}

}  // namespace moxbase
