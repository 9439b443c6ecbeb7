// Small text helpers of the engine: the wildcard matcher of event-handler
// patterns, splitters, bind-list entries, random texts and the event trace.
#pragma once

#include <utility>
#include <vector>

#include "moxbase/moxbase.h"

namespace markvm {

class CValueObject;

// The one reading of a size or count that a page gives (a declaration's
// size, an element's length, a JavaScript method's capacity or count):
// a whole number from 0 to `most`. A text is decimal digits, blanks around
// them allowed; a number must be whole; an integer value is read by its
// signedness; a variable by its content. Anything else (a fraction, a sign,
// another character after the digits, a number past `most`) gives false
// with `why` saying in plain words what is wrong.
bool ParseCount(const CYMString& text, uint64_t most, uint64_t& out, CYMString& why);
bool CountFromNumber(double number, uint64_t most, uint64_t& out, CYMString& why);
bool CountFromValue(CValueObject* value, uint64_t most, uint64_t& out, CYMString& why);

// Holds a text that patterns are tested against.
class StringEx {
 public:
  // Segments longer than this never match.
  static constexpr uint64_t kMaxSegment = 1024;

  explicit StringEx(const char* text) : m_text(text ? text : "") {}

  // "*" matches any run of characters (none included), "?" exactly one, every
  // other byte itself (case-sensitive); the whole text must match. A null
  // pattern reads as the empty one.
  bool Match(const char* pattern) const;

  // Position of `segment` in the window of `window` bytes that starts at
  // `start`, "?" matching any character; anchored compares at `start` only,
  // otherwise the leftmost occurrence inside the window is taken. -1 when it
  // does not occur (or is longer than kMaxSegment).
  int64_t at(const std::string& segment, uint64_t start, uint64_t window, bool anchored) const;

 private:
  bool SegmentAt(const std::string& segment, uint64_t pos) const;
  std::string m_text;
};

// Appends the parts of `text` cut at every occurrence of `separator`: two
// separators in a row give an empty part, a leading separator an empty first
// part; a trailing separator gives no empty last part and the empty text no
// part at all. An empty separator leaves a non-empty text whole.
void SplitString(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator);
// The same rules; used for database bind lists.
void SplitString_internel(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator);
// The same rules; used for the log object's destination list.
void LogSplitString(const CYMString& text, std::vector<CYMString>& out, const CYMString& separator);

// A URL's path segments (cut at "/" after one trailing "/" is dropped) and
// its query text (after the first "?"; left as it was without one).
void SplitUrl(const CYMString& url, std::vector<CYMString>& segments, CYMString& queryText);
// The query's "name=value" parts, in order; parts that are not exactly one
// pair are skipped.
std::vector<std::pair<CYMString, CYMString>> QueryPairs(const CYMString& queryText);

// The first of `patterns` that routes the path `segments` as MatchUrlPattern
// does; with `pastWildcards` the winnowing goes on past a position where
// only wildcards remain, so a literal segment behind it is compared as well.
// Its index, the segments under its wildcards appended to `wildcards`; -1
// when none fits.
int64_t ChooseUrlPattern(const std::vector<CYMString>& segments, const std::vector<CYMString>& patterns,
                         bool pastWildcards, std::vector<CYMString>& wildcards);

// Routes a request URL to one of `patterns` (paths whose segments written in
// braces, such as /api/node/{id}, are wildcards). The URL loses one trailing
// "/", then its query (after the first "?"); path and patterns are cut at
// "/" and only patterns with as many segments stay. Position by position,
// the patterns whose segment equals the path's win over the wildcards; at
// the first position where only wildcards remain, comparing stops. The
// first remaining pattern (in the given order) is chosen: its index is
// returned, the path segments under its wildcards are appended to
// `wildcards` and the query's "name=value" parts to `query` (a name seen
// before keeps its first value; parts that are not exactly one pair are
// skipped). -1, with nothing appended, when no pattern fits.
int64_t MatchUrlPattern(const CYMString& url, const std::vector<CYMString>& patterns, std::vector<CYMString>& wildcards,
                        std::vector<std::pair<CYMString, CYMString>>& query);

// Reads a bind-list entry "name{text}" or "name{kind:text}". Without any ":"
// the kind is left as it was. 0, or 1 on a format error with the outputs
// untouched.
int GetInfoFromBindList(const CYMString& entry, CYMString& name, CYMString& kind, CYMString& text);

// Writes `length` random characters of [0-9A-Za-z] and a terminating zero
// into `buffer` (length + 1 bytes); each character first picks digits,
// capitals or small letters with equal chance, then one of its class. The
// characters come from the system's cryptographic source, since they serve
// as session ids. A length of 0 or less gives the empty text; so does a
// failing random source (traced).
char* rand_str(char* buffer, int length);

// Copies at most `count` bytes of `source` (stopping at its end) without the
// blanks, terminates the copy and returns its length. `destination` must hold
// count + 1 bytes.
uint64_t RemovChar(char* destination, const char* source, uint64_t count);

// Appends one line (at most 2048 bytes, a newline added) to
// <bin home>/logs/<process name>_onevent.log, created with mode 0644 when
// missing, or to standard output when it cannot be opened; flushed per line.
// Safe from several threads at once.
void OnEventTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace markvm
