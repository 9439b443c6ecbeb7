// The factory of the HTTP channels over the user-space stack and the thread
// proxies (hwire/YMHttpThreadProxyT.h) over the stack's family, through
// which a framework thread other than the stack's reactor drives
// acceptors, connectors and channels.
#pragma once

#include <mutex>

#include "UXChannelHttp.h"

namespace uxhttp {

using moxbase::CYMTimeValue;

// Makes the real objects of the reactor thread.
class CUXChannelManager {
 public:
  int CreateChannelHttpClient(IUXHttpConnector*& out);
  int CreateHttpAcceptor(IUXChannelServerAcceptor*& out);
};

class CUXHttpInterface : public IUXHttpInterface {
 public:
  int CreateHttpConnector(IUXHttpConnector*& out) override;
  int CreateHttpAcceptor(IUXChannelServerAcceptor*& out) override;

 private:
  friend class moxbase::CYMSingletonT<CUXHttpInterface>;
  CUXHttpInterface();
  // The calling thread, when it may hold proxies: a framework thread with
  // an event queue; null otherwise.
  CYMThread* UserThread();

  CUXChannelManager m_ChannelManager;
  uxstacktp::UXReactor* m_pReactor;
};

// ------------------------------------------------------------ thread proxies

// The stack's transports give their addresses: the client channel proxy
// asks the real channel's lower transport (CYM_ERROR_FAILURE without it),
// the server channel proxy answers from its proxy base.
class CUXHttpChannelClientThreadProxy : public hwire::CYMHttpChannelClientThreadProxyT<CUXStackFamily> {
 public:
  using CYMHttpChannelClientThreadProxyT::CYMHttpChannelClientThreadProxyT;
  int GetPeerAddr(CYMInetAddr& peer) override;
  int GetLocalAddr(CYMInetAddr& local) override;
};

class CUXHttpChannelServerThreadProxy : public hwire::CYMHttpChannelServerThreadProxyT<CUXStackFamily> {
 public:
  using CYMHttpChannelServerThreadProxyT::CYMHttpChannelServerThreadProxyT;
  int GetPeerAddr(CYMInetAddr& peer) override { return uxstacktp::CPSTransportThreadProxy::GetPeerAddr(peer); }
  int GetLocalAddr(CYMInetAddr& local) override { return uxstacktp::CPSTransportThreadProxy::GetLocalAddr(local); }
};

typedef hwire::CYMHttpAcceptorThreadProxyT<CUXStackFamily, CUXHttpChannelServerThreadProxy>
    CUXHttpAcceptorThreadProxy;
typedef hwire::CYMHttpConnectorThreadProxyT<CUXStackFamily, CUXHttpChannelClientThreadProxy>
    CUXHttpConnectorThreadProxy;

}  // namespace uxhttp

namespace hwire {
extern template class CYMHttpChannelClientThreadProxyT<uxhttp::CUXStackFamily>;
extern template class CYMHttpChannelServerThreadProxyT<uxhttp::CUXStackFamily>;
extern template class CYMHttpAcceptorThreadProxyT<uxhttp::CUXStackFamily, uxhttp::CUXHttpChannelServerThreadProxy>;
extern template class CYMHttpConnectorThreadProxyT<uxhttp::CUXStackFamily, uxhttp::CUXHttpChannelClientThreadProxy>;
}  // namespace hwire
