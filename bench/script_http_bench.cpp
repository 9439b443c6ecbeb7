// Requests per second that wrk -t1 -c32 gets from a page whose
// "http-server" data handler answers every request with one
// "http-response" (the page run by zolmxml, its standard output and trace
// to /dev/null), beside a bare responder of this program: libhwire's
// server channel driven from a framework thread of its own through the
// same thread proxies as the page's objects, answering in its receive
// callback with the same status, headers and body. The two are measured
// in interleaved rounds; the last line gives the median of the rounds'
// ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "bench_support.h"
#include "hwire/YMHttpManager.h"
#include "network_support.h"

namespace {

const int kRounds = 5;
const int kSecondsPerRun = 2;
const char kBody[] = "hello from the responder";
// Both answer with this header, which keeps the connection open for
// wrk's next request (the channel closes it after each answer without).
const char kKeepAlive[] = "timeout=5";

// wrk's requests per second on 127.0.0.1:`port`; 0 when it failed or saw
// errors.
double RunWrk(unsigned short port) {
  const zolm_bench::CWrkFigures f = zolm_bench::RunWrkCommand(
      "wrk -t1 -c32 -d" + std::to_string(kSecondsPerRun) + "s http://127.0.0.1:" + std::to_string(port) + "/ 2>&1",
      port);
  return f.non2xx || f.socketErrors ? 0 : f.rps;
}

// The bare responder: every connection is kept by one CLink, which answers
// each request at once.
class CResponder : public hwire::IYMChannelServerSink {
 public:
  class CLink : public tlayer::IYMTransportSink {
   public:
    CLink(CResponder* owner, hwire::IYMChannelHttpServer* channel) : m_owner(owner), m_channel(channel) {}
    void OnReceive(CYMMessageBlock&, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
      m_channel->SetResponseStatus(200, CYMString());
      CYMMessageBlock body(sizeof(kBody) - 1, kBody, CYMMessageBlock::DONT_DELETE, sizeof(kBody) - 1);
      m_channel->SendData(body, nullptr);
    }
    void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {}
    void OnDisconnect(long, tlayer::IYMTransport*) override { m_owner->Drop(this); }
    void Close() { m_channel->Disconnect(0); }

   private:
    CResponder* m_owner;
    CYMAutoPtr<hwire::IYMChannelHttpServer> m_channel;
  };

  ~CResponder() override { Stop(); }
  // On the responder's thread.
  int Start(unsigned short port) {
    hwire::IYMChannelServerAcceptor* acceptor = nullptr;
    if (hwire::IYMHttpManager::Instance()->CreateHttpAcceptor(acceptor) != CYM_OK || !acceptor) return -1;
    m_acceptor = acceptor;
    acceptor->ReleaseReference();
    return m_acceptor->StartListen(this, CYMInetAddr("127.0.0.1", port));
  }
  void Stop() {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    for (auto& link : m_links) link.second->Close();
    m_links.clear();
  }
  void OnServerCreation(hwire::IYMChannelHttpServer* channel) override {
    std::unique_ptr<CLink> link(new CLink(this, channel));
    if (channel->OpenWithSink(link.get()) != CYM_OK) return;
    // Once: the channel keeps its response headers from answer to answer.
    channel->SetOrAddResponseHeader("Keep-Alive", kKeepAlive);
    CLink* key = link.get();
    m_links[key] = std::move(link);
  }
  void Drop(CLink* link) { m_links.erase(link); }

 private:
  CYMAutoPtr<hwire::IYMChannelServerAcceptor> m_acceptor;
  std::map<CLink*, std::unique_ptr<CLink>> m_links;
};

bool WaitForListener(unsigned short port) {
  for (int i = 0; i < 1500; ++i) {
    if (zolm_bench::LoopbackAccepts(port)) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

int main() {
  if (system("wrk --version > /dev/null 2>&1") > 256) {  // wrk prints its version and exits 1
    fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  CYMThread* net = zolm_bench::StartNetworkThread();
  if (!net) return 1;

  char folder[] = "/tmp/script_http_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string root = folder;
  for (const char* sub : {"/logs", "/moxlang", "/lib", "/mldylibs", "/system"}) mkdir((root + sub).c_str(), 0755);
  const unsigned short port = zolm_bench::LoopbackFreePort();
  const std::string page = root + "/answer.mlang";
  zolm_bench::WriteText(page, std::string("<moxlang scope=\"application\"><object name=\"srv\"/><params name=\"hdr\"/>"
                              "<function name=\"main\"><script>context.hdr.setParam('Keep-Alive', '") +
                      kKeepAlive + "');</script><http-server object=\"srv\" listen=\"'127.0.0.1:" +
                      std::to_string(port) +
                      "'\" connected-event=\"'c'\" disconnected-event=\"'d'\" data-event=\"'r'\"/></function>"
                      "<events><onevent event=\"r\"><http-response object=\"srv\" status=\"'200'\" content=\"'" +
                      kBody +
                      "'\" header=\"hdr\" transport-id=\"event.getParam('transportid')\"/></onevent></events></moxlang>");
  const pid_t runner = zolm_bench::StartPageRunner(ZOLMXML_PROGRAM, root, page);

  // The responder's own framework thread, as an engine has.
  CYMThreadManager* manager = CYMThreadManager::Instance();
  CYMThread* thread = nullptr;
  manager->CreateReactorThread(manager->AllocThreadType(), manager->GetDefaultReactorType(), thread);
  if (thread) thread->Start();
  CResponder responder;
  unsigned short barePort = 0;
  for (int i = 0; thread && i < 20 && barePort == 0; ++i) {
    const unsigned short candidate = zolm_bench::LoopbackFreePort();
    if (moxbase::SendCall(thread, [&] { return responder.Start(candidate); }) == CYM_OK) barePort = candidate;
  }

  int rc = 0;
  std::vector<double> scriptRates, bareRates, ratios;
  if (!WaitForListener(port) || barePort == 0) {
    fprintf(stderr, "script_http_bench: a listener did not come up\n");
    rc = 1;
  } else {
    RunWrk(port);
    RunWrk(barePort);
    for (int round = 0; round < kRounds; ++round) {
      double scriptRate = 0, bareRate = 0;
      if (round % 2 == 0) {
        scriptRate = RunWrk(port);
        bareRate = RunWrk(barePort);
      } else {
        bareRate = RunWrk(barePort);
        scriptRate = RunWrk(port);
      }
      scriptRates.push_back(scriptRate);
      bareRates.push_back(bareRate);
      if (bareRate > 0) ratios.push_back(scriptRate / bareRate);
      printf("round %d: script http %.0f requests/s, bare responder %.0f requests/s\n", round + 1, scriptRate,
             bareRate);
    }
    if (zolm_bench::Median(scriptRates) == 0 || zolm_bench::Median(bareRates) == 0) rc = 1;
  }
  printf("script http: %.0f requests/s, bare responder: %.0f requests/s (wrk -t1 -c32, median of %d rounds of %d s)\n",
         zolm_bench::Median(scriptRates), zolm_bench::Median(bareRates), kRounds, kSecondsPerRun);
  printf("ratio script http/bare responder: requests/s %.2fx\n", zolm_bench::Median(ratios));

  if (thread) {
    moxbase::SendCall(thread, [&] {
      responder.Stop();
      return 0;
    });
    manager->DestroyThread(thread);
  }
  return zolm_bench::EndPageRunner(runner, root, rc);
}
