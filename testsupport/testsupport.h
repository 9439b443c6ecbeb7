// Helpers shared by the test executables.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace moxbase {
class CYMThread;
}

namespace zolm_test {

// Runs `fn` on `thread` and waits for it (inline when already there).
int RunOn(moxbase::CYMThread* thread, std::function<int()> fn);
// Posts `fn` to `thread` and returns at once.
int PostTo(moxbase::CYMThread* thread, std::function<int()> fn);

// Runs the calling framework thread's loop (the main thread once the thread
// manager is initialised) until `done` holds or `timeoutMs` passes; true
// when `done` held.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Waits without running any loop (for conditions met by other threads).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// A TCP/UDP port on 127.0.0.1 that was free a moment ago.
unsigned short PickLoopbackPort(bool udp = false);

// A fresh folder below /tmp, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// An installation root: a TempDir with the standard folders, exported as
// ZOLM_ROOT for the life of the object.
class TempRoot : public TempDir {
 public:
  TempRoot();
  ~TempRoot();
};

// Writes `text` to `path`, creating folders on the way.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace zolm_test
