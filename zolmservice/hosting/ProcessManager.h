// The process manager of the service: the records of the processes it hosts
// (itself and every application it launched or adopted), the applications
// file with its start queue, launching, stopping and restarting programs,
// the start report, and the control list of process names registered
// through the control port.
//
// Records are keyed by the real path of the program's launch path (a
// project's bin folder + "/" + the program name; a path that does not exist
// resolves as far as it exists, so distinct launch paths keep distinct
// keys). Records stay for the life of the service.
//
// Signals go only to processes this service launched or adopted and still
// holds: a launched child is signalled only while it has not been reaped,
// an adopted process only while it is alive and runs the program recorded
// at adoption. Launched children are reaped by a one-second timer on the
// main thread and when they are stopped, so none stays a zombie.
//
// Everything lives on the service's main thread (thread type 0); nothing is
// locked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ZOLMConfig.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CProject;
class CProjectManager;
class CLibrayPathManager;

typedef std::unordered_map<CYMString, CYMString, CYMStringHash> CProcessParamMap;

// The most arguments a launched program gets.
constexpr size_t kMaxProcessArgs = 16;

// One hosted process.
class CProcess {
 public:
  CProcess() = default;

  // lastpid takes the current pid, then pid the new one.
  void SetPid(int pid) {
    m_lastpid = m_pid;
    m_pid = pid;
    Changed();
  }
  void SetPno(uint16_t pno) {
    m_pno = pno;
    Changed();
  }
  void SetOperation(const CYMString& operation, const CYMString& state) {
    m_processoperation = operation;
    m_operationstate = state;
    Changed();
  }
  void SetParam(const CYMString& name, const CYMString& value) {
    m_parameters[name] = value;
    Changed();
  }
  // The parameter, "" when absent (nothing is added).
  CYMString GetParam(const CYMString& name) const;
  // Copies every pair into the parameters (equal names overwritten); the
  // jsonparam text becomes the styled JSON of `params` alone.
  void SetProcessParam(const CProcessParamMap& params);
  void SetProcessParam(const utils::ZOLMConfigMap& params);
  void GetProcessParam(CProcessParamMap& out) const;
  // Members "processname", "procfullpath", "projectpath", "pid",
  // "sysprocessflag", "bootflag", "restartcount", "processoperation",
  // "operationstate", "pno", "isapp" and "jsonparam" (one string member per
  // parameter) set in `out`.
  void ToJson(Json::Value& out) const;
  CYMString ToJsonString() const;
  // A count that grows whenever anything ToJson writes of any record may
  // have changed (records made or dropped count too).
  static uint64_t GetChanges() { return s_changes.load(std::memory_order_relaxed); }
  void Dump() const {}
  ~CProcess() { Changed(); }

  const CYMString& GetProcessName() const { return m_processname; }
  void SetProcessName(const CYMString& v) {
    m_processname = v;
    Changed();
  }
  const CYMString& GetProcFullPath() const { return m_procfullpath; }
  void SetProcFullPath(const CYMString& v) {
    m_procfullpath = v;
    Changed();
  }
  const CYMString& GetProjectPath() const { return m_projectpath; }
  void SetProjectPath(const CYMString& v) {
    m_projectpath = v;
    Changed();
  }
  int GetPid() const { return m_pid; }
  int GetLastPid() const { return m_lastpid; }
  uint32_t GetSysProcessFlag() const { return m_sysprocessflag; }
  void SetSysProcessFlag(uint32_t v) {
    m_sysprocessflag = v;
    Changed();
  }
  uint32_t GetBootFlag() const { return m_bootflag; }
  void SetBootFlag(uint32_t v) {
    m_bootflag = v;
    Changed();
  }
  uint32_t GetRestartCount() const { return m_restartcount; }
  void SetRestartCount(uint32_t v) {
    m_restartcount = v;
    Changed();
  }
  const CYMString& GetProcessOperation() const { return m_processoperation; }
  const CYMString& GetOperationState() const { return m_operationstate; }
  const CYMString& GetIsApp() const { return m_isapp; }
  void SetIsApp(const CYMString& v) {
    m_isapp = v;
    Changed();
  }
  const CYMString& GetJsonParamText() const { return m_jsonparam; }
  uint16_t GetPno() const { return m_pno; }
  bool IsStandAlone() const { return m_standalone; }
  void SetStandAlone(bool v) { m_standalone = v; }
  // The arguments of the last launch (kept for restarts).
  const std::vector<CYMString>& GetArgs() const { return m_args; }
  void SetArgs(const std::vector<CYMString>& args) { m_args = args; }

