// The host of a node's service: initialises the thread manager and the
// connection manager, starts the service on the configuration below the
// installation root (or the path given as the first argument) and runs the
// main loop. The service ends the process itself when it shuts down; SIGINT
// and SIGTERM start the same shutdown as a shutdown datagram.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "moxbase/moxbase.h"
#include "osal/osal.h"
#include "tlayer/tlayer.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMServiceInterface.h"

namespace {

using namespace zolm;

// The callbacks of the service's own process: one progress line each.
class CHostProcessSink : public IZOLMProcessSink {
 public:
  void OnProcessUpdateState(const utils::CZOLMProcess& /*process*/) override { Info("process state updated"); }
  void OnProcessShutdown() override { Info("process shutdown"); }
  void OnBootOK() override { Info("boot OK"); }
  void OnProcessRun(int /*argc*/, char** /*argv*/, IZOLMProcess* /*process*/) override { Info("process running"); }
  void OnNodeConnected(const utils::CZOLMNode& /*node*/) override { Info("node connected"); }
  void OnPeerConnected(const utils::CZOLMApp& /*app*/) override { Info("peer connected"); }
  void OnNodeDisconnect(const utils::CZOLMNode& /*node*/) override { Info("node disconnected"); }
  void OnPeerDisconnect(const utils::CZOLMApp& /*app*/) override { Info("peer disconnected"); }
  void OnPacketRcv(CYMMessageBlock& /*data*/, const utils::CZOLMAddress& /*from*/) override {
    Info("packet received");
  }
  void OnPacketRcvFromPeerNode(CYMMessageBlock& /*data*/, const utils::CZOLMAddress& /*from*/) override {
    Info("packet received from a peer node");
  }

 private:
  static void Info(const char* text) {
    osal_printf("[INFO] zolmservice: %s\n", text);
  }
};

// Waits for SIGINT or SIGTERM (blocked in every thread) and hands the
// shutdown to the main thread; a second signal ends the process at once.
void WatchStopSignals(CYMThread* mainThread, sigset_t signals) {
  bool stopping = false;
  for (;;) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    if (stopping) _exit(128 + signo);
    stopping = true;
    PostCall(mainThread, [] {
      zolmservice::ZOLMInstance()->GetController().ShutdownSystem();
      return 0;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every store, log and socket the service makes is its owner's only,
  // whatever umask it was started with (the processes it starts inherit it).
  umask(077);
  // Line-buffered output: the service's lines are read through pipes.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the watcher takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  CYMThreadManager::Instance()->Init(argc, argv);
  tlayer::NetworkThreadPoolParam_ param;
  tlayer::CYMConnectionManager::Instance()->GetNetworkThreadPoolDefaultParam(&param);
  // The main loop serves the sockets too: the service routes on the thread
  // that reads and writes, with no hand-over per packet.
  param.m_dwThreadCount = 0;
  if (tlayer::CYMConnectionManager::Instance()->Init(&param) != CYM_OK) {
    osal_printf("[ERR] zolmservice: the network cannot be served\n");
    return 1;
  }

  const CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  if (root.empty()) {
    osal_printf("[ERR] ZOLM_ROOT not set\n");
    return 1;
  }
  const CYMString configPath = argc > 1 ? CYMString(argv[1]) : root + "/conf/zolmservice.cfg";

  static CHostProcessSink sink;
  int rv = zolmservice::IZOLMServiceInterface::Instance()->InitFromConfig(configPath, &sink);
  if (rv != CYM_OK) {
    osal_printf("[ERR] zolmservice: start-up failed (%d)\n", rv);
    return 1;
  }
  std::thread(WatchStopSignals, CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN), stopSignals).detach();
  osal_printf("[INFO] zolmservice: running on %s\n", root.c_str());
  return CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN)->OnThreadRun();
}
