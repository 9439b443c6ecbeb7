/*
 * Runs the listening side of TCP and UDP on a reactor. Both StartListen calls share one open, bind
 * and register path, after which the reactor drives OnInput. The TCP side accepts sockets in
 * bounded batches, wraps them in transports for the sink, and leaves the reactor for a while when
 * descriptors or memory run out. The UDP side reads one shared socket and routes datagrams by
 * sender address through a table of transports, adding an entry for an admitted new address.
 * Stopping removes the reactor registration before the socket closes and forgets the sink.
 */
#include "YMAcceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace tlayer {

using namespace moxbase;

// ------------------------------------------------------------------ base

CYMAcceptorBase::CYMAcceptorBase(IYMReactor* reactor)
    : m_pReactor(reactor), m_dwReactorType(reactor ? reactor->GetReactorType() : 0) {}

// The derived part is already destroyed here, so a virtual StopListen could not reach its
// override; only the shared close is left to do.
CYMAcceptorBase::~CYMAcceptorBase() { Close_i(); }

int CYMAcceptorBase::OnOutput(int fd) {
  (void)fd;
  return 0;
}

int CYMAcceptorBase::OnClose(int fd, long mask) {
  (void)fd;
  (void)mask;
  return 0;
}

// StopListen is virtual and runs while the object is still whole, so the derived clean-up (pause
// timer or peer table) happens before the base class arranges deletion.
void CYMAcceptorBase::OnReferenceDestory() {
  StopListen(0);
  CYMReferenceControlTimerDeleteT<CYMMutexThread>::OnReferenceDestory();
}

int CYMAcceptorBase::Listen_i(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout,
                              int type, const char* who) {
  if (m_Socket.IsOpen()) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!sink || !local.IsSet()) return CYM_ERROR_INVALID_ARG;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  int rv = m_Socket.Open(local, type);
  if (rv != CYM_OK) return rv;
  // Stream listeners reuse an address in TIME_WAIT. A datagram listener
  // binds exclusively: with SO_REUSEADDR a second socket could bind the
  // same port and take its datagrams.
  if (type == SOCK_STREAM) m_Socket.SetReuseAddr();
  if (m_Socket.Bind(local) != CYM_OK) {
    CYM_TRACE(0, who << ", bind() failed! addr=" << local.ToString() << " err=" << errno << " this=" << this);
    m_Socket.Close();
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  if (type == SOCK_STREAM && listen(m_Socket.GetHandle(), CYMAcceptorTcp::kBacklog) != 0) {
    CYM_TRACE(0, who << ", listen() failed! err=" << errno << " this=" << this);
    m_Socket.Close();
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  rv = m_pReactor->RegisterHandler(this, type == SOCK_STREAM ? ACCEPT_MASK : READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    CYM_TRACE(0, who << ", RegisterHandler() failed! rv=" << CYMResultText(rv) << " this=" << this);
    m_Socket.Close();
    return rv;
  }
  // State is stored only after the steps above have succeeded, so a failed call leaves the
  // previous sink and timeout as they were.
  m_Socket.GetLocalAddr(m_LocalAddr);
  m_tvTimeout = timeout ? *timeout : CYMTimeValue::s_zero;
  m_pSink = sink;
  return CYM_OK;
}

void CYMAcceptorBase::Close_i() {
  if (m_Socket.IsOpen()) {
    // GetHandle reads m_Socket, so the handler must leave the reactor while the descriptor is
    // still there.
    if (m_pReactor) m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
    m_Socket.Close();
  }
  m_pSink = nullptr;
}

// ------------------------------------------------------------------- TCP

CYMAcceptorTcp::CYMAcceptorTcp(IYMReactor* reactor) : CYMAcceptorBase(reactor) {}

CYMAcceptorTcp::~CYMAcceptorTcp() { StopListen(0); }

int CYMAcceptorTcp::StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout) {
  return Listen_i(sink, local, timeout, SOCK_STREAM, "CYMAcceptorTcp::StartListen");
}

int CYMAcceptorTcp::StopListen(long reason) {
  (void)reason;
  ResumeListen_i();
  Close_i();
  return CYM_OK;
}

void CYMAcceptorTcp::ResumeListen_i() {
  if (!m_bPaused) return;
  m_bPaused = false;
  if (m_pReactor) m_pReactor->CancelTimer(this);
}