 private:
  friend class CProcessManager;

  static void Changed() { s_changes.fetch_add(1, std::memory_order_relaxed); }
  static std::atomic<uint64_t> s_changes;

  CYMString m_processname;
  CYMString m_procfullpath;
  CYMString m_projectpath;
  int32_t m_pid = -1;
  int32_t m_lastpid = 0;
  uint32_t m_sysprocessflag = 0;
  uint32_t m_bootflag = 0;
  uint32_t m_restartcount = 0;
  CYMString m_processoperation;
  CYMString m_operationstate;
  CYMString m_isapp;
  CYMString m_jsonparam;
  uint16_t m_pno = 0;
  CProcessParamMap m_parameters;
  bool m_standalone = false;
  std::vector<CYMString> m_args;

  // The process adopted here (pid and the program it ran then); a pid
  // launched here is known from the manager's children instead.
  int32_t m_adoptedPid = 0;
  CYMString m_exePath;
};

// One entry of the start queue.
struct CTheCandidateProcess {
  CYMString name;
  CProcessParamMap params;
  std::vector<CYMString> args;
  bool standalone = false;
};

class CProcessManager;

// Runs one queued launch on the main thread.
class CProcessToStart : public IYMEvent {
 public:
  // `launched`, when given, is set to whether a process was started that
  // will report the end of its start-up (not when it failed or was adopted).
  CProcessToStart(const CTheCandidateProcess& entry, CProcessManager* manager, bool* launched = nullptr)
      : m_entry(entry), m_manager(manager), m_launched(launched) {}
  // Always 0.
  int OnEventFire() override;

 private:
  CTheCandidateProcess m_entry;
  CProcessManager* m_manager;
  bool* m_launched;
};

class CProcessManager : public CYMTimerWrapperIDSink {
 public:
  // Prints "CProcessManager::CProcessManager".
  explicit CProcessManager(CZOLM* owner);
  ~CProcessManager() override;
  CProcessManager(const CProcessManager&) = delete;
  CProcessManager& operator=(const CProcessManager&) = delete;

  // Reaps the launched children that ended.
  void OnTimer(CYMTimerWrapperID* timer) override;

  // --- The table.
  // Enters `record` under the real path of `key` and takes it: CYM_OK; CYM_ERROR_FOUND
  // when that path is present (`record` stays with the caller); CYM_ERROR_INVALID_ARG for a
  // null record.
  int AddProcess(const CYMString& key, std::unique_ptr<CProcess>& record);
  CProcess* GetProcess(const CYMString& path) const;
  // The record of the program `name` of the project that holds it; null
  // without project or record.
  CProcess* GetProcessByBinName(const CYMString& name) const;
  bool HaveProcess(int pid) const;
  // The record whose current pid is `pid`, or null.
  CProcess* GetLastProcess(int pid) const;
  // Application numbers: CYM_ERROR_FOUND when present, else takes the record, CYM_OK.
  int AddAppProcess(uint16_t pno, std::unique_ptr<CProcess>& record);
  void RemoveAppProcess(uint16_t pno);
  CProcess* GetAppProcess(uint16_t pno) const;
  // 1 when every record except "zolmservice" and the stand-alone ones has
  // a boot flag (1 for an empty table); else 0.
  int IsAllProcessUp() const;
  // The boot flag of the program's record; 0 without project or record.
  uint32_t GetProcessBootFlag(const CYMString& name) const;
  // CYM_ERROR_FAILURE without a project; else sets the flag when the record exists, CYM_OK.
  int SetProcessBootFlag(const CYMString& name, uint32_t flag);
  // Appends the JSON object of every record (the table in entry order,
  // then the application numbers).
  void ToJson(Json::Value& array) const;
  // Styled JSON text of {"processes": that array}; the array is null for
  // empty tables.
  void GetTotalItem(CYMString& out) const;
  // Styled JSON text of {"processes": that array}, the array empty (not
  // null) for empty tables. Kept, and written again only when a record
  // changed since the last call: every dynamic registration sends it.
  const std::string& GetProcessListText() const;
  size_t GetProcessCount() const { return m_processes.size(); }

