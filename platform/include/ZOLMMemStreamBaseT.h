// The framed session over a shared-memory carrier: the stream sockets of
// qmem and the links of qmemipc, written once over the carrier's types.
//
// The TCP session's shape, with these differences: every message sent is
// copied onto the pending-send chain (the caller's block is not advanced);
// a failed connect is reported by OnConnectFailure and a session closed by
// its parser (or by the receive limit) by OnClose; a parser that claims
// more bytes than it was given stops the loop and the bytes are kept;
// Connect starts from empty chains. No lock: used on the thread its
// transport and connector were made on. Not reference counted.
//
// Traits gives the carrier's Transport, TransportSink, Connector,
// ConnectorSink, Parameter and Addr types, its name for traces (kName),
// CreateConnector(CYMAutoPtr<Connector>&) (CYM_OK or CYM_ERROR_FAILURE) and
// ReadAddresses(Transport&, Addr& peer, Addr& local). Each carrier's class
// derives from its instance and adds its connect sink's operation, which
// calls ConnectIndication.
#pragma once

#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

namespace detail {
struct SessionOps;
}  // namespace detail

template <class Traits>
class CZOLMMemStreamBaseT
    : public Traits::TransportSink,
      public Traits::ConnectorSink,
      public CZOLMSessionState<typename Traits::Transport, typename Traits::Connector, typename Traits::Addr> {
 public:
  using Transport = typename Traits::Transport;
  using Parameter = typename Traits::Parameter;
  using Addr = typename Traits::Addr;

  // Buffer sizes, receive limit, flags, addresses, transport and pending
  // byte counts: CZOLMSessionState.

  CZOLMMemStreamBaseT();
  ~CZOLMMemStreamBaseT() override;

  // The carrier's transport sink.
  void OnReceive(CYMMessageBlock& data, Transport* transport, Parameter* parameter = nullptr) override;
  void OnSend(Transport* transport, Parameter* parameter = nullptr) override;
  void OnDisconnect(long reason, Transport* transport) override;

  // Clears the closed flag and both chains, drops any connector and
  // transport and starts a stream connect without a time-out: 0, or
  // CYM_ERROR_FAILURE when no connector can be made. The outcome arrives as
  // OnConnected(0) or OnConnectFailure(result).
  virtual long Connect(const Addr& peer, Addr* local = nullptr);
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
  // 0; CYM_ERROR_FAILURE for an empty pointer (nothing changes) or when the
  // transport cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<Transport>& transport);
  // Disconnects and releases the transport, frees both chains, cancels and
  // releases the connector; no callback. Always 0.
  virtual long Close(long reason);

  bool IsClosed() const { return this->m_eLink == ZOLMSessionLink::kClosed; }

 protected:
  // The operations the adapters share (ZOLMStreamCore.h).
  friend struct detail::SessionOps;

  // The outcome of Connect, from the carrier's connect indication.
  void ConnectIndication(long result, Transport* transport);
  // Transport dropped, chains freed, OnClose().
  void ClosePath();
  void ReleaseTransport(TransportRelease how, long reason);
  void ReleaseConnector(ConnectorRelease how);
};

}  // namespace utils
}  // namespace zolm
