// The SSL manager of TLS over the framework's TCP and UDP transports. Its
// acceptors and connectors are not available yet: the factories trace that and
// answer CYM_ERROR_NOT_SUPPORTED, so a caller fails cleanly instead of waiting.
#include "YMSSLInterface.h"

namespace sslkit {

namespace {

class CYMSSLManager : public IYMSSLManager {
 public:
  int CreateSSLAcceptor(CYMAutoPtr<IYMSSLAcceptor>& out) override {
    out.Reset();
    CYM_TRACE(0, "CYMSSLManager::CreateSSLAcceptor: not available yet");
    return moxbase::CYM_ERROR_NOT_SUPPORTED;
  }
  int CreateSSLConnector(CYMAutoPtr<IYMSSLConnector>& out) override {
    out.Reset();
    CYM_TRACE(0, "CYMSSLManager::CreateSSLConnector: not available yet");
    return moxbase::CYM_ERROR_NOT_SUPPORTED;
  }

 private:
  friend class moxbase::CYMSingletonT<CYMSSLManager>;
  CYMSSLManager() = default;
  ~CYMSSLManager() override = default;
};

}  // namespace

IYMSSLManager* IYMSSLManager::Instance() { return moxbase::CYMSingletonT<CYMSSLManager>::Instance(); }

}  // namespace sslkit