  // --- The control list.
  // Adds `name` once. CYM_OK; CYM_ERROR_INVALID_ARG for an empty name.
  int RegisterProcess(const CYMString& name);
  // Appends the control list in registration order, then every key of the
  // table.
  void GetControlAppList(std::list<CYMString>& out) const;
  // Whether `name` is in the control list or its real path is a key.
  bool IsInControl(const CYMString& name) const;

  // --- Start-up and the start queue.
  // The service's own record ("zolmservice", pid of this process, boot flag
  // 1, `params` as its parameters) under <root>/bin/zolmservice. 0 whether
  // or not it was present; CYM_ERROR_FAILURE without a root.
  int CreateMySelfProcess(const utils::ZOLMConfigMap& params);
  // Reads the applications file (GetBinHomePath()/conf/ + the
  // "StartupApps" setting of GetBinHomePath()/conf/zolmservice.cfg) into the
  // start queue; an entry whose program already runs is adopted at once and
  // the reading goes on. Then the library-path list is applied (once in
  // the service's life). CYM_OK; CYM_ERROR_FAILURE when the file cannot be read or has no
  // "apps" array (nothing queued) or at the first invalid entry (the
  // entries before it stay queued, the library paths are not applied). An
  // empty "apps" array, or one whose entries were all adopted, prints the
  // start report.
  int LoadProcessFromJson();
  // Reads an applications file at `path` (as LoadProcessFromJson).
  int LoadProcessFromFile(const CYMString& path);
  // Queues an entry: CYM_OK; CYM_ERROR_FAILURE when a process of that name already runs.
  int AddToStart(const CYMString& name, const CProcessParamMap& params, const std::vector<CYMString>& args,
                 bool standalone);
  // The first release: launches queued entries on the main thread up to and
  // including the first launched one that is not stand-alone (a failed or
  // adopted entry never holds the queue). When it empties the queue without
  // launching anything the start report is printed. CYM_ERROR_FAILURE when the queue is
  // empty or the main thread has no event queue.
  int StartAllProcess();
  // A later release, for any process-init notify (`name` is not used).
  // Releases as StartAllProcess; the start report follows the release that
  // finds or leaves the queue empty. CYM_OK; CYM_ERROR_FAILURE without a main event queue.
  int StartProcessReturn(const CYMString& name);
  // When an entry of that name waits in the queue, `args` becomes its
  // arguments; else `args` is unchanged.
  void GetAppParams(const CYMString& name, std::vector<CYMString>& args) const;
  size_t GetPendingCount() const { return m_startQueue.size(); }

