#include "qmem/YMQMemStreamBase.h"

#include <cstring>
#include <memory>

namespace qmem {

namespace {
void AppendChain(CYMMessageBlock*& head, CYMMessageBlock* chain) {
  if (!head)
    head = chain;
  else
    head->Append(chain);
}
}  // namespace

CYMQMemStreamBase::CYMQMemStreamBase() = default;

CYMQMemStreamBase::~CYMQMemStreamBase() {
  if (m_pConnector) {
    m_pConnector->CancelConnect();
    m_pConnector.Reset();
  }
  if (m_pTransport) {
    m_pTransport->Disconnect(0);
    m_pTransport.Reset();
  }
  FreeChains();
}

void CYMQMemStreamBase::FreeChains() {
  if (m_pSendChain) m_pSendChain->DestroyChained();
  if (m_pRecvChain) m_pRecvChain->DestroyChained();
  m_pSendChain = nullptr;
  m_pRecvChain = nullptr;
}

int CYMQMemStreamBase::Connect(const CYMShmAddr& peer, CYMShmAddr* local) {
  if (m_pConnector) {
    m_pConnector->CancelConnect();
    m_pConnector.Reset();
  }
  if (m_pTransport) {
    m_pTransport->Disconnect(0);
    m_pTransport.Reset();
  }
  IYMQMemConnector* connector = nullptr;
  int rv = CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, connector);
  if (rv != CYM_OK) return rv;
  m_pConnector.ParaOut() = connector;
  m_bClosed = 0;
  m_pConnector->AsycConnect(this, peer, nullptr, local);
  m_bConnecting = 1;
  return CYM_OK;
}

void CYMQMemStreamBase::OnShmConnectIndication(long result, IYMQMemTransport* transport,
                                              IYMQMemAcceptorConnectorId* origin) {
  (void)origin;
  m_bConnecting = 0;
  if (result != CYM_OK || !transport) {
    m_bClosed = 1;
    OnPeerDisconnect(result != CYM_OK ? result : CYM_ERROR_FAILURE);
    return;
  }
  CYMAutoPtr<IYMQMemTransport> hold(transport);
  int rv = SetTransportHandle(hold);
  if (rv != CYM_OK) {
    // Connected but unusable: reported as a failed connect.
    if (m_pTransport) {
      m_pTransport->Disconnect(0);
      m_pTransport.Reset();
    }
    m_bClosed = 1;
    OnPeerDisconnect(rv);
    return;
  }
  m_bClosed = 0;
  OnConnected(CYM_OK);
}

int CYMQMemStreamBase::SetTransportHandle(CYMAutoPtr<IYMQMemTransport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (m_pTransport && m_pTransport.Get() != transport.Get()) m_pTransport->Disconnect(0);
  m_pTransport = transport;
  m_bClosed = 0;
  if (m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pTransport->GetOption(CYM_QMEM_OPT_PEER_ADDR, &m_PeerAddr);
  m_pTransport->GetOption(CYM_QMEM_OPT_LOCAL_ADDR, &m_LocalAddr);
  m_bConnected = 1;
  return CYM_OK;
}

int CYMQMemStreamBase::SendMsg(CYMMessageBlock& block) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  size_t len = block.GetChainedLength();
  if (len) {
    CYMMessageBlock* copy = block.DuplicateChained();
    block.AdvanceChainedReadPtr(len);
    AppendChain(m_pSendChain, copy);
  }
  if (m_pSendChain) {
    // Whatever the transport answers, the rest waits for OnSend.
    m_pTransport->SendData(*m_pSendChain, nullptr);
    if (m_pSendChain) m_pSendChain = m_pSendChain->ReclaimGarbage();
  }
  return CYM_OK;
}

int CYMQMemStreamBase::SendMsg(const char* bytes, unsigned long length) {
  if (!bytes) length = 0;
  CYMMessageBlock block(length, bytes, CYMMessageBlock::DONT_DELETE, length);
  return SendMsg(block);
}

void CYMQMemStreamBase::OnSend(IYMQMemTransport* transport, CYMQMemTransportParameter* parameter) {
  (void)parameter;
  if (!m_pTransport || transport != m_pTransport.Get() || !m_pSendChain) return;
  m_pTransport->SendData(*m_pSendChain, nullptr);
  if (m_pSendChain) m_pSendChain = m_pSendChain->ReclaimGarbage();
}

