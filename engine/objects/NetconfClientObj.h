// The NETCONF object of scripts: one CNetconfClientObj in one of four roles
// of libmoxnetconf, started by its element:
//
//   "StartServer"          "netconf-acceptor"            listens for managers
//   "StartClient"          "netconf-connector"           connects to a server
//   "StartServerCallHome"  "netconf-callhome-acceptor"   listens at "server" for
//                                                        servers that call home
//                                                        and logs in as SSH client
//   "StartClientCallHome"  "netconf-callhome-connector"  calls the "listen"
//                                                        address and serves SSH
//
// Each session is one CNetconfClientChannel in the transport table; the
// object posts its own session events ("serverip", "reason", "eventdata":
// one whole message without its end-of-message marker) under the names the
// start gave, each only under a non-empty name. Logins of the two roles
// that run the SSH server are posted for the script to decide
// ("netconf-auth-response"); nothing here admits a login by itself.
// Everything runs on the engine thread that made the object.
#pragma once

#include "markvm/XmlParams.h"
#include "moxnetconf/moxnetconf.h"
#include "objects/NetworkDataType.h"

namespace markvm {

class CNetconfClientObj;

// One NETCONF session, kind 69 "transport". The session connected event is
// posted as it is made; its end is posted once, however it ends.
class CNetconfClientChannel : public moxnetconf::IYMNetConfTransportSink, public CNetworkTransportObj {
 public:
  CNetconfClientChannel(CMarkVm* engine, const CYMString& dataEvent, const CYMString& connectedEvent,
                        const CYMString& disconnectedEvent, uint32_t transportId, uint64_t sessionId,
                        moxnetconf::IYMNetConfTransport* session, CNetconfClientObj* owner,
                        const CYMString& serverAddress);
  ~CNetconfClientChannel() override;

  // The session's OpenWithSink: 0, else CYM_ERROR_FAILURE.
  int Open() override;
  // The whole chain as one message: the session's send result;
  // CYM_ERROR_FAILURE without a session.
  int SendData(CYMMessageBlock& block) override;
  // Disconnects the session (reason 0 whatever is given) and announces the
  // end; always 0.
  int Disconnect(long reason) override;
  void Clear() override;

  bool HasSession() const { return static_cast<bool>(m_session); }
  // The owner is going: the link ends now and calls it no more.
  void OwnerEnding();

 private:
  void OnNetConfDataReceive(const CYMString& message, moxnetconf::IYMNetConfTransport* transport) override;
  void OnNetConfPeerDisconnect(long reason, moxnetconf::IYMNetConfTransport* transport) override;

  void End();
  void Post(const CYMString& name, XMLParams& params);
  CNetconfClientObj* LiveOwner() const;

  CYMAutoPtr<moxnetconf::IYMNetConfTransport> m_session;
  CNetconfClientObj* m_owner;
  uint64_t m_ownerId;  // the owner's id in the engine's table of live objects
  uint64_t m_classObjectId;
  CYMString m_dataEvent;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_serverAddress;
  bool m_announced = true;
};

// Kind 70, "netconfclient".
class CNetconfClientObj : public moxnetconf::IYMNetConfAcceptorConnectorSink,
                          public CYMTimerWrapperIDSink,
                          public CNetworkAcceptorDataType {
 public:
  CNetconfClientObj(CMarkVm* engine, uint64_t sessionId, uint64_t objectId);
  ~CNetconfClientObj() override;
  CNetconfClientObj(const CNetconfClientObj&) = delete;
  CNetconfClientObj& operator=(const CNetconfClientObj&) = delete;

  // "StartServer": the listen result; CYM_ERROR_FAILURE without an endpoint.
  long RealStartNetconfServer(const CYMInetAddr& listen, const CYMString& dataEvent, const CYMString& authEvent,
                              const CYMString& connectedEvent, const CYMString& disconnectedEvent);
  // "StartClient": 0 once the connect started (or with no endpoint);
  // CYM_ERROR_FAILURE when moxnetconf reports a failure of its own. Only
  // the keepalive text "enable" turns keep-alive on.
  long RealStartNetconfClient(const CYMInetAddr& server, const CYMString& keepalive, const CYMString& user,
                              const CYMString& password, const CYMString& keyFile, const CYMString& dataEvent,
                              const CYMString& authEvent, const CYMString& connectedEvent,
                              const CYMString& disconnectedEvent);
  // "StartServerCallHome": listens at `manager` for servers that call home
  // and logs in to them with the user, password or key file. The listen
  // result; CYM_ERROR_FAILURE without an endpoint.
  long RealStartNetconfServerCallHome(const CYMInetAddr& manager, const CYMString& keepalive, const CYMString& user,
                                      const CYMString& password, const CYMString& keyFile,
                                      const CYMString& dataEvent, const CYMString& authEvent,
                                      const CYMString& connectedEvent, const CYMString& disconnectedEvent);
  // "StartClientCallHome": calls `listen` and serves SSH there; always 0.
  long RealStartNetconfClientCallHome(const CYMInetAddr& listen, const CYMString& dataEvent,
                                      const CYMString& authEvent, const CYMString& connectedEvent,
                                      const CYMString& disconnectedEvent);
  // Decides the pending login of `peer` through the endpoint that runs the
  // SSH server (the server acceptor, or the call-home connector): its
  // answer. Without one "errno no aserer" on standard output and
  // CYM_ERROR_FAILURE.
  long AuthResponse(const CYMString& method, const CYMString& submethod, const CYMInetAddr& peer, bool accept);
  // One message on one session: the session's send result;
  // CYM_ERROR_FAILURE for an unknown link or one without session.
  virtual long SendNetconfData(uint32_t transportId, const CYMString& text);
  // A link for a new session: 0, else CYM_ERROR_FAILURE (no free id, or the
  // session does not open: its disconnected event follows the connected one).
  int AddChannel(const CYMString& dataEvent, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                 uint64_t sessionId, moxnetconf::IYMNetConfTransport* session);
  // Ends the endpoint and every link.
  void Clear() override;

  void OnTimer(CYMTimerWrapperID*) override {}

  const CYMString& GetStartMethod() const { return m_startMethod; }

 private:
  void OnNetConfConnectIndication(long result, moxnetconf::IYMNetConfTransport* transport,
                                  moxnetconf::IYMNetConfAcceptorConnectorId* endpoint) override;
  void OnNetConfAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                    const CYMString& submethod, const CYMInetAddr& peer) override;
  void OnNetConfAuthFailure(const CYMString& authList, const CYMString& user, const CYMString& password,
                            const CYMInetAddr& peer) override;

  void Begin(const char* method, const CYMString& dataEvent, const CYMString& authEvent,
             const CYMString& connectedEvent, const CYMString& disconnectedEvent);

  CYMAutoPtr<moxnetconf::IYMNetConfConnectorCallHome> m_callHomeConnector;
  CYMAutoPtr<moxnetconf::IYMNetConfConnector> m_connector;
  CYMAutoPtr<moxnetconf::IYMNetConfAcceptorCallHome> m_callHomeAcceptor;
  CYMAutoPtr<moxnetconf::IYMNetConfAcceptor> m_acceptor;
  CYMString m_dataEvent;
  CYMString m_authEvent;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_startMethod;
  CYMString m_serverAddress;  // "serverip": nothing sets it
};

}  // namespace markvm
