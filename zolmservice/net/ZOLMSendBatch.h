// Sends made while one received burst is handled go out together.
//
// A framed carrier that reads several PDUs at once hands each on in turn
// (a relay forwards each to its next channel, a node delivers each to its
// process); sent one by one, every PDU costs a system call on the way out
// and a segment, a wake-up and a read on the far side. While a
// CZOLMSendBatch scope is open on a thread, a stream carrier that takes
// part keeps a copy of what it is asked to send; when the outermost scope
// closes, each such carrier writes what it kept in one send, in the order
// the carriers were first asked. Nothing else changes: the bytes and their
// order on every link are the same, a send to a closed carrier still fails
// at once, and a carrier sends what it holds before any other send, a close
// or a change of link.
//
// The carrier that opened the scope (the one whose bytes are being read)
// keeps nothing back: its answers go out as before. Scopes and holders
// belong to the thread they run on.
#pragma once

#include <cstddef>
#include <string>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class IZOLMBatchSender {
 public:
  // Sends what the carrier holds now (one send), if anything.
  virtual void FlushHeld() = 0;

 protected:
  ~IZOLMBatchSender() = default;
};

class CZOLMSendBatch {
 public:
  // `origin`: the carrier whose received bytes are handled in the scope.
  explicit CZOLMSendBatch(const IZOLMBatchSender* origin);
  ~CZOLMSendBatch();
  CZOLMSendBatch(const CZOLMSendBatch&) = delete;
  CZOLMSendBatch& operator=(const CZOLMSendBatch&) = delete;

  // Opens a scope that the thread's loop closes at the start of its next
  // pass (once per pass): a carrier read datagram by datagram (the data
  // port) makes what all the datagrams of one pass send leave together.
  // Nothing happens on a thread that runs no loop.
  static void HoldUntilPassEnd();

  // Whether `sender` keeps its sends back now: a scope is open on this
  // thread and `sender` did not open the innermost one.
  static bool Holds(const IZOLMBatchSender* sender);
  // `sender` holds bytes: it is flushed when the outermost scope closes.
  // Returns its slot, which Withdraw takes.
  static size_t Enlist(IZOLMBatchSender* sender);
  // `sender`, enlisted at `slot`, holds nothing any more or goes away.
  static void Withdraw(const IZOLMBatchSender* sender, size_t slot);

 private:
  // Leaves a scope; the outermost flushes every carrier that holds bytes.
  static void Leave();
  static void ClosePassHold(void*);

  const IZOLMBatchSender* m_previousOrigin;
};

// The bytes one carrier keeps back during a scope.
class CZOLMHeldSends {
 public:
  explicit CZOLMHeldSends(IZOLMBatchSender* owner) : m_owner(owner) {}
  ~CZOLMHeldSends() { Drop(); }
  CZOLMHeldSends(const CZOLMHeldSends&) = delete;
  CZOLMHeldSends& operator=(const CZOLMHeldSends&) = delete;

  // Keeps a copy of `block`'s bytes when the owner holds its sends now:
  // true, and `block` is advanced past them; false: send it now.
  bool Hold(CYMMessageBlock& block);
  bool Empty() const { return m_bytes.empty(); }
  size_t Size() const { return m_bytes.size(); }
  // Hands what is kept to `send` as one block and forgets it: `send`'s
  // result, CYM_OK when nothing was kept.
  template <class Send>
  long Flush(Send&& send) {
    std::string bytes;
    bytes.swap(m_bytes);
    Drop();
    if (bytes.empty()) return CYM_OK;
    CYMMessageBlock block(bytes.size(), bytes.data(), CYMMessageBlock::DONT_DELETE, bytes.size());
    return send(block);
  }
  // Forgets what is kept.
  void Drop();

 private:
  IZOLMBatchSender* m_owner;
  std::string m_bytes;
  bool m_enlisted = false;
  size_t m_slot = 0;
};

}  // namespace zolmservice
}  // namespace zolm
