#include "YMSingleton.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "YMThreadManager.h"

namespace moxbase {

namespace {

struct CleanUpList {
  std::vector<CYMCleanUpBase*> entries;
  bool registered = false;
  bool done = false;
};

CleanUpList& List() {
  static CleanUpList* s_list = new CleanUpList;  // reachable until exit
  return *s_list;
}

void RunAtExit() { CYMCleanUpBase::CleanupAll(); }

}  // namespace

CYMCleanUpBase::CYMCleanUpBase() {
  CYMMutexGuard guard(GetSingletonMutex());
  CleanUpList& list = List();
  list.entries.push_back(this);
  if (!list.registered) {
    list.registered = true;
    // Exit handlers run last first: OpenSSL, when the process has it, sets
    // up (and registers its clean-up) before ours, so that the framework's
    // threads have ended, their OpenSSL state given back, when it cleans up.
    // A call without options returns at once: it asks for the error
    // strings, which OpenSSL's first use loads anyway.
    using Init = int (*)(uint64_t, const void*);
    constexpr uint64_t kLoadCryptoStrings = 0x2;  // OPENSSL_INIT_LOAD_CRYPTO_STRINGS
    if (auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) init(kLoadCryptoStrings, nullptr);
    atexit(&RunAtExit);
  }
}

CYMCleanUpBase::~CYMCleanUpBase() {
  CYMMutexGuard guard(GetSingletonMutex());
  auto& entries = List().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (*it == this) {
      entries.erase(it);
      break;
    }
  }
}

void CYMCleanUpBase::CleanupAll() {
  {
    CYMMutexGuard guard(GetSingletonMutex());
    if (List().done) return;
    List().done = true;
  }
  CYMThreadManager::StopAllThreadsForExit();
  for (;;) {
    CYMCleanUpBase* last = nullptr;
    {
      CYMMutexGuard guard(GetSingletonMutex());
      if (List().entries.empty()) break;
      last = List().entries.back();
      List().entries.pop_back();
    }
    delete last;
  }
}

}  // namespace moxbase
