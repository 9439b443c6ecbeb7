// The data plane of one per-node service: the forwarding table with its
// forwarders (router, default, direct and P2P), the data-forwarding
// channels and the P2P service.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMMessage.h"
#include "moxbase/moxbase.h"
#include "zolmservice/datafwd/ZOLMP2P.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMTransport;
class IZOLMDataServer;
using utils::ZOLMPacketPDU;

// A forwarder: decides where a data packet of the UDP data plane goes.
class IZOLMDataFwd {
 public:
  virtual ~IZOLMDataFwd() = default;
  // Higher wins the selection.
  virtual int32_t GetPriority() = 0;
  // The key in the forwarding table.
  virtual CYMString GetFwdName() = 0;
  virtual CYMString GetFwdDesc() = 0;
  // CYM_OK or CYM_ERROR_FAILURE.
  virtual int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) = 0;
};

// Forwarders by name (not owned) and the current one.
class CZOLMDataFwdTable {
 public:
  explicit CZOLMDataFwdTable(CZOLMService* service);
  virtual ~CZOLMDataFwdTable() = default;
  CZOLMDataFwdTable(const CZOLMDataFwdTable&) = delete;
  CZOLMDataFwdTable& operator=(const CZOLMDataFwdTable&) = delete;

  // Registers the node's own forwarders through the service ("zolm-p2p",
  // "zolm-default", "zolm-direct", "zolm-router"); the first registered,
  // "zolm-p2p", stays current. CYM_OK.
  int Init();
  // Adds or replaces the entry under the forwarder's name and re-selects
  // the current forwarder. CYM_OK; CYM_ERROR_INVALID_ARG for a null forwarder.
  int RegisterFwdOp(IZOLMDataFwd* op);
  // Removes the entry under the forwarder's name, if any; when it was the
  // current forwarder another one is selected. CYM_OK; CYM_ERROR_INVALID_ARG for null.
  int UnRegisterFwdOp(IZOLMDataFwd* op);
  // Makes the named forwarder current; an unknown name changes nothing.
  void SelectFwd(const CYMString& name);
  IZOLMDataFwd* GetFwdOp(const CYMString& name) const;
  void GetFwdList(std::list<IZOLMDataFwd*>& out) const;
  // Runs the selection and returns the current forwarder (null when none).
  IZOLMDataFwd* GetNextFwd();

 private:
  // Keeps the current forwarder unless an entry has a strictly higher
  // priority; without a current one the first entry is taken.
  void Select();

  CZOLMService* m_service;
  IZOLMDataFwd* m_current = nullptr;
  std::unordered_map<CYMString, IZOLMDataFwd*, CYMStringHash> m_fwds;
  std::list<std::unique_ptr<IZOLMDataFwd>> m_own;
};

// The node's own forwarders. Each delivers a packet for this node through
// the router table (the process endpoint registered under the zone's ids,
// the process number at byte 84 and the service number at byte 80), so a
// node never sends its own packets to itself.
class CZOLMDataFwdBase : public IZOLMDataFwd {
 public:
  explicit CZOLMDataFwdBase(CZOLMService* service) : m_service(service) {}
  int32_t GetPriority() override { return 100; }

 protected:
  bool IsForThisNode(const ZOLMPacketPDU& pdu) const;
  // Router-table delivery: the item's result, CYM_ERROR_FAILURE without one.
  int DeliverLocally(ZOLMPacketPDU& pdu, unsigned long length);
  // One datagram to the next node of the route: CYM_ERROR_FAILURE without a
  // path or without its "pubipaddr".
  int SendAlongRoute(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length);
  CZOLMService* m_service;
};

// Towards the next hop of the route, to its public IP address.
class CZOLMDataRouterFwd : public CZOLMDataFwdBase {
 public:
  using CZOLMDataFwdBase::CZOLMDataFwdBase;
  CYMString GetFwdName() override { return "zolm-router"; }
  CYMString GetFwdDesc() override { return "data router forwarding"; }
  int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) override;
};

// Straight to the destination's public IP address from the node DB; the
// route when the node DB has none.
class CZOLMDataDefaultFwd : public CZOLMDataFwdBase {
 public:
  using CZOLMDataFwdBase::CZOLMDataFwdBase;
  CYMString GetFwdName() override { return "zolm-default"; }
  CYMString GetFwdDesc() override { return "data default forwarding"; }
  int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) override;
};

class CZOLMDataDirectFwd : public CZOLMDataDefaultFwd {
 public:
  using CZOLMDataDefaultFwd::CZOLMDataDefaultFwd;
  CYMString GetFwdName() override { return "zolm-direct"; }
  CYMString GetFwdDesc() override { return "data direct forwarding"; }
};

// Over P2P sessions: a packet for another node goes straight to the
// address that hole punching found; without a session it starts (or finds)
// the pair's try and is dropped: CYM_ERROR_FAILURE, and counted.
class CZOLMDataP2PFwd : public CZOLMDataFwdBase {
 public:
  using CZOLMDataFwdBase::CZOLMDataFwdBase;
  CYMString GetFwdName() override { return "zolm-p2p"; }
  CYMString GetFwdDesc() override { return "data p2p forwarding"; }
  int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) override;
};

// One peer channel (not owned).
class CZOLMDataFwdChannel {
 public:
  explicit CZOLMDataFwdChannel(CZOLMTransport* channel) : m_channel(channel) {}
  // The channel's send result; CYM_ERROR_FAILURE without a channel.
  int SendPacket(CYMMessageBlock& block);
  CZOLMTransport* GetChannel() const { return m_channel; }

 private:
  CZOLMTransport* m_channel;
};

// Peer channels by node (cluster, datacenter and node id).
class CZOLMDataFwdChannelManager {
 public:
  explicit CZOLMDataFwdChannelManager(CZOLMService* service = nullptr) : m_service(service) {
    m_channels.max_load_factor(1.0f);
  }
  virtual ~CZOLMDataFwdChannelManager() = default;
  CZOLMDataFwdChannelManager(const CZOLMDataFwdChannelManager&) = delete;
  CZOLMDataFwdChannelManager& operator=(const CZOLMDataFwdChannelManager&) = delete;

  int Init() { return CYM_OK; }
  // CYM_ERROR_FAILURE when the node has an entry (or for a null channel).
  int AddPeerChannel(const utils::CZOLMNodeAddress& node, CZOLMTransport* channel);
  // Keyed by the channel's peer node.
  int AddPeerChannel(CZOLMTransport* channel);
  // CYM_ERROR_FAILURE when absent.
  int RemovePeerChannel(const utils::CZOLMNodeAddress& node);
  int RemovePeerChannel(CZOLMTransport* channel);
  CZOLMDataFwdChannel* FindPeerChannel(const utils::CZOLMNodeAddress& node) const;
  CZOLMDataFwdChannel* FindPeerChannel(uint32_t clusterId, uint32_t datacenterId, uint32_t nodeId) const;
  void CleanUp() { m_channels.clear(); }
  size_t GetSize() const { return m_channels.size(); }
  CZOLMService* GetService() const { return m_service; }

 private:
  struct Key {
    uint32_t cluster, datacenter, node;
    bool operator==(const Key& o) const { return cluster == o.cluster && datacenter == o.datacenter && node == o.node; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return (static_cast<size_t>(k.cluster) * 1000003u ^ k.datacenter) * 1000003u ^ k.node;
    }
  };
  CZOLMService* m_service;
  std::unordered_map<Key, std::unique_ptr<CZOLMDataFwdChannel>, KeyHash> m_channels;
};

}  // namespace zolmservice
}  // namespace zolm
