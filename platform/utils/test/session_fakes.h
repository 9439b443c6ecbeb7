// Scripted transports for the framed session tests: each takes as many
// bytes per send as its budget allows and records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ZOLMMessage.h"
#include "moxbase/moxbase.h"

namespace session_test {

// What every fake records; Transport is the carrier's transport interface,
// Parameter its send parameter, Sink its transport sink.
template <class Transport, class Parameter, class Sink>
class CFakeTransportT : public Transport, public CYMReferenceControlT<CYMMutexThread> {
 public:
  int OpenWithSink(Sink* sink) {
    ++m_opens;
    if (m_openFails) return CYM_ERROR_FAILURE;
    m_sink = sink;
    return CYM_OK;
  }
  Sink* GetSink() { return m_sink; }
  int SendData(CYMMessageBlock& data, Parameter* = nullptr) {
    ++m_sendCalls;
    if (m_failWith) return m_failWith;
    const size_t length = data.GetChainedLength();
    const size_t take = length < m_budget ? length : m_budget;
    std::string bytes(take, '\0');
    data.Read(&bytes[0], take);
    m_sent += bytes;
    m_budget -= take;
    return take < length ? CYM_ERROR_PARTIAL_DATA : CYM_OK;
  }
  // Raw bytes take the block path, so the script sees one kind of send.
  int SendBytes(const char* data, size_t length, Parameter* p) {
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
    return SendData(block, p);
  }
  int Disconnect(long reason) {
    m_disconnects.push_back(reason);
    m_sink = nullptr;
    return CYM_OK;
  }
  int GetTransportHandle() const { return -1; }

  Sink* m_sink = nullptr;
  size_t m_budget = SIZE_MAX;
  int m_failWith = 0;
  bool m_openFails = false;
  int m_opens = 0;
  int m_sendCalls = 0;
  std::string m_sent;
  std::vector<long> m_disconnects;
};

// A fake of a carrier whose transport also sends raw bytes.
template <class Transport, class Parameter, class Sink>
class CFakeRawSendTransportT : public CFakeTransportT<Transport, Parameter, Sink> {
 public:
  using CFakeTransportT<Transport, Parameter, Sink>::SendData;
  int SendData(const char* data, unsigned long length, Parameter* p) override {
    return this->SendBytes(data, length, p);
  }
};

// A block of `text`, optionally cut into segments of `piece` bytes.
inline CYMMessageBlock* Chain(const std::string& text, size_t piece = 0) {
  if (piece == 0 || piece >= text.size()) return new CYMMessageBlock(text.size(), text.data(), 0, text.size());
  CYMMessageBlock* head = nullptr;
  for (size_t at = 0; at < text.size(); at += piece) {
    size_t n = std::min(piece, text.size() - at);
    auto* b = new CYMMessageBlock(n, text.data() + at, 0, n);
    if (head) {
      head->Append(b);
    } else {
      head = b;
    }
  }
  return head;
}

inline std::string Message(uint16_t type, const std::string& body, uint32_t argument = 0) {
  CYMMessageBlock* block = nullptr;
  EXPECT_EQ(0, zolm::utils::ZOLMBuildMessage(type, argument, body.data(), body.size(), block));
  std::string out = block->FlattenChained();
  block->DestroyChained();
  return out;
}

// The first 8 bytes of a message whose total length field says `total`.
inline std::string BadHeader(uint16_t total) {
  std::string h(12, '\0');
  CYMPutBE16(&h[0], 80);
  CYMPutBE16(&h[2], total);
  return h;
}

}  // namespace session_test
