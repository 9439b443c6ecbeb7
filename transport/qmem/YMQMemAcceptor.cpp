#include "qmem/YMQMemAcceptor.h"

#include <cerrno>
#include <new>

#include "qmem/YMQMemTransport.h"

namespace qmem {

CYMQMemAcceptorBase::CYMQMemAcceptorBase(CYMThread* thread)
    : m_pThread(thread),
      m_pReactor(thread ? thread->GetReactor() : nullptr),
      m_lReactorType(m_pReactor ? m_pReactor->GetReactorType() : 0) {}

CYMQMemAcceptorStream::CYMQMemAcceptorStream(CYMThread* thread) : CYMQMemAcceptorBase(thread) {}

CYMQMemAcceptorStream::~CYMQMemAcceptorStream() { StopListen(0); }

int CYMQMemAcceptorStream::StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) {
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  UnlinkShmPath(local);
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  if (m_Socket.Open(local, false) != 0) {
    CYM_TRACE(0, "CYMQMemAcceptorStream::StartListen, Open() failed! addr=" << local.GetPath() << " err=" << errno
                                                                           << " this=" << static_cast<void*>(this));
    StopListen(0);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::ACCEPT_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    StopListen(0);
    return rv;
  }
  return CYM_OK;
}

int CYMQMemAcceptorStream::StopListen(long reason) {
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_Socket.Close(reason);
  }
  m_pSink = nullptr;
  return CYM_OK;
}

int CYMQMemAcceptorStream::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside an indication.
  AddReference();
  while (m_Socket.IsOpen()) {
    CYMShmAddr peer;
    CYMShmSocketStream accepted;
    if (m_Socket.Accept(peer, accepted) != 0 || !accepted.IsOpen()) break;  // would-block ends the loop
    auto* transport = new (std::nothrow) CYMQMemTransportStream(m_pReactor);
    if (!transport) break;
    // The transport owns the socket now; the temporary is left empty.
    transport->SetSocket(accepted);
    CYMAutoPtr<IYMQMemTransport> hold(transport);
    if (m_pSink) m_pSink->OnShmConnectIndication(CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

// -------------------------------------------------------- packet transports

CYMQMemUdpTransportHashMap* qmem_s_pshmpacketTransports = nullptr;

CYMQMemUdpTransportHashMap::CYMQMemUdpTransportHashMap() {
  qmem_s_pshmpacketTransports = this;
  m_Map.max_load_factor(1.0f);
  m_Map.rehash(kBuckets);
}

CYMQMemUdpTransportHashMap::~CYMQMemUdpTransportHashMap() {
  qmem_s_pshmpacketTransports = nullptr;
  Map entries;
  entries.swap(m_Map);
  for (auto& entry : entries) entry.second->DetachFromAcceptor();
}

CYMQMemUdpTransportHashMap* CYMQMemUdpTransportHashMap::Instance() {
  return CYMSingletonT<CYMQMemUdpTransportHashMap>::Instance();
}

CYMQMemTransportPacket* CYMQMemUdpTransportHashMap::Find(const CYMPairShmAddr& key) const {
  auto it = m_Map.find(key);
  return it == m_Map.end() ? nullptr : it->second.Get();
}

void CYMQMemUdpTransportHashMap::Insert(const CYMPairShmAddr& key, CYMQMemTransportPacket* transport) {
  m_Map[key] = transport;
}

void CYMQMemUdpTransportHashMap::Remove(const CYMPairShmAddr& key, CYMQMemTransportPacket* transport) {
  auto it = m_Map.find(key);
  if (it == m_Map.end() || it->second.Get() != transport) return;
  CYMAutoPtr<CYMQMemTransportPacket> drop(std::move(it->second));
  m_Map.erase(it);
}

std::vector<CYMAutoPtr<CYMQMemTransportPacket>> CYMQMemUdpTransportHashMap::TakeAll(const CYMQMemAcceptorPacket* acceptor) {
  std::vector<CYMAutoPtr<CYMQMemTransportPacket>> taken;
  for (auto it = m_Map.begin(); it != m_Map.end();) {
    if (it->second->GetAcceptor() == acceptor) {
      taken.push_back(std::move(it->second));
      it = m_Map.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// ---------------------------------------------------------- packet acceptor

CYMQMemAcceptorPacket::CYMQMemAcceptorPacket(CYMThread* thread)
    : CYMQMemAcceptorBase(thread), m_pTable(CYMQMemUdpTransportHashMap::Instance()) {}

CYMQMemAcceptorPacket::~CYMQMemAcceptorPacket() { StopListen(0); }

int CYMQMemAcceptorPacket::StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) {
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  UnlinkShmPath(local);
  if (local.GetPath().empty() || m_Socket.Open(local, false) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return rv;
  }
  m_LocalAddr = local;
  SetStartFlag();
  return CYM_OK;
}

int CYMQMemAcceptorPacket::StopListen(long reason) {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  // Every transport that shares the socket forgets its number before the
  // socket closes; the table's references go after that.
  std::vector<CYMAutoPtr<CYMQMemTransportPacket>> taken = m_pTable->TakeAll(this);
  for (auto& transport : taken) transport->DetachFromAcceptor();
  if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
  m_Socket.Close(reason);
  m_pSink = nullptr;
  taken.clear();
  return CYM_OK;
}

int CYMQMemAcceptorPacket::RemoveTransport(const CYMShmAddr& peer, CYMQMemTransportPacket* transport) {
  if (IsFlagStopped()) return CYM_OK;
  m_pTable->Remove(CYMPairShmAddr(peer, m_LocalAddr), transport);
  return CYM_OK;
}

int CYMQMemAcceptorPacket::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside its callbacks.
  CYMAutoPtr<CYMQMemAcceptorPacket> self(this);
  while (m_Socket.IsOpen()) {
    CYMMessageBlock block(kReadBlockSize);
    CYMShmAddr sender;
    ssize_t n = m_Socket.RecvFrom(block.GetTopLevelWritePtr(), kReadBlockSize, sender);
    if (n < 0) break;  // would-block ends the pass; errors never close
    block.AdvanceTopLevelWritePtr(static_cast<size_t>(n));
    CYMPairShmAddr key(sender, m_LocalAddr);
    CYMAutoPtr<CYMQMemTransportPacket> transport(m_pTable->Find(key));
    if (!transport) {
      auto* made = new (std::nothrow) CYMQMemTransportPacket(m_pReactor, sender, this);
      if (!made) break;
      made->AttachShared(m_Socket.GetHandle(), m_LocalAddr);
      transport = made;
      m_pTable->Insert(key, made);
      // Before the first datagram, so that a sink opening the transport
      // here receives it.
      if (m_pSink) m_pSink->OnShmConnectIndication(CYM_OK, made, this);
      if (!m_Socket.IsOpen()) break;
    }
    if (n > 0) transport->OnReceiveCallback(block);
  }
  return 0;
}

}  // namespace qmem
