// REST round trips per second through the web server to an attached
// process and back, beside a direct responder on the HTTP server channel
// that writes the same answer, both driven by wrk (64 connections) over
// loopback in the same run, in interleaved rounds (6 of 5 s each unless
// told); medians are reported.
//
// The REST road: the web server (login off, a keep-alive maximum above what
// wrk reaches) matches /rest/items/7 against the registered pattern and
// sends message 129 through the process's GUI channel; the process's manager
// hands it to its web server library, whose API sink answers; the library's
// 144 comes back through the GUI channel and is written on the waiting
// connection. The process link between the GUI channel and the manager is
// an in-memory one: each message is posted to the network thread's queue,
// so both directions are asynchronous as on a real link, without the
// carrier's socket hop. Everything runs on the one network thread.
//
// Usage: rest_bench [seconds per run] [wrk connections] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"
#include "bench_support.h"
#include "network_support.h"
#include "hwire/hwire.h"
#include "libwebserver/WebServerLib.h"
#include "zolmservice/management/MoxGui.h"
#include "zolmservice/management/MoxGuiClient.h"
#include "zolmservice/management/WebServerConfig.h"

using namespace hwire;
using zolm::zolmservice::CMoxGui;
using zolm::zolmservice::CMoxGuiClient;

namespace {

const char kAnswer[] = "{\n   \"id\" : \"7\",\n   \"name\" : \"item\"\n}\n";

// The direct responder: every request gets the API's answer as JSON.
class CResponder : public IYMChannelServerSink, public tlayer::IYMTransportSink {
 public:
  void OnServerCreation(IYMChannelHttpServer* channel) override {
    channel->AddReference();
    channel->EnableKeepAlive(true);
    channel->SetOrAddResponseHeader("Server", "1.0.0");
    channel->SetOrAddResponseHeader("Content-Type", "application/json");
    channel->SetOrAddResponseHeader("Connection", "keep-alive");
    channel->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock&, tlayer::IYMTransport* transport, tlayer::CYMTransportParameter*) override {
    CYMMessageBlock body(sizeof(kAnswer) - 1, kAnswer, CYMMessageBlock::DONT_DELETE, sizeof(kAnswer) - 1);
    transport->SendData(body);
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
  void OnDisconnect(long, tlayer::IYMTransport* transport) override { transport->ReleaseReference(); }
};

// The application's API.
class CItemsApi : public zolm::IWebServerLibSink {
 public:
  int OnWebSocketData(const CYMString&, uint32_t, CYMString&) override { return 1; }
  int OnAPIRequest(const CYMString&, uint32_t, const CYMString&, const CYMString&, std::vector<CYMString>& path,
                   zolm::CWebServerParams&, CYMString& response) override {
    response = path.empty() ? CYMString() : CYMString(kAnswer);
    return 0;
  }
};

// The in-memory process link: the GUI channel's messages reach the
// manager, the manager's reach the GUI channel, each as a posted event.
class CLink : public CMoxGuiClient, public zolm::CZOLMManagerSink {
 public:
  CLink(CMoxGui& gui, CYMThread* net) : CMoxGuiClient(gui, nullptr), m_net(net) {}
  void SetManager(zolm::CZOLMManager* manager) { m_manager = manager; }

  int SendToProcess(uint16_t type, const std::string& body) override {
    CYMMessageBlock* block = nullptr;
    if (zolm::utils::ZOLMBuildMessage(type, 0, body.data(), body.size(), block) != CYM_OK) return CYM_ERROR_FAILURE;
    std::string message = block->FlattenChained();
    block->DestroyChained();
    zolm::CZOLMManager* manager = m_manager;
    return moxbase::PostCall(m_net, [manager, message] {
      manager->HandleMessage(message.data(), message.size());
      return 0;
    });
  }
  int OnSendMessage(CYMMessageBlock& message) override {
    std::string bytes = message.FlattenChained();
    return moxbase::PostCall(m_net, [this, bytes] {
      const uint16_t type = zolm::utils::ZOLMGetMessageType(bytes.data());
      OnZOLMMessage(type, 0, bytes.data() + zolm::utils::kZOLMHeaderSize, bytes.size() - zolm::utils::kZOLMHeaderSize);
      return 0;
    });
  }
  const CYMAddr* GetPeerZOLMAddr() override { return &m_addr; }
  const CYMAddr* GetLocalZOLMAddr() override { return &m_addr; }
  int IPCConnectToZOLMService(uint16_t, const CYMIPCAddr&) override { return CYM_OK; }
  int ConnectToZOLMService(uint16_t, const qmemipc::CYMShmIPCAddr&) override { return CYM_OK; }
  int TCPConnectToZOLMService(uint16_t, const CYMInetAddr&) override { return CYM_OK; }
  void OnShutdownProcess() override {}
  void OnLinkBroken(long) override {}

