// Atoms, header arrays with their merge rules, request and response heads,
// URLs, proxy settings and the header list.
#include <gtest/gtest.h>

#include "hwire/hwire.h"

using namespace hwire;

namespace {

typedef CYMHttpAtomList L;

// With create at 0 an unknown name gives an empty atom, and with 1 it is learned. Checks that must
// not change the list pass 0.
CYMHttpAtom Resolve(const char* name, int create = 1) { return L::Instance()->ResolveAtom(name, create); }

TEST(AtomTest, NamesResolveWithoutRegardToCaseToTheFirstSpelling) {
  CYMHttpAtom a = Resolve("content-LENGTH", 0);
  // Atoms compare by identity, while get() returns the spelling first stored, whatever the case of
  // the lookup.
  EXPECT_EQ(L::Content_Length, a);
  EXPECT_STREQ("Content-Length", a.get());
  EXPECT_EQ(L::Content_Length, Resolve("  Content-Length  ", 0));
  EXPECT_STREQ("Etag", L::Get_ETag()->get());
  EXPECT_STREQ("M-POST", L::Get_M_Post()->get());
  EXPECT_TRUE(Resolve("", 1).IsEmpty());
  EXPECT_TRUE(Resolve("   ", 1).IsEmpty());
  EXPECT_TRUE(Resolve("X-Never-Seen", 0).IsEmpty());
  EXPECT_TRUE(L::IsMethod(Resolve("get", 0)));
  EXPECT_FALSE(L::IsMethod(L::Accept));
  // Every predefined name in either case, and none of its near neighbours.
#define CHECK_ATOM(member, text)                                         \
  {                                                                      \
    std::string upper = text, lower = text;                              \
    for (char& c : upper) c = static_cast<char>(toupper(c));             \
    for (char& c : lower) c = static_cast<char>(tolower(c));             \
    EXPECT_EQ(L::member, Resolve(upper.c_str(), 0)) << text;             \
    EXPECT_EQ(L::member, Resolve(lower.c_str(), 0)) << text;             \
    EXPECT_TRUE(Resolve((lower + "x").c_str(), 0).IsEmpty()) << text;    \
    EXPECT_TRUE(Resolve(lower.substr(1).c_str(), 0).IsEmpty()) << text;  \
  }
  // Expands to one block per predefined name. For "Host", the forms "HOST" and "host" must
  // resolve, while "hostx" and "ost" must not. A name added to the list breaks this test if it
  // equals another one plus "x" or minus its first letter.
  HWIRE_HTTP_ATOMS(CHECK_ATOM)
#undef CHECK_ATOM
  EXPECT_EQ(L::If_Match, Resolve("if-match", 0));
  EXPECT_EQ(L::If_Match_Any, Resolve("IF-MATCH-ANY", 0));
  EXPECT_EQ(L::Host, L::Instance()->ResolveAtom(CYMString("Host\0Evil", 9), 0));  // up to the zero byte
  // The explicit length limits the lookup to the first four characters, "Host", although the
  // string goes on.
  EXPECT_EQ(L::Host, L::Instance()->ResolveAtom("Hostname", 4, 0));
}

TEST(AtomTest, LearnedNamesLiveAsLongAsSomethingHoldsThem) {
  // The list is shared by the whole process, so counts are compared with this starting value and
  // not with zero.
  size_t before = L::Instance()->GetLearnedCount();
  {
    CYMHttpAtom a = Resolve("X-Custom");
    EXPECT_FALSE(a.IsEmpty());
    EXPECT_EQ(a, Resolve("x-custom"));  // same identity while held
    EXPECT_STREQ("X-Custom", Resolve("X-CUSTOM").get());
    EXPECT_EQ(before + 1, L::Instance()->GetLearnedCount());
    // The second atom keeps the name learned after the first is cleared, so the count falls only
    // when the block ends and the last holder goes.
    CYMHttpAtom copy = a;
    a = CYMHttpAtom();
    EXPECT_EQ(before + 1, L::Instance()->GetLearnedCount());
  }
  EXPECT_EQ(before, L::Instance()->GetLearnedCount());
  // A peer sending ever new names leaves nothing behind once its heads go.
  {
    CYMHttpRequestHead head;
    for (int i = 0; i < 1000; ++i) {
      CYMString line;
      line.Format("X-Invented-%d: v", i);
      head.ParseHeaderLine(line);
    }
    EXPECT_EQ(1000u, head.GetCount());
    // Each of the 1000 distinct names is held by the head alone, so destroying the head must bring
    // the count back to its start.
    EXPECT_EQ(before + 1000, L::Instance()->GetLearnedCount());
  }
  EXPECT_EQ(before, L::Instance()->GetLearnedCount());
}

TEST(HeaderArrayTest, RepeatedHeadersMergeByTheirRules) {
  CYMHttpHeaderArray h;
  // Three rules are exercised. List headers join with ", " after trimming, so "a" and " b " give
  // "a, b". Set-Cookie values join with a newline, because a cookie may itself contain commas. A
  // single-value header such as Content-Type keeps the last value.
  h.SetHeader(L::Accept, "a");
  h.SetHeader(L::Accept, " b ");
  h.SetHeader(L::Set_Cookie, "x=1");
  h.SetHeader(L::Set_Cookie, "y=2");
  h.SetHeader(L::Content_Type, "text/plain");
  h.SetHeader(L::Content_Type, "text/html");
  h.SetHeader(Resolve("Via"), "1.1 p");
  CYMString v;
  ASSERT_TRUE(h.GetHeader(L::Accept, v));
  EXPECT_EQ("a, b", v);
  ASSERT_TRUE(h.GetHeader(L::Set_Cookie, v));
  EXPECT_EQ("x=1\ny=2", v);
  ASSERT_TRUE(h.GetHeader(L::Content_Type, v));
  EXPECT_EQ("text/html", v);
  EXPECT_EQ(0, h.CanAppendToHeader(L::Max_Forwards));
  EXPECT_EQ(1, h.CanAppendToHeader(L::Accept));

  // Accept was set first, so its absence from the start of the flattened text also shows that the
  // removal took out the whole entry.
  h.SetHeader(L::Accept, "");  // an empty value removes
  EXPECT_FALSE(h.PeekHeader(L::Accept));
  h.SetHeader(L::Pragma, "   ");  // spaces only are kept as they are
  CYMString flat;
  h.Flatten(flat);
  // Values kept on lines of their own go out as lines of their own.
  EXPECT_EQ("Set-Cookie: x=1\r\nSet-Cookie: y=2\r\nContent-Type: text/html\r\nVia: 1.1 p\r\nPragma:    \r\n", flat);
  HttpHeaders all;
  h.GetAllHeader(all);
  EXPECT_EQ(4u, all.GetSize());
  EXPECT_EQ("text/html", all.GetHeader("Content-Type"));
}

TEST(HeaderArrayTest, SingleHeaderLines) {
  CYMHttpHeaderArray h;
  CYMHttpAtom atom;
  CYMString value;
  // The plain array is lenient and takes "=" or a space as separator. The request head tested
  // below refuses the same "X-Custom=1".
  EXPECT_EQ(1, h.ParseHeaderLine("X-Custom=1", &atom, &value));
  EXPECT_STREQ("X-Custom", atom.get());
  EXPECT_EQ("1", value);
  EXPECT_EQ(1, h.ParseHeaderLine(" word", &atom, &value));  // nothing before the separator
  EXPECT_TRUE(atom.IsEmpty());
  EXPECT_EQ(1, h.ParseHeaderLine("novalue", &atom, &value));
  h.ParseHeaderLine("Accept: text/*");
  EXPECT_TRUE(h.PeekHeader(L::Accept));
  h.ParseHeaderLine("Accept:");
  EXPECT_FALSE(h.PeekHeader(L::Accept));
  // Five lines were parsed, yet one header remains: Accept was removed again by its empty value,
  // and lines without a name or a value add nothing.
  EXPECT_EQ(1u, h.GetCount());
}

struct LineCase {
  const char* lines;  // head lines after the request line, "|" between them
  int accepted;       // of the last line
  // -1 stands for a head without Content-Length, which differs from a stated length of 0.
  int64_t length;     // Content-Length read afterwards when accepted
};

TEST(HeaderArrayTest, HeadLinesFoldsAndContentLengths) {
  // INT64_MAX is the largest length taken, and one more is refused instead of wrapping round. The
  // same length may be repeated, but 7 followed by 8 is refused. Lines starting with a space or
  // tab, the old folded form, are refused too. Different transfer codings on separate lines may
  // merge, so gzip followed by chunked passes.
  const LineCase cases[] = {
      {"Content-Length: 12", 1, 12},
      {"Content-Length:  9223372036854775807 ", 1, INT64_MAX},
      {"Content-Length: 9223372036854775808", 0, 0},
      {"Content-Length: -1", 0, 0},
      {"Content-Length: +5", 0, 0},
      {"Content-Length: 5 5", 0, 0},
      {"Content-Length: 0x10", 0, 0},
      {"Content-Length:", 0, 0},
      {"Content-Length: 7|content-length: 7", 1, 7},
      {"Content-Length: 7|Content-Length: 8", 0, 0},
      {"Accept: a| folded", 0, 0},
      {"Accept: a|\tfolded", 0, 0},
      // Every line naming Content-Length is checked, whatever its separator;
      // a request's header line needs a ":" after a name without spaces.
      {"Content-Length: 3|Content-Length 5", 0, 0},
      {"Content-Length: 3|Content-Length=5", 0, 0},
      {"Content-Length\t5", 0, 0},
      {"Content-Length : 5", 0, 0},
      {"X-Custom=1", 0, 0},
      {"X-Custom 1", 0, 0},
      {": 1", 0, 0},
      {"X-Custom: a b=c", 1, -1},
      // "chunked" is named once, never merged into "chunked, chunked".
      {"Transfer-Encoding: chunked|Transfer-Encoding: chunked", 0, 0},
      {"Transfer-Encoding: chunked, Chunked", 0, 0},
      {"Transfer-Encoding: gzip|Transfer-Encoding: chunked", 1, -1},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.lines);
    CYMHttpRequestHead h;
    ASSERT_EQ(1, h.ParseLine("GET / HTTP/1.1\r\n"));
    std::vector<CYMString> lines;
    SplitStringToVector(c.lines, "|", lines);
    int rv = 1;
    // rv is overwritten on each pass, so only the verdict on the last line counts. In
    // "Content-Length: 7|Content-Length: 8" the first line is accepted and the second gives the
    // expected 0.
    for (const CYMString& l : lines) rv = h.ParseLine(l + "\r\n");
    EXPECT_EQ(c.accepted, rv);
    if (rv) {
      int64_t len = 0;
      EXPECT_EQ(CYM_OK, h.ParseContentLength(len));
      EXPECT_EQ(c.length, len);
    }
  }
}

