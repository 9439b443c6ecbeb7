// The parts every framed session adapter shares: the receive loop over the
// pending-receive chain and the pending-send queue. Templates, so that each
// adapter calls its own HandleMessage and its own transport without an
// indirection per message.
#pragma once

#include <cstring>
#include <memory>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {
namespace detail {

enum { kFlattenBufferSize = 4096 };

// An owned single block holding `length` bytes from `data`.
inline CYMMessageBlock* CopyBytes(const char* data, size_t length) {
  auto* block = new CYMMessageBlock(length);
  memcpy(block->GetTopLevelWritePtr(), data, length);
  block->AdvanceTopLevelWritePtr(length);
  return block;
}

// An owned single block holding the readable bytes of `data`, which is not
// advanced.
inline CYMMessageBlock* CopyReadable(CYMMessageBlock& data) {
  const size_t length = data.GetChainedLength();
  auto* block = new CYMMessageBlock(length);
  data.Read(block->GetTopLevelWritePtr(), length, nullptr, false);
  block->AdvanceTopLevelWritePtr(length);
  return block;
}

inline void DestroyChain(CYMMessageBlock*& chain) {
  if (chain) chain->DestroyChained();
  chain = nullptr;
}

enum ReceiveOutcome {
  RECEIVE_KEPT = 0,     // the unconsumed rest waits in the pending chain
  RECEIVE_CLOSED,       // HandleMessage closed the session
  RECEIVE_OVERCOUNT,    // HandleMessage claimed more bytes than it was given
  RECEIVE_OVERLIMIT,    // the waiting bytes pass the receive limit
};

// Calls `handle(bytes, remaining)` while bytes remain; stops when `closed()`
// holds after a call, or the call consumed nothing or more than it had.
template <class Handle, class Closed>
size_t RunMessageLoop(const char* view, size_t length, Handle&& handle, Closed&& closed, bool& overCount) {
  size_t consumed = 0;
  overCount = false;
  while (consumed < length) {
    const size_t remaining = length - consumed;
    const unsigned long used = handle(view + consumed, static_cast<unsigned long>(remaining));
    if (closed() || used == 0) break;
    if (used > remaining) {
      overCount = true;
      break;
    }
    consumed += used;
  }
  return consumed;
}

// One receive: the bytes of `data` joined to the pending chain, cut into
// messages. A block that arrives while nothing is pending is parsed in place
// and only its unconsumed rest is copied; pending bytes spread over several
// blocks are flattened into a 4096-byte local buffer, or a heap buffer when
// there are more. `data` is not advanced.
template <class Handle, class Closed>
ReceiveOutcome ReceiveAndFrame(CYMMessageBlock*& chain, CYMMessageBlock& data, size_t limit, size_t& waiting,
                               Handle&& handle, Closed&& closed) {
  const size_t arrived = data.GetChainedLength();
  const char* view = nullptr;
  size_t length = 0;
  char local[kFlattenBufferSize];
  std::unique_ptr<char[]> heap;
  const bool inPlace = !chain && data.GetTopLevelLength() == arrived;
  if (inPlace) {
    view = data.GetTopLevelReadPtr();
    length = arrived;
  } else {
    CYMMessageBlock* copy = CopyReadable(data);
    if (chain) {
      chain->Append(copy);
    } else {
      chain = copy;
    }
    length = chain->GetChainedLength();
    if (chain->GetTopLevelLength() == length) {
      view = chain->GetTopLevelReadPtr();
    } else {
      char* flat = local;
      if (length >= sizeof(local)) {
        heap.reset(new char[length + 1]);
        flat = heap.get();
      }
      chain->Read(flat, length, nullptr, false);
      view = flat;
    }
  }

  CYMMessageBlock* const mine = chain;
  bool overCount = false;
  const size_t consumed = RunMessageLoop(view, length, handle, closed, overCount);
  if (closed()) return RECEIVE_CLOSED;
  // The session freed its chains during the loop and was opened again: the
  // bytes of this pass belong to the old link.
  if (chain != mine) return RECEIVE_KEPT;

  if (inPlace) {
    if (consumed < length) chain = CopyBytes(view + consumed, length - consumed);
  } else if (consumed > 0) {
    chain->AdvanceChainedReadPtr(consumed);
    chain = chain->ReclaimGarbage();
  }
  waiting = chain ? chain->GetChainedLength() : 0;
  if (overCount) return RECEIVE_OVERCOUNT;
  if (waiting > limit) return RECEIVE_OVERLIMIT;
  return RECEIVE_KEPT;
}

// Sends `block` behind the pending-send chain. A part the transport cannot
// take now (10013) is kept for OnSend and the call reports 0; the caller's
// block is then advanced past all its bytes. Other failures are returned,
// the caller's block untouched (a copy already queued stays queued).
template <class Transport>
int SendQueued(Transport* transport, CYMMessageBlock*& pending, CYMMessageBlock& block) {
  if (pending) {
    pending->Append(block.DuplicateChained());
    const int rv = transport->SendData(*pending);
    if (rv == CYM_OK) {
      DestroyChain(pending);
    } else if (rv == CYM_ERROR_PARTIAL_DATA) {
      pending = pending->ReclaimGarbage();
    } else {
      return rv;
    }
  } else {
    const int rv = transport->SendData(block);
    if (rv == CYM_ERROR_PARTIAL_DATA) {
      pending = block.DuplicateChained()->ReclaimGarbage();
    } else if (rv != CYM_OK) {
      return rv;
    }
  }
  block.AdvanceChainedReadPtr(block.GetChainedLength());
  return CYM_OK;
}

// Copies `block` onto the pending-send chain and sends the chain: 0 when the
// transport took all or part (the rest waits for OnSend), else 10001. The
// caller's block is not advanced.
template <class Transport>
int SendCopied(Transport* transport, CYMMessageBlock*& pending, CYMMessageBlock& block) {
  CYMMessageBlock* copy = block.DuplicateChained();
  if (pending) {
    pending->Append(copy);
  } else {
    pending = copy;
  }
  const int rv = transport->SendData(*pending);
  if (rv == CYM_OK || rv == CYM_ERROR_PARTIAL_DATA) {
    pending = pending->ReclaimGarbage();
    return CYM_OK;
  }
  return CYM_ERROR_FAILURE;
}

// The transport takes data again: sends the pending chain (its result is
// not needed: what stays waits for the next OnSend).
template <class Transport>
void FlushPending(Transport* transport, CYMMessageBlock*& pending) {
  if (!pending || !transport) return;
  transport->SendData(*pending);
  pending = pending->ReclaimGarbage();
}

}  // namespace detail
}  // namespace utils
}  // namespace zolm
