// The message parser and the chunked decoder over any split of their input.
#include <gtest/gtest.h>

#include "hwire/hwire.h"

using namespace hwire;

namespace {

// Feeds `text` to a request parser in blocks of `step` bytes (0: all at
// once); returns the first result other than 10013, or 10013 when the
// message is still incomplete. What follows the message is left in `rest`.
template <class Head>
int Feed(CYMHttpParserT<Head>& p, const std::string& text, size_t step, std::string* rest = nullptr) {
  // An empty text leaves the step at 0, which is harmless because the loop below then has no
  // round.
  if (step == 0) step = text.size();
  int rv = CYM_ERROR_PARTIAL_DATA;
  for (size_t pos = 0; pos < text.size(); pos += step) {
    size_t n = std::min(step, text.size() - pos);
    CYMMessageBlock block(n, text.data() + pos, 0, n);  // exact size: over-reads show
    if (!p.IsHeadComplete()) {
      if (p.ParseHead(block) != CYM_OK) return CYM_ERROR_FAILURE;
      if (!p.IsHeadComplete()) continue;
    }
    // This runs on the block that ended the head too, even when no bytes are left in it. A request
    // without a body could not complete otherwise.
    rv = p.HandleContent(block);
    if (rv != CYM_ERROR_PARTIAL_DATA) {
      // What follows the message is the unread part of this block plus the text not yet fed. With
      // "NEXT" behind the message and a step of 1, the block is empty and all of "NEXT" comes from
      // the text.
      if (rest) *rest = block.FlattenChained() + text.substr(pos + n);
      return rv;
    }
  }
  return rv;
}

// The same with all of `text` in one chain of `step`-byte blocks, as a
// receive that gathered several reads hands it over: the parser reads a line
// across the blocks' ends in one call.
template <class Head>
int FeedChained(CYMHttpParserT<Head>& p, const std::string& text, size_t step) {
  // The blocks are allocated here and linked behind the first one, so the single DestroyChained at
  // the end frees them all, whatever the result was.
  CYMMessageBlock* chain = nullptr;
  for (size_t pos = 0; pos < text.size(); pos += step) {
    size_t n = std::min(step, text.size() - pos);
    auto* block = new CYMMessageBlock(n, text.data() + pos, 0, n);
    if (chain) {
      chain->Append(block);
    } else {
      chain = block;
    }
  }
  // The head is parsed in one call over the whole chain. A head that is still incomplete after it
  // counts as partial data and HandleContent is not called.
  int rv = p.ParseHead(*chain) != CYM_OK ? CYM_ERROR_FAILURE : CYM_ERROR_PARTIAL_DATA;
  if (rv != CYM_ERROR_FAILURE && p.IsHeadComplete()) rv = p.HandleContent(*chain);
  chain->DestroyChained();
  return rv;
}

TEST(ParserTest, RequestSplitAtEveryByte) {
  const std::string req =
      "POST /up?a=1 HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\nX-Thing: 1\r\nX-Thing: 2\r\n\r\nhello";
  for (size_t step : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(step);
    CYMHttpRequestHead head;
    CYMHttpParserT<CYMHttpRequestHead> p(&head);
    ASSERT_EQ(CYM_OK, Feed(p, req, step));
    EXPECT_TRUE(p.IsComplete());
    EXPECT_STREQ("POST", head.GetMethod().get());
    EXPECT_EQ("/up?a=1", head.GetPath());
    CYMString v;
    // The name is looked up in lower case though the request spells it "X-Thing", and the two
    // header lines come back as one value joined with a comma and a space.
    EXPECT_TRUE(head.GetHeader(CYMHttpAtomList::Instance()->ResolveAtom("x-thing", 0), v));
    EXPECT_EQ("1, 2", v);
    CYMMessageBlock* body = nullptr;
    ASSERT_EQ(CYM_OK, p.GetContent(body));
    ASSERT_NE(nullptr, body);
    EXPECT_EQ("hello", body->FlattenChained());
    // The chain from GetContent belongs to the caller, which has to destroy it.
    body->DestroyChained();
  }
  for (size_t step : {1, 2, 5}) {
    SCOPED_TRACE(step);
    CYMHttpRequestHead head;
    CYMHttpParserT<CYMHttpRequestHead> p(&head);
    ASSERT_EQ(CYM_OK, FeedChained(p, req, step));
    EXPECT_EQ("/up?a=1", head.GetPath());
    CYMString v;
    EXPECT_TRUE(head.GetHeader(CYMHttpAtomList::Content_Length, v));
    EXPECT_EQ("5", v);
    EXPECT_EQ("hello", p.GetBody());
  }
}

// Each head must be refused in three ways of feeding: whole, one byte per call, and as a chain of
// one-byte blocks. The 20-digit length is beyond 64 bits, and the last head gives two lengths that
// disagree.
TEST(ParserTest, MalformedHeadsFail) {
  const char* const heads[] = {
      "GET / HTTP/1.1\nHost: h\r\n\r\n",          // bare line feed
      "GET / HTTP/1.1\r\nHost: h\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",               // empty line first
      "GET / HTTP/3\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n",    // folded line
      "GET / HTTP/1.1\r\nContent-Length: -2\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
  };
  for (const char* h : heads) {
    for (size_t step : {0, 1}) {
      SCOPED_TRACE(h);
      CYMHttpRequestHead head;
      CYMHttpParserT<CYMHttpRequestHead> p(&head);
      EXPECT_EQ(CYM_ERROR_FAILURE, Feed(p, h, step));
      EXPECT_EQ(CYM_HTTP_REFUSE_BAD_REQUEST, p.GetRefusal());
    }
    SCOPED_TRACE(h);
    CYMHttpRequestHead head;
    CYMHttpParserT<CYMHttpRequestHead> p(&head);
    EXPECT_EQ(CYM_ERROR_FAILURE, FeedChained(p, h, 1));
    EXPECT_EQ(CYM_HTTP_REFUSE_BAD_REQUEST, p.GetRefusal());
  }
}

TEST(ParserTest, BodyLengthsAndWhatFollows) {
  CYMHttpRequestHead head;
  CYMHttpParserT<CYMHttpRequestHead> p(&head);
  std::string rest;
  // Ten bytes follow the head and the length claims five, so "01234" is the body and "56789" stays
  // in the block for the next message.
  ASSERT_EQ(CYM_OK, Feed(p, "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n0123456789", 0, &rest));
  EXPECT_EQ("01234", p.GetBody());
  EXPECT_EQ("56789", rest);

  p.Reset();
  ASSERT_EQ(CYM_OK, Feed(p, "GET / HTTP/1.1\r\n\r\nGET /next", 0, &rest));  // no length: empty body
  EXPECT_EQ("", p.GetBody());
  EXPECT_EQ("GET /next", rest);
  // Starts as a non-null value that is never dereferenced, so the check below proves that
  // GetContent itself writes null for an empty body.
  CYMMessageBlock* body = reinterpret_cast<CYMMessageBlock*>(1);
  EXPECT_EQ(CYM_OK, p.GetContent(body));
  EXPECT_EQ(nullptr, body);

  p.Reset();
  EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, Feed(p, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", 0));
  // Two of the four body bytes are there, so the content cannot be fetched yet.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, p.GetContent(body));

  // The no-body option and a response status without a body.
  p.Reset();
  // With the option set the message ends at its head. The length of 4 is ignored and "abcd" is
  // left over as if it were the next message.
  p.SetNoBody(1);
  ASSERT_EQ(CYM_OK, Feed(p, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 0, &rest));
  EXPECT_EQ("abcd", rest);
  CYMHttpResponseHead rhead;
  CYMHttpParserT<CYMHttpResponseHead> r(&rhead);
  // A 304 response has no body whatever its Content-Length says, so it completes without waiting
  // for the 100 bytes.
  ASSERT_EQ(CYM_OK, Feed(r, "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", 1));
  EXPECT_TRUE(r.IsComplete());
  EXPECT_EQ("", r.GetBody());
}

TEST(ParserTest, ChunkedBodiesAtEverySplit) {
  const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n";
  // The sizes are hexadecimal: 4 for "Wiki", 5 for "pedia" and A for the ten bytes of " in
  // chunks", 19 in all. The extension after the semicolon and the blanks after "A" must not
  // disturb the size.
  const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nA  \r\n in chunks\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (size_t step : {0, 1, 2, 5}) {
    SCOPED_TRACE(step);
    CYMHttpRequestHead h;
    CYMHttpParserT<CYMHttpRequestHead> p(&h);
    std::string rest;
    ASSERT_EQ(CYM_OK, Feed(p, head + body + "NEXT", step, &rest));
    EXPECT_EQ("Wikipedia in chunks", p.GetBody());
    EXPECT_EQ("NEXT", rest);
    EXPECT_FALSE(h.PeekHeader(CYMHttpAtomList::Instance()->ResolveAtom("X-Trailer", 1)));  // trailers stay apart
  }
  // The decoder alone, split into two calls at every byte.
  const std::string one = "4\r\nabcd\r\n0\r\n\r\n";
  // The cuts run from 0 to 14, so the first and the last give one call nothing to read; that must
  // succeed too. The decoder keeps its state between the calls and appends to the same output, and
  // the consumed bytes of both calls add up to 14.
  for (size_t cut = 0; cut <= one.size(); ++cut) {
    SCOPED_TRACE(cut);
    CYMHttpChunkedDecoder d;
    CYMString out;
    size_t used = 0, used2 = 0;
    ASSERT_EQ(1, d.HandleChunkedContent(one.data(), cut, out, used));
    ASSERT_EQ(1, d.HandleChunkedContent(one.data() + cut, one.size() - cut, out, used2));
    EXPECT_TRUE(d.ReachedEOF());
    EXPECT_EQ("abcd", out);
    EXPECT_EQ(one.size(), used + used2);
  }
  CYMHttpChunkedEncoder e;  // behaves as the decoder
  CYMString out;
  size_t used = 0;
  EXPECT_EQ(1, e.HandleChunkedContent("1\nx\r\n0\n\n", 10, out, used));  // bare line feeds on size lines
  EXPECT_TRUE(e.ReachedEOF());
  EXPECT_EQ("x", out);
}

TEST(ParserTest, TheLastCodingChunkedFramesTheBody) {
  CYMHttpRequestHead head;
  CYMHttpParserT<CYMHttpRequestHead> p(&head);
  std::string rest;
  // Only the chunked coding is undone. The gzip layer is not decoded, so "abc" comes out as it was
  // sent.
  ASSERT_EQ(CYM_OK, Feed(p, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nNEXT", 0,
                         &rest));
  EXPECT_EQ("abc", p.GetBody());
  EXPECT_EQ("NEXT", rest);
}

// A size is plain hexadecimal digits without a sign, a "0x" prefix or further text after a blank,
// and it must fit its type; the run of f digits is longer than the sixteen that 64 bits hold.
TEST(ParserTest, BrokenChunkedCodingFails) {
  const char* const bodies[] = {
      "\r\n",                  // empty size line is not the last chunk
      "   \r\n",
      "zz\r\n",
      "-1\r\n",
      "0x5\r\nabcde\r\n0\r\n\r\n",
      "5 x\r\nabcde\r\n",
      "4\r\nabcd\n0\r\n\r\n",  // data not followed by CR LF
      "4\r\nabcdXY",
      "fffffffffffffffffff\r\n",
  };
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    CYMHttpChunkedDecoder d;
    CYMString out;
    size_t used = 0;
    EXPECT_EQ(0, d.HandleChunkedContent(b, strlen(b), out, used));
    EXPECT_NE(0, d.GetRefusal());
  }
  CYMHttpChunkedDecoder d;
  CYMString out;
  size_t used = 0;
  // A null pointer is refused even with a length of 0, unlike the empty but non-null piece at cut
  // 0 in the split test.
  EXPECT_EQ(0, d.HandleChunkedContent(nullptr, 0, out, used));
}

TEST(ParserTest, LimitsRefuseOversizeHeadsAndBodies) {
  // Small limits let short texts cross them one at a time. They count separately: the header count
  // can refuse a head far below 200 bytes.
  CYMHttpLimits limits;
  limits.m_maxHeadBytes = 200;
  limits.m_maxHeaderCount = 3;
  limits.m_maxBodyBytes = 10;
  limits.m_maxChunkLineBytes = 16;
  // The body limit applies to what is announced: length 11 and chunk size b (also 11) are refused
  // before any body byte, and 6 + 6 = 12 at the second size line. An overlong chunk line and a
  // fourth trailer are reported as an oversize head, not as an oversize body.
  struct Case {
    std::string text;
    int refusal;
  } const cases[] = {
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", CYM_HTTP_REFUSE_HEAD_TOO_LARGE},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", CYM_HTTP_REFUSE_HEAD_TOO_LARGE},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'v'), CYM_HTTP_REFUSE_HEAD_TOO_LARGE},  // never ends
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", CYM_HTTP_REFUSE_TOO_LARGE},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n", CYM_HTTP_REFUSE_TOO_LARGE},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\n", CYM_HTTP_REFUSE_TOO_LARGE},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(40, 'e'),
       CYM_HTTP_REFUSE_HEAD_TOO_LARGE},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT1: a\r\nT2: b\r\nT3: c\r\nT4: d\r\n",
       CYM_HTTP_REFUSE_HEAD_TOO_LARGE},
  };
  for (const Case& c : cases) {
    // One byte per call checks that the refusal does not depend on seeing the whole text at once.
    for (size_t step : {0, 1}) {
      SCOPED_TRACE(c.text.substr(0, 60));
      CYMHttpRequestHead h;
      CYMHttpParserT<CYMHttpRequestHead> p(&h);
      p.SetLimits(limits);
      EXPECT_EQ(CYM_ERROR_FAILURE, Feed(p, c.text, step));
      EXPECT_EQ(c.refusal, p.GetRefusal());
    }
  }
  // At the limits exactly, accepted.
  CYMHttpRequestHead h;
  // Three headers and ten body bytes meet their limits exactly; the head itself has only 51 bytes.
  CYMHttpParserT<CYMHttpRequestHead> p(&h);
  p.SetLimits(limits);
  EXPECT_EQ(CYM_OK, Feed(p, "POST / HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 10\r\n\r\n0123456789", 1));
}

}  // namespace
