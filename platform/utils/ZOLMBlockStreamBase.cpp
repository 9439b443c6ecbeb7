#include "ZOLMBlockStreamBase.h"

#include <utility>

namespace zolm {
namespace utils {

namespace detail {

// What the three adapters share, written once over the adapter type S.
struct BlockStreamOps {
  // A handler that claims more than the pending chain holds: the session
  // closes, or the loop stops and the bytes wait.
  enum class PendingOverCount { kClose, kKeep };

  static void FreeChain(CYMMessageBlock*& chain) {
    if (chain) chain->DestroyChained();
    chain = nullptr;
  }

  template <class S>
  static void FreeChains(S& s) {
    FreeChain(s.m_pRecvChain);
    FreeChain(s.m_pSendChain);
  }

  // Lets the transport go, disconnected with `reason` first.
  template <class S>
  static void ReleaseTransport(S& s, long reason) {
    if (!s.m_pTransport) return;
    ++s.m_dwLinkSerial;
    auto transport(std::move(s.m_pTransport));
    transport->Disconnect(reason);
  }

  // The handler over a copy of `bytes`; the copy goes afterwards.
  template <class S>
  static size_t Hand(S& s, const CYMMessageBlock& bytes) {
    CYMMessageBlock* copy = bytes.DuplicateChained();
    const size_t used = s.HandleMessageBlock(*copy);
    copy->DestroyChained();
    return used;
  }

  // One receive. With bytes pending, the new ones join them and the chain
  // is handed over until the handler takes nothing more; without, the
  // block itself is handed over and advanced past what the handler took,
  // and its rest becomes the chain.
  template <class S>
  static void Receive(S& s, CYMMessageBlock& data, const char* name, bool advanceOnPending,
                      PendingOverCount overCount) {
    const DWORD serial = s.m_dwLinkSerial;
    auto ended = [&s, serial] { return s.m_bClosed || s.m_dwLinkSerial != serial; };
    bool waiting = false;  // the handler took nothing and bytes wait
    if (s.m_pRecvChain) {
      s.m_pRecvChain->Append(data.DuplicateChained());
      if (advanceOnPending) data.AdvanceChainedReadPtr(data.GetChainedLength());
      while (s.m_pRecvChain) {
        const size_t have = s.m_pRecvChain->GetChainedLength();
        const size_t used = Hand(s, *s.m_pRecvChain);
        if (ended()) break;
        if (used == 0) {
          waiting = true;
          break;
        }
        if (used < have) {
          CYMMessageBlock* rest = s.m_pRecvChain->Disjoint(used);
          s.m_pRecvChain->DestroyChained();
          s.m_pRecvChain = rest;
          continue;
        }
        if (used == have) {
          FreeChain(s.m_pRecvChain);
          break;
        }
        if (overCount == PendingOverCount::kClose) s.m_bClosed = true;
        break;
      }
    } else {
      if (data.GetChainedLength() == 0) return;
      for (;;) {
        const size_t have = data.GetChainedLength();
        const size_t used = Hand(s, data);
        if (ended()) break;
        if (used == 0) {
          s.m_pRecvChain = data.DuplicateChained()->ReclaimGarbage();
          waiting = true;
          break;
        }
        if (used > have) {
          s.m_bClosed = true;
          break;
        }
        data.AdvanceChainedReadPtr(used);
        if (used == have) break;
      }
    }
    // Closed and opened again inside the handler: the new link is left
    // alone.
    if (!s.m_bClosed && s.m_dwLinkSerial != serial) return;
    // A handler that never takes anything would make the chain grow
    // without end.
    const size_t pending = s.GetPendingReceive();
    if (!s.m_bClosed && waiting && s.m_dwRcvBufferSize && pending > s.m_dwRcvBufferSize) {
      CYM_TRACE(0, name << "::OnReceive, " << static_cast<unsigned long>(pending)
                        << " bytes wait and the handler consumes nothing, receive buffer size "
                        << s.m_dwRcvBufferSize << ", closing this=" << static_cast<void*>(&s));
      s.m_bClosed = true;
    }
    if (s.m_bClosed) s.ClosePath();
  }

  // The transport takes data again: the pending chain once.
  template <class S, class SendChain>
  static void Flush(S& s, SendChain&& send) {
    if (!s.m_pSendChain || !s.m_pTransport) return;
    send(*s.m_pSendChain);
    s.m_pSendChain = s.m_pSendChain->ReclaimGarbage();
  }

