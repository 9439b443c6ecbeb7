// The HTTP/1.1 and WebSocket objects of scripts: a client object with one
// connection to a URL (CHttpClientObj, kind 75 "httpclient"), a listening
// server object (CHttpServerObj, kind 76 "httpserver") and one link per
// accepted connection (CHttpServerChannel). Plain HTTP goes through
// libhwire, TLS through libmoxhttps; the objects pass the script's values
// through and turn the channels' callbacks into events of the engine that
// owns them.
//
// Every event carries "transportid" and "objectid"; a response or request
// adds its headers after the fixed parameters, except a header named
// "transportid" or "objectid": the engine matches answers and waiting VMs
// by those, so a peer may not set them.
//
// Everything runs on the engine thread that made the object: the libraries
// give thread proxies bound to it and call back there, none after a
// disconnect, a cancel or a stop. Nothing is locked.
#pragma once

#include "hwire/YMChannelHttpInterface.h"
#include "objects/NetworkDataType.h"

namespace markvm {

class CHttpServerObj;

// The client object: StartConnect (plain) or StartConnects (TLS) opens the
// URL; the connected event tells that the connection is made (a failed
// connect raises nothing), each complete response is a data event with
// "status" and the response headers, the peer's close the disconnected
// event. Every event has "transportid" "0".
class CHttpClientObj : public hwire::IYMChannelSink,
                       public hwire::IYMWebSocketSink,
                       public CNetworkConnectorDataType,
                       public tlayer::IYMTransportSink {
 public:
  CHttpClientObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                 const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId);
  ~CHttpClientObj() override;
  CHttpClientObj(const CHttpClientObj&) = delete;
  CHttpClientObj& operator=(const CHttpClientObj&) = delete;

  // Disconnects and lets go of the channel, cancels and lets go of the
  // connector.
  void Clear() override;

  // A new connector (an earlier one is let go), Basic credentials when
  // both user and password are given, and the open of `url`: CYM_OK when
  // the attempt started, else CYM_ERROR_FAILURE. StartConnects over TLS.
  int StartConnect(const CYMString& url, const CYMString& user, const CYMString& password);
  int StartConnects(const CYMString& url, const CYMString& user, const CYMString& password,
                    const CYMString& certificate = CYMString(), const CYMString& key = CYMString());

  // A request header of the channel; nothing without a channel.
  void AddHead(const CYMString& name, const CYMString& value);
  // Sends one request with `method` (a method the library does not know
  // keeps the channel's) and `body`: the channel's result;
  // CYM_ERROR_FAILURE without connector and channel.
  int HttpRequest(const CYMString& method, const CYMString& body);
  // Stores the three event names and starts the upgrade: CYM_OK (the
  // upgrade's outcome is its open event), CYM_ERROR_FAILURE without a
  // channel.
  int WebSocketRequest(const CYMString& openEvent, const CYMString& dataEvent, const CYMString& closeEvent);
  // One text message: the channel's result; CYM_ERROR_FAILURE without one.
  int WebSocketSendText(uint32_t transportId, const CYMString& text);
  int WebSocketClose();

  // The generic network operations do nothing on a client object: CYM_OK.
  int Disconnect(uint32_t transportId) override;
  int SendData(uint32_t transportId, CYMMessageBlock* block) override;

  bool HasChannel() const { return static_cast<bool>(m_channel); }
  bool HasConnector() const { return static_cast<bool>(m_connector); }

 private:
  int Open(hwire::IYMHttpConnector* connector, const CYMString& url, const CYMString& user,
           const CYMString& password);
  void Post(const CYMString& eventName);

  // hwire::IYMChannelSink
  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override;
  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;
  // hwire::IYMWebSocketSink
  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  CMarkVm* m_engine;
  CYMAutoPtr<hwire::IYMHttpConnector> m_connector;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
  CYMAutoPtr<hwire::IYMChannelHttpClient> m_channel;
  CYMString m_openEvent;
  CYMString m_messageEvent;
  CYMString m_closeEvent;
};

