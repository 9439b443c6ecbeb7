// The web server's small static files, kept in memory between requests.
//
// A request for a file looks at the file's status first (one stat): the
// kept bytes are served only while the file is the one they were read from
// (device and inode), with the same size and the same change and
// modification times; otherwise the file is read again. A file changed in
// the same clock tick as its read could keep its times, so bytes read while
// the file's times are that recent (within kSettledNsec, or two seconds
// where the times have no fraction) are served but not kept. Files over
// kMaxFileBytes are never kept; the cache holds at most kMaxEntries files
// and kMaxTotalBytes in all, the least recently served going first.
//
// One thread uses a cache (the web server's).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace zolm {
namespace zolmservice {

// Reads up to `size` bytes of `fd` into `to`, again after a signal, until
// the end of the file: the count read, or -1 on a read error.
ssize_t ReadUpTo(int fd, char* to, size_t size);

class CWebStaticCache {
 public:
  static constexpr size_t kMaxFileBytes = 64 * 1024;
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTotalBytes = 4 * 1024 * 1024;
  // Bytes read while the file's times are closer than this to the read are
  // not kept (a later change in the same tick would leave them equal).
  static constexpr int64_t kSettledNsec = 50 * 1000 * 1000;
  // The same where the file system keeps whole seconds only.
  static constexpr int64_t kSettledWholeSecondsNsec = 2000 * 1000 * 1000LL;

  // The bytes of the regular file at `path` as it is now. Null when it
  // cannot be opened or read, or names no regular file. A file over
  // kMaxFileBytes gives null too, with `large` set: the caller reads it.
  std::shared_ptr<const std::string> Get(const std::string& path, bool& large);

  size_t GetEntryCount() const { return m_entries.size(); }
  size_t GetTotalBytes() const { return m_totalBytes; }
  // Requests answered from kept bytes.
  uint64_t GetHitCount() const { return m_hits; }

 private:
  struct CEntry {
    dev_t m_device = 0;
    ino_t m_inode = 0;
    off_t m_size = 0;
    struct timespec m_modified = {};
    struct timespec m_changed = {};
    std::shared_ptr<const std::string> m_bytes;
    std::list<std::string>::iterator m_use;
  };

  static bool SameFile(const CEntry& entry, const struct stat& st);
  void Forget(std::unordered_map<std::string, CEntry>::iterator it);
  void Keep(const std::string& path, const struct stat& st, const std::shared_ptr<const std::string>& bytes);

  std::unordered_map<std::string, CEntry> m_entries;
  // Paths, most recently served first.
  std::list<std::string> m_uses;
  size_t m_totalBytes = 0;
  uint64_t m_hits = 0;
};

}  // namespace zolmservice
}  // namespace zolm
