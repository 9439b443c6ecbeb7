// The library's factory: real connectors and acceptors on the stack's
// reactor thread, thread proxies bound to the caller elsewhere.
#pragma once

#include "UXHttp2Channel.h"
#include "uxstack/uxstack.h"

namespace uxhttp2 {

class CUXHttp2Imp : public IUXHttp2 {
 public:
  int CreateHttp2Connector(CYMAutoPtr<IUXHttp2Client>& out) override;
  int CreateHttp2Acceptor(CYMAutoPtr<IUXHttp2Acceptor>& out, const CYMString& certificate,
                          const CYMString& privateKey) override;

 private:
  friend class moxbase::CYMSingletonT<CUXHttp2Imp>;
  CUXHttp2Imp();
  ~CUXHttp2Imp() override = default;
  // The calling thread when it can be served, else null.
  moxbase::CYMThread* CheckThread();

  uxstacktp::UXReactor* m_pReactor = nullptr;
};

}  // namespace uxhttp2
