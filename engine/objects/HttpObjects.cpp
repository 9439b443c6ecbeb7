/*
 * Connects scripts to HTTP and WebSocket connections: script calls go down to a library channel,
 * and the library's callbacks come back as XML events posted to the engine. A client object holds
 * one connector and the channel that OnConnect delivers, so it can send only after that callback.
 * A server object holds an acceptor and wraps each accepted channel in a link, which later calls
 * find by transport id. Plain and TLS variants differ only in the factory and its certificate;
 * after that they share the same path. WebSocket event names are stored on the client or link
 * before the upgrade begins, because the callbacks read them from there.
 */
#include "objects/HttpObjects.h"

#include <strings.h>

#include "hwire/YMHttpManager.h"
#include "markvm/XmlParams.h"
#include "moxhttps/MoxHttpsInterface.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// A body text wrapped for one call, without copying (the proxies copy it
// when it crosses to the network thread).
class CWrappedText {
 public:
  // The block points into the caller's string, which must therefore outlive the wrapper and stay
  // unchanged meanwhile. A temporary string may be passed only if the wrapper is used up within
  // the same expression.
  explicit CWrappedText(const CYMString& text)
      : m_block(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size()) {}
  CYMMessageBlock& Block() { return m_block; }

 private:
  CYMMessageBlock m_block;
};

// The parameters every event of these objects starts with.
XMLParams FixedParams(uint32_t transportId, uint64_t objectId) {
  XMLParams params;
  params.AddParam("transportid", U64ToStr(transportId));
  params.AddParam("objectid", U64ToStr(objectId));
  return params;
}

// The peer's headers after the fixed parameters; a header may replace any
// of them but the two the engine and the scripts match answers by.
void AddPeerHeaders(XMLParams& params, hwire::HttpHeaders& headers) {
  // The comparison ignores case, as HTTP header names do: "ObjectID" is skipped like "objectid",
  // while "Status" is passed on. Call this after the fixed parameters are added, so that the
  // headers follow them.
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), "transportid") == 0 || strcasecmp(header.first.c_str(), "objectid") == 0) {
      continue;
    }
    params.AddParam(header.first, header.second);
  }
}

// PostXMLEvent takes its data by reference, so a null pointer is replaced by an empty block for
// the length of the call. Without an engine nothing is posted and the result is CYM_ERROR_FAILURE.
int PostEvent(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& eventName, XMLParams& params,
              CYMMessageBlock* data) {
  if (!engine) return CYM_ERROR_FAILURE;
  if (data) return engine->PostXMLEvent(sessionId, objectId, eventName, params, *data);
  CYMMessageBlock empty(0);
  return engine->PostXMLEvent(sessionId, objectId, eventName, params, empty);
}

// A WebSocket message event: the text up to its first zero byte; an empty
// message raises nothing.
void PostWebSocketMessage(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& eventName,
                          CYMMessageBlock& message) {
  CYMString text = message.FlattenChained();
  // Emptiness is tested before the cut: a message of "ab", a zero byte and "cd" reports "ab",
  // while one that starts with a zero byte still raises an event, with empty "eventdata".
  if (text.empty()) return;
  const size_t zero = text.find('\0');
  if (zero != CYMString::npos) text.resize(zero);
  XMLParams params = FixedParams(0, objectId);
  params.AddParam("eventdata", text);
  PostEvent(engine, sessionId, objectId, eventName, params, nullptr);
}

}  // namespace

// ------------------------------------------------------------------ client

CHttpClientObj::CHttpClientObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                               const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId)
    : CNetworkConnectorDataType(engine, OBJ_HTTP_CLIENT, ServiceObjectTypeName(OBJ_HTTP_CLIENT),
                                static_cast<int64_t>(sessionId), objectId),
      m_engine(engine),
      m_connectedEvent(connectedEvent),
      m_disconnectedEvent(disconnectedEvent),
      m_dataEvent(dataEvent) {}

CHttpClientObj::~CHttpClientObj() { Clear(); }

// Each reference moves to a local before the library is called, so a callback or a second Clear
// that arrives meanwhile finds the member empty and does not disconnect or cancel twice.
void CHttpClientObj::Clear() {
  if (m_channel) {
    CYMAutoPtr<hwire::IYMChannelHttpClient> channel(std::move(m_channel));
    channel->Disconnect(0);
  }
  if (m_connector) {
    CYMAutoPtr<hwire::IYMHttpConnector> connector(std::move(m_connector));
    connector->Cancel();
  }
  CNetworkConnectorDataType::Clear();
}

