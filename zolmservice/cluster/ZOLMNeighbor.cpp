/*
 * Keeps a plain list of neighbour pointers: adding skips null, listing appends to the caller's
 * list, removal drops every match.
 */
#include "zolmservice/cluster/ZOLMNeighbor.h"

namespace zolm {
namespace zolmservice {

void CZOLMNeighborManager::AddNeighbor(CZOLMNeighbor* neighbor) {
  if (neighbor) m_neighbors.push_back(neighbor);
}

void CZOLMNeighborManager::GetNeighborList(std::list<CZOLMNeighbor*>& out) const {
  out.insert(out.end(), m_neighbors.begin(), m_neighbors.end());
}

void CZOLMNeighborManager::RemoveNeighbor(CZOLMTransport* channel) {
  // Reads each listed neighbour, so an entry has to go before its neighbour is destroyed.
  m_neighbors.remove_if([channel](CZOLMNeighbor* n) { return n->GetChannel() == channel; });
}

void CZOLMNeighborManager::RemoveNeighbor(CZOLMNeighbor* neighbor) { m_neighbors.remove(neighbor); }

}  // namespace zolmservice
}  // namespace zolm