void CYMQMemStreamBase::OnDisconnect(long reason, IYMQMemTransport* transport) {
  if (transport != m_pTransport.Get()) return;
  m_pTransport.Reset();
  m_bConnected = 0;
  m_bClosed = 1;
  OnPeerDisconnect(reason);
}

int CYMQMemStreamBase::Close(long reason) {
  if (m_pTransport) {
    m_pTransport->Disconnect(reason);
    m_pTransport.Reset();
  }
  if (m_pConnector) {
    m_pConnector->CancelConnect();
    m_pConnector.Reset();
  }
  m_bConnected = 0;
  m_bConnecting = 0;
  m_bClosed = 1;
  return CYM_OK;
}

long CYMQMemStreamBase::FrameView(const char* view, size_t length) {
  const char* position = view;
  size_t remaining = length;
  size_t consumed = 0;
  if (remaining == 0) return m_bClosed ? -1 : 0;
  for (;;) {
    unsigned long n = HandleMessage(position, static_cast<unsigned long>(remaining));
    if (m_bClosed) return -1;  // the derived class closed the channel
    if (n > remaining) {
      m_bClosed = 1;
      return -1;
    }
    if (n == 0) break;
    consumed += n;
    if (n == remaining) break;
    position += n;
    remaining -= n;
  }
  return static_cast<long>(consumed);
}

void CYMQMemStreamBase::Teardown(bool cancelConnector) {
  if (cancelConnector && m_pConnector) {
    m_pConnector->CancelConnect();
    m_pConnector.Reset();
  }
  if (m_pTransport) {
    m_pTransport->Disconnect(0);
    m_pTransport.Reset();
  }
  FreeChains();
  m_bConnected = 0;
  OnPeerDisconnect(0);
}

void CYMQMemStreamBase::OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport,
                                 CYMQMemTransportParameter* parameter) {
  (void)parameter;
  size_t len = data.GetChainedLength();
  if (!m_pTransport || transport != m_pTransport.Get() || len == 0) return;
  CYMMessageBlock* copy = data.DuplicateChained();
  data.AdvanceChainedReadPtr(len);
  AppendChain(m_pRecvChain, copy);

  // A contiguous view: a single block in place, else a copy.
  size_t total = m_pRecvChain->GetChainedLength();
  const char* view = nullptr;
  char scratch[kScratchSize];
  std::unique_ptr<char[]> heap;
  if (!m_pRecvChain->GetNext()) {
    view = m_pRecvChain->GetTopLevelReadPtr();
  } else if (total < kScratchSize) {
    memset(scratch, 0, sizeof(scratch));
    m_pRecvChain->Read(scratch, total, nullptr, false);
    view = scratch;
  } else {
    heap.reset(new char[total + 1]);
    m_pRecvChain->Read(heap.get(), total, nullptr, false);
    heap[total] = 0;
    view = heap.get();
  }

  long consumed = FrameView(view, total);
  if (consumed < 0) {
    Teardown(true);
    return;
  }
  if (consumed > 0 && m_pRecvChain) {
    m_pRecvChain->AdvanceChainedReadPtr(static_cast<size_t>(consumed));
    m_pRecvChain = m_pRecvChain->ReclaimGarbage();
  }
}

int CYMQMemStreamBase::OnReceiveDirect(CYMMessageBlock& block) {
  const char* position = block.GetTopLevelReadPtr();
  size_t remaining = block.GetTopLevelLength();
  size_t consumed = 0;
  bool closed = m_bClosed != 0;
  while (!closed && remaining > 0) {
    unsigned long n = HandleMessage(position, static_cast<unsigned long>(remaining));
    if (m_bClosed) {
      closed = true;
      break;
    }
    if (n > remaining) {
      CYM_TRACE(0, "CYMTCPSessionBase::OnReceiveDirect handlemessage return size="
                       << n << ">remainsize=" << static_cast<unsigned long>(remaining)
                       << " this=" << static_cast<void*>(this));
      m_bClosed = 1;
      closed = true;
      break;
    }
    if (n == 0) break;
    consumed += n;
    if (n == remaining) break;
    position += n;
    remaining -= n;
  }
  if (closed) {
    Teardown(false);
    return CYM_ERROR_FAILURE;
  }
  block.AdvanceTopLevelReadPtr(consumed);
  return CYM_OK;
}

}  // namespace qmem
