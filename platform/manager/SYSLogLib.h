// The syslog library of a process: the service decides how much is logged
// (it sends the trace level with 180 at registration and 177 on a change)
// and the process sends each record that passes that level as one 178.
//
//   CanTrace(level)    true when level != 0, the library's level != 0 and
//                      (the library's level >= level, or level == 4)
//   TraceText(l, text) 178: u32 getpid, u32 the low 32 bits of
//                      pthread_self, u32 level, u32 T, the T text bytes
//                      (big-endian, no terminating zero); nothing when no
//                      buffer can be had. It does not consult the level:
//                      callers ask CanTrace first. A text longer than one
//                      message carries (kZOLMSysLogMaxText) is cut to fit.
//   180 (data u32)     sets the level and answers 179 with the process name
//   177 (data u32)     sets the level, no answer
// A 177 or 180 under 4 data bytes, and every other type, is ignored.
//
// The level starts at 0 (nothing passes) and is written on the manager's
// thread only; CanTrace may be called from any thread. TraceText sends
// through the manager, whose link belongs to its thread: call it there
// unless the transport owner's send may be called from other threads.
//
// The process-wide current process (GetCurrentZOLM) lets code without the
// process object reach the log: each CSYSLogLib constructed sets it to its
// manager (the last manager constructed wins), InitZOLMSyslog sets it
// explicitly. A library whose manager is the current process clears it
// when it goes, so the pointer never outlives its process object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZOLMFeatureLib.h"
#include "moxbase/moxbase.h"

namespace zolm {

class IZOLMProcess;

// The fixed part of a 178 record before the text.
constexpr size_t kZOLMSysLogRecordHeader = 16;
// The longest text one 178 carries: 65535 - 12 - 16.
constexpr size_t kZOLMSysLogMaxText = 65507;

class ISYSLog {
 public:
  virtual bool CanTrace(int level) = 0;
  virtual void TraceText(int level, char* text) = 0;
  virtual ~ISYSLog() = default;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class CSYSLogLib : public ISYSLog, public CZOLMFeatureLib {
 public:
  // Level 0, the name from GetProcessName; sets the current process to
  // `manager`.
  explicit CSYSLogLib(CZOLMManager* manager);
  ~CSYSLogLib() override;

  bool CanTrace(int level) override;
  void TraceText(int level, char* text) override;
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

  int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
  const CYMString& GetProcessName() const { return m_name; }

 private:
  std::atomic<int> m_level{0};
  CYMString m_name;
};

// Sets the process-wide current process.
void InitZOLMSyslog(IZOLMProcess* process);
// The process-wide current process; null until one is set.
IZOLMProcess* GetCurrentZOLM();

// Stream value: SYSLOG_HEX turns the one-shot hex flag on, SYSLOG_DEC off.
enum SYSLOGOrdix { SYSLOG_HEX = 0, SYSLOG_DEC = 1 };

// Builds a record's text in the caller's buffer with stream operators,
// without allocating. The buffer is zero-filled at construction and reset;
// an append copies at most size - length - 64 bytes (none when the buffer
// is 64 bytes or less), so the last 64 bytes are never written and the
// text stays zero-terminated; a text that does not fit is cut silently.
// Integers and pointers clear the hex flag after them, so hex applies to
// the next number only; texts and floating values leave it as it is.
class SYSLOG_Text_Formator {
 public:
  SYSLOG_Text_Formator(char* buffer, size_t size);
  virtual ~SYSLOG_Text_Formator() {}
  SYSLOG_Text_Formator(const SYSLOG_Text_Formator&) = delete;
  SYSLOG_Text_Formator& operator=(const SYSLOG_Text_Formator&) = delete;

  // "%d" of the value widened to int ("%x" with the flag on).
  SYSLOG_Text_Formator& operator<<(char value);
  SYSLOG_Text_Formator& operator<<(int value);
  SYSLOG_Text_Formator& operator<<(unsigned char value);
  SYSLOG_Text_Formator& operator<<(short value);
  SYSLOG_Text_Formator& operator<<(unsigned short value);
  // "%u" / "%x", "%ld" / "%lx", "%lu" / "%lx", "%lld" / "%llx", "%llu" / "%llx".
  SYSLOG_Text_Formator& operator<<(unsigned int value);
  SYSLOG_Text_Formator& operator<<(long value);
  SYSLOG_Text_Formator& operator<<(unsigned long value);
  SYSLOG_Text_Formator& operator<<(long long value);
  SYSLOG_Text_Formator& operator<<(unsigned long long value);
  // "%f" as a double.
  SYSLOG_Text_Formator& operator<<(float value);
  SYSLOG_Text_Formator& operator<<(double value);
  // "0x" followed by "%llx" of the pointer value.
  SYSLOG_Text_Formator& operator<<(const void* value);
  // The text up to its terminating zero; a null pointer appends nothing.
  SYSLOG_Text_Formator& operator<<(const char* text);
  SYSLOG_Text_Formator& operator<<(const CYMString& text);
  SYSLOG_Text_Formator& operator<<(const std::string& text);
  SYSLOG_Text_Formator& operator<<(SYSLOGOrdix ordix);

  // Appends like operator<<(const char*).
  SYSLOG_Text_Formator& advance(const char* text);
  uint8_t get_hex_flag() const { return m_hex; }
  void set_hex_flag(uint8_t flag) { m_hex = flag; }
  // Length 0, flag off, the buffer zero-filled again.
  void reset();
  operator char*() { return m_buffer; }
  uint64_t length() const { return m_length; }

 private:
  void Append(const char* text, size_t n);
  // Formats an integer with the decimal or the hex format, then clears the
  // flag.
  template <class T>
  SYSLOG_Text_Formator& Number(const char* decimal, const char* hex, T value);

  char* m_buffer;
  size_t m_size;
  uint64_t m_length = 0;
  uint8_t m_hex = 0;
};

}  // namespace zolm
