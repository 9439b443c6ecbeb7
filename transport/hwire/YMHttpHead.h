// HTTP/1.x message heads: the header array with its merge rules, the
// request and response heads with their first lines, and the plain header
// list handed to users.
#pragma once

#include <unordered_map>
#include <vector>

#include "YMHttpAtom.h"

namespace hwire {

// Header name to value, names compared exactly.
class HttpHeaders {
 public:
  typedef std::unordered_map<CYMString, CYMString, moxbase::CYMStringHash> Map;
  HttpHeaders() { m_map.max_load_factor(1.0f); }
  // Stores or replaces; 0.
  int AddHeader(const CYMString& name, const CYMString& value);
  // Removes when present; 0.
  int RemoveHeader(const CYMString& name);
  // The value; an absent name is added with an empty value.
  CYMString GetHeader(const CYMString& name);
  size_t GetSize() const { return m_map.size(); }
  Map::const_iterator begin() const { return m_map.begin(); }
  Map::const_iterator end() const { return m_map.end(); }

 private:
  Map m_map;
};

// The header lines of one message in arrival order, one entry per atom.
// Every operation takes the array's lock, so a head may be read from
// another thread while the network thread owns the channel.
// The codings of a Transfer-Encoding value, in order, trimmed and lower
// case (empty items left out).
std::vector<CYMString> HttpTransferCodings(const CYMString& value);
// 1 when the last coding of a Transfer-Encoding value is "chunked".
int HttpLastCodingIsChunked(const CYMString& value);

class CYMHttpHeaderArray {
 public:
  struct CEntry {
    CYMHttpAtom m_atom;
    CYMString m_value;
  };
  static const char* const s_szHttpHeaderNewLine;  // "\r\n"
  static const char* GetHttpHeaderNewLine() { return s_szHttpHeaderNewLine; }

  CYMHttpHeaderArray() = default;
  virtual ~CYMHttpHeaderArray() = default;
  CYMHttpHeaderArray(const CYMHttpHeaderArray&) = delete;
  CYMHttpHeaderArray& operator=(const CYMHttpHeaderArray&) = delete;

  // Removes all entries and resets both flags; 1.
  virtual int Clear();
  // The request or status line; 0 in the base class.
  virtual int ParseFirstLine_t(const char* line);

  // Stores, merges or (empty value) removes; 1.
  int SetHeader(const CYMHttpAtom& atom, const CYMString& value);
  int SetHeader(const CYMHttpAtom& atom, const char* value, size_t length);
  // 0 for the single-value headers, else 1.
  int CanAppendToHeader(const CYMHttpAtom& atom);
  int GetHeader(const CYMHttpAtom& atom, CYMString& value);
  int PeekHeader(const CYMHttpAtom& atom);
  // The entry or null (valid until the array changes).
  void LookupEntry(const CYMHttpAtom& atom, CEntry*& entry);
  // "Content-Length" as a decimal number, -1 when absent or unreadable.
  int64_t GetContentLength();
  // The strict reading used by the parser: CYM_OK with the length (-1 when
  // there is none); CYM_ERROR_INVALID_ARG for a value that is not a plain
  // decimal number fitting 63 bits (a sign, other characters, overflow).
  int ParseContentLength(int64_t& length);
  int GetAllHeader(HttpHeaders& headers);
  // Appends "name: value\r\n" per entry.
  int Flatten(CYMString& out);
  // One line including its line end: 1 accepted, 0 rejected (a missing
  // "\r\n", an empty line before the first line, a rejected first line, a
  // folded continuation line, a bad or conflicting Content-Length, a
  // repeated "chunked"; in a request also a header line without ":", and a
  // head that frames its body by both Transfer-Encoding and Content-Length
  // or by a Transfer-Encoding whose last coding is not "chunked").
  int ParseLine(const CYMString& line);
  int ParseLine(const char* line, size_t length);
  // One header line without its line end; always 1 (a line without a
  // separator or name is ignored).
  int ParseHeaderLine(const CYMString& line, CYMHttpAtom* atom = nullptr, CYMString* value = nullptr);

  bool IsHeadComplete();
  bool IsFirstLineParsed();
  size_t GetCount();

 protected:
  // 1 where the head is a request's: a request's framing is read strictly,
  // so that no two readers of its bytes can disagree on where it ends.
  virtual int IsStrictHead_t() const { return 0; }
  // The first line without its line end, under the lock: ParseFirstLine_t
  // on a copy unless a head reads it in place.
  virtual int ParseFirstLine_l(const char* line, size_t length);

  moxbase::CYMMutexThread m_lock;

 private:
  int CheckFraming_l(const CYMHttpAtom& atom, const char* value, size_t length);
  CEntry* Lookup_l(const CYMHttpAtom& atom);
  int SetHeader_l(const CYMHttpAtom& atom, const char* value, size_t length);

  CYMString m_firstLine;  // the first line handed to ParseFirstLine_t

  DWORD m_bHeadComplete = 0;
  DWORD m_bFirstLineParsed = 0;
  std::vector<CEntry> m_entries;
};

// What the request and the response head share: the HTTP version of their
// first line.
class CYMHttpVersionedHead : public CYMHttpHeaderArray {
 public:
  void SetVersion(DWORD version);
  DWORD GetVersion();

 protected:
  // "1.0" for 10, "1.1" for 11, else "".
  static const char* VersionText(DWORD version);

  DWORD m_dwVersion = 0;  // 10, 11 or 0 unset
};

class CYMHttpRequestHead : public CYMHttpVersionedHead {
 public:
  CYMHttpRequestHead() = default;
  ~CYMHttpRequestHead() override = default;
  int Clear() override;
  int ParseFirstLine_t(const char* line) override;

  // Only the ten method atoms: 1; any other leaves the method and gives 0.
  int SetMethod(const CYMHttpAtom& method);
  CYMHttpAtom GetMethod();
  void SetPath(const CYMString& path);
  CYMString GetPath();
  // Request line and headers, without the empty line that ends the head.
  CYMString Flatten();

 protected:
  int IsStrictHead_t() const override { return 1; }
  // The request line is read where it lies.
  int ParseFirstLine_l(const char* line, size_t length) override;

 private:
  CYMHttpAtom m_method;
  CYMString m_path;
};

class CYMHttpResponseHead : public CYMHttpVersionedHead {
 public:
  CYMHttpResponseHead() = default;
  ~CYMHttpResponseHead() override = default;
  int Clear() override;
  int ParseFirstLine_t(const char* line) override;

  void SetStatus(int64_t status, const CYMString& reason);
  int64_t GetStatus();
  CYMString GetReason();
  // 0 for 204, 205 and 304, else the header array's value.
  int64_t GetContentLength();
  // As the header array's, with the length 0 for 204, 205 and 304.
  int ParseContentLength(int64_t& length);
  // Status line and headers, without the empty line that ends the head.
  CYMString Flatten();
  // The same, appended to `out`.
  void Flatten(CYMString& out);

 private:
  int64_t m_status = -1;
  CYMString m_reason;
};

}  // namespace hwire
