// The incremental HTTP/1.x message parser over a request or response head:
// head lines cut from the received bytes, then the body by "Content-Length"
// or chunked coding, each within the configured limits.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "YMHttpChunked.h"

namespace hwire {

using moxbase::CYMMessageBlock;

template <class Head>
class CYMHttpParserT {
 public:
  enum : size_t { kKeptBodyCapacity = 64 * 1024 };

  explicit CYMHttpParserT(Head* head) : m_pHead(head) { Reset(); }
  CYMHttpParserT(const CYMHttpParserT&) = delete;
  CYMHttpParserT& operator=(const CYMHttpParserT&) = delete;

  void SetLimits(const CYMHttpLimits& limits) { m_limits = limits; }
  const CYMHttpLimits& GetLimits() const { return m_limits; }
  void SetNoBody(DWORD noBody) { m_dwNoBody = noBody; }
  DWORD GetNoBody() const { return m_dwNoBody; }

  // Clears the head, both buffers, both flags and lengths and the decoder;
  // the no-body flag and the limits stay.
  void Reset() {
    m_pHead->Clear();
    m_line.clear();
    // A large body's buffer is not kept for the connection's next messages.
    if (m_body.capacity() > kKeptBodyCapacity) {
      CYMString().swap(m_body);
    } else {
      m_body.clear();
    }
    m_pDecoder.reset();
    m_bBodyPrepared = 0;
    m_bComplete = 0;
    m_expected = 0;
    m_received = 0;
    m_headBytes = 0;
    m_headerLines = 0;
    m_refusal = CYM_HTTP_REFUSE_NONE;
  }

  bool IsHeadComplete() const { return m_pHead->IsHeadComplete(); }
  bool IsComplete() const { return m_bComplete != 0; }
  // Why the last message was refused (400, 413, 431), 0 when it was not.
  int GetRefusal() const { return m_refusal; }

  // Takes complete head lines from the chain (and keeps a started line):
  // CYM_OK, the head possibly still incomplete, or CYM_ERROR_FAILURE for a
  // malformed head or one beyond the limits. The chain is advanced over what
  // was taken.
  int ParseHead(CYMMessageBlock& chain) {
    if (m_pHead->IsHeadComplete()) return CYM_OK;
    // Lines are read where they lie in the blocks; only a line that
    // crosses a block's (or a call's) end is gathered in m_line.
    size_t taken = 0;
    bool complete = false;
    for (CYMMessageBlock* b = &chain; b && !complete; b = b->GetNext()) {
      const char* bytes = b->GetTopLevelReadPtr();
      const size_t size = b->GetTopLevelLength();
      size_t pos = 0;
      while (pos < size && !complete) {
        const char* lf = static_cast<const char*>(memchr(bytes + pos, '\n', size - pos));
        const size_t end = lf ? static_cast<size_t>(lf - bytes) + 1 : size;
        if (m_headBytes + (end - pos) > m_limits.m_maxHeadBytes) return Refuse(CYM_HTTP_REFUSE_HEAD_TOO_LARGE);
        m_headBytes += end - pos;
        const char* line = bytes + pos;
        size_t length = end - pos;
        if (!lf || !m_line.empty()) {
          m_line.append(line, length);
          line = m_line.data();
          length = m_line.size();
        }
        pos = end;
        if (!lf) break;
        // A line feed must follow a carriage return (also across blocks).
        if (length < 2 || line[length - 2] != '\r') return Refuse(CYM_HTTP_REFUSE_BAD_REQUEST);
        if (m_pHead->IsFirstLineParsed() && length > 2 && ++m_headerLines > m_limits.m_maxHeaderCount)
          return Refuse(CYM_HTTP_REFUSE_HEAD_TOO_LARGE);
        if (!m_pHead->ParseLine(line, length)) return Refuse(CYM_HTTP_REFUSE_BAD_REQUEST);
        m_line.clear();
        complete = m_pHead->IsHeadComplete();
      }
      taken += pos;
    }
    chain.AdvanceChainedReadPtr(taken);
    return CYM_OK;
  }

