/*
 * Serves the HTTP requests of one client connection and carries it on as a WebSocket after an
 * upgrade. OnReceive settles the session and login, then chooses by path between documentation,
 * API, WebSocket and static files. Files are answered at once; an API request goes to another
 * process, and its answer comes back later through SendAPIResponse or SendHttpResponse.
 * FinishResponse decides after an answer whether the connection goes on. The sink deletes itself
 * through Destroy, so code that has called FinishResponse or Destroy must return without touching
 * a member.
 */
#include "zolmservice/management/WebServerSink.h"

#include <json/json.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ZOLMMessage.h"
#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "moxhttps/MoxHttps.h"
#include "osal/osal.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/UiExtensionManager.h"
#include "zolmservice/management/WebServer.h"
#include "zolmservice/net/ZOLMSendBatch.h"

namespace zolm {
namespace zolmservice {

namespace {

const char kNotFoundHead[] =
    "<html><head><title>Error 404 Not Found</title></head><body><h2>HTTP ERROR: 404</h2><p>Problem accessing  ";
const char kNotFoundTail[] =
    " Reason:</p><pre>    Not Found</pre><p></p><hr><i><small>Powered by Wendax://</small></i>";
const char kSessionCookie[] = "jsessionid=";
// Twenty milliseconds pass between two looks at the send queue while the last answer drains.
constexpr long kCloseCheckUsec = 20000;

// Empty text becomes "/". OnReceive adds the slash on both sides of the WebSocket test, so that
// "/zolm/websockets" does not pass for "/zolm/websocket".
std::string WithSlash(const std::string& text) {
  if (!text.empty() && text.back() == '/') return text;
  return text + "/";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare stops at the end of text, so a text shorter than the prefix is simply unequal.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Strips spaces but not tabs; text of nothing but spaces becomes empty.
std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(' ');
  return text.substr(start, end - start + 1);
}

std::string Lower(std::string text);

// Outside text (a request's path, a process's answer) as it may stand in a
// page: the characters that open markup or end an attribute become entities.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source characters, so the "&" of an entity just written is not escaped
  // again.
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a comma-separated header value holds `token` (any case).
bool HasToken(const std::string& value, const std::string& token) {
  size_t start = 0;
  // After the last piece start is size + 1, which ends the loop. The token has to be given in
  // lower case, since just the piece is folded.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string piece = value.substr(start, end - start);
    size_t a = piece.find_first_not_of(" \t"), b = piece.find_last_not_of(" \t");
    if (a != std::string::npos && Lower(piece.substr(a, b - a + 1)) == token) return true;
    start = end + 1;
  }
  return false;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which bytes from 0x80 up would be
  // where char is signed; hence the cast.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Percent-decoding; a "%" without two hex digits stays as it is.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = -1, low = -1;
    // Two more characters must follow: in "%41" i + 2 is 2 and the size is 3, which gives "A",
    // while "%4" is copied as it stands. Decoded bytes are not looked at again, so "%2541" becomes
    // "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      high = moxbase::HexDigitValue(text[i + 1]);
      low = moxbase::HexDigitValue(text[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A folder setting as a path: a leading ${NAME} reference is expanded.
std::string ExpandFolder(const std::string& text) {
  if (StartsWith(text, "${")) return utils::GetEnvToString(text);
  return text;
}

// A regular file's bytes in one block sized from its status, read straight
// into the block that is sent. Null when it cannot be opened or read, or
// names no regular file.
std::unique_ptr<CYMMessageBlock> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The status is taken from the open descriptor, so the file that is checked is the one that is
  // read, even if the path is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<CYMMessageBlock> block(new CYMMessageBlock(size));
  char* at = block->GetTopLevelWritePtr();
  const ssize_t got = ReadUpTo(fd, at, size);  // less: shorter than it was a moment ago
  close(fd);
  if (got < 0) return nullptr;
  // The block's length is what was really read, not the size from the status. A file that has
  // grown since is cut at that size.
  block->AdvanceTopLevelWritePtr(static_cast<size_t>(got));
  return block;
}

// A new session key: 16 bytes of the cryptographic generator as 32
// lower-case hex digits; empty when the generator fails.
std::string NewSessionValue() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Lower-case digits matter here: OnReceive folds the cookie to lower case before it looks the
  // key up. The byte 0xa7 splits into 10 and 7 and gives "a7".
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// Turns a request path into a file path that starts with "/" and has its "." and ".." folders
// resolved. False means that the folders climb above the root or hold a NUL byte; true with an
// empty file means that the path names no file. "/ui/x/../js/app.js?v=2" loses its query, its
// folder part leaves the segments ui and js, and the result is "/ui/js/app.js".
bool CWebServerSink::ReduceStaticPath(const std::string& path, std::string& file) {
  file.clear();
  std::string target = path.substr(0, path.find_first_of("?#"));
  size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return true;
  std::string last = target.substr(slash + 1);
  // The name is cut at the first "%" instead of being decoded, so an escape cannot bring a "/" or
  // ".." into it: "%2e%2e" becomes empty and names no file.
  last = last.substr(0, last.find_first_of("#%+?"));
  if (last.empty()) return true;
  // Decoding comes before the split into segments, so "%2e%2e" is resolved just like "..". A NUL
  // byte is refused because the path ends up as a C string in open and would stop there.
  std::string folder = PercentDecode(target.substr(0, slash + 1));
  if (folder.find('\0') != std::string::npos) return false;
  // Resolve "." and ".." over the decoded segments; a decoded "/" splits too.
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    std::string segment = folder.substr(start, end - start);
    if (segment == "..") {
      // "/a/../../b.js" ends here: the first ".." removes a, and the second finds nothing left to
      // remove.
      if (segments.empty()) return false;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  // The last name did not go through the loop above, so the dot names need their own tests.
  if (last == "..") return false;
  if (last == ".") return true;
  file = "/";
  for (const std::string& segment : segments) file += segment + "/";
  file += last;
  return true;
}

const char* CWebServerSink::StaticContentType(const std::string& file) {
  static const struct {
    const char* text;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},        {".map", "application/octet-stream"},
      {".png", "image/png"},         {".css", "text/css"},
      {".gif", "image/gif"},         {".woff", "application/x-font-woff"},
      {".ttf", "application/x-font-woff"}, {".json", "application/json"},
      {".js", "application/x-javascript"}, {".ico", "image/x-icon"},
  };
  // The first entry found anywhere in the path decides, so the order of the table counts:
  // "app.js.map" meets ".map" before ".js", and ".json" has to stand ahead of ".js", which it
  // contains. With an empty result ServeStatic sets no Content-Type.
  for (const auto& t : kTypes)
    if (file.find(t.text) != std::string::npos) return t.type;
  return "";
}

const char* CWebServerSink::DocsContentType(const std::string& file) {
  static const struct {
    const char* text;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},        {".png", "image/png"},
      {".css", "text/css"},          {".gif", "image/gif"},
      {".woff", "application/x-font-woff"}, {".ttf", "application/x-font-woff"},
      {".json", "application/json"}, {".js", "application/x-javascript"},
  };
  // The first match decides here as well, but there are no entries for ".map" and ".ico":
  // "app.js.map" gets the type of ".js".
  for (const auto& t : kTypes)
    if (file.find(t.text) != std::string::npos) return t.type;
  return "";
}

// Takes a reference on the channel, which the destructor gives back, and registers with the server
// under the id. The head check captures this sink, so it must not stay on the channel after the
// sink has gone.
CWebServerSink::CWebServerSink(hwire::IYMChannelHttpServer* channel, CWebServer* server, uint32_t id)
    : m_resourceFolder(ExpandFolder(server->GetConfig().m_resource_location)),
      m_channel(channel),
      m_server(server),
      m_id(id) {
  m_channel->AddReference();
  m_server->AddConnection(m_id, this);
  SetLastingHeaders();
  m_channel->SetHeadCheck([this] { return MayReadBody(); });
}

// Gives back what the connection holds: timers, the pre-login place, the channel, the WebSocket
// and the session. The head check is removed before the channel is disconnected, as it would call
// into a dying object. RemoveConnection is told whether an API answer is still owed.
CWebServerSink::~CWebServerSink() {
  m_closeTimer.Cancel();
  LoggedIn();
  if (m_channel) {
    m_channel->SetHeadCheck(nullptr);
    m_channel->Disconnect(0);
    m_channel->ReleaseReference();
    m_channel = nullptr;
  }
  if (m_webSocket) m_server->OnWebSocketDisconnect(m_id);
  m_server->RemoveConnection(m_id, m_answerOwed);
  if (!m_sessionKey.empty()) m_server->DestroySession(m_sessionKey);
}

void CWebServerSink::SetLastingHeaders() {
  const bool login = m_server->GetConfig().m_zolmauth;
  m_channel->SetOrAddResponseHeader("Access-Control-Allow-Headers", "*");
  // With the login on, no other origin may use the browser's credentials.
  if (!login) m_channel->SetOrAddResponseHeader("Access-Control-Allow-Origin", "*");
  m_channel->SetOrAddResponseHeader("Access-Control-Allow-Methods", "PUT,POST,GET,DELETE,OPTIONS");
  SetAllowHeaders();
  m_channel->SetOrAddResponseHeader("Server", "1.0.0");
  if (m_server->IsKeepAlive()) {
    m_channel->SetOrAddResponseHeader("Connection", "keep-alive");
    m_channel->SetOrAddResponseHeader("Keep-Alive", m_server->GetKeepAliveHeader());
  } else {
    m_channel->SetOrAddResponseHeader("Connection", "close");
    m_channel->EnableKeepAlive(false);
  }
}

void CWebServerSink::SetAllowHeaders() {
  // "*" first, then the named list in its place: the header is replaced,
  // not merged (an empty value removes it).
  m_channel->SetOrAddResponseHeader("Access-Control-Allow-Headers", "");
  m_channel->SetOrAddResponseHeader("Access-Control-Allow-Headers", "x-requested-with,content-type");
}

void CWebServerSink::Destroy() { delete this; }

// Takes a place among the connections that have not logged in; false means that none was given,
// and no timer is started. The timer covers the whole time up to the login, not one request: with
// header_timeout at 20, a client without a login after 20 seconds is closed, even if it has
// fetched the login page. Use it with the login switched on, because OnReceive does not call
// LoggedIn otherwise.
bool CWebServerSink::StartPreLogin(const std::string& source) {
  m_preLoginSource = source;
  if (!m_server->EnterPreLogin(this, source, m_preLoginOrder)) return false;
  const int seconds = m_server->GetConfig().m_header_timeout;
  if (seconds > 0) m_loginTimer.Schedule(this, moxbase::CYMTimeValue(seconds, 0), 1);
  return true;
}

void CWebServerSink::LoggedIn() {
  m_loginTimer.Cancel();
  // Zero means that no place is held. This makes repeated calls harmless: OnReceive calls this
  // again for later requests, and so does the destructor.
  if (!m_preLoginOrder) return;
  m_server->LeavePreLogin(m_preLoginOrder, m_preLoginSource);
  m_preLoginOrder = 0;
}

// The time is asked of the two concrete channel classes; for another kind of channel the answer is
// m_startMs.
int64_t CWebServerSink::GetLastReceiveTime() const {
  if (auto* plain = dynamic_cast<hwire::CYMChannelHttpServer*>(m_channel)) return plain->GetLastReceiveMs();
  if (auto* secure = dynamic_cast<moxhttps::CYMChannelHttpsServer*>(m_channel)) return secure->GetLastReceiveMs();
  return m_startMs;
}

void CWebServerSink::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  // Once the last answer is waiting in the send queue, further requests on the connection are
  // ignored.
  if (!m_channel || m_closeWhenSent) return;
  const CWebServerConfig& config = m_server->GetConfig();
  const std::string body = data.FlattenChained();
  CYMString method, requestPath;
  m_channel->GetRequestMethod(method);
  m_channel->GetRequestPath(requestPath);
  std::string path = requestPath;
  std::string routed;
  // The route is looked up before the default page, so the table can also redirect "/". The result
  // is not looked up again, so routes do not chain.
  if (config.FindRoute(path, routed)) {
    path = routed;
  } else if (path.empty() || path == "/") {
    path = "/index.html";
  }
  ++m_requestCount;
  // The last answer a kept-alive connection gives says so, so that a client
  // sends no further request into a connection about to close.
  if (m_server->IsKeepAlive() && m_requestCount >= m_server->GetKeepAliveMax()) {
    m_channel->SetOrAddResponseHeader("Connection", "");  // an empty value removes the header
    m_channel->SetOrAddResponseHeader("Connection", "close");
  }
  // "Connection: close" from the client, or an HTTP/1.0 request that does
  // not ask for keep-alive: this answer is the last one.
  CYMString connection;
  const bool hasConnection = m_channel->GetRequestHeader("Connection", connection) == CYM_OK;
  auto* plain = dynamic_cast<hwire::CYMChannelHttpServer*>(m_channel);
  auto* secure = plain ? nullptr : dynamic_cast<moxhttps::CYMChannelHttpsServer*>(m_channel);
  // A channel of neither class counts as 11, so the HTTP/1.0 rule below does not apply to it.
  const DWORD version = plain ? plain->GetRequestVersion() : secure ? secure->GetRequestVersion() : 11;
  const bool oneShot = version == 10 && !(hasConnection && HasToken(connection, "keep-alive"));
  if ((hasConnection && HasToken(connection, "close")) || oneShot) {
    // FinishResponse reads this flag, so it has to be set before the request is dispatched.
    m_closeAfterAnswer = true;
    m_channel->SetOrAddResponseHeader("Connection", "");
    m_channel->SetOrAddResponseHeader("Connection", "close");
  }
  if (m_bodyRefused) {
    // The channel drops what follows the head: this answer is the last.
    m_closeAfterAnswer = true;
    m_channel->SetOrAddResponseHeader("Connection", "");
    m_channel->SetOrAddResponseHeader("Connection", "close");
  }
  m_lastRequestMs = moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec();
  m_channel->SetOrAddResponseHeader("Date", m_server->GetHttpDate());

