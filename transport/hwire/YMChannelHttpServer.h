// The server side: the acceptor that turns each accepted TCP connection
// into a server channel, and the channel that parses requests, hands each
// complete one to its user and writes the user's responses.
//
// Requests of a connection are handled one at a time: bytes that arrive
// while a request is with the user (pipelined requests included) are held
// and parsed once its response has been sent, and while the peer leaves
// responses unread (the send queue is not empty) no further request is
// taken. With keep-alive every request is parsed; without it the channel
// closes once the answer of its one request is out, and what the peer sent
// after that request never reaches the user.
//
// A request may be upgraded to WebSocket (AcceptWebSocketRequest); from then
// on received bytes are read as client frames, which must be masked. The
// close handshake ends the connection: the peer's close frame is answered
// and the connection closes once the answer is out; after the channel's own
// close frame (CloseWebSocket) no message is sent, and the connection closes
// when the peer's close frame comes, or after kCloseWaitSeconds without it.
//
// A connection that waits for a request head (its first, or the next one
// with keep-alive) longer than the limits' idle time-out is closed, and the
// user hears OnDisconnect(20006); bytes that trickle in do not restart the
// time. So is one whose head has begun to arrive and is not complete within
// the limits' head time-out.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "YMChannelHttpBase.h"
#include "YMHttpParser.h"
#include "YMWebSocketFrame.h"

