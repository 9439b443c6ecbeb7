// SCTP for the script objects: associations carried through the
// user-space stack's UDP tunnel. The interfaces are those of libuxsctp
// under this layer's names (they already have the transport framework's
// shape), and the manager hands out libuxsctp's objects, which keeps
// usrsctp's process-wide start-up in one place.
//
// An address (CYMInetAddr) is the UDP tunnel address of the stack; the
// 16-bit numbers are SCTP ports. On a framework thread other than the
// stack's reactor the objects are thread proxies bound to the creating
// thread: every callback comes there, none after StopListen,
// CancelConnect, Disconnect or the last release.
#pragma once

#include "moxbase/moxbase.h"
#include "UXSCTPInterface.h"

namespace moxsctp {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;

// StartListen(sink, UDP tunnel address, SCTP port), StopListen(reason).
using IYMSCTPAcceptor = uxsctp::IUXSCTPAcceptor;
// AsycConnect(sink, peer, local SCTP port, peer SCTP port, local tunnel
// address or null), CancelConnect().
using IYMSCTPConnector = uxsctp::IUXSCTPConnector;
using IYMSCTPAcceptorConnectorId = uxsctp::IUXSCTPAcceptorConnectorId;
// OnSCTPConnectIndication(result, transport, id).
using IYMSCTPAcceptorConnectorSink = uxsctp::IUXSCTPAcceptorConnectorSink;
// OpenWithSink, SendData (one SCTP message per block chain), Disconnect.
using IYMSCTPTransport = uxsctp::IUXSCTPTransport;
// OnReceive (one message per call), OnSend, OnDisconnect.
using IYMSCTPTransportSink = uxsctp::IUXSCTPTransportSink;
using CYMSCTPTransportParameter = uxsctp::CUXSCTPTransportParameter;

class CYMSCTPManager {
 public:
  static CYMSCTPManager* Instance();
  // 0 with `out` holding the new object; otherwise the failure (no usable
  // calling thread, no reactor, no memory) and `out` empty.
  int CreateSCTPClient(CYMAutoPtr<IYMSCTPConnector>& out);
  int CreateSCTPServer(CYMAutoPtr<IYMSCTPAcceptor>& out);

 private:
  CYMSCTPManager() = default;
};

}  // namespace moxsctp
