// The shortest-path tree of every source of a directed weighted graph,
// kept from build to build. A full build spreads the sources over task
// threads of the thread manager; a change of a few edges recomputes only
// the parts of the trees that used a changed edge or can now use it.
//
// The tie rule is CYMDijkstra's: among paths of equal cost each vertex
// takes the predecessor with the smallest device id. A tree therefore
// depends on the graph alone, never on the order of work, and an update
// ends with exactly the trees a full build of the new graph makes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "YMDijkstra.h"
#include "YMMutex.h"
#include "YMReferenceControl.h"

namespace moxbase {

class CYMThread;

// The trees of one build: its vertices by index (device ids ascending) and
// per source a row of predecessor indices, kYMDijkstraNoVertex for the
// source itself and for a vertex without a path from it. Readers on other
// threads hold GetLock() while they read; the engine changes rows in place
// only under it.
class CYMPathStore : public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMPathStore() = default;
  CYMPathStore(const CYMPathStore&) = delete;
  CYMPathStore& operator=(const CYMPathStore&) = delete;

  CYMMutexThread& GetLock() { return m_lock; }
  DWORD GetCount() const { return static_cast<DWORD>(m_ids.size()); }
  const QWORD* GetIds() const { return m_ids.data(); }
  // The index of a device id; false for an id that is no vertex.
  bool IndexOf(QWORD id, DWORD& index) const;
  const DWORD* GetRow(DWORD source) const { return &m_pred[size_t(source) * m_ids.size()]; }
  // Ordered pairs of distinct vertices with a path.
  size_t GetPairs() const { return m_pairs; }
  size_t GetBytes() const { return m_ids.size() * m_ids.size() * sizeof(DWORD) + m_ids.capacity() * sizeof(QWORD); }
  // Counts the changes made in place since the build.
  uint64_t GetGeneration() const { return m_generation; }

 protected:
  ~CYMPathStore() override = default;

 private:
  friend class CYMPathTrees;
  CYMMutexThread m_lock;
  std::vector<QWORD> m_ids;
  std::unique_ptr<DWORD[]> m_pred;
  size_t m_pairs = 0;
  uint64_t m_generation = 0;
};

// The engine. One thread at a time uses it (its own helpers aside).
class CYMPathTrees {
 public:
  // More changed edges than this in one update: a full build.
  enum { kMaxUpdateEdges = 64 };
  struct UpdateStats {
    bool full = false;         // a full build into a new store
    DWORD changedEdges = 0;    // edges added, removed or of a new cost
    DWORD changedTrees = 0;    // source rows changed, once per changed edge
  };

  // `threads`: the most threads one build uses, the caller's included; 0
  // takes the processors, at most 8.
  explicit CYMPathTrees(int threads = 0);
  ~CYMPathTrees();
  CYMPathTrees(const CYMPathTrees&) = delete;
  CYMPathTrees& operator=(const CYMPathTrees&) = delete;

  // Every tree of the graph, into a new store (the engine lets go of the
  // old one first). `ids` in any order, repeats
  // counting once; of `edges` those of cost 0, from a vertex to itself or
  // with an end that is no vertex are ignored, and of a pair listed twice
  // the first counts (CYMDijkstra's reading of GetEdges). CYM_OK, or
  // CYM_ERROR_OUT_OF_MEMORY (the engine then holds no store).
  int Build(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges);
  // Brings the trees to the graph given: in place in the current store
  // when the vertices are the same and at most kMaxUpdateEdges edges
  // differ, else as Build, calling `beforeFull` first (a holder of the old
  // store may let it go, so that its memory serves the new one). With
  // `repairOnly` a graph that needs a full build changes nothing and gives
  // CYM_ERROR_NOT_SUPPORTED.
  int Update(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges, UpdateStats* stats = nullptr,
             const std::function<void()>& beforeFull = nullptr, bool repairOnly = false);
  // The current store (null before the first build).
  CYMAutoPtr<CYMPathStore> GetStore() const { return m_store; }
  // Forgets the graph and the store.
  void Reset();
  // The threads a build uses, the caller's included.
  int GetThreads() const { return m_maxThreads; }

 private:
  struct Edge {
    DWORD from;
    DWORD to;
    DWORD cost;
  };
  struct Scratch;
  struct Change {
    DWORD from;
    DWORD to;
    DWORD before;  // 0: absent
    DWORD after;
  };

  // Sorted ids without repeats, and the edges by index sorted by (from, to).
  static void Normalize(const std::vector<QWORD>& ids, const std::vector<YMDijkstraEdge>& edges,
                        std::vector<QWORD>& sortedIds, std::vector<Edge>& out);
  // The adjacency of m_edges, out (by from, then to) and in (by to, then from).
  void Index();
  // The cost of the edge in the current adjacency, 0 for none.
  DWORD CostOf(DWORD from, DWORD to) const;
  DWORD* FindCost(DWORD from, DWORD to);
  // One source's whole tree into `row`; the number of vertices it reaches.
  size_t Tree(DWORD source, DWORD* row, Scratch& scratch) const;
  // Distances to `target` from every vertex over the current adjacency.
  void DistancesTo(DWORD target, std::vector<QWORD>& dist, Scratch& scratch) const;
  // One changed edge applied to every tree it touches (the adjacency still
  // holds its cost before).
  void ApplyChange(const Change& change);
  // The repairs of one source; true when its row changed.
  bool RepairRaised(DWORD source, const Change& change, Scratch& scratch);
  bool RepairLowered(DWORD source, const Change& change, Scratch& scratch);
  // The distance of `v` in the source's stored tree, over the costs before
  // the change.
  QWORD StoredDistance(DWORD source, DWORD v, const DWORD* row, Scratch& scratch) const;
  // Writes the repaired entries of a row under the store's lock.
  bool WriteRow(DWORD source, Scratch& scratch);
  // Runs work(slot, item) for items 0..count-1 over the helpers and the
  // calling thread (slot 0).
  template <class F>
  void RunParallel(size_t count, F&& work);
  void EnsureScratch(size_t slots);

  int m_maxThreads = 1;
  std::vector<CYMThread*> m_helpers;
  std::vector<std::unique_ptr<Scratch>> m_scratch;

  std::vector<QWORD> m_ids;
  std::vector<Edge> m_edges;  // sorted by (from, to)
  std::vector<size_t> m_outFirst;
  std::vector<DWORD> m_outTo;
  std::vector<DWORD> m_outCost;
  std::vector<size_t> m_inFirst;
  std::vector<DWORD> m_inFrom;
  std::vector<size_t> m_inEdge;  // index into the out arrays
  CYMAutoPtr<CYMPathStore> m_store;
};

}  // namespace moxbase
