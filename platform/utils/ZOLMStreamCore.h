// The parts every framed session adapter shares: the receive loop over the
// pending-receive chain and the pending-send queue. Templates, so that each
// adapter calls its own HandleMessage and its own transport without an
// indirection per message.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {
namespace detail {

// A joining area larger than this is given back after the pass.
enum { kScratchKeepSize = 256 * 1024 };

// An owned single block holding `length` bytes from `data`.
inline CYMMessageBlock* CopyBytes(const char* data, size_t length) {
  auto* block = new CYMMessageBlock(length);
  memcpy(block->GetTopLevelWritePtr(), data, length);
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
  RECEIVE_RELINKED,     // HandleMessage ended the link and opened another
};

// Calls `handle(bytes, remaining)` while bytes remain; stops when `closed()`
// (the link ended, whatever followed) holds after a call, or the call
// consumed nothing or more than it had.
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
// and only its unconsumed rest is copied; otherwise the pending bytes and
// the new ones are joined in `scratch`, the session's joining area, kept
// from pass to pass so that a stream of messages cut across reads costs no
// allocation of the joined bytes (and the allocator nothing to hand back);
// the unconsumed rest is copied into the chain again. `data` is not
// advanced. `closed()` tells that the session is closed now, `relinked()`
// that its link ended during the pass (the chain may be gone); the loop
// stops at either.
template <class Handle, class Closed, class Relinked>
ReceiveOutcome ReceiveAndFrame(CYMMessageBlock*& chain, std::vector<char>& scratch, CYMMessageBlock& data,
                               size_t limit, size_t& waiting, Handle&& handle, Closed&& closed, Relinked&& relinked) {
  const size_t arrived = data.GetChainedLength();
  const char* view = nullptr;
  size_t length = 0;
  const bool inPlace = !chain && data.GetTopLevelLength() == arrived;
  if (inPlace) {
    view = data.GetTopLevelReadPtr();
    length = arrived;
  } else {
    const size_t pending = chain ? chain->GetChainedLength() : 0;
    length = pending + arrived;
    if (scratch.size() < length) scratch.resize(length);
    if (chain) chain->Read(scratch.data(), pending, nullptr, false);
    data.Read(scratch.data() + pending, arrived, nullptr, false);
    view = scratch.data();
  }

  bool overCount = false;
  const size_t consumed =
      RunMessageLoop(view, length, handle, [&] { return closed() || relinked(); }, overCount);
  if (closed()) return RECEIVE_CLOSED;
  // The link ended during the loop and a new one was opened: the bytes of
  // this pass belong to the old link, the chain (if any) to the new one.
  if (relinked()) return RECEIVE_RELINKED;

  if (inPlace) {
    if (consumed < length) chain = CopyBytes(view + consumed, length - consumed);
  } else {
    DestroyChain(chain);
    if (consumed < length) chain = CopyBytes(view + consumed, length - consumed);
    if (scratch.size() > kScratchKeepSize) std::vector<char>().swap(scratch);
  }
  waiting = chain ? chain->GetChainedLength() : 0;
  if (overCount) return RECEIVE_OVERCOUNT;
  if (waiting > limit) return RECEIVE_OVERLIMIT;
  return RECEIVE_KEPT;
}

// Sends `block` behind the pending-send chain. A part the transport cannot
// take now (CYM_ERROR_PARTIAL_DATA) is kept for OnSend and the call reports 0; the caller's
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

// Copies `block` onto the pending-send chain and sends the chain: CYM_OK when
// the transport took all or part (the rest waits for OnSend), else
// CYM_ERROR_FAILURE. The caller's block is not advanced.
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

// How OnReceive treats the caller's block: left as it came, or advanced
// past all its bytes.
enum class CallerBlock { kLeave, kAdvance };
// A parser that claims more bytes than it was given: the loop stops and
// the bytes are kept, or the session closes.
enum class OverCount { kKeepBytes, kClose };
// When Close cancels the connector: before the chains are freed, or after.
enum class ConnectorOrder { kFirst, kLast };
// Whether the session's own close drops its connector too.
enum class ConnectorOnClose { kKeep, kDrop };
// Who leaves the closed state when a connect starts: Connect itself, or the
// caller (which also emptied the chains) before it.
enum class ResetLink { kOnConnect, kDoneByCaller };

// The operations the three session adapters share, written once over the
// adapter type S. S names its transport and connector smart pointers, its
// two chains and its flags the same way in each adapter, and befriends this
// struct so these can reach its protected members; where the adapters
// differ the caller passes the difference in.
struct SessionOps {
  template <class S>
  static void ReleaseTransport(S& s, TransportRelease how, long reason) {
    if (s.m_pTransport) ++s.m_dwLinkSerial;
    decltype(S::m_pTransport) transport(std::move(s.m_pTransport));
    if (transport && how == TransportRelease::kDisconnect) transport->Disconnect(reason);
  }

