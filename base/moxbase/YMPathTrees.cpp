#include "YMPathTrees.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "YMEvent.h"
#include "YMFunctionEvent.h"
#include "YMThreadManager.h"

namespace moxbase {

namespace {

const DWORD kNone = kYMDijkstraNoVertex;
const QWORD kFar = ~QWORD(0);
// Sources handed to a thread at a time.
const size_t kChunk = 8;

// A 4-ary heap of vertices keyed by an outside array of distances, with
// decrease-key: each vertex is in it at most once.
class CHeap {
 public:
  void Size(size_t n) {
    if (m_pos.size() != n) m_pos.assign(n, kNone);
    m_heap.clear();
  }
  bool Empty() const { return m_heap.empty(); }
  // Inserts `v`, or moves it up after its key fell.
  void Push(DWORD v, const QWORD* key) {
    size_t at = m_pos[v];
    if (at == kNone) {
      at = m_heap.size();
      m_heap.push_back(v);
    }
    Up(at, key);
  }
  DWORD Pop(const QWORD* key) {
    const DWORD top = m_heap[0];
    m_pos[top] = kNone;
    const DWORD last = m_heap.back();
    m_heap.pop_back();
    if (!m_heap.empty()) {
      m_heap[0] = last;
      m_pos[last] = 0;
      Down(0, key);
    }
    return top;
  }

 private:
  void Up(size_t at, const QWORD* key) {
    const DWORD v = m_heap[at];
    const QWORD k = key[v];
    while (at > 0) {
      const size_t parent = (at - 1) / 4;
      const DWORD p = m_heap[parent];
      if (key[p] <= k) break;
      m_heap[at] = p;
      m_pos[p] = static_cast<DWORD>(at);
      at = parent;
    }
    m_heap[at] = v;
    m_pos[v] = static_cast<DWORD>(at);
  }
  void Down(size_t at, const QWORD* key) {
    const DWORD v = m_heap[at];
    const QWORD k = key[v];
    const size_t n = m_heap.size();
    for (;;) {
      const size_t first = at * 4 + 1;
      if (first >= n) break;
      size_t best = first;
      const size_t end = std::min(first + 4, n);
      for (size_t c = first + 1; c < end; ++c) {
        if (key[m_heap[c]] < key[m_heap[best]]) best = c;
      }
      if (key[m_heap[best]] >= k) break;
      m_heap[at] = m_heap[best];
      m_pos[m_heap[at]] = static_cast<DWORD>(at);
      at = best;
    }
    m_heap[at] = v;
    m_pos[v] = static_cast<DWORD>(at);
  }

  std::vector<DWORD> m_heap;
  std::vector<DWORD> m_pos;
};

}  // namespace

bool CYMPathStore::IndexOf(QWORD id, DWORD& index) const {
  const size_t n = m_ids.size();
  // Device ids are mostly dense slots: an id is then its own index.
  if (id < n && m_ids[id] == id) {
    index = static_cast<DWORD>(id);
    return true;
  }
  auto it = std::lower_bound(m_ids.begin(), m_ids.end(), id);
  if (it == m_ids.end() || *it != id) return false;
  index = static_cast<DWORD>(it - m_ids.begin());
  return true;
}

// What one thread needs for its sources. The stamps mark the entries that
// belong to the source at hand, so nothing is cleared between sources.
struct CYMPathTrees::Scratch {
  CHeap heap;
  std::vector<QWORD> dist;
  std::vector<QWORD> memo;  // distances in the stored tree
  std::vector<DWORD> memoStamp;
  std::vector<QWORD> fresh;  // distances after the change
  std::vector<DWORD> freshStamp;
  std::vector<DWORD> insideStamp;  // in the subtree below the changed edge
  std::vector<DWORD> markStamp;
  DWORD stamp = 0;
  std::vector<DWORD> walk;
  std::vector<DWORD> members;
  std::vector<DWORD> settled;
  std::vector<std::pair<DWORD, DWORD>> writes;  // vertex, new predecessor
  size_t reached = 0;
  size_t changedRows = 0;

