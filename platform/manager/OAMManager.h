// The process side of the command line: a process creates commands through
// its manager's OAM library (IOAMManager), which registers them with the
// service (110), runs their handlers when the service asks (114) and carries
// their output (112), mode changes (113) and end of output (119) back. A
// process may also declare configuration and show commands in its command
// file, <bin home>/conf/<process name in lower case>.json: the library loads
// it when the service announces the process mode (116), writes it back on
// 117 and reports changed values on 118.
//
// Threads: everything runs on the thread on which the manager dispatches the
// service's messages; nothing is locked and the commands' reference counts
// are checked for single-thread use.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/json.h>

#include "moxbase/moxbase.h"

namespace zolm {

class CZOLMManager;
class COAMManagerLib;
class COAMModule;

// Result of AddSink for a sink already added.
constexpr int kOAMSinkExists = 10001;
// Result of COAMModule::RemoveCommand for a name it does not hold.
constexpr int kOAMCommandNotFound = 10011;
// Room of an execution's argument vector: the command name and 49 words.
constexpr int kOAMMaxArgc = 50;

// Kinds of command, the "flags" of a registration.
enum OAMCommandKind {
  OAM_COMMAND_PLAIN = 1,
  OAM_COMMAND_SHOW = 2,
  OAM_COMMAND_PROCESS_MODE = 3,
  OAM_COMMAND_CONFIG_MODE = 4,
};

// One registered command, as its handler sees it.
class ICommand : public virtual IYMReferenceControl {
 public:
  // One piece of output (112).
  virtual void CLIPrint(const CYMString& text) = 0;
  virtual void CLIPrintf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // The output is complete (119).
  virtual void CLIPrintEnd() = 0;
  // Ends the output and moves the command-line session into `mode` (113).
  virtual void EndMode(int mode, const char* modename) = 0;
  // The parent name and the own name joined by one blank.
  virtual CYMString GetCommandName() = 0;
  // Clears the handler and withdraws the command (111).
  virtual void UnRegisterHandler() = 0;

 protected:
  ~ICommand() override = default;
};

class ICommandHandler {
 public:
  // The new command; the handler keeps the reference for its output calls.
  virtual void OnCreateCommand(CYMAutoPtr<ICommand>& command) = 0;
  // argv[0] is the full command name, argv[1..argc-1] the typed words.
  virtual void OnExecCommand(char** argv, int argc) = 0;
  virtual ~ICommandHandler() = default;
};

class IOAMManagerSink {
 public:
  virtual void OnConfigChange(const CYMString& name, const CYMString& oldvalue, const CYMString& newvalue) = 0;
  virtual void OnDefaultConfigInit(const CYMString& name, const CYMString& value) = 0;
  virtual void OnCommit() = 0;
  virtual void OnShowCommond(const CYMString& command, ICommand* cmd) = 0;
  virtual ~IOAMManagerSink() = default;
};

class IOAMManager {
 public:
  // CYM_OK, or kOAMSinkExists when the sink is in the list already.
  virtual int AddSink(IOAMManagerSink* sink) = 0;
  // Removes every occurrence; CYM_OK.
  virtual int RemoveSink(IOAMManagerSink* sink) = 0;
  virtual void CreateCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name, int mode,
                             const CYMString& help) = 0;
  // Nothing without a handler or before the process mode is known.
  virtual void CreateProcessModeCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                        const CYMString& help) = 0;
  // Mode 0, registered under "show" (or "show " and the parent); nothing
  // without a handler.
  virtual void CreateShowCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                 const CYMString& help) = 0;
  virtual void CreateConfigModeCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                       const CYMString& help) = 0;
  virtual ~IOAMManager() = default;
};

