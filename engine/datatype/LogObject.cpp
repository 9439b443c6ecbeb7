#include "markvm/LogObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "markvm/TextUtil.h"
#include "moxbase/YMStdout.h"

namespace markvm {

void CLogObject::set_dest(const CYMString& dest) {
  m_toStdout = true;
  m_toFile = false;
  m_toSyslog = false;
  m_dest = dest;
  std::vector<CYMString> parts;
  LogSplitString(dest, parts, "|");
  for (const CYMString& part : parts) {
    if (part == "stdout") {
      m_toStdout = true;
    } else if (part == "file") {
      m_toFile = true;
    } else if (part == "stdlog") {
      m_toSyslog = true;
    }
  }
}

void CLogObject::set_filename(const CYMString& name) {
  // Lexically: every ".." leaves one folder, every other part enters one;
  // the name must stay below the logs folder all the way.
  int depth = 0;
  bool inside = true;
  size_t start = 0;
  while (inside && start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == CYMString::npos) end = name.size();
    const CYMString part = name.substr(start, end - start);
    if (part == "..") {
      inside = --depth >= 0;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  if (!name.empty() && (!inside || depth == 0)) {
    CYM_TRACE(0, "logconfig filename refused, " << name << " is not a file below the logs folder");
    m_fileName.clear();
    return;
  }
  m_fileName = name;
}

CYMString CLogObject::GetFilePath() const {
  if (m_home.empty() || m_fileName.empty()) return CYMString();
  return m_home + "/logs/" + m_fileName;
}

CYMString CLogObject::TimePrefix() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm parts;
  localtime_r(&now.tv_sec, &parts);
  return CYMString().Format("[%02d/%02d/%04d %02d:%02d:%02d.%03ld] ", parts.tm_mon + 1, parts.tm_mday,
                            parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec,
                            static_cast<long>(now.tv_usec / 1000));
}

CYMString CLogObject::FormatLine(const CYMString& text) const {
  return m_logTime ? CYMString(TimePrefix() + text) : text;
}

void CLogObject::WriteFile(const CYMString& line) const {
  const CYMString path = GetFilePath();
  if (path.empty()) return;
  // The owner's only; a symbolic link in the logs folder is not followed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // Started afresh once full: the file then holds only this line.
  if (fstat(fd, &st) == 0 && st.st_size >= m_maxSize && ftruncate(fd, 0) != 0) {
    close(fd);
    return;
  }
  const CYMString whole = line + "\n";
  const ssize_t written = write(fd, whole.data(), whole.size());
  (void)written;
  close(fd);
}

int CLogObject::LogTrace(const CYMString& text, int level) {
  if (!IsLogged(level)) return CYM_OK;
  const CYMString line = FormatLine(text);
  if (m_toStdout) {
    // One write per line, so lines of several engines never interleave.
    const CYMString whole = line + "\n";
    moxbase::CYMStdoutWrite(whole.data(), whole.size());
  }
  if (m_toFile) WriteFile(line);
  return CYM_OK;
}

}  // namespace markvm
