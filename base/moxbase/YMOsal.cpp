/*
 * Wraps the environment, path resolution and process lookups so that failures mostly come back as
 * empty strings. OSAL_GetAbsolutePath() builds on OSAL_GetRealPath(), retrying it on ever shorter
 * prefixes. GetBinHomePath() prefers the environment and falls back on the location of the
 * executable.
 */
#include "YMOsal.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moxbase {

CYMString OSAL_GetEnv(const char* name) {
  if (!name) return CYMString();
  const char* v = getenv(name);
  return CYMString(v ? v : "");
}

int OSAL_SetEnv(const char* name, const char* value) {
  if (!name || !*name) return CYM_ERROR_INVALID_ARG;
  // A null value sets the variable to an empty string; it doesn't unset it.
  return setenv(name, value ? value : "", 1) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

CYMString OSAL_GetRealPath(const char* path) {
  if (!path || !*path) return CYMString();
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return CYMString();
  CYMString out(buf);
  struct stat st;
  if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode) && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

CYMString OSAL_GetAbsolutePath(const char* path) {
  if (!path || !*path) return CYMString();
  std::string p(path);
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return CYMString();
    p = std::string(cwd) + "/" + p;
  }
  // Walk back to the longest prefix that exists.
  std::string rest;
  std::string prefix = p;
  // With only /a existing, /a/b/c moves "c" and then "b" into rest, and "/a/" + "b/c" is returned.
  // The rest is appended as written, so a ".." in it stays.
  for (;;) {
    CYMString real = OSAL_GetRealPath(prefix.c_str());
    if (!real.empty()) {
      if (rest.empty()) return real;
      if (real.back() != '/') real += '/';
      return real + rest;
    }
    size_t slash = prefix.find_last_of('/');
    if (slash == std::string::npos || prefix == "/") return CYMString(p);
    std::string leaf = prefix.substr(slash + 1);
    rest = rest.empty() ? leaf : leaf + "/" + rest;
    // Keeps "/" as the last prefix to try, since an empty one would never resolve.
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

pid_t OSAL_GetCurProcessID() { return getpid(); }

CYMString GetProcessPath() {
  char buf[PATH_MAX];
  // readlink() adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return CYMString();
  return CYMString(buf, static_cast<size_t>(n));
}

CYMString GetProcessName() {
  CYMString path = GetProcessPath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

CYMString GetBinHomePath() {
  CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  if (!root.empty()) {
    CYMString real = OSAL_GetRealPath(root.c_str());
    // A root that can't be resolved is used as given.
    if (real.empty()) real = root;
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    return real;
  }
  CYMString exe = GetProcessPath();
  // Cuts two components: /opt/app/bin/tool gives /opt/app, while /bin/tool gives "/".
  size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return CYMString("/");
  CYMString folder = exe.substr(0, slash);
  slash = folder.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? CYMString("/") : folder.substr(0, slash);
}

}  // namespace moxbase
