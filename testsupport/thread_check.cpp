// Makes an entry point called from a thread it does not belong to fail the
// running test (the product only traces it). Linked into every test program.
#include <gtest/gtest.h>

#include "moxbase/moxbase.h"

namespace {

void FailTheRunningTest(const char* where, const void* object) {
  ADD_FAILURE() << "called from a thread it does not belong to: " << (where ? where : "?") << " object=" << object;
}

struct CInstallThreadCheck {
  CInstallThreadCheck() { CYMEnsureSingleThread::SetViolationHandler(&FailTheRunningTest); }
} g_installThreadCheck;

}  // namespace
