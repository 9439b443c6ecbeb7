/*
 * Runs NETCONF over SSH for attached processes: the client bridge keeps one outgoing session, the
 * server bridge a listener with numbered sessions and logins that wait for an answer. Incoming
 * data goes to CNetconfTransport, which cuts it into messages at the marker and hands them to its
 * bridge, which sends them to the channel in m_channel; outgoing text takes the reverse path and
 * gets the marker added. OnZOLTInit must run before a start, which uses the addresses it read.
 * Teardown empties a member before calling into SSH, so a callback made meanwhile finds nothing to
 * act on.
 */
#include "zolmservice/management/NetconfProcess.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ZOLMConfig.h"
#include "ZOLMFeatureLib.h"
#include "ZOLMMessage.h"
#include "zolmservice/management/NetconfLibClients.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// The end-of-message mark of NETCONF 1.0 over SSH. It is the sole framing used here, so message
// text arrives and leaves without a length.
const char kNetconfMarker[] = "]]>]]>";

namespace {

// sizeof counts the closing zero byte too: 7 - 1 = 6.
constexpr size_t kMarkerLength = sizeof(kNetconfMarker) - 1;

CYMInetAddr Address(const CYMString& ip, const CYMString& port) {
  // atoi gives 0 for an empty or non-numeric setting, so a missing port becomes port 0 and not an
  // error here.
  return CYMInetAddr(ip.c_str(), static_cast<uint16_t>(atoi(port.c_str())));
}

Json::Value ReasonBody(long reason) {
  Json::Value body(Json::objectValue);
  // The reason travels as unsigned decimal text, so -1 is sent as "4294967295".
  body["aReason"] = std::to_string(static_cast<uint32_t>(reason));
  return body;
}

Json::Value SessionBody(const std::string& id) {
  Json::Value body(Json::objectValue);
  body["transportid"] = id;
  return body;
}

}  // namespace

// ------------------------------------------------------------ transport

CNetconfTransport::CNetconfTransport(moxssh2::IYMSSHTransport* ssh) : m_ssh(ssh) {
  // Makes this object the receiver of the connection's data and disconnect calls.
  if (m_ssh) m_ssh->OpenWithSink(this);
}

CNetconfTransport::~CNetconfTransport() { Close(); }

void CNetconfTransport::Close() {
  // Moving the reference out first leaves m_ssh null, which makes a second Close do nothing and
  // lets the receive and disconnect handlers return at once if Disconnect calls them. For the same
  // reason Close never leads to OnClosed; whoever closes must report the end itself.
  CYMAutoPtr<moxssh2::IYMSSHTransport> ssh(std::move(m_ssh));
  if (ssh) ssh->Disconnect(0);
}

int CNetconfTransport::SendMessage(const char* text, size_t length) {
  if (!m_ssh) return CYM_ERROR_FAILURE;
  // A null text counts as empty and sends the marker alone. Otherwise "<a/>" (4 bytes) goes out as
  // "<a/>]]>]]>" (10 bytes).
  std::string message(text ? text : "", text ? length : 0);
  message.append(kNetconfMarker, kMarkerLength);
  // The block borrows the string's memory and must not free it, hence DONT_DELETE; it is valid
  // only while the local message lives.
  CYMMessageBlock block(message.size(), message.data(), CYMMessageBlock::DONT_DELETE, message.size());
  return m_ssh->SendData(block);
}

