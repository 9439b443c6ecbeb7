// What the HTTP channels share, over any lower transport family: the
// lower-transport sink with the send queue, the receive dispatch (HTTP
// parsing or WebSocket frames) and the channel options. The kernel-TCP
// channels instantiate it over the transport framework; a build over
// another stack supplies its own family.
#pragma once

#include <charconv>

#include "YMChannelHttpInterface.h"
#include "YMHttpLimits.h"
#include "tlayer/YMConnectionManager.h"

namespace tlayer {
class CYMTransportThreadProxy;
}

namespace hwire {

using moxbase::CYMAutoPtr;
using moxbase::CYMThread;
using moxbase::QWORD;

template <class Family>
class CYMChannelHttpBaseT;

// The transport framework as a lower family: kernel TCP on its network
// thread.
struct CYMTlayerFamily {
  typedef tlayer::IYMTransport Transport;
  // The connection below a channel, and the base class that handles it
  // (send queue, receive dispatch, options). A family over another
  // connection kind names both.
  typedef tlayer::IYMTransport Lower;
  typedef CYMChannelHttpBaseT<CYMTlayerFamily> ChannelBase;
  typedef tlayer::IYMTransportSink TransportSink;
  typedef tlayer::CYMTransportParameter Parameter;
  typedef tlayer::IYMAcceptor Acceptor;
  typedef tlayer::IYMAcceptorConnectorSink AcceptorSink;
  typedef tlayer::IYMAcceptorConnectorId AcceptorId;
  // What the channels of this family offer their users.
  typedef IYMChannelHttpServer ServerChannel;
  typedef IYMChannelServerSink ServerSink;
  typedef IYMChannelServerAcceptor ServerAcceptor;
  typedef IYMWebSocketSink WebSocketSink;
  // The connector users get and the sink it hands client channels to.
  typedef IYMHttpConnector HttpConnector;
  typedef IYMChannelSink ChannelSink;
  // The thread the family's real objects live on.
  static CYMThread* NetworkThread() {
    return moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_NETWORK);
  }

  static int CreateTcpAcceptor(CYMAutoPtr<Acceptor>& out) {
    return tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, out);
  }
  static int StartListen(Acceptor* acceptor, AcceptorSink* sink, const CYMInetAddr& address) {
    return acceptor->StartListen(sink, address);
  }
  static int GetTransportHandle(Transport* transport) { return transport ? transport->GetTransportHandle() : -1; }

  // The client side of this family.
  typedef IYMChannelHttpClient ClientChannel;
  typedef tlayer::IYMConnector Connector;
  // Client channels answer a proxy's challenge and send stored proxy
  // credentials when they open.
  static constexpr bool kProxyCredentials = true;
  // The channel the authenticators read the request of.
  static IYMChannelHttpClient* AuthClient(ClientChannel* channel) { return channel; }
  static int CreateTcpConnector(CYMAutoPtr<Connector>& out) {
    return tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, out);
  }
  static int StartConnect(Connector* connector, AcceptorSink* sink, const CYMInetAddr& address,
                          moxbase::CYMTimeValue* timeout) {
    return connector->AsycConnect(sink, address, timeout);
  }
  static bool IsTransportAlive(Transport* transport) {
    DWORD alive = 0;
    return transport && transport->GetOption(tlayer::CYM_OPT_TRANSPORT_TRAN_ALIVE, &alive) == CYM_OK && alive;
  }

  // For the thread proxies (YMHttpThreadProxyT.h).
  typedef tlayer::CYMTransportThreadProxy TransportThreadProxy;
  typedef IYMHttpManager HttpFactory;
};

template <class Family>
class CYMChannelHttpBaseT : public Family::TransportSink {
 public:
  typedef typename Family::Transport Transport;
  typedef typename Family::TransportSink TransportSink;
  typedef typename Family::Parameter Parameter;

  explicit CYMChannelHttpBaseT(Transport* lower)
      : m_pLower(lower),
        m_pCreatingThread(moxbase::CYMThreadManager::Instance()->GetThread(moxbase::CYM_THREAD_CURRENT)) {
    m_RequestHead.Clear();
    m_ResponseHead.Clear();
  }
  ~CYMChannelHttpBaseT() override {
    if (m_pSendQueue) m_pSendQueue->DestroyChained();
    if (m_pWebSocketQueue) m_pWebSocketQueue->DestroyChained();
  }
  CYMChannelHttpBaseT(const CYMChannelHttpBaseT&) = delete;
  CYMChannelHttpBaseT& operator=(const CYMChannelHttpBaseT&) = delete;

