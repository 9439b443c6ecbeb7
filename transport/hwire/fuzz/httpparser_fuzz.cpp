// libFuzzer target of the HTTP request parser: the first byte chooses the
// size of the blocks the rest arrives in; requests are parsed one after the
// other as a kept-alive server channel does (with small limits, so the
// refusals are reached), and each complete request's head is read back the
// ways a user reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hwire/YMHttpParser.h"

using namespace hwire;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IYMTraceManager::Instance()->SetCapture([](int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = (data[0] & 0x3f) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  CYMHttpLimits limits;
  limits.m_maxHeadBytes = 2048;
  limits.m_maxHeaderCount = 16;
  limits.m_maxBodyBytes = 4096;
  limits.m_maxChunkLineBytes = 64;
  CYMHttpRequestHead head;
  CYMHttpParserT<CYMHttpRequestHead> parser(&head);
  parser.SetLimits(limits);
  parser.SetNoBody(data[0] >> 7);

  for (size_t pos = 0; pos < length; pos += step) {
    size_t n = std::min(step, length - pos);
    CYMMessageBlock block(n, text + pos, 0, n);  // exact size: over-reads show
    while (block.GetChainedLength() > 0) {
      if (!parser.IsHeadComplete()) {
        if (parser.ParseHead(block) != CYM_OK) {
          if (!parser.GetRefusal()) abort();
          return 0;
        }
        if (!parser.IsHeadComplete()) break;
      }
      int rv = parser.HandleContent(block);
      if (rv == CYM_ERROR_PARTIAL_DATA) break;
      if (rv != CYM_OK) {
        if (!parser.GetRefusal()) abort();
        return 0;
      }
      if (parser.GetBody().size() > static_cast<size_t>(limits.m_maxBodyBytes)) abort();
      HttpHeaders all;
      head.GetAllHeader(all);
      if (all.GetSize() > limits.m_maxHeaderCount) abort();
      CYMString flat = head.Flatten();
      if (head.GetMethod().IsEmpty() || head.GetPath().empty()) abort();
      CYMMessageBlock* body = nullptr;
      if (parser.GetContent(body) != CYM_OK) abort();
      if (body) body->DestroyChained();
      parser.Reset();
    }
  }
  return 0;
}
