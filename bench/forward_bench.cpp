// Forwarding through a relay node: packets per second and p99 latency of
// packets with 64 and 1,400 payload bytes from a process attached to service A to a
// process attached to service C, through service B (three services on
// 127.0.0.1, .2 and .3 in a chain), as packet 42 over the peer channels and
// as data-plane packet 73 with the router forwarder on the data ports.
//
// Beside it, in the same run, a baseline relays the same bytes over the
// same kinds of legs: sender -> relay A -> relay B -> relay C -> receiver,
// the process legs on a unix stream socket (the carrier the processes
// attach with), the node legs on TCP for 42 and UDP for 73, each relay a
// thread that moves whole packets. Both run the same window of packets in
// flight.
//
// The runs are interleaved rounds (5 unless FORWARD_BENCH_ROUNDS says
// otherwise; FORWARD_BENCH_PACKETS sets the packets per run, 3000), the
// order of project and baseline swapped each round, so that load from
// elsewhere on the machine falls on both alike. Each case prints the medians
// of its rounds and the medians of the rounds' ratios; the last line gives
// the ratios project / baseline (the lowest rate and the highest p99 ratio
// over the cases). The measuring loop polls without sleeping and yields its
// processor whenever a poll brings nothing, on both sides alike.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"
#include "bench_support.h"
#include "service_chain.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using zolm_service_test::ChainPacket;
using zolm_service_test::ChainProcess;

int kPackets = 3000;
int kRounds = 5;
int kWarmup = 0;
constexpr int kWindow = 16;
constexpr auto kStall = std::chrono::milliseconds(300);

struct Result {
  double perSecond = 0;
  double p99us = 0;
  int lost = 0;
};
// Per case (type, size), one result per round.
std::map<std::pair<int, int>, std::vector<Result>> g_project, g_baseline;

using zolm_bench::Median;

double P99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, static_cast<size_t>(us.size() * 0.99))];
}

// Runs `count` packets with at most kWindow in flight: `send(i)` sends
// packet i, `poll(arrived)` hands each arrived index over. A window that
// stalls (a lost datagram) counts its packets as lost.
template <class SendFn, class PollFn>
Result Measure(int count, SendFn send, PollFn poll) {
  std::vector<Clock::time_point> sent(count);
  std::vector<double> latency;
  latency.reserve(count);
  int next = 0, done = 0, received = 0;
  Clock::time_point progress = Clock::now();
  const Clock::time_point start = progress;
  while (done < count) {
    while (next < count && next - done < kWindow) {
      sent[next] = Clock::now();
      send(next++);
    }
    const int before = received;
    poll([&](uint32_t index) {
      if (index >= static_cast<uint32_t>(count)) return;
      latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[index]).count());
      ++received;
      ++done;
    });
    if (received != before) {
      progress = Clock::now();
    } else if (Clock::now() - progress > kStall) {
      done = next;  // the window's packets are lost
      progress = Clock::now();
    } else {
      // Nothing arrived: the loop lets any thread that was woken on its
      // processor run first. Spinning on, it would hold a relay or a
      // service the scheduler placed beside it for the rest of its time
      // slice (milliseconds): a cost of the measuring, not of the path.
      std::this_thread::yield();
    }
  }
  Result r;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.perSecond = seconds > 0 ? received / seconds : 0;
  r.p99us = P99(latency);
  r.lost = count - received;
  return r;
}

// A packet with `size` payload bytes (after the 92-byte header) whose
// first four bytes are its index.
std::string PacketOf(int type, int size, uint32_t index) {
  std::string payload(static_cast<size_t>(size), 'p');
  CYMPutBE32(&payload[0], index);
  return ChainPacket(static_cast<uint16_t>(type), 1, 3, 5, payload);
}

// ------------------------------------------------------------ project

zolm_service_test::ServiceChain* g_chain = nullptr;

Result RunProject(int type, int size) {
  ChainProcess& a = g_chain->process(0);
  ChainProcess& c = g_chain->process(2);
  CYMThread* self = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  c.m_pdus.clear();
  size_t seen = 0;
  std::vector<std::string> packets;
  for (int i = 0; i < kPackets; ++i) packets.push_back(PacketOf(type, size, static_cast<uint32_t>(i)));
  auto send = [&](int i) {
    CYMMessageBlock block(packets[i].size(), packets[i].data(), 0, packets[i].size());
    a.SendMsg(block);
  };
  auto poll = [&](const std::function<void(uint32_t)>& arrived) {
        if (self) self->RunOnce();
        for (; seen < c.m_pdus.size(); ++seen) {
          const std::string& pdu = c.m_pdus[seen];
          if (pdu.size() == 92u + static_cast<size_t>(size) && CYMGetBE16(pdu.data()) == type) {
            arrived(CYMGetBE32(pdu.data() + 92));
          }
        }
        if (c.m_pdus.size() > 4096) {
          c.m_pdus.clear();
          seen = 0;
        }
  };
  if (kWarmup > 0) Measure(kWarmup, send, poll);
  return Measure(kPackets, send, poll);
}