void CNetconfTransport::OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* /*transport*/) {
  if (!m_ssh) return;
  // The owner may drop its reference while told of a message or an end.
  CYMAutoPtr<CNetconfTransport> self(this);
  // Data is appended before the search, so a marker split over two receives is still found. An
  // empty block adds nothing but still lets a message that is already waiting go out.
  if (block.GetChainedLength() > 0) m_buffer += block.FlattenChained();
  const size_t at = m_buffer.find(kNetconfMarker);
  // One message at most is passed on per receive. After "a]]>]]>b]]>]]>" the owner gets "a", and
  // the 7 bytes "b]]>]]>" stay until the next call.
  if (at != std::string::npos) {
    const std::string message = m_buffer.substr(0, at);
    // The message and its marker leave the buffer before OnMessage runs, so the buffer is already
    // consistent whatever the owner does in that call.
    m_buffer.erase(0, at + kMarkerLength);
    OnMessage(message);
  }
  // Complete messages waiting for their receive count too: a peer that
  // sends faster than one message per receive is closed at the cap.
  if (m_ssh && m_buffer.size() > kNetconfMaxBuffered) {
    CYM_TRACE(1, "CNetconfTransport: more than " << kNetconfMaxBuffered << " bytes unread, closed");
    // Close reports nothing, so the owner is told through OnClosed afterwards, when the connection
    // is already gone and the buffer empty.
    Close();
    m_buffer.clear();
    OnClosed(CYM_ERROR_FAILURE);
  }
}

void CNetconfTransport::OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* /*transport*/) {
  if (!m_ssh) return;
  CYMAutoPtr<CNetconfTransport> self(this);
  // The peer has already ended the connection, so the reference is dropped without a Disconnect. A
  // later Close then finds nothing to do.
  m_ssh.Reset();
  OnClosed(reason);
}

// ------------------------------------------------------------ client bridge

void CNetconfClientTransport::OnMessage(const std::string& text) {
  if (m_process) m_process->OnTransportMessage(this, text);
}

void CNetconfClientTransport::OnClosed(long reason) {
  if (m_process) m_process->OnTransportClosed(this, reason);
}

CNetconfClientProcess::~CNetconfClientProcess() {
  // A running connect is cancelled first, so that it cannot deliver a new session to a bridge that
  // is being destroyed.
  CancelConnect();
  m_transport.Reset();
}

int CNetconfClientProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  // The settings are read once here; StartConnect uses these copies, so a changed file has no
  // effect until the next init.
  file->Open(GetZOLMServiceConfigPathFromBinHome());
  m_serverIp = GetZOLMSettingString(*file, "NetconfClient", "serverip");
  m_serverPort = GetZOLMSettingString(*file, "NetconfClient", "serverport");
  m_userName = GetZOLMSettingString(*file, "NetconfClient", "username");
  m_password = GetZOLMSettingString(*file, "NetconfClient", "password");
  m_subsystem = GetZOLMSettingString(*file, "NetconfClient", "subsystem");
  file->Close();
  m_configured = true;
  return CYM_OK;
}

int CNetconfClientProcess::OnZOLTUnInit() {
  // Ends just a connect in progress. An established session lasts until its channel disconnects or
  // detaches, the peer ends it or the bridge is destroyed.
  CancelConnect();
  return CYM_OK;
}

void CNetconfClientProcess::CancelConnect() {
  // Flag and connector are cleared before the call out, so a callback from CancelConnect sees no
  // connect running. The established session in m_transport is not touched.
  m_connecting = false;
  CYMAutoPtr<moxssh2::IYMSSHConnector> connector(std::move(m_connector));
  if (connector) connector->CancelConnect(0);
}