namespace hwire {

template <class Family>
class CYMChannelHttpServerT : public Family::ServerChannel,
                              public Family::ChannelBase,
                              public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
                              public moxbase::CYMTimerWrapperIDSink {
  typedef typename Family::ChannelBase Base;

 public:
  typedef typename Family::Transport Transport;
  typedef typename Family::TransportSink TransportSink;
  typedef typename Family::Parameter Parameter;
  typedef typename Family::WebSocketSink WebSocketSink;

  // Takes a reference on the lower transport.
  explicit CYMChannelHttpServerT(typename Family::Lower* lower, const CYMHttpLimits& limits = CYMHttpLimits())
      : Base(lower), m_Parser(&this->m_RequestHead) {
    this->m_pChannel = this;
    SetLimits(limits);
  }
  ~CYMChannelHttpServerT() override {
    m_IdleTimer.Cancel();
    m_ResumeTimer.Cancel();
    m_PingTimer.Cancel();
    m_CloseTimer.Cancel();
    DropHeld();
    if (IsWebSocket() && this->m_pLower && !m_bCloseSent) SendClose_i(0);
    if (this->m_pLower) this->m_pLower->Disconnect(0);
    this->m_pLower.Reset();
  }

  void SetLimits(const CYMHttpLimits& limits) {
    this->m_limits = limits;
    m_Parser.SetLimits(limits);
    m_WebSocketReader.SetMaxMessage(limits.m_maxWebSocketMessageBytes);
  }

  // Transport operations.
  int OpenWithSink(TransportSink* sink) override {
    if (!sink) return moxbase::CYM_ERROR_INVALID_ARG;
    if (!this->m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    this->m_pUpperSink = sink;
    // A thread proxy opens the channel again once its user has opened it,
    // maybe after the user set the answer's status: only a head without
    // one takes the default.
    if (this->m_ResponseHead.GetStatus() < 100) {
      SetResponseStatus(200, "OK");
      this->m_ResponseHead.SetVersion(11);
    }
    int rv = this->m_pLower->OpenWithSink(static_cast<Base*>(this));
    if (rv != CYM_OK) {
      this->m_pUpperSink = nullptr;
    } else if (m_state == REQUEST_RECEIVING && !m_Parser.IsHeadComplete()) {
      ArmIdle();
    }
    return rv;
  }
  TransportSink* GetSink() override { return this->m_pUpperSink; }

  // One complete response: the status line and headers of the response head,
  // then the body, with "Content-Length" (unless option 311) or as one chunk
  // and the last chunk when the head says "Transfer-Encoding: chunked". CYM_OK,
  // CYM_ERROR_NOT_INITIALIZED without a connection, CYM_ERROR_INVALID_ARG when
  // no status is set, CYM_ERROR_FAILURE when the connection fails or the peer
  // leaves too much unread.
  int SendData(CYMMessageBlock& body, Parameter* parameter = nullptr) override {
    if (!this->m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    int64_t status = this->m_ResponseHead.GetStatus();
    if (status < 100 || status > 999) {
      CYM_TRACE(0, "CYMChannelHttpServer::SendData, no response status set, status=" << static_cast<long long>(status)
                                                                                      << " this=" << this);
      return moxbase::CYM_ERROR_INVALID_ARG;
    }
    CYMString coding;
    bool chunked = this->m_ResponseHead.GetHeader(CYMHttpAtomList::Transfer_Encoding, coding) &&
                   strcasecmp(coding.c_str(), "chunked") == 0;
    size_t length = body.GetChainedLength();
    if (!chunked) this->SetContentLength_i(this->m_ResponseHead, &body);
    // The head is written into the channel's kept buffer, taken out for the
    // call so that a send made from inside it writes into one of its own.
    CYMString head;
    head.swap(m_sendHead);
    head.clear();
    this->m_ResponseHead.Flatten(head);
    head += CYMHttpHeaderArray::GetHttpHeaderNewLine();
    if (chunked) CYMHttpChunkedEncoder::AppendChunkHead(length, head);
    // A small body goes out in the head's piece: one plain write, no copy
    // of the caller's chain. A larger one follows the head as it is.
    const bool inHead = length <= kBodyInHeadBytes;
    if (inHead) {
      for (const CYMMessageBlock* b = &body; b; b = b->GetNext())
        head.append(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
      if (chunked) CYMHttpChunkedEncoder::AppendLastChunk(length > 0, head);
    }
    // The block wraps `head`: what the socket does not take now is copied
    // into the send queue.
    CYMMessageBlock chain(head.size(), head.data(), CYMMessageBlock::DONT_DELETE, head.size());
    if (!inHead) {
      chain.Append(body.DuplicateChained());
      if (chunked) {
        CYMString tail;
        CYMHttpChunkedEncoder::AppendLastChunk(true, tail);
        chain.Append(new CYMMessageBlock(tail.size(), tail.data(), 0, tail.size()));
      }
    }
    int rv = this->SendData_i(chain, parameter);
    bool taken = chain.GetChainedLength() == 0;
    if (head.capacity() <= kKeptHeadCapacity) m_sendHead.swap(head);
    if (taken) {
      body.AdvanceChainedReadPtr(length);
      if (m_state == REQUEST_DELIVERED) m_state = REQUEST_ANSWERED;
      ScheduleResume();
    }
    return rv;
  }

  int SetOption(unsigned long option, void* value) override {
    if (option == CYM_OPT_HTTP_NO_BODY) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      m_Parser.SetNoBody(*static_cast<DWORD*>(value));
      return CYM_OK;
    }
    return this->SetOption_i(option, value);
  }
  int GetOption(unsigned long option, void* value) override {
    if (option == CYM_OPT_HTTP_NO_BODY) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      *static_cast<DWORD*>(value) = m_Parser.GetNoBody();
      return CYM_OK;
    }
    return this->GetOption_i(option, value);
  }
  int Disconnect(long reason) override {
    if (IsWebSocket()) CloseWebSocket();
    return Close_t(reason);
  }
  int GetTransportHandle() const override { return Family::GetTransportHandle(this->m_pLower.Get()); }

  // Server channel operations.
  int EnableKeepAlive(bool enable) override {
    m_bKeepAlive = enable;
    ScheduleResume();
    return CYM_OK;
  }
  int ClearResponseHeader() override {
    this->m_ResponseHead.Clear();
    this->m_ResponseHead.SetVersion(11);
    return CYM_OK;
  }
  int SetOrAddResponseHeader(const CYMString& name, const CYMString& value) override {
    CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(name, 1);
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    if (name == "Keep-Alive" || name == "keep-alive") EnableKeepAlive(true);
    // The response's cookie is the last one set: a second one replaces it.
    if (atom == CYMHttpAtomList::Set_Cookie) this->m_ResponseHead.SetHeader(atom, "");
    // A line end in a value would start a header (or a body) of its own.
    if (value.find_first_of("\r\n") == std::string::npos) {
      this->m_ResponseHead.SetHeader(atom, value);
      return CYM_OK;
    }
    CYMString clean = value;
    clean.erase(std::remove_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }),
                clean.end());
    this->m_ResponseHead.SetHeader(atom, clean);
    return CYM_OK;
  }
  int SetResponseStatus(unsigned long status, const CYMString& reason) override {
    this->m_ResponseHead.SetStatus(static_cast<int64_t>(status), reason);
    return CYM_OK;
  }
  int GetRequestMethod(CYMString& method) override {
    CYMHttpAtom atom = this->m_RequestHead.GetMethod();
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_FAILURE;
    method = atom.GetName();
    return CYM_OK;
  }
  int GetRequestHeader(const CYMString& name, CYMString& value) override {
    CYMHttpAtom atom = CYMHttpAtomList::Instance()->ResolveAtom(name, 1);
    if (atom.IsEmpty()) return moxbase::CYM_ERROR_NAME_NOT_FOUND;
    return this->m_RequestHead.GetHeader(atom, value) ? CYM_OK : moxbase::CYM_ERROR_FAILURE;
  }
  int GetRequestPath(CYMString& path) override {
    path = this->m_RequestHead.GetPath();
    return path.empty() ? moxbase::CYM_ERROR_FAILURE : CYM_OK;
  }
  int GetAllHeader(HttpHeaders& headers) override { return this->m_RequestHead.GetAllHeader(headers); }
  Transport* GetTcpTransport() override { return nullptr; }

