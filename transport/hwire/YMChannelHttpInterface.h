// What users of the HTTP server side see: the acceptor, the server channel
// (itself a transport of the transport framework) and their sinks.
#pragma once

#include <functional>

#include "YMHttpHead.h"
#include "tlayer/YMTransportInterface.h"

namespace hwire {

using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;

// Channel options beyond the transport framework's.
enum CYMHttpChannelOption : unsigned long {
  CYM_OPT_HTTP_BUFFER_LIMIT = 132,     // QWORD, stored only
  CYM_OPT_HTTP_NO_AUTO_LENGTH = 311,   // DWORD: no "Content-Length" added to sent messages
  CYM_OPT_HTTP_NO_BODY = 312,          // DWORD: received messages are taken to have no body
};

class IYMChannelHttpServer;

// WebSocket callbacks of an upgraded channel, on its network thread. The
// message given to OnWebSocketReceive is valid during the call only.
class IYMWebSocketSink {
 public:
  virtual void OnWebSocketOpen() = 0;
  virtual void OnWebSocketReceive(CYMMessageBlock& message) = 0;
  virtual void OnWebSocketDisconnect(const CYMString& reason) = 0;
  virtual ~IYMWebSocketSink() = default;
};

// The channel interfaces over any transport of the framework's shape:
// `Transport` is what a channel is (and what GetTcpTransport answers),
// `WebSocketSink` what takes its WebSocket callbacks. This library binds
// them to the framework's TCP transport; the HTTP library over the
// user-space stack to that stack's transport.
template <class Server>
class IYMChannelServerSinkT {
 public:
  // One call per accepted connection, with no reference for the user: take
  // one to keep the channel (a channel nobody keeps closes on return).
  virtual void OnServerCreation(Server* channel) = 0;
  virtual ~IYMChannelServerSinkT() = default;
};

template <class ServerSink>
class IYMChannelServerAcceptorT : public virtual moxbase::IYMReferenceControl {
 public:
  // CYM_OK listening; CYM_ERROR_INVALID_ARG without a sink; otherwise the
  // transport's failure (CYM_ERROR_NETWORK_SOCKET_ERROR for an address in
  // use).
  virtual int StartListen(ServerSink* sink, const CYMInetAddr& address) = 0;
  virtual int StopListen(long reason) = 0;
  // CYM_ERROR_FAILURE: plain HTTP takes no key or certificate.
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
};

// A server channel: requests arrive as OnReceive(body) of the transport
// sink, one call per complete request, the head readable through the
// getters meanwhile; SendData writes one complete response.
template <class Transport, class WebSocketSink>
class IYMChannelHttpServerT : public Transport {
 public:
  virtual int EnableKeepAlive(bool enable) = 0;
  virtual int ClearResponseHeader() = 0;
  virtual int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int SetResponseStatus(unsigned long status, const CYMString& reason) = 0;
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int GetRequestHeader(const CYMString& name, CYMString& value) = 0;
  virtual int GetRequestPath(CYMString& path) = 0;
  virtual Transport* GetTcpTransport() = 0;
  virtual int AcceptWebSocketRequest(WebSocketSink* sink) = 0;
  virtual int SendWebSocketText(CYMMessageBlock& message) = 0;
  virtual int SendWebSocketBinary(CYMMessageBlock& message) = 0;
  virtual int GetAllHeader(HttpHeaders& headers) = 0;
  // Sends a close frame (the ping timer stops); CYM_ERROR_FAILURE outside
  // WebSocket mode.
  virtual int CloseWebSocket() = 0;
};

// A client channel: SendData writes one complete request, each complete
// response body arrives as OnReceive.
template <class Transport, class WebSocketSink>
class IYMChannelHttpClientT : public Transport {
 public:
  virtual int GetUrlPath(CYMString& path) = 0;
  virtual int SetUrlPath(const CYMString& path) = 0;
  virtual int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int ClearRequestHeader() = 0;
  virtual int SetRequestMethod(const CYMString& method) = 0;
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int GetResponseStatus(long& status) = 0;
  virtual int GetResponseHeader(const CYMString& name, CYMString& value) = 0;
  virtual int ConnectWebSocket(WebSocketSink* sink) = 0;
  virtual int SendWebSocketText(CYMMessageBlock& message) = 0;
  virtual int SendWebSocketBinary(CYMMessageBlock& message) = 0;
  virtual int CloseWebSocket() = 0;
  virtual int GetAllHeader(HttpHeaders& headers) = 0;
};

template <class Client>
class IYMChannelSinkT {
 public:
  // result 0 with a new channel (no reference for the user: take one to
  // keep it), or the failure of the connect with no channel.
  virtual void OnConnect(long result, Client* channel) = 0;
  virtual ~IYMChannelSinkT() = default;
};

template <class ChannelSink>
class IYMHttpConnectorT : public virtual moxbase::IYMReferenceControl {
 public:
  // Starts connecting to the URL's host and port (60 s without a time-out);
  // the outcome reaches the sink's OnConnect.
  virtual int AsyncOpen(const CYMString& url, ChannelSink* sink, moxbase::CYMTimeValue* timeout) = 0;
  virtual int GetUrlPath(CYMString& path) = 0;
  virtual int SetUrlPath(const CYMString& path) = 0;
  virtual int Cancel() = 0;
  // Origin Basic credentials for the channels of the next AsyncOpen's origin.
  virtual int BasicAuthenInfo(const CYMString& user, const CYMString& password) = 0;
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
};

// The process-wide factory of connectors and acceptors: on its network
// thread the real objects, on another framework thread with an event queue
// thread proxies bound to it; one reference for the caller.
// CYM_ERROR_FAILURE without a network thread or a usable caller,
// CYM_ERROR_OUT_OF_MEMORY.
template <class Connector, class Acceptor>
class IYMHttpFactoryT {
 public:
  virtual int CreateHttpConnector(Connector*& out) = 0;
  virtual int CreateHttpAcceptor(Acceptor*& out) = 0;
  virtual ~IYMHttpFactoryT() = default;
};

class IYMChannelServerSink : public IYMChannelServerSinkT<IYMChannelHttpServer> {};

class IYMChannelServerAcceptor : public IYMChannelServerAcceptorT<IYMChannelServerSink> {};

class IYMChannelHttpServer : public IYMChannelHttpServerT<tlayer::IYMTransport, IYMWebSocketSink> {
 public:
  // Asked once a request's head is in, before its body is read: false
  // hands the request on with an empty body, and every byte after the head
  // (the body too) is dropped until the connection closes, which the user
  // does after answering. The head's headers are readable in the call.
  virtual void SetHeadCheck(std::function<bool()> check) { (void)check; }
};

class IYMChannelHttpClient : public IYMChannelHttpClientT<tlayer::IYMTransport, IYMWebSocketSink> {};

class IYMChannelSink : public IYMChannelSinkT<IYMChannelHttpClient> {};

class IYMHttpConnector : public IYMHttpConnectorT<IYMChannelSink> {};

class IYMHttpManager : public IYMHttpFactoryT<IYMHttpConnector, IYMChannelServerAcceptor> {
 public:
  // The process-wide manager.
  static IYMHttpManager* Instance();
};

}  // namespace hwire
