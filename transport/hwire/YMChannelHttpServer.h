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
#pragma once

#include <strings.h>

#include "YMChannelHttpBase.h"
#include "YMHttpParser.h"

namespace hwire {

template <class Family>
class CYMChannelHttpServerT : public Family::ServerChannel,
                              public CYMChannelHttpBaseT<Family>,
                              public moxbase::CYMReferenceControlT<moxbase::CYMMutexNullSingleThread>,
                              public moxbase::CYMTimerWrapperIDSink {
  typedef CYMChannelHttpBaseT<Family> Base;

 public:
  typedef typename Family::Transport Transport;
  typedef typename Family::TransportSink TransportSink;
  typedef typename Family::Parameter Parameter;
  typedef typename Family::WebSocketSink WebSocketSink;

  // Takes a reference on the lower transport.
  explicit CYMChannelHttpServerT(Transport* lower, const CYMHttpLimits& limits = CYMHttpLimits())
      : Base(lower), m_Parser(&this->m_RequestHead) {
    this->m_pChannel = this;
    SetLimits(limits);
  }
  ~CYMChannelHttpServerT() override {
    m_ResumeTimer.Cancel();
    m_PingTimer.Cancel();
    DropHeld();
    if (this->m_pLower) this->m_pLower->Disconnect(0);
    this->m_pLower.Reset();
  }

  void SetLimits(const CYMHttpLimits& limits) {
    this->m_limits = limits;
    m_Parser.SetLimits(limits);
  }

  // Transport operations.
  int OpenWithSink(TransportSink* sink) override {
    if (!sink) return moxbase::CYM_ERROR_INVALID_ARG;
    if (!this->m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    this->m_pUpperSink = sink;
    SetResponseStatus(200, "OK");
    this->m_ResponseHead.SetVersion(11);
    int rv = this->m_pLower->OpenWithSink(static_cast<Base*>(this));
    if (rv != CYM_OK) this->m_pUpperSink = nullptr;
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
    CYMString head = this->m_ResponseHead.Flatten();
    head += CYMHttpHeaderArray::GetHttpHeaderNewLine();
    if (chunked) CYMHttpChunkedEncoder::AppendChunkHead(length, head);
    CYMMessageBlock* chain = new CYMMessageBlock(head.size(), head.data(), 0, head.size());
    if (length) chain->Append(body.DuplicateChained());
    if (chunked) {
      CYMString tail;
      CYMHttpChunkedEncoder::AppendLastChunk(length > 0, tail);
      chain->Append(new CYMMessageBlock(tail.size(), tail.data(), 0, tail.size()));
    }
    int rv = this->SendData_i(*chain, parameter);
    bool taken = chain->GetChainedLength() == 0;
    chain->DestroyChained();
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
  int Disconnect(long reason) override { return Close_t(reason); }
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
    this->m_ResponseHead.SetHeader(atom, value);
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
  int AcceptWebSocketRequest(WebSocketSink*) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  int SendWebSocketText(CYMMessageBlock&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }
  int SendWebSocketBinary(CYMMessageBlock&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }

  // Timers: the deferred parse of held bytes.
  void OnTimer(moxbase::CYMTimerWrapperID* timer) override {
    if (timer == &m_ResumeTimer) Resume();
  }

  bool IsKeepAlive() const { return m_bKeepAlive; }
  size_t GetHeldLength() const { return m_pHeld ? m_pHeld->GetChainedLength() : 0; }

 protected:
  enum RequestState {
    REQUEST_RECEIVING,  // a request is being parsed
    REQUEST_DELIVERED,  // handed to the user, no response yet
    REQUEST_ANSWERED,   // its response has been sent
  };

  int ParserHttpProtocol_t(CYMMessageBlock& data) override {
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
    }
  }

  bool IsWebSocket() override { return m_dwWebSocketMode == 1; }
  int HandleWebSocketData(CYMMessageBlock&) override { return moxbase::CYM_ERROR_NOT_SUPPORTED; }

  int Close_t(long reason) override {
    m_ResumeTimer.Cancel();
    DropHeld();
    return Base::Close_t(reason);
  }

  void OnSendQueueDrained_t() override { ScheduleResume(); }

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

  // Answered without keep-alive, and the answer is out: time to close.
  bool IsFinished() const { return m_state == REQUEST_ANSWERED && !m_bKeepAlive && !this->m_pSendQueue; }

  bool CanProceed() const {
    if (m_state == REQUEST_DELIVERED) return false;
    if (m_state == REQUEST_ANSWERED && m_bKeepAlive && this->m_pSendQueue) return false;
    return true;
  }

  // Held bytes are parsed, or a finished channel closed, on the next loop
  // pass, after the call that made it possible (a send, a drained queue,
  // keep-alive turned on) returned.
  void ScheduleResume() {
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

  CYMHttpParserT<CYMHttpRequestHead> m_Parser;
  WebSocketSink* m_pWebSocketSink = nullptr;
  DWORD m_dwWebSocketMode = 0;
  moxbase::CYMTimerWrapperID m_PingTimer;
  bool m_bKeepAlive = false;
  RequestState m_state = REQUEST_RECEIVING;
  CYMMessageBlock* m_pHeld = nullptr;  // received bytes not parsed yet
  moxbase::CYMTimerWrapperID m_ResumeTimer;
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
