// Thread proxies shared by the transport libraries whose acceptor,
// connector and transport interfaces have the same shape but their own
// names: stand-ins for the objects of the network thread (the thread owning
// the real objects), used on the caller's framework thread (the user
// thread). StartListen waits for the network thread (StopListen too where
// the carrier says so); every other operation is posted and returns at
// once. Data crossing threads is duplicated both ways, and no callback
// reaches a user after it stopped (StopListen, CancelConnect, Disconnect)
// or released the object.
//
// OpenWithSink, StartListen, StopListen, AsycConnect and CancelConnect
// belong to the user thread and check it (CYMEnsureSingleThread::Ensure).
//
// Every operation crosses as an event posted to the other thread; sends and
// callbacks are batched (one event carries every chain, or every callback,
// queued before it runs), in order. Life time: the reference count is the
// users'; the last release stops the proxy at once (no callback follows)
// and retires it: an event behind every operation already posted to the
// network thread drops the real object there (and runs even when that
// thread ends first), then a delete event behind every callback already
// posted to the user thread deletes the proxy. So an event never outlives
// its proxy and events need no references of their own.
//
// Traits names the library's types and hooks:
//   Transport, TransportSink, Acceptor, Connector, ConnectorSink,
//   Parameter, Addr; TransportProxy (the library's concrete transport proxy,
//   derived from CYMTransportThreadProxyT<Traits>);
//   template <class Owner> SinkProxy (the sink given to a real acceptor or
//   connector: carries the user's sink, GetUserSink/SetUserSink, and
//   forwards indications to Owner::OnRealIndication_n);
//   static constexpr unsigned long kTypeDatagram, kOptTranType, kOptLocalAddr,
//   kOptPeerAddr, kOptFd;
//   static int CreateServerWithThread(unsigned long, Acceptor*&, CYMThread*);
//   static int CreateClientWithThread(unsigned long, Connector*&, CYMThread*);
//   static void Indicate(ConnectorSink*, long, Transport*, IdType*) (calls the
//   library's connect indication).
// Traits derives from CYMProxyCarrierRules, which holds the behaviour every
// carrier shares and the default shape of the real objects' calls; a
// carrier whose proxies are specified differently overrides the rule in its
// traits, named and commented there.
//
// The acceptor and connector logic is in CYMAcceptorThreadProxyBaseT and
// CYMConnectorThreadProxyBaseT; CYMAcceptorThreadProxyT and
// CYMConnectorThreadProxyT present it through interfaces of the common
// shape, and a library whose interface calls differ presents it itself.
// The library's header instantiates the templates and derives its named
// classes; its source file explicitly instantiates them.
#pragma once

#include <atomic>
#include <deque>
#include <new>

#include "moxbase/moxbase.h"
#include "moxbase/YMFunctionEvent.h"

namespace ymproxy {

// Small reads are copied into a block of their own size, so a queue of them
// on the user thread does not pin a 64 KiB read area each; large ones share
// the area (no copy).
inline CYMMessageBlock* CopyForUser(const CYMMessageBlock& data) {
  size_t len = data.GetChainedLength();
  if (!data.GetNext() && len <= 16384 && data.GetTopLevelCapacity() > 2 * len)
    return new (std::nothrow) CYMMessageBlock(len, data.GetTopLevelReadPtr(), 0, len);
  return data.DuplicateChained();
}

inline void FreeChain(CYMMessageBlock* chain) {
  if (chain) chain->DestroyChained();
}

inline int PostEventTo(CYMThread* thread, IYMEvent* event) {
  if (!event) return CYM_ERROR_OUT_OF_MEMORY;
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event);
}

}  // namespace ymproxy

// The rules every carrier's proxies follow unless its traits say otherwise,
// and the default shape of the real objects' calls.
struct CYMProxyCarrierRules {
  // A connect started with a null sink is still posted (and its indication
  // dropped on the user thread).
  static constexpr bool kConnectWithNullSink = true;
  // The reason a transport of a late indication (a stopped or restarted
  // proxy) is disconnected with.
  static constexpr long kStaleTransportReason = CYM_ERROR_NOT_INITIALIZED;
  // An empty send takes nothing and answers CYM_OK.
  static constexpr bool kEmptySendFails = false;
  // A send on a stopped (disconnected or released) proxy takes nothing and
  // answers this.
  static constexpr int kSendWhenStopped = CYM_OK;
  // OnSend reaches the user only after a backlog that outlasted a retry has
  // drained.
  static constexpr bool kOnSendAfterFailedRetry = false;
  // A receive's parameter is passed on to the user.
  static constexpr bool kPassReceiveParameter = true;
  // The real transport is disconnected with the reason its OnDisconnect gave.
  static constexpr bool kDisconnectWithPeerReason = true;
  // The transport interface has options (SetOption, GetOption); the carrier
  // type, handle and addresses are read from them at construction.
  static constexpr bool kHasOptions = true;
  // The option that gives the real transport itself; 0: none.
  static constexpr unsigned long kOptRealTransport = 0;
  // The "alive" option a stopped proxy answers itself (0 and
  // CYM_ERROR_NOT_INITIALIZED); 0: every such query goes to the real
  // transport.
  static constexpr unsigned long kOptAlive = 0;
  // StopListen is posted and returns at once.
  static constexpr bool kStopListenWaits = false;
  // Disconnect (and the last release) closes the real transport at once and
  // drops a stream's pending bytes. A carrier that gives seconds here first
  // sends what is pending, for at most that long.
  static constexpr long kDisconnectLingerSeconds = 0;

  // The shape of the calls (for interfaces that differ only in it).
  // The bytes a send took, into its parameter.
  template <class Parameter>
  static void SetTaken(Parameter* parameter, QWORD bytes) {
    if (parameter) parameter->m_qwBytes = bytes;
  }
  // Starts the real acceptor; the listen time-out is not part of the shape.
  template <class Acceptor, class Sink, class Addr>
  static int StartListen(Acceptor& real, Sink* sink, const Addr& local, CYMTimeValue* timeout) {
    (void)timeout;
    return real.StartListen(sink, local);
  }
  // Starts the real connector; its outcome arrives through the sink only.
  template <class Connector, class Sink, class Addr>
  static int StartConnect(Connector& real, Sink* sink, const Addr& peer, CYMTimeValue* timeout, Addr* local) {
    real.AsycConnect(sink, peer, timeout, local);
    return CYM_OK;
  }
};

