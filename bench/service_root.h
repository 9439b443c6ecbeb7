// The service root of a benchmark whose processes attach to a service it
// starts, and the start that says where to look when it fails.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <ostream>
#include <string>

#include "ZOLMUtils.h"
#include "bench_support.h"
#include "moxbase/moxbase.h"
#include "service_process.h"

namespace zolm_bench {

// A root laid out by LayOutBenchRoot (two application servers) with no
// startup applications; the path of its first ("ipc") server goes to `ipc`.
inline bool LayOutProcessRoot(const char* script, const char* program, const std::string& root, CYMIPCAddr& ipc) {
  if (!LayOutBenchRoot(script, program, root)) return false;
  Json::Value servers;
  if (zolm::utils::zolm_read_json(root + "/conf/appserver.json", servers) != CYM_OK ||
      servers["appservers"].size() != 2) {
    return false;
  }
  ipc.SetPath(servers["appservers"][0]["ipcpath"].asString().c_str());
  std::ofstream(root + "/conf/apps.json") << "{\"apps\": []}\n";
  return true;
}

// A fresh root below /tmp (`prefix` begins its name) laid out by
// LayOutProcessRoot, and ZOLM_ROOT naming it; false, with a line on
// standard error when the layout failed.
inline bool NewProcessRoot(const char* script, const char* program, const std::string& prefix, std::string& root,
                           CYMIPCAddr& ipc) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(&pattern[0])) return false;
  root = pattern;
  if (!LayOutProcessRoot(script, program, root, ipc)) {
    fprintf(stderr, "cannot lay out the service root %s\n", root.c_str());
    return false;
  }
  setenv("ZOLM_ROOT", root.c_str(), 1);
  return true;
}

// StartServiceProcess, saying on `out` where to look when the service did
// not deploy.
inline pid_t StartServiceSaying(const char* program, const std::string& root, const std::string& log,
                                std::ostream& out) {
  const pid_t pid = StartServiceProcess(program, root, log);
  if (pid < 0) out << "zolmservice did not deploy its application servers, see " << log << std::endl;
  return pid;
}

// StartServiceSaying, then this program's framework threads with an epoll
// network thread, and the client library; `main` is the main thread. -1
// (the service stopped) when a step failed.
inline pid_t StartServiceAndClient(const char* program, const std::string& root, const std::string& log,
                                   std::ostream& out, CYMThread*& main) {
  const pid_t pid = StartServiceSaying(program, root, log, out);
  if (pid < 0) return -1;
  CYMThread* net = nullptr;
  if (StartEpollNetwork(net) != CYM_OK) {
    StopServiceProcess(pid);
    return -1;
  }
  main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  zolm::utils::ZOLMLibInit();
  return pid;
}

// Attaches `owner`'s manager as process 300 over `ipc` and runs `main`'s
// loop until `sink` saw the registration and `also` (when given) holds;
// false after `limit`.
template <class Owner, class Sink>
bool AttachAs300(Owner& owner, Sink& sink, const CYMIPCAddr& ipc, CYMThread* main,
                 std::chrono::steady_clock::duration limit, const std::function<bool()>& also = nullptr) {
  owner.Manager()->Init_ipc(&sink, 300, ipc);
  return PumpMain(main, [&] { return sink.m_runs == 1 && (!also || also()); }, limit);
}

}  // namespace zolm_bench
