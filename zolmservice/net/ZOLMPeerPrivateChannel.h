// The TCP carrier of a cluster peer channel: one framed TCP session per
// channel.
//
// Roles: the side whose channel local address (its cluster listen address)
// is greater than the peer address connects (client); the other waits for
// the cluster manager to hand it the accepted connection (server). The role
// is read at every tick of the reconnect timer, a repeating timer of 3
// seconds (2 seconds after DisconnectPeer until the next connection or
// loss). A client tick starts a connect with a 3-second time-out.
//
// An outgoing connection opens PPP at once; an accepted one is opened by
// the cluster manager (SetTransportHandle, then PPPLinkOpen). Without a
// named authentication the adopted connection counts as connected (state
// 4) at once; with PAP or CHAP named only the peer's proof connects it.
//
// Framing: the received stream is cut into PDUs by the 16-bit total length
// at offset 2; each whole PDU goes to ChannelHandlePdu in place. A length
// field below the 8-byte header closes the connection (with a trace line),
// which then counts as a loss. A loss (failed connect, peer gone, closed
// by framing) reports OnPeerDisconnected to the manager and, unless the
// channel is shut down, restarts the timer.
//
// Everything runs on the thread that owns the cluster manager; the timer
// and the session's callbacks fire there.
#pragma once

#include "ZOLMTCPSessionBase.h"
#include "moxbase/moxbase.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMSendBatch.h"

namespace zolm {
namespace zolmservice {

class CZOLMPeerPrivateChannel : public CYMTimerWrapperIDSink,
                                public CZOLMPeerChannel,
                                public utils::CZOLMTCPSessionBase,
                                public IZOLMBatchSender {
 public:
  enum : long { kStartPeriodSec = 3, kDisconnectPeriodSec = 2 };

  CZOLMPeerPrivateChannel(IZOLMTransportSink* manager, const CYMInetAddr& localAddr,
                          const utils::CZOLMNodeAddress& localNodeAddr, const CYMInetAddr& peerAddr,
                          const utils::CZOLMNodeAddress& peerNodeAddr, const CYMString& user,
                          const CYMString& password, const CYMString& authType);
  ~CZOLMPeerPrivateChannel() override;

  // CYMTimerWrapperIDSink: one tick; a connect attempt in the client role.
  void OnTimer(CYMTimerWrapperID* timer) override;

  // utils::CZOLMTCPSessionBase
  unsigned long HandleMessage(const char* data, unsigned long available) override;
  void OnPeerDisconnect(long reason) override;
  void OnConnected(long result) override;
  void OnRcvBufferOverFlow(unsigned int size) override;
  // Adopts the transport (any earlier one and pending bytes are dropped);
  // state 4 unless an authentication is named. Always 0.
  long SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) override;
  // The session's Close: transport, connector and pending bytes dropped.
  long Close(long reason) override;
  // The transport's callbacks, with a reference on the channel held while
  // they run (the manager may release it inside).
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  // CZOLMPeerChannel carrier operations. Inside a send batch opened by
  // another carrier the PDU is kept and goes out with the others when the
  // batch closes.
  int SendPacket(const char* data, unsigned long length) override;
  int SendPacket(CYMMessageBlock& block) override;
  // Sends behind what the channel keeps back.
  using CZOLMTCPSessionBase::SendMsg;
  long SendMsg(CYMMessageBlock& block) override;
  // IZOLMBatchSender
  void FlushHeld() override;
  // Arms the reconnect timer with the 3-second period. CYM_OK.
  int Start() override;
  // Prints "CZOLMPeerChannel::DisconnectPeer", closes, state 0, timer at 2
  // seconds. The manager is not told.
  void DisconnectPeer() override;
  // The same without the printed line.
  void DisconnectPeer2() override;

  bool IsTimerArmed() const { return m_timer.IsScheduled(); }

 private:
  int SendOrHold(CYMMessageBlock& block);
  void Rearm(long seconds);
  void Disconnect(bool print);

  CYMTimerWrapperID m_timer;
  CZOLMHeldSends m_held{this};
  // DisconnectPeer closed the session: the loss the session reports for it
  // afterwards is this close, already handled.
  bool m_closedByChannel = false;
};

}  // namespace zolmservice
}  // namespace zolm
