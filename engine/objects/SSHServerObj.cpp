/*
 * Carries SSH channels between moxssh2 and the script's engine: it listens or connects, wraps each
 * opened transport in a link with a transport id, and turns logins, data and endings into posted
 * events. Accepted and outgoing connections both arrive in OnSSHConnectIndication, which files the
 * link in the base's table; sends look it up there by id. However a link ends, it goes through
 * End, where m_announced pairs one disconnected event with the connected one. The link holds its
 * owner without a reference, so it checks that the owner is live before using it.
 */
#include "objects/SSHServerObj.h"

#include "markvm/XmlParams.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

// ------------------------------------------------------------------ link

CSSHServerChannel::CSSHServerChannel(CMarkVm* engine, uint32_t transportId, uint64_t sessionId,
                                     CSSHServerObj* owner, moxssh2::IYMSSHTransport* connection)
    : CNetworkTransportObj(engine, transportId, static_cast<int64_t>(sessionId)),
      m_connection(connection),
      m_owner(owner),
      m_ownerId(owner ? owner->GetObjectId() : 0),
      m_classObjectId(owner ? owner->GetClassObjectId() : 0),
      m_dataEvent(owner ? owner->GetDataEventName() : CYMString()),
      m_disconnectedEvent(owner ? owner->GetDisconnectedEventName() : CYMString()) {}

// After an earlier End this finds no connection and no announced flag and does nothing; otherwise
// the last release still posts the disconnected event from the link's own copies.
CSSHServerChannel::~CSSHServerChannel() { End(0); }

int CSSHServerChannel::Open() {
  if (!m_connection) return CYM_ERROR_FAILURE;
  return m_connection->OpenWithSink(this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CSSHServerChannel::SendData(CYMMessageBlock& block) {
  if (!m_connection) return CYM_ERROR_FAILURE;
  return m_connection->SendData(block);
}

int CSSHServerChannel::Disconnect(long reason) {
  End(reason);
  return CYM_OK;
}

void CSSHServerChannel::OwnerEnding() {
  End(0);
  // With the owner cleared, a later peer disconnect gets null from LiveOwner and leaves the table
  // alone.
  m_owner = nullptr;
}

void CSSHServerChannel::End(long reason) {
  if (m_connection) {
    // The connection leaves the member before Disconnect is called, so that a callback entering
    // End again finds nothing to disconnect.
    CYMAutoPtr<moxssh2::IYMSSHTransport> connection(std::move(m_connection));
    connection->Disconnect(reason);
  }
  if (!m_announced) return;
  // Cleared before the post, so that a second End, such as Disconnect followed by the destructor,
  // posts nothing. A link whose Open failed was never announced and ends silently.
  m_announced = false;
  PostNetworkEvent(static_cast<CMarkVm*>(GetEngine()), static_cast<uint64_t>(GetXmlSessionId()), m_classObjectId,
                   m_disconnectedEvent, GetTransportId(), nullptr);
}

CSSHServerObj* CSSHServerChannel::LiveOwner() const {
  // The pointer alone proves nothing once the owner is gone, because its address may be given to a
  // new object; the id is checked along with it.
  return m_owner && CValueObject::IsLiveObject(GetEngine(), m_owner, m_ownerId) ? m_owner : nullptr;
}

void CSSHServerChannel::OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport*) {
  // Data is posted only between SetAnnounced and End, so no data event is queued before the
  // connected event or behind the disconnected one.
  if (!m_announced) return;
  PostNetworkEvent(static_cast<CMarkVm*>(GetEngine()), static_cast<uint64_t>(GetXmlSessionId()), m_classObjectId,
                   m_dataEvent, GetTransportId(), &block);
}

void CSSHServerChannel::OnSSHPeerDisconnect(long, moxssh2::IYMSSHTransport*) {
  // The removal may release the link: nothing of it is used afterwards.
  CSSHServerObj* owner = LiveOwner();
  const uint32_t id = GetTransportId();
  // End posts the disconnected event before RemoveTransport frees the id, so the id's release is
  // queued behind that event and no new link takes the id while it waits.
  End(0);
  if (owner) owner->RemoveTransport(id);
}

// ---------------------------------------------------------------- object

CSSHServerObj::CSSHServerObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                             const CYMString& dataEvent, const CYMString& authEvent, uint64_t sessionId,
                             uint64_t objectId)
    : CNetworkAcceptorDataType(engine, OBJ_SSH_SERVER, ServiceObjectTypeName(OBJ_SSH_SERVER), sessionId, objectId),
      m_connectedEvent(connectedEvent),
      m_disconnectedEvent(disconnectedEvent),
      m_dataEvent(dataEvent),
      m_authEvent(authEvent) {}

CSSHServerObj::~CSSHServerObj() {
  // The acceptor and the connector go first, so that they bring no new link while the table is
  // emptied. OwnerEnding then cuts each link's way back to this object before the table drops it.
  Clear();
  m_connector.Reset();
  ForEachTransport(*this, [this](uint32_t id, CNetworkTransportObj* link) {
    if (auto* channel = dynamic_cast<CSSHServerChannel*>(link)) channel->OwnerEnding();
    RemoveTransport(id);
  });
}

long CSSHServerObj::StartServer(const CYMInetAddr& listen, const char* configFile) {
  osal_printf("CSSHServerObj::StartServer %s\n", listen.GetIpDisplayName().c_str());
  m_acceptor.Reset();
  if (moxssh2::IYMSSH::Instance()->CreateSSHAcceptor(m_acceptor) != CYM_OK || !m_acceptor) {
    // Nothing would ever listen: the start fails rather than hand the
    // script an object that never reports anything.
    m_acceptor.Reset();
    return CYM_ERROR_FAILURE;
  }
  return m_acceptor->StartListen(this, listen, configFile, nullptr);
}

