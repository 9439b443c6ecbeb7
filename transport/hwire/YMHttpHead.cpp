/*
 * Reads HTTP/1.x heads line by line, keeps their headers merged per atom and writes them back as
 * text. ParseLine takes the first line, then header lines, then the empty line that completes the
 * head. The first line goes through virtual methods to the request or response class; header lines
 * pass CheckFraming_l before they are stored. Parsing and the setters meet in SetHeader_l, which
 * decides whether a value replaces, joins or removes an entry. The helpers ending in _l expect
 * their caller to hold the lock. Clear is needed before a completed head can parse another
 * message.
 */
#include "YMHttpHead.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>

namespace hwire {

using namespace moxbase;

// Locked methods call one another, as when a derived Clear calls the base Clear, so the mutex has
// to let its owning thread lock it again.
typedef CYMMutexGuardT<CYMMutexThread> CGuard;

const char* const CYMHttpHeaderArray::s_szHttpHeaderNewLine = "\r\n";

// ------------------------------------------------------------ header list

int HttpHeaders::AddHeader(const CYMString& name, const CYMString& value) {
  m_map[name] = value;
  return CYM_OK;
}

int HttpHeaders::RemoveHeader(const CYMString& name) {
  m_map.erase(name);
  return CYM_OK;
}

// Adding an absent name may rehash the map, which invalidates iterators taken from begin().
CYMString HttpHeaders::GetHeader(const CYMString& name) { return m_map[name]; }

// ----------------------------------------------------------- header array

namespace {

// For a header listed here a later value replaces the earlier one; for others SetHeader_l joins
// the two. A change to the list alters both storing and the answer of CanAppendToHeader.
bool IsSingleValue(const CYMHttpAtom& a) {
  typedef CYMHttpAtomList L;
  return a == L::Accept_Charset || a == L::Content_Type || a == L::Content_Length || a == L::User_Agent ||
         a == L::Referer || a == L::Host || a == L::Authorization || a == L::Proxy_Authorization ||
         a == L::If_Modified_Since || a == L::If_Unmodified_Since || a == L::From || a == L::Location ||
         a == L::Date || a == L::Access_Control_Allow_Origin || a == L::Access_Control_Allow_Methods ||
         a == L::Access_Control_Allow_Credentials || a == L::Access_Control_Request_Headers ||
         a == L::Max_Forwards;
}

// A plain decimal number of at most 63 bits, between spaces and tabs; false
// for anything else.
bool ReadDecimal(const char* text, size_t length, int64_t& out) {
  while (length && (*text == ' ' || *text == '\t')) {
    ++text;
    --length;
  }
  while (length && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
  if (!length) return false;
  int64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so the value cannot overflow. At 922337203685477580 a further 7
    // gives exactly INT64_MAX and passes, while an 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (value > (INT64_MAX - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}
bool ReadDecimal(const CYMString& text, int64_t& out) { return ReadDecimal(text.data(), text.size(), out); }

// Where a header line's name ends: the first ":", else the first space, tab
// or "=" (a loose line, accepted outside requests); npos for none.
size_t HeaderSeparator(const char* line, size_t length) {
  for (char c : {':', ' ', '\t', '='}) {
    if (const void* at = memchr(line, c, length)) return static_cast<size_t>(static_cast<const char*>(at) - line);
  }
  return std::string::npos;
}
size_t HeaderSeparator(const CYMString& line) { return HeaderSeparator(line.data(), line.size()); }

}  // namespace

// The value " gzip, ,Chunked" gives "gzip" and "chunked". The last item has no comma, so its end
// is set to the size, and pos then moves to size + 1 and ends the loop.
std::vector<CYMString> HttpTransferCodings(const CYMString& value) {
  std::vector<CYMString> codings;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    CYMString item = value.substr(pos, comma - pos);
    size_t first = item.find_first_not_of(" \t");
    if (first != std::string::npos) {
      size_t last = item.find_last_not_of(" \t");
      item = item.substr(first, last - first + 1);
      // The cast matters because tolower is undefined for negative values other than EOF, which
      // bytes above 127 become where char is signed.
      for (char& c : item) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      codings.push_back(item);
    }
    pos = comma + 1;
  }
  return codings;
}

int HttpLastCodingIsChunked(const CYMString& value) {
  std::vector<CYMString> codings = HttpTransferCodings(value);
  return !codings.empty() && codings.back() == "chunked" ? 1 : 0;
}

// The result points into m_entries, so adding or erasing an entry can make it invalid. Use it only
// while the lock is held and before the next change.
CYMHttpHeaderArray::CEntry* CYMHttpHeaderArray::Lookup_l(const CYMHttpAtom& atom) {
  if (atom.IsEmpty()) return nullptr;
  for (CEntry& e : m_entries)
    if (e.m_atom == atom) return &e;
  return nullptr;
}

int CYMHttpHeaderArray::Clear() {
  CGuard g(m_lock);
  m_entries.clear();
  m_bHeadComplete = 0;
  m_bFirstLineParsed = 0;
  return 1;
}

int CYMHttpHeaderArray::ParseFirstLine_t(const char*) { return 0; }

int CYMHttpHeaderArray::CanAppendToHeader(const CYMHttpAtom& atom) { return IsSingleValue(atom) ? 0 : 1; }

int CYMHttpHeaderArray::SetHeader_l(const CYMHttpAtom& atom, const char* value, size_t length) {
  if (atom.IsEmpty()) return 1;
  // The length is tested after trimming, so a value that trims to nothing removes the header
  // instead of storing an empty one.
  HttpTrim(value, length);
  if (!length) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->m_atom == atom) {
        m_entries.erase(it);
        // The erase invalidates the iterator, and with one entry per atom there is nothing further
        // to find.
        break;
      }
    }
    return 1;
  }
  CEntry* e = Lookup_l(atom);
  if (!e) {
    m_entries.push_back(CEntry{atom, CYMString(value, length)});
  } else if (IsSingleValue(atom)) {
    e->m_value.assign(value, length);
  } else {
    // Cookies and challenges can contain commas of their own, so a comma could not be undone
    // later. "a=1" and "b=2" for Set-Cookie become "a=1\nb=2", which Flatten splits again; other
    // headers become "x, y".
    bool lineFeed = atom == CYMHttpAtomList::Set_Cookie || atom == CYMHttpAtomList::WWW_Authenticate ||
                    atom == CYMHttpAtomList::Proxy_Authenticate;
    e->m_value += lineFeed ? "\n" : ", ";
    e->m_value.append(value, length);
  }
  return 1;
}

