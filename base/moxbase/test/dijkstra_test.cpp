#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "moxbase/moxbase.h"

namespace {

typedef std::map<std::pair<QWORD, QWORD>, std::vector<QWORD>> Paths;

class GraphSink : public IYMDijkstraSink, public CYMReferenceControlT<CYMMutexThread> {
 public:
  DWORD GetNodeSize() override { return static_cast<DWORD>(m_nodes.size()); }
  void GetGraphNode(std::list<QWORD>& ids) override { ids.assign(m_nodes.begin(), m_nodes.end()); }
  DWORD GetCost(QWORD from, QWORD to) override {
    auto it = m_cost.find({from, to});
    return it == m_cost.end() ? 0 : it->second;
  }
  void OnShortestPath(QWORD from, QWORD to, std::list<QWORD>& path) override {
    EXPECT_EQ(0u, m_paths.count({from, to})) << "reported twice: " << from << "->" << to;
    m_paths[{from, to}] = std::vector<QWORD>(path.begin(), path.end());
    if (m_closeAfterFirst && m_engine) m_engine->Close();
  }

  std::vector<QWORD> m_nodes;
  std::map<std::pair<QWORD, QWORD>, DWORD> m_cost;
  Paths m_paths;
  bool m_closeAfterFirst = false;
  CYMDijkstra* m_engine = nullptr;
};

// 1 -> 2 -> 3 and 1 -> 4 -> 3 cost the same (the path through 2 wins);
// 1 -> 3 direct is dearer; 3 -> 1 is a zero-cost pair, i.e. no edge;
// 3 -> 5 -> 1 closes the cycle; 6 is isolated.
void BuildGraph(GraphSink& g, std::vector<QWORD> order) {
  g.m_nodes = std::move(order);
  g.m_cost = {{{1, 2}, 1}, {{2, 3}, 1}, {{1, 4}, 1}, {{4, 3}, 1}, {{1, 3}, 5},
              {{3, 1}, 0}, {{3, 5}, 2}, {{5, 1}, 1}, {{6, 6}, 3}};
}

const Paths kExpected = {
    {{1, 2}, {1, 2}},          {{1, 3}, {1, 2, 3}},          {{1, 4}, {1, 4}},
    {{1, 5}, {1, 2, 3, 5}},    {{2, 1}, {2, 3, 5, 1}},       {{2, 3}, {2, 3}},
    {{2, 4}, {2, 3, 5, 1, 4}}, {{2, 5}, {2, 3, 5}},          {{3, 1}, {3, 5, 1}},
    {{3, 2}, {3, 5, 1, 2}},    {{3, 4}, {3, 5, 1, 4}},       {{3, 5}, {3, 5}},
    {{4, 1}, {4, 3, 5, 1}},    {{4, 2}, {4, 3, 5, 1, 2}},    {{4, 3}, {4, 3}},
    {{4, 5}, {4, 3, 5}},       {{5, 1}, {5, 1}},             {{5, 2}, {5, 1, 2}},
    {{5, 3}, {5, 1, 2, 3}},    {{5, 4}, {5, 1, 4}},
};

}  // namespace

TEST(CYMDijkstra, AllPairsWithTiesToTheSmallerId) {
  // The vertex order (and a repeated id) does not change the result.
  for (std::vector<QWORD> order : {std::vector<QWORD>{1, 2, 3, 4, 5, 6}, std::vector<QWORD>{6, 5, 4, 3, 3, 2, 1}}) {
    CYMAutoPtr<GraphSink> sink(new GraphSink);
    BuildGraph(*sink, order);
    CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
    ASSERT_EQ(0, engine->Init(sink.Get()));
    ASSERT_EQ(0, engine->BuildTopology());
    EXPECT_EQ(kExpected, sink->m_paths);
    // A rebuild reports the same paths again.
    sink->m_paths.clear();
    ASSERT_EQ(0, engine->BuildTopology());
    EXPECT_EQ(kExpected, sink->m_paths);
    EXPECT_EQ(0, engine->Close());
  }
}

