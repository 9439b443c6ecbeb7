/*
 * Runs one outgoing HTTP or web socket connection for a client process and reports what happens on
 * it as JSON messages carrying the connection's id. StartWebClient opens a connector and sets a
 * retry timer; OnConnect takes over the channel and stops that timer. Requests and web socket
 * calls work only while m_http is set and are otherwise ignored. Answers, web socket events and a
 * disconnect by the other side travel back over m_channel, which must outlive this object.
 */
#include "zolmservice/management/WebClient.h"

#include "ZOLMFeatureLib.h"
#include "moxhttps/MoxHttpsInterface.h"
#include "zolmservice/management/WebClientLibClient.h"
#include "zolmservice/net/ZOLMSendBatch.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr long kRetrySeconds = 5;
constexpr uint64_t kBufferLimit = 1048576;

Json::Value Str(const std::string& text) { return Json::Value(text); }

std::string Id(uint32_t id) { return CZOLMFeatureLib::JsonNumber(static_cast<int>(id)); }

}  // namespace

CWebClient::CWebClient(CWebClientProcess* process, CWebClientLibClient* channel, uint32_t id, const CYMString& url,
                       const CYMString& username, const CYMString& password)
    : m_process(process), m_channel(channel), m_id(id), m_url(url), m_username(username), m_password(password) {}

CWebClient::~CWebClient() {
  // The timer goes first, so that it cannot start a new connection while the object is being taken
  // down.
  m_timer.Cancel();
  CloseChannel();
  ReleaseConnector();
}

void CWebClient::CloseChannel() {
  if (!m_http) return;
  // m_http is emptied before Disconnect, so an OnDisconnect arriving during that call returns at
  // once and reports no close. The local pointer keeps the channel alive until the call is over.
  CYMAutoPtr<hwire::IYMChannelHttpClient> channel(m_http);
  m_http.Reset();
  channel->Disconnect(0);
}

void CWebClient::ReleaseConnector() {
  // No OnConnect may reach a web client that goes or starts over.
  if (m_connector && m_opening) m_connector->Cancel();
  m_opening = false;
  m_connector.Reset();
}

int CWebClient::StartWebClient() {
  CloseChannel();
  ReleaseConnector();
  hwire::IYMHttpConnector* connector = nullptr;
  int rv = CYM_ERROR_FAILURE;
  // A URL with neither scheme gets no connector, yet the timer below is still set and the attempt
  // repeats.
  if (m_url.find("https://") != std::string::npos) {
    rv = moxhttps::IMoxHttps::Instance()->CreateHttpsConnector(connector);
  } else if (m_url.find("http://") != std::string::npos) {
    rv = hwire::IYMHttpManager::Instance()->CreateHttpConnector(connector);
  }
  if (rv == CYM_OK && connector) {
    m_connector = connector;
    // Gives back the reference that came with the creation; m_connector holds its own from the
    // line above.
    connector->ReleaseReference();
    if (!m_username.empty() && !m_password.empty()) m_connector->BasicAuthenInfo(m_username, m_password);
    // Set before the call, because OnConnect may come while AsyncOpen is still running and clears
    // the flag; setting it afterwards would mark a finished open as pending.
    m_opening = true;
    if (m_connector->AsyncOpen(m_url, this, nullptr) != CYM_OK) m_opening = false;
  }
  // Set whatever the outcome above, and the result is CYM_OK even when no open began. An attempt
  // unanswered after 5 seconds is cancelled by the next start, and this goes on until a connection
  // succeeds.
  m_timer.Schedule(this, CYMTimeValue(kRetrySeconds, 0));
  return CYM_OK;
}

void CWebClient::OnTimer(CYMTimerWrapperID* /*timer*/) { StartWebClient(); }

void CWebClient::OnConnect(long result, hwire::IYMChannelHttpClient* channel) {
  m_opening = false;
  Json::Value body(Json::objectValue);
  body["transportid"] = Id(m_id);
  body["url"] = Str(m_url);
  if (result != CYM_OK || !channel) {
    // A good result without a channel is reported as CYM_ERROR_FAILURE, so "reason" does not claim
    // success. The timer keeps running, and each failed attempt sends such a message.
    body["reason"] = CZOLMFeatureLib::JsonNumber(static_cast<int>(result != CYM_OK ? result : CYM_ERROR_FAILURE));
    m_channel->SendJson(utils::ZOLM_WEBCLIENT_CONNECT_RESULT, body);
    return;
  }
  CloseChannel();
  m_http = channel;
  m_http->OpenWithSink(this);
  body["reason"] = "0";
  m_channel->SendJson(utils::ZOLM_WEBCLIENT_CONNECT_RESULT, body);
  // Ends the retries. After a later disconnect nothing here connects again; that takes a new
  // StartWebClient call.
  m_timer.Cancel();
}

