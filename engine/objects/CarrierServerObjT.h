// The carrier family of network objects: one server object (listening or
// connecting) and one link class per carrier, both made from the two
// templates below over the carrier's traits. A carrier is added by writing
// its traits and instantiating the templates; nothing here changes.
//
//   using CTCPServerObj = CCarrierServerObjT<STCPCarrier>;      // the object
//   using CTCPServerChannel = CCarrierChannelT<STCPCarrier>;    // its link
//
// The traits of a carrier (CarrierServerObjs.h has those of every carrier)
// derive from SCarrierDefaults, which holds what most carriers share, and
// say only what differs:
//
//   struct SFooCarrier : SCarrierDefaults<foo::IFooAcceptor, foo::IFooConnector, foo::IFooTransport> {
//     // Its connect sink: the library's connect indication forwarded to
//     // OnCarrierConnect; the object derives from it.
//     class ConnectorSink : public CCarrierConnectSinkT<foo::IFooAcceptorConnectorSink, Transport> {
//       void OnFooConnectIndication(long r, Transport* t, foo::IFooId*) final { OnCarrierConnect(r, t); }
//     };
//     // Its transport sink, with receive forwarded to OnCarrierReceive and
//     // disconnect to OnCarrierDisconnect (the send-room callback does
//     // nothing: the objects keep no send queue); the link derives from it.
//     using TransportSink = CCarrierTransportSinkT<foo::IFooTransportSink, Transport, foo::CFooParameter>;
//     static constexpr OBJType kType = OBJ_FOO_SERVER;   // its name: ServiceObjectTypeName
//     // The factory: 0 with `out` set, or a failure and `out` empty.
//     static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
//     static int CreateConnector(CYMAutoPtr<Connector>& out);
//   };
//
// The operations and constants a carrier may declare again (the defaults
// in brackets). StartServer(args...) and StartConnect(args...) hand their
// arguments on unchanged, so a carrier whose start takes more (certificate
// files, SCTP ports) declares these with its own parameters:
//
//   static long CheckListen(args...);    // CYM_OK, or the refusal (before any acceptor) [CYM_OK]
//   static long Listen(Acceptor*, ConnectorSink*, args...);    // the listen result [StartListen(sink, address)]
//   static long Connect(Connector*, ConnectorSink*, args...);  // read only with kConnectResultCounts
//                                        // [AsycConnect(sink, peer, time-out, local), CYM_OK]
//   static void StopListen(Acceptor*);   // [StopListen(0)]
//   static void CancelConnect(Connector*);                      // [CancelConnect()]
//   static int Open(Transport*, TransportSink*);                // [OpenWithSink]
//   static int Send(Transport*, CYMMessageBlock&);              // the library's result [SendData(block, null)]
//   static void Disconnect(Transport*, long reason);            // [Disconnect(reason)]
//   static constexpr long kNoAcceptorResult;     // StartServer's result when no acceptor is made [failure]
//   static constexpr bool kConnectResultCounts;  // a failing Connect fails StartConnect [false]
//   static constexpr bool kOpenWhileBuilt;       // the link opens its transport when built, and in Open [false]
//   static constexpr bool kEventAtLinkEnd;       // a link posts its disconnected event when it ends,
//                                                // however (also after a failed Open), not on the
//                                                // carrier's disconnect [false]
//   static constexpr bool kClearCancelsConnector;  // Clear also cancels and drops the connector [false]
//   static constexpr bool kIdleLinks;            // a listener's links end when idle, and the least
//                                                // recently used one ends for a new peer when every
//                                                // id is in use [false]
//   static constexpr const char* kBuiltLine;     // standard output at construction / destruction [null]
//   static constexpr const char* kEndLine;
//
// A carrier whose operations carry other names (a virtual TCP
// StartConnector(peer), an SCTP StartClient) derives a class of that name
// from the instantiation and forwards to StartConnect. The templates are
// instantiated once in a source file and declared extern in the carrier's
// header (CarrierServerObjs.*); the elements make objects with
// MakeServiceObject<CFooServerObj>.
//
// Fixed for every carrier: a connect without a connector fails
// (CYM_ERROR_FAILURE), so a script never waits for an attempt that did not
// start; a connector's CYM_OK only means that the attempt started. A second
// start lets the held acceptor or connector go (no StopListen or
// CancelConnect) and keeps the links. A link's callbacks and its
// end-of-link event reach the owner only while the owner lives (a script
// variable may keep a link longer than its owner).
//
// Everything runs on the engine thread that made the object: the libraries
// give thread proxies bound to it and call back there, none after
// Disconnect, StopListen or the last release. Nothing is locked.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "objects/NetworkDataType.h"
#include "osal/osal.h"

