// The far side of the two-process association tests: listens on the UDP
// port and SCTP port it is given, prints "ready", echoes every message as
// a message of its own, prints "gone" when the association ends and exits
// 0. Gives up (exit 2) after about 30 seconds.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "UXSCTPInterface.h"
#include "moxbase/moxbase.h"

using namespace uxsctp;

namespace {

bool g_bGone = false;

class CEcho : public IUXSCTPAcceptorConnectorSink, public IUXSCTPTransportSink {
 public:
  void OnSCTPConnectIndication(long result, IUXSCTPTransport* transport, IUXSCTPAcceptorConnectorId*) override {
    if (result != 0 || !transport || m_pTransport) return;
    m_pTransport = transport;
    transport->OpenWithSink(this);
  }
  void OnReceive(CYMMessageBlock& data, IUXSCTPTransport* transport, CUXSCTPTransportParameter*) override {
    transport->SendData(data, nullptr);
  }
  void OnSend(IUXSCTPTransport*, CUXSCTPTransportParameter*) override {}
  void OnDisconnect(long, IUXSCTPTransport*) override { g_bGone = true; }
  CYMAutoPtr<IUXSCTPTransport> m_pTransport;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  signal(SIGPIPE, SIG_IGN);
  CYMThreadManager::Instance()->Init();
  CEcho echo;
  {
    IUXSCTPAcceptor* raw = nullptr;
    if (CUXSCTPManager::Instance()->CreateSCTPServer(raw) != 0) return 2;
    CYMAutoPtr<IUXSCTPAcceptor> acceptor;
    acceptor.ParaOut() = raw;
    if (acceptor->StartListen(&echo, CYMInetAddr("127.0.0.1", static_cast<unsigned short>(atoi(argv[1]))),
                              static_cast<unsigned short>(atoi(argv[2]))) != 0)
      return 2;
    printf("ready\n");
    fflush(stdout);
    CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
    for (int i = 0; !g_bGone && i < 30000; ++i) {
      main->RunOnce();
      usleep(1000);
    }
    acceptor->StopListen(0);
    echo.m_pTransport.Reset();
    for (int i = 0; i < 50; ++i) {
      main->RunOnce();
      usleep(1000);
    }
  }
  printf(g_bGone ? "gone\n" : "timeout\n");
  fflush(stdout);
  return g_bGone ? 0 : 2;
}
