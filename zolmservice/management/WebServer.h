// The embedded web server: the listener, the table of open connections
// (each served by a CWebServerSink), the web sessions and the WebSocket
// table. Everything runs on the thread that started it, where the channel
// callbacks and the timers arrive; the tables have no locks.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hwire/hwire.h"
#include "moxbase/moxbase.h"
#include "zolmservice/management/APIDocsService.h"
#include "zolmservice/management/WebServerConfig.h"
#include "zolmservice/management/WebStaticCache.h"

namespace zolm {
namespace zolmservice {

class CMoxGui;
class CWebServer;
class CWebServerSink;

// A web session: spares a browser the Basic login while requests present
// its key; it ends after 300 idle seconds (it destroys itself then) or with
// the connection that recorded its key.
class CSession : public moxbase::CYMTimerWrapperIDSink {
 public:
  static constexpr long kIdleSeconds = 300;

  // Starts the idle timer; the creator enters the session in the table.
  CSession(const std::string& key, CWebServer* server);
  ~CSession() override;
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;
  const std::string& GetId() const { return m_key; }
  void ResetTime();

 private:
  std::string m_key;
  moxbase::CYMTimerWrapperID m_timer;
  CWebServer* m_server;
};

// Connection id to handler of the upgraded connections; no ownership.
class CWebServerWebSocketManager {
 public:
  virtual ~CWebServerWebSocketManager() = default;
  void OnWebSocketOpen(uint32_t id, CWebServerSink* handler) { m_table[id] = handler; }
  void OnWebSocketDisconnect(uint32_t id) { m_table.erase(id); }
  CWebServerSink* FindWebSocket(uint32_t id) const;
  size_t GetCount() const { return m_table.size(); }

 private:
  std::map<uint32_t, CWebServerSink*> m_table;
};

class CWebServer : public hwire::IYMChannelServerSink, public moxbase::CYMTimerWrapperIDSink {
 public:
  static constexpr uint32_t kMaxConnections = 8000;
  // Sessions the table holds at most; a further new key gets none.
  static constexpr size_t kMaxSessions = 8000;
  static constexpr long kSweepSeconds = 10;
  // With the login on: connections that have presented neither a session
  // nor the web account's credentials, in all and from one address.
  static constexpr size_t kMaxPreLogin = 256;
  static constexpr size_t kMaxPreLoginPerSource = 16;

  // `config` must outlive the server (the process-wide settings by default).
  explicit CWebServer(CMoxGui* owner, const CWebServerConfig& config = CWebServerConfig::Instance());
  ~CWebServer() override;

  // Stores the address and protocol and opens the listener: CYM_OK, or the
  // failure (reported on standard output with the address).
  int Start(const CYMInetAddr& address, const CYMString& protocol);
  // True while a listener is open.
  bool IsListening() const { return m_httpAcceptor.Get() || m_httpsAcceptor.Get(); }
  void OnServerCreation(hwire::IYMChannelHttpServer* channel) override;
  // The idle sweep.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

  // Answers addressed by connection id: CYM_ERROR_FAILURE when the
  // connection has gone.
  int SendAPIResponse(uint32_t id, const CYMString& json);
  int SendHttpResponse(uint32_t id, const CYMString& code, const CYMString& reason, const CYMString& body);
  void SendWebSocket(const CYMString& text, uint32_t id);
  // Logs the session of a connection out and closes the connection.
  int ClearHttpSession(uint32_t id);

  // The process channel a connection's request was handed to: only it may
  // answer the request (one answer). Take: true, and the record goes, when
  // `channel` is the one; Forget: the channel has gone.
  void SetAnswerer(uint32_t id, const void* channel) { m_answerers[id] = channel; }
  void ClearAnswerer(uint32_t id) { m_answerers.erase(id); }
  bool TakeAnswerer(uint32_t id, const void* channel);
  void ForgetAnswerer(const void* channel);

  void OnWebSocketOpen(uint32_t id, CWebServerSink* handler) { m_webSockets.OnWebSocketOpen(id, handler); }
  void OnWebSocketDisconnect(uint32_t id) { m_webSockets.OnWebSocketDisconnect(id); }
  void OnWebSocketRequest(const CYMString& text);

