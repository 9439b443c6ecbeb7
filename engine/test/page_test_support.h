// The fixture of tests that run pages in a real engine: a temporary folder,
// standard output sent to a file there (shown when the test fails) and the
// engine stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "markvm/IMarkVm.h"
#include "markvm/IMarkVmManager.h"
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

  // Starts the engine on a main page of `text` with `sink`; call it through
  // ASSERT_NO_FATAL_FAILURE.
  void StartPage(const std::string& text, markvm::IMarkVmSink* sink = nullptr) {
    const std::string path = m_dir.path() + "/main.mlang";
    zolm_test::WriteFile(path, text);
    ASSERT_EQ(CYM_OK, markvm::IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(path, sink, nullptr));
  }

  // The script log's texts in order, the time prefix cut off; lines that
  // begin with `alsoPrefix` (when one is given) are kept whole among them.
  std::vector<std::string> Log(const std::string& alsoPrefix = std::string()) const {
    std::vector<std::string> out;
    std::istringstream in(m_capture->Text());
    std::string line;
    static const std::regex kLog(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] (.*)$)");
    while (std::getline(in, line)) {
      std::smatch match;
      if (std::regex_match(line, match, kLog)) {
        out.push_back(match[1]);
      } else if (!alsoPrefix.empty() && line.rfind(alsoPrefix, 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  zolm_test::TempDir m_dir;
  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
  CYMAutoPtr<markvm::IMarkVm> m_engine;
};

}  // namespace page_test