int CYMHttpHeaderArray::SetHeader(const CYMHttpAtom& atom, const CYMString& value) {
  return SetHeader(atom, value.data(), value.size());
}

int CYMHttpHeaderArray::SetHeader(const CYMHttpAtom& atom, const char* value, size_t length) {
  CGuard g(m_lock);
  return SetHeader_l(atom, value, length);
}

int CYMHttpHeaderArray::GetHeader(const CYMHttpAtom& atom, CYMString& value) {
  CGuard g(m_lock);
  CEntry* e = Lookup_l(atom);
  if (!e) return 0;
  value = e->m_value;
  return 1;
}

int CYMHttpHeaderArray::PeekHeader(const CYMHttpAtom& atom) {
  CGuard g(m_lock);
  return Lookup_l(atom) ? 1 : 0;
}

void CYMHttpHeaderArray::LookupEntry(const CYMHttpAtom& atom, CEntry*& entry) {
  CGuard g(m_lock);
  entry = Lookup_l(atom);
}

int CYMHttpHeaderArray::ParseContentLength(int64_t& length) {
  CGuard g(m_lock);
  // Set before the lookup because ReadDecimal leaves its result alone on failure, so the length is
  // -1 for an unreadable value as well as for an absent one.
  length = -1;
  CEntry* e = Lookup_l(CYMHttpAtomList::Content_Length);
  if (!e) return CYM_OK;
  return ReadDecimal(e->m_value, length) ? CYM_OK : CYM_ERROR_INVALID_ARG;
}

int64_t CYMHttpHeaderArray::GetContentLength() {
  int64_t length = -1;
  return ParseContentLength(length) == CYM_OK ? length : -1;
}

int CYMHttpHeaderArray::GetAllHeader(HttpHeaders& headers) {
  CGuard g(m_lock);
  // Merged values are passed on as stored, so several cookies arrive as one value with line feeds
  // between them. A name already present in the list is overwritten.
  for (const CEntry& e : m_entries) headers.AddHeader(e.m_atom.GetName(), e.m_value);
  return CYM_OK;
}

int CYMHttpHeaderArray::Flatten(CYMString& out) {
  CGuard g(m_lock);
  for (const CEntry& e : m_entries) {
    // The values of a header kept on lines of their own (Set-Cookie and
    // the challenges) go out as lines of their own; a line end never
    // appears inside a written value.
    const char* value = e.m_value.data();
    const size_t size = e.m_value.size();
    size_t start = 0;
    while (start <= size) {
      size_t end = start;
      while (end < size && value[end] != '\r' && value[end] != '\n') ++end;
      // Empty pieces are skipped, so "a\r\nb" gives two lines and not three. The test for start 0
      // still writes "name: " when the first piece is empty.
      if (end > start || start == 0) {
        out += e.m_atom.GetName();
        out += ": ";
        out.append(e.m_value, start, end - start);
        out += s_szHttpHeaderNewLine;
      }
      start = end + 1;
    }
  }
  return CYM_OK;
}