  // Session table.
  CSession* FindSession(const std::string& key) const;
  // False (the session is deleted) when the table is full and the key new.
  bool AddSession(CSession* session);
  void RemoveSession(const std::string& key);
  void DestroySession(const std::string& key);

  // Connection table, kept by the handlers. A connection that goes while a
  // request it forwarded to a process is unanswered keeps its id taken
  // (`answerOwed`) until that answer comes, which then reaches no other
  // connection; when every other id is in use, the longest kept is freed.
  void AddConnection(uint32_t id, CWebServerSink* handler) { m_connections[id] = handler; }
  void RemoveConnection(uint32_t id, bool answerOwed = false);

  // Connections before login, oldest first. Enter: false when `source`
  // holds its share (the caller closes the connection); when every place
  // is taken, the oldest connection of the source holding the most gives
  // way to a source that holds fewer. Leave: the handler logged in or goes.
  bool EnterPreLogin(CWebServerSink* handler, const std::string& source, uint64_t& order);
  void LeavePreLogin(uint64_t order, const std::string& source);
  size_t GetPreLoginCount() const { return m_preLogin.size(); }
  // Connections closed at once by the caps before login.
  uint64_t GetRefusedPreLoginCount() const { return m_refusedPreLogin; }

  const CWebServerConfig& GetConfig() const { return m_config; }
  bool IsKeepAlive() const { return m_keepAlive; }
  uint32_t GetKeepAliveMax() const { return m_keepAliveMax; }
  uint32_t GetKeepAliveTimeout() const { return m_keepAliveTimeout; }
  const std::string& GetKeepAliveHeader() const { return m_keepAliveHeader; }
  // The "Date" value for a response now, formatted once a second.
  const CYMString& GetHttpDate();
  size_t GetConnectionCount() const { return m_connections.size(); }
  size_t GetSessionCount() const { return m_sessions.size(); }
  size_t GetWebSocketCount() const { return m_webSockets.GetCount(); }
  CMoxGui* GetOwner() const { return m_owner; }
  // The documentation store of group 0 "apisv1", 1 "apisapps" or
  // 2 "apisother"; null for any other number.
  CAPIDocsService* GetDocsService(int type) { return type >= 0 && type <= 2 ? &m_docs[type] : nullptr; }
  const std::string& GetDocsFolder() const { return m_docsFolder; }
  // The small static files served lately.
  CWebStaticCache& GetStaticCache() { return m_staticFiles; }

 private:
  int Start_i();
  hwire::CYMHttpLimits ChannelLimits() const;
  void StopListen_i();
  // 0 when all ids are in use.
  uint32_t AllocateId();
  void FreeId(uint32_t id);

  // An answer for a connection that has gone: frees its kept id.
  void AnswerForGoneConnection(uint32_t id);
  // Counts (and now and then traces) a connection closed by the caps.
  void RefusePreLogin(const std::string& source);

  std::vector<bool> m_idUsed;
  uint32_t m_nextId = 1;
  // Ids of connections gone with an answer owed, oldest first.
  std::deque<uint32_t> m_heldIds;
  CMoxGui* m_owner;
  const CWebServerConfig& m_config;
  moxbase::CYMAutoPtr<hwire::CYMChannelHttpServerAcceptor> m_httpAcceptor;
  moxbase::CYMAutoPtr<hwire::IYMChannelServerAcceptor> m_httpsAcceptor;
  CYMInetAddr m_address;
  std::string m_protocol;
  std::map<std::string, CSession*> m_sessions;
  std::map<uint32_t, CWebServerSink*> m_connections;
  std::map<uint64_t, CWebServerSink*> m_preLogin;  // by arrival
  std::map<std::string, size_t> m_preLoginFrom;
  uint64_t m_preLoginOrder = 0;
  uint64_t m_refusedPreLogin = 0;
  std::map<uint32_t, const void*> m_answerers;
  CWebServerWebSocketManager m_webSockets;
  bool m_keepAlive;
  uint32_t m_keepAliveMax;
  uint32_t m_keepAliveTimeout;
  std::string m_keepAliveHeader;
  time_t m_dateOf = 0;
  CYMString m_date;
  std::string m_docsFolder;
  CAPIDocsService m_docs[3];
  CWebStaticCache m_staticFiles;
  moxbase::CYMTimerWrapperID m_sweepTimer;
  bool m_destroying = false;
};

}  // namespace zolmservice
}  // namespace zolm