int CNetconfClientProcess::StartConnect(CNetconfClientLibClient* channel) {
  // The connection stays with the process that asked for it while its
  // connect runs or its session is up: another's 97 is refused.
  if (m_channel && m_channel != channel && (m_connecting || m_transport)) {
    CYM_TRACE(1, "CNetconfClientProcess::StartConnect, the connection is another process's: refused");
    if (channel) channel->SendJson(ZOLM_NETCONF_CLIENT_CONNECTED, ReasonBody(CYM_ERROR_FAILURE));
    return CYM_ERROR_FAILURE;
  }
  // A session left without its channel must not pass to a new one. When the same channel asks
  // again, its present session stays up until the new connect succeeds and replaces it.
  if (m_channel != channel) m_transport.Reset();
  m_channel = channel;
  // One connect runs at a time: an earlier one is given up before m_connector is filled again.
  CancelConnect();
  int rv = moxssh2::IYMSSH::Instance()->CreateSSHConnector(m_connector);
  if (rv == CYM_OK && m_connector) {
    const CYMInetAddr server = Address(m_serverIp, m_serverPort);
    CYM_TRACE(2, "CNetconfClientProcess::StartConnect, " << server.ToString().c_str() << " as " << m_userName.c_str()
                                                         << ", subsystem \"" << m_subsystem.c_str() << "\"");
    rv = m_connector->AsycConnect(this, server, m_userName, m_password, CYMString(), !m_subsystem.empty(),
                                  m_subsystem.c_str(), true, nullptr, nullptr);
    if (rv == CYM_OK) {
      m_connecting = true;
      return CYM_OK;
    }
  } else if (rv == CYM_OK) {
    // Creation claimed success but gave no connector; without this the process would be told the
    // connect succeeded.
    rv = CYM_ERROR_FAILURE;
  }
  // A connect that cannot start is reported like one that failed.
  CYM_TRACE(1, "CNetconfClientProcess::StartConnect, cannot connect: " << rv);
  // Drops the connector that could not start. The caller then gets the failure twice, as the
  // connected message with its reason and as the return value.
  CancelConnect();
  if (m_channel) m_channel->SendJson(ZOLM_NETCONF_CLIENT_CONNECTED, ReasonBody(rv));
  return rv;
}

void CNetconfClientProcess::OnSSHConnectIndication(long reason, moxssh2::IYMSSHTransport* transport,
                                                   moxssh2::IYMSSHAcceptorConnectorId* /*id*/) {
  // Success without a transport is turned into a failure, so CYM_OK reaches the process only when
  // there is a session to use.
  if (reason == CYM_OK && !transport) reason = CYM_ERROR_FAILURE;
  m_connecting = false;
  CYM_TRACE(2, "CNetconfClientProcess::OnSSHConnectIndication, " << reason);
  // Replaces the session of an earlier connect, if there is one. After a failure that earlier
  // session stays in use.
  if (reason == CYM_OK) m_transport = new CNetconfClientTransport(this, transport);
  if (m_channel) m_channel->SendJson(ZOLM_NETCONF_CLIENT_CONNECTED, ReasonBody(reason));
}

int CNetconfClientProcess::SendNetconfData(CNetconfClientLibClient* channel, const char* text, size_t length) {
  // Text is taken only from the channel that owns the connection, and only once a session exists;
  // nothing is queued while the connect runs.
  if (channel != m_channel || !m_transport) return CYM_ERROR_FAILURE;
  return m_transport->SendMessage(text, length);
}

int CNetconfClientProcess::DisconnectClient(CNetconfClientLibClient* channel) {
  if (channel != m_channel) return CYM_ERROR_FAILURE;
  // The process gets no closed message for an end it asked for. Its channel stays in m_channel,
  // but with neither a connect nor a session left another process may now connect.
  CancelConnect();
  m_transport.Reset();
  return CYM_OK;
}

void CNetconfClientProcess::Detach(CNetconfClientLibClient* channel) {
  if (channel != m_channel) return;
  // Called from the channel's destructor, so the pointer is cleared before the teardown; nothing
  // that happens during it can send through the dying channel.
  m_channel = nullptr;
  CancelConnect();
  m_transport.Reset();
}

void CNetconfClientProcess::OnTransportMessage(CNetconfClientTransport* transport, const std::string& text) {
  // A session that has been replaced may still deliver; its text is dropped so it cannot mix with
  // that of the current one.
  if (transport != m_transport.Get() || !m_channel) return;
  if (m_channel->Send(ZOLM_NETCONF_CLIENT_DATA, text.data(), text.size()) != CYM_OK) {
    CYM_TRACE(1, "CNetconfClientProcess: a message of " << text.size() << " bytes not delivered");
  }
}

void CNetconfClientProcess::OnTransportClosed(CNetconfClientTransport* transport, long reason) {
  // The late end of a replaced session must not reset the current one.
  if (transport != m_transport.Get()) return;
  CYM_TRACE(2, "CNetconfClientProcess: the NETCONF server session ended, " << reason);
  // The session is released before the report, so the bridge is already free for a new connect
  // when the process hears of the end. The transport's own self reference keeps it alive until its
  // handler returns.
  m_transport.Reset();
  if (m_channel) m_channel->SendJson(ZOLM_NETCONF_CLIENT_CLOSED, ReasonBody(reason));
}

