#include "YMShm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// Polls `ready` for up to kAttachWaitMs. The creator finishes setting a
// segment up within microseconds of making it, unless it lost its CPU: the
// first millisecond only yields the CPU between polls, then each poll
// sleeps a millisecond.
template <class Ready>
bool WaitUntil(Ready&& ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (ready()) return true;
    const Clock::duration waited = Clock::now() - start;
    if (waited > std::chrono::milliseconds(kAttachWaitMs)) return ready();
    if (waited < std::chrono::milliseconds(1)) {
      sched_yield();
    } else {
      SleepMs(1);
    }
  }
}

// Waits until the file of `fd` holds at least the header (the creator sizes
// it right after creating it); `st` is the file's last status. False when
// it does not in time.
bool WaitForHeader(int fd, struct stat& st) {
  bool failed = false;
  const bool sized = WaitUntil([&] {
    if (fstat(fd, &st) != 0) return failed = true;
    return st.st_size >= static_cast<off_t>(CYMShmBase::kHeaderSize);
  });
  return sized && !failed;
}

bool WaitForReady(ShmHeader* h) {
  return WaitUntil([h] { return __atomic_load_n(&h->ready, __ATOMIC_ACQUIRE) == kReadyWord; });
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

// Segment mappings go into the slots of one reserved address range, and a
// closed segment's slot is only marked closed: when no slot is left, the
// slots of closed segments are given back together, each run of them in
// one call. Unmapping a shared mapping makes the kernel flush the TLB of
// every CPU that runs a thread of this process, and a process that opens
// and closes links made two such flushes per segment; now one covers up to
// kSlots segments. The memory of a closed segment stays mapped (and is not
// read or written) until then. Larger segments, and every segment once the
// range cannot be reserved, are mapped and unmapped on their own.
class CMappingArena {
 public:
  static constexpr size_t kSlotBytes = 80 * 1024;  // the largest segment with its prefix fits
  static constexpr size_t kSlots = 256;

  // Never destroyed: segments may be closed by other static destructors.
  static CMappingArena& Instance() {
    static CMappingArena* arena = new CMappingArena;
    return *arena;
  }

  // `size` bytes of the object of `fd`, shared; null on failure.
  void* Map(int fd, size_t size) {
    if (size <= kSlotBytes) {
      std::lock_guard<std::mutex> guard(m_mutex);
      const int slot = Reserve() ? TakeSlot() : -1;
      if (slot >= 0) {
        char* at = m_base + static_cast<size_t>(slot) * kSlotBytes;
        // The whole slot is mapped (the pages past the segment are never
        // touched): the mapping then starts where the reserved run holding
        // the lowest free slot starts and ends on a slot's end, so the
        // reservation is cut once, not twice with a hole of its own left
        // behind each segment.
        void* p = mmap(at, kSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        if (p == at) {
          m_state[slot] = kLive;
          return p;
        }
        // A failed fixed mapping may have taken the slot's reservation with it.
        m_state[slot] = Unreserve(at, kSlotBytes) ? kFree : kLost;
      }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
  }

  void Unmap(void* p, size_t size) {
    char* at = static_cast<char*>(p);
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_base && at >= m_base && at < m_base + kSlots * kSlotBytes) {
        m_state[static_cast<size_t>(at - m_base) / kSlotBytes] = kClosed;
        return;
      }
    }
    munmap(p, size);
  }

 private:
  enum State : unsigned char { kFree, kLive, kClosed, kLost };

  bool Reserve() {
    if (m_base) return true;
    if (m_unusable) return false;
    const long page = sysconf(_SC_PAGESIZE);
    void* p = MAP_FAILED;
    if (page > 0 && kSlotBytes % static_cast<size_t>(page) == 0)
      p = mmap(nullptr, kSlots * kSlotBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      m_unusable = true;
      return false;
    }
    m_base = static_cast<char*>(p);
    return true;
  }

  static bool Unreserve(char* at, size_t length) {
    return mmap(at, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == at;
  }

  // The lowest free slot, after giving back the closed ones when there is
  // none; -1 when every slot is live.
  int TakeSlot() {
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < kSlots; ++i) {
        if (m_state[i] == kFree) return static_cast<int>(i);
      }
      if (round == 0) GiveBackClosed();
    }
    return -1;
  }

  void GiveBackClosed() {
    for (size_t i = 0; i < kSlots;) {
      if (m_state[i] != kClosed) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < kSlots && m_state[end] == kClosed) ++end;
      if (Unreserve(m_base + i * kSlotBytes, (end - i) * kSlotBytes)) {
        for (size_t j = i; j < end; ++j) m_state[j] = kFree;
      }
      i = end;
    }
  }

  std::mutex m_mutex;
  char* m_base = nullptr;
  bool m_unusable = false;
  State m_state[kSlots] = {};
};

