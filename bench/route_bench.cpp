// A full rebuild of a per-node service's route topology (every pair's
// shortest path, stored as the builder stores it) for random connected
// graphs of 100, 300 and 1,000 nodes with average degree 4, beside a
// baseline that does the same work directly: V^2 cost reads from a matrix,
// one binary-heap Dijkstra per source and every pair's path stored in the
// same container types.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <tuple>
#include <list>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;

struct Graph {
  size_t n = 0;
  // Undirected edges (both directions become links), cost 1..100.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> edges;
};

// A random spanning tree, then random edges up to 2n (average degree 4).
Graph MakeGraph(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::uniform_int_distribution<uint32_t> cost(1, 100);
  Graph g;
  g.n = n;
  std::vector<std::vector<bool>> seen(n, std::vector<bool>(n, false));
  auto add = [&](uint32_t a, uint32_t b) {
    if (a == b || seen[a][b]) return;
    seen[a][b] = seen[b][a] = true;
    g.edges.emplace_back(a, b, cost(rng));
  };
  for (uint32_t v = 1; v < n; ++v) add(v, std::uniform_int_distribution<uint32_t>(0, v - 1)(rng));
  std::uniform_int_distribution<uint32_t> any(0, static_cast<uint32_t>(n - 1));
  while (g.edges.size() < 2 * n) add(any(rng), any(rng));
  return g;
}

const Graph& GraphOf(size_t n) {
  static std::unordered_map<size_t, Graph> graphs;
  auto it = graphs.find(n);
  if (it == graphs.end()) it = graphs.emplace(n, MakeGraph(n)).first;
  return it->second;
}

CZOLMNode NodeOf(uint32_t v) {
  CZOLMNode node;
  node.SetZOLMNodeAddr(CZOLMNodeAddress(1, 1, v + 1));
  return node;
}

void BM_RouteTopologyRebuild(benchmark::State& state) {
  const Graph& g = GraphOf(static_cast<size_t>(state.range(0)));
  CZOLMNodeDB nodes(nullptr, false);
  nodes.Init();
  CZOLMLinkManager links(nullptr);
  CZOLMRouteTopology routes(nullptr);
  CZOLMBuildTopology builder;
  for (uint32_t v = 0; v < g.n; ++v) {
    CZOLMNode node = NodeOf(v);
    nodes.AddNode2(node, false);
  }
  for (const auto& e : g.edges) {
    links.AddLink(CZOLMLink(NodeOf(std::get<0>(e)), NodeOf(std::get<1>(e)), std::get<2>(e)), false);
    links.AddLink(CZOLMLink(NodeOf(std::get<1>(e)), NodeOf(std::get<0>(e)), std::get<2>(e)), false);
  }
  builder.Init(&nodes, &links, &routes);
  // A first build outside the timing: every timed build replaces a full set
  // of paths, as the baseline's does.
  builder.BuildTop();
  for (auto _ : state) {
    builder.BuildTop();
    benchmark::DoNotOptimize(routes.GetPathCount());
  }
  if (routes.GetPathCount() != g.n * (g.n - 1)) state.SkipWithError("not every pair has a path");
  builder.Close();
}

void BaselinePass(const std::vector<uint32_t>& matrix, size_t n,
                  std::unordered_map<ZOLMTopoRouteKey, std::list<uint64_t>*, ZOLMTopoRouteKeyHash>& paths);

// The same work without the tables: costs from a V x V matrix.
void BM_Baseline(benchmark::State& state) {
  const Graph& g = GraphOf(static_cast<size_t>(state.range(0)));
  const size_t n = g.n;
  std::vector<uint32_t> matrix(n * n, 0);
  for (const auto& e : g.edges) {
    matrix[std::get<0>(e) * n + std::get<1>(e)] = std::get<2>(e);
    matrix[std::get<1>(e) * n + std::get<0>(e)] = std::get<2>(e);
  }
  std::unordered_map<ZOLMTopoRouteKey, std::list<uint64_t>*, ZOLMTopoRouteKeyHash> paths;
  // The first pass is the untimed warm-up, as the project's first build.
  bool warm = false;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      warm = true;
      BaselinePass(matrix, n, paths);
      state.ResumeTiming();
    }
    BaselinePass(matrix, n, paths);
  }
  for (auto& entry : paths) delete entry.second;
}

void BaselinePass(const std::vector<uint32_t>& matrix, size_t n,
                  std::unordered_map<ZOLMTopoRouteKey, std::list<uint64_t>*, ZOLMTopoRouteKeyHash>& paths) {
  {
    for (auto& entry : paths) delete entry.second;
    paths.clear();
    struct Edge {
      size_t to;
      uint64_t weight;
    };
    std::vector<std::vector<Edge>> out(n);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        uint32_t w = matrix[i * n + j];
        benchmark::DoNotOptimize(w);
        if (i != j && w != 0) out[i].push_back({j, w});
      }
    }
    const uint64_t kUnreached = ~uint64_t(0);
    std::vector<uint64_t> dist(n);
    std::vector<size_t> pred(n);
    typedef std::pair<uint64_t, size_t> Item;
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
          uint64_t d = top.first + e.weight;
          if (d < dist[e.to]) {
            dist[e.to] = d;
            pred[e.to] = top.second;
            queue.push({d, e.to});
          }
        }
      }
      for (size_t v = 0; v < n; ++v) {
        if (v == s || dist[v] == kUnreached) continue;
        std::list<uint64_t>* path = new std::list<uint64_t>();
        for (size_t at = v; at != s; at = pred[at]) path->push_front(at);
        path->push_front(s);
        paths.emplace(ZOLMTopoRouteKey{s, v}, path);
      }
    }
    benchmark::DoNotOptimize(paths.size());
  }
}

const int kSizes[] = {100, 300, 1000};
const int kRounds = 5;

}  // namespace

// Rounds interleave the two sides, the first side swapped each round, so a
// change in the machine's load falls on both; the closing ratio per size is
// the median of the rounds' ratios.
int main(int argc, char** argv) {
  auto name = [](bool project, int n, int round) {
    return std::string(project ? "route_topology" : "baseline") + "/" + std::to_string(n) + "/round" +
           std::to_string(round + 1);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int n : kSizes) {
      for (int k = 0; k < 2; ++k) {
        const bool project = (k == 0) == (round % 2 == 0);
        benchmark::RegisterBenchmark(name(project, n, round).c_str(), project ? BM_RouteTopologyRebuild : BM_Baseline)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  zolm_bench::CBenchCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double worst = 0;
  for (int n : kSizes) {
    std::vector<double> ratios, projects, baselines;
    for (int round = 0; round < kRounds; ++round) {
      const double project = reporter.m_ns[name(true, n, round) + "/" + std::to_string(n) + "/real_time"];
      const double baseline = reporter.m_ns[name(false, n, round) + "/" + std::to_string(n) + "/real_time"];
      projects.push_back(project);
      baselines.push_back(baseline);
      ratios.push_back(baseline > 0 ? project / baseline : 0.0);
    }
    const double ratio = zolm_bench::Median(ratios);
    if (ratio > worst) worst = ratio;
    // Both run in milliseconds (the benchmarks' unit).
    printf("V=%d: route topology %.2f ms, baseline %.2f ms, median ratio of %d rounds %.2f\n", n,
           zolm_bench::Median(projects), zolm_bench::Median(baselines), kRounds, ratio);
  }
  printf("ratio route topology/plain Dijkstra: rebuild time (highest size) %.2fx\n", worst);
  return 0;
}