// Stores a line without the framing checks, the flags or the line end that ParseLine deals with;
// the chunked decoder uses it for trailer lines. Both outputs are emptied first, so an ignored
// line leaves them empty. The value handed back is the raw text after the separator, while the
// stored one is trimmed.
int CYMHttpHeaderArray::ParseHeaderLine(const CYMString& line, CYMHttpAtom* atomOut, CYMString* valueOut) {
  CGuard g(m_lock);
  if (atomOut) *atomOut = CYMHttpAtom();
  if (valueOut) valueOut->clear();
  size_t sep = HeaderSeparator(line);
  if (sep == std::string::npos || sep == 0) return 1;
  CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(line.data(), sep, 1);
  if (!atom.IsEmpty()) SetHeader_l(atom, line.data() + sep + 1, line.size() - sep - 1);
  if (atomOut) *atomOut = atom;
  if (valueOut && !atom.IsEmpty()) valueOut->assign(line, sep + 1, std::string::npos);
  return 1;
}

// The body's framing headers are checked on every line that names them,
// whatever separator it uses: a Content-Length must be a plain number equal
// to any earlier one, and "chunked" may be named once. 1 accepted, 0 not.
int CYMHttpHeaderArray::CheckFraming_l(const CYMHttpAtom& atom, const char* text, size_t size) {
  if (atom == CYMHttpAtomList::Content_Length) {
    int64_t length = 0;
    if (!ReadDecimal(text, size, length)) return 0;
    CEntry* e = Lookup_l(atom);
    int64_t earlier = 0;
    // Numbers are compared, not texts, so "5" and "05" agree while "5" and "6" do not.
    if (e && (!ReadDecimal(e->m_value, earlier) || earlier != length)) return 0;
  } else if (atom == CYMHttpAtomList::Transfer_Encoding) {
    std::vector<CYMString> codings = HttpTransferCodings(CYMString(text, size));
    CEntry* e = Lookup_l(atom);
    if (e) {
      std::vector<CYMString> before = HttpTransferCodings(e->m_value);
      // Codings from earlier lines go in front, in the order SetHeader_l will merge them. "gzip"
      // followed by a line "chunked" counts one "chunked"; two lines "chunked" count two and the
      // second is refused.
      codings.insert(codings.begin(), before.begin(), before.end());
    }
    if (std::count(codings.begin(), codings.end(), CYMString("chunked")) > 1) return 0;
  }
  return 1;
}

int CYMHttpHeaderArray::ParseLine(const CYMString& raw) { return ParseLine(raw.data(), raw.size()); }

// ParseFirstLine_t takes a zero-terminated string, which a slice of the caller's buffer is not,
// hence the copy.
int CYMHttpHeaderArray::ParseFirstLine_l(const char* line, size_t length) {
  m_firstLine.assign(line, length);
  return ParseFirstLine_t(m_firstLine.c_str());
}

