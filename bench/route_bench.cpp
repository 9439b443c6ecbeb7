// The route topology of a per-node service (every pair's shortest path,
// stored as the builder stores it) for random connected graphs of 100, 300
// and 1,000 nodes with average degree 4 and of 5,000 nodes with 25,000
// links: a full rebuild (every tree again, over the processors) and one
// link's change (a cost up or down, a link removed or added back, then the
// build that brings the routes to it), beside a baseline that does the
// full work directly on one thread: the same costs read (one per directed
// link, from an edge list), one binary-heap Dijkstra per source with the
// engine's tie rule, and every pair's path stored in the same form as the
// route topology's (the build's ids and one row of predecessor indices per
// source, in a V x V store kept from build to build).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace {

using namespace zolm::zolmservice;
using zolm::utils::CZOLMNode;
using zolm::utils::CZOLMNodeAddress;

struct Size {
  int nodes;
  int links;   // directed links: each random node pair gets both directions
  int rounds;  // fewer for the largest: one build there takes seconds
};
const Size kSizes[] = {{100, 400, 5}, {300, 1200, 5}, {1000, 4000, 5}, {5000, 25000, 3}};
const int kMaxRounds = 5;

struct Graph {
  size_t n = 0;
  // Undirected edges (both directions become links), cost 1..100.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> edges;
};

// A random spanning tree, then random edges up to `edgeCount`.
Graph MakeGraph(size_t n, size_t edgeCount) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::uniform_int_distribution<uint32_t> cost(1, 100);
  Graph g;
  g.n = n;
  std::unordered_set<uint64_t> seen;
  auto add = [&](uint32_t a, uint32_t b) {
    if (a == b || !seen.insert(uint64_t(std::min(a, b)) << 32 | std::max(a, b)).second) return;
    g.edges.emplace_back(a, b, cost(rng));
  };
  for (uint32_t v = 1; v < n; ++v) add(v, std::uniform_int_distribution<uint32_t>(0, v - 1)(rng));
  std::uniform_int_distribution<uint32_t> any(0, static_cast<uint32_t>(n - 1));
  while (g.edges.size() < edgeCount) add(any(rng), any(rng));
  return g;
}

const Size& SizeOf(int n) {
  for (const Size& size : kSizes) {
    if (size.nodes == n) return size;
  }
  return kSizes[0];
}

const Graph& GraphOf(int n) {
  static std::map<int, Graph> graphs;
  auto it = graphs.find(n);
  if (it == graphs.end()) it = graphs.emplace(n, MakeGraph(n, SizeOf(n).links / 2)).first;
  return it->second;
}

CZOLMNode NodeOf(uint32_t v) {
  CZOLMNode node;
  node.SetZOLMNodeAddr(CZOLMNodeAddress(1, 1, v + 1));
  return node;
}

