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

#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "tlayer/YMTransportInterface.h"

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
  static void Enlist(IZOLMBatchSender* sender);
  // `sender` holds nothing any more or goes away.
  static void Withdraw(const IZOLMBatchSender* sender);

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
    if (m_bytes.empty()) return CYM_OK;
    std::string bytes;
    bytes.swap(m_bytes);
    Drop();
    CYMMessageBlock block(bytes.size(), bytes.data(), CYMMessageBlock::DONT_DELETE, bytes.size());
    return send(block);
  }
  // Forgets what is kept.
  void Drop();

 private:
  IZOLMBatchSender* m_owner;
  std::string m_bytes;
  bool m_enlisted = false;
};

// The datagrams one datagram carrier keeps back during a scope, each with
// its address; they leave in the order they were sent, in one send of
// several.
class CZOLMHeldDatagrams {
 public:
  explicit CZOLMHeldDatagrams(IZOLMBatchSender* owner) : m_owner(owner) {}
  ~CZOLMHeldDatagrams() { Drop(); }
  CZOLMHeldDatagrams(const CZOLMHeldDatagrams&) = delete;
  CZOLMHeldDatagrams& operator=(const CZOLMHeldDatagrams&) = delete;

  // Keeps a copy of the datagram when the owner holds its sends now: true;
  // false: send it now.
  bool Hold(const char* data, unsigned long length, const CYMInetAddr& to);
  bool Empty() const { return m_entries.empty(); }
  size_t Size() const { return m_entries.size(); }
  // Hands what is kept to `send(datagrams, count, results)`, which fills
  // results[i] for datagrams[i], then `failed(datagram, result)` for each
  // one whose result is not CYM_OK, and forgets it. What the calls send
  // meanwhile is not kept with it.
  template <class Send, class Failed>
  void Flush(Send&& send, Failed&& failed) {
    if (m_entries.empty()) return;
    std::string bytes;
    std::vector<Entry> entries;
    bytes.swap(m_bytes);
    entries.swap(m_entries);
    Drop();
    std::vector<tlayer::CYMOutgoingDatagram> datagrams(entries.size());
    std::vector<int> results(entries.size(), CYM_ERROR_FAILURE);
    for (size_t i = 0; i < entries.size(); ++i) {
      datagrams[i] = {bytes.data() + entries[i].offset, entries[i].length, &entries[i].to};
    }
    send(datagrams.data(), datagrams.size(), results.data());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (results[i] != CYM_OK) failed(datagrams[i], results[i]);
    }
    // The buffers are kept for the next scope unless it has begun.
    if (m_entries.empty()) {
      bytes.clear();
      entries.clear();
      m_bytes.swap(bytes);
      m_entries.swap(entries);
    }
  }
  // Forgets what is kept.
  void Drop();

 private:
  struct Entry {
    size_t offset;
    unsigned long length;
    CYMInetAddr to;
  };
  IZOLMBatchSender* m_owner;
  std::string m_bytes;
  std::vector<Entry> m_entries;
  bool m_enlisted = false;
};

}  // namespace zolmservice
}  // namespace zolm
