// How fast a cluster's node databases converge: a chain and a star of 3,
// 16 and 32 per-node services, each with its cluster manager on an address of
// its own (127.0.0.n, a port of its own), discovery off, the channels on
// clear TCP with CHAP. Measured from the moment the last channel end is
// running until every node database holds every node.
//
// Beside it, in the same iteration, the baseline: as many plain TCP relays
// on the same topology flood PDUs of the same sizes over the same hops (a
// 200-byte node record from every relay, two 136-byte link records for
// every channel end, each forward 40 bytes longer with the forwarder's
// entry in its visited list, a copy whose visited list holds the receiver
// dropped), from the first write until every relay holds every node. The
// relays poll their sockets on one thread; the managers run on the main
// thread's loop, which serves their sockets too, as in a service.
//
// Each iteration is one round of both, the order swapped every round, and
// each round gives its own ratio; the report gives the medians. A round
// starts by destroying the last round's services, so that the process does
// not grow by a whole cluster's tables every round; the "faults" counter is
// the services' loop's minor page faults in the measured stretch. The relays'
// thread and the services' loop run on one processor, the idlest at the
// start, so that load from elsewhere falls on both alike ("nopin" as the
// first argument leaves every thread free).
//
// The last line printed is the highest of the median cluster/relay ratios
// of the 16-node shapes, then of the 32-node ones (the line before gives it
// over every shape).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../zolmservice/test/service_test_support.h"
#include "bench_support.h"
#include "qmemipc/qmemipc.h"
#include "testsupport.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/management/ZOLMUserManager.h"
#include "zolmservice/net/ZOLMPeerPdu.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zolm;
using namespace zolm::zolmservice;
using utils::CZOLMNodeAddress;

enum Shape { kChain = 0, kStar = 1 };
const char* const kShapeName[] = {"chain", "star"};

// The channels of a shape: (a, b) with node 0 the star's centre.
std::vector<std::pair<int, int>> Edges(Shape shape, int nodes) {
  std::vector<std::pair<int, int>> edges;
  for (int n = 1; n < nodes; ++n) edges.emplace_back(shape == kChain ? n - 1 : 0, n);
  return edges;
}

// Minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  rusage usage;
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : 0;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct CTotals {
  std::vector<double> cluster;  // seconds, one per round
  std::vector<double> relay;
  std::vector<double> ratio;  // cluster / relay of each round
  std::vector<double> faults;  // the services' loop's minor page faults in the stretch
  int failed = 0;
};

using zolm_bench::Median;


bool PinThisThread(int cpu) { return zolm_bench::PinToCpu(cpu); }
std::map<std::pair<int, int>, CTotals> g_Totals;  // (shape, nodes)
CZOLM* g_Zolm = nullptr;
CYMThread* g_Main = nullptr;
uint32_t g_NextNode = 1;  // every run takes fresh node ids (fresh node databases)
// The services of the last run, destroyed when the next run starts.
std::vector<CZOLMNodeAddress> g_Retired;

// ------------------------------------------------------------ cluster

// What one cluster run has seen: the channel ends that are running, when the
// last of them came up, and when every node database was complete. Written
// on the main thread; `converged` is read by the benchmark thread under the
// lock.
struct CClusterRun {
  size_t nodes = 0;
  size_t ends = 0;  // channel ends to be running: two per channel
  std::set<CZOLMTransport*> up;
  bool allUp = false;
  Clock::time_point lastUp;
  Clock::time_point convergedAt;
  long faultsAtUp = 0;  // the loop's minor page faults when the last end came up
  long faults = 0;      // and from then until convergence
  std::vector<CZOLMService*> services;
  std::mutex mutex;
  std::condition_variable changed;
  bool converged = false;

  bool Complete() const {
    for (CZOLMService* service : services) {
      if (service->GetNodeDB()->GetNodesSize() != nodes) return false;
    }
    return true;
  }
  void Check() {
    if (converged || !allUp || !Complete()) return;
    convergedAt = Clock::now();
    faults = ThreadMinorFaults() - faultsAtUp;
    std::lock_guard<std::mutex> lock(mutex);
    converged = true;
    changed.notify_all();
  }
  void Up(CZOLMTransport* channel) {
    up.insert(channel);
    if (!allUp && up.size() == ends) {
      allUp = true;
      faultsAtUp = ThreadMinorFaults();
      lastUp = Clock::now();
    }
  }
  void Down(CZOLMTransport* channel) {
    // A channel end that goes and comes back makes the later time count.
    if (up.erase(channel) && !converged) allUp = false;
  }
};

