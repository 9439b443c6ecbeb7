#include "zolmservice/net/ZOLMSendBatch.h"

#include <vector>

namespace zolm {
namespace zolmservice {

namespace {

thread_local int t_depth = 0;
thread_local const IZOLMBatchSender* t_origin = nullptr;
// A scope the loop closes at its next pass is open (HoldUntilPassEnd).
thread_local bool t_passHold = false;
// The carriers holding bytes, in the order they first held some; a slot
// of one that was withdrawn or taken for its flush is null.
thread_local std::vector<IZOLMBatchSender*>* t_enlisted = nullptr;
// The next slot the closing scope flushes.
thread_local size_t t_flushAt = 0;

std::vector<IZOLMBatchSender*>& Enlisted() {
  if (!t_enlisted) t_enlisted = new std::vector<IZOLMBatchSender*>;
  return *t_enlisted;
}

}  // namespace

CZOLMSendBatch::CZOLMSendBatch(const IZOLMBatchSender* origin) : m_previousOrigin(t_origin) {
  ++t_depth;
  t_origin = origin;
}

CZOLMSendBatch::~CZOLMSendBatch() {
  t_origin = m_previousOrigin;
  Leave();
}

void CZOLMSendBatch::HoldUntilPassEnd() {
  if (t_passHold) return;
  if (!moxbase::CYMScheduleDeferredCall(&CZOLMSendBatch::ClosePassHold, nullptr)) return;
  t_passHold = true;
  ++t_depth;
}

void CZOLMSendBatch::ClosePassHold(void*) {
  if (!t_passHold) return;
  t_passHold = false;
  Leave();
}

void CZOLMSendBatch::Leave() {
  if (--t_depth > 0) return;
  // What a flush sends goes out at once (no scope is open), so nothing is
  // enlisted behind the carriers being flushed unless a flush opens a scope;
  // a scope closed inside a flush goes on from the same slot. Each carrier
  // costs the same however many are enlisted: a fan-out to every attached
  // process holds one send per process.
  std::vector<IZOLMBatchSender*>& enlisted = Enlisted();
  while (t_flushAt < enlisted.size()) {
    IZOLMBatchSender* sender = enlisted[t_flushAt];
    enlisted[t_flushAt++] = nullptr;
    if (sender) sender->FlushHeld();
  }
  enlisted.clear();
  t_flushAt = 0;
}

bool CZOLMSendBatch::Holds(const IZOLMBatchSender* sender) { return t_depth > 0 && sender != t_origin; }

size_t CZOLMSendBatch::Enlist(IZOLMBatchSender* sender) {
  std::vector<IZOLMBatchSender*>& enlisted = Enlisted();
  enlisted.push_back(sender);
  return enlisted.size() - 1;
}

void CZOLMSendBatch::Withdraw(const IZOLMBatchSender* sender, size_t slot) {
  if (t_enlisted && slot < t_enlisted->size() && (*t_enlisted)[slot] == sender) (*t_enlisted)[slot] = nullptr;
}

bool CZOLMHeldSends::Hold(CYMMessageBlock& block) {
  if (!CZOLMSendBatch::Holds(m_owner)) return false;
  const size_t length = block.GetChainedLength();
  const size_t at = m_bytes.size();
  m_bytes.resize(at + length);
  block.Read(&m_bytes[at], length, nullptr, true);
  if (!m_enlisted) {
    m_slot = CZOLMSendBatch::Enlist(m_owner);
    m_enlisted = true;
  }
  return true;
}

void CZOLMHeldSends::Drop() {
  m_bytes.clear();
  if (m_enlisted) CZOLMSendBatch::Withdraw(m_owner, m_slot);
  m_enlisted = false;
}

}  // namespace zolmservice
}  // namespace zolm
