// The data plane of one per-node service: the forwarding table with its
// forwarders (router, default, direct and P2P), the data-forwarding
// channels and the P2P service. The P2P forwarder, channels and sessions
// are not built yet.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMMessage.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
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
  // "zolm-default", "zolm-direct", "zolm-router") and makes "zolm-router"
  // current while the P2P forwarder is not built. CYM_OK.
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

// Over P2P sessions; the sessions are not built yet: local delivery only.
class CZOLMDataP2PFwd : public CZOLMDataFwdBase {
 public:
  using CZOLMDataFwdBase::CZOLMDataFwdBase;
  CYMString GetFwdName() override { return "zolm-p2p"; }
  CYMString GetFwdDesc() override { return "data p2p forwarding"; }
  int DataForwarding(IZOLMDataServer* server, ZOLMPacketPDU& pdu, unsigned long length) override;
};

class CZOLMDataFwdChannelManager {
 public:
  explicit CZOLMDataFwdChannelManager(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMDataFwdChannelManager() = default;
  int Init() { return CYM_OK; }
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

class CZOLMP2PService {
 public:
  explicit CZOLMP2PService(CZOLMService* service) : m_service(service) {}
  virtual ~CZOLMP2PService() = default;
  CZOLMService* GetService() const { return m_service; }

 private:
  CZOLMService* m_service;
};

}  // namespace zolmservice
}  // namespace zolm
