/*
 * Wraps one POSIX descriptor, with -1 in m_fd meaning none is held. Open creates a descriptor,
 * SetHandle adopts one, and both drop the old one through Close, while Detach hands it out
 * unclosed. The remaining calls act on m_fd and fail when it is negative. Nothing here locks, so
 * callers must not change the descriptor from one thread while another uses it.
 */
#include "YMNetSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tlayer {

using namespace moxbase;

int CYMNetSocket::Open(const CYMInetAddr& forAddr, int type) {
  Close();
  if (!forAddr.IsSet()) return CYM_ERROR_INVALID_ARG;
  // Both flags go in with the creating call, so a fork and exec on another thread cannot inherit
  // the descriptor in between.
  int fd = socket(forAddr.GetPtr()->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CYM_TRACE(0, "CYMNetSocket::Open, socket() failed! err=" << errno << " this=" << this);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  m_fd = fd;
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return CYM_OK;
}

void CYMNetSocket::SetHandle(int fd) {
  // Without this test, passing the descriptor already held would close it and then keep its dead
  // number.
  if (fd == m_fd) return;
  Close();
  m_fd = fd;
}

int CYMNetSocket::Detach() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

int CYMNetSocket::Close() {
  if (m_fd < 0) return CYM_OK;
  int fd = m_fd;
  // Cleared so that a second Close returns early instead of closing a number the system has since
  // reused.
  m_fd = -1;
  close(fd);
  return CYM_OK;
}

int CYMNetSocket::SetOption(long option) {
  if (option != OPTION_ENABLE) return CYM_ERROR_INVALID_ARG;
  if (m_fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  int flags = fcntl(m_fd, F_GETFL);
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) return CYM_ERROR_FAILURE;
  int fdflags = fcntl(m_fd, F_GETFD);
  if (fdflags < 0 || fcntl(m_fd, F_SETFD, fdflags | FD_CLOEXEC) < 0) return CYM_ERROR_FAILURE;
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(m_fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return CYM_OK;
}

int CYMNetSocket::SetReuseAddr() {
  int one = 1;
  // Affects a later Bind, so call it between Open and Bind.
  if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return CYM_OK;
}

int CYMNetSocket::Bind(const CYMInetAddr& local) {
  if (m_fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  if (bind(m_fd, local.GetPtr(), local.GetSize()) != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return CYM_OK;
}

int CYMNetSocket::GetLocalAddr(CYMInetAddr& addr) const {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return addr.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

int CYMNetSocket::GetPeerAddr(CYMInetAddr& addr) const {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return addr.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

int CYMNetSocket::GetReadable() const {
  int n = 0;
  // For a UDP socket on Linux this is the next datagram's size, not the total waiting.
  if (m_fd < 0 || ioctl(m_fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int CYMNetSocket::GetBufferSize(int which, QWORD& size) const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (m_fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  if (getsockopt(m_fd, SOL_SOCKET, which, &v, &len) != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  size = static_cast<QWORD>(v) / 2;  // Linux reports twice the value set
  return CYM_OK;
}

int CYMNetSocket::SetBufferSize(int which, QWORD size) {
  if (m_fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  // The cap is 1073741823; doubled by the kernel it is 2147483646, which still fits an int.
  int v = size > 0x3fffffff ? 0x3fffffff : static_cast<int>(size);
  if (setsockopt(m_fd, SOL_SOCKET, which, &v, sizeof(v)) != 0) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  return CYM_OK;
}

}  // namespace tlayer
