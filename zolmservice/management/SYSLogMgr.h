// The syslog manager of the service: reads its settings (section "syslog"
// of the configuration file below the program's home folder, which it keeps
// open) and opens its store. The store is not built yet.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CSYSLogMgr {
 public:
  explicit CSYSLogMgr(CZOLM* owner) : m_owner(owner) {}
  virtual ~CSYSLogMgr() = default;
  // Reads "level" and "synchronize", then opens the store: CYM_ERROR_FAILURE, the store
  // is not built yet.
  int OnZOLTInit(void* cookie);
  // Closes the store (none is open). CYM_OK.
  int OnZOLTUnInit() { return CYM_OK; }

  const CYMString& GetLevel() const { return m_level; }
  const CYMString& GetSynchronize() const { return m_synchronize; }

 private:
  CZOLM* m_owner;
  CYMString m_level;
  CYMString m_synchronize;
};

}  // namespace zolmservice
}  // namespace zolm