int CYMHttpHeaderArray::ParseLine(const char* line, size_t size) {
  CGuard g(m_lock);
  if (m_bHeadComplete) return 1;
  // A zero byte inside the line cuts it before its "\r\n", so the next test refuses it: "A: b", a
  // zero byte and "c\r\n" has length 4 and ends in " b".
  size_t length = strnlen(line, size);  // up to the first zero byte
  if (length < 2 || line[length - 2] != '\r' || line[length - 1] != '\n') return 0;
  length -= 2;
  if (!length) {
    if (!m_bFirstLineParsed) return 0;
    if (IsStrictHead_t()) {
      // RFC 7230 section 3.3.3: a request framed both ways, or by codings
      // that do not end in "chunked", has no length both ends agree on.
      CEntry* coding = Lookup_l(CYMHttpAtomList::Transfer_Encoding);
      // This has to wait for the empty line, since the two headers may come in either order and
      // codings may be spread over several lines. "gzip, chunked" without a Content-Length passes;
      // "chunked, gzip" does not.
      if (coding && (Lookup_l(CYMHttpAtomList::Content_Length) || !HttpLastCodingIsChunked(coding->m_value)))
        return 0;
    }
    m_bHeadComplete = 1;
    return 1;
  }
  if (!m_bFirstLineParsed) {
    int rv = ParseFirstLine_l(line, length);
    // After a refused first line the flag stays 0, so a further line would again be read as the
    // first one.
    if (rv) m_bFirstLineParsed = 1;
    return rv;
  }
  // A folded continuation line is refused, not joined or guessed at.
  if (line[0] == ' ' || line[0] == '\t') return 0;
  const size_t sep = HeaderSeparator(line, length);
  // In a request a header line is "name: value", the name without spaces
  // (RFC 7230 section 3.2.4): a reader in front of this one could take
  // another line's meaning from anything looser.
  if (IsStrictHead_t() &&
      (sep == std::string::npos || sep == 0 || line[sep] != ':' || memchr(line, ' ', sep) || memchr(line, '\t', sep)))
    return 0;
  if (sep == std::string::npos || sep == 0) return 1;  // a line without a name is ignored
  CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(line, sep, 1);
  const char* value = line + sep + 1;
  const size_t valueLength = length - sep - 1;
  // Must run before SetHeader_l, which replaces an earlier Content-Length and would leave nothing
  // to compare with.
  if (!CheckFraming_l(atom, value, valueLength)) return 0;
  SetHeader_l(atom, value, valueLength);
  return 1;
}

bool CYMHttpHeaderArray::IsHeadComplete() {
  CGuard g(m_lock);
  return m_bHeadComplete != 0;
}

bool CYMHttpHeaderArray::IsFirstLineParsed() {
  CGuard g(m_lock);
  return m_bFirstLineParsed != 0;
}

size_t CYMHttpHeaderArray::GetCount() {
  CGuard g(m_lock);
  return m_entries.size();
}

// ---------------------------------------------------------- versioned head

void CYMHttpVersionedHead::SetVersion(DWORD version) {
  CGuard g(m_lock);
  m_dwVersion = version;
}

DWORD CYMHttpVersionedHead::GetVersion() {
  CGuard g(m_lock);
  return m_dwVersion;
}

const char* CYMHttpVersionedHead::VersionText(DWORD version) {
  if (version == 10) return "1.0";
  if (version == 11) return "1.1";
  return "";
}

// ----------------------------------------------------------- request head

int CYMHttpRequestHead::Clear() {
  // Taken before the base class locks, so that no other thread finds the headers gone but the old
  // method and path still there.
  CGuard g(m_lock);
  CYMHttpHeaderArray::Clear();
  m_method = CYMHttpAtom();
  m_dwVersion = 0;
  m_path.clear();
  return 1;
}

int CYMHttpRequestHead::ParseFirstLine_t(const char* text) {
  CGuard g(m_lock);
  // The base class goes from ParseFirstLine_l to ParseFirstLine_t; here the direction is reversed.
  // Both overrides must therefore stay together, or the two methods would call each other without
  // end.
  return ParseFirstLine_l(text ? text : "", text ? strlen(text) : 0);
}

// In "GET /a HTTP/1.1" the spaces at 3 and 6 bound the path, and exactly 8 bytes must remain. A
// path with a space, as in "GET /a b HTTP/1.1", leaves 10 bytes and is refused, as is an empty
// path between two adjacent spaces.
int CYMHttpRequestHead::ParseFirstLine_l(const char* line, size_t length) {
  const char* sp1 = static_cast<const char*>(memchr(line, ' ', length));
  if (!sp1) {
    m_method = CYMHttpAtom();
    return 0;
  }
  m_method = CYMHttpAtomList::Instance()->ResolveAtom(line, static_cast<size_t>(sp1 - line), 1);
  if (m_method.IsEmpty()) return 0;  // a line beginning with a space names no method
  const char* end = line + length;
  const char* path = sp1 + 1;
  const char* sp2 = static_cast<const char*>(memchr(path, ' ', static_cast<size_t>(end - path)));
  if (!sp2 || sp2 == path) return 0;
  const char* rest = sp2 + 1;
  const size_t restLength = static_cast<size_t>(end - rest);
  DWORD version = 0;
  if (restLength == 8 && strncasecmp(rest, "HTTP/1.1", 8) == 0) {
    version = 11;
  } else if (restLength == 8 && strncasecmp(rest, "HTTP/1.0", 8) == 0) {
    version = 10;
  } else {
    return 0;
  }
  // Version and path change only once the whole line is accepted, whereas a refused line may
  // already have replaced the method.
  m_dwVersion = version;
  m_path.assign(path, static_cast<size_t>(sp2 - path));
  return 1;
}