// Takes over a connector fresh from a factory; it must not be null, which both callers check.
// Credentials are set before AsyncOpen, and only as a pair: a user without a password sends none.
// CYM_OK says that opening has begun, not that a connection exists.
int CHttpClientObj::Open(hwire::IYMHttpConnector* connector, const CYMString& url, const CYMString& user,
                         const CYMString& password) {
  m_connector = connector;
  connector->ReleaseReference();  // the factory's reference is the holder's now
  if (!user.empty() && !password.empty()) m_connector->BasicAuthenInfo(user, password);
  return m_connector->AsyncOpen(url, this, nullptr) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Only the connector is replaced here. A channel from an earlier connect stays in use until
// OnConnect brings its successor.
int CHttpClientObj::StartConnect(const CYMString& url, const CYMString& user, const CYMString& password) {
  m_connector.Reset();
  hwire::IYMHttpConnector* connector = nullptr;
  if (hwire::IYMHttpManager::Instance()->CreateHttpConnector(connector) != CYM_OK || !connector) {
    return CYM_ERROR_FAILURE;
  }
  return Open(connector, url, user, password);
}

// Differs from StartConnect in the factory and in the certificate and key, which have to be set
// before Open starts the connection.
int CHttpClientObj::StartConnects(const CYMString& url, const CYMString& user, const CYMString& password,
                                  const CYMString& certificate, const CYMString& key) {
  m_connector.Reset();
  hwire::IYMHttpConnector* connector = nullptr;
  if (moxhttps::IMoxHttps::Instance()->CreateHttpsConnector(connector) != CYM_OK || !connector) {
    return CYM_ERROR_FAILURE;
  }
  // A client certificate when the script names one.
  if (!certificate.empty()) connector->Certificate(certificate);
  if (!key.empty()) connector->PrivateKey(key);
  return Open(connector, url, user, password);
}

// Without a channel the header is dropped silently, so headers can be added only once OnConnect
// has delivered one.
void CHttpClientObj::AddHead(const CYMString& name, const CYMString& value) {
  if (m_channel) m_channel->SetOrAddRequestHeader(name, value);
}

// The method is set before SendData, which sends the request. The wrapper lives until the function
// returns, so the borrowed body is valid throughout the call.
int CHttpClientObj::HttpRequest(const CYMString& method, const CYMString& body) {
  if (!m_connector || !m_channel) return CYM_ERROR_FAILURE;
  m_channel->SetRequestMethod(method);
  CWrappedText wrapped(body);
  return m_channel->SendData(wrapped.Block(), nullptr);
}

// The names are stored before ConnectWebSocket because OnWebSocketOpen reads them, possibly before
// that call returns. They replace the earlier names even when there is no channel and the call
// fails.
int CHttpClientObj::WebSocketRequest(const CYMString& openEvent, const CYMString& dataEvent,
                                     const CYMString& closeEvent) {
  m_openEvent = openEvent;
  m_messageEvent = dataEvent;
  m_closeEvent = closeEvent;
  if (!m_channel) return CYM_ERROR_FAILURE;
  m_channel->ConnectWebSocket(this);
  return CYM_OK;
}

int CHttpClientObj::WebSocketSendText(uint32_t, const CYMString& text) {
  if (!m_channel) return CYM_ERROR_FAILURE;
  CWrappedText wrapped(text);
  return m_channel->SendWebSocketText(wrapped.Block());
}

int CHttpClientObj::WebSocketClose() {
  if (!m_channel) return CYM_ERROR_FAILURE;
  m_channel->CloseWebSocket();
  return CYM_OK;
}

int CHttpClientObj::Disconnect(uint32_t) { return CYM_OK; }

int CHttpClientObj::SendData(uint32_t, CYMMessageBlock*) { return CYM_OK; }

// Posts an event without data. The transport id is 0, as a client object has a single connection
// and needs no id to tell links apart.
void CHttpClientObj::Post(const CYMString& eventName) {
  XMLParams params = FixedParams(0, GetClassObjectId());
  PostEvent(m_engine, static_cast<uint64_t>(GetSessionId()), GetClassObjectId(), eventName, params, nullptr);
}

void CHttpClientObj::OnConnect(long, hwire::IYMChannelHttpClient* channel) {
  if (!channel) return;
  // An earlier channel is disconnected before its reference is replaced. The sink is set before
  // the connected event is posted, so a request made from that event has a receiver for its
  // answer.
  if (m_channel) m_channel->Disconnect(0);
  m_channel = channel;
  m_channel->OpenWithSink(this);
  Post(m_connectedEvent);
}

// The body goes out twice, as the text "eventdata" and as the event's data block. If the channel
// is already gone, the event is still posted, with status 0 and no peer headers.
void CHttpClientObj::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  long status = 0;
  hwire::HttpHeaders headers;
  if (m_channel) {
    m_channel->GetResponseStatus(status);
    m_channel->GetAllHeader(headers);
  }
  XMLParams params = FixedParams(0, GetClassObjectId());
  params.AddParam("eventdata", data.FlattenChained());
  params.AddParam("status", I64ToStr(status));
  AddPeerHeaders(params, headers);
  PostEvent(m_engine, static_cast<uint64_t>(GetSessionId()), GetClassObjectId(), m_dataEvent, params, &data);
}

