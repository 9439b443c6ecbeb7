// callbacksink: an application process that attaches to its node's service
// over shared-memory IPC and prints each callback it receives.
//
//   ZOLM_ROOT=<root> callbacksink [jno]
//
// jno is the process number it registers as (default 300). The service's
// shared-memory IPC server is job 0, service 1 (the [shmappserver] section
// of <root>/conf/zolmservice.cfg). It runs until the service shuts down or
// the process is stopped.
#include <cstdio>
#include <cstdlib>

#include "ZOLMClientInterface.h"
#include "ZOLMProcessInterface.h"

namespace {

using zolm::IZOLMProcess;
namespace utils = zolm::utils;

class CCallbackSink : public zolm::IZOLMProcessSink {
 public:
  void OnProcessUpdateState(const utils::CZOLMProcess& process) override {
    Print("OnProcessUpdateState: %s, pid %d", process.GetProcessName().c_str(), process.GetPid());
  }
  void OnProcessShutdown() override { Print("OnProcessShutdown"); }
  void OnBootOK() override { Print("OnBootOK"); }
  // The service accepted the registration: the process is part of the node.
  void OnProcessRun(int argc, char**, IZOLMProcess* process) override {
    Print("OnProcessRun: %d arguments, %zu processes known", argc, process ? process->GetProcessSize() : 0);
    // The end of this process's start-up: the service may start the next one.
    if (process) process->ProcessRunFinishNotify();
  }
  void OnNodeConnected(const utils::CZOLMNode& node) override { Print("OnNodeConnected: %s", node.ToString().c_str()); }
  void OnPeerConnected(const utils::CZOLMApp&) override { Print("OnPeerConnected"); }
  void OnNodeDisconnect(const utils::CZOLMNode& node) override {
    Print("OnNodeDisconnect: %s", node.ToString().c_str());
  }
  void OnPeerDisconnect(const utils::CZOLMApp&) override { Print("OnPeerDisconnect"); }
  void OnPacketRcv(CYMMessageBlock& data, const utils::CZOLMAddress& from) override {
    Print("OnPacketRcv: %zu bytes from %s", data.GetChainedLength(), from.ToString().c_str());
  }
  void OnPacketRcvFromPeerNode(CYMMessageBlock& data, const utils::CZOLMAddress& from) override {
    Print("OnPacketRcvFromPeerNode: %zu bytes from %s", data.GetChainedLength(), from.ToString().c_str());
  }
  void OnPersistentdataChange(const CYMString& key) override { Print("OnPersistentdataChange: %s", key.c_str()); }

 private:
  template <typename... Args>
  static void Print(const char* format, Args... args) {
    std::printf("callbacksink: ");
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("ZOLM_ROOT")) {
    std::fprintf(stderr, "callbacksink: ZOLM_ROOT is not set: it names the installation root of the service\n");
    return 1;
  }
  const long jno = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  if (jno <= 0 || jno > 0xFFFF) {
    std::fprintf(stderr, "usage: callbacksink [jno]   (1 to 65535, default 300)\n");
    return 2;
  }
  CCallbackSink sink;
  // Initialises the runtime, connects and runs the main thread's loop.
  return zolm::zolmclient::ZOLMProcessRun(argc, argv, &sink, utils::CZOLMNodeAddress(), static_cast<uint16_t>(jno),
                                          qmemipc::CYMShmIPCAddr(0, 1));
}
