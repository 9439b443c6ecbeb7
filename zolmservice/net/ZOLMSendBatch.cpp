#include "zolmservice/net/ZOLMSendBatch.h"

#include <algorithm>
#include <vector>

namespace zolm {
namespace zolmservice {

namespace {

thread_local int t_depth = 0;
thread_local const IZOLMBatchSender* t_origin = nullptr;
// A scope the loop closes at its next pass is open (HoldUntilPassEnd).
thread_local bool t_passHold = false;
// The carriers holding bytes, in the order they first held some.
thread_local std::vector<IZOLMBatchSender*>* t_enlisted = nullptr;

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
  // enlisted behind the carriers being flushed unless a flush opens a scope.
  std::vector<IZOLMBatchSender*>& enlisted = Enlisted();
  while (!enlisted.empty()) {
    IZOLMBatchSender* sender = enlisted.front();
    enlisted.erase(enlisted.begin());
    sender->FlushHeld();
  }
}

bool CZOLMSendBatch::Holds(const IZOLMBatchSender* sender) { return t_depth > 0 && sender != t_origin; }

void CZOLMSendBatch::Enlist(IZOLMBatchSender* sender) { Enlisted().push_back(sender); }

void CZOLMSendBatch::Withdraw(const IZOLMBatchSender* sender) {
  if (!t_enlisted) return;
  t_enlisted->erase(std::remove(t_enlisted->begin(), t_enlisted->end(), sender), t_enlisted->end());
}

bool CZOLMHeldSends::Hold(CYMMessageBlock& block) {
  if (!CZOLMSendBatch::Holds(m_owner)) return false;
  const size_t length = block.GetChainedLength();
  const size_t at = m_bytes.size();
  m_bytes.resize(at + length);
  block.Read(&m_bytes[at], length, nullptr, true);
  if (!m_enlisted) {
    CZOLMSendBatch::Enlist(m_owner);
    m_enlisted = true;
  }
  return true;
}

void CZOLMHeldSends::Drop() {
  m_bytes.clear();
  if (m_enlisted) CZOLMSendBatch::Withdraw(m_owner);
  m_enlisted = false;
}

}  // namespace zolmservice
}  // namespace zolm
