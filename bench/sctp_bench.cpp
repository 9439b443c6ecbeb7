// SCTP over the user-space stack beside a plain usrsctp pair: messages and
// bytes per second of 1 KiB and 16 KiB messages over one association on
// loopback UDP. Each side of each run is a process of its own (usrsctp
// keeps one stack per process): the receiver times the stream from its
// first message to its last and reports through a pipe. The plain pair is
// written here on usrsctp's own socket API (AF_CONN, threadless, the same
// sysctls, socket options and buffer sizes as the manager). Last line: the
// ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "UXSCTPInterface.h"
#include "moxbase/moxbase.h"
#include "uxstack/uxstack.h"

using namespace uxsctp;

namespace {

// Both ends of each association use this port number. It travels inside the SCTP packets that the
// UDP datagrams carry, so it stays the same while each run gets a new UDP port.
constexpr unsigned short kSctpPort = 5001;
constexpr size_t kReceiveBlock = 65535;  // the manager's receive block

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Crosses the report pipe as raw bytes; writer and reader are forks of one program, so the layout
// agrees. The zeros stand for a run without a result, which Rate turns into 0.
struct CResult {
  int64_t ns = 0;
  int64_t messages = 0;
  int64_t bytes = 0;
};

// Binding to port 0 lets the kernel choose, getsockname reads the choice back, and the close frees
// it for the receiver process to bind.
unsigned short FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = zolm_bench::LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The 24 bytes are far below PIPE_BUF, so they enter the pipe in one piece and the single read in
// Run can expect the whole record.
void Report(int fd, const CResult& r) {
  (void)!write(fd, &r, sizeof(r));
  close(fd);
}

// ------------------------------------------------------------ the project

class CProjectReceiver : public IUXSCTPAcceptorConnectorSink, public IUXSCTPTransportSink {
 public:
  CProjectReceiver(int64_t expected, int reportFd) : m_expected(expected), m_reportFd(reportFd) {}
  // Takes the first association that comes up; a later one is ignored because m_pTransport is
  // already set.
  void OnSCTPConnectIndication(long result, IUXSCTPTransport* transport, IUXSCTPAcceptorConnectorId*) override {
    if (result != 0 || !transport || m_pTransport) return;
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  // The clock starts when the first message arrives, so connection setup is not timed: 40000
  // messages span the 39999 gaps between them.
  void OnReceive(CYMMessageBlock& data, IUXSCTPTransport*, CUXSCTPTransportParameter*) override {
    if (m_r.messages == 0) m_start = NowNs();
    ++m_r.messages;
    m_r.bytes += static_cast<int64_t>(data.GetChainedLength());
    // An equality test, so the report is written once, at the expected count.
    if (m_r.messages == m_expected) {
      m_r.ns = NowNs() - m_start;
      Report(m_reportFd, m_r);
      // Set after Report, because ProjectReceiver calls _exit as soon as it sees the flag and the
      // record must be in the pipe by then.
      m_done = true;
    }
  }
  void OnSend(IUXSCTPTransport*, CUXSCTPTransportParameter*) override {}
  void OnDisconnect(long, IUXSCTPTransport*) override {}
  std::atomic<bool> m_done{false};

 private:
  int64_t m_expected;
  int m_reportFd;
  int64_t m_start = 0;
  CResult m_r;
  CYMAutoPtr<IUXSCTPTransport> m_pTransport;
};

class CProjectSender : public IUXSCTPAcceptorConnectorSink, public IUXSCTPTransportSink {
 public:
  CProjectSender(size_t size, int64_t count) : m_payload(size, 'x'), m_left(count) {}
  void OnSCTPConnectIndication(long result, IUXSCTPTransport* transport, IUXSCTPAcceptorConnectorId*) override {
    if (result != 0 || !transport) {
      m_failed = true;
      return;
    }
    m_pTransport = transport;
    // The sink goes in before the first Pump, since it is OnSend that resumes the stream once
    // SendData refuses a message.
    transport->OpenWithSink(this);
    Pump();
  }
  void OnReceive(CYMMessageBlock&, IUXSCTPTransport*, CUXSCTPTransportParameter*) override {}
  void OnSend(IUXSCTPTransport*, CUXSCTPTransportParameter*) override { Pump(); }
  void OnDisconnect(long, IUXSCTPTransport*) override { m_failed = true; }
  std::atomic<bool> m_failed{false};

