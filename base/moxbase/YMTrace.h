// Trace manager: one line of at most 2048 bytes per call, written whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "YMDefines.h"

namespace moxbase {

// Fixed-size text builder used by CYM_TRACE. Text past its capacity is cut.
class CYMTextFormatter {
 public:
  enum { kCapacity = 2048 };
  CYMTextFormatter() { m_buf[0] = 0; }

  CYMTextFormatter& operator<<(const char* s);
  CYMTextFormatter& operator<<(const std::string& s) { return Append(s.data(), s.size()); }
  CYMTextFormatter& operator<<(char c) { return Append(&c, 1); }
  CYMTextFormatter& operator<<(bool b) { return *this << (b ? "true" : "false"); }
  CYMTextFormatter& operator<<(int v) { return Signed(v); }
  CYMTextFormatter& operator<<(long v) { return Signed(v); }
  CYMTextFormatter& operator<<(long long v) { return Signed(v); }
  CYMTextFormatter& operator<<(unsigned v) { return Unsigned(v); }
  CYMTextFormatter& operator<<(unsigned long v) { return Unsigned(v); }
  CYMTextFormatter& operator<<(unsigned long long v) { return Unsigned(v); }
  CYMTextFormatter& operator<<(short v) { return Signed(v); }
  CYMTextFormatter& operator<<(unsigned short v) { return Unsigned(v); }
  CYMTextFormatter& operator<<(unsigned char v) { return Unsigned(v); }
  CYMTextFormatter& operator<<(double v);
  CYMTextFormatter& operator<<(const void* p);

  CYMTextFormatter& Append(const char* data, size_t length);
  const char* c_str() const { return m_buf; }
  size_t size() const { return m_len; }

 private:
  CYMTextFormatter& Signed(long long v);
  CYMTextFormatter& Unsigned(unsigned long long v);
  char m_buf[kCapacity];
  size_t m_len = 0;
};

// A result code in a trace line: its number and name, "CYM_ERROR_FAILURE (CYM_ERROR_FAILURE)".
struct CYMResultText {
  explicit CYMResultText(long rv) : m_rv(rv) {}
  long m_rv;
};
inline CYMTextFormatter& operator<<(CYMTextFormatter& out, const CYMResultText& r) {
  return out << r.m_rv << " (" << CYMResultToString(r.m_rv) << ")";
}

class IYMTraceManager {
 public:
  static IYMTraceManager* Instance();

  // Writes one line (a newline is added) when `level` is enabled.
  virtual void Trace(int level, const char* text) = 0;
  virtual bool IsEnabled(int level) const = 0;
  // Name shown in each line and the highest level written (9 all, 0 level 0 only).
  virtual void SetName(const char* name) = 0;
  virtual void SetLevel(int level) = 0;
  // Sends every line to `capture` in place of the output (tests); empty restores.
  virtual void SetCapture(std::function<void(int level, const std::string& line)> capture) = 0;

 protected:
  virtual ~IYMTraceManager() = default;
};

// printf-style trace at level 0.
void STrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace moxbase

// Sets the trace name and level; `flags` is accepted for callers and unused.
extern "C" void cym_log_init(const char* name, int level, int flags);

#define CYM_TRACE(level, expr)                                                     \
  do {                                                                             \
    if (::moxbase::IYMTraceManager::Instance()->IsEnabled(level)) {                \
      ::moxbase::CYMTextFormatter cym_trace_formatter__;                           \
      cym_trace_formatter__ << expr;                                               \
      ::moxbase::IYMTraceManager::Instance()->Trace(level, cym_trace_formatter__.c_str()); \
    }                                                                              \
  } while (0)