// A field of /proc/self/status in kB: "VmHWM" (peak resident memory of
// the process) or "VmRSS" (resident now).
long StatusKb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t length = strlen(field);
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, field, length) == 0 && line[length] == ':' && sscanf(line + length + 1, "%ld", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

long PeakKb() { return StatusKb("VmHWM"); }

// Starts the process's peak again from what is resident now, and answers
// that (kB).
long ResetPeak() {
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
  return StatusKb("VmRSS");
}

// The node DB, link table, route topology and builder of one graph.
struct Tables {
  CZOLMNodeDB nodes{nullptr, false};
  CZOLMLinkManager links{nullptr};
  CZOLMRouteTopology routes{nullptr};
  CZOLMBuildTopology builder;

  explicit Tables(const Graph& g) {
    nodes.Init();
    nodes.SetMaxNodes(static_cast<uint32_t>(g.n));
    for (uint32_t v = 0; v < g.n; ++v) {
      CZOLMNode node = NodeOf(v);
      nodes.AddNode2(node, false);
    }
    for (const auto& e : g.edges) {
      links.AddLink(CZOLMLink(NodeOf(std::get<0>(e)), NodeOf(std::get<1>(e)), std::get<2>(e)), false);
      links.AddLink(CZOLMLink(NodeOf(std::get<1>(e)), NodeOf(std::get<0>(e)), std::get<2>(e)), false);
    }
    builder.Init(&nodes, &links, &routes);
    // A first build outside the timing.
    builder.BuildTop();
  }
  ~Tables() { builder.Close(); }
};

void BM_RouteTopologyRebuild(benchmark::State& state) {
  const long resident = ResetPeak();
  const Graph& g = GraphOf(static_cast<int>(state.range(0)));
  Tables t(g);
  // Every timed build replaces a full set of paths, as the baseline's does.
  for (auto _ : state) {
    t.builder.BuildAll();
    benchmark::DoNotOptimize(t.routes.GetPathCount());
  }
  if (t.routes.GetPathCount() != g.n * (g.n - 1)) state.SkipWithError("not every pair has a path");
  if (!t.builder.GetLastBuild().full) state.SkipWithError("not a full build");
  state.counters["store_bytes"] = static_cast<double>(t.routes.GetStoreBytes());
  state.counters["peak_kb"] = static_cast<double>(PeakKb());
  state.counters["growth_kb"] = static_cast<double>(PeakKb() - resident);
}

// One directed link's change per build: of a random link present, its cost
// changed or the link removed; of one removed before, the link added back.
void BM_RouteTopologyLinkChange(benchmark::State& state) {
  const long resident = ResetPeak();
  const Graph& g = GraphOf(static_cast<int>(state.range(0)));
  Tables t(g);
  std::mt19937 rng(static_cast<uint32_t>(g.n) + 1);
  std::uniform_int_distribution<uint32_t> cost(1, 100);
  std::vector<CZOLMLink> removed;
  uint64_t changedTrees = 0, builds = 0;
  bool full = false;
  for (auto _ : state) {
    const auto& e = g.edges[rng() % g.edges.size()];
    const bool forth = rng() % 2 == 0;
    CZOLMLink link(NodeOf(forth ? std::get<0>(e) : std::get<1>(e)), NodeOf(forth ? std::get<1>(e) : std::get<0>(e)),
                   cost(rng));
    const int op = static_cast<int>(rng() % 3);
    if (op == 0 && !removed.empty()) {
      t.links.AddLink(removed.back(), false);
      removed.pop_back();
    } else if (op == 1 && t.links.RemoveLink(link, false) == CYM_OK) {
      removed.push_back(link);
    } else {
      t.links.UpdateLink(link, false);
    }
    t.builder.BuildTop();
    full = full || t.builder.GetLastBuild().full;
    changedTrees += t.builder.GetLastBuild().changedTrees;
    ++builds;
  }
  if (full) state.SkipWithError("a change made a full build");
  state.counters["changed_trees"] = builds ? static_cast<double>(changedTrees) / builds : 0;
  state.counters["peak_kb"] = static_cast<double>(PeakKb());
  state.counters["growth_kb"] = static_cast<double>(PeakKb() - resident);
}

// The baseline's store: the same form as the route topology's compact one.
struct BaselineStore {
  std::vector<uint64_t> ids;
  std::unique_ptr<uint32_t[]> pred;
  size_t capacity = 0;
  std::vector<uint8_t> rowStored;
  size_t pairs = 0;

  size_t Bytes() const {
    return capacity * sizeof(uint32_t) + ids.capacity() * sizeof(uint64_t) + rowStored.capacity();
  }
};

struct DirectedLink {
  uint32_t from;
  uint32_t to;
  uint32_t cost;
};

void BaselinePass(const std::vector<DirectedLink>& links, size_t n, BaselineStore& store) {
  const uint32_t kNone = ~uint32_t(0);
  // Emptied, its memory kept for the build, as ClearPath does.
  store.ids.clear();
  store.rowStored.clear();
  store.pairs = 0;
  struct Edge {
    uint32_t to;
    uint32_t weight;
  };
  std::vector<std::vector<Edge>> out(n);
  for (const DirectedLink& l : links) {
    if (l.cost != 0 && l.from != l.to) out[l.from].push_back({l.to, l.cost});
  }
  if (n * n > store.capacity) {
    store.pred.reset(new uint32_t[n * n]);
    store.capacity = n * n;
  }
  for (size_t v = 0; v < n; ++v) store.ids.push_back(v);
  store.rowStored.assign(n, 0);

  const uint64_t kUnreached = ~uint64_t(0);
  std::vector<uint64_t> dist(n);
  std::vector<uint32_t> pred(n);
  typedef std::pair<uint64_t, uint32_t> Item;
  for (size_t s = 0; s < n; ++s) {
    std::fill(dist.begin(), dist.end(), kUnreached);
    std::fill(pred.begin(), pred.end(), kNone);
    dist[s] = 0;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    queue.push({0, static_cast<uint32_t>(s)});
    while (!queue.empty()) {
      Item top = queue.top();
      queue.pop();
      const uint32_t u = top.second;
      if (top.first != dist[u]) continue;
      for (const Edge& e : out[u]) {
        uint64_t d = top.first + e.weight;
        if (d < dist[e.to]) {
          dist[e.to] = d;
          pred[e.to] = u;
          queue.push({d, e.to});
        } else if (d == dist[e.to] && u < pred[e.to]) {
          pred[e.to] = u;  // the engine's tie rule: the smallest predecessor
        }
      }
    }
    uint32_t* row = &store.pred[s * n];
    std::copy(pred.begin(), pred.end(), row);
    store.rowStored[s] = 1;
    for (size_t v = 0; v < n; ++v) store.pairs += row[v] != kNone;
  }
  benchmark::DoNotOptimize(store.pairs);
}

// The same work without the tables: costs from a list of directed links.
void BM_Baseline(benchmark::State& state) {
  const long resident = ResetPeak();
  const Graph& g = GraphOf(static_cast<int>(state.range(0)));
  const size_t n = g.n;
  std::vector<DirectedLink> links;
  for (const auto& e : g.edges) {
    links.push_back({std::get<0>(e), std::get<1>(e), std::get<2>(e)});
    links.push_back({std::get<1>(e), std::get<0>(e), std::get<2>(e)});
  }
  BaselineStore store;
  // The first pass is the untimed warm-up, as the project's first build.
  BaselinePass(links, n, store);
  for (auto _ : state) BaselinePass(links, n, store);
  if (store.pairs != n * (n - 1)) state.SkipWithError("not every pair has a path");
  state.counters["store_bytes"] = static_cast<double>(store.Bytes());
  state.counters["peak_kb"] = static_cast<double>(PeakKb());
  state.counters["growth_kb"] = static_cast<double>(PeakKb() - resident);
}

// The counters of each run, beside the times that CBenchCapture keeps.
class CCapture : public zolm_bench::CBenchCapture {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const auto& counter : run.counters) {
        m_counters[run.benchmark_name() + "/" + counter.first] = counter.second.value;
      }
    }
    zolm_bench::CBenchCapture::ReportRuns(runs);
  }
  std::map<std::string, double> m_counters;
};

}  // namespace

