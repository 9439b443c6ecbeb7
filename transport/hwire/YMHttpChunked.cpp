/*
 * Turns a chunked body back into plain bytes and writes the framing of outgoing chunks.
 * HandleChunkedContent runs a state machine: a size line, that many data bytes and their "\r\n",
 * then the next size line, until size 0 leads to the trailer lines and an empty line ends them.
 * Complete lines go to OnLine, which picks the next state. An unfinished line, the bytes still due
 * and a seen carriage return stay in members, so input may break off anywhere.
 */
#include "YMHttpChunked.h"

#include <cstring>

namespace hwire {

using namespace moxbase;

// A completed size or trailer line (its line end removed).
int CYMHttpChunkedDecoder::OnLine(CYMString& body) {
  size_t lead = m_line.find_first_not_of(' ');
  CYMString line = lead == std::string::npos ? m_line : m_line.substr(lead);
  m_line.clear();
  m_bCrSeen = 0;
  if (m_state == STATE_SIZE_LINE) {
    // Chunk extensions after ";" are ignored; the size is hexadecimal
    // digits, optionally followed by white space, and nothing else.
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    size_t i = 0;
    uint64_t size = 0;
    for (; i < line.size() && moxbase::HexDigitValue(line[i]) >= 0; ++i) {
      // The top four bits must be free before another digit is shifted in, or the size would wrap
      // to a small number.
      if (size >> 60) return Fail(CYM_HTTP_REFUSE_TOO_LARGE);
      size = size * 16 + static_cast<uint64_t>(moxbase::HexDigitValue(line[i]));
    }
    if (i == 0) return Fail(CYM_HTTP_REFUSE_BAD_REQUEST);  // empty, or no digit
    for (; i < line.size(); ++i)
      if (line[i] != ' ' && line[i] != '\t') return Fail(CYM_HTTP_REFUSE_BAD_REQUEST);
    // The size is tested alone first so that the sum cannot wrap. With a limit of 100 and 95 bytes
    // already in the body, size "5" passes and "6" is refused.
    if (size > static_cast<uint64_t>(m_limits.m_maxBodyBytes) ||
        body.size() + size > static_cast<uint64_t>(m_limits.m_maxBodyBytes))
      return Fail(CYM_HTTP_REFUSE_TOO_LARGE);
    if (size == 0) {
      m_state = STATE_TRAILER;
    } else {
      m_chunkRemaining = size;
      m_state = STATE_DATA;
    }
    return 1;
  }
  // Trailer.
  if (line.empty()) {
    m_state = STATE_DONE;
    return 1;
  }
  if (++m_trailerCount > m_limits.m_maxHeaderCount) return Fail(CYM_HTTP_REFUSE_HEAD_TOO_LARGE);
  m_trailerBytes += line.size() + 2;
  if (m_trailerBytes > m_limits.m_maxHeadBytes) return Fail(CYM_HTTP_REFUSE_HEAD_TOO_LARGE);
  m_trailer.ParseHeaderLine(line);
  return 1;
}

int CYMHttpChunkedDecoder::HandleChunkedContent(const char* data, size_t length, CYMString& body,
                                                size_t& consumed) {
  consumed = 0;
  if (!data) return Fail(CYM_HTTP_REFUSE_BAD_REQUEST);
  // A refusal is final: later calls consume nothing and return 0.
  if (m_refusal != CYM_HTTP_REFUSE_NONE) return 0;
  size_t i = 0;
  while (i < length && m_state != STATE_DONE) {
    if (m_state == STATE_DATA) {
      if (m_chunkRemaining > 0) {
        size_t n = length - i;
        if (n > m_chunkRemaining) n = static_cast<size_t>(m_chunkRemaining);
        body.append(data + i, n);
        i += n;
        m_chunkRemaining -= n;
        continue;
      }
      // The chunk's data must be followed by "\r\n".
      char c = data[i++];
      if (!m_bCrSeen) {
        if (c != '\r') return Fail(CYM_HTTP_REFUSE_BAD_REQUEST);
        m_bCrSeen = 1;
      } else {
        if (c != '\n') return Fail(CYM_HTTP_REFUSE_BAD_REQUEST);
        m_bCrSeen = 0;
        m_state = STATE_SIZE_LINE;
      }
      continue;
    }
    // Size and trailer lines end in a line feed; a carriage return before
    // it is dropped.
    const char* lf = static_cast<const char*>(memchr(data + i, '\n', length - i));
    size_t end = lf ? static_cast<size_t>(lf - data) : length;
    m_line.append(data + i, end - i);
    // One byte over the limit is allowed because the carriage return may still be in the line
    // here.
    if (m_line.size() > m_limits.m_maxChunkLineBytes + 1) return Fail(CYM_HTTP_REFUSE_HEAD_TOO_LARGE);
    i = end;
    // The partial line waits in m_line for the next call, and its bytes count as consumed.
    if (!lf) break;
    ++i;
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    if (!OnLine(body)) return 0;
  }
  consumed = i;
  return 1;
}

void CYMHttpChunkedEncoder::AppendChunkHead(size_t size, CYMString& out) {
  // A head with size 0 would end the body early. Size 26 gives "1a\r\n".
  if (size) out.AppendFormat("%zx\r\n", size);
}

void CYMHttpChunkedEncoder::AppendLastChunk(bool afterChunk, CYMString& out) {
  if (afterChunk) out += "\r\n";
  out += "0\r\n\r\n";
}

}  // namespace hwire
