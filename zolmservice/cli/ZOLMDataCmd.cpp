// Command handlers of the data plane: the data ping, the forwarder
// selection and the P2P session list.
#include <list>
#include <string>

#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMDataService.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// The long options of the three commands; each handler's short string says
// which of them it takes.
const cym_option kLong[] = {{"zone", required_argument, nullptr, 'z'},
                            {"name", required_argument, nullptr, 'n'},
                            {"zolmaddr", required_argument, nullptr, 'a'},
                            {"datasize", required_argument, nullptr, 's'},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};

class CCmdZOLMPing : public CZOLMCmdBase {
 public:
  CCmdZOLMPing() : CZOLMCmdBase("a:s:h", kLong, "usage: datafwd ping [-a zolmaddr ] [-s datasize ] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    uint32_t size = options.Number('s');
    if (size == 0) size = 64;
    utils::CZOLMNodeAddress destination;
    if (options.Has('a')) destination.FromString(options.Text('a').c_str());
    std::list<CZOLMNodeZone*> zones;
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    for (CZOLMNodeZone* zone : zones) {
      if (CZOLMDataService* dataService = zone ? zone->GetDataService() : nullptr) {
        dataService->GetDataPing().Ping(destination, size, &out);
      }
    }
  }
};

class CCmdDataFwdSelect : public CZOLMCmdBase {
 public:
  CCmdDataFwdSelect()
      : CZOLMCmdBase("z:n:h", kLong, "usage: data-fwd-table select \n[-n fwdname] {eg:p2p fwd}\n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone;
    CZOLMService* service = options.Zone('z', zone) ? ZOLMCmdService(m_zolm, zone) : nullptr;
    CZOLMDataFwdTable* table = service ? service->GetDataFwdTable() : nullptr;
    if (!table) {
      PrintUsage(out);
      return;
    }
    table->SelectFwd(CYMString(options.Text('n').c_str()));
    IZOLMDataFwd* current = table->GetNextFwd();
    if (!current) {
      out.CLIPrintf("no forwarding table");
    } else {
      out.CLIPrintf("Priority:%d  FwdName:%s   FwdDesc:%s \n", static_cast<int>(current->GetPriority()),
                    current->GetFwdName().c_str(), current->GetFwdDesc().c_str());
    }
  }
};

class CCmdDisplayP2PSessions : public CZOLMCmdBase {
 public:
  CCmdDisplayP2PSessions() : CZOLMCmdBase("z:h", kLong, "usage: display p2p-session [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone;
    if (!options.Zone('z', zone)) {
      PrintUsage(out);
      return;
    }
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    if (!service) {
      out.CLIPrint("can not find service");
      return;
    }
    std::list<CZOLMP2PSession*> sessions;
    service->GetP2PService().GetSessionManager().GetSessionList(sessions);
    if (sessions.empty()) out.CLIPrint("no session");
    for (CZOLMP2PSession* session : sessions) {
      session->CmdPrintf([&](const CYMString& line) { out.CLIPrint(line); });
    }
  }
};

const ZOLMCmdMaker kMakers[] = {{"m_zolmping", ZOLMNewCmd<CCmdZOLMPing>},
                                {"m_fwdselect", ZOLMNewCmd<CCmdDataFwdSelect>},
                                {"m_disp2psessions", ZOLMNewCmd<CCmdDisplayP2PSessions>}};

}  // namespace

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeDataCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdFromTable(kMakers, sizeof(kMakers) / sizeof(kMakers[0]), objectName);
}

}  // namespace zolmservice
}  // namespace zolm
