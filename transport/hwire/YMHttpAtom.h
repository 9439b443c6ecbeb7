// Interned HTTP header and method names: one atom per name, compared by
// identity, looked up without regard to case.
#pragma once

#include "moxbase/moxbase.h"

namespace hwire {

using moxbase::CYMString;

namespace detail {
// The text of an atom. Predefined names are constants; a learned name is
// counted by the atoms that hold it and freed with the last of them, so
// names met once (a peer's invented headers) do not stay for ever.
struct CYMHttpAtomName {
  const char* m_pszText;
  bool m_bLearned;
  long m_lRefs;  // learned names only, under the table's lock
};
}  // namespace detail

class CYMHttpAtom {
 public:
  constexpr CYMHttpAtom() : m_pName(nullptr) {}
  // Predefined names only (learned ones come from ResolveAtom).
  constexpr explicit CYMHttpAtom(const detail::CYMHttpAtomName* name) : m_pName(name) {}
  CYMHttpAtom(const CYMHttpAtom& other);
  CYMHttpAtom(CYMHttpAtom&& other) noexcept : m_pName(other.m_pName) { other.m_pName = nullptr; }
  CYMHttpAtom& operator=(const CYMHttpAtom& other);
  CYMHttpAtom& operator=(CYMHttpAtom&& other) noexcept;
  ~CYMHttpAtom();

  // The name text; null for the empty atom.
  const char* get() const { return m_pName ? m_pName->m_pszText : nullptr; }
  // The name text; "" for the empty atom.
  const char* GetName() const { return m_pName ? m_pName->m_pszText : ""; }
  bool IsEmpty() const { return m_pName == nullptr; }
  bool operator==(const CYMHttpAtom& o) const { return m_pName == o.m_pName; }
  bool operator!=(const CYMHttpAtom& o) const { return m_pName != o.m_pName; }
  // Case-insensitive order of the texts (the table's order).
  bool operator<(const CYMHttpAtom& o) const;

 private:
  friend class CYMHttpAtomList;
  // Adopts a name whose count the caller has already raised.
  static CYMHttpAtom Adopt(const detail::CYMHttpAtomName* name) {
    CYMHttpAtom a;
    a.m_pName = name;
    return a;
  }
  const detail::CYMHttpAtomName* m_pName;
};

// Every predefined atom: member name and text, in insertion order (64
// header names, 7 more, then the 10 methods).
#define HWIRE_HTTP_ATOMS(X)                                                        \
  X(Accept, "Accept") X(Accept_Charset, "Accept-Charset")                          \
  X(Accept_Encoding, "Accept-Encoding") X(Accept_Language, "Accept-Language")      \
  X(Accept_Ranges, "Accept-Ranges") X(Age, "Age") X(Allow, "Allow")                \
  X(Authentication, "Authentication") X(Authorization, "Authorization")            \
  X(Cache_Control, "Cache-Control") X(Connection, "Connection")                    \
  X(Content_Base, "Content-Base") X(Content_Encoding, "Content-Encoding")          \
  X(Content_Language, "Content-Language") X(Content_Length, "Content-Length")      \
  X(Content_Location, "Content-Location") X(Content_MD5, "Content-MD5")            \
  X(Content_Range, "Content-Range")                                                \
  X(Content_Transfer_Encoding, "Content-Transfer-Encoding")                        \
  X(Content_Type, "Content-Type") X(Date, "Date") X(Derived_From, "Derived-From")  \
  X(ETag, "Etag") X(Expect, "Expect") X(Expires, "Expires") X(From, "From")        \
  X(Forwarded, "Forwarded") X(Host, "Host") X(If_Match, "If-Match")                \
  X(If_Match_Any, "If-Match-Any") X(If_Modified_Since, "If-Modified-Since")        \
  X(If_None_Match, "If-None-Match") X(If_None_Match_Any, "If-None-Match-Any")      \
  X(If_Range, "If-Range") X(If_Unmodified_Since, "If-Unmodified-Since")            \
  X(Keep_Alive, "Keep-Alive") X(Last_Modified, "Last-Modified") X(Link, "Link")    \
  X(Location, "Location") X(Max_Forwards, "Max-Forwards")                          \
  X(Message_Id, "Message-Id") X(Mime, "Mime") X(Pragma, "Pragma") X(Vary, "Vary")  \
  X(Proxy_Authenticate, "Proxy-Authenticate")                                      \
  X(Proxy_Authorization, "Proxy-Authorization")                                    \
  X(Proxy_Connection, "Proxy-Connection") X(Range, "Range") X(Referer, "Referer")  \
  X(Retry_After, "Retry-After") X(Server, "Server") X(TE, "TE") X(Title, "Title")  \
  X(Trailer, "Trailer") X(Transfer_Encoding, "Transfer-Encoding")                  \
  X(Upgrade, "Upgrade") X(URI, "URI") X(User_Agent, "User-Agent")                  \
  X(Version, "Version") X(Warning, "Warning")                                      \
  X(WWW_Authenticate, "WWW-Authenticate") X(Set_Cookie, "Set-Cookie")              \
  X(Cookie, "Cookie") X(Access_Control_Allow_Origin, "Access-Control-Allow-Origin") \
  X(Access_Control_Allow_Methods, "Access-Control-Allow-Methods")                  \
  X(Access_Control_Allow_Credentials, "Access-Control-Allow-Credentials")          \
  X(Access_Control_Request_Headers, "Access-Control-Request-Headers")              \
  X(Sec_WebSocket_Version, "Sec-WebSocket-Version")                                \
  X(Sec_WebSocket_Extensions, "Sec-WebSocket-Extensions")                          \
  X(Sec_WebSocket_Key, "Sec-WebSocket-Key") X(Sec_WebSocket_Accept, "Sec-WebSocket-Accept") \
  X(Options, "OPTIONS") X(Head, "HEAD") X(Post, "POST") X(Put, "PUT") X(Get, "GET") \
  X(Index, "INDEX") X(Delete, "DELETE") X(Trace, "TRACE") X(Connect, "CONNECT")    \
  X(M_Post, "M-POST")

// The process-wide atom table. Lookups and insertions take the table's lock,
// so heads may be queried from any thread.
class CYMHttpAtomList {
 public:
  enum { kPredefinedCount = 81, kMethodCount = 10 };

