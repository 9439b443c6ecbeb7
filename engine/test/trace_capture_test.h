// A fixture that collects every trace line (all levels up to 9) while a
// test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxbase/moxbase.h"

class CTraceCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IYMTraceManager::Instance()->SetLevel(9);
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) { traces.push_back(line); });
  }
  void TearDown() override { IYMTraceManager::Instance()->SetCapture(nullptr); }

  bool Traced(const std::string& text) const {
    for (const auto& line : traces) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Trace lines (without their time and thread prefix) that contain `text`.
  std::vector<std::string> TracesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : traces) {
      size_t at = line.find(text);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  std::vector<std::string> traces;
};
