#include "YMShm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "YMOsal.h"
#include "YMTrace.h"

namespace moxbase {

namespace {

constexpr uint32_t kReadyWord = 0x5A4F4C4D;  // published by the creator once the lock is usable
constexpr int kAttachWaitMs = 2000;         // how long an attacher waits for a creator to finish

// The hidden prefix in front of the user area.
struct ShmHeader {
  uint32_t ready;
  uint32_t reserved;
  uint64_t userSize;
  pthread_mutex_t mutex;
};
static_assert(sizeof(ShmHeader) <= CYMShmBase::kHeaderSize, "header must fit its prefix");

ShmHeader* Header(void* base) { return static_cast<ShmHeader*>(base); }

void SleepMs(int ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

// Waits until the file of `fd` holds at least the header (the creator sizes
// it right after creating it). False when it does not in time.
bool WaitForHeader(int fd, off_t& size) {
  for (int i = 0; i <= kAttachWaitMs; ++i) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size >= static_cast<off_t>(CYMShmBase::kHeaderSize)) {
      size = st.st_size;
      return true;
    }
    SleepMs(1);
  }
  return false;
}

bool WaitForReady(ShmHeader* h) {
  for (int i = 0; i <= kAttachWaitMs; ++i) {
    if (__atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) == kReadyWord) return true;
    SleepMs(1);
  }
  return false;
}

int InitLock(ShmHeader* h) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  // Error-checking: a second lock by the same thread fails instead of hanging.
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = pthread_mutex_init(&h->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

int LockHeader(ShmHeader* h) {
  int rc = pthread_mutex_lock(&h->mutex);
  if (rc == EOWNERDEAD) {
    // The previous holder died inside its critical section; the data is as it
    // left it. The lock is made usable again so the others are not blocked.
    CYM_TRACE(0, "CYMShmBase::MemLock, previous lock holder died, recovering the lock");
    rc = pthread_mutex_consistent(&h->mutex);
  }
  return rc;
}

CYMString KeyPath(const char* path) {
  CYMString real = OSAL_GetRealPath(path);
  if (real.empty()) real = OSAL_GetAbsolutePath(path);
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return real;
}

}  // namespace

CYMShmBase::~CYMShmBase() { Close(1); }

CYMString CYMShmBase::GetShmName(const char* path) {
  if (!path || !*path) return CYMString();
  return GetShmNameResolved(KeyPath(path));
}

CYMString CYMShmBase::GetShmNameResolved(const CYMString& realPath) {
  if (realPath.empty()) return CYMString();
  unsigned long long h = hash_bytes(realPath.data(), realPath.size());
  return CYMString().Format("/zolm-%016llx", h);
}