int CYMAcceptorTcp::OnTimeout(const CYMTimeValue& now, void* arg) {
  (void)now;
  (void)arg;
  // A stop during the pause has cleared the flag, so a late timer changes nothing.
  if (!m_bPaused) return 0;
  m_bPaused = false;
  if (m_Socket.IsOpen() && m_pReactor) {
    const int rv = m_pReactor->RegisterHandler(this, ACCEPT_MASK);
    if (rv != CYM_OK && rv != CYM_ERROR_FOUND)
      CYM_TRACE(0, "CYMAcceptorTcp::OnTimeout, RegisterHandler() failed! rv=" << CYMResultText(rv) << " this=" << this);
  }
  return 0;
}

int CYMAcceptorTcp::OnInput(int fd) {
  (void)fd;
  // At most 128 turns per call, so a flood of connections cannot hold the reactor thread. An
  // interrupted or aborted accept uses up a turn too.
  for (int i = 0; i < kMaxAcceptsPerPass; ++i) {
    if (!m_Socket.IsOpen() || m_bPaused) break;  // stopped inside an indication
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int s = accept4(m_Socket.GetHandle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The listener stays readable while the backlog holds connections:
        // off for a moment, or the reactor would call again at once.
        if (!m_bInEpisode) {
          CYM_TRACE(0, "CYMAcceptorTcp::OnInput, out of descriptors or memory, accepting paused err=" << error
                                                                                                   << " this=" << this);
          // Only a successful accept ends the episode. Fail, pause and fail again gives 2 pauses
          // and 1 episode; one accept and then another failure gives 3 and 2.
          m_bInEpisode = true;
          ++m_episodes;
        }
        ++m_pauses;
        // The listener leaves the reactor only once the timer is set, because that timer is what
        // brings it back. 100 * 1000 gives a pause of 100000 microseconds.
        if (m_pReactor && m_pReactor->ScheduleTimer(this, nullptr, CYMTimeValue(0, kPauseMs * 1000)) > 0) {
          m_bPaused = true;
          m_pReactor->RemoveHandler(this, ACCEPT_MASK);
        }
      } else if (error != EAGAIN && error != EWOULDBLOCK) {
        CYM_TRACE(1, "CYMAcceptorTcp::OnInput, accept() failed! err=" << error << " this=" << this);
      }
      // Tracing and the reactor calls may have changed errno; the caller gets the value accept4
      // left.
      errno = error;
      return -1;
    }
    m_bInEpisode = false;
    // accept4 made it non-blocking and close-on-exec: only Nagle is left to
    // turn off, without the general set-up's five further system calls.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    OnAccepted(s);
  }
  errno = EAGAIN;
  return -1;
}

// The local pointer holds its reference only during the indication. A sink that wants the
// connection must take its own before it returns.
void CYMAcceptorTcp::OnAccepted(int s) {
  CYMAutoPtr<CYMTransportTcp> transport(new CYMTransportTcp(m_pReactor));
  transport->GetSocket().SetHandle(s);
  if (m_pSink) m_pSink->OnConnectIndication(CYM_OK, transport.Get(), this);
}

// ------------------------------------------------------------------- UDP

CYMAcceptorUdp::CYMAcceptorUdp(IYMReactor* reactor) : CYMAcceptorBase(reactor) {}

CYMAcceptorUdp::~CYMAcceptorUdp() { StopListen(0); }

int CYMAcceptorUdp::StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout) {
  return Listen_i(sink, local, timeout, SOCK_DGRAM, "CYMAcceptorUdp::StartListen");
}

int CYMAcceptorUdp::StopListen(long reason) {
  (void)reason;
  // Detach the peers before the shared socket closes, so none is left with
  // a stale handle.
  std::unordered_map<CYMInetAddr, CYMAutoPtr<CYMTransportUdp>> peers;
  // The table is emptied before any peer is told, so a call back into FindTransport or
  // RemoveTransport finds nothing and cannot disturb the loop. The local map keeps the transports
  // alive until the socket is closed.
  peers.swap(m_Transports);
  for (auto& kv : peers) kv.second->DetachFromAcceptor();
  Close_i();
  peers.clear();
  return CYM_OK;
}

CYMTransportUdp* CYMAcceptorUdp::FindTransport(const CYMInetAddr& peer) {
  auto it = m_Transports.find(peer);
  return it == m_Transports.end() ? nullptr : it->second.Get();
}

int CYMAcceptorUdp::AddTransport(const CYMInetAddr& peer, CYMTransportUdp* transport) {
  if (!transport) return CYM_ERROR_INVALID_ARG;
  // When the address is taken, emplace leaves the old entry alone and the temporary pointer gives
  // its reference back.
  auto res = m_Transports.emplace(peer, CYMAutoPtr<CYMTransportUdp>(transport));
  return res.second ? CYM_OK : CYM_ERROR_FOUND;
}