  // Reads body bytes: CYM_OK complete, CYM_ERROR_PARTIAL_DATA more needed,
  // CYM_ERROR_FAILURE a bad or oversized body, CYM_ERROR_OUT_OF_MEMORY no
  // memory for a decoder.
  int HandleContent(CYMMessageBlock& chain) {
    if (m_bComplete) return CYM_OK;
    if (!m_bBodyPrepared) {
      int rv = PrepareBody();
      if (rv != CYM_OK) return rv;
    }
    for (CYMMessageBlock* b = &chain; b && !m_bComplete; b = b->GetNext()) {
      size_t len = b->GetTopLevelLength();
      if (len == 0) continue;
      if (m_pDecoder) {
        size_t consumed = 0;
        if (!m_pDecoder->HandleChunkedContent(b->GetTopLevelReadPtr(), len, m_body, consumed))
          return Refuse(m_pDecoder->GetRefusal() ? m_pDecoder->GetRefusal() : CYM_HTTP_REFUSE_BAD_REQUEST);
        b->AdvanceTopLevelReadPtr(consumed);
        if (m_pDecoder->ReachedEOF()) m_bComplete = 1;
        if (consumed < len) break;
      } else {
        int64_t want = m_expected - m_received;
        size_t take = static_cast<int64_t>(len) > want ? static_cast<size_t>(want) : len;
        m_body.append(b->GetTopLevelReadPtr(), take);
        b->AdvanceTopLevelReadPtr(take);
        m_received += static_cast<int64_t>(take);
        if (m_received == m_expected) m_bComplete = 1;
        if (take < len) break;
      }
    }
    if (!m_pDecoder && m_received == m_expected) m_bComplete = 1;
    return m_bComplete ? CYM_OK : CYM_ERROR_PARTIAL_DATA;
  }

  // CYM_ERROR_NOT_INITIALIZED before the message is complete; CYM_OK with no
  // chain for an empty body, else CYM_OK with a new chain holding a copy of the
  // body.
  int GetContent(CYMMessageBlock*& out) {
    out = nullptr;
    if (!m_bComplete) return CYM_ERROR_NOT_INITIALIZED;
    if (m_body.empty()) return CYM_OK;
    out = new (std::nothrow) CYMMessageBlock(m_body.size(), m_body.data(), 0, m_body.size());
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }

  const CYMString& GetBody() const { return m_body; }
  CYMHttpChunkedDecoder* GetDecoder() const { return m_pDecoder.get(); }

 private:
  int Refuse(int refusal) {
    m_refusal = refusal;
    return moxbase::CYM_ERROR_FAILURE;
  }

  int PrepareBody() {
    m_bBodyPrepared = 1;
    m_received = 0;
    if (m_dwNoBody) {
      m_expected = 0;
      return CYM_OK;
    }
    int64_t length = -1;
    if (m_pHead->ParseContentLength(length) != CYM_OK) return Refuse(CYM_HTTP_REFUSE_BAD_REQUEST);
    CYMString coding;
    if (m_pHead->GetHeader(CYMHttpAtomList::Transfer_Encoding, coding) && HttpLastCodingIsChunked(coding)) {
      m_pDecoder.reset(new (std::nothrow) CYMHttpChunkedDecoder);
      if (!m_pDecoder) return moxbase::CYM_ERROR_OUT_OF_MEMORY;
      m_pDecoder->SetLimits(m_limits);
      m_expected = -1;
      return CYM_OK;
    }
    if (length < 0) length = 0;  // a body closed by the connection's end is not read
    if (length > m_limits.m_maxBodyBytes) return Refuse(CYM_HTTP_REFUSE_TOO_LARGE);
    m_expected = length;
    // Grown as the bytes arrive beyond this: an announced length alone
    // reserves no more.
    m_body.reserve(static_cast<size_t>(std::min<int64_t>(length, kKeptBodyCapacity)));
    return CYM_OK;
  }

  Head* m_pHead;
  CYMString m_line;
  std::unique_ptr<CYMHttpChunkedDecoder> m_pDecoder;
  DWORD m_bBodyPrepared = 0;
  DWORD m_bComplete = 0;
  CYMString m_body;
  int64_t m_expected = 0;
  int64_t m_received = 0;
  DWORD m_dwNoBody = 0;
  size_t m_headBytes = 0;
  size_t m_headerLines = 0;
  int m_refusal = CYM_HTTP_REFUSE_NONE;
  CYMHttpLimits m_limits;
};

}  // namespace hwire
