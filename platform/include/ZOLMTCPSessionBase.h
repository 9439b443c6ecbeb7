// Framed session over the transport framework's TCP transport: turns one
// byte-stream connection into whole messages for a subclass.
//
// The session owns its transport and, while it connects, its connector. A
// pending-send chain absorbs what the transport cannot take at once; a
// pending-receive chain keeps a partial message until more bytes come. The
// subclass supplies HandleMessage, which answers how many bytes at the front
// of the stream it consumed (0: wait for more). The session has no lock: it
// lives on the thread its transport and connector were made on, and every
// call and callback happens there. It is not reference counted; its owner
// controls its lifetime.
#pragma once

#include "ZOLMSessionState.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"

namespace zolm {
namespace utils {

namespace detail {
struct SessionOps;
}  // namespace detail

class CZOLMTCPSessionBase : public tlayer::IYMTransportSink, public tlayer::IYMAcceptorConnectorSink,
                            public CZOLMSessionState<tlayer::IYMTransport, tlayer::IYMConnector, CYMInetAddr> {
 public:
  enum : long { kConnectTimeoutSec = 3 };

  CZOLMTCPSessionBase();

  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;
  ~CZOLMTCPSessionBase() override;

  // tlayer::IYMAcceptorConnectorSink: the outcome of Connect.
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  // Drops any connector and transport and starts a TCP connect with a
  // 3-second time-out: 0, or the connection manager's result. The outcome
  // arrives as OnConnected(0) or OnPeerDisconnect(result).
  virtual long Connect(const CYMInetAddr& peer, CYMInetAddr* local = nullptr);
  // Sends behind what is still pending: 0 (the caller's block is advanced
  // past its bytes; a part the transport could not take goes out from
  // OnSend), CYM_ERROR_NOT_INITIALIZED without a transport, or the transport's failure.
  virtual long SendMsg(CYMMessageBlock& block);
  // Wraps the bytes without copying them and sends them as above.
  virtual long SendMsg(const char* data, unsigned long length);
  // The subclass's hooks (IZOLMSessionHandler): a HandleMessage that
  // closes the session, a failed connect (its result) and a passed receive
  // limit (0) are reported as OnPeerDisconnect too.
  // Adopts an accepted or connected transport: 0, or CYM_ERROR_FAILURE for an empty
  // pointer (nothing changes) or when it cannot be opened (it stays held).
  virtual long SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport);
  // Disconnects and releases the transport, cancels and releases the
  // connector, frees both chains. No callback follows. Always 0.
  virtual long Close(long reason);

  // Runs the message loop over the readable bytes of the block's first
  // segment in place, without the pending chain, and advances the block
  // past what was consumed: 0, or CYM_ERROR_FAILURE when the session closed (the
  // parser closed it or claimed more than it had).
  long OnReceiveDirect(CYMMessageBlock& block);


 protected:
  // The operations the adapters share (ZOLMStreamCore.h).
  friend struct detail::SessionOps;

  // Transport dropped, chains freed, OnPeerDisconnect(0).
  void ClosePath();
  void ReleaseTransport(TransportRelease how, long reason);
  void ReleaseConnector(ConnectorRelease how);
};

}  // namespace utils
}  // namespace zolm
