#include "zolmservice/cli/ZOLMCmdHandler.h"

#include "zolmservice/ZOLM.h"

namespace zolm {
namespace zolmservice {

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
      m_texts[static_cast<char>(c)] = state.optarg ? state.optarg : "";
    }
  }
}

const std::string& CZOLMCmdOptions::Text(char letter) const {
  static const std::string kEmpty;
  auto it = m_texts.find(letter);
  return it == m_texts.end() ? kEmpty : it->second;
}

uint32_t CZOLMCmdOptions::Number(char letter) const {
  uint32_t value = 0;
  for (char c : Text(letter)) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  return value;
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
    if (row.second.Get() != m_command.Get()) row.second->UnRegisterHandler();
  }
}

void CZOLMCmdBase::OnCreateCommand(CYMAutoPtr<ICommand>& command) {
  CZOLMCmdHandler::OnCreateCommand(command);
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
  m_endLater = false;
  if (options.Help()) PrintUsage(*command.Get());
  if (!options.Help()) Run(*command.Get(), options);
  if (!m_endLater) command->CLIPrintEnd();
  m_endLater = false;
}

void CZOLMCmdBase::createusage() {
  if (!m_command) return;
  m_command->CLIPrint(m_usage);
  m_command->CLIPrintEnd();
}

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeCmdFromTable(const ZOLMCmdMaker* table, size_t count,
                                                      const std::string& objectName) {
  for (size_t i = 0; i < count; ++i) {
    if (objectName != table[i].objectName) continue;
    std::unique_ptr<CZOLMCmdHandler> handler(table[i].make());
    handler->SetObjectName(objectName);
    return handler;
  }
  return nullptr;
}

const cym_option kZOLMCmdZoneLong[] = {{"zone", required_argument, nullptr, 'z'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
const cym_option kZOLMCmdAddRemoveLong[] = {{"add", required_argument, nullptr, 'a'},
                                            {"remove", required_argument, nullptr, 'r'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
const char kZOLMCmdChannelSeparator[] = "===============================================";

CZOLMService* ZOLMCmdDisplayService(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options) {
  utils::CZOLMNodeAddress address;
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

}  // namespace zolmservice
}  // namespace zolm
