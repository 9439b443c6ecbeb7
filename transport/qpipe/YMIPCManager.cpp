#include "qpipe/YMIPCManager.h"

#include <new>

#include "moxbase/YMTransportFactoryT.h"
#include "qpipe/YMIPCAcceptor.h"
#include "qpipe/YMIPCConnector.h"
#include "qpipe/YMIPCThreadProxy.h"

namespace qpipe {

CYMIPCManager* CYMIPCManager::Instance() { return CYMSingletonT<CYMIPCManagerImp>::Instance(); }

CYMIPCManagerImp::CYMIPCManagerImp()
    : m_pNetworkThread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK)) {}

CYMThread* CYMIPCManagerImp::GetNetworkThread() {
  // The thread manager's network thread of the moment: a manager made
  // before it existed picks it up later, and one that outlived it never
  // hands out the destroyed thread (no thread: CYM_ERROR_FAILURE).
  CYMThread* thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
  if (m_pNetworkThread.load() != thread) m_pNetworkThread.store(thread);
  return thread;
}

int CYMIPCManagerImp::CreateIPCClient(unsigned long type, IYMIPCConnector*& out) {
  return CreateIPCClientWithThread(type, out, GetNetworkThread());
}

int CYMIPCManagerImp::CreateIPCServer(unsigned long type, IYMIPCAcceptor*& out) {
  return CreateIPCServerWithThread(type, out, GetNetworkThread());
}

int CYMIPCManagerImp::CreateIPCClientWithThread(unsigned long type, IYMIPCConnector*& out, CYMThread* thread) {
  return CYMTransportFactoryT<CYMIPCCarrierTraits>::CreateClientWithThread(type, out, thread);
}

int CYMIPCManagerImp::CreateIPCServerWithThread(unsigned long type, IYMIPCAcceptor*& out, CYMThread* thread) {
  return CYMTransportFactoryT<CYMIPCCarrierTraits>::CreateServerWithThread(type, out, thread);
}

}  // namespace qpipe

// The shared factories are compiled once, here.
template struct CYMTransportFactoryT<qpipe::CYMIPCCarrierTraits>;