  // Adopts `transport`: the old one disconnected and let go, the new one
  // opened with the adapter as sink and its addresses read. `clearFirst`:
  // the closed flag clears before opening, else only once it is open.
  template <class S, class T, class Open>
  static long Adopt(S& s, CYMAutoPtr<T>& transport, bool clearFirst, Open&& open) {
    if (!transport) return CYM_ERROR_FAILURE;
    if (transport.Get() != s.m_pTransport.Get()) {
      ReleaseTransport(s, 0);
      ++s.m_dwLinkSerial;
      s.m_pTransport = transport;
    }
    if (clearFirst) s.m_bClosed = false;
    if (open(*s.m_pTransport) != CYM_OK) return CYM_ERROR_FAILURE;
    s.m_bClosed = false;
    s.m_pTransport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &s.m_PeerAddr);
    s.m_pTransport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &s.m_LocalAddr);
    return CYM_OK;
  }
};

}  // namespace detail

using detail::BlockStreamOps;
using PendingOverCount = BlockStreamOps::PendingOverCount;

// ------------------------------------------------------------ virtual TCP

CVTCPStreamBase::CVTCPStreamBase() = default;

CVTCPStreamBase::~CVTCPStreamBase() {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
}

void CVTCPStreamBase::ClosePath() {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
  OnPeerDisconnect(0);
}

void CVTCPStreamBase::OnReceive(CYMMessageBlock& data, vtcp::IYMVirtualTCPTransport*,
                                vtcp::CYMVirtualTCPTransportParameter*) {
  BlockStreamOps::Receive(*this, data, "CVTCPStreamBase", false, PendingOverCount::kClose);
}

long CVTCPStreamBase::SendMessage(CYMMessageBlock& block, vtcp::CYMVirtualTCPTransportParameter* parameter) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  if (m_pSendChain) {
    m_pSendChain->Append(block.DuplicateChained());
    const int rv = m_pTransport->SendData(*m_pSendChain, parameter);
    if (rv != CYM_OK && rv != CYM_ERROR_PARTIAL_DATA) return rv;
    block.AdvanceChainedReadPtr(block.GetChainedLength());
    m_pSendChain = m_pSendChain->ReclaimGarbage();
    return CYM_OK;
  }
  const int rv = m_pTransport->SendData(block, parameter);
  if (rv != CYM_ERROR_PARTIAL_DATA) return rv;
  m_pSendChain = block.DuplicateChained()->ReclaimGarbage();
  block.AdvanceChainedReadPtr(block.GetChainedLength());
  return CYM_OK;
}

void CVTCPStreamBase::OnSend(vtcp::IYMVirtualTCPTransport*, vtcp::CYMVirtualTCPTransportParameter* parameter) {
  BlockStreamOps::Flush(*this, [&](CYMMessageBlock& chain) { m_pTransport->SendData(chain, parameter); });
}

void CVTCPStreamBase::OnDisconnect(long reason, vtcp::IYMVirtualTCPTransport*) { OnPeerDisconnect(reason); }

long CVTCPStreamBase::SetTransportHandle(CYMAutoPtr<vtcp::IYMVirtualTCPTransport>& transport) {
  return BlockStreamOps::Adopt(*this, transport, false,
                               [this](vtcp::IYMVirtualTCPTransport& t) { return t.OpenWithSink(this); });
}

long CVTCPStreamBase::Disconnect(long reason) {
  BlockStreamOps::ReleaseTransport(*this, reason);
  m_bClosed = true;
  return CYM_OK;
}

// ------------------------------------------------------------ framework TCP

CZOLMTCPTransport::CZOLMTCPTransport() = default;

CZOLMTCPTransport::~CZOLMTCPTransport() {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
}

void CZOLMTCPTransport::ClosePath() {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
  OnPeerDisconnect(0);
}

void CZOLMTCPTransport::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  BlockStreamOps::Receive(*this, data, "CZOLMTCPTransport", false, PendingOverCount::kClose);
}

long CZOLMTCPTransport::OnReceiveDirect(CYMMessageBlock& block) {
  const char* view = block.GetTopLevelReadPtr();
  const size_t length = block.GetTopLevelLength();
  const DWORD serial = m_dwLinkSerial;
  size_t consumed = 0;
  while (consumed < length) {
    const size_t remaining = length - consumed;
    CYMMessageBlock rest(remaining, view + consumed, CYMMessageBlock::DONT_DELETE, remaining);
    const size_t used = HandleMessageBlock(rest);
    if (m_bClosed) {
      ClosePath();
      return CYM_ERROR_FAILURE;
    }
    // Closed and opened again inside the handler: the rest of the block
    // belongs to the old link.
    if (m_dwLinkSerial != serial) return CYM_ERROR_FAILURE;
    if (used == 0) break;
    if (used > remaining) {
      CYM_TRACE(0, "CYMTCPSessionBase::OnReceiveDirect handlemessage return size="
                       << static_cast<unsigned long>(used) << ">remainsize=" << static_cast<unsigned long>(remaining)
                       << " this=" << static_cast<void*>(this));
      m_bClosed = true;
      ClosePath();
      return CYM_ERROR_FAILURE;
    }
    consumed += used;
  }
  block.AdvanceTopLevelReadPtr(consumed);
  return CYM_OK;
}