void* MapShared(int fd, size_t size) {
  void* p = CMappingArena::Instance().Map(fd, size);
  return p ? p : MAP_FAILED;
}

void UnmapShared(void* p, size_t size) { CMappingArena::Instance().Unmap(p, size); }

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

namespace {

// Sizes the new object of `fd`, maps it, sets up its lock and publishes the
// ready word; the mapping, or MAP_FAILED.
void* SetUpNew(int fd, size_t size) {
  const size_t need = CYMShmBase::kHeaderSize + size;
  void* base = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(need)) == 0) base = MapShared(fd, need);
  if (base == MAP_FAILED) return MAP_FAILED;
  if (InitLock(Header(base)) != 0) {
    UnmapShared(base, need);
    return MAP_FAILED;
  }
  Header(base)->userSize = size;
  __atomic_store_n(&Header(base)->ready, kReadyWord, __ATOMIC_RELEASE);
  return base;
}

// Where the system keeps the objects shm_open names, as files (the C
// library names them there).
const char kObjectFolder[] = "/dev/shm";
std::atomic<bool> g_publishInPlace{false};  // that folder cannot be linked in
std::atomic<bool> g_noUnnamed{false};       // no unnamed objects can be made there
std::atomic<unsigned> g_draftCount{0};

enum Publish { kPublished, kTaken, kNoLink, kFailed };

// What giving a set-up object (`fd`, mapped at `base`) its name came to:
// `linked` is 0 or the link's errno. On failure the object is let go.
Publish Published(int linked, int fd, size_t size, void*& base, int& fdOut) {
  if (linked == 0) {
    fdOut = fd;
    return kPublished;
  }
  UnmapShared(base, CYMShmBase::kHeaderSize + size);
  base = MAP_FAILED;
  close(fd);
  return linked == EEXIST ? kTaken : kNoLink;
}