class CCommand : public ICommand, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  CCommand(COAMModule* module, const CYMString& parent, const CYMString& name, int mode, const CYMString& help,
           COAMManagerLib* lib, int flags);
  ~CCommand() override;
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;

  void CLIPrint(const CYMString& text) override;
  void CLIPrintf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void CLIPrintEnd() override;
  void EndMode(int mode, const char* modename) override;
  CYMString GetCommandName() override;
  void UnRegisterHandler() override;
  // Registers with the service (110) and enters the command in its module:
  // CYM_OK, or -1 when the output buffer cannot be had (nothing sent).
  int RegisterHandler(ICommandHandler* handler);
  CYMString GetParentCommandName() const { return m_parent; }
  ICommandHandler* GetHandler() const { return m_handler; }
  int GetMode() const { return m_mode; }
  int GetFlags() const { return m_flags; }
  // The library is going: later output and withdrawals send nothing.
  void Detach() { m_lib = nullptr; }

 private:
  int Send(uint16_t type, const Json::Value& body);

  COAMModule* m_module;
  CYMString m_parent;
  CYMString m_name;
  CYMString m_help;
  int m_mode;
  COAMManagerLib* m_lib;
  ICommandHandler* m_handler = nullptr;
  int m_flags;
  char* m_buffer = nullptr;
  uint32_t m_bufferSize = 0;
};

class COAMModule {
 public:
  explicit COAMModule(int mode) : m_mode(mode) {}
  virtual ~COAMModule() { CleanUp(); }
  COAMModule(const COAMModule&) = delete;
  COAMModule& operator=(const COAMModule&) = delete;

  // Stores `command` under `name`, replacing (and releasing) an earlier one.
  int AddCommand(const CYMString& name, CCommand* command);
  CCommand* FindCommand(const CYMString& name);
  // CYM_OK, or kOAMCommandNotFound.
  int RemoveCommand(CCommand* command);
  int RemoveCommand(const CYMString& name);
  void CleanUp() { m_commands.clear(); }
  // Detaches every command from the library (see CCommand::Detach).
  void DetachAll() {
    for (auto& entry : m_commands) entry.second->Detach();
  }
  int GetMode() const { return m_mode; }
  size_t GetCommandCount() const { return m_commands.size(); }

 private:
  int m_mode;
  std::unordered_map<CYMString, CYMAutoPtr<CCommand>, CYMStringHash> m_commands;
};

// The previous (first) and new (second) value of a changed command.
typedef std::pair<CYMString, CYMString> clivaluepari;

// One configuration node of the command file.
class COAMJsonCmd : public ICommandHandler {
 public:
  COAMJsonCmd(const Json::Value& node, const CYMString& name, const CYMString& parent, const CYMString& help,
              const CYMString& value);
  ~COAMJsonCmd() override;
  COAMJsonCmd(const COAMJsonCmd&) = delete;
  COAMJsonCmd& operator=(const COAMJsonCmd&) = delete;

  void OnCreateCommand(CYMAutoPtr<ICommand>& command) override { m_command = command; }
  void OnExecCommand(char** argv, int argc) override;
  CYMString GetCommandName();
  void SetValueType(bool numeric) { m_numeric = numeric; }
  void SetSubCmd(COAMJsonCmd* child) { m_children.push_back(child); }
  void GetValueList(std::map<CYMString, CYMString>& out);
  void GetChangedValueList(std::map<CYMString, clivaluepari>& out);
  Json::Value GetCmdJson();
  CYMString GetJsonStr();
  static bool IsDigit(const CYMString& text);
  const CYMString& GetValue() const { return m_value; }
  const std::list<COAMJsonCmd*>& GetChildren() const { return m_children; }

 private:
  Json::Value m_node;
  CYMAutoPtr<ICommand> m_command;
  bool m_numeric = false;
  CYMString m_name;
  CYMString m_parent;
  CYMString m_help;
  CYMString m_value;
  CYMString m_previous;
  CYMString m_new;
  std::list<COAMJsonCmd*> m_children;
};

// One show node of the command file.
class COAMJsonShowCmd : public ICommandHandler {
 public:
  COAMJsonShowCmd(const Json::Value& node, const CYMString& name, const CYMString& parent, const CYMString& help,
                  COAMManagerLib* lib);
  ~COAMJsonShowCmd() override;
  COAMJsonShowCmd(const COAMJsonShowCmd&) = delete;
  COAMJsonShowCmd& operator=(const COAMJsonShowCmd&) = delete;

