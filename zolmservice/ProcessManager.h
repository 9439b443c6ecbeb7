// The process manager of the service: the process table, the applications
// file with its start queue, launching and watching processes, the start
// report, and the control list of process names registered through the
// control port.
//
// The process table, the applications file, launching and the start report
// are not built yet: those operations answer 10001 (or find nothing) with a
// trace line. The control list is built.
#pragma once

#include <list>

#include "ZOLMConfig.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CProcess;

class CProcessManager : public CYMTimerWrapperIDSink {
 public:
  explicit CProcessManager(CZOLM* owner);
  ~CProcessManager() override = default;
  CProcessManager(const CProcessManager&) = delete;
  CProcessManager& operator=(const CProcessManager&) = delete;

  void OnTimer(CYMTimerWrapperID* timer) override;

  // The service's own process record with `params` as its parameters.
  int CreateMySelfProcess(const utils::ZOLMConfigMap& params);
  // Reads the applications file into the start queue.
  int LoadProcessFromJson();
  // Releases the start queue.
  int StartAllProcess();
  // A process reported the end of its start-up: the next queued entry goes.
  int StartProcessReturn(const CYMString& name);
  // Writes the start report.
  int FlushDB();
  // The record whose current process id is `pid`, or null.
  CProcess* GetLastProcess(int pid) const;

  // Adds `name` to the control list once (a name given again is kept once).
  // 0; 10008 for an empty name.
  int RegisterProcess(const CYMString& name);
  // Appends the control list in registration order.
  void GetControlAppList(std::list<CYMString>& out) const;

 private:
  CZOLM* m_owner;
  std::list<CYMString> m_controlList;
};

}  // namespace zolmservice
}  // namespace zolm
