/*
 * Turns NETCONF sessions into script events and carries script messages back to them. A start
 * method stores the event names through Begin, creates one endpoint and hands it this object as
 * sink; a connection then arrives in OnNetConfConnectIndication, and AddChannel wraps it in a link
 * with an id of its own. Received messages go from the link through Post to the engine's queue,
 * while SendNetconfData finds the link by id and sends on its session. Whatever ends a link goes
 * through its End, which has to post the disconnected event before the id is given back.
 */
#include "objects/NetconfClientObj.h"

#include "objects/SSHServerObj.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

bool Enabled(const CYMString& text) { return text == "enable"; }

}  // namespace

// ------------------------------------------------------------------ link

CNetconfClientChannel::CNetconfClientChannel(CMarkVm* engine, const CYMString& dataEvent,
                                             const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                                             uint32_t transportId, uint64_t sessionId,
                                             moxnetconf::IYMNetConfTransport* session, CNetconfClientObj* owner,
                                             const CYMString& serverAddress)
    : CNetworkTransportObj(engine, transportId, static_cast<int64_t>(sessionId)),
      m_session(session),
      m_owner(owner),
      m_ownerId(owner ? owner->GetObjectId() : 0),
      m_classObjectId(owner ? owner->GetClassObjectId() : 0),
      m_dataEvent(dataEvent),
      m_connectedEvent(connectedEvent),
      m_disconnectedEvent(disconnectedEvent),
      m_serverAddress(serverAddress) {
  // Posted before Open and before the link is in the owner's table. A link that then fails to open
  // still gets its disconnected event from End, so a script sees the two as a pair.
  XMLParams params;
  params.AddParam("serverip", m_serverAddress);
  params.AddParam("reason", "OK");
  Post(m_connectedEvent, params);
}

// Covers a link released without an earlier Disconnect or Clear; after one of those, End finds
// nothing left to do.
CNetconfClientChannel::~CNetconfClientChannel() { End(); }

