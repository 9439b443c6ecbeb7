/*
 * Keeps a table of process records keyed by absolute program path, and starts, adopts, stops,
 * restarts and reaps the processes behind them. The startup file fills a queue; Release launches
 * its entries through events on the main thread and pauses after a launched entry that is not
 * stand-alone until StartProcessReturn is called. Launched pids sit in m_children and are watched
 * with waitpid, while programs found already running are adopted and recognised by pid plus
 * executable path. IsOwnedLive covers both cases and is asked before a recorded process is
 * signalled. The service has a record in the same table, so loops that kill skip it.
 */
#include "zolmservice/hosting/ProcessManager.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/hosting/ProjectManager.h"
#include "zolmservice/ZOLM.h"

namespace zolm {
namespace zolmservice {

namespace {

// Also marks the service's own record: IsAllProcessUp and ShutdownStandloneProcess compare
// m_processname with it to leave that record out.
constexpr const char* kServiceName = "zolmservice";
// How long a stop waits for the killed process to end.
constexpr int kStopWaitMs = 2000;

// "[ERR] " and the message, written as one line.
void PrintErr(const char* text) { osal_printf("[ERR] %s", text); }

void PrintKillFailure(int pid) {
  printf("fail to kill process  %d  !\n", pid);
  fflush(stdout);
}

// Exactly these three spellings count; "1", "yes" or "tRUE" leave the entry as not stand-alone.
bool IsStandAloneText(const CYMString& text) { return text == "true" || text == "True" || text == "TRUE"; }

}  // namespace

// --- CProcess.

CYMString CProcess::GetParam(const CYMString& name) const {
  // Uses find rather than operator[], so asking for an unknown name yields an empty string and
  // adds nothing to the map.
  auto it = m_parameters.find(name);
  return it == m_parameters.end() ? CYMString() : it->second;
}

// Merges into m_parameters: names missing from params keep their earlier value, and names present
// are overwritten. m_jsonparam is rebuilt from this call's names alone. Changed() comes last so
// that the cached list text is rebuilt with the new values.
void CProcess::SetProcessParam(const CProcessParamMap& params) {
  Json::Value json(Json::objectValue);
  for (const auto& entry : params) {
    m_parameters[entry.first] = entry.second;
    json[entry.first] = entry.second;
  }
  m_jsonparam = json.toStyledString();
  Changed();
}

void CProcess::SetProcessParam(const utils::ZOLMConfigMap& params) {
  CProcessParamMap copy;
  for (const auto& entry : params) copy[entry.first] = entry.second;
  SetProcessParam(copy);
}

// Adds to out without clearing it; entries already there survive unless a parameter has the same
// name.
void CProcess::GetProcessParam(CProcessParamMap& out) const {
  for (const auto& entry : m_parameters) out[entry.first] = entry.second;
}

void CProcess::ToJson(Json::Value& out) const {
  out["processname"] = m_processname;
  out["procfullpath"] = m_procfullpath;
  out["projectpath"] = m_projectpath;
  out["pid"] = Json::Int(m_pid);
  out["sysprocessflag"] = Json::UInt(m_sysprocessflag);
  out["bootflag"] = Json::UInt(m_bootflag);
  out["restartcount"] = Json::UInt(m_restartcount);
  out["processoperation"] = m_processoperation;
  out["operationstate"] = m_operationstate;
  out["pno"] = Json::Int(m_pno);
  out["isapp"] = m_isapp;
  // Built from the merged m_parameters as a nested object, not from the m_jsonparam text, so it
  // holds the names of all earlier SetProcessParam calls too.
  Json::Value params(Json::objectValue);
  for (const auto& entry : m_parameters) params[entry.first] = entry.second;
  out["jsonparam"] = params;
}

CYMString CProcess::ToJsonString() const {
  Json::Value json(Json::objectValue);
  ToJson(json);
  return utils::zolm_styled_json(json);
}

// --- The start event.

int CProcessToStart::OnEventFire() {
  // Returns CYM_OK even when nothing was launched; the outcome travels through m_launched, which
  // may be null if the sender does not want it.
  bool launched = m_manager->StartCandidate(m_entry);
  if (m_launched) *m_launched = launched;
  return CYM_OK;
}

// One counter shared by all records. GetProcessListText compares it with the value of its last
// build, so a change to a single record makes the whole text stale.
std::atomic<uint64_t> CProcess::s_changes{0};

// --- CProcessManager.

CProcessManager::CProcessManager(CZOLM* owner) : m_owner(owner) {
  printf("CProcessManager::CProcessManager\n");
  fflush(stdout);
}

CProcessManager::~CProcessManager() = default;

void CProcessManager::OnTimer(CYMTimerWrapperID* /*timer*/) { ReapChildren(); }

// Null when the manager has no owner; callers must test the result before looking up a project.
CProjectManager* CProcessManager::Projects() const { return m_owner ? &m_owner->GetProjectManager() : nullptr; }

CLibrayPathManager* CProcessManager::LibraryPaths() const {
  return m_owner ? &m_owner->GetLibPathManager() : nullptr;
}

// Both AddProcess and GetProcess build their key here, so a record is found again whichever
// spelling of its path OSAL_GetAbsolutePath maps to the same text.
CYMString CProcessManager::KeyOf(const CYMString& path) { return OSAL_GetAbsolutePath(path.c_str()); }

// Takes ownership of the record only on success. On a null record or a key already in the table
// the caller's pointer is left as it was.
int CProcessManager::AddProcess(const CYMString& key, std::unique_ptr<CProcess>& record) {
  if (!record) return CYM_ERROR_INVALID_ARG;
  const CYMString real = KeyOf(key);
  if (GetProcess(key)) return CYM_ERROR_FOUND;
  m_processes.emplace_back(real, std::move(record));
  CProcess::Changed();
  return CYM_OK;
}

CProcess* CProcessManager::GetProcess(const CYMString& path) const {
  const CYMString real = KeyOf(path);
  for (const auto& entry : m_processes) {
    if (entry.first == real) return entry.second.get();
  }
  return nullptr;
}

// Goes from program name to project to record: with a bin path of /opt/a/bin and the name web, the
// key looked up is /opt/a/bin/web. Null means either no project or no record, so callers that must
// tell these apart look up the project themselves.
CProcess* CProcessManager::GetProcessByBinName(const CYMString& name) const {
  CProjectManager* projects = Projects();
  CProject* project = projects ? projects->GetProjectByProcessName(name) : nullptr;
  return project ? GetProcess(project->GetBinPath() + "/" + name) : nullptr;
}

bool CProcessManager::HaveProcess(int pid) const { return GetLastProcess(pid) != nullptr; }

// Searches m_processes and not m_appProcesses, returning the first match. Stopped records hold -1,
// so a caller must rule out non-positive pids first, as KillProcess does.
CProcess* CProcessManager::GetLastProcess(int pid) const {
  for (const auto& entry : m_processes) {
    if (entry.second->m_pid == pid) return entry.second.get();
  }
  return nullptr;
}

// A second table keyed by project number. As in AddProcess, the record is moved out of the
// caller's pointer only when the number is free.
int CProcessManager::AddAppProcess(uint16_t pno, std::unique_ptr<CProcess>& record) {
  if (!record) return CYM_ERROR_INVALID_ARG;
  if (m_appProcesses.count(pno)) return CYM_ERROR_FOUND;
  m_appProcesses[pno] = std::move(record);
  CProcess::Changed();
  return CYM_OK;
}

void CProcessManager::RemoveAppProcess(uint16_t pno) { m_appProcesses.erase(pno); }

CProcess* CProcessManager::GetAppProcess(uint16_t pno) const {
  auto it = m_appProcesses.find(pno);
  return it == m_appProcesses.end() ? nullptr : it->second.get();
}

// Returns 1 when no record is still waiting for its boot flag, which includes an empty table. The
// service itself and stand-alone processes are passed over, since the latter need not report the
// end of their start-up.
int CProcessManager::IsAllProcessUp() const {
  for (const auto& entry : m_processes) {
    const CProcess& record = *entry.second;
    if (record.m_processname == kServiceName || record.m_standalone) continue;
    if (record.m_bootflag == 0) return 0;
  }
  return 1;
}

uint32_t CProcessManager::GetProcessBootFlag(const CYMString& name) const {
  CProcess* record = GetProcessByBinName(name);
  return record ? record->m_bootflag : 0;
}

// Fails only when no project knows the name. A known project without a record gives CYM_OK and
// changes nothing.
int CProcessManager::SetProcessBootFlag(const CYMString& name, uint32_t flag) {
  CProjectManager* projects = Projects();
  if (!projects || !projects->GetProjectByProcessName(name)) return CYM_ERROR_FAILURE;
  if (CProcess* record = GetProcessByBinName(name)) record->SetBootFlag(flag);
  return CYM_OK;
}

// Appends to the given value, records of m_processes first and then those of m_appProcesses. A
// null value becomes an array at the first append, so the caller's starting value decides whether
// empty tables print as null or [].
void CProcessManager::ToJson(Json::Value& array) const {
  for (const auto& entry : m_processes) {
    Json::Value json(Json::objectValue);
    entry.second->ToJson(json);
    array.append(json);
  }
  for (const auto& entry : m_appProcesses) {
    Json::Value json(Json::objectValue);
    entry.second->ToJson(json);
    array.append(json);
  }
}

void CProcessManager::GetTotalItem(CYMString& out) const {
  Json::Value array;  // stays null for empty tables
  ToJson(array);
  Json::Value doc(Json::objectValue);
  doc["processes"] = array;
  out = doc.toStyledString();
}

const std::string& CProcessManager::GetProcessListText() const {
  // Read before the text is built: if a record changes during the build, the stored count is
  // already behind and the next call builds again.
  const uint64_t changes = CProcess::GetChanges();
  if (!m_listText.empty() && changes == m_listChanges) return m_listText;
  Json::Value document;
  // Starts as an array so that empty tables give [] here, unlike the null of GetTotalItem.
  Json::Value processes(Json::arrayValue);
  ToJson(processes);
  document["processes"] = processes;
  m_listText = document.toStyledString();
  m_listChanges = changes;
  // Refers to the member itself, so its content is replaced by the next rebuild; copy it to keep
  // it longer.
  return m_listText;
}

// Registering a name twice is accepted and leaves one entry in the control list.
int CProcessManager::RegisterProcess(const CYMString& name) {
  if (name.empty()) return CYM_ERROR_INVALID_ARG;
  if (std::find(m_controlList.begin(), m_controlList.end(), name) == m_controlList.end()) {
    m_controlList.push_back(name);
  }
  return CYM_OK;
}

// Appends without clearing out: registered names first, then the absolute path keys of the
// recorded processes.
void CProcessManager::GetControlAppList(std::list<CYMString>& out) const {
  out.insert(out.end(), m_controlList.begin(), m_controlList.end());
  for (const auto& entry : m_processes) out.push_back(entry.first);
}

// A name is in control if it was registered with exactly this text or if, taken as a path, it
// leads to a record. The empty test keeps an empty name from being resolved as a path.
bool CProcessManager::IsInControl(const CYMString& name) const {
  if (std::find(m_controlList.begin(), m_controlList.end(), name) != m_controlList.end()) return true;
  return !name.empty() && GetProcess(name) != nullptr;
}

// --- Start-up and the start queue.

int CProcessManager::CreateMySelfProcess(const utils::ZOLMConfigMap& params) {
  const CYMString root = utils::GetZOLMRoot();
  if (root.empty()) return CYM_ERROR_FAILURE;
  std::unique_ptr<CProcess> record(new CProcess);
  record->m_processname = kServiceName;
  record->m_procfullpath = root + "/bin";
  record->m_projectpath = root;
  // The service is not its own child, so waitpid cannot watch it. Adoption stores its pid and
  // executable path, which lets IsOwnedLive recognise it.
  NoteAdoption(*record, OSAL_GetCurProcessID());
  // Set at once because the service is already running when it makes this record. Changed() need
  // not follow the direct write, since AddProcess below calls it.
  record->m_bootflag = 1;
  record->SetOperation(kServiceName, "start");
  record->SetProcessParam(params);
  AddProcess(root + "/bin/" + kServiceName, record);
  return CYM_OK;
}

int CProcessManager::LoadProcessFromJson() {
  const CYMString home = GetBinHomePath();
  CConfigFile* config = CConfigFile::Instance();
  config->Open(home + "/conf/zolmservice.cfg");
  const CYMString apps = config->GetStringParam("ZOLMService", "StartupApps", "apps.json");
  return LoadProcessFromFile(home + "/conf/" + apps);
}

// Reads the apps array and either queues each entry or adopts its running program. The first
// malformed element ends the load with a failure; entries before it stay queued or adopted.
int CProcessManager::LoadProcessFromFile(const CYMString& path) {
  Json::Value doc;
  if (utils::zolm_read_json(path, doc) != CYM_OK || !doc.isObject()) return CYM_ERROR_FAILURE;
  const Json::Value& apps = doc["apps"];
  if (!apps.isArray()) return CYM_ERROR_FAILURE;
  // With no entries there will be no start-up to wait for, so the check timer is started here
  // instead of by a later Release.
  if (apps.empty()) {
    if (m_owner) m_owner->StartCheckTimer();
    return CYM_OK;
  }
  static const char* const kTextMembers[] = {"ProcessName", "AutoRestart", "Version", "Category", "Origin",
                                             "Title",       "Desc",        "URL",     "IsStandAlone"};
  CLibrayPathManager* libraryPaths = LibraryPaths();
  for (const Json::Value& element : apps) {
    if (!element.isObject()) return CYM_ERROR_FAILURE;
    CTheCandidateProcess entry;
    for (const char* member : kTextMembers) {
      // element is const, so a missing member reads as null and is skipped instead of being
      // inserted. A member that is present must be a real string: "AutoRestart": 1 is refused,
      // "AutoRestart": "1" is taken.
      const Json::Value& value = element[member];
      if (value.isNull()) continue;
      if (!value.isString()) return CYM_ERROR_FAILURE;
      entry.params[member] = value.asString();
    }
    entry.name = entry.params.count("ProcessName") ? entry.params["ProcessName"] : CYMString();
    entry.standalone = entry.params.count("IsStandAlone") && IsStandAloneText(entry.params["IsStandAlone"]);
    // Array elements are taken as texts; a nested array or object cannot
    // be one and makes the entry invalid.
    const Json::Value& libs = element["LD_LIBRARY_PATH"];
    if (!libs.isNull()) {
      if (!libs.isArray()) return CYM_ERROR_FAILURE;
      for (const Json::Value& lib : libs) {
        // Numbers, booleans and null pass this test, so 8080 becomes "8080" and null becomes an
        // empty string. Without it, asString would throw on a nested array or object.
        if (!lib.isConvertibleTo(Json::stringValue)) return CYM_ERROR_FAILURE;
        if (libraryPaths) libraryPaths->AddPath(utils::GetEnvToString(lib.asString()));
      }
    }
    const Json::Value& params = element["Params"];
    if (!params.isNull()) {
      if (!params.isArray()) return CYM_ERROR_FAILURE;
      for (const Json::Value& param : params) {
        if (!param.isConvertibleTo(Json::stringValue)) return CYM_ERROR_FAILURE;
        entry.args.push_back(utils::GetEnvToString(param.asString()));
      }
    }
    // Tested after the other members, so library paths of an entry without a name have already
    // been added when the load fails.
    if (entry.name.empty()) return CYM_ERROR_FAILURE;
    // AddToStart refuses only when the program is already running, which is why a failure here
    // leads to adoption and does not end the load.
    if (AddToStart(entry.name, entry.params, entry.args, entry.standalone) != CYM_OK) {
      // Already running: adopted now (unless a record holds it already),
      // and the rest of the file is read.
      if (!GetProcessByBinName(entry.name)) CreateAppProcess(entry.name, entry.params, entry.args, entry.standalone);
    }
  }
  // Called once after the loop, when the paths of all entries have been added, and before Release
  // launches the queued ones.
  if (libraryPaths) libraryPaths->SetLDLibrayPath();
  // Every entry adopted: no release will find anything to start, so the
  // report is printed now, as for an empty list.
  if (m_startQueue.empty() && m_owner) m_owner->StartCheckTimer();
  return CYM_OK;
}

int CProcessManager::AddToStart(const CYMString& name, const CProcessParamMap& params,
                                const std::vector<CYMString>& args, bool standalone) {
  // Only a running program is refused; the same name may be queued twice. The second entry then
  // fails in CreateAppProcess because a record exists, and Release moves on to the next one.
  if (IsEntryProgramRunning(name)) return CYM_ERROR_FAILURE;
  CTheCandidateProcess entry;
  entry.name = name;
  entry.params = params;
  entry.args = args;
  entry.standalone = standalone;
  m_startQueue.push_back(std::move(entry));
  return CYM_OK;
}

int CProcessManager::StartAllProcess() { return Release(true); }

// The name is ignored: whichever process reports, the next entries are released. An empty queue is
// no error here, unlike in StartAllProcess.
int CProcessManager::StartProcessReturn(const CYMString& /*name*/) { return Release(false); }

// Launches entries until one has to be waited for. With a queue of A, B (stand-alone) and C, the
// first call launches A and returns, the next launches B and C and returns, and the third finds
// the queue empty and starts the check timer.
int CProcessManager::Release(bool first) {
  if (first && m_startQueue.empty()) return CYM_ERROR_FAILURE;
  CYMThread* mainThread = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  IYMEventQueue* queue = mainThread ? mainThread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  // Counts as done without an owner, so the branch below may use m_owner without testing it again.
  const bool reportDone = !m_owner || m_owner->IsReportDone();
  if (m_startQueue.empty()) {
    if (!reportDone) m_owner->StartCheckTimer();
    return CYM_OK;
  }
  while (!m_startQueue.empty()) {
    CTheCandidateProcess entry = std::move(m_startQueue.front());
    // Taken off before the event runs, so an entry that fails, or whose event cannot be sent, is
    // not tried again by the next release.
    m_startQueue.pop_front();
    // The event writes to this local variable through its address, so SendEvent must not return
    // before the event has run.
    bool launched = false;
    // Runs inline on the main thread; from another thread it waits for it.
    if (queue->SendEvent(new CProcessToStart(entry, this, &launched)) != CYM_OK) return CYM_ERROR_FAILURE;
    // A launched entry that is not stand-alone holds the queue until the
    // next process-init notify; a failed or adopted one reports nothing and
    // would hold it for ever.
    if (launched && !entry.standalone) return CYM_OK;
  }
  // The queue ran empty: nothing is waited for any more (a stand-alone
  // process need not report the end of its start-up), so the report
  // follows now, from the first release as from a later one.
  if (m_owner && !m_owner->IsReportDone()) m_owner->StartCheckTimer();
  return CYM_OK;
}

void CProcessManager::GetAppParams(const CYMString& name, std::vector<CYMString>& args) const {
  // Looks only at entries still queued and takes the first with this name. Without a match args
  // stays untouched, so RestartProcess can fill it with the recorded arguments beforehand.
  for (const CTheCandidateProcess& entry : m_startQueue) {
    if (entry.name == name) {
      args = entry.args;
      return;
    }
  }
}

// True means launched by this service. CreateAppProcess also succeeds for an adopted program, and
// the lookup in m_children separates the two, since NoteAdoption does not add the pid there.
bool CProcessManager::StartCandidate(const CTheCandidateProcess& entry) {
  if (CreateAppProcess(entry.name, entry.params, entry.args, entry.standalone) != CYM_OK) return false;
  CProcess* record = GetProcessByBinName(entry.name);
  return record && m_children.count(record->m_pid) != 0;
}

// --- Launching, stopping, restarting.

int CProcessManager::ExeclProcess(const CYMString& path, const std::vector<CYMString>& args) {
  // Checked before anything starts, so the caller sees the refusal.
  if (args.size() > kMaxProcessArgs) {
    printf("too many param");
    fflush(stdout);
    return -1;
  }
  pid_t pid = -1;
  int execError = 0;
  if (OSAL_CreateProcess(path.c_str(), args, &pid, &execError) != CYM_OK) {
    // A nonzero execError means the program could not be executed; zero means that creating the
    // process failed earlier. Both give -1 to the caller.
    if (execError != 0) {
      printf("fail to exec:%s.errno=%d\n", path.c_str(), execError);
    } else {
      printf("fork process error\n");
    }
    fflush(stdout);
    return -1;
  }
  return pid;
}

// Keeps the record and m_children in step: a pid belongs in that set only if this service started
// it, because waitpid works on the caller's own children.
void CProcessManager::NoteLaunch(CProcess& record, int pid) {
  record.SetPid(pid);
  m_children.insert(pid);
  ArmReapTimer();
}

// An adopted process cannot be waited for, and its pid may later be given to another program. The
// executable path stored here lets IsOwnedLive notice that.
void CProcessManager::NoteAdoption(CProcess& record, int pid) {
  record.SetPid(pid);
  record.m_adoptedPid = pid;
  record.m_exePath = GetProcessFullPathByPid(pid);
}

void CProcessManager::ArmReapTimer() {
  // Scheduling needs the main thread's loop; without it children are still
  // reaped when they are stopped.
  if (!m_timer.IsScheduled()) m_timer.Schedule(this, CYMTimeValue(1, 0));
}

int CProcessManager::CreateAppProcess(const CYMString& name, const CProcessParamMap& params,
                                      const std::vector<CYMString>& args, bool standalone) {
  // Steps run from cheap refusals to the launch: the name needs a project and must have no record
  // yet. Then the program is adopted if its file is already running and launched otherwise. The
  // record enters the table last, so a failed launch leaves nothing behind there.
  CProjectManager* projects = Projects();
  CProject* project = projects ? projects->GetProjectByProcessName(name) : nullptr;
  if (!project) {
    printf("#######################################################\n");
    printf("#   Create Process, name=%s, error,\n", name.c_str());
    printf("#   The Process File is not exist!\n");
    printf("#######################################################\n\t");
    fflush(stdout);
    return CYM_ERROR_FAILURE;
  }
  if (GetProcessByBinName(name)) {
    osal_printf("[ERR] Create Process, name=%s, error, already have\n", name.c_str());
    return CYM_ERROR_FAILURE;
  }
  // Held by unique_ptr until AddProcess takes it, so the early return after a failed launch frees
  // it.
  std::unique_ptr<CProcess> record(new CProcess);
  record->SetProcessParam(params);
  record->SetOperation(kServiceName, "start");
  record->m_standalone = standalone;
  record->m_args = args;

  const CYMString launchPath = project->GetBinPath() + "/" + name;
  int running = 0;
  if (CheckProgramRunning(launchPath, running)) {
    NoteAdoption(*record, running);
  } else {
    const int pid = ExeclProcess(launchPath, args);
    if (pid == -1) {
      PrintErr("CreateProcess failure\n");
      return CYM_ERROR_FAILURE;
    }
    NoteLaunch(*record, pid);
  }
  // These fields are written directly, without Changed(); AddProcess signals the change once the
  // record is complete.
  record->m_sysprocessflag = 0;
  record->m_restartcount = 0;
  record->m_projectpath = project->GetProjectPath();
  record->m_procfullpath = project->GetBinPath();
  record->m_processname = name;
  AddProcess(launchPath, record);
  return CYM_OK;
}

// Tells whether the recorded process still runs and is still the one meant. It is more than a
// query: a child that has ended is reaped and dropped from m_children by the call.
bool CProcessManager::IsOwnedLive(CProcess& record) {
  const int pid = record.m_pid;
  // Stopped records hold -1. For kill and waitpid, zero and negative values address groups or many
  // processes, so they must not get past this point.
  if (pid <= 0) return false;
  if (m_children.count(pid)) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs, its pid once it has ended, and -1 on
    // error. EINTR says nothing about the child, so the call is repeated.
    pid_t got;
    do {
      got = waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;  // still running, and ours until reaped
    m_children.erase(pid);      // ended and now reaped (or reaped elsewhere)
    return false;
  }
  // Guards against an outdated adoption: a record adopted with pid 500 and later relaunched as 600
  // keeps m_adoptedPid 500, so once 600 is reaped it counts as ended. Without a stored path the
  // identity cannot be proved, and the answer is no.
  if (pid != record.m_adoptedPid || record.m_exePath.empty()) return false;
  return GetProcessFullPathByPid(pid) == record.m_exePath;
}

// Polls every 2 ms until the process has ended or ms has passed; false means it was still alive at
// the deadline. The polling itself reaps a child, so no timer tick is needed meanwhile.
// steady_clock keeps the limit unaffected by changes of the system time.
bool CProcessManager::WaitForEnd(CProcess& record, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (IsOwnedLive(record)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits for each known pid separately, because waitpid(-1) would also collect children started
// elsewhere in the service. The records keep their pid, and IsOwnedLive reports them as ended once
// the pid has left m_children.
void CProcessManager::ReapChildren() {
  for (auto it = m_children.begin(); it != m_children.end();) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(*it, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // erase returns the following element, so the iterator stays valid; the loop header must not
    // advance it as well.
    it = got == 0 ? std::next(it) : m_children.erase(it);
  }
  // Nothing is left to reap, so the timer rests until NoteLaunch arms it again.
  if (m_children.empty()) m_timer.Cancel();
}

// Shared lookup for stop and restart; who names the caller in the message. project is set even
// when the result is null, and is itself null if no project knows the name.
CProcess* CProcessManager::ProjectProcess(const CYMString& name, const char* who, CProject*& project) {
  CProjectManager* projects = Projects();
  project = projects ? projects->GetProjectByProcessName(name) : nullptr;
  if (!project) {
    osal_printf("[ERR] %s no project\n", who);
    return nullptr;
  }
  CProcess* record = GetProcessByBinName(name);
  if (!record) osal_printf("[ERR] %s no pProcess\n", who);
  return record;
}

int CProcessManager::StopProcess(const CYMString& name) {
  CProject* project = nullptr;
  CProcess* record = ProjectProcess(name, "StopProcess", project);
  if (!record) return CYM_ERROR_FAILURE;
  // A record that was already stopped holds -1, so a second stop in a row is reported as a
  // failure.
  if (record->m_pid < 0) {
    osal_printf("[ERR] StopProcess no pid<0, %d\n", record->m_pid);
    return CYM_ERROR_FAILURE;
  }
  // Only the process recorded here is signalled, never another one found by
  // its name. One that already ended counts as stopped.
  if (IsOwnedLive(*record)) {
    if (kill(record->m_pid, SIGKILL) != 0) {
      PrintKillFailure(record->m_pid);
      return CYM_OK;
    }
    // A restart follows a stop at once: wait until the process has gone.
    WaitForEnd(*record, kStopWaitMs);
  }
  // Also done if the wait ran out. A launched child then stays in m_children, and the timer reaps
  // it later although the record no longer names it.
  record->SetPid(-1);
  record->SetBootFlag(0);
  return CYM_OK;
}

// Launches again into the existing record, so its parameters and history are kept. The program
// must have ended first: a running one is refused here, not stopped.
int CProcessManager::RestartProcess(const CYMString& name) {
  CProject* project = nullptr;
  CProcess* record = ProjectProcess(name, "RestartProcess", project);
  if (!record) return CYM_ERROR_FAILURE;
  const CYMString launchPath = project->GetBinPath() + "/" + name;
  int running = 0;
  if (CheckProgramRunning(launchPath, running)) {
    PrintErr("RestartProcess no CheckProcessRunning true\n");
    return CYM_ERROR_FAILURE;
  }
  // The recorded arguments are the default, and those of a queued entry with the same name replace
  // them. The list used is stored after the launch, so the next restart starts from it.
  std::vector<CYMString> args = record->m_args;
  GetAppParams(name, args);
  const int pid = ExeclProcess(launchPath, args);
  if (pid == -1) {
    PrintErr("RestartProcess no pinfo->pid==-1\n");
    return CYM_ERROR_FAILURE;
  }
  NoteLaunch(*record, pid);
  record->m_args = args;
  record->SetRestartCount(record->m_restartcount + 1);
  return CYM_OK;
}

// The service's own pid is skipped in the loop and killed last, because ending it earlier would
// leave the remaining processes running.
int CProcessManager::KillAll() {
  const int self = OSAL_GetCurProcessID();
  for (auto& entry : m_processes) {
    CProcess& record = *entry.second;
    if (record.m_pid == -1 || record.m_pid == self) continue;
    if (IsOwnedLive(record)) OSAL_KillProcess(record.m_pid);
    // Cleared even when the process had already ended, so the record no longer points to a pid the
    // system may reuse.
    record.SetPid(-1);
  }
  return OSAL_KillProcess(self);
}

// pid is written only when a process was found; on false it keeps the caller's value.
bool CProcessManager::CheckProcessRunning(const CYMString& name, int& pid) const {
  pid_t found = 0;
  GetProcessIDByName(name, found);
  if (found < 1) return false;
  pid = found;
  return true;
}

// A program of the entry's own file: another program that only shares its
// name (from another project or root) is neither adopted nor in the way of
// a restart.
bool CProcessManager::CheckProgramRunning(const CYMString& launchPath, int& pid) const {
  // The resolved path is tried first, so a program reached through a symbolic link is found under
  // its real file. The launch path is the second try, and also serves when the path cannot be
  // resolved.
  const CYMString real = OSAL_GetRealPath(launchPath.c_str());
  if (!real.empty() && CheckProcessRunning(real, pid)) return true;
  return CheckProcessRunning(launchPath, pid);
}

// The program an entry of that name would start: its project's file.
bool CProcessManager::IsEntryProgramRunning(const CYMString& name) const {
  CProjectManager* projects = Projects();
  CProject* project = projects ? projects->GetProjectByProcessName(name) : nullptr;
  int pid = 0;
  // Without a project there is no file to compare, so the bare name has to do.
  if (!project) return CheckProcessRunning(name, pid);
  return CheckProgramRunning(project->GetBinPath() + "/" + name, pid);
}

int CProcessManager::FindRunningPidByName(const CYMString& name) const {
  int pid = 0;
  return CheckProcessRunning(name, pid) ? pid : 0;
}

// Signals a pid only if a record holds it and its process is still the recorded one; an arbitrary
// pid is refused. It neither waits nor clears the record, so a launched child is reaped later by
// the timer or the next IsOwnedLive.
bool CProcessManager::KillProcess(int pid) {
  CProcess* record = pid > 0 ? GetLastProcess(pid) : nullptr;
  if (!record || !IsOwnedLive(*record) || kill(pid, SIGKILL) != 0) {
    PrintKillFailure(pid);
    return false;
  }
  return true;
}

int CProcessManager::KillRecordedProcess(const CYMString& name) {
  CProcess* record = GetProcessByBinName(name);
  if (!record || !IsOwnedLive(*record)) return CYM_ERROR_FAILURE;
  return OSAL_KillProcess(record->m_pid);
}

// Ends the processes that would otherwise outlive the service, one after another. Each may take up
// to kStopWaitMs, so three that do not end in time delay the shutdown by about six seconds.
void CProcessManager::ShutdownStandloneProcess() {
  for (auto& entry : m_processes) {
    CProcess& record = *entry.second;
    if (record.m_processname == kServiceName || record.m_pid == -1) continue;
    // Besides the stand-alone processes, one the service started that has
    // not ended on its shutdown request goes as well.
    if (!record.m_standalone && !(m_children.count(record.m_pid) && IsOwnedLive(record))) continue;
    // Asked again here because a stand-alone record has not been checked yet. On failure the pid
    // stays in the record and the loop goes on with the next one.
    if (!IsOwnedLive(record) || kill(record.m_pid, SIGKILL) != 0) {
      PrintKillFailure(record.m_pid);
      continue;
    }
    // Gone (and reaped) before the caller goes on, so nothing it shares
    // with the service stays open behind it.
    WaitForEnd(record, kStopWaitMs);
    record.SetPid(-1);
  }
}

// Entry point for code without access to the manager; it fails if there is no service instance, no
// record or no live process.
int KillProcess2(const CYMString& name) {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? zolm->GetProcessManager().KillRecordedProcess(name) : CYM_ERROR_FAILURE;
}

}  // namespace zolmservice
}  // namespace zolm
