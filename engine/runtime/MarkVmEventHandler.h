// The method-handler registry behind IMarkVmEventHandler.
#pragma once

#include <unordered_map>

#include "markvm/IMarkVmEventHandler.h"

namespace markvm {

class CMarkVmEventHandler : public IMarkVmEventHandler {
 public:
  int RegisterRemoteMethodHandler(const CYMString& method, const RemoteMethodHandler& handler) override;
  int UnRegisterRemoteMethodHandler(const CYMString& method) override;
  // Returned by value: the handler stays usable even when another thread unregisters it meanwhile.
  RemoteMethodHandler FindRemoteMethodHandler(const CYMString& method) override;
  int RegisterLocalMethodHandler(const CYMString& method, const LocalMethodHandler& handler) override;
  int UnRegisterLocalMethodHandler(const CYMString& method) override;
  LocalMethodHandler FindLocalMethodHandler(const CYMString& method) override;

 private:
  // The constructor is private, so hosts that register and engines that look up share the one
  // instance this template makes.
  friend class CYMSingletonT<CMarkVmEventHandler>;
  CMarkVmEventHandler();
  ~CMarkVmEventHandler() override = default;

  CYMMutexThread m_mutex;  // guards both tables
  // A name may stand in both tables with different handlers, since remote and local calls are
  // looked up apart.
  std::unordered_map<CYMString, RemoteMethodHandler, CYMStringHash> m_remote;
  std::unordered_map<CYMString, LocalMethodHandler, CYMStringHash> m_local;
};

}  // namespace markvm