// The sink a proxy gives its real acceptor or connector: it carries the
// user's sink and forwards the real object's indications to its owner. A
// carrier derives from it and names its indication callback, which calls
// Forward.
template <class Owner, class ConnectorSink>
class CYMConnectorSinkThreadProxyBaseT : public ConnectorSink {
 public:
  explicit CYMConnectorSinkThreadProxyBaseT(Owner* owner) : m_pOwner(owner) {}
  ConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(ConnectorSink* sink) { m_pUserSink = sink; }

 protected:
  template <class Transport>
  void Forward(long result, Transport* transport) {
    m_pOwner->OnRealIndication_n(result, transport);
  }
  Owner* GetOwner() const { return m_pOwner; }

 private:
  ConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

template <class Traits>
class CYMTransportThreadProxyT : public Traits::Transport,
                                 public Traits::TransportSink,
                                 public CYMReferenceControlT<CYMMutexThread> {
 public:
  using Transport = typename Traits::Transport;
  using TransportSink = typename Traits::TransportSink;
  using Parameter = typename Traits::Parameter;
  using Addr = typename Traits::Addr;

  // Made on the network thread for a real transport there (one reference is
  // taken on it); the maker then opens the real transport with this proxy as
  // its sink. `type` is the carrier type of the owning proxy.
  CYMTransportThreadProxyT(Transport* real, CYMThread* networkThread, CYMThread* userThread,
                           unsigned long type);
  ~CYMTransportThreadProxyT() override;

  // Transport, user thread. Data that arrives before OpenWithSink is
  // kept and delivered right after it. A stream send is duplicated, posted
  // and fully taken (0); unsent bytes wait in a pending chain on the network
  // thread. The real-transport, handle (get), local and peer address and
  // carrier type options are answered from values read at construction; the
  // others run on the network thread (the caller waits).
  int OpenWithSink(TransportSink* sink) override;
  TransportSink* GetSink() override { return m_pUserSink; }
  int SendData(CYMMessageBlock& data, Parameter* parameter = nullptr) override;
  // Overrides where the carrier's interface has options (kHasOptions);
  // otherwise CYM_ERROR_NOT_SUPPORTED and not part of the interface.
  int SetOption(unsigned long option, void* value);
  int GetOption(unsigned long option, void* value);
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;
  // The library's peer and local address getters forward here.
  int ReadPeerAddr(Addr& peer);
  int ReadLocalAddr(Addr& local);

  // TransportSink: callbacks of the real transport, network thread.
  void OnReceive(CYMMessageBlock& data, Transport* transport,
                 Parameter* parameter = nullptr) override;
  void OnSend(Transport* transport, Parameter* parameter = nullptr) override;
  void OnDisconnect(long reason, Transport* transport) override;

  DWORD GetRefCount() const { return GetReference(); }
  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }
  bool IsDatagram() const { return (m_dwType & Traits::kTypeDatagram) != 0; }
  CYMThread* GetUserThread() const { return m_pUserThread; }
  CYMThread* GetNetworkThread() const { return m_pNetworkThread; }

  // Event bodies (user thread).
  void OnReceive_u(CYMMessageBlock* data, const Parameter* parameter);
  void OnSend_u(const Parameter* parameter);
  void OnDisconnect_u(long reason);
  void DeliverEarly_u();
  void DrainInbox_u();
  // Event bodies (network thread).
  void OpenWithSink_n();
  void SendData_n(CYMMessageBlock* data);
  void Flush_n();
  void Disconnect_n(long reason);
  void Retire_n();

 protected:
  void OnReferenceDestory() override;
  // Network thread, once, just before the real transport is dropped.
  virtual void OnNetworkRetire() {}
  // The real transport; network thread only.
  Transport* GetRealTransport_n() const { return m_pReal.Get(); }

 private:
  // Ends a linger that ran out.
  class CLingerSink : public CYMTimerWrapperIDSink {
   public:
    explicit CLingerSink(CYMTransportThreadProxyT* owner) : m_pOwner(owner) {}
    void OnTimer(CYMTimerWrapperID*) override { m_pOwner->CloseNow_n(true); }

   private:
    CYMTransportThreadProxyT* m_pOwner;
  };

  // A callback of the real transport on its way to the user thread.
  enum class InboxKind { kReceive, kSend, kDisconnect };
  struct CInboxItem {
    InboxKind kind;
    CYMMessageBlock* data;
    bool hasParameter;
    Parameter parameter;
    long reason;
  };
  void PushInbox_n(InboxKind kind, CYMMessageBlock* data, const Parameter* parameter, long reason);
  void AppendPending_n(CYMMessageBlock* data);
  int SendPending_n();
  void FreePending_n();
  // `inCallback`: called from a callback of the real transport or the
  // linger timer, which still unwind through this object.
  void CloseNow_n(bool inCallback);
  void FinishRetire_n(bool inCallback);
  static void PostDelete(void* self);

  // Fixed at construction.
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  unsigned long m_dwType;
  Transport* m_pRealRaw;
  int m_iHandle = -1;
  Addr m_LocalAddr;
  Addr m_PeerAddr;

  // The user thread writes, the network thread reads.
  CYMStopFlag m_StopFlag;

  // Both directions are batched: chains and callbacks queued while one
  // carrying event is on its way ride on it, in order.
  // User thread to network thread: sends waiting for the flush event.
  CYMMutexThread m_OutMutex;
  std::deque<CYMMessageBlock*> m_Outbox;
  bool m_bFlushPosted = false;
  // Network thread to user thread: callbacks waiting for the drain event.
  CYMMutexThread m_InMutex;
  std::deque<CInboxItem> m_Inbox;
  bool m_bDrainPosted = false;

  // User thread.
  TransportSink* m_pUserSink = nullptr;
  bool m_bOpened = false;
  std::deque<CYMMessageBlock*> m_Early;  // received before OpenWithSink
  bool m_bEarlyDisconnect = false;
  long m_lEarlyReason = 0;

  // Network thread.
  CYMAutoPtr<Transport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
  CYMMessageBlock* m_pPendingTail = nullptr;
  int32_t m_iSendNotice = 0;
  // The real transport answered a send with CYM_ERROR_PARTIAL_DATA and owes
  // an OnSend: new chains only join the pending one until it comes.
  bool m_bAwaitingOnSend = false;
  bool m_bRealClosed = false;  // the real transport was disconnected, or disconnected itself
  bool m_bClosing = false;     // a Disconnect waits for the pending bytes (kDisconnectLingerSeconds)
  long m_lCloseReason = 0;
  bool m_bRetiring = false;
  bool m_bRetired = false;
  CLingerSink m_LingerSink{this};
  CYMTimerWrapperID m_LingerTimer;
};

