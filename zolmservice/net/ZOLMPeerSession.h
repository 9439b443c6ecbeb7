// The carriers of the acceptor and connector channels: CZOLMTCPSession
// frames node-to-node PDUs on a TCP stream, CZOLMUDPSession carries one PDU
// per datagram. The channel protocol is the transport base's.
//
// TCP framing cuts the stream by the 16-bit total length at byte 2; a
// length field below the 8-byte header (0 included) can never be framed
// past and closes the session. A lost TCP connection is reported to the
// sink once.
//
// An accepted TCP session or a UDP session that has not authenticated its
// peer within the set-up time (10 s) is closed and reported lost, which frees its place and session
// id. Service thread only.
#pragma once

#include "ZOLMTCPSessionBase.h"
#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"
#include "zolmservice/net/ZOLMTransportBase.h"

namespace zolm {
namespace zolmservice {

class CZOLMTransportManager;

class CZOLMTCPSession : public utils::CZOLMTCPSessionBase, public CZOLMTransportBase, public CYMTimerWrapperIDSink {
 public:
  CZOLMTCPSession(CZOLMTransportManager* sink, const CYMInetAddr& peer);
  ~CZOLMTCPSession() override;

  // utils::CZOLMTCPSessionBase
  unsigned long HandleMessage(const char* data, unsigned long length) override;
  void OnPeerDisconnect(long reason) override;
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
  // Closes any earlier connection, then adopts `transport`. Always 0.
  long SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) override;
  long Close(long reason) override;
  // The framework's callbacks, with a reference on the session held while
  // they run (the sink may release it inside).
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  int SendPacket(const char* data, unsigned long length) override;
  int SendPacket(CYMMessageBlock& block) override;
  void DisconnectPeer() override { Close(0); }

  // An accepted session that has not authenticated its peer within `ms`
  // (0: no limit) is closed and reported lost, which frees its place.
  void StartSetupTimer(uint32_t ms);
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  CYMTimerWrapperID m_setupTimer;
};

class CZOLMUDPSession : public tlayer::IYMTransportSink, public CZOLMTransportBase, public CYMTimerWrapperIDSink {
 public:
  enum : uint32_t { kSetupTimeoutMs = 10000 };

  CZOLMUDPSession(CZOLMTransportManager* sink, const CYMInetAddr& peer);
  ~CZOLMUDPSession() override;

  // tlayer::IYMTransportSink: one datagram, one PDU.
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter* = nullptr) override {}
  void OnDisconnect(long, tlayer::IYMTransport*) override {}

  // CYM_ERROR_FAILURE without a transport, else the framework's result.
  int SendPacket(const char* data, unsigned long length) override;
  int SendPacket(CYMMessageBlock& block) override;
  // PPP ends (and is let go), the transport is disconnected and released.
  // The sink is not told. CYM_OK.
  long Close(long reason) override;
  void DisconnectPeer() override { Close(0); }
  // Adopts the transport, opens it with this session as its sink and arms
  // the set-up timer. CYM_OK.
  long SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>& transport);

  // The set-up time; takes effect at the next SetTransportHandle.
  void SetSetupTimeoutMs(uint32_t ms) { m_setupTimeoutMs = ms; }
  // CYMTimerWrapperIDSink: the set-up time passed.
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  CYMAutoPtr<tlayer::IYMTransport> m_transport;
  CYMTimerWrapperID m_setupTimer;
  uint32_t m_setupTimeoutMs = kSetupTimeoutMs;
};

}  // namespace zolmservice
}  // namespace zolm
