/*
 * Takes a process's command line messages into the command tables and runs its commands across the
 * link. OnZOLMMessage hands each incoming type to a handler that parses a JSON body; outgoing
 * messages leave through Send. A command's run meets its answer in the COAMExecChannel:
 * SendExecPdu records the command and session there, posts the 114 to the client's thread and
 * waits, and the handlers check that record and wake the wait through Signal. The channel is
 * shared and outlives the client, whose destructor clears the pointer in it. The list of the
 * client's commands is kept under the manager's table mutex.
 */
#include "zolmservice/cli/OAMClient.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <vector>

#include "ZOLMMessage.h"
#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMImpTransport.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/cli/CommandManager.h"
#include "zolmservice/cli/OAMServer.h"

namespace zolm {
namespace zolmservice {

namespace {

// Accepts only an object at the root, so that Text and Int may index the result by key; jsoncpp
// does not allow that on an array or a plain value.
bool ParseBody(const char* data, size_t length, Json::Value& value) {
  if (!data || length == 0) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(data, data + length, &value, &errors) && value.isObject();
}

// A missing key reads as null through the const operator[], so missing and wrongly typed fields
// both give an empty string and nothing is added to the body.
CYMString Text(const Json::Value& body, const char* key) {
  const Json::Value& value = body[key];
  return value.isString() ? CYMString(value.asString()) : CYMString();
}

// isInt also fails for a number outside int's range, so such a value gives 0 where asInt would
// throw.
int Int(const Json::Value& body, const char* key) {
  const Json::Value& value = body[key];
  return value.isInt() ? value.asInt() : 0;
}

// Full paths, compared whole: "ip port" is listed beside "ip" because a match on "ip" says nothing
// about the words below it.
const char* const kBuiltins[] = {"startprocess", "killprocess", "restartprocess", "commit",
                                 "write",        "ip",          "ip port",        "show",
                                 "show process", "show config", "show nodeid",    "help",
                                 "quit",         "logout",      "exit",           "history"};

// The commands no process may take over: the command line's own.
bool IsBuiltinPath(const CYMString& path) {
  for (const char* builtin : kBuiltins) {
    if (path == builtin) return true;
  }
  return false;
}

// The table of a command's kind: show and configuration commands stand in
// mode 0's.
int ModuleModeOf(const CCommandBase* command) { return command->GetMode() == -1 ? 0 : command->GetMode(); }

// Builds the tree below one node, handing each child the full path of its parent. With
// {"cmdname":"ip","subcmd":[{"cmdname":"port","value":23}]} the item "ip" gets a child "port" with
// parent "ip" and value "23".
void BuildItems(const Json::Value& node, const CYMString& parent, std::unique_ptr<COAMJsonItem>& out) {
  const CYMString word = Text(node, "cmdname");
  const Json::Value& value = node["value"];
  // Numbers are turned into their text; a bool, a fraction or an object leaves the value empty.
  const CYMString text = value.isIntegral() && !value.isBool() ? CYMString(value.asString()) : Text(node, "value");
  out.reset(new COAMJsonItem(word, parent, text));
  const CYMString full = parent.empty() ? word : CYMString(parent + " " + word);
  const Json::Value& children = node["subcmd"];
  if (!children.isArray()) return;
  for (const Json::Value& child : children) {
    if (!child.isObject()) continue;
    std::unique_ptr<COAMJsonItem> item;
    BuildItems(child, full, item);
    out->SetSubCmd(std::move(item));
  }
}

}  // namespace

const char* const* OAMBuiltinCommands(size_t& count) {
  count = sizeof(kBuiltins) / sizeof(kBuiltins[0]);
  return kBuiltins;
}

// Only leaves reach the map: the value of an item with children is not written. Of two leaves with
// the same name the later one wins.
void COAMJsonItem::GetValueList(std::map<CYMString, CYMString>& out) const {
  if (m_children.empty()) {
    out[GetCommandName()] = m_value;
    return;
  }
  for (const auto& child : m_children) child->GetValueList(out);
}

// The thread picked here is where SendExecPdu posts its sends. Thread 0 stands in when there is no
// thread 3; with neither, an exec returns without sending.
COAMClient::COAMClient(CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the OAM server", endpoint), m_channel(std::make_shared<COAMExecChannel>()) {
  m_channel->client = this;
  m_channel->thread = CYMThreadManager::Instance()->GetThread(3);
  if (!m_channel->thread) m_channel->thread = CYMThreadManager::Instance()->GetThread(0);
}

COAMClient::~COAMClient() {
  {
    // Done before the commands are withdrawn: a posted send that has not run yet finds no client
    // and does nothing, and a telnet thread waiting in SendExecPdu is let go instead of sitting
    // out its time.
    std::lock_guard<std::mutex> lock(m_channel->mutex);
    m_channel->client = nullptr;
    m_channel->signalled = true;
  }
  m_channel->cond.notify_all();
  CCommandManager* manager = CCommandManager::Instance();
  // What the client made goes, groups included, children before their
  // groups.
  manager->UnRegisterOwnedBy(m_channel);
  // The list is moved out under the mutex so that the loop calls the manager and its modules
  // without holding it; std::mutex cannot be locked twice by one thread.
  std::list<CYMAutoPtr<CCommandBase>> commands;
  {
    std::lock_guard<std::mutex> lock(manager->TableMutex());
    commands.swap(m_commands);
  }
  for (const CYMAutoPtr<CCommandBase>& command : commands) {
    // UnRegisterCommand removes an entry only while it still holds this command, so a path another
    // process has taken over since stays registered.
    if (CCommandModule* module = manager->FindModule(ModuleModeOf(command.Get()))) module->UnRegisterCommand(command.Get());
  }
}

size_t COAMClient::GetCommandCount() {
  std::lock_guard<std::mutex> lock(CCommandManager::Instance()->TableMutex());
  return m_commands.size();
}

// Takes no lock itself: call it with the table mutex held, as the other uses of m_commands do.
void COAMClient::ForgetCommand(CCommandBase* command) {
  m_commands.remove_if([command](const CYMAutoPtr<CCommandBase>& entry) { return entry.Get() == command; });
}

int COAMClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  ++m_count;
  switch (type) {
    case 110:
      return HandleRegisterCommand(body, length);
    case 111:
      return HandleUnRegisterCommand(body, length);
    case 112:
      return HandleDisplayPdu(body, length);
    case 113:
      return HandleEndModePdu(body, length);
    case 119:
      return HandleEndPrint(body, length);
    default:
      return CYM_OK;
  }
}

// Builds a block for one message and frees it on return, whether or not the send worked. `data`
// may be null with length 0, for messages that are nothing but their type.
int COAMClient::Send(uint16_t type, const char* data, size_t length) {
  if (!m_endpoint) return CYM_ERROR_FAILURE;
  CYMMessageBlock* block = nullptr;
  const int rv = utils::ZOLMBuildMessage(type, 0, data, length, block);
  if (rv != CYM_OK) return rv;
  std::unique_ptr<CYMMessageBlock> owned(block);
  return m_endpoint->SendZOLMMsg(*block);
}

void COAMClient::Signal() {
  {
    // The flag changes under the mutex, so a waiter between testing it and going to sleep cannot
    // miss the wakeup.
    std::lock_guard<std::mutex> lock(m_channel->mutex);
    m_channel->signalled = true;
  }
  m_channel->cond.notify_all();
}

// Returns the path only if it is exactly <root>/conf/<name in lower case>.json, otherwise an empty
// string. For the process "Abc" that is <root>/conf/abc.json.
CYMString COAMClient::CheckCmdJsonFile(const CYMString& path, const CYMString& processName) {
  if (path.empty()) return CYMString();
  std::string name = processName;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const CYMString expected = utils::GetZOLMRoot() + "/conf/" + name + ".json";
  // The comparison alone would not do: a name such as "../x" would lead the expected path itself
  // out of conf.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      path != expected) {
    CYM_TRACE(0, "COAMClient, command file " << utils::ZOLMPrintableText(path) << " of "
                                             << utils::ZOLMPrintableText(processName) << " is not "
                                             << utils::ZOLMPrintableText(expected)
                                             << ": not read");
    return CYMString();
  }
  return path;
}

