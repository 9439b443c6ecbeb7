#include "qpipe/YMIPCManager.h"

#include <new>

#include "qpipe/YMIPCAcceptor.h"
#include "qpipe/YMIPCConnector.h"
#include "qpipe/YMIPCThreadProxy.h"

namespace qpipe {

CYMIPCManager* CYMIPCManager::Instance() { return CYMSingletonT<CYMIPCManagerImp>::Instance(); }

CYMIPCManagerImp::CYMIPCManagerImp()
    : m_pNetworkThread(CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK)) {}

CYMThread* CYMIPCManagerImp::GetNetworkThread() {
  CYMThread* thread = m_pNetworkThread.load();
  if (!thread) {
    // A manager made before the network thread existed picks it up later.
    thread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
    if (thread) m_pNetworkThread.store(thread);
  }
  return thread;
}

int CYMIPCManagerImp::CreateIPCClient(unsigned long type, IYMIPCConnector*& out) {
  return CreateIPCClientWithThread(type, out, GetNetworkThread());
}

int CYMIPCManagerImp::CreateIPCServer(unsigned long type, IYMIPCAcceptor*& out) {
  return CreateIPCServerWithThread(type, out, GetNetworkThread());
}

int CYMIPCManagerImp::CreateIPCClientWithThread(unsigned long type, IYMIPCConnector*& out, CYMThread* thread) {
  out = nullptr;
  if (!thread) return CYM_ERROR_FAILURE;
  if (thread->IsCurrentThread()) {
    auto* connector = new (std::nothrow) CYMIPCConnectorWrapper(thread);
    if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
    connector->AddReference();
    int rv = connector->Init(type);
    if (rv != CYM_OK) {
      connector->ReleaseReference();
      return rv;
    }
    out = connector;
    return CYM_OK;
  }
  CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMIPCConnectorThreadProxy(type, thread, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

int CYMIPCManagerImp::CreateIPCServerWithThread(unsigned long type, IYMIPCAcceptor*& out, CYMThread* thread) {
  out = nullptr;
  if (!thread) return CYM_ERROR_FAILURE;
  if (thread->IsCurrentThread()) {
    CYMIPCAcceptorBase* acceptor = nullptr;
    if (type == CYM_IPC_TYPE_STREAM)
      acceptor = new (std::nothrow) CYMIPCAcceptorTcp(thread);
    else if (type == CYM_IPC_TYPE_DATAGRAM)
      acceptor = new (std::nothrow) CYMIPCAcceptorUdp(thread);
    else
      return CYM_ERROR_INVALID_ARG;
    if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
    acceptor->AddReference();
    out = acceptor;
    return CYM_OK;
  }
  CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) CYMIPCAcceptorThreadProxy(type, thread, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

}  // namespace qpipe
