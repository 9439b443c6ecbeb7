#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "moxbase/moxbase.h"

namespace zolm_test {

namespace fs = std::filesystem;

int RunOn(CYMThread* thread, std::function<int()> fn) { return SendCall(thread, std::move(fn)); }

int PostTo(CYMThread* thread, std::function<int()> fn) { return PostCall(thread, std::move(fn)); }

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  CYMThread* self = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (self) {
      self->RunOnce();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

unsigned short PickLoopbackPort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  // Short paths: local socket paths below the root must fit in 108 bytes.
  char tmpl[] = "/tmp/zt.XXXXXX";
  char* made = mkdtemp(tmpl);
  m_path = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (m_path != "/tmp") fs::remove_all(m_path, ec);
}

TempRoot::TempRoot() {
  for (const char* sub : {"bin", "conf", "logs", "libs", "lib", "system", "moxlang", "mldylibs", "xmlpylib",
                          "bootstrap", "resources"}) {
    fs::create_directories(fs::path(path()) / sub);
  }
  setenv("ZOLM_ROOT", path().c_str(), 1);
}

TempRoot::~TempRoot() { unsetenv("ZOLM_ROOT"); }

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace zolm_test
