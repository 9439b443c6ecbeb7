// Framed session over the shared-memory socket stream transport (qmem).
//
// The shared-memory IPC session's shape over a different carrier: every
// message sent is copied onto the pending-send chain (the caller's block is
// not advanced); a failed connect is reported by OnConnectFailure and a
// session closed by its parser (or by the receive limit) by OnClose; a
// parser that claims more bytes than it was given stops the loop and the
// bytes are kept; Connect starts from empty chains. No lock: used on the
// thread its transport and connector were made on. Not reference counted.
#pragma once

#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"
#include "qmem/qmem.h"

namespace zolm {
namespace utils {

namespace detail {
struct SessionOps;
}  // namespace detail

class CZOLMQMemStreamBase : public qmem::IYMQMemTransportSink, public qmem::IYMQMemAcceptorConnectorSink,
                            public CZOLMSessionState<qmem::IYMQMemTransport, qmem::IYMQMemConnector, CYMShmAddr> {
 public:
  // Buffer sizes, receive limit, flags, addresses, transport and pending
  // byte counts: CZOLMSessionState.

  CZOLMQMemStreamBase();

  // qmem::IYMQMemTransportSink
  void OnReceive(CYMMessageBlock& data, qmem::IYMQMemTransport* transport,
                 qmem::CYMQMemTransportParameter* parameter = nullptr) override;
  void OnSend(qmem::IYMQMemTransport* transport, qmem::CYMQMemTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, qmem::IYMQMemTransport* transport) override;
  ~CZOLMQMemStreamBase() override;

  // qmem::IYMQMemAcceptorConnectorSink: the outcome of Connect.
  void OnShmConnectIndication(long result, qmem::IYMQMemTransport* transport,
                              qmem::IYMQMemAcceptorConnectorId* origin) override;

  // Clears the closed flag and both chains, drops any connector and
  // transport and starts a stream connect without a time-out: 0, or CYM_ERROR_FAILURE
  // when no connector can be made. The outcome arrives as OnConnected(0) or
  // OnConnectFailure(result).
  virtual long Connect(const CYMShmAddr& peer, CYMShmAddr* local = nullptr);
  // Copies the block onto the pending-send chain and sends the chain: 0
  // when the transport took all or part (the rest goes out from OnSend),
  // CYM_ERROR_FAILURE without a transport or on any other result.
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
  // 0; CYM_ERROR_FAILURE for an empty pointer (nothing changes) or when the transport
  // cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<qmem::IYMQMemTransport>& transport);
  // Disconnects and releases the transport, frees both chains, cancels and
  // releases the connector; no callback. Always 0.
  virtual long Close(long reason);

  bool IsClosed() const { return m_eLink == ZOLMSessionLink::kClosed; }

 protected:
  // The operations the adapters share (ZOLMStreamCore.h).
  friend struct detail::SessionOps;

  // Transport dropped, chains freed, OnClose().
  void ClosePath();
  void ReleaseTransport(TransportRelease how, long reason);
  void ReleaseConnector(ConnectorRelease how);
};

}  // namespace utils
}  // namespace zolm
