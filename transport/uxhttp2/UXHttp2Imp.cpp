#include "UXHttp2Imp.h"

#include <new>

namespace uxhttp2 {

using namespace moxbase;

CUXHttp2Imp::CUXHttp2Imp() { m_pReactor = uxstacktp::UXConnectionManager::Instance()->GetReactor(); }

int CUXHttp2Imp::CheckThread() {
  CYMThread* current = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  if (!current || !current->GetEventQueue() || !m_pReactor) return CYM_ERROR_FAILURE;
  // Thread proxies for other threads are not available yet.
  if (!m_pReactor->IsCurrentThread()) {
    CYM_TRACE(0, "CUXHttp2Imp: thread proxies are not available yet; call on the stack's reactor thread");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CUXHttp2Imp::CreateHttp2Connector(CYMAutoPtr<IUXHttp2Client>& out) {
  out.Reset();
  const int rv = CheckThread();
  if (rv != CYM_OK) return rv;
  auto* connector = new (std::nothrow) CUXHttp2Connector;
  if (!connector) return CYM_ERROR_OUT_OF_MEMORY;
  out = connector;
  return CYM_OK;
}

int CUXHttp2Imp::CreateHttp2Acceptor(CYMAutoPtr<IUXHttp2Acceptor>& out, const CYMString& certificate,
                                     const CYMString& privateKey) {
  out.Reset();
  const int rv = CheckThread();
  if (rv != CYM_OK) return rv;
  if (certificate.empty() || privateKey.empty()) return CYM_ERROR_FAILURE;
  auto* acceptor = new (std::nothrow) CUXChannelServerHttp2Acceptor;
  if (!acceptor) return CYM_ERROR_OUT_OF_MEMORY;
  acceptor->SetCAFile(certificate, privateKey);
  out = acceptor;
  return CYM_OK;
}

IUXHttp2* IUXHttp2::Instance() { return CYMSingletonT<CUXHttp2Imp>::Instance(); }

}  // namespace uxhttp2
