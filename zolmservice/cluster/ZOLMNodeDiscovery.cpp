/*
 * Announces this node to a multicast group at a fixed interval and takes in the announcements of
 * other nodes. The ACE reactor drives both directions: its timer builds and sends a PDU, and a
 * readable socket leads to a read, a format check and an event posted to the thread that
 * constructed the handler, where the PDU is decoded and remembered. Both directions do nothing
 * further while the service's discovery gate is closed. CZOLMNodeDiscovery holds one reference to
 * each started handler and stops the handler before giving that reference up.
 */
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"

#include <ace/Object_Manager.h>
#include <ace/Reactor.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "osal/osal.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

std::atomic<bool> g_gateForcedOpen{false};
std::mutex g_hookMutex;
std::string g_joinInterface;

// Integers travel with the high byte first, whatever the host's order: 0x1234 is written as 0x12,
// 0x34.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
  // shifted into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Offsets of the PDU's fields.
enum {
  // Wire layout, independent of how the compiler lays out the class. The address has 16 bytes (8
  // to 23), the name 32 (36 to 67), and the node id ends at byte 71.
  kOffType = 0,
  kOffLength = 2,
  kOffReserved = 4,
  kOffAddress = 8,
  kOffPort = 24,
  kOffFamily = 26,
  kOffCluster = 28,
  kOffDatacenter = 32,
  kOffName = 36,
  kOffNode = 68,
};

}  // namespace

// ---------------------------------------------------------------------------
// ZOLMDiscoveryPDU

void ZOLMDiscoveryPDU::SetAddress(const CYMInetAddr& addr) {
  // An IPv4 address fills only the first four bytes, so the rest must be cleared of any earlier
  // IPv6 address.
  memset(m_address, 0, sizeof(m_address));
  m_port = addr.GetPort();
  if (addr.GetType() == CYM_AF_INET6) {
    m_family = kFamilyInet6;
    addr.GetIp6AddrIn16Bytes(m_address);
  } else {
    m_family = kFamilyInet;
    const uint32_t v4 = addr.IsSet() ? addr.GetIpAddrIn4Bytes() : 0;
    memcpy(m_address, &v4, sizeof(v4));  // as the base library holds it
  }
}

CYMInetAddr ZOLMDiscoveryPDU::GetAddress() const {
  CYMInetAddr addr;
  // Any family value other than kFamilyInet6 is read as IPv4, including unknown ones from the
  // network.
  if (m_family == kFamilyInet6) {
    addr.SetIp6AddrBy16Bytes(m_address);
  } else {
    uint32_t v4;
    memcpy(&v4, m_address, sizeof(v4));
    addr.SetIpAddrBy4Bytes(v4, 1);
  }
  addr.SetPort(m_port);
  return addr;
}

// The length is bounded because a received name may fill the whole field without a terminating
// zero.
CYMString ZOLMDiscoveryPDU::GetName() const { return CYMString(m_name, strnlen(m_name, sizeof(m_name))); }

void ZOLMDiscoveryPDU::ToBytes(uint8_t out[kSize]) const {
  // Clearing first also gives the reserved bytes 4 to 7 their zero value; nothing below writes
  // them.
  memset(out, 0, kSize);
  Put16(out + kOffType, m_type);
  Put16(out + kOffLength, m_length);
  memcpy(out + kOffAddress, m_address, sizeof(m_address));
  Put16(out + kOffPort, m_port);
  Put16(out + kOffFamily, m_family);
  Put32(out + kOffCluster, m_clusterid);
  Put32(out + kOffDatacenter, m_datacenterid);
  memcpy(out + kOffName, m_name, sizeof(m_name));
  Put32(out + kOffNode, m_nodeid);
}

// Reads fixed offsets without checks, so the caller must supply kSize bytes; handle_input ensures
// this through IsDiscoveryDatagram.
void ZOLMDiscoveryPDU::FromBytes(const uint8_t in[kSize]) {
  m_type = Get16(in + kOffType);
  m_length = Get16(in + kOffLength);
  memcpy(m_address, in + kOffAddress, sizeof(m_address));
  m_port = Get16(in + kOffPort);
  m_family = Get16(in + kOffFamily);
  m_clusterid = Get32(in + kOffCluster);
  m_datacenterid = Get32(in + kOffDatacenter);
  memcpy(m_name, in + kOffName, sizeof(m_name));
  m_nodeid = Get32(in + kOffNode);
}

bool ZOLMDiscoveryPDU::IsDiscoveryDatagram(const uint8_t* data, size_t length) {
  // The length is tested before the bytes are touched. The type is a 16-bit value sent high byte
  // first, hence a zero followed by kType.
  return data && length == kSize && data[0] == 0 && data[1] == kType;
}

// ---------------------------------------------------------------------------
// CDiscoveryHandler

CDiscoveryHandler::CDiscoveryHandler(CZOLMService* service)
    : m_service(service), m_thread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT)) {}

CDiscoveryHandler::~CDiscoveryHandler() { StopDiscovery(); }

