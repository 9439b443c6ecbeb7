// A channel of messages over a stream transport, shared by the transport
// libraries whose interfaces have the same shape but their own names.
#pragma once

#include <cstring>
#include <memory>

#include "moxbase/moxbase.h"

// Sink of a stream transport and connect sink of its own connector. Received
// bytes gather until the derived class recognises whole messages
// (HandleMessage answers how many bytes at the front form complete
// messages); outgoing bytes the transport cannot take yet wait in a send
// chain for OnSend. Runs on the thread of its transport's callbacks; the
// count is locked and the delete deferred to the releasing thread's next
// loop pass.
//
// What the receive side holds for one unfinished message is bounded
// (SetRcvLimit, 65535 bytes by default: the largest message a 16-bit length
// describes); beyond it the channel closes with a trace line,
// OnRcvBufferOverFlow and OnPeerDisconnect(0). Sends are not bounded.
//
// Traits names the library's types and hooks:
//   Transport, TransportSink, Connector, ConnectorSink, ConnectorId,
//   Parameter, Addr;
//   static int CreateStreamConnector(Connector*& out);
//   static constexpr unsigned long kOptPeerAddr, kOptLocalAddr;
//   static constexpr const char* kName (the class named in trace lines).
// The connect sink's indication has a library-specific name, so the derived
// class overrides it and forwards to HandleConnectIndication.
template <class Traits>
class CYMMessageStreamBaseT : public Traits::TransportSink,
                              public Traits::ConnectorSink,
                              public CYMReferenceControlTimerDeleteT<CYMMutexThread> {
 public:
  using Transport = typename Traits::Transport;
  using Connector = typename Traits::Connector;
  using ConnectorId = typename Traits::ConnectorId;
  using Parameter = typename Traits::Parameter;
  using Addr = typename Traits::Addr;

  enum : DWORD { kDefaultBufferSize = 32768, kScratchSize = 4096, kDefaultRcvLimit = 65535 };

  CYMMessageStreamBaseT() = default;
  ~CYMMessageStreamBaseT() override {
    DropConnectorAndTransport();
    FreeChains();
  }

  // Transport sink.
  void OnReceive(CYMMessageBlock& data, Transport* transport, Parameter* parameter = nullptr) override;
  void OnSend(Transport* transport, Parameter* parameter = nullptr) override {
    (void)parameter;
    if (!m_pTransport || transport != m_pTransport.Get() || !m_pSendChain) return;
    m_pTransport->SendData(*m_pSendChain, nullptr);
    if (m_pSendChain) m_pSendChain = m_pSendChain->ReclaimGarbage();
  }
  void OnDisconnect(long reason, Transport* transport) override {
    if (transport != m_pTransport.Get()) return;
    m_pTransport.Reset();
    m_bConnected = 0;
    m_bClosed = 1;
    OnPeerDisconnect(reason);
  }

  // Drops any earlier connector and transport and starts a stream connect
  // (a thread proxy when called off the transport's thread): 0, or the
  // manager's failure code. The outcome arrives as OnConnected(0) or
  // OnPeerDisconnect(code).
  virtual int Connect(const Addr& peer, Addr* local = nullptr);
  // Copies the readable bytes into the send chain (the caller's block is
  // advanced over all of them) and sends what the transport takes: 0, or
  // CYM_ERROR_NOT_INITIALIZED without a transport.
  virtual int SendMsg(CYMMessageBlock& block);
  virtual int SendMsg(const char* bytes, unsigned long length) {
    if (!bytes) length = 0;
    CYMMessageBlock block(length, bytes, CYMMessageBlock::DONT_DELETE, length);
    return SendMsg(block);
  }
  // The number of bytes at the front of `bytes` that form complete
  // messages, 0 to wait for more. More than `length` is a framing error:
  // the channel closes and OnPeerDisconnect(0) follows.
  virtual unsigned long HandleMessage(const char* bytes, unsigned long length) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual void OnConnected(long result) = 0;
  virtual void OnRcvBufferOverFlow(unsigned int size) = 0;
  // Adopts a connected transport (an acceptor's user calls it with each
  // accepted one): opens it with this object as its sink and reads its
  // addresses. 0; CYM_ERROR_FAILURE for a null transport or when it cannot be opened.
  virtual int SetTransportHandle(CYMAutoPtr<Transport>& transport);
  // Disconnects and releases the transport, cancels and releases the
  // connector; the chains stay. 0.
  virtual int Close(long reason);

  // Frames the readable bytes of the first block of `block` in place,
  // without the receive chain; the block is advanced over what was consumed.
  // 0, or CYM_ERROR_FAILURE after a framing error (the channel is then closed).
  int OnReceiveDirect(CYMMessageBlock& block);

  bool IsClosed() const { return m_bClosed != 0; }
  bool IsConnected() const { return m_bConnected != 0; }
  const Addr& GetPeerAddr() const { return m_PeerAddr; }
  const Addr& GetLocalAddr() const { return m_LocalAddr; }
  bool IsSendOverBuffer() const { return m_bSendOverflow != 0; }
  bool IsRcvOverBuffer() const { return m_bRcvOverflow != 0; }
  void SetSendBufferSize(DWORD size) { m_dwSendBufferSize = size; }
  void SetRcvBufferSize(DWORD size) { m_dwRcvBufferSize = size; }
  // The most bytes kept waiting for a message to complete (0 lifts it).
  void SetRcvLimit(DWORD limit) { m_dwRcvLimit = limit; }
  DWORD GetRcvLimit() const { return m_dwRcvLimit; }
  Transport* GetTransport() const { return m_pTransport.Get(); }

 protected:
  // The outcome of Connect, forwarded from the library's connect indication.
  void HandleConnectIndication(long result, Transport* transport, ConnectorId* origin);
  // The framing loop over `view`: the bytes consumed, or -1 when the channel
  // is to be torn down.
  long FrameView(const char* view, size_t length);
  // Connector and transport dropped, chains freed, OnPeerDisconnect(0).
  void Teardown(bool cancelConnector);
  // Cancels and releases the connector, disconnects and releases the transport.
  void DropConnectorAndTransport() {
    if (m_pConnector) {
      m_pConnector->CancelConnect();
      m_pConnector.Reset();
    }
    if (m_pTransport) {
      m_pTransport->Disconnect(0);
      m_pTransport.Reset();
    }
  }
  void FreeChains() {
    if (m_pSendChain) m_pSendChain->DestroyChained();
    if (m_pRecvChain) m_pRecvChain->DestroyChained();
    m_pSendChain = nullptr;
    m_pRecvChain = nullptr;
  }
  static void AppendChain(CYMMessageBlock*& head, CYMMessageBlock* chain) {
    if (!head)
      head = chain;
    else
      head->Append(chain);
  }

  CYMAutoPtr<Transport> m_pTransport;
  CYMAutoPtr<Connector> m_pConnector;
  CYMMessageBlock* m_pSendChain = nullptr;
  CYMMessageBlock* m_pRecvChain = nullptr;
  BYTE m_bConnected = 0;
  BYTE m_bConnecting = 0;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  Addr m_PeerAddr;
  Addr m_LocalAddr;
  BYTE m_bRcvOverflow = 0;
  BYTE m_bSendOverflow = 0;
  BYTE m_bClosed = 0;
  DWORD m_dwRcvLimit = kDefaultRcvLimit;
};