void CWebClient::SendRequest(const CYMString& requestUrl, const CYMString& method, const CYMString& content) {
  if (!m_http) return;
  m_http->SetUrlPath(requestUrl);
  uint64_t limit = kBufferLimit;
  // Path, buffer limit and method are set before SendData, which sends the request off with them.
  // If the limit is refused, the channel is closed and the request dropped.
  int rv = m_http->SetOption(hwire::CYM_OPT_HTTP_BUFFER_LIMIT, &limit);
  if (rv != CYM_OK) {
    CYM_TRACE(1, "CWebClient::OnConnect(), SetOption() Failed, " << "cmResult = " << rv);
    CloseChannel();
    return;
  }
  if (m_http->SetRequestMethod(method) != CYM_OK) {
    CYM_TRACE(1, "CWebClient::OnConnect http method error");
    return;
  }
  if (!content.empty()) {
    CYMMessageBlock block(content.size(), content.data(), 0, content.size());
    rv = m_http->SendData(block, nullptr);
    if (rv != CYM_OK) CYM_TRACE(1, "CWebClientHttpConnector::SendData() Failed, " << "cmResult = " << rv);
  } else {
    // A request without content still needs a SendData call to go out, so an empty block is
    // passed.
    CYMMessageBlock block(0);
    rv = m_http->SendData(block, nullptr);
    if (rv != CYM_OK) CYM_TRACE(1, "CWebClientHttpConnector::OnConnect() Failed, " << "cmResult = " << rv);
  }
}

void CWebClient::UpdateWebSocket(const CYMString& url) {
  if (!m_http) return;
  m_http->SetUrlPath(url);
  // From here on the web socket's events arrive at this object's OnWebSocket methods.
  m_http->ConnectWebSocket(this);
}

void CWebClient::SendWebSocket(const CYMString& text) {
  if (!m_http) return;
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  m_http->SendWebSocketText(block);
}

void CWebClient::SendIdOnly(uint16_t type) {
  Json::Value body(Json::objectValue);
  body["transportid"] = Id(m_id);
  m_channel->SendJson(type, body);
}

void CWebClient::OnWebSocketOpen() { SendIdOnly(utils::ZOLM_WEBCLIENT_WEBSOCKET_OPEN); }

void CWebClient::OnWebSocketReceive(CYMMessageBlock& message) {
  Json::Value body(Json::objectValue);
  body["transportid"] = Id(m_id);
  body["websocketdata"] = Str(message.FlattenChained());
  SendOrReport(utils::ZOLM_WEBCLIENT_WEBSOCKET_DATA, body, "websocketdata");
}

// A message that cannot go to the process (a text over what one message
// carries) goes again without its text and with the send's failure as
// "error", so that the process hears of it; a trace line says so.
void CWebClient::SendOrReport(uint16_t type, Json::Value& body, const char* textKey) {
  const int rv = m_channel->SendJson(type, body);
  if (rv == CYM_OK) return;
  CYM_TRACE(0, "CWebClient, message " << type << " of web client " << m_id << " not sent (" << rv << "), its "
                                      << textKey << " holds " << body[textKey].asString().size() << " bytes");
  // `body` is changed in place, so the second message keeps the id and other fields and loses only
  // its text. A failure of this second send is not reported further.
  body[textKey] = "";
  body["error"] = CZOLMFeatureLib::JsonNumber(rv);
  m_channel->SendJson(type, body);
}

void CWebClient::OnWebSocketDisconnect(const CYMString& /*reason*/) {
  SendIdOnly(utils::ZOLM_WEBCLIENT_WEBSOCKET_CLOSED);
}

void CWebClient::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* /*transport*/,
                           tlayer::CYMTransportParameter* /*parameter*/) {
  // Data that arrives after CloseChannel is dropped, as there is no channel left to ask for the
  // status.
  if (!m_http) return;
  const CYMString text = data.FlattenChained();
  long status = 0;
  if (m_http->GetResponseStatus(status) == CYM_ERROR_FAILURE) return;
  // The answers of one pass to one process leave in one write at its end.
  CZOLMSendBatch::HoldUntilPassEnd();
  Json::Value body(Json::objectValue);
  body["code"] = CZOLMFeatureLib::JsonNumber(static_cast<int>(status));
  body["transportid"] = Id(m_id);
  body["content"] = Str(text);
  SendOrReport(utils::ZOLM_WEBCLIENT_RECEIVE, body, "content");
}

void CWebClient::OnSend(tlayer::IYMTransport* /*transport*/, tlayer::CYMTransportParameter* /*parameter*/) {}

void CWebClient::OnDisconnect(long /*reason*/, tlayer::IYMTransport* /*transport*/) {
  // An empty m_http means that this side closed the channel itself; the process is told only of a
  // close it did not cause.
  if (!m_http) return;
  CloseChannel();
  SendIdOnly(utils::ZOLM_WEBCLIENT_CLOSED);
}

}  // namespace zolmservice
}  // namespace zolm
