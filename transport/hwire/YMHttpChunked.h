// The chunked transfer coding: an incremental decoder that takes any split
// of its input, and the writing of one chunk and the last chunk.
#pragma once

#include "YMHttpHead.h"
#include "YMHttpLimits.h"

namespace hwire {

class CYMHttpChunkedDecoder {
 public:
  enum State { STATE_SIZE_LINE = 0, STATE_DATA = 1, STATE_TRAILER = 2, STATE_DONE = 4 };

  CYMHttpChunkedDecoder() = default;
  virtual ~CYMHttpChunkedDecoder() = default;

  // Bounds the decoded body, each line and the trailer fields.
  void SetLimits(const CYMHttpLimits& limits) { m_limits = limits; }
  // Decodes `data` into `body`: 1, with `consumed` the bytes used (bytes
  // after the last chunk stay with the caller), or 0 on a coding error or
  // a limit passed (GetRefusal tells which).
  int HandleChunkedContent(const char* data, size_t length, CYMString& body, size_t& consumed);
  bool ReachedEOF() const { return m_state == STATE_DONE; }
  int GetRefusal() const { return m_refusal; }
  CYMHttpHeaderArray& GetTrailer() { return m_trailer; }

 private:
  int Fail(int refusal) {
    m_refusal = refusal;
    return 0;
  }
  int OnLine(CYMString& body);

  int m_state = STATE_SIZE_LINE;
  CYMString m_line;
  uint64_t m_chunkRemaining = 0;
  DWORD m_bCrSeen = 0;
  CYMHttpHeaderArray m_trailer;
  size_t m_trailerCount = 0;
  size_t m_trailerBytes = 0;
  int m_refusal = CYM_HTTP_REFUSE_NONE;
  CYMHttpLimits m_limits;
};

// The same decoder under the encoder's name, plus the writing of chunks.
class CYMHttpChunkedEncoder : public CYMHttpChunkedDecoder {
 public:
  // Appends "<size in hex>\r\n" for a chunk of `size` bytes (the caller
  // adds the data and "\r\n"); nothing for 0.
  static void AppendChunkHead(size_t size, CYMString& out);
  // The data's closing "\r\n" (when a chunk was written) and the last chunk.
  static void AppendLastChunk(bool afterChunk, CYMString& out);
};

}  // namespace hwire
