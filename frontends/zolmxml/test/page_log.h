// The lines a page's log elements wrote, read from the runner's output.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zolmxml_test {

// The text of each "[MM/DD/YYYY hh:mm:ss.mmm] text" line, in order.
inline std::vector<std::string> LogLines(const std::string& out) {
  static const std::regex kLogLine(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] (.*)$)");
  std::vector<std::string> log;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kLogLine)) log.push_back(match[1]);
  }
  return log;
}

}  // namespace zolmxml_test