  // Answers the request being handled with 101 and switches to WebSocket:
  // CYM_OK (also when already switched), CYM_ERROR_FAILURE without a
  // "Sec-WebSocket-Key", CYM_ERROR_INVALID_ARG when "Upgrade" does not name
  // websocket, "Connection" does not hold "Upgrade" or the version is not 13
  // (nothing sent or changed then: the user answers 400), else the send's
  // result. The 101 carries no "Content-Length".
  int AcceptWebSocketRequest(WebSocketSink* sink) override {
    if (IsWebSocket()) return CYM_OK;
    if (!sink) return moxbase::CYM_ERROR_INVALID_ARG;
    CYMString key, upgrade, connection, version;
    if (GetRequestHeader("Sec-WebSocket-Key", key) != CYM_OK || key.empty()) return moxbase::CYM_ERROR_FAILURE;
    if (GetRequestHeader("Upgrade", upgrade) != CYM_OK || !HasToken(upgrade, "websocket") ||
        GetRequestHeader("Connection", connection) != CYM_OK || !HasToken(connection, "upgrade") ||
        GetRequestHeader("Sec-WebSocket-Version", version) != CYM_OK || HttpTrim(version) != "13") {
      CYM_TRACE(1, "CYMChannelHttpServer::AcceptWebSocketRequest, not a WebSocket upgrade this=" << this);
      return moxbase::CYM_ERROR_INVALID_ARG;
    }
    std::string accept = CYMWebSocketAcceptValue(HttpTrim(key));
    if (accept.empty()) return moxbase::CYM_ERROR_FAILURE;
    m_pWebSocketSink = sink;
    SetResponseStatus(101, "Switching Protocols");
    SetOrAddResponseHeader("Sec-WebSocket-Version", "13");
    SetOrAddResponseHeader("Sec-WebSocket-Accept", accept);
    SetOrAddResponseHeader("Upgrade", "WebSocket");
    SetOrAddResponseHeader("Connection", "Upgrade");
    CYMString head = this->m_ResponseHead.Flatten();
    head += CYMHttpHeaderArray::GetHttpHeaderNewLine();
    CYMMessageBlock block(head.size(), head.data(), 0, head.size());
    int rv = this->SendData_i(block, nullptr);
    m_dwWebSocketMode = 1;
    m_bCloseSent = 0;
    m_WebSocketReader.Reset();
    if (m_state == REQUEST_DELIVERED) m_state = REQUEST_ANSWERED;
    if (rv == CYM_OK) sink->OnWebSocketOpen();
    if (IsWebSocket()) {
      m_PingTimer.Schedule(this, moxbase::CYMTimeValue(kPingSeconds, 0), 0);
      ScheduleResume();  // bytes held behind the request are frames now
    }
    return rv;
  }
  int SendWebSocketText(CYMMessageBlock& message) override { return SendMessage_i(auxkit::CWS_OPCODE_TEXT, message); }
  int SendWebSocketBinary(CYMMessageBlock& message) override {
    return SendMessage_i(auxkit::CWS_OPCODE_BINARY, message);
  }
  // Sends the close frame (once); the peer's close frame, or the wait for
  // it running out, ends the connection.
  int CloseWebSocket() override {
    m_PingTimer.Cancel();
    if (!IsWebSocket()) return moxbase::CYM_ERROR_FAILURE;
    if (m_bCloseSent) return CYM_OK;
    int rv = SendClose_i(0);
    if (this->IsOpen()) m_CloseTimer.Schedule(this, moxbase::CYMTimeValue(kCloseWaitSeconds, 0), 1);
    return rv;
  }
  // Ends the WebSocket with a close frame carrying `code` (1009: a message
  // its user cannot take): the WebSocket sink hears it, the connection
  // closes. CYM_ERROR_FAILURE outside WebSocket mode.
  int FailWebSocket(uint16_t code) {
    if (!IsWebSocket()) return moxbase::CYM_ERROR_FAILURE;
    CYMAutoPtr<Transport> keep(this);
    FailWebSocket_i(code);
    return CYM_OK;
  }
  // An empty ping frame.
  int SendWebSocketPing() {
    CYMMessageBlock empty(0);
    return SendMessage_i(auxkit::CWS_OPCODE_PING, empty);
  }

