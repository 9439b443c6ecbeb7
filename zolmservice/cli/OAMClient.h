// The service side of one attached process's commands: its registrations
// (110), withdrawals (111), output (112), mode changes (113) and ends of
// output (119), the exec exchange (114 and the 3-second wait), the process
// mode (116), write (117), commit (118) and the running configuration read
// from the process's command file.
//
// Threads: the messages are handled on the service's main thread; the exec
// exchange runs on the telnet thread. They meet in the exec channel, which
// outlives the client while a wait is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

// The command line's own commands (full paths, "ip port" for a sub-command),
// which no process may take over; `count` gets their number.
const char* const* OAMBuiltinCommands(size_t& count);

class CCommandBase;
class COAMClient;
class CZOLMServerEndpoint;

// Longest wait for a process's end of output.
constexpr int kOAMExecWaitMs = 3000;
// Words an exec hands to a process (its vector holds the name and 49 words).
constexpr int kOAMExecMaxWords = 49;

// Where the telnet thread waits for the end of an exec and the main thread
// signals it.
struct COAMExecChannel {
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;
  COAMClient* client = nullptr;  // null once the client is gone
  CYMThread* thread = nullptr;   // the client's thread, for the sends
  uint64_t session = 0;          // the session that sent the last exec
  CYMString command;             // and its command
};

// One node of a process's command file, for the running configuration.
class COAMJsonItem {
 public:
  COAMJsonItem(const CYMString& word, const CYMString& parent, const CYMString& value)
      : m_word(word), m_parent(parent), m_value(value) {}
  CYMString GetCommandName() const { return m_parent.empty() ? m_word : CYMString(m_parent + " " + m_word); }
  void SetSubCmd(std::unique_ptr<COAMJsonItem> item) { m_children.push_back(std::move(item)); }
  void GetValueList(std::map<CYMString, CYMString>& out) const;

 private:
  CYMString m_word;
  CYMString m_parent;
  CYMString m_value;
  std::list<std::unique_ptr<COAMJsonItem>> m_children;
};

class COAMClient : public CZOLMServiceClient {
 public:
  explicit COAMClient(CZOLMServerEndpoint* endpoint);
  // Ends a wait on this process, then removes its commands.
  ~COAMClient() override;

  // 110, 111, 112, 113 and 119 of the process; other types are ignored.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // The exec exchange (telnet thread): 114 to the process, then up to 3 s
  // for its end of output.
  static void SendExecPdu(const std::shared_ptr<COAMExecChannel>& channel, int mode, const CYMString& registerString,
                          char** argv, int argc);
  // 116 with the next process mode. The send's result.
  int Notify();
  int WriteCmd();
  int CommitCmd();
  void GetProcessRunningConfig(CYMString& text);

  const std::shared_ptr<COAMExecChannel>& GetChannel() const { return m_channel; }
  const CYMString& GetProcessName() const { return m_processName; }
  const CYMString& GetCmdJsonFile() const { return m_cmdJsonFile; }
  size_t GetCommandCount();
  // Drops a command another registration took over (table mutex held).
  void ForgetCommand(CCommandBase* command);

 private:
  int HandleRegisterCommand(const char* body, size_t length);
  int HandleUnRegisterCommand(const char* body, size_t length);
  int HandleDisplayPdu(const char* body, size_t length);
  int HandleEndModePdu(const char* body, size_t length);
  int HandleEndPrint(const char* body, size_t length);
  int Send(uint16_t type, const char* data, size_t length);
  void Signal();
  // The command file when it is the registering process's own file below
  // <root>/conf; empty otherwise.
  CYMString CheckCmdJsonFile(const CYMString& path, const CYMString& processName);

  std::shared_ptr<COAMExecChannel> m_channel;
  std::list<CYMAutoPtr<CCommandBase>> m_commands;  // under the table mutex
  CYMString m_processName;
  CYMString m_cmdJsonFile;
  std::list<std::unique_ptr<COAMJsonItem>> m_items;
};

}  // namespace zolmservice
}  // namespace zolm
