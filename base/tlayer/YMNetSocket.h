// One socket descriptor owned by a framework object (raw POSIX calls).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include "YMTransportInterface.h"

namespace tlayer {

class CYMNetSocket {
 public:
  // SetOption(OPTION_ENABLE): non-blocking, close-on-exec, and TCP_NODELAY
  // for stream sockets; what a socket handed over from elsewhere needs.
  enum { OPTION_ENABLE = 0 };

  CYMNetSocket() = default;
  explicit CYMNetSocket(int fd) : m_fd(fd) {}
  ~CYMNetSocket() { Close(); }
  CYMNetSocket(const CYMNetSocket&) = delete;
  CYMNetSocket& operator=(const CYMNetSocket&) = delete;

  // A new non-blocking, close-on-exec socket of the address's family; an
  // open socket is closed first. 0, CYM_ERROR_INVALID_ARG unset address, CYM_ERROR_NETWORK_SOCKET_ERROR failure.
  int Open(const CYMInetAddr& forAddr, int type);
  int GetHandle() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  // Takes ownership of `fd` (an open socket is closed first).
  void SetHandle(int fd);
  // Gives up the descriptor without closing it.
  int Detach();
  int Close();

  int SetOption(long option);
  // SO_REUSEADDR (never SO_REUSEPORT: a port with a live listener must
  // still be refused).
  int SetReuseAddr();
  // 0, or CYM_ERROR_NETWORK_SOCKET_ERROR with errno kept.
  int Bind(const CYMInetAddr& local);

  int GetLocalAddr(CYMInetAddr& addr) const;
  int GetPeerAddr(CYMInetAddr& addr) const;
  // Bytes waiting to be read, -1 on failure.
  int GetReadable() const;
  // Socket buffer sizes as set (the kernel doubles what it is given).
  int GetBufferSize(int which, QWORD& size) const;
  int SetBufferSize(int which, QWORD size);

 private:
  int m_fd = -1;
};

}  // namespace tlayer
