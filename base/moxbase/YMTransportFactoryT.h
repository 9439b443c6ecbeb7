// The acceptor and connector factories of a transport manager, shared by the
// transport libraries whose interfaces have the same shape but their own
// names. On the owning thread they make the real object; on any other
// thread, a thread proxy bound to the calling thread (which must have an
// event queue). The object is handed out with one reference.
#pragma once

#include <new>

#include "moxbase/moxbase.h"

// Traits names the library's types and constants:
//   Connector, Acceptor (interfaces); ConnectorWrapper (real connector,
//   made with the thread, then Init(type)); AcceptorBase, StreamAcceptor,
//   DatagramAcceptor (real acceptors, made with the thread);
//   ConnectorProxy, AcceptorProxy (made with type, owning and user thread);
//   static constexpr unsigned long kTypeStream, kTypeDatagram.
template <class Traits>
struct CYMTransportFactoryT {
  using Connector = typename Traits::Connector;
  using Acceptor = typename Traits::Acceptor;

  // CYM_OK; CYM_ERROR_FAILURE without a thread or without an event queue
  // on the calling thread, CYM_ERROR_OUT_OF_MEMORY, or the Init code.
  static int CreateClientWithThread(unsigned long type, Connector*& out, CYMThread* thread);
  // CYM_OK; CYM_ERROR_FAILURE without a thread or without an event queue
  // on the calling thread, CYM_ERROR_OUT_OF_MEMORY, or CYM_ERROR_INVALID_ARG
  // for an unknown type on the owning thread.
  static int CreateServerWithThread(unsigned long type, Acceptor*& out, CYMThread* thread);
};

template <class Traits>
int CYMTransportFactoryT<Traits>::CreateClientWithThread(unsigned long type, Connector*& out, CYMThread* thread) {
  out = nullptr;
  if (!thread) return CYM_ERROR_FAILURE;
  if (thread->IsCurrentThread()) {
    auto* connector = new (std::nothrow) typename Traits::ConnectorWrapper(thread);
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
  auto* proxy = new (std::nothrow) typename Traits::ConnectorProxy(type, thread, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}

template <class Traits>
int CYMTransportFactoryT<Traits>::CreateServerWithThread(unsigned long type, Acceptor*& out, CYMThread* thread) {
  out = nullptr;
  if (!thread) return CYM_ERROR_FAILURE;
  if (thread->IsCurrentThread()) {
    typename Traits::AcceptorBase* acceptor = nullptr;
    if (type == Traits::kTypeStream)
      acceptor = new (std::nothrow) typename Traits::StreamAcceptor(thread);
    else if (type == Traits::kTypeDatagram)
      acceptor = new (std::nothrow) typename Traits::DatagramAcceptor(thread);
    else
      return CYM_ERROR_INVALID_ARG;
    if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
    acceptor->AddReference();
    out = acceptor;
    return CYM_OK;
  }
  CYMThread* user = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!user || !user->GetEventQueue()) return CYM_ERROR_FAILURE;
  auto* proxy = new (std::nothrow) typename Traits::AcceptorProxy(type, thread, user);
  if (!proxy) return CYM_ERROR_OUT_OF_MEMORY;
  proxy->AddReference();
  out = proxy;
  return CYM_OK;
}