  template <class S>
  static void ReleaseConnector(S& s, ConnectorRelease how) {
    decltype(S::m_pConnector) connector(std::move(s.m_pConnector));
    if (connector && how == ConnectorRelease::kCancel) connector->CancelConnect();
  }

  static bool IsClosed(ZOLMSessionLink link) { return link == ZOLMSessionLink::kClosed; }

  template <class S>
  static void FreeChains(S& s) {
    if (s.m_pSendChain || s.m_pRecvChain) ++s.m_dwLinkSerial;
    DestroyChain(s.m_pSendChain);
    DestroyChain(s.m_pRecvChain);
  }

  // The destructor's work. The connector is cancelled last but still
  // before the session goes: a pending connect must not call back into it.
  template <class S>
  static void Destroy(S& s) {
    s.ReleaseTransport(TransportRelease::kDisconnect, 0);
    FreeChains(s);
    s.ReleaseConnector(ConnectorRelease::kCancel);
  }

  // Close: transport disconnected with `reason`, chains freed, connector
  // cancelled (`order`: before or after the chains). No callback.
  template <class S>
  static long Close(S& s, long reason, ConnectorOrder order) {
    s.ReleaseTransport(TransportRelease::kDisconnect, reason);
    if (order == ConnectorOrder::kFirst) s.ReleaseConnector(ConnectorRelease::kCancel);
    FreeChains(s);
    if (order == ConnectorOrder::kLast) s.ReleaseConnector(ConnectorRelease::kCancel);
    s.m_eLink = ZOLMSessionLink::kClosed;
    return CYM_OK;
  }

  // The session closes itself: marked closed, the connector dropped too
  // when `connector` says so, transport and chains released, then `notify()`.
  template <class S, class Notify>
  static void ClosePath(S& s, ConnectorOnClose connector, Notify&& notify) {
    s.m_eLink = ZOLMSessionLink::kClosed;
    if (connector == ConnectorOnClose::kDrop) s.ReleaseConnector(ConnectorRelease::kCancel);
    s.ReleaseTransport(TransportRelease::kDisconnect, 0);
    FreeChains(s);
    notify();
  }

  // OnReceive over the pending chain; `block` and `overCount` say what
  // happens to the caller's block and to a parser that claims more than it
  // had.
  template <class S>
  static void Receive(S& s, CYMMessageBlock& data, const char* name, CallerBlock block, OverCount overCount) {
    const size_t length = data.GetChainedLength();
    if (length == 0) return;
    size_t waiting = 0;
    const DWORD serial = s.m_dwLinkSerial;
    const ReceiveOutcome outcome = ReceiveAndFrame(
        s.m_pRecvChain, s.m_RecvScratch, data, s.m_dwRcvLimit ? s.m_dwRcvLimit : SIZE_MAX, waiting,
        [&s](const char* p, unsigned long n) { return s.HandleMessage(p, n); }, [&s] { return IsClosed(s.m_eLink); },
        [&s, serial] { return s.m_dwLinkSerial != serial; });
    if (block == CallerBlock::kAdvance) data.AdvanceChainedReadPtr(length);
    switch (outcome) {
      case RECEIVE_KEPT:
      case RECEIVE_RELINKED:
        break;
      case RECEIVE_OVERLIMIT:
        CYM_TRACE(0, name << "::OnReceive, " << static_cast<unsigned long>(waiting)
                          << " bytes wait for a message, limit " << s.m_dwRcvLimit
                          << ", closing this=" << static_cast<void*>(&s));
        s.ClosePath();
        break;
      case RECEIVE_OVERCOUNT:
        if (overCount == OverCount::kClose) s.ClosePath();
        break;
      case RECEIVE_CLOSED:
        s.ClosePath();
        break;
    }
  }