namespace markvm {

template <class Traits>
class CCarrierServerObjT;

// What most carriers share: a carrier's traits derive from it and declare
// again what differs (a declaration in the traits hides the one here).
template <class AcceptorT, class ConnectorT, class TransportT, class AddrT = CYMInetAddr>
struct SCarrierDefaults {
  using Acceptor = AcceptorT;
  using Connector = ConnectorT;
  using Transport = TransportT;
  using Addr = AddrT;

  static constexpr long kNoAcceptorResult = CYM_ERROR_FAILURE;
  static constexpr bool kConnectResultCounts = false;
  static constexpr bool kOpenWhileBuilt = false;
  static constexpr bool kEventAtLinkEnd = false;
  static constexpr bool kClearCancelsConnector = false;
  static constexpr bool kIdleLinks = false;
  static constexpr const char* kBuiltLine = nullptr;
  static constexpr const char* kEndLine = nullptr;

  static long CheckListen(const Addr&) { return CYM_OK; }
  template <class Sink>
  static long Listen(Acceptor* acceptor, Sink* sink, const Addr& address) {
    return acceptor->StartListen(sink, address);
  }
  template <class Sink>
  static long Connect(Connector* connector, Sink* sink, const Addr& peer, CYMTimeValue* timeout, Addr* local) {
    connector->AsycConnect(sink, peer, timeout, local);
    return CYM_OK;
  }
  static void StopListen(Acceptor* acceptor) { acceptor->StopListen(0); }
  static void CancelConnect(Connector* connector) { connector->CancelConnect(); }
  template <class Sink>
  static int Open(Transport* transport, Sink* sink) {
    return transport->OpenWithSink(sink);
  }
  static int Send(Transport* transport, CYMMessageBlock& block) { return transport->SendData(block, nullptr); }
  static void Disconnect(Transport* transport, long reason) { transport->Disconnect(reason); }
};

// The base of a carrier's connect sink: the library's connect indication,
// which the carrier's sink implements, forwards to OnCarrierConnect.
template <class LibrarySink, class Transport>
class CCarrierConnectSinkT : public LibrarySink {
 public:
  virtual void OnCarrierConnect(long result, Transport* transport) = 0;
};

// The transport sink of a library whose sink takes OnReceive(data,
// transport, parameter), OnSend(transport, parameter) and
// OnDisconnect(reason, transport).
template <class LibrarySink, class Transport, class Parameter>
class CCarrierTransportSinkT : public LibrarySink {
 public:
  virtual void OnCarrierReceive(CYMMessageBlock& data) = 0;
  virtual void OnCarrierDisconnect(long reason) = 0;

 private:
  void OnReceive(CYMMessageBlock& data, Transport*, Parameter*) final { OnCarrierReceive(data); }
  void OnSend(Transport*, Parameter*) final {}
  void OnDisconnect(long reason, Transport*) final { OnCarrierDisconnect(reason); }
};

// One link: one accepted peer or the own connection, kind 69 "transport".
// Its owner's table holds it; it holds one reference to its transport.
template <class Traits>
class CCarrierChannelT : public Traits::TransportSink, public CNetworkTransportObj {
 public:
  using Owner = CCarrierServerObjT<Traits>;
  using Transport = typename Traits::Transport;

  CCarrierChannelT(uint32_t transportId, int64_t sessionId, CMarkVm* engine, Owner* owner, Transport* transport)
      : CNetworkTransportObj(engine, transportId, sessionId),
        m_transport(transport),
        m_engine(engine),
        m_owner(owner),
        m_ownerId(owner ? owner->GetObjectId() : 0) {
    if (Traits::kOpenWhileBuilt && m_transport) Traits::Open(m_transport.Get(), this);
  }
  ~CCarrierChannelT() override {
    Disconnect(0);
    if (!Traits::kEventAtLinkEnd) return;
    if (Owner* owner = LiveOwner()) owner->PostDisConnectedEvent(owner->GetDisconnectedEventName(), GetTransportId());
  }

