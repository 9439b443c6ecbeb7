// The configuration store of the service: makes sure the process-wide
// configuration exists and starts the configuration store manager, which is
// not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CConfigurationProcess {
 public:
  explicit CConfigurationProcess(CZOLM* owner) : m_owner(owner) {}
  virtual ~CConfigurationProcess() = default;
  // CYM_ERROR_FAILURE: the configuration store manager is not built yet.
  int OnZOLTInit(void* cookie);
  int OnZOLTUnInit() { return CYM_OK; }

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
