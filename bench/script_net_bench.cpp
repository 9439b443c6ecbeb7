// 64-byte round trips per second from one TCP client through a page whose
// data handler answers with "send" (the page run by zolmxml, its standard
// output and trace to /dev/null), beside the same client against a
// raw-socket echo server of this program. The two are measured in
// interleaved rounds; the last line gives the median of the rounds'
// ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "bench_support.h"

namespace {

const size_t kMessage = 64;
const int kRounds = 7;
const int kTripsPerRound = 2000;

// Sends one message and reads its echo whole; false on a failure or after
// ten seconds of silence.
bool RoundTrip(int fd, const char* message, char* answer) {
  if (send(fd, message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) return false;
  size_t got = 0;
  while (got < kMessage) {
    const ssize_t n = recv(fd, answer + got, kMessage - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return memcmp(message, answer, kMessage) == 0;
}

// Round trips per second over `trips` trips; 0 on a failure.
double Rate(int fd, int trips) {
  char message[kMessage];
  char answer[kMessage];
  memset(message, 'm', sizeof(message));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    message[i % kMessage] = static_cast<char>('a' + i % 26);
    if (!RoundTrip(fd, message, answer)) return 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? trips / seconds : 0;
}

// The echo of the raw baseline: one connection, on a thread of its own.
void RawEcho(int listener, std::atomic<bool>& stop) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  char buffer[4096];
  while (!stop.load()) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    if (send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  close(fd);
}

void SetReceiveTimeout(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

int main() {
  char folder[] = "/tmp/script_net_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string root = folder;
  for (const char* sub : {"/logs", "/moxlang", "/lib", "/mldylibs", "/system"}) mkdir((root + sub).c_str(), 0755);
  const unsigned short port = zolm_bench::LoopbackFreePort();
  const std::string page = root + "/echo.mlang";
  zolm_bench::WriteText(page,
            "<moxlang scope=\"application\"><object name=\"srv\"/><function name=\"main\">"
            "<tcp-acceptor object=\"srv\" listen=\"'127.0.0.1:" + std::to_string(port) +
                "'\" connected-event=\"'c'\" disconnected-event=\"'d'\" data-event=\"'r'\"/></function>"
                "<events><onevent event=\"r\"><send object=\"srv\" transport-id=\"event.getParam('transportid')\" "
                "content=\"event.getParam('eventdata')\"/></onevent></events></moxlang>");

  const pid_t runner = zolm_bench::StartPageRunner(ZOLMXML_PROGRAM, root, page);
  int script = -1;
  for (int i = 0; i < 1500 && script < 0; ++i) {
    const int fd = zolm_bench::LoopbackTcpConnect(port);
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      script = fd;
    } else {
      close(fd);
      usleep(20000);
    }
  }

  unsigned short rawPort = 0;
  const int listener = zolm_bench::LoopbackTcpListen(rawPort, 4);
  std::atomic<bool> stop{false};
  std::thread echo([&] { RawEcho(listener, stop); });
  const int raw = zolm_bench::LoopbackTcpConnect(rawPort);

  int rc = 0;
  std::vector<double> scriptRates;
  std::vector<double> rawRates;
  std::vector<double> ratios;
  if (script < 0) {
    fprintf(stderr, "script_net_bench: the page's listener did not come up\n");
    rc = 1;
  } else {
    SetReceiveTimeout(script);
    SetReceiveTimeout(raw);
    // A warm-up round each, then the measured rounds, the first side
    // swapped each round so that load from elsewhere falls on both alike.
    Rate(script, kTripsPerRound / 4);
    Rate(raw, kTripsPerRound / 4);
    for (int round = 0; round < kRounds; ++round) {
      double scriptRate = 0, rawRate = 0;
      if (round % 2 == 0) {
        scriptRate = Rate(script, kTripsPerRound);
        rawRate = Rate(raw, kTripsPerRound);
      } else {
        rawRate = Rate(raw, kTripsPerRound);
        scriptRate = Rate(script, kTripsPerRound);
      }
      scriptRates.push_back(scriptRate);
      rawRates.push_back(rawRate);
      if (rawRate > 0) ratios.push_back(scriptRate / rawRate);
      printf("round %d: script echo %.0f round trips/s, raw echo %.0f round trips/s\n", round + 1, scriptRate,
             rawRate);
    }
  }
  const double scriptMedian = zolm_bench::Median(scriptRates);
  const double rawMedian = zolm_bench::Median(rawRates);
  if (script >= 0 && scriptMedian == 0) rc = 1;
  printf("script echo: %.0f round trips/s, raw echo: %.0f round trips/s (%zu-byte messages, median of %d rounds "
         "of %d)\n",
         scriptMedian, rawMedian, kMessage, kRounds, kTripsPerRound);
  printf("ratio script echo/raw echo: round trips %.2fx\n", zolm_bench::Median(ratios));

  stop = true;
  if (raw >= 0) close(raw);
  echo.join();
  close(listener);
  if (script >= 0) close(script);
  return zolm_bench::EndPageRunner(runner, root, rc);
}