void CDiscoveryHandler::ForceGateOpenForTest(bool open) { g_gateForcedOpen.store(open); }

void CDiscoveryHandler::SetJoinInterfaceForTest(const CYMString& ip) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_joinInterface = ip;
}

bool CDiscoveryHandler::IsGateOpen() const {
  if (g_gateForcedOpen.load()) return true;
  return m_service && m_service->IsDiscoveryOpen();
}

// Whole seconds, rounded down but at least 1: 2500 gives 2, 999 and 0 give 1. ACE treats a zero
// repeat interval as a one-shot timer, so the lower bound keeps the announcements repeating.
int64_t CDiscoveryHandler::IntervalSeconds(int64_t intervalMs) {
  const int64_t seconds = intervalMs / 1000;
  return seconds < 1 ? 1 : seconds;
}

int CDiscoveryHandler::StartDiscovery(int64_t intervalMs, const CYMString& group, uint16_t port,
                                      const CYMInetAddr& local, CZOLMNodeZone* zone) {
  // A restart first gives up the earlier registration, timer and socket; on a handler that is not
  // started this does nothing.
  StopDiscovery();
  m_local = local;
  m_zone = zone;
  m_groupText = group;
  m_port = port;
  if (zone) {
    m_clusterid = zone->m_clusterid;
    m_datacenterid = zone->m_datacenterid;
    m_nodeid = zone->m_nodeid;
  }
  m_group = CYMInetAddr(group.c_str(), port);

  CYMString iface = local.GetIpDisplayName();
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_joinInterface.empty()) iface = g_joinInterface;
  }
  // A failed join is only traced; the start continues and still returns CYM_OK.
  m_joined = m_socket.Join(m_group, true, iface.empty() ? nullptr : iface.c_str()) == 0;
  if (!m_joined) {
    CYM_TRACE(0, "CDiscoveryHandler::StartDiscovery, join of " << m_group.ToString() << " on \"" << iface
                                                              << "\" failed, errno=" << errno);
    osal_printf("discovery join mcast failure\n");
  }
  // The node does not read its own announcements.
  m_socket.SetMulticastLoop(false);
  // Reads happen in a reactor callback, which must not block if no datagram is there after all.
  if (m_socket.IsOpen()) m_socket.SetNonBlocking(true);

  m_aceReactor = ACE_Reactor::instance();
  // Set before registering, because OnDiscoveryPDU drops whatever arrives while the flag is false.
  m_started = true;
  if (m_aceReactor) {
    if (m_aceReactor->register_handler(this, ACE_Event_Handler::READ_MASK) != 0) {
      CYM_TRACE(0, "CDiscoveryHandler::StartDiscovery, cannot register handle " << m_socket.GetHandle()
                                                                               << " with the reactor");
    }
    const ACE_Time_Value period(static_cast<time_t>(IntervalSeconds(intervalMs)));
    // The period is also the initial delay, so the first announcement leaves one interval after
    // the start, not at once.
    m_timerId = m_aceReactor->schedule_timer(this, nullptr, period, period);
    if (m_timerId == -1) CYM_TRACE(0, "CDiscoveryHandler::StartDiscovery, cannot schedule the timer");
  }
  osal_printf("Start Cluster Features!\n");
  return CYM_OK;
}

int CDiscoveryHandler::StopDiscovery() {
  // The exchange lets one caller do the teardown; repeated calls, such as the destructor's after
  // an explicit stop, return here.
  if (!m_started.exchange(false)) return CYM_OK;
  // The reactor takes its token for both calls, so no callback of this
  // handler is running or follows once they return; the socket closes last.
  // Once ACE has shut down its reactor is gone with it.
  if (m_aceReactor && !ACE_Object_Manager::shutting_down()) {
    // The reactor asks get_handle for the handle to remove, so the socket must still be open.
    // DONT_CALL suppresses the handle_close callback.
    m_aceReactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    m_aceReactor->cancel_timer(this);
  }
  m_aceReactor = nullptr;
  m_timerId = -1;
  m_socket.Leave();
  m_socket.Close();
  m_joined = false;
  return CYM_OK;
}

ACE_HANDLE CDiscoveryHandler::get_handle() const { return m_socket.GetHandle(); }

void CDiscoveryHandler::BuildPDU(uint8_t out[ZOLMDiscoveryPDU::kSize]) const {
  ZOLMDiscoveryPDU pdu;
  pdu.SetAddress(m_local);
  pdu.m_clusterid = m_clusterid;
  pdu.m_datacenterid = m_datacenterid;
  pdu.m_nodeid = m_nodeid;
  pdu.ToBytes(out);
}

// Returns 0 also after a failed send, since -1 would make the reactor cancel the timer; the next
// period simply tries again.
int CDiscoveryHandler::handle_timeout(const ACE_Time_Value& /*now*/, const void* /*arg*/) {
  ++m_timeouts;
  if (!IsGateOpen()) return 0;
  uint8_t pdu[ZOLMDiscoveryPDU::kSize];
  BuildPDU(pdu);
  if (m_socket.SendTo(pdu, sizeof(pdu), m_group) < 0) {
    osal_printf("SendDiscovery send() error\n");
    return 0;
  }
  ++m_sent;
  return 0;
}

