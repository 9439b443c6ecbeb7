/*
 * Hands out HTTP/2 connectors and acceptors and picks the kind by the calling thread: on the
 * reactor thread the caller gets the object itself, elsewhere a proxy built from the reactor's
 * thread and its own. Both create methods clear the output first and go on only when CheckThread
 * finds a usable caller.
 */
#include "UXHttp2Imp.h"

#include <new>

#include "UXHttp2ThreadProxy.h"

namespace uxhttp2 {

using namespace moxbase;

CUXHttp2Imp::CUXHttp2Imp() { m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactor(); }

CYMThread* CUXHttp2Imp::CheckThread() {
  CYMThread* current = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  // A proxy is built with both threads, so a caller without an event queue is turned away here, as
  // is a call made while the reactor has no thread.
  if (!current || !current->GetEventQueue() || !m_pReactor || !m_pReactor->GetThread()) return nullptr;
  return current;
}

int CUXHttp2Imp::CreateHttp2Connector(CYMAutoPtr<IUXHttp2Client>& out) {
  out.Reset();
  CYMThread* current = CheckThread();
  if (!current) return CYM_ERROR_FAILURE;
  if (m_pReactor->IsCurrentThread())
    out = new (std::nothrow) CUXHttp2Connector;
  else
    out = new (std::nothrow) CUXHttp2ConnectorThreadProxy(m_pReactor->GetThread(), current);
  return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
}

int CUXHttp2Imp::CreateHttp2Acceptor(CYMAutoPtr<IUXHttp2Acceptor>& out, const CYMString& certificate,
                                     const CYMString& privateKey) {
  out.Reset();
  CYMThread* current = CheckThread();
  if (!current) return CYM_ERROR_FAILURE;
  if (!m_pReactor->IsCurrentThread()) {  // empty paths fail at StartListen
    out = new (std::nothrow) CUXHttp2AcceptorThreadProxy(m_pReactor->GetThread(), current, certificate, privateKey);
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
  if (certificate.empty() || privateKey.empty()) return CYM_ERROR_FAILURE;
  auto* acceptor = new (std::nothrow) CUXChannelServerHttp2Acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->SetCAFile(certificate, privateKey);
  out = acceptor;
  return CYM_OK;
}

IUXHttp2* IUXHttp2::Instance() { return CYMSingletonT<CUXHttp2Imp>::Instance(); }

}  // namespace uxhttp2