// ------------------------------------------------------------ baseline

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one packet (its length at byte 2) from a stream; false at the end.
bool ReadPacket(int fd, std::string& buffer, std::string& packet) {
  char chunk[65536];
  for (;;) {
    if (buffer.size() >= 4) {
      const size_t total = CYMGetBE16(buffer.data() + 2);
      if (total >= 4 && buffer.size() >= total) {
        packet = buffer.substr(0, total);
        buffer.erase(0, total);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return false;
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Moves packets from `in` (stream or datagram) to `out` until stopped.
void Relay(int in, bool inStream, int out, bool outStream, const sockaddr_in* to, std::atomic<bool>* stop) {
  std::string buffer, packet;
  char datagram[65536];
  while (!stop->load()) {
    if (inStream) {
      if (!ReadPacket(in, buffer, packet)) continue;
    } else {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(in, datagram, sizeof(datagram), 0);
      if (n <= 0) continue;
      packet.assign(datagram, static_cast<size_t>(n));
    }
    if (outStream) {
      WriteAll(out, packet.data(), packet.size());
    } else {
      sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    }
  }
}

// A connected pair of loopback sockets of `type` (TCP: connected stream;
// UDP: two bound sockets, the sender's target in `to`).
void NodeLeg(bool tcp, int& sender, int& receiver, sockaddr_in& to) {
  if (tcp) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = zolm_bench::LoopbackAddress(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(sender, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof(one));
    connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    receiver = accept(listener, nullptr, nullptr);
    setsockopt(receiver, IPPROTO_TCP, 1, &one, sizeof(one));
    close(listener);
    to = a;
    return;
  }
  receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = zolm_bench::LoopbackAddress(0);
  bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len);
  sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  to = a;
}

Result RunBaseline(int type, int size) {
  const bool tcp = type == 42;
  int senderPair[2], receiverPair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, senderPair);
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, receiverPair);
  int abOut, abIn, bcOut, bcIn;
  sockaddr_in abTo, bcTo;
  NodeLeg(tcp, abOut, abIn, abTo);
  NodeLeg(tcp, bcOut, bcIn, bcTo);
  std::atomic<bool> stop(false);
  std::thread relayA(Relay, senderPair[1], true, abOut, tcp, &abTo, &stop);
  std::thread relayB(Relay, abIn, tcp, bcOut, tcp, &bcTo, &stop);
  std::thread relayC(Relay, bcIn, tcp, receiverPair[0], true, nullptr, &stop);
  std::vector<std::string> packets;
  for (int i = 0; i < kPackets; ++i) packets.push_back(PacketOf(type, size, static_cast<uint32_t>(i)));
  std::string buffer, packet;
  const int receiver = receiverPair[1];
  auto send = [&](int i) { WriteAll(senderPair[0], packets[i].data(), packets[i].size()); };
  auto poll = [&](const std::function<void(uint32_t)>& arrived) {
        char chunk[65536];
        const ssize_t n = recv(receiver, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
        while (buffer.size() >= 4 && buffer.size() >= CYMGetBE16(buffer.data() + 2)) {
          const size_t total = CYMGetBE16(buffer.data() + 2);
          if (total == 92u + static_cast<size_t>(size)) arrived(CYMGetBE32(buffer.data() + 92));
          buffer.erase(0, total);
        }
  };
  if (kWarmup > 0) Measure(kWarmup, send, poll);
  const Result r = Measure(kPackets, send, poll);
  stop = true;
  relayA.join();
  relayB.join();
  relayC.join();
  for (int fd : {senderPair[0], senderPair[1], receiverPair[0], receiverPair[1], abOut, abIn, bcOut, bcIn}) close(fd);
  return r;
}

void BM_Forward(benchmark::State& state, bool project) {
  const int type = static_cast<int>(state.range(0));
  const int size = static_cast<int>(state.range(1));
  Result r;
  for (auto _ : state) {
    const auto start = Clock::now();
    r = project ? RunProject(type, size) : RunBaseline(type, size);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  (project ? g_project : g_baseline)[{type, size}].push_back(r);
  state.counters["pkt/s"] = r.perSecond;
  state.counters["p99_us"] = r.p99us;
  state.counters["lost"] = r.lost;
}

// Waits until a packet of `type` from A's process reaches C's.
bool Warm(int type) {
  ChainProcess& a = g_chain->process(0);
  ChainProcess& c = g_chain->process(2);
  const std::string probe = ChainPacket(static_cast<uint16_t>(type), 1, 3, 5, std::string(8, 'w'));
  Clock::time_point last;
  return zolm_test::PumpUntil(
      [&] {
        if (std::find(c.m_pdus.begin(), c.m_pdus.end(), probe) != c.m_pdus.end()) return true;
        if (Clock::now() - last > std::chrono::milliseconds(500)) {
          last = Clock::now();
          CYMMessageBlock block(probe.size(), probe.data(), 0, probe.size());
          a.SendMsg(block);
        }
        return false;
      },
      120000);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 0);
  if (const char* n = getenv("FORWARD_BENCH_PACKETS")) kPackets = std::max(100, atoi(n));
  if (const char* n = getenv("FORWARD_BENCH_ROUNDS")) kRounds = std::max(1, atoi(n));
  if (const char* n = getenv("FORWARD_BENCH_WARMUP")) kWarmup = std::min(kPackets, std::max(0, atoi(n)));
  zolm_service_test::ServiceChain chain(ZOLMSERVICE_PROGRAM, 3);
  g_chain = &chain;
  std::string error;
  if (!chain.Start(error)) {
    fprintf(stderr, "forward_bench: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < 3; ++i) {
    zolm_service_test::ChainTelnet line;
    if (!line.Connect(chain.node(i).telnetPort) || !line.Login() ||
        line.Run("data-fwd-table select -z " + zolm_service_test::ChainZone(static_cast<int>(i + 1)) +
                 " -n zolm-router")
                .find("FwdName:zolm-router") == std::string::npos) {
      fprintf(stderr, "forward_bench: no router forwarder on node %zu\n", i + 1);
      return 1;
    }
  }
  for (int type : {42, 73}) {
    if (!Warm(type)) {
      fprintf(stderr, "forward_bench: packets %d do not cross the chain\n%s", type, chain.Outputs().c_str());
      return 1;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool project = (k == 0) == (round % 2 == 0);
      const std::string name = std::string(project ? "forward/project" : "forward/baseline") + "/round" +
                               std::to_string(round + 1);
      benchmark::RegisterBenchmark(name.c_str(), [project](benchmark::State& s) { BM_Forward(s, project); })
          ->Args({42, 64})
          ->Args({42, 1400})
          ->Args({73, 64})
          ->Args({73, 1400})
          ->UseManualTime()
          ->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  double worstRate = 1e9, worstP99 = 0;
  printf("\nmedians of %d rounds of %d packets\n", kRounds, kPackets);
  printf("%-6s %6s %14s %10s %14s %10s %8s %8s\n", "packet", "size", "project pkt/s", "p99 us", "baseline pkt/s",
         "p99 us", "rate x", "p99 x");
  for (const auto& entry : g_project) {
    const std::vector<Result>& p = entry.second;
    const std::vector<Result>& b = g_baseline[entry.first];
    std::vector<double> pRate, pP99, bRate, bP99, rates, p99s;
    for (size_t i = 0; i < p.size(); ++i) {
      pRate.push_back(p[i].perSecond);
      pP99.push_back(p[i].p99us);
      if (i < b.size()) {
        rates.push_back(b[i].perSecond > 0 ? p[i].perSecond / b[i].perSecond : 0);
        p99s.push_back(b[i].p99us > 0 ? p[i].p99us / b[i].p99us : 0);
      }
    }
    for (const Result& r : b) {
      bRate.push_back(r.perSecond);
      bP99.push_back(r.p99us);
    }
    const double rate = Median(rates), p99 = Median(p99s);
    worstRate = std::min(worstRate, rate);
    worstP99 = std::max(worstP99, p99);
    printf("%-6d %6d %14.0f %10.0f %14.0f %10.0f %8.3f %8.3f\n", entry.first.first, entry.first.second, Median(pRate),
           Median(pP99), Median(bRate), Median(bP99), rate, p99);
  }
  if (g_project.empty()) worstRate = 0;
  printf("ratio project/baseline: packet rate (lowest) %.3fx (goal >= 0.5), p99 latency (highest) %.3fx (goal <= 3)\n",
         worstRate, worstP99);
  fflush(stdout);
  return 0;
}