 private:
  // Sends until the association's buffer is full; OnSend resumes.
  void Pump() {
    while (m_left > 0 && m_pTransport) {
      int rv = m_pTransport->SendData(m_payload.data(), m_payload.size(), nullptr);
      // A refused message leaves m_left as it was, so the next OnSend tries it again and exactly
      // the requested number is sent.
      if (rv != 0) return;
      --m_left;
    }
  }
  // Built once and sent for every message, so filling the payload costs nothing during the stream.
  std::string m_payload;
  int64_t m_left;
  CYMAutoPtr<IUXSCTPTransport> m_pTransport;
};

// The real objects on the stack's reactor, as a user there would drive them.
[[noreturn]] void ProjectReceiver(unsigned short udpPort, int64_t count, int reportFd, int readyFd) {
  // Initialized here, in the forked child, because threads started in the parent would not exist
  // after the fork.
  CYMThreadManager::Instance()->Init();
  CYMThread* reactor = uxstacktp::UXConnectionManager::Instance()->GetReactorThread();
  CProjectReceiver sink(count, reportFd);
  CYMAutoPtr<IUXSCTPAcceptor> acceptor;
  int rv = moxbase::SendCall(reactor, [&] {
    IUXSCTPAcceptor* raw = nullptr;
    int r = CUXSCTPManager::Instance()->CreateSCTPServer(raw);
    if (r != 0) return r;
    acceptor.ParaOut() = raw;
    return acceptor->StartListen(&sink, CYMInetAddr("127.0.0.1", udpPort), kSctpPort);
  });
  (void)!write(readyFd, &rv, sizeof(rv));
  // Run waits for this result and starts the sender only when it is 0, so the acceptor is
  // listening before the first packet comes.
  close(readyFd);
  while (!sink.m_done) usleep(1000);
  // Leaves without running destructors or exit handlers while the framework's threads are still
  // going.
  _exit(0);
}

// The sink and the connector live in this stack frame, so the function must not return while the
// reactor uses them.
[[noreturn]] void ProjectSender(unsigned short udpPort, size_t size, int64_t count) {
  CYMThreadManager::Instance()->Init();
  CYMThread* reactor = uxstacktp::UXConnectionManager::Instance()->GetReactorThread();
  CProjectSender sink(size, count);
  CYMAutoPtr<IUXSCTPConnector> connector;
  moxbase::SendCall(reactor, [&] {
    IUXSCTPConnector* raw = nullptr;
    int r = CUXSCTPManager::Instance()->CreateSCTPClient(raw);
    if (r != 0) return r;
    connector.ParaOut() = raw;
    return connector->AsycConnect(&sink, CYMInetAddr("127.0.0.1", udpPort), kSctpPort, kSctpPort, nullptr);
  });
  for (;;) pause();  // ended by the coordinator
}

// ------------------------------------------------------------ plain usrsctp

struct CPlainCarrier {
  // The address of the struct itself is the AF_CONN address given to usrsctp, so the object has to
  // stay in place as long as the stack runs.
  int fd = -1;
};

// The stack calls this for each packet it sends. There is no destination argument, so the UDP
// socket must be connected first. When the socket buffer is full the packet is dropped, and SCTP
// retransmits it like any lost one.
int PlainOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* carrier = static_cast<CPlainCarrier*>(address);
  return send(carrier->fd, buffer, length, MSG_DONTWAIT) < 0 ? -1 : 0;
}

void PlainDebug(const char*, ...) {}

// The manager's stack settings and socket options.
void PlainInit() {
  // Without threads the stack does nothing on its own: PlainPoll has to bring it packets and
  // advance its timers. Port 0 turns off usrsctp's own UDP encapsulation, as the carrier does that
  // job.
  usrsctp_init_nothreads(0, PlainOutput, PlainDebug);
  // PlainPoll passes 0 as the ECN bits of each packet, so congestion marks could not reach the
  // stack.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
}

// Shared by both plain processes: the result is bound to the carrier and kSctpPort, and the caller
// then listens or connects.
struct socket* PlainSocket(CPlainCarrier* carrier) {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  // One thread does everything here. A blocking call would wait for packets that only this thread
  // can feed in.
  usrsctp_set_non_blocking(s, 1);
  int one = 1;
  // Turns off the Nagle-style delay, so small messages are not held back to be bundled.
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof(one));
  struct linger linger = {1, 1};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof(one));
  struct sctp_initmsg init;
  memset(&init, 0, sizeof(init));
  init.sinit_num_ostreams = 100;
  init.sinit_max_instreams = 2000;
  init.sinit_max_attempts = 5;
  init.sinit_max_init_timeo = 4000;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  struct sockaddr_conn addr;
  memset(&addr, 0, sizeof(addr));
  addr.sconn_family = AF_CONN;
  addr.sconn_port = htons(kSctpPort);
  addr.sconn_addr = carrier;
  usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  return s;
}