// RFC 7230 section 3.3.3: a request's body framed by a Transfer-Encoding
// must end in "chunked" and come without Content-Length; a response is read
// as it comes.
TEST(HeaderArrayTest, ARequestHeadFramedTwoWaysIsRefused) {
  struct Case {
    const char* lines;
    int request, response;  // the empty line accepted
  } const cases[] = {
      {"Transfer-Encoding: chunked", 1, 1},
      {"Transfer-Encoding: gzip, chunked", 1, 1},
      {"Transfer-Encoding: chunked|Content-Length: 4", 0, 1},
      {"Content-Length: 4|Transfer-Encoding: chunked", 0, 1},
      {"Transfer-Encoding: chunked, gzip", 0, 1},
      {"Transfer-Encoding: identity", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<CYMString> lines;
    SplitStringToVector(c.lines, "|", lines);
    CYMHttpRequestHead req;
    CYMHttpResponseHead resp;
    ASSERT_EQ(1, req.ParseLine("POST / HTTP/1.1\r\n"));
    ASSERT_EQ(1, resp.ParseLine("HTTP/1.1 200 OK\r\n"));
    for (const CYMString& l : lines) {
      // Each line is acceptable by itself. The two framing headers may come in either order, so
      // the conflict can be judged only when the empty line ends the head.
      ASSERT_EQ(1, req.ParseLine(l + "\r\n"));
      ASSERT_EQ(1, resp.ParseLine(l + "\r\n"));
    }
    EXPECT_EQ(c.request, req.ParseLine("\r\n"));
    // A refused empty line leaves the request head incomplete, so IsHeadComplete() follows the
    // verdict.
    EXPECT_EQ(c.request != 0, req.IsHeadComplete());
    EXPECT_EQ(c.response, resp.ParseLine("\r\n"));
  }
}

TEST(HeaderArrayTest, ParseLineNeedsCrLfAndAFirstLine) {
  CYMHttpRequestHead h;
  EXPECT_EQ(0, h.ParseLine("\r\n"));  // empty line before the request line
  EXPECT_EQ(0, h.ParseLine("GET / HTTP/1.1\n"));
  EXPECT_EQ(0, h.ParseLine("G"));
  // The 14 characters before the zero byte are all that is read, so the CR LF behind it is not
  // seen and the line counts as unterminated.
  EXPECT_EQ(0, h.ParseLine(CYMString("GET / HTTP/1.1\0\r\n", 18)));  // cut at the zero byte
  // The four refusals above left no state behind: the same object still accepts a proper request
  // line.
  EXPECT_EQ(1, h.ParseLine("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(h.IsHeadComplete());
  EXPECT_EQ(1, h.ParseLine("\r\n"));
  EXPECT_TRUE(h.IsHeadComplete());
  EXPECT_EQ(1, h.ParseLine("garbage"));  // ignored once complete
  // Clearing resets the parser as well as the data, so the object can take a new head from its
  // first line.
  h.Clear();
  EXPECT_FALSE(h.IsFirstLineParsed());
  EXPECT_TRUE(h.GetMethod().IsEmpty());
}

struct RequestLineCase {
  const char* line;
  int accepted;
  const char* method;
  const char* path;
  // Major times ten plus minor: HTTP/1.1 is 11 and HTTP/1.0 is 10.
  DWORD version;
};

TEST(RequestHeadTest, RequestLines) {
  // Scheme and method are matched without regard to case, so "post" is reported as "POST". An
  // unknown method such as BREW is accepted from the wire. A trailing space, a missing version, an
  // empty path between two spaces and HTTP/2.0 are refused.
  const RequestLineCase cases[] = {
      {"GET /a HTTP/1.1", 1, "GET", "/a", 11},
      {"post /b?x=1 http/1.0", 1, "POST", "/b?x=1", 10},
      {"BREW /pot HTTP/1.0", 1, "BREW", "/pot", 10},
      {"GET /a HTTP/1.1 ", 0, nullptr, nullptr, 0},
      {"GET /a", 0, nullptr, nullptr, 0},
      {"GET  HTTP/1.1", 0, nullptr, nullptr, 0},
      {"GET /a HTTP/2.0", 0, nullptr, nullptr, 0},
      {"GET", 0, nullptr, nullptr, 0},
      {" /a HTTP/1.1", 0, nullptr, nullptr, 0},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    CYMHttpRequestHead h;
    EXPECT_EQ(c.accepted, h.ParseFirstLine_t(c.line));
    if (!c.accepted) continue;
    EXPECT_STREQ(c.method, h.GetMethod().get());
    EXPECT_EQ(c.path, h.GetPath());
    EXPECT_EQ(c.version, h.GetVersion());
  }
  CYMHttpRequestHead h;
  // Setting a method is stricter than parsing one: BREW passed in the table above, but only a
  // predefined method may be set here.
  EXPECT_EQ(0, h.SetMethod(Resolve("BREW")));
  EXPECT_EQ(1, h.SetMethod(L::Put));
  h.SetPath("/x");
  h.SetVersion(11);
  h.SetHeader(L::Host, "h");
  // The text ends with the last header's CR LF. The empty line that closes a head is not part of
  // it.
  EXPECT_EQ("PUT /x HTTP/1.1\r\nHost: h\r\n", h.Flatten());
}

struct StatusLineCase {
  const char* line;
  int accepted;
  int64_t status;
  const char* reason;
  DWORD version;
};

TEST(ResponseHeadTest, StatusLines) {
  // A missing reason becomes "OK" whatever the status, as with the bare 404. A line with "HTTP"
  // and no version number counts as 1.0, while a version of 2.0 is refused.
  const StatusLineCase cases[] = {
      {"HTTP/1.1 200 OK", 1, 200, "OK", 11},
      {"HTTP/1.1 404", 1, 404, "OK", 11},
      {"http/1.0 500 Server Error", 1, 500, "Server Error", 10},
      {"HTTP 200 Fine", 1, 200, "Fine", 10},
      {"HTTP/2.0 200 OK", 0, 0, nullptr, 0},
      {"HTTX/1.1 200 OK", 0, 0, nullptr, 0},
  };
  for (const StatusLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    CYMHttpResponseHead h;
    EXPECT_EQ(c.accepted, h.ParseFirstLine_t(c.line));
    if (!c.accepted) continue;
    EXPECT_EQ(c.status, h.GetStatus());
    EXPECT_EQ(c.reason, h.GetReason());
    EXPECT_EQ(c.version, h.GetVersion());
  }
}

TEST(ResponseHeadTest, NoBodyStatusesAndWriting) {
  // 204, 205 and 304 are treated as bodiless, so their length reads 0 in spite of the header. Only
  // 200 reports the 100 that was set.
  for (int status : {204, 205, 304, 200}) {
    CYMHttpResponseHead h;
    h.SetStatus(status, "x");
    h.SetHeader(L::Content_Length, "100");
    EXPECT_EQ(status == 200 ? 100 : 0, h.GetContentLength());
  }
  CYMHttpResponseHead h;
  // -1 means that no status has been set, and Clear() goes back to it.
  EXPECT_EQ(-1, h.GetStatus());
  h.SetVersion(11);
  h.SetStatus(201, "Created");
  h.SetHeader(L::Location, "/n");
  EXPECT_EQ("HTTP/1.1 201 Created\r\nLocation: /n\r\n", h.Flatten());
  h.Clear();
  EXPECT_EQ(0u, h.GetVersion());
  EXPECT_EQ(-1, h.GetStatus());
}

TEST(UrlTest, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    WORD port;
    const char* path;
  } const cases[] = {
      {"http://example.com", true, "http", "example.com", 80, "/"},
      {"  HTTPS://h:0/x/y?q", true, "https", "h", 443, "/x/y?q"},
      {"http://h:8080/p", true, "http", "h", 8080, "/p"},
      {"file:///tmp/a", true, "file", "", 0, "/tmp/a"},
      {"ftp://h/", false, nullptr, nullptr, 0, nullptr},
      {"http://", false, nullptr, nullptr, 0, nullptr},
      {"http://:80/", false, nullptr, nullptr, 0, nullptr},
      {"http://h:70000/", false, nullptr, nullptr, 0, nullptr},
      {"   ", false, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CYMAutoPtr<CYMHttpUrl> url(new CYMHttpUrl);
    EXPECT_EQ(c.ok, url->Init(c.text));
    // The refused cases carry null pointers in their remaining fields, so they must not reach the
    // comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(c.scheme, url->GetScheme());
    EXPECT_EQ(c.host, url->GetHostName());
    EXPECT_EQ(c.port, url->GetPort());
    EXPECT_EQ(c.path, url->GetPath());
  }
  CYMAutoPtr<CYMHttpUrl> url(new CYMHttpUrl);
  ASSERT_TRUE(url->Init("http://h/p"));
  // With 0 the port is left out when it is the scheme's default, and with 1 it is always written.
  // After SetPort(8080) even the short form shows it.
  EXPECT_EQ("h", url->GetNameAndPort(0));
  EXPECT_EQ("h:80", url->GetNameAndPort(1));
  EXPECT_EQ("http://h/p", url->GetAsciiSpec());
  url->SetPort(8080);
  EXPECT_EQ("h:8080", url->GetNameAndPort(0));
  // A path given without its leading slash gets one, and an empty path becomes "/".
  url->SetPath2("q");
  EXPECT_EQ("http://h:8080/q", url->GetAsciiSpec());
  url->SetPath2("");
  EXPECT_EQ("/", url->GetPath());
}

TEST(ProxyInfoTest, HostsAndDefaultPorts) {
  CYMAutoPtr<CYMHttpProxyInfo> p(new CYMHttpProxyInfo);
  // The default port follows the proxy type: 80 for HTTP, 1080 for SOCKS4.
  EXPECT_EQ(CYM_OK, p->Init("proxy", PROXY_TYPE_HTTP));
  EXPECT_EQ(80, p->GetPort());
  EXPECT_EQ(CYM_OK, p->Init("proxy", PROXY_TYPE_SOCKS4));
  EXPECT_EQ(1080, p->GetPort());
  EXPECT_EQ(CYM_OK, p->Init(" proxy :3128", PROXY_TYPE_HTTP));
  EXPECT_EQ("proxy", p->GetHost());
  EXPECT_EQ(3128, p->GetPort());
  // A blank host and a port beyond 65535 both fail before anything is stored, so the earlier
  // "proxy" remains.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, p->Init("  ", PROXY_TYPE_HTTP));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, p->Init("proxy:99999", PROXY_TYPE_HTTP));
  EXPECT_EQ("proxy", p->GetHost());  // unchanged by the failures
  CYMAutoPtr<CYMHttpProxyInfo> q(new CYMHttpProxyInfo);
  q->Init("proxy", 3128, PROXY_TYPE_SOCKS5);
  // p is an HTTP proxy and q a SOCKS5 one, yet they are equal: host and port are compared, the
  // type is not.
  EXPECT_TRUE(p->Equal(q.Get()));
  EXPECT_TRUE(p->Equal(p.Get()));
  q->Init("other", 3128, PROXY_TYPE_HTTP);
  EXPECT_FALSE(p->Equal(q.Get()));
}

TEST(HttpHeadersTest, AbsentNamesAreAddedEmpty) {
  HttpHeaders h;
  EXPECT_EQ(0, h.AddHeader("A", "1"));
  // Adding a name that exists replaces its value without merging, unlike CYMHttpHeaderArray.
  EXPECT_EQ(0, h.AddHeader("A", "2"));
  EXPECT_EQ("2", h.GetHeader("A"));
  EXPECT_EQ("", h.GetHeader("a"));  // names compared exactly
  // The lookup of "a" above inserted an empty entry next to "A", so reading an absent name changes
  // the size.
  EXPECT_EQ(2u, h.GetSize());
  EXPECT_EQ(0, h.RemoveHeader("a"));
  // Removing a name that is not there also returns 0, so the result does not tell whether anything
  // was removed.
  EXPECT_EQ(0, h.RemoveHeader("missing"));
  EXPECT_EQ(1u, h.GetSize());
}

}  // namespace
