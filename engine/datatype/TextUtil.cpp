/*
 * Collects text helpers for counts, wildcard matching, splitting, URL patterns, random strings and
 * tracing. The count functions share one contract: out is zeroed first and set on success, and a
 * refusal puts its reason in why. MatchUrlPattern splits a URL with SplitUrl, lets
 * ChooseUrlPattern pick a pattern and then adds the query pairs. OnEventTrace formats a line on
 * the stack and writes it under a process-wide mutex that also guards the trace descriptor.
 */
#include "markvm/TextUtil.h"
#include "moxbase/YMStdout.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"

namespace markvm {

namespace {

// Returns false so that callers can refuse and give the reason in one statement.
bool TooLarge(uint64_t most, CYMString& why) {
  why = "the most is " + std::to_string(most);
  return false;
}

}  // namespace

// Accepts digits with optional white space on both sides. A sign is refused, even a plus.
bool ParseCount(const CYMString& text, uint64_t most, uint64_t& out, CYMString& why) {
  out = 0;
  size_t at = 0;
  const auto blank = [&](size_t i) { return i < text.size() && isspace(static_cast<unsigned char>(text[i])); };
  while (blank(at)) ++at;
  if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at]))) {
    why = text.empty() ? "no number is given" : "not a whole number from 0 up";
    return false;
  }
  uint64_t number = 0;
  bool over = false;
  for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Scanning goes on after an overflow, so that "999x" with a small limit is reported for its
    // trailing character and not for its size.
    if (over) continue;
    // Tests before multiplying, so number can't wrap. With most = 255 and "256", number is 25 and
    // passes the first test, then digit 6 exceeds 255 - 250 = 5.
    if (number > most / 10 || digit > most - number * 10) {
      over = true;
    } else {
      number = number * 10 + digit;
    }
  }
  while (blank(at)) ++at;
  if (at < text.size()) {
    why = "other characters follow the number";
    return false;
  }
  if (over) return TooLarge(most, why);
  out = number;
  return true;
}

bool CountFromNumber(double number, uint64_t most, uint64_t& out, CYMString& why) {
  out = 0;
  // Infinities pass this test, as floor leaves them unchanged; the negative one is refused by the
  // next check and the positive one by the 2^64 limit.
  if (std::isnan(number) || std::floor(number) != number) {
    why = "not a whole number";
    return false;
  }
  if (number < 0) {
    why = "a negative number";
    return false;
  }
  // 2^64 and above do not convert; below it the comparison is exact.
  if (number >= 18446744073709551616.0 || static_cast<uint64_t>(number) > most) return TooLarge(most, why);
  out = static_cast<uint64_t>(number);
  return true;
}

bool CountFromValue(CValueObject* value, uint64_t most, uint64_t& out, CYMString& why) {
  out = 0;
  auto* data = value && value->IsDataType() ? static_cast<CDataTypeBase*>(value) : nullptr;
  if (!data) {
    why = "no value";
    return false;
  }
  if (data->IsInteger()) {
    auto* integer = static_cast<CDataTypeInteger*>(data);
    const OBJType kind = data->GetObjType();
    const bool isUnsigned = kind == OBJ_UINT8 || kind == OBJ_UINT16 || kind == OBJ_UINT32 || kind == OBJ_UINT64;
    // The sign is tested for signed kinds alone, because an unsigned 2^63 or more would look
    // negative when read as int64.
    if (!isUnsigned && integer->get_dataint64() < 0) {
      why = "a negative number";
      return false;
    }
    const uint64_t number = integer->get_datauint64();
    if (number > most) return TooLarge(most, why);
    out = number;
    return true;
  }
  switch (data->GetObjType()) {
    case OBJ_DOUBLE: return CountFromNumber(static_cast<CDataTypeDouble*>(data)->get_datadouble(), most, out, why);
    case OBJ_STRING: return ParseCount(static_cast<CDataTypeString*>(data)->get_datastring(), most, out, why);
    case OBJ_VARIABLE: {
      auto* variable = dynamic_cast<CDataTypeVariable*>(data);
      if (!variable) break;
      switch (variable->getvtype()) {
        case CDataTypeVariable::VT_LONG: return CountFromNumber(static_cast<double>(variable->toLong()), most, out, why);
        case CDataTypeVariable::VT_DOUBLE: return CountFromNumber(variable->toDouble(), most, out, why);
        case CDataTypeVariable::VT_STRING: return ParseCount(variable->toString(), most, out, why);
        // Looks inside a held object, and a null one ends as "no value". Void, boolean and params
        // values fall through to "not a number".
        case CDataTypeVariable::VT_OBJECT: return CountFromValue(variable->toObject(), most, out, why);
        default: break;
      }
      break;
    }
    default: break;
  }
  why = "not a number";
  return false;
}