// ------------------------------------------------------------ server bridge

CNetconfSSHTransport::CNetconfSSHTransport(uint32_t id, CNetconfServerProcess* process,
                                           moxssh2::IYMSSHTransport* ssh)
    : CNetconfTransport(ssh), m_id(id), m_idText(std::to_string(id)), m_process(process) {}

void CNetconfSSHTransport::OnMessage(const std::string& text) {
  if (m_process) m_process->OnSessionMessage(this, text);
}

void CNetconfSSHTransport::OnClosed(long /*reason*/) {
  // The reason ends here: the server's closed message carries just the session id.
  if (m_process) m_process->OnSessionClosed(this);
}

CNetconfServerProcess::~CNetconfServerProcess() {
  // Clearing the channel first silences all reports during the teardown. The listener stops before
  // the sessions close, so no new session can be added behind the loop.
  m_channel = nullptr;
  StopListener();
  CloseSessions();
}

int CNetconfServerProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile* file = CConfigFile::Instance();
  file->Open(GetZOLMServiceConfigPath());
  m_serverIp = GetZOLMSettingString(*file, "NetconfServer", "server_ip");
  m_serverPort = GetZOLMSettingString(*file, "NetconfServer", "server_port");
  file->Close();
  m_configured = true;
  return CYM_OK;
}

int CNetconfServerProcess::OnZOLTUnInit() {
  // Stops new logins and sessions; established sessions run on until they are closed, their
  // channel detaches or the bridge is destroyed.
  StopListener();
  return CYM_OK;
}

void CNetconfServerProcess::StopListener() {
  // Logins of the old listener cannot be answered any more.
  m_logins.clear();
  // With m_acceptor already null, a login request arriving during StopListen is ignored. Sessions
  // that are already up are left alone.
  CYMAutoPtr<moxssh2::IYMSSHAcceptor> acceptor(std::move(m_acceptor));
  if (acceptor) acceptor->StopListen(0);
}

void CNetconfServerProcess::CloseSessions() {
  std::unordered_map<uint32_t, CYMAutoPtr<CNetconfSSHTransport>> sessions;
  // The swap leaves m_sessions empty, so a callback during Close finds no entry and cannot change
  // the map being walked. The ids go back to the allocator, and no closed messages are sent.
  sessions.swap(m_sessions);
  for (auto& entry : sessions) {
    entry.second->Close();
    m_ids.Free(entry.first);
  }
}

int CNetconfServerProcess::Notify(uint16_t type, const Json::Value& body) {
  return m_channel ? m_channel->SendJson(type, body) : CYM_ERROR_FAILURE;
}

int CNetconfServerProcess::StartServer(CNetconfClient* channel) {
  // The listener and its sessions belong to the process that started it
  // until it detaches, or stops it with no session left: another's 103
  // would receive the next logins' passwords and the sessions' messages.
  if (m_channel && m_channel != channel && (m_acceptor || !m_sessions.empty())) {
    CYM_TRACE(1, "CNetconfServerProcess::StartServer, the listener is another process's: refused");
    return CYM_ERROR_FAILURE;
  }
  // A repeated start by the same channel replaces the listener and forgets the waiting logins, but
  // keeps the sessions.
  StopListener();
  // Set before listening begins, because a login request that finds no channel is refused.
  m_channel = channel;
  int rv = moxssh2::IYMSSH::Instance()->CreateSSHAcceptor(m_acceptor);
  if (rv == CYM_OK && m_acceptor) {
    const CYMInetAddr local = Address(m_serverIp, m_serverPort);
    rv = m_acceptor->StartListen(this, local, nullptr, nullptr);
    CYM_TRACE(1, "CNetconfServerProcess::StartServer, " << local.ToString().c_str() << ": " << rv);
    if (rv == CYM_OK) return CYM_OK;
  } else if (rv == CYM_OK) {
    // Success without an acceptor counts as a failure, so the caller never takes it for a running
    // listener.
    rv = CYM_ERROR_FAILURE;
  }
  // Clears what is left of the failed start. Unlike the client's connect, the failure is reported
  // by the return value alone.
  StopListener();
  return rv;
}

