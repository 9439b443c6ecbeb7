// Framed session over the shared-memory IPC transport (qmemipc).
//
// The TCP session's shape, with these differences: every message sent is
// copied onto the pending-send chain (the caller's block is not advanced);
// a failed connect is reported by OnConnectFailure and a session closed by
// its parser (or by the receive limit) by OnClose; Connect starts from
// empty chains. No lock: used on the thread its transport and connector were
// made on. Not reference counted.
#pragma once

#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"

namespace zolm {
namespace utils {

class CZOLMShmIPCStreamBase : public qmemipc::IYMShmIPCTransportSink, public qmemipc::IYMShmIPCAcceptorConnectorSink {
 public:
  enum : DWORD {
    kDefaultBufferSize = 32768,
    kDefaultRcvLimit = 65535,  // the largest message a 16-bit total length describes
  };

  CZOLMShmIPCStreamBase();

  // qmemipc::IYMShmIPCTransportSink
  void OnReceive(CYMMessageBlock& data, qmemipc::IYMShmIPCTransport* transport,
                 qmemipc::CYMShmIPCTransportParameter* parameter = nullptr) override;
  void OnSend(qmemipc::IYMShmIPCTransport* transport, qmemipc::CYMShmIPCTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, qmemipc::IYMShmIPCTransport* transport) override;
  ~CZOLMShmIPCStreamBase() override;

  // qmemipc::IYMShmIPCAcceptorConnectorSink: the outcome of Connect.
  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId* origin) override;

  // Clears the closed flag and both chains, drops any connector and
  // transport and starts a connect without a time-out: 0, or 10001 when no
  // connector can be made. The outcome arrives as OnConnected(0) or
  // OnConnectFailure(result).
  virtual long Connect(const qmemipc::CYMShmIPCAddr& peer, qmemipc::CYMShmIPCAddr* local = nullptr);
  // Copies the block onto the pending-send chain and sends the chain: 0
  // when the transport took all or part (the rest goes out from OnSend),
  // 10001 without a transport or on any other result.
  virtual long SendMsg(CYMMessageBlock& block);
  virtual long SendMsg(const char* data, unsigned long length);
  // Bytes consumed from the front of the stream, 0 to wait. It may call
  // Close; the session then reports OnClose().
  virtual unsigned long HandleMessage(const char* data, unsigned long length) = 0;
  // The peer left.
  virtual void OnPeerDisconnect(long reason) = 0;
  virtual void OnConnected(long result) = 0;
  // HandleMessage closed the session, or the receive limit was passed.
  virtual void OnClose() = 0;
  virtual void OnConnectFailure(long result) = 0;
  virtual void OnRcvBufferOverFlow(unsigned int size) = 0;
  // 0; 10001 for an empty pointer (nothing changes) or when the transport
  // cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<qmemipc::IYMShmIPCTransport>& transport);
  // Disconnects and releases the transport, frees both chains, cancels and
  // releases the connector; no callback. Always 0.
  virtual long Close(long reason);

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
  const qmemipc::CYMShmIPCAddr& GetPeerAddr() const { return m_PeerAddr; }
  const qmemipc::CYMShmIPCAddr& GetLocalAddr() const { return m_LocalAddr; }
  qmemipc::IYMShmIPCTransport* GetTransport() const { return m_pTransport.Get(); }
  size_t GetPendingReceive() const;
  size_t GetPendingSend() const;

 protected:
  // Transport dropped, chains freed, OnClose().
  void ClosePath();
  void ReleaseTransport(bool disconnect, long reason);
  void ReleaseConnector(bool cancel);

  CYMAutoPtr<qmemipc::IYMShmIPCTransport> m_pTransport;
  CYMAutoPtr<qmemipc::IYMShmIPCConnector> m_pConnector;
  CYMMessageBlock* m_pSendChain = nullptr;
  CYMMessageBlock* m_pRecvChain = nullptr;
  bool m_bOpen = false;
  bool m_bConnector = false;
  DWORD m_dwSendBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvBufferSize = kDefaultBufferSize;
  DWORD m_dwRcvLimit = kDefaultRcvLimit;
  qmemipc::CYMShmIPCAddr m_PeerAddr;
  qmemipc::CYMShmIPCAddr m_LocalAddr;
  bool m_bClosed = false;
};

}  // namespace utils
}  // namespace zolm
