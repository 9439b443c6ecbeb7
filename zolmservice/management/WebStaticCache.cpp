/*
 * Serves small static files from memory as long as a fresh stat matches the status recorded with
 * the bytes. Get drops a stale entry, reads the file through ReadUpTo and passes it to Keep once
 * its times are old enough. The map and the use list hold the same paths, so Forget and Keep
 * change both together, along with the byte total.
 */
#include "zolmservice/management/WebStaticCache.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zolm {
namespace zolmservice {

ssize_t ReadUpTo(int fd, char* to, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, to + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nsec(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

bool CWebStaticCache::SameFile(const CEntry& entry, const struct stat& st) {
  return entry.m_device == st.st_dev && entry.m_inode == st.st_ino && entry.m_size == st.st_size &&
         SameTime(entry.m_modified, st.st_mtim) && SameTime(entry.m_changed, st.st_ctim);
}

// The size and the list position are taken from the entry, so the entry itself goes last.
void CWebStaticCache::Forget(std::unordered_map<std::string, CEntry>::iterator it) {
  m_totalBytes -= it->second.m_bytes->size();
  m_uses.erase(it->second.m_use);
  m_entries.erase(it);
}

std::shared_ptr<const std::string> CWebStaticCache::Get(const std::string& path, bool& large) {
  large = false;
  struct stat st;
  auto it = m_entries.find(path);
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (it != m_entries.end()) Forget(it);
    return nullptr;
  }
  if (it != m_entries.end()) {
    if (SameFile(it->second, st)) {
      ++m_hits;
      // splice moves the list node without invalidating iterators, so the entry's m_use stays
      // right.
      m_uses.splice(m_uses.begin(), m_uses, it->second.m_use);
      return it->second.m_bytes;
    }
    // Keep pushes a new list node for the path; a stale entry left in place would leave its old
    // node and byte count behind.
    Forget(it);
  }
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    large = true;
    return nullptr;
  }
  struct timespec readAt;
  // The clock is read before the open, so a change made between here and the fstat looks too
  // recent below and the bytes are not kept.
  clock_gettime(CLOCK_REALTIME, &readAt);
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
  // the stat.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  // The status of what was opened: the path may name another file by now.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    close(fd);
    large = true;
    return nullptr;
  }
  auto bytes = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
  const ssize_t count = ReadUpTo(fd, &(*bytes)[0], bytes->size());
  close(fd);
  if (count < 0) return nullptr;
  const size_t got = static_cast<size_t>(count);  // less: shorter than it was a moment ago
  // Bytes cut short would not match the size an entry records, so they are served but not kept.
  const bool whole = got == bytes->size();
  bytes->resize(got);
  // Times without a fraction may come from a file system that keeps whole
  // seconds: a change within that second would leave them equal.
  const bool wholeSeconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const int64_t settled = wholeSeconds ? kSettledWholeSecondsNsec : kSettledNsec;
  const int64_t latest = std::max(Nsec(st.st_mtim), Nsec(st.st_ctim));
  if (whole && Nsec(readAt) - latest >= settled) Keep(path, st, bytes);
  return bytes;
}

void CWebStaticCache::Keep(const std::string& path, const struct stat& st,
                           const std::shared_ptr<const std::string>& bytes) {
  // With 4190000 bytes held, a 10000 byte file would make 4200000, over the 4194304 allowed, so
  // the path at the back of the list goes first.
  while (!m_uses.empty() && (m_entries.size() >= kMaxEntries || m_totalBytes + bytes->size() > kMaxTotalBytes))
    Forget(m_entries.find(m_uses.back()));
  m_uses.push_front(path);
  CEntry& entry = m_entries[path];
  entry.m_device = st.st_dev;
  entry.m_inode = st.st_ino;
  entry.m_size = st.st_size;
  entry.m_modified = st.st_mtim;
  entry.m_changed = st.st_ctim;
  entry.m_bytes = bytes;
  entry.m_use = m_uses.begin();
  m_totalBytes += bytes->size();
}

}  // namespace zolmservice
}  // namespace zolm
