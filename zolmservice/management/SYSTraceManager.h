// The system log's trace files and recent lines. Four files below the logs
// folder (GetBinHomePath() + "/logs"), one per level, each opened on first
// use of its level (the fatal file at the first record of any level) and
// followed by a new one once it reached the file size bound (SetBounds; by
// default kSysLogRotateSize bytes):
//   syslog_<level>_<MMDDYYYY>_<sequence>.<service pid>.log
// where every level counts its own files from 0. Before a level's new file
// is made, that level's oldest files (by modification time, those of
// earlier runs too) go until, with the new one, the count bound is kept.
// Each record is one line, flushed at once:
//   [<ctime> pid=<pid> tid=<tid>][<name>] ERROR:<text>
// where the text is the record's as ZOLMPrintableText writes it: no byte
// of a record can end its line or start another. Errors, warnings and
// fatal records go to their own file and then to the info file, information
// records to the info file only, other levels to none. A file that was
// never opened, or failed to open, swallows its writes. The newest 101
// lines of levels 1 to 3, and of level 4 apart, are kept in memory without
// the thread id.
//
// Threads: the service's main thread (where processes' records arrive)
// only; nothing is locked.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

// The size from which a level's file is followed by a new one, and how many
// files of each level stay, by default ("file_size", "file_count" of
// section "syslog").
constexpr uint64_t kSysLogRotateSize = 24657921;
constexpr size_t kSysLogFileCount = 8;
// How many recent lines each list keeps.
constexpr size_t kSysLogRecentLines = 101;

class CLogTraceStream {
 public:
  CLogTraceStream() = default;
  ~CLogTraceStream() { CloseTraceFile(); }
  CLogTraceStream(const CLogTraceStream&) = delete;
  CLogTraceStream& operator=(const CLogTraceStream&) = delete;

  // Remembers `name`, closes any open file and opens `name` for writing,
  // truncating it (made with mode 0600; a symbolic link is not followed, so
  // a link in the logs folder leads no line elsewhere). The open flag is set also when the open failed (the
  // stream then swallows writes until a later open succeeds). CYM_OK, or
  // CYM_ERROR_FAILURE when the file could not be opened.
  int OpenTraceFile(const CYMString& name);
  // Clears the open flag and closes the file.
  void CloseTraceFile();
  // Closes the file and opens the current name followed by "." and the
  // reopen number (then incremented), which becomes the current name.
  int ReOpenTraceFile();
  // The current file's size; 0 when stat fails.
  uint64_t GetSizeOfFile() const;
  // One line and a newline, in one write.
  void WriteLine(const CYMString& line);

  bool IsOpenFlag() const { return m_open; }
  const CYMString& GetFileName() const { return m_name; }
  // A bound that no operation consults.
  static constexpr uint64_t kMaxSize = 41943040;

 private:
  int m_fd = -1;
  CYMString m_name;
  bool m_open = false;
  int m_reopen = 1;
};

class CSYSTraceManager {
 public:
  // The process's trace manager, made at the first call and never
  // destroyed.
  static CSYSTraceManager* Instance();
  // A trace manager of its own (the process's pid as the service's); the
  // service uses Instance().
  CSYSTraceManager();
  CSYSTraceManager(const CSYSTraceManager&) = delete;
  CSYSTraceManager& operator=(const CSYSTraceManager&) = delete;

  // A level's file is followed by a new one from `fileSize` bytes, and at
  // most `fileCount` files of each level stay; 0 keeps a bound as it is.
  void SetBounds(uint64_t fileSize, size_t fileCount);
  // One record of a process (see the file comment).
  void TraceText(int level, uint32_t pid, uint32_t tid, const CYMString& name, const char* text, size_t length);
  // Make sure the level's file is open and below the rotation size.
  CLogTraceStream& GetInfoLevelStream();
  CLogTraceStream& GetErrorLevelStream();
  CLogTraceStream& GetWarningLevelStream();
  CLogTraceStream& GetFatalLevelStream();
  // Append to a recent list; the oldest line goes once it holds 101.
  void AddLasterLog(const CYMString& line);
  void AddLasterFatalLog(const CYMString& line);
  // Append {"log": line} per kept line, oldest first, to `out`.
  void GetLaster100Log(Json::Value& out) const;
  void GetLasterFatal100Log(Json::Value& out) const;
  // Opens the four files and writes "MoxCore Information Trace System" to
  // the info file.
  void Initialise();

  const std::deque<CYMString>& GetLasterLogs() const { return m_recent; }
  const std::deque<CYMString>& GetLasterFatalLogs() const { return m_recentFatal; }

 private:
  enum Level { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
  CLogTraceStream& LevelStream(Level level);
  // Removes the oldest files of `level` until `keep` of them are left.
  void DropOldFiles(Level level, size_t keep) const;

  CLogTraceStream m_streams[4];
  int m_sequence[4] = {0, 0, 0, 0};
  uint32_t m_pid;
  uint64_t m_fileSize = kSysLogRotateSize;
  size_t m_fileCount = kSysLogFileCount;
  std::deque<CYMString> m_recent;
  std::deque<CYMString> m_recentFatal;
};

}  // namespace zolmservice
}  // namespace zolm
