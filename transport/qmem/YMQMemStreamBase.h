// A channel of messages over a shared-memory socket stream transport.
#pragma once

#include "qmem/YMQMemInterface.h"

namespace qmem {

// Sink of a stream transport and connect sink of its own connector. Received
// bytes gather until the derived class recognises whole messages
// (HandleMessage answers how many bytes at the front form complete
// messages); outgoing bytes the transport cannot take yet wait in a send
// chain for OnSend. Runs on the thread of its transport's callbacks; the
// count is locked and the delete deferred to the releasing thread's next
// loop pass.
class CYMQMemStreamBase : public IYMQMemTransportSink,
                         public IYMQMemAcceptorConnectorSink,
                         public CYMReferenceControlTimerDeleteT<CYMMutexThread> {
 public:
  enum { kDefaultBufferSize = 32768, kScratchSize = 4096 };

  CYMQMemStreamBase();
  ~CYMQMemStreamBase() override;

  // IYMQMemTransportSink
  void OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport,
                 CYMQMemTransportParameter* parameter = nullptr) override;
  void OnSend(IYMQMemTransport* transport, CYMQMemTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, IYMQMemTransport* transport) override;

  // IYMQMemAcceptorConnectorSink: the outcome of Connect.
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) override;

  // Drops any earlier connector and transport and starts a stream connect
  // (a thread proxy when called off the reactor thread): 0, or the
  // manager's failure code. The outcome arrives as OnConnected(0) or
  // OnPeerDisconnect(code).
  virtual int Connect(const CYMShmAddr& peer, CYMShmAddr* local = nullptr);
  // Copies the readable bytes into the send chain (the caller's block is
  // advanced over all of them) and sends what the transport takes: 0, or
  // 10002 without a transport.
  virtual int SendMsg(CYMMessageBlock& block);
  virtual int SendMsg(const char* bytes, unsigned long length);
  // The number of bytes at the front of `bytes` that form complete
  // messages, 0 to wait for more. More than `length` is a framing error:
  // the channel closes and OnPeerDisconnect(0) follows.
  virtual unsigned long HandleMessage(const char* bytes, unsigned long length) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual void OnConnected(long result) = 0;
  virtual void OnRcvBufferOverFlow(unsigned int size) = 0;
  // Adopts a connected transport (an acceptor's user calls it with each
  // accepted one): opens it with this object as its sink and reads its
  // addresses. 0; 10001 for a null transport or when it cannot be opened.
  virtual int SetTransportHandle(CYMAutoPtr<IYMQMemTransport>& transport);
  // Disconnects and releases the transport, cancels and releases the
  // connector; the chains stay. 0.
  virtual int Close(long reason);

  // Frames the readable bytes of the first block of `block` in place,
  // without the receive chain; the block is advanced over what was consumed.
  // 0, or 10001 after a framing error (the channel is then closed).
  int OnReceiveDirect(CYMMessageBlock& block);

  bool IsClosed() const { return m_bClosed != 0; }
  bool IsConnected() const { return m_bConnected != 0; }
  const CYMShmAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMShmAddr& GetLocalAddr() const { return m_LocalAddr; }
  bool IsSendOverBuffer() const { return m_bSendOverflow != 0; }
  bool IsRcvOverBuffer() const { return m_bRcvOverflow != 0; }
  void SetSendBufferSize(DWORD size) { m_dwSendBufferSize = size; }
  void SetRcvBufferSize(DWORD size) { m_dwRcvBufferSize = size; }
  IYMQMemTransport* GetTransport() const { return m_pTransport.Get(); }

 protected:
  // The framing loop over `view`: the bytes consumed, or -1 when the channel
  // is to be torn down.
  long FrameView(const char* view, size_t length);
  // Connector and transport dropped, chains freed, OnPeerDisconnect(0).
  void Teardown(bool cancelConnector);
  void FreeChains();

  CYMAutoPtr<IYMQMemTransport> m_pTransport;
  CYMAutoPtr<IYMQMemConnector> m_pConnector;
  CYMMessageBlock* m_pSendChain = nullptr;
  CYMMessageBlock* m_pRecvChain = nullptr;
  BYTE m_bConnected = 0;
  BYTE m_bConnecting = 0;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  CYMShmAddr m_PeerAddr;
  CYMShmAddr m_LocalAddr;
  BYTE m_bRcvOverflow = 0;
  BYTE m_bSendOverflow = 0;
  BYTE m_bClosed = 0;
};

}  // namespace qmem