  void Size(size_t n) {
    heap.Size(n);
    if (memo.size() == n) return;
    dist.assign(n, 0);
    memo.assign(n, 0);
    memoStamp.assign(n, 0);
    fresh.assign(n, 0);
    freshStamp.assign(n, 0);
    insideStamp.assign(n, 0);
    markStamp.assign(n, 0);
    stamp = 0;
  }
  void Next() {
    if (++stamp == 0) {
      std::fill(memoStamp.begin(), memoStamp.end(), 0);
      std::fill(freshStamp.begin(), freshStamp.end(), 0);
      std::fill(insideStamp.begin(), insideStamp.end(), 0);
      std::fill(markStamp.begin(), markStamp.end(), 0);
      stamp = 1;
    }
  }
  bool HasFresh(DWORD v) const { return freshStamp[v] == stamp; }
  void SetFresh(DWORD v, QWORD d) {
    fresh[v] = d;
    freshStamp[v] = stamp;
  }
  bool Mark(DWORD v) {
    if (markStamp[v] == stamp) return false;
    markStamp[v] = stamp;
    return true;
  }
};

CYMPathTrees::CYMPathTrees(int threads) {
  if (threads <= 0) {
    const unsigned cpus = std::thread::hardware_concurrency();
    threads = static_cast<int>(std::min(8u, std::max(1u, cpus)));
  }
  m_maxThreads = threads;
}

CYMPathTrees::~CYMPathTrees() {
  for (CYMThread* thread : m_helpers) CYMThreadManager::Instance()->DestroyThread(thread);
}

void CYMPathTrees::Reset() {
  m_store = nullptr;
  m_ids.clear();
  m_edges.clear();
  Index();
}

void CYMPathTrees::EnsureScratch(size_t slots) {
  while (m_scratch.size() < slots) m_scratch.emplace_back(new Scratch);
  for (size_t i = 0; i < slots; ++i) m_scratch[i]->Size(m_ids.size());
}

namespace {

// One parallel run: its items go in chunks to whichever thread asks next.
// A helper that comes after the caller closed the run (a busy machine may
// wake it late) leaves at once: the caller never waits for a helper that
// has not begun, and nothing of the caller's is touched after it returned.
class CParallelRun : public CYMReferenceControlT<CYMMutexThread> {
 public:
  CParallelRun(size_t count, std::function<void(size_t, size_t)> work) : m_count(count), m_work(std::move(work)) {}

  void Run(size_t slot) {
    for (;;) {
      const size_t begin = m_next.fetch_add(kChunk);
      if (begin >= m_count) break;
      const size_t end = std::min(begin + kChunk, m_count);
      for (size_t item = begin; item < end; ++item) m_work(slot, item);
    }
  }
  bool Enter() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_closed) return false;
    ++m_active;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (--m_active == 0 && m_closed) m_idle.notify_all();
  }
  // Lets no helper in any more and waits for those inside.
  void Close() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_idle.wait(lock, [this] { return m_active == 0; });
  }

 private:
  std::atomic<size_t> m_next{0};
  const size_t m_count;
  const std::function<void(size_t, size_t)> m_work;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_active = 0;
  bool m_closed = false;
};

}  // namespace

template <class F>
void CYMPathTrees::RunParallel(size_t count, F&& work) {
  // A helper pays for itself from a few chunks of work on.
  const size_t wanted = std::min(static_cast<size_t>(m_maxThreads), std::max<size_t>(1, count / (4 * kChunk)));
  // Helpers are task threads of the thread manager, made once and kept.
  while (m_helpers.size() + 1 < wanted) {
    CYMThread* thread = nullptr;
    if (CYMThreadManager::Instance()->CreateTaskThread(thread) != CYM_OK || !thread) break;
    m_helpers.push_back(thread);
  }
  const size_t helpers = std::min(m_helpers.size(), wanted - 1);
  EnsureScratch(helpers + 1);
  CYMAutoPtr<CParallelRun> run(new CParallelRun(count, [&work](size_t slot, size_t item) { work(slot, item); }));
  for (size_t h = 0; h < helpers; ++h) {
    // Runs once whatever becomes of the thread: fired, or destroyed unfired.
    PostOnce(m_helpers[h], [run, h]() {
      if (run->Enter()) {
        run->Run(h + 1);
        run->Leave();
      }
      return 0;
    });
  }
  run->Run(0);
  run->Close();
}

