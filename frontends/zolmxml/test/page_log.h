// The lines a page's log elements wrote, read from the runner's output,
// and a run of the runner on a page.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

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

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct PageOutput {
  std::vector<std::string> log;  // the log lines
  std::string out, trace;        // standard output, standard error (the trace)
  bool exited = false;           // the runner ended by itself
  bool done = false;             // `done` held for the last output
};

// What the run at `folder` wrote so far.
inline PageOutput ReadPageOutput(const std::string& folder) {
  PageOutput run;
  run.out = ReadFileText(folder + "/out.txt");
  run.trace = ReadFileText(folder + "/err.txt");
  run.log = LogLines(run.out);
  return run;
}

// Runs `zolmxml -f page` with its trace on standard error and the given
// environment changes (an empty value unsets the variable), until `done`
// holds for what it wrote, or it ends, or a minute has passed; then ends
// it. Its output files go to `folder`.
// A page is through once the trace holds `closing`, or, with no closing
// text, once its last log line is "done".
inline std::function<bool(const PageOutput&)> PageEndsAt(const std::string& closing = std::string()) {
  return [closing](const PageOutput& out) {
    if (!closing.empty()) return out.trace.find(closing) != std::string::npos;
    return !out.log.empty() && out.log.back() == "done";
  };
}

inline PageOutput RunZolmxmlPage(const std::string& page, const std::string& folder,
                                 const std::function<bool(const PageOutput&)>& done,
                                 const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const std::string outPath = folder + "/out.txt", errPath = folder + "/err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
    setenv("ZOLM_TRACE", "stderr", 1);
    for (const auto& e : environment) {
      if (e.second.empty()) {
        unsetenv(e.first.c_str());
      } else {
        setenv(e.first.c_str(), e.second.c_str(), 1);
      }
    }
    execl(ZOLMXML_PROGRAM, ZOLMXML_PROGRAM, "-f", page.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool exited = false;
  zolm_test::WaitUntil(
      [&] {
        if (waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
        return exited || done(ReadPageOutput(folder));
      },
      60000);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  PageOutput run = ReadPageOutput(folder);
  run.exited = exited;
  run.done = done(run);
  return run;
}

}  // namespace zolmxml_test
