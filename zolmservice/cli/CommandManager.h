// The telnet command line: the command manager with its libcli instance,
// the command table of each mode, the registered commands and the telnet
// listener thread. One session is served at a time.
//
// Threads: registration and withdrawal (the processes' 110 and 111) run on
// the service's main thread; the session, libcli's parsing and the dispatch
// run on the telnet thread. The tables are shared under one mutex, never
// held across an execution's wait. libcli's tree is changed on the telnet
// thread only: the main thread queues each change, and the telnet thread
// applies the queue before a session starts, at each regular tick, when
// input arrives, and when a command or "help" runs (all but the removal of
// the running node). Output reaches the session
// socket under a second mutex, from either thread.
#pragma once

#include <libcli.h>
#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class COAMServer;
class CCommandManager;
struct COAMExecChannel;

// One registered command (the register string is its full path of words).
class CCommandBase : public CYMReferenceControlT<CYMMutexThread> {
 public:
  CCommandBase(CCommandManager* manager, CCommandBase* parent, const CYMString& word, uint32_t privilege, int mode,
               const CYMString& help);
  ~CCommandBase() override;
  CCommandBase(const CCommandBase&) = delete;
  CCommandBase& operator=(const CCommandBase&) = delete;

  // With an OAM client: the exec exchange (114, then up to 3 s for the end);
  // without: nothing. The returned text is empty.
  virtual CYMString ExecCommand(int mode, char** argv, int argc);

  struct cli_command* GetCommand() const { return m_node; }
  struct cli_command* GetParentCommand() const { return m_parent ? m_parent->GetCommand() : nullptr; }
  CCommandBase* GetParent() const { return m_parent.Get(); }
  const CYMString& GetWord() const { return m_word; }
  const CYMString& GetHelp() const { return m_help; }
  uint32_t GetPrivilege() const { return m_privilege; }
  int GetMode() const { return m_mode; }
  void SetCommand(struct cli_command* node) { m_node = node; }
  void SetRegisterString(const CYMString& text) { m_registerString = text; }
  const CYMString& GetRegisterString() const { return m_registerString; }
  void SetOAMClient(const std::shared_ptr<COAMExecChannel>& channel) { m_channel = channel; }
  const std::shared_ptr<COAMExecChannel>& GetOAMChannel() const { return m_channel; }
  // The client that made the entry (a command or a group made for one); it
  // goes when that client goes. None for the one "show".
  void SetOwner(const std::shared_ptr<COAMExecChannel>& owner) { m_owner = owner; }
  const std::shared_ptr<COAMExecChannel>& GetOwner() const { return m_owner; }
  // Prints on the current session.
  void CLIPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Sets the session's mode: a configuration mode above -2, a process mode
  // at -2 and below.
  void EndMode(int mode, const CYMString& name);

 private:
  CYMAutoPtr<CCommandBase> m_parent;
  CYMString m_word;
  uint32_t m_privilege;
  int m_mode;
  CYMString m_help;
  struct cli_command* m_node = nullptr;  // telnet thread only
  CCommandManager* m_manager;
  CYMString m_registerString;
  std::shared_ptr<COAMExecChannel> m_channel;
  std::shared_ptr<COAMExecChannel> m_owner;
};

// The command table of one mode.
class CCommandModule {
 public:
  CCommandModule(int mode, CCommandManager* manager) : m_mode(mode), m_manager(manager) {}
  virtual ~CCommandModule() = default;

  // A command below `parent` (a register string; empty at the top level).
  // A parent the table lacks is created first as a top-level group; the
  // parent "show" is the built-in "show". Replaces an entry of the same
  // register string. None without a CLI instance. The command and the
  // groups made for it belong to `owner`.
  CYMAutoPtr<CCommandBase> RegisterCommand(const CYMString& parent, const CYMString& word, int mode,
                                           const CYMString& help, uint32_t privilege,
                                           const std::shared_ptr<COAMExecChannel>& owner = nullptr);
  // Registers every word of "parent word" below its prefix (any mode,
  // privilege 0), keeping the words that stand already but the last; the
  // command of the last word, or none.
  CYMAutoPtr<CCommandBase> RegisterShowCommand(const CYMString& parent, const CYMString& word, const CYMString& help,
                                               const std::shared_ptr<COAMExecChannel>& owner = nullptr);
  // Removes the entry (when it still holds `command`) and its node.
  void UnRegisterCommand(CCommandBase* command);
  // Removes every entry of `owner`, the deepest first, so that no group is
  // left standing for children that went.
  void UnRegisterOwnedBy(const std::shared_ptr<COAMExecChannel>& owner);
  CYMAutoPtr<CCommandBase> FindCommand(const CYMString& registerString);
  int GetMode() const { return m_mode; }
  size_t GetCommandCount();

 private:
  CYMAutoPtr<CCommandBase> RegisterLocked(const CYMString& parent, const CYMString& word, int mode,
                                          const CYMString& help, uint32_t privilege,
                                          const std::shared_ptr<COAMExecChannel>& owner);
  CYMAutoPtr<CCommandBase> RegisterShowCommandA(const CYMString& prefix, const CYMString& word,
                                                const CYMString& help, bool last,
                                                const std::shared_ptr<COAMExecChannel>& owner);