  // A new link, registered with the engine (its last release destroys it).
  static CCarrierChannelT* Make(uint32_t transportId, int64_t sessionId, CMarkVm* engine, Owner* owner,
                                Transport* transport) {
    auto* link = new (std::nothrow) CCarrierChannelT(transportId, sessionId, engine, owner, transport);
    if (link) RegisterServiceObject(engine, link);
    return link;
  }

  // The transport's OpenWithSink with the link as sink: CYM_OK, else
  // CYM_ERROR_FAILURE.
  int Open() override {
    if (!m_transport) return CYM_ERROR_FAILURE;
    return Traits::Open(m_transport.Get(), this) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }
  // The library's result unchanged; CYM_ERROR_FAILURE without a transport.
  int SendData(CYMMessageBlock& block) override {
    if (!m_transport) return CYM_ERROR_FAILURE;
    m_lastActiveMs = NowMs();
    return Traits::Send(m_transport.Get(), block);
  }
  bool HoldsTransport(const Transport* transport) const { return m_transport.Get() == transport; }
  // When a datagram last came or went (monotonic milliseconds).
  int64_t GetLastActive() const { return m_lastActiveMs; }
  static int64_t NowMs() { return CYMTimeValue::GetMonotonic().GetTotalInMsec(); }
  // Disconnects and lets go of the transport (no callback follows); CYM_OK.
  int Disconnect(long reason) override {
    if (!m_transport) return CYM_OK;
    CYMAutoPtr<Transport> transport(std::move(m_transport));
    Traits::Disconnect(transport.Get(), reason);
    return CYM_OK;
  }

  // The owner is ending: the link posts nothing from now on.
  void ForgetOwner() { m_owner = nullptr; }

 private:
  // The owner while it lives. The owner's table is not the only holder a
  // link may have (a script variable may hold it too), so a link can
  // outlive its owner; the engine's table of live objects tells. An owner
  // being destroyed counts as gone.
  Owner* LiveOwner() const {
    return m_owner && CValueObject::IsLiveObject(GetEngine(), m_owner, m_ownerId) ? m_owner : nullptr;
  }
  // Each received block is one data event; nothing is framed or joined.
  void OnCarrierReceive(CYMMessageBlock& data) override {
    m_lastActiveMs = NowMs();
    if (Owner* owner = LiveOwner()) owner->PostDataEvent(owner->GetDataEventName(), GetTransportId(), data);
  }
  // The carrier ended the link: the disconnected event first, then the
  // removal (with kEventAtLinkEnd the destructor, which the removal runs,
  // posts it). The link may be gone when RemoveTransport returns.
  void OnCarrierDisconnect(long) override {
    Owner* owner = LiveOwner();
    if (!owner) return;
    const uint32_t id = GetTransportId();
    if (!Traits::kEventAtLinkEnd) owner->PostDisConnectedEvent(owner->GetDisconnectedEventName(), id);
    owner->RemoveTransport(id);
  }

  CYMAutoPtr<Transport> m_transport;
  CMarkVm* m_engine;
  Owner* m_owner;
  uint64_t m_ownerId;  // the owner's id in the engine's table of live objects
  int64_t m_lastActiveMs = NowMs();
};

// The server object of a carrier: listens (StartServer) or connects
// (StartConnect), keeps one link per connected peer in its transport table
// and raises the script's connected, data and disconnected events.
template <class Traits>
class CCarrierServerObjT : public Traits::ConnectorSink, public CNetworkAcceptorDataType {
 public:
  using Channel = CCarrierChannelT<Traits>;
  using Acceptor = typename Traits::Acceptor;
  using Connector = typename Traits::Connector;
  using Transport = typename Traits::Transport;

  CCarrierServerObjT(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                     const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId)
      : CNetworkAcceptorDataType(engine, Traits::kType, ServiceObjectTypeName(Traits::kType), sessionId, objectId),
        m_engine(engine),
        m_connectedEvent(connectedEvent),
        m_disconnectedEvent(disconnectedEvent),
        m_dataEvent(dataEvent) {
    if (Traits::kBuiltLine) osal_printf("%s", Traits::kBuiltLine);
  }
  // Stops listening, ends the links silently (no event, also with
  // kEventAtLinkEnd), drops the connector without cancelling it; the event
  // names go last.
  ~CCarrierServerObjT() override {
    if (Traits::kEndLine) osal_printf("%s", Traits::kEndLine);
    Clear();
    for (uint32_t id = 1; id <= kLastTransportId && GetTransportCount() > 0; ++id) {
      auto* link = dynamic_cast<Channel*>(FindTransport(id));
      if (!link) continue;
      link->ForgetOwner();
      CNetworkAcceptorDataType::Disconnect(id);
    }
    m_connector.Reset();
  }
  CCarrierServerObjT(const CCarrierServerObjT&) = delete;
  CCarrierServerObjT& operator=(const CCarrierServerObjT&) = delete;

