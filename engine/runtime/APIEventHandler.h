// The engine's table of built-in call methods: every local call, remote
// call and remote event call of a script is offered to it first, and only
// what it declines goes on to the registered method handlers and the host.
#pragma once

#include <unordered_map>

#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;

// One per engine, used on the engine's thread only. The engine registers
// no built-in method, so as built the table declines every call.
class CAPIEventHandler {
 public:
  // A built-in remote method: 0 when it handled the call.
  typedef long (CAPIEventHandler::*Method)(uint64_t sessionId, uint64_t objectId, const CYMString& name,
                                           XMLParams& params, CYMMessageBlock& data);

  CAPIEventHandler() = default;
  CAPIEventHandler(const CAPIEventHandler&) = delete;
  CAPIEventHandler& operator=(const CAPIEventHandler&) = delete;

  void Init(CMarkVm* engine) { m_engine = engine; }
  // Adds the method under the name unless the name is taken.
  void AddHandler(const CYMString& name, Method method) { m_methods.emplace(name, method); }

  // The table holds no local methods: CYM_ERROR_NAME_NOT_FOUND for every call.
  long OnXMLLocalCall(CMarkVm* engine, uint64_t sessionId, const CYMString& name, XMLParams& in,
                              XMLParams& out);
  // CYM_ERROR_NAME_NOT_FOUND for a name the table does not hold;
  // CYM_ERROR_FAILURE (traced) for an entry
  // without a method; else the method's result (traced when not 0).
  long OnXMLRemoteCall(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& name,
                               XMLParams& params, CYMMessageBlock& data);
  long OnXMLRemoteEventCall(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& name,
                                    XMLParams& params, CYMMessageBlock& data);

 private:
  long Dispatch(const char* kind, uint64_t sessionId, uint64_t objectId, const CYMString& name, XMLParams& params,
                CYMMessageBlock& data);

  CMarkVm* m_engine = nullptr;
  std::unordered_map<CYMString, Method, CYMStringHash> m_methods;
};

}  // namespace markvm