void CYMPathTrees::Normalize(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges,
                             std::vector<QWORD>& sortedIds, std::vector<Edge>& out) {
  sortedIds = ids;
  std::sort(sortedIds.begin(), sortedIds.end());
  sortedIds.erase(std::unique(sortedIds.begin(), sortedIds.end()), sortedIds.end());
  auto indexOf = [&sortedIds](QWORD id) -> DWORD {
    auto it = std::lower_bound(sortedIds.begin(), sortedIds.end(), id);
    return it != sortedIds.end() && *it == id ? static_cast<DWORD>(it - sortedIds.begin()) : kNone;
  };
  out.clear();
  out.reserve(edges.size());
  for (const YMDijkstraEdge& e : edges) {
    if (e.cost == 0 || e.from == e.to) continue;
    const DWORD a = indexOf(e.from), b = indexOf(e.to);
    if (a == kNone || b == kNone) continue;
    out.push_back({a, b, e.cost});
  }
  // Of a pair listed twice the first counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const Edge& x, const Edge& y) { return x.from != y.from ? x.from < y.from : x.to < y.to; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Edge& x, const Edge& y) { return x.from == y.from && x.to == y.to; }),
            out.end());
}

void CYMPathTrees::Index() {
  const size_t n = m_ids.size(), m = m_edges.size();
  m_outFirst.assign(n + 1, 0);
  m_outTo.resize(m);
  m_outCost.resize(m);
  m_inFirst.assign(n + 1, 0);
  m_inFrom.resize(m);
  m_inEdge.resize(m);
  for (size_t k = 0; k < m; ++k) {
    m_outTo[k] = m_edges[k].to;
    m_outCost[k] = m_edges[k].cost;
    ++m_outFirst[m_edges[k].from + 1];
    ++m_inFirst[m_edges[k].to + 1];
  }
  for (size_t i = 0; i < n; ++i) {
    m_outFirst[i + 1] += m_outFirst[i];
    m_inFirst[i + 1] += m_inFirst[i];
  }
  // The edges come by origin, so each vertex's in-edges come by origin too.
  std::vector<size_t> fill(m_inFirst.begin(), m_inFirst.end() - 1);
  for (size_t k = 0; k < m; ++k) {
    const size_t at = fill[m_edges[k].to]++;
    m_inFrom[at] = m_edges[k].from;
    m_inEdge[at] = k;
  }
}

DWORD* CYMPathTrees::FindCost(DWORD from, DWORD to) {
  auto begin = m_outTo.begin() + m_outFirst[from], end = m_outTo.begin() + m_outFirst[from + 1];
  auto it = std::lower_bound(begin, end, to);
  return it != end && *it == to ? &m_outCost[it - m_outTo.begin()] : nullptr;
}

DWORD CYMPathTrees::CostOf(DWORD from, DWORD to) const {
  auto begin = m_outTo.begin() + m_outFirst[from], end = m_outTo.begin() + m_outFirst[from + 1];
  auto it = std::lower_bound(begin, end, to);
  return it != end && *it == to ? m_outCost[it - m_outTo.begin()] : 0;
}

size_t CYMPathTrees::Tree(DWORD source, DWORD* row, Scratch& s) const {
  const size_t n = m_ids.size();
  QWORD* dist = s.dist.data();
  std::fill(dist, dist + n, kFar);
  std::fill(row, row + n, kNone);
  dist[source] = 0;
  s.heap.Push(source, dist);
  size_t reached = 0;
  while (!s.heap.Empty()) {
    const DWORD u = s.heap.Pop(dist);
    ++reached;
    const QWORD du = dist[u];
    for (size_t k = m_outFirst[u], end = m_outFirst[u + 1]; k < end; ++k) {
      const DWORD cost = m_outCost[k];
      if (cost == 0) continue;
      const DWORD x = m_outTo[k];
      const QWORD d = du + cost;
      if (d < dist[x]) {
        dist[x] = d;
        row[x] = u;
        s.heap.Push(x, dist);
      } else if (d == dist[x] && u < row[x]) {
        // Every predecessor on a shortest path is settled before the
        // vertex (costs are at least 1): the smallest one is final.
        row[x] = u;
      }
    }
  }
  return reached - 1;
}

void CYMPathTrees::DistancesTo(DWORD target, std::vector<QWORD>& dist, Scratch& s) const {
  dist.assign(m_ids.size(), kFar);
  dist[target] = 0;
  s.heap.Push(target, dist.data());
  while (!s.heap.Empty()) {
    const DWORD x = s.heap.Pop(dist.data());
    for (size_t k = m_inFirst[x], end = m_inFirst[x + 1]; k < end; ++k) {
      const DWORD cost = m_outCost[m_inEdge[k]];
      if (cost == 0) continue;
      const DWORD y = m_inFrom[k];
      const QWORD d = dist[x] + cost;
      if (d < dist[y]) {
        dist[y] = d;
        s.heap.Push(y, dist.data());
      }
    }
  }
}