int CYMHttpRequestHead::SetMethod(const CYMHttpAtom& method) {
  if (!CYMHttpAtomList::IsMethod(method)) return 0;
  CGuard g(m_lock);
  m_method = method;
  return 1;
}

CYMHttpAtom CYMHttpRequestHead::GetMethod() {
  CGuard g(m_lock);
  return m_method;
}

void CYMHttpRequestHead::SetPath(const CYMString& path) {
  CGuard g(m_lock);
  m_path = path;
}

CYMString CYMHttpRequestHead::GetPath() {
  CGuard g(m_lock);
  return m_path;
}

CYMString CYMHttpRequestHead::Flatten() {
  CGuard g(m_lock);
  CYMString out;
  out.reserve(256);
  out += m_method.GetName();
  out += ' ';
  out += m_path;
  out += " HTTP/";
  out += VersionText(m_dwVersion);
  out += s_szHttpHeaderNewLine;
  // The class name is needed because the Flatten declared in this class hides the one that takes a
  // string.
  CYMHttpHeaderArray::Flatten(out);
  return out;
}

// ---------------------------------------------------------- response head

int CYMHttpResponseHead::Clear() {
  CGuard g(m_lock);
  CYMHttpHeaderArray::Clear();
  m_status = -1;
  m_dwVersion = 0;
  m_reason.clear();
  return 1;
}

// "HTTP/1.1 200 OK" has its version at 5 to 7 and its status from 9. Without the slash, as in
// "HTTP 200 OK", the status starts at 5 and the version is taken as 1.0. A line that ends before
// the status gives status 0.
int CYMHttpResponseHead::ParseFirstLine_t(const char* text) {
  CGuard g(m_lock);
  CYMString line(text ? text : "");
  if (line.size() < 4 || strncasecmp(line.c_str(), "HTTP", 4) != 0) return 0;
  size_t start = 5;
  DWORD version = 10;
  if (line.size() > 4 && line[4] == '/') {
    CYMString v = line.substr(5, 3);
    if (v == "1.0") {
      version = 10;
    } else if (v == "1.1") {
      version = 11;
    } else {
      return 0;
    }
    start = 9;
  }
  int64_t status = start < line.size() ? StrTo64(line, start) : 0;
  size_t sp = start < line.size() ? line.find(' ', start) : std::string::npos;
  m_dwVersion = version;
  m_status = status;
  // The reason is all text after the first space behind the status, further spaces included;
  // without such a space it becomes "OK".
  m_reason = sp == std::string::npos ? CYMString("OK") : line.substr(sp + 1);
  return 1;
}

void CYMHttpResponseHead::SetStatus(int64_t status, const CYMString& reason) {
  CGuard g(m_lock);
  m_status = status;
  m_reason = reason;
}

int64_t CYMHttpResponseHead::GetStatus() {
  CGuard g(m_lock);
  return m_status;
}

CYMString CYMHttpResponseHead::GetReason() {
  CGuard g(m_lock);
  return m_reason;
}

int CYMHttpResponseHead::ParseContentLength(int64_t& length) {
  CGuard g(m_lock);
  // Responses with these statuses carry no body, so a Content-Length they may still name is passed
  // over and the reader waits for no bytes.
  if (m_status == 204 || m_status == 205 || m_status == 304) {
    length = 0;
    return CYM_OK;
  }
  return CYMHttpHeaderArray::ParseContentLength(length);
}

// Repeats the base method's text on purpose: neither method is virtual, so the base version would
// call the base ParseContentLength and miss the three statuses. A call through a
// CYMHttpHeaderArray reference still gets the base reading.
int64_t CYMHttpResponseHead::GetContentLength() {
  int64_t length = -1;
  return ParseContentLength(length) == CYM_OK ? length : -1;
}

CYMString CYMHttpResponseHead::Flatten() {
  CYMString out;
  out.reserve(256);
  Flatten(out);
  return out;
}

void CYMHttpResponseHead::Flatten(CYMString& out) {
  CGuard g(m_lock);
  out += "HTTP/";
  const char* version = VersionText(m_dwVersion);
  out += version;
  if (*version) out += ' ';
  char status[24];
  // std::to_chars writes no terminating zero, so the length comes from the returned pointer. The
  // longest 64-bit number takes 20 characters with its sign and fits the 24.
  out.append(status, static_cast<size_t>(std::to_chars(status, status + sizeof(status), m_status).ptr - status));
  out += ' ';
  out += m_reason;
  out += s_szHttpHeaderNewLine;
  CYMHttpHeaderArray::Flatten(out);
}

}  // namespace hwire
