// The manager of the shared-memory IPC library.
#pragma once

#include <atomic>
#include <set>
#include <utility>

#include "qmemipc/YMShmIPCInterface.h"

namespace qmemipc {

class CYMShmIPCManagerImp : public CYMShmIPCManager {
 public:
  enum : unsigned long {
    kDefaultSHMSize = 20480,
    kMaxSHMSize = 65535,  // the segment header counts bytes in 16 bits
  };

  CYMShmIPCManagerImp();
  ~CYMShmIPCManagerImp() override = default;

  int SetSHMSize(unsigned long size) override;
  unsigned long GetSHMSize() override { return m_qwSHMSize.load(); }
  int SetShmIPCSystemDir(const CYMString& dir) override;
  CYMString GetShmIPCSystemDir() override;
  int CreateShmIPCClient(CYMAutoPtr<IYMShmIPCConnector>& out) override;
  int CreateShmIPCServer(CYMAutoPtr<IYMShmIPCAcceptor>& out) override;

  // The thread manager's network thread (kind 1): taken when the manager is
  // built, looked up again while there is none.
  CYMThread* GetNetworkThread();

  // One link per segment folder and side in this process: false when a
  // live link already holds `folder` for `side`.
  bool ClaimSegmentFolder(const CYMString& folder, int side);
  void ReleaseSegmentFolder(const CYMString& folder, int side);

 private:
  std::atomic<QWORD> m_qwSHMSize{kDefaultSHMSize};
  std::atomic<CYMThread*> m_pNetworkThread;
  CYMMutexThread m_DirMutex;
  CYMString m_SystemDir;
  CYMMutexThread m_FolderMutex;
  std::set<std::pair<CYMString, int>> m_Folders;
};

}  // namespace qmemipc
