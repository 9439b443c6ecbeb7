// The zone keepalive, the send-anywhere sender and the anywhere handler of a
// node zone. They carry the two source-routed PDUs of the peer channels:
// the zone keepalive (201), sent to every known node on a timer, and the
// anywhere PDU (208), a small payload to one node or to every node. The
// sender writes the whole path into the PDU (header, then one 40-byte node
// location per hop, then the payload); every node on the way sends it on
// to the next entry of the list, changing only the hop index at byte 88.
// Every header is checked against the received length before it is read,
// and a relay follows the hop list only for a PDU from an authenticated
// channel.
#pragma once

#include <cstdint>
#include <list>

#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMNodeZone;
class CZOLMNodeDB;
class CZOLMNodeItem;
class CZOLMTransport;

// Source-routed PDU types and layout.
enum : uint16_t { ZOLM_ZONE_KEEPALIVE = 201, ZOLM_ANYWHERE = 208 };
constexpr size_t kZOLMSourceRoutedHeaderSize = 92;
constexpr size_t kZOLMHopEntrySize = 40;
// Anywhere payload: type 0 public data address update, 1 punch it.
enum : uint16_t { ZOLM_ANYWHERE_UPDATE_PUBLIC_ADDR = 0, ZOLM_ANYWHERE_PUNCH_IT = 1 };
constexpr size_t kZOLMAnywherePayloadSize = 68;

// True when the source-routed header fits in `length`: a length field
// within it, a hop list within the length field and a hop index inside the
// list.
bool ZOLMSourceRoutedFits(const char* data, unsigned long length);

class IZOLMNodeSendAnywhereSink {
 public:
  virtual ~IZOLMNodeSendAnywhereSink() = default;
  // The payload of an anywhere PDU for this node, from the node `source`.
  virtual void OnAnywhereMsg(CYMMessageBlock& payload, const utils::CZOLMNodeAddress& source) = 0;
};

class CZOLMNodeAnywhereHandler : public IZOLMNodeSendAnywhereSink {
 public:
  explicit CZOLMNodeAnywhereHandler(CZOLMNodeZone* zone) : m_zone(zone) {}
  ~CZOLMNodeAnywhereHandler() override = default;

  // Type 0 and 1 payloads are taken only when the node they are about is
  // `source`; other types and short payloads are ignored.
  void OnAnywhereMsg(CYMMessageBlock& payload, const utils::CZOLMNodeAddress& source) override;
  int HandleUpdateDataPublicAddr(const char* payload);
  int HandlePunchIt(const char* payload);
  // Tells every known node the public data address of `node`: CYM_OK.
  int SendUpdateDataPublicAddr(const utils::CZOLMNodeAddress& node, const CYMInetAddr& address);
  // Asks `node` to punch towards `address`: the send's result.
  int SendPunchIt(const utils::CZOLMNodeAddress& node, const CYMInetAddr& address);
  CZOLMNodeZone* GetZone() const { return m_zone; }

 private:
  CZOLMNodeZone* m_zone;
};

class CZOLMNodeZoneKeepAlive : public CYMTimerWrapperIDSink {
 public:
  explicit CZOLMNodeZoneKeepAlive(CZOLMNodeZone* zone);
  ~CZOLMNodeZoneKeepAlive() override = default;

  // Keeps the period (ms) and (re)starts the repeating timer (whole
  // seconds, at least one); 0 leaves it stopped. CYM_OK.
  int Init(uint32_t periodMs);
  // 0 stops the keepalive and keeps 0; any other value below 1000 becomes
  // 1000. The timer's result.
  int SetTimeout(int periodMs);
  int StartKeepAlive();
  void StopKeepAlive() { m_timer.Cancel(); }
  uint32_t GetPeriod() const { return static_cast<uint32_t>(m_periodMs); }
  // Keeps the period without touching the timer.
  void SetPeriod(uint32_t periodMs) { m_periodMs = static_cast<int>(periodMs); }
  bool IsRunning() const { return m_timer.IsScheduled(); }

  // One round: a keepalive to every node of the node DB but this one.
  void OnTimer(CYMTimerWrapperID* timer) override;
  // A PDU 201 of `length` received bytes over channel `from`. For this
  // node: the source's expiry is refreshed, CYM_OK, when `from` is
  // authenticated and is the source itself or this node's next hop towards
  // it (a neighbour missing from the node DB is added again from its
  // channel; an expired node the node DB remembers comes back when the
  // keepalive came the whole way of its hop list to the channel it arrived
  // on); any other channel is refused. Otherwise, from an
  // authenticated channel, sent on to the next hop (its result);
  // CYM_ERROR_FAILURE when dropped.
  int HandleKeepAlive(const char* data, unsigned long length, bool authenticated, CZOLMTransport* from);
  // Without the channel: relays only, refreshes nothing.
  int HandleKeepAlive(const char* data, unsigned long length, bool authenticated);
  uint64_t GetRefusedCount() const { return m_refused; }
  // One keepalive along the route to the item's node; CYM_ERROR_FAILURE
  // when it is not sent (own item, no path, no channel).
  int SendKeepAlive(CZOLMNodeItem* item);

 private:
  CZOLMNodeZone* m_zone;
  CZOLMNodeDB* m_nodeDB;
  int m_periodMs = 4000;
  CYMTimerWrapperID m_timer;
  uint64_t m_refused = 0;
};

class CZOLMNodeSendAnywhere {
 public:
  explicit CZOLMNodeSendAnywhere(CZOLMNodeZone* zone);
  virtual ~CZOLMNodeSendAnywhere() = default;
  // Keeps the sink; CYM_OK.
  int Init(IZOLMNodeSendAnywhereSink* sink);

  // The payload to every node of the node DB but this one; CYM_OK.
  int SendAnywhere(const char* payload, unsigned long length);
  // One PDU 208 along the route: CYM_OK when a channel took it,
  // CYM_ERROR_FAILURE otherwise (the own item gives CYM_OK, nothing sent).
  int SendAnywhereToNode(const char* payload, unsigned long length, CZOLMNodeItem* item);
  int SendPacket(const utils::CZOLMNodeAddress& node, const char* payload, unsigned long length);
  // The bytes unchanged on the zone's channel to `node`.
  int SendToNeighor(const utils::CZOLMNodeAddress& node, const char* data, unsigned long length);
  // A PDU 208 of `length` received bytes: for this node, from an
  // authenticated channel, its payload goes to the sink (CYM_OK); for
  // another, from an authenticated channel, it is sent on. CYM_ERROR_FAILURE
  // when dropped.
  int HandleAnyWherePacket(const char* data, unsigned long length, bool authenticated);
  int HandleMyAnyWherePacket(const char* data, unsigned long length);

 private:
  CZOLMNodeZone* m_zone;
  CZOLMNodeDB* m_nodeDB;
  IZOLMNodeSendAnywhereSink* m_sink = nullptr;
};

// Builds a source-routed PDU of `type` from `from` to `to` along `path`
// (node addresses, the sender first) with `payload`; null when it does not
// fit in 65535 bytes.
CYMMessageBlock* ZOLMBuildSourceRouted(uint16_t type, const utils::CZOLMNodeAddress& from,
                                       const utils::CZOLMNodeAddress& to,
                                       const std::list<utils::CZOLMNodeAddress>& path, const char* payload,
                                       unsigned long length);
// Relays a checked source-routed PDU to the next entry of its list through
// the zone: the send's result, CYM_ERROR_FAILURE when the list ends or no
// channel leads there.
int ZOLMRelaySourceRouted(CZOLMNodeZone* zone, const char* data);

}  // namespace zolmservice
}  // namespace zolm