template <class Traits>
int CYMMessageStreamBaseT<Traits>::Connect(const Addr& peer, Addr* local) {
  DropConnectorAndTransport();
  Connector* connector = nullptr;
  int rv = Traits::CreateStreamConnector(connector);
  if (rv != CYM_OK) return rv;
  m_pConnector.ParaOut() = connector;
  m_bClosed = 0;
  m_pConnector->AsycConnect(this, peer, nullptr, local);
  m_bConnecting = 1;
  return CYM_OK;
}

template <class Traits>
void CYMMessageStreamBaseT<Traits>::HandleConnectIndication(long result, Transport* transport,
                                                            ConnectorId* origin) {
  (void)origin;
  m_bConnecting = 0;
  if (result != CYM_OK || !transport) {
    m_bClosed = 1;
    OnPeerDisconnect(result != CYM_OK ? result : CYM_ERROR_FAILURE);
    return;
  }
  CYMAutoPtr<Transport> hold(transport);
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

template <class Traits>
int CYMMessageStreamBaseT<Traits>::SetTransportHandle(CYMAutoPtr<Transport>& transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (m_pTransport && m_pTransport.Get() != transport.Get()) m_pTransport->Disconnect(0);
  m_pTransport = transport;
  m_bClosed = 0;
  if (m_pTransport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  m_pTransport->GetOption(Traits::kOptPeerAddr, &m_PeerAddr);
  m_pTransport->GetOption(Traits::kOptLocalAddr, &m_LocalAddr);
  m_bConnected = 1;
  return CYM_OK;
}

template <class Traits>
int CYMMessageStreamBaseT<Traits>::SendMsg(CYMMessageBlock& block) {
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

template <class Traits>
int CYMMessageStreamBaseT<Traits>::Close(long reason) {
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

template <class Traits>
long CYMMessageStreamBaseT<Traits>::FrameView(const char* view, size_t length) {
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

template <class Traits>
void CYMMessageStreamBaseT<Traits>::Teardown(bool cancelConnector) {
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

template <class Traits>
void CYMMessageStreamBaseT<Traits>::OnReceive(CYMMessageBlock& data, Transport* transport,
                                              Parameter* parameter) {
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
  // A message that never ends must not grow the chain for ever.
  const size_t waiting = m_pRecvChain ? m_pRecvChain->GetChainedLength() : 0;
  if (m_dwRcvLimit && waiting > m_dwRcvLimit) {
    CYM_TRACE(0, Traits::kName << "::OnReceive, " << static_cast<unsigned long>(waiting)
                               << " bytes wait for a message, limit " << m_dwRcvLimit
                               << ", closing this=" << static_cast<void*>(this));
    m_bClosed = 1;
    OnRcvBufferOverFlow(static_cast<unsigned int>(waiting));
    Teardown(true);
  }
}

template <class Traits>
int CYMMessageStreamBaseT<Traits>::OnReceiveDirect(CYMMessageBlock& block) {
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
