// What the process-service framing costs on a shared-memory IPC link:
// 12-byte-header messages of 64 B and 1 KiB sent through the framed session
// (header built, message copied onto the send chain, the far end cutting
// the stream by the header and checking each message against the
// catalogue), beside the bare shared-memory IPC transport carrying the same
// bytes in the same run. The far ends live in a child process forked before
// any thread starts; both ends run on their network threads (real
// transports, no thread proxies). The last line printed is the ratio of
// framed to bare throughput.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMMessageSession.h"
#include "ZOLMShmIPCStreamBase.h"
#include "qmemipc/qmemipc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qmemipc;
using namespace zolm::utils;

constexpr uint16_t kDataType = ZOLM_CONFIG_ADD;        // a message of the batch
constexpr uint16_t kLastType = ZOLM_CONFIG_UPDATE;     // the batch's last message
constexpr uint16_t kAnswerType = ZOLM_CONFIG_REMOVE;   // the far end has them all
const CYMShmIPCAddr kBareServer(1, 1), kFramedServer(2, 1), kBareClient(5, 1), kFramedClient(6, 1);

char g_Payload[1 << 16];

size_t BatchCount(size_t size) { return size <= 64 ? 20000 : 4000; }

CYMThread* StartNetwork() {
  signal(SIGPIPE, SIG_IGN);
  CYMThread* net = nullptr;
  zolm_bench::StartEpollNetwork(net);
  return net;
}

// ------------------------------------------------------------ far end

// Bare: an 8-byte big-endian count of bytes, then that many bytes; answers
// one byte when they are all in.
class CBareFar : public IYMShmIPCTransportSink {
 public:
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport, CYMShmIPCTransportParameter*) override {
    for (CYMMessageBlock* b = &data; b; b = b->GetNext()) {
      const char* p = b->GetTopLevelReadPtr();
      size_t n = b->GetTopLevelLength();
      while (n > 0) {
        if (m_have < 8) {
          size_t take = std::min<size_t>(8 - m_have, n);
          memcpy(m_count + m_have, p, take);
          m_have += take;
          p += take;
          n -= take;
          if (m_have == 8) m_left = CYMGetBE64(m_count);
          continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, n));
        m_left -= take;
        p += take;
        n -= take;
        if (m_left == 0) {
          m_have = 0;
          transport->SendData("!", 1);
        }
      }
    }
  }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override {}
  void OnDisconnect(long, IYMShmIPCTransport*) override { m_transport.Reset(); }
  CYMAutoPtr<IYMShmIPCTransport> m_transport;

 private:
  char m_count[8];
  size_t m_have = 0;
  uint64_t m_left = 0;
};

// Framed: the service end of the link; answers the batch's last message.
class CFramedFar : public CZOLMMessageSessionT<CZOLMShmIPCStreamBase> {
 public:
  CFramedFar() : CZOLMMessageSessionT<CZOLMShmIPCStreamBase>(ZOLM_SIDE_SERVICE) {}
  void HandlePdu(const char* msg, unsigned long) override {
    if (ZOLMGetMessageType(msg) == kLastType) SendZOLMMessage(kAnswerType, 0, nullptr, 0);
  }
  void OnPeerDisconnect(long) override {}
  void OnConnected(long) override {}
  void OnClose() override {}
  void OnConnectFailure(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
};

class CFarAcceptor : public IYMShmIPCAcceptorConnectorSink {
 public:
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                 IYMShmIPCAcceptorConnectorId* origin) override {
    if (result != CYM_OK) return;
    if (origin == m_bare.Get()) {
      auto* far = new CBareFar;
      far->m_transport = transport;
      transport->OpenWithSink(far);
      m_bareEnds.emplace_back(far);
    } else {
      auto* far = new CFramedFar;
      far->SetTransportHandle(CYMAutoPtr<IYMShmIPCTransport>(transport));
      m_framedEnds.emplace_back(far);
    }
  }
  CYMAutoPtr<IYMShmIPCAcceptor> m_bare, m_framed;
  std::vector<std::unique_ptr<CBareFar>> m_bareEnds;
  std::vector<std::unique_ptr<CFramedFar>> m_framedEnds;
};