  // OnReceiveDirect: the message loop over the block's first segment in
  // place; `name` prefixes the over-count trace.
  template <class S>
  static long ReceiveDirect(S& s, CYMMessageBlock& block, const char* name) {
    const size_t length = block.GetTopLevelLength();
    if (length == 0) {
      if (!IsClosed(s.m_eLink)) return CYM_OK;
      s.ClosePath();
      return CYM_ERROR_FAILURE;
    }
    const char* view = block.GetTopLevelReadPtr();
    const DWORD serial = s.m_dwLinkSerial;
    size_t consumed = 0;
    while (consumed < length) {
      const size_t remaining = length - consumed;
      const unsigned long used = s.HandleMessage(view + consumed, static_cast<unsigned long>(remaining));
      if (IsClosed(s.m_eLink)) {
        s.ClosePath();
        return CYM_ERROR_FAILURE;
      }
      // Closed and opened again inside the handler: the rest of the block
      // belongs to the old link and the new one is left alone.
      if (s.m_dwLinkSerial != serial) return CYM_ERROR_FAILURE;
      if (used == 0) break;
      if (used > remaining) {
        CYM_TRACE(0, name << "::OnReceiveDirect handlemessage return size="
                          << used << ">remainsize=" << static_cast<unsigned long>(remaining)
                          << " this=" << static_cast<void*>(&s));
        s.ClosePath();
        return CYM_ERROR_FAILURE;
      }
      consumed += used;
    }
    block.AdvanceTopLevelReadPtr(consumed);
    return CYM_OK;
  }

  // SendMsg(data, length): the bytes wrapped without a copy and passed to
  // the adapter's SendMsg(block).
  template <class S>
  static long SendBytes(S& s, const char* data, unsigned long length) {
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
    return s.SendMsg(block);
  }

  template <class S>
  static void OnSend(S& s) {
    FlushPending(s.m_pTransport.Get(), s.m_pSendChain);
  }

  // The peer left: the transport is let go without a disconnect.
  template <class S>
  static void Disconnected(S& s, long reason) {
    s.ReleaseTransport(TransportRelease::kLetGo, 0);
    s.m_eLink = ZOLMSessionLink::kClosed;
    s.OnPeerDisconnect(reason);
  }

  // Drops any connector and transport, makes a connector with
  // `create(connector)` (its nonzero result is returned) and starts the
  // connect. The session leaves the closed state once the connector exists,
  // unless the caller did so before (`reset`).
  template <class S, class Create, class Addr>
  static long Connect(S& s, Create&& create, const Addr& peer, CYMTimeValue* timeout, Addr* local, ResetLink reset) {
    s.ReleaseConnector(ConnectorRelease::kCancel);
    s.ReleaseTransport(TransportRelease::kDisconnect, 0);
    decltype(S::m_pConnector) connector;
    const int rv = create(connector);
    if (rv != CYM_OK) return rv;
    s.m_pConnector = connector;
    if (reset == ResetLink::kOnConnect) s.m_eLink = ZOLMSessionLink::kIdle;
    s.m_pConnector->AsycConnect(&s, peer, timeout, local);
    s.m_bConnector = true;
    return CYM_OK;
  }

  // The outcome of Connect: `failed(result)`, or the transport adopted and
  // OnConnected(0).
  template <class S, class Transport, class Failed>
  static void ConnectIndication(S& s, long result, Transport* transport, Failed&& failed) {
    if (result != CYM_OK) {
      s.m_eLink = ZOLMSessionLink::kClosed;
      failed(result);
      return;
    }
    s.SetTransportHandle(decltype(S::m_pTransport)(transport));
    if (s.m_eLink == ZOLMSessionLink::kClosed) s.m_eLink = ZOLMSessionLink::kIdle;
    s.OnConnected(CYM_OK);
  }

  // SetTransportHandle; `readAddrs(transport)` fills the two addresses.
  template <class S, class ReadAddrs>
  static long Adopt(S& s, const decltype(S::m_pTransport)& transport, ReadAddrs&& readAddrs) {
    if (!transport) return CYM_ERROR_FAILURE;
    if (transport.Get() != s.m_pTransport.Get()) {
      s.ReleaseTransport(TransportRelease::kDisconnect, 0);
      s.m_pTransport = transport;
    }
    s.m_eLink = ZOLMSessionLink::kIdle;
    if (s.m_pTransport->OpenWithSink(&s) != CYM_OK) return CYM_ERROR_FAILURE;
    readAddrs(*s.m_pTransport);
    s.m_eLink = ZOLMSessionLink::kOpen;
    return CYM_OK;
  }
};

}  // namespace detail
}  // namespace utils
}  // namespace zolm