// As CreatePublished, with an object that has no name until it is linked
// to `name` (no draft name is made and removed, and none is left behind
// when the process dies in between). kNoLink when unnamed objects cannot
// be made or linked here; nothing was made then.
Publish CreateUnnamed(const CYMString& name, size_t size, void*& base, int& fdOut) {
  const int fd = open(kObjectFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return kNoLink;
  base = SetUpNew(fd, size);
  if (base == MAP_FAILED) {
    close(fd);
    return kFailed;
  }
  char from[48];
  snprintf(from, sizeof(from), "/proc/self/fd/%d", fd);
  const CYMString to = CYMString(kObjectFolder) + name;
  const int linked = linkat(AT_FDCWD, from, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  return Published(linked, fd, size, base, fdOut);
}

// Sets a new object up under a draft name of this process, then gives it
// `name` in one step (a hard link), so that whoever opens `name` finds the
// object ready and never waits for its creator. kTaken: another object got
// the name first.
Publish CreatePublished(const CYMString& name, size_t size, void*& base, int& fdOut) {
  if (!g_noUnnamed.load(std::memory_order_relaxed)) {
    const Publish made = CreateUnnamed(name, size, base, fdOut);
    if (made != kNoLink) return made;
    g_noUnnamed.store(true, std::memory_order_relaxed);
  }
  char draft[96];
  snprintf(draft, sizeof(draft), "%s.%d.%u", name.c_str(), static_cast<int>(getpid()), g_draftCount.fetch_add(1));
  const int fd = shm_open(draft, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return kFailed;
  base = SetUpNew(fd, size);
  if (base == MAP_FAILED) {
    shm_unlink(draft);
    close(fd);
    return kFailed;
  }
  const CYMString from = CYMString(kObjectFolder) + draft, to = CYMString(kObjectFolder) + name;
  const int linked = link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  shm_unlink(draft);
  return Published(linked, fd, size, base, fdOut);
}

}  // namespace

int CYMShmBase::CreateNamed(const CYMString& name, const char* path, size_t size) {
  if (name.empty()) return CYM_ERROR_INVALID_ARG;
  const size_t need = kHeaderSize + size;

  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno != ENOENT) {
      CYM_TRACE(0, "CYMShmBase::Create, shm_open failed, path=" << path << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
    if (fd < 0) {
      // Creator.
      void* base = MAP_FAILED;
      if (!g_publishInPlace.load(std::memory_order_relaxed)) {
        const Publish made = CreatePublished(name, size, base, fd);
        if (made == kTaken) continue;  // attached on the next round
        if (made == kNoLink) g_publishInPlace.store(true, std::memory_order_relaxed);
      }
      if (base == MAP_FAILED && g_publishInPlace.load(std::memory_order_relaxed)) {
        // Made in place: an attacher may find it before it is ready, and waits.
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0) {
          base = SetUpNew(fd, size);
          if (base == MAP_FAILED) shm_unlink(name.c_str());
        }
      }
      if (base == MAP_FAILED) {
        CYM_TRACE(0, "CYMShmBase::Create, cannot set up the segment, path=" << path << " err=" << errno);
        if (fd >= 0) close(fd);
        return CYM_ERROR_FAILURE;
      }
      KeepIdentity(fd);
      close(fd);
      m_base = base;
      m_mapSize = need;
      m_userSize = size;
      m_name = name;
      return CYM_OK;
    }
    // Attacher: map what the creator made, wait for it to be ready; only an
    // object smaller than asked for is grown (under its lock) and mapped
    // again at its new size.
    struct stat found;
    off_t current = 0;
    void* base = MAP_FAILED;
    if (WaitForHeader(fd, found)) {
      current = found.st_size;
      base = MapShared(fd, static_cast<size_t>(current));
    }
    if (base == MAP_FAILED || !WaitForReady(Header(base))) {
      CYM_TRACE(0, "CYMShmBase::Create, segment never became ready, path=" << path);
      if (base != MAP_FAILED) UnmapShared(base, static_cast<size_t>(current));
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
          UnmapShared(base, static_cast<size_t>(current));
          current = st.st_size;
          base = MapShared(fd, static_cast<size_t>(current));
        }
      }
      if (!ok && base != MAP_FAILED) {
        UnmapShared(base, static_cast<size_t>(current));
        base = MAP_FAILED;
      }
    }
    close(fd);
    if (base == MAP_FAILED) {
      CYM_TRACE(0, "CYMShmBase::Create, cannot attach, path=" << path << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
    // The object's identity, from the status read while waiting (a file
    // keeps its device and inode when it grows).
    m_dev = found.st_dev;
    m_ino = found.st_ino;
    m_base = base;
    m_mapSize = static_cast<size_t>(current);
    m_userSize = m_mapSize - kHeaderSize;
    m_name = name;
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

void CYMShmBase::KeepIdentity(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) {
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  } else {
    m_dev = 0;
    m_ino = 0;
  }
}

int CYMShmBase::RemoveName() {
  if (!m_base || m_name.empty()) return CYM_ERROR_NOT_INITIALIZED;
  struct stat st;
  bool same = false;
  if (!g_publishInPlace.load(std::memory_order_relaxed)) {
    // The objects are files of the folder linked into: the name's file is
    // looked at in one call (a symbolic link, which shm_open would refuse,
    // is never the segment).
    const CYMString file = CYMString(kObjectFolder) + m_name;
    same = m_ino != 0 && lstat(file.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
  } else {
    const int fd = shm_open(m_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return CYM_ERROR_NOT_FOUND;
    same = m_ino != 0 && fstat(fd, &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
    close(fd);
  }
  if (!same) return CYM_ERROR_NOT_FOUND;
  return shm_unlink(m_name.c_str()) == 0 ? CYM_OK : CYM_ERROR_NOT_FOUND;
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
  UnmapShared(m_base, m_mapSize);
  m_base = nullptr;
  m_mapSize = 0;
  m_userSize = 0;
  m_locked = false;
  m_name.clear();
  m_dev = 0;
  m_ino = 0;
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