int CYMShmBase::Remove(const char* path) {
  CYMString name = GetShmName(path);
  if (name.empty()) return CYM_ERROR_INVALID_ARG;
  return shm_unlink(name.c_str()) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

int CYMShmBase::Create(const char* path, size_t size, int flags) {
  (void)flags;
  Close(1);
  if (!path || !*path || size == 0 || size > (SIZE_MAX >> 1)) return CYM_ERROR_INVALID_ARG;
  return CreateNamed(GetShmName(path), path, size);
}

int CYMShmBase::CreateResolved(const CYMString& realPath, size_t size) {
  Close(1);
  if (realPath.empty() || realPath[0] != '/' || size == 0 || size > (SIZE_MAX >> 1)) return CYM_ERROR_INVALID_ARG;
  return CreateNamed(GetShmNameResolved(realPath), realPath.c_str(), size);
}

int CYMShmBase::CreateNamed(const CYMString& name, const char* path, size_t size) {
  if (name.empty()) return CYM_ERROR_INVALID_ARG;
  const size_t need = kHeaderSize + size;

  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Creator: size the object, set up the lock, then publish the ready word.
      void* base = MAP_FAILED;
      if (ftruncate(fd, static_cast<off_t>(need)) == 0)
        base = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED || InitLock(Header(base)) != 0) {
        CYM_TRACE(0, "CYMShmBase::Create, cannot set up the segment, path=" << path << " err=" << errno);
        if (base != MAP_FAILED) munmap(base, need);
        shm_unlink(name.c_str());
        close(fd);
        return CYM_ERROR_FAILURE;
      }
      close(fd);
      Header(base)->userSize = size;
      __atomic_store_n(&Header(base)->ready, kReadyWord, __ATOMIC_RELEASE);
      m_base = base;
      m_mapSize = need;
      m_userSize = size;
      m_name = name;
      return CYM_OK;
    }
    if (errno != EEXIST) {
      CYM_TRACE(0, "CYMShmBase::Create, shm_open failed, path=" << path << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed in between: try to create it again
      CYM_TRACE(0, "CYMShmBase::Create, shm_open failed, path=" << path << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
    // Attacher: map what the creator made, wait for it to be ready; only an
    // object smaller than asked for is grown (under its lock) and mapped
    // again at its new size.
    off_t current = 0;
    void* base = MAP_FAILED;
    if (WaitForHeader(fd, current))
      base = mmap(nullptr, static_cast<size_t>(current), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED || !WaitForReady(Header(base))) {
      CYM_TRACE(0, "CYMShmBase::Create, segment never became ready, path=" << path);
      if (base != MAP_FAILED) munmap(base, static_cast<size_t>(current));
      close(fd);
      return CYM_ERROR_FAILURE;
    }
    if (static_cast<size_t>(current) < need) {
      bool ok = LockHeader(Header(base)) == 0;
      if (ok) {
        struct stat st;
        ok = fstat(fd, &st) == 0;
        if (ok && static_cast<size_t>(st.st_size) < need) {
          ok = ftruncate(fd, static_cast<off_t>(need)) == 0;
          if (ok) Header(base)->userSize = size;
          st.st_size = static_cast<off_t>(need);
        }
        pthread_mutex_unlock(&Header(base)->mutex);
        if (ok) {
          munmap(base, static_cast<size_t>(current));
          current = st.st_size;
          base = mmap(nullptr, static_cast<size_t>(current), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
      }
      if (!ok && base != MAP_FAILED) {
        munmap(base, static_cast<size_t>(current));
        base = MAP_FAILED;
      }
    }
    close(fd);
    if (base == MAP_FAILED) {
      CYM_TRACE(0, "CYMShmBase::Create, cannot attach, path=" << path << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
    m_base = base;
    m_mapSize = static_cast<size_t>(current);
    m_userSize = m_mapSize - kHeaderSize;
    m_name = name;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

void* CYMShmBase::GetPtr() const { return m_base ? static_cast<char*>(m_base) + kHeaderSize : nullptr; }

void* CYMShmBase::MemLock() {
  if (!m_base) return nullptr;
  if (LockHeader(Header(m_base)) != 0) return nullptr;
  m_locked = true;
  return GetPtr();
}

int CYMShmBase::MemUnlock() {
  // An object that took no lock releases none: refused here, before the
  // mutex is touched (the error-checking mutex would refuse it as well).
  if (!m_base || !m_locked) return CYM_ERROR_FAILURE;
  if (pthread_mutex_unlock(&Header(m_base)->mutex) != 0) return CYM_ERROR_FAILURE;
  m_locked = false;
  return CYM_OK;
}

int CYMShmBase::Close(int mode) {
  (void)mode;
  if (!m_base) return CYM_OK;
  if (m_locked) MemUnlock();
  munmap(m_base, m_mapSize);
  m_base = nullptr;
  m_mapSize = 0;
  m_userSize = 0;
  m_locked = false;
  m_name.clear();
  return CYM_OK;
}

// ---------------------------------------------------------------------------

namespace {

// Keeps errno across the clean-up of a failed call.
int Fail(CYMSocketBase& s) {
  int saved = errno;
  s.Close();
  errno = saved;
  return -1;
}

void AddrFromSun(const struct sockaddr_un& sun, socklen_t len, CYMShmAddr& out) {
  CYMIPCAddr a;
  a.SetFromSockaddr(&sun, len);
  out.SetPath(a.GetPath().c_str());
}

}  // namespace

int CYMShmSocket::CreateShm(const CYMString& name, uint32_t value) {
  (void)name;
  (void)value;
  return 0;
}

int CYMShmSocket::BindSocket() { return 0; }

int CYMShmSocketStream::Open(const CYMShmAddr& local, bool connecting) {
  if (!connecting && local.GetPath().empty()) {
    errno = EINVAL;
    return -1;
  }
  CYMIPCSocketTcp s;
  if (IsOpen()) {
    errno = EALREADY;
    return -1;
  }
  if (s.Open(true) != 0) return -1;
  CYMIPCAddr path(local.GetPath());
  if (s.Bind(path) != 0) return Fail(s);
  if (!connecting && s.Listen(1024) != 0) return Fail(s);
  m_handle = s.Detach();
  m_local = local;
  return 0;
}

int CYMShmSocketStream::Accept(CYMShmAddr& peer, CYMShmSocketStream& out) {
  if (out.IsOpen()) {
    errno = EISCONN;
    return -1;
  }
  struct sockaddr_un sun;
  socklen_t len = sizeof(sun);
  memset(&sun, 0, sizeof(sun));
  int fd;
  do {
    fd = accept4(m_handle, reinterpret_cast<sockaddr*>(&sun), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  AddrFromSun(sun, len, peer);
  out.SetHandle(fd);
  out.m_local = m_local;
  out.m_remote = peer;
  return 0;
}

int CYMShmSocketStream::Connect(const CYMShmAddr& peer) {
  CYMIPCSocketTcp s(m_handle);
  int rc = s.Connect(CYMIPCAddr(peer.GetPath()));
  s.Detach();
  if (rc != -1) m_remote = peer;
  return rc;
}

int CYMShmSocketStream::ConnectAccept() {
  struct sockaddr_un sun;
  socklen_t len = sizeof(sun);
  memset(&sun, 0, sizeof(sun));
  if (getsockname(m_handle, reinterpret_cast<sockaddr*>(&sun), &len) == 0) {
    CYMShmAddr a;
    AddrFromSun(sun, len, a);
    if (!a.GetPath().empty()) m_local = a;
  }
  len = sizeof(sun);
  memset(&sun, 0, sizeof(sun));
  if (getpeername(m_handle, reinterpret_cast<sockaddr*>(&sun), &len) == 0) AddrFromSun(sun, len, m_remote);
  return 0;
}

int CYMShmSocketPacket::Open(const CYMShmAddr& local, bool connecting) {
  (void)connecting;
  if (IsOpen()) {
    errno = EALREADY;
    return -1;
  }
  CYMIPCSocketUdp s;
  if (s.Open(true) != 0) return -1;
  if (s.Bind(CYMIPCAddr(local.GetPath())) != 0) return Fail(s);
  m_handle = s.Detach();
  m_local = local;
  return 0;
}

int CYMShmSocketPacket::Connect(const CYMShmAddr& peer) {
  CYMIPCSocketUdp s(m_handle);
  int rc = s.Connect(CYMIPCAddr(peer.GetPath()));
  s.Detach();
  if (rc == 0) m_remote = peer;
  return rc;
}

ssize_t CYMShmSocketPacket::RecvFrom(void* buffer, size_t length, CYMShmAddr& from) {
  CYMIPCSocketUdp s(m_handle);
  CYMIPCAddr sender;
  ssize_t n = s.RecvFrom(buffer, length, sender);
  s.Detach();
  if (n >= 0) from.SetPath(sender.GetPath().c_str());
  return n;
}

ssize_t CYMShmSocketPacket::SendVTo(const struct iovec* iov, int count, const CYMShmAddr& to) {
  CYMIPCSocketUdp s(m_handle);
  CYMIPCAddr path(to.GetPath());
  ssize_t n = s.SendMsg(iov, count, &path);
  s.Detach();
  return n;
}

}  // namespace moxbase