  void OnCreateCommand(CYMAutoPtr<ICommand>& command) override { m_command = command; }
  void OnExecCommand(char** argv, int argc) override;
  CYMString GetCommandName();
  void SetSubCmd(COAMJsonShowCmd* child) { m_children.push_back(child); }
  Json::Value GetCmdJson();
  CYMString GetJsonStr();
  const std::list<COAMJsonShowCmd*>& GetChildren() const { return m_children; }

 private:
  Json::Value m_node;
  CYMAutoPtr<ICommand> m_command;
  CYMString m_name;
  CYMString m_parent;
  CYMString m_help;
  COAMManagerLib* m_lib;
  std::list<COAMJsonShowCmd*> m_children;
};

class COAMManagerLib : public IOAMManager {
 public:
  // The process mode before the service announced one.
  static constexpr int kUnknownMode = -1;

  explicit COAMManagerLib(CZOLMManager* manager);
  ~COAMManagerLib() override;
  COAMManagerLib(const COAMManagerLib&) = delete;
  COAMManagerLib& operator=(const COAMManagerLib&) = delete;

  int AddSink(IOAMManagerSink* sink) override;
  int RemoveSink(IOAMManagerSink* sink) override;
  void CreateCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name, int mode,
                     const CYMString& help) override;
  void CreateProcessModeCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                const CYMString& help) override;
  void CreateShowCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                         const CYMString& help) override;
  void CreateConfigModeCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                               const CYMString& help) override;

  // The service's messages 114, 116, 117 and 118; every other type is
  // ignored. `data` is null for an empty body.
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length);
  virtual void OnTimer() {}

  std::list<IOAMManagerSink*> GetManagerSink() const { return m_sinks; }
  COAMModule* CreateModule(int mode);
  COAMModule* FindModule(int mode);
  void DestroyModule(int mode);
  int GetProcessModeId() const { return m_processMode; }
  CZOLMManager* GetManager() const { return m_manager; }

  // The command file: loaded on 116, written on 117, reported on 118.
  void ParserJson();
  bool ParserJsonCmd(COAMJsonCmd* parent, const Json::Value& node);
  bool ParserJsonShowCmd(COAMJsonShowCmd* parent, const Json::Value& node);
  // CYM_OK, or CYM_ERROR_FAILURE (logged with the path and the error).
  int WriteConfig();
  void CommitConfig();
  const std::list<COAMJsonCmd*>& GetConfigTrees() const { return m_configTrees; }
  const std::list<COAMJsonShowCmd*>& GetShowTrees() const { return m_showTrees; }

 private:
  void CreateCommandInternel(ICommandHandler* handler, const CYMString& parent, const CYMString& name, int mode,
                             const CYMString& help, int flags);
  void HandleExec(const char* data, size_t length);
  void RegisterLoadedTrees();
  void ReRegisterConfig(COAMJsonCmd* node, const CYMString& parent);
  void ReRegisterShow(COAMJsonShowCmd* node, const CYMString& parent);

  CZOLMManager* m_manager;
  std::list<IOAMManagerSink*> m_sinks;
  std::unordered_map<int, COAMModule*> m_modules;
  int m_processMode = kUnknownMode;
  bool m_loaded = false;
  std::list<COAMJsonCmd*> m_configTrees;
  std::list<COAMJsonShowCmd*> m_showTrees;
  // Every tree object, owned (the trees above point into it).
  std::vector<std::unique_ptr<ICommandHandler>> m_treeObjects;
};

// <bin home>/conf/<process name in lower case>.json
CYMString GetFullPathProcessJsonFile();
// The process name cut before its last "." (whole without one), ".cfg".
CYMString GetProcessCfgName();
// <bin home>/conf/ and GetProcessCfgName().
CYMString GetFullPathProcessCfgName();

}  // namespace zolm