  // The session cookie: the last "jsessionid=" piece names the key.
  CYMString cookie;
  if (m_channel->GetRequestHeader("Cookie", cookie) != CYM_OK) cookie.clear();
  // This key belongs to the request and starts empty each time, while m_sessionKey belongs to the
  // connection and lasts across requests.
  m_presentedKey.clear();
  CSession* session = nullptr;
  size_t start = 0;
  while (start <= cookie.size()) {
    size_t end = cookie.find(';', start);
    if (end == std::string::npos) end = cookie.size();
    // Folding makes the "JSESSIONID=" that CheckLogin sends match the lower-case form under which
    // the session is stored. The prefix has 11 characters, so the test for 12 below asks for at
    // least one character of value.
    std::string piece = Lower(Trim(cookie.substr(start, end - start)));
    if (piece.size() >= 12 && StartsWith(piece, kSessionCookie)) {
      m_presentedKey = piece;
      session = m_server->FindSession(piece);
      if (session) session->ResetTime();
    }
    start = end + 1;
  }

  if (!config.m_zolmauth) {
    if (!m_presentedKey.empty()) {
      // One session per connection: the one of an earlier key goes.
      if (!m_sessionKey.empty() && m_sessionKey != m_presentedKey) m_server->DestroySession(m_sessionKey);
      m_sessionKey = m_presentedKey;
      // A session already known is taken over by this connection, and an unknown key gets a new
      // one. If the server does not accept it, the key is cleared, so that the destructor does not
      // ask to destroy a session that was not added.
      if (!session && !m_server->AddSession(new CSession(m_presentedKey, m_server))) m_sessionKey.clear();
    }
  } else if (!session) {
    if (!CheckLogin(path)) return;  // answered (and possibly destroyed)
    LoggedIn();
  } else {
    LoggedIn();
  }