  // Listens: an acceptor held before is let go (without StopListen; its
  // links stay). The listen result unchanged; kNoAcceptorResult when the
  // library gives no acceptor.
  template <class... Args>
  long StartServer(const Args&... args) {
    const long refused = Traits::CheckListen(args...);
    if (refused != CYM_OK) return refused;
    m_acceptor.Reset();
    if (Traits::CreateAcceptor(m_acceptor) != CYM_OK || !m_acceptor) {
      m_acceptor.Reset();
      return Traits::kNoAcceptorResult;
    }
    const long rv = Traits::Listen(m_acceptor.Get(), this, args...);
    if constexpr (Traits::kIdleLinks) {
      if (rv == CYM_OK && m_idleMs > 0) {
        // A link ends within a sweep after its idle time.
        const int64_t period = std::min<int64_t>(std::max<int64_t>(m_idleMs / 4, 50), 5000);
        m_sweepTimer.Schedule(&m_sweep, CYMTimeValue(period / 1000, (period % 1000) * 1000));
      }
    }
    return rv;
  }
  // Listeners with idle links (kIdleLinks): a link no datagram came or went
  // on for `seconds` ends, with its disconnected event; 0 never. Read when
  // listening starts.
  void SetIdleTimeout(int64_t seconds) { m_idleMs = seconds > 0 ? seconds * 1000 : 0; }
  // Starts a connect: a connector held before is let go (without
  // CancelConnect). CYM_OK means the attempt started; the connected event
  // tells that it succeeded, a failed connect raises nothing.
  // CYM_ERROR_FAILURE when the library gives no connector (or, with
  // kConnectResultCounts, when the connect call fails).
  template <class... Args>
  long StartConnect(const Args&... args) {
    m_connector.Reset();
    if (Traits::CreateConnector(m_connector) != CYM_OK || !m_connector) {
      m_connector.Reset();
      return CYM_ERROR_FAILURE;
    }
    const long rv = Traits::Connect(m_connector.Get(), this, args...);
    if (Traits::kConnectResultCounts && rv != CYM_OK) return CYM_ERROR_FAILURE;
    return CYM_OK;
  }

  // Stops listening; the links stay, and the connector unless
  // kClearCancelsConnector.
  void Clear() override {
    m_sweepTimer.Cancel();
    if (m_acceptor) {
      CYMAutoPtr<Acceptor> acceptor(std::move(m_acceptor));
      Traits::StopListen(acceptor.Get());
    }
    if (Traits::kClearCancelsConnector && m_connector) {
      CYMAutoPtr<Connector> connector(std::move(m_connector));
      Traits::CancelConnect(connector.Get());
    }
    CNetworkAcceptorDataType::Clear();
  }

  const CYMString& GetConnectedEventName() const { return m_connectedEvent; }
  const CYMString& GetDisconnectedEventName() const { return m_disconnectedEvent; }
  const CYMString& GetDataEventName() const { return m_dataEvent; }
  bool IsListening() const { return static_cast<bool>(m_acceptor); }
  bool IsConnecting() const { return static_cast<bool>(m_connector); }

 private:
  // The base's transport ids run from 1 to this.
  static constexpr uint32_t kLastTransportId = 8000;
  // The default idle time of a link of a listener with idle links.
  static constexpr int64_t kDefaultIdleSeconds = 300;

