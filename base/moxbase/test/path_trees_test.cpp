#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "moxbase/YMPathTrees.h"
#include "moxbase/moxbase.h"

namespace {

typedef std::map<std::pair<QWORD, QWORD>, DWORD> Graph;

std::vector<YMDijkstraEdge> EdgesOf(const Graph& graph) {
  std::vector<YMDijkstraEdge> edges;
  for (const auto& e : graph) edges.push_back({e.first.first, e.first.second, e.second});
  return edges;
}

// Every row of the store, by device id.
std::vector<std::vector<DWORD>> RowsOf(const CYMAutoPtr<CYMPathStore>& store) {
  std::vector<std::vector<DWORD>> rows;
  if (!store) return rows;
  CYMMutexGuard guard(store->GetLock());
  const DWORD n = store->GetCount();
  for (DWORD s = 0; s < n; ++s) rows.emplace_back(store->GetRow(s), store->GetRow(s) + n);
  return rows;
}

std::vector<std::vector<DWORD>> RowsOf(CYMPathTrees& trees) { return RowsOf(trees.GetStore()); }

// The trees of the base library's all-pairs engine, for the same graph.
class TreeSink : public IYMDijkstraSink, public CYMReferenceControlT<CYMMutexThread> {
 public:
  DWORD GetNodeSize() override { return static_cast<DWORD>(m_ids.size()); }
  void GetGraphNode(std::list<QWORD>& ids) override { ids.assign(m_ids.begin(), m_ids.end()); }
  DWORD GetCost(QWORD, QWORD) override { return 0; }
  void OnShortestPath(QWORD, QWORD, std::list<QWORD>&) override {}
  bool GetEdges(std::vector<YMDijkstraEdge>& edges) override {
    edges = m_edges;
    return true;
  }
  bool OnShortestPathTreeBegin(const QWORD*, DWORD count) override {
    m_rows.assign(count, {});
    return true;
  }
  void OnShortestPathTree(DWORD source, const DWORD* pred) override {
    m_rows[source].assign(pred, pred + m_rows.size());
  }
  std::vector<QWORD> m_ids;
  std::vector<YMDijkstraEdge> m_edges;
  std::vector<std::vector<DWORD>> m_rows;
};

// Device ids that are not dense, listed out of order.
std::vector<QWORD> IdsOf(size_t n, std::mt19937& rng) {
  std::vector<QWORD> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(3 * i + 5);
  std::shuffle(ids.begin(), ids.end(), rng);
  return ids;
}

}  // namespace

// A full build of several threads gives the trees of the single-threaded
// all-pairs engine, ties included; unreached vertices and repeated or
// unknown edges are read as that engine reads them.
TEST(CYMPathTrees, AFullBuildGivesTheAllPairsEngineTrees) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const size_t n = 150;
    CYMAutoPtr<TreeSink> sink(new TreeSink);
    sink->m_ids = IdsOf(n, rng);
    for (int e = 0; e < 400; ++e) {
      const QWORD a = sink->m_ids[rng() % n], b = sink->m_ids[rng() % n];
      sink->m_edges.push_back({a, b, static_cast<DWORD>(rng() % 4)});  // cost 0: no edge; many ties
    }
    sink->m_edges.push_back({sink->m_ids[0], 999999, 1});  // no such vertex
    CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
    ASSERT_EQ(CYM_OK, engine->Init(sink.Get()));
    ASSERT_EQ(CYM_OK, engine->BuildTopology());
    engine->Close();

    CYMPathTrees trees(4);
    ASSERT_EQ(CYM_OK, trees.Build(sink->m_ids, sink->m_edges));
    EXPECT_EQ(sink->m_rows, RowsOf(trees));
    size_t pairs = 0;
    for (const auto& row : sink->m_rows) {
      for (DWORD p : row) pairs += p != kYMDijkstraNoVertex;
    }
    EXPECT_EQ(pairs, trees.GetStore()->GetPairs());
    DWORD index = 0;
    EXPECT_FALSE(trees.GetStore()->IndexOf(999999, index));
    ASSERT_TRUE(trees.GetStore()->IndexOf(5, index));
    EXPECT_EQ(0u, index);
  }
}

