/*
 * Holds the settings shared by the links of a process (segment size, system directory, claimed
 * segment folders) and hands out acceptors and connectors. A creation call looks up the network
 * thread first: on that thread it returns the real object, on another a proxy bound to the caller.
 * Directory and folder claims have a lock each, while the size and the stored thread pointer are
 * atomic. The address conversions at the end map a job and service number to a socket path below
 * the system directory and back.
 */
#include "qmemipc/YMShmIPCManager.h"

#include <unistd.h>

#include <climits>
#include <new>

#include "qmemipc/YMShmIPCAcceptor.h"
#include "qmemipc/YMShmIPCThreadProxy.h"

namespace qmemipc {

namespace {

// The folder and its "shmipc/" and "shmipc/ipc/" folders; `dir` ends in "/".
void MakeFolders(const CYMString& dir) {
  CYMFile::Mkdir(dir);
  CYMFile::Mkdir(dir + "shmipc/");
  CYMFile::Mkdir(dir + "shmipc/ipc/");
}

}  // namespace

CYMShmIPCManager* CYMShmIPCManager::Instance() { return CYMSingletonT<CYMShmIPCManagerImp>::Instance(); }

CYMShmIPCManagerImp::CYMShmIPCManagerImp()
    : m_pNetworkThread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK)) {}

CYMThread* CYMShmIPCManagerImp::GetNetworkThread() {
  // The thread manager's network thread of the moment: a manager made
  // before it existed picks it up later, and one that outlived it never
  // hands out the destroyed thread (no thread: CYM_ERROR_FAILURE).
  CYMThread* thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
  if (m_pNetworkThread.load() != thread) m_pNetworkThread.store(thread);
  return thread;
}

// The side is part of the key, so both ends of one link can live in the same process; a second
// claim of the same pair inserts nothing and returns false.
bool CYMShmIPCManagerImp::ClaimSegmentFolder(const CYMString& folder, int side) {
  CYMMutexGuard guard(m_FolderMutex);
  return m_Folders.insert(std::make_pair(folder, side)).second;
}

// No owner is recorded, so only the link whose claim succeeded may call this; erasing an absent
// pair does nothing.
void CYMShmIPCManagerImp::ReleaseSegmentFolder(const CYMString& folder, int side) {
  CYMMutexGuard guard(m_FolderMutex);
  m_Folders.erase(std::make_pair(folder, side));
}

int CYMShmIPCManagerImp::SetSHMSize(unsigned long size) {
  // Stored unchecked: the transport's constructor turns 0 into 20480 and cuts 100000 to 65535.
  // Links that already exist keep their size.
  m_qwSHMSize.store(size);
  return CYM_OK;
}

int CYMShmIPCManagerImp::SetShmIPCSystemDir(const CYMString& dir) {
  if (dir.empty()) return CYM_ERROR_FAILURE;
  // Made first: the canonical path of a folder that does not exist yet is empty.
  CYMFile::Mkdir(dir);
  CYMString real = OSAL_GetRealPath(dir.c_str());
  if (real.empty()) return CYM_ERROR_FAILURE;
  // ConvertToIPCAddr appends "shmipc/ipc/" with no separator of its own, so the stored text must
  // end in a slash.
  if (real.back() != '/') real += '/';
  MakeFolders(real);
  // Locked only for the assignment, so readers do not wait for the folder work above.
  CYMMutexGuard guard(m_DirMutex);
  m_SystemDir = real;
  return CYM_OK;
}

