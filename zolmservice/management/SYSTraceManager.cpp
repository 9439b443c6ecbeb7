/*
 * Writes records of levels 1 to 4 as single lines to per-level trace files and keeps the latest
 * lines in memory for listing. TraceText gets its stream from LevelStream, which opens a file at
 * first use and replaces it once it is full, after DropOldFiles has made room for the new one. The
 * streams, sequence numbers and recent lists are shared by these calls without a lock, so they
 * must come from one thread.
 */
#include "zolmservice/management/SYSTraceManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "ZOLMRegister.h"

namespace zolm {
namespace zolmservice {

namespace {

const char* const kFileWords[4] = {"info", "warning", "error", "fatal"};

// The local time in ctime's form without its newline.
std::string TimeText() {
  const time_t now = time(nullptr);
  char text[64] = {0};
  if (!ctime_r(&now, text)) return std::string();
  std::string out(text);
  const size_t newline = out.rfind('\n');
  if (newline != std::string::npos) out.erase(newline);
  return out;
}

}  // namespace

// ------------------------------------------------------------ CLogTraceStream

int CLogTraceStream::OpenTraceFile(const CYMString& name) {
  m_name = name;
  if (m_fd >= 0) close(m_fd);
  m_fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A file of an earlier run is narrowed as well.
  if (m_fd >= 0) fchmod(m_fd, 0600);
  // LevelStream goes by this flag and not by the descriptor, so a failed open does not by itself
  // lead to another folder scan and another sequence number at every record.
  m_open = true;
  return m_fd >= 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

void CLogTraceStream::CloseTraceFile() {
  m_open = false;
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

int CLogTraceStream::ReOpenTraceFile() {
  CloseTraceFile();
  // The suffixes add up, because the new name becomes the current one: "a.log" is followed by
  // "a.log.1" and that by "a.log.1.2".
  const CYMString name = m_name + "." + std::to_string(m_reopen++);
  return OpenTraceFile(name);
}

uint64_t CLogTraceStream::GetSizeOfFile() const {
  struct stat st;
  // Asks by name, not by descriptor: once the file is deleted the answer is 0, even while the
  // stream still writes to it.
  if (m_name.empty() || stat(m_name.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void CLogTraceStream::WriteLine(const CYMString& line) {
  if (m_fd < 0) return;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line.data(), line.size()).push_back('\n');
  // A write may take only part of the line, so the rest is sent in further rounds. An interrupted
  // call is repeated; any other error, or a write of 0 bytes, gives up the rest of the line.
  for (size_t done = 0; done < whole.size();) {
    const ssize_t n = write(m_fd, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ------------------------------------------------------------ CSYSTraceManager

CSYSTraceManager* CSYSTraceManager::Instance() {
  static CSYSTraceManager* instance = new CSYSTraceManager;
  return instance;
}

CSYSTraceManager::CSYSTraceManager() : m_pid(static_cast<uint32_t>(getpid())) {}

CLogTraceStream& CSYSTraceManager::LevelStream(Level level) {
  CLogTraceStream& stream = m_streams[level];
  struct stat st;
  const CYMString& current = stream.GetFileName();
  // The size is read from the disk at each call, so no byte counter has to be kept. A file is
  // checked before a line is written, hence it may pass the bound by the last line it took.
  const bool full = !current.empty() && stat(current.c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_size) >= m_fileSize;
  if (full) {
    stream.CloseTraceFile();
  } else if (stream.IsOpenFlag()) {
    // Also when the file was deleted meanwhile: the open one is kept.
    return stream;
  }
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const CYMString folder = GetBinHomePath() + "/logs";
  // One place is left for the file about to be made: with a count of 8, seven old ones stay. The
  // subtraction cannot wrap, as SetBounds ignores a count of 0.
  DropOldFiles(level, m_fileCount - 1);
  char name[512];
  // tm_mon counts from 0 and tm_year from 1900, hence the additions. The first error file of
  // process 812 on 5 March 2024 is syslog_error_03052024_0.812.log.
  snprintf(name, sizeof(name), "%s/%s_%s_%02d%02d%04d_%d.%d.log", folder.c_str(), "syslog", kFileWords[level],
           local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, m_sequence[level]++, static_cast<int>(m_pid));
  stream.OpenTraceFile(name);
  return stream;
}

void CSYSTraceManager::SetBounds(uint64_t fileSize, size_t fileCount) {
  if (fileSize > 0) m_fileSize = fileSize;
  if (fileCount > 0) m_fileCount = fileCount;
}

void CSYSTraceManager::DropOldFiles(Level level, size_t keep) const {
  const CYMString folder = GetBinHomePath() + "/logs";
  const std::string prefix = std::string("syslog_") + kFileWords[level] + "_";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  // (modification time, name) of each regular file of the level.
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Names that ReOpenTraceFile made end in a number instead of ".log", so they are neither
    // counted nor removed here.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    const std::string path = std::string(folder.c_str()) + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is passed over whatever it points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)}, path});
  }
  closedir(dir);
  if (files.size() <= keep) return;
  // Pairs compare by seconds, then nanoseconds, then path, which puts the oldest file first and
  // gives equal times a fixed order.
  std::sort(files.begin(), files.end());
  // With 10 files and keep 7, indexes 0 to 2 are removed, since 3 + 7 is no longer below 10.
  for (size_t i = 0; i + keep < files.size(); ++i) unlink(files[i].second.c_str());
}

CLogTraceStream& CSYSTraceManager::GetInfoLevelStream() { return LevelStream(kInfo); }
CLogTraceStream& CSYSTraceManager::GetWarningLevelStream() { return LevelStream(kWarning); }
CLogTraceStream& CSYSTraceManager::GetErrorLevelStream() { return LevelStream(kError); }
CLogTraceStream& CSYSTraceManager::GetFatalLevelStream() { return LevelStream(kFatal); }

void CSYSTraceManager::TraceText(int level, uint32_t pid, uint32_t tid, const CYMString& name, const char* text,
                                 size_t length) {
  // Stands before the switch, so even a record of an unknown level, which is then ignored, makes
  // sure of the fatal file.
  GetFatalLevelStream();
  const char* word = nullptr;
  CLogTraceStream* own = nullptr;
  switch (level) {
    case 1:
      own = &GetErrorLevelStream();
      word = "ERROR";
      break;
    case 2:
      own = &GetWarningLevelStream();
      word = "WARNING";
      break;
    case 3:
      own = &GetInfoLevelStream();
      word = "INFO";
      break;
    case 4:
      own = &GetFatalLevelStream();
      word = "FATAL";
      break;
    default:
      return;
  }
  const std::string printable = utils::ZOLMPrintableText(CYMString(text ? text : "", text ? length : 0));
  const std::string time = TimeText();
  const std::string pidText = std::to_string(pid);
  // The thread id is printed as a signed number: 4294967295 appears as -1.
  const std::string tidText = std::to_string(static_cast<int32_t>(tid));
  CYMString line;
  line.reserve(time.size() + name.size() + printable.size() + 48);
  line.append("[").append(time).append(" pid=").append(pidText).append(" tid=").append(tidText).append("][");
  line.append(name).append("] ").append(word).append(":").append(printable);
  own->WriteLine(line);
  // The info stream is used as it stands, without a check of its size. It is opened and replaced
  // only through GetInfoLevelStream, that is by information records and Initialise.
  if (level != 3) m_streams[kInfo].WriteLine(line);

  CYMString recent;
  recent.reserve(line.size());
  recent.append("[").append(time).append(" pid=").append(pidText).append("][").append(name).append("] ");
  recent.append(word).append(":").append(printable);
  if (level == 4) {
    AddLasterFatalLog(recent);
  } else {
    AddLasterLog(recent);
  }
}

void CSYSTraceManager::AddLasterLog(const CYMString& line) {
  while (m_recent.size() >= kSysLogRecentLines) m_recent.pop_front();
  m_recent.push_back(line);
}

void CSYSTraceManager::AddLasterFatalLog(const CYMString& line) {
  while (m_recentFatal.size() >= kSysLogRecentLines) m_recentFatal.pop_front();
  m_recentFatal.push_back(line);
}

namespace {
// `out` has to be null or an array, as Json::Value::append demands; entries already in it stay in
// front.
void AppendLines(const std::deque<CYMString>& lines, Json::Value& out) {
  for (const CYMString& line : lines) {
    Json::Value entry(Json::objectValue);
    entry["log"] = line;
    out.append(entry);
  }
}
}  // namespace

void CSYSTraceManager::GetLaster100Log(Json::Value& out) const { AppendLines(m_recent, out); }

void CSYSTraceManager::GetLasterFatal100Log(Json::Value& out) const { AppendLines(m_recentFatal, out); }

void CSYSTraceManager::Initialise() {
  GetInfoLevelStream().WriteLine("MoxCore Information Trace System");
  GetErrorLevelStream();
  GetWarningLevelStream();
  GetFatalLevelStream();
}

}  // namespace zolmservice
}  // namespace zolm
