// Configuration files: values addressed by section and key.
//
// Syntax (INI):
//   # a comment            ; also a comment
//   [Section]
//   key = value
// Section and key names are case-sensitive and trimmed of blanks; a value is
// the text after the first '=' with the blanks around it removed, taken
// verbatim: no quotes are removed, no inline comment is cut off, and no
// variable or path is expanded. A key given twice in a section reads as its
// last occurrence. Keys before the first section header belong to section "".
// Lines that are none of these are kept and ignored.
#pragma once

#include <string>
#include <vector>

#include "YMMutex.h"
#include "YMString.h"

namespace moxbase {

class CConfigFile {
 public:
  CConfigFile() = default;
  CConfigFile(const CConfigFile&) = delete;
  CConfigFile& operator=(const CConfigFile&) = delete;

  // The process-wide object. Every operation of any object takes its lock.
  static CConfigFile* Instance();

  // Reads `path`, replacing what was loaded before; the path is remembered
  // for SaveConfig even when the file cannot be read. 0 when read, CYM_ERROR_FAILURE
  // when unreadable (every getter then answers its default).
  int Open(const char* path);
  int Open(const std::string& path) { return Open(path.c_str()); }
  // Forgets the content and the path.
  int Close();
  CYMString GetPath() const;

  // The value of the key; `def` when the section or key is missing. A key
  // that is present with an empty value gives "".
  CYMString GetStringParam(const std::string& section, const std::string& key, const std::string& def = "") const;
  // Decimal (or 0x hexadecimal) integer; `def` when missing, empty,
  // malformed or out of range.
  int GetIntParam(const std::string& section, const std::string& key, int def = 0) const;
  // true/false, yes/no, on/off, 1/0 in any case; `def` otherwise.
  bool GetBoolParam(const std::string& section, const std::string& key, bool def = false) const;
  bool HasParam(const std::string& section, const std::string& key) const;

  // Set a key, adding it (and its section) when missing; a new key goes
  // after the last key of its section, a new section at the end. CYM_ERROR_INVALID_ARG for
  // a name or value that would break the line structure (line ends, '=' in a
  // key, ']' in a section, an empty key, a key starting with '#', ';' or
  // '['); else 0.
  int SetStringParam(const std::string& section, const std::string& key, const std::string& value);
  int SetIntParam(const std::string& section, const std::string& key, int value);
  // Written as "true" or "false".
  int SetBoolParam(const std::string& section, const std::string& key, bool value);

  // Writes the content back to the last opened file when it changed since
  // it was read or saved, keeping every comment and the order of the lines;
  // the file is replaced in one step (a temporary file renamed over it).
  // 0 (also when nothing changed), CYM_ERROR_NOT_INITIALIZED without an opened path, CYM_ERROR_FAILURE
  // when the file cannot be written.
  int SaveConfig();

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string text;     // the line as written (without its line end)
    std::string section;  // section the line belongs to (kSection: its name)
    std::string key;      // kKey only
    std::string value;    // kKey only
    size_t valueAt = 0;   // kKey: where the value starts in `text`
  };
  void Parse(const char* data, size_t size);
  const Line* Find(const std::string& section, const std::string& key) const;

  mutable CYMMutexThread m_mutex;
  CYMString m_path;
  std::vector<Line> m_lines;
  bool m_dirty = false;
};

}  // namespace moxbase