QWORD CYMPathTrees::StoredDistance(DWORD source, DWORD v, const DWORD* row, Scratch& s) const {
  if (v == source) return 0;
  const size_t n = m_ids.size();
  s.walk.clear();
  QWORD base = kFar;
  for (DWORD at = v;;) {
    if (at == source) {
      base = 0;
      break;
    }
    if (s.memoStamp[at] == s.stamp) {
      base = s.memo[at];
      break;
    }
    s.walk.push_back(at);
    const DWORD up = row[at];
    if (up == kNone || s.walk.size() > n) break;  // no path (or no tree)
    at = up;
  }
  for (size_t i = s.walk.size(); i-- > 0;) {
    const DWORD y = s.walk[i];
    if (base != kFar) {
      const DWORD cost = CostOf(row[y], y);
      base = cost ? base + cost : kFar;
    }
    s.memo[y] = base;
    s.memoStamp[y] = s.stamp;
  }
  return base;
}

bool CYMPathTrees::WriteRow(DWORD source, Scratch& s) {
  if (s.writes.empty()) return false;
  CYMPathStore* store = m_store.Get();
  const size_t n = m_ids.size();
  DWORD* row = &store->m_pred[size_t(source) * n];
  CYMMutexGuard guard(store->m_lock);
  for (const auto& w : s.writes) {
    const DWORD before = row[w.first];
    if (before == kNone && w.second != kNone) ++store->m_pairs;
    if (before != kNone && w.second == kNone) --store->m_pairs;
    row[w.first] = w.second;
  }
  return true;
}

// The edge's cost went up or it went, and it is in the source's tree: only
// the subtree below it can change. Its vertices take the best way in from
// outside it, then Dijkstra runs within it.
bool CYMPathTrees::RepairRaised(DWORD source, const Change& change, Scratch& s) {
  const size_t n = m_ids.size();
  const DWORD* row = m_store->GetRow(source);
  const DWORD u = change.from, v = change.to;
  auto cost = [&](size_t k, DWORD from, DWORD to) -> DWORD {
    return from == u && to == v ? change.after : m_outCost[k];
  };
  s.Next();
  // The subtree of v: from v along the tree's own edges (z's predecessor
  // is x), so the work follows the subtree's size, not the graph's.
  s.members.clear();
  s.members.push_back(v);
  s.insideStamp[v] = s.stamp;
  for (size_t at = 0; at < s.members.size() && s.members.size() <= n; ++at) {
    const DWORD x = s.members[at];
    for (size_t k = m_outFirst[x], end = m_outFirst[x + 1]; k < end; ++k) {
      const DWORD z = m_outTo[k];
      if (row[z] != x || s.insideStamp[z] == s.stamp) continue;
      s.insideStamp[z] = s.stamp;
      s.members.push_back(z);
    }
  }
  auto isInside = [&](DWORD x) { return s.insideStamp[x] == s.stamp; };
  auto outsideDistance = [&](DWORD y) { return StoredDistance(source, y, row, s); };

  for (DWORD x : s.members) {
    QWORD best = kFar;
    for (size_t k = m_inFirst[x], end = m_inFirst[x + 1]; k < end; ++k) {
      const DWORD y = m_inFrom[k];
      const DWORD c = cost(m_inEdge[k], y, x);
      if (c == 0 || isInside(y)) continue;
      const QWORD dy = outsideDistance(y);
      if (dy != kFar && dy + c < best) best = dy + c;
    }
    s.SetFresh(x, best);
    if (best != kFar) s.heap.Push(x, s.fresh.data());
  }
  while (!s.heap.Empty()) {
    const DWORD x = s.heap.Pop(s.fresh.data());
    s.Mark(x);  // settled
    for (size_t k = m_outFirst[x], end = m_outFirst[x + 1]; k < end; ++k) {
      const DWORD z = m_outTo[k];
      const DWORD c = cost(k, x, z);
      if (c == 0 || !isInside(z) || s.markStamp[z] == s.stamp) continue;
      const QWORD d = s.fresh[x] + c;
      if (d < s.fresh[z]) {
        s.fresh[z] = d;
        s.heap.Push(z, s.fresh.data());
      }
    }
  }
  s.writes.clear();
  for (DWORD x : s.members) {
    DWORD pred = kNone;
    const QWORD dx = s.fresh[x];
    if (dx != kFar) {
      for (size_t k = m_inFirst[x], end = m_inFirst[x + 1]; k < end; ++k) {
        const DWORD y = m_inFrom[k];
        const DWORD c = cost(m_inEdge[k], y, x);
        if (c == 0) continue;
        const QWORD dy = y == source ? 0 : isInside(y) ? s.fresh[y] : outsideDistance(y);
        if (dy != kFar && dy + c == dx) {
          pred = y;  // in-edges come by origin: the smallest
          break;
        }
      }
    }
    if (pred != row[x]) s.writes.push_back({x, pred});
  }
  return WriteRow(source, s);
}

