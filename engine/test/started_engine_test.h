// Elements fed their start tags, and the fixture of tests that call them on
// a started engine: the page declares the variables the cases name,
// standard output goes to a file in `Folder` (a zolm_test::TempDir or
// TempRoot), and the engine stops at the end. The engine keeps the first
// page of a process: each case runs in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "markvm/IMarkVmManager.h"
#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"
#include "runtime_test_support.h"
#include "testsupport.h"

namespace runtime_test {

// Feeds the element its start tag as the parser does.
template <class T>
std::unique_ptr<T> Parsed(std::vector<const char*> attributes) {
  std::unique_ptr<T> element(new T);
  attributes.push_back(nullptr);
  element->OnStartElement("tag", attributes.data(), nullptr);
  return element;
}

template <class Folder>
class CStartedEngineTest : public ::testing::Test {
 protected:
  // Starts the engine on a page of `text`; call it through
  // ASSERT_NO_FATAL_FAILURE.
  void StartPage(const std::string& text) {
    CYMThreadManager::Instance()->Init();
    m_capture.reset(new zolm_test::StdoutCapture(m_folder.path() + "/stdout.txt"));
    const std::string page = m_folder.path() + "/main.mlang";
    zolm_test::WriteFile(page, text);
    ASSERT_EQ(CYM_OK, markvm::IMarkVmManager::Instance()->CreateMarkVm(m_engine));
    ASSERT_EQ(CYM_OK, m_engine->StartEngine(page, nullptr, nullptr));
  }
  void TearDown() override {
    if (m_engine) m_engine->StoptEngine();
    m_engine = nullptr;
    m_capture.reset();
  }
  markvm::CMarkVm* Engine() const { return AsEngine(m_engine.Get()); }
  void OnEngine(std::function<void()> fn) {
    zolm_test::RunOn(Engine()->GetEngineThread(), [&] {
      fn();
      return 0;
    });
  }
  markvm::CXmlContext* Context() const {
    markvm::CXmlContext* main = nullptr;
    Engine()->GetContainer().LookupSession(0)->GetContext(&main);
    return main;
  }

  Folder m_folder;
  std::unique_ptr<zolm_test::StdoutCapture> m_capture;
  CYMAutoPtr<markvm::IMarkVm> m_engine;
};

}  // namespace runtime_test