TEST(CYMDijkstra, LifecycleAndCloseFromTheSink) {
  CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, engine->BuildTopology());
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, engine->Init(nullptr));

  CYMAutoPtr<GraphSink> sink(new GraphSink);
  BuildGraph(*sink, {1, 2, 3, 4, 5, 6});
  sink->m_closeAfterFirst = true;
  sink->m_engine = engine.Get();
  ASSERT_EQ(0, engine->Init(sink.Get()));
  // The sink may call back into the engine; closing stops the reports.
  ASSERT_EQ(0, engine->BuildTopology());
  EXPECT_EQ(1u, sink->m_paths.size());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, engine->BuildTopology());

  // An empty or edgeless graph reports nothing.
  GraphSink* plain = new GraphSink;
  CYMAutoPtr<GraphSink> hold(plain);
  plain->m_nodes = {7, 8};
  ASSERT_EQ(0, engine->Init(plain));
  ASSERT_EQ(0, engine->BuildTopology());
  EXPECT_TRUE(plain->m_paths.empty());
  // The engine holds no reference on its sink.
  EXPECT_EQ(1u, plain->GetReference());
}

namespace {

// The compact forms: the edges listed at once (with entries the engine must
// ignore) and the paths taken as predecessor rows, rebuilt here.
class CompactSink : public GraphSink {
 public:
  bool GetEdges(std::vector<YMDijkstraEdge>& edges) override {
    ++m_edgeCalls;
    for (const auto& entry : m_cost) edges.push_back({entry.first.first, entry.first.second, entry.second});
    // Ignored: an end that is no vertex, a later listing of a pair (its
    // first cost counts), a vertex to itself.
    edges.push_back({1, 99, 1});
    edges.push_back({99, 3, 1});
    edges.push_back({1, 3, 1});
    edges.push_back({2, 2, 1});
    return true;
  }
  DWORD GetCost(QWORD from, QWORD to) override {
    ++m_costCalls;
    return GraphSink::GetCost(from, to);
  }
  bool OnShortestPathTreeBegin(const QWORD* ids, DWORD count) override {
    m_ids.assign(ids, ids + count);
    return m_trees;
  }
  void OnShortestPathTree(DWORD source, const DWORD* pred) override {
    m_sources.push_back(source);
    EXPECT_EQ(kYMDijkstraNoVertex, pred[source]);
    for (DWORD v = 0; v < m_ids.size(); ++v) {
      if (pred[v] == kYMDijkstraNoVertex) continue;
      std::vector<QWORD> path;
      for (DWORD at = v; at != source; at = pred[at]) {
        ASSERT_LT(pred[at], m_ids.size());
        ASSERT_LE(path.size(), m_ids.size());
        path.insert(path.begin(), m_ids[at]);
      }
      path.insert(path.begin(), m_ids[source]);
      EXPECT_EQ(0u, m_paths.count({m_ids[source], m_ids[v]}));
      m_paths[{m_ids[source], m_ids[v]}] = path;
    }
  }

  bool m_trees = true;
  int m_edgeCalls = 0;
  int m_costCalls = 0;
  std::vector<QWORD> m_ids;
  std::vector<DWORD> m_sources;
};

}  // namespace

TEST(CYMDijkstra, CompactFormsGiveTheSamePathsWithTheSameTies) {
  for (bool trees : {true, false}) {
    SCOPED_TRACE(trees);
    CYMAutoPtr<CompactSink> sink(new CompactSink);
    BuildGraph(*sink, {6, 5, 4, 3, 3, 2, 1});
    sink->m_trees = trees;
    CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
    ASSERT_EQ(0, engine->Init(sink.Get()));
    ASSERT_EQ(0, engine->BuildTopology());
    EXPECT_EQ(kExpected, sink->m_paths);
    EXPECT_EQ(1, sink->m_edgeCalls);
    EXPECT_EQ(0, sink->m_costCalls);
    EXPECT_EQ((std::vector<QWORD>{1, 2, 3, 4, 5, 6}), sink->m_ids);
    const std::vector<DWORD> sources = trees ? std::vector<DWORD>{0, 1, 2, 3, 4, 5} : std::vector<DWORD>{};
    EXPECT_EQ(sources, sink->m_sources);
  }
}

