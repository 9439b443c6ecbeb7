// The NETCONF bridges of the service: NETCONF 1.0 over SSH for attached
// processes (every message on the channel ends with "]]>]]>", added on
// sending and taken off on receiving).
//
// The client bridge connects, on a process's 97, to the server of section
// "NetconfClient" and carries the process's 96 to it and the server's
// messages back as 95; 99 reports the connect, 100 the end.
//
// The server bridge listens, on a process's 103, on the address of section
// "NetconfServer"; each SSH login is put to that process as 106 under a
// channel id of the bridge's own, answered with 105; each session then gets
// the lowest free id of 1 to 8000 (107), its messages go to the process as
// 101, the process's 102 come back on it, and its end is 108 (109 ends it).
//
// The reports go to the process whose 97 started the current connect, or
// whose 103 started the listener; requests about that connection or those
// sessions are taken from it only. When it detaches, its client connection
// is released, or its listener stopped and its sessions closed.
//
// Everything runs on the service's main thread: process messages arrive
// there, and the SSH endpoints made there call back there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include <json/json.h>

#include "moxbase/moxbase.h"
#include "moxssh2/moxssh2.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CNetconfClient;
class CNetconfClientLibClient;

// The end-of-message marker of NETCONF 1.0.
extern const char kNetconfMarker[];
// Bytes a session may hold unread; past it the session is closed.
constexpr size_t kNetconfMaxBuffered = 1 << 20;

// One NETCONF session over an SSH channel: holds one reference of the
// channel, opens it with itself as sink, cuts what arrives into messages
// (one message per receive: a second complete message waits for the next
// one) and sends messages with the marker in one block. Closing it, or its
// last release, ends the SSH channel.
class CNetconfTransport : public moxssh2::IYMSSHTransportSink, public CYMReferenceControlSingleThread {
 public:
  explicit CNetconfTransport(moxssh2::IYMSSHTransport* ssh);
  ~CNetconfTransport() override;
  CNetconfTransport(const CNetconfTransport&) = delete;
  CNetconfTransport& operator=(const CNetconfTransport&) = delete;

  void OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* transport) override;
  void OnSSHDataSend(moxssh2::IYMSSHTransport* /*transport*/) override {}
  void OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* transport) override;

  // The text and the marker in one block: the SSH send's result, 10001
  // once closed.
  int SendMessage(const char* text, size_t length);
  // Ends the SSH channel; nothing is reported afterwards.
  void Close();
  size_t GetBuffered() const { return m_buffer.size(); }

 protected:
  // One message, without its marker.
  virtual void OnMessage(const std::string& text) = 0;
  // The channel ended (the peer's reason, or 10001 for a buffer overrun);
  // called once, after the transport has closed itself.
  virtual void OnClosed(long reason) = 0;

 private:
  CYMAutoPtr<moxssh2::IYMSSHTransport> m_ssh;
  std::string m_buffer;
};

class CNetconfClientProcess;

// The client bridge's session with the NETCONF server.
class CNetconfClientTransport : public CNetconfTransport {
 public:
  CNetconfClientTransport(CNetconfClientProcess* process, moxssh2::IYMSSHTransport* ssh)
      : CNetconfTransport(ssh), m_process(process) {}

 protected:
  void OnMessage(const std::string& text) override;
  void OnClosed(long reason) override;

 private:
  CNetconfClientProcess* m_process;
};

class CNetconfClientProcess : public moxssh2::IYMSSHAcceptorConnectorSink {
 public:
  explicit CNetconfClientProcess(CZOLM* owner) : m_owner(owner) {}
  ~CNetconfClientProcess() override;
  CNetconfClientProcess(const CNetconfClientProcess&) = delete;
  CNetconfClientProcess& operator=(const CNetconfClientProcess&) = delete;

  // 99 to the process of the attempt: with 0 the session becomes the
  // current one (an earlier one is released).
  void OnSSHConnectIndication(long reason, moxssh2::IYMSSHTransport* transport,
                              moxssh2::IYMSSHAcceptorConnectorId* id) override;
  void OnSSHAuthenticateRequest(const CYMString&, const CYMString&, const CYMString&, const CYMString&,
                                const CYMInetAddr&) override {}
  void OnAuthFailure(const CYMString&, const CYMString&, const CYMString&, const CYMInetAddr&) override {}

  // Reads section "NetconfClient" of the configuration file below the
  // program's home folder; nothing connects yet. CYM_OK.
  int OnZOLTInit(void* cookie);
  void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}
  // Cancels and releases a pending connect. CYM_OK.
  int OnZOLTUnInit();

  // 97: cancels an earlier connect and connects once, for `channel`.
  // While another process's connect runs or its session is up, refused
  // (99 with 10001 to `channel`); otherwise an earlier process's ended
  // session is dropped first. CYM_OK, or the failure.
  int StartConnect(CNetconfClientLibClient* channel);
  // 96: the text and the marker on the current session of `channel`;
  // 10001 without one.
  int SendNetconfData(CNetconfClientLibClient* channel, const char* text, size_t length);
  // 98: releases the current session of `channel`. CYM_OK.
  int DisconnectClient(CNetconfClientLibClient* channel);
  // `channel` goes: its connect and session with it.
  void Detach(CNetconfClientLibClient* channel);

  // From the current session.
  void OnTransportMessage(CNetconfClientTransport* transport, const std::string& text);
  void OnTransportClosed(CNetconfClientTransport* transport, long reason);

  bool IsConfigured() const { return m_configured; }
  bool IsConnected() const { return m_transport.Get() != nullptr; }
  const CYMString& GetServerIp() const { return m_serverIp; }
  const CYMString& GetServerPort() const { return m_serverPort; }
  const CYMString& GetUserName() const { return m_userName; }
  // The password is a secret: never write it to any output.
  const CYMString& GetPassword() const { return m_password; }
  const CYMString& GetSubsystem() const { return m_subsystem; }

 private:
  void CancelConnect();

  CZOLM* m_owner;
  bool m_configured = false;
  CYMString m_serverIp;
  CYMString m_serverPort;
  CYMString m_userName;
  CYMString m_password;
  CYMString m_subsystem;
  CYMAutoPtr<moxssh2::IYMSSHConnector> m_connector;
  CYMAutoPtr<CNetconfClientTransport> m_transport;
  // The process of the current attempt and session.
  CNetconfClientLibClient* m_channel = nullptr;
  bool m_connecting = false;
};