[[noreturn]] void RunFarEnd(const std::string& dir) {
  CYMThread* net = StartNetwork();
  CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
  static CFarAcceptor acceptor;
  moxbase::SendCall(net, [&] {
    CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor.m_bare);
    CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor.m_framed);
    acceptor.m_bare->StartListen(&acceptor, kBareServer);
    return acceptor.m_framed->StartListen(&acceptor, kFramedServer);
  });
  for (;;) pause();  // ended by the parent
}

// ------------------------------------------------------------ near end

// One batch at a time, driven on the network thread; the main thread waits.
class CBatch {
 public:
  double Wait() {
    m_done.Wait();
    m_done.Reset();
    return m_seconds;
  }

 protected:
  void Begin() { m_start = Clock::now(); }
  void Finish() {
    m_seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    m_done.Signal();
  }
  size_t m_size = 0;
  size_t m_left = 0;

 private:
  Clock::time_point m_start;
  double m_seconds = 0;
  CYMEventThread m_done;
};

class CBareNear : public CBatch, public IYMShmIPCTransportSink, public IYMShmIPCAcceptorConnectorSink {
 public:
  void Start(size_t size, size_t count) {
    m_size = size;
    m_left = count;
    char header[8];
    CYMPutBE64(header, static_cast<uint64_t>(size) * count);
    Begin();
    m_current.reset(new CYMMessageBlock(8, header, 0, 8));
    Pump();
  }
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport, IYMShmIPCAcceptorConnectorId*) override {
    m_result = result;
    if (result == CYM_OK) {
      m_transport = transport;
      transport->OpenWithSink(this);
    }
    m_connected.Signal();
  }
  void OnReceive(CYMMessageBlock&, IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override { Finish(); }
  void OnSend(IYMShmIPCTransport*, CYMShmIPCTransportParameter*) override { Pump(); }
  void OnDisconnect(long, IYMShmIPCTransport*) override {}

  CYMAutoPtr<IYMShmIPCConnector> m_connector;
  CYMAutoPtr<IYMShmIPCTransport> m_transport;
  CYMEventThread m_connected;
  long m_result = -1;

 private:
  // Sends until the segment is full; the message it could not finish
  // waits for OnSend.
  void Pump() {
    for (;;) {
      if (!m_current) {
        if (m_left == 0) return;
        m_current.reset(new CYMMessageBlock(m_size, g_Payload, CYMMessageBlock::DONT_DELETE, m_size));
        --m_left;
      }
      int rv = m_transport->SendData(*m_current);
      if (m_current->GetChainedLength() == 0) {
        m_current.reset();
        continue;
      }
      if (rv != CYM_ERROR_PARTIAL_DATA) fprintf(stderr, "bare send failed: %d\n", rv);
      return;
    }
  }
  std::unique_ptr<CYMMessageBlock> m_current;
};

class CFramedNear : public CBatch, public CZOLMMessageSessionT<CZOLMShmIPCStreamBase> {
 public:
  CFramedNear() : CZOLMMessageSessionT<CZOLMShmIPCStreamBase>(ZOLM_SIDE_PROCESS) {}
  void Start(size_t size, size_t count) {
    m_size = size;
    m_left = count;
    Begin();
    Pump();
  }
  void HandlePdu(const char* msg, unsigned long) override {
    if (ZOLMGetMessageType(msg) == kAnswerType) Finish();
  }
  void OnSend(IYMShmIPCTransport* transport, CYMShmIPCTransportParameter* parameter) override {
    CZOLMShmIPCStreamBase::OnSend(transport, parameter);
    Pump();
  }
  void OnPeerDisconnect(long) override {}
  void OnConnected(long result) override {
    m_result = result;
    m_connected.Signal();
  }
  void OnClose() override {}
  void OnConnectFailure(long result) override {
    m_result = result;
    m_connected.Signal();
  }
  void OnRcvBufferOverFlow(unsigned int) override {}

  CYMEventThread m_connected;
  long m_result = -1;

 private:
  // Sends while nothing waits in the send chain; what the segment could not
  // take goes out from OnSend first.
  void Pump() {
    while (m_left > 0 && GetPendingSend() == 0) {
      --m_left;
      if (SendZOLMMessage(m_left == 0 ? kLastType : kDataType, 0, g_Payload, m_size - kZOLMHeaderSize) != CYM_OK) {
        fprintf(stderr, "framed send failed\n");
        return;
      }
    }
  }
};

CYMThread* g_Net = nullptr;
CBareNear* g_Bare = nullptr;
CFramedNear* g_Framed = nullptr;