  // Lower transport sink.
  void OnReceive(CYMMessageBlock& data, Transport*, Parameter* = nullptr) override {
    m_lastReceiveMs = NowMs_i();
    if (!m_pUpperSink) return;  // not opened: dropped
    CYMAutoPtr<Transport> keep(m_pChannel);  // a user may release the channel in a callback
    DispatchReceive_i(data);
  }

  void OnSend(Transport*, Parameter* = nullptr) override {
    CYMAutoPtr<Transport> keep(m_pChannel);
    if (m_pSendQueue && m_pLower) {
      Flush_i(nullptr);
      if (!m_pSendQueue) OnSendQueueDrained_t();
      return;
    }
    if (m_pUpperSink) m_pUpperSink->OnSend(m_pChannel, nullptr);
  }

  void OnDisconnect(long reason, Transport*) override {
    CYMAutoPtr<Transport> keep(m_pChannel);
    TransportSink* upper = m_pUpperSink;
    Close_t(reason);
    if (upper) upper->OnDisconnect(reason, m_pChannel);
  }

  const CYMHttpLimits& GetLimits() const { return m_limits; }
  size_t GetSendQueueLength() const { return m_pSendQueue ? m_pSendQueue->GetChainedLength() : 0; }
  // Monotonic milliseconds of the last bytes the peer sent (of the
  // channel's creation before any).
  int64_t GetLastReceiveMs() const { return m_lastReceiveMs; }

 protected:
  // The channel's parser for every block outside WebSocket mode:
  // CYM_ERROR_PARTIAL_DATA ends the call, CYM_OK hands what is left unread in
  // `data` to the upper sink, anything else closes the channel with it as
  // reason.
  virtual int ParserHttpProtocol_t(CYMMessageBlock& data) = 0;
  virtual bool IsWebSocket() = 0;
  virtual int HandleWebSocketData(CYMMessageBlock& queue) = 0;
  // Disconnects and releases the lower transport and forgets the upper
  // sink; no callback. The lower transport's result, 0 without one.
  virtual int Close_t(long reason) {
    int rv = CYM_OK;
    if (m_pLower) rv = m_pLower->Disconnect(reason);
    m_pLower.Reset();
    m_pUpperSink = nullptr;
    return rv;
  }
  // OnSend of the lower transport emptied the send queue.
  virtual void OnSendQueueDrained_t() {}

  bool IsOpen() const { return m_pLower.Get() != nullptr && m_pUpperSink != nullptr; }

  // Receive dispatch of Algorithms "receiving", also for bytes the channel
  // held back and feeds again later.
  void DispatchReceive_i(CYMMessageBlock& data) {
    if (IsWebSocket()) {
      CYMMessageBlock* copy = data.DuplicateChained();
      if (m_pWebSocketQueue) {
        m_pWebSocketQueue->Append(copy);
      } else {
        m_pWebSocketQueue = copy;
      }
      HandleWebSocketData(*m_pWebSocketQueue);
      if (m_pWebSocketQueue) m_pWebSocketQueue = m_pWebSocketQueue->ReclaimGarbage();
      return;
    }
    int rv = ParserHttpProtocol_t(data);
    if (rv == moxbase::CYM_ERROR_PARTIAL_DATA) return;
    if (rv != CYM_OK) {
      TransportSink* upper = m_pUpperSink;
      Close_t(rv);
      if (upper) upper->OnDisconnect(rv, m_pChannel);
      return;
    }
    if (m_pUpperSink && data.GetChainedLength() > 0) m_pUpperSink->OnReceive(data, m_pChannel, nullptr);
  }

