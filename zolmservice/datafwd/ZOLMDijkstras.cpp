/*
 * Finds the cheapest route between two nodes of an undirected weighted graph, prints it and hands
 * it back as a list. Nodes are added first, then links that name them by position, then
 * ShortestRouteTo is asked once. It sets the start's distance to 0 and lets Dijkstras take the
 * nodes out of m_nodes, nearest first, leaving a chain of previous pointers that is read back from
 * the destination.
 */
#include "zolmservice/datafwd/ZOLMDijkstras.h"

#include <algorithm>
#include <new>

#include "moxbase/moxbase.h"
#include "osal/osal.h"

namespace zolm {
namespace zolmservice {

namespace {
constexpr int32_t kUnreached = 2147483647;
}

int CZOLMDijkstras::AddNode(uint32_t id) {
  std::unique_ptr<Node> node(new (std::nothrow) Node());
  if (!node) return CYM_ERROR_FAILURE;
  node->id = id;
  // m_nodes is the working list that the run empties, while m_madeNodes owns the node, so edges
  // and previous chains stay valid afterwards.
  m_nodes.push_back(node.get());
  m_madeNodes.push_back(std::move(node));
  return CYM_OK;
}

int CZOLMDijkstras::AddLink(uint32_t a, uint32_t b, int cost) {
  if (a >= m_nodes.size() || b >= m_nodes.size()) return CYM_ERROR_FAILURE;
  std::unique_ptr<Edge> edge(new (std::nothrow) Edge());
  if (!edge) return CYM_ERROR_FAILURE;
  edge->node1 = m_nodes[a];
  edge->node2 = m_nodes[b];
  edge->distance = cost;
  m_edges.push_back(edge.get());
  m_madeEdges.push_back(std::move(edge));
  return CYM_OK;
}

int CZOLMDijkstras::ShortestRouteTo(uint32_t start, uint32_t dest, std::list<uint32_t>& route) {
  if (start >= m_nodes.size() || dest >= m_nodes.size()) return CYM_ERROR_FAILURE;
  // Taken before the run, because positions mean nothing once m_nodes is empty; a second call
  // fails the check above for the same reason.
  Node* destination = m_nodes[dest];
  m_nodes[start]->distance = 0;
  Dijkstras();
  osal_printf("Distance from start: %d\n", destination->distance);
  // An unreached destination has no previous, so its route is the destination alone and the result
  // is still CYM_OK.
  for (Node* node = destination; node; node = node->previous) {
    osal_printf("%u ", node->id);
    route.push_back(node->id);
  }
  return CYM_OK;
}

void CZOLMDijkstras::PrintShortestRouteTo(Node* node) {
  if (!node) return;
  osal_printf("Distance from start: %d\n", node->distance);
  for (Node* at = node; at; at = at->previous) osal_printf("%u ", at->id);
  osal_printf("\n");
}

std::vector<CZOLMDijkstras::Edge*>* CZOLMDijkstras::AdjacentEdges(std::vector<Edge*>& edges, Node* node) {
  // The caller owns the returned vector.
  std::vector<Edge*>* adjacent = new std::vector<Edge*>();
  for (Edge* edge : edges) {
    Node* other = nullptr;
    if (edge->node1 == node) {
      other = edge->node2;
    } else if (edge->node2 == node) {
      other = edge->node1;
    }
    if (!other) continue;
    osal_printf("adjacent: %u\n", other->id);
    adjacent->push_back(edge);
  }
  return adjacent;
}

void CZOLMDijkstras::RemoveEdge(std::vector<Edge*>& edges, Edge* edge) {
  auto it = std::find(edges.begin(), edges.end(), edge);
  if (it != edges.end()) edges.erase(it);
}

bool CZOLMDijkstras::Contains(std::vector<Node*>& nodes, Node* node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

int CZOLMDijkstras::Distance(Node* a, Node* b) {
  for (Edge* edge : m_edges) {
    if ((edge->node1 == a && edge->node2 == b) || (edge->node1 == b && edge->node2 == a)) return edge->distance;
  }
  return -1;
}

// Two edges to one neighbour list it twice, which only repeats the same comparison in Dijkstras.
// The caller owns the vector.
std::vector<CZOLMDijkstras::Node*>* CZOLMDijkstras::AdjacentRemainingNodes(Node* node) {
  std::vector<Node*>* adjacent = new std::vector<Node*>();
  for (Edge* edge : m_edges) {
    Node* other = nullptr;
    if (edge->node1 == node) {
      other = edge->node2;
    } else if (edge->node2 == node) {
      other = edge->node1;
    }
    if (other && Contains(m_nodes, other)) adjacent->push_back(other);
  }
  return adjacent;
}

CZOLMDijkstras::Node* CZOLMDijkstras::ExtractSmallest(std::vector<Node*>& nodes) {
  if (nodes.empty()) return nullptr;
  size_t smallest = 0;
  for (size_t at = 1; at < nodes.size(); ++at) {
    // The strict comparison keeps the earliest node on a tie.
    if (nodes[at]->distance < nodes[smallest]->distance) smallest = at;
  }
  Node* node = nodes[smallest];
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(smallest));
  return node;
}

// With links 0-1 cost 4, 1-2 cost 1 and 0-2 cost 7, starting at 0: node 0 gives 1 the distance 4
// and 2 the distance 7, then node 1 lowers 2 to 5, so the route to 2 reads 2, 1, 0.
void CZOLMDijkstras::Dijkstras() {
  while (!m_nodes.empty()) {
    Node* u = ExtractSmallest(m_nodes);
    // Nothing left can be reached from here on; the loop still drains the list.
    if (u->distance == kUnreached) continue;
    std::unique_ptr<std::vector<Node*>> adjacent(AdjacentRemainingNodes(u));
    for (Node* v : *adjacent) {
      // Summed wide: a large cost cannot wrap into a short distance.
      const int64_t candidate = static_cast<int64_t>(Distance(u, v)) + u->distance;
      if (candidate < v->distance) {
        v->distance = static_cast<int32_t>(candidate);
        v->previous = u;
      }
    }
  }
}

}  // namespace zolmservice
}  // namespace zolm