// A cluster manager that tells the run when its channels come and go and
// when a node record has been applied.
class CTimedManager : public CZOLMClusterManager {
 public:
  CTimedManager(CZOLMService* service, CZOLMNodeZone* zone, CClusterRun* run)
      : CZOLMClusterManager(service, zone), m_run(run) {}
  void OnPeerConnected(CZOLMTransport* channel) override {
    m_run->Up(channel);
    CZOLMClusterManager::OnPeerConnected(channel);
    m_run->Check();
  }
  void OnPeerDisconnected(CZOLMTransport* channel) override {
    m_run->Down(channel);
    CZOLMClusterManager::OnPeerDisconnected(channel);
  }
  void OnAddNodePdu(CZOLMTransport* channel, utils::ZOLMNodeNotifyPDU* pdu) override {
    CZOLMClusterManager::OnAddNodePdu(channel, pdu);
    m_run->Check();
  }

 private:
  CClusterRun* m_run;
};

// Seconds from the last channel end running until every node database is
// complete; a negative value when the run did not converge. The services
// and managers live on the main thread, which runs its loop as a service
// host's does; this (the benchmark) thread only waits.
double RunCluster(Shape shape, int nodes, long& faults) {
  CClusterRun run;
  run.nodes = static_cast<size_t>(nodes);
  const std::vector<std::pair<int, int>> edges = Edges(shape, nodes);
  run.ends = 2 * edges.size();
  std::vector<std::unique_ptr<CTimedManager>> managers;
  const int made = moxbase::SendCall(g_Main, [&] {
    // A cluster's services live on across many convergences: the tables of
    // the last run go, as a service's old entries do, rather than every run
    // growing the heap by a whole cluster's tables.
    for (const CZOLMNodeAddress& address : g_Retired) g_Zolm->DestroyService(address);
    g_Retired.clear();
    std::vector<CZOLMNodeAddress> addresses;
    std::vector<CYMInetAddr> listens;
    for (int n = 0; n < nodes; ++n) {
      addresses.emplace_back(0, 0, g_NextNode++);
      CZOLMService* service = g_Zolm->CreateAndGetService(addresses.back());
      if (!service) return CYM_ERROR_FAILURE;
      g_Retired.push_back(addresses.back());
      run.services.push_back(service);
      const std::string ip = "127.0.0." + std::to_string(n + 1);
      listens.emplace_back(ip.c_str(), zolm_service_test::PickPort(ip.c_str(), SOCK_STREAM));
      managers.emplace_back(new CTimedManager(service, service->GetNodeZone(), &run));
      if (managers.back()->StartListen(listens.back(), addresses.back(), "node" + std::to_string(n + 1), "ppp",
                                       "chap") != CYM_OK) {
        return CYM_ERROR_FAILURE;
      }
    }
    for (const auto& edge : edges) {
      managers[edge.first]->ClusterChannelCreate(listens[edge.second], addresses[edge.second], "node", "secret",
                                                 "chap");
      managers[edge.second]->ClusterChannelCreate(listens[edge.first], addresses[edge.first], "node", "secret",
                                                  "chap");
    }
    return CYM_OK;
  });
  bool converged = false;
  if (made == CYM_OK) {
    std::unique_lock<std::mutex> lock(run.mutex);
    converged = run.changed.wait_for(lock, std::chrono::seconds(120), [&] { return run.converged; });
  }
  moxbase::SendCall(g_Main, [&] {
    managers.clear();
    return CYM_OK;
  });
  // The closed channels' last events pass before the next run.
  usleep(50000);
  faults = run.faults;
  return converged ? std::max(0.0, Seconds(run.lastUp, run.convergedAt)) : -1;
}

// ------------------------------------------------------------ relays