  int m_mode;
  CCommandManager* m_manager;
  std::unordered_map<CYMString, CYMAutoPtr<CCommandBase>, CYMStringHash> m_commands;  // under the table mutex
};

class CCommandThread : public CYMThread {
 public:
  explicit CCommandThread(CCommandManager* manager) : m_manager(manager) {}
  void SetCliPort(uint16_t port, const CYMString& address) {
    m_port = port;
    m_address = address;
  }
  // The listener: takes connections into the manager's queue as they come
  // and runs their sessions one at a time, in arrival order.
  int OnThreadRun() override;
  uint16_t GetPort() const { return m_port; }
  // Set once the listening socket could not be bound.
  bool BindFailed() const { return m_bindFailed.load(); }

 private:
  CCommandManager* m_manager;
  uint16_t m_port = 0;
  CYMString m_address;
  std::atomic<bool> m_bindFailed{false};
};

class CCommandManager {
 public:
  static CCommandManager* Instance();
  virtual ~CCommandManager();
  CCommandManager(const CCommandManager&) = delete;
  CCommandManager& operator=(const CCommandManager&) = delete;

  // Creates the CLI instance, the built-ins and modules -1 and 0, and starts
  // the telnet thread; 0 when the CLI exists already. CYM_OK, or
  // CYM_ERROR_FAILURE when the thread could not be made.
  virtual int StartCLI(COAMServer* server);
  virtual void SetIdleTimeout(uint32_t seconds);
  // The time a session has to log in (each judged attempt starts it again;
  // 0: none); the idle time bounds it when shorter.
  void SetLoginTimeout(uint32_t seconds);
  virtual void SetBanner(const CYMString& banner);
  virtual uint32_t GetIdleTimeout() const { return m_idleTimeout; }
  // True while a telnet listener runs or is being opened.
  bool TelnetListening() const { return m_thread && !m_thread->BindFailed(); }

  CCommandModule* CreateModule(int mode);
  CCommandModule* FindModule(int mode);
  // Removes every entry of `owner` from every module.
  void UnRegisterOwnedBy(const std::shared_ptr<COAMExecChannel>& owner);
  // Runs one session on a connected socket; returns when it ends. The
  // socket stays open (the caller closes it).
  void ProcessSocket(int socket);

  // Connections wait for the one session in a queue of their own, in
  // arrival order: at most kMaxWaiting in all and kMaxWaitingPerSource from
  // one IP address; one beyond them is told so and closed at once.
  static constexpr size_t kMaxWaiting = 8;
  static constexpr size_t kMaxWaitingPerSource = 2;
  // The listening socket whose connections the queue takes (telnet thread;
  // -1 closes every waiting connection).
  void SetListenSocket(int fd);
  // Takes every connection the listener holds into the queue (telnet
  // thread; also while a session runs).
  void AcceptWaiting();
  // The oldest waiting connection its peer has not closed; -1 for none.
  int NextWaiting();
  // True while the listener rests after running out of descriptors.
  bool AcceptPaused() const;
  size_t GetWaitingCount() const { return m_waitingCount.load(); }
  uint64_t GetRefusedWaitingCount() const { return m_refusedWaiting.load(); }

  void WriteCmd();
  void CommitCmd();
  void GetProcessRunningConfig(CYMString& text);
  COAMServer* GetOAMServer() const { return m_server; }
  struct cli_def* GetCli() const { return m_cli; }
  struct cli_command* GetShowNode() const { return m_showNode; }

  // Prints `text` on the current session taken literally, each line followed
  // by "\r\n" (any thread). False without a session.
  bool PrintToSession(const CYMString& text);
  // The same, only while `session` (a CurrentSession() value) is the one
  // running: a process's output never reaches a later user's session.
  bool PrintToSession(const CYMString& text, uint64_t session);
  // The number of the session now running; 0 when none.
  uint64_t CurrentSession();
  // Asks for a mode change of the session; the telnet thread makes it when
  // the running command's wait ends (any thread).
  void RequestMode(int mode, const CYMString& name, bool processMode);
  // True while a session is between login and its end.
  bool HasSession();
  // Sessions run so far; refused logins of the current session.
  uint32_t GetSessionCount() const { return m_sessions.load(); }

  // The libcli callbacks.
  static int cmdexec(struct cli_def* cli, const char* command, char** argv, int argc);
  static int check_auth(const char* user, const char* password);
  static int regular_callback(struct cli_def* cli);
  static int idle_timeout(struct cli_def* cli);

