// Command handlers of the data plane: the data ping, the forwarder
// selection and the P2P session list.
#include <list>
#include <map>
#include <string>

#include "moxbase/YMGetOpt.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmd.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// The text of each option letter of `letters` (each taking an argument);
// true unless -h was given.
bool ParseOptions(char** argv, int argc, const char* letters, std::map<char, std::string>& out) {
  static const cym_option kLong[] = {{"zone", required_argument, nullptr, 'z'},
                                     {"name", required_argument, nullptr, 'n'},
                                     {"zolmaddr", required_argument, nullptr, 'a'},
                                     {"datasize", required_argument, nullptr, 's'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
  std::string shortopts = "h";
  for (const char* l = letters; *l; ++l) shortopts += std::string(1, *l) + ":";
  CYMGetOpt state;
  state.opterr = 0;
  int c;
  bool help = false;
  while ((c = cym_getopt_long(state, argc, argv, shortopts.c_str(), kLong, nullptr)) != -1) {
    if (c == 'h') help = true;
    if (c != '?' && c != 'h' && state.optarg) out[static_cast<char>(c)] = state.optarg;
  }
  return !help;
}

bool ZoneAddress(const std::map<char, std::string>& options, utils::CZOLMNodeAddress& out) {
  auto it = options.find('z');
  if (it == options.end()) return false;
  return out.FromString(it->second.c_str()) == CYM_OK && !out.IsInvalid();
}

class CCmdZOLMPing : public CZOLMCmdHandler {
 public:
  CCmdZOLMPing() : CZOLMCmdHandler(nullptr) { m_objectName = "m_zolmping"; }
  void OnExecCommand(char** argv, int argc) override {
    ICommand* command = m_command.Get();
    if (!command) return;
    std::map<char, std::string> options;
    if (!ParseOptions(argv, argc, "as", options)) {
      command->CLIPrint("usage: datafwd ping [-a zolmaddr ] [-s datasize ] [-h help]");
      command->CLIPrintEnd();
      return;
    }
    unsigned long size = options.count('s') ? strtoul(options['s'].c_str(), nullptr, 10) : 0;
    if (size == 0) size = 64;
    utils::CZOLMNodeAddress destination;
    if (options.count('a')) destination.FromString(options['a'].c_str());
    std::list<CZOLMNodeZone*> zones;
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    for (CZOLMNodeZone* zone : zones) {
      if (CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr) {
        dataService->GetDataPing().Ping(destination, size, command);
      }
    }
    command->CLIPrintEnd();
  }
};

class CCmdDataFwdSelect : public CZOLMCmdHandler {
 public:
  CCmdDataFwdSelect() : CZOLMCmdHandler(nullptr) { m_objectName = "m_fwdselect"; }
  void OnExecCommand(char** argv, int argc) override {
    ICommand* command = m_command.Get();
    if (!command) return;
    static const char kUsage[] = "usage: data-fwd-table select \n[-n fwdname] {eg:p2p fwd}\n[-h help]\n";
    std::map<char, std::string> options;
    utils::CZOLMNodeAddress zone;
    CZOLMService* service = nullptr;
    if (!ParseOptions(argv, argc, "zn", options) || !ZoneAddress(options, zone) || !m_zolm ||
        !(service = m_zolm->GetService(zone)) || !service->GetDataFwdTable()) {
      command->CLIPrint(kUsage);
      command->CLIPrintEnd();
      return;
    }
    CZOLMDataFwdTable* table = service->GetDataFwdTable();
    table->SelectFwd(options.count('n') ? CYMString(options['n'].c_str()) : CYMString());
    IZOLMDataFwd* current = table->GetNextFwd();
    if (!current) {
      command->CLIPrintf("no forwarding table");
    } else {
      command->CLIPrintf("Priority:%d  FwdName:%s   FwdDesc:%s \n", static_cast<int>(current->GetPriority()),
                         current->GetFwdName().c_str(), current->GetFwdDesc().c_str());
    }
    command->CLIPrintEnd();
  }
};

class CCmdDisplayP2PSessions : public CZOLMCmdHandler {
 public:
  CCmdDisplayP2PSessions() : CZOLMCmdHandler(nullptr) { m_objectName = "m_disp2psessions"; }
  void OnExecCommand(char** argv, int argc) override {
    ICommand* command = m_command.Get();
    if (!command) return;
    std::map<char, std::string> options;
    utils::CZOLMNodeAddress zone;
    if (!ParseOptions(argv, argc, "z", options) || !ZoneAddress(options, zone)) {
      command->CLIPrint("usage: display p2p-session [-z zone] [-h help]");
      command->CLIPrintEnd();
      return;
    }
    CZOLMService* service = m_zolm ? m_zolm->GetService(zone) : nullptr;
    if (!service) {
      command->CLIPrint("can not find service");
      command->CLIPrintEnd();
      return;
    }
    std::list<CZOLMP2PSession*> sessions;
    service->GetP2PService().GetSessionManager().GetSessionList(sessions);
    if (sessions.empty()) command->CLIPrint("no session");
    for (CZOLMP2PSession* session : sessions) {
      session->CmdPrintf([&](const CYMString& line) { command->CLIPrint(line); });
    }
    command->CLIPrintEnd();
  }
};

}  // namespace

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeDataCmdHandler(const std::string& objectName) {
  if (objectName == "m_zolmping") return std::unique_ptr<CZOLMCmdHandler>(new CCmdZOLMPing);
  if (objectName == "m_fwdselect") return std::unique_ptr<CZOLMCmdHandler>(new CCmdDataFwdSelect);
  if (objectName == "m_disp2psessions") return std::unique_ptr<CZOLMCmdHandler>(new CCmdDisplayP2PSessions);
  return nullptr;
}

}  // namespace zolmservice
}  // namespace zolm