constexpr size_t kEntrySize = kZOLMVisitedEntrySize;  // one visited-list entry
constexpr uint16_t kNodePdu = 1, kLinkPdu = 2;
// Node record: origin at 16, visited count at 156, entries from 160.
constexpr size_t kNodeSize = kZOLMPeerNodeNotifySize, kNodeCount = kZOLMNodeNotifyCountOffset;
// Link record: ends at 16 and 56, visited count at 92, entries from 96.
constexpr size_t kLinkSize = kZOLMLinkStatePduSize, kLinkCount = kZOLMLinkStateCountOffset;

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t Get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

std::string RelayPdu(uint16_t type, uint32_t a, uint32_t b, uint32_t self) {
  const size_t size = type == kNodePdu ? kNodeSize : kLinkSize;
  const size_t count = type == kNodePdu ? kNodeCount : kLinkCount;
  std::string pdu(size, '\0');
  Put16(&pdu[0], type);
  Put16(&pdu[2], static_cast<uint16_t>(size));
  Put32(&pdu[16], a);
  Put32(&pdu[56], b);
  Put32(&pdu[count], 1);
  Put32(&pdu[count + 4], self);
  return pdu;
}

struct CRelayEnd {
  int fd = -1;
  int relay = 0;
  std::string in;
  std::string out;
};

struct CRelay {
  uint32_t id = 0;
  std::vector<size_t> ends;  // indexes into the run's ends
  std::unordered_set<uint32_t> nodes;
  std::unordered_set<uint64_t> links;
};

void Queue(std::vector<CRelayEnd>& ends, size_t end, const std::string& pdu) { ends[end].out += pdu; }

// A PDU that reached relay `r` on `from`: dropped when its visited list
// holds the relay, else applied and forwarded, one entry longer, on the
// relay's other ends.
void Receive(std::vector<CRelay>& relays, std::vector<CRelayEnd>& ends, size_t from, const char* pdu, size_t length) {
  CRelay& relay = relays[ends[from].relay];
  const uint16_t type = Get16(pdu);
  const size_t countAt = type == kNodePdu ? kNodeCount : kLinkCount;
  if (length < countAt + 4) return;
  const uint32_t count = Get32(pdu + countAt);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = countAt + 4 + i * kEntrySize;
    if (at + 4 > length) return;
    if (Get32(pdu + at) == relay.id) return;
  }
  if (type == kNodePdu) {
    relay.nodes.insert(Get32(pdu + 16));
  } else {
    relay.links.insert((static_cast<uint64_t>(Get32(pdu + 16)) << 32) | Get32(pdu + 56));
  }
  if (length + kEntrySize > 65535) return;
  std::string copy(pdu, length);
  copy.append(kEntrySize, '\0');
  Put32(&copy[length], relay.id);
  Put16(&copy[2], static_cast<uint16_t>(copy.size()));
  Put32(&copy[countAt], count + 1);
  for (size_t end : relay.ends) {
    if (end != from) Queue(ends, end, copy);
  }
}