void CHttpClientObj::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {}

void CHttpClientObj::OnDisconnect(long, tlayer::IYMTransport*) { Post(m_disconnectedEvent); }

void CHttpClientObj::OnWebSocketOpen() { Post(m_openEvent); }

void CHttpClientObj::OnWebSocketReceive(CYMMessageBlock& message) {
  PostWebSocketMessage(m_engine, static_cast<uint64_t>(GetSessionId()), GetClassObjectId(), m_messageEvent, message);
}

void CHttpClientObj::OnWebSocketDisconnect(const CYMString&) { Post(m_closeEvent); }

// ------------------------------------------------------------------ server link

CHttpServerChannel::CHttpServerChannel(CMarkVm* engine, uint32_t transportId, int64_t sessionId,
                                       CHttpServerObj* server, hwire::IYMChannelHttpServer* channel)
    : CNetworkTransportObj(engine, transportId, sessionId), m_channel(channel), m_engine(engine), m_server(server) {}

// Does nothing when the link was disconnected before, since Disconnect returns early without a
// channel.
CHttpServerChannel::~CHttpServerChannel() { Disconnect(0); }

int CHttpServerChannel::Open() {
  if (!m_channel) return CYM_ERROR_FAILURE;
  return m_channel->OpenWithSink(this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CHttpServerChannel::SendData(CYMMessageBlock& block) {
  if (!m_channel) return CYM_ERROR_FAILURE;
  return m_channel->SendData(block, nullptr);
}

// May be called repeatedly: the first call moves the channel out, and later ones return CYM_OK
// without reaching the library. The link stays in the server's table; OnDisconnect is what removes
// it.
int CHttpServerChannel::Disconnect(long reason) {
  if (!m_channel) return CYM_OK;
  CYMAutoPtr<hwire::IYMChannelHttpServer> channel(std::move(m_channel));
  channel->Disconnect(reason);
  return CYM_OK;
}

int CHttpServerChannel::AcceptWebSocket(const CYMString& openEvent, const CYMString& dataEvent,
                                        const CYMString& closeEvent) {
  if (!m_channel) return CYM_ERROR_FAILURE;
  // The proxy carries the accept to the network thread and cannot report
  // the library's refusal of a request that asks for no upgrade: the key
  // is looked at here.
  CYMString key;
  if (m_channel->GetRequestHeader("Sec-WebSocket-Key", key) != CYM_OK || key.empty()) return CYM_ERROR_FAILURE;
  // Reached only when the request carries a key, so a refused accept leaves the earlier names
  // alone. They must be set before the accept, as the open callback reads them.
  m_openEvent = openEvent;
  m_messageEvent = dataEvent;
  m_closeEvent = closeEvent;
  return m_channel->AcceptWebSocketRequest(this);
}

void CHttpServerChannel::AddHead(const CYMString& name, const CYMString& value) {
  if (!m_channel) return;
  // Keep-Alive is set on the network thread, waited for (the proxy
  // schedules the connection's next step there); the channel keeps its
  // headers from answer to answer, so the same value again is not sent.
  const bool keepAlive = strcasecmp(name.c_str(), "Keep-Alive") == 0;
  // For example, "Keep-Alive" with "30" twice reaches the channel once, and a following "60" is
  // sent again. Other headers are passed on each time.
  if (keepAlive && m_keepAliveSet && m_keepAlive == value) return;
  if (m_channel->SetOrAddResponseHeader(name, value) != CYM_OK || !keepAlive) return;
  // Remembered only after the channel took the value, so one that failed is tried again at the
  // next call.
  m_keepAlive = value;
  m_keepAliveSet = true;
}

// The status goes first because SendData sends the answer. Response headers likewise have to be
// added before this call.
int CHttpServerChannel::SendHttpResponse(uint32_t status, CYMMessageBlock& block) {
  if (!m_channel) return CYM_ERROR_FAILURE;
  m_channel->SetResponseStatus(status, CYMString());
  return m_channel->SendData(block, nullptr);
}

int CHttpServerChannel::WebSocketSendText(CYMMessageBlock& message) {
  if (!m_channel) return CYM_ERROR_FAILURE;
  return m_channel->SendWebSocketText(message);
}

// Uses m_server without a test, as the other callbacks do: the server object must outlive its
// links' callbacks.
void CHttpServerChannel::Post(const CYMString& eventName) {
  XMLParams params = FixedParams(0, m_server->GetClassObjectId());
  PostEvent(m_engine, static_cast<uint64_t>(GetXmlSessionId()), m_server->GetClassObjectId(), eventName, params,
            nullptr);
}

// A request whose method is missing or empty raises no event. The event carries the link's own
// transport id, which the script passes back to HttpResponse to answer on this connection.
void CHttpServerChannel::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  if (!m_channel) return;
  CYMString method;
  if (m_channel->GetRequestMethod(method) != CYM_OK || method.empty()) return;
  CYMString path;
  m_channel->GetRequestPath(path);
  hwire::HttpHeaders headers;
  m_channel->GetAllHeader(headers);
  XMLParams params;
  params.AddParam("transportid", U64ToStr(GetTransportId()));
  params.AddParam("requestpath", path);
  params.AddParam("method", method);
  params.AddParam("eventdata", data.FlattenChained());
  params.AddParam("objectid", U64ToStr(m_server->GetClassObjectId()));
  AddPeerHeaders(params, headers);
  PostEvent(m_engine, static_cast<uint64_t>(GetXmlSessionId()), m_server->GetClassObjectId(),
            m_server->GetDataEventName(), params, &data);
}

void CHttpServerChannel::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {}

void CHttpServerChannel::OnDisconnect(long, tlayer::IYMTransport*) {
  // The removal may destroy the link: the last thing done here.
  const uint32_t id = GetTransportId();
  // Id and server are copied to locals, since the members may be gone once RemoveTransport runs.
  // The event is posted before the removal, while the link is still in the table.
  CHttpServerObj* server = m_server;
  server->PostDisConnectedEvent(server->GetDisconnectedEventName(), id);
  server->RemoveTransport(id);
}

void CHttpServerChannel::OnWebSocketOpen() { Post(m_openEvent); }

void CHttpServerChannel::OnWebSocketReceive(CYMMessageBlock& message) {
  PostWebSocketMessage(m_engine, static_cast<uint64_t>(GetXmlSessionId()), m_server->GetClassObjectId(),
                       m_messageEvent, message);
}

void CHttpServerChannel::OnWebSocketDisconnect(const CYMString&) { Post(m_closeEvent); }

// ------------------------------------------------------------------ server

CHttpServerObj::CHttpServerObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                               const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId)
    : CNetworkAcceptorDataType(engine, OBJ_HTTP_SERVER, ServiceObjectTypeName(OBJ_HTTP_SERVER), sessionId, objectId),
      m_engine(engine),
      m_connectedEvent(connectedEvent),
      m_disconnectedEvent(disconnectedEvent),
      m_dataEvent(dataEvent) {}

