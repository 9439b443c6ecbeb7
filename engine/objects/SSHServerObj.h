// The SSH object of scripts: one CSSHServerObj listens ("ssh-acceptor") or
// connects ("ssh-connector") through libmoxssh2, and keeps one
// CSSHServerChannel per SSH channel in its transport table. Connections,
// data and their end reach the script as the generic network events; a
// password login of a peer is posted under the authentication event name
// for the script to decide ("ssh-auth-response"), a refused one there too
// with "authlist". Nothing here admits a login by itself: a login nobody
// answers stays with moxssh2, which refuses it after its "auth_timeout_s".
// Everything runs on the engine thread that made the object (moxssh2 calls
// back there); nothing is locked.
#pragma once

#include "markvm/XmlParams.h"
#include "moxssh2/moxssh2.h"
#include "objects/NetworkDataType.h"

namespace markvm {

class CSSHServerObj;

// One SSH channel, kind 69 "transport". It keeps copies of the event names
// and ids it posts under, so that it announces its own end exactly once:
// when the script or the peer ends it, when the owner goes, or when its
// last reference goes, whichever comes first.
class CSSHServerChannel : public moxssh2::IYMSSHTransportSink, public CNetworkTransportObj {
 public:
  CSSHServerChannel(CMarkVm* engine, uint32_t transportId, uint64_t sessionId, CSSHServerObj* owner,
                    moxssh2::IYMSSHTransport* connection);
  ~CSSHServerChannel() override;

  // The connection's OpenWithSink with the link as sink: 0, else
  // CYM_ERROR_FAILURE.
  int Open() override;
  // The connection's send result; CYM_ERROR_FAILURE without a connection.
  int SendData(CYMMessageBlock& block) override;
  // Disconnects the connection and announces the end; always 0.
  int Disconnect(long reason) override;

  // The owner posted the connected event: the end will be announced.
  void SetAnnounced() { m_announced = true; }
  // The owner is going: the link ends now and calls it no more.
  void OwnerEnding();

 private:
  void OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* transport) override;
  void OnSSHDataSend(moxssh2::IYMSSHTransport*) override {}
  void OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* transport) override;

  // Lets the connection go (disconnecting it) and, once, posts the
  // disconnected event of an announced link.
  void End(long reason);
  CSSHServerObj* LiveOwner() const;

  CYMAutoPtr<moxssh2::IYMSSHTransport> m_connection;
  CSSHServerObj* m_owner;
  uint64_t m_ownerId;  // the owner's id in the engine's table of live objects
  uint64_t m_classObjectId;
  CYMString m_dataEvent;
  CYMString m_disconnectedEvent;
  bool m_announced = false;
};

// Kind 63, "sshserver".
class CSSHServerObj : public moxssh2::IYMSSHAcceptorConnectorSink, public CNetworkAcceptorDataType {
 public:
  CSSHServerObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                const CYMString& dataEvent, const CYMString& authEvent, uint64_t sessionId, uint64_t objectId);
  // Stops listening, lets the connector go and ends every link (each posts
  // its disconnected event while the object is whole).
  ~CSSHServerObj() override;
  CSSHServerObj(const CSSHServerObj&) = delete;
  CSSHServerObj& operator=(const CSSHServerObj&) = delete;

  // Listens on `listen` with the server settings file `configFile` (null:
  // none): the listen result; CYM_ERROR_FAILURE when moxssh2 gives no
  // acceptor.
  long StartServer(const CYMInetAddr& listen, const char* configFile);
  // Starts a connect (`command` names the subsystem when `isSubsystem`):
  // 0 when it started (the outcome comes as the connected event or not at
  // all), CYM_ERROR_FAILURE when moxssh2 gives no connector.
  long StartConnect(const CYMInetAddr& server, const CYMString& user, const CYMString& password,
                    const CYMString& keyFile, bool isSubsystem, const CYMString& command, bool keepAlive);
  // Decides the pending login of `peer`: the acceptor's answer; without an
  // acceptor "errno no aserer" on standard output and CYM_ERROR_FAILURE.
  long AuthResponse(const CYMString& method, const CYMString& submethod, const CYMInetAddr& peer, bool accept);
  // Sends the text's bytes, or the block, on one link: the link's send
  // result; CYM_ERROR_FAILURE for an unknown link.
  long SendSSHData(uint32_t transportId, const CYMString& text);
  long SendSSHData(uint32_t transportId, CYMMessageBlock& data);
  // Stops listening; the connector and the links stay.
  void Clear() override;

  const CYMString& GetDataEventName() const { return m_dataEvent; }
  const CYMString& GetDisconnectedEventName() const { return m_disconnectedEvent; }

 private:
  void OnSSHConnectIndication(long result, moxssh2::IYMSSHTransport* transport,
                              moxssh2::IYMSSHAcceptorConnectorId* id) override;
  void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                const CYMString& submethod, const CYMInetAddr& peer) override;
  void OnAuthFailure(const CYMString& authList, const CYMString& user, const CYMString& password,
                     const CYMInetAddr& peer) override;

  CYMAutoPtr<moxssh2::IYMSSHAcceptor> m_acceptor;
  CYMAutoPtr<moxssh2::IYMSSHConnector> m_connector;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
  CYMString m_authEvent;
};

// Post a login of `peer` for the script to decide, or its refusal, to the
// server's engine under `eventName` (nothing when it is empty), with an
// empty block: `params` (what the object puts first), "username",
// "password", then "method" and "submethod", or "authlist"; then
// "channelid" (the peer's address text, the key of the answer) and
// "objectid".
void PostLoginRequest(CNetworkAcceptorDataType& server, const CYMString& eventName, XMLParams& params,
                      const CYMString& user, const CYMString& password, const CYMString& method,
                      const CYMString& submethod, const CYMInetAddr& peer);
void PostLoginRefusal(CNetworkAcceptorDataType& server, const CYMString& eventName, const CYMString& authList,
                      const CYMString& user, const CYMString& password, const CYMInetAddr& peer);

// Calls `fn(id, link)` for every link of the server's table (at most 8000
// ids; stops once every link was seen). `fn` may remove the link.
template <class Fn>
void ForEachTransport(CNetworkAcceptorDataType& server, Fn fn) {
  size_t left = server.GetTransportCount();
  for (uint32_t id = 1; id <= 8000 && left > 0; ++id) {
    if (CNetworkTransportObj* link = server.FindTransport(id)) {
      --left;
      fn(id, link);
    }
  }
}

}  // namespace markvm
