#include "qpipe/YMIPCAcceptor.h"

#include <cerrno>
#include <new>

#include "qpipe/YMIPCTransport.h"

namespace qpipe {

CYMIPCAcceptorBase::CYMIPCAcceptorBase(CYMThread* thread)
    : m_pThread(thread),
      m_pReactor(thread ? thread->GetReactor() : nullptr),
      m_lReactorType(m_pReactor ? m_pReactor->GetReactorType() : 0) {}

CYMIPCAcceptorTcp::CYMIPCAcceptorTcp(CYMThread* thread) : CYMIPCAcceptorBase(thread) {}

CYMIPCAcceptorTcp::~CYMIPCAcceptorTcp() { StopListen(0); }

int CYMIPCAcceptorTcp::StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) {
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  CYMIPCAddr addr(local);
  addr.Unlink();
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  if (m_Socket.Open(false) != 0) {
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  if (m_Socket.SetNonBlocking(true) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  if (addr.IsEmpty() || m_Socket.Bind(addr) != 0) {
    CYM_TRACE(0, "CYMIPCAcceptorTcp::StartListen, bind() failed! addr=" << addr.GetPath() << " err=" << errno
                                                                        << " this=" << static_cast<void*>(this));
    StopListen(0);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (m_Socket.Listen(kBacklog) != 0) {
    CYM_TRACE(0, "CYMIPCAcceptorTcp::StartListen, listen() failed! err=" << errno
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

int CYMIPCAcceptorTcp::StopListen(long reason) {
  if (m_Socket.IsOpen()) {
    if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
    m_Socket.Close(reason);
  }
  m_pSink = nullptr;
  return CYM_OK;
}

int CYMIPCAcceptorTcp::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside an indication.
  AddReference();
  while (m_Socket.IsOpen()) {
    CYMIPCAddr peer;
    CYMIPCSocketTcp accepted;
    if (m_Socket.Accept(peer, accepted, true) != 0) break;  // would-block ends the loop
    auto* transport = new (std::nothrow) CYMIPCTransportTcp(m_pReactor);
    if (!transport) break;
    transport->GetSocket() = std::move(accepted);
    if (transport->GetSocket().SetNonBlocking(true) != 0) {
      delete transport;
      break;
    }
    CYMAutoPtr<IYMIPCTransport> hold(transport);
    if (m_pSink) m_pSink->OnIPCConnectIndication(CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

// ------------------------------------------------------ datagram transports

CYMIPCUdpTransportHashMap::CYMIPCUdpTransportHashMap() {
  m_Map.max_load_factor(1.0f);
  m_Map.rehash(kBuckets);
}

CYMIPCUdpTransportHashMap::~CYMIPCUdpTransportHashMap() {
  Map entries;
  entries.swap(m_Map);
  for (auto& entry : entries) entry.second->DetachFromAcceptor();
}

CYMIPCUdpTransportHashMap* CYMIPCUdpTransportHashMap::Instance() {
  return CYMSingletonT<CYMIPCUdpTransportHashMap>::Instance();
}

CYMIPCTransportUdp* CYMIPCUdpTransportHashMap::Find(const CYMPairIPCAddr& key) const {
  auto it = m_Map.find(key);
  return it == m_Map.end() ? nullptr : it->second.Get();
}

void CYMIPCUdpTransportHashMap::Insert(const CYMPairIPCAddr& key, CYMIPCTransportUdp* transport) {
  m_Map[key] = transport;
}

void CYMIPCUdpTransportHashMap::Remove(const CYMPairIPCAddr& key, CYMIPCTransportUdp* transport) {
  auto it = m_Map.find(key);
  if (it == m_Map.end() || it->second.Get() != transport) return;
  CYMAutoPtr<CYMIPCTransportUdp> drop(std::move(it->second));
  m_Map.erase(it);
}

std::vector<CYMAutoPtr<CYMIPCTransportUdp>> CYMIPCUdpTransportHashMap::TakeAll(const CYMIPCAcceptorUdp* acceptor) {
  std::vector<CYMAutoPtr<CYMIPCTransportUdp>> taken;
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

// -------------------------------------------------------- datagram acceptor

CYMIPCAcceptorUdp::CYMIPCAcceptorUdp(CYMThread* thread)
    : CYMIPCAcceptorBase(thread), m_pTable(CYMIPCUdpTransportHashMap::Instance()) {}

CYMIPCAcceptorUdp::~CYMIPCAcceptorUdp() { StopListen(0); }

int CYMIPCAcceptorUdp::StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) {
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  m_pSink = sink;
  CYMIPCAddr addr(local);
  addr.Unlink();
  if (addr.IsEmpty() || m_Socket.Open(false) != 0 || m_Socket.Bind(addr) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  m_Socket.SetSendBufferSize(kSocketBufferSize);
  m_Socket.SetRecvBufferSize(kSocketBufferSize);
  if (m_Socket.SetNonBlocking(true) != 0) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return CYM_ERROR_FAILURE;
  }
  int rv = m_pReactor->RegisterHandler(this, IYMEventHandler::READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    m_Socket.Close(0);
    m_pSink = nullptr;
    return rv;
  }
  m_LocalAddr = addr;
  SetStartFlag();
  return CYM_OK;
}

int CYMIPCAcceptorUdp::StopListen(long reason) {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  // Every transport that shares the socket forgets its number before the
  // socket closes; the table's references go after that.
  std::vector<CYMAutoPtr<CYMIPCTransportUdp>> taken = m_pTable->TakeAll(this);
  for (auto& transport : taken) transport->DetachFromAcceptor();
  if (m_pReactor) m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
  m_Socket.Close(reason);
  m_pSink = nullptr;
  taken.clear();
  return CYM_OK;
}

int CYMIPCAcceptorUdp::RemoveTransport(const CYMIPCAddr& peer, CYMIPCTransportUdp* transport) {
  if (IsFlagStopped()) return CYM_OK;
  m_pTable->Remove(CYMPairIPCAddr(peer, m_LocalAddr), transport);
  return CYM_OK;
}

int CYMIPCAcceptorUdp::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside its callbacks.
  CYMAutoPtr<CYMIPCAcceptorUdp> self(this);
  while (m_Socket.IsOpen()) {
    CYMMessageBlock block(kReadBlockSize);
    CYMIPCAddr sender;
    ssize_t n = m_Socket.RecvFrom(block.GetTopLevelWritePtr(), kReadBlockSize, sender);
    if (n < 0) break;  // would-block ends the pass; errors never close
    block.AdvanceTopLevelWritePtr(static_cast<size_t>(n));
    CYMPairIPCAddr key(sender, m_LocalAddr);
    CYMAutoPtr<CYMIPCTransportUdp> transport(m_pTable->Find(key));
    if (!transport) {
      auto* made = new (std::nothrow) CYMIPCTransportUdp(m_pReactor, sender, this);
      if (!made) break;
      made->AttachShared(m_Socket.GetHandle(), m_LocalAddr);
      transport = made;
      m_pTable->Insert(key, made);
      // Before the first datagram, so that a sink opening the transport
      // here receives it.
      if (m_pSink) m_pSink->OnIPCConnectIndication(CYM_OK, made, this);
      if (!m_Socket.IsOpen()) break;
    }
    if (n > 0) transport->OnReceiveCallback(block);
  }
  return 0;
}

}  // namespace qpipe
