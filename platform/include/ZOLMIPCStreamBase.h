// Framed session over the fast local IPC stream transport (qpipe): the
// TCP session's shape over local socket paths.
//
// Unlike the TCP session it takes only blocks from the transport it
// adopted, treats a parser that claims more bytes than it was given as a
// protocol error (the session closes), and lets its chains go as soon as
// the peer disconnects. What the messages of one received block make the
// session send leaves in one send once the block is handled (or before a
// close or a change of link): the bytes and their order are the same, a
// send without a transport still fails at once. No lock: used on the
// thread its transport and connector were made on. Not reference counted.
#pragma once

#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"
#include "qpipe/qpipe.h"

namespace zolm {
namespace utils {

namespace detail {
struct SessionOps;
}  // namespace detail

class CZOLMIPCStreamBase : public qpipe::IYMIPCTransportSink, public qpipe::IYMIPCAcceptorConnectorSink,
                           public CZOLMSessionState<qpipe::IYMIPCTransport, qpipe::IYMIPCConnector, CYMIPCAddr> {
 public:
  // Buffer sizes, receive limit, flags, addresses, transport and pending
  // byte counts: CZOLMSessionState.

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
  // As CZOLMTCPSessionBase::SendMsg: 0, CYM_ERROR_NOT_INITIALIZED without a transport, or the
  // transport's failure.
  virtual long SendMsg(CYMMessageBlock& block);
  virtual long SendMsg(const char* data, unsigned long length);
  // The subclass's hooks (IZOLMSessionHandler): a HandleMessage that
  // claims more than it was given closes the session with
  // OnPeerDisconnect(0).
  // 0; CYM_ERROR_FAILURE for an empty pointer (nothing changes) or when the transport
  // cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<qpipe::IYMIPCTransport>& transport);
  // Disconnects and releases the transport, cancels and releases the
  // connector, frees both chains; no callback. Always 0.
  virtual long Close(long reason);

  // The message loop over the first segment of `block` in place; the block
  // is advanced past what was consumed. 0, or CYM_ERROR_FAILURE when the session closed.
  long OnReceiveDirect(CYMMessageBlock& block);

  bool IsClosed() const { return m_eLink == ZOLMSessionLink::kClosed; }
  // Nothing sets these.
  bool IsSendOverBuffer() const { return false; }
  bool IsRcvOverBuffer() const { return false; }

 protected:
  // The operations the adapters share (ZOLMStreamCore.h).
  friend struct detail::SessionOps;

  // Connector and transport dropped, chains freed, OnPeerDisconnect(0).
  void ClosePath();
  // Sends what the handling of a received block gathered.
  void SendGathered();
  // The loop's next pass sends what every session of the thread gathered:
  // a handler that runs the loop itself while it waits is not kept waiting.
  static void SendGatheredAtPass(void*);
  void ReleaseTransport(TransportRelease how, long reason);
  void ReleaseConnector(ConnectorRelease how);

 private:
  int m_receiveDepth = 0;                   // OnReceive calls running
  CYMMessageBlock* m_pGathered = nullptr;  // sends made meanwhile
  CYMMessageBlock* m_pGatheredTail = nullptr;  // its last block
  size_t m_gatheredLength = 0;                 // and its bytes
};

}  // namespace utils
}  // namespace zolm
