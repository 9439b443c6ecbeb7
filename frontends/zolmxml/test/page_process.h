// A page run by the zolmxml program in a process of its own, below a fresh
// installation root, with its standard output and trace in files there; and
// a python3 peer whose lines the test reads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "page_log.h"
#include "testsupport.h"

namespace zolmxml_test {

// A page of the application scope with declarations, a main function and
// handlers.
inline std::string Page(const std::string& declarations, const std::string& main,
                        const std::string& handlers = std::string()) {
  return "<moxlang scope=\"application\">" + declarations + "<function name=\"main\">" + main +
         "</function><events>" + handlers + "</events></moxlang>";
}

inline std::string Port(unsigned short port) { return std::to_string(port); }

// An HTTP server page on `port` that takes the WebSocket of each request
// (its id in "wsid") and answers each message with "echo " and the message;
// it logs "listening" once it listens. `handlers` come after its own.
inline std::string WebSocketEchoPage(unsigned short port, const std::string& handlers = std::string()) {
  return Page("<object name=\"srv\"/><string name=\"wsid\" value=\"''\"/>",
              "<http-server object=\"srv\" listen=\"'127.0.0.1:" + Port(port) +
                  "'\" connected-event=\"'h.c'\" disconnected-event=\"'h.d'\" data-event=\"'h.r'\"/>"
                  "<log>listening</log>",
              "<onevent event=\"h.r\"><script>context.wsid.setValue(event.getParam('transportid'));</script>"
              "<websocket-accept object=\"srv\" transportid=\"event.getParam('transportid')\" open-event=\"'ws.o'\" "
              "data-event=\"'ws.m'\" disconnect-event=\"'ws.x'\"/></onevent>"
              "<onevent event=\"ws.m\"><websocket-sendtext object=\"srv\" transport=\"wsid\" "
              "content=\"'echo ' + event.getParam('eventdata')\"/></onevent>" +
                  handlers);
}

// The runner over one page. "@ROOT@" in the page stands for the root's
// path; "{{" script "}}" is the inline script form (escaped for XML when
// the page is written). Stopped (killed) at the end of the object: the
// runner does not stop at the end of a script.
class CPageProcess {
 public:
  CPageProcess() = default;
  ~CPageProcess() { Stop(); }
  CPageProcess(const CPageProcess&) = delete;
  CPageProcess& operator=(const CPageProcess&) = delete;

  const std::string& Root() const { return m_root.path(); }

  void Start(const std::string& page) {
    const std::string file = Root() + "/page.mlang";
    zolm_test::WriteFile(file, ReplaceAll(ReplaceAll(ReplaceAll(page, "@ROOT@", Root()), "{{", "&lt;%="), "}}",
                                          "%&gt;"));
    const std::string out = OutPath();
    const std::string err = ErrPath();
    m_pid = fork();
    if (m_pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
      setenv("ZOLM_TRACE", "stderr", 1);
      execl(ZOLMXML_PROGRAM, ZOLMXML_PROGRAM, "-f", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void Stop() {
    if (m_pid <= 0) return;
    if (!Ended()) {
      int status = 0;
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    m_exited = false;
  }

  std::vector<std::string> Log() const { return LogLines(Out()); }
  std::string Out() const { return ReadFileText(OutPath()); }
  std::string Trace() const { return ReadFileText(ErrPath()); }
  size_t Count(const std::string& line) const {
    const std::vector<std::string> log = Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
  }
  // Waits (a minute at most) until the log holds `line` at least `times`
  // times; false when the runner ended or the time ran out.
  bool WaitFor(const std::string& line, size_t times = 1) const {
    return zolm_test::WaitUntil([&] { return Count(line) >= times || Ended(); }, 60000) && Count(line) >= times;
  }
  bool WaitForTrace(const std::string& fragment) const {
    return zolm_test::WaitUntil([&] { return Trace().find(fragment) != std::string::npos || Ended(); }, 60000) &&
           Trace().find(fragment) != std::string::npos;
  }
  // Everything the runner wrote, for failure messages.
  std::string Dump() const { return "--- log ---\n" + Out() + "\n--- trace ---\n" + Trace(); }

 private:
  std::string OutPath() const { return Root() + "/out.txt"; }
  std::string ErrPath() const { return Root() + "/err.txt"; }
  // Reaps the runner once it has ended.
  bool Ended() const {
    if (m_pid <= 0 || m_exited) return true;
    int status = 0;
    m_exited = waitpid(m_pid, &status, WNOHANG) == m_pid;
    return m_exited;
  }

  zolm_test::TempRoot m_root;
  pid_t m_pid = -1;
  mutable bool m_exited = false;
};

inline bool HavePython3() { return access("/usr/bin/python3", X_OK) == 0; }

// A python3 program whose standard output (and errors) the test reads line
// by line. The program bounds its own waits (socket time-outs), so every
// read ends.
class CPythonPeer {
 public:
  CPythonPeer(const std::string& folder, const std::string& name, const std::string& program,
              const std::string& arguments) {
    const std::string file = folder + "/" + name + ".py";
    zolm_test::WriteFile(file, program);
    m_pipe = popen(("exec /usr/bin/python3 '" + file + "' " + arguments + " 2>&1").c_str(), "r");
  }
  ~CPythonPeer() { Close(); }
  CPythonPeer(const CPythonPeer&) = delete;
  CPythonPeer& operator=(const CPythonPeer&) = delete;

  // The next line without its newline; "" at the end.
  std::string Line() {
    char buffer[4096];
    if (!m_pipe || !fgets(buffer, sizeof(buffer), m_pipe)) return std::string();
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    m_lines.push_back(line);
    return line;
  }
  // The exit status (0 when the program ended well).
  int Close() {
    if (!m_pipe) return m_status;
    m_status = pclose(m_pipe);
    m_pipe = nullptr;
    return m_status;
  }
  // What was read so far, for failure messages.
  std::string Seen() const {
    std::string text;
    for (const std::string& line : m_lines) text += line + "\n";
    return text;
  }

 private:
  FILE* m_pipe = nullptr;
  int m_status = -1;
  std::vector<std::string> m_lines;
};

// Fails the case when the page's trace holds a sanitizer report.
inline void ExpectNoSanitizerReport(const CPageProcess& page) {
  const std::string trace = page.Trace();
  EXPECT_EQ(std::string::npos, trace.find("ERROR: AddressSanitizer")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("runtime error:")) << trace;
}

}  // namespace zolmxml_test
