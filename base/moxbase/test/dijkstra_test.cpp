#include <gtest/gtest.h>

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
