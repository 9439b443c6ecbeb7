// The client side: a channel over one connection that writes the user's
// requests and hands each complete response body to the user, through an
// HTTP proxy when given one (absolute targets, "Proxy-Connection", the 407
// exchange of the authenticators).
//
// Every response is parsed, kept-alive connections included (the parser is
// reset when the next response's bytes arrive, so the last response's head
// stays readable until then). After a 101 answer and after a 2xx answer to
// CONNECT the connection belongs to another protocol: later bytes reach the
// user unparsed, unless the 101 accepted the channel's WebSocket upgrade:
// then they are read as server frames (which must be unmasked) until the
// server's close frame.
#pragma once

#include <strings.h>

#include <deque>

#include "YMChannelHttpBase.h"
#include "YMHttpAuth.h"
#include "YMHttpParser.h"
#include "YMHttpUrl.h"
#include "YMWebSocketFrame.h"

namespace hwire {

template <class Family>
class CYMChannelHttpClientT : public Family::ClientChannel,
                              public Family::ChannelBase,
                              public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                              public moxbase::IYMObserver,
                              public moxbase::CYMTimerWrapperIDSink {
  typedef typename Family::ChannelBase Base;

 public:
  typedef typename Family::Transport Transport;
  typedef typename Family::TransportSink TransportSink;
  typedef typename Family::Parameter Parameter;
  typedef typename Family::WebSocketSink WebSocketSink;
  enum : long { kProxyAttempts = 3 };

  // Takes references on all three; `lower` and `proxy` may be none.
  CYMChannelHttpClientT(typename Family::Lower* lower, CYMHttpUrl* url, CYMHttpProxyInfo* proxy)
      : Base(lower),
        m_pProxy(proxy),
        m_pUrl(url),
        m_Parser(&this->m_ResponseHead),
        m_pNetworkThread(Family::NetworkThread()) {
    this->m_pChannel = this;
    m_Parser.SetLimits(this->m_limits);
    m_WebSocketReader.SetMaxMessage(this->m_limits.m_maxWebSocketMessageBytes);
    m_bNoProxyUser = !(proxy && !proxy->GetUserName().empty());
    SetDefaultRequestHead_i();
  }

  ~CYMChannelHttpClientT() override {
    m_DeleteTimer.Cancel();
    if (IsWebSocket() && !m_bCloseSent) SendClose_i();
    Base::Close_t(0);
    if (m_pFragment) m_pFragment->DestroyChained();
    DropLastBody();
  }

  void SetLimits(const CYMHttpLimits& limits) {
    this->m_limits = limits;
    m_Parser.SetLimits(limits);
    m_WebSocketReader.SetMaxMessage(limits.m_maxWebSocketMessageBytes);
  }

  // Transport operations.
  int OpenWithSink(TransportSink* sink) override {
    if (!sink) return moxbase::CYM_ERROR_INVALID_ARG;
    this->m_pUpperSink = sink;
    Open();
    if (!this->m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    int rv = this->m_pLower->OpenWithSink(static_cast<Base*>(this));
    if (rv != CYM_OK) this->m_pUpperSink = nullptr;
    return rv;
  }
  TransportSink* GetSink() override { return this->m_pUpperSink; }

  // One complete request with the current head and `body`; the head stays
  // for the next request. CYM_ERROR_NOT_INITIALIZED without a connection.
  int SendData(CYMMessageBlock& body, Parameter* parameter = nullptr) override {
    if (!m_user.empty()) {
      CYMString pair = m_user + ":" + m_password;
      SetOrAddRequestHeader("Authorization", CYMString("Basic ") + moxbase::Base64Encode(pair.data(), pair.size()));
    }
    if (!this->m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    size_t length = body.GetChainedLength();
    // A proxy may ask for credentials: the body is kept for the repeat.
    if (m_pProxy && !m_bRepeating) {
      DropLastBody();
      if (length) m_pLastBody = body.DuplicateChained();
    }
    this->SetContentLength_i(this->m_RequestHead, &body);
    CYMString head = this->m_RequestHead.Flatten();
    head += CYMHttpHeaderArray::GetHttpHeaderNewLine();
    CYMMessageBlock* chain = new CYMMessageBlock(head.size(), head.data(), 0, head.size());
    if (length) chain->Append(body.DuplicateChained());
    int rv = this->SendData_i(*chain, parameter);
    bool taken = chain->GetChainedLength() == 0;
    chain->DestroyChained();
    if (taken) {
      body.AdvanceChainedReadPtr(length);
      m_Pending.push_back(this->m_RequestHead.GetMethod());
    }
    return rv;
  }

  int SetOption(unsigned long option, void* value) override {
    if (option == CYM_OPT_HTTP_NO_BODY) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      m_dwNoBody = *static_cast<DWORD*>(value);
      return CYM_OK;
    }
    return this->SetOption_i(option, value);
  }
  int GetOption(unsigned long option, void* value) override {
    if (option == CYM_OPT_HTTP_NO_BODY) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      *static_cast<DWORD*>(value) = m_dwNoBody;
      return CYM_OK;
    }
    return this->GetOption_i(option, value);
  }
  int Disconnect(long reason) override { return Close_t(reason); }
  int GetTransportHandle() const override { return Family::GetTransportHandle(this->m_pLower.Get()); }

  // Client channel operations.
  int GetUrlPath(CYMString& path) override {
    if (!m_pUrl) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    path = m_pUrl->GetPath();
    return CYM_OK;
  }
  // The new path reaches the request line at the next SetRequestMethod.
  int SetUrlPath(const CYMString& path) override {
    if (!m_pUrl) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    m_pUrl->SetPath2(path.empty() ? CYMString("/") : path);
    return CYM_OK;
  }
  int SetOrAddRequestHeader(const CYMString& name, const CYMString& value) override {
    CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(name, 1);
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    this->m_RequestHead.SetHeader(atom, value);
    return CYM_OK;
  }
  int ClearRequestHeader() override {
    this->m_RequestHead.Clear();
    this->m_RequestHead.SetVersion(11);
    return CYM_OK;
  }
  int SetRequestMethod(const CYMString& method) override {
    CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(method, 0);
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    return SetRequestMethod_i(atom);
  }
  // Sets the target for `method` (host and port for CONNECT, the absolute
  // URL through a proxy, else the path; without its fragment), then the
  // method: CYM_ERROR_FAILURE for an atom that is not a method (the target
  // stays).
  int SetRequestMethod_i(const CYMHttpAtom& method) {
    CYMString target;
    if (m_pUrl) {
      if (method == CYMHttpAtomList::Connect) {
        target = m_pUrl->GetNameAndPort(1);
      } else if (m_pProxy) {
        target = m_pUrl->GetAsciiSpec();
      } else {
        target = m_pUrl->GetPath();
      }
    }
    size_t hash = target.find('#');
    if (hash != std::string::npos) target.erase(hash);
    this->m_RequestHead.SetPath(target);
    return this->m_RequestHead.SetMethod(method) ? CYM_OK : moxbase::CYM_ERROR_FAILURE;
  }
  int GetRequestMethod(CYMString& method) override {
    CYMHttpAtom atom = this->m_RequestHead.GetMethod();
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_FAILURE;
    method = atom.GetName();
    return CYM_OK;
  }
  int GetResponseStatus(long& status) override {
    int64_t s = this->m_ResponseHead.GetStatus();
    if (s == -1) return moxbase::CYM_ERROR_FAILURE;
    status = static_cast<long>(s);
    return CYM_OK;
  }
  int GetResponseHeader(const CYMString& name, CYMString& value) override {
    CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(name, 1);
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    return this->m_ResponseHead.GetHeader(atom, value) ? CYM_OK : moxbase::CYM_ERROR_FAILURE;
  }
  int GetAllHeader(HttpHeaders& headers) override { return this->m_ResponseHead.GetAllHeader(headers); }

  // Sends the upgrade request (a GET with an empty body and a fresh key from
  // the cryptographic generator); the answer decides in the response
  // handling. The request head is then set back for ordinary requests.
  // CYM_OK, or CYM_ERROR_FAILURE without a connection or a key.
  int ConnectWebSocket(WebSocketSink* sink) override {
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    std::string key = CYMWebSocketCreateClientKey();
    if (key.empty()) return moxbase::CYM_ERROR_FAILURE;
    m_WebSocketKey = key;
    m_pWebSocketSink = sink;
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Sec_WebSocket_Version, "13");
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Sec_WebSocket_Key, m_WebSocketKey);
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Upgrade, "websocket");
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Connection, "Upgrade");  // merged after "keep-alive"
    m_dwWebSocketRequested = 1;
    m_bCloseSent = 0;
    m_WebSocketReader.Reset();
    CYMMessageBlock empty(0);
    const int rv = SendData(empty);
    this->m_RequestHead.Clear();
    SetDefaultRequestHead_i();
    SetKeepAliveHeaders_i();
    if (rv != CYM_OK) {
      // The upgrade request did not go: no WebSocket is waited for.
      m_dwWebSocketRequested = 0;
      m_pWebSocketSink = nullptr;
    }
    return rv;
  }
  // One masked frame with the whole chain as payload. CYM_ERROR_FAILURE
  // unless the WebSocket is open and the channel has sent no close frame.
  int SendWebSocketText(CYMMessageBlock& message) override { return SendMessage_i(auxkit::CWS_OPCODE_TEXT, message); }
  int SendWebSocketBinary(CYMMessageBlock& message) override {
    return SendMessage_i(auxkit::CWS_OPCODE_BINARY, message);
  }
  // A close frame (once); the server's close frame ends the WebSocket.
  int CloseWebSocket() override {
    if (!IsWebSocket()) return moxbase::CYM_ERROR_FAILURE;
    if (m_bCloseSent) return CYM_OK;
    return SendClose_i();
  }

  // Keep-alive headers; through a proxy also the stored proxy credentials.
  virtual int Open() {
    if (m_pProxy && Family::kProxyCredentials) AddAuthInfo(m_pProxy->GetStoredScheme());
    SetKeepAliveHeaders_i();
    return CYM_OK;
  }
  // The head of an ordinary request: GET of the URL's path, its host,
  // "Accept" and "User-Agent".
  void SetDefaultRequestHead_i() {
    this->m_RequestHead.SetVersion(11);
    SetRequestMethod_i(CYMHttpAtomList::Get);
    if (m_pUrl) this->m_RequestHead.SetHeader(CYMHttpAtomList::Host, m_pUrl->GetNameAndPort(0));
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Accept, "*/*");
    this->m_RequestHead.SetHeader(CYMHttpAtomList::User_Agent, "Wendax Http");
  }
  void SetKeepAliveHeaders_i() {
    if (m_pProxy) {
      this->m_RequestHead.SetHeader(CYMHttpAtomList::Proxy_Connection, "keep-alive");
      this->m_RequestHead.SetHeader(CYMHttpAtomList::Connection, "");
    } else {
      this->m_RequestHead.SetHeader(CYMHttpAtomList::Connection, "keep-alive");
      this->m_RequestHead.SetHeader(CYMHttpAtomList::Proxy_Connection, "");
    }
  }

  // Origin Basic credentials, sent with every request from now on.
  virtual int BasicAuthenInfo(const CYMString& user, const CYMString& password) {
    m_user = user;
    m_password = password;
    return CYM_OK;
  }
  virtual int PrivateKey(const CYMString&) { return moxbase::CYM_ERROR_FAILURE; }
  virtual int Certificate(const CYMString&) { return moxbase::CYM_ERROR_FAILURE; }
  void OnObserve(const char*, void*) override {}

  DWORD IsTransportAlive() { return Family::IsTransportAlive(this->m_pLower.Get()) ? 1 : 0; }
  // Hands the connection out (with a reference for the caller); the channel
  // keeps none.
  int TransferTransport(typename Family::Lower*& out) {
    out = this->m_pLower.Get();
    if (!out) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    out->AddReference();
    this->m_pLower.Reset();
    return CYM_OK;
  }

  // Proxy credentials for `stored`, the scheme (or, for Digest, the
  // challenge) kept in the proxy settings: CYM_OK with "Proxy-Authorization"
  // set; CYM_ERROR_NAME_NOT_FOUND for no known scheme, CYM_ERROR_FAILURE
  // when no credentials could be made.
  int AddAuthInfo(const CYMString& stored) {
    if (!Family::kProxyCredentials) return moxbase::CYM_ERROR_FAILURE;
    if (!m_pProxy) return moxbase::CYM_ERROR_FAILURE;
    if (!m_pAuthenticator) {
      BQmHttpAuthenticator* a =
          BQmHttpAuthenticator::GetAuthenticatorFromScheme(BQmHttpAuthenticator::GetSchemeFromChallenge(stored));
      if (!a) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
      m_pAuthenticator = a;
    }
    CYMString credentials = m_pAuthenticator->GenerateCredentials(
        Family::AuthClient(this), stored.c_str(), m_pProxy->GetUserName().c_str(), m_pProxy->GetPassword().c_str());
    if (credentials.empty()) return moxbase::CYM_ERROR_FAILURE;
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Proxy_Authorization, credentials);
    m_bAuthFromStored = 1;
    return CYM_OK;
  }

  // The 407 answer: chooses the authenticator for the proxy's challenge and
  // sets the credentials of the repeated request. CYM_OK to repeat;
  // CYM_ERROR_FAILURE without proxy settings, with the attempts used up or
  // when no credentials can be made; CYM_ERROR_NAME_NOT_FOUND when no
  // challenge line names a known scheme.
  int ProcessAuthorization() {
    if (!m_pProxy) return moxbase::CYM_ERROR_FAILURE;
    if (m_pAuthenticator && m_pAuthenticator->HaveAuthenticateComplete()) {
      bool counted = !(m_bNoProxyUser && m_pAuthenticator->AllowFirstTryWithoutUserName());
      if (m_bAuthFromStored) {
        // Credentials made when the channel opened, from an earlier
        // challenge: the proxy's fresh challenge is answered with the same
        // user name and password.
        m_bAuthFromStored = 0;
      } else {
        m_pProxy->SetUserName("");
        m_pProxy->SetPassword("");
        m_bNoProxyUser = 0;
      }
      m_pAuthenticator.Reset();
      this->m_RequestHead.SetHeader(CYMHttpAtomList::Proxy_Authorization, "");
      if (counted && --m_lAttemptsLeft <= 0) return moxbase::CYM_ERROR_FAILURE;
    }
    if (m_lAttemptsLeft <= 0) return moxbase::CYM_ERROR_FAILURE;
    CYMString value;
    this->m_ResponseHead.GetHeader(CYMHttpAtomList::Proxy_Authenticate, value);
    CYMString challenge;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t lf = value.find('\n', pos);
      CYMString line = HttpTrim(value.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
      pos = lf == std::string::npos ? value.size() + 1 : lf + 1;
      CYMString scheme = BQmHttpAuthenticator::GetSchemeFromChallenge(line);
      if (m_pAuthenticator) {
        if (strcasecmp(scheme.c_str(), m_pAuthenticator->GetAuthenticateScheme()) != 0) continue;
      } else {
        BQmHttpAuthenticator* a = BQmHttpAuthenticator::GetAuthenticatorFromScheme(scheme);
        if (!a) continue;
        m_pAuthenticator = a;
      }
      challenge = line;
      break;
    }
    if (!m_pAuthenticator) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    if (challenge.empty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    // Reusable credentials are sent at once by later channels; Digest keeps
    // its challenge so that they can answer it.
    m_pProxy->SetStoredScheme(m_pAuthenticator->AreCredentialsReusable()
                                  ? CYMString(m_pAuthenticator->GetAuthenticateScheme())
                                  : challenge);
    CYMString credentials = m_pAuthenticator->GenerateCredentials(
        Family::AuthClient(this), challenge.c_str(), m_pProxy->GetUserName().c_str(), m_pProxy->GetPassword().c_str());
    if (credentials.empty()) return moxbase::CYM_ERROR_FAILURE;
    this->m_RequestHead.SetHeader(CYMHttpAtomList::Proxy_Authorization, credentials);
    return CYM_OK;
  }

  // Deferred deletion: the last release arms a zero-delay timer on the
  // releasing thread; it deletes the channel there, or, on the thread that
  // made the channel, through an event of the network thread.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override {
    if (timer != &m_DeleteTimer) return;
    m_DeleteTimer.Cancel();
    if (this->m_pCreatingThread && this->m_pCreatingThread->IsCurrentThread()) {
      moxbase::IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
      if (queue) {
        queue->PostEvent(new moxbase::CYMEventDeleteT<CYMChannelHttpClientT>(this));
        return;
      }
    }
    delete this;
  }

  void OnDisconnect(long reason, Transport* transport) override {
    if (m_bAuthorizing) {
      if (this->m_pLower) this->m_pLower->Disconnect(0);
      this->m_pLower.Reset();
      return;
    }
    Base::OnDisconnect(reason, transport);
  }

  bool IsPassThrough() const { return m_bPassThrough != 0; }
  long GetAttemptsLeft() const { return m_lAttemptsLeft; }
  BQmHttpAuthenticator* GetAuthenticator() const { return m_pAuthenticator.Get(); }

 protected:
  WebSocketSink* GetWebSocketSink_t() const { return m_pWebSocketSink; }
  void OnReferenceDestory() override {
    if (m_bDeleting) return;
    m_bDeleting = 1;
    if (m_DeleteTimer.Schedule(this, moxbase::CYMTimeValue(0, 0), 1) != CYM_OK) delete this;
  }

  bool IsWebSocket() override { return m_dwWebSocketOpen == 1; }

  // Takes every complete server frame of the receive queue: messages (their
  // fragments reassembled up to the limit) go to the WebSocket sink, pings
  // are answered, the server's close frame is answered (unless the channel
  // closed first) and ends the WebSocket. A protocol error or a message over
  // the limit sends a close frame with 1002 or 1009, reports it to the
  // WebSocket sink as the close text and closes the connection.
  // CYM_ERROR_FAILURE for an empty queue, else CYM_OK.
  int HandleWebSocketData(CYMMessageBlock& queue) override {
    if (!queue.GetChainedLength()) return moxbase::CYM_ERROR_FAILURE;
    CYMAutoPtr<CYMChannelHttpClientT> keep(this);
    const std::string bytes = queue.FlattenChained();
    size_t offset = 0;
    while (IsWebSocket() && this->IsOpen() && offset < bytes.size()) {
      size_t consumed = 0;
      CYMWebSocketEvent event;
      uint16_t code = 0;
      int rv = m_WebSocketReader.Read(bytes.data() + offset, bytes.size() - offset, consumed, event, code);
      if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) break;
      if (rv != CYM_OK) {
        queue.AdvanceChainedReadPtr(queue.GetChainedLength());
        FailWebSocket_i(code);
        return CYM_OK;
      }
      offset += consumed;
      queue.AdvanceChainedReadPtr(consumed);
      switch (event.kind) {
        case CYMWebSocketEvent::MESSAGE: {
          CYMMessageBlock message(event.payload.size(), event.payload.data(), 0, event.payload.size());
          if (m_pWebSocketSink) m_pWebSocketSink->OnWebSocketReceive(message);
          break;
        }
        case CYMWebSocketEvent::PING:
          if (!m_bCloseSent) SendFrame_i(auxkit::CWS_OPCODE_PONG, event.payload);
          break;
        case CYMWebSocketEvent::CLOSE: {
          if (!m_bCloseSent) SendClose_i();
          m_dwWebSocketOpen = 0;
          m_WebSocketReader.Reset();
          queue.AdvanceChainedReadPtr(queue.GetChainedLength());  // nothing may follow a close
          if (m_pWebSocketSink) m_pWebSocketSink->OnWebSocketDisconnect(CYMString(event.payload));
          return CYM_OK;
        }
        default:
          break;
      }
    }
    return CYM_OK;
  }

  int Close_t(long reason) override {
    if (m_dwWebSocketRequested) CloseWebSocket();
    m_dwWebSocketOpen = 0;
    return Base::Close_t(reason);
  }

  int ParserHttpProtocol_t(CYMMessageBlock& data) override {
    for (;;) {
      if (m_bPassThrough) return CYM_OK;
      if (!this->IsOpen()) return moxbase::CYM_ERROR_PARTIAL_DATA;  // closed inside a callback
      size_t unread = data.GetChainedLength();
      if (m_Parser.IsComplete()) {
        if (!unread) return moxbase::CYM_ERROR_PARTIAL_DATA;
        m_Parser.Reset();  // the next response of a kept-alive connection
      }
      if (!m_Parser.IsHeadComplete()) {
        if (!unread) return moxbase::CYM_ERROR_PARTIAL_DATA;
        if (m_Parser.ParseHead(data) != CYM_OK) return moxbase::CYM_ERROR_FAILURE;
        if (!m_Parser.IsHeadComplete()) return moxbase::CYM_ERROR_PARTIAL_DATA;
        m_Parser.SetNoBody(HasNoBody() ? 1 : 0);
      }
      int rv = m_Parser.HandleContent(data);
      if (rv != CYM_OK) return rv;
      rv = HandleResponse();
      if (rv == CYM_OK && IsWebSocket()) {
        // Frames the server sent right behind its 101.
        if (data.GetChainedLength() && this->IsOpen()) {
          this->DispatchReceive_i(data);
          data.AdvanceChainedReadPtr(data.GetChainedLength());
        }
        return moxbase::CYM_ERROR_PARTIAL_DATA;
      }
      // A repeated request (after 407) waits for its answer like any other.
      if (rv != CYM_OK && rv != moxbase::CYM_ERROR_PARTIAL_DATA) return rv;
    }
  }

 private:
  // A response without a body whatever its head says: option 312, the
  // answer to HEAD, an interim (1xx) answer, a 2xx answer to CONNECT.
  bool HasNoBody() {
    if (m_dwNoBody) return true;
    int64_t status = this->m_ResponseHead.GetStatus();
    if (status >= 100 && status < 200) return true;
    if (m_Pending.empty()) return false;
    const CYMHttpAtom& method = m_Pending.front();
    if (method == CYMHttpAtomList::Head) return true;
    return method == CYMHttpAtomList::Connect && status >= 200 && status < 300;
  }

  int HandleResponse() {
    int64_t status = this->m_ResponseHead.GetStatus();
    CYMHttpAtom method;
    // An interim answer (100 Continue) leaves its request waiting.
    bool interim = status >= 100 && status < 200 && status != 101;
    if (!m_Pending.empty() && !interim) {
      method = m_Pending.front();
      m_Pending.pop_front();
    }
    if (status == 501 || status == 502 || status == 503 || status == 505) m_lAttemptsLeft = 0;
    if (status == 407 && Family::kProxyCredentials) return Authorize();
    CYMMessageBlock* body = nullptr;
    int rv = m_Parser.GetContent(body);
    if (rv != CYM_OK) return rv;
    DropLastBody();
    if (status == 101 || (method == CYMHttpAtomList::Connect && status >= 200 && status < 300)) m_bPassThrough = 1;
    if (status == 101 && m_dwWebSocketRequested && !m_dwWebSocketOpen) {
      CYMString accept;
      this->m_ResponseHead.GetHeader(CYMHttpAtomList::Sec_WebSocket_Accept, accept);
      std::string expected = CYMWebSocketAcceptValue(m_WebSocketKey);
      if (expected.empty()) {
        if (body) body->DestroyChained();
        return moxbase::CYM_ERROR_FAILURE;  // closes the channel, reported as OnDisconnect
      }
      if (HttpTrim(accept) == expected) {
        m_dwWebSocketOpen = 1;
        if (m_pWebSocketSink) m_pWebSocketSink->OnWebSocketOpen();
      } else {
        CYM_TRACE(1, "CYMChannelHttpClient::HandleResponse, WebSocket upgrade refused: wrong Sec-WebSocket-Accept this="
                         << this);
      }
    }
    TransportSink* upper = this->m_pUpperSink;
    if (body) {
      if (upper) upper->OnReceive(*body, this, nullptr);
      body->DestroyChained();
    } else {
      CYMMessageBlock empty(0);
      if (upper) upper->OnReceive(empty, this, nullptr);
    }
    return CYM_OK;
  }

  int Authorize() {
    CYMAutoPtr<CYMChannelHttpClientT> keep(this);
    m_bAuthorizing = 1;
    int rv = ProcessAuthorization();
    m_bAuthorizing = 0;
    if (!this->m_pUpperSink) return moxbase::CYM_ERROR_PARTIAL_DATA;
    if (rv != CYM_OK) {
      CYM_TRACE(1, "CYMChannelHttpClient::Authorize, proxy authentication failed rv=" << rv << " this=" << this);
      if (m_pProxy) {
        m_pProxy->SetUserName("");
        m_pProxy->SetPassword("");
      }
      return rv;
    }
    return DoAuthorizationOpen_i();
  }

  // Repeats the request, body included, on the same connection.
  int DoAuthorizationOpen_i() {
    this->m_ResponseHead.Clear();
    m_Parser.Reset();
    if (!IsTransportAlive()) {
      CYM_TRACE(1, "CYMChannelHttpClient::DoAuthorizationOpen_i, connection gone, no repeat this=" << this);
      if (this->m_pLower) this->m_pLower->Disconnect(0);
      this->m_pLower.Reset();
      DropLastBody();
      return moxbase::CYM_ERROR_NOT_INITIALIZED;
    }
    CYMMessageBlock empty(0);
    CYMMessageBlock* body = m_pLastBody ? m_pLastBody : &empty;
    m_bRepeating = 1;
    int rv = SendData(*body);
    m_bRepeating = 0;
    return rv != CYM_OK ? rv : moxbase::CYM_ERROR_PARTIAL_DATA;
  }

  int SendFrame_i(unsigned opcode, const std::string& payload) {
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    std::string frame;
    if (!CYMWebSocketEncodeFrame(frame, opcode, payload.data(), payload.size(), true))
      return moxbase::CYM_ERROR_FAILURE;
    CYMMessageBlock block(frame.size(), frame.data(), 0, frame.size());
    return this->SendData_i(block, nullptr, opcode < 8);
  }

  int SendMessage_i(unsigned opcode, CYMMessageBlock& message) {
    if (!IsWebSocket() || m_bCloseSent) return moxbase::CYM_ERROR_FAILURE;
    size_t length = message.GetChainedLength();
    int rv = SendFrame_i(opcode, message.FlattenChained());
    if (rv == CYM_OK) message.AdvanceChainedReadPtr(length);
    return rv;
  }

  int SendClose_i(uint16_t code = 0) {
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    std::string frame;
    if (!CYMWebSocketEncodeClose(frame, code, true)) return moxbase::CYM_ERROR_FAILURE;
    m_bCloseSent = 1;
    CYMMessageBlock block(frame.size(), frame.data(), 0, frame.size());
    return this->SendData_i(block, nullptr, false);
  }

  void FailWebSocket_i(uint16_t code) {
    CYM_TRACE(1, "CYMChannelHttpClient::HandleWebSocketData, closing the WebSocket code=" << code << " this=" << this);
    if (!m_bCloseSent) SendClose_i(code);
    m_dwWebSocketOpen = 0;
    m_WebSocketReader.Reset();
    TransportSink* upper = this->m_pUpperSink;
    if (m_pWebSocketSink) {
      char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      m_pWebSocketSink->OnWebSocketDisconnect(CYMString(std::string(status, 2)));
    }
    if (!this->IsOpen()) return;  // the user closed it meanwhile
    Close_t(moxbase::CYM_ERROR_FAILURE);
    if (upper) upper->OnDisconnect(moxbase::CYM_ERROR_FAILURE, this->m_pChannel);
  }

  void DropLastBody() {
    if (m_pLastBody) m_pLastBody->DestroyChained();
    m_pLastBody = nullptr;
  }

  CYMAutoPtr<CYMHttpProxyInfo> m_pProxy;
  CYMAutoPtr<CYMHttpUrl> m_pUrl;
  CYMHttpParserT<CYMHttpResponseHead> m_Parser;
  CYMAutoPtr<BQmHttpAuthenticator> m_pAuthenticator;
  long m_lAttemptsLeft = kProxyAttempts;
  DWORD m_bAuthorizing = 0;
  DWORD m_bNoProxyUser = 1;
  DWORD m_bAuthFromStored = 0;  // the held authenticator answered the stored challenge
  CYMString m_WebSocketKey;
  WebSocketSink* m_pWebSocketSink = nullptr;
  DWORD m_dwWebSocketOpen = 0;
  DWORD m_dwWebSocketRequested = 0;
  DWORD m_bCloseSent = 0;  // no data frame may follow the channel's close frame
  CYMWebSocketReader m_WebSocketReader{false};
  CYMString m_user;
  CYMString m_password;
  CYMMessageBlock* m_pFragment = nullptr;
  moxbase::CYMTimerWrapperID m_DeleteTimer;
  CYMThread* m_pNetworkThread;
  DWORD m_dwNoBody = 0;
  DWORD m_bPassThrough = 0;
  DWORD m_bRepeating = 0;
  DWORD m_bDeleting = 0;
  std::deque<CYMHttpAtom> m_Pending;  // methods of the requests awaiting their responses
  CYMMessageBlock* m_pLastBody = nullptr;  // through a proxy: the last request's body
};

extern template class CYMChannelHttpClientT<CYMTlayerFamily>;
typedef CYMChannelHttpClientT<CYMTlayerFamily> CYMChannelHttpClient;

}  // namespace hwire