  // --- Launching, stopping, restarting.
  // Launches (or adopts when a process of that name runs) the program
  // `name` of the project that holds it and records it. CYM_OK; CYM_ERROR_FAILURE when no
  // project holds it, a record exists, or the launch failed (the record is
  // dropped).
  int CreateAppProcess(const CYMString& name, const CProcessParamMap& params, const std::vector<CYMString>& args,
                       bool standalone);
  // Starts `path` with `args` (at most 16) and reports whether it runs:
  // the child's pid; -1 with "too many param", "fail to exec:..." or
  // "fork process error" printed when nothing runs.
  int ExeclProcess(const CYMString& path, const std::vector<CYMString>& args);
  // Kills (SIGKILL) the recorded process of `name` and waits up to two
  // seconds for it to end: pid -1, boot flag 0. A recorded process that
  // already ended is marked stopped the same way. CYM_OK; CYM_ERROR_FAILURE without
  // project, record or pid.
  int StopProcess(const CYMString& name);
  // Launches `name` again with the arguments of its last launch when no
  // process of that name runs: restart count + 1. CYM_OK; CYM_ERROR_FAILURE otherwise.
  int RestartProcess(const CYMString& name);
  // Ends (SIGTERM) every recorded process other than this one, then this
  // process. The result of the last kill.
  int KillAll();
  // Whether a process named `name` runs, with its pid.
  bool CheckProcessRunning(const CYMString& name, int& pid) const;
  bool CheckProgramRunning(const CYMString& launchPath, int& pid) const;
  bool IsEntryProgramRunning(const CYMString& name) const;
  // The pid of a process named `name`, 0 when none.
  int FindRunningPidByName(const CYMString& name) const;
  // SIGKILL to `pid` when it is a recorded process of this service; false
  // (with "fail to kill process  %d  !") otherwise or when the kill fails.
  bool KillProcess(int pid);
  // SIGTERM to the recorded process of program `name`: the kill's result;
  // CYM_ERROR_FAILURE when there is no such live process.
  int KillRecordedProcess(const CYMString& name);
  // SIGKILL to every live stand-alone record other than the service; each
  // is waited for (bounded) and its pid forgotten.
  void ShutdownStandloneProcess();
  int RaiseProcessEvent(const CYMString& /*name*/) { return CYM_OK; }

  // --- The start report: one "Start <name> success!, pid=<pid>" line per
  // record, the version, title and copyright lines, "OK!" and the banner.
  // Nothing when the table is empty.
  int FlushDB();

  // Reaps the launched children that ended; their records keep their
  // fields, but the pid is no longer signalled.
  void ReapChildren();

 private:
  CProjectManager* Projects() const;
  CLibrayPathManager* LibraryPaths() const;
  // The record of a process a project names, and that project; null (with
  // "[ERR] <who> no project" or "no pProcess" printed) without either.
  CProcess* ProjectProcess(const CYMString& name, const char* who, CProject*& project);
  // Launches one queue entry; true when a process was started that will
  // report its start-up.
  bool StartCandidate(const CTheCandidateProcess& entry);
  int Release(bool first);
  // Whether `record`'s pid is still the process this service launched or
  // adopted (a child that ended is reaped here).
  bool IsOwnedLive(CProcess& record);
  // Waits up to `ms` for the record's process to end (reaping a child).
  bool WaitForEnd(CProcess& record, int ms);
  void NoteLaunch(CProcess& record, int pid);
  void NoteAdoption(CProcess& record, int pid);
  void ArmReapTimer();
  static CYMString KeyOf(const CYMString& path);

  friend class CProcessToStart;

  // Entry order; keys are unique.
  std::vector<std::pair<CYMString, std::unique_ptr<CProcess>>> m_processes;
  std::map<uint16_t, std::unique_ptr<CProcess>> m_appProcesses;
  // GetProcessListText's text and the records' change count it was written
  // at.
  mutable uint64_t m_listChanges = 0;
  mutable std::string m_listText;
  CYMTimerWrapperID m_timer;
  // Children launched here and not reaped yet: their pids cannot be reused
  // by another process until they are reaped.
  std::set<int> m_children;
  std::list<CTheCandidateProcess> m_startQueue;
  CZOLM* m_owner;
  std::list<CYMString> m_controlList;
};

// SIGTERM to the recorded process of program `name` of the service's
// process manager; CYM_ERROR_FAILURE when it records no such live process.
int KillProcess2(const CYMString& name);
// No effect; CYM_OK.
inline int ChangeToExec(const CYMString& /*path*/) { return CYM_OK; }

}  // namespace zolmservice
}  // namespace zolm
