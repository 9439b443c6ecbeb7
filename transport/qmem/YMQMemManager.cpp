/*
 * Sets up the process-wide manager and its reactor thread, and passes create calls to the shared
 * factory. CreateQMemClient and CreateQMemServer first make sure that the thread runs, then go on
 * to the WithThread variants, which use whatever thread they are given. One mutex guards both the
 * making of the thread and the stored directory.
 */
#include "qmem/YMQMemManager.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "moxbase/YMTransportFactoryT.h"
#include "qmem/YMQMemAcceptor.h"
#include "qmem/YMQMemConnector.h"
#include "qmem/YMQMemThreadProxy.h"

namespace qmem {

CYMQMemManager* CYMQMemManager::Instance() {
  printf("CYMQMemManager::Instance\n");
  fflush(stdout);
  // Built once, also when the first calls race; destroyed at process exit.
  static CYMQMemManagerImp s_manager;
  return &s_manager;
}

// A failure to start the thread is dropped here; the next create call without a thread argument
// runs InitShmThread again.
CYMQMemManagerImp::CYMQMemManagerImp() {
  printf("CYMQMemManagerImp::CYMQMemManagerImp\n");
  fflush(stdout);
  InitShmThread();
}

int CYMQMemManagerImp::InitShmThread() {
  CYMMutexGuard guard(m_Mutex);
  // Tested under the mutex, so callers that race make one thread; a failed attempt leaves it 0 and
  // the next call starts over.
  if (m_bMade.load()) return CYM_OK;
  CYMThreadManager* threads = CYMThreadManager::Instance();
  long kind = threads->AllocThreadType(CYM_THREAD_USER_BASE);
  if (kind < 0) return CYM_ERROR_FAILURE;
  CYMThread* thread = nullptr;
  int rv = threads->CreateReactorThread(kind, threads->GetDefaultReactorType(), thread);
  if (rv == CYM_OK && thread) rv = thread->Start();
  if (rv != CYM_OK || !thread) {
    if (thread) threads->DestroyThread(thread);
    return rv != CYM_OK ? rv : CYM_ERROR_FAILURE;
  }
  m_pThread.store(thread);
  m_bMade.store(1);
  return CYM_OK;
}

int CYMQMemManagerImp::SetShmSystemDir(const CYMString& dir) {
  if (dir.empty()) return CYM_ERROR_FAILURE;
  // Made first: a folder that does not exist has no canonical path.
  CYMFile::Mkdir(dir);
  CYMString real = OSAL_GetRealPath(dir.c_str());
  if (real.empty()) return CYM_ERROR_FAILURE;
  if (real.back() != '/') real += '/';
  // The parent comes before the child: if "/tmp/q" resolves to itself, "/tmp/q/shm/" is made
  // first, then "/tmp/q/shm/ipc/", and "/tmp/q/" is stored.
  CYMFile::Mkdir(real + "shm/");
  CYMFile::Mkdir(real + "shm/ipc/");
  CYMMutexGuard guard(m_Mutex);
  m_SystemDir = real;
  return CYM_OK;
}

CYMString CYMQMemManagerImp::GetShmSystemDir() {
  {
    CYMMutexGuard guard(m_Mutex);
    if (!m_SystemDir.empty()) return m_SystemDir;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return CYMString();
  // The mutex is free here because SetShmSystemDir takes it itself. Through this call the getter
  // also creates the shm folders under the current directory.
  SetShmSystemDir(cwd);
  CYMMutexGuard guard(m_Mutex);
  return m_SystemDir;
}

int CYMQMemManagerImp::CreateQMemClient(unsigned long type, IYMQMemConnector*& out) {
  out = nullptr;
  // Whatever stopped the thread from starting, the caller sees CYM_ERROR_FAILURE and a null out.
  if (InitShmThread() != CYM_OK) return CYM_ERROR_FAILURE;
  return CreateQMemClientWithThread(type, out, GetShmThread());
}

int CYMQMemManagerImp::CreateQMemServer(unsigned long type, IYMQMemAcceptor*& out) {
  out = nullptr;
  if (InitShmThread() != CYM_OK) return CYM_ERROR_FAILURE;
  return CreateQMemServerWithThread(type, out, GetShmThread());
}

int CYMQMemManagerImp::CreateQMemClientWithThread(unsigned long type, IYMQMemConnector*& out, CYMThread* thread) {
  return CYMTransportFactoryT<CYMQMemCarrierTraits>::CreateClientWithThread(type, out, thread);
}

int CYMQMemManagerImp::CreateQMemServerWithThread(unsigned long type, IYMQMemAcceptor*& out, CYMThread* thread) {
  return CYMTransportFactoryT<CYMQMemCarrierTraits>::CreateServerWithThread(type, out, thread);
}

}  // namespace qmem

// The shared factories are compiled once, here.
template struct CYMTransportFactoryT<qmem::CYMQMemCarrierTraits>;
