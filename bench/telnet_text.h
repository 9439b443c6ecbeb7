// The command-line benchmarks' view of a telnet session's text.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "testsupport.h"

namespace zolm_bench {

// Text as a terminal shows it: telnet negotiation (IAC and two bytes) is
// skipped. Has looks for a text since the last Mark.
class CTelnetText {
 public:
  void Add(const char* data, size_t n) { m_filter.Append(data, n, m_text); }
  bool Has(const std::string& text) const { return m_text.find(text, m_from) != std::string::npos; }
  void Mark() {
    m_text.clear();
    m_from = 0;
  }
  size_t Size() const { return m_text.size(); }
  const std::string& Str() const { return m_text; }
  // Reads socket `fd` until `text` arrives; false on close or time-out.
  bool ReadUntil(int fd, const std::string& text, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (!Has(text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      Add(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::string m_text;
  size_t m_from = 0;
  zolm_test::TelnetFilter m_filter;
};

}  // namespace zolm_bench