// Registers one command for the process. The process name and command file are taken first, so a
// message without a command can still set them.
int COAMClient::HandleRegisterCommand(const char* body, size_t length) {
  Json::Value json;
  if (!ParseBody(body, length, json)) return CYM_ERROR_FAILURE;
  const CYMString parent = Text(json, "parentcmdname");
  const CYMString word = Text(json, "commandname");
  const CYMString help = Text(json, "strhelp");
  const int mode = Int(json, "mode");
  const int privilege = Int(json, "privilege");
  const int flags = Int(json, "flags");
  if (json.isMember("processname")) m_processName = Text(json, "processname");
  // The command file belongs to the name the process registered with, not
  // to a name it writes here.
  if (json.isMember("cmdjsonfile")) {
    m_cmdJsonFile = CheckCmdJsonFile(Text(json, "cmdjsonfile"), m_endpoint ? m_endpoint->GetRegisteredName() : CYMString());
  }
  // Int gives 0 for missing flags, so a message without them ends here as a success.
  if (word.empty() || flags < 1 || flags > 4) return CYM_OK;

  // A missing endpoint also gives false, so the stricter rules for processes apply to it.
  const bool service = dynamic_cast<CZOLMImpTransport*>(m_endpoint) != nullptr;
  // Flags 2 and 4 go to table 0 whatever mode the message names; flags 1 with mode 5 goes to table
  // 5.
  const int moduleMode = (flags == 2 || flags == 4) ? 0 : mode;
  const CYMString path = parent.empty() ? word : CYMString(parent + " " + word);
  CCommandManager* manager = CCommandManager::Instance();
  CCommandModule* module = manager->CreateModule(moduleMode);
  if (IsBuiltinPath(path)) {
    CYM_TRACE(0, "COAMClient, " << utils::ZOLMPrintableText(m_processName) << " cannot replace the built-in command "
                                 << utils::ZOLMPrintableText(path));
    return CYM_ERROR_FAILURE;
  }
  if (!service) {
    // Nor may a process go below a built-in (but "show"), nor below a
    // command or group it did not make: the new parent group would shadow
    // it, or stand in another's tree.
    std::string prefix;
    std::istringstream words(path);
    std::string w;
    std::vector<std::string> parts;
    while (words >> w) parts.push_back(w);
    // Checks each path above the last word: for "show a b" that is "show", which is let through,
    // and "show a". A prefix not in the table passes, since registering creates it. Writing i + 1
    // < size keeps an empty list from wrapping the unsigned size.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i ? " " : "") + parts[i];
      if (prefix == "show") continue;
      CYMAutoPtr<CCommandBase> above = module->FindCommand(prefix);
      if (IsBuiltinPath(prefix) || (above && above->GetOwner() != m_channel)) {
        CYM_TRACE(0, "COAMClient, " << utils::ZOLMPrintableText(m_processName) << " cannot add "
                                     << utils::ZOLMPrintableText(path) << " below "
                                     << utils::ZOLMPrintableText(prefix));
        return CYM_ERROR_FAILURE;
      }
    }
    // Only another process's command may be taken over: never the
    // service's own, nor a group the command line made.
    CYMAutoPtr<CCommandBase> existing = module->FindCommand(path);
    if (existing) {
      // A process may register its own command again, as its channel passes this test; an entry
      // with no channel, or whose client is gone, is refused like the service's own.
      const std::shared_ptr<COAMExecChannel>& owner = existing->GetOAMChannel();
      if (!owner || !owner->client || dynamic_cast<CZOLMImpTransport*>(owner->client->m_endpoint)) {
        CYM_TRACE(0, "COAMClient, " << utils::ZOLMPrintableText(m_processName)
                                     << " cannot replace the service's command "
                                     << utils::ZOLMPrintableText(path));
        return CYM_ERROR_FAILURE;
      }
    }
  }

  CYMAutoPtr<CCommandBase> command;
  // The flags choose the privilege: 1 uses the message's, 3 uses 0, and 4 uses 15 with mode 0. A
  // show command takes neither mode nor privilege from the message.
  switch (flags) {
    case 1:
      command = module->RegisterCommand(parent, word, mode, help, static_cast<uint32_t>(privilege), m_channel);
      break;
    case 2:
      command = module->RegisterShowCommand(parent, word, help, m_channel);
      break;
    case 3:
      command = module->RegisterCommand(parent, word, mode, help, 0, m_channel);
      break;
    case 4:
      command = module->RegisterCommand(parent, word, 0, help, 15, m_channel);
      break;
  }
  if (!command) return CYM_ERROR_FAILURE;
  // Locked only after registering, because the module guards its table with this same mutex.
  std::lock_guard<std::mutex> lock(manager->TableMutex());
  command->SetOAMClient(m_channel);
  m_commands.push_back(command);
  return CYM_OK;
}