// One accepted connection of a server object, under its transport id in
// the server's table (which holds it).
class CHttpServerChannel : public tlayer::IYMTransportSink,
                           public hwire::IYMWebSocketSink,
                           public CNetworkTransportObj {
 public:
  CHttpServerChannel(CMarkVm* engine, uint32_t transportId, int64_t sessionId, CHttpServerObj* server,
                     hwire::IYMChannelHttpServer* channel);
  ~CHttpServerChannel() override;

  // The link as the channel's transport sink: CYM_OK, else CYM_ERROR_FAILURE.
  int Open() override;
  // The block as the answer to the pending request, with the current
  // status and headers: the channel's result; CYM_ERROR_FAILURE without a
  // channel.
  int SendData(CYMMessageBlock& block) override;
  // Disconnects and lets go of the channel (no callback follows); CYM_OK.
  int Disconnect(long reason) override;

  // Accepts the WebSocket upgrade of the pending request with these event
  // names: CYM_ERROR_FAILURE without a channel or when the request asks
  // for no upgrade (no "Sec-WebSocket-Key"); else the channel's result.
  int AcceptWebSocket(const CYMString& openEvent, const CYMString& dataEvent, const CYMString& closeEvent);
  void AddHead(const CYMString& name, const CYMString& value);
  // Status `status` with an empty reason phrase, then `block` as the body.
  int SendHttpResponse(uint32_t status, CYMMessageBlock& block);
  int WebSocketSendText(CYMMessageBlock& message);

 private:
  void Post(const CYMString& eventName);

  // tlayer::IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;
  // hwire::IYMWebSocketSink
  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;

  CYMAutoPtr<hwire::IYMChannelHttpServer> m_channel;
  CMarkVm* m_engine;
  CHttpServerObj* m_server;
  // The Keep-Alive value the channel holds, once one was set.
  CYMString m_keepAlive;
  bool m_keepAliveSet = false;
  CYMString m_openEvent;
  CYMString m_messageEvent;
  CYMString m_closeEvent;
};

// The server object: StartServer listens (plain, or TLS with certificate
// and key files); each accepted connection is a link with a connected
// event, each request a data event with "requestpath", "method" and the
// request headers, answered by HttpResponse (or the generic send) on its
// transport id; the peer's close is the disconnected event.
class CHttpServerObj : public hwire::IYMChannelServerSink, public CNetworkAcceptorDataType {
 public:
  CHttpServerObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                 const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId);
  ~CHttpServerObj() override;
  CHttpServerObj(const CHttpServerObj&) = delete;
  CHttpServerObj& operator=(const CHttpServerObj&) = delete;

  // Stops listening and lets go of the acceptor.
  void Clear() override;

  // Listens on `address` (an earlier acceptor is stopped first): CYM_OK,
  // else CYM_ERROR_FAILURE. With `certificate` and `key` over TLS; an
  // empty file name fails.
  int StartServer(const CYMInetAddr& address);
  int StartServer(const CYMInetAddr& address, const CYMString& certificate, const CYMString& key);

  // A response header of the link; an unknown id does nothing.
  void AddHead(uint32_t transportId, const CYMString& name, const CYMString& value);
  // The answer to the link's pending request: the channel's result;
  // CYM_ERROR_FAILURE for an unknown id.
  int HttpResponse(uint32_t transportId, uint32_t status, const CYMString& body);
  // The link's WebSocketAccept / a text message on its WebSocket;
  // CYM_ERROR_FAILURE for an unknown id.
  int WebSocketAccept(uint32_t transportId, const CYMString& openEvent, const CYMString& dataEvent,
                      const CYMString& closeEvent) override;
  int WebSocketSendText(uint32_t transportId, const CYMString& text) override;

  const CYMString& GetDisconnectedEventName() const { return m_disconnectedEvent; }
  const CYMString& GetDataEventName() const { return m_dataEvent; }
  bool IsListening() const { return static_cast<bool>(m_acceptor); }

 private:
  int Listen(hwire::IYMChannelServerAcceptor* acceptor, const CYMInetAddr& address);
  CHttpServerChannel* FindChannel(uint32_t transportId) const;

  // hwire::IYMChannelServerSink
  void OnServerCreation(hwire::IYMChannelHttpServer* channel) override;

  CMarkVm* m_engine;
  CYMAutoPtr<hwire::IYMChannelServerAcceptor> m_acceptor;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
};

}  // namespace markvm