// Random graphs with many equal costs: the compact forms give exactly the
// paths of the per-pair forms (GetCost for every pair, a list per path).
TEST(CYMDijkstra, CompactFormsEqualThePerPairFormsOnRandomGraphsWithTies) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    srand(seed);
    const QWORD n = 12;
    CYMAutoPtr<GraphSink> plain(new GraphSink);
    CYMAutoPtr<CompactSink> compact(new CompactSink);
    for (QWORD v = 0; v < n; ++v) plain->m_nodes.push_back(v * 3 + 1);  // sparse ids
    compact->m_nodes = plain->m_nodes;
    for (int e = 0; e < 30; ++e) {
      const QWORD a = plain->m_nodes[rand() % n], b = plain->m_nodes[rand() % n];
      plain->m_cost.emplace(std::make_pair(a, b), static_cast<DWORD>(1 + rand() % 2));
    }
    compact->m_cost = plain->m_cost;
    CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
    ASSERT_EQ(0, engine->Init(plain.Get()));
    ASSERT_EQ(0, engine->BuildTopology());
    ASSERT_EQ(0, engine->Init(compact.Get()));
    ASSERT_EQ(0, engine->BuildTopology());
    // Ids are 1, 4, 7, ...: the extra entries of GetEdges name no vertex
    // but 1 and are ignored.
    // The documented rule, read off all-pairs distances: from the
    // destination backwards, each vertex's smallest-id predecessor on a
    // shortest path.
    const std::vector<QWORD>& v = plain->m_nodes;
    const QWORD kFar = ~QWORD(0) / 4;
    std::vector<std::vector<QWORD>> d(n, std::vector<QWORD>(n, kFar));
    auto w = [&](size_t a, size_t b) -> QWORD {
      auto it = plain->m_cost.find({v[a], v[b]});
      return a == b || it == plain->m_cost.end() || it->second == 0 ? kFar : it->second;
    };
    for (size_t a = 0; a < n; ++a) {
      d[a][a] = 0;
      for (size_t b = 0; b < n; ++b) d[a][b] = std::min(d[a][b], w(a, b));
    }
    for (size_t k = 0; k < n; ++k)
      for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b) d[a][b] = std::min(d[a][b], d[a][k] + d[k][b]);
    Paths expected;
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = 0; b < n; ++b) {
        if (a == b || d[a][b] >= kFar) continue;
        std::vector<QWORD> path{v[b]};
        for (size_t at = b; at != a;) {
          size_t p = 0;
          while (!(d[a][p] < kFar && w(p, at) < kFar && d[a][p] + w(p, at) == d[a][at])) ++p;
          path.insert(path.begin(), v[p]);
          at = p;
        }
        expected[{v[a], v[b]}] = path;
      }
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, plain->m_paths);
    EXPECT_EQ(expected, compact->m_paths);
  }
}

TEST(CYMDijkstra, CloseFromTheTreeSinkStopsTheReports) {
  struct Closing : CompactSink {
    void OnShortestPathTree(DWORD source, const DWORD* pred) override {
      CompactSink::OnShortestPathTree(source, pred);
      m_engine->Close();
    }
  };
  CYMAutoPtr<Closing> sink(new Closing);
  BuildGraph(*sink, {1, 2, 3, 4, 5, 6});
  CYMAutoPtr<CYMDijkstra> engine(new CYMDijkstra);
  sink->m_engine = engine.Get();
  ASSERT_EQ(0, engine->Init(sink.Get()));
  ASSERT_EQ(0, engine->BuildTopology());
  EXPECT_EQ((std::vector<DWORD>{0}), sink->m_sources);
  EXPECT_EQ(4u, sink->m_paths.size());  // from 1 to 2, 3, 4 and 5
}
