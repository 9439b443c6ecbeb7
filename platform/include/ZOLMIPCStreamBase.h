// Framed session over the fast local IPC stream transport (qpipe): the
// TCP session's shape over local socket paths.
//
// Unlike the TCP session it takes only blocks from the transport it
// adopted, treats a parser that claims more bytes than it was given as a
// protocol error (the session closes), and lets its chains go as soon as
// the peer disconnects. No lock: used on the thread its transport and
// connector were made on. Not reference counted.
#pragma once

#include "moxbase/moxbase.h"
#include "qpipe/qpipe.h"

namespace zolm {
namespace utils {

class CZOLMIPCStreamBase : public qpipe::IYMIPCTransportSink, public qpipe::IYMIPCAcceptorConnectorSink {
 public:
  enum : DWORD {
    kDefaultBufferSize = 32768,
    kDefaultRcvLimit = 65535,  // the largest message a 16-bit total length describes
  };

  CZOLMIPCStreamBase();

  // qpipe::IYMIPCTransportSink
  void OnReceive(CYMMessageBlock& data, qpipe::IYMIPCTransport* transport,
                 qpipe::CYMIPCTransportParameter* parameter = nullptr) override;
  void OnSend(qpipe::IYMIPCTransport* transport, qpipe::CYMIPCTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, qpipe::IYMIPCTransport* transport) override;
  ~CZOLMIPCStreamBase() override;

  // qpipe::IYMIPCAcceptorConnectorSink: the outcome of Connect.
  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId* origin) override;

  // Drops any connector and transport and starts a stream connect without
  // a time-out: 0, or the manager's result unchanged. The outcome arrives as
  // OnConnected(0) or OnPeerDisconnect(result).
  virtual long Connect(const CYMIPCAddr& peer, CYMIPCAddr* local = nullptr);
  // As CZOLMTCPSessionBase::SendMsg: 0, 10002 without a transport, or the
  // transport's failure.
  virtual long SendMsg(CYMMessageBlock& block);
  virtual long SendMsg(const char* data, unsigned long length);
  // Bytes consumed from the front of the stream, 0 to wait. More than it
  // was given closes the session with OnPeerDisconnect(0).
  virtual unsigned long HandleMessage(const char* data, unsigned long length) = 0;
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual void OnConnected(long result) = 0;
  virtual void OnRcvBufferOverFlow(unsigned int size) = 0;
  // 0; 10001 for an empty pointer (nothing changes) or when the transport
  // cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<qpipe::IYMIPCTransport>& transport);
  // Disconnects and releases the transport, cancels and releases the
  // connector, frees both chains; no callback. Always 0.
  virtual long Close(long reason);

  // The message loop over the first segment of `block` in place; the block
  // is advanced past what was consumed. 0, or 10001 when the session closed.
  long OnReceiveDirect(CYMMessageBlock& block);

  void SetSendBufferSize(DWORD size) { m_dwSendBufferSize = size; }
  void SetRcvBufferSize(DWORD size) { m_dwRcvBufferSize = size; }
  DWORD GetSendBufferSize() const { return m_dwSendBufferSize; }
  DWORD GetRcvBufferSize() const { return m_dwRcvBufferSize; }
  // Receive limit (0 lifts it): more waiting bytes close the session.
  void SetRcvLimit(DWORD limit) { m_dwRcvLimit = limit; }
  DWORD GetRcvLimit() const { return m_dwRcvLimit; }

  bool IsClosed() const { return m_bClosed; }
  bool IsOpen() const { return m_bOpen; }
  bool IsConnector() const { return m_bConnector; }
  // Nothing sets these.
  bool IsSendOverBuffer() const { return false; }
  bool IsRcvOverBuffer() const { return false; }
  const CYMIPCAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMIPCAddr& GetLocalAddr() const { return m_LocalAddr; }
  qpipe::IYMIPCTransport* GetTransport() const { return m_pTransport.Get(); }
  size_t GetPendingReceive() const;
  size_t GetPendingSend() const;

 protected:
  // Connector and transport dropped, chains freed, OnPeerDisconnect(0).
  void ClosePath();
  void ReleaseTransport(bool disconnect, long reason);
  void ReleaseConnector(bool cancel);

  CYMAutoPtr<qpipe::IYMIPCTransport> m_pTransport;
  CYMAutoPtr<qpipe::IYMIPCConnector> m_pConnector;
  CYMMessageBlock* m_pSendChain = nullptr;
  CYMMessageBlock* m_pRecvChain = nullptr;
  bool m_bOpen = false;
  bool m_bConnector = false;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvLimit = kDefaultRcvLimit;
  CYMIPCAddr m_PeerAddr;
  CYMIPCAddr m_LocalAddr;
  bool m_bClosed = false;
};

}  // namespace utils
}  // namespace zolm
