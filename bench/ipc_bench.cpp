// Local IPC between two processes: throughput (messages and bytes per
// second) and 64-byte round trips through a qpipe stream and a
// shared-memory IPC link, beside a raw Unix-domain stream socket in the same
// run, and the system calls per 64-byte message at saturation (strace, in
// untimed batches at the end). Each carrier's far end is a child process
// forked before any thread starts; qpipe and shared-memory IPC run on the
// network thread of each process (real transports, no thread proxies).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qpipe;
using namespace qmemipc;

constexpr size_t kHeaderSize = 9;  // mode byte + 64-bit big-endian byte count
constexpr size_t kRoundTripSize = 64;
constexpr size_t kRoundTripsPerBatch = 200;
constexpr size_t kBatchBytes = 4 << 20;

char g_Payload[1 << 16];

constexpr size_t kMaxBatchCount = 8192;

size_t BatchCount(size_t size) {
  size_t n = kBatchBytes / size;
  return n < 16 ? 16 : n > kMaxBatchCount ? kMaxBatchCount : n;
}

void PutHeader(char out[kHeaderSize], char mode, uint64_t bytes) {
  out[0] = mode;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bytes >> (56 - 8 * i));
}

// Far end of every carrier: 'T' reads the count of bytes and answers one
// byte; 'R' echoes the count of bytes.
class CServerProtocol {
 public:
  virtual ~CServerProtocol() = default;
  void Feed(const char* p, size_t n) {
    while (n > 0) {
      if (m_HeaderHave < kHeaderSize) {
        size_t take = std::min(kHeaderSize - m_HeaderHave, n);
        memcpy(m_Header + m_HeaderHave, p, take);
        m_HeaderHave += take;
        p += take;
        n -= take;
        if (m_HeaderHave == kHeaderSize) {
          m_Left = 0;
          for (int i = 0; i < 8; ++i) m_Left = (m_Left << 8) | static_cast<unsigned char>(m_Header[1 + i]);
        }
        continue;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(m_Left, n));
      if (m_Header[0] == 'R') Send(p, take);
      m_Left -= take;
      p += take;
      n -= take;
      if (m_Left == 0) {
        if (m_Header[0] == 'T') Send("!", 1);
        m_HeaderHave = 0;
      }
    }
  }
  virtual void Send(const char* p, size_t n) = 0;

 private:
  char m_Header[kHeaderSize];
  size_t m_HeaderHave = 0;
  uint64_t m_Left = 0;
};

// ------------------------------------------------------------- raw socket

int RawListen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || listen(fd, 16) != 0) return -1;
  return fd;
}

int RawConnect(const std::string& path) {
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
  for (int i = 0; i < 5000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0) return fd;
    close(fd);
    usleep(1000);
  }
  return -1;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

class CRawServer : public CServerProtocol {
 public:
  explicit CRawServer(int fd) : m_fd(fd) {}
  void Send(const char* p, size_t n) override { WriteAll(m_fd, p, n); }
  int m_fd;
};

[[noreturn]] void RunRawServer(const std::string& path) {
  int listener = RawListen(path);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    CRawServer server(fd);
    static char buffer[1 << 16];
    for (;;) {
      ssize_t r = read(fd, buffer, sizeof(buffer));
      if (r <= 0) break;
      server.Feed(buffer, static_cast<size_t>(r));
    }
    close(fd);
  }
}