// The acceptor proxy's logic, for any acceptor interface: the library's
// class (CYMAcceptorThreadProxyT below, or its own) presents the interface's
// calls and forwards them to StartListen_u and StopListen_u.
template <class Traits>
class CYMAcceptorThreadProxyBaseT : public Traits::Acceptor, public CYMReferenceControlT<CYMMutexThread> {
 public:
  using Transport = typename Traits::Transport;
  using Acceptor = typename Traits::Acceptor;
  using ConnectorSink = typename Traits::ConnectorSink;
  using Addr = typename Traits::Addr;
  using TransportProxy = typename Traits::TransportProxy;

  CYMAcceptorThreadProxyBaseT(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMAcceptorThreadProxyBaseT() override;

  // Every indication of the real acceptor reaches the user's sink on the
  // user thread, a failure with a null transport.
  // User thread. Waits for the network thread: 0, CYM_ERROR_ALREADY_INITIALIZED already started,
  // CYM_ERROR_INVALID_ARG null sink, else the real acceptor's result (CYM_ERROR_NETWORK_SOCKET_ERROR when it
  // cannot listen on the address). `timeout` goes to the real acceptor where its interface takes one.
  int StartListen_u(ConnectorSink* sink, const Addr& local, CYMTimeValue* timeout);
  // No indication reaches the user afterwards. Posted (the posting result),
  // or, where the carrier says so (kStopListenWaits), waits until the real
  // acceptor has stopped (0).
  int StopListen_u(long reason);

  CYMThread* GetUserThread() const { return m_pUserThread; }
  CYMThread* GetNetworkThread() const { return m_pNetworkThread; }
  unsigned long GetType() const { return m_dwType; }

  // Network thread.
  void OnRealIndication_n(long result, Transport* transport);
  int StartListen_n(const Addr& local, CYMTimeValue* timeout, DWORD generation);
  int StopListen_n(long reason);
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, Transport* transport);

 protected:
  void OnReferenceDestory() override;
  // Network thread: makes the real acceptor (one reference for the caller).
  virtual int CreateReal_n(Acceptor*& out) {
    return Traits::CreateServerWithThread(m_dwType, out, m_pNetworkThread);
  }

 private:
  typename Traits::template SinkProxy<CYMAcceptorThreadProxyBaseT> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<Acceptor> m_pReal;  // network thread
  unsigned long m_dwType;
  // Each StartListen starts a generation; indications of an earlier one are
  // dropped on the user thread.
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

// The acceptor proxy of interfaces with the calls
// StartListen(sink, local), StopListen(reason) and int IsConnector().
template <class Traits>
class CYMAcceptorThreadProxyT : public CYMAcceptorThreadProxyBaseT<Traits> {
 public:
  using Base = CYMAcceptorThreadProxyBaseT<Traits>;
  using typename Base::Addr;
  using typename Base::ConnectorSink;
  using Base::Base;

  int IsConnector() override { return 0; }
  int StartListen(ConnectorSink* sink, const Addr& local) override { return this->StartListen_u(sink, local, nullptr); }
  int StopListen(long reason) override { return this->StopListen_u(reason); }
};

// The connector proxy's logic, for any connector interface (see the
// acceptor's).
template <class Traits>
class CYMConnectorThreadProxyBaseT : public Traits::Connector, public CYMReferenceControlT<CYMMutexThread> {
 public:
  using Transport = typename Traits::Transport;
  using Connector = typename Traits::Connector;
  using ConnectorSink = typename Traits::ConnectorSink;
  using Addr = typename Traits::Addr;
  using TransportProxy = typename Traits::TransportProxy;

  CYMConnectorThreadProxyBaseT(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMConnectorThreadProxyBaseT() override;

  // User thread. Posted: the posting result, or CYM_ERROR_INVALID_ARG for a
  // null sink where the carrier refuses it (kConnectWithNullSink). One
  // indication per connect; when the carrier type is unknown it carries the
  // manager's result.
  int AsycConnect_u(ConnectorSink* sink, const Addr& peer, CYMTimeValue* timeout, Addr* local);
  // No indication follows. Posted: the posting result (0 when stopped).
  int CancelConnect_u();
  // Forgets the user's sink and marks the proxy stopped.
  void SetStopFlag();

  CYMThread* GetUserThread() const { return m_pUserThread; }
  CYMThread* GetNetworkThread() const { return m_pNetworkThread; }
  unsigned long GetType() const { return m_dwType; }

  // Network thread.
  void OnRealIndication_n(long result, Transport* transport);
  void AsycConnect_n(DWORD generation, const Addr& peer, CYMTimeValue* timeout, Addr* local);
  int CancelConnect_n();
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, Transport* transport);

 protected:
  void OnReferenceDestory() override;
  // Network thread: makes the real connector (one reference for the caller).
  virtual int CreateReal_n(Connector*& out) {
    return Traits::CreateClientWithThread(m_dwType, out, m_pNetworkThread);
  }

 private:
  void PostIndication_n(long result, TransportProxy* transport);

  typename Traits::template SinkProxy<CYMConnectorThreadProxyBaseT> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<Connector> m_pReal;  // network thread
  unsigned long m_dwType;
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

// The connector proxy of interfaces with the calls
// void AsycConnect(sink, peer, timeout, local), void CancelConnect() and
// int IsConnector().
template <class Traits>
class CYMConnectorThreadProxyT : public CYMConnectorThreadProxyBaseT<Traits> {
 public:
  using Base = CYMConnectorThreadProxyBaseT<Traits>;
  using typename Base::Addr;
  using typename Base::ConnectorSink;
  using Base::Base;

  int IsConnector() override { return 1; }
  void AsycConnect(ConnectorSink* sink, const Addr& peer, CYMTimeValue* timeout = nullptr,
                   Addr* local = nullptr) override {
    this->AsycConnect_u(sink, peer, timeout, local);
  }
  void CancelConnect() override { this->CancelConnect_u(); }
};

// ================================================================= events

template <class P>
class CYMProxyEventStartListen : public IYMEvent {
 public:
  CYMProxyEventStartListen(P* proxy, const typename P::Addr& local, const CYMTimeValue* timeout, DWORD generation)
      : m_pProxy(proxy), m_Local(local), m_dwGeneration(generation) {
    if (timeout) {
      m_bTimeout = true;
      m_Timeout = *timeout;
    }
  }
  int OnEventFire() override {
    return m_pProxy->StartListen_n(m_Local, m_bTimeout ? &m_Timeout : nullptr, m_dwGeneration);
  }

