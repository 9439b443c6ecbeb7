// What the service tests' fixtures set up alike: the threads of a service
// on a fresh root, and a process sink that takes every event and does
// nothing with it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ZOLMProcessInterface.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"
#include "tlayer/tlayer.h"

namespace zolm_service_test {

// The framework's threads, the network thread and the shared-memory
// carriers' folder <root>/system; call it through ASSERT_NO_FATAL_FAILURE.
inline void StartServiceThreads(const std::string& root) {
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  ASSERT_EQ(CYM_OK, tlayer::CYMConnectionManager::Instance()->Init());
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(root + "/system");
}

class CNullProcessSink : public zolm::IZOLMProcessSink {
 public:
  void OnProcessUpdateState(const zolm::utils::CZOLMProcess&) override {}
  void OnProcessShutdown() override {}
  void OnBootOK() override {}
  void OnProcessRun(int, char**, zolm::IZOLMProcess*) override {}
  void OnNodeConnected(const zolm::utils::CZOLMNode&) override {}
  void OnPeerConnected(const zolm::utils::CZOLMApp&) override {}
  void OnNodeDisconnect(const zolm::utils::CZOLMNode&) override {}
  void OnPeerDisconnect(const zolm::utils::CZOLMApp&) override {}
  void OnPacketRcv(CYMMessageBlock&, const zolm::utils::CZOLMAddress&) override {}
  void OnPacketRcvFromPeerNode(CYMMessageBlock&, const zolm::utils::CZOLMAddress&) override {}
};

}  // namespace zolm_service_test