long CSSHServerObj::StartConnect(const CYMInetAddr& server, const CYMString& user, const CYMString& password,
                                 const CYMString& keyFile, bool isSubsystem, const CYMString& command,
                                 bool keepAlive) {
  m_connector.Reset();
  if (moxssh2::IYMSSH::Instance()->CreateSSHConnector(m_connector) != CYM_OK || !m_connector) {
    m_connector.Reset();
    return CYM_ERROR_FAILURE;
  }
  m_connector->AsycConnect(this, server, user, password, keyFile, isSubsystem, command.c_str(), keepAlive, nullptr,
                           nullptr);
  return CYM_OK;
}

long CSSHServerObj::AuthResponse(const CYMString& method, const CYMString& submethod, const CYMInetAddr& peer,
                                 bool accept) {
  if (!m_acceptor) {
    osal_printf("errno no aserer\n");
    return CYM_ERROR_FAILURE;
  }
  return m_acceptor->SendAuthResult(accept ? CYM_OK : CYM_ERROR_FAILURE, method, submethod, peer);
}

long CSSHServerObj::SendSSHData(uint32_t transportId, const CYMString& text) {
  // The block borrows the text's bytes: DONT_DELETE leaves them to the string, which must stay
  // unchanged during the send. The const_cast only satisfies the constructor's parameter type.
  CYMMessageBlock block(text.size(), const_cast<char*>(text.data()), CYMMessageBlock::DONT_DELETE, text.size());
  return SendSSHData(transportId, block);
}

long CSSHServerObj::SendSSHData(uint32_t transportId, CYMMessageBlock& data) {
  auto* link = dynamic_cast<CSSHServerChannel*>(FindTransport(transportId));
  if (!link) return CYM_ERROR_FAILURE;
  return link->SendData(data);
}

void CSSHServerObj::Clear() {
  if (m_acceptor) {
    CYMAutoPtr<moxssh2::IYMSSHAcceptor> acceptor(std::move(m_acceptor));
    acceptor->StopListen(0);
  }
  CNetworkAcceptorDataType::Clear();
}

void CSSHServerObj::OnSSHConnectIndication(long result, moxssh2::IYMSSHTransport* transport,
                                           moxssh2::IYMSSHAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  const uint32_t id = AllocId();
  // When all 8000 ids are in use, the transport is left unopened and the script hears nothing of
  // it.
  if (id == 0) return;
  CMarkVm* engine = GetMarkVm();
  CYMAutoPtr<CNetworkTransportObj> link(MakeServiceObject<CSSHServerChannel>(engine, id, GetSessionId(), this,
                                                                            transport));
  auto* channel = static_cast<CSSHServerChannel*>(link.Get());
  if (!channel || channel->Open() != CYM_OK || AddTransport(id, link) != CYM_OK) {
    // The link goes before its id, so that nothing made under the id is left when it becomes free.
    // It was not announced, so its destructor posts no event.
    link.Reset();
    FreeId(id);
    return;
  }
  PostConnectedEvent(m_connectedEvent, id);
  // Set only after the connected event is posted: set earlier, data or an end could be posted
  // first, for an id the script does not know yet.
  channel->SetAnnounced();
}

void CSSHServerObj::OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password,
                                             const CYMString& method, const CYMString& submethod,
                                             const CYMInetAddr& peer) {
  XMLParams params;
  PostLoginRequest(*this, m_authEvent, params, user, password, method, submethod, peer);
}

void CSSHServerObj::OnAuthFailure(const CYMString& authList, const CYMString& user, const CYMString& password,
                                  const CYMInetAddr& peer) {
  PostLoginRefusal(*this, m_authEvent, authList, user, password, peer);
}

namespace {

void PostLoginEvent(CNetworkAcceptorDataType& server, const CYMString& eventName, XMLParams& params,
                    const CYMInetAddr& peer) {
  CMarkVm* engine = server.GetMarkVm();
  // Without an engine there is no script to decide, so nothing is posted and a request gets no
  // answer from here.
  if (!engine) return;
  params.AddParam("channelid", peer.GetString());
  params.AddParam("objectid", U64ToStr(server.GetClassObjectId()));
  CYMMessageBlock empty(0);
  engine->PostXMLEvent(server.GetSessionId(), server.GetClassObjectId(), eventName, params, empty);
}

}  // namespace

void PostLoginRequest(CNetworkAcceptorDataType& server, const CYMString& eventName, XMLParams& params,
                      const CYMString& user, const CYMString& password, const CYMString& method,
                      const CYMString& submethod, const CYMInetAddr& peer) {
  if (eventName.empty()) return;
  params.AddParam("username", user);
  params.AddParam("password", password);
  params.AddParam("method", method);
  params.AddParam("submethod", submethod);
  PostLoginEvent(server, eventName, params, peer);
}

void PostLoginRefusal(CNetworkAcceptorDataType& server, const CYMString& eventName, const CYMString& authList,
                      const CYMString& user, const CYMString& password, const CYMInetAddr& peer) {
  if (eventName.empty()) return;
  XMLParams params;
  params.AddParam("username", user);
  params.AddParam("password", password);
  params.AddParam("authlist", authList);
  PostLoginEvent(server, eventName, params, peer);
}

}  // namespace markvm