class CNetconfServerProcess;

// One session of the server bridge.
class CNetconfSSHTransport : public CNetconfTransport {
 public:
  CNetconfSSHTransport(uint32_t id, CNetconfServerProcess* process, moxssh2::IYMSSHTransport* ssh);
  uint32_t GetId() const { return m_id; }
  const std::string& GetIdText() const { return m_idText; }

 protected:
  void OnMessage(const std::string& text) override;
  void OnClosed(long reason) override;

 private:
  uint32_t m_id;
  std::string m_idText;
  CNetconfServerProcess* m_process;
};

class CNetconfServerProcess : public moxssh2::IYMSSHAcceptorConnectorSink {
 public:
  static constexpr uint32_t kMaxSessions = 8000;
  // Logins waiting for their 105; a further one pushes out the oldest.
  static constexpr size_t kMaxPendingLogins = 256;

  explicit CNetconfServerProcess(CZOLM* owner) : m_owner(owner) {}
  ~CNetconfServerProcess() override;
  CNetconfServerProcess(const CNetconfServerProcess&) = delete;
  CNetconfServerProcess& operator=(const CNetconfServerProcess&) = delete;

  // With 0: the session takes the lowest free id (107); with none free, or
  // no process to serve it, it is closed.
  void OnSSHConnectIndication(long reason, moxssh2::IYMSSHTransport* transport,
                              moxssh2::IYMSSHAcceptorConnectorId* id) override;
  // 106 under a new channel id; refused at once without a process to ask.
  void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                const CYMString& submethod, const CYMInetAddr& peer) override;
  void OnAuthFailure(const CYMString&, const CYMString&, const CYMString&, const CYMInetAddr&) override {}

  // Reads section "NetconfServer" of <root>/conf/zolmservice.cfg; the
  // listener does not start yet. CYM_OK.
  int OnZOLTInit(void* cookie);
  void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}
  // Stops the listener; sessions stay. CYM_OK.
  int OnZOLTUnInit();

  // 103: (re)starts the listener for `channel`: the listen result, or the
  // SSH library's failure; 10001 while another process's listener runs or
  // its sessions are open.
  int StartServer(CNetconfClient* channel);
  // 104: stops the listener of `channel`; sessions stay. CYM_OK, 10001
  // when it is not that process's.
  int StopServer(CNetconfClient* channel);
  // 105: answers the login of `channelid`: the acceptor's result, 10001
  // for an unknown or answered id or without an acceptor.
  int SSHAuthenticateResponse(CNetconfClient* channel, uint32_t channelid, long result, const CYMString& method,
                              const CYMString& submethod);
  // 102: the text and the marker on session `id`; 10001 without it.
  int SendNetconfData(CNetconfClient* channel, uint32_t id, const char* text, size_t length);
  // 109: ends session `id` as its peer's close would (108). CYM_OK, 10001
  // without it.
  int Disconnect(CNetconfClient* channel, uint32_t id);
  // `channel` goes: its listener stopped, its sessions closed.
  void Detach(CNetconfClient* channel);

  // From a session.
  void OnSessionMessage(CNetconfSSHTransport* session, const std::string& text);
  void OnSessionClosed(CNetconfSSHTransport* session);
  // Session `id` leaves the table and frees its id.
  void RemoveTransport(uint32_t id);

  bool IsConfigured() const { return m_configured; }
  bool IsListening() const { return m_acceptor.Get() != nullptr; }
  size_t GetSessionCount() const { return m_sessions.size(); }
  size_t GetPendingLoginCount() const { return m_logins.size(); }
  const CYMString& GetServerIp() const { return m_serverIp; }
  const CYMString& GetServerPort() const { return m_serverPort; }
  // Sets the process the reports go to, as a 103 of it would (tests).
  void SetChannel(CNetconfClient* channel) { m_channel = channel; }

 private:
  void StopListener();
  void CloseSessions();
  int Notify(uint16_t type, const Json::Value& body);

  CZOLM* m_owner;
  bool m_configured = false;
  CYMString m_serverIp;
  CYMString m_serverPort;
  CYMIDAllocator m_ids{1, kMaxSessions};
  std::unordered_map<uint32_t, CYMAutoPtr<CNetconfSSHTransport>> m_sessions;
  CYMAutoPtr<moxssh2::IYMSSHAcceptor> m_acceptor;
  // Pending logins by channel id, oldest first; ids are never reused.
  std::map<uint32_t, CYMInetAddr> m_logins;
  uint32_t m_lastLogin = 0;
  // The process of the listener and its sessions.
  CNetconfClient* m_channel = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
