#include "YMProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "YMTrace.h"

namespace moxbase {

int OSAL_KillProcess(pid_t pid) {
  // 0 and negative values would signal whole process groups.
  if (pid <= 0) return CYM_ERROR_INVALID_ARG;
  if (pid == getpid()) fflush(nullptr);
  return kill(pid, SIGTERM) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

namespace {

// Closes every descriptor from 3 up except `keep`; only async-signal-safe
// calls, for the child between fork and exec.
void CloseFrom3Except(int keep, long openMax) {
  if (keep > 3 && close_range(3, static_cast<unsigned>(keep - 1), 0) == 0 &&
      close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0)
    return;
  if (keep == 3 && close_range(4, ~0U, 0) == 0) return;
  for (long fd = 3; fd < openMax; ++fd)
    if (fd != keep) close(static_cast<int>(fd));
}

}  // namespace

int OSAL_CreateProcess(const char* path, const std::vector<CYMString>& args, pid_t* pid, int* execError) {
  if (pid) *pid = -1;
  if (execError) *execError = 0;
  if (!path || !*path) return CYM_ERROR_INVALID_ARG;
  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path));
  for (const CYMString& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax < 0) openMax = 1024;

  // The exec error travels back through a close-on-exec pipe: end of file
  // means the exec succeeded.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return CYM_ERROR_FAILURE;
  pid_t child = fork();
  if (child < 0) {
    CYM_TRACE(0, "OSAL_CreateProcess, fork failed, path=" << path << " err=" << errno);
    close(fds[0]);
    close(fds[1]);
    return CYM_ERROR_FAILURE;
  }
  if (child == 0) {
    close(fds[0]);
    CloseFrom3Except(fds[1], openMax);
    // The program starts with default signal handling, not our ignored
    // SIGPIPE nor a blocked mask of the forking thread.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path, argv.data());
    int err = errno;
    ssize_t ignored = write(fds[1], &err, sizeof(err));
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    CYM_TRACE(0, "OSAL_CreateProcess, exec failed, path=" << path << " err=" << err);
    if (execError) *execError = err;
    return CYM_ERROR_FAILURE;
  }
  if (pid) *pid = child;
  return CYM_OK;
}

namespace {

// State letter of /proc/<pid>/stat: after the last ')' of the command name,
// which may itself hold spaces and parentheses. 0 when unreadable.
char ProcessState(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* paren = strrchr(buf, ')');
  if (!paren || paren[1] != ' ' || !paren[2]) return 0;
  return paren[2];
}

bool IsLiveState(char state) { return state != 0 && state != 'Z' && state != 'X' && state != 'x'; }

CYMString ExePath(pid_t pid) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof(buf) - 1);
  if (n <= 0) return CYMString();
  CYMString out(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs reads as "<path> (deleted)".
  static const char kDeleted[] = " (deleted)";
  const size_t kLen = sizeof(kDeleted) - 1;
  if (out.size() > kLen && out.compare(out.size() - kLen, kLen, kDeleted) == 0) out.resize(out.size() - kLen);
  return out;
}

CYMString Argv0(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CYMString();
  char buf[PATH_MAX + 1];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return CYMString();
  buf[n] = '\0';
  return CYMString(buf);
}

bool NameMatches(const CYMString& path, const char* name, bool full) {
  if (path.empty()) return false;
  if (full) return path == name;
  size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? path : path.substr(slash + 1)) == name;
}

}  // namespace

bool IsProcessAlive(pid_t pid) { return pid > 0 && IsLiveState(ProcessState(pid)); }

int GetProcessIDByName(const char* name, pid_t& pid) {
  if (!name || !*name) return CYM_ERROR_FAILURE;
  bool full = strchr(name, '/') != nullptr;
  DIR* dir = opendir("/proc");
  if (!dir) return CYM_ERROR_FAILURE;
  pid_t best = 0;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long value = strtol(e->d_name, &end, 10);
    if (!end || *end || value <= 0 || value > INT_MAX) continue;
    pid_t candidate = static_cast<pid_t>(value);
    if (best && candidate >= best) continue;
    if (!IsLiveState(ProcessState(candidate))) continue;
    if (NameMatches(ExePath(candidate), name, full) || NameMatches(Argv0(candidate), name, full)) {
      // It may have ended while it was looked at.
      if (IsProcessAlive(candidate)) best = candidate;
    }
  }
  closedir(dir);
  if (!best) return CYM_ERROR_FAILURE;
  pid = best;
  return CYM_OK;
}

bool CheckProcessIsRunning(const char* name) {
  pid_t pid = 0;
  return GetProcessIDByName(name, pid) == CYM_OK;
}

CYMString GetProcessFullPathByPid(pid_t pid) {
  if (!IsProcessAlive(pid)) return CYMString();
  return ExePath(pid);
}

}  // namespace moxbase
