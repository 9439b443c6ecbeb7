/*
 * Registers a process's commands with the service and routes the service's messages back to their
 * handlers. Commands are kept per mode in modules, under their full name; CreateCommandInternel
 * builds a command, sends its registration, enters it in the module and then hands it to the
 * handler. An execution message takes the reverse path through HandleExec, which finds the command
 * by mode and name, and the handler answers through the command's output calls. The library must
 * know the process mode before process-mode commands can be created. Commands reach the manager
 * through the library pointer, which is cleared when the library goes.
 */
#include "OAMManager.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZOLMManager.h"
#include "ZOLMUtils.h"

namespace zolm {

namespace {

// An empty body is refused before the parser sees it. The parser's error text is dropped, so
// callers learn only that parsing failed.
bool ParseBody(const char* data, size_t length, Json::Value& value) {
  if (!data || length == 0) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(data, data + length, &value, &errors);
}

CYMString JoinName(const CYMString& parent, const CYMString& name) {
  return parent.empty() ? name : CYMString(parent + " " + name);
}

}  // namespace

CYMString GetFullPathProcessJsonFile() {
  std::string name = GetProcessName();
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold. A process "Gate.Main" gets "gate.main.json".
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return GetBinHomePath() + "/conf/" + name + ".json";
}

CYMString GetProcessCfgName() {
  const std::string name = GetProcessName();
  const size_t dot = name.rfind('.');
  // The case is kept here, unlike in the JSON file's name: "Gate.Main" gives "Gate.cfg", and
  // "a.b.c" gives "a.b.cfg".
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".cfg";
}

CYMString GetFullPathProcessCfgName() { return GetBinHomePath() + "/conf/" + GetProcessCfgName(); }

// ------------------------------------------------------------ command

CCommand::CCommand(COAMModule* module, const CYMString& parent, const CYMString& name, int mode,
                   const CYMString& help, COAMManagerLib* lib, int flags)
    : m_module(module), m_parent(parent), m_name(name), m_help(help), m_mode(mode), m_lib(lib), m_flags(flags) {}

// The buffer comes from calloc and realloc, so it needs free, not delete; null is fine for a
// command that was never registered.
CCommand::~CCommand() { free(m_buffer); }

CYMString CCommand::GetCommandName() { return JoinName(m_parent, m_name); }

// A detached command has no library, so this returns failure without sending, and the output calls
// built on it quietly do nothing.
int CCommand::Send(uint16_t type, const Json::Value& body) {
  CZOLMManager* manager = m_lib ? m_lib->GetManager() : nullptr;
  if (!manager) return CYM_ERROR_FAILURE;
  const std::string text = body.toStyledString();
  return manager->SendZOLMMessage(type, 0, text.data(), text.size());
}

int CCommand::RegisterHandler(ICommandHandler* handler) {
  Json::Value body(Json::objectValue);
  body["parentcmdname"] = m_parent;
  body["commandname"] = m_name;
  body["strhelp"] = m_help;
  body["mode"] = m_mode;
  body["privilege"] = 15;
  body["flags"] = m_flags;
  body["processname"] = std::string(GetProcessName());
  body["cmdjsonfile"] = std::string(GetFullPathProcessJsonFile());
  m_handler = handler;
  m_bufferSize = 1024;
  // The new buffer is obtained before the old one is released and before anything is sent, so a
  // failure leaves the service and the module untouched.
  char* buffer = static_cast<char*>(calloc(m_bufferSize, 1));
  if (!buffer) {
    m_bufferSize = 0;
    return -1;
  }
  free(m_buffer);
  m_buffer = buffer;
  Send(110, body);
  // The key is the full name, which an execution message must match exactly. The result of the
  // send above is not consulted, so the command is entered even if no message went out.
  if (m_module) m_module->AddCommand(GetCommandName(), this);
  return CYM_OK;
}

void CCommand::CLIPrint(const CYMString& text) {
  Json::Value body(Json::objectValue);
  body["commandname"] = std::string(GetCommandName());
  body["strdisplay"] = std::string(text.c_str());  // up to the first zero byte
  body["mode"] = m_mode;
  Send(112, body);
}

// Formats into the command's own buffer, which grows when needed and keeps its size for later
// calls. Before RegisterHandler there is no buffer and nothing is printed.
void CCommand::CLIPrintf(const char* format, ...) {
  if (!m_buffer || !format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // A va_list can be walked only once, so every formatting pass works on a fresh copy and args
  // itself stays unread.
  va_copy(copy, args);
  int length = vsnprintf(m_buffer, m_bufferSize, format, copy);
  va_end(copy);
  if (length < 0) {
    va_copy(copy, args);
    length = utils::c_vscprintf(format, copy);
    va_end(copy);
  }
  if (length < 0) {
    // Neither the text nor its length can be had: nothing to print.
    va_end(args);
    return;
  }
  // The length excludes the closing zero: with 1024 bytes, a text of 1023 fits, while one of 1024
  // is cut and makes the buffer grow to 1025 for a second pass.
  if (static_cast<uint32_t>(length) >= m_bufferSize) {
    const uint32_t size = static_cast<uint32_t>(length) + 1;
    char* grown = static_cast<char*>(realloc(m_buffer, size));
    // After a failed realloc the old buffer is still valid and still owned, so m_buffer and
    // m_bufferSize stay as they are and this text is dropped.
    if (!grown) {
      va_end(args);
      return;
    }
    m_buffer = grown;
    m_bufferSize = size;
    va_copy(copy, args);
    vsnprintf(m_buffer, m_bufferSize, format, copy);
    va_end(copy);
  }
  va_end(args);
  CLIPrint(CYMString(m_buffer));
}

void CCommand::CLIPrintEnd() {
  Json::Value body(Json::objectValue);
  body["commandname"] = std::string(GetCommandName());
  body["mode"] = m_mode;
  Send(119, body);
}

void CCommand::EndMode(int mode, const char* modename) {
  Json::Value body(Json::objectValue);
  body["commandname"] = std::string(GetCommandName());
  body["modename"] = modename ? modename : "";
  // Here "mode" is the target and "currentmode" the command's own mode; in the other messages of
  // this class "mode" is the command's own.
  body["mode"] = mode;
  body["currentmode"] = m_mode;
  Send(113, body);
}

void CCommand::UnRegisterHandler() {
  // The command stays in its module; HandleExec still finds it there but stops because the handler
  // is null.
  m_handler = nullptr;
  Json::Value body(Json::objectValue);
  body["commandname"] = std::string(GetCommandName());
  body["mode"] = m_mode;
  Send(111, body);
}

// ------------------------------------------------------------ module

int COAMModule::AddCommand(const CYMString& name, CCommand* command) {
  m_commands[name] = command;
  return CYM_OK;
}

// The pointer is borrowed. A caller that runs foreign code while using it has to hold a reference,
// as HandleExec does.
CCommand* COAMModule::FindCommand(const CYMString& name) {
  auto it = m_commands.find(name);
  return it == m_commands.end() ? nullptr : it->second.Get();
}

int COAMModule::RemoveCommand(CCommand* command) {
  if (!command) return kOAMCommandNotFound;
  return RemoveCommand(command->GetCommandName());
}

int COAMModule::RemoveCommand(const CYMString& name) {
  // Drops the module's reference and sends nothing; withdrawing the command from the service is
  // UnRegisterHandler's work.
  return m_commands.erase(name) ? CYM_OK : kOAMCommandNotFound;
}

// ------------------------------------------------------------ library

COAMManagerLib::COAMManagerLib(CZOLMManager* manager) : m_manager(manager) {}

COAMManagerLib::~COAMManagerLib() {
  // Handlers may keep their commands beyond the library.
  for (auto& entry : m_modules) entry.second->DetachAll();
  for (auto& entry : m_modules) delete entry.second;
  m_modules.clear();
}

// Sinks are called in the order in which they were added. The list does not own them, so a sink
// has to be removed before it is destroyed.
int COAMManagerLib::AddSink(IOAMManagerSink* sink) {
  if (std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end()) return kOAMSinkExists;
  m_sinks.push_back(sink);
  return CYM_OK;
}

int COAMManagerLib::RemoveSink(IOAMManagerSink* sink) {
  m_sinks.remove(sink);
  return CYM_OK;
}

COAMModule* COAMManagerLib::CreateModule(int mode) {
  // A reference to the map's slot: an unknown mode inserts a null pointer, and the assignment
  // below fills that same slot.
  COAMModule*& module = m_modules[mode];
  if (!module) module = new COAMModule(mode);
  return module;
}

COAMModule* COAMManagerLib::FindModule(int mode) {
  auto it = m_modules.find(mode);
  return it == m_modules.end() ? nullptr : it->second;
}

void COAMManagerLib::DestroyModule(int mode) {
  auto it = m_modules.find(mode);
  if (it == m_modules.end()) return;
  delete it->second;
  m_modules.erase(it);
}

// Registration comes before OnCreateCommand, so a handler may already print from that callback:
// the service has been sent the name and the buffer exists. The local pointer keeps the command
// alive throughout. A null handler still registers the command, but its executions are dropped.
void COAMManagerLib::CreateCommandInternel(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                           int mode, const CYMString& help, int flags) {
  COAMModule* module = CreateModule(mode);
  CYMAutoPtr<CCommand> command(new CCommand(module, parent, name, mode, help, this, flags));
  command->RegisterHandler(handler);
  if (handler) {
    CYMAutoPtr<ICommand> given(command.Get());
    handler->OnCreateCommand(given);
  }
}

void COAMManagerLib::CreateCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name, int mode,
                                   const CYMString& help) {
  CreateCommandInternel(handler, parent, name, mode, help, OAM_COMMAND_PLAIN);
}

void COAMManagerLib::CreateProcessModeCommand(ICommandHandler* handler, const CYMString& parent,
                                              const CYMString& name, const CYMString& help) {
  if (!handler || m_processMode == kUnknownMode) return;
  CreateCommandInternel(handler, parent, name, m_processMode, help, OAM_COMMAND_PROCESS_MODE);
}

void COAMManagerLib::CreateShowCommand(ICommandHandler* handler, const CYMString& parent, const CYMString& name,
                                       const CYMString& help) {
  if (!handler) return;
  // An empty parent must not leave a trailing blank: name "version" becomes "show version", and
  // parent "ip" with name "route" becomes "show ip route".
  const CYMString under = parent.empty() ? CYMString("show") : CYMString("show " + parent);
  CreateCommandInternel(handler, under, name, 0, help, OAM_COMMAND_SHOW);
}

void COAMManagerLib::CreateConfigModeCommand(ICommandHandler* handler, const CYMString& parent,
                                             const CYMString& name, const CYMString& help) {
  CreateCommandInternel(handler, parent, name, 0, help, OAM_COMMAND_CONFIG_MODE);
}

void COAMManagerLib::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* data, size_t length) {
  switch (type) {
    case 114:
      HandleExec(data, length);
      break;
    case 116:
      if (!data || length < 4) break;
      // Stored before the command file is loaded, because sinks called during the load may create
      // process-mode commands, which need it. A body longer than four bytes updates the mode
      // without loading.
      m_processMode = static_cast<int32_t>(CYMGetBE32(data));
      if (length == 4) ParserJson();
      break;
    case 117:
      WriteConfig();
      break;
    case 118: {
      // Value changes are reported first, so by the time of OnCommit a sink has received all of
      // them.
      CommitConfig();
      // A copy: a sink may remove itself.
      const std::list<IOAMManagerSink*> sinks = m_sinks;
      for (IOAMManagerSink* sink : sinks) sink->OnCommit();
      break;
    }
    default:
      break;
  }
}