// Sends `count` messages of `size` bytes, one write each; seconds until the answer.
double RawThroughput(int fd, size_t size, size_t count) {
  char header[kHeaderSize];
  PutHeader(header, 'T', static_cast<uint64_t>(size) * count);
  auto start = Clock::now();
  WriteAll(fd, header, sizeof(header));
  for (size_t i = 0; i < count; ++i) WriteAll(fd, g_Payload, size);
  char ack;
  ReadAll(fd, &ack, 1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double RawRoundTrips(int fd, size_t count) {
  char header[kHeaderSize];
  PutHeader(header, 'R', kRoundTripSize * count);
  char back[kRoundTripSize];
  auto start = Clock::now();
  WriteAll(fd, header, sizeof(header));
  for (size_t i = 0; i < count; ++i) {
    WriteAll(fd, g_Payload, kRoundTripSize);
    ReadAll(fd, back, kRoundTripSize);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// -------------------------------------------- framework carriers, far end

CYMThread* StartNetwork() {
  signal(SIGPIPE, SIG_IGN);
  CYMThread* net = nullptr;
  zolm_bench::StartEpollNetwork(net);
  return net;
}

// Copies what it is given into a pending chain and sends what the carrier
// takes; the rest goes after OnSend.
template <class Transport>
class CPendingSender {
 public:
  ~CPendingSender() {
    if (m_pPending) m_pPending->DestroyChained();
  }
  void Queue(const char* p, size_t n) {
    auto* block = new CYMMessageBlock(n, p, 0, n);
    if (m_pPending)
      m_pPending->Append(block);
    else
      m_pPending = block;
    Flush();
  }
  void Flush() {
    if (!m_pPending || !m_pTransport) return;
    m_pTransport->SendData(*m_pPending);
    m_pPending = m_pPending->ReclaimGarbage();
  }
  CYMAutoPtr<Transport> m_pTransport;
  CYMMessageBlock* m_pPending = nullptr;
};

class CPipeServerConn : public IYMIPCTransportSink, public CServerProtocol {
 public:
  void OnReceive(CYMMessageBlock& data, IYMIPCTransport*, CYMIPCTransportParameter*) override {
    for (CYMMessageBlock* b = &data; b; b = b->GetNext()) Feed(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
  }
  void OnSend(IYMIPCTransport*, CYMIPCTransportParameter*) override { m_Out.Flush(); }
  void OnDisconnect(long, IYMIPCTransport*) override { m_Out.m_pTransport.Reset(); }
  void Send(const char* p, size_t n) override { m_Out.Queue(p, n); }
  CPendingSender<IYMIPCTransport> m_Out;
};

class CPipeServer : public IYMIPCAcceptorConnectorSink {
 public:
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    m_Conns.emplace_back(new CPipeServerConn);
    m_Conns.back()->m_Out.m_pTransport = transport;
    transport->OpenWithSink(m_Conns.back().get());
  }
  std::vector<std::unique_ptr<CPipeServerConn>> m_Conns;
};

class CShmServerConn : public IYMShmIPCTransportSink, public CServerProtocol {
 public:
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {
    for (CYMMessageBlock* b = &data; b; b = b->GetNext()) Feed(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
  }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override { m_Out.Flush(); }
  void OnDisconnect(long, IYMShmIPCTransport*) override { m_Out.m_pTransport.Reset(); }
  void Send(const char* p, size_t n) override { m_Out.Queue(p, n); }
  CPendingSender<IYMShmIPCTransport> m_Out;
};

class CShmServer : public IYMShmIPCAcceptorConnectorSink {
 public:
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    if (result != CYM_OK) return;
    m_Conns.emplace_back(new CShmServerConn);
    m_Conns.back()->m_Out.m_pTransport = transport;
    transport->OpenWithSink(m_Conns.back().get());
  }
  std::vector<std::unique_ptr<CShmServerConn>> m_Conns;
};

[[noreturn]] void RunPipeServer(const std::string& path) {
  CYMThread* net = StartNetwork();
  static CPipeServer server;
  static CYMAutoPtr<IYMIPCAcceptor> acceptor;
  auto listen = [&] {
    CYMIPCManager::Instance()->CreateIPCServer(CYM_IPC_TYPE_STREAM, acceptor.ParaOut());
    return acceptor->StartListen(&server, CYMIPCAddr(path.c_str()));
  };
  moxbase::SendCall(net, listen);
  for (;;) pause();  // ended by the parent
}

[[noreturn]] void RunShmServer(const std::string& dir) {
  CYMThread* net = StartNetwork();
  CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
  static CShmServer server;
  static CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  auto listen = [&] {
    CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor);
    return acceptor->StartListen(&server, CYMShmIPCAddr(1, 1));
  };
  moxbase::SendCall(net, listen);
  for (;;) pause();
}

// ------------------------------------------- framework carriers, near end

// Drives one batch on the network thread and signals the main thread when
// the far end has answered.
class CClientDriver {
 public:
  virtual ~CClientDriver() = default;
  virtual int Send(CYMMessageBlock& block) = 0;

  void StartThroughput(size_t size, size_t count) {
    m_bRoundTrip = false;
    m_Size = size;
    m_Left = count;
    m_Received = 0;
    Begin('T', static_cast<uint64_t>(size) * count);
  }
  void StartRoundTrips(size_t count) {
    m_bRoundTrip = true;
    m_Size = kRoundTripSize;
    m_Left = count;
    m_Received = 0;
    m_Expected = 0;
    Begin('R', kRoundTripSize * count);
  }
  void OnSendReady() { Pump(); }
  void OnData(size_t n) {
    m_Received += n;
    if (!m_bRoundTrip) {
      Finish();
      return;
    }
    if (m_Received < m_Expected) return;
    if (m_Left == 0) {
      Finish();
      return;
    }
    Pump();
  }
  double Wait() {
    m_Done.Wait();
    m_Done.Reset();
    return m_dSeconds;
  }

 private:
  void Begin(char mode, uint64_t bytes) {
    char header[kHeaderSize];
    PutHeader(header, mode, bytes);
    m_Start = Clock::now();
    m_pCurrent.reset(new CYMMessageBlock(kHeaderSize, header, 0, kHeaderSize));
    Pump();
  }
  // Sends until the carrier refuses; a refused message waits for OnSend.
  void Pump() {
    for (;;) {
      if (!m_pCurrent) {
        if (m_Left == 0) return;
        if (m_bRoundTrip && m_Received < m_Expected) return;  // one message in flight
        m_pCurrent.reset(new CYMMessageBlock(m_Size, g_Payload, CYMMessageBlock::DONT_DELETE, m_Size));
        --m_Left;
        if (m_bRoundTrip) m_Expected += kRoundTripSize;
      }
      int rv = Send(*m_pCurrent);
      if (m_pCurrent->GetChainedLength() == 0) {
        m_pCurrent.reset();
        continue;
      }
      if (rv != CYM_ERROR_PARTIAL_DATA) fprintf(stderr, "send failed: %d\n", rv);
      return;
    }
  }
  void Finish() {
    m_dSeconds = std::chrono::duration<double>(Clock::now() - m_Start).count();
    m_Done.Signal();
  }

  bool m_bRoundTrip = false;
  size_t m_Size = 0;
  size_t m_Left = 0;
  uint64_t m_Received = 0;
  uint64_t m_Expected = 0;
  std::unique_ptr<CYMMessageBlock> m_pCurrent;
  Clock::time_point m_Start;
  double m_dSeconds = 0;
  CYMEventThread m_Done;
};

class CPipeClient : public CClientDriver, public IYMIPCTransportSink, public IYMIPCAcceptorConnectorSink {
 public:
  int Send(CYMMessageBlock& block) override { return m_pTransport->SendData(block); }
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId*) override {
    m_lResult = result;
    if (result == CYM_OK) {
      m_pTransport = transport;
      transport->OpenWithSink(this);
    }
    m_Connected.Signal();
  }
  void OnReceive(CYMMessageBlock& data, IYMIPCTransport*, CYMIPCTransportParameter*) override {
    OnData(data.GetChainedLength());
  }
  void OnSend(IYMIPCTransport*, CYMIPCTransportParameter*) override { OnSendReady(); }
  void OnDisconnect(long, IYMIPCTransport*) override {}

  CYMAutoPtr<IYMIPCConnector> m_pConnector;
  CYMAutoPtr<IYMIPCTransport> m_pTransport;
  CYMEventThread m_Connected;
  long m_lResult = -1;
};

class CShmClient : public CClientDriver, public IYMShmIPCTransportSink, public IYMShmIPCAcceptorConnectorSink {
 public:
  int Send(CYMMessageBlock& block) override { return m_pTransport->SendData(block); }
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    m_lResult = result;
    if (result == CYM_OK) {
      m_pTransport = transport;
      transport->OpenWithSink(this);
    }
    m_Connected.Signal();
  }
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {
    OnData(data.GetChainedLength());
  }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override { OnSendReady(); }
  void OnDisconnect(long, IYMShmIPCTransport*) override {}

  CYMAutoPtr<IYMShmIPCConnector> m_pConnector;
  CYMAutoPtr<IYMShmIPCTransport> m_pTransport;
  CYMEventThread m_Connected;
  long m_lResult = -1;
};

enum Carrier { kRaw, kPipe, kPipeLargeBuffer, kShm, kCarriers };
const char* kCarrierNames[kCarriers] = {"raw", "qpipe", "qpipe-256k", "shmipc"};
// A qpipe stream whose send buffer was raised to 256 KiB with option 109
// (the default is 65535, which the kernel doubles).
constexpr QWORD kLargeSendBuffer = 256 * 1024;

CYMThread* g_Net = nullptr;
int g_RawFd = -1;
CClientDriver* g_Clients[kCarriers] = {};

template <class F>
int OnNet(F&& f) {
  return moxbase::SendCall(g_Net, std::forward<F>(f));
}


double RunBatch(CClientDriver* client, size_t size, size_t count, bool roundTrip) {
  OnNet([&] {
    if (roundTrip)
      client->StartRoundTrips(count);
    else
      client->StartThroughput(size, count);
    return 0;
  });
  return client->Wait();
}

// Which sizes each carrier is measured at.
bool Measured(int carrier, size_t size) {
  switch (carrier) {
    case kPipeLargeBuffer:
      return size == 1024 || size == 65536;
    case kShm:
      return size <= 16384;
    default:
      return true;
  }
}

struct CTotals {
  double seconds = 0;
  uint64_t messages = 0;
  double PerSecond() const { return seconds > 0 ? messages / seconds : 0; }
};
std::map<std::pair<int, size_t>, CTotals> g_Throughput;  // (carrier, size)
CTotals g_RoundTrips[kCarriers];

double Batch(int carrier, size_t size, size_t count, bool roundTrip) {
  if (carrier == kRaw) return roundTrip ? RawRoundTrips(g_RawFd, count) : RawThroughput(g_RawFd, size, count);
  return RunBatch(g_Clients[carrier], size, count, roundTrip);
}

// Every iteration runs one batch of each carrier in turn, so that load from
// elsewhere on the machine falls on all of them alike; the figures come from
// the per-carrier totals.
void BM_Throughput(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t count = BatchCount(size);
  for (auto _ : state) {
    double all = 0;
    for (int carrier = 0; carrier < kCarriers; ++carrier) {
      if (!Measured(carrier, size)) continue;
      double seconds = Batch(carrier, size, count, false);
      CTotals& t = g_Throughput[{carrier, size}];
      t.seconds += seconds;
      t.messages += count;
      all += seconds;
    }
    state.SetIterationTime(all);
  }
  for (int carrier = 0; carrier < kCarriers; ++carrier)
    if (Measured(carrier, size))
      state.counters[std::string(kCarrierNames[carrier]) + "_MBps"] =
          g_Throughput[{carrier, size}].PerSecond() * size / 1e6;
}

void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    double all = 0;
    for (int carrier : {kRaw, kPipe, kShm}) {
      double seconds = Batch(carrier, kRoundTripSize, kRoundTripsPerBatch, true);
      g_RoundTrips[carrier].seconds += seconds;
      g_RoundTrips[carrier].messages += kRoundTripsPerBatch;
      all += seconds;
    }
    state.SetIterationTime(all);
  }
  for (int carrier : {kRaw, kPipe, kShm})
    state.counters[std::string(kCarrierNames[carrier]) + "_us"] = 1e6 / g_RoundTrips[carrier].PerSecond();
}

