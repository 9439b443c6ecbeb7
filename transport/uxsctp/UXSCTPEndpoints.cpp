/*
 * Carries SCTP associations, run by usrsctp, over datagram transports that the uxstacktp stack
 * sets up. A carrier wraps one such transport and is registered with the manager by address pair;
 * its pointer also serves as the AF_CONN address by which usrsctp names the peer. The acceptor and
 * the connector both end by giving their sink a CUXSCTPTransport, which holds the association's
 * socket and a reference to the carrier. In all three classes a null m_pSink means nobody is to be
 * told any more, so teardown clears it before anything else. Socket events arrive through usrsctp
 * upcalls, which must be removed before their owner goes.
 */
#include "UXSCTPEndpoints.h"

#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "moxbase/YMFunctionEvent.h"

namespace uxsctp {

using namespace moxbase;

namespace {

// Size of one read in OnUpcall, not a limit on messages: a longer message arrives in several reads
// and is joined there.
constexpr size_t kReceiveBlock = 65535;
// Every outgoing message uses this one stream, so SCTP delivers them to the peer in the order
// sent.
constexpr uint16_t kStreamId = 1;
constexpr uint32_t kPayloadProtocol = 39;

// The void pointer is the `this` given to usrsctp_set_upcall. Each cast must name the very class
// that registered it, since a pointer to a base class could have a different address.
void handle_accept(struct socket*, void* acceptor, int) { static_cast<CUXSCTPAcceptor*>(acceptor)->Accept(); }
void handle_connect(struct socket*, void* connector, int) {
  static_cast<CUXSCTPConnector*>(connector)->OnSocketEvent();
}
void handle_upcall(struct socket*, void* transport, int) { static_cast<CUXSCTPTransport*>(transport)->OnUpcall(); }

// Switches on one notification type. The acceptor subscribes for SCTP_FUTURE_ASSOC, because its
// listening socket has no association yet; the connector uses SCTP_ALL_ASSOC.
int Subscribe(CUXSCTPSocket& socket, sctp_assoc_t assoc, uint16_t type) {
  struct sctp_event event;
  memset(&event, 0, sizeof(event));
  event.se_assoc_id = assoc;
  event.se_on = 1;
  event.se_type = type;
  return socket.SetOption(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event));
}

// usrsctp may call back into the socket's owner while it closes it, so a
// socket is closed on a later pass of the reactor, with its upcall gone.
void CloseLater(CUXSCTPSocket& socket, CYMThread* reactor) {
  struct socket* s = socket.GetSocket();
  if (!s) return;
  // Detached first, so the owner sees no socket from here on and a second call returns at the null
  // check above.
  socket.SetSocket(nullptr);
  usrsctp_set_upcall(s, nullptr, nullptr);
  // The posted call captures the bare socket and not its owner, so the owner may be gone when it
  // runs. With no reactor, or when posting fails, the socket is closed at once rather than leaked.
  if (!reactor || PostCall(reactor, [s] {
        usrsctp_close(s);
        return 0;
      }) != CYM_OK)
    usrsctp_close(s);
}

CYMThread* Reactor(CUXSCTPManagerImp* manager) { return manager ? manager->GetReactorThread() : nullptr; }

// Builds the key under which the manager files a carrier. Local comes before peer, as in the
// lookup in AsycConnect; swapping them would make that lookup miss.
tlayer::CYMPairInetAddr PairOf(uxstacktp::UXTransport* transport) {
  CYMInetAddr local, peer;
  transport->GetOption(uxstacktp::UX_OPT_TRANSPORT_LOCAL_ADDR, &local);
  transport->GetOption(uxstacktp::UX_OPT_TRANSPORT_PEER_ADDR, &peer);
  return tlayer::CYMPairInetAddr(local, peer);
}

}  // namespace

// --------------------------------------------------------------- acceptor

CUXSCTPAcceptor::~CUXSCTPAcceptor() { StopListen(0); }

