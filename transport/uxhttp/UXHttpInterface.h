// What users of the HTTP channels over the user-space stack see: the same
// channels, acceptor, connector and sinks as the kernel-TCP library, with
// the stack's transports below them, and the process-wide factory.
#pragma once

#include "hwire/YMChannelHttpInterface.h"
#include "hwire/YMHttpHead.h"
#include "uxstack/uxstack.h"

namespace uxhttp {

using hwire::HttpHeaders;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMString;
using uxstacktp::CPSTransportParameter;
using uxstacktp::UXTransport;
using uxstacktp::UXTransportSink;

using hwire::CYM_OPT_HTTP_BUFFER_LIMIT;
using hwire::CYM_OPT_HTTP_NO_AUTO_LENGTH;
using hwire::CYM_OPT_HTTP_NO_BODY;

class IUXChannelHttpServer;
class IUXChannelHttpClient;

class UXWebSocketSink : public hwire::IYMWebSocketSink {};

class UXChannelServerSink : public hwire::IYMChannelServerSinkT<IUXChannelHttpServer> {};

class IUXChannelServerAcceptor : public hwire::IYMChannelServerAcceptorT<UXChannelServerSink> {};

class IUXChannelHttpServer : public hwire::IYMChannelHttpServerT<UXTransport, UXWebSocketSink> {};

class IUXChannelHttpClient : public hwire::IYMChannelHttpClientT<UXTransport, UXWebSocketSink> {};

class UXChannelSink : public hwire::IYMChannelSinkT<IUXChannelHttpClient> {};

class IUXHttpConnector : public hwire::IYMHttpConnectorT<UXChannelSink> {};

// The process-wide factory (it starts the stack's reactor); "network
// thread" is the stack's reactor thread.
class IUXHttpInterface : public hwire::IYMHttpFactoryT<IUXHttpConnector, IUXChannelServerAcceptor> {
 public:
  static IUXHttpInterface* Instance();
};

}  // namespace uxhttp
