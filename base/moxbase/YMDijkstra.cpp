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
  listed.clear();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const size_t n = ids.size();

  // Edges by index, in compressed rows (row i: the edges out of vertex i);
  // ids are sorted, so smaller index = smaller device id.
  struct Edge {
    DWORD to;
    DWORD weight;
  };
  std::vector<size_t> first(n + 1, 0);
  std::vector<Edge> edges;
  std::vector<YMDijkstraEdge> listedEdges;
  if (sink->GetEdges(listedEdges)) {
    if (m_sink != sink) return CYM_OK;  // closed from inside the sink
    auto indexOf = [&ids](QWORD id) -> DWORD {
      auto it = std::lower_bound(ids.begin(), ids.end(), id);
      return it != ids.end() && *it == id ? static_cast<DWORD>(it - ids.begin()) : kYMDijkstraNoVertex;
    };
    struct Indexed {
      DWORD from;
      DWORD to;
      DWORD weight;
    };
    std::vector<Indexed> kept;
    kept.reserve(listedEdges.size());
    for (const YMDijkstraEdge& e : listedEdges) {
      if (e.cost == 0 || e.from == e.to) continue;
      const DWORD a = indexOf(e.from), b = indexOf(e.to);
      if (a == kYMDijkstraNoVertex || b == kYMDijkstraNoVertex) continue;
      kept.push_back({a, b, e.cost});
    }
    listedEdges = std::vector<YMDijkstraEdge>();
    // Rows in listing order; of a pair listed twice the first counts.
    for (const Indexed& e : kept) ++first[e.from + 1];
    for (size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    edges.resize(kept.size());
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (const Indexed& e : kept) edges[fill[e.from]++] = {e.to, e.weight};
    std::vector<DWORD> seenIn(n, kYMDijkstraNoVertex);
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t begin = first[i], end = first[i + 1];
      first[i] = out;
      for (size_t k = begin; k < end; ++k) {
        if (seenIn[edges[k].to] == i) continue;
        seenIn[edges[k].to] = static_cast<DWORD>(i);
        edges[out++] = edges[k];
      }
    }
    first[n] = out;
    edges.resize(out);
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        DWORD w = sink->GetCost(ids[i], ids[j]);
        if (m_sink != sink) return CYM_OK;  // closed from inside the sink
        if (w == 0) continue;
        edges.push_back({static_cast<DWORD>(j), w});
      }
      first[i + 1] = edges.size();
    }
  }

  const bool trees = sink->OnShortestPathTreeBegin(ids.data(), static_cast<DWORD>(n));
  if (m_sink != sink) return CYM_OK;

  const QWORD kUnreached = ~QWORD(0);
  std::vector<QWORD> dist(n);
  std::vector<DWORD> pred(n);
  typedef std::pair<QWORD, DWORD> Item;
  std::vector<Item> heap;
  const std::greater<Item> later{};
  for (size_t s = 0; s < n; ++s) {
    std::fill(dist.begin(), dist.end(), kUnreached);
    std::fill(pred.begin(), pred.end(), kYMDijkstraNoVertex);
    dist[s] = 0;
    heap.clear();
    heap.push_back({0, static_cast<DWORD>(s)});
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const Item top = heap.back();
      heap.pop_back();
      const DWORD u = top.second;
      if (top.first != dist[u]) continue;
      for (size_t k = first[u], end = first[u + 1]; k < end; ++k) {
        const Edge& e = edges[k];
        const QWORD d = top.first + e.weight;
        if (d < dist[e.to]) {
          dist[e.to] = d;
          pred[e.to] = u;
          heap.push_back({d, e.to});
          std::push_heap(heap.begin(), heap.end(), later);
        } else if (d == dist[e.to] && u < pred[e.to]) {
          // Ties: each vertex takes the smallest predecessor on a shortest
          // path. Weights are at least 1, so every such predecessor is
          // settled, and relaxes this edge, before the vertex itself: its
          // predecessor is final when it is settled, and following
          // predecessors always ends at s.
          pred[e.to] = u;
        }
      }
    }
    if (trees) {
      sink->OnShortestPathTree(static_cast<DWORD>(s), pred.data());
      if (m_sink != sink) return CYM_OK;
      continue;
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
