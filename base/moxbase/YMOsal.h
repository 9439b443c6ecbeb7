// Environment, real paths and the identity of the running process.
#pragma once

#include <sys/types.h>

#include "YMString.h"

namespace moxbase {

// Value of an environment variable, "" when unset.
CYMString OSAL_GetEnv(const char* name);
// 0 on success.
int OSAL_SetEnv(const char* name, const char* value);
// Canonical absolute path; a directory ends in "/"; "" when the path is missing.
CYMString OSAL_GetRealPath(const char* path);
// Real path of the longest existing prefix followed by the rest, for paths
// that need not exist yet.
CYMString OSAL_GetAbsolutePath(const char* path);
pid_t OSAL_GetCurProcessID();

// Real path of ZOLM_ROOT (no trailing "/") when set, else the parent of the
// executable's folder.
CYMString GetBinHomePath();
// Base name of the running executable (/proc/self/exe).
CYMString GetProcessName();
// Full path of the running executable.
CYMString GetProcessPath();

}  // namespace moxbase