// The base then drops the links, each of which disconnects its channel.
CHttpServerObj::~CHttpServerObj() { Clear(); }

// Listening stops before the base clears its part. With no acceptor held, the first step is
// skipped, so StartServer can call this on a new object.
void CHttpServerObj::Clear() {
  if (m_acceptor) {
    CYMAutoPtr<hwire::IYMChannelServerAcceptor> acceptor(std::move(m_acceptor));
    acceptor->StopListen(0);
  }
  CNetworkAcceptorDataType::Clear();
}

// Takes over an acceptor fresh from a factory, which must not be null. When listening fails the
// acceptor is released again, so one that is held has started listening.
int CHttpServerObj::Listen(hwire::IYMChannelServerAcceptor* acceptor, const CYMInetAddr& address) {
  m_acceptor = acceptor;
  acceptor->ReleaseReference();  // the factory's reference is the holder's now
  if (m_acceptor->StartListen(this, address) == CYM_OK) return CYM_OK;
  m_acceptor.Reset();
  return CYM_ERROR_FAILURE;
}

// An earlier listener is stopped first, even if the new one then fails to start: the object does
// not fall back to the old address.
int CHttpServerObj::StartServer(const CYMInetAddr& address) {
  Clear();
  hwire::IYMChannelServerAcceptor* acceptor = nullptr;
  if (hwire::IYMHttpManager::Instance()->CreateHttpAcceptor(acceptor) != CYM_OK || !acceptor) {
    return CYM_ERROR_FAILURE;
  }
  return Listen(acceptor, address);
}

