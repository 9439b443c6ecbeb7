/*
 * Carries one typed command from its words to its printed answer. OnExecCommand picks the command
 * object of the row that argv[0] names, parses the words into options that live for that call
 * alone, then prints the usage or calls Run. OnCreateCommand must have delivered a command object
 * first, or nothing runs. The free functions lead from a zone text to an address and on to a node
 * zone or service, passing null along; two others match a handler type to its table row by exact
 * class name.
 */
#include "zolmservice/cli/ZOLMCmdHandler.h"

#include <cxxabi.h>

#include <cstdlib>

#include "zolmservice/ZOLM.h"

namespace zolm {
namespace zolmservice {

namespace {
// The leading decimal digits of `text`; false past 2^32-1.
bool LeadingNumber(const std::string& text, uint32_t& out) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so the 64-bit value cannot wrap however long the text is.
    // "4294967295" passes, "4294967296" fails with 0, "12ab" gives 12, and an empty text gives 0
    // and true.
    if (value > UINT32_MAX) {
      out = 0;
      return false;
    }
  }
  out = static_cast<uint32_t>(value);
  return true;
}
}  // namespace

CZOLMCmdOptions::CZOLMCmdOptions(char** argv, int argc, const char* shortopts, const cym_option* longopts) {
  for (int i = 0; argv && i < argc; ++i) m_words.emplace_back(argv[i] ? argv[i] : "");
  if (!argv || argc <= 1 || !shortopts) return;
  CYMGetOpt state;
  state.opterr = 0;
  int c;
  while ((c = cym_getopt_long(state, argc, argv, shortopts, longopts, nullptr)) != -1) {
    if (c == 'h') {
      m_help = true;
    } else if (c == '?' || c == ':') {
      ++m_unknown;
    } else if (c != '?' && c != ':' && c > 0 && c < 128) {
      // Only letters from 1 to 127 get here, so the cast to char keeps the key intact.
      m_texts[static_cast<char>(c)] = state.optarg ? state.optarg : "";
    }
  }
  uint32_t ignored = 0;
  // Every text is checked, not just those read as numbers: a path starting with "4294967296" also
  // puts the line out of range.
  for (const auto& text : m_texts) {
    if (!LeadingNumber(text.second, ignored)) m_outOfRange = true;
  }
}

const std::string& CZOLMCmdOptions::Text(char letter) const {
  // Static, so that the reference returned for an absent letter stays valid; the other references
  // live as long as this object.
  static const std::string kEmpty;
  auto it = m_texts.find(letter);
  return it == m_texts.end() ? kEmpty : it->second;
}

uint32_t CZOLMCmdOptions::Number(char letter) const {
  uint32_t value = 0;
  LeadingNumber(Text(letter), value);
  return value;
}

bool CZOLMCmdOptions::Number(char letter, uint32_t max, uint32_t& out) const {
  out = 0;
  uint32_t value = 0;
  // An absent letter reads as 0 and succeeds; a caller that must tell it from a typed 0 has to ask
  // Has.
  if (!LeadingNumber(Text(letter), value) || value > max) return false;
  out = value;
  return true;
}

bool CZOLMCmdOptions::Zone(char letter, utils::CZOLMNodeAddress& out) const {
  out = utils::CZOLMNodeAddress();
  return Has(letter) && out.FromString(Text(letter).c_str()) == CYM_OK;
}

CYMInetAddr CZOLMCmdOptions::InetAddr(char letter) const {
  CYMInetAddr address;
  if (Has(letter)) address.Set(Text(letter).c_str());
  return address;
}

CZOLMCmdBase::~CZOLMCmdBase() {
  for (auto& row : m_rows) {
    // The current command is skipped because the base destructor withdraws it; doing so here too
    // would withdraw it twice.
    if (row.second.Get() != m_command.Get()) row.second->UnRegisterHandler();
  }
}

void CZOLMCmdBase::OnCreateCommand(CYMAutoPtr<ICommand>& command) {
  CZOLMCmdHandler::OnCreateCommand(command);
  // Null commands stay out of the map, which lets the destructor use each entry unchecked.
  if (command) m_rows[command->GetCommandName().c_str()] = command;
}

