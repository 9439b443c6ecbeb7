// The neighbour records and their list.
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "zolmservice/cluster/ZOLMNeighbor.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::CZOLMNode;

// Channels are only compared by address here.
CZOLMTransport* Channel(int n) { return reinterpret_cast<CZOLMTransport*>(static_cast<uintptr_t>(0x1000 + n)); }

std::list<CZOLMNeighbor*> List(const CZOLMNeighborManager& manager) {
  std::list<CZOLMNeighbor*> out;
  manager.GetNeighborList(out);
  return out;
}

}  // namespace

TEST(NeighborTest, RecordKeepsItsChannelAndNodes) {
  CZOLMNeighbor neighbor(Channel(1), nullptr);
  EXPECT_EQ(Channel(1), neighbor.GetChannel());
  EXPECT_EQ(CZOLMNode(), neighbor.GetPeerNode());
  CZOLMNode peer;
  peer.SetNodeId(7);
  neighbor.SetPeerNode(peer);
  neighbor.SetLocalNode(peer);
  EXPECT_EQ(7u, neighbor.GetPeerNode().GetNodeId());
  EXPECT_EQ(7u, neighbor.GetLocalNode().GetNodeId());
}

// The list follows the order of addition; removal by channel takes every
// entry of that channel, removal by record every entry equal to it, and
// neither frees a record.
TEST(NeighborTest, ManagerListsInOrderAndRemovesByChannelOrRecord) {
  CZOLMNeighborManager manager(nullptr);
  std::unique_ptr<CZOLMNeighbor> a(new CZOLMNeighbor(Channel(1), nullptr));
  std::unique_ptr<CZOLMNeighbor> b(new CZOLMNeighbor(Channel(2), nullptr));
  std::unique_ptr<CZOLMNeighbor> c(new CZOLMNeighbor(Channel(1), nullptr));
  manager.AddNeighbor(a.get());
  manager.AddNeighbor(b.get());
  manager.AddNeighbor(c.get());
  manager.AddNeighbor(b.get());  // no duplicate check
  EXPECT_EQ((std::list<CZOLMNeighbor*>{a.get(), b.get(), c.get(), b.get()}), List(manager));

  manager.RemoveNeighbor(Channel(9));  // no neighbour on that channel
  EXPECT_EQ(4u, manager.GetSize());

  manager.RemoveNeighbor(b.get());
  EXPECT_EQ((std::list<CZOLMNeighbor*>{a.get(), c.get()}), List(manager));
  manager.RemoveNeighbor(Channel(1));
  EXPECT_TRUE(List(manager).empty());
  EXPECT_EQ(Channel(2), b->GetChannel());  // still alive: the manager owns none
}