// The first call without a set directory fixes the current one and creates its folders; a later
// change of working directory has no effect. An empty string means failure, and the next call
// tries again.
CYMString CYMShmIPCManagerImp::GetShmIPCSystemDir() {
  {
    CYMMutexGuard guard(m_DirMutex);
    if (!m_SystemDir.empty()) return m_SystemDir;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return CYMString();
  SetShmIPCSystemDir(cwd);
  CYMMutexGuard guard(m_DirMutex);
  return m_SystemDir;
}

int CYMShmIPCManagerImp::CreateShmIPCClient(CYMAutoPtr<IYMShmIPCConnector>& out) {
  out.Reset();
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  // A proxy's real connector is made through this same method on the network thread, where this
  // branch keeps it from making another proxy.
  if (network->IsCurrentThread()) {
    auto* connector = new (std::nothrow) CYMShmIPCConnector(this, network);
    if (!connector) return CYM_ERROR_FAILURE;
    out = connector;
    return CYM_OK;
  }
  CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMShmIPCConnectorThreadProxy(this, network, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  out = proxy;
  return CYM_OK;
}

int CYMShmIPCManagerImp::CreateShmIPCServer(CYMAutoPtr<IYMShmIPCAcceptor>& out) {
  out.Reset();
  CYMThread* network = GetNetworkThread();
  if (!network) return CYM_ERROR_FAILURE;
  if (network->IsCurrentThread()) {
    auto* acceptor = new (std::nothrow) CYMShmIPCAcceptor(this, network);
    if (!acceptor) return CYM_ERROR_FAILURE;
    out = acceptor;
    return CYM_OK;
  }
  CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!user) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMShmIPCAcceptorThreadProxy(this, network, user);
  if (!proxy) return CYM_ERROR_FAILURE;
  out = proxy;
  return CYM_OK;
}

// ----------------------------------------------------------------- address

CYMString CYMShmIPCAddr::ToString() const {
  char text[1024];
  snprintf(text, sizeof(text), "%d_%d", m_wJno, m_wServiceNo);
  return CYMString(text);
}

CYMIPCAddr CYMShmIPCAddr::ConvertToIPCAddr() const {
  return ConvertToIPCAddr(CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
}

CYMIPCAddr CYMShmIPCAddr::ConvertToIPCAddr(const CYMString& systemDir) const {
  char path[1024];
  // The directory must end in a slash: "/a/" with 3 and 7 gives "/a/shmipc/ipc/3_7".
  snprintf(path, sizeof(path), "%sshmipc/ipc/%d_%d", systemDir.c_str(), m_wJno, m_wServiceNo);
  return CYMIPCAddr(path);
}

void CYMShmIPCAddr::FromIPCAddr(const CYMIPCAddr& path) {
  FromIPCAddr(path, CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
}

void CYMShmIPCAddr::FromIPCAddr(const CYMIPCAddr& path, const CYMString& systemDir) {
  // Both ends name their sockets from a resolved folder, so the path as
  // given usually starts with that folder's text: then only its presence is
  // checked. Another spelling of the folder is resolved.
  const CYMString& given = path.GetPath();
  CYMString ipc = systemDir;
  if (!ipc.empty() && ipc.back() != '/') ipc += '/';
  ipc += "shmipc/ipc/";
  const char* name = nullptr;
  CYMString real;
  // The strict size test guarantees a non-empty name after the prefix; a further slash in it sends
  // the path to the resolving branch.
  if (!systemDir.empty() && systemDir[0] == '/' && given.size() > ipc.size() && given.compare(0, ipc.size(), ipc) == 0 &&
      given.find('/', ipc.size()) == CYMString::npos) {
    if (!CYMFile::IsExist(given.c_str())) return;
    name = given.c_str() + ipc.size();
  } else {
    CYMString dir = OSAL_GetRealPath(systemDir.c_str());
    real = OSAL_GetRealPath(given.c_str());
    ipc = OSAL_GetRealPath((dir + "/shmipc/ipc").c_str());
    if (dir.empty() || real.empty() || ipc.empty() || real.size() <= ipc.size()) return;
    if (real.compare(0, ipc.size(), ipc) != 0) return;  // not below the folder
    name = real.c_str() + ipc.size();
  }
  int jno = 0, serviceno = 0;
  // An unparsable name resets the address to (0, 0), unlike the early returns, which keep the old
  // one.
  if (sscanf(name, "%d_%d", &jno, &serviceno) != 2) jno = serviceno = 0;
  // Only the low 16 bits are kept, so "65537_2" reads as job 1, service 2.
  m_wJno = static_cast<WORD>(jno & 0xffff);
  m_wServiceNo = static_cast<WORD>(serviceno & 0xffff);
}

}  // namespace qmemipc