long CZOLMTCPTransport::SendMsg(CYMMessageBlock& block, tlayer::CYMTransportParameter* parameter) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  if (m_pSendChain) {
    m_pSendChain->Append(block.DuplicateChained());
    const int rv = m_pTransport->SendData(*m_pSendChain, parameter);
    if (rv == CYM_OK) {
      BlockStreamOps::FreeChain(m_pSendChain);
    } else if (rv == CYM_ERROR_PARTIAL_DATA) {
      m_pSendChain = m_pSendChain->ReclaimGarbage();
    } else {
      return rv;
    }
  } else {
    const int rv = m_pTransport->SendData(block, parameter);
    if (rv == CYM_ERROR_PARTIAL_DATA) {
      m_pSendChain = block.DuplicateChained()->ReclaimGarbage();
    } else if (rv != CYM_OK) {
      return rv;
    }
  }
  block.AdvanceChainedReadPtr(block.GetChainedLength());
  return CYM_OK;
}

void CZOLMTCPTransport::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter* parameter) {
  BlockStreamOps::Flush(*this, [&](CYMMessageBlock& chain) { m_pTransport->SendData(chain, parameter); });
}

void CZOLMTCPTransport::OnDisconnect(long reason, tlayer::IYMTransport*) {
  m_bClosed = true;
  OnPeerDisconnect(reason);
}

long CZOLMTCPTransport::SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport) {
  return BlockStreamOps::Adopt(*this, transport, true,
                               [this](tlayer::IYMTransport& t) { return t.OpenWithSink(this); });
}

long CZOLMTCPTransport::Disconnect(long reason) {
  BlockStreamOps::ReleaseTransport(*this, reason);
  BlockStreamOps::FreeChains(*this);
  m_bClosed = true;
  return CYM_OK;
}

// ------------------------------------------------------------ TLS

CZOLMTCPSSLTransport::CZOLMTCPSSLTransport() = default;

CZOLMTCPSSLTransport::~CZOLMTCPSSLTransport() {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
}

void CZOLMTCPSSLTransport::ClosePath() {
  BlockStreamOps::FreeChains(*this);
  OnSSLDisconnect(CYM_ERROR_FAILURE, m_pTransport.Get());
}

// The caller's block is advanced past all its bytes when bytes were
// pending; a handler that claims more than the pending chain holds leaves
// the bytes waiting.
void CZOLMTCPSSLTransport::OnSSLDataReceive(CYMMessageBlock& data, sslkit::IYMSSLTransport*) {
  BlockStreamOps::Receive(*this, data, "CZOLMTCPSSLTransport", true, PendingOverCount::kKeep);
}

long CZOLMTCPSSLTransport::SendSSLMessage(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  if (m_pSendChain) {
    m_pSendChain->Append(block.DuplicateChained());
    const int rv = m_pTransport->SendSSLData(*m_pSendChain);
    if (rv != CYM_OK && rv != CYM_ERROR_PARTIAL_DATA) return CYM_ERROR_FAILURE;
    m_pSendChain = m_pSendChain->ReclaimGarbage();
    return CYM_OK;
  }
  const int rv = m_pTransport->SendSSLData(block, nullptr);
  if (rv == CYM_OK) return CYM_OK;
  if (rv != CYM_ERROR_PARTIAL_DATA) return CYM_ERROR_FAILURE;
  m_pSendChain = block.DuplicateChained()->ReclaimGarbage();
  return CYM_OK;
}

void CZOLMTCPSSLTransport::OnSSLDataSend(sslkit::IYMSSLTransport*) {
  BlockStreamOps::Flush(*this, [&](CYMMessageBlock& chain) { m_pTransport->SendSSLData(chain); });
}

void CZOLMTCPSSLTransport::OnSSLDisconnect(long reason, sslkit::IYMSSLTransport*) {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
  OnPeerDisconnect(reason);
}

long CZOLMTCPSSLTransport::SetSSLTransportHandle(CYMAutoPtr<sslkit::IYMSSLTransport>& transport) {
  return BlockStreamOps::Adopt(*this, transport, true,
                               [this](sslkit::IYMSSLTransport& t) { return t.OpenWithSink(this); });
}

long CZOLMTCPSSLTransport::Disconnect(long) {
  BlockStreamOps::ReleaseTransport(*this, 0);
  BlockStreamOps::FreeChains(*this);
  m_bClosed = true;
  return CYM_OK;
}

}  // namespace utils
}  // namespace zolm
