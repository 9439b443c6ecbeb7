#include "markvm/LogObject.h"

#include <sys/time.h>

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
  FILE* file = fopen(path.c_str(), "a+");
  if (!file) return;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    if (size >= 0 && size >= m_maxSize) {
      // Started afresh: the file then holds only this line.
      file = freopen(path.c_str(), "w", file);
      if (!file) return;
    }
  }
  const CYMString whole = line + "\n";
  fwrite(whole.data(), 1, whole.size(), file);
  fclose(file);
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
