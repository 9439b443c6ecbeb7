// Starting, ending and finding processes.
#pragma once

#include <sys/types.h>

#include <vector>

#include "YMString.h"

namespace moxbase {

// Ends a process with SIGTERM. When `pid` is the calling process, every
// stdio stream is flushed first, so its last lines are not lost. 0, or CYM_ERROR_FAILURE
// (CYM_ERROR_INVALID_ARG for a pid below 1).
int OSAL_KillProcess(pid_t pid);

// Starts the program at `path` (no shell, no PATH search) with argv[0] the
// path and then `args`. The child inherits the environment, the working
// folder and descriptors 0-2; every descriptor from 3 up is closed before
// the exec. 0 when the program is running, with its pid in `pid` when given;
// CYM_ERROR_FAILURE when the fork or the exec failed (the failed child is reaped); then
// `execError`, when given, holds the exec's errno (0 when the fork failed).
// The caller reaps a started child: this library installs no SIGCHLD
// handling.
int OSAL_CreateProcess(const char* path, const std::vector<CYMString>& args = {}, pid_t* pid = nullptr,
                       int* execError = nullptr);

// Process lookup through /proc. A process matches `name` when the base name
// of its executable (/proc/<pid>/exe) or of its argv[0] equals `name`; a
// name holding a '/' is compared with the full paths instead. Zombies (and
// dead processes) never match. The lowest matching pid is reported.
//
// 0 with `pid` set, or CYM_ERROR_FAILURE when no running process matches.
int GetProcessIDByName(const char* name, pid_t& pid);
inline int GetProcessIDByName(const CYMString& name, pid_t& pid) { return GetProcessIDByName(name.c_str(), pid); }
bool CheckProcessIsRunning(const char* name);
inline bool CheckProcessIsRunning(const CYMString& name) { return CheckProcessIsRunning(name.c_str()); }
// Full path of the program a live process runs; "" when the process is
// gone, a zombie, or not readable.
CYMString GetProcessFullPathByPid(pid_t pid);
// Whether `pid` names a live process that is not a zombie.
bool IsProcessAlive(pid_t pid);

}  // namespace moxbase
