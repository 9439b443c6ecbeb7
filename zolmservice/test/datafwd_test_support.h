// Shared pieces of the node, link and application table tests: a peer
// channel that records what it is asked to send, and a per-node service
// built on its own.
#pragma once

#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace datafwd_test {

using zolm::utils::CZOLMApp;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;
using namespace zolm::zolmservice;

// Records every send as "<what> <datacenter>.<cluster>.<node>" (links:
// "<what> <from node id>-<to node id>:<cost>", packets: "packet <length>").
class RecordingChannel : public CZOLMTransport {
 public:
  RecordingChannel(const CZOLMNodeAddress& peer, bool ready) : CZOLMTransport(nullptr, ZOLM_MODULE_CLUSTER_CHANNEL) {
    m_peerNode.SetZOLMNodeAddr(peer);
    if (ready) DataSyncReady();
  }
  int SendPacket(const char*, unsigned long length) override {
    m_sent.push_back("packet " + std::to_string(length));
    return CYM_OK;
  }
  int SendPacket(CYMMessageBlock& block) override {
    m_sent.push_back("packet " + std::to_string(block.GetTopLevelLength()));
    return CYM_OK;
  }
  long Close(long) override { return CYM_OK; }
  void DisconnectPeer() override {}
  int Start() override { return CYM_OK; }
  int SendAddNode(const CZOLMNode& n) override { return Node("add node", n); }
  int SendUpdateNode(const CZOLMNode& n) override { return Node("update node", n); }
  int SendRemoveNode(const CZOLMNode& n) override { return Node("remove node", n); }
  int SendAddLink(const CZOLMLink& l) override { return Link("add link", l); }
  int SendUpdateLink(const CZOLMLink& l) override { return Link("update link", l); }
  int SendRemoveLink(const CZOLMLink& l) override { return Link("remove link", l); }
  int SendAddApp(const CZOLMApp& a) override { return Node("add app", a); }
  int SendUpdateApp(const CZOLMApp& a) override { return Node("update app", a); }
  int SendRemoveApp(const CZOLMApp& a) override { return Node("remove app", a); }

  std::vector<std::string> m_sent;

 private:
  int Node(const char* what, const zolm::utils::CZOLMAddress& n) {
    m_sent.push_back(std::string(what) + " " + std::to_string(n.GetDataCenterId()) + "." +
                     std::to_string(n.GetClusterId()) + "." + std::to_string(n.GetNodeId()));
    return CYM_OK;
  }
  int Link(const char* what, const CZOLMLink& l) {
    m_sent.push_back(std::string(what) + " " + std::to_string(l.m_first.GetNodeId()) + "-" +
                     std::to_string(l.m_second.GetNodeId()) + ":" + std::to_string(l.m_cost));
    return CYM_OK;
  }
};

// A node of datacenter 1, cluster 2 with that node id.
inline CZOLMNode MakeNode(uint32_t nodeId, uint32_t datacenterId = 1, uint32_t clusterId = 2) {
  CZOLMNode node;
  node.SetZOLMNodeAddr(CZOLMNodeAddress(datacenterId, clusterId, nodeId));
  return node;
}

inline CZOLMLink MakeLink(uint32_t from, uint32_t to, uint32_t cost) {
  return CZOLMLink(MakeNode(from), MakeNode(to), cost);
}

inline CZOLMApp MakeApp(uint32_t nodeId, uint16_t jno) {
  CZOLMApp app;
  app.SetZOLMNodeAddr(CZOLMNodeAddress(1, 2, nodeId));
  app.SetJno(jno);
  return app;
}

// A per-node service (datacenter and cluster 0) with all its tables (its
// own node not in the node DB), and a
// ready channel recorded in its zone, through which its announcements to
// the peers show.
struct ServiceWithChannel {
  explicit ServiceWithChannel(uint32_t nodeId)
      : service(new CZOLMServiceImp(nullptr, nullptr, nodeId)), channel(CZOLMNodeAddress(9, 9, 9), true) {
    service->Init();
    // The tables start empty: the service's own node (0.0.<id>) is taken
    // out again.
    CZOLMNode own = MakeNode(nodeId, 0, 0);
    service->GetNodeDB()->RemoveNode(own, false);
    service->GetNodeZone()->AddPeerChannel(&channel);
  }
  ~ServiceWithChannel() {
    if (service->GetNodeZone()) service->GetNodeZone()->RemovePeerChannel(&channel);
  }
  CYMAutoPtr<CZOLMService> service;
  RecordingChannel channel;
};

}  // namespace datafwd_test
