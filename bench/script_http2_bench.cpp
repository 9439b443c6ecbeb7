// HTTP/2 requests per second that h2load (-c 4 -m 16, a small request
// body) gets from a page answering each data event with "http2-response"
// and then "http2-destroy-stream" (run by zolmxml, its standard output and
// trace to /dev/null), beside h2load against a minimal responder of this
// program on libmoxhttp2, on a framework thread of its own (so it talks to
// the library through thread proxies, as the page's engine does), which
// answers at the end of each request stream with the same status, headers
// and body. Rounds of equal length alternate between the two; the last
// line gives the median of the rounds' ratios.
//
// Usage: script_http2_bench [seconds per run] [rounds]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "moxhttp2/YMHttp2Interface.h"

using namespace moxhttp2;

namespace {

const char kBody[] = "hello from the benchmark\n";

// Answers each stream at the end of its request; drops it once closed.
class CResponder : public IYMHttp2AcceptorSink, public IYMHttp2SessionSink {
 public:
  class CStream : public IYMHttp2StreamSink {
   public:
    CStream(CResponder* owner, CYMAutoPtr<IYMHttp2Stream>& stream) : m_owner(owner), m_stream(stream) {}
    void OnHeaders(Http2Headers&) override {}
    void OnStreamDataChunkRecv(CYMMessageBlock&, IYMHttp2Stream*) override {}
    void OnDataEndStream() override {
      Http2Headers headers;
      headers.AddHeader("content-type", "text/plain");
      CYMMessageBlock body(sizeof(kBody) - 1, kBody, CYMMessageBlock::DONT_DELETE, sizeof(kBody) - 1);
      m_stream->SendResponse(200, body, headers, true);
    }
    void OnStreamDisconnect(long, IYMHttp2Stream*) override { m_owner->Done(this); }

   private:
    CResponder* m_owner;
    CYMAutoPtr<IYMHttp2Stream> m_stream;
  };

  void OnSessionCreation(CYMAutoPtr<IYMHttp2Session>& session) override {
    m_sessions[session.Get()] = session;
    session->OpenWithSink(this);
  }
  void OnStreamCreate(CYMAutoPtr<IYMHttp2Stream>& stream) override {
    auto* sink = new CStream(this, stream);
    m_streams[sink].reset(sink);
    stream->OpenWithSink(sink);
  }
  void OnSessionDisconnect(IYMHttp2Session* session) override { Later(m_sessions, session); }
  void OnStreamDestroy(IYMHttp2Stream*) override {}
  // Let go on the next pass, not inside the object's own callback.
  void Done(CStream* stream) { Later(m_streams, stream); }
  void Clear() {
    m_streams.clear();
    m_sessions.clear();
  }