// Listening ends before the base class carries on, so no upcall finds an object on its way out.
// The StopListen in the destructor then has nothing left to do.
void CUXSCTPAcceptor::OnReferenceDestory() {
  StopListen(0);
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

// Only a failure to set SO_LINGER makes this fail; the other options are attempted and their
// results ignored. The linger value means on, with a time of one second.
int CUXSCTPAcceptor::SetListenOptions(CUXSCTPSocket& socket) {
  int one = 1;
  socket.SetOption(IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof(one));
  struct linger linger = {1, 1};
  if (socket.SetOption(SOL_SOCKET, SO_LINGER, &linger, sizeof(linger)) != CYM_OK) return CYM_ERROR_FAILURE;
  socket.SetOption(IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof(one));
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_PEER_ADDR_CHANGE, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT,
                        SCTP_ADAPTATION_INDICATION, SCTP_PARTIAL_DELIVERY_EVENT})
    Subscribe(socket, SCTP_FUTURE_ASSOC, type);
  return CYM_OK;
}

// The socket stays in `made` until every step has succeeded, so an early return leaves m_Listen as
// it was. It is created with no carrier because it takes associations from all of them.
int CUXSCTPAcceptor::CreateSTCPSocket(unsigned short port) {
  CUXSCTPSocket made;
  made.SetSocket(CUXSCTPSocket::CreateSocket(port, nullptr));
  if (!made.GetSocket()) return CYM_ERROR_FAILURE;
  if (SetListenOptions(made) != CYM_OK) return CYM_ERROR_FAILURE;
  struct sctp_initmsg init;
  unsigned int len = sizeof(init);
  if (made.GetOption(IPPROTO_SCTP, SCTP_INITMSG, &init, &len) != CYM_OK) return CYM_ERROR_FAILURE;
  // Stream ids count from 0, so kStreamId 1 needs at least two outgoing streams. Lowering this
  // below 2 would break every send.
  init.sinit_num_ostreams = 100;
  init.sinit_max_instreams = 2000;
  init.sinit_max_attempts = 5;
  // In milliseconds: the retransmission timeout of an INIT is capped at four seconds.
  init.sinit_max_init_timeo = 4000;
  if (made.SetOption(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init)) != CYM_OK) return CYM_ERROR_FAILURE;
  usrsctp_set_upcall(made.GetSocket(), handle_accept, this);
  if (made.Listen(1000) != CYM_OK) return CYM_ERROR_FAILURE;
  // m_Listen takes the socket over, and `made` must then forget it, or two holders would refer to
  // one socket.
  m_Listen.SetSocket(made.GetSocket());
  made.SetSocket(nullptr);
  return CYM_OK;
}