// A null transport matches whatever is held for the address. The entry is moved out before the
// erase, so the back pointer can still be cleared and the release comes last, with the table
// already consistent.
int CYMAcceptorUdp::RemoveTransport(const CYMInetAddr& peer, CYMTransportUdp* transport) {
  auto it = m_Transports.find(peer);
  if (it == m_Transports.end() || (transport && it->second.Get() != transport)) return CYM_ERROR_FAILURE;
  CYMAutoPtr<CYMTransportUdp> gone = std::move(it->second);
  m_Transports.erase(it);
  gone->m_pAcceptor = nullptr;
  return CYM_OK;  // `gone` releases the reference here
}

size_t CYMAcceptorUdp::GetTransportCountFrom(const CYMInetAddr& peer) const {
  size_t n = 0;
  for (const auto& kv : m_Transports)
    if (kv.first.IsSameIp(peer)) ++n;
  return n;
}

// The copies hold references, so a caller can walk them while the table changes.
std::vector<CYMAutoPtr<CYMTransportUdp>> CYMAcceptorUdp::GetTransports() const {
  std::vector<CYMAutoPtr<CYMTransportUdp>> out;
  out.reserve(m_Transports.size());
  for (const auto& kv : m_Transports) out.push_back(kv.second);
  return out;
}

int CYMAcceptorUdp::SendTo(const CYMInetAddr& peer, const char* data, size_t length) {
  if (!m_Socket.IsOpen() || !data) return CYM_ERROR_NETWORK_SOCKET_ERROR;
  // A datagram goes out whole or not at all, so any count other than the full length is a failure.
  const ssize_t n = sendto(m_Socket.GetHandle(), data, length, MSG_NOSIGNAL, peer.GetPtr(), peer.GetSize());
  return n == static_cast<ssize_t>(length) ? CYM_OK : CYM_ERROR_NETWORK_SOCKET_ERROR;
}

void CYMAcceptorUdp::RequestOutput() {
  if (m_Socket.IsOpen()) m_pReactor->RegisterHandler(this, WRITE_MASK);
}

int CYMAcceptorUdp::OnInput(int fd) {
  (void)fd;
  for (int i = 0; i < kMaxReadsPerPass; ++i) {
    if (!m_Socket.IsOpen()) break;
    // One buffer serves all peers and the next read overwrites it. The block below does not own
    // the bytes, so a receiver that keeps them must copy them before it returns.
    char* buffer = m_RecvBuffer.Data();
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    ssize_t n = recvfrom(m_Socket.GetHandle(), buffer, kReadSize, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
    CYMInetAddr from;
    if (from.SetFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len) != CYM_OK) continue;
    CYMAutoPtr<CYMTransportUdp> transport(FindTransport(from));
    if (!transport) {
      // This runs before anything is stored for the address. The admission may also stop the
      // acceptor, hence the second look at the socket.
      const int admit = AdmitPeer_t(from, block);
      if (admit == kPeerDrop || !m_Socket.IsOpen()) continue;
      transport = new CYMTransportUdp(m_pReactor, from, this);
      AddTransport(from, transport.Get());
      // The table holds one reference and the local pointer another, so a count of 2 after this
      // call means the sink kept none; one kept by the sink makes it 3.
      if (m_pSink) m_pSink->OnConnectIndication(CYM_OK, transport.Get(), this);
      // Held only by the table and here: nobody took it, drop it again.
      if (transport->GetReference() <= 2) RemoveTransport(from, transport.Get());
      if (!transport->GetAcceptor()) continue;  // dropped or disconnected
      if (admit == kPeerAdmitConsumed) continue;
    }
    transport->OnInputData(block);
  }
  errno = EAGAIN;
  return -1;
}

int CYMAcceptorUdp::OnOutput(int fd) {
  // Write interest goes off first, so a transport that still cannot send everything can ask for it
  // again from its OnOutput.
  if (m_Socket.IsOpen()) m_pReactor->RemoveHandler(this, WRITE_MASK);
  // Collected with references before any call, because a transport's OnOutput may add or remove
  // table entries.
  std::vector<CYMAutoPtr<CYMTransportUdp>> owed;
  for (auto& kv : m_Transports)
    if (kv.second->m_bNeedOnSend) owed.push_back(kv.second);
  for (auto& t : owed) t->OnOutput(fd);
  return 0;
}

}  // namespace tlayer