int COAMClient::HandleUnRegisterCommand(const char* body, size_t length) {
  Json::Value json;
  if (!ParseBody(body, length, json)) return CYM_ERROR_FAILURE;
  const CYMString path = Text(json, "commandname");
  CCommandManager* manager = CCommandManager::Instance();
  {
    std::lock_guard<std::mutex> lock(manager->TableMutex());
    m_commands.remove_if([&path](const CYMAutoPtr<CCommandBase>& entry) { return entry->GetRegisterString() == path; });
  }
  // The mode names the table: a command registered with flags 2 or 4 stands in table 0, so its
  // withdrawal must say mode 0 or leave the mode out.
  if (CCommandModule* module = manager->FindModule(Int(json, "mode"))) {
    CYMAutoPtr<CCommandBase> command = module->FindCommand(path);
    // Only this process's own command is withdrawn.
    if (command && command->GetOAMChannel() == m_channel) module->UnRegisterCommand(command.Get());
  }
  // Sent even if nothing was withdrawn, so that a run of the command does not wait on for an end.
  Signal();
  return CYM_OK;
}

// Prints a process's output but does not signal: one run may print many times, and its end comes
// as another message.
int COAMClient::HandleDisplayPdu(const char* body, size_t length) {
  Json::Value json;
  if (!ParseBody(body, length, json)) return CYM_ERROR_FAILURE;
  CCommandManager* manager = CCommandManager::Instance();
  CCommandModule* module = manager->FindModule(Int(json, "mode"));
  if (!module || !module->FindCommand(Text(json, "commandname"))) return CYM_OK;
  const CYMString command = Text(json, "commandname");
  uint64_t session;
  {
    std::lock_guard<std::mutex> lock(m_channel->mutex);
    // Output belongs to the last exec, in the session that sent it.
    session = m_channel->command == command ? m_channel->session : 0;
  }
  manager->PrintToSession(Text(json, "strdisplay"), session);
  return CYM_OK;
}

