#include "ZOLMIPCStreamBase.h"

#include <algorithm>
#include <vector>

#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

using detail::CallerBlock;
using detail::DestroyChain;
using detail::ConnectorOnClose;
using detail::ConnectorOrder;
using detail::OverCount;
using detail::ResetLink;
using detail::SessionOps;

CZOLMIPCStreamBase::CZOLMIPCStreamBase() = default;

namespace {
// Gathered bytes past this leave at once.
constexpr size_t kGatherLimit = 256 * 1024;
// The thread's sessions holding gathered bytes, and whether its loop's next
// pass sends them.
thread_local std::vector<CZOLMIPCStreamBase*> t_gathering;
thread_local bool t_passArmed = false;

void Forget(CZOLMIPCStreamBase* session) {
  t_gathering.erase(std::remove(t_gathering.begin(), t_gathering.end(), session), t_gathering.end());
}
}  // namespace

CZOLMIPCStreamBase::~CZOLMIPCStreamBase() {
  SessionOps::Destroy(*this);
  DestroyChain(m_pGathered);
  Forget(this);
}

void CZOLMIPCStreamBase::SendGatheredAtPass(void*) {
  t_passArmed = false;
  std::vector<CZOLMIPCStreamBase*> sessions;
  sessions.swap(t_gathering);
  for (CZOLMIPCStreamBase* session : sessions) session->SendGathered();
}

void CZOLMIPCStreamBase::ReleaseTransport(TransportRelease how, long reason) {
  // What was gathered for the link goes before it closes; a link the peer
  // ended takes nothing more.
  if (how == TransportRelease::kDisconnect) SendGathered();
  if (m_pGathered) Forget(this);
  DestroyChain(m_pGathered);
  m_pGatheredTail = nullptr;
  m_gatheredLength = 0;
  SessionOps::ReleaseTransport(*this, how, reason);
}

void CZOLMIPCStreamBase::SendGathered() {
  if (!m_pGathered) return;
  Forget(this);
  CYMMessageBlock* gathered = m_pGathered;
  m_pGathered = nullptr;
  m_pGatheredTail = nullptr;
  m_gatheredLength = 0;
  if (m_pTransport) detail::SendQueued(m_pTransport.Get(), m_pSendChain, *gathered);
  gathered->DestroyChained();
}

void CZOLMIPCStreamBase::ReleaseConnector(ConnectorRelease how) { SessionOps::ReleaseConnector(*this, how); }

// The connector goes too.
void CZOLMIPCStreamBase::ClosePath() {
  SessionOps::ClosePath(*this, ConnectorOnClose::kDrop, [this] { OnPeerDisconnect(0); });
}

// ------------------------------------------------------------ receive

// Only blocks from the adopted transport; the caller's block is advanced
// past all its bytes; an over-count closes the session.
void CZOLMIPCStreamBase::OnReceive(CYMMessageBlock& data, qpipe::IYMIPCTransport* transport,
                                   qpipe::CYMIPCTransportParameter*) {
  if (transport != m_pTransport.Get()) return;
  ++m_receiveDepth;
  SessionOps::Receive(*this, data, "CZOLMIPCStreamBase", CallerBlock::kAdvance, OverCount::kClose);
  if (--m_receiveDepth == 0) SendGathered();
}

long CZOLMIPCStreamBase::OnReceiveDirect(CYMMessageBlock& block) {
  return SessionOps::ReceiveDirect(*this, block, "CYMTCPSessionBase");
}

// ------------------------------------------------------------ send

long CZOLMIPCStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  if (m_receiveDepth > 0) {
    // Wrapped bytes are copied, owned areas shared.
    CYMMessageBlock* copy = block.DuplicateChained();
    if (!copy) return CYM_ERROR_OUT_OF_MEMORY;
    // The chain's end and length are kept: a pass that answers many
    // messages appends each in constant time.
    if (m_pGathered) {
      m_pGatheredTail->Append(copy);
    } else {
      m_pGathered = copy;
      t_gathering.push_back(this);
      if (!t_passArmed) t_passArmed = CYMScheduleDeferredCall(&CZOLMIPCStreamBase::SendGatheredAtPass, nullptr);
    }
    CYMMessageBlock* tail = copy;
    while (tail->GetNext()) tail = tail->GetNext();
    m_pGatheredTail = tail;
    const size_t length = block.GetChainedLength();
    m_gatheredLength += length;
    block.AdvanceChainedReadPtr(length);
    if (m_gatheredLength >= kGatherLimit) SendGathered();
    return CYM_OK;
  }
  SendGathered();
  return detail::SendQueued(m_pTransport.Get(), m_pSendChain, block);
}

long CZOLMIPCStreamBase::SendMsg(const char* data, unsigned long length) {
  return SessionOps::SendBytes(*this, data, length);
}

void CZOLMIPCStreamBase::OnSend(qpipe::IYMIPCTransport*, qpipe::CYMIPCTransportParameter*) {
  SessionOps::OnSend(*this);
}

// ------------------------------------------------------------ link

void CZOLMIPCStreamBase::OnDisconnect(long reason, qpipe::IYMIPCTransport*) {
  // The chains go at once; the subclass hears of it afterwards.
  Close(0);
  OnPeerDisconnect(reason);
}

long CZOLMIPCStreamBase::Connect(const CYMIPCAddr& peer, CYMIPCAddr* local) {
  return SessionOps::Connect(
      *this,
      [](CYMAutoPtr<qpipe::IYMIPCConnector>& connector) {
        return qpipe::CYMIPCManager::Instance()->CreateIPCClient(qpipe::CYM_IPC_TYPE_STREAM, connector.ParaOut());
      },
      peer, nullptr, local, ResetLink::kOnConnect);
}

void CZOLMIPCStreamBase::OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                                                qpipe::IYMIPCAcceptorConnectorId*) {
  SessionOps::ConnectIndication(*this, result, transport, [this](long rv) { OnPeerDisconnect(rv); });
}

long CZOLMIPCStreamBase::SetTransportHandle(const CYMAutoPtr<qpipe::IYMIPCTransport>& transport) {
  return SessionOps::Adopt(*this, transport, [this](qpipe::IYMIPCTransport& t) {
    t.GetOption(qpipe::CYM_IPC_OPT_PEER_ADDR, &m_PeerAddr);
    t.GetOption(qpipe::CYM_IPC_OPT_LOCAL_ADDR, &m_LocalAddr);
  });
}

long CZOLMIPCStreamBase::Close(long reason) { return SessionOps::Close(*this, reason, ConnectorOrder::kFirst); }

}  // namespace utils
}  // namespace zolm