  // Sets "Content-Length" to the body's length unless option 311 is set.
  int SetContentLength_i(CYMHttpHeaderArray& head, CYMMessageBlock* body) {
    if (m_dwNoAutoLength) return CYM_OK;
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof(digits), body ? body->GetChainedLength() : 0).ptr;
    head.SetHeader(CYMHttpAtomList::Content_Length, digits, static_cast<size_t>(end - digits));
    return CYM_OK;
  }

  // Hands the chain to the lower transport behind what is queued already,
  // keeps a copy of what it does not take in the queue and advances the
  // caller's chain over all of it: CYM_OK (the queued rest waits for
  // OnSend), CYM_ERROR_NOT_INITIALIZED without a lower transport,
  // CYM_ERROR_FAILURE when the lower transport failed or (with `bounded`) the
  // queue already holds more than its limit (nothing taken then).
  int SendData_i(CYMMessageBlock& chain, Parameter* parameter, bool bounded = true) {
    if (!m_pLower) return moxbase::CYM_ERROR_NOT_INITIALIZED;
    if (bounded && GetSendQueueLength() > m_limits.m_maxSendQueueBytes) {
      CYM_TRACE(0, "CYMChannelHttpBase::SendData_i, send queue over its limit, refused queued="
                       << GetSendQueueLength() << " this=" << this);
      return moxbase::CYM_ERROR_FAILURE;
    }
    size_t length = chain.GetChainedLength();
    if (!m_pSendQueue) {
      // Nothing waits before it: the lower transport takes what it can
      // straight from the caller's chain, and only the rest is copied into
      // the queue, where it waits for OnSend.
      int rv = m_pLower->SendData(chain, parameter);
      size_t rest = chain.GetChainedLength();
      if (rest) {
        m_pSendQueue = chain.DuplicateChained()->ReclaimGarbage();
        chain.AdvanceChainedReadPtr(rest);
      }
      return FlushResult(rv);
    }
    m_pSendQueue->Append(chain.DuplicateChained());
    chain.AdvanceChainedReadPtr(length);
    return Flush_i(parameter);
  }

  int SetOption_i(unsigned long option, void* value) {
    if (option == CYM_OPT_HTTP_NO_AUTO_LENGTH || option == CYM_OPT_HTTP_BUFFER_LIMIT) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      if (option == CYM_OPT_HTTP_NO_AUTO_LENGTH) {
        m_dwNoAutoLength = *static_cast<DWORD*>(value);
      } else {
        m_qwOption132 = *static_cast<QWORD*>(value);
      }
      return CYM_OK;
    }
    if (!m_pLower) return moxbase::CYM_ERROR_NOT_FOUND;
    return m_pLower->SetOption(option, value);
  }

  int GetOption_i(unsigned long option, void* value) {
    if (option == CYM_OPT_HTTP_NO_AUTO_LENGTH || option == CYM_OPT_HTTP_BUFFER_LIMIT) {
      if (!value) return moxbase::CYM_ERROR_INVALID_ARG;
      if (option == CYM_OPT_HTTP_NO_AUTO_LENGTH) {
        *static_cast<DWORD*>(value) = m_dwNoAutoLength;
      } else {
        *static_cast<QWORD*>(value) = m_qwOption132;
      }
      return CYM_OK;
    }
    if (!m_pLower) return moxbase::CYM_ERROR_NOT_FOUND;
    return m_pLower->GetOption(option, value);
  }

  CYMHttpRequestHead m_RequestHead;
  CYMHttpResponseHead m_ResponseHead;
  Transport* m_pChannel = nullptr;  // the channel as its users see it
  TransportSink* m_pUpperSink = nullptr;
  CYMAutoPtr<Transport> m_pLower;
  CYMMessageBlock* m_pSendQueue = nullptr;
  CYMMessageBlock* m_pWebSocketQueue = nullptr;
  QWORD m_qwOption132 = 1048576;
  DWORD m_dwNoAutoLength = 0;
  CYMThread* m_pCreatingThread;
  DWORD m_bMessageInProgress = 0;
  CYMHttpLimits m_limits;

 private:
  static int64_t NowMs_i() { return moxbase::CYMTimeValue::GetMonotonic().GetTotalInMsec(); }
  int64_t m_lastReceiveMs = NowMs_i();

  // Hands the queue to the lower transport and drops what it took. Only a
  // failure of the lower transport is reported (CYM_ERROR_FAILURE;
  // CYM_ERROR_NOT_INITIALIZED once it has closed): what it did not take yet
  // waits for its OnSend.
  int Flush_i(Parameter* parameter) {
    int rv = m_pLower->SendData(*m_pSendQueue, parameter);
    m_pSendQueue = m_pSendQueue->ReclaimGarbage();
    return FlushResult(rv);
  }
  static int FlushResult(int rv) {
    if (rv == CYM_OK || rv == moxbase::CYM_ERROR_PARTIAL_DATA) return CYM_OK;
    if (rv == moxbase::CYM_ERROR_NOT_INITIALIZED) return rv;
    return moxbase::CYM_ERROR_FAILURE;
  }
};

typedef CYMChannelHttpBaseT<CYMTlayerFamily> CYMChannelHttpBase;

}  // namespace hwire