int CNetconfServerProcess::StopServer(CNetconfClient* channel) {
  if (channel != m_channel) return CYM_ERROR_FAILURE;
  // The sessions stay up and still belong to this channel, so another process cannot start the
  // listener until the last of them has ended.
  StopListener();
  return CYM_OK;
}

void CNetconfServerProcess::OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password,
                                                     const CYMString& method, const CYMString& submethod,
                                                     const CYMInetAddr& peer) {
  // The decision is the process's, so this does not wait for it: the peer is stored under a
  // channel id, the login goes out as a message, and SSHAuthenticateResponse later finds the peer
  // by that id.
  if (!m_acceptor) return;
  if (!m_channel) {
    // With no process to ask, the login is refused at once, so the peer is not left waiting for an
    // answer.
    m_acceptor->SendAuthResult(CYM_ERROR_FAILURE, method, submethod, peer);
    return;
  }
  // A peer waits for one answer at a time: a new attempt makes its earlier
  // channel id void, so a late answer cannot decide it.
  for (auto it = m_logins.begin(); it != m_logins.end();) {
    it = it->second == peer ? m_logins.erase(it) : std::next(it);
  }
  // At the limit one waiting login is refused and removed to make room, so the table never grows
  // past kMaxPendingLogins.
  if (m_logins.size() >= kMaxPendingLogins) {
    auto oldest = m_logins.begin();
    CYM_TRACE(1, "CNetconfServerProcess: " << kMaxPendingLogins << " logins waiting, "
                                           << oldest->second.ToString().c_str() << " refused");
    m_acceptor->SendAuthResult(CYM_ERROR_FAILURE, method, submethod, oldest->second);
    m_logins.erase(oldest);
  }
  // Ids are never reused (their text stays a positive "%d").
  m_lastLogin = m_lastLogin >= 0x7fffffffu ? 1 : m_lastLogin + 1;
  // Ids run from 1 to 2147483647 and then start at 1 again. 0 is never given out, so an answer
  // without a channelid, which reads as 0, matches no login. The entry is made before the message
  // goes out, so even an immediate answer finds it.
  m_logins[m_lastLogin] = peer;
  CYM_TRACE(2, "CNetconfServerProcess: login of \"" << user.c_str() << "\" from " << peer.ToString().c_str()
                                                    << ", channel " << m_lastLogin);
  Json::Value body(Json::objectValue);
  body["username"] = static_cast<const std::string&>(user);
  body["password"] = static_cast<const std::string&>(password);
  body["method"] = static_cast<const std::string&>(method);
  body["submethod"] = static_cast<const std::string&>(submethod);
  body["channelid"] = std::to_string(m_lastLogin);
  Notify(ZOLM_NETCONF_SERVER_AUTH_REQUEST, body);
}

int CNetconfServerProcess::SSHAuthenticateResponse(CNetconfClient* channel, uint32_t channelid, long result,
                                                   const CYMString& method, const CYMString& submethod) {
  if (channel != m_channel) return CYM_ERROR_FAILURE;
  auto it = m_logins.find(channelid);
  if (it == m_logins.end()) {
    CYM_TRACE(1, "CNetconfServerProcess: an answer for channel " << channelid << ", unknown or answered: dropped");
    return CYM_ERROR_FAILURE;
  }
  // Copied because the erase destroys the entry. Removing it before the answer is sent means that
  // each login is decided once; a second answer for the id is dropped above.
  const CYMInetAddr peer = it->second;
  m_logins.erase(it);
  if (!m_acceptor) return CYM_ERROR_FAILURE;
  return m_acceptor->SendAuthResult(result, method, submethod, peer);
}

