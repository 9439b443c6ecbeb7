// The fixture of tests that run pages in a real engine: a temporary folder,
// standard output sent to a file there (shown when the test fails) and the
// engine stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace page_test {

class CEnginePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CYMThreadManager::Instance()->Init();
    m_capture.reset(new zolm_test::StdoutCapture(m_dir.path() + "/stdout.txt"));
  }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
    m_engine = nullptr;
    std::string text = m_capture->Text();
    m_capture.reset();
    if (HasFailure()) fprintf(stderr, "--- standard output of the test ---\n%s\n", text.c_str());
  }

  zolm_test::TempDir m_dir;
  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
  CYMAutoPtr<markvm::IMarkVm> m_engine;
};

}  // namespace page_test
