// The definitions of CZOLMMemStreamBaseT, included by the one source file
// of each carrier that instantiates it.
#pragma once

#include "ZOLMMemStreamBaseT.h"
#include "ZOLMStreamCore.h"

namespace zolm {
namespace utils {

template <class Traits>
CZOLMMemStreamBaseT<Traits>::CZOLMMemStreamBaseT() = default;

template <class Traits>
CZOLMMemStreamBaseT<Traits>::~CZOLMMemStreamBaseT() {
  detail::SessionOps::Destroy(*this);
}

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::ReleaseTransport(TransportRelease how, long reason) {
  detail::SessionOps::ReleaseTransport(*this, how, reason);
}

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::ReleaseConnector(ConnectorRelease how) {
  detail::SessionOps::ReleaseConnector(*this, how);
}

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::ClosePath() {
  detail::SessionOps::ClosePath(*this, detail::ConnectorOnClose::kKeep, [this] { OnClose(); });
}

// ------------------------------------------------------------ receive

// The caller's block is advanced past all its bytes; an over-count stops
// the loop and keeps the bytes.
template <class Traits>
void CZOLMMemStreamBaseT<Traits>::OnReceive(CYMMessageBlock& data, Transport*, Parameter*) {
  detail::SessionOps::Receive(*this, data, Traits::kName, detail::CallerBlock::kAdvance,
                              detail::OverCount::kKeepBytes);
}

// ------------------------------------------------------------ send

template <class Traits>
long CZOLMMemStreamBaseT<Traits>::SendMsg(CYMMessageBlock& block) {
  if (!this->m_pTransport) return CYM_ERROR_FAILURE;
  return detail::SendCopied(this->m_pTransport.Get(), this->m_pSendChain, block);
}

template <class Traits>
long CZOLMMemStreamBaseT<Traits>::SendMsg(const char* data, unsigned long length) {
  return detail::SessionOps::SendBytes(*this, data, length);
}

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::OnSend(Transport*, Parameter*) {
  detail::SessionOps::OnSend(*this);
}

// ------------------------------------------------------------ link

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::OnDisconnect(long reason, Transport*) {
  detail::SessionOps::Disconnected(*this, reason);
}

// Starts from a cleared closed flag and empty chains; any failure to make a
// connector is CYM_ERROR_FAILURE.
template <class Traits>
long CZOLMMemStreamBaseT<Traits>::Connect(const Addr& peer, Addr* local) {
  this->m_eLink = ZOLMSessionLink::kIdle;
  detail::SessionOps::FreeChains(*this);
  return detail::SessionOps::Connect(*this, &Traits::CreateConnector, peer, nullptr, local,
                                     detail::ResetLink::kDoneByCaller);
}

template <class Traits>
void CZOLMMemStreamBaseT<Traits>::ConnectIndication(long result, Transport* transport) {
  detail::SessionOps::ConnectIndication(*this, result, transport, [this](long rv) { OnConnectFailure(rv); });
}

template <class Traits>
long CZOLMMemStreamBaseT<Traits>::SetTransportHandle(const CYMAutoPtr<Transport>& transport) {
  return detail::SessionOps::Adopt(*this, transport,
                                   [this](Transport& t) { Traits::ReadAddresses(t, this->m_PeerAddr, this->m_LocalAddr); });
}

// The chains go before the connector.
template <class Traits>
long CZOLMMemStreamBaseT<Traits>::Close(long reason) {
  return detail::SessionOps::Close(*this, reason, detail::ConnectorOrder::kLast);
}

}  // namespace utils
}  // namespace zolm
