// Shared-memory segments found by path, and the shared-memory sockets
// (a connected stream and addressed packets between two processes).
#pragma once

#include <sys/types.h>

#include "YMAddr.h"
#include "YMSocket.h"

namespace moxbase {

// A segment of shared memory that every process naming the same path
// shares, now and later, with a lock that excludes the other processes.
//
// The path names the segment: its real path (a missing path is taken in its
// absolute form) is hashed into the POSIX name "/zolm-<16 hex digits>", so no
// file is made at or below the path. A hidden 64-byte prefix in front of the
// user area holds a robust process-shared mutex, initialised by the process
// that created the segment before it publishes a ready word; a lock holder
// that dies does not block the others. A new segment is set up under a name
// of its creator's own and only then given its name, in one step, so an
// attacher finds it ready. The segment outlives its users until
// Remove is called. One object serves one thread at a time; the lock
// excludes every other object, thread and process on the same segment.
// Closing keeps the memory of a small segment mapped (unused) for a while:
// the process gives such mappings back many at a time, since each unmapping
// makes the kernel flush the TLB of every CPU that runs the process.
class CYMShmBase {
 public:
  enum { kHeaderSize = 64 };

  CYMShmBase() = default;
  ~CYMShmBase();
  CYMShmBase(const CYMShmBase&) = delete;
  CYMShmBase& operator=(const CYMShmBase&) = delete;

  // Creates the segment named by `path` with `size` user bytes, or attaches
  // the existing one (grown when it is smaller). `flags` is accepted and
  // unused. 0 on success, CYM_ERROR_INVALID_ARG for a bad argument, CYM_ERROR_FAILURE otherwise. A
  // segment already open on this object is closed first.
  int Create(const char* path, size_t size, int flags = 0);
  int Create(const CYMString& path, size_t size, int flags = 0) { return Create(path.c_str(), size, flags); }
  // As Create, for a caller that already holds the path in its real form
  // (absolute, no symbolic link, "." or "..", no trailing '/'): the name is
  // taken from the text as it stands, nothing on disk is looked at.
  int CreateResolved(const CYMString& realPath, size_t size);
  // Takes the cross-process lock and returns the user area; null on failure
  // (not open, or the lock is already held by the calling thread).
  void* MemLock();
  // 0, or CYM_ERROR_FAILURE when this object (or the calling thread) does
  // not hold the lock.
  int MemUnlock();
  // Detaches from the segment (releasing the lock when this object holds
  // it); the segment and its content stay. Every mode detaches.
  int Close(int mode = 1);
  // Removes the segment's name while this object stays attached, when the
  // name still names the segment this object holds (a segment made since
  // under the same name keeps it). CYM_OK when removed; CYM_ERROR_NOT_FOUND
  // when the name is gone or names another segment; CYM_ERROR_NOT_INITIALIZED
  // when not open.
  int RemoveName();

  bool IsOpen() const { return m_base != nullptr; }
  // The user area without taking the lock (null when not open).
  void* GetPtr() const;
  size_t GetSize() const { return m_userSize; }
  const CYMString& GetName() const { return m_name; }

  // The POSIX shared-memory name for `path`; "" for an empty path.
  static CYMString GetShmName(const char* path);
  // The name for a path already in its real form (see CreateResolved).
  static CYMString GetShmNameResolved(const CYMString& realPath);
  // Destroys the segment named by `path` (processes attached keep their
  // mapping). 0, or CYM_ERROR_FAILURE when there was none.
  static int Remove(const char* path);

 private:
  int CreateNamed(const CYMString& name, const char* path, size_t size);
  void KeepIdentity(int fd);

  void* m_base = nullptr;
  size_t m_mapSize = 0;
  size_t m_userSize = 0;
  bool m_locked = false;
  CYMString m_name;
  // The object mapped, to tell it from a later one under the same name.
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};

// Shared-memory socket: a local socket on the address's path carries the
// data; CreateShm and BindSocket therefore succeed without work.
class CYMShmSocket : public CYMSocketBase {
 public:
  CYMShmSocket() = default;
  CYMShmSocket(CYMShmSocket&&) noexcept = default;
  CYMShmSocket& operator=(CYMShmSocket&&) noexcept = default;

  const CYMShmAddr& GetLocalAddr() const { return m_local; }
  const CYMShmAddr& GetRemoteAddr() const { return m_remote; }
  void SetLocalAddr(const CYMShmAddr& a) { m_local = a; }
  void SetRemoteAddr(const CYMShmAddr& a) { m_remote = a; }
  int CreateShm(const CYMString& name, uint32_t value);
  int BindSocket();

 protected:
  CYMShmAddr m_local;
  CYMShmAddr m_remote;
};

class CYMShmSocketStream : public CYMShmSocket {
 public:
  // Listening side (`connecting` false): a non-blocking stream socket bound
  // to the local path and listening. Connecting side: a non-blocking socket
  // bound to the local path when one is given. The caller unlinks a stale
  // path first. 0 / -1 with errno kept.
  int Open(const CYMShmAddr& local, bool connecting);
  // One connection into `out` (non-blocking, local and remote addresses
  // set); -1 with EAGAIN when none is waiting.
  int Accept(CYMShmAddr& peer, CYMShmSocketStream& out);
  // -1 failed, CYM_SOCKET_CONNECT_PENDING (2) in progress, 0 connected.
  int Connect(const CYMShmAddr& peer);
  // Completes the connect once the socket is writable: the local and remote
  // addresses are read from it. 0.
  int ConnectAccept();
};

class CYMShmSocketPacket : public CYMShmSocket {
 public:
  // A non-blocking datagram socket bound to the local path (unbound when the
  // path is empty). 0 / -1 with errno kept.
  int Open(const CYMShmAddr& local, bool connecting);
  int Connect(const CYMShmAddr& peer);
  // One datagram and the sender's address ("" path for an unbound sender).
  ssize_t RecvFrom(void* buffer, size_t length, CYMShmAddr& from);
  // One datagram to `to`; SendV sends on the connected socket.
  ssize_t SendVTo(const struct iovec* iov, int count, const CYMShmAddr& to);
};

}  // namespace moxbase