 private:
  P* m_pProxy;
  typename P::Addr m_Local;
  DWORD m_dwGeneration;
  bool m_bTimeout = false;
  CYMTimeValue m_Timeout;
};

template <class P>
class CYMProxyEventStopListen : public IYMEvent {
 public:
  CYMProxyEventStopListen(P* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override { return m_pProxy->StopListen_n(m_lReason); }

 private:
  P* m_pProxy;
  long m_lReason;
};

template <class P>
class CYMProxyEventAsycConnect : public IYMEvent {
 public:
  CYMProxyEventAsycConnect(P* proxy, DWORD generation, const typename P::Addr& peer,
                       const CYMTimeValue* timeout, const typename P::Addr* local)
      : m_pProxy(proxy), m_dwGeneration(generation), m_Peer(peer) {
    if (timeout) {
      m_bTimeout = true;
      m_Timeout = *timeout;
    }
    if (local) {
      m_bLocal = true;
      m_Local = *local;
    }
  }
  int OnEventFire() override {
    m_pProxy->AsycConnect_n(m_dwGeneration, m_Peer, m_bTimeout ? &m_Timeout : nullptr, m_bLocal ? &m_Local : nullptr);
    return 0;
  }

 private:
  P* m_pProxy;
  DWORD m_dwGeneration;
  typename P::Addr m_Peer;
  bool m_bTimeout = false;
  CYMTimeValue m_Timeout;
  bool m_bLocal = false;
  typename P::Addr m_Local;
};

template <class P>
class CYMProxyEventCancelConnect : public IYMEvent {
 public:
  explicit CYMProxyEventCancelConnect(P* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override { return m_pProxy->CancelConnect_n(); }

 private:
  P* m_pProxy;
};

// Carries a new transport proxy to the user thread. Unfired, it lets the
// transport proxy go (which disconnects the real transport).
template <class T>
class CYMProxyEventOnConnectIndication : public IYMEvent {
 public:
  CYMProxyEventOnConnectIndication(T* owner, DWORD generation, long result, typename T::TransportProxy* transport)
      : m_pOwner(owner), m_dwGeneration(generation), m_lResult(result), m_pTransport(transport) {}
  ~CYMProxyEventOnConnectIndication() override {
    CYMAutoPtr<typename T::TransportProxy> drop(m_pTransport);
  }
  int OnEventFire() override {
    // The indication's own reference: a user that takes none lets the
    // transport go when its callback returns.
    CYMAutoPtr<typename T::TransportProxy> hold(m_pTransport);
    m_pTransport = nullptr;
    return m_pOwner->OnIndication_u(m_dwGeneration, m_lResult, hold.Get());
  }

 private:
  T* m_pOwner;
  DWORD m_dwGeneration;
  long m_lResult;
  typename T::TransportProxy* m_pTransport;
};

template <class P>
class CYMProxyEventOpenWithSink : public IYMEvent {
 public:
  explicit CYMProxyEventOpenWithSink(P* proxy) : m_pProxy(proxy) {}
  int OnEventFire() override {
    m_pProxy->OpenWithSink_n();
    return 0;
  }

 private:
  P* m_pProxy;
};

template <class P>
class CYMProxyEventDisconnect : public IYMEvent {
 public:
  CYMProxyEventDisconnect(P* proxy, long reason) : m_pProxy(proxy), m_lReason(reason) {}
  int OnEventFire() override {
    m_pProxy->Disconnect_n(m_lReason);
    return 0;
  }