int CDiscoveryHandler::handle_input(ACE_HANDLE /*handle*/) {
  // Every datagram is read, also one that is not decoded, so that the
  // reactor does not report it again and again.
  uint8_t buffer[kReceiveBufferSize];
  CYMInetAddr from;
  const ssize_t got = m_socket.RecvFrom(buffer, sizeof(buffer), from);
  if (got < 0) return 0;
  ++m_reads;
  if (!m_thread) {
    osal_printf("CDiscoveryHandler::handle_input error\n");
    return 0;
  }
  if (!IsGateOpen()) return 0;
  // Must precede the event, which copies a full PDU out of the buffer.
  if (!ZOLMDiscoveryPDU::IsDiscoveryDatagram(buffer, static_cast<size_t>(got))) return 0;
  IYMEventQueue* queue = m_thread->GetEventQueue();
  if (!queue) return -1;
  // The event takes its own copy, as the buffer ends with this callback while the event fires
  // later on the owning thread.
  CDiscoveryEvent* event = new (std::nothrow) CDiscoveryEvent(this, buffer);
  if (!event) return 0;
  if (queue->PostEvent(event) != CYM_OK) {
    CYM_TRACE(1, "CDiscoveryHandler::handle_input, the owning thread has stopped; PDU dropped");
  }
  return 0;
}

int CDiscoveryHandler::handle_close(ACE_HANDLE /*handle*/, ACE_Reactor_Mask /*mask*/) { return 0; }

int CDiscoveryHandler::handle_signal(int /*signum*/, siginfo_t* /*info*/, ucontext_t* /*context*/) { return 0; }

void CDiscoveryHandler::OnDiscoveryPDU(const uint8_t pdu[ZOLMDiscoveryPDU::kSize]) {
  // An event posted before StopDiscovery can still fire after it; its PDU is then ignored.
  if (!m_started) return;
  ZOLMDiscoveryPDU decoded;
  decoded.FromBytes(pdu);
  // The peer is decoded and kept for display; nothing acts on it.
  m_lastPeer = decoded.GetAddress();
  m_lastName = decoded.GetName();
  ++m_decoded;
}

// ---------------------------------------------------------------------------
// CDiscoveryEvent

CDiscoveryEvent::CDiscoveryEvent(CDiscoveryHandler* handler, const uint8_t pdu[ZOLMDiscoveryPDU::kSize])
    : m_handler(handler) {
  memcpy(m_pdu, pdu, sizeof(m_pdu));
}

int CDiscoveryEvent::OnEventFire() {
  if (m_handler) m_handler->OnDiscoveryPDU(m_pdu);
  return CYM_OK;
}

// ---------------------------------------------------------------------------
// CZOLMNodeDiscovery

CZOLMNodeDiscovery::~CZOLMNodeDiscovery() { StopAllDiscovery(); }

int CZOLMNodeDiscovery::StartDiscovery(int64_t intervalMs, const CYMString& group, uint16_t port,
                                       const CYMInetAddr& local) {
  CDiscoveryHandler* handler = new (std::nothrow) CDiscoveryHandler(m_service);
  if (!handler) return CYM_ERROR_FAILURE;
  handler->AddReference();
  // The handler is listed even if its join failed, and starting the same group and port twice
  // gives two handlers.
  handler->StartDiscovery(intervalMs, group, port, local, m_zone);
  m_handlers.push_back(handler);
  return CYM_OK;
}

// Stops every handler with this group text and port; finding none is also CYM_OK.
int CZOLMNodeDiscovery::StopDiscovery(const CYMString& group, uint16_t port) {
  for (auto it = m_handlers.begin(); it != m_handlers.end();) {
    CDiscoveryHandler* handler = *it;
    if (handler->GetGroupAddressText() == group && handler->GetPort() == port) {
      // Erased before the release, which may destroy the handler, so the list does not hold a
      // dangling pointer.
      it = m_handlers.erase(it);
      handler->StopDiscovery();
      handler->ReleaseReference();
    } else {
      ++it;
    }
  }
  return CYM_OK;
}

void CZOLMNodeDiscovery::StopAllDiscovery() {
  std::list<CDiscoveryHandler*> handlers;
  // The member list is already empty while the handlers are being stopped and released.
  handlers.swap(m_handlers);
  for (CDiscoveryHandler* handler : handlers) {
    handler->StopDiscovery();
    handler->ReleaseReference();
  }
}

void CZOLMNodeDiscovery::GetDiscoveryList(std::list<CDiscoveryHandler*>& out) const {
  // No reference is added for the caller, so these pointers must not be relied on after their
  // handlers are stopped here.
  out.insert(out.end(), m_handlers.begin(), m_handlers.end());
}

}  // namespace zolmservice
}  // namespace zolm