int CUXSCTPAcceptor::StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address,
                                 unsigned short port) {
  m_pManager->SetUDPIdleTimeOut(10000);
  // Ends any earlier listening, even when the new sink turns out to be null. StopListen clears
  // m_pSink, so the sink can only be stored after it.
  StopListen(0);
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_wPort = port;
  m_pSink = sink;
  uxstacktp::UXConnectionManager::Instance()->CreateAcceptor(uxstacktp::UX_ENDPOINT_TYPE_1, m_pStackAcceptor);
  // The SCTP socket listens before the stack does, so an endpoint is already there when the first
  // peer's datagrams come in.
  if (!m_pStackAcceptor || CreateSTCPSocket(port) != CYM_OK) {
    StopListen(0);
    return CYM_ERROR_FAILURE;
  }
  if (m_pStackAcceptor->StartListen(this, address, uxstacktp::UX_CARRIER_DATAGRAM, uxstacktp::UX_PROTOCOL_SCTP) !=
      CYM_OK) {
    StopListen(0);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// May be called at any stage and repeatedly, as parts that do not exist are skipped. Clearing
// m_pSink also ends a running Accept loop when the sink calls this from its own indication.
int CUXSCTPAcceptor::StopListen(long reason) {
  m_pSink = nullptr;
  if (m_pStackAcceptor) {
    m_pStackAcceptor->StopListen(reason);
    m_pStackAcceptor.Reset();
  }
  CloseLater(m_Listen, Reactor(m_pManager));
  return CYM_OK;
}

// A new datagram transport only yields a carrier here. The sink hears nothing until an SCTP
// association over it comes out of Accept.
void CUXSCTPAcceptor::OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                                          uxstacktp::UXAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  const tlayer::CYMPairInetAddr pair = PairOf(transport);
  auto* carrier = new (std::nothrow) CUXSCTPUdpTransport(m_pManager, transport, pair);
  if (!carrier) return;
  CYMAutoPtr<CUXSCTPUdpTransport> hold(carrier);
  // The stack announces a peer address again once its last transport went:
  // a carrier left over for it has lost its transport.
  if (m_pManager->AddTransport(pair, carrier) != CYM_OK) {
    m_pManager->RemoveTransport(pair);
    m_pManager->AddTransport(pair, carrier);
  }
  carrier->Open();
}

void CUXSCTPAcceptor::Accept() {
  if (!m_pSink || !m_Listen.GetSocket()) return;
  // The sink may drop its last reference to the acceptor during the indication; this one keeps the
  // object alive until the loop is done.
  CYMAutoPtr<CUXSCTPAcceptor> self(this);
  // One upcall can stand for several waiting associations, so all are taken. Both conditions are
  // tested again each time because the sink may have called StopListen meanwhile.
  while (m_pSink && m_Listen.GetSocket()) {
    struct sockaddr_conn from;
    memset(&from, 0, sizeof(from));
    socklen_t len = sizeof(from);
    struct socket* s = usrsctp_accept(m_Listen.GetSocket(), reinterpret_cast<struct sockaddr*>(&from), &len);
    if (!s) break;
    // The peer address is a carrier pointer as usrsctp recorded it. It is looked up in the manager
    // instead of being cast and used, since the carrier may have gone; without a match this
    // association is closed and the next one is tried.
    CUXSCTPUdpTransport* carrier = from.sconn_family == AF_CONN ? m_pManager->FindCarrier(from.sconn_addr) : nullptr;
    if (!carrier) {
      usrsctp_close(s);
      continue;
    }
    auto* transport = new (std::nothrow) CUXSCTPTransport(s, carrier);
    if (!transport) {
      usrsctp_close(s);
      continue;
    }
    CYMAutoPtr<CUXSCTPTransport> hold(transport);  // the indication's own reference
    // The sink must take its own reference to keep the transport. Otherwise `hold` releases the
    // last one at the end of this pass and the association is closed.
    m_pSink->OnSCTPConnectIndication(CYM_OK, transport, this);
  }
}

// -------------------------------------------------------------- connector

CUXSCTPConnector::~CUXSCTPConnector() { CancelConnect(); }

void CUXSCTPConnector::OnReferenceDestory() {
  CancelConnect();
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

// A result other than CYM_OK means the attempt never started and no indication follows. After
// CYM_OK the outcome comes through the sink, unless CancelConnect is called first, which ends the
// attempt silently. Sharing a carrier is only tried when the caller names a local address.
int CUXSCTPConnector::AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                                  unsigned short localPort, unsigned short peerPort, CYMInetAddr* local) {
  CancelConnect();
  if (!sink) return CYM_ERROR_INVALID_ARG;
  m_pSink = sink;
  m_wLocalPort = localPort;
  m_wPeerPort = peerPort;
  if (local) {
    // A carrier of this address pair already runs: the association shares it.
    CUXSCTPUdpTransport* carrier = m_pManager->GetTransport(tlayer::CYMPairInetAddr(*local, peer));
    // A registered carrier that has lost its transport is passed over. The attempt then goes
    // through the stack, and OnConnectIndication replaces the stale entry.
    if (carrier && carrier->HasTransport()) {
      m_pWaitingCarrier = carrier;
      if (CreateSTCPSocket(carrier) != CYM_OK) {
        // Reported from the loop, as every outcome.
        CYMAutoPtr<CUXSCTPConnector> self(this);
        // `self` keeps the connector alive until the call runs. The comparison drops the report if
        // the attempt was cancelled or another sink was set in the meantime.
        PostCall(Reactor(m_pManager), [self, sink] {
          if (self->m_pSink == sink) self->Report(CYM_ERROR_FAILURE);
          return 0;
        });
      }
      return CYM_OK;
    }
  }
  int rv = uxstacktp::UXConnectionManager::Instance()->CreateConnector(uxstacktp::UX_ENDPOINT_TYPE_1,
                                                                       m_pStackConnector);
  if (rv != CYM_OK) {
    m_pSink = nullptr;
    return rv;
  }
  rv = m_pStackConnector->AsycConnect(this, peer, nullptr, local, uxstacktp::UX_CARRIER_DATAGRAM,
                                      uxstacktp::UX_PROTOCOL_SCTP);
  if (rv != CYM_OK) {
    m_pSink = nullptr;
    m_pStackConnector.Reset();
  }
  return rv;
}

int CUXSCTPConnector::CancelConnect() {
  m_pSink = nullptr;
  if (m_pStackConnector) {
    m_pStackConnector->CancelConnect();
    m_pStackConnector.Reset();
  }
  CloseLater(m_Socket, Reactor(m_pManager));
  m_pWaitingCarrier.Reset();
  return CYM_OK;
}

// The sink is copied because CancelConnect clears it. Everything is torn down before the sink is
// told, so it may start a new AsycConnect from inside the callback.
void CUXSCTPConnector::Report(long result) {
  IUXSCTPAcceptorConnectorSink* sink = m_pSink;
  CancelConnect();
  if (sink) sink->OnSCTPConnectIndication(result, nullptr, this);
}

// Callers set m_pWaitingCarrier first, because the upcall that completes the connect takes the
// carrier from there.
int CUXSCTPConnector::CreateSTCPSocket(CUXSCTPUdpTransport* carrier) {
  CUXSCTPSocket made;
  made.SetSocket(CUXSCTPSocket::CreateSocket(m_wLocalPort, carrier));
  if (!made.GetSocket()) return CYM_ERROR_FAILURE;
  // Unlike on the listening socket, a failed subscription is fatal here: OnSocketEvent relies on
  // SCTP_ASSOC_CHANGE to learn that the association could not be made.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_PEER_ADDR_CHANGE, SCTP_SEND_FAILED_EVENT})
    if (Subscribe(made, SCTP_ALL_ASSOC, type) != CYM_OK) return CYM_ERROR_FAILURE;
  usrsctp_set_upcall(made.GetSocket(), handle_connect, this);
  struct sockaddr_conn to;
  memset(&to, 0, sizeof(to));
  to.sconn_family = AF_CONN;
  to.sconn_port = htons(m_wPeerPort);
  to.sconn_addr = carrier;
  // Stored before usrsctp_connect, since OnSocketEvent ignores an upcall while m_Socket is empty
  // and an early event would be lost.
  m_Socket.SetSocket(made.GetSocket());
  made.SetSocket(nullptr);
  // Completion (or failure) comes through the upcall.
  usrsctp_connect(m_Socket.GetSocket(), reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  return CYM_OK;
}

void CUXSCTPConnector::OnConnectIndication(long result, uxstacktp::UXTransport* transport,
                                           uxstacktp::UXAcceptorConnectorId*) {
  if (!m_pSink) return;
  CYMAutoPtr<CUXSCTPConnector> self(this);
  // The stack's part is over. Letting its connector go now also keeps the CancelConnect inside
  // Report from cancelling it.
  m_pStackConnector.Reset();
  if (result != CYM_OK || !transport) {
    // Success without a transport is turned into an error, so the sink never gets CYM_OK with a
    // null transport from here.
    Report(result != CYM_OK ? result : CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  const tlayer::CYMPairInetAddr pair = PairOf(transport);
  auto* carrier = new (std::nothrow) CUXSCTPUdpTransport(m_pManager, transport, pair);
  if (!carrier) {
    Report(CYM_ERROR_FAILURE);
    return;
  }
  CYMAutoPtr<CUXSCTPUdpTransport> hold(carrier);
  if (m_pManager->AddTransport(pair, carrier) != CYM_OK) {
    m_pManager->RemoveTransport(pair);
    m_pManager->AddTransport(pair, carrier);
  }
  carrier->Open();
  m_pWaitingCarrier = carrier;
  if (CreateSTCPSocket(carrier) != CYM_OK) {
    // This carrier was registered just above for this attempt alone, so it is taken out again. The
    // shared carrier in AsycConnect stays registered when the same step fails.
    m_pManager->RemoveTransport(pair);
    Report(CYM_ERROR_FAILURE);
  }
}

// Sorts the events of a pending connect: an error ends it, writable means the association is up,
// and anything else is read as notifications that may tell of a failure.
void CUXSCTPConnector::OnSocketEvent() {
  struct socket* s = m_Socket.GetSocket();
  if (!s || !m_pSink) return;
  CYMAutoPtr<CUXSCTPConnector> self(this);
  const int events = usrsctp_get_events(s);
  if (events & SCTP_EVENT_ERROR) {
    Report(CYM_ERROR_NETWORK_CONNECT_ERROR);
    return;
  }
  if (!(events & SCTP_EVENT_WRITE)) {
    // Notifications tell of an association that could not be made.
    while (usrsctp_get_events(s) & SCTP_EVENT_READ) {
      union sctp_notification note;
      memset(&note, 0, sizeof(note));
      struct sctp_rcvinfo info;
      socklen_t infoLen = sizeof(info);
      unsigned int infoType = 0;
      int flags = 0;
      ssize_t n = usrsctp_recvv(s, &note, sizeof(note), nullptr, nullptr, &info, &infoLen, &infoType, &flags);
      // Nothing more to read for now: the attempt stays pending and a later upcall carries on.
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) break;
      if (n <= 0) {
        Report(CYM_ERROR_NETWORK_CONNECT_ERROR);
        return;
      }
      if ((flags & MSG_NOTIFICATION) && note.sn_header.sn_type == SCTP_ASSOC_CHANGE &&
          (note.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC || note.sn_assoc_change.sac_state == SCTP_COMM_LOST)) {
        Report(CYM_ERROR_NETWORK_CONNECT_ERROR);
        return;
      }
    }
    return;
  }
  // Up: the transport takes the socket and the carrier.
  usrsctp_set_upcall(s, nullptr, nullptr);
  // Cleared without closing, because the socket now passes to the transport; a later CancelConnect
  // must not find it here.
  m_Socket.SetSocket(nullptr);
  // A local reference keeps the carrier alive between the Reset below and the moment the transport
  // holds its own.
  CYMAutoPtr<CUXSCTPUdpTransport> carrier = m_pWaitingCarrier;
  m_pWaitingCarrier.Reset();
  IUXSCTPAcceptorConnectorSink* sink = m_pSink;
  m_pSink = nullptr;  // one indication per connect
  auto* transport = new (std::nothrow) CUXSCTPTransport(s, carrier.Get());
  if (!transport) {
    usrsctp_close(s);
    sink->OnSCTPConnectIndication(CYM_ERROR_OUT_OF_MEMORY, nullptr, this);
    return;
  }
  CYMAutoPtr<CUXSCTPTransport> hold(transport);
  sink->OnSCTPConnectIndication(CYM_OK, transport, this);
}

// -------------------------------------------------------------- transport

CUXSCTPTransport::CUXSCTPTransport(struct socket* s, CUXSCTPUdpTransport* carrier) : m_pCarrier(carrier) {
  m_Socket.SetSocket(s);
  // usrsctp keeps a bare pointer to this object. Close removes the upcall through CloseLater, so
  // it has to run before the transport is destroyed.
  usrsctp_set_upcall(s, handle_upcall, this);
}

CUXSCTPTransport::~CUXSCTPTransport() {
  Close();
  if (m_pPartial) m_pPartial->DestroyChained();
}

void CUXSCTPTransport::OnReferenceDestory() {
  m_pSink = nullptr;
  Close();
  CYMReferenceControlTimerDeleteT::OnReferenceDestory();
}

// Tells the sink nothing; callers that owe it an OnDisconnect send that themselves. m_bClosed is
// set first and never cleared, so OnUpcall and SendData2 refuse from here on.
void CUXSCTPTransport::Close() {
  m_bClosed = true;
  CloseLater(m_Socket, uxstacktp::UXConnectionManager::Instance()->GetReactorThread());
  // The carrier stays for the other associations of its address pair.
  m_pCarrier.Reset();
}

int CUXSCTPTransport::OpenWithSink(IUXSCTPTransportSink* sink) {
  const bool first = !m_pSink;
  m_pSink = sink;
  if (first && sink && !m_bClosed) {
    // What arrived before a sink was set waits in the socket: read it on
    // the next pass.
    CYMAutoPtr<CUXSCTPTransport> self(this);
    // Posted rather than called directly, so the sink gets no OnReceive while its caller is still
    // inside OpenWithSink.
    PostCall(uxstacktp::UXConnectionManager::Instance()->GetReactorThread(), [self] {
      self->OnUpcall();
      return 0;
    });
  }
  return CYM_OK;
}

int CUXSCTPTransport::SendData(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter) {
  return SendData2(data, parameter);
}

int CUXSCTPTransport::SendData(const char* data, unsigned long length, CUXSCTPTransportParameter* parameter) {
  if (!data || length == 0) return CYM_ERROR_FAILURE;
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendData2(block, parameter);
}

// Sends the whole chain as one message or nothing. Blocks of 100, 200 and 300 bytes go out as 600
// bytes, the read pointers advance by 600 and m_qwSent becomes 600. When the socket is full, the
// data is untouched and m_qwSent stays 0.
int CUXSCTPTransport::SendData2(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter) {
  if (parameter) parameter->m_qwSent = 0;
  const size_t len = data.GetChainedLength();
  if (len == 0 || m_bClosed || !m_Socket.GetSocket()) return CYM_ERROR_FAILURE;
  if (len > m_maxMessage) return CYM_ERROR_INVALID_ARG;
  CYMString flat;
  const char* bytes = data.GetTopLevelReadPtr();
  // usrsctp_sendv is given one contiguous buffer, so a chain is flattened first, while a single
  // block is sent from its own memory. `flat` is declared outside this branch because `bytes`
  // points into it until the send.
  if (data.GetNext()) {
    flat = data.FlattenChained();
    bytes = flat.data();
  }
  struct sctp_sndinfo info;
  memset(&info, 0, sizeof(info));
  info.snd_sid = kStreamId;
  info.snd_flags = SCTP_EOR;
  info.snd_ppid = htonl(kPayloadProtocol);
  ssize_t n = usrsctp_sendv(m_Socket.GetSocket(), bytes, len, nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0);
  if (n >= 0) {
    data.AdvanceChainedReadPtr(len);
    if (parameter) parameter->m_qwSent = len;
    return CYM_OK;
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    // Nothing taken: the caller keeps the message and sends it again
    // after OnSend.
    m_bOwedOnSend = true;
    return CYM_ERROR_PARTIAL_DATA;
  }
  CYM_TRACE(0, "CUXSCTPTransport::SendData2, usrsctp_sendv failed errno=" << errno << " this=" << this);
  IUXSCTPTransportSink* sink = m_pSink;
  // The sink gets OnDisconnect from inside the send call, so a caller that is also the sink must
  // expect it before SendData returns. Without a sink only the error is returned and the socket
  // stays open.
  if (sink) {
    CYMAutoPtr<CUXSCTPTransport> self(this);
    Close();
    m_pSink = nullptr;
    sink->OnDisconnect(0, this);
  }
  return CYM_ERROR_FAILURE;
}

int CUXSCTPTransport::SetOption(unsigned long option, void* value) {
  if (!value || (option != UXSCTP_OPT_SND_BUF_LEN && option != UXSCTP_OPT_RCV_BUF_LEN)) return CYM_ERROR_INVALID_ARG;
  // The caller's value must be a QWORD, as in GetOption, although the socket option itself is an
  // int.
  int size = static_cast<int>(*static_cast<QWORD*>(value));
  return m_Socket.SetOption(SOL_SOCKET, option == UXSCTP_OPT_SND_BUF_LEN ? SO_SNDBUF : SO_RCVBUF, &size,
                            sizeof(size)) == CYM_OK
             ? CYM_OK
             : CYM_ERROR_NETWORK_SOCKET_ERROR;
}

// The type behind `value` depends on the option: a CYMInetAddr for the peer address, a QWORD for
// the two buffer lengths.
int CUXSCTPTransport::GetOption(unsigned long option, void* value) {
  if (!value) return CYM_ERROR_INVALID_ARG;
  switch (option) {
    case UXSCTP_OPT_LOCAL_ADDR:
      return CYM_OK;
    case UXSCTP_OPT_PEER_ADDR:
      *static_cast<CYMInetAddr*>(value) = m_PeerAddr;
      return CYM_OK;
    case UXSCTP_OPT_FIO_NREAD:
    case UXSCTP_OPT_FD:
    case UXSCTP_OPT_TRAN_TYPE:
      return CYM_OK;
    case UXSCTP_OPT_SND_BUF_LEN:
    case UXSCTP_OPT_RCV_BUF_LEN: {
      int size = 0;
      unsigned int len = sizeof(size);
      if (m_Socket.GetOption(SOL_SOCKET, option == UXSCTP_OPT_SND_BUF_LEN ? SO_SNDBUF : SO_RCVBUF, &size, &len) !=
          CYM_OK)
        return CYM_ERROR_NETWORK_SOCKET_ERROR;
      *static_cast<QWORD*>(value) = static_cast<QWORD>(size);
      return CYM_OK;
    }
    default:
      return CYM_ERROR_INVALID_ARG;
  }
}

int CUXSCTPTransport::Disconnect(long reason) {
  (void)reason;
  // Cleared before closing: the side that asks for the disconnect gets no OnDisconnect for it.
  m_pSink = nullptr;
  Close();
  return CYM_OK;
}

void CUXSCTPTransport::OnUpcall() {
  if (m_bClosed || !m_Socket.GetSocket()) return;
  // A sink callback can lead to another upcall on this transport. The nested call only leaves a
  // mark, and the outer one makes a further pass, so messages are neither read out of order nor
  // forgotten.
  if (m_bInUpcall) {
    m_bUpcallAgain = true;
    return;
  }
  CYMAutoPtr<CUXSCTPTransport> self(this);
  // Too large to put on the stack with comfort, so there is one per thread, shared by the
  // transports that run on it.
  static thread_local char buffer[kReceiveBlock];
  bool peerGone = false;
  long goneReason = 0;
  m_bInUpcall = true;
  do {
    m_bUpcallAgain = false;
    struct socket* s = m_Socket.GetSocket();
    if (!s) break;
    if ((usrsctp_get_events(s) & SCTP_EVENT_WRITE) && m_bOwedOnSend && m_pSink) {
      // Cleared before the callback: if a send inside OnSend finds the socket full again,
      // SendData2 sets the flag anew and that must not be wiped.
      m_bOwedOnSend = false;
      m_pSink->OnSend(this, nullptr);
    }
    // Without a sink the data waits in the socket (OpenWithSink reads it).
    while (m_pSink && (s = m_Socket.GetSocket()) && (usrsctp_get_events(s) & SCTP_EVENT_READ)) {
      // Sink and socket are tested again before each read, because OnReceive may have disconnected
      // this transport.
      struct sockaddr_conn from;
      socklen_t fromLen = sizeof(from);
      struct sctp_rcvinfo info;
      socklen_t infoLen = sizeof(info);
      unsigned int infoType = 0;
      int flags = 0;
      ssize_t n = usrsctp_recvv(s, buffer, sizeof(buffer), reinterpret_cast<struct sockaddr*>(&from), &fromLen, &info,
                                &infoLen, &infoType, &flags);
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) break;
      // Zero is the peer's orderly end and a negative value any other error; both are reported
      // after the loop with reason 0.
      if (n <= 0) {
        peerGone = true;
        break;
      }
      if (flags & MSG_NOTIFICATION) continue;  // subscribed notifications are consumed
      auto* fragment = new (std::nothrow) CYMMessageBlock(static_cast<size_t>(n), buffer, 0, static_cast<size_t>(n));
      if (!fragment) continue;
      if (m_pPartial)
        m_pPartial->Append(fragment);
      else
        m_pPartial = fragment;
      // Checked on each fragment and not only at the end, so an endless message cannot pile up in
      // memory. A length of exactly m_maxMessage still passes, matching the limit in SendData2.
      if (m_pPartial->GetChainedLength() > m_maxMessage) {
        // Longer than any message this side takes: the association ends.
        CYM_TRACE(0, "CUXSCTPTransport::OnUpcall, a message beyond " << m_maxMessage << " bytes, closing this=" << this);
        m_pPartial->DestroyChained();
        m_pPartial = nullptr;
        peerGone = true;
        goneReason = CYM_ERROR_FAILURE;
        break;
      }
      // If the limit allows it and each read fills the buffer, a message of 150000 bytes comes as
      // 65535, 65535 and 18930, and only the last carries MSG_EOR.
      if (!(flags & MSG_EOR)) continue;  // the rest of the message follows
      CYMMessageBlock* message = m_pPartial;
      // Detached before the callback, so the next message starts empty and the block is destroyed
      // once, below. The sink may use the message only during OnReceive.
      m_pPartial = nullptr;
      if (m_pSink) m_pSink->OnReceive(*message, this, nullptr);
      message->DestroyChained();
    }
  } while (m_bUpcallAgain && !m_bClosed);
  m_bInUpcall = false;
  // If a callback already closed the transport, the sink is not told again. Otherwise it is told
  // last, when the socket and the carrier have been let go.
  if (peerGone && !m_bClosed) {
    IUXSCTPTransportSink* sink = m_pSink;
    m_pSink = nullptr;
    Close();
    if (sink) sink->OnDisconnect(goneReason, this);
  }
}

}  // namespace uxsctp
