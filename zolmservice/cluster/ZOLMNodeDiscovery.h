// Multicast discovery of neighbour nodes for one node zone. Each handler
// joins one group on the service's reactor thread (the ACE reactor
// singleton), announces the node with a 72-byte PDU on a repeating timer and
// reads the PDUs of other nodes, which it hands to the thread that made it
// for decoding. Sending and receiving are gated by the per-node service's
// discovery gate.
#pragma once

#include <ace/Event_Handler.h>

#include <atomic>
#include <cstdint>
#include <list>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMNodeZone;

// The discovery PDU. Numbers are big-endian on the wire, except an IPv4
// address, which travels as the base library's 4-byte form (s_addr order).
struct ZOLMDiscoveryPDU {
  enum { kSize = 72, kType = 9, kFamilyInet = 2, kFamilyInet6 = 30, kNameSize = 32 };

  uint16_t m_type = kType;
  uint16_t m_length = kSize;
  uint8_t m_address[16] = {};
  uint16_t m_port = 0;
  uint16_t m_family = kFamilyInet;
  uint32_t m_clusterid = 0;
  uint32_t m_datacenterid = 0;
  char m_name[kNameSize] = {};
  uint32_t m_nodeid = 0;

  // Family, port and address bytes of `addr` (an unset address counts as
  // IPv4 0.0.0.0).
  void SetAddress(const CYMInetAddr& addr);
  // IPv6 from the 16 bytes when the family is 30, else IPv4 from the first
  // four; the port set.
  CYMInetAddr GetAddress() const;
  // The name up to its first zero byte, never beyond the field.
  CYMString GetName() const;

  void ToBytes(uint8_t out[kSize]) const;
  void FromBytes(const uint8_t in[kSize]);
  // The receive filter: exactly 72 bytes starting with 00 09 (the length
  // field plays no part).
  static bool IsDiscoveryDatagram(const uint8_t* data, size_t length);
};

// One group. Start, stop and the last release belong to the thread that
// made it (its owning thread), which also decodes the received PDUs;
// handle_input and handle_timeout run on the reactor thread. Counted
// across threads: a received PDU travels to the owning thread with a
// reference, so the handler outlives every queued PDU.
class CDiscoveryHandler : public ACE_Event_Handler, public CYMReferenceControlT<CYMMutexThread> {
 public:
  enum { kReceiveBufferSize = 16384 };

  explicit CDiscoveryHandler(CZOLMService* service);

  // Joins the group on the interface of `local`'s IP (a failed join is
  // printed and the start goes on), switches multicast loopback off,
  // registers for input and schedules the announcement every interval
  // (whole seconds, at least one). CYM_OK.
  int StartDiscovery(int64_t intervalMs, const CYMString& group, uint16_t port, const CYMInetAddr& local,
                     CZOLMNodeZone* zone);
  // Removes the handler from the reactor, cancels its timer and closes the
  // socket; afterwards the reactor calls nothing and queued PDUs are not
  // decoded. CYM_OK, also when not started.
  int StopDiscovery();

  // The reactor's calls.
  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE handle) override;
  int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  int handle_signal(int signum, siginfo_t* info, ucontext_t* context) override;

  // Decodes one received PDU on the owning thread.
  void OnDiscoveryPDU(const uint8_t pdu[ZOLMDiscoveryPDU::kSize]);

  // The announcement this handler sends.
  void BuildPDU(uint8_t out[ZOLMDiscoveryPDU::kSize]) const;
  // The timer period for an interval in milliseconds: whole seconds, and
  // one second for anything below 1000 ms (a zero period would fire once).
  static int64_t IntervalSeconds(int64_t intervalMs);

  const CYMString& GetGroupAddressText() const { return m_groupText; }
  uint16_t GetPort() const { return m_port; }
  const CYMInetAddr& GetLocalAddr() const { return m_local; }
  const CYMInetAddr& GetGroupAddr() const { return m_group; }
  CYMThread* GetOwningThread() const { return m_thread; }
  bool IsStarted() const { return m_started; }
  bool IsJoined() const { return m_joined; }

  // Counters for the command line and tests: timer firings, PDUs sent,
  // datagrams read, PDUs decoded; the last decoded peer (owning thread).
  uint64_t GetTimeoutCount() const { return m_timeouts.load(); }
  uint64_t GetSentCount() const { return m_sent.load(); }
  uint64_t GetReadCount() const { return m_reads.load(); }
  uint64_t GetDecodedCount() const { return m_decoded; }
  const CYMInetAddr& GetLastPeerAddr() const { return m_lastPeer; }
  const CYMString& GetLastPeerName() const { return m_lastName; }

  // Test hooks: the gate read as open whatever the service says, and the
  // interface joined in place of the local address's (empty: no override),
  // so that tests join on the loopback interface only.
  static void ForceGateOpenForTest(bool open);
  static void SetJoinInterfaceForTest(const CYMString& ip);

 protected:
  ~CDiscoveryHandler() override;

 private:
  bool IsGateOpen() const;

  CZOLMService* m_service;
  CYMInetAddr m_group;
  CYMSocketMulticast m_socket;
  CYMString m_groupText;
  uint16_t m_port = 0;
  CYMThread* m_thread;
  CYMInetAddr m_local;
  CZOLMNodeZone* m_zone = nullptr;
  // The zone's ids, copied at the start for the reactor thread.
  uint32_t m_clusterid = 0;
  uint32_t m_datacenterid = 0;
  uint32_t m_nodeid = 0;

  ACE_Reactor* m_aceReactor = nullptr;
  long m_timerId = -1;
  std::atomic<bool> m_started{false};
  bool m_joined = false;

  std::atomic<uint64_t> m_timeouts{0};
  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_reads{0};
  // Owning thread only.
  uint64_t m_decoded = 0;
  CYMInetAddr m_lastPeer;
  CYMString m_lastName;
};

// One received PDU on its way to the handler's owning thread.
class CDiscoveryEvent : public IYMEvent {
 public:
  CDiscoveryEvent(CDiscoveryHandler* handler, const uint8_t pdu[ZOLMDiscoveryPDU::kSize]);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CDiscoveryHandler> m_handler;
  uint8_t m_pdu[ZOLMDiscoveryPDU::kSize];
};

// The discovery handlers of one node zone, in creation order. Used on one
// thread (deployment or command line); the list takes no lock.
class CZOLMNodeDiscovery {
 public:
  CZOLMNodeDiscovery(CZOLMService* service, CZOLMNodeZone* zone) : m_service(service), m_zone(zone) {}
  virtual ~CZOLMNodeDiscovery();
  CZOLMNodeDiscovery(const CZOLMNodeDiscovery&) = delete;
  CZOLMNodeDiscovery& operator=(const CZOLMNodeDiscovery&) = delete;

  // Creates, starts and lists a handler for the group: CYM_OK (the handler stays
  // listed whatever its start said), CYM_ERROR_FAILURE only when none could be made.
  int StartDiscovery(int64_t intervalMs, const CYMString& group, uint16_t port, const CYMInetAddr& local);
  // Stops and drops every handler whose group text and port are these; CYM_OK.
  int StopDiscovery(const CYMString& group, uint16_t port);
  // Stop and drop every handler.
  void StopAllDiscovery();
  void ShutdownDiscovery() { StopAllDiscovery(); }
  // Appends every handler to `out`.
  void GetDiscoveryList(std::list<CDiscoveryHandler*>& out) const;

 private:
  CZOLMService* m_service;
  CZOLMNodeZone* m_zone;
  std::list<CDiscoveryHandler*> m_handlers;  // one reference each
};

}  // namespace zolmservice
}  // namespace zolm