  static CYMHttpAtomList* Instance();

#define HWIRE_DECLARE_ATOM(member, text) \
  static CYMHttpAtom member;             \
  static CYMHttpAtom* Get_##member() { return &member; }
  HWIRE_HTTP_ATOMS(HWIRE_DECLARE_ATOM)
#undef HWIRE_DECLARE_ATOM

  // The atom for the trimmed name (the spelling first inserted wins). A
  // name not in the table is learned when `create` is set, else the empty
  // atom; an empty name gives the empty atom.
  CYMHttpAtom ResolveAtom(const CYMString& name, int create);
  // The same for `length` bytes at `name` (up to a zero byte among them).
  // A predefined name is found without the table's lock.
  CYMHttpAtom ResolveAtom(const char* name, size_t length, int create);
  // Inserts the predefined atoms (once).
  void CreateAtomTable();
  // Deletes the single-thread guard.
  void CleanupMutex();

  // Learned names currently held (tests, diagnostics).
  size_t GetLearnedCount();
  // True for the ten method atoms.
  static bool IsMethod(const CYMHttpAtom& atom);

 private:
  friend class moxbase::CYMSingletonT<CYMHttpAtomList>;
  friend class CYMHttpAtom;
  CYMHttpAtomList();
  ~CYMHttpAtomList();
  static void AddRef(const detail::CYMHttpAtomName* name);
  static void Release(const detail::CYMHttpAtomName* name);
  void CreateAtomTable_l();

  struct CLess {
    typedef void is_transparent;
    bool operator()(const detail::CYMHttpAtomName* a, const detail::CYMHttpAtomName* b) const;
    bool operator()(const detail::CYMHttpAtomName* a, const char* b) const;
    bool operator()(const char* a, const detail::CYMHttpAtomName* b) const;
  };
  struct CImpl;
  CImpl* m_pImpl;
  DWORD m_bTableCreated = 0;
};

// Trims leading and trailing " " characters; a text of spaces only is left
// as it is.
CYMString HttpTrim(const CYMString& text);
// The same for `length` bytes at `text`, in place.
void HttpTrim(const char*& text, size_t& length);

}  // namespace hwire
