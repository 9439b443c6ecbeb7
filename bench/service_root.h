// The service root of a benchmark whose processes attach to a service it
// starts, and the start that says where to look when it fails.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace zolm_bench
