/*
 * Sets up the network thread and hands out acceptors, connectors and UDP transports bound to it or
 * to a thread the caller names. Init creates, adopts or assigns that thread and publishes it in an
 * atomic pointer, which the creation calls read without the lock. A caller already on the owning
 * thread gets the real object; a caller elsewhere gets a proxy and must itself have an event
 * queue. Successful creation passes one reference to the caller.
 */
#include "YMConnectionManager.h"

#include <new>

#include "YMAcceptor.h"
#include "YMConnector.h"
#include "YMThreadProxy.h"
#include "YMUDPTransport.h"

namespace tlayer {

using namespace moxbase;

namespace {

bool KnownType(unsigned long type) { return type == CYM_CONNECTION_TCP || type == CYM_CONNECTION_UDP; }

// The calling thread when it can receive events, else null.
CYMThread* CallingThread() {
  CYMThread* t = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  return t && t->GetEventQueue() ? t : nullptr;
}

}  // namespace

CYMConnectionManager* CYMConnectionManager::Instance() { return CYMSingletonT<CYMConnectionManager>::Instance(); }

int CYMConnectionManager::GetNetworkThreadPoolDefaultParam(NetworkThreadPoolParam_* param) {
  if (!param) return CYM_ERROR_INVALID_ARG;
  *param = NetworkThreadPoolParam_();
  return CYM_OK;
}

int CYMConnectionManager::Init(NetworkThreadPoolParam_* param) {
  // Held throughout, so two threads calling Init at once cannot both create a network thread; the
  // second finds the pointer set and returns CYM_OK.
  CYMMutexGuard guard(m_mutex);
  if (m_pNetworkThread.load()) return CYM_OK;
  CYMThreadManager* tm = CYMThreadManager::Instance();
  CYMThread* thread = tm->GetThread(CYM_THREAD_NETWORK);
  // A thread count of 0 asks for the calling thread to serve the network. It applies only when no
  // network thread exists yet; otherwise that one is used and the count is ignored.
  if (!thread && param && param->m_dwThreadCount == 0) {
    CYMThread* caller = CallingThread();
    if (!caller) {
      CYM_TRACE(0, "CYMConnectionManager::Init, the calling thread runs no loop to serve the network");
      return CYM_ERROR_FAILURE;
    }
    int rv = tm->AssignThreadKind(CYM_THREAD_NETWORK, caller);
    if (rv != CYM_OK) return rv;
    m_pNetworkThread.store(caller);
    return CYM_OK;
  }
  if (!thread) {
    int rv = tm->CreateReactorThread(CYM_THREAD_NETWORK, IYMReactor::REACTOR_EPOLL_LEVEL, thread);
    // CYM_ERROR_ALREADY_INITIALIZED is let through because a network thread is then already there.
    // If the call gave no pointer for it, the null check below turns that into a failure.
    if (rv != CYM_OK && rv != CYM_ERROR_ALREADY_INITIALIZED) {
      CYM_TRACE(0, "CYMConnectionManager::Init, CreateReactorThread() failed! rv=" << CYMResultText(rv));
      return rv;
    }
  }
  if (!thread) return CYM_ERROR_FAILURE;
  int rv = thread->Start();
  // An adopted thread may be running already, which is as good as a fresh start.
  if (rv != CYM_OK && rv != CYM_ERROR_ALREADY_INITIALIZED) {
    CYM_TRACE(0, "CYMConnectionManager::Init, Start() failed! rv=" << CYMResultText(rv));
    return rv;
  }
  // Published only after the start succeeded, so a failed Init leaves the pointer null and a later
  // call tries again.
  m_pNetworkThread.store(thread);
  return CYM_OK;
}

CYMThread* CYMConnectionManager::GetNetworkThread() {
  CYMThread* t = m_pNetworkThread.load();
  // Before Init the thread manager is asked instead, so a network thread made directly through it
  // is found too. The result can still be null.
  return t ? t : CYMThreadManager::Instance()->GetThread(CYM_THREAD_NETWORK);
}

long CYMConnectionManager::GetReactorType() {
  CYMThread* t = GetNetworkThread();
  return t && t->GetReactor() ? t->GetReactor()->GetReactorType() : 0;
}

int CYMConnectionManager::CreateConnectionClient(unsigned long type, IYMConnector*& out) {
  return CreateConnectionClientWithThread(type, out, GetNetworkThread());
}

int CYMConnectionManager::CreateConnectionServer(unsigned long type, IYMAcceptor*& out) {
  return CreateConnectionServerWithThread(type, out, GetNetworkThread());
}

int CYMConnectionManager::CreateConnectionClientWithThread(unsigned long type, IYMConnector*& out,
                                                           CYMThread* thread) {
  // Cleared before any check, so every failure leaves the caller with null and not an old pointer.
  out = nullptr;
  if (!thread || !thread->GetReactor()) return CYM_ERROR_FAILURE;
  if (!KnownType(type)) return CYM_ERROR_INVALID_ARG;
  IYMConnector* made = nullptr;
  // The real connector works directly on the thread's reactor, so it is made only on that thread.
  // The proxy is given both the owning thread and the user thread.
  if (thread->IsCurrentThread()) {
    if (type == CYM_CONNECTION_TCP)
      made = new (std::nothrow) CYMConnectorTcp(thread->GetReactor());
    else
      made = new (std::nothrow) CYMConnectorUdp(thread->GetReactor());
  } else {
    CYMThread* user = CallingThread();
    if (!user) return CYM_ERROR_FAILURE;
    made = new (std::nothrow) CYMConnectorThreadProxy(this, type, thread, user);
  }
  if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  // This is the reference the caller receives and has to release.
  made->AddReference();
  out = made;
  return CYM_OK;
}

int CYMConnectionManager::CreateConnectionServerWithThread(unsigned long type, IYMAcceptor*& out,
                                                           CYMThread* thread) {
  out = nullptr;
  if (!thread || !thread->GetReactor()) return CYM_ERROR_FAILURE;
  if (!KnownType(type)) return CYM_ERROR_INVALID_ARG;
  IYMAcceptor* made = nullptr;
  // Same split as for connectors: a real acceptor on the owning thread, a proxy with a user thread
  // elsewhere.
  if (thread->IsCurrentThread()) {
    if (type == CYM_CONNECTION_TCP)
      made = new (std::nothrow) CYMAcceptorTcp(thread->GetReactor());
    else
      made = new (std::nothrow) CYMAcceptorUdp(thread->GetReactor());
  } else {
    CYMThread* user = CallingThread();
    if (!user) return CYM_ERROR_FAILURE;
    made = new (std::nothrow) CYMAcceptorThreadProxy(this, type, thread, user);
  }
  if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  made->AddReference();
  out = made;
  return CYM_OK;
}

int CYMConnectionManager::CreateConnectionClient(unsigned long type, CYMAutoPtr<IYMConnector>& out) {
  // ParaOut exposes the smart pointer's raw slot, so the reference added by the raw form becomes
  // the one the smart pointer releases.
  return CreateConnectionClientWithThread(type, out.ParaOut(), GetNetworkThread());
}

int CYMConnectionManager::CreateConnectionServer(unsigned long type, CYMAutoPtr<IYMAcceptor>& out) {
  return CreateConnectionServerWithThread(type, out.ParaOut(), GetNetworkThread());
}

int CYMConnectionManager::CreateConnectionClientWithThread(unsigned long type, CYMAutoPtr<IYMConnector>& out,
                                                           CYMThread* thread) {
  return CreateConnectionClientWithThread(type, out.ParaOut(), thread);
}

int CYMConnectionManager::CreateConnectionServerWithThread(unsigned long type, CYMAutoPtr<IYMAcceptor>& out,
                                                           CYMThread* thread) {
  return CreateConnectionServerWithThread(type, out.ParaOut(), thread);
}

int CYMConnectionManager::CreateUDPTransport(IYMUDPTransportSink* sink, IYMUDPTransport*& out) {
  out = nullptr;
  if (!sink) return CYM_ERROR_INVALID_ARG;
  CYMThread* network = GetNetworkThread();
  if (!network || !network->GetReactor()) return CYM_ERROR_FAILURE;
  // On the network thread itself the two roles coincide and no event queue is asked for; any other
  // caller needs one.
  CYMThread* user = network->IsCurrentThread() ? network : CallingThread();
  if (!user) return CYM_ERROR_FAILURE;
  auto* made = new (std::nothrow) CYMUDPTransport(sink, network, user);
  if (!made) return CYM_ERROR_OUT_OF_MEMORY;
  made->AddReference();
  out = made;
  return CYM_OK;
}

int CYMConnectionManager::CreateUDPTransport(IYMUDPTransportSink* sink, CYMAutoPtr<IYMUDPTransport>& out) {
  return CreateUDPTransport(sink, out.ParaOut());
}

}  // namespace tlayer