 private:
  template <class Map, class Key>
  static void Later(Map& map, Key key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    auto* held = new typename Map::mapped_type(std::move(it->second));
    map.erase(it);
    moxbase::CYMScheduleDeferredCall([](void* p) { delete static_cast<typename Map::mapped_type*>(p); }, held);
  }
  std::map<IYMHttp2Session*, CYMAutoPtr<IYMHttp2Session>> m_sessions;
  std::map<CStream*, std::unique_ptr<CStream>> m_streams;
};

// h2load's requests per second over `seconds`; 0 when a request failed.
double H2load(unsigned short port, int seconds, const std::string& bodyFile) {
  double rate = 0;
  long succeeded = -1;
  if (!zolm_bench::RunH2loadCommand("h2load -c 4 -m 16 -t 1 -D " + std::to_string(seconds) + " -d '" + bodyFile +
                                        "' https://127.0.0.1:" + std::to_string(port) + "/ 2>&1",
                                    port, rate, succeeded)) {
    return 0;
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  signal(SIGPIPE, SIG_IGN);
  setenv("ZOLM_TRACE", "off", 1);  // as the page's runner: neither side traces
  if (system("h2load --version > /dev/null 2>&1") != 0) {
    fprintf(stderr, "h2load (nghttp2-client) is not installed\n");
    return 1;
  }
  char folder[] = "/tmp/script_http2_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string root = folder;
  for (const char* sub : {"/logs", "/moxlang", "/lib", "/mldylibs", "/system"}) mkdir((root + sub).c_str(), 0755);
  const std::string cert = root + "/cert.pem", key = root + "/key.pem", bodyFile = root + "/request.txt";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + cert + "' > /dev/null 2>&1";
  if (system(make.c_str()) != 0 || !zolm_bench::WriteText(bodyFile, "small request body\n")) {
    fprintf(stderr, "script_http2_bench: no certificate\n");
    return 1;
  }

  const unsigned short scriptPort = zolm_bench::LoopbackFreePort();
  const std::string page = root + "/h2.mlang";
  zolm_bench::WriteText(page,
            "<moxlang scope=\"application\"><object name=\"srv\"/><params name=\"hdr\"/><function name=\"main\">"
            "<script>context.hdr.setParam('content-type', 'text/plain');</script>"
            "<http2-server object=\"srv\" listen=\"'127.0.0.1:" + std::to_string(scriptPort) +
                "'\" connected-event=\"'c'\" disconnected-event=\"'d'\" data-event=\"'r'\" certfile=\"'" + cert +
                "'\" keyfile=\"'" + key + "'\"/></function>"
                "<events><onevent event=\"r\">"
                "<http2-response object=\"srv\" status=\"'200'\" content=\"'hello from the benchmark\\n'\" "
                "transport-id=\"event.getParam('transportid')\" stream-id=\"event.getParam('streamid')\" "
                "header=\"hdr\"/>"
                "<http2-destroy-stream object=\"srv\" transport-id=\"event.getParam('transportid')\" "
                "stream-id=\"event.getParam('streamid')\"/></onevent></events></moxlang>");
  const pid_t runner = zolm_bench::StartPageRunner(ZOLMXML_PROGRAM, root, page);

  // The bare responder on a framework thread of its own.
  moxbase::CYMThreadManager::Instance()->Init();
  moxbase::CYMThread* thread = nullptr;
  CResponder responder;
  CYMAutoPtr<IYMHttp2Acceptor> acceptor;
  const unsigned short barePort = zolm_bench::LoopbackFreePort();
  int rc = 0;
  if (moxbase::CYMThreadManager::Instance()->CreateTaskThread(thread) != moxbase::CYM_OK ||
      moxbase::SendCall(thread, [&] {
        if (IMoxHttp2::Instance()->CreateHttp2Acceptor(acceptor, cert, key) != moxbase::CYM_OK) return -1;
        return acceptor->StartListen(&responder, CYMInetAddr("127.0.0.1", barePort));
      }) != moxbase::CYM_OK) {
    fprintf(stderr, "script_http2_bench: the bare responder did not start\n");
    rc = 1;
  }
  bool up = false;
  for (int i = 0; i < 1500 && !up; ++i) {
    up = zolm_bench::LoopbackAccepts(scriptPort);
    if (!up) usleep(20000);
  }
  if (!up) {
    fprintf(stderr, "script_http2_bench: the page's server did not come up\n");
    rc = 1;
  }

  std::vector<double> scriptRates, bareRates, ratios;
  if (rc == 0) {
    H2load(scriptPort, 1, bodyFile);  // warm-up
    H2load(barePort, 1, bodyFile);
    for (int round = 0; round < rounds; ++round) {
      double script = 0, bare = 0;
      if (round % 2 == 0) {
        script = H2load(scriptPort, seconds, bodyFile);
        bare = H2load(barePort, seconds, bodyFile);
      } else {
        bare = H2load(barePort, seconds, bodyFile);
        script = H2load(scriptPort, seconds, bodyFile);
      }
      scriptRates.push_back(script);
      bareRates.push_back(bare);
      if (bare > 0) ratios.push_back(script / bare);
      printf("round %d: script http2 %.0f requests/s, bare responder %.0f requests/s\n", round + 1, script, bare);
      fflush(stdout);
    }
    if (zolm_bench::Median(scriptRates) == 0 || zolm_bench::Median(bareRates) == 0) rc = 1;
  }
  printf("script http2: %.0f requests/s, bare responder: %.0f requests/s (h2load -c 4 -m 16, median of %d rounds "
         "of %d s)\n",
         zolm_bench::Median(scriptRates), zolm_bench::Median(bareRates), rounds, seconds);
  printf("ratio script http2/bare responder: requests/s %.2fx\n", zolm_bench::Median(ratios));

  if (thread) {
    moxbase::SendCall(thread, [&] {
      if (acceptor) acceptor->StopListen(0);
      acceptor.Reset();
      responder.Clear();
      return 0;
    });
  }
  return zolm_bench::EndPageRunner(runner, root, rc);
}