// The edge is new or cheaper and gives the source a way to its end at most
// as dear as the stored one: the vertices it brings nearer are found by
// Dijkstra from its end, and those and their neighbours take their
// predecessor again.
bool CYMPathTrees::RepairLowered(DWORD source, const Change& change, Scratch& s) {
  const DWORD* row = m_store->GetRow(source);
  const DWORD u = change.from, v = change.to;
  auto cost = [&](size_t k, DWORD from, DWORD to) -> DWORD {
    return from == u && to == v ? change.after : m_outCost[k];
  };
  s.Next();
  auto distance = [&](DWORD y) { return s.HasFresh(y) ? s.fresh[y] : StoredDistance(source, y, row, s); };
  const QWORD du = StoredDistance(source, u, row, s);
  if (du == kFar) return false;
  const QWORD dv = StoredDistance(source, v, row, s);
  const QWORD through = du + change.after;
  if (through > dv) return false;
  s.members.clear();
  if (through < dv) {
    s.SetFresh(v, through);
    s.heap.Push(v, s.fresh.data());
    std::vector<DWORD>& settled = s.settled;
    settled.clear();
    while (!s.heap.Empty()) {
      const DWORD x = s.heap.Pop(s.fresh.data());
      settled.push_back(x);
      for (size_t k = m_outFirst[x], end = m_outFirst[x + 1]; k < end; ++k) {
        const DWORD z = m_outTo[k];
        const DWORD c = cost(k, x, z);
        if (c == 0 || z == source) continue;
        const QWORD d = s.fresh[x] + c;
        if (d < distance(z)) {
          s.SetFresh(z, d);
          s.heap.Push(z, s.fresh.data());
        }
      }
    }
    for (DWORD x : settled) {
      if (s.Mark(x)) s.members.push_back(x);
      for (size_t k = m_outFirst[x], end = m_outFirst[x + 1]; k < end; ++k) {
        const DWORD z = m_outTo[k];
        if (z != source && cost(k, x, z) != 0 && s.Mark(z)) s.members.push_back(z);
      }
    }
  } else {
    s.members.push_back(v);
  }
  s.writes.clear();
  for (DWORD z : s.members) {
    const QWORD dz = distance(z);
    DWORD pred = kNone;
    if (dz != kFar) {
      for (size_t k = m_inFirst[z], end = m_inFirst[z + 1]; k < end; ++k) {
        const DWORD y = m_inFrom[k];
        const DWORD c = cost(m_inEdge[k], y, z);
        if (c == 0) continue;
        const QWORD dy = y == source ? 0 : distance(y);
        if (dy != kFar && dy + c == dz) {
          pred = y;
          break;
        }
      }
    }
    if (pred != row[z]) s.writes.push_back({z, pred});
  }
  return WriteRow(source, s);
}

void CYMPathTrees::ApplyChange(const Change& change) {
  const size_t n = m_ids.size();
  const DWORD u = change.from, v = change.to;
  std::vector<DWORD> sources;
  const bool raised = change.after == 0 || (change.before != 0 && change.after > change.before);
  EnsureScratch(1);
  if (raised) {
    // Only the trees whose way to v ends with this edge.
    const DWORD* pred = m_store->m_pred.get();
    for (DWORD s = 0; s < n; ++s) {
      if (pred[size_t(s) * n + v] == u) sources.push_back(s);
    }
  } else {
    // Only the sources for which the edge is a way to v as cheap as theirs.
    std::vector<QWORD> toU, toV;
    DistancesTo(u, toU, *m_scratch[0]);
    DistancesTo(v, toV, *m_scratch[0]);
    const DWORD* pred = m_store->m_pred.get();
    for (DWORD s = 0; s < n; ++s) {
      if (toU[s] == kFar) continue;
      const QWORD through = toU[s] + change.after;
      if (through < toV[s] || (through == toV[s] && u < pred[size_t(s) * n + v])) sources.push_back(s);
    }
  }
  RunParallel(sources.size(), [&](size_t slot, size_t i) {
    Scratch& s = *m_scratch[slot];
    const bool changed = raised ? RepairRaised(sources[i], change, s) : RepairLowered(sources[i], change, s);
    if (changed) ++s.changedRows;
  });
  if (DWORD* cost = FindCost(u, v)) *cost = change.after;
}