// A question mark matches any character. There is no bounds check here: the caller must make sure
// that pos plus the segment length stays within the text, as at() does.
bool StringEx::SegmentAt(const std::string& segment, uint64_t pos) const {
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '?' && segment[i] != m_text[pos + i]) return false;
  }
  return true;
}

// Finds the first position of segment inside the window, or tests just start when anchored; -1
// means not found. An empty segment matches at start.
int64_t StringEx::at(const std::string& segment, uint64_t start, uint64_t window, bool anchored) const {
  if (segment.size() > kMaxSegment) return -1;
  const uint64_t length = m_text.size();
  if (start > length) return -1;
  // Compares by subtraction because start + window could overflow. For 10 characters, start 4 and
  // window 100, end is 10, and a segment of 3 can begin no later than 7.
  const uint64_t end = window > length - start ? length : start + window;
  if (segment.size() > end - start) return -1;
  const uint64_t last = anchored ? start : end - segment.size();
  for (uint64_t pos = start; pos <= last; ++pos) {
    if (SegmentAt(segment, pos)) return static_cast<int64_t>(pos);
  }
  return -1;
}

// Each middle part takes its earliest match, which leaves the most text for the parts behind it.
// For "a*b*c" on "aXbYc", "a" moves pos to 1, "b" is found at 2 and moves it to 3, and "c" is then
// tested at 4, the last character. A null or empty pattern matches an empty text.
bool StringEx::Match(const char* pattern) const {
  const std::string pat(pattern ? pattern : "");
  const uint64_t length = m_text.size();
  if (pat.empty()) return length == 0;

  size_t star = pat.find('*');
  if (star == std::string::npos) {
    return pat.size() == length && at(pat, 0, length, true) == 0;
  }
  // The part before the first asterisk is anchored at the start.
  uint64_t pos = 0;
  if (star > 0) {
    const std::string first = pat.substr(0, star);
    if (at(first, 0, length, true) != 0) return false;
    pos = first.size();
  }
  size_t p = star;
  for (;;) {
    while (p < pat.size() && pat[p] == '*') ++p;
    if (p == pat.size()) return true;  // trailing asterisks take the rest
    const size_t next = pat.find('*', p);
    if (next == std::string::npos) {
      // The last part must fit behind what was matched and end the text.
      const std::string last = pat.substr(p);
      // Keeps the last part from reusing characters already matched: "ab*b" does not match "ab",
      // since 2 + 1 exceeds 2. It also keeps the subtraction below from wrapping.
      if (pos + last.size() > length) return false;
      return at(last, length - last.size(), last.size(), true) >= 0;
    }
    const std::string middle = pat.substr(p, next - p);
    const int64_t found = at(middle, pos, length - pos, false);
    if (found < 0) return false;
    pos = static_cast<uint64_t>(found) + middle.size();
    p = next;
  }
}

// Appends to out without clearing it. Empty pieces at the front and in the middle are kept, but
// one at the end is dropped: "a||b|" gives "a", "" and "b".
void SplitString(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator) {
  if (text.empty()) return;
  if (separator.empty()) {
    out.push_back(text);
    return;
  }
  size_t begin = 0;
  for (;;) {
    const size_t pos = text.find(separator, begin);
    if (pos == std::string::npos) break;
    out.push_back(text.substr(begin, pos - begin));
    begin = pos + separator.size();
  }
  if (begin < text.size()) out.push_back(text.substr(begin));
}