void COAMManagerLib::HandleExec(const char* data, size_t length) {
  Json::Value body;
  if (!ParseBody(data, length, body) || !body.isObject()) return;
  const Json::Value& nameValue = body["commandname"];
  const CYMString name = nameValue.isString() ? CYMString(nameValue.asString()) : CYMString();
  const Json::Value& modeValue = body["mode"];
  const int mode = modeValue.isInt() ? modeValue.asInt() : 0;
  COAMModule* module = CreateModule(mode);
  // Holds a reference for the whole execution: the handler may remove or replace its own command
  // while it runs.
  CYMAutoPtr<CCommand> command(module->FindCommand(name));
  if (!command || !command->GetHandler()) return;

  // Without "count", or with a negative one, the handler gets the name alone.
  const Json::Value& countValue = body["count"];
  int argc = 1;
  // The count is limited before one is added for the name, which also keeps the largest int from
  // overflowing: 3 gives argc 4, while 49 and 60 both give 50.
  if (countValue.isInt() && countValue.asInt() > 0) argc = std::min(countValue.asInt(), kOAMMaxArgc - 1) + 1;
  const Json::Value& words = body["argvs"];
  // Sized once and never resized, because argv points into these strings. A word that is missing
  // or not a string stays empty, so the positions of the others do not shift.
  std::vector<std::string> copies(static_cast<size_t>(argc));
  copies[0] = name;
  for (int i = 1; i < argc; ++i) {
    const Json::ArrayIndex at = static_cast<Json::ArrayIndex>(i - 1);
    if (words.isArray() && at < words.size() && words[at].isObject() && words[at]["argv"].isString()) {
      copies[static_cast<size_t>(i)] = words[at]["argv"].asString();
    }
  }
  char* argv[kOAMMaxArgc] = {nullptr};
  for (int i = 0; i < argc; ++i) argv[i] = &copies[static_cast<size_t>(i)][0];
  // The words live only until this call returns, so a handler has to copy what it keeps. With argc
  // 50 no null entry follows the last word; handlers must go by argc.
  command->GetHandler()->OnExecCommand(argv, argc);
}

}  // namespace zolm
