// The service root of a benchmark whose processes attach to a service it
// starts, and the start that says where to look when it fails.
#pragma once

#include <json/json.h>

#include <fstream>
#include <ostream>
#include <string>

#include "ZOLMUtils.h"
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

// StartServiceProcess, saying on `out` where to look when the service did
// not deploy.
inline pid_t StartServiceSaying(const char* program, const std::string& root, const std::string& log,
                                std::ostream& out) {
  const pid_t pid = StartServiceProcess(program, root, log);
  if (pid < 0) out << "zolmservice did not deploy its application servers, see " << log << std::endl;
  return pid;
}

}  // namespace zolm_bench