 private:
  P* m_pProxy;
  long m_lReason;
};

// ======================================================== transport proxy

template <class Traits>
CYMTransportThreadProxyT<Traits>::CYMTransportThreadProxyT(Transport* real, CYMThread* networkThread,
                                                           CYMThread* userThread, unsigned long type)
    : m_pNetworkThread(networkThread), m_pUserThread(userThread), m_dwType(type), m_pRealRaw(real), m_pReal(real) {
  if (real) {
    if constexpr (Traits::kHasOptions) {
      QWORD realType = 0;
      if (real->GetOption(Traits::kOptTranType, &realType) == CYM_OK) m_dwType = static_cast<unsigned long>(realType);
      real->GetOption(Traits::kOptLocalAddr, &m_LocalAddr);
      real->GetOption(Traits::kOptPeerAddr, &m_PeerAddr);
    } else {
      Traits::ReadAddresses(*real, m_LocalAddr, m_PeerAddr);
    }
    m_iHandle = real->GetTransportHandle();
  } else {
    m_bRealClosed = true;
  }
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
  m_StopFlag.SetStartFlag();
}

template <class Traits>
CYMTransportThreadProxyT<Traits>::~CYMTransportThreadProxyT() {
  for (CYMMessageBlock* b : m_Early) ymproxy::FreeChain(b);
  m_Early.clear();
  // Left over only when a thread ended with its carrying event unrun.
  for (CYMMessageBlock* b : m_Outbox) ymproxy::FreeChain(b);
  for (CInboxItem& item : m_Inbox) ymproxy::FreeChain(item.data);
  FreePending_n();
  // Normally dropped on the network thread already; here only when that
  // thread had ended.
  if (m_pReal) {
    m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  // Retires on the network thread; here when that has ended, or wherever
  // its queue is dropped unrun when it ends meanwhile.
  moxbase::PostOnce(m_pNetworkThread, [this] {
    Retire_n();
    return 0;
  });
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::Retire_n() {
  m_bRetiring = true;
  {
    // Left over only when the network thread has ended (the retire then runs here).
    CYMMutexGuard guard(m_OutMutex);
    for (CYMMessageBlock* b : m_Outbox) ymproxy::FreeChain(b);
    m_Outbox.clear();
  }
  if (m_bClosing) return;  // the pending bytes are still going; the close finishes the retire
  if (!m_bRealClosed) {
    Disconnect_n(0);  // closes at once, or lingers and finishes the retire later
    return;
  }
  FinishRetire_n(false);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::FinishRetire_n(bool inCallback) {
  if (m_bRetired) return;
  m_bRetired = true;
  m_LingerTimer.Cancel();
  OnNetworkRetire();
  FreePending_n();
  if (m_pReal) {
    if (!m_bRealClosed) m_pReal->Disconnect(0);
    m_pReal.Reset();
  }
  // A callback still unwinding through this object hands the delete on
  // from the next pass of this thread.
  if (!inCallback || !CYMScheduleDeferredCall(&CYMTransportThreadProxyT::PostDelete, this)) PostDelete(this);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::PostDelete(void* self) {
  auto* proxy = static_cast<CYMTransportThreadProxyT*>(self);
  // Behind every callback already posted to the user thread.
  moxbase::DeleteOnThread(proxy, proxy->m_pUserThread);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::FreePending_n() {
  ymproxy::FreeChain(m_pPending);
  m_pPending = nullptr;
  m_pPendingTail = nullptr;
}

// ------------------------------------------------------------ user thread

template <class Traits>
int CYMTransportThreadProxyT<Traits>::OpenWithSink(TransportSink* sink) {
  m_UserThreadCheck.Ensure("CYMTransportThreadProxyT::OpenWithSink");
  if (!sink) return CYM_ERROR_INVALID_ARG;
  if (IsStopped()) return CYM_ERROR_NOT_INITIALIZED;
  m_pUserSink = sink;
  if (m_bOpened) return CYM_OK;
  m_bOpened = true;
  int rv = ymproxy::PostEventTo(m_pNetworkThread, new (std::nothrow) CYMProxyEventOpenWithSink<CYMTransportThreadProxyT>(this));
  // What arrived before the sink was set follows right after this call.
  if (!m_Early.empty() || m_bEarlyDisconnect)
    moxbase::PostCall(m_pUserThread, [this] {
      DeliverEarly_u();
      return 0;
    });
  return rv;
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::DeliverEarly_u() {
  while (!m_Early.empty()) {
    CYMMessageBlock* data = m_Early.front();
    m_Early.pop_front();
    if (!IsStopped() && m_pUserSink) m_pUserSink->OnReceive(*data, this, nullptr);
    ymproxy::FreeChain(data);
  }
  if (m_bEarlyDisconnect) {
    m_bEarlyDisconnect = false;
    OnDisconnect_u(m_lEarlyReason);
  }
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnReceive_u(CYMMessageBlock* data, const Parameter* parameter) {
  if (IsStopped()) {
    ymproxy::FreeChain(data);
    return;
  }
  // Not open yet, or earlier data still waits: keep the order.
  if (!m_bOpened || !m_Early.empty()) {
    m_Early.push_back(data);
    return;
  }
  if (m_pUserSink) {
    Parameter copy;
    if (parameter) copy = *parameter;
    m_pUserSink->OnReceive(*data, this, parameter && Traits::kPassReceiveParameter ? &copy : nullptr);
  }
  ymproxy::FreeChain(data);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnSend_u(const Parameter* parameter) {
  if (IsStopped() || !m_pUserSink) return;
  Parameter copy;
  if (parameter) copy = *parameter;
  m_pUserSink->OnSend(this, parameter ? &copy : nullptr);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnDisconnect_u(long reason) {
  if (IsStopped()) return;
  if (!m_bOpened || !m_Early.empty()) {
    m_bEarlyDisconnect = true;
    m_lEarlyReason = reason;
    return;
  }
  m_StopFlag.SetStopFlag();
  TransportSink* sink = m_pUserSink;
  m_pUserSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::SendData(CYMMessageBlock& data, Parameter* parameter) {
  Traits::SetTaken(parameter, 0);
  size_t len = data.GetChainedLength();
  if (Traits::kEmptySendFails && len == 0) return CYM_ERROR_FAILURE;
  if (IsStopped()) return Traits::kSendWhenStopped;
  if (m_pNetworkThread->IsCurrentThread()) {
    if (IsDatagram()) {
      int rv = m_pReal && !m_bRealClosed ? m_pReal->SendData(data, nullptr) : CYM_ERROR_NOT_INITIALIZED;
      Traits::SetTaken(parameter, len);
      return rv;
    }
    if (len == 0) return CYM_OK;
    CYMMessageBlock* dup = data.DuplicateChained();
    if (!dup) return CYM_ERROR_OUT_OF_MEMORY;
    SendData_n(dup);
  } else {
    if (len == 0 && !IsDatagram()) return CYM_OK;
    if (m_pNetworkThread->IsStopped()) return CYM_ERROR_FAILURE;
    CYMMessageBlock* dup = data.DuplicateChained();
    if (!dup) return CYM_ERROR_OUT_OF_MEMORY;
    bool post = false;
    {
      CYMMutexGuard guard(m_OutMutex);
      m_Outbox.push_back(dup);
      if (!m_bFlushPosted) post = m_bFlushPosted = true;
    }
    if (post) {
      int rv = moxbase::PostCall(m_pNetworkThread, [this] {
        Flush_n();
        return 0;
      });
      if (rv != CYM_OK) return rv;  // the thread ended: the chain is freed with the proxy
    }
  }
  data.AdvanceChainedReadPtr(len);
  Traits::SetTaken(parameter, len);
  return CYM_OK;
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::SetOption(unsigned long option, void* value) {
  if constexpr (!Traits::kHasOptions) {
    (void)option;
    (void)value;
    return CYM_ERROR_NOT_SUPPORTED;
  } else {
    if (!value) return CYM_ERROR_INVALID_ARG;
    int rv = moxbase::SendCall(m_pNetworkThread, [this, option, value] {
      return m_pReal ? m_pReal->SetOption(option, value) : static_cast<int>(CYM_ERROR_NOT_FOUND);
    });
    if (rv == CYM_OK && option == Traits::kOptFd) m_iHandle = -1;
    return rv;
  }
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::GetOption(unsigned long option, void* value) {
  if constexpr (!Traits::kHasOptions) {
    (void)option;
    (void)value;
    return CYM_ERROR_NOT_SUPPORTED;
  } else {
    if (!value) return CYM_ERROR_INVALID_ARG;
    if (Traits::kOptRealTransport != 0 && option == Traits::kOptRealTransport) {
      *static_cast<Transport**>(value) = m_pRealRaw;
      return CYM_OK;
    }
    if (Traits::kOptAlive != 0 && option == Traits::kOptAlive && IsStopped()) {
      *static_cast<DWORD*>(value) = 0;
      return CYM_ERROR_NOT_INITIALIZED;
    }
    switch (option) {
      case Traits::kOptFd:
        *static_cast<int32_t*>(value) = m_iHandle;
        return CYM_OK;
      case Traits::kOptLocalAddr:
        *static_cast<Addr*>(value) = m_LocalAddr;
        return CYM_OK;
      case Traits::kOptPeerAddr:
        *static_cast<Addr*>(value) = m_PeerAddr;
        return CYM_OK;
      case Traits::kOptTranType:
        *static_cast<QWORD*>(value) = m_dwType;
        return CYM_OK;
      default:
        break;
    }
    return moxbase::SendCall(m_pNetworkThread, [this, option, value] {
      return m_pReal ? m_pReal->GetOption(option, value) : static_cast<int>(CYM_ERROR_NOT_FOUND);
    });
  }
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::Disconnect(long reason) {
  if (IsStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_pUserSink = nullptr;
  for (CYMMessageBlock* b : m_Early) ymproxy::FreeChain(b);
  m_Early.clear();
  m_bEarlyDisconnect = false;
  if (m_pNetworkThread->IsCurrentThread()) {
    Disconnect_n(reason);
    return CYM_OK;
  }
  int rv = ymproxy::PostEventTo(m_pNetworkThread, new (std::nothrow) CYMProxyEventDisconnect<CYMTransportThreadProxyT>(this, reason));
  return rv == CYM_ERROR_OUT_OF_MEMORY ? CYM_ERROR_FAILURE : rv;
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::GetTransportHandle() const { return IsStopped() ? -1 : m_iHandle; }

template <class Traits>
int CYMTransportThreadProxyT<Traits>::ReadPeerAddr(Addr& peer) {
  if (!m_pRealRaw) return CYM_ERROR_FAILURE;
  peer = m_PeerAddr;
  return CYM_OK;
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::ReadLocalAddr(Addr& local) {
  if (!m_pRealRaw) return CYM_ERROR_FAILURE;
  local = m_LocalAddr;
  return CYM_OK;
}

// --------------------------------------------------------- network thread

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OpenWithSink_n() {
  // The real transport has had this proxy as its sink since the indication.
  if (m_pReal && !m_bRealClosed) m_pReal->OpenWithSink(this);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::SendData_n(CYMMessageBlock* data) {
  if (!m_pReal || m_bRealClosed || m_bClosing) {
    ymproxy::FreeChain(data);
    return;
  }
  if (IsDatagram()) {
    m_pReal->SendData(*data, nullptr);  // one datagram; a full socket drops it
    ymproxy::FreeChain(data);
    return;
  }
  AppendPending_n(data);
  if (!m_bAwaitingOnSend) SendPending_n();
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::Flush_n() {
  std::deque<CYMMessageBlock*> chains;
  {
    CYMMutexGuard guard(m_OutMutex);
    chains.swap(m_Outbox);
    m_bFlushPosted = false;
  }
  if (IsDatagram() || !m_pReal || m_bRealClosed || m_bClosing) {
    for (CYMMessageBlock* chain : chains) SendData_n(chain);
    return;
  }
  // Streams: every chain joins the pending one, which goes out once.
  for (CYMMessageBlock* chain : chains) AppendPending_n(chain);
  if (!m_bAwaitingOnSend) SendPending_n();
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::AppendPending_n(CYMMessageBlock* data) {
  if (m_pPendingTail)
    m_pPendingTail->Append(data);
  else
    m_pPending = data;
  CYMMessageBlock* tail = data;
  while (tail->GetNext()) tail = tail->GetNext();
  m_pPendingTail = tail;
}

template <class Traits>
int CYMTransportThreadProxyT<Traits>::SendPending_n() {
  if (!m_pPending || !m_pReal || m_bRealClosed) return CYM_OK;
  int rv = m_pReal->SendData(*m_pPending, nullptr);
  m_bAwaitingOnSend = rv == CYM_ERROR_PARTIAL_DATA;
  m_pPending = m_pPending->ReclaimGarbage();
  if (!m_pPending) m_pPendingTail = nullptr;
  return rv;
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::Disconnect_n(long reason) {
  if (m_bRealClosed || m_bClosing) return;
  m_lCloseReason = reason;
  if (Traits::kDisconnectLingerSeconds > 0 && m_pPending && !m_pNetworkThread->IsStopped()) {
    // What the user was told was taken goes out first, within the bound;
    // OnSend closes once it has drained.
    m_bClosing = true;
    // No send owes an OnSend (the last one failed): nothing would move the
    // rest, so try it here.
    int rv = m_bAwaitingOnSend ? CYM_ERROR_PARTIAL_DATA : SendPending_n();
    if (m_pPending && (rv == CYM_OK || rv == CYM_ERROR_PARTIAL_DATA) &&
        m_LingerTimer.Schedule(&m_LingerSink, CYMTimeValue(Traits::kDisconnectLingerSeconds), 1) == CYM_OK)
      return;
  }
  CloseNow_n(false);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::CloseNow_n(bool inCallback) {
  m_LingerTimer.Cancel();
  m_bClosing = false;
  if (!m_bRealClosed) {
    m_bRealClosed = true;
    FreePending_n();
    if (m_pReal) m_pReal->Disconnect(m_lCloseReason);
  }
  if (m_bRetiring) FinishRetire_n(inCallback);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnReceive(CYMMessageBlock& data, Transport* transport,
                                                 Parameter* parameter) {
  (void)transport;
  if (IsStopped() || m_bRealClosed) return;
  CYMMessageBlock* copy = ymproxy::CopyForUser(data);
  if (!copy) return;
  PushInbox_n(InboxKind::kReceive, copy, parameter, 0);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnSend(Transport* transport, Parameter* parameter) {
  (void)transport;
  (void)parameter;
  if (IsDatagram() || m_bRealClosed) return;
  m_bAwaitingOnSend = false;
  // The pending bytes were reported taken: they keep going even when the
  // user has stopped the proxy and its Disconnect (or retire) is still on
  // its way here; dropping this wake-up would leave them stalled.
  int rv = CYM_OK;
  if (m_pPending) rv = SendPending_n();
  if (m_bClosing) {
    // Lingering after a Disconnect: the close follows the last byte, or a
    // failed send.
    if (!m_pPending || (rv != CYM_OK && rv != CYM_ERROR_PARTIAL_DATA)) CloseNow_n(true);
    return;
  }
  if (IsStopped()) return;
  if (m_pPending) m_iSendNotice = 1;
  // The user hears OnSend once a backlog that outlasted a retry has drained
  // (and, where the carrier says so, when the retry failed).
  const bool failed = Traits::kOnSendAfterFailedRetry && rv != CYM_OK;
  if (failed || (m_iSendNotice && !m_pPending)) {
    if (!m_pPending) m_iSendNotice = 0;
    PushInbox_n(InboxKind::kSend, nullptr, nullptr, 0);
  }
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::OnDisconnect(long reason, Transport* transport) {
  (void)transport;
  if (m_bRealClosed) return;
  m_bRealClosed = true;
  m_bClosing = false;
  m_LingerTimer.Cancel();
  FreePending_n();
  if (m_pReal) m_pReal->Disconnect(Traits::kDisconnectWithPeerReason ? reason : 0);
  if (!IsStopped()) PushInbox_n(InboxKind::kDisconnect, nullptr, nullptr, reason);
  if (m_bRetiring) FinishRetire_n(true);
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::PushInbox_n(InboxKind kind, CYMMessageBlock* data, const Parameter* parameter,
                                                   long reason) {
  CInboxItem item{kind, data, parameter != nullptr, Parameter(), reason};
  if (parameter) item.parameter = *parameter;
  bool post = false;
  {
    CYMMutexGuard guard(m_InMutex);
    m_Inbox.push_back(item);
    if (!m_bDrainPosted) post = m_bDrainPosted = true;
  }
  // The user thread ended: what waits is freed with the proxy.
  if (post)
    moxbase::PostCall(m_pUserThread, [this] {
      DrainInbox_u();
      return 0;
    });
}

template <class Traits>
void CYMTransportThreadProxyT<Traits>::DrainInbox_u() {
  // What has arrived so far; later callbacks come with the next drain.
  std::deque<CInboxItem> items;
  {
    CYMMutexGuard guard(m_InMutex);
    items.swap(m_Inbox);
    m_bDrainPosted = false;
  }
  // A callback that releases the proxy stops it: the rest is dropped by the
  // bodies, and the delete it starts queues behind this event.
  for (CInboxItem& item : items) {
    switch (item.kind) {
      case InboxKind::kReceive:
        OnReceive_u(item.data, item.hasParameter ? &item.parameter : nullptr);
        break;
      case InboxKind::kSend:
        OnSend_u(item.hasParameter ? &item.parameter : nullptr);
        break;
      case InboxKind::kDisconnect:
        OnDisconnect_u(item.reason);
        break;
    }
  }
}

// ========================================================= acceptor proxy

template <class Traits>
CYMAcceptorThreadProxyBaseT<Traits>::CYMAcceptorThreadProxyBaseT(unsigned long type, CYMThread* networkThread,
                                                                 CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_dwType(type) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

template <class Traits>
CYMAcceptorThreadProxyBaseT<Traits>::~CYMAcceptorThreadProxyBaseT() {
  // Normally dropped on the network thread already.
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
}

template <class Traits>
int CYMAcceptorThreadProxyBaseT<Traits>::StartListen_u(ConnectorSink* sink, const Addr& local,
                                                       CYMTimeValue* timeout) {
  m_UserThreadCheck.Ensure("CYMAcceptorThreadProxyT::StartListen");
  if (!m_StopFlag.IsFlagStopped()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  IYMEventQueue* queue = m_pNetworkThread ? m_pNetworkThread->GetEventQueue() : nullptr;
  auto* event =
      new (std::nothrow) CYMProxyEventStartListen<CYMAcceptorThreadProxyBaseT>(this, local, timeout, generation);
  int rv = !queue ? CYM_ERROR_FAILURE : !event ? CYM_ERROR_OUT_OF_MEMORY : queue->SendEvent(event);
  if (!queue && event) event->OnDestorySelf();
  if (rv != CYM_OK) {
    m_SinkProxy.SetUserSink(nullptr);
    return rv;
  }
  m_StopFlag.SetStartFlag();
  return CYM_OK;
}

template <class Traits>
int CYMAcceptorThreadProxyBaseT<Traits>::StopListen_u(long reason) {
  m_UserThreadCheck.Ensure("CYMAcceptorThreadProxyT::StopListen");
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  if constexpr (Traits::kStopListenWaits) {
    moxbase::SendCall(m_pNetworkThread, [this, reason] { return StopListen_n(reason); });
    return CYM_OK;
  } else {
    return ymproxy::PostEventTo(m_pNetworkThread,
                                new (std::nothrow) CYMProxyEventStopListen<CYMAcceptorThreadProxyBaseT>(this, reason));
  }
}

template <class Traits>
void CYMAcceptorThreadProxyBaseT<Traits>::OnReferenceDestory() {
  m_StopFlag.SetStopFlag();
  m_SinkProxy.SetUserSink(nullptr);
  // As the transport proxy's: the retire runs whatever becomes of the
  // network thread.
  moxbase::PostOnce(m_pNetworkThread, [this] {
    Retire_n();
    return 0;
  });
}

template <class Traits>
void CYMAcceptorThreadProxyBaseT<Traits>::Retire_n() {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

template <class Traits>
int CYMAcceptorThreadProxyBaseT<Traits>::StartListen_n(const Addr& local, CYMTimeValue* timeout,
                                                       DWORD generation) {
  if (m_pReal) {
    m_pReal->StopListen(0);
    m_pReal.Reset();
  }
  Acceptor* real = nullptr;
  int rv = CreateReal_n(real);
  if (rv != CYM_OK) return rv;
  if (!real) return CYM_ERROR_FAILURE;
  m_pReal.ParaOut() = real;  // adopts the factory's reference
  rv = Traits::StartListen(*m_pReal, &m_SinkProxy, local, timeout);
  if (rv != CYM_OK) {
    m_pReal.Reset();
    return rv;
  }
  m_dwNetGeneration = generation;
  return CYM_OK;
}

template <class Traits>
int CYMAcceptorThreadProxyBaseT<Traits>::StopListen_n(long reason) {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->StopListen(reason);
  m_pReal.Reset();
  return CYM_OK;
}

template <class Traits>
void CYMAcceptorThreadProxyBaseT<Traits>::OnRealIndication_n(long result, Transport* transport) {
  if (result != CYM_OK || !transport) {
    // A failure the real acceptor reports (a handshake that failed or ran
    // out of time) reaches the user as it would on the network thread.
    ymproxy::PostEventTo(m_pUserThread, new (std::nothrow) CYMProxyEventOnConnectIndication<CYMAcceptorThreadProxyBaseT>(
                                            this, m_dwNetGeneration, result != CYM_OK ? result : CYM_ERROR_FAILURE,
                                            nullptr));
    return;
  }
  auto* proxy = new (std::nothrow) TransportProxy(transport, m_pNetworkThread, m_pUserThread, m_dwType);
  if (!proxy) return;
  if (transport->OpenWithSink(proxy) != CYM_OK) {
    // Dropped without telling the user.
    delete proxy;
    return;
  }
  ymproxy::PostEventTo(m_pUserThread, new (std::nothrow) CYMProxyEventOnConnectIndication<CYMAcceptorThreadProxyBaseT>(
                                          this, m_dwNetGeneration, CYM_OK, proxy));
}

template <class Traits>
int CYMAcceptorThreadProxyBaseT<Traits>::OnIndication_u(DWORD generation, long result, Transport* transport) {
  // Stopped (or started again) in the meantime: the user hears nothing.
  ConnectorSink* sink = m_SinkProxy.GetUserSink();
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration || !sink) {
    if (transport) transport->Disconnect(Traits::kStaleTransportReason);
    return sink ? CYM_OK : CYM_ERROR_NOT_FOUND;
  }
  Traits::Indicate(sink, result, transport, this);
  return CYM_OK;
}

// ======================================================== connector proxy

template <class Traits>
CYMConnectorThreadProxyBaseT<Traits>::CYMConnectorThreadProxyBaseT(unsigned long type, CYMThread* networkThread,
                                                                   CYMThread* userThread)
    : m_pUserThread(userThread), m_pNetworkThread(networkThread), m_dwType(type) {
  if (userThread) m_UserThreadCheck.Bind(userThread->GetThreadId());
}

template <class Traits>
CYMConnectorThreadProxyBaseT<Traits>::~CYMConnectorThreadProxyBaseT() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::SetStopFlag() {
  m_SinkProxy.SetUserSink(nullptr);
  m_StopFlag.SetStopFlag();
}

template <class Traits>
int CYMConnectorThreadProxyBaseT<Traits>::AsycConnect_u(ConnectorSink* sink, const Addr& peer, CYMTimeValue* timeout,
                                                        Addr* local) {
  m_UserThreadCheck.Ensure("CYMConnectorThreadProxyT::AsycConnect");
  if (!Traits::kConnectWithNullSink && !sink) return CYM_ERROR_INVALID_ARG;
  m_SinkProxy.SetUserSink(sink);
  DWORD generation = ++m_dwGeneration;
  int rv = ymproxy::PostEventTo(m_pNetworkThread, new (std::nothrow) CYMProxyEventAsycConnect<CYMConnectorThreadProxyBaseT>(
                                                      this, generation, peer, timeout, local));
  if (rv == CYM_OK) m_StopFlag.SetStartFlag();
  return rv;
}

template <class Traits>
int CYMConnectorThreadProxyBaseT<Traits>::CancelConnect_u() {
  m_UserThreadCheck.Ensure("CYMConnectorThreadProxyT::CancelConnect");
  if (m_StopFlag.IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  return ymproxy::PostEventTo(m_pNetworkThread,
                              new (std::nothrow) CYMProxyEventCancelConnect<CYMConnectorThreadProxyBaseT>(this));
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::OnReferenceDestory() {
  SetStopFlag();
  moxbase::PostOnce(m_pNetworkThread, [this] {
    Retire_n();
    return 0;
  });
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::Retire_n() {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  moxbase::DeleteOnThread(this, m_pUserThread);
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::AsycConnect_n(DWORD generation, const Addr& peer, CYMTimeValue* timeout,
                                                         Addr* local) {
  if (m_pReal) {
    m_pReal->CancelConnect();
    m_pReal.Reset();
  }
  m_dwNetGeneration = generation;
  Connector* real = nullptr;
  int rv = CreateReal_n(real);
  if (rv != CYM_OK || !real) {
    // No real connector (unknown carrier type): the failure is reported.
    PostIndication_n(rv != CYM_OK ? rv : CYM_ERROR_FAILURE, nullptr);
    return;
  }
  m_pReal.ParaOut() = real;  // adopts the factory's reference
  rv = Traits::StartConnect(*m_pReal, &m_SinkProxy, peer, timeout, local);
  if (rv != CYM_OK) {
    // Refused at once: the connect still ends with one indication.
    m_pReal.Reset();
    PostIndication_n(rv, nullptr);
  }
}

template <class Traits>
int CYMConnectorThreadProxyBaseT<Traits>::CancelConnect_n() {
  if (!m_pReal) return CYM_ERROR_NOT_FOUND;
  m_pReal->CancelConnect();
  m_pReal.Reset();
  return CYM_OK;
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::OnRealIndication_n(long result, Transport* transport) {
  TransportProxy* proxy = nullptr;
  if (result == CYM_OK && transport) {
    proxy = new (std::nothrow) TransportProxy(transport, m_pNetworkThread, m_pUserThread, m_dwType);
    if (!proxy) {
      result = CYM_ERROR_OUT_OF_MEMORY;
    } else {
      int rv = transport->OpenWithSink(proxy);
      if (rv != CYM_OK) {
        delete proxy;
        proxy = nullptr;
        result = rv;
      }
    }
  } else if (result == CYM_OK) {
    result = CYM_ERROR_FAILURE;
  }
  PostIndication_n(result, proxy);
}

template <class Traits>
void CYMConnectorThreadProxyBaseT<Traits>::PostIndication_n(long result, TransportProxy* transport) {
  ymproxy::PostEventTo(m_pUserThread, new (std::nothrow) CYMProxyEventOnConnectIndication<CYMConnectorThreadProxyBaseT>(
                                          this, m_dwNetGeneration, result, transport));
}

template <class Traits>
int CYMConnectorThreadProxyBaseT<Traits>::OnIndication_u(DWORD generation, long result, Transport* transport) {
  if (m_StopFlag.IsFlagStopped() || generation != m_dwGeneration) {
    if (transport) transport->Disconnect(Traits::kStaleTransportReason);
    return CYM_OK;
  }
  // One indication per connect.
  ConnectorSink* sink = m_SinkProxy.GetUserSink();
  SetStopFlag();
  if (!sink) {
    if (transport) transport->Disconnect(Traits::kStaleTransportReason);
    return CYM_ERROR_NOT_FOUND;
  }
  Traits::Indicate(sink, result, transport, this);
  return CYM_OK;
}
