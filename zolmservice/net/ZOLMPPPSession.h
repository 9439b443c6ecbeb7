// PPP authentication between nodes outside the channel protocol:
//
// - CZOLMAuthPeer runs one PPP object for a user that moves the frames
//   itself, answers secret requests from the service's user accounts and
//   reports frames, success and failure to an IZOLMAuthPeerSink. With
//   authentication required it succeeds once both directions did.
// - CZOLMPPPSessionServer listens on TCP ("tcp_multipoint"); each accepted
//   connection becomes a CZOLMPPPSession, a framed TCP session carrying
//   PPP frames in PDU 204 that authenticates its peer with CHAP against the
//   user accounts. The server owns its sessions: a session whose link ended
//   or whose connection dropped is deleted on the thread's next pass (never
//   inside its own PPP callback), and the server deletes the rest when it
//   goes.
//
// Each object is used on the thread that created it.
#pragma once

#include <cstdint>
#include <set>

#include "ZOLMMessage.h"
#include "ZOLMTCPSessionBase.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"
#include "tlayer/tlayer.h"
#include "zolmservice/net/ZOLMNodeAcceptor.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMClusterManager;
class CZOLMPPPSessionServer;

class IZOLMAuthPeerSink {
 public:
  virtual ~IZOLMAuthPeerSink() = default;
  virtual void OnAuthSuccess() = 0;
  virtual void OnAuthClosed(const CYMString& reason) = 0;
  virtual void OnAuthOutput(unsigned char* frame, unsigned long length) = 0;
};

class CZOLMAuthPeer : public moxppp::IYMPPPAuthSink, public moxppp::IYMPPPSink {
 public:
  explicit CZOLMAuthPeer(CZOLMService* service) : m_service(service) {}
  ~CZOLMAuthPeer() override;

  // Before Init.
  void AuthRequired(bool required) { m_authRequired = required; }
  void SetHostName(const CYMString& name) { m_hostName = name; }
  // Configures and opens the link: CYM_OK, or CYM_ERROR_FAILURE when no PPP
  // object can be had.
  int Init(IZOLMAuthPeerSink* sink, ZOLMAuthType type, const CYMString& user, const CYMString& password);
  // The frame of one whole PDU 204; one whose frame length passes its total
  // length is dropped.
  void HandlePPPAuthPdu(utils::ZOLMPPPPDU* pdu);

  // moxppp::IYMPPPAuthSink
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;
  // moxppp::IYMPPPSink
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override {}
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString&) override {}
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  void OnAuthenWithPeerFail(int reason) override;
  void OnAuthenWithPeerSuccess(int result) override;
  CYMString GetSecret(const CYMString&) override { return CYMString(); }

  moxppp::IYMPPP* GetPPP() const { return m_ppp.Get(); }

 protected:
  // The password of `user` from the user accounts; CYM_ERROR_FAILURE when
  // unknown.
  virtual int LookupSecret(const CYMString& user, CYMString& secret);

 private:
  CZOLMService* m_service;
  IZOLMAuthPeerSink* m_sink = nullptr;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  CYMString m_hostName;
  CYMString m_user;
  CYMString m_password;
  ZOLMAuthType m_authType = ZOLM_AUTH_CHAP;
  uint32_t m_echoIntervalMs = 4000;
  uint32_t m_echoFailures = 10;
  bool m_authRequired = true;
  bool m_acceptedByPeer = false;
  bool m_peerAccepted = false;
};

class CZOLMPPPSession : public utils::CZOLMTCPSessionBase, public moxppp::IYMPPPSink, public CYMTimerWrapperIDSink {
 public:
  CZOLMPPPSession(CZOLMPPPSessionServer* server, ZOLMAuthType type);
  ~CZOLMPPPSession() override;

  // CYM_OK, or CYM_ERROR_FAILURE without a PPP object.
  int PPPLinkOpen();
  void SetEchoTimer(unsigned int milliseconds, unsigned int failures);
  void HandlePPPPdu(utils::ZOLMPPPPDU* pdu);
  int SendPacket(const char* data, unsigned long length);
  int SendPacket(CYMMessageBlock& block);
  void DisconnectPeer() { Close(0); }

  // utils::CZOLMTCPSessionBase
  unsigned long HandleMessage(const char* data, unsigned long length) override;
  void OnPeerDisconnect(long reason) override;
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override { Close(0); }
  long SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) override;

  // moxppp::IYMPPPSink
  void OnPPPOutput(unsigned char* frame, size_t length) override;
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override;
  void OnLinkTerminated(const CYMString& reason) override;
  void OnLinkDown(const CYMString& reason) override;
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override;
  void OnAuthPeerFail(int reason) override;
  void OnAuthenWithPeerFail(int) override {}
  void OnAuthenWithPeerSuccess(int) override {}
  CYMString GetSecret(const CYMString& user) override;

  // CYMTimerWrapperIDSink: the deferred deletion.
  void OnTimer(CYMTimerWrapperID* timer) override;

  moxppp::IYMPPP* GetPPP() const { return m_ppp.Get(); }
  bool IsPeerAuthenticated() const { return m_peerAuthenticated; }
  // Deleted on the thread's next pass.
  void DeleteLater();

 private:
  // The session's secret requests go to its server with the asking PPP
  // object.
  class CAuthRelay : public moxppp::IYMPPPAuthSink {
   public:
    explicit CAuthRelay(CZOLMPPPSession* session) : m_session(session) {}
    void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;

   private:
    CZOLMPPPSession* m_session;
  };

  CZOLMPPPSessionServer* m_server;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  CYMString m_peerName;
  CYMString m_hostName;
  CYMString m_peerPassword;
  uint32_t m_echoIntervalMs = 0;
  uint32_t m_echoFailures = 0;
  ZOLMAuthType m_authType;
  CAuthRelay m_relay{this};
  CYMTimerWrapperID m_deleteTimer;
  bool m_peerAuthenticated = false;
};

// Reference counting and GetBindAddr are left to a derived class.
class CZOLMPPPSessionServer : public tlayer::IYMAcceptorConnectorSink,
                              public IZOLMNodeAcceptor,
                              public moxppp::IYMPPPAuthSink {
 public:
  explicit CZOLMPPPSessionServer(CZOLMClusterManager* manager) : m_manager(manager) {}
  // Stops listening and deletes the sessions still alive.
  ~CZOLMPPPSessionServer() override;

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  CYMString GetName() const override { return "tcp_multipoint"; }
  // CYM_OK listening, or CYM_ERROR_FAILURE with a trace line.
  int StartServer(CYMInetAddr& address) override;
  int StopServer() override;
  bool GetResult() const override { return m_result; }
  // Answers the secret request of the session being fed, from the user
  // accounts.
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override;

  size_t GetSessionCount() const { return m_sessions.size(); }
  const std::set<CZOLMPPPSession*>& GetSessions() const { return m_sessions; }
  const CYMInetAddr& GetListenAddr() const { return m_listenAddr; }

 protected:
  virtual int LookupSecret(const CYMString& user, CYMString& secret);

 private:
  friend class CZOLMPPPSession;
  void Forget(CZOLMPPPSession* session) { m_sessions.erase(session); }

  CZOLMClusterManager* m_manager;
  CYMInetAddr m_listenAddr;
  bool m_result = false;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
  std::set<CZOLMPPPSession*> m_sessions;
  // The PPP object whose secret request is being answered.
  moxppp::IYMPPP* m_asking = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
