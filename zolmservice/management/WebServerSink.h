// One accepted web connection: decides what each request is (router, login,
// documentation, REST, WebSocket upgrade, static file), writes the response
// and whether the connection stays open, and is the WebSocket sink once the
// connection has been upgraded. The handler owns itself.
#pragma once

#include <string>

#include "hwire/hwire.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CWebServer;

class CWebServerSink : public tlayer::IYMTransportSink,
                       public hwire::IYMWebSocketSink,
                       public moxbase::CYMTimerWrapperIDSink {
 public:
  // Takes a reference on the channel, enters itself in the server's
  // connection table and sets the connection's lasting response headers.
  CWebServerSink(hwire::IYMChannelHttpServer* channel, CWebServer* server, uint32_t id);
  // Disconnects and releases the channel, leaves the connection and
  // WebSocket tables, frees the id and ends the session it recorded.
  ~CWebServerSink() override;

  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;
  int SendWebSocket(const CYMString& text);
  // A connection to close once its last response has left.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override;

  // An application's answer to a forwarded request. Each may destroy the
  // handler (keep-alive rules). CYM_ERROR_FAILURE, nothing written, when
  // the connection has become a WebSocket.
  int SendAPIResponse(const CYMString& json);
  int SendHttpResponse(const CYMString& code, const CYMString& reason, const CYMString& body);

  uint32_t GetId() const { return m_id; }
  const std::string& GetSessionKey() const { return m_sessionKey; }
  void ForgetSessionKey() { m_sessionKey.clear(); }
  int64_t GetLastRequestTime() const { return m_lastRequestMs; }
  // Monotonic milliseconds of the last bytes the peer sent (of the
  // connection's start before any).
  int64_t GetLastReceiveTime() const;
  bool IsWebSocket() const { return m_webSocket; }
  // With the login on, a new connection enters the server's book of
  // connections before login (false: it is refused) and has the head
  // timeout, from now, to log in.
  bool StartPreLogin(const std::string& source);
  const std::string& GetPreLoginSource() const { return m_preLoginSource; }

  // The file path a request path names below a folder: the query and
  // fragment cut off, directory segments percent-decoded and "." and ".."
  // resolved, the last segment cut before its first "#", "%", "+" or "?".
  // False when the path leaves the folder or holds a NUL; `file` is empty
  // when the path names no file.
  static bool ReduceStaticPath(const std::string& path, std::string& file);
  // The content type of a static file path, "" for none.
  static const char* StaticContentType(const std::string& file);
  // The content type of an API documentation file, "" for none.
  static const char* DocsContentType(const std::string& file);

 private:
  void SetLastingHeaders();
  void ServeStatic(const std::string& path);
  void SendNotFound(const std::string& path);
  // A file of the documentation folder; a group's swagger.json merged with
  // what the processes registered.
  void ServeDocs(const std::string& path);
  // Hands a REST request to the process of the matching pattern: false
  // when no pattern matches.
  bool ForwardAPI(const std::string& path, const std::string& method, const std::string& body);
  void SendChallenge();
  void SendBody(const std::string& body);
  void SendBody(CYMMessageBlock& body);
  // Keep-alive rules after a response: may destroy the handler; true when
  // it did or will once the response has left.
  bool FinishResponse();
  void Destroy();
  // Login on and no session: true when the request may go on.
  bool CheckLogin(const std::string& path);
  // Whether the request's "Authorization" names the web account.
  bool CredentialsValid();
  // Asked by the channel once a head is in: a body is read only with login
  // off, a session or the web account's credentials.
  bool MayReadBody();
  void SetAllowHeaders();
  // A session or the web account's credentials were presented.
  void LoggedIn();

  std::string m_resourceFolder;
  hwire::IYMChannelHttpServer* m_channel;
  CWebServer* m_server;
  uint32_t m_id;
  std::string m_sessionKey;
  uint32_t m_requestCount = 0;
  int64_t m_lastRequestMs = 0;
  int64_t m_startMs = moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec();
  bool m_webSocket = false;
  bool m_closeWhenSent = false;
  bool m_closeAfterAnswer = false;  // the request asked "Connection: close"
  bool m_answerOwed = false;        // a forwarded request waits for its process's answer
  bool m_bodyRefused = false;       // its body was not read: no credentials
  moxbase::CYMTimerWrapperID m_closeTimer;
  moxbase::CYMTimerWrapperID m_loginTimer;  // before login: the time to log in
  uint64_t m_preLoginOrder = 0;             // 0: not in the book
  std::string m_preLoginSource;
  std::string m_presentedKey;  // of the request being handled
};

}  // namespace zolmservice
}  // namespace zolm
