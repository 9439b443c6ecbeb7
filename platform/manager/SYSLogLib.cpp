/*
 * Carries trace text to the service and holds the level the service sets. A caller builds a line
 * with the stream operators, asks CanTrace, then passes the text to TraceText, which packs it
 * behind a fixed header and sends it. Incoming messages change the level that CanTrace reads. A
 * process-wide pointer, set by the library's constructor, lets code find the process without being
 * handed it.
 */
#include "SYSLogLib.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"

namespace zolm {

namespace {

// Atomic because it may be read on one thread while a library is built or destroyed on another.
std::atomic<IZOLMProcess*> g_currentProcess{nullptr};

// The low 32 bits of the calling thread's pthread_t (an integer or a
// pointer, depending on the C library).
uint32_t ThreadWord() { return static_cast<uint32_t>((uintptr_t)pthread_self()); }

}  // namespace

void InitZOLMSyslog(IZOLMProcess* process) { g_currentProcess.store(process); }

IZOLMProcess* GetCurrentZOLM() { return g_currentProcess.load(); }

// ------------------------------------------------------------ CSYSLogLib

CSYSLogLib::CSYSLogLib(CZOLMManager* manager) : CZOLMFeatureLib(manager), m_name(moxbase::GetProcessName()) {
  InitZOLMSyslog(manager);
}

CSYSLogLib::~CSYSLogLib() {
  IZOLMProcess* mine = m_manager;
  // Clears the pointer only if it still names this library's manager. With managers A and B built
  // in that order it names B, so destroying A's library leaves it alone.
  g_currentProcess.compare_exchange_strong(mine, nullptr);
}

bool CSYSLogLib::CanTrace(int level) {
  // Read once, so both tests below use the same value even if the manager's thread stores a new
  // level in between.
  const int current = GetLevel();
  // With the library at 3, levels 1 to 3 pass and 5 does not. Level 4 passes at any setting but 0.
  return level != 0 && current != 0 && (current >= level || level == 4);
}

void CSYSLogLib::TraceText(int level, char* text) {
  // A null text still sends a record: the 16 header bytes with T = 0.
  size_t n = text ? strlen(text) : 0;
  // One message carries at most kZOLMSysLogMaxText bytes of text: a longer
  // one keeps its beginning rather than being lost whole.
  if (n > kZOLMSysLogMaxText) n = kZOLMSysLogMaxText;
  CYMMessageBlock* record = nullptr;
  try {
    record = new CYMMessageBlock(kZOLMSysLogRecordHeader + n);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The four words sit at offsets 0, 4, 8 and 12 and the text at 16, so "abc" gives T = 3 and a
  // record of 19 bytes.
  char* p = record->GetTopLevelWritePtr();
  CYMPutBE32(p, static_cast<uint32_t>(getpid()));
  CYMPutBE32(p + 4, ThreadWord());
  CYMPutBE32(p + 8, static_cast<uint32_t>(level));
  CYMPutBE32(p + 12, static_cast<uint32_t>(n));
  if (n) memcpy(p + kZOLMSysLogRecordHeader, text, n);
  // The writes through p do not move the block's write pointer; without this step the block would
  // count as empty.
  record->AdvanceTopLevelWritePtr(kZOLMSysLogRecordHeader + n);
  // The record's own area goes out shared, without a second copy.
  Send(utils::ZOLM_SYSLOG_TRACE_TEXT, 0, *record);
  delete record;
}

void CSYSLogLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  if (type != utils::ZOLM_SYSLOG_SET_LEVEL && type != utils::ZOLM_SYSLOG_START_NOTIFY) return;
  if (!data || length < 4) return;
  // Stored before the answer goes out, so the new level already applies when the service hears
  // back.
  m_level.store(static_cast<int>(CYMGetBE32(data)), std::memory_order_relaxed);
  if (type == utils::ZOLM_SYSLOG_START_NOTIFY) Send(utils::ZOLM_SYSLOG_REPLY, 0, m_name.data(), m_name.size());
}

// ------------------------------------------------------------ SYSLOG_Text_Formator

SYSLOG_Text_Formator::SYSLOG_Text_Formator(char* buffer, size_t size) : m_buffer(buffer), m_size(buffer ? size : 0) {
  if (m_buffer && m_size) memset(m_buffer, 0, m_size);
}

void SYSLOG_Text_Formator::reset() {
  m_length = 0;
  m_hex = 0;
  if (m_buffer && m_size) memset(m_buffer, 0, m_size);
}

void SYSLOG_Text_Formator::Append(const char* text, size_t n) {
  // The last 64 bytes stay zero; no room at all in a buffer of 64 or less.
  const uint64_t used = m_length + 64;
  // Compared before subtracting because the values are unsigned and would wrap. Size 256 with 100
  // bytes used gives 256 - 164 = 92, so a text of 120 bytes is cut to 92.
  const uint64_t room = m_size > used ? m_size - used : 0;
  const size_t copy = n < room ? n : static_cast<size_t>(room);
  if (!copy) return;
  memcpy(m_buffer + m_length, text, copy);
  m_length += copy;
}

template <class T>
SYSLOG_Text_Formator& SYSLOG_Text_Formator::Number(const char* decimal, const char* hex, T value) {
  // The longest 64-bit decimal, with its sign, has 20 characters, so 32 bytes hold any integer.
  // Each caller must pass formats that match T.
  char text[32];
  const int n = snprintf(text, sizeof(text), m_hex ? hex : decimal, value);
  if (n > 0) Append(text, static_cast<size_t>(n));
  m_hex = 0;
  return *this;
}

// Written as a number, not a character: 'A' gives 65, or 41 after SYSLOG_HEX.
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(char value) {
  return Number("%d", "%x", static_cast<int>(value));
}
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(int value) { return Number("%d", "%x", value); }
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(unsigned char value) {
  return Number("%d", "%x", static_cast<int>(value));
}
// Widening keeps the sign, so -1 in hex prints as ffffffff, not ffff.
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(short value) {
  return Number("%d", "%x", static_cast<int>(value));
}
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(unsigned short value) {
  return Number("%d", "%x", static_cast<int>(value));
}
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(unsigned int value) { return Number("%u", "%x", value); }
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(long value) { return Number("%ld", "%lx", value); }
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(unsigned long value) { return Number("%lu", "%lx", value); }
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(long long value) { return Number("%lld", "%llx", value); }
SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(unsigned long long value) {
  return Number("%llu", "%llx", value);
}

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(float value) { return *this << static_cast<double>(value); }

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(double value) {
  // Up to 309 digits before the point for the largest doubles.
  char text[400];
  const int n = snprintf(text, sizeof(text), "%f", value);
  // snprintf returns the length it wanted, not what it stored; the cap keeps Append inside the
  // array.
  if (n > 0) Append(text, static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
  return *this;
}

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(const void* value) {
  char text[32];
  const int n = snprintf(text, sizeof(text), "0x%llx",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
  if (n > 0) Append(text, static_cast<size_t>(n));
  m_hex = 0;
  return *this;
}

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(const char* text) {
  if (text) Append(text, strlen(text));
  return *this;
}

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(const CYMString& text) { return *this << text.c_str(); }

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(const std::string& text) { return *this << text.c_str(); }

SYSLOG_Text_Formator& SYSLOG_Text_Formator::operator<<(SYSLOGOrdix ordix) {
  // SYSLOG_HEX is 0 while the flag is 1 for hex, so the enum value cannot be stored directly.
  if (ordix == SYSLOG_HEX) m_hex = 1;
  if (ordix == SYSLOG_DEC) m_hex = 0;
  return *this;
}

SYSLOG_Text_Formator& SYSLOG_Text_Formator::advance(const char* text) { return *this << text; }

}  // namespace zolm