int COAMClient::HandleEndModePdu(const char* body, size_t length) {
  Json::Value json;
  if (!ParseBody(body, length, json)) return CYM_ERROR_FAILURE;
  CCommandManager* manager = CCommandManager::Instance();
  CCommandModule* module = manager->FindModule(Int(json, "currentmode"));
  const CYMString name = Text(json, "commandname");
  CYMAutoPtr<CCommandBase> command = module ? module->FindCommand(name) : nullptr;
  // Only the answer to this process's own command, run in the session now
  // open, changes that session's mode.
  bool answered;
  {
    // The session number is read with the channel mutex held, so the order is channel first, then
    // session; code holding the session mutex must not take a channel's.
    std::lock_guard<std::mutex> lock(m_channel->mutex);
    answered = m_channel->command == name && m_channel->session != 0 &&
               m_channel->session == manager->CurrentSession();
  }
  if (command && command->GetOAMChannel() == m_channel && answered) {
    command->EndMode(Int(json, "mode"), Text(json, "modename"));
  } else if (command) {
    CYM_TRACE(0, "COAMClient, a mode change for " << utils::ZOLMPrintableText(name)
                                                   << ", which this process did not run now: dropped");
  }
  // Comes after EndMode: waking the telnet thread earlier could let the command finish before its
  // mode change is asked for. A dropped change still ends the wait.
  Signal();
  return CYM_OK;
}

// No field is used, yet the body must be a JSON object; otherwise the wait is left to run out.
int COAMClient::HandleEndPrint(const char* body, size_t length) {
  Json::Value json;
  if (!ParseBody(body, length, json)) return CYM_ERROR_FAILURE;
  Signal();
  return CYM_OK;
}