template <class F>
int OnNet(F&& f) {
  return moxbase::SendCall(g_Net, std::forward<F>(f));
}


struct CTotals {
  double seconds = 0;
  uint64_t messages = 0;
  double PerSecond() const { return seconds > 0 ? messages / seconds : 0; }
};
enum Way { kBareWay, kFramedWay };
std::map<std::pair<int, size_t>, CTotals> g_Totals;  // (way, size)

template <class Near>
double RunBatch(Near* near, size_t size, size_t count) {
  OnNet([&] {
    near->Start(size, count);
    return 0;
  });
  return near->Wait();
}

// Each iteration runs one bare and one framed batch, so that load from
// elsewhere on the machine falls on both alike.
void BM_Messages(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t count = BatchCount(size);
  for (auto _ : state) {
    double bare = RunBatch(g_Bare, size, count);
    double framed = RunBatch(g_Framed, size, count);
    g_Totals[{kBareWay, size}].seconds += bare;
    g_Totals[{kBareWay, size}].messages += count;
    g_Totals[{kFramedWay, size}].seconds += framed;
    g_Totals[{kFramedWay, size}].messages += count;
    state.SetIterationTime(bare + framed);
  }
  state.counters["bare_msgps"] = g_Totals[{kBareWay, size}].PerSecond();
  state.counters["framed_msgps"] = g_Totals[{kFramedWay, size}].PerSecond();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zf.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  memset(g_Payload, 'p', sizeof(g_Payload));

  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
    RunFarEnd(dir);
  }

  g_Net = StartNetwork();
  CYMShmIPCManager::Instance()->SetShmIPCSystemDir(dir);
  g_Bare = new CBareNear;
  g_Framed = new CFramedNear;
  bool up = zolm_bench::ConnectWithRetry(g_Net, g_Bare->m_connected, g_Bare->m_result, [&] {
    CYMShmIPCManager::Instance()->CreateShmIPCClient(g_Bare->m_connector);
    CYMShmIPCAddr local = kBareClient;
    g_Bare->m_connector->AsycConnect(g_Bare, kBareServer, nullptr, &local);
  });
  up = up && zolm_bench::ConnectWithRetry(g_Net, g_Framed->m_connected, g_Framed->m_result, [&] {
    CYMShmIPCAddr local = kFramedClient;
    g_Framed->Connect(kFramedServer, &local);
  });
  if (!up) {
    fprintf(stderr, "cannot connect to the far end\n");
    kill(child, SIGKILL);
    return 1;
  }

  benchmark::RegisterBenchmark("shmipc_messages", BM_Messages)->Arg(64)->Arg(1024)->UseManualTime()->MinTime(1.5);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto ratio = [](size_t size) {
    double bare = g_Totals[{kBareWay, size}].PerSecond();
    return bare > 0 ? g_Totals[{kFramedWay, size}].PerSecond() / bare : 0.0;
  };
  printf("\n%-8s %8s %14s %12s\n", "way", "size", "messages/s", "MB/s");
  for (size_t size : {64, 1024}) {
    for (int way : {kBareWay, kFramedWay}) {
      double perSecond = g_Totals[{way, size}].PerSecond();
      printf("%-8s %8zu %14.0f %12.1f\n", way == kBareWay ? "bare" : "framed", size, perSecond,
             perSecond * size / 1e6);
    }
  }
  printf("framed/bare throughput: 64 B %.3f, 1 KiB %.3f (goal >= 0.90: framing costs under 10%%)\n", ratio(64),
         ratio(1024));
  printf("ratio framed/bare: messages/s (lower of 64 B and 1 KiB) %.3fx\n", std::min(ratio(64), ratio(1024)));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  CYMString sys = CYMShmIPCManager::Instance()->GetShmIPCSystemDir();
  for (const CYMShmIPCAddr* pair : {&kBareClient, &kFramedClient}) {
    const CYMShmIPCAddr& server = pair == &kBareClient ? kBareServer : kFramedServer;
    CYMString folder = CYMShmIPCTransport::GetSegmentFolder(sys, *pair, server);
    CYMShmBase::Remove((folder + "/read").c_str());
    CYMShmBase::Remove((folder + "/write").c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fflush(stdout);
  _exit(0);  // the far end is gone; skip tearing down the connected objects
}
