#include "YMDijkstra.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace moxbase {

int CYMDijkstra::Init(IYMDijkstraSink* sink) {
  CYMMutexGuard guard(m_mutex);
  m_sink = sink;
  return sink ? CYM_OK : CYM_ERROR_INVALID_ARG;
}

int CYMDijkstra::Close() {
  CYMMutexGuard guard(m_mutex);
  m_sink = nullptr;
  return CYM_OK;
}

int CYMDijkstra::BuildTopology() {
  CYMMutexGuard guard(m_mutex);
  IYMDijkstraSink* sink = m_sink;
  if (!sink) return CYM_ERROR_NOT_INITIALIZED;

  (void)sink->GetNodeSize();
  std::list<QWORD> listed;
  sink->GetGraphNode(listed);
  std::vector<QWORD> ids(listed.begin(), listed.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const size_t n = ids.size();

  // Edges by index; ids are sorted, so smaller index = smaller device id.
  struct Edge {
    size_t to;
    QWORD weight;
  };
  std::vector<std::vector<Edge>> out(n), in(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      DWORD w = sink->GetCost(ids[i], ids[j]);
      if (m_sink != sink) return CYM_OK;  // closed from inside the sink
      if (w == 0) continue;
      out[i].push_back({j, w});
      in[j].push_back({i, w});
    }
  }

  const QWORD kUnreached = ~QWORD(0);
  std::vector<QWORD> dist(n);
  std::vector<size_t> pred(n);
  typedef std::pair<QWORD, size_t> Item;
  for (size_t s = 0; s < n; ++s) {
    std::fill(dist.begin(), dist.end(), kUnreached);
    dist[s] = 0;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    queue.push({0, s});
    while (!queue.empty()) {
      Item top = queue.top();
      queue.pop();
      if (top.first != dist[top.second]) continue;
      for (const Edge& e : out[top.second]) {
        QWORD d = top.first + e.weight;
        if (d < dist[e.to]) {
          dist[e.to] = d;
          queue.push({d, e.to});
        }
      }
    }
    // Ties: each vertex takes the smallest predecessor on a shortest path.
    // Weights are at least 1, so following predecessors always ends at s.
    for (size_t v = 0; v < n; ++v) {
      if (v == s || dist[v] == kUnreached) continue;
      for (const Edge& e : in[v]) {
        if (dist[e.to] != kUnreached && dist[e.to] + e.weight == dist[v]) {
          pred[v] = e.to;
          break;
        }
      }
    }
    for (size_t v = 0; v < n; ++v) {
      if (v == s || dist[v] == kUnreached) continue;
      std::list<QWORD> path;
      for (size_t at = v; at != s; at = pred[at]) path.push_front(ids[at]);
      path.push_front(ids[s]);
      sink->OnShortestPath(ids[s], ids[v], path);
      if (m_sink != sink) return CYM_OK;
    }
  }
  return CYM_OK;
}

}  // namespace moxbase
