// The manager of the fast local IPC library.
#pragma once

#include <atomic>

#include "qpipe/YMIPCInterface.h"

namespace qpipe {

// Process-wide (CYMIPCManager::Instance()). Real objects are made for the
// thread they are asked on; callers on other threads get thread proxies.
class CYMIPCManagerImp : public CYMIPCManager {
 public:
  CYMIPCManagerImp();
  ~CYMIPCManagerImp() override = default;

  int CreateIPCClient(unsigned long type, IYMIPCConnector*& out) override;
  int CreateIPCServer(unsigned long type, IYMIPCAcceptor*& out) override;
  int CreateIPCClientWithThread(unsigned long type, IYMIPCConnector*& out, CYMThread* thread) override;
  int CreateIPCServerWithThread(unsigned long type, IYMIPCAcceptor*& out, CYMThread* thread) override;

  // The thread manager's network thread (kind 1): taken when the manager is
  // built, looked up again while there is none.
  CYMThread* GetNetworkThread();

 private:
  std::atomic<CYMThread*> m_pNetworkThread;
};

}  // namespace qpipe
