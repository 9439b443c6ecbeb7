// The process-wide registry of method handlers that scripts call by name.
#pragma once

#include <functional>

#include "moxbase/moxbase.h"
#include "markvm/IMarkVm.h"

namespace markvm {

// A host registers its handlers once; every engine looks them up when a
// script calls out of it. Names are compared exactly; the remote and the
// local table are independent. Safe from any thread; a lookup returns a copy,
// so a handler runs without the registry locked.
class IMarkVmEventHandler {
 public:
  // (engine that received the call, bundle id, object id, method, parameters, data)
  typedef std::function<void(IMarkVm* engine, uint64_t bundleId, uint64_t objectId, CYMString method,
                             XMLParams& params, CYMMessageBlock& block)>
      RemoteMethodHandler;
  // (engine, bundle id, method, in, out)
  typedef std::function<void(IMarkVm* engine, uint64_t bundleId, CYMString method, XMLParams& in,
                             XMLParams& out)>
      LocalMethodHandler;

  static IMarkVmEventHandler* Instance();

  // CYM_ERROR_FAILURE when the name is registered already (the first handler stays).
  virtual int RegisterRemoteMethodHandler(const CYMString& method, const RemoteMethodHandler& handler) = 0;
  // CYM_ERROR_FAILURE when the name is not registered.
  virtual int UnRegisterRemoteMethodHandler(const CYMString& method) = 0;
  // A copy of the handler; an empty one when the name is not registered.
  virtual RemoteMethodHandler FindRemoteMethodHandler(const CYMString& method) = 0;
  virtual int RegisterLocalMethodHandler(const CYMString& method, const LocalMethodHandler& handler) = 0;
  virtual int UnRegisterLocalMethodHandler(const CYMString& method) = 0;
  virtual LocalMethodHandler FindLocalMethodHandler(const CYMString& method) = 0;

 protected:
  virtual ~IMarkVmEventHandler() = default;
};

}  // namespace markvm
