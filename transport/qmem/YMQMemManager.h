// The manager of the shared-memory socket library.
#pragma once

#include <atomic>

#include "qmem/YMQMemInterface.h"

namespace qmem {

// Process-wide (CYMQMemManager::Instance()). Runs a reactor thread of its
// own, of a kind fresh from the thread manager with the default
// (edge-triggered) reactor; real objects live there, callers on every other
// thread get thread proxies.
class CYMQMemManagerImp : public CYMQMemManager {
 public:
  CYMQMemManagerImp();
  ~CYMQMemManagerImp() override = default;

  int SetShmSystemDir(const CYMString& dir) override;
  CYMString GetShmSystemDir() override;
  int CreateQMemClient(unsigned long type, IYMQMemConnector*& out) override;
  int CreateQMemServer(unsigned long type, IYMQMemAcceptor*& out) override;
  int CreateQMemClientWithThread(unsigned long type, IYMQMemConnector*& out, CYMThread* thread) override;
  int CreateQMemServerWithThread(unsigned long type, IYMQMemAcceptor*& out, CYMThread* thread) override;

  // Makes and starts the reactor thread once: 0; CYM_ERROR_FAILURE when the thread
  // manager has no thread kind left, else the thread manager's failure.
  int InitShmThread();
  CYMThread* GetShmThread() const { return m_pThread.load(); }

 private:
  std::atomic<CYMThread*> m_pThread{nullptr};
  std::atomic<BYTE> m_bMade{0};
  CYMString m_SystemDir;
  CYMMutexThread m_Mutex;  // InitShmThread and the directory
};

}  // namespace qmem