// The link becomes the session's sink here, so from this call on the session can deliver messages
// to it.
int CNetconfClientChannel::Open() {
  if (!m_session) return CYM_ERROR_FAILURE;
  return m_session->OpenWithSink(this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CNetconfClientChannel::SendData(CYMMessageBlock& block) {
  if (!m_session) return CYM_ERROR_FAILURE;
  return m_session->SendNetConfData(block.FlattenChained());
}

// Leaves the link in the owner's table: taking it out and freeing its id is the caller's step, as
// in CNetworkAcceptorDataType::Disconnect.
int CNetconfClientChannel::Disconnect(long) {
  End();
  return CYM_OK;
}

// End goes first because Post reads the engine, the transport id and the session id from the base
// class.
void CNetconfClientChannel::Clear() {
  End();
  CNetworkTransportObj::Clear();
}

// With the owner pointer gone, LiveOwner gives null, so a late peer disconnect no longer reaches
// the owner's table.
void CNetconfClientChannel::OwnerEnding() {
  End();
  m_owner = nullptr;
}

// May run several times, for example from Disconnect and again from the destructor: the second run
// finds no session and m_announced false, and posts nothing.
void CNetconfClientChannel::End() {
  if (m_session) {
    // Moved into a local first, so that a callback made during NetConfDisconnect finds the link
    // without a session, while the local keeps the session until the call returns.
    CYMAutoPtr<moxnetconf::IYMNetConfTransport> session(std::move(m_session));
    session->NetConfDisconnect(0);
  }
  if (!m_announced) return;
  // Cleared before the post, which keeps the event to one per link. A link made with a null
  // session gets here too.
  m_announced = false;
  XMLParams params;
  params.AddParam("serverip", m_serverAddress);
  Post(m_disconnectedEvent, params);
}

// Adds the two ids to the parameters the caller has filled in. The object id is the owner's,
// copied at construction, so the event can be posted without touching the owner. An empty name or
// a missing engine drops the event.
void CNetconfClientChannel::Post(const CYMString& name, XMLParams& params) {
  auto* engine = static_cast<CMarkVm*>(GetEngine());
  if (name.empty() || !engine) return;
  params.AddParam("transportid", U64ToStr(GetTransportId()));
  params.AddParam("objectid", U64ToStr(m_classObjectId));
  // The message travels in the "eventdata" parameter; the block is there because PostXMLEvent
  // takes one.
  CYMMessageBlock empty(0);
  engine->PostXMLEvent(static_cast<uint64_t>(GetXmlSessionId()), m_classObjectId, name, params, empty);
}

// Checks the stored id together with the pointer, since the address alone could by now belong to
// another object.
CNetconfClientObj* CNetconfClientChannel::LiveOwner() const {
  return m_owner && CValueObject::IsLiveObject(GetEngine(), m_owner, m_ownerId) ? m_owner : nullptr;
}

void CNetconfClientChannel::OnNetConfDataReceive(const CYMString& message, moxnetconf::IYMNetConfTransport*) {
  // After End a late message is dropped, so no data event follows the disconnected event.
  if (!m_session) return;
  XMLParams params;
  params.AddParam("serverip", m_serverAddress);
  params.AddParam("eventdata", message);
  Post(m_dataEvent, params);
}

void CNetconfClientChannel::OnNetConfPeerDisconnect(long, moxnetconf::IYMNetConfTransport*) {
  // The removal may release the link: nothing of it is used afterwards.
  CNetconfClientObj* owner = LiveOwner();
  const uint32_t id = GetTransportId();
  // Ends the link before the removal: the disconnected event is then in the queue ahead of the
  // call by which RemoveTransport frees the id.
  End();
  if (owner) owner->RemoveTransport(id);
}

// ---------------------------------------------------------------- object

CNetconfClientObj::CNetconfClientObj(CMarkVm* engine, uint64_t sessionId, uint64_t objectId)
    : CNetworkAcceptorDataType(engine, OBJ_NETCONF_CLIENT, ServiceObjectTypeName(OBJ_NETCONF_CLIENT), sessionId,
                               objectId) {}

// In a destructor the virtual call resolves to this class's own Clear, so endpoints and links end
// while the members they use still exist.
CNetconfClientObj::~CNetconfClientObj() { Clear(); }

// Has to come before the endpoint is created, because the sink callbacks read these names. Links
// copy the names when they are made, so a later start does not rename the events of existing
// links.
void CNetconfClientObj::Begin(const char* method, const CYMString& dataEvent, const CYMString& authEvent,
                              const CYMString& connectedEvent, const CYMString& disconnectedEvent) {
  m_startMethod = method;
  m_dataEvent = dataEvent;
  m_authEvent = authEvent;
  m_connectedEvent = connectedEvent;
  m_disconnectedEvent = disconnectedEvent;
}

long CNetconfClientObj::RealStartNetconfServer(const CYMInetAddr& listen, const CYMString& dataEvent,
                                               const CYMString& authEvent, const CYMString& connectedEvent,
                                               const CYMString& disconnectedEvent) {
  Begin("StartServer", dataEvent, authEvent, connectedEvent, disconnectedEvent);
  moxnetconf::IYMMoxNetConf::Instance()->CreateNetConfServer(m_acceptor);
  if (!m_acceptor) return CYM_ERROR_FAILURE;
  // The endpoint stays in m_acceptor whatever the listen result, until Clear stops it.
  return m_acceptor->StartListen(this, listen, nullptr, nullptr);
}

long CNetconfClientObj::RealStartNetconfClient(const CYMInetAddr& server, const CYMString& keepalive,
                                               const CYMString& user, const CYMString& password,
                                               const CYMString& keyFile, const CYMString& dataEvent,
                                               const CYMString& authEvent, const CYMString& connectedEvent,
                                               const CYMString& disconnectedEvent) {
  Begin("StartClient", dataEvent, authEvent, connectedEvent, disconnectedEvent);
  if (moxnetconf::IYMMoxNetConf::Instance()->CreateNetConfClient(m_connector) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  if (!m_connector) return CYM_OK;
  // CYM_OK below says no more than that the attempt began. The outcome comes to
  // OnNetConfConnectIndication, which makes a link on success and posts nothing on failure.
  m_connector->AsycNetConfConnect(this, server, user, password, keyFile, Enabled(keepalive), nullptr, nullptr);
  return CYM_OK;
}

long CNetconfClientObj::RealStartNetconfServerCallHome(const CYMInetAddr& manager, const CYMString& keepalive,
                                                       const CYMString& user, const CYMString& password,
                                                       const CYMString& keyFile, const CYMString& dataEvent,
                                                       const CYMString& authEvent,
                                                       const CYMString& connectedEvent,
                                                       const CYMString& disconnectedEvent) {
  Begin("StartServerCallHome", dataEvent, authEvent, connectedEvent, disconnectedEvent);
  moxnetconf::IYMMoxNetConf::Instance()->CreateNetConfCallHomeAcceptor(m_callHomeAcceptor);
  if (!m_callHomeAcceptor) return CYM_ERROR_FAILURE;
  // The login data is fixed at listen time, so the same user, password and key file serve for
  // whichever server calls in.
  return m_callHomeAcceptor->StartListen(this, manager, user, password, keyFile, Enabled(keepalive), nullptr,
                                         nullptr);
}

long CNetconfClientObj::RealStartNetconfClientCallHome(const CYMInetAddr& listen, const CYMString& dataEvent,
                                                       const CYMString& authEvent,
                                                       const CYMString& connectedEvent,
                                                       const CYMString& disconnectedEvent) {
  Begin("StartClientCallHome", dataEvent, authEvent, connectedEvent, disconnectedEvent);
  moxnetconf::IYMMoxNetConf::Instance()->CreateNetConfCallHomeConnector(m_callHomeConnector);
  if (m_callHomeConnector) m_callHomeConnector->AsycNetConfConnect(this, listen, nullptr, nullptr);
  return CYM_OK;
}

long CNetconfClientObj::AuthResponse(const CYMString& method, const CYMString& submethod, const CYMInetAddr& peer,
                                     bool accept) {
  // The verdict handed to the endpoint, not this method's own result: a refused login passes
  // CYM_ERROR_FAILURE on, yet the method returns what SendAuthResult answers.
  const long result = accept ? CYM_OK : CYM_ERROR_FAILURE;
  // The two endpoints that run the SSH server hold the logins.
  if (m_acceptor) return m_acceptor->SendAuthResult(result, method, submethod, peer);
  if (m_callHomeConnector) return m_callHomeConnector->SendAuthResult(result, method, submethod, peer);
  osal_printf("errno no aserer\n");
  return CYM_ERROR_FAILURE;
}

long CNetconfClientObj::SendNetconfData(uint32_t transportId, const CYMString& text) {
  // An unknown id gives null and the cast keeps it null, so one test covers a missing link and a
  // link of another class.
  auto* link = dynamic_cast<CNetconfClientChannel*>(FindTransport(transportId));
  if (!link || !link->HasSession()) return CYM_ERROR_FAILURE;
  // The block borrows the memory of `text`: DONT_DELETE keeps it from freeing that memory, and
  // `text` outlives the block, which ends with this call.
  CYMMessageBlock block(text.size(), const_cast<char*>(text.data()), CYMMessageBlock::DONT_DELETE, text.size());
  return link->SendData(block);
}

int CNetconfClientObj::AddChannel(const CYMString& dataEvent, const CYMString& connectedEvent,
                                  const CYMString& disconnectedEvent, uint64_t sessionId,
                                  moxnetconf::IYMNetConfTransport* session) {
  // Comes before the link is made, so that running out of ids (0) posts no event at all.
  const uint32_t id = AllocId();
  if (id == 0) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CNetworkTransportObj> link(MakeServiceObject<CNetconfClientChannel>(
      GetMarkVm(), dataEvent, connectedEvent, disconnectedEvent, id, sessionId, session, this, m_serverAddress));
  if (!link || link->Open() != CYM_OK || AddTransport(id, link) != CYM_OK) {
    // The link's destructor posts its disconnected event here, and FreeId follows so that the id
    // is not reused ahead of that event.
    link.Reset();
    FreeId(id);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Endpoints stop before the links end, so that no new connection adds a link while the table is
// being emptied. A second run, such as the destructor's, finds null pointers and an empty table.
void CNetconfClientObj::Clear() {
  if (m_callHomeConnector) {
    CYMAutoPtr<moxnetconf::IYMNetConfConnectorCallHome> endpoint(std::move(m_callHomeConnector));
    endpoint->CancelNetConfConnect(0);
  }
  if (m_connector) {
    CYMAutoPtr<moxnetconf::IYMNetConfConnector> endpoint(std::move(m_connector));
    endpoint->CancelNetConfConnect();
  }
  if (m_callHomeAcceptor) {
    CYMAutoPtr<moxnetconf::IYMNetConfAcceptorCallHome> endpoint(std::move(m_callHomeAcceptor));
    endpoint->StopListen(0);
  }
  if (m_acceptor) {
    CYMAutoPtr<moxnetconf::IYMNetConfAcceptor> endpoint(std::move(m_acceptor));
    endpoint->StopListen(0);
  }
  ForEachTransport(*this, [this](uint32_t id, CNetworkTransportObj* link) {
    // Lets go of the owner before the table's reference is dropped: a link that something else
    // still holds will not call back into this object.
    if (auto* channel = dynamic_cast<CNetconfClientChannel*>(link)) channel->OwnerEnding();
    RemoveTransport(id);
  });
  // Last, because removing a link still asks the base class for the engine when it frees the id.
  CNetworkAcceptorDataType::Clear();
}

void CNetconfClientObj::OnNetConfConnectIndication(long result, moxnetconf::IYMNetConfTransport* transport,
                                                   moxnetconf::IYMNetConfAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  // The result is not needed: on failure AddChannel has already released the link and its id.
  AddChannel(m_dataEvent, m_connectedEvent, m_disconnectedEvent, GetSessionId(), transport);
}

void CNetconfClientObj::OnNetConfAuthenticateRequest(const CYMString& user, const CYMString& password,
                                                     const CYMString& method, const CYMString& submethod,
                                                     const CYMInetAddr& peer) {
  XMLParams params;
  params.AddParam("serverip", m_serverAddress);
  // Passes on method, submethod and peer, the same three values AuthResponse takes to answer this
  // login.
  PostLoginRequest(*this, m_authEvent, params, user, password, method, submethod, peer);
}

void CNetconfClientObj::OnNetConfAuthFailure(const CYMString& authList, const CYMString& user,
                                             const CYMString& password, const CYMInetAddr& peer) {
  // Uses the same event name as the login requests, so one script handler receives both.
  PostLoginRefusal(*this, m_authEvent, authList, user, password, peer);
}

}  // namespace markvm