  // The table mutex, for the OAM clients' lists.
  std::mutex& TableMutex() { return m_tableMutex; }
  // Queues a change of libcli's tree (called with the table mutex held).
  void QueueAdd(const CYMAutoPtr<CCommandBase>& command, bool underShow, int cliMode);
  void QueueRemove(const CYMAutoPtr<CCommandBase>& command);
  // Applies the queued changes (telnet thread), short of removing
  // `executing`, the node libcli is running.
  void ApplyPending(struct cli_command* executing);
  bool IsStopping() const { return m_stopping.load(); }
  // The telnet thread's session is to end: its connection had its last
  // refusal, or the service stops.
  bool SessionEnding() const;
  // Ends the listener and a running session, and waits for the thread.
  void StopCLI();
  // StopCLI, then frees the libcli instance (its tree with it).
  void FreeCLI();

 private:
  CCommandManager() = default;
  struct PendingOp {
    bool add;
    CYMAutoPtr<CCommandBase> command;
    bool underShow;
    int cliMode;
  };
  void ApplyPendingMode();
  static void PrintCallback(struct cli_def* cli, const char* text);
  // Adds a line and its "\r\n" to the session's output (session mutex held).
  void WriteLine(const char* data, size_t length);
  // Sends the gathered output: at once from another thread, from the telnet
  // thread when libcli waits for input or the output grows large
  // (session mutex held).
  void EmitLocked();
  void FlushLocked();
  // Sends the gathered output before the telnet thread waits for another.
  void FlushSession();
  // libcli's read, write and select, routed here (RouteLibcliIo): the
  // session's socket is read in blocks and written once per answer; other
  // descriptors pass through.
  static ssize_t SessionRead(int fd, void* buffer, size_t length);
  static ssize_t SessionWrite(int fd, const void* data, size_t length);
  static int SessionSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
  // libcli's stream of the session: on a copy of the socket, so that the
  // descriptor libcli runs on stays the manager's.
  static FILE* SessionFdopen(int fd, const char* mode);
  bool OnSessionThread() const;
  int RunBuiltin(struct cli_def* cli);

  // Built-ins.
  static int CmdHelp(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdNothing(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdCommit(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdWrite(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdIp(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdPort(struct cli_def* cli, const char* command, char** argv, int argc);
  static int CmdShowConfig(struct cli_def* cli, const char* command, char** argv, int argc);

  std::unique_ptr<CCommandThread> m_thread;
  struct cli_def* m_cli = nullptr;
  uint32_t m_idleTimeout = 60;
  struct cli_command* m_showNode = nullptr;
  std::mutex m_tableMutex;
  std::unordered_map<int, std::unique_ptr<CCommandModule>> m_modules;  // under the table mutex
  std::vector<PendingOp> m_pending;                                     // under the table mutex
  bool m_applyDirectly = false;  // no telnet thread reads the tree
  COAMServer* m_server = nullptr;
  CYMString m_banner;

  std::mutex m_sessionMutex;  // the session socket, its number and the pending mode
  int m_sessionFd = -1;
  std::string m_sessionSource;  // the session's peer IP, for the failed-login book
  std::string m_output;  // gathered output of the session
  uint64_t m_session = 0;
  uint64_t m_lastSession = 0;
  bool m_modePending = false;
  int m_pendingMode = 0;
  CYMString m_pendingModeName;
  bool m_pendingProcessMode = false;
  std::atomic<uint32_t> m_sessions{0};
  int m_refusedLogins = 0;  // telnet thread
  // The login guard of the session: a connection that has not logged in
  // within the idle time is shut, whatever it trickles meanwhile.
  std::mutex m_loginMutex;
  std::condition_variable m_loginChanged;
  bool m_loggedIn = false;      // under m_loginMutex
  bool m_sessionEnded = false;  // under m_loginMutex
  uint32_t m_loginAttempts = 0;  // judged logins, under m_loginMutex
  bool m_inAttempt = false;      // a login is being judged, under m_loginMutex
  uint32_t m_loginLimitS = 0;   // 0: no limit
  uint32_t m_loginTimeoutS = 0;  // the login time setting; 0: none
  uint64_t m_regularTicks = 0;
  // libcli's descriptor of the session while its I/O is routed here, the
  // telnet thread, and the input read ahead (telnet thread).
  bool m_ioRouted = false;
  std::atomic<int> m_ioFd{-1};
  // The socket behind m_ioFd (telnet thread). libcli's select cannot take a
  // descriptor at or above FD_SETSIZE, so while its I/O is routed it runs on
  // m_lowFd, a low descriptor reserved at the start that stands for the
  // session's socket wherever its number is.
  std::atomic<int> m_ioSocket{-1};
  int m_lowFd = -1;
  std::atomic<pthread_t> m_ioThread{};
  std::string m_input;
  size_t m_inputAt = 0;
  std::atomic<bool> m_stopping{false};
  int m_listenFd = -1;  // telnet thread
  struct CWaiting {
    int fd;
    CYMString source;
  };
  std::deque<CWaiting> m_waiting;  // telnet thread
  std::atomic<size_t> m_waitingCount{0};
  std::atomic<uint64_t> m_refusedWaiting{0};
  std::chrono::steady_clock::time_point m_acceptPausedUntil{};  // telnet thread
};

}  // namespace zolmservice
}  // namespace zolm