  // Dispatch.
  const std::string api = config.m_api_url;
  // The documentation test has to come before the API test: its prefix begins with the API prefix,
  // and the request would be forwarded otherwise.
  if (StartsWith(path, WithSlash(api) + "docs/")) {
    ServeDocs(path);
    return;
  }
  if (StartsWith(path, api)) {
    if (ForwardAPI(path, method, body)) return;  // the application answers later
    SendNotFound(path);
    FinishResponse();
    return;
  }
  if (StartsWith(WithSlash(path), WithSlash(config.m_websocket_url))) {
    // This also drops the headers set for the whole connection, which is why the refusal below
    // sets Connection again.
    m_channel->ClearResponseHeader();
    int rv = m_channel->AcceptWebSocketRequest(this);
    if (rv != CYM_OK && !m_webSocket) {
      // Not an upgrade the channel can take: refused, the connection closes.
      m_channel->SetOrAddResponseHeader("Connection", "close");
      m_channel->SetResponseStatus(400, "Bad Request");
      SendBody("");
      Destroy();
    }
    return;
  }
  ServeStatic(path);
}

// True lets OnReceive go on with the request. False means that it has been answered here and the
// sink may be gone. The login page is served without credentials, since a client needs it before
// it can log in; fetching it is no login, so the pre-login timer runs on.
bool CWebServerSink::CheckLogin(const std::string& path) {
  const CWebServerConfig& config = m_server->GetConfig();
  if (path == WithSlash(config.m_ui_url) + config.m_login_page) {
    ServeStatic(path);
    return false;
  }
  if (!CredentialsValid(true)) {
    SendChallenge();
    return false;
  }
  // Accepted: a new session under a key of our own.
  std::string value16 = NewSessionValue();
  // Without a random value, or when the server does not take the session, the request still goes
  // through on its valid credentials. No cookie is set then, so the next request has to bring the
  // credentials again.
  if (!value16.empty()) {
    std::string key = kSessionCookie + value16;
    // The connection holds one session at a time, so the earlier one is ended before its key is
    // overwritten.
    if (!m_sessionKey.empty()) m_server->DestroySession(m_sessionKey);
    m_sessionKey = key;
    if (m_server->AddSession(new CSession(key, m_server))) {
      m_channel->SetOrAddResponseHeader("Set-Cookie", "JSESSIONID=" + value16 + "; Path=/; HttpOnly");
    } else {
      m_sessionKey.clear();
    }
  }
  return true;
}

// With judge set, a wrong login is booked against the source and counts towards its back-off;
// CheckLogin asks for this. A request without an Authorization header returns before that point,
// so a client's first request, sent before it knows of the challenge, is not booked.
bool CWebServerSink::CredentialsValid(bool judge) {
  CYMString authorization;
  if (m_channel->GetRequestHeader("Authorization", authorization) != CYM_OK) return false;
  // A source in back-off after failed logins is refused unjudged.
  moxbase::CYMLoginBook& book = moxbase::CYMLoginBook::Instance();
  if (!book.MayTry(m_preLoginSource)) return false;
  const bool valid = CredentialsMatch(authorization);
  if (!valid && judge) book.Failed(m_preLoginSource);
  return valid;
}

bool CWebServerSink::CredentialsMatch(const std::string& authorization) const {
  const CWebServerConfig& config = m_server->GetConfig();
  std::string value = authorization;
  size_t blank = value.find(' ');
  std::string scheme = value.substr(0, blank);
  // Without a blank the whole header is taken as the scheme and the encoded part stays empty,
  // which is refused below.
  std::string encoded = blank == std::string::npos ? std::string() : Trim(value.substr(blank + 1));
  CYMString decoded;
  if (scheme != "Basic" || encoded.empty() || !moxbase::Base64Decode(encoded, decoded) || decoded.empty()) {
    return false;
  }
  // The user name ends at the first colon; the password may hold more.
  size_t colon = decoded.find(':');
  const std::string& user = config.m_auth_username;
  const std::string& password = config.m_auth_password;
  return colon != std::string::npos && !user.empty() && !password.empty() && decoded.substr(0, colon) == user &&
         decoded.substr(colon + 1) == password;
}

// Runs through the head check set in the constructor, when the head is there but the body has not
// been read. It keeps a client that is not logged in from making the server take in a large body.
// After a refusal OnReceive makes the answer the last one on the connection.
bool CWebServerSink::MayReadBody() {
  if (!m_server->GetConfig().m_zolmauth) return true;
  // A request without a body costs nothing to read.
  CYMString length, encoding;
  // A length made up of zeros and blanks, such as "0", counts as no body.
  const bool hasLength = m_channel->GetRequestHeader("Content-Length", length) == CYM_OK && !length.empty() &&
                         length.find_first_not_of("0 \t") != std::string::npos;
  const bool chunked = m_channel->GetRequestHeader("Transfer-Encoding", encoding) == CYM_OK && !encoding.empty();
  if (!hasLength && !chunked) return true;
  CYMString cookie;
  if (m_channel->GetRequestHeader("Cookie", cookie) == CYM_OK) {
    size_t start = 0;
    while (start <= cookie.size()) {
      size_t end = cookie.find(';', start);
      if (end == std::string::npos) end = cookie.size();
      const std::string piece = Lower(Trim(cookie.substr(start, end - start)));
      // The cookie is cut and folded as in OnReceive, so that both find the same stored keys.
      if (piece.size() >= 12 && StartsWith(piece, kSessionCookie) && m_server->FindSession(piece)) return true;
      start = end + 1;
    }
  }
  if (CredentialsValid()) return true;
  m_bodyRefused = true;
  return false;
}

void CWebServerSink::ServeStatic(const std::string& path) {
  std::string file;
  if (!ReduceStaticPath(path, file)) {
    SendNotFound(path);
    FinishResponse();
    return;
  }
  if (file.empty()) {
    // A path that names no file gets the 404 page rather than silence.
    SendNotFound(path);
    FinishResponse();
    return;
  }
  const char* type = StaticContentType(file);
  const std::string location = m_resourceFolder + file;
  bool large = false;
  // The shared pointer keeps the bytes alive during the send even if the cache lets go of the
  // file. The block below merely points at them, so kept has to outlive SendBody.
  if (std::shared_ptr<const std::string> kept = m_server->GetStaticCache().Get(location, large)) {
    if (*type) m_channel->SetOrAddResponseHeader("Content-Type", type);
    m_channel->SetResponseStatus(200, "OK");
    CYMMessageBlock block(kept->size(), kept->data(), CYMMessageBlock::DONT_DELETE, kept->size());
    SendBody(block);
    FinishResponse();
    return;
  }
  // The disk is read here just when the cache reports the file as large. In the other case content
  // stays null and the client gets the 404 page.
  std::unique_ptr<CYMMessageBlock> content = large ? ReadWholeFile(location) : nullptr;
  if (!content) {
    SendNotFound(file);
    FinishResponse();
    return;
  }
  if (*type) m_channel->SetOrAddResponseHeader("Content-Type", type);
  m_channel->SetResponseStatus(200, "OK");
  SendBody(*content);
  FinishResponse();
}

void CWebServerSink::ServeDocs(const std::string& path) {
  const std::string prefix = WithSlash(m_server->GetConfig().m_api_url) + "docs";
  // With "/zolm/api/" as the API address the prefix is "/zolm/api/docs", and
  // "/zolm/api/docs/a/b.html" leaves "/a/b.html".
  const std::string rest = path.substr(prefix.size());
  std::string file;
  // The file stays below the documentation folder.
  if (path.find('.') == std::string::npos || !ReduceStaticPath(rest, file) || file.empty()) {
    SendNotFound(path);
    FinishResponse();
    return;
  }
  std::unique_ptr<CYMMessageBlock> content = ReadWholeFile(m_server->GetDocsFolder() + file);
  if (!content) {
    SendNotFound(path);
    FinishResponse();
    return;
  }
  std::string text = content->FlattenChained();
  static const std::string kWritten = "/zolm/v1/docs";
  if (prefix != kWritten) {
    // The search goes on behind the inserted text. A prefix such as "/x/zolm/v1/docs" contains the
    // text being replaced, and would be found inside itself without end.
    for (size_t at = text.find(kWritten); at != std::string::npos; at = text.find(kWritten, at + prefix.size()))
      text.replace(at, kWritten.size(), prefix);
  }
  const char* type = DocsContentType(file);
  if (*type) m_channel->SetOrAddResponseHeader("Content-Type", type);
  // The three documents named below pass through a service, which gets the text with its addresses
  // already rewritten. When GetDocsService returns null, the text is sent as it stands.
  int group = -1;
  if (rest == "/apisv1/swagger.json") group = 0;
  if (rest == "/apisapps/swagger.json") group = 1;
  if (rest == "/apisother/swagger.json") group = 2;
  if (CAPIDocsService* docs = m_server->GetDocsService(group)) {
    std::string document;
    if (docs->HandleData(text, document) != CYM_OK) {
      // A broken base document is the installation's fault: say so rather
      // than leave the request unanswered.
      CYM_TRACE(0, "CWebServerSink::ServeDocs, the base document is not a JSON object file=" << file);
      m_channel->SetOrAddResponseHeader("Content-Type", "application/json");
      m_channel->SetResponseStatus(500, "Internal Server Error");
      SendBody("");
      FinishResponse();
      return;
    }
    text.swap(document);
  }
  m_channel->SetResponseStatus(200, "OK");
  SendBody(text);
  FinishResponse();
}

// False means that no record matches the path, and OnReceive sends the 404 page. True means that
// the request is dealt with: it is waiting for the process's answer, or it has been answered here
// with 413 or 503 and the sink may be gone.
bool CWebServerSink::ForwardAPI(const std::string& path, const std::string& method, const std::string& body) {
  std::vector<std::string> params;
  CAPIQuery query;
  CUiExtensionManager::Record record = CUiExtensionManager::Instance().MatchFind(path, params, query);
  if (!record) return false;
  const std::string content(body.c_str());  // up to the first NUL byte
  // A request one process-link message cannot carry is answered at once.
  const std::string request = record->BuildRequest(m_id, method, content, params, query);
  // The limit is tested on the finished request, which is built from more than the body, so a body
  // just under the limit can still be too large.
  if (request.size() > utils::kZOLMMaxBodySize) {
    CYM_TRACE(1, "CWebServerSink::ForwardAPI, request too large for message 129 length=" << content.size()
                                                                                         << " url="
                 << utils::ZOLMPrintableText(record->GetUrl()));
    m_channel->SetOrAddResponseHeader("Connection", "");
    m_channel->SetOrAddResponseHeader("Connection", "close");
    m_closeAfterAnswer = true;
    m_channel->SetResponseStatus(413, "Content Too Large");
    SendBody("");
    FinishResponse();
    return true;
  }
  // The answer is taken from the process the request goes to, no other.
  m_server->SetAnswerer(m_id, record->GetOwner());
  // The requests of one pass to one process leave in one write at its end.
  CZOLMSendBatch::HoldUntilPassEnd();
  int rv = record->SendRequest(request);
  // Stays set until SendAPIResponse or SendHttpResponse runs. If the connection ends earlier, the
  // destructor passes it on to the server.
  m_answerOwed = rv == CYM_OK;
  if (rv != CYM_OK) {
    m_server->ClearAnswerer(m_id);
    CYM_TRACE(0, "CWebServerSink::ForwardAPI, message 129 not sent rv=" << rv << " url=" << record->GetUrl());
    // Nobody will answer it: say so now.
    m_channel->SetResponseStatus(503, "Service Unavailable");
    SendBody("");
    FinishResponse();
  }
  return true;
}

void CWebServerSink::SendBody(const std::string& body) {
  // Wrapped, not copied: the channel copies what it does not send at once.
  CYMMessageBlock block(body.size(), body.data(), CYMMessageBlock::DONT_DELETE, body.size());
  SendBody(block);
}

void CWebServerSink::SendBody(CYMMessageBlock& block) {
  tlayer::CYMTransportParameter parameter;
  parameter.m_qwSent = 0;
  parameter.m_dwFlags = m_server->IsKeepAlive() ? 2 : 0;
  m_channel->SendData(block, &parameter);
}

void CWebServerSink::SendNotFound(const std::string& path) {
  m_channel->SetResponseStatus(404, "Not Found");
  m_channel->SetOrAddResponseHeader("Content-Type", "text/html");
  // The path is the client's own text, so it is escaped before it goes into the page.
  SendBody(kNotFoundHead + HtmlEscape(path) + kNotFoundTail);
}

void CWebServerSink::SendChallenge() {
  if (!m_channel) return;
  m_channel->SetOrAddResponseHeader("WWW-Authenticate", "Basic realm=\"Wendax\"");
  m_channel->SetResponseStatus(401, "OK");  // the reason text of the 200 answers
  CYMMessageBlock empty(0);
  m_channel->SendData(empty);
  // If the connection is kept, the client can repeat its request with credentials on it.
  FinishResponse();
}

// False means that the connection waits for another request. True means that the sink has been
// deleted, or will be once the queue is empty. If the timer cannot be started, the connection
// closes at once.
bool CWebServerSink::FinishResponse() {
  bool close = !m_server->IsKeepAlive() || m_requestCount >= m_server->GetKeepAliveMax() || m_closeAfterAnswer;
  if (!close) return false;
  // What the connection has not taken yet is sent before it closes.
  auto* channel = dynamic_cast<hwire::CYMChannelHttpServer*>(m_channel);
  if (channel && channel->GetSendQueueLength() > 0) {
    // The channel does not report a drained queue: look again shortly.
    m_closeWhenSent = true;
    if (m_closeTimer.Schedule(this, moxbase::CYMTimeValue(0, kCloseCheckUsec), 0) == CYM_OK) return true;
  }
  Destroy();
  return true;
}

void CWebServerSink::OnTimer(moxbase::CYMTimerWrapperID* timer) {
  // Both timers arrive here and are told apart by their address.
  if (timer == &m_loginTimer) {
    CYM_TRACE(1, "CWebServerSink::OnTimer, no login within " << m_server->GetConfig().m_header_timeout
                                                              << " s, closing id=" << m_id);
    Destroy();
    return;
  }
  auto* channel = dynamic_cast<hwire::CYMChannelHttpServer*>(m_channel);
  // Returning leaves the sink in place for the timer's next look; with an empty queue it goes.
  if (channel && channel->GetSendQueueLength() > 0) return;
  Destroy();
}

void CWebServerSink::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {}

void CWebServerSink::OnDisconnect(long, tlayer::IYMTransport*) { Destroy(); }

int CWebServerSink::SendAPIResponse(const CYMString& json) {
  // A connection that has become a WebSocket takes no HTTP answer.
  if (m_webSocket || !m_channel) return CYM_ERROR_FAILURE;
  // Cleared before FinishResponse, which may delete the sink; after that call no member is
  // touched.
  m_answerOwed = false;
  m_channel->SetOrAddResponseHeader("Content-Type", "application/json");
  if (!m_server->GetConfig().m_zolmauth) m_channel->SetOrAddResponseHeader("Access-Control-Allow-Origin", "*");
  m_channel->SetOrAddResponseHeader("Access-Control-Allow-Methods", "PUT,POST,GET,DELETE,OPTIONS");
  SetAllowHeaders();
  m_channel->SetResponseStatus(200, "OK");
  SendBody(json);
  FinishResponse();
  return CYM_OK;
}

int CWebServerSink::SendHttpResponse(const CYMString& code, const CYMString& reason, const CYMString& body) {
  if (m_webSocket || !m_channel) return CYM_ERROR_FAILURE;
  m_answerOwed = false;
  if (code == "404") {
    SendNotFound(body);
    return CYM_OK;
  }
  m_channel->SetOrAddResponseHeader("Content-Type", "application/json");
  // The status arrives as text: "503" becomes 503, and text that does not start with a number
  // becomes 0.
  m_channel->SetResponseStatus(strtoul(code.c_str(), nullptr, 10), reason);
  SendBody(body);
  FinishResponse();
  return CYM_OK;
}

void CWebServerSink::OnWebSocketOpen() {
  // From here on SendAPIResponse and SendHttpResponse refuse with CYM_ERROR_FAILURE.
  m_webSocket = true;
  m_server->OnWebSocketOpen(m_id, this);
}

void CWebServerSink::OnWebSocketReceive(CYMMessageBlock& message) {
  Json::Value request(Json::objectValue);
  request["transportid"] = std::to_string(m_id);
  request["url"] = m_server->GetConfig().m_websocket_url;
  request["websocketdata"] = message.FlattenChained();
  Json::StyledWriter writer;
  const std::string text = writer.write(request);
  // Measured on the written JSON, which is longer than the message itself: the other fields are
  // added, and a quote in the message takes two characters once escaped.
  if (text.size() > utils::kZOLMMaxBodySize) {
    // More than message 182 carries: the WebSocket closes with 1009.
    CYM_TRACE(1, "CWebServerSink::OnWebSocketReceive, message too large for message 182 length=" << text.size());
    if (auto* channel = dynamic_cast<hwire::CYMChannelHttpServer*>(m_channel)) {
      channel->FailWebSocket(1009);  // tells this sink, which goes then
    } else {
      // This branch reports the end itself, and that deletes the sink. Both branches therefore
      // lead straight to the return.
      m_channel->CloseWebSocket();
      OnWebSocketDisconnect(CYMString());
    }
    return;
  }
  m_server->OnWebSocketRequest(text);
}

void CWebServerSink::OnWebSocketDisconnect(const CYMString&) {
  m_server->OnWebSocketDisconnect(m_id);
  // Cleared before Destroy, because the destructor reports a WebSocket that is still marked open
  // and the server would be told twice.
  m_webSocket = false;
  // The close handshake is over: the server ends the TCP connection.
  Destroy();
}

int CWebServerSink::SendWebSocket(const CYMString& text) {
  CYMMessageBlock block(text.size(), text.data(), 0, text.size());
  return m_channel->SendWebSocketText(block);
}

}  // namespace zolmservice
}  // namespace zolm
