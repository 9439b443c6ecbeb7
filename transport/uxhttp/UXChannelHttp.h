// The HTTP channels, acceptor and connector over the user-space stack: the
// kernel-TCP library's channel code instantiated over the stack's transport
// family. Every real object lives on the stack's reactor thread.
#pragma once

#include "UXHttpInterface.h"
#include "hwire/YMChannelHttpClient.h"
#include "hwire/YMChannelHttpServer.h"
#include "hwire/YMHttpManager.h"

namespace uxhttp {

using moxbase::CYMAutoPtr;
using moxbase::CYMThread;

// The stack's TCP streams as the channels' lower family.
struct CUXStackFamily {
  // Transport and Lower are one type here: a channel is itself a transport to its user and runs on
  // a transport of the same kind.
  typedef uxstacktp::UXTransport Transport;
  typedef uxstacktp::UXTransport Lower;
  typedef hwire::CYMChannelHttpBaseT<CUXStackFamily> ChannelBase;
  typedef uxstacktp::UXTransportSink TransportSink;
  typedef uxstacktp::CPSTransportParameter Parameter;
  typedef uxstacktp::UXAcceptor Acceptor;
  typedef uxstacktp::UXAcceptorConnectorSink AcceptorSink;
  typedef uxstacktp::UXAcceptorConnectorId AcceptorId;
  typedef IUXChannelHttpServer ServerChannel;
  typedef UXChannelServerSink ServerSink;
  typedef IUXChannelServerAcceptor ServerAcceptor;
  typedef UXWebSocketSink WebSocketSink;
  typedef IUXHttpConnector HttpConnector;
  typedef UXChannelSink ChannelSink;
  typedef IUXChannelHttpClient ClientChannel;
  typedef uxstacktp::UXConnector Connector;
  // No proxy credentials over the stack: the 407 answer reaches the user.
  static constexpr bool kProxyCredentials = false;
  static hwire::IYMChannelHttpClient* AuthClient(ClientChannel*) { return nullptr; }

  static CYMThread* NetworkThread() { return uxstacktp::UXConnectionManager::Instance()->GetReactorThread(); }
  static int CreateTcpAcceptor(CYMAutoPtr<Acceptor>& out) {
    return uxstacktp::UXConnectionManager::Instance()->CreateAcceptor(uxstacktp::UX_ENDPOINT_TYPE_2, out);
  }
  static int StartListen(Acceptor* acceptor, AcceptorSink* sink, const CYMInetAddr& address) {
    return acceptor->StartListen(sink, address, uxstacktp::UX_CARRIER_STREAM, 0);
  }
  static int CreateTcpConnector(CYMAutoPtr<Connector>& out) {
    return uxstacktp::UXConnectionManager::Instance()->CreateConnector(uxstacktp::UX_ENDPOINT_TYPE_2, out);
  }
  static int StartConnect(Connector* connector, AcceptorSink* sink, const CYMInetAddr& address,
                          moxbase::CYMTimeValue* timeout) {
    return connector->AsycConnect(sink, address, timeout, nullptr, uxstacktp::UX_CARRIER_STREAM, 0);
  }
  // A stack stream has no kernel descriptor to give, so the answer is -1 without a look at the
  // argument; null is accepted.
  static int GetTransportHandle(Transport*) { return -1; }
  static bool IsTransportAlive(Transport* transport) {
    // Starts at 0 so that an option call leaving it untouched reads as dead. The answer is true
    // for a non-null transport whose call returns CYM_OK with a nonzero value; null stops before
    // GetOption.
    DWORD alive = 0;
    return transport && transport->GetOption(uxstacktp::UX_OPT_TRANSPORT_TRAN_ALIVE, &alive) == CYM_OK && alive;
  }

  // For the thread proxies (hwire/YMHttpThreadProxyT.h).
  typedef uxstacktp::CPSTransportThreadProxy TransportThreadProxy;
  typedef IUXHttpInterface HttpFactory;
};

// The addresses of the lower transport: CYM_ERROR_FAILURE without one.
template <class Channel>
class CUXLowerAddrT : public Channel {
 public:
  using Channel::Channel;
  int GetPeerAddr(CYMInetAddr& peer) override {
    // m_pLower comes from the template parameter's class, so this-> is needed to put off the
    // name's lookup until instantiation. A disconnected channel has no lower transport and fails
    // here, with peer left as it was.
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    return this->m_pLower->GetPeerAddr(peer);
  }
  int GetLocalAddr(CYMInetAddr& local) override {
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    return this->m_pLower->GetLocalAddr(local);
  }
};

// The shared server channel with the address calls filled in; inheriting the constructors lets it
// be created with the same arguments.
class CUXChannelHttpServer : public CUXLowerAddrT<hwire::CYMChannelHttpServerT<CUXStackFamily>> {
 public:
  using CUXLowerAddrT::CUXLowerAddrT;
};

class CUXChannelHttpClient : public CUXLowerAddrT<hwire::CYMChannelHttpClientT<CUXStackFamily>> {
 public:
  using CUXLowerAddrT::CUXLowerAddrT;
};

// The second argument names the concrete channel class, the one with the address overrides,
// instead of the shared template. The explicit instantiations must use the same pair.
typedef hwire::CYMChannelHttpServerAcceptorT<CUXStackFamily, CUXChannelHttpServer> CUXChannelHttpServerAcceptor;
typedef hwire::CYMHttpConnectorT<CUXStackFamily, CUXChannelHttpClient> CUXHttpConnector;

}  // namespace uxhttp

namespace hwire {
// Keeps including files from instantiating the non-inline members themselves; the one copy comes
// from the matching definitions in UXHttpThreadProxy.cpp, which a program using these classes must
// link. An entry added or changed here needs its partner there.
extern template class CYMChannelHttpServerT<uxhttp::CUXStackFamily>;
extern template class CYMChannelHttpClientT<uxhttp::CUXStackFamily>;
extern template class CYMChannelHttpServerAcceptorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpServer>;
extern template class CYMHttpConnectorT<uxhttp::CUXStackFamily, uxhttp::CUXChannelHttpClient>;
}  // namespace hwire
