/*
 * Runs usrsctp without threads of its own on top of the user-space stack. Packets from the stack
 * enter through a carrier's OnReceive into usrsctp_conninput; packets usrsctp produces leave
 * through conn_output, which looks the carrier up and calls SendUDP. The carrier's own address is
 * the key in both directions. The manager keeps a table that holds references by address pair and
 * a set of living carriers that holds none, each with its own mutex. Its timer advances usrsctp's
 * clock and drops idle carriers. usrsctp must be initialised before a carrier or socket is made.
 */
#include "UXSCTPManager.h"

#include <usrsctp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "UXSCTPEndpoints.h"
#include "UXSCTPThreadProxy.h"

namespace uxsctp {

using namespace moxbase;

namespace {

int64_t NowMs() { return static_cast<int64_t>(GetCurrentTimerInMSec()); }

// The calling thread when it can receive events, else null.
CYMThread* CallingThread() {
  CYMThread* t = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  return t && t->GetEventQueue() ? t : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- carrier

CUXSCTPUdpTransport::CUXSCTPUdpTransport(CUXSCTPManagerImp* manager, uxstacktp::UXTransport* transport,
                                         const tlayer::CYMPairInetAddr& key)
    : m_pManager(manager), m_pTransport(transport), m_Key(key), m_lLastActivity(NowMs()) {
  // Enters the live set before usrsctp learns the address, so conn_output can already find the
  // carrier when the first packet for it comes out.
  m_pManager->RegisterCarrier(this);
  usrsctp_register_address(this);
}

CUXSCTPUdpTransport::~CUXSCTPUdpTransport() {
  // The stack transport goes first: from here SendUDP refuses whatever usrsctp still hands out
  // while the address is being deregistered.
  Disconnect();
  usrsctp_deregister_address(this);
  m_pManager->DeregisterCarrier(this);
}

int CUXSCTPUdpTransport::Open() {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  return m_pTransport->OpenWithSink(this);
}

int CUXSCTPUdpTransport::SendUDP(const void* bytes, size_t length) {
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  // Sending is traffic too: an association that only sends keeps its carrier.
  m_lLastActivity = NowMs();
  CYMMessageBlock packet(length, static_cast<const char*>(bytes), CYMMessageBlock::DONT_DELETE, length);
  return m_pTransport->SendData(packet);
}

// May be called repeatedly: the first call drops the transport, later ones do nothing, and SendUDP
// and Open then return CYM_ERROR_FAILURE.
int CUXSCTPUdpTransport::Disconnect() {
  if (m_pTransport) {
    m_pTransport->Disconnect(0);
    m_pTransport.Reset();
  }
  return CYM_OK;
}

void CUXSCTPUdpTransport::OnReceive(CYMMessageBlock& data, uxstacktp::UXTransport*, uxstacktp::CPSTransportParameter*) {
  // Counts as activity before the length check, so even a packet too short to use keeps the
  // carrier from idling out.
  m_lLastActivity = NowMs();
  CYMMutexGuard guard(m_InputMutex);
  const size_t len = data.GetChainedLength();
  if (len < uxstacktp::UX_PACKET_PREFIX_LEN) return;
  // Hold the carrier: usrsctp may end the association that keeps it.
  CYMAutoPtr<CUXSCTPUdpTransport> hold(this);
  // A single block is fed in place: of 1220 bytes, usrsctp gets 1200, starting 20 bytes in. A
  // chain is flattened first because usrsctp_conninput needs one contiguous buffer.
  if (!data.GetNext()) {
    usrsctp_conninput(this, data.GetTopLevelReadPtr() + uxstacktp::UX_PACKET_PREFIX_LEN,
                      len - uxstacktp::UX_PACKET_PREFIX_LEN, 0);
    return;
  }
  CYMString flat = data.FlattenChained();
  usrsctp_conninput(this, flat.data() + uxstacktp::UX_PACKET_PREFIX_LEN, len - uxstacktp::UX_PACKET_PREFIX_LEN, 0);
}

// ----------------------------------------------------------------- socket

struct socket* CUXSCTPSocket::CreateSocket(unsigned short port, CUXSCTPUdpTransport* carrier) {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return nullptr;
  usrsctp_set_non_blocking(s, 1);
  struct sockaddr_conn addr;
  memset(&addr, 0, sizeof(addr));
  addr.sconn_family = AF_CONN;
  addr.sconn_port = htons(port);
  // Must be the same pointer value the carrier registered, since usrsctp passes it back to
  // conn_output as the packet's address.
  addr.sconn_addr = carrier;
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    usrsctp_close(s);
    return nullptr;
  }
  return s;
}

// Clears the pointer, so the destructor or a second Close finds nothing to do. SetSocket does not
// call this; a socket already held must be closed before another is stored.
int CUXSCTPSocket::Close() {
  if (m_pSocket) {
    usrsctp_close(m_pSocket);
    m_pSocket = nullptr;
  }
  return CYM_OK;
}

int CUXSCTPSocket::SetOption(int level, int name, const void* value, unsigned int length) {
  if (!m_pSocket) return CYM_ERROR_FAILURE;
  return usrsctp_setsockopt(m_pSocket, level, name, value, length) < 0 ? CYM_ERROR_FAILURE : CYM_OK;
}

// The length goes in as the buffer's size and comes back as the size usrsctp reports; it is
// written back on failure too.
int CUXSCTPSocket::GetOption(int level, int name, void* value, unsigned int* length) {
  if (!m_pSocket || !length) return CYM_ERROR_FAILURE;
  socklen_t len = *length;
  int rv = usrsctp_getsockopt(m_pSocket, level, name, value, &len);
  *length = len;
  return rv < 0 ? CYM_ERROR_FAILURE : CYM_OK;
}

// Replaces any socket held before. If an option fails, the new socket stays stored until Close,
// the next Open or destruction, so a failure does not mean GetSocket returns null.
int CUXSCTPSocket::Open(int domain, int type) {
  Close();
  m_pSocket = usrsctp_socket(domain, type, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!m_pSocket) return CYM_ERROR_FAILURE;
  if (CUXSCTPAcceptor::SetListenOptions(*this) != CYM_OK) return CYM_ERROR_FAILURE;
  // The init values shape the handshake, so changes to the m_w fields have to be made before Open;
  // later ones do not reach this socket.
  struct sctp_initmsg init;
  memset(&init, 0, sizeof(init));
  init.sinit_num_ostreams = m_wOutStreams;
  init.sinit_max_instreams = m_wMaxInStreams;
  init.sinit_max_attempts = m_wMaxAttempts;
  init.sinit_max_init_timeo = m_wMaxInitTimeout;
  return SetOption(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
}

int CUXSCTPSocket::Bind(const struct sockaddr* address, unsigned int length) {
  return m_pSocket && usrsctp_bind(m_pSocket, const_cast<struct sockaddr*>(address), length) == 0 ? CYM_OK
                                                                                                   : CYM_ERROR_FAILURE;
}

int CUXSCTPSocket::Connect(const struct sockaddr* address, unsigned int length) {
  return m_pSocket && usrsctp_connect(m_pSocket, const_cast<struct sockaddr*>(address), length) == 0
             ? CYM_OK
             : CYM_ERROR_FAILURE;
}

int CUXSCTPSocket::Listen(int backlog) {
  return m_pSocket && usrsctp_listen(m_pSocket, backlog) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

int CUXSCTPSocket::Accept(CUXSCTPSocket& accepted) {
  if (!m_pSocket) return CYM_ERROR_FAILURE;
  struct socket* s = usrsctp_accept(m_pSocket, nullptr, nullptr);
  if (!s) return CYM_ERROR_FAILURE;
  // Closed only once a new association is in hand, so a failed accept leaves the caller's socket
  // as it was.
  accepted.Close();
  accepted.SetSocket(s);
  return CYM_OK;
}

int CUXSCTPSocket::Sendmsg(const void* bytes, size_t length, const struct sockaddr* address,
                           unsigned int addressLength, uint32_t ppid, uint16_t stream) {
  if (!m_pSocket) return CYM_ERROR_FAILURE;
  struct sctp_sndinfo info;
  memset(&info, 0, sizeof(info));
  info.snd_sid = stream;
  // usrsctp carries the payload protocol id as given, so the conversion to network order happens
  // here; the stream number stays in host order.
  info.snd_ppid = htonl(ppid);
  // The argument after the address is a count of addresses, not a length: 1 with an address, 0 to
  // use the connected peer.
  ssize_t n = usrsctp_sendv(m_pSocket, bytes, length, const_cast<struct sockaddr*>(address), address ? 1 : 0, &info,
                            sizeof(info), SCTP_SENDV_SNDINFO, 0);
  (void)addressLength;
  return n == static_cast<ssize_t>(length) ? CYM_OK : CYM_ERROR_FAILURE;
}

long CUXSCTPSocket::Recvmsg(void* buffer, size_t length, struct sockaddr* address, unsigned int* addressLength,
                            int* flags) {
  if (!m_pSocket) return CYM_ERROR_FAILURE;
  char from[128];
  socklen_t fromLen = sizeof(from);
  struct sctp_rcvinfo info;
  socklen_t infoLen = sizeof(info);
  unsigned int infoType = 0;
  int msgFlags = 0;
  ssize_t n = usrsctp_recvv(m_pSocket, buffer, length, reinterpret_cast<struct sockaddr*>(from), &fromLen, &info,
                            &infoLen, &infoType, &msgFlags);
  // Zero is passed on as a count and is not an error. Stream and protocol id land in info and are
  // dropped; callers see only the flags, which tell whether the message is complete.
  if (n < 0) return CYM_ERROR_FAILURE;
  if (address && addressLength) {
    unsigned int copy = fromLen < *addressLength ? fromLen : *addressLength;
    memcpy(address, from, copy);
    *addressLength = copy;
  }
  if (flags) *flags = msgFlags;
  return static_cast<long>(n);
}

// ---------------------------------------------------------------- manager

CUXSCTPManager* CUXSCTPManager::Instance() { return CUXSCTPManagerImp::GetInstance(); }

CUXSCTPManagerImp* CUXSCTPManagerImp::GetInstance() {
  CUXSCTPManagerImp* manager = CYMSingletonT<CUXSCTPManagerImp>::Instance();
  // Cheap test on each call; StartTick repeats it under its mutex, so two threads arriving
  // together still schedule one timer.
  if (!manager->m_bTickStarted) manager->StartTick();
  return manager;
}

CUXSCTPManagerImp::CUXSCTPManagerImp() {
  m_Carriers.max_load_factor(1.0f);
  usrsctp_init_nothreads(0, &CUXSCTPManagerImp::conn_output, &CUXSCTPManagerImp::debug_printf_stack);
  // conn_output ignores the tos byte, so ECN marks could not reach the wire.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // With 2, usrsctp stays silent on packets that match no association instead of answering with an
  // ABORT.
  usrsctp_sysctl_set_sctp_blackhole(2);
  usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactor();
  // Published last: until then conn_output finds no manager and refuses packets.
  s_pLive.store(this);
}

std::atomic<CUXSCTPManagerImp*> CUXSCTPManagerImp::s_pLive{nullptr};

// Order matters: the timer stops first, then the table's carriers are released while usrsctp still
// runs, because their destructors deregister from it. The swap lets those destructors run without
// the table mutex.
CUXSCTPManagerImp::~CUXSCTPManagerImp() {
  m_TickTimer.Cancel();
  std::unordered_map<tlayer::CYMPairInetAddr, CYMAutoPtr<CUXSCTPUdpTransport>, tlayer::InetAddrHash> gone;
  {
    CYMMutexGuard guard(m_TableMutex);
    gone.swap(m_Carriers);
  }
  gone.clear();
  usrsctp_finish();
  s_pLive.store(nullptr);
}

void CUXSCTPManagerImp::StartTick() {
  // usrsctp's clock runs from the first use in every process (its
  // retransmissions and heartbeats need it); the idle sweep joins it once
  // the idle time-out is set.
  CYMMutexGuard guard(m_TickMutex);
  if (m_bTickStarted || !m_pReactor) return;
  m_bTickStarted = true;
  // Set before scheduling; left at 0, the first tick would hand usrsctp the whole clock value as
  // elapsed time.
  m_lLastTick = NowMs();
  // Splits milliseconds into seconds and microseconds: 2000 gives (2, 0), 1500 would give (1,
  // 500000).
  m_TickTimer.Schedule(this, CYMTimeValue(m_lTickInterval / 1000, (m_lTickInterval % 1000) * 1000));
}

int CUXSCTPManagerImp::SetUDPIdleTimeOut(long milliseconds) {
  CYMMutexGuard guard(m_TableMutex);
  if (m_bIdleSet) return CYM_OK;
  m_bIdleSet = true;
  // Out of range falls to 3000 rather than to the nearer limit: 3600001 also becomes 3000. Setting
  // m_bIdleSet is what turns the sweep in OnTimer on, so the initial 60000 is never swept with.
  m_lIdleTimeOut = milliseconds >= 3000 && milliseconds <= 3600000 ? milliseconds : 3000;
  return CYM_OK;
}

void CUXSCTPManagerImp::OnTimer(uxstacktp::CPSTimerWrapperID*) {
  const int64_t now = NowMs();
  const int64_t elapsed = now - m_lLastTick;
  m_lLastTick = now;
  // Passes the time really elapsed, so a late tick does not slow usrsctp's clock. A clock step
  // back counts as 0; -5 cast to unsigned would be over four billion. Packets sent from here
  // refresh their carriers before the sweep below looks at them.
  usrsctp_handle_timers(static_cast<uint32_t>(elapsed > 0 ? elapsed : 0));
  std::vector<CYMAutoPtr<CUXSCTPUdpTransport>> idle;
  {
    CYMMutexGuard guard(m_TableMutex);
    if (!m_bIdleSet) return;
    for (auto it = m_Carriers.begin(); it != m_Carriers.end();) {
      // The test is strict and runs once per tick: with a 3000 ms limit and 2000 ms ticks, a
      // carrier last used at 0 survives the tick at 2000 and goes at 4000.
      if (it->second->CheckTimeOut(now, m_lIdleTimeOut)) {
        CYM_TRACE(1, "CUXSCTPManagerImp::OnTimer, idle carrier removed " << it->first.second.ToString());
        idle.push_back(it->second);
        // Only the table's reference goes. Unlike RemoveTransport, the sweep does not disconnect,
        // so a carrier an association still holds keeps working but can no longer be found by its
        // pair.
        it = m_Carriers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropped outside the lock: the last reference disconnects the carrier.
}

int CUXSCTPManagerImp::AddTransport(const tlayer::CYMPairInetAddr& pair, CUXSCTPUdpTransport* carrier) {
  if (!carrier) return CYM_ERROR_INVALID_ARG;
  CYMMutexGuard guard(m_TableMutex);
  if (m_Carriers.count(pair)) return CYM_ERROR_FAILURE;
  m_Carriers.emplace(pair, CYMAutoPtr<CUXSCTPUdpTransport>(carrier));
  return CYM_OK;
}

// Adds no reference: the pointer is good only while the table or another holder keeps the carrier,
// so take one before anything can remove the entry.
CUXSCTPUdpTransport* CUXSCTPManagerImp::GetTransport(const tlayer::CYMPairInetAddr& pair) {
  CYMMutexGuard guard(m_TableMutex);
  auto it = m_Carriers.find(pair);
  return it == m_Carriers.end() ? nullptr : it->second.Get();
}

int CUXSCTPManagerImp::RemoveTransport(const tlayer::CYMPairInetAddr& pair) {
  CYMAutoPtr<CUXSCTPUdpTransport> gone;
  {
    CYMMutexGuard guard(m_TableMutex);
    auto it = m_Carriers.find(pair);
    if (it == m_Carriers.end()) return CYM_ERROR_FAILURE;
    gone = it->second;
    m_Carriers.erase(it);
  }
  // Disconnects outside the table mutex, and even when others still hold the carrier: their later
  // sends fail.
  gone->Disconnect();
  return CYM_OK;
}

void CUXSCTPManagerImp::RegisterCarrier(CUXSCTPUdpTransport* carrier) {
  CYMMutexGuard guard(m_LiveMutex);
  m_Live.insert(carrier);
}

void CUXSCTPManagerImp::DeregisterCarrier(CUXSCTPUdpTransport* carrier) {
  CYMMutexGuard guard(m_LiveMutex);
  m_Live.erase(carrier);
}

CUXSCTPUdpTransport* CUXSCTPManagerImp::FindCarrier(void* address) {
  CYMMutexGuard guard(m_LiveMutex);
  // The address is only compared until it is found in the set, so a pointer to a carrier that has
  // gone is never dereferenced.
  return m_Live.count(address) ? static_cast<CUXSCTPUdpTransport*>(address) : nullptr;
}

int CUXSCTPManagerImp::conn_output(void* address, void* buffer, size_t length, uint8_t tos, uint8_t set_df) {
  (void)tos;
  (void)set_df;
  if (!address) return -1;
  // Reads the pointer instead of calling GetInstance, since usrsctp may call back while the
  // manager is being built or torn down.
  CUXSCTPManagerImp* manager = s_pLive.load();
  CUXSCTPUdpTransport* carrier = manager ? manager->FindCarrier(address) : nullptr;
  if (!carrier) return -1;
  return carrier->SendUDP(buffer, length) == CYM_OK ? 0 : -1;
}

void CUXSCTPManagerImp::debug_printf_stack(const char* format, ...) {
  // Longer messages are cut to 1023 characters plus the terminator.
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  fputs(line, stdout);
}

int CUXSCTPManagerImp::CreateSCTPClient(IUXSCTPConnector*& out) {
  out = nullptr;
  CYMThread* user = CallingThread();
  CYMThread* reactor = GetReactorThread();
  // An event queue is required even on the reactor thread. On this and every other failure the
  // caller's pointer stays null.
  if (!user || !reactor) return CYM_ERROR_FAILURE;
  IUXSCTPConnector* made = nullptr;
  if (reactor->IsCurrentThread()) {
    made = new (std::nothrow) CUXSCTPConnector(this);
    if (!made) return CYM_ERROR_FAILURE;
  } else {
    made = new (std::nothrow) CUXSCTPConnectorThreadProxy(this, reactor, user);
    if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  }
  made->AddReference();
  out = made;
  return CYM_OK;
}

// Follows the same choice as CreateSCTPClient, so a change to thread checks, error codes or the
// caller's reference belongs in both.
int CUXSCTPManagerImp::CreateSCTPServer(IUXSCTPAcceptor*& out) {
  out = nullptr;
  CYMThread* user = CallingThread();
  CYMThread* reactor = GetReactorThread();
  if (!user || !reactor) return CYM_ERROR_FAILURE;
  IUXSCTPAcceptor* made = nullptr;
  if (reactor->IsCurrentThread()) {
    made = new (std::nothrow) CUXSCTPAcceptor(this);
    if (!made) return CYM_ERROR_FAILURE;
  } else {
    made = new (std::nothrow) CUXSCTPAcceptorThreadProxy(this, reactor, user);
    if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  }
  made->AddReference();
  out = made;
  return CYM_OK;
}

}  // namespace uxsctp