// ------------------------------------------------- system calls counted

// System calls per message of a carrier's 64-byte throughput at
// saturation, both ends together, counted in untimed batches; -1 when
// strace could not count them.
double CallsPerMessage(int carrier, pid_t farEnd, const std::string& dir, int batches) {
  zolm_bench::CStraceCount near, far;
  if (!near.Start(getpid(), dir + "/strace.near") || !far.Start(farEnd, dir + "/strace.far")) {
    near.Stop();
    far.Stop();
    return -1;
  }
  const size_t count = BatchCount(64);
  for (int i = 0; i < batches; ++i) Batch(carrier, 64, count, false);
  const long a = near.Stop(), b = far.Stop();
  if (a < 0 || b < 0) return -1;
  return static_cast<double>(a + b) / (static_cast<double>(count) * batches);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zb.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string rawPath = dir + "/raw";
  const std::string pipePath = dir + "/qpipe";

  // The far ends, forked before any thread exists.
  std::vector<pid_t> children;
  for (int carrier = 0; carrier < 3; ++carrier) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
      if (carrier == 0) RunRawServer(rawPath);
      if (carrier == 1) RunPipeServer(pipePath);
      RunShmServer(dir);
    }
    children.push_back(pid);
  }

  g_Net = StartNetwork();
  CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
  g_RawFd = RawConnect(rawPath);
  bool up = g_RawFd >= 0;
  for (int carrier : {kPipe, kPipeLargeBuffer}) {
    auto* client = new CPipeClient;
    g_Clients[carrier] = client;
    up = up && zolm_bench::ConnectWithRetry(g_Net, client->m_Connected, client->m_lResult, [&] {
      client->m_lResult = -1;
      CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, client->m_pConnector.ParaOut());
      client->m_pConnector->AsycConnect(client, CYMIPCAddr(pipePath.c_str()));
    });
    if (up && carrier == kPipeLargeBuffer)
      OnNet([&] {
        QWORD size = kLargeSendBuffer;
        return client->m_pTransport->SetOption(CYM_IPC_OPT_SND_BUF_LEN, &size);
      });
  }
  auto* shm = new CShmClient;
  g_Clients[kShm] = shm;
  up = up && zolm_bench::ConnectWithRetry(g_Net, shm->m_Connected, shm->m_lResult, [&] {
    shm->m_lResult = -1;
    CYMShmIPCManager::Instance()->CreateShmIPCClient(shm->m_pConnector);
    CYMShmIPCAddr local(5, 1);
    shm->m_pConnector->AsycConnect(shm, CYMShmIPCAddr(1, 1), nullptr, &local);
  });
  if (!up) {
    fprintf(stderr, "cannot connect to the far ends\n");
    for (pid_t pid : children) kill(pid, SIGKILL);
    return 1;
  }

  benchmark::RegisterBenchmark("throughput", BM_Throughput)
      ->Arg(64)
      ->Arg(1024)
      ->Arg(16384)
      ->Arg(65536)
      ->UseManualTime()
      ->MinTime(1.5);
  benchmark::RegisterBenchmark("roundtrip64", BM_RoundTrip)->UseManualTime()->MinTime(1.0);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Counted after the timed rounds, so that strace slows none of them.
  const double shmCalls = CallsPerMessage(kShm, children[2], dir, 10);
  const double rawCalls = CallsPerMessage(kRaw, children[0], dir, 2);

  auto bytesPerSecond = [](int carrier, size_t size) {
    auto it = g_Throughput.find({carrier, size});
    return it == g_Throughput.end() ? 0.0 : it->second.PerSecond() * size;
  };
  auto ratio = [&](int carrier, size_t size) {
    double raw = bytesPerSecond(kRaw, size);
    return raw > 0 ? bytesPerSecond(carrier, size) / raw : 0.0;
  };
  printf("\n%-11s %8s %14s %12s %8s\n", "carrier", "size", "messages/s", "MB/s", "vs raw");
  for (int carrier = 0; carrier < kCarriers; ++carrier)
    for (size_t size : {64, 1024, 16384, 65536})
      if (Measured(carrier, size))
        printf("%-11s %8zu %14.0f %12.1f %8.2f\n", kCarrierNames[carrier], size, bytesPerSecond(carrier, size) / size,
               bytesPerSecond(carrier, size) / 1e6, ratio(carrier, size));
  double rawRtt = 1e6 / g_RoundTrips[kRaw].PerSecond();
  for (int carrier : {kRaw, kPipe, kShm}) {
    double rtt = 1e6 / g_RoundTrips[carrier].PerSecond();
    printf("round trip 64 B: %-7s %8.2f us   vs raw %.2f\n", kCarrierNames[carrier], rtt, rtt / rawRtt);
  }
  printf("shmipc/raw throughput: 64 B %.2f, 1 KiB %.2f, 16 KiB %.2f (goal >= 1.0 at each)\n", ratio(kShm, 64),
         ratio(kShm, 1024), ratio(kShm, 16384));
  printf("system calls per 64 B message at saturation (strace -c -f, both ends, every call): shmipc %.3f (goal < 0.1), "
         "raw %.3f\n",
         shmCalls, rawCalls);
  printf("qpipe-256k/raw throughput: 1 KiB %.2f, 64 KiB %.2f\n", ratio(kPipeLargeBuffer, 1024),
         ratio(kPipeLargeBuffer, 65536));
  printf("qpipe/raw throughput: 64 B %.2f, 1 KiB %.2f, 16 KiB %.2f, 64 KiB %.2f (goal >= 0.8 from 1 KiB)\n",
         ratio(kPipe, 64), ratio(kPipe, 1024), ratio(kPipe, 16384), ratio(kPipe, 65536));
  printf("ratio qpipe/raw: throughput (lowest from 1 KiB) %.2fx; shmipc/raw lowest %.2fx (at 64 B, 1 KiB, 16 KiB)\n",
         std::min({ratio(kPipe, 1024), ratio(kPipe, 16384), ratio(kPipe, 65536)}),
         std::min({ratio(kShm, 64), ratio(kShm, 1024), ratio(kShm, 16384)}));

  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  CYMString sys = CYMShmIPCManager::Instance()->GetShmIPCSystemDir();
  CYMString folder = CYMShmIPCTransport::GetSegmentFolder(sys, CYMShmIPCAddr(5, 1), CYMShmIPCAddr(1, 1));
  CYMShmBase::Remove((folder + "/read").c_str());
  CYMShmBase::Remove((folder + "/write").c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fflush(stdout);
  _exit(0);  // the far ends are gone; skip tearing down the connected objects
}