// Reads every datagram waiting (up to `waitMs`) into the stack and runs its
// timers.
void PlainPoll(CPlainCarrier& carrier, int waitMs, int64_t& lastTick) {
  pollfd p = {carrier.fd, POLLIN, 0};
  // Larger than the biggest UDP payload (65507 bytes), so no datagram is cut; static keeps it off
  // the stack.
  static char packet[65536];
  if (poll(&p, 1, waitMs) > 0) {
    for (;;) {
      ssize_t n = recv(carrier.fd, packet, sizeof(packet), MSG_DONTWAIT);
      if (n <= 0) break;
      // The address must be the registered one, since it is how usrsctp finds the sockets bound to
      // this carrier.
      usrsctp_conninput(&carrier, packet, static_cast<size_t>(n), 0);
    }
  }
  int64_t now = NowNs() / 1000000;
  // The stack is told the real time that passed, in steps of at least 10 ms. With lastTick 1000, a
  // call at 1007 does nothing and keeps the 7 ms; a call at 1013 reports 13 and moves lastTick to
  // 1013.
  if (now - lastTick >= 10) {
    usrsctp_handle_timers(static_cast<uint32_t>(now - lastTick));
    lastTick = now;
  }
}

int PlainUdp(unsigned short bindPort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = zolm_bench::LoopbackAddress(bindPort);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

[[noreturn]] void PlainReceiver(unsigned short udpPort, int64_t count, int reportFd, int readyFd) {
  PlainInit();
  CPlainCarrier carrier;
  carrier.fd = PlainUdp(udpPort);
  usrsctp_register_address(&carrier);
  struct socket* listener = PlainSocket(&carrier);
  int rv = usrsctp_listen(listener, 1000) == 0 ? 0 : -1;
  (void)!write(readyFd, &rv, sizeof(rv));
  close(readyFd);
  // The first datagram names the sender: the carrier answers it only.
  pollfd p = {carrier.fd, POLLIN, 0};
  poll(&p, 1, 10000);
  sockaddr_in from = {};
  socklen_t fromLen = sizeof(from);
  static char packet[65536];
  ssize_t n = recvfrom(carrier.fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // From here on PlainOutput's send has a destination, and the kernel drops datagrams from other
  // addresses.
  connect(carrier.fd, reinterpret_cast<sockaddr*>(&from), fromLen);
  // This datagram has already left the socket, so PlainPoll will not see it. Without this call the
  // handshake would wait for the sender to retransmit.
  if (n > 0) usrsctp_conninput(&carrier, packet, static_cast<size_t>(n), 0);
  int64_t lastTick = NowNs() / 1000000;
  struct socket* s = nullptr;
  static char buffer[kReceiveBlock];
  CResult r;
  int64_t start = 0;
  while (r.messages < count) {
    PlainPoll(carrier, 1, lastTick);
    // Returns null until a handshake has completed, so it is tried again after each poll.
    if (!s) s = usrsctp_accept(listener, nullptr, nullptr);
    if (!s) continue;
    usrsctp_set_non_blocking(s, 1);
    for (;;) {
      struct sctp_rcvinfo info;
      socklen_t infoLen = sizeof(info);
      unsigned int infoType = 0;
      int flags = 0;
      sockaddr_conn peer;
      socklen_t peerLen = sizeof(peer);
      ssize_t got = usrsctp_recvv(s, buffer, sizeof(buffer), reinterpret_cast<sockaddr*>(&peer), &peerLen, &info,
                                  &infoLen, &infoType, &flags);
      // Nothing more to read for now; control goes back to PlainPoll for more packets.
      if (got <= 0) break;
      if (flags & MSG_NOTIFICATION) continue;
      // Testing the bytes as well keeps the start fixed when the first message comes in pieces:
      // after the first piece messages is still 0, but bytes is not.
      if (r.messages == 0 && r.bytes == 0) start = NowNs();
      r.bytes += got;
      // One message may be delivered over several reads, and only its last piece carries MSG_EOR.
      if (flags & MSG_EOR) ++r.messages;
    }
  }
  r.ns = NowNs() - start;
  Report(reportFd, r);
  _exit(0);
}

[[noreturn]] void PlainSender(unsigned short udpPort, size_t size, int64_t count) {
  PlainInit();
  CPlainCarrier carrier;
  carrier.fd = PlainUdp(0);
  sockaddr_in peer = zolm_bench::LoopbackAddress(udpPort);
  // Comes before usrsctp_connect, which sends its first packet through PlainOutput and so needs a
  // connected socket.
  connect(carrier.fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  usrsctp_register_address(&carrier);
  struct socket* s = PlainSocket(&carrier);
  struct sockaddr_conn to;
  memset(&to, 0, sizeof(to));
  to.sconn_family = AF_CONN;
  to.sconn_port = htons(kSctpPort);
  to.sconn_addr = &carrier;
  // Returns before the association is up; the handshake finishes inside the PlainPoll calls below.
  usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  std::string payload(size, 'x');
  int64_t lastTick = NowNs() / 1000000;
  for (;;) {
    while (count > 0) {
      struct sctp_sndinfo info;
      memset(&info, 0, sizeof(info));
      ssize_t n = usrsctp_sendv(s, payload.data(), payload.size(), nullptr, 0, &info, sizeof(info),
                                SCTP_SENDV_SNDINFO, 0);
      // A message that was not taken stays in count and is tried again after the next poll.
      if (n != static_cast<ssize_t>(payload.size())) break;
      --count;
    }
    // Keeps running after the last message is handed over, because queued data and retransmissions
    // still depend on it. Run ends the process.
    PlainPoll(carrier, 1, lastTick);
  }
}

// ------------------------------------------------------------ coordinator

typedef void (*ReceiverFn)(unsigned short, int64_t, int, int);
typedef void (*SenderFn)(unsigned short, size_t, int64_t);

// One run: a receiver process, then a sender process; the receiver's
// report, or an empty result when it did not come in time.
CResult Run(ReceiverFn receiver, SenderFn sender, size_t size, int64_t count) {
  unsigned short port = FreeUdpPort();
  int report[2], ready[2];
  if (pipe(report) != 0 || pipe(ready) != 0) return CResult();
  pid_t rpid = fork();
  if (rpid == 0) {
    close(report[0]);
    close(ready[0]);
    // The receiver and sender functions must not return, or the child would carry on as a second
    // coordinator.
    receiver(port, count, report[1], ready[1]);
  }
  // With the parent's write ends closed, a receiver that dies gives end of file: rv stays -1 and
  // no sender is started.
  close(report[1]);
  close(ready[1]);
  int rv = -1;
  (void)!read(ready[0], &rv, sizeof(rv));
  close(ready[0]);
  CResult r;
  pid_t spid = -1;
  if (rv == 0) {
    spid = fork();
    if (spid == 0) {
      close(report[0]);
      sender(port, size, count);
    }
    pollfd p = {report[0], POLLIN, 0};
    // A time-out after 120 s leaves r empty, and a short read resets it, so a partial record is
    // never used.
    if (poll(&p, 1, 120000) > 0 && read(report[0], &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) r = CResult();
  }
  close(report[0]);
  if (spid > 0) kill(spid, SIGKILL);
  // The receiver may have exited already. Its pid stays reserved until the waitpid below, so the
  // signal cannot hit another process.
  kill(rpid, SIGKILL);
  if (spid > 0) waitpid(spid, nullptr, 0);
  waitpid(rpid, nullptr, 0);
  return r;
}

// `what` picks the field to rate: 40000 messages in 500000000 ns give 80000 per second. A run
// without a result gives 0.
double Rate(const CResult& r, int64_t CResult::*what) {
  return r.ns > 0 ? static_cast<double>(r.*what) * 1e9 / static_cast<double>(r.ns) : 0;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    size_t size;
    int64_t count;
  };
  const Case cases[] = {{1024, 40000}, {16384, 6000}};
  // An even number, so each side goes first equally often, here twice.
  const int kRuns = 4;
  std::string last = "ratio uxsctp/plain usrsctp:";
  for (const Case& c : cases) {
    // Interleaved runs, the first side swapped each run, so both sides see
    // the same machine; medians of each side and of the runs' ratios.
    std::vector<double> plainMsgRates, ourMsgRates, plainByteRates, ourByteRates, ratios;
    for (int i = 0; i < kRuns; ++i) {
      CResult plain, ours;
      if (i % 2 == 0) {
        plain = Run(PlainReceiver, PlainSender, c.size, c.count);
        ours = Run(ProjectReceiver, ProjectSender, c.size, c.count);
      } else {
        ours = Run(ProjectReceiver, ProjectSender, c.size, c.count);
        plain = Run(PlainReceiver, PlainSender, c.size, c.count);
      }
      plainMsgRates.push_back(Rate(plain, &CResult::messages));
      ourMsgRates.push_back(Rate(ours, &CResult::messages));
      plainByteRates.push_back(Rate(plain, &CResult::bytes));
      ourByteRates.push_back(Rate(ours, &CResult::bytes));
      // A failed plain run gives ratio 0 instead of a division by zero.
      ratios.push_back(plainMsgRates.back() > 0 ? ourMsgRates.back() / plainMsgRates.back() : 0);
    }
    const double plainMsgs = zolm_bench::Median(plainMsgRates), ourMsgs = zolm_bench::Median(ourMsgRates);
    const double plainBytes = zolm_bench::Median(plainByteRates), ourBytes = zolm_bench::Median(ourByteRates);
    const double ratio = zolm_bench::Median(ratios);
    printf("sctp %5zu B messages: plain usrsctp %9.0f msg/s %8.1f MB/s   uxsctp %9.0f msg/s %8.1f MB/s   ratio %.2fx\n",
           c.size, plainMsgs, plainBytes / 1e6, ourMsgs, ourBytes / 1e6, ratio);
    // Empties the buffer before the next case forks, so no child inherits pending text.
    fflush(stdout);
    char part[64];
    snprintf(part, sizeof(part), " %zu B %.2fx;", c.size, ratio);
    last += part;
  }
  // Drops the semicolon after the last case.
  last.pop_back();
  printf("%s\n", last.c_str());
  return 0;
}
