/*
 * Creates SCTP clients and servers by passing each request to libuxsctp's manager, with the
 * caller's holder emptied first.
 */
#include "moxsctp/YMSCTPInterface.h"

namespace moxsctp {

CYMSCTPManager* CYMSCTPManager::Instance() {
  static CYMSCTPManager manager;
  return &manager;
}

int CYMSCTPManager::CreateSCTPClient(CYMAutoPtr<IYMSCTPConnector>& out) {
  out.Reset();
  const int rv = uxsctp::CUXSCTPManager::Instance()->CreateSCTPClient(out.ParaOut());
  // A failed call leaves the holder empty, whatever was written to it.
  if (rv != moxbase::CYM_OK) out.Reset();
  return rv;
}

int CYMSCTPManager::CreateSCTPServer(CYMAutoPtr<IYMSCTPAcceptor>& out) {
  out.Reset();
  const int rv = uxsctp::CUXSCTPManager::Instance()->CreateSCTPServer(out.ParaOut());
  if (rv != moxbase::CYM_OK) out.Reset();
  return rv;
}

}  // namespace moxsctp
