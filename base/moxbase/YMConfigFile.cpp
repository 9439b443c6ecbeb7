/*
 * Holds an INI file in memory as an ordered list of lines, each with its text and, for a key line,
 * the parsed name and value. Open fills the list through Parse, lookups scan it with Find, setters
 * edit or insert lines, and SaveConfig joins the texts into a new file. The integer and boolean
 * accessors convert to and from text and go through the string accessors, which take the lock.
 * Parse and Find take no lock themselves and count on the caller holding it.
 */
#include "YMConfigFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "YMFile.h"
#include "YMOsal.h"
#include "YMSingleton.h"
#include "YMTrace.h"

namespace moxbase {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only; an all-blank string ends with b == e and gives "".
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool HasLineEnd(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Parse ends a section name at the first ']', so "a]b" would read back as "a".
bool ValidSection(const std::string& s) { return !HasLineEnd(s) && s.find(']') == std::string::npos; }

// Expects a trimmed key. The empty test comes first because the later ones look at k[0].
bool ValidKey(const std::string& k) {
  return !k.empty() && !HasLineEnd(k) && k.find('=') == std::string::npos && k[0] != '#' && k[0] != ';' &&
         k[0] != '[';
}

}  // namespace

CConfigFile* CConfigFile::Instance() { return CYMSingletonT<CConfigFile>::Instance(); }

void CConfigFile::Parse(const char* data, size_t size) {
  m_lines.clear();
  std::string current;
  size_t pos = 0;
  // The mark is skipped and not stored, so a saved file no longer has it.
  if (size >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) pos = 3;  // UTF-8 byte-order mark
  while (pos < size) {
    const char* nl = static_cast<const char*>(memchr(data + pos, '\n', size - pos));
    size_t end = nl ? static_cast<size_t>(nl - data) : size;
    Line line;
    line.text.assign(data + pos, end - pos);
    // The '\r' is dropped from the stored text, so a file with CRLF ends is saved with plain '\n'.
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    pos = nl ? end + 1 : size;

    std::string t = Trim(line.text);
    line.section = current;
    if (t.empty() || t[0] == '#' || t[0] == ';') {
      line.kind = Line::kOther;
    } else if (t[0] == '[') {
      size_t close = t.find(']');
      // A '[' line without ']' stays kOther and leaves the current section as it was. Text after
      // the ']' is ignored but kept: "[ Net ] x" has close = 6 and names the section "Net".
      if (close != std::string::npos) {
        line.kind = Line::kSection;
        current = Trim(t.substr(1, close - 1));
        line.section = current;
      }
    } else {
      // Searches the untrimmed text because valueAt must be an offset into it. For "  port = 80",
      // eq is 7, valueAt is 9 and the value is "80".
      size_t eq = line.text.find('=');
      if (eq != std::string::npos) {
        std::string key = Trim(line.text.substr(0, eq));
        if (!key.empty()) {
          line.kind = Line::kKey;
          line.key = key;
          size_t v = eq + 1;
          while (v < line.text.size() && IsBlank(line.text[v])) ++v;
          line.valueAt = v;
          line.value = Trim(line.text.substr(v));
        }
      }
    }
    m_lines.push_back(std::move(line));
  }
}

int CConfigFile::Open(const char* path) {
  CYMMutexGuard guard(m_mutex);
  m_lines.clear();
  m_dirty = false;
  m_path = path ? path : "";
  char* data = nullptr;
  size_t size = 0;
  if (m_path.empty() || TLFileGetFileContent(m_path.c_str(), data, size) != 0) {
    CYM_TRACE(1, "CConfigFile::Open, cannot read, path=" << m_path);
    return CYM_ERROR_FAILURE;
  }
  // Parse copies what it keeps, so the buffer can be freed right after.
  Parse(data, size);
  TLFileFreeFileContent(data);
  return CYM_OK;
}

CYMString CConfigFile::GetPath() const {
  CYMMutexGuard guard(m_mutex);
  return m_path;
}

// Changes that were not saved are lost.
int CConfigFile::Close() {
  CYMMutexGuard guard(m_mutex);
  m_lines.clear();
  m_path.clear();
  m_dirty = false;
  return CYM_OK;
}

// Scans backwards so that the last duplicate wins. The pointer refers into m_lines, so it is good
// only while the lock is held and the list is unchanged.
const CConfigFile::Line* CConfigFile::Find(const std::string& section, const std::string& key) const {
  for (size_t i = m_lines.size(); i-- > 0;) {
    const Line& l = m_lines[i];
    if (l.kind == Line::kKey && l.key == key && l.section == section) return &l;
  }
  return nullptr;
}

bool CConfigFile::HasParam(const std::string& section, const std::string& key) const {
  CYMMutexGuard guard(m_mutex);
  return Find(Trim(section), Trim(key)) != nullptr;
}

CYMString CConfigFile::GetStringParam(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  CYMMutexGuard guard(m_mutex);
  const Line* l = Find(Trim(section), Trim(key));
  return l ? CYMString(l->value) : CYMString(def);
}

int CConfigFile::GetIntParam(const std::string& section, const std::string& key, int def) const {
  CYMString text = GetStringParam(section, key, "");
  if (text.empty()) return def;
  const char* s = text.c_str();
  bool negative = *s == '-';
  const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
  // The base is chosen here rather than by strtoll, so a leading zero stays decimal: "010" gives
  // 10, not 8.
  int base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
  // strtoll would itself accept another sign or leading blanks, so "--5" and "- 5" are refused
  // here.
  if (!*digits || *digits == '-' || *digits == '+' || IsBlank(*digits)) return def;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(digits, &end, base);
  if (errno != 0 || end == digits || *end != '\0') return def;
  if (negative) v = -v;
  // The wider type makes this range check possible: "-2147483648" is parsed as 2147483648,
  // negated, and accepted as INT_MIN.
  if (v < INT_MIN || v > INT_MAX) return def;
  return static_cast<int>(v);
}

bool CConfigFile::GetBoolParam(const std::string& section, const std::string& key, bool def) const {
  CYMString t = GetStringParam(section, key, "");
  if (EqualsNoCase(t, "true") || EqualsNoCase(t, "yes") || EqualsNoCase(t, "on") || t == "1") return true;
  if (EqualsNoCase(t, "false") || EqualsNoCase(t, "no") || EqualsNoCase(t, "off") || t == "0") return false;
  return def;
}

int CConfigFile::SetStringParam(const std::string& sectionIn, const std::string& keyIn, const std::string& valueIn) {
  std::string section = Trim(sectionIn), key = Trim(keyIn), value = Trim(valueIn);
  if (!ValidSection(section) || !ValidKey(key) || HasLineEnd(value)) return CYM_ERROR_INVALID_ARG;
  CYMMutexGuard guard(m_mutex);
  // Backwards like Find, so the occurrence that gets changed is the one the getters read.
  for (size_t i = m_lines.size(); i-- > 0;) {
    Line& l = m_lines[i];
    if (l.kind != Line::kKey || l.key != key || l.section != section) continue;
    // An equal value leaves m_dirty alone, so it causes no rewrite of the file.
    if (l.value == value) return CYM_OK;
    // Keeps the indentation and spacing before the value: "port = 80" has valueAt 7, so setting
    // 8080 gives "port = 8080".
    std::string head = l.text.substr(0, l.valueAt);
    // "key =" followed by a value reads better as "key = value".
    if (l.value.empty() && head.size() >= 2 && head.back() == '=' && IsBlank(head[head.size() - 2])) head += ' ';
    l.text = head + value;
    l.value = value;
    m_dirty = true;
    return CYM_OK;
  }
  Line line;
  line.kind = Line::kKey;
  line.section = section;
  line.key = key;
  line.value = value;
  line.text = key + " = ";
  line.valueAt = line.text.size();
  line.text += value;
  // After the last key (or header) of the section's last occurrence.
  size_t insertAt = m_lines.size();
  // Comments and blank lines are passed over, so the new key lands above those that trail the
  // section. With "[A]", "x=1", "", "[B]", a new key of A goes in at index 2.
  bool found = false;
  for (size_t i = m_lines.size(); i-- > 0;) {
    const Line& l = m_lines[i];
    if (l.section != section) continue;
    if (l.kind == Line::kKey || l.kind == Line::kSection) {
      insertAt = i + 1;
      found = true;
      break;
    }
  }
  if (!found && section.empty()) {
    // Keys without a section belong before the first header.
    insertAt = m_lines.size();
    // With no header in the list, insertAt stays at the end.
    for (size_t i = 0; i < m_lines.size(); ++i)
      if (m_lines[i].kind == Line::kSection) {
        insertAt = i;
        break;
      }
    found = true;
  }
  if (found) {
    m_lines.insert(m_lines.begin() + static_cast<long>(insertAt), std::move(line));
  } else {
    if (!m_lines.empty() && !Trim(m_lines.back().text).empty()) {
      Line blank;
      // The separator counts as part of the preceding section, just as Parse would assign it.
      blank.section = m_lines.back().section;
      m_lines.push_back(blank);
    }
    Line header;
    header.kind = Line::kSection;
    header.section = section;
    header.text = "[" + section + "]";
    m_lines.push_back(header);
    m_lines.push_back(std::move(line));
  }
  m_dirty = true;
  return CYM_OK;
}

int CConfigFile::SetIntParam(const std::string& section, const std::string& key, int value) {
  return SetStringParam(section, key, std::to_string(value));
}

int CConfigFile::SetBoolParam(const std::string& section, const std::string& key, bool value) {
  return SetStringParam(section, key, value ? "true" : "false");
}

int CConfigFile::SaveConfig() {
  CYMMutexGuard guard(m_mutex);
  // Tested before m_dirty, so a missing path is reported even when nothing has changed.
  if (m_path.empty()) return CYM_ERROR_NOT_INITIALIZED;
  if (!m_dirty) return CYM_OK;
  std::string text;
  for (const Line& l : m_lines) {
    text += l.text;
    text += '\n';
  }
  // Write through a symbolic link to the file it names, and replace the
  // file in one step so that a reader never sees half of it.
  CYMString target = OSAL_GetRealPath(m_path.c_str());
  if (target.empty()) target = m_path;
  struct stat st;
  // An existing file's permission bits are carried over to its replacement; a new file gets 0644.
  mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = target + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, terminated buffer.
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    CYM_TRACE(0, "CConfigFile::SaveConfig, cannot write, path=" << target << " err=" << errno);
    return CYM_ERROR_FAILURE;
  }
  bool ok = true;
  // write may take only part of the data, so the loop goes on from done; an interrupted call is
  // repeated.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // mkostemp creates the file readable and writable by its owner only, so the mode has to be set
  // explicitly.
  if (ok) ok = fchmod(fd, mode) == 0;
  // close can report a late write error, so its result is checked before the rename replaces the
  // old file.
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmpl.data(), target.c_str()) == 0;
  if (!ok) {
    CYM_TRACE(0, "CConfigFile::SaveConfig, cannot write, path=" << target << " err=" << errno);
    // The old file is still in place and m_dirty stays true, so a later SaveConfig tries again.
    unlink(tmpl.data());
    return CYM_ERROR_FAILURE;
  }
  m_dirty = false;
  return CYM_OK;
}

}  // namespace moxbase