// Rounds interleave the three runs (a full rebuild, a link change, the
// baseline), the first of them turning each round, so a change in the
// machine's load falls on all; the closing ratios per size are the medians
// of the rounds' ratios. Each run starts the process's peak memory (VmHWM)
// again, so the peak printed per size is that of its own runs (the largest
// of its rounds), the tables and graph of the run included.
int main(int argc, char** argv) {
  const char* kinds[] = {"route_topology", "link_change", "baseline"};
  void (*bodies[])(benchmark::State&) = {BM_RouteTopologyRebuild, BM_RouteTopologyLinkChange, BM_Baseline};
  auto name = [&kinds](int kind, int n, int round) {
    return std::string(kinds[kind]) + "/" + std::to_string(n) + "/round" + std::to_string(round + 1);
  };
  for (int round = 0; round < kMaxRounds; ++round) {
    for (const Size& size : kSizes) {
      if (round >= size.rounds) continue;
      for (int k = 0; k < 3; ++k) {
        const int kind = (k + round) % 3;
        benchmark::RegisterBenchmark(name(kind, size.nodes, round).c_str(), bodies[kind])
            ->Arg(size.nodes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  CCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double worstFull = 0, worstChange = 0, largestFull = 0, largestChange = 0;
  int largest = 0;
  for (const Size& size : kSizes) {
    const int n = size.nodes;
    std::vector<double> fullRatios, changeRatios, fulls, changes, baselines, spreads;
    double storeProject = 0, storeBaseline = 0, peakProject = 0, peakBaseline = 0, growthProject = 0,
           growthBaseline = 0, changedTrees = 0;
    for (int round = 0; round < size.rounds; ++round) {
      const std::string p = name(0, n, round) + "/" + std::to_string(n) + "/real_time";
      const std::string c = name(1, n, round) + "/" + std::to_string(n) + "/real_time";
      const std::string b = name(2, n, round) + "/" + std::to_string(n) + "/real_time";
      const double full = reporter.m_ns[p], change = reporter.m_ns[c], baseline = reporter.m_ns[b];
      if (full <= 0 || change <= 0 || baseline <= 0) continue;  // left out by a filter
      fulls.push_back(full);
      changes.push_back(change);
      baselines.push_back(baseline);
      fullRatios.push_back(full / baseline);
      changeRatios.push_back(change / full);
      storeProject = std::max(storeProject, reporter.m_counters[p + "/store_bytes"]);
      storeBaseline = std::max(storeBaseline, reporter.m_counters[b + "/store_bytes"]);
      peakProject = std::max(peakProject, reporter.m_counters[p + "/peak_kb"]);
      peakBaseline = std::max(peakBaseline, reporter.m_counters[b + "/peak_kb"]);
      growthProject = std::max(growthProject, reporter.m_counters[p + "/growth_kb"]);
      growthBaseline = std::max(growthBaseline, reporter.m_counters[b + "/growth_kb"]);
      changedTrees = std::max(changedTrees, reporter.m_counters[c + "/changed_trees"]);
    }
    if (fullRatios.empty()) continue;
    const double fullRatio = zolm_bench::Median(fullRatios), changeRatio = zolm_bench::Median(changeRatios);
    worstFull = std::max(worstFull, fullRatio);
    worstChange = std::max(worstChange, changeRatio);
    if (n > largest) {
      largest = n;
      largestFull = fullRatio;
      largestChange = changeRatio;
    }
    auto range = [](const std::vector<double>& v) {
      return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 6) + "-" +
             std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 6);
    };
    // The benchmarks' unit is milliseconds.
    printf(
        "V=%d, %d links: full rebuild %.3f ms, one link change %.4f ms, baseline %.3f ms; medians of %d rounds: "
        "full/baseline %.3fx (rounds %s), change/full %.4fx (rounds %s), change/baseline %.4fx; trees changed per "
        "link change %.1f\n",
        n, size.links, zolm_bench::Median(fulls), zolm_bench::Median(changes), zolm_bench::Median(baselines),
        static_cast<int>(fullRatios.size()), fullRatio, range(fullRatios).c_str(), changeRatio,
        range(changeRatios).c_str(), zolm_bench::Median(changes) / zolm_bench::Median(baselines), changedTrees);
    printf(
        "V=%d: path store %.1f MB (project) / %.1f MB (baseline); peak resident (VmHWM) %.1f MB / %.1f MB, of which "
        "%.1f MB / %.1f MB above what was resident at the run's start\n",
        n, storeProject / 1e6, storeBaseline / 1e6, peakProject / 1024.0, peakBaseline / 1024.0, growthProject / 1024.0,
        growthBaseline / 1024.0);
  }
  printf("worst size: full rebuild/plain Dijkstra %.3fx, one link change/full rebuild %.4fx\n", worstFull,
         worstChange);
  printf("ratio route topology at %d nodes: full rebuild/plain Dijkstra %.3fx, link change/full rebuild %.4fx\n",
         largest, largestFull, largestChange);
  return 0;
}
