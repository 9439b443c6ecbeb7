// The multipart parser: callbacks and their slices, any split of the body,
// delimiter lookalikes, syntax errors and stops by a callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwire/YMMultipartParser.h"

namespace {

// Records the callbacks as text: "B" part begin, "H" headers end, "E" part
// end, "Z" body end, "n:<piece>", "v:<piece>", "d:<piece>".
struct CRecorder {
  std::vector<std::string> events;
  int stopAt = -1;  // the event number whose callback returns non-zero

  static CRecorder* Of(cym_multipart_parser* p) { return static_cast<CRecorder*>(cym_multipart_parser_get_data(p)); }
  int Add(const std::string& e) {
    events.push_back(e);
    return static_cast<int>(events.size()) - 1 == stopAt ? 1 : 0;
  }
  static int Name(cym_multipart_parser* p, const char* at, size_t n) { return Of(p)->Add("n:" + std::string(at, n)); }
  static int Value(cym_multipart_parser* p, const char* at, size_t n) { return Of(p)->Add("v:" + std::string(at, n)); }
  static int Data(cym_multipart_parser* p, const char* at, size_t n) { return Of(p)->Add("d:" + std::string(at, n)); }
  static int Begin(cym_multipart_parser* p) { return Of(p)->Add("B"); }
  static int HeadersEnd(cym_multipart_parser* p) { return Of(p)->Add("H"); }
  static int PartEnd(cym_multipart_parser* p) { return Of(p)->Add("E"); }
  static int BodyEnd(cym_multipart_parser* p) { return Of(p)->Add("Z"); }

  // Joins adjacent pieces of the same kind, for comparing across splits.
  std::vector<std::string> Joined() const {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (!out.empty() && e.size() > 2 && out.back().size() >= 2 && out.back().compare(0, 2, e, 0, 2) == 0 &&
          e[1] == ':')
        out.back() += e.substr(2);
      else
        out.push_back(e);
    }
    return out;
  }
};

const cym_multipart_callbacks kCallbacks = {&CRecorder::Name,       &CRecorder::Value,   &CRecorder::Data,
                                            &CRecorder::Begin,      &CRecorder::HeadersEnd, &CRecorder::PartEnd,
                                            &CRecorder::BodyEnd};

struct CParser {
  explicit CParser(CRecorder* r, const char* delimiter = "--xyz") {
    p = cym_multipart_parser_init(delimiter, &kCallbacks);
    cym_multipart_parser_set_data(p, r);
  }
  ~CParser() { cym_multipart_parser_free(p); }
  size_t Feed(const std::string& s) { return cym_multipart_parser_execute(p, s.data(), s.size()); }
  cym_multipart_parser* p;
};

const std::string kBody =
    "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type:  text/plain\r\n\r\n"
    "line one\r\nline\rtwo\r\n--xyq not yet\r\n--xyz\r\nX-A: 1\r\n\r\n\r\n--xyz--\r\nepilogue \x01 ignored";

const std::vector<std::string> kExpected = {
    "B", "n:Content-Disposition", "v:form-data; name=\"f\"", "n:Content-Type", "v:text/plain", "H",
    "d:line one\r\nline\rtwo\r\n--xyq not yet", "E", "B", "n:X-A", "v:1", "H", "E", "Z"};

TEST(MultipartParser, InitRefusesADelimiterWithoutABoundary) {
  for (const char* bad : {static_cast<const char*>(nullptr), "", "-", "--", "xyz", "-x-"})
    EXPECT_EQ(nullptr, cym_multipart_parser_init(bad, &kCallbacks)) << (bad ? bad : "(null)");
  // The shortest delimiter still parses, a run of its own character too.
  CRecorder r;
  CParser p(&r, "--b");
  ASSERT_NE(nullptr, p.p);
  const std::string body = "--b\r\n\r\n" + std::string(64, 'b') + "\r\n--b--";
  EXPECT_EQ(body.size(), p.Feed(body));
  EXPECT_EQ((std::vector<std::string>{"B", "H", "d:" + std::string(64, 'b'), "E", "Z"}), r.Joined());
}

TEST(MultipartParser, WholeBodyAndOneBytePerCall) {
  CRecorder whole;
  CParser a(&whole);
  EXPECT_EQ(kBody.size(), a.Feed(kBody));
  EXPECT_EQ(kExpected, whole.Joined());
  // The lookalike delimiter comes back from the look-behind buffer as one
  // piece: CR LF and the matched prefix "--xy".
  EXPECT_NE(whole.events.end(), std::find(whole.events.begin(), whole.events.end(), "d:\r\n--xy"));
  // A lone CR is a one-byte piece of its own.
  EXPECT_NE(whole.events.end(), std::find(whole.events.begin(), whole.events.end(), "d:\r"));

  CRecorder bytes;
  CParser b(&bytes);
  for (char c : kBody) ASSERT_EQ(1u, b.Feed(std::string(1, c)));
  EXPECT_EQ(kExpected, bytes.Joined());
  for (const std::string& e : bytes.events) {
    if (e.size() > 2 && e[1] == ':' && e.compare(0, 2, "d:") != 0) {
      EXPECT_EQ(3u, e.size()) << e;
    }
  }
}

TEST(MultipartParser, SyntaxErrorsStopAtTheirByte) {
  struct {
    const char* body;
    size_t consumed;
  } cases[] = {
      {"preamble\r\n--xyz\r\n", 0},
      {"--xyz\r\nX-1: a\r\n", 9},     // a digit in a header name
      {"--xyz\rX", 6},                // CR without LF after the delimiter
      {"--xyz\r\nA: b\r\n\r\nd\r\n--xyz!", 23},
      {"--xyz\r\nA: b\r\n\r\nd\r\n--xyz-x", 24},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    CRecorder r;
    CParser p(&r);
    EXPECT_EQ(c.consumed, p.Feed(c.body));
    if (c.consumed == 0) {
      EXPECT_TRUE(r.events.empty());
    }
  }
  CRecorder r;
  CParser p(&r);
  EXPECT_EQ(0u, cym_multipart_parser_execute(p.p, "", 0));
}

TEST(MultipartParser, CallbackStops) {
  {
    // The data callback that delivers the rest of the buffer stops: length - 1.
    CRecorder r;
    r.stopAt = 4;
    CParser p(&r);
    std::string body = "--xyz\r\nA: b\r\n\r\ndata";
    EXPECT_EQ(body.size() - 1, p.Feed(body));
  }
  {
    // A stop at part begin returns the LF's position; feeding again resumes.
    CRecorder r;
    r.stopAt = 0;
    CParser p(&r);
    EXPECT_EQ(6u, p.Feed("--xyz\r\nA: b\r\n"));
    r.stopAt = -1;
    EXPECT_EQ(7u, p.Feed("\nA: b\r\n"));
    EXPECT_EQ((std::vector<std::string>{"B", "B", "n:A", "v:b"}), r.events);
  }
}

}  // namespace