int CYMPathTrees::Build(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges) {
  Normalize(ids, edges, m_ids, m_edges);
  Index();
  m_store = nullptr;
  const size_t n = m_ids.size();
  CYMAutoPtr<CYMPathStore> store(new (std::nothrow) CYMPathStore);
  if (store) {
    store->m_ids = m_ids;
    store->m_pred.reset(new (std::nothrow) DWORD[std::max<size_t>(n * n, 1)]);
  }
  if (!store || !store->m_pred) {
    m_store = nullptr;
    return CYM_ERROR_OUT_OF_MEMORY;
  }
  EnsureScratch(1);
  for (auto& scratch : m_scratch) scratch->reached = 0;
  CYMPathStore* target = store.Get();
  RunParallel(n, [this, target, n](size_t slot, size_t source) {
    Scratch& s = *m_scratch[slot];
    s.reached += Tree(static_cast<DWORD>(source), &target->m_pred[source * n], s);
  });
  size_t pairs = 0;
  for (auto& scratch : m_scratch) {
    pairs += scratch->reached;
    scratch->reached = 0;
  }
  store->m_pairs = pairs;
  m_store = store;
  return CYM_OK;
}

int CYMPathTrees::Update(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges, UpdateStats* stats,
                         const std::function<void()>& beforeFull, bool repairOnly) {
  UpdateStats local;
  UpdateStats& out = stats ? *stats : local;
  out = UpdateStats();
  std::vector<QWORD> newIds;
  std::vector<Edge> newEdges;
  Normalize(ids, edges, newIds, newEdges);
  // The edges that differ, and the union of both graphs at the costs of
  // the old one (0 for an edge it lacks).
  std::vector<Change> changes;
  std::vector<Edge> both;
  if (m_store && newIds == m_ids) {
    both.reserve(m_edges.size() + kMaxUpdateEdges);
    size_t i = 0, j = 0;
    while ((i < m_edges.size() || j < newEdges.size()) && changes.size() <= kMaxUpdateEdges) {
      const Edge* a = i < m_edges.size() ? &m_edges[i] : nullptr;
      const Edge* b = j < newEdges.size() ? &newEdges[j] : nullptr;
      if (a && b && a->from == b->from && a->to == b->to) {
        if (a->cost != b->cost) changes.push_back({a->from, a->to, a->cost, b->cost});
        both.push_back(*a);
        ++i;
        ++j;
      } else if (a && (!b || a->from < b->from || (a->from == b->from && a->to < b->to))) {
        changes.push_back({a->from, a->to, a->cost, 0});
        both.push_back(*a);
        ++i;
      } else {
        changes.push_back({b->from, b->to, 0, b->cost});
        both.push_back({b->from, b->to, 0});
        ++j;
      }
    }
  }
  if (!m_store || newIds != m_ids || changes.size() > kMaxUpdateEdges) {
    if (repairOnly) return CYM_ERROR_NOT_SUPPORTED;
    out.full = true;
    out.changedEdges = static_cast<DWORD>(changes.size());
    if (beforeFull) beforeFull();
    return Build(ids, edges);
  }
  out.changedEdges = static_cast<DWORD>(changes.size());
  if (changes.empty()) return CYM_OK;
  m_edges.swap(both);
  Index();
  for (auto& scratch : m_scratch) scratch->changedRows = 0;
  for (const Change& change : changes) ApplyChange(change);
  for (auto& scratch : m_scratch) {
    out.changedTrees += static_cast<DWORD>(scratch->changedRows);
    scratch->changedRows = 0;
  }
  m_edges.swap(newEdges);
  Index();
  CYMMutexGuard guard(m_store->m_lock);
  ++m_store->m_generation;
  return CYM_OK;
}

}  // namespace moxbase
