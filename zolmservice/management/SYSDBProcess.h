// The system database service: reads its section "SYSDB" and starts the
// replicated system database, which is not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CSYSDBProcess {
 public:
  explicit CSYSDBProcess(CZOLM* owner) : m_owner(owner) {}
  virtual ~CSYSDBProcess() = default;
  // Reads "sync", then starts the system database: CYM_ERROR_FAILURE, not built yet.
  int OnZOLTInit(void* cookie);
  // Closes the system database (none is open). CYM_OK.
  int OnZOLTUnInit() { return CYM_OK; }
  const CYMString& GetSync() const { return m_sync; }

 private:
  CZOLM* m_owner;
  CYMString m_sync;
};

}  // namespace zolmservice
}  // namespace zolm