// The certificate and key are checked after Clear, so a call with either of them empty fails and
// also ends the earlier listener.
int CHttpServerObj::StartServer(const CYMInetAddr& address, const CYMString& certificate, const CYMString& key) {
  Clear();
  if (certificate.empty() || key.empty()) return CYM_ERROR_FAILURE;
  hwire::IYMChannelServerAcceptor* acceptor = nullptr;
  if (moxhttps::IMoxHttps::Instance()->CreateHttpsAcceptor(acceptor, certificate, key) != CYM_OK || !acceptor) {
    return CYM_ERROR_FAILURE;
  }
  return Listen(acceptor, address);
}

// The cast gives null both for an unknown id and for a link of another type, so callers need just
// one test.
CHttpServerChannel* CHttpServerObj::FindChannel(uint32_t transportId) const {
  return dynamic_cast<CHttpServerChannel*>(FindTransport(transportId));
}

// An unknown id is ignored without a result, unlike in HttpResponse, which returns
// CYM_ERROR_FAILURE for it.
void CHttpServerObj::AddHead(uint32_t transportId, const CYMString& name, const CYMString& value) {
  if (CHttpServerChannel* link = FindChannel(transportId)) link->AddHead(name, value);
}

int CHttpServerObj::HttpResponse(uint32_t transportId, uint32_t status, const CYMString& body) {
  CHttpServerChannel* link = FindChannel(transportId);
  if (!link) return CYM_ERROR_FAILURE;
  CWrappedText wrapped(body);
  return link->SendHttpResponse(status, wrapped.Block());
}

int CHttpServerObj::WebSocketAccept(uint32_t transportId, const CYMString& openEvent, const CYMString& dataEvent,
                                    const CYMString& closeEvent) {
  CHttpServerChannel* link = FindChannel(transportId);
  if (!link) return CYM_ERROR_FAILURE;
  return link->AcceptWebSocket(openEvent, dataEvent, closeEvent);
}

// The text is borrowed, not copied, and the wrapper lasts until the link's call has returned.
int CHttpServerObj::WebSocketSendText(uint32_t transportId, const CYMString& text) {
  CHttpServerChannel* link = FindChannel(transportId);
  if (!link) return CYM_ERROR_FAILURE;
  CWrappedText wrapped(text);
  return link->WebSocketSendText(wrapped.Block());
}

void CHttpServerObj::OnServerCreation(hwire::IYMChannelHttpServer* channel) {
  if (!channel) return;
  // No free id or a link that does not open: the channel, which nobody
  // keeps, closes when this returns.
  AcceptTransport(m_connectedEvent, [&](uint32_t id) {
    // The link is made inside the callback because its constructor needs the id that
    // AcceptTransport supplies. The lambda captures by reference and so is valid only while
    // OnServerCreation runs.
    return CYMAutoPtr<CNetworkTransportObj>(MakeServiceObject<CHttpServerChannel>(
        m_engine, id, static_cast<int64_t>(GetSessionId()), this, channel));
  });
}

}  // namespace markvm