  // Timers: the deferred parse of held bytes, the WebSocket ping.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override {
    if (timer == &m_ResumeTimer) Resume();
    if (timer == &m_PingTimer) SendWebSocketPing();
    if (timer == &m_IdleTimer) OnIdle();
    if (timer == &m_CloseTimer) OnCloseWait();
  }

  bool IsKeepAlive() const { return m_bKeepAlive; }
  // The request's HTTP version: 10, 11, or 0 before a request line.
  DWORD GetRequestVersion() { return this->m_RequestHead.GetVersion(); }
  // The channel interface's SetHeadCheck (the families without it call it directly).
  void SetHeadCheck(std::function<bool()> check) { m_HeadCheck = std::move(check); }
  size_t GetHeldLength() const { return m_pHeld ? m_pHeld->GetChainedLength() : 0; }

 protected:
  WebSocketSink* GetWebSocketSink_t() const { return m_pWebSocketSink; }
  // Idle, resume and ping timers stop (the connection below has ended).
  void StopTimers_t() {
    StopIdle();
    m_ResumeTimer.Cancel();
    m_PingTimer.Cancel();
    m_CloseTimer.Cancel();
  }
  enum RequestState {
    REQUEST_RECEIVING,  // a request is being parsed
    REQUEST_DELIVERED,  // handed to the user, no response yet
    REQUEST_ANSWERED,   // its response has been sent
  };

  int ParserHttpProtocol_t(CYMMessageBlock& data) override {
    if (m_bDropRest) {
      // A body the head check refused, and whatever follows it.
      data.AdvanceChainedReadPtr(data.GetChainedLength());
      return moxbase::CYM_ERROR_PARTIAL_DATA;
    }
    if (m_pHeld) return Hold(data);  // keep the order of what is already held
    for (;;) {
      if (!this->IsOpen()) return moxbase::CYM_ERROR_PARTIAL_DATA;  // closed inside a callback
      size_t unread = data.GetChainedLength();
      if (m_state == REQUEST_DELIVERED || (m_state == REQUEST_ANSWERED && m_bKeepAlive && this->m_pSendQueue))
        return unread ? Hold(data) : moxbase::CYM_ERROR_PARTIAL_DATA;
      if (m_state == REQUEST_ANSWERED) {
        if (!m_bKeepAlive) {
          // Not a request of this connection: dropped while the close waits
          // for the answer to go out.
          data.AdvanceChainedReadPtr(unread);
          ScheduleResume();
          return moxbase::CYM_ERROR_PARTIAL_DATA;
        }
        if (!unread) return moxbase::CYM_ERROR_PARTIAL_DATA;
        m_Parser.Reset();
        m_state = REQUEST_RECEIVING;
      }
      if (!unread && !this->m_bMessageInProgress && !m_Parser.IsHeadComplete())
        return moxbase::CYM_ERROR_PARTIAL_DATA;
      if (!m_Parser.IsHeadComplete()) {
        if (m_Parser.ParseHead(data) != CYM_OK) return Refuse();
        if (!m_Parser.IsHeadComplete()) {
          this->m_bMessageInProgress = 1;
          ArmHead();
          return moxbase::CYM_ERROR_PARTIAL_DATA;
        }
        m_idleSinceUs = 0;  // the wait is over; an armed timer finds none
        m_headSinceUs = 0;
        if (m_HeadCheck && !m_HeadCheck()) {
          m_bDropRest = true;
          data.AdvanceChainedReadPtr(data.GetChainedLength());
          this->m_bMessageInProgress = 0;
          m_state = REQUEST_DELIVERED;
          CYMMessageBlock empty(0);
          if (TransportSink* upper = this->m_pUpperSink) upper->OnReceive(empty, this, nullptr);
          return moxbase::CYM_ERROR_PARTIAL_DATA;
        }
      }
      int rv = m_Parser.HandleContent(data);
      if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) {
        this->m_bMessageInProgress = 1;
        return rv;
      }
      if (rv != CYM_OK) return m_Parser.GetRefusal() ? Refuse() : rv;
      rv = Deliver();
      if (rv != CYM_OK) return rv;
      if (IsWebSocket()) return data.GetChainedLength() ? Hold(data) : moxbase::CYM_ERROR_PARTIAL_DATA;
    }
  }

  bool IsWebSocket() override { return m_dwWebSocketMode == 1; }

  // Takes every complete frame of the receive queue: data messages go to
  // the WebSocket sink, pings are answered, a close frame is answered and
  // ends WebSocket mode. A protocol error or a message over the limit sends
  // a close frame with 1002 or 1009, reports it to the WebSocket sink as the
  // close text and closes the connection. CYM_ERROR_FAILURE for an empty
  // queue, else CYM_OK.
  int HandleWebSocketData(CYMMessageBlock& queue) override {
    size_t total = queue.GetChainedLength();
    if (!total) return moxbase::CYM_ERROR_FAILURE;
    CYMAutoPtr<Transport> keep(this);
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
        case CYMWebSocketEvent::PING: {
          CYMMessageBlock pong(event.payload.size(), event.payload.data(), 0, event.payload.size());
          SendMessage_i(auxkit::CWS_OPCODE_PONG, pong);
          break;
        }
        case CYMWebSocketEvent::CLOSE: {
          // The handshake is complete once this side's close frame is out.
          m_PingTimer.Cancel();
          if (!m_bCloseSent) SendClose_i(0);
          WebSocketSink* sink = m_pWebSocketSink;
          m_dwWebSocketMode = 0;
          m_pWebSocketSink = nullptr;
          queue.AdvanceChainedReadPtr(queue.GetChainedLength());  // nothing may follow a close
          if (sink) sink->OnWebSocketDisconnect(CYMString(event.payload));
          EndAfterClose();
          return CYM_OK;
        }
        default:
          break;
      }
    }
    return CYM_OK;
  }

  int Close_t(long reason) override {
    StopIdle();
    m_ResumeTimer.Cancel();
    m_PingTimer.Cancel();
    m_CloseTimer.Cancel();
    m_bEndWhenSent = false;
    m_dwWebSocketMode = 0;
    m_pWebSocketSink = nullptr;
    DropHeld();
    return Base::Close_t(reason);
  }

  void OnSendQueueDrained_t() override {
    // The close frame is out: the connection ends on the next loop pass.
    if (m_bEndWhenSent) m_CloseTimer.Schedule(this, moxbase::CYMTimeValue(0, 0), 1);
    ScheduleResume();
  }

 private:
  // Hands the complete request to the user.
  int Deliver() {
    CYMMessageBlock* body = nullptr;
    int rv = m_Parser.GetContent(body);
    if (rv != CYM_OK) return rv;
    this->m_bMessageInProgress = 0;
    m_state = REQUEST_DELIVERED;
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

  // Keeps a copy of the unread bytes for later; CYM_ERROR_FAILURE (the channel
  // closes) when a peer sends more ahead than the largest request it may send.
  int Hold(CYMMessageBlock& data) {
    size_t unread = data.GetChainedLength();
    if (!unread) return moxbase::CYM_ERROR_PARTIAL_DATA;
    const CYMHttpLimits& l = this->m_limits;
    size_t cap = l.m_maxHeadBytes + static_cast<size_t>(l.m_maxBodyBytes);
    if (GetHeldLength() + unread > cap) {
      CYM_TRACE(0, "CYMChannelHttpServer::Hold, peer sent too far ahead, closing held=" << GetHeldLength()
                                                                                        << " this=" << this);
      return moxbase::CYM_ERROR_FAILURE;
    }
    CYMMessageBlock* copy = data.DuplicateChained();
    if (m_pHeld) {
      m_pHeld->Append(copy);
    } else {
      m_pHeld = copy;
    }
    data.AdvanceChainedReadPtr(unread);
    ScheduleResume();
    return moxbase::CYM_ERROR_PARTIAL_DATA;
  }

  void DropHeld() {
    if (m_pHeld) m_pHeld->DestroyChained();
    m_pHeld = nullptr;
  }

  // Answered without keep-alive, and the answer is out: time to close. An
  // upgraded connection stays: its bytes are WebSocket frames from then on.
  bool IsFinished() const {
    return m_state == REQUEST_ANSWERED && !m_bKeepAlive && !this->m_pSendQueue && m_dwWebSocketMode != 1;
  }

  bool CanProceed() const {
    if (m_state == REQUEST_DELIVERED) return false;
    if (m_state == REQUEST_ANSWERED && m_bKeepAlive && this->m_pSendQueue) return false;
    return true;
  }

  // Held bytes are parsed, or a finished channel closed, on the next loop
  // pass, after the call that made it possible (a send, a drained queue,
  // keep-alive turned on) returned.
  void ScheduleResume() {
    // Answered and out, with keep-alive: the wait for the next head starts.
    if (m_state == REQUEST_ANSWERED && m_bKeepAlive && !this->m_pSendQueue && m_dwWebSocketMode != 1) ArmIdle();
    if (((m_pHeld && CanProceed()) || IsFinished()) && this->IsOpen() && !m_ResumeTimer.IsScheduled())
      m_ResumeTimer.Schedule(this, moxbase::CYMTimeValue(0, 0), 1);
  }

  void Resume() {
    if (this->IsOpen() && IsFinished()) {
      CYMAutoPtr<Transport> keep(this);
      TransportSink* upper = this->m_pUpperSink;
      Close_t(CYM_OK);
      if (upper) upper->OnDisconnect(CYM_OK, this);
      return;
    }
    if (!m_pHeld || !this->IsOpen() || !CanProceed()) return;
    CYMAutoPtr<Transport> keep(this);
    CYMMessageBlock* held = m_pHeld;
    m_pHeld = nullptr;
    this->DispatchReceive_i(*held);
    held->DestroyChained();
  }

  // A wait for a head starts (one already running goes on). The timer is
  // not re-armed per request: one armed for an earlier wait stays, and on
  // firing it measures the present wait and re-arms for what is left of it.
  // A wait is marked (m_idleSinceUs) only while the timer is armed.
  void ArmIdle() {
    const long seconds = this->m_limits.m_idleTimeoutSeconds;
    if (seconds <= 0 || !this->IsOpen() || m_idleSinceUs) return;
    m_idleSinceUs = NowUs();
    if (!m_IdleTimer.IsScheduled()) m_IdleTimer.Schedule(this, moxbase::CYMTimeValue(seconds, 0), 1);
  }
  // A head has begun to arrive and is not complete: its own bound starts.
  // The idle timer fires at the earlier of both ends.
  void ArmHead() {
    const long seconds = this->m_limits.m_headTimeoutSeconds;
    if (seconds <= 0 || !this->IsOpen() || m_headSinceUs) return;
    m_headSinceUs = NowUs();
    const int64_t left = static_cast<int64_t>(seconds) * 1000000;
    const long idle = this->m_limits.m_idleTimeoutSeconds;
    // An armed timer fires by the end of the present wait at the latest.
    if (m_IdleTimer.IsScheduled() && m_idleSinceUs && idle > 0 &&
        m_idleSinceUs + static_cast<int64_t>(idle) * 1000000 <= m_headSinceUs + left)
      return;
    m_IdleTimer.Schedule(this, moxbase::CYMTimeValue(0, left), 1);
  }
  void StopIdle() {
    m_IdleTimer.Cancel();
    m_idleSinceUs = 0;
    m_headSinceUs = 0;
  }
  static int64_t NowUs() { return moxbase::CYMTimeValue::GetMonotonic().GetTotalInUsec(); }

  void OnIdle() {
    // Only a wait for a head ends this way; a request with the user, or a
    // WebSocket, has its own pace.
    const bool waiting = (m_state == REQUEST_RECEIVING && !m_Parser.IsHeadComplete()) ||
                         (m_state == REQUEST_ANSWERED && m_bKeepAlive && !this->m_pSendQueue);
    if (!this->IsOpen() || IsWebSocket() || !waiting || (!m_idleSinceUs && !m_headSinceUs)) {
      // The timer lapses: a wait that starts later arms it anew.
      m_idleSinceUs = 0;
      m_headSinceUs = 0;
      return;
    }
    const int64_t now = NowUs();
    const CYMHttpLimits& l = this->m_limits;
    int64_t left = INT64_MAX;
    if (m_idleSinceUs && l.m_idleTimeoutSeconds > 0)
      left = m_idleSinceUs + static_cast<int64_t>(l.m_idleTimeoutSeconds) * 1000000 - now;
    bool head = false;
    if (m_headSinceUs && l.m_headTimeoutSeconds > 0) {
      const int64_t headLeft = m_headSinceUs + static_cast<int64_t>(l.m_headTimeoutSeconds) * 1000000 - now;
      if (headLeft < left) {
        left = headLeft;
        head = true;
      }
    }
    if (left == INT64_MAX) {
      m_idleSinceUs = 0;
      m_headSinceUs = 0;
      return;
    }
    if (left > 0) {
      m_IdleTimer.Schedule(this, moxbase::CYMTimeValue(0, left), 1);
      return;
    }
    if (head) {
      CYM_TRACE(1, "CYMChannelHttpServer::OnIdle, request head not complete within " << l.m_headTimeoutSeconds
                                                                                      << " s, closing this=" << this);
    } else {
      CYM_TRACE(1, "CYMChannelHttpServer::OnIdle, no request within " << l.m_idleTimeoutSeconds
                                                                      << " s, closing this=" << this);
    }
    CYMAutoPtr<Transport> keep(this);
    TransportSink* upper = this->m_pUpperSink;
    Close_t(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
    if (upper) upper->OnDisconnect(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT, this);
  }

  // The close handshake is over: the connection ends once what is queued is
  // out (bounded by the close wait when the peer does not read).
  void EndAfterClose() {
    if (!this->IsOpen()) return;  // the user closed it meanwhile
    m_CloseTimer.Cancel();
    if (this->m_pSendQueue) {
      m_bEndWhenSent = true;
      m_CloseTimer.Schedule(this, moxbase::CYMTimeValue(kCloseWaitSeconds, 0), 1);
      return;
    }
    End(CYM_OK);
  }

  // The close timer: the close answer is out, or the wait for the peer's
  // close frame (or for the peer to read the answer) ran out.
  void OnCloseWait() {
    if (!this->IsOpen()) return;
    CYMAutoPtr<Transport> keep(this);
    if (m_bEndWhenSent) {
      End(CYM_OK);
      return;
    }
    if (!IsWebSocket()) return;
    CYM_TRACE(1, "CYMChannelHttpServer::OnCloseWait, no close frame from the peer within " << kCloseWaitSeconds
                                                                                          << " s, closing this=" << this);
    WebSocketSink* sink = m_pWebSocketSink;
    m_dwWebSocketMode = 0;
    m_pWebSocketSink = nullptr;
    if (sink) sink->OnWebSocketDisconnect(CYMString());
    if (this->IsOpen()) End(moxbase::CYM_ERROR_NETWORK_CONNECT_TIMEOUT);
  }

  void End(long reason) {
    CYMAutoPtr<Transport> keep(this);
    TransportSink* upper = this->m_pUpperSink;
    Close_t(reason);
    if (upper) upper->OnDisconnect(reason, this);
  }

  int Refuse() {
    int status = m_Parser.GetRefusal();
    const char* reason = "Bad Request";
    if (status == CYM_HTTP_REFUSE_TOO_LARGE) {
      reason = "Content Too Large";
    } else if (status == CYM_HTTP_REFUSE_HEAD_TOO_LARGE) {
      reason = "Request Header Fields Too Large";
    } else {
      status = CYM_HTTP_REFUSE_BAD_REQUEST;
    }
    CYM_TRACE(1, "CYMChannelHttpServer::ParserHttpProtocol_t, request refused status=" << status
                                                                                      << " this=" << this);
    CYMString text;
    text.Format("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
    CYMMessageBlock block(text.size(), text.data(), 0, text.size());
    this->SendData_i(block, nullptr, false);
    return moxbase::CYM_ERROR_FAILURE;
  }

  static bool HasToken(const CYMString& value, const char* token) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      CYMString piece = HttpTrim(CYMString(value.substr(start, end - start)));
      if (strcasecmp(piece.c_str(), token) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  // One frame with the whole chain as payload: CYM_ERROR_FAILURE outside
  // WebSocket mode, after the close frame or without a connection, else
  // SendData_i's result.
  int SendMessage_i(unsigned opcode, CYMMessageBlock& message) {
    if (!IsWebSocket() || m_bCloseSent || !this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    size_t length = message.GetChainedLength();
    std::string head;
    CYMWebSocketEncodeHead(head, opcode, length);
    CYMMessageBlock* chain = new CYMMessageBlock(head.size(), head.data(), 0, head.size());
    if (length) chain->Append(message.DuplicateChained());
    int rv = this->SendData_i(*chain, nullptr);
    chain->DestroyChained();
    if (rv == CYM_OK) message.AdvanceChainedReadPtr(length);
    return rv;
  }

  int SendClose_i(uint16_t code) {
    if (!this->m_pLower) return moxbase::CYM_ERROR_FAILURE;
    std::string frame;
    CYMWebSocketEncodeClose(frame, code, false);
    CYMMessageBlock block(frame.size(), frame.data(), 0, frame.size());
    m_bCloseSent = 1;
    return this->SendData_i(block, nullptr, false);
  }

  void FailWebSocket_i(uint16_t code) {
    CYM_TRACE(1, "CYMChannelHttpServer::HandleWebSocketData, closing the WebSocket code=" << code << " this=" << this);
    m_PingTimer.Cancel();
    SendClose_i(code);
    WebSocketSink* sink = m_pWebSocketSink;
    m_dwWebSocketMode = 0;
    m_pWebSocketSink = nullptr;
    TransportSink* upper = this->m_pUpperSink;
    if (sink) {
      char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      sink->OnWebSocketDisconnect(CYMString(std::string(status, 2)));
    }
    if (!this->IsOpen()) return;  // the user closed it meanwhile
    Close_t(moxbase::CYM_ERROR_FAILURE);
    if (upper) upper->OnDisconnect(moxbase::CYM_ERROR_FAILURE, this->m_pChannel);
  }

  static constexpr long kPingSeconds = 30;
  // How long the peer's close frame is waited for after the channel's own.
  static constexpr long kCloseWaitSeconds = 3;
  // Bodies up to this size are copied behind the head (one piece to write).
  static constexpr size_t kBodyInHeadBytes = 4096;
  // The response head's buffer is kept for the next response up to this.
  static constexpr size_t kKeptHeadCapacity = 2 * kBodyInHeadBytes;

  CYMHttpParserT<CYMHttpRequestHead> m_Parser;
  CYMString m_sendHead;  // the last response head's buffer, reused
  CYMWebSocketReader m_WebSocketReader{true};
  WebSocketSink* m_pWebSocketSink = nullptr;
  DWORD m_dwWebSocketMode = 0;
  DWORD m_bCloseSent = 0;  // no message may follow the channel's close frame
  bool m_bEndWhenSent = false;  // the handshake is over: closing once the queue is out
  moxbase::CYMTimerWrapperID m_PingTimer;
  moxbase::CYMTimerWrapperID m_CloseTimer;
  bool m_bKeepAlive = false;
  std::function<bool()> m_HeadCheck;
  bool m_bDropRest = false;  // the head check refused a body: nothing more is read
  RequestState m_state = REQUEST_RECEIVING;
  CYMMessageBlock* m_pHeld = nullptr;  // received bytes not parsed yet
  moxbase::CYMTimerWrapperID m_ResumeTimer;
  moxbase::CYMTimerWrapperID m_IdleTimer;  // the wait for a request head
  int64_t m_idleSinceUs = 0;  // monotonic start of that wait, 0 while none
  int64_t m_headSinceUs = 0;  // a head begun and not complete since then, 0 while none
};

template <class Family, class Channel = CYMChannelHttpServerT<Family>>
class CYMChannelHttpServerAcceptorT : public Family::ServerAcceptor,
                                      public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
                                      public Family::AcceptorSink {
 public:
  typedef typename Family::ServerSink ServerSink;
  typedef typename Family::Transport Transport;

  CYMChannelHttpServerAcceptorT() = default;
  ~CYMChannelHttpServerAcceptorT() override { StopListen(0); }

  // Limits handed to every channel accepted from now on.
  void SetLimits(const CYMHttpLimits& limits) { m_limits = limits; }

  int StartListen(ServerSink* sink, const CYMInetAddr& address) override {
    if (!sink) return moxbase::CYM_ERROR_INVALID_ARG;
    m_pSink = sink;
    if (m_pAcceptor) {
      m_pAcceptor->StopListen(0);
      m_pAcceptor.Reset();
    }
    int rv = Family::CreateTcpAcceptor(m_pAcceptor);
    if (rv == CYM_OK && !m_pAcceptor) rv = moxbase::CYM_ERROR_FAILURE;
    if (rv == CYM_OK) rv = Family::StartListen(m_pAcceptor.Get(), this, address);
    if (rv != CYM_OK) {
      CYM_TRACE(0, "CYMChannelHttpServerAcceptor::StartListen, failed rv=" << rv << " this=" << this);
      StopListen(rv);
    }
    return rv;
  }
  int StopListen(long reason) override {
    int rv = CYM_OK;
    if (m_pAcceptor) rv = m_pAcceptor->StopListen(reason);
    m_pAcceptor.Reset();
    m_pSink = nullptr;
    return rv;
  }
  int PrivateKey(const CYMString&) override { return moxbase::CYM_ERROR_FAILURE; }
  int Certificate(const CYMString&) override { return moxbase::CYM_ERROR_FAILURE; }

  void OnConnectIndication(long result, Transport* transport, typename Family::AcceptorId*) override {
    (void)result;
    if (!transport) return;
    CYMAutoPtr<CYMChannelHttpServerAcceptorT> keepSelf(this);  // the sink may release the acceptor
    CYMAutoPtr<Channel> channel(new Channel(transport, m_limits));
    if (m_pSink) m_pSink->OnServerCreation(channel.Get());
    // A channel nobody kept is deleted here, which closes its connection.
  }

 private:
  ServerSink* m_pSink = nullptr;
  CYMAutoPtr<typename Family::Acceptor> m_pAcceptor;
  CYMHttpLimits m_limits;
};

extern template class CYMChannelHttpServerT<CYMTlayerFamily>;
extern template class CYMChannelHttpServerAcceptorT<CYMTlayerFamily>;
typedef CYMChannelHttpServerT<CYMTlayerFamily> CYMChannelHttpServer;
typedef CYMChannelHttpServerAcceptorT<CYMTlayerFamily> CYMChannelHttpServerAcceptor;

}  // namespace hwire
