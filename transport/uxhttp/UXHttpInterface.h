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

class UXWebSocketSink {
 public:
  virtual void OnWebSocketOpen() = 0;
  virtual void OnWebSocketReceive(CYMMessageBlock& message) = 0;
  virtual void OnWebSocketDisconnect(const CYMString& reason) = 0;
  virtual ~UXWebSocketSink() = default;
};

class UXChannelServerSink {
 public:
  // One call per accepted connection, with no reference for the user: take
  // one to keep the channel (a channel nobody keeps closes on return).
  virtual void OnServerCreation(IUXChannelHttpServer* channel) = 0;
  virtual ~UXChannelServerSink() = default;
};

class IUXChannelServerAcceptor : public virtual moxbase::IYMReferenceControl {
 public:
  virtual int StartListen(UXChannelServerSink* sink, const CYMInetAddr& address) = 0;
  virtual int StopListen(long reason) = 0;
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
};

// A server channel: each complete request arrives as OnReceive(body) of the
// transport sink, SendData writes one complete response.
class IUXChannelHttpServer : public UXTransport {
 public:
  virtual int EnableKeepAlive(bool enable) = 0;
  virtual int ClearResponseHeader() = 0;
  virtual int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int SetResponseStatus(unsigned long status, const CYMString& reason) = 0;
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int GetRequestHeader(const CYMString& name, CYMString& value) = 0;
  virtual int GetRequestPath(CYMString& path) = 0;
  virtual UXTransport* GetTcpTransport() = 0;
  virtual int AcceptWebSocketRequest(UXWebSocketSink* sink) = 0;
  virtual int SendWebSocketText(CYMMessageBlock& message) = 0;
  virtual int SendWebSocketBinary(CYMMessageBlock& message) = 0;
  virtual int GetAllHeader(HttpHeaders& headers) = 0;
  // Sends a close frame; CYM_ERROR_FAILURE outside WebSocket mode.
  virtual int CloseWebSocket() = 0;
};

// A client channel: SendData writes one complete request, each complete
// response body arrives as OnReceive.
class IUXChannelHttpClient : public UXTransport {
 public:
  virtual int GetUrlPath(CYMString& path) = 0;
  virtual int SetUrlPath(const CYMString& path) = 0;
  virtual int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) = 0;
  virtual int ClearRequestHeader() = 0;
  virtual int SetRequestMethod(const CYMString& method) = 0;
  virtual int GetRequestMethod(CYMString& method) = 0;
  virtual int GetResponseStatus(long& status) = 0;
  virtual int GetResponseHeader(const CYMString& name, CYMString& value) = 0;
  virtual int ConnectWebSocket(UXWebSocketSink* sink) = 0;
  virtual int SendWebSocketText(CYMMessageBlock& message) = 0;
  virtual int SendWebSocketBinary(CYMMessageBlock& message) = 0;
  virtual int CloseWebSocket() = 0;
  virtual int GetAllHeader(HttpHeaders& headers) = 0;
};

class UXChannelSink {
 public:
  // result 0 with a new channel (no reference for the user: take one to
  // keep it), or the failure of the connect with no channel.
  virtual void OnConnect(long result, IUXChannelHttpClient* channel) = 0;
  virtual ~UXChannelSink() = default;
};

class IUXHttpConnector : public virtual moxbase::IYMReferenceControl {
 public:
  // Starts connecting to the URL's host and port (60 s without a time-out);
  // the outcome reaches the sink's OnConnect.
  virtual int AsyncOpen(const CYMString& url, UXChannelSink* sink, moxbase::CYMTimeValue* timeout) = 0;
  virtual int GetUrlPath(CYMString& path) = 0;
  virtual int SetUrlPath(const CYMString& path) = 0;
  virtual int Cancel() = 0;
  virtual int BasicAuthenInfo(const CYMString& user, const CYMString& password) = 0;
  virtual int PrivateKey(const CYMString& path) = 0;
  virtual int Certificate(const CYMString& path) = 0;
};

class IUXHttpInterface {
 public:
  // The process-wide factory (it starts the stack's reactor).
  static IUXHttpInterface* Instance();
  // On the stack's reactor thread the real objects, on another framework
  // thread with an event queue thread proxies bound to it; one reference for
  // the caller. CYM_ERROR_FAILURE without a reactor or a usable caller,
  // CYM_ERROR_OUT_OF_MEMORY.
  virtual int CreateHttpConnector(IUXHttpConnector*& out) = 0;
  virtual int CreateHttpAcceptor(IUXChannelServerAcceptor*& out) = 0;
  virtual ~IUXHttpInterface() = default;
};

}  // namespace uxhttp