ICommand* CZOLMCmdBase::CommandOf(const char* name) const {
  auto it = name ? m_rows.find(name) : m_rows.end();
  return it == m_rows.end() ? m_command.Get() : it->second.Get();
}

void CZOLMCmdBase::OnExecCommand(char** argv, int argc) {
  CYMAutoPtr<ICommand> command(CommandOf(argv && argc > 0 ? argv[0] : nullptr));
  if (!command) return;
  const CZOLMCmdOptions options(argv, argc, m_shortopts, m_longopts);
  // Cleared before Run, so that only an EndLater from this execution can hold back the end.
  m_endLater = false;
  // Help, and a number no option can hold, answer with the usage alone.
  const bool usage = options.Help() || options.OutOfRange();
  if (usage) PrintUsage(*command.Get());
  if (!usage) Run(*command.Get(), options);
  if (!m_endLater) command->CLIPrintEnd();
  m_endLater = false;
}

void CZOLMCmdBase::createusage() {
  if (!m_command) return;
  // Goes to the command object given last, whereas PrintUsage writes to the one it is passed and
  // leaves the output open.
  m_command->CLIPrint(m_usage);
  m_command->CLIPrintEnd();
}

std::string ZOLMCmdClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, hence free, which also accepts the null of a
  // failed call.
  std::free(demangled);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string ZOLMCmdClassOf(const std::string& objectName) {
  size_t count = 0;
  const ZOLMCmdRow* rows = ZOLMGetCmdTable(count);
  for (size_t i = 0; i < count; ++i) {
    // Groups have no object name and are passed over. For an object in several rows the first row
    // decides the class.
    if (rows[i].handlerObject && objectName == rows[i].handlerObject) return rows[i].handlerClass;
  }
  return std::string();
}

// The row count is deduced: one row makes three entries, "zone", "help" and the zeroed end.
const ZOLMCmdLongTable<1> kZOLMCmdZoneLong = ZOLMCmdLong({{"zone", 'z'}});
const ZOLMCmdLongTable<2> kZOLMCmdAddRemoveLong = ZOLMCmdLong({{"add", 'a'}, {"remove", 'r'}});
const char kZOLMCmdChannelSeparator[] = "===============================================";
const ZOLMCmdLongTable<2> kZOLMCmdSyncLong = ZOLMCmdLong({{"timeout", 't'}, {"zone", 'z'}});

CZOLMService* ZOLMCmdDisplayService(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options) {
  utils::CZOLMNodeAddress address;
  // An absent -z ends here too, with an empty text in the message.
  if (!options.Zone('z', address)) {
    out.CLIPrintf("localzone failure ! %s\n", options.Text('z').c_str());
    return nullptr;
  }
  CZOLMService* service = ZOLMCmdService(zolm, address);
  if (!service) out.CLIPrint("can not find service");
  return service;
}

CZOLMNodeZone* ZOLMCmdNodeZone(CZOLM* zolm, const utils::CZOLMNodeAddress& address) {
  return zolm ? zolm->GetNodeZone(address) : nullptr;
}

CZOLMService* ZOLMCmdService(CZOLM* zolm, const utils::CZOLMNodeAddress& address) {
  return zolm ? zolm->GetService(address) : nullptr;
}

CZOLMNodeZone* ZOLMCmdZoneOf(CZOLM* zolm, const CZOLMCmdOptions& options) {
  utils::CZOLMNodeAddress address;
  // The result is ignored on purpose: unlike ZOLMCmdDisplayService, a zone that fails to parse
  // still leads to a lookup.
  options.Zone('z', address);
  return ZOLMCmdNodeZone(zolm, address);
}

utils::CZOLMNode ZOLMCmdNodeOf(const utils::CZOLMNodeAddress& address) {
  utils::CZOLMNode node;
  node.SetClusterId(address.GetClusterId());
  node.SetDataCenterId(address.GetDataCenterId());
  node.SetNodeId(address.GetNodeId());
  return node;
}

CZOLMDeploy* ZOLMCmdDeploy(CZOLM* zolm) { return zolm ? zolm->GetDeploy() : nullptr; }

}  // namespace zolmservice
}  // namespace zolm
