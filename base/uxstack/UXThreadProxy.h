// The transport thread proxy of the stack: a stand-in, used on a framework
// thread of the caller's (the user thread), for a transport that lives on
// the stack's reactor thread. Its logic is the shared one of
// moxbase/YMTransportThreadProxyT.h with the reactor as the network side.
#pragma once

#include "UXTransportInterface.h"
#include "moxbase/YMTransportThreadProxyT.h"

namespace uxstacktp {

class CPSTransportThreadProxy;

// The stack's types for the shared transport proxy.
struct CPSTransportProxyTraits : CYMProxyCarrierRules {
  using Transport = UXTransport;
  using TransportSink = UXTransportSink;
  using Acceptor = UXAcceptor;
  using Connector = UXConnector;
  using ConnectorSink = UXAcceptorConnectorSink;
  using Parameter = CPSTransportParameter;
  using Addr = CYMInetAddr;
  using TransportProxy = CPSTransportThreadProxy;
  static constexpr unsigned long kTypeDatagram = UX_ENDPOINT_TYPE_2;
  static constexpr unsigned long kOptTranType = UX_OPT_TRANSPORT_TRAN_TYPE;
  static constexpr unsigned long kOptLocalAddr = UX_OPT_TRANSPORT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = UX_OPT_TRANSPORT_PEER_ADDR;
  static constexpr unsigned long kOptFd = UX_OPT_TRANSPORT_FD;
  // A transport that is not open answers a send with CYM_ERROR_NOT_INITIALIZED.
  static constexpr int kSendWhenStopped = CYM_ERROR_NOT_INITIALIZED;

  static void SetTaken(CPSTransportParameter* parameter, QWORD bytes) {
    if (parameter) parameter->m_qwSent = bytes;
  }
};

}  // namespace uxstacktp

extern template class CYMTransportThreadProxyT<uxstacktp::CPSTransportProxyTraits>;

namespace uxstacktp {

// Made on the reactor thread for a real transport there (one reference is
// taken on it); the maker then opens the real transport with this proxy as
// its sink (`Open`). `mode` 2: the network side is the stack's reactor.
// Callbacks reach the user's sink on `userThread`; data that arrived before
// OpenWithSink follows it, in order. SendData duplicates the chain, takes
// it all (0) and sends from a pending chain on the reactor thread (a
// datagram goes out as it is). Options 103, 104, 105 and 107 are answered
// from values read at construction, the others on the reactor thread (the
// caller waits).
class CPSTransportThreadProxy : public CYMTransportThreadProxyT<CPSTransportProxyTraits> {
 public:
  CPSTransportThreadProxy(UXTransport* real, CYMThread* reactorThread, CYMThread* userThread, long mode = 2)
      : CYMTransportThreadProxyT(real, reactorThread, userThread, UX_ENDPOINT_TYPE_1), m_lMode(mode) {}
  long GetMode() const { return m_lMode; }
  int GetPeerAddr(CYMInetAddr& peer) override { return ReadPeerAddr(peer); }
  int GetLocalAddr(CYMInetAddr& local) override { return ReadLocalAddr(local); }
  int SetOption(unsigned long option, void* value) override {
    return CYMTransportThreadProxyT::SetOption(option, value);
  }
  int GetOption(unsigned long option, void* value) override {
    return CYMTransportThreadProxyT::GetOption(option, value);
  }

  // Reactor thread: makes a proxy of `real` for `userThread` and makes it the
  // real transport's sink. Null when it cannot be made (or opened).
  static CPSTransportThreadProxy* Open(UXTransport* real, CYMThread* userThread);

 private:
  long m_lMode;
};

}  // namespace uxstacktp
