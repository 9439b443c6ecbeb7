/*
 * Exercises the registry through its public interface: look-ups in both directions, replacement,
 * rejected arguments and concurrent readers. The tests share one singleton and the same four
 * global objects, so each must remove the pairs it adds; a leftover pair for g_process1 would
 * break the not-found checks of another test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "moxbase/YMDefines.h"
#include "zolmmoxlang/IZOLMMoxLangLib.h"

using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_FOUND;

// Stand-ins for the two interfaces, which the library only forward-declares.
namespace zolm {
class IZOLMProcess {
 public:
  virtual ~IZOLMProcess() = default;
};
}  // namespace zolm
namespace markvm {
class IMarkVm {
 public:
  virtual ~IMarkVm() = default;
};
}  // namespace markvm

namespace {
// Only the addresses matter, since the library stores and compares these pointers without calling
// through them.
zolm::IZOLMProcess g_process1, g_process2;
markvm::IMarkVm g_vm1, g_vm2;
}  // namespace

TEST(ZOLMMoxLangLib, RegisterRecordsThePairBothWays) {
  IZOLMMoxLangLib* lib = IZOLMMoxLangLib::Instance();
  ASSERT_NE(nullptr, lib);
  EXPECT_EQ(lib, IZOLMMoxLangLib::Instance());
  EXPECT_EQ(0, lib->RegisterMarkVm(&g_process1, &g_vm1));
  EXPECT_EQ(&g_vm1, lib->GetMarkVm(&g_process1));
  EXPECT_EQ(&g_process1, lib->GetProcess(&g_vm1));
  EXPECT_EQ(nullptr, lib->GetMarkVm(&g_process2));
  EXPECT_EQ(nullptr, lib->GetProcess(&g_vm2));
  EXPECT_EQ(0, lib->UnregisterMarkVm(&g_process1));
  EXPECT_EQ(nullptr, lib->GetMarkVm(&g_process1));
  EXPECT_EQ(nullptr, lib->GetProcess(&g_vm1));
}

TEST(ZOLMMoxLangLib, RegisteringAgainReplacesAndIsNotAnError) {
  // The script runner registers again after every reconnect (OnProcessRun).
  IZOLMMoxLangLib* lib = IZOLMMoxLangLib::Instance();
  EXPECT_EQ(0, lib->RegisterMarkVm(&g_process1, &g_vm1));
  EXPECT_EQ(0, lib->RegisterMarkVm(&g_process1, &g_vm1));
  EXPECT_EQ(0, lib->RegisterMarkVm(&g_process1, &g_vm2));
  EXPECT_EQ(&g_vm2, lib->GetMarkVm(&g_process1));
  // The new engine overwrote the map entry, so the reverse scan no longer meets g_vm1, which can
  // then be paired with g_process2.
  EXPECT_EQ(nullptr, lib->GetProcess(&g_vm1));
  EXPECT_EQ(0, lib->RegisterMarkVm(&g_process2, &g_vm1));
  EXPECT_EQ(&g_process2, lib->GetProcess(&g_vm1));
  EXPECT_EQ(0, lib->UnregisterMarkVm(&g_process1));
  EXPECT_EQ(0, lib->UnregisterMarkVm(&g_process2));
}

TEST(ZOLMMoxLangLib, NullArgumentsAndUnknownProcess) {
  IZOLMMoxLangLib* lib = IZOLMMoxLangLib::Instance();
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, lib->RegisterMarkVm(nullptr, &g_vm1));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, lib->RegisterMarkVm(&g_process1, nullptr));
  // Also shows that the two rejected registrations above stored nothing.
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, lib->UnregisterMarkVm(&g_process1));
  EXPECT_EQ(CYM_ERROR_NOT_FOUND, lib->UnregisterMarkVm(nullptr));
  EXPECT_EQ(nullptr, lib->GetProcess(nullptr));
}

TEST(ZOLMMoxLangLib, LookupsFromOtherThreadsWhileRegistering) {
  IZOLMMoxLangLib* lib = IZOLMMoxLangLib::Instance();
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        markvm::IMarkVm* vm = lib->GetMarkVm(&g_process1);
        // Null is accepted as well, because a reader may look between an unregister and the next
        // register.
        if (vm == &g_vm1 || vm == &g_vm2) ++seen;
        else if (vm) ADD_FAILURE() << "unexpected engine";
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds store g_vm1, even ones g_vm2, and every third round removes the pair: round 0
    // stores g_vm2 and removes it, round 1 leaves g_vm1 in place, round 2 replaces it with g_vm2.
    lib->RegisterMarkVm(&g_process1, (i & 1) ? &g_vm1 : &g_vm2);
    if (i % 3 == 0) lib->UnregisterMarkVm(&g_process1);
  }
  // The readers see a registered engine (bounded wait: they may start late).
  lib->RegisterMarkVm(&g_process1, &g_vm1);
  // Ends at the first counted look-up, or after 5000 sleeps of at least 1 ms each.
  for (int i = 0; i < 5000 && seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  // The readers loop until stop is set and use this test's locals by reference, so they are joined
  // before those go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(&g_vm1, lib->GetMarkVm(&g_process1));
  EXPECT_EQ(0, lib->UnregisterMarkVm(&g_process1));
  EXPECT_EQ(nullptr, lib->GetMarkVm(&g_process1));
}