// Sends one command to its process and blocks until a handler signals, the client goes or the time
// is up. Never call it on the client's own thread: the posted send could not run while that thread
// waits here.
void COAMClient::SendExecPdu(const std::shared_ptr<COAMExecChannel>& channel, int mode,
                             const CYMString& registerString, char** argv, int argc) {
  if (!channel) return;
  // Clamped at both ends so that "count" equals the length of the list, and a negative argc counts
  // as no words.
  const int words = std::max(0, std::min(argc, kOAMExecMaxWords));
  Json::Value json(Json::objectValue);
  json["commandname"] = std::string(registerString);
  json["count"] = words;
  json["mode"] = mode;
  if (words == 0) {
    json["argvs"] = Json::Value();
  } else {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < words; ++i) {
      Json::Value item(Json::objectValue);
      item["argv"] = argv[i] ? argv[i] : "";
      list.append(item);
    }
    json["argvs"] = list;
  }
  // Shared with the posted event, which may run after this call has timed out and returned.
  auto text = std::make_shared<std::string>(json.toStyledString());
  const uint64_t session = CCommandManager::Instance()->CurrentSession();
  CYMThread* thread;
  {
    // All of this is set before the post: a quick answer then finds its command and session
    // recorded, and its signal is not cleared afterwards.
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (!channel->client) return;
    // An end that came after an earlier wait ran out is stale.
    channel->signalled = false;
    channel->session = session;
    channel->command = registerString;
    thread = channel->thread;
  }
  IYMEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!queue) return;
  // The process's link belongs to the client's thread: the send goes there.
  const int posted = queue->PostEvent(MakeEvent([channel, text]() {
    // Looked up when the event runs, since the client may have gone after the post. The mutex is
    // released before sending.
    COAMClient* client;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      client = channel->client;
    }
    if (client) client->Send(114, text->data(), text->size());
    return 0;
  }));
  if (posted != CYM_OK) return;
  // The condition is tested before sleeping, so an answer that is already in ends the wait at
  // once. A timeout is not reported, and late output still prints while the session lasts and no
  // newer exec replaced the record.
  std::unique_lock<std::mutex> lock(channel->mutex);
  channel->cond.wait_for(lock, std::chrono::milliseconds(kOAMExecWaitMs),
                         [&] { return channel->signalled || !channel->client; });
}

// Unlike the JSON messages, the body is four bytes, high byte first: mode -2 goes out as FF FF FF
// FE.
int COAMClient::Notify() {
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  const int mode = zolm->GetOAMServer().GetProcessModeid();
  char body[4];
  CYMPutBE32(body, static_cast<uint32_t>(mode));
  return Send(116, body, sizeof(body));
}

int COAMClient::WriteCmd() { return Send(117, nullptr, 0); }

int COAMClient::CommitCmd() { return Send(118, nullptr, 0); }

// Appends the process's settings to `text`, one "name value" line per leaf of its command file.
// The closing "!" is added even when no file could be read.
void COAMClient::GetProcessRunningConfig(CYMString& text) {
  m_items.clear();
  if (!m_cmdJsonFile.empty()) {
    // The file must still be the process's own below <root>/conf, not a link
    // out of it.
    const CYMString real = OSAL_GetRealPath(m_cmdJsonFile.c_str());
    // The conf directory is resolved too, so a root that is itself reached through a link still
    // compares equal.
    CYMString conf = OSAL_GetRealPath((utils::GetZOLMRoot() + "/conf").c_str());
    while (!conf.empty() && conf.back() == '/') conf.pop_back();
    // Finds a slash whenever the path is set, as CheckCmdJsonFile admits only paths with "/conf/"
    // in them. The part kept starts at that slash, such as "/abc.json".
    const size_t slash = m_cmdJsonFile.rfind('/');
    if (real.empty()) {
      // No file: nothing to show.
    } else if (conf.empty() || real != conf + m_cmdJsonFile.substr(slash)) {
      CYM_TRACE(0, "COAMClient::GetProcessRunningConfig, " << m_cmdJsonFile << " leaves " << conf << ": not read");
    } else {
      char* buffer = nullptr;
      size_t size = 0;
      // Opens the resolved path, the one that was compared, not the name it came from.
      if (TLFileGetFileContent(real, buffer, size) == 0) {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (reader->parse(buffer, buffer + size, &root, &errors) && root.isObject() && root["clicmds"].isArray()) {
          for (const Json::Value& node : root["clicmds"]) {
            if (!node.isObject()) continue;
            std::unique_ptr<COAMJsonItem> item;
            BuildItems(node, CYMString(), item);
            m_items.push_back(std::move(item));
          }
        }
        // Reached after a failed parse as well, so a buffer that was read is given back either
        // way.
        TLFileFreeFileContent(buffer);
      }
    }
  }
  // The map gathers the leaves of all top-level items, so lines come out sorted by name, not in
  // file order, with one line per name.
  std::map<CYMString, CYMString> values;
  for (const auto& item : m_items) item->GetValueList(values);
  for (const auto& entry : values) text += entry.first + " " + entry.second + "\n";
  text += "\n!\n";
  m_items.clear();
}

}  // namespace zolmservice
}  // namespace zolm