namespace {

bool IsWildcardSegment(const CYMString& segment) {
  return !segment.empty() && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// "/a/b?x=1" gives the segments "", "a" and "b" and the query "x=1". The leading empty segment
// stays, so patterns need the same leading slash to match. Without a question mark queryText is
// left as it was.
void SplitUrl(const CYMString& url, std::vector<CYMString>& segments, CYMString& queryText) {
  CYMString path = url;
  if (!path.empty() && path.back() == '/') path.pop_back();
  const size_t mark = path.find('?');
  if (mark != std::string::npos) {
    queryText = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  SplitString(path, segments, "/");
}

std::vector<std::pair<CYMString, CYMString>> QueryPairs(const CYMString& queryText) {
  std::vector<std::pair<CYMString, CYMString>> pairs;
  std::vector<CYMString> parts;
  SplitString(queryText, parts, "&");
  for (const CYMString& part : parts) {
    std::vector<CYMString> pieces;
    SplitString(part, pieces, "=");
    // Keeps parts that split into exactly two pieces. "a=1=2" is skipped, and so is "a=", whose
    // empty end SplitString drops. Nothing is decoded.
    if (pieces.size() == 2) pairs.emplace_back(pieces[0], pieces[1]);
  }
  return pairs;
}

// Narrows the patterns one position at a time, and at each position a literal match beats a
// wildcard. Patterns dropped at one position are not looked at again later. Returns the index into
// patterns, or -1.
int64_t ChooseUrlPattern(const std::vector<CYMString>& segments, const std::vector<CYMString>& patterns,
                         bool pastWildcards, std::vector<CYMString>& wildcards) {
  struct Candidate {
    size_t index;
    std::vector<CYMString> segments;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < patterns.size(); ++i) {
    Candidate candidate{i, {}};
    SplitString(patterns[i], candidate.segments, "/");
    if (candidate.segments.size() == segments.size()) candidates.push_back(std::move(candidate));
  }

  for (size_t position = 0; position < segments.size() && !candidates.empty(); ++position) {
    std::vector<Candidate> exact;
    std::vector<Candidate> wild;
    for (Candidate& candidate : candidates) {
      const CYMString& segment = candidate.segments[position];
      // Compared before the wildcard test, so a URL segment spelled like the wildcard itself
      // counts as literal.
      if (segment == segments[position]) {
        exact.push_back(std::move(candidate));
      } else if (IsWildcardSegment(segment)) {
        wild.push_back(std::move(candidate));
      }
    }
    if (exact.empty()) {
      candidates.swap(wild);
      // Later segments then go uncompared: with pastWildcards false, "/a/{id}/x" is chosen for
      // "/a/7/y".
      if (!pastWildcards) break;  // only wildcards (or nothing) left: comparing stops here
    } else {
      candidates.swap(exact);
    }
  }
  if (candidates.empty()) return -1;

  // Candidates stay in list order throughout, so among equals the earliest pattern wins.
  const Candidate& chosen = candidates.front();
  for (size_t position = 0; position < segments.size(); ++position) {
    const CYMString& segment = chosen.segments[position];
    if (segment != segments[position] && IsWildcardSegment(segment)) wildcards.push_back(segments[position]);
  }
  return static_cast<int64_t>(chosen.index);
}

int64_t MatchUrlPattern(const CYMString& url, const std::vector<CYMString>& patterns, std::vector<CYMString>& wildcards,
                        std::vector<std::pair<CYMString, CYMString>>& query) {
  std::vector<CYMString> segments;
  CYMString queryText;
  SplitUrl(url, segments, queryText);
  const int64_t chosen = ChooseUrlPattern(segments, patterns, false, wildcards);
  if (chosen < 0) return -1;
  for (auto& pair : QueryPairs(queryText)) {
    bool seen = false;
    // The first pair of a name wins, and entries the caller already had in query count as earlier
    // ones.
    for (const auto& earlier : query) seen = seen || earlier.first == pair.first;
    if (!seen) query.push_back(std::move(pair));
  }
  return chosen;
}

void SplitString_internel(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator) {
  SplitString(text, out, separator);
}

void LogSplitString(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator) {
  SplitString(text, out, separator);
}

// Reads "name{text}" or "name{kind:text}" and returns 0, or 1 for a malformed entry with the
// outputs untouched. The short form does not set kind, so a caller has to preset it.
int GetInfoFromBindList(const CYMString& entry, CYMString& name, CYMString& kind, CYMString& text) {
  const size_t open = entry.find('{');
  // Taking the last closing brace lets the text contain braces: "n{a{b}c}" gives "a{b}c".
  const size_t close = entry.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return 1;
  CYMString entryName = entry.substr(0, open);
  CYMString inner = entry.substr(open + 1, close - open - 1);
  if (entry.find(':') == std::string::npos) {
    name = entryName;
    text = inner;
    return 0;
  }
  std::vector<CYMString> parts;
  SplitString(inner, parts, ":");
  // Refuses "n{a:b:c}" with three parts and "n{a:}" with one.
  if (parts.size() != 2) return 1;
  name = entryName;
  kind = parts[0];
  text = parts[1];
  return 0;
}

namespace {

// Random bytes from the kernel's cryptographic source, refilled as used.
class CRandomBytes {
 public:
  bool Next(unsigned char& out) {
    if (m_pos == m_fill && !Refill()) return false;
    out = m_buf[m_pos++];
    return true;
  }
  // Uniform in [0, bound) by rejecting the bytes above the last whole multiple.
  bool Uniform(unsigned bound, unsigned& out) {
    // For bound 10 the limit is 250. Bytes 250 to 255 are drawn again, as they would make 0 to 5
    // come up more often. The bound must lie between 1 and 256.
    const unsigned limit = 256 - 256 % bound;
    unsigned char b;
    do {
      if (!Next(b)) return false;
    } while (b >= limit);
    out = b % bound;
    return true;
  }

 private:
  bool Refill() {
    for (;;) {
      ssize_t got = getrandom(m_buf, sizeof(m_buf), 0);
      if (got > 0) {
        m_pos = 0;
        // The kernel may deliver fewer bytes than asked for, so the real count is kept as the fill
        // mark.
        m_fill = static_cast<size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }
  unsigned char m_buf[256];
  size_t m_pos = 0;
  size_t m_fill = 0;
};

}  // namespace

// The buffer needs length + 1 bytes. The character class is drawn first with equal odds, so a
// given digit comes up with chance 1/30 and a given letter with 1/78.
char* rand_str(char* buffer, int length) {
  if (!buffer) return buffer;
  static const char* const kClasses[] = {"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                         "abcdefghijklmnopqrstuvwxyz"};
  static const unsigned kClassSizes[] = {10, 26, 26};
  CRandomBytes random;
  for (int i = 0; i < length; ++i) {
    unsigned cls = 0;
    unsigned index = 0;
    if (!random.Uniform(3, cls) || !random.Uniform(kClassSizes[cls], index)) {
      CYM_TRACE(0, "rand_str, no random source errno=" << errno);
      // Characters already written are given up, so a caller sees an empty string and not a
      // shorter one.
      buffer[0] = 0;
      return buffer;
    }
    buffer[i] = kClasses[cls][index];
  }
  buffer[length > 0 ? length : 0] = 0;
  return buffer;
}

// Copies up to count characters or the terminator, leaving out spaces but no other white space.
// The destination needs count + 1 bytes in the worst case. It may be the source itself, since
// writing never gets ahead of reading.
uint64_t RemovChar(char* destination, const char* source, uint64_t count) {
  if (!destination) return 0;
  uint64_t written = 0;
  if (source) {
    for (uint64_t i = 0; i < count && source[i] != 0; ++i) {
      if (source[i] != ' ') destination[written++] = source[i];
    }
  }
  destination[written] = 0;
  return written;
}

namespace {

CYMMutexThread& TraceMutex() {
  static CYMMutexThread* mutex = new CYMMutexThread;  // outlives every caller
  return *mutex;
}
int g_traceFd = -1;

// Under TraceMutex(): the open trace file, opened on first use and again when
// its descriptor has gone; -1 means standard output.
int TraceFd() {
  struct stat st;
  // The descriptor may have been closed elsewhere in the process, so it is checked on every call
  // before reuse.
  if (g_traceFd >= 0 && fstat(g_traceFd, &st) == 0) return g_traceFd;
  CYMString path = GetBinHomePath();
  path += "/logs/";
  path += GetProcessName();
  path += "_onevent.log";
  // The owner's only; a symbolic link in the logs folder is not followed.
  g_traceFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  return g_traceFd;
}

}  // namespace

void OnEventTrace(const char* format, ...) {
  char line[2048 + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line) - 1, format ? format : "", args);
  va_end(args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had, so 3000 is cut to the 2047
  // characters actually stored. The newline then replaces the terminator and the line is written
  // by length.
  size_t length = static_cast<size_t>(n) < sizeof(line) - 2 ? static_cast<size_t>(n) : sizeof(line) - 2;
  line[length++] = '\n';

  // Held until the line is completely written, so lines of several threads don't mix even when a
  // write is continued.
  CYMMutexGuard guard(TraceMutex());
  int fd = TraceFd();
  if (fd < 0) {
    moxbase::CYMStdoutWrite(line, length);
    return;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, line + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    // On any other error the rest of the line is dropped, and the caller is not told.
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
}

}  // namespace markvm