  // A new peer whose link waits for a free id: keeps its first datagrams
  // (a few at most), then hands them to the link. Disconnects the
  // transport when it goes without one.
  class CWaitingPeer : public Traits::TransportSink {
   public:
    explicit CWaitingPeer(Transport* transport) : m_transport(transport) {}
    ~CWaitingPeer() override {
      if (m_transport) Traits::Disconnect(m_transport.Get(), 0);
    }
    void Adopt(CCarrierServerObjT& owner) {
      if (!m_transport || m_ended) return;
      CYMAutoPtr<Transport> transport(std::move(m_transport));
      owner.Accept(transport.Get());
      // The link, if made, is the transport's sink now.
      Channel* link = nullptr;
      for (uint32_t id : owner.GetTransportIds()) {
        auto* candidate = dynamic_cast<Channel*>(owner.FindTransport(id));
        if (candidate && candidate->HoldsTransport(transport.Get())) link = candidate;
      }
      if (!link) {
        Traits::Disconnect(transport.Get(), 0);
        return;
      }
      for (std::string& datagram : m_datagrams) {
        CYMMessageBlock block(datagram.size(), datagram.data(), 0, datagram.size());
        static_cast<typename Traits::TransportSink*>(link)->OnCarrierReceive(block);
      }
    }

   private:
    void OnCarrierReceive(CYMMessageBlock& data) override {
      if (m_datagrams.size() < kKeptDatagrams) m_datagrams.push_back(data.FlattenChained());
    }
    void OnCarrierDisconnect(long) override { m_ended = true; }

    static constexpr size_t kKeptDatagrams = 16;
    CYMAutoPtr<Transport> m_transport;
    std::vector<std::string> m_datagrams;
    bool m_ended = false;
  };

  class CSweepSink : public CYMTimerWrapperIDSink {
   public:
    explicit CSweepSink(CCarrierServerObjT* owner) : m_owner(owner) {}
    void OnTimer(CYMTimerWrapperID*) override { m_owner->EndIdleLinks(); }

   private:
    CCarrierServerObjT* m_owner;
  };

  // Ends every link idle for the idle time or longer.
  void EndIdleLinks() {
    const int64_t now = Channel::NowMs();
    for (uint32_t id : GetTransportIds()) {
      auto* link = dynamic_cast<Channel*>(FindTransport(id));
      if (link && now - link->GetLastActive() >= m_idleMs) CNetworkAcceptorDataType::Disconnect(id);
    }
  }
  // Ends the least recently used link: false when there is none.
  bool EndLeastRecentLink() {
    uint32_t oldest = 0;
    int64_t when = 0;
    for (uint32_t id : GetTransportIds()) {
      auto* link = dynamic_cast<Channel*>(FindTransport(id));
      if (link && (oldest == 0 || link->GetLastActive() < when)) {
        oldest = id;
        when = link->GetLastActive();
      }
    }
    return oldest != 0 && CNetworkAcceptorDataType::Disconnect(oldest) == CYM_OK;
  }
  void Accept(Transport* transport) {
    AcceptTransport(m_connectedEvent, [&](uint32_t id) {
      return CYMAutoPtr<CNetworkTransportObj>(
          Channel::Make(id, static_cast<int64_t>(GetSessionId()), m_engine, this, transport));
    });
  }

  // An accepted peer or the own connect: an id, the link, Open, the table,
  // the connected event. A failed connect, no free id or a link that does
  // not open posts nothing (the link's end closes the transport).
  void OnCarrierConnect(long result, Transport* transport) override {
    if (result != CYM_OK || !transport) return;
    if constexpr (Traits::kIdleLinks) {
      if (!HasFreeId() && m_acceptor && EndLeastRecentLink()) {
        // The ended link's id comes free behind the events already queued
        // (its own among them): the new peer is taken after them, with what
        // it sent meanwhile.
        auto waiting = std::make_shared<CWaitingPeer>(transport);
        if (Traits::Open(transport, waiting.get()) != CYM_OK) return;
        const uint64_t objectId = GetObjectId();
        const IValueEngine* engine = GetEngine();
        // When the engine takes no more events the peer goes with the call.
        CallAfterQueuedEvents([this, engine, waiting, objectId] {
          if (CValueObject::IsLiveObject(engine, this, objectId)) waiting->Adopt(*this);
        });
        return;
      }
    }
    Accept(transport);
  }

  CMarkVm* m_engine;
  CYMAutoPtr<Acceptor> m_acceptor;
  CYMAutoPtr<Connector> m_connector;
  int64_t m_idleMs = kDefaultIdleSeconds * 1000;
  CSweepSink m_sweep{this};
  CYMTimerWrapperID m_sweepTimer;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
};

}  // namespace markvm
