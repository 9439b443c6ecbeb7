// The command file's configuration and show trees.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "OAMManager.h"

namespace zolm {

namespace {

// An empty parent must not leave a leading blank: "" and "mtu" give "mtu", while "ip" and "mtu"
// give "ip mtu". Trees are registered again under names joined here, so the result has to equal
// the name the command itself reports.
CYMString JoinName(const CYMString& parent, const CYMString& name) {
  return parent.empty() ? name : CYMString(parent + " " + name);
}

// The text of a node's "value": an integer as its decimal digits.
CYMString ValueText(const Json::Value& value) {
  if (value.isInt()) return CYMString(std::to_string(value.asInt()));
  if (value.isString()) return CYMString(value.asString());
  // A null value reads as empty text, so a node without "value" starts out with "".
  return CYMString();
}

// asString would turn a number into text, so the type is tested first: a "cmdname" of 5 counts as
// missing, and the parser then skips the node.
CYMString TextMember(const Json::Value& node, const char* key) {
  const Json::Value& value = node[key];
  return value.isString() ? CYMString(value.asString()) : CYMString();
}

}  // namespace

// ------------------------------------------------------------ configuration node

COAMJsonCmd::COAMJsonCmd(const Json::Value& node, const CYMString& name, const CYMString& parent,
                         const CYMString& help, const CYMString& value)
    : m_node(node), m_name(name), m_parent(parent), m_help(help), m_value(value), m_previous(value), m_new(value) {}

// Child nodes are not deleted here; the library's m_treeObjects owns them, and m_children merely
// points at them.
COAMJsonCmd::~COAMJsonCmd() = default;

// The name comes from the registered command, so it is empty until OnCreateCommand has delivered
// one.
CYMString COAMJsonCmd::GetCommandName() { return m_command ? m_command->GetCommandName() : CYMString(); }

// True for empty text as well; a caller to whom that matters has to test for it separately.
bool COAMJsonCmd::IsDigit(const CYMString& text) {
  for (unsigned char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void COAMJsonCmd::OnExecCommand(char** argv, int argc) {
  if (!m_command) return;
  // The count is tested first because argv[1] is a typed word only from argc 2 on. Words after
  // argv[1] are ignored.
  if (argc < 2 || strcmp(argv[1], "?") == 0) {
    m_command->CLIPrint(m_help);
    m_command->CLIPrintEnd();
    return;
  }
  const CYMString argument(argv[1]);
  if (m_numeric) {
    // Digits only; a number that does not fit a signed 32-bit value is
    // refused like any other bad argument.
    errno = 0;
    // strtoll leaves errno alone on success, hence the reset above. It also accepts blanks, a sign
    // and trailing letters ("12ab" gives 12), which is why IsDigit decides as well. With digits
    // alone the number cannot be negative, so an upper bound is enough: 2147483647 passes,
    // 2147483648 gets the help text.
    const long long number = argument.empty() ? 0 : strtoll(argument.c_str(), nullptr, 10);
    if (!IsDigit(argument) || errno == ERANGE || number > INT32_MAX) {
      m_command->CLIPrint(m_help);
      m_command->CLIPrintEnd();
      return;
    }
    // The old value has to be read before the next line overwrites it. With 10 stored and "20"
    // typed, m_previous becomes "10" and the node holds 20.
    m_previous = ValueText(m_node["value"]);
    // Stored as a JSON integer, not as text: WriteConfig then writes a number, and the next load
    // sees a numeric command again.
    m_node["value"] = static_cast<int>(number);
  } else {
    m_previous = ValueText(m_node["value"]);
    m_node["value"] = std::string(argument);
  }
  // Three copies serve different readers: m_node is what gets written to the file, m_value feeds
  // GetValueList, and m_new is compared with m_previous on commit.
  m_value = argument;
  m_new = argument;
  m_command->CLIPrint("!Success");
  m_command->CLIPrintEnd();
}

// Only leaves carry a value to report; a node with children passes the call down and leaves out
// any value of its own. The map sorts by full name, and a repeated name keeps the value visited
// last.
void COAMJsonCmd::GetValueList(std::map<CYMString, CYMString>& out) {
  if (m_children.empty()) {
    out[GetCommandName()] = m_value;
    return;
  }
  for (COAMJsonCmd* child : m_children) child->GetValueList(out);
}

void COAMJsonCmd::GetChangedValueList(std::map<CYMString, clivaluepari>& out) {
  if (m_children.empty()) {
    // Before any command has run, m_previous and m_new both hold the loaded value, so an untouched
    // leaf adds nothing.
    if (m_new != m_previous) out[GetCommandName()] = clivaluepari(m_previous, m_new);
    return;
  }
  for (COAMJsonCmd* child : m_children) child->GetChangedValueList(out);
}

// m_node still contains the "subcmd" array as it was loaded, while a changed value lives in the
// child's own m_node. The array is therefore rebuilt from the children, recursively; returning
// m_node as it is would bring the old values back. Nodes skipped by the parser have no object and
// do not reappear.
Json::Value COAMJsonCmd::GetCmdJson() {
  Json::Value node = m_node;
  if (m_children.empty()) {
    node["subcmd"] = Json::Value();
  } else {
    Json::Value children(Json::arrayValue);
    for (COAMJsonCmd* child : m_children) children.append(child->GetCmdJson());
    node["subcmd"] = children;
  }
  return node;
}

CYMString COAMJsonCmd::GetJsonStr() { return CYMString(GetCmdJson().toStyledString()); }

// ------------------------------------------------------------ show node

COAMJsonShowCmd::COAMJsonShowCmd(const Json::Value& node, const CYMString& name, const CYMString& parent,
                                 const CYMString& help, COAMManagerLib* lib)
    : m_node(node), m_name(name), m_parent(parent), m_help(help), m_lib(lib) {}

COAMJsonShowCmd::~COAMJsonShowCmd() = default;

// Without the word "show", which CreateShowCommand and OnExecCommand add themselves. For
// "parentcmd" "ip" and name "route" this returns "ip route", and the command is registered as
// "show ip route".
CYMString COAMJsonShowCmd::GetCommandName() { return JoinName(m_parent, m_name); }

void COAMJsonShowCmd::OnExecCommand(char** /*argv*/, int /*argc*/) {
  if (!m_command || !m_lib) return;
  const CYMString text = "show " + GetCommandName();
  // GetManagerSink returns a copy of the list, so a sink may add or remove sinks while it is being
  // called.
  for (IOAMManagerSink* sink : m_lib->GetManagerSink()) sink->OnShowCommond(text, m_command.Get());
}

Json::Value COAMJsonShowCmd::GetCmdJson() {
  Json::Value node = m_node;
  if (m_children.empty()) {
    node["subcmd"] = Json::Value();
  } else {
    Json::Value children(Json::arrayValue);
    for (COAMJsonShowCmd* child : m_children) children.append(child->GetCmdJson());
    node["subcmd"] = children;
  }
  return node;
}

CYMString COAMJsonShowCmd::GetJsonStr() { return CYMString(GetCmdJson().toStyledString()); }

// ------------------------------------------------------------ the library's part

void COAMManagerLib::ParserJson() {
  if (m_loaded) {
    // The service forgot the process's commands (a new link): register the
    // trees already built once more, keeping their values.
    RegisterLoadedTrees();
    return;
  }
  char* buffer = nullptr;
  size_t size = 0;
  // A file that cannot be read or parsed leaves m_loaded false, so the next mode announcement
  // tries again.
  if (TLFileGetFileContent(GetFullPathProcessJsonFile(), buffer, size) != 0) return;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const bool parsed = reader->parse(buffer, buffer + size, &root, &errors);
  // Freed before the result is tested, so that the early return below does not leak it; root keeps
  // its own copy of the data.
  TLFileFreeFileContent(buffer);
  if (!parsed || !root.isObject()) return;
  // Set before the trees are built: from here on, another call registers the existing nodes
  // instead of creating a second set.
  m_loaded = true;

  const Json::Value& configs = root["clicmds"];
  if (!configs.isNull()) {
    if (configs.isArray()) {
      for (const Json::Value& node : configs) ParserJsonCmd(nullptr, node);
    }
    // The whole configuration is parsed before the first sink hears of a value. This happens on
    // the first load alone; registering the trees again does not repeat it.
    std::map<CYMString, CYMString> values;
    for (COAMJsonCmd* tree : m_configTrees) tree->GetValueList(values);
    const std::list<IOAMManagerSink*> sinks = m_sinks;
    for (const auto& entry : values) {
      for (IOAMManagerSink* sink : sinks) sink->OnDefaultConfigInit(entry.first, entry.second);
    }
  }
  const Json::Value& shows = root["showcmds"];
  if (shows.isArray()) {
    for (const Json::Value& node : shows) ParserJsonShowCmd(nullptr, node);
  }
}

// Builds one node and then, depth first, those below it. False means that this node was skipped;
// the callers ignore it, so a bad node does not stop its siblings.
bool COAMManagerLib::ParserJsonCmd(COAMJsonCmd* parent, const Json::Value& node) {
  if (!node.isObject()) return false;
  const CYMString name = TextMember(node, "cmdname");
  if (name.empty()) return false;
  const Json::Value& value = node["value"];
  // A text, an integer that fits 32 bits, or nothing; any other type skips
  // the node with everything below it.
  const bool integer = (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
  // isInt alone would also accept a real such as 3.0, hence the additional type test. 3000000000
  // is an integer but exceeds 32 bits, so it ends here too.
  if (!value.isNull() && !value.isString() && !integer) return false;
  const bool numeric = integer;
  const CYMString parentName = parent ? parent->GetCommandName() : CYMString();
  auto* command = new COAMJsonCmd(node, name, parentName, TextMember(node, "help"), ValueText(value));
  // Ownership passes to m_treeObjects at once; the pointers in the tree lists and in the parents
  // do not own.
  m_treeObjects.emplace_back(command);
  command->SetValueType(numeric);
  // Has to come before the children are parsed: it leads to OnCreateCommand, and without that this
  // node's GetCommandName would be empty and the children would be registered without their
  // parent's words.
  CreateCommand(command, parentName, name, 0, TextMember(node, "help"));
  if (parent) {
    parent->SetSubCmd(command);
  } else {
    m_configTrees.push_back(command);
  }
  const Json::Value& children = node["subcmd"];
  if (children.isArray()) {
    for (const Json::Value& child : children) ParserJsonCmd(command, child);
  }
  return true;
}

bool COAMManagerLib::ParserJsonShowCmd(COAMJsonShowCmd* parent, const Json::Value& node) {
  if (!node.isObject()) return false;
  const CYMString name = TextMember(node, "cmdname");
  if (name.empty()) return false;
  // Only a root takes its leading words from the file; below it, the parent's name decides and a
  // "parentcmd" is not read.
  const CYMString words = parent ? parent->GetCommandName() : TextMember(node, "parentcmd");
  auto* command = new COAMJsonShowCmd(node, name, words, TextMember(node, "help"), this);
  m_treeObjects.emplace_back(command);
  CreateShowCommand(command, words, name, TextMember(node, "help"));
  if (parent) {
    parent->SetSubCmd(command);
  } else {
    m_showTrees.push_back(command);
  }
  const Json::Value& children = node["subcmd"];
  if (children.isArray()) {
    for (const Json::Value& child : children) ParserJsonShowCmd(command, child);
  }
  return true;
}

// The node object stays and gets a new command, which replaces the earlier one both in the module
// and in the node. The full name is passed down, so parents are registered before their children.
void COAMManagerLib::ReRegisterConfig(COAMJsonCmd* node, const CYMString& parent) {
  const Json::Value json = node->GetCmdJson();
  const CYMString name = TextMember(json, "cmdname");
  CreateCommand(node, parent, name, 0, TextMember(json, "help"));
  const CYMString full = JoinName(parent, name);
  for (COAMJsonCmd* child : node->GetChildren()) ReRegisterConfig(child, full);
}

void COAMManagerLib::ReRegisterShow(COAMJsonShowCmd* node, const CYMString& parent) {
  const Json::Value json = node->GetCmdJson();
  const CYMString name = TextMember(json, "cmdname");
  CreateShowCommand(node, parent, name, TextMember(json, "help"));
  const CYMString full = JoinName(parent, name);
  for (COAMJsonShowCmd* child : node->GetChildren()) ReRegisterShow(child, full);
}

void COAMManagerLib::RegisterLoadedTrees() {
  for (COAMJsonCmd* tree : m_configTrees) ReRegisterConfig(tree, CYMString());
  // Configuration roots have no leading words, but a show root may hang below the words in its
  // "parentcmd", which must be read again to give the same name.
  for (COAMJsonShowCmd* tree : m_showTrees) ReRegisterShow(tree, TextMember(tree->GetCmdJson(), "parentcmd"));
}

int COAMManagerLib::WriteConfig() {
  Json::Value root(Json::objectValue);
  if (m_configTrees.empty()) {
    // An empty tree list is written as null, which ParserJson treats like a missing member.
    root["clicmds"] = Json::Value();
  } else {
    Json::Value list(Json::arrayValue);
    for (COAMJsonCmd* tree : m_configTrees) list.append(tree->GetCmdJson());
    root["clicmds"] = list;
  }
  if (m_showTrees.empty()) {
    root["showcmds"] = Json::Value();
  } else {
    Json::Value list(Json::arrayValue);
    for (COAMJsonShowCmd* tree : m_showTrees) list.append(tree->GetCmdJson());
    root["showcmds"] = list;
  }
  const CYMString path = GetFullPathProcessJsonFile();
  const std::string text = root.toStyledString();
  // Mode "w" empties the file at once, so the text is complete before the file is opened.
  FILE* file = fopen(path.c_str(), "w");
  if (!file) {
    CYM_TRACE(0, "COAMManagerLib::WriteConfig, cannot open " << path << ": " << strerror(errno));
    return CYM_ERROR_FAILURE;
  }
  const size_t written = fwrite(text.data(), 1, text.size(), file);
  // errno is saved here because fclose may change it.
  const int error = written == text.size() ? 0 : errno;
  // fclose comes first in the condition so that the file is closed after a short write too. Its
  // result counts because buffered data may reach the disk, and fail, only now.
  if (fclose(file) != 0 || error != 0) {
    CYM_TRACE(0, "COAMManagerLib::WriteConfig, cannot write " << path << ": " << strerror(error ? error : errno));
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

void COAMManagerLib::CommitConfig() {
  std::map<CYMString, clivaluepari> changed;
  for (COAMJsonCmd* tree : m_configTrees) tree->GetChangedValueList(changed);
  // The sinks are called from a copy, since a callback may change m_sinks and invalidate the
  // iteration.
  const std::list<IOAMManagerSink*> sinks = m_sinks;
  for (const auto& entry : changed) {
    for (IOAMManagerSink* sink : sinks) sink->OnConfigChange(entry.first, entry.second.first, entry.second.second);
  }
}

}  // namespace zolm