// Seconds from the first write until every relay holds every node; negative
// when that did not happen.
double RunRelays(Shape shape, int nodes) {
  std::vector<CRelay> relays(static_cast<size_t>(nodes));
  for (int n = 0; n < nodes; ++n) relays[n].id = static_cast<uint32_t>(n + 1);
  std::vector<CRelayEnd> ends;
  std::vector<std::pair<size_t, size_t>> channels;  // the two ends of each channel
  for (const auto& edge : Edges(shape, nodes)) {
    unsigned short port = 0;
    const int listener = zolm_bench::LoopbackTcpListen(port, 1);
    const int client = zolm_bench::LoopbackTcpConnect(port);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (client < 0 || server < 0) return -1;
    const int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    for (int fd : {client, server}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ends.push_back({client, edge.first, {}, {}});
    ends.push_back({server, edge.second, {}, {}});
    relays[edge.first].ends.push_back(ends.size() - 2);
    relays[edge.second].ends.push_back(ends.size() - 1);
    channels.emplace_back(ends.size() - 2, ends.size() - 1);
  }
  const auto complete = [&] {
    for (const CRelay& relay : relays) {
      if (relay.nodes.size() + 1 != static_cast<size_t>(nodes)) return false;
    }
    return true;
  };
  const Clock::time_point start = Clock::now();
  // Every channel end comes up at once: each gives its peer its node record
  // and announces the channel's two links on its other ends.
  for (const auto& channel : channels) {
    for (size_t end : {channel.first, channel.second}) {
      CRelay& relay = relays[ends[end].relay];
      const size_t other = end == channel.first ? channel.second : channel.first;
      const uint32_t peer = relays[ends[other].relay].id;
      Queue(ends, end, RelayPdu(kNodePdu, relay.id, 0, relay.id));
      for (size_t each : relay.ends) {
        if (each == end) continue;
        Queue(ends, each, RelayPdu(kLinkPdu, relay.id, peer, relay.id));
        Queue(ends, each, RelayPdu(kLinkPdu, peer, relay.id, relay.id));
      }
    }
  }
  std::vector<pollfd> polls(ends.size());
  char buf[65536];
  bool done = false;
  while (!(done = complete()) && Seconds(start, Clock::now()) < 60) {
    for (size_t i = 0; i < ends.size(); ++i) {
      polls[i] = {ends[i].fd, static_cast<short>(POLLIN | (ends[i].out.empty() ? 0 : POLLOUT)), 0};
    }
    if (poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < ends.size(); ++i) {
      CRelayEnd& end = ends[i];
      if ((polls[i].revents & POLLOUT) && !end.out.empty()) {
        const ssize_t n = send(end.fd, end.out.data(), end.out.size(), MSG_NOSIGNAL);
        if (n > 0) end.out.erase(0, static_cast<size_t>(n));
      }
      if (!(polls[i].revents & POLLIN)) continue;
      const ssize_t n = recv(end.fd, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      end.in.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      while (end.in.size() - at >= 4) {
        const size_t length = Get16(end.in.data() + at + 2);
        if (length < 4) return -1;
        if (end.in.size() - at < length) break;
        Receive(relays, ends, i, end.in.data() + at, length);
        at += length;
      }
      end.in.erase(0, at);
    }
  }
  const double seconds = Seconds(start, Clock::now());
  for (CRelayEnd& end : ends) close(end.fd);
  return done ? seconds : -1;
}

// ------------------------------------------------------------ benchmark

// Each iteration is a round of the cluster and the relays on the same shape
// (relays first in even rounds, cluster first in odd ones), so that load
// from elsewhere on the machine falls on both alike; the iteration time is
// the cluster's.
void BM_Converge(benchmark::State& state, Shape shape) {
  const int nodes = static_cast<int>(state.range(0));
  CTotals& totals = g_Totals[{shape, nodes}];
  int round = 0;
  for (auto _ : state) {
    double relay, cluster;
    long faults = 0;
    if (round++ % 2 == 0) {
      relay = RunRelays(shape, nodes);
      cluster = RunCluster(shape, nodes, faults);
    } else {
      cluster = RunCluster(shape, nodes, faults);
      relay = RunRelays(shape, nodes);
    }
    if (relay <= 0 || cluster < 0) {
      ++totals.failed;
      state.SetIterationTime(0);
      continue;
    }
    totals.cluster.push_back(cluster);
    totals.relay.push_back(relay);
    totals.ratio.push_back(cluster / relay);
    totals.faults.push_back(static_cast<double>(faults));
    state.SetIterationTime(cluster);
  }
  if (!totals.ratio.empty()) {
    state.counters["cluster_ms"] = 1000 * Median(totals.cluster);
    state.counters["relay_ms"] = 1000 * Median(totals.relay);
    state.counters["ratio"] = Median(totals.ratio);
    state.counters["faults"] = Median(totals.faults);
  }
  if (totals.failed > 0) state.SetLabel(std::to_string(totals.failed) + " run(s) did not converge");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);  // every channel traces its connects and closes
  // The service and its channels print lines of their own: keep them out
  // of the report.
  zolm_bench::CReportOut report;
  std::ostream& out = report.Out();

  zolm_test::TempRoot root;
  // The services' loop serves their sockets too, as the service's host runs.
  tlayer::NetworkThreadPoolParam_ network;
  network.m_dwThreadCount = 0;
  if (CYMThreadManager::Instance()->Init() != CYM_OK ||
      tlayer::CYMConnectionManager::Instance()->Init(&network) != CYM_OK) {
    out << "cannot start the threads" << std::endl;
    return 1;
  }
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(root.path() + "/system");
  g_Zolm = ZOLMInstance();
  g_Zolm->GetServiceConfig().ReadConfigFile(zolm_service_test::WriteServiceConfig(root.path()));
  if (g_Zolm->GetUserManager().ReOpen() != CYM_OK || g_Zolm->GetUserManager().AddUser("node", "secret") != CYM_OK) {
    out << "cannot open the user store" << std::endl;
    return 1;
  }

  g_Main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  if (!g_Main) return 1;

  for (int shape : {kChain, kStar}) {
    for (int nodes : {3, 16, 32}) {
      benchmark::RegisterBenchmark((std::string("converge/") + kShapeName[shape]).c_str(), BM_Converge,
                                   static_cast<Shape>(shape))
          ->Arg(nodes)
          ->ArgName("nodes")
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(nodes > 16 ? 5 : nodes > 3 ? 7 : 9);
    }
  }
  const bool pin = !(argc > 1 && strcmp(argv[1], "nopin") == 0);
  if (!pin) {
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  // The relays' thread (the runner below) and the services' loop on the
  // idlest processor.
  int relayCpu = -1;
  if (pin) {
    const std::vector<int> cpus = zolm_bench::AllowedCpusIdlestFirst();
    if (!cpus.empty() && PinThisThread(cpus[0])) {
      relayCpu = cpus[0];
      char line[128];
      snprintf(line, sizeof(line), "relays and the services' loop on processor %d\n", cpus[0]);
      out << line;
    }
  }
  // The benchmarks run on a thread of their own; the main thread runs the
  // services' loop.
  std::thread runner([&] {
    if (relayCpu >= 0) PinThisThread(relayCpu);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    char line[256];
    out << "\n";
    snprintf(line, sizeof(line), "%-6s %6s %7s %14s %14s %10s %17s\n", "shape", "nodes", "rounds", "cluster ms",
             "relays ms", "ratio", "lowest..highest");
    out << line;
    double worst = 0, worstSixteen = 0, worstThirtyTwo = 0;
    double sixteen = 0;
    for (const auto& entry : g_Totals) {
      const CTotals& t = entry.second;
      if (t.ratio.empty()) continue;
      // Medians over the rounds; the ratio is the median of the rounds' own.
      const double cluster = 1000 * Median(t.cluster);
      const double relay = 1000 * Median(t.relay);
      const double ratio = Median(t.ratio);
      worst = std::max(worst, ratio);
      if (entry.first.second == 16) worstSixteen = std::max(worstSixteen, ratio);
      if (entry.first.second == 32) worstThirtyTwo = std::max(worstThirtyTwo, ratio);
      if (entry.first.second == 16) sixteen = std::max(sixteen, *std::max_element(t.cluster.begin(), t.cluster.end()));
      snprintf(line, sizeof(line), "%-6s %6d %7zu %14.3f %14.3f %10.2f %8.2f..%-8.2f\n", kShapeName[entry.first.first],
               entry.first.second, t.ratio.size(), cluster, relay, ratio,
               *std::min_element(t.ratio.begin(), t.ratio.end()), *std::max_element(t.ratio.begin(), t.ratio.end()));
      out << line;
    }
    snprintf(line, sizeof(line), "slowest 16-node convergence: %.1f ms (goal under 1000 ms)\n", 1000 * sixteen);
    out << line;
    snprintf(line, sizeof(line), "every shape: highest median ratio %.2f\n", worst);
    out << line;
    // The goal is set for 16 nodes.
    snprintf(line, sizeof(line),
             "ratio cluster/relays (highest median of the rounds' ratios): 16 nodes %.2fx (goal <= 3), 32 nodes %.2fx\n",
             worstSixteen, worstThirtyTwo);
    out << line;
    out.flush();
    std::error_code ec;
    std::filesystem::remove_all(root.path(), ec);
    // Threads and singletons go with the process.
    _exit(0);
  });
  g_Main->RunEventLoop();
  return 1;
}
