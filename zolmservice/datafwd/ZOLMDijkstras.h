// A small single-source shortest-path component over an undirected
// weighted graph. Callers name nodes by their position in the order they
// were added; the ids are carried along and reported. One query per
// component: the computation takes every node out of the node list.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace zolm {
namespace zolmservice {

class CZOLMDijkstras {
 public:
  struct Node {
    uint32_t id = 0;
    Node* previous = nullptr;
    int32_t distance = 2147483647;
  };
  struct Edge {
    Node* node1 = nullptr;
    Node* node2 = nullptr;
    int32_t distance = 0;
  };

  CZOLMDijkstras() = default;
  ~CZOLMDijkstras() = default;
  CZOLMDijkstras(const CZOLMDijkstras&) = delete;
  CZOLMDijkstras& operator=(const CZOLMDijkstras&) = delete;

  // Appends an unreached node. 0.
  int AddNode(uint32_t id);
  // An edge between the nodes at positions a and b; 10001 for a position
  // outside the node list.
  int AddLink(uint32_t a, uint32_t b, int cost);
  // Writes the destination's distance and its route (destination first)
  // to standard output and into `route`. 10001 for a position outside the
  // node list.
  int ShortestRouteTo(uint32_t start, uint32_t dest, std::list<uint32_t>& route);
  void PrintShortestRouteTo(Node* node);

  // The edges of `edges` at `node`, each announced as "adjacent: <id>".
  std::vector<Edge*>* AdjacentEdges(std::vector<Edge*>& edges, Node* node);
  static void RemoveEdge(std::vector<Edge*>& edges, Edge* edge);
  static bool Contains(std::vector<Node*>& nodes, Node* node);
  // The cost of the first edge joining a and b; -1 when none does.
  int Distance(Node* a, Node* b);
  // The nodes joined to `node` that are still in the node list.
  std::vector<Node*>* AdjacentRemainingNodes(Node* node);
  // Removes and answers the first node of least distance; null when empty.
  static Node* ExtractSmallest(std::vector<Node*>& nodes);
  void Dijkstras();

  size_t GetNodeCount() const { return m_nodes.size(); }

 private:
  std::vector<Node*> m_nodes;
  std::vector<Edge*> m_edges;
  // Every node and edge made, kept until the component goes.
  std::vector<std::unique_ptr<Node>> m_madeNodes;
  std::vector<std::unique_ptr<Edge>> m_madeEdges;
};

}  // namespace zolmservice
}  // namespace zolm
