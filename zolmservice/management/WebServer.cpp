/*
 * Listens for HTTP or HTTPS connections, gives each one an id and a handler, and keeps the tables
 * through which answers, WebSocket texts and sessions are found again. A new connection passes the
 * limits before login, if login is on, then takes an id and is opened with its handler. Answers
 * come back by id; when the connection has gone, the late answer releases the id that was kept for
 * it. Handlers and sessions are raw pointers that take themselves out of the tables as they are
 * destroyed, so loops that delete them either collect them first or stop after one.
 */
#include "zolmservice/management/WebServer.h"

#include <iterator>

#include "ZOLMUtils.h"
#include "moxhttps/MoxHttps.h"
#include "osal/osal.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/WebServerSink.h"

namespace zolm {
namespace zolmservice {

CSession::CSession(const std::string& key, CWebServer* server) : m_key(key), m_server(server) { ResetTime(); }

// Removal goes by key, not by pointer. Code that deletes a session must therefore take it out of
// the table first if another session may be entered under the same key.
CSession::~CSession() {
  m_timer.Cancel();
  if (m_server) m_server->RemoveSession(m_key);
}

void CSession::ResetTime() {
  m_timer.Cancel();
  m_timer.Schedule(this, moxbase::CYMTimeValue(kIdleSeconds, 0), 1);
}

// Nothing may touch the session after this. Its destructor also clears the table entry, so a
// session pointer must not be kept across timer callbacks; look it up by key again.
void CSession::OnTimer(moxbase::CYMTimerWrapperID*) { delete this; }

CWebServerSink* CWebServerWebSocketManager::FindWebSocket(uint32_t id) const {
  auto it = m_table.find(id);
  return it == m_table.end() ? nullptr : it->second;
}

// One slot more than there are ids, so that ids 1 to kMaxConnections index the vector directly and
// 0 stays free to mean "no id".
CWebServer::CWebServer(CMoxGui* owner, const CWebServerConfig& config)
    : m_idUsed(kMaxConnections + 1, false), m_owner(owner), m_config(config) {
  m_keepAlive = config.m_keepalive_enable;
  // Settings of zero or below fall back to 5 requests and 60 seconds, which gives the header
  // "timeout=60;max=5".
  m_keepAliveMax = config.m_keepalive_max > 0 ? static_cast<uint32_t>(config.m_keepalive_max) : 5;
  m_keepAliveTimeout = config.m_keepalive_timeout > 0 ? static_cast<uint32_t>(config.m_keepalive_timeout) : 60;
  m_keepAliveHeader = "timeout=" + std::to_string(m_keepAliveTimeout) + ";max=" + std::to_string(m_keepAliveMax);
  m_docsFolder = std::string(moxbase::GetBinHomePath()) + "/resources/api/zolm/v1/docs";
}

CWebServer::~CWebServer() {
  // Set before anything is deleted: from here on RemoveSession leaves the table alone and
  // RemoveConnection no longer keeps ids for owed answers.
  m_destroying = true;
  m_sweepTimer.Cancel();
  StopListen_i();
  // The handlers and sessions still alive go with the server, so that no
  // channel calls back into it afterwards.
  while (!m_connections.empty()) delete m_connections.begin()->second;
  while (!m_sessions.empty()) {
    CSession* session = m_sessions.begin()->second;
    m_sessions.erase(m_sessions.begin());
    delete session;
  }
}

int CWebServer::Start(const CYMInetAddr& address, const CYMString& protocol) {
  m_address = address;
  m_protocol = protocol;
  int rv = Start_i();
  if (rv != CYM_OK) {
    osal_printf("[ERR] zolmservice: the web server cannot listen on %s (%s; setting [WebServer] server_ip, "
                "server_port), rv=%d\n",
                address.ToString().c_str(), protocol.c_str(), rv);
  }
  return rv;
}

void CWebServer::StopListen_i() {
  if (m_httpAcceptor) {
    m_httpAcceptor->StopListen(0);
    m_httpAcceptor.Reset();
  }
  if (m_httpsAcceptor) {
    m_httpsAcceptor->StopListen(0);
    m_httpsAcceptor.Reset();
  }
}

// The channels close a connection that waits for a request head longer
// than the keep-alive timeout, or whose head is slower than the head
// timeout, by themselves.
hwire::CYMHttpLimits CWebServer::ChannelLimits() const {
  hwire::CYMHttpLimits limits;
  limits.m_maxWebSocketMessageBytes = static_cast<size_t>(m_config.m_websocket_max_message);
  limits.m_idleTimeoutSeconds = static_cast<long>(m_keepAliveTimeout);
  limits.m_headTimeoutSeconds = m_config.m_header_timeout;
  return limits;
}

int CWebServer::Start_i() {
  // Lets Start be called again with another address or protocol: the earlier listener is closed
  // before the new one opens.
  StopListen_i();
  // The sweep runs on the thread that serves the connections.
  if (!m_sweepTimer.IsScheduled()) m_sweepTimer.Schedule(this, moxbase::CYMTimeValue(kSweepSeconds, 0), 0);
  if (m_protocol == "http") {
    m_httpAcceptor = new hwire::CYMChannelHttpServerAcceptor;
    m_httpAcceptor->SetLimits(ChannelLimits());
    int rv = m_httpAcceptor->StartListen(this, m_address);
    // Dropping the acceptor after a failure keeps IsListening false.
    if (rv != CYM_OK) m_httpAcceptor.Reset();
    return rv;
  }
  if (m_protocol == "https") {
    // A setting left empty takes both files of the installation's private
    // folder; "${NAME}" references are expanded.
    auto expand = [](const std::string& text) {
      return text.compare(0, 2, "${") == 0 ? std::string(utils::GetEnvToString(text)) : text;
    };
    std::string certificate = expand(m_config.m_ssl_certificate);
    std::string key = expand(m_config.m_ssl_certificate_key);
    // Tested after the expansion, so a reference that expands to nothing also falls back to the
    // private folder. Both paths are replaced together, which keeps certificate and key a pair.
    if (certificate.empty() || key.empty()) {
      const std::string folder = std::string(utils::GetZOLMRoot()) + "/system/privatefile/";
      certificate = folder + "servercert.pem";
      key = folder + "serverkey.pem";
    }
    hwire::IYMChannelServerAcceptor* acceptor = nullptr;
    if (moxhttps::IMoxHttps::Instance()->CreateHttpsAcceptor(acceptor, certificate, key) != CYM_OK || !acceptor)
      return CYM_ERROR_FAILURE;
    m_httpsAcceptor = acceptor;
    acceptor->ReleaseReference();  // the slot holds it now
    // Limits and ciphers are set before listening starts. An acceptor of any other class listens
    // without them.
    if (auto* real = dynamic_cast<moxhttps::CYMChannelServerHttpsAcceptor*>(acceptor)) {
      real->SetLimits(ChannelLimits());
      real->SetCiphers(m_config.m_ssl_ciphers);
    }
    int rv = m_httpsAcceptor->StartListen(this, m_address);
    if (rv != CYM_OK) m_httpsAcceptor.Reset();
    return rv;
  }
  return CYM_ERROR_FAILURE;
}

// The returned reference is to a member that a later call may rewrite, so copy the text if it must
// last.
const CYMString& CWebServer::GetHttpDate() {
  const time_t now = time(nullptr);
  if (now != m_dateOf) {
    m_dateOf = now;
    m_date = OSAL_FormatHttpDate(now);
  }
  return m_date;
}

// Searches onward from the id after the last one given, wrapping from 8000 to 1, so a freed id is
// normally not reused at once.
uint32_t CWebServer::AllocateId() {
  for (uint32_t n = 0; n < kMaxConnections; ++n) {
    uint32_t id = m_nextId;
    m_nextId = m_nextId % kMaxConnections + 1;
    if (!m_idUsed[id]) {
      m_idUsed[id] = true;
      return id;
    }
  }
  // Every id is taken: an answer still owed to a connection that went
  // longest ago gives way.
  if (m_heldIds.empty()) return 0;
  // The id stays marked in m_idUsed, as it passes straight from the old connection to the new one.
  const uint32_t id = m_heldIds.front();
  m_heldIds.pop_front();
  return id;
}

void CWebServer::FreeId(uint32_t id) {
  if (id >= 1 && id <= kMaxConnections) m_idUsed[id] = false;
}

void CWebServer::OnServerCreation(hwire::IYMChannelHttpServer* channel) {
  std::string source;
  if (m_config.m_zolmauth) {
    CYMInetAddr peer;
    if (channel->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer) == CYM_OK) source = peer.GetIpDisplayName();
    // Checked before an id or a handler is spent on the connection. Peers whose address cannot be
    // read share one count.
    auto from = m_preLoginFrom.find(source);
    if (from != m_preLoginFrom.end() && from->second >= kMaxPreLoginPerSource) {
      RefusePreLogin(source);
      return;  // the channel nobody kept closes
    }
  }
  uint32_t id = AllocateId();
  if (!id) {
    CYM_TRACE(0, "CWebServer::OnServerCreation, all connection ids in use, connection dropped");
    return;
  }
  CWebServerSink* handler = new CWebServerSink(channel, this, id);
  if (m_config.m_zolmauth && !handler->StartPreLogin(source)) {
    delete handler;
    return;
  }
  if (channel->OpenWithSink(handler) != CYM_OK) delete handler;
}

void CWebServer::RefusePreLogin(const std::string& source) {
  ++m_refusedPreLogin;
  // Traced once in a while: a flood of connections is no flood of lines.
  if ((m_refusedPreLogin & (m_refusedPreLogin - 1)) == 0) {
    CYM_TRACE(0, "CWebServer::OnServerCreation, " << m_preLogin.size() << " connections before login, from "
                                                  << source << " " << m_preLoginFrom[source] << "; "
                                                  << m_refusedPreLogin << " closed at once so far");
  }
}

bool CWebServer::EnterPreLogin(CWebServerSink* handler, const std::string& source, uint64_t& order) {
  // Creates a zero count for a new source. A refusal below erases it again, so refused addresses
  // do not pile up in the map.
  size_t& held = m_preLoginFrom[source];
  if (held >= kMaxPreLoginPerSource) {
    RefusePreLogin(source);
    if (!held) m_preLoginFrom.erase(source);
    return false;
  }
  if (m_preLogin.size() >= kMaxPreLogin) {
    auto most = m_preLoginFrom.end();
    for (auto it = m_preLoginFrom.begin(); it != m_preLoginFrom.end(); ++it) {
      if (most == m_preLoginFrom.end() || it->second > most->second) most = it;
    }
    // Only a source holding strictly more than the newcomer gives way. With all 256 places taken
    // and the largest share 10, a source holding 9 gets a place and one holding 10 is refused.
    if (most == m_preLoginFrom.end() || most->second <= held) {
      RefusePreLogin(source);
      if (!held) m_preLoginFrom.erase(source);
      return false;
    }
    // A copy, because deleting the handler can erase the count entry that `most` points at.
    const std::string crowded = most->first;
    // The keys rise with arrival, so the first match is that source's oldest connection. The loop
    // must stop after the delete, which removes the entry it stands on.
    for (const auto& entry : m_preLogin) {
      if (entry.second->GetPreLoginSource() != crowded) continue;
      CYM_TRACE(1, "CWebServer::EnterPreLogin, every place before login taken, the oldest connection of "
                       << crowded << " gives way to " << source);
      delete entry.second;  // leaves the book
      break;
    }
  }
  order = ++m_preLoginOrder;
  m_preLogin[order] = handler;
  ++m_preLoginFrom[source];
  return true;
}

void CWebServer::LeavePreLogin(uint64_t order, const std::string& source) {
  // An order number no longer in the book changes nothing, so a repeated call cannot lower the
  // count twice.
  if (!m_preLogin.erase(order)) return;
  auto from = m_preLoginFrom.find(source);
  if (from != m_preLoginFrom.end() && --from->second == 0) m_preLoginFrom.erase(from);
}

void CWebServer::OnTimer(moxbase::CYMTimerWrapperID*) {
  const int64_t now = moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec();
  const int64_t limit = static_cast<int64_t>(m_keepAliveTimeout) * 1000;
  // Collected first, since deleting a handler changes m_connections. With a 60 s timeout and a
  // sweep every 10 s, a silent connection goes roughly 60 to 70 s after its last byte.
  std::vector<CWebServerSink*> idle;
  for (const auto& entry : m_connections) {
    CWebServerSink* handler = entry.second;
    if (handler->IsWebSocket()) continue;
    // Idle since the last byte the peer sent: a request that is still
    // arriving, or one sent a moment ago, is not idle.
    if (now - handler->GetLastReceiveTime() > limit) idle.push_back(handler);
  }
  for (CWebServerSink* handler : idle) delete handler;
}

int CWebServer::SendAPIResponse(uint32_t id, const CYMString& json) {
  auto it = m_connections.find(id);
  if (it == m_connections.end()) {
    AnswerForGoneConnection(id);
    return CYM_ERROR_FAILURE;
  }
  return it->second->SendAPIResponse(json);
}

int CWebServer::SendHttpResponse(uint32_t id, const CYMString& code, const CYMString& reason, const CYMString& body) {
  auto it = m_connections.find(id);
  if (it == m_connections.end()) {
    AnswerForGoneConnection(id);
    return CYM_ERROR_FAILURE;
  }
  return it->second->SendHttpResponse(code, reason, body);
}

void CWebServer::AnswerForGoneConnection(uint32_t id) {
  // Only an id that is being held is freed. An answer for any other id has no effect, so it cannot
  // release an id twice.
  for (auto it = m_heldIds.begin(); it != m_heldIds.end(); ++it) {
    if (*it != id) continue;
    m_heldIds.erase(it);
    FreeId(id);
    return;
  }
}

void CWebServer::SendWebSocket(const CYMString& text, uint32_t id) {
  CWebServerSink* handler = m_webSockets.FindWebSocket(id);
  if (handler) handler->SendWebSocket(text);
}

int CWebServer::ClearHttpSession(uint32_t id) {
  auto it = m_connections.find(id);
  if (it == m_connections.end()) return CYM_ERROR_FAILURE;
  CWebServerSink* handler = it->second;
  // Connection and session both leave their tables before either is deleted, and the handler
  // forgets its key, so that no destructor reaches the session a second time. `session` may be
  // null, which delete accepts.
  m_connections.erase(it);
  CSession* session = nullptr;
  auto found = m_sessions.find(handler->GetSessionKey());
  if (found != m_sessions.end()) {
    session = found->second;
    m_sessions.erase(found);
  }
  handler->ForgetSessionKey();
  delete handler;
  delete session;
  return CYM_OK;
}

void CWebServer::OnWebSocketRequest(const CYMString& text) {
  if (m_owner) m_owner->OnWebSocketRequest(text);
}

CSession* CWebServer::FindSession(const std::string& key) const {
  auto it = m_sessions.find(key);
  return it == m_sessions.end() ? nullptr : it->second;
}

// Takes ownership in every case. After false the pointer is already deleted and the caller must
// not use it.
bool CWebServer::AddSession(CSession* session) {
  auto it = m_sessions.find(session->GetId());
  if (it == m_sessions.end() && m_sessions.size() >= kMaxSessions) {
    CYM_TRACE(1, "CWebServer::AddSession, the session table is full, no session for the new key");
    delete session;  // not in the table: its removal finds nothing
    return false;
  }
  if (it != m_sessions.end() && it->second != session) {
    CSession* old = it->second;
    // Erased before the delete, and the new session is entered only afterwards: the old one's
    // destructor removes by key and would otherwise take out its successor.
    m_sessions.erase(it);
    delete old;
  }
  m_sessions[session->GetId()] = session;
  return true;
}

void CWebServer::RemoveSession(const std::string& key) {
  if (!m_destroying) m_sessions.erase(key);
}

void CWebServer::DestroySession(const std::string& key) {
  auto it = m_sessions.find(key);
  if (it == m_sessions.end()) return;
  CSession* session = it->second;
  m_sessions.erase(it);
  delete session;
}

bool CWebServer::TakeAnswerer(uint32_t id, const void* channel) {
  auto it = m_answerers.find(id);
  // A channel that does not match leaves the record in place, so the right one can still answer. A
  // match uses it up, and a second answer is refused.
  if (it == m_answerers.end() || it->second != channel) return false;
  m_answerers.erase(it);
  return true;
}

void CWebServer::ForgetAnswerer(const void* channel) {
  for (auto it = m_answerers.begin(); it != m_answerers.end();) {
    it = it->second == channel ? m_answerers.erase(it) : std::next(it);
  }
}

void CWebServer::RemoveConnection(uint32_t id, bool answerOwed) {
  m_connections.erase(id);
  m_answerers.erase(id);
  if (answerOwed && !m_destroying) {
    // Appended while still marked as used, so the front of the queue is the id held longest, the
    // one AllocateId gives up first.
    m_heldIds.push_back(id);
    return;
  }
  FreeId(id);
}

}  // namespace zolmservice
}  // namespace zolm
