// The engine's script log: level filter, time prefix, standard output and
// a size-limited file below the engine home.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

// One per engine, configured by the logconfig element and used by the log
// element, the JavaScript print function and the engine's Log operation.
// Never reports a failure: a line that cannot reach the file is lost.
//
// How a caller writes a line: LogTrace(text, level). A caller that shows
// the line elsewhere as well asks IsLogged(level) and FormatLine(text),
// which give exactly the filter and the text that LogTrace applies.
class CLogObject {
 public:
  static constexpr long kDefaultMaxSize = 10485760;

  // `home` is the engine home (GetMarkVmHome); the log file lies in its
  // "logs" folder. An empty home writes no file.
  explicit CLogObject(const CYMString& home = CYMString()) : m_home(home) {}

  // Lines below the level are dropped (default 0).
  int get_level() const { return m_level; }
  void set_level(int level) { m_level = level; }
  // The destination list as last set, parts separated by "|": "stdout",
  // "file" and "stdlog" switch their destination on; setting the list
  // first turns standard output on and the others off. Default "stdout".
  const CYMString& get_dest() const { return m_dest; }
  void set_dest(const CYMString& dest);
  // The file below <home>/logs/; empty (the default) writes no file.
  const CYMString& get_filename() const { return m_fileName; }
  // A name that leads out of the engine home's "logs" folder ("../x",
  // "a/../../x") is refused with a trace line: no file is written then.
  void set_filename(const CYMString& name);
  // At this size in bytes the file is started afresh before the next line.
  long get_maxsize() const { return m_maxSize; }
  void set_maxsize(long size) { m_maxSize = size; }
  // The local-time prefix of each line (default on).
  bool get_logtime() const { return m_logTime; }
  void set_logtime(bool on) { m_logTime = on; }
  // Drops every line while on (default off).
  bool get_logturnoff() const { return m_turnedOff; }
  void set_logturnoff(bool off) { m_turnedOff = off; }

  bool IsToStdout() const { return m_toStdout; }
  bool IsToFile() const { return m_toFile; }
  // Recorded from the list; nothing is written to a system log.
  bool IsToSyslog() const { return m_toSyslog; }
  const CYMString& GetHome() const { return m_home; }
  void SetHome(const CYMString& home) { m_home = home; }
  // <home>/logs/<file name>; empty without a home or a file name.
  CYMString GetFilePath() const;

  // Whether a line of `level` is written at all.
  bool IsLogged(int level) const { return !m_turnedOff && level >= m_level; }
  // The line as written: with the time prefix on, "[MM/DD/YYYY
  // hh:mm:ss.mmm] " (local time of now) and the text; else the text.
  CYMString FormatLine(const CYMString& text) const;
  // "[MM/DD/YYYY hh:mm:ss.mmm] " for the local time of now.
  static CYMString TimePrefix();

  // Writes the line (FormatLine) to standard output and to the file, each
  // with a newline, when IsLogged(level). The file is opened per line, so
  // engines sharing a file name interleave whole lines; CYM_OK.
  int LogTrace(const CYMString& text, int level);

 private:
  void WriteFile(const CYMString& line) const;

  int m_level = 0;
  CYMString m_dest = "stdout";
  CYMString m_fileName;
  long m_maxSize = kDefaultMaxSize;
  bool m_logTime = true;
  bool m_turnedOff = false;
  bool m_toStdout = true;
  bool m_toSyslog = false;
  bool m_toFile = false;
  CYMString m_home;
};

}  // namespace markvm