// Many single and grouped changes (new edges, removed ones, dearer and
// cheaper costs) on random graphs: after each update the store in place
// holds exactly what a full build of the new graph holds, and the pair
// count follows. Small costs make ties common; large ones make paths long.
TEST(CYMPathTrees, AnUpdateInPlaceEqualsAFullBuildOfTheNewGraph) {
  struct Case {
    size_t nodes;
    int edges;
    DWORD maxCost;
  };
  for (const Case& c : {Case{12, 20, 2}, Case{40, 100, 3}, Case{90, 300, 100}}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << "nodes " << c.nodes << " seed " << seed);
      std::mt19937 rng(seed * 7919 + static_cast<unsigned>(c.nodes));
      const std::vector<QWORD> ids = IdsOf(c.nodes, rng);
      auto any = [&] { return ids[rng() % ids.size()]; };
      auto cost = [&] { return static_cast<DWORD>(1 + rng() % c.maxCost); };
      Graph graph;
      while (graph.size() < static_cast<size_t>(c.edges)) {
        const QWORD a = any(), b = any();
        if (a != b) graph[{a, b}] = cost();
      }
      CYMPathTrees trees(3);
      ASSERT_EQ(CYM_OK, trees.Build(ids, EdgesOf(graph)));
      CYMAutoPtr<CYMPathStore> store = trees.GetStore();
      for (int round = 0; round < 150; ++round) {
        const int count = round % 5 == 4 ? 3 : 1;
        for (int k = 0; k < count; ++k) {
          const int op = static_cast<int>(rng() % 3);
          if (op == 0 || graph.empty()) {
            const QWORD a = any(), b = any();
            if (a != b) graph[{a, b}] = cost();
          } else {
            auto it = std::next(graph.begin(), rng() % graph.size());
            if (op == 1) {
              graph.erase(it);
            } else {
              it->second = cost();
            }
          }
        }
        CYMPathTrees::UpdateStats stats;
        ASSERT_EQ(CYM_OK, trees.Update(ids, EdgesOf(graph), &stats));
        ASSERT_FALSE(stats.full);
        ASSERT_EQ(store.Get(), trees.GetStore().Get());  // in place
        CYMPathTrees fresh(1);
        ASSERT_EQ(CYM_OK, fresh.Build(ids, EdgesOf(graph)));
        ASSERT_EQ(RowsOf(fresh), RowsOf(trees)) << "round " << round;
        ASSERT_EQ(fresh.GetStore()->GetPairs(), store->GetPairs()) << "round " << round;
      }
      EXPECT_GT(store->GetGeneration(), 0u);
    }
  }
}

// Other vertices, or more changed edges than an update takes, make a full
// build into a new store; the store a reader holds stays as it was.
TEST(CYMPathTrees, NewVerticesOrManyChangesBuildANewStore) {
  std::mt19937 rng(3);
  std::vector<QWORD> ids = IdsOf(30, rng);
  Graph graph;
  for (size_t i = 0; i + 1 < ids.size(); ++i) graph[{ids[i], ids[i + 1]}] = 1;
  CYMPathTrees trees(2);
  CYMPathTrees::UpdateStats stats;
  ASSERT_EQ(CYM_OK, trees.Update(ids, EdgesOf(graph), &stats));  // nothing built yet
  EXPECT_TRUE(stats.full);
  CYMAutoPtr<CYMPathStore> first = trees.GetStore();
  const std::vector<std::vector<DWORD>> before = RowsOf(trees);

  ASSERT_EQ(CYM_OK, trees.Update(ids, EdgesOf(graph), &stats));
  EXPECT_FALSE(stats.full);
  EXPECT_EQ(0u, stats.changedEdges);

  ids.push_back(1000);
  ASSERT_EQ(CYM_OK, trees.Update(ids, EdgesOf(graph), &stats));
  EXPECT_TRUE(stats.full);
  EXPECT_NE(first.Get(), trees.GetStore().Get());
  EXPECT_EQ(30u, first->GetCount());
  EXPECT_EQ(31u, trees.GetStore()->GetCount());

  size_t added = 0;
  for (size_t i = 0; added <= CYMPathTrees::kMaxUpdateEdges; ++i) {
    added += graph.emplace(std::make_pair(ids[i % ids.size()], ids[(i / ids.size() + 2 + i) % ids.size()]), 2).second;
  }
  CYMAutoPtr<CYMPathStore> second = trees.GetStore();
  ASSERT_EQ(CYM_OK, trees.Update(ids, EdgesOf(graph), &stats));
  EXPECT_TRUE(stats.full);
  EXPECT_NE(second.Get(), trees.GetStore().Get());
  CYMPathTrees fresh(1);
  ASSERT_EQ(CYM_OK, fresh.Build(ids, EdgesOf(graph)));
  EXPECT_EQ(RowsOf(fresh), RowsOf(trees));
  EXPECT_EQ(before, RowsOf(first));
}