void CNetconfServerProcess::OnSSHConnectIndication(long reason, moxssh2::IYMSSHTransport* transport,
                                                   moxssh2::IYMSSHAcceptorConnectorId* /*id*/) {
  // A connection that failed has no session yet, so there is nothing to report or close.
  if (reason != CYM_OK || !transport) return;
  if (!m_channel) {
    CYM_TRACE(1, "CNetconfServerProcess: no process serves the session of "
                     << transport->GetPeerAddr().ToString().c_str() << ", closed");
    transport->Disconnect(0);
    return;
  }
  const uint32_t id = m_ids.Allocate();
  // 0 means that no id was free; the connection is closed before a session object is made for it.
  if (id == 0) {
    CYM_TRACE(1, "CNetconfServerProcess: " << kMaxSessions << " sessions already, "
                                           << transport->GetPeerAddr().ToString().c_str() << " closed");
    transport->Disconnect(0);
    return;
  }
  CYMAutoPtr<CNetconfSSHTransport> session(new CNetconfSSHTransport(id, this, transport));
  // Entered before the report, so a process that answers the connected message at once can already
  // reach the session by its id.
  m_sessions[id] = session;
  CYM_TRACE(2, "CNetconfServerProcess: session " << id << " of " << transport->GetPeerAddr().ToString().c_str());
  Notify(ZOLM_NETCONF_SERVER_CONNECTED, SessionBody(session->GetIdText()));
}

void CNetconfServerProcess::OnSessionMessage(CNetconfSSHTransport* session, const std::string& text) {
  // One channel serves all the sessions, so the text is wrapped in JSON with its session's id,
  // where the client bridge sends it raw.
  Json::Value body = SessionBody(session->GetIdText());
  body["strcontent"] = text;
  if (Notify(ZOLM_NETCONF_SERVER_DATA, body) != CYM_OK) {
    CYM_TRACE(1, "CNetconfServerProcess: a message of " << text.size() << " bytes of session "
                                                        << session->GetId() << " not delivered");
  }
}

void CNetconfServerProcess::OnSessionClosed(CNetconfSSHTransport* session) {
  const uint32_t id = session->GetId();
  auto it = m_sessions.find(id);
  // The id alone is not enough, since a freed id may by now belong to another session; the pointer
  // must match too.
  if (it == m_sessions.end() || it->second.Get() != session) return;
  // The report goes out while the id is still taken, so the process hears of this end before a new
  // session can appear under the same id.
  Notify(ZOLM_NETCONF_SERVER_CLOSED, SessionBody(session->GetIdText()));
  RemoveTransport(id);
}

void CNetconfServerProcess::RemoveTransport(uint32_t id) {
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return;
  // This reference keeps the session alive after its map entry is erased, until Close has
  // returned. The entry goes first, so an end reported during Close finds nothing and is not sent
  // twice.
  CYMAutoPtr<CNetconfSSHTransport> session = it->second;
  m_sessions.erase(it);
  m_ids.Free(id);
  session->Close();
}

int CNetconfServerProcess::SendNetconfData(CNetconfClient* channel, uint32_t id, const char* text, size_t length) {
  if (channel != m_channel) return CYM_ERROR_FAILURE;
  auto it = m_sessions.find(id);
  // A session may end while the process is still sending to it, so an unknown id is an ordinary
  // failure.
  if (it == m_sessions.end()) return CYM_ERROR_FAILURE;
  return it->second->SendMessage(text, length);
}

int CNetconfServerProcess::Disconnect(CNetconfClient* channel, uint32_t id) {
  if (channel != m_channel) return CYM_ERROR_FAILURE;
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return CYM_ERROR_FAILURE;
  // Sent from here because closing from this side never reaches OnSessionClosed. Unlike the client
  // bridge, the process does get a closed message for an end it asked for.
  Notify(ZOLM_NETCONF_SERVER_CLOSED, SessionBody(it->second->GetIdText()));
  RemoveTransport(id);
  return CYM_OK;
}

void CNetconfServerProcess::Detach(CNetconfClient* channel) {
  if (channel != m_channel) return;
  // Runs in the channel's destructor, so Notify must stop using it first. Once the listener and
  // the sessions are gone as well, another process may start the server.
  m_channel = nullptr;
  StopListener();
  CloseSessions();
}

}  // namespace zolmservice
}  // namespace zolm