 private:
  CYMThread* m_net;
  zolm::CZOLMManager* m_manager = nullptr;
  CYMInetAddr m_addr;
};

struct CWrkResult {
  double rps = 0;
  bool ok = false;
};

using zolm_bench::Median;

CWrkResult RunWrk(unsigned short port, int seconds, int connections, const std::string& path) {
  CWrkResult r;
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  bool errors = false;
  while (fgets(line, sizeof(line), p)) {
    double v = 0;
    if (sscanf(line, "Requests/sec: %lf", &v) == 1) r.rps = v;
    if (strstr(line, "Non-2xx") || strstr(line, "Socket errors")) {
      errors = true;
      fprintf(stderr, "wrk (port %u): %s", port, line);
    }
  }
  pclose(p);
  r.ok = r.rps > 0 && !errors;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 64;
  int rounds = argc > 3 ? atoi(argv[3]) : 6;
  if (seconds <= 0) seconds = 5;
  if (connections <= 0) connections = 64;
  if (rounds <= 0) rounds = 6;
  if (system("wrk --version > /dev/null 2>&1") > 256) {
    fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  CYMThread* net = zolm_bench::StartNetworkThread();
  if (!net) return 1;

  // The direct responder.
  CResponder responder;
  CYMAutoPtr<CYMChannelHttpServerAcceptor> acceptor;
  const unsigned short directPort = zolm_bench::ListenOnFreeLoopbackPort(net, acceptor, &responder);
  if (directPort == 0) return 1;

  // The web server, the process link, the process's manager and its API.
  zolm::zolmservice::CWebServerConfig config;
  config.m_server_ip = "127.0.0.1";
  config.m_api_url = "/rest/";
  config.m_zolmauth = false;
  config.m_keepalive_max = 1000000000;
  std::unique_ptr<CMoxGui> gui;
  std::unique_ptr<CLink> link;
  CYMAutoPtr<zolm::CZOLMManager> manager;
  CItemsApi api;
  unsigned short webPort = 0;
  bool listening = false;
  for (int i = 0; i < 20 && !listening; ++i) {
    webPort = zolm_bench::LoopbackFreePort();
    config.m_server_port = std::to_string(webPort);
    moxbase::SendCall(net, [&] {
      gui.reset(new CMoxGui(nullptr, config));
      gui->StartGUI();
      return 0;
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(webPort);
    listening = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
  }
  if (!listening) {
    fprintf(stderr, "the web server did not listen\n");
    return 1;
  }
  moxbase::SendCall(net, [&] {
    link.reset(new CLink(*gui, net));
    manager = new zolm::CZOLMManager(link.get());
    link->SetManager(manager.Get());
    return manager->GetWebServer()->RegisterAPI(&api, "/rest/items/{id}");
  });
  // The registration (127) is posted: wait until the API answers.
  CWrkResult probe;
  for (int i = 0; i < 100 && !probe.ok; ++i) {
    usleep(10000);
    probe = RunWrk(webPort, 1, 2, "/rest/items/7");
  }
  if (!probe.ok) {
    fprintf(stderr, "the REST API did not answer\n");
    return 1;
  }

  // Interleaved rounds, the order swapped each round, so that load from
  // elsewhere and its drift fall on both sides alike; the figures are the
  // medians over the rounds, the ratio the median of the rounds' ratios.
  std::vector<double> restRps, directRps, ratios;
  for (int i = 0; i < rounds; ++i) {
    CWrkResult a, b;
    if (i % 2 == 0) {
      a = RunWrk(webPort, seconds, connections, "/rest/items/7");
      b = RunWrk(directPort, seconds, connections, "/rest/items/7");
    } else {
      b = RunWrk(directPort, seconds, connections, "/rest/items/7");
      a = RunWrk(webPort, seconds, connections, "/rest/items/7");
    }
    if (!a.ok || !b.ok) {
      fprintf(stderr, "a wrk run failed\n");
      return 1;
    }
    printf("round %d: REST %8.0f requests/s, direct %8.0f requests/s, ratio %.2f\n", i + 1, a.rps, b.rps,
           a.rps / b.rps);
    fflush(stdout);
    restRps.push_back(a.rps);
    directRps.push_back(b.rps);
    ratios.push_back(a.rps / b.rps);
  }
  printf("REST through the web server and a process: %10.0f requests/s (median of %d)\n", Median(restRps), rounds);
  printf("direct responder on the server channel:    %10.0f requests/s (median of %d)\n", Median(directRps), rounds);
  printf("rounds' ratios from %.2f to %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
  printf("ratio REST/direct: requests/s %.2fx\n", Median(ratios));
  fflush(stdout);
  usleep(100000);  // the last posted messages of the link
  moxbase::SendCall(net, [&] {
    manager.Reset();
    link.reset();
    gui.reset();
    acceptor->StopListen(0);
    acceptor.Reset();
    return 0;
  });
  return 0;
}
