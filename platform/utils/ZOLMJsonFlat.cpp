/*
 * Reads one small JSON object in a single forward pass: string, null and array members at the top,
 * with objects of string or null members inside the arrays. Parse sets m_at and m_end, and the
 * readers under it move m_at on as they consume text; the first thing outside this subset makes
 * them return false and fails the whole parse. Storage is reused from parse to parse, so m_count
 * and itemCount, not the vector sizes, tell which entries are current. Find and Text look only
 * among those.
 */
#include "ZOLMJsonFlat.h"

#include <cstring>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

namespace {

// The slot `count` of `list`, made when the list is that short; its old
// contents stay for the caller to overwrite (their room is kept).
template <class T>
T& Slot(std::vector<T>& list, size_t count) {
  // `count` may be at most the list's size. After an object of three members, the next parse gets
  // slots 0, 1 and 2 back with their old strings.
  if (count == list.size()) list.emplace_back();
  return list[count];
}

}  // namespace

void CZOLMJsonFlatObject::SkipSpace() {
  // The white space the full reader skips.
  while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n')) ++m_at;
}

// Starts on the opening quote and ends just past the closing one; text that runs out first gives
// false. Runs without escapes are copied whole.
bool CZOLMJsonFlatObject::ReadString(std::string& out) {
  out.clear();
  ++m_at;  // the opening quote
  while (m_at < m_end) {
    const char* run = m_at;
    while (m_at < m_end && *m_at != '"' && *m_at != '\\') ++m_at;
    out.append(run, static_cast<size_t>(m_at - run));
    if (m_at == m_end) return false;
    if (*m_at++ == '"') return true;
    if (m_at == m_end) return false;
    switch (*m_at++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // One byte for a code point below 0x80, as the full reader gives it;
        // the others are left to that reader.
        if (m_end - m_at < 4) return false;
        int code = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = moxbase::HexDigitValue(m_at[i]);
          if (digit < 0) return false;
          code = code * 16 + digit;
        }
        if (code >= 0x80) return false;
        out.push_back(static_cast<char>(code));
        m_at += 4;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool CZOLMJsonFlatObject::ReadArray(Member& member) {
  ++m_at;  // '['
  member.itemCount = 0;
  SkipSpace();
  if (m_at < m_end && *m_at == ']') {
    ++m_at;
    return true;
  }
  for (;;) {
    SkipSpace();
    // This also turns down a comma before the closing bracket, since an object must follow each
    // comma.
    if (m_at == m_end || *m_at != '{') return false;
    std::vector<Field>& fields = Slot(member.items, member.itemCount);
    size_t count = 0;
    if (!ReadObject(&fields, &count)) return false;
    // A reused slot may hold more fields than this object has: three from before and one now
    // leaves one. The size of an item is therefore exact, unlike that of `items`.
    fields.resize(count);
    ++member.itemCount;
    SkipSpace();
    if (m_at == m_end) return false;
    const char c = *m_at++;
    if (c == ']') return true;
    if (c != ',') return false;
  }
}

// An array's object: string or null members, each key once.
bool CZOLMJsonFlatObject::ReadObject(std::vector<Field>* fields, size_t* fieldCount) {
  ++m_at;  // '{'
  SkipSpace();
  if (m_at < m_end && *m_at == '}') {
    ++m_at;
    return true;
  }
  for (;;) {
    SkipSpace();
    if (m_at == m_end || *m_at != '"') return false;
    Field& field = Slot(*fields, *fieldCount);
    if (!ReadString(field.key)) return false;
    for (size_t i = 0; i < *fieldCount; ++i)
      if ((*fields)[i].key == field.key) return false;
    SkipSpace();
    if (m_at == m_end || *m_at++ != ':') return false;
    SkipSpace();
    if (m_at < m_end && *m_at == '"') {
      if (!ReadString(field.value)) return false;
      field.isNull = false;
    } else if (m_end - m_at >= 4 && memcmp(m_at, "null", 4) == 0) {
      // What follows the word is left to the comma or brace test below, so nullx fails there.
      m_at += 4;
      field.value.clear();
      field.isNull = true;
    } else {
      return false;
    }
    // Counted only now, so the duplicate check above compares with finished fields and never with
    // the field itself.
    ++*fieldCount;
    SkipSpace();
    if (m_at == m_end) return false;
    const char c = *m_at++;
    if (c == '}') return true;
    if (c != ',') return false;
  }
}

bool CZOLMJsonFlatObject::Parse(const char* data, size_t length) {
  m_count = 0;
  if (!data) return false;
  m_at = data;
  m_end = data + length;
  if (ReadMembers()) return true;
  // Members read before the error are hidden too, so a failed parse looks empty.
  m_count = 0;
  return false;
}

bool CZOLMJsonFlatObject::ReadMembers() {
  SkipSpace();
  if (m_at == m_end || *m_at != '{') return false;
  ++m_at;
  SkipSpace();
  if (m_at < m_end && *m_at == '}') {
    ++m_at;
  } else {
    for (;;) {
      SkipSpace();
      if (m_at == m_end || *m_at != '"') return false;
      // The reference holds while the value is read: m_members grows only here, and ReadArray
      // grows the member's own items.
      Member& member = Slot(m_members, m_count);
      if (!ReadString(member.key)) return false;
      for (size_t i = 0; i < m_count; ++i)
        if (m_members[i].key == member.key) return false;
      SkipSpace();
      if (m_at == m_end || *m_at++ != ':') return false;
      SkipSpace();
      if (m_at == m_end) return false;
      if (*m_at == '"') {
        member.kind = Member::kString;
        if (!ReadString(member.value)) return false;
      } else if (*m_at == '[') {
        member.kind = Member::kArray;
        if (!ReadArray(member)) return false;
      } else if (m_end - m_at >= 4 && memcmp(m_at, "null", 4) == 0) {
        m_at += 4;
        // The slot's old value and items stay behind, so `kind` must be checked before either is
        // used.
        member.kind = Member::kNull;
      } else {
        // Numbers, true, false and nested objects end up here.
        return false;
      }
      ++m_count;
      SkipSpace();
      if (m_at == m_end) return false;
      const char c = *m_at++;
      if (c == '}') break;
      if (c != ',') return false;
    }
  }
  SkipSpace();
  // Anything but white space after the closing brace fails the parse.
  return m_at == m_end;
}

const CZOLMJsonFlatObject::Member* CZOLMJsonFlatObject::Find(const char* key) const {
  for (size_t i = 0; i < m_count; ++i)
    if (m_members[i].key == key) return &m_members[i];
  return nullptr;
}

// Gives false for a missing, null or array member and leaves `out` as it was.
bool CZOLMJsonFlatObject::Text(const char* key, std::string& out) const {
  const Member* member = Find(key);
  if (!member || member->kind != Member::kString) return false;
  out = member->value;
  return true;
}

}  // namespace utils
}  // namespace zolm
