// Command handlers of the node zones (list, create, destroy) and of the
// applications the service knows, with the re-announcement of the local
// applications.
#include <json/json.h>

#include <list>
#include <string>

#include "ZOLMApp.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMImp.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMApplication.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// Two addresses are the same node when data centre, cluster and node id agree. Whatever else an
// address may carry is left out of the comparison, and a match on the node id alone is not enough,
// as it may repeat in another cluster.
bool SameNode(const utils::CZOLMNodeAddress& a, const utils::CZOLMNodeAddress& b) {
  return a.GetDataCenterId() == b.GetDataCenterId() && a.GetClusterId() == b.GetClusterId() &&
         a.GetNodeId() == b.GetNodeId();
}

// "total size:<n>", the styled JSON {"apps": [...]} of the applications'
// endpoint addresses ("apps" null without any).
void PrintApps(ICommand& out, const std::list<utils::CZOLMAddress>& apps) {
  out.CLIPrintf("total size:%d", static_cast<int>(apps.size()));
  Json::Value root;
  // The member starts as a JSON null. The first append turns it into an array, which is why an
  // empty list prints null and not an empty array.
  root["apps"] = Json::Value();
  for (const utils::CZOLMAddress& app : apps) {
    Json::Value item;
    app.ToJson(item);
    root["apps"].append(item);
  }
  Json::StyledWriter writer;
  out.CLIPrint(writer.write(root).c_str());
}

// Reduces applications to the addresses PrintApps takes, in the same order. The range constructor
// converts each element on the way, so the result is a list of its own.
std::list<utils::CZOLMAddress> AddressesOf(const std::list<utils::CZOLMApp>& apps) {
  return std::list<utils::CZOLMAddress>(apps.begin(), apps.end());
}

// ------------------------------------------------------------ zones

class CCmdDisplayZones : public CZOLMCmdBase {
 public:
  CCmdDisplayZones() : CZOLMCmdBase(nullptr, nullptr, "usage: display zones [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CZOLMNodeZone*> zones;
    // Without an instance the list stays empty and the command prints "count:0".
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    out.CLIPrintf("count:%d", static_cast<int>(zones.size()));
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    for (CZOLMNodeZone* zone : zones) {
      // The zone writes its own lines through the printer, which passes each of them to the
      // console of this command. The printer refers to out and so must not outlive Run.
      zone->CmdPrint(print);
      out.CLIPrint("-----------------------------------------\n");
    }
  }
};

// create and destroy: the zone -z names, "zone address is bad, failure !"
// when it does not parse.
class CCmdZoneChange : public CZOLMCmdBase {
 public:
  explicit CCmdZoneChange(const char* usage) : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, usage) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone;
    if (!options.Zone('z', zone)) {
      out.CLIPrint("zone address is bad, failure !");
      return;
    }
    // Reached only with an address that parsed, so the derived classes need not check the zone's
    // form again.
    Change(out, zone);
  }
  // The deed of the derived command, which also prints the outcome: nothing is printed after it
  // returns.
  virtual void Change(ICommand& out, const utils::CZOLMNodeAddress& zone) = 0;
};

class CCmdZoneCreate : public CCmdZoneChange {
 public:
  CCmdZoneCreate() : CCmdZoneChange("usage: zone create [-z zone] [-h help]") {}

 protected:
  void Change(ICommand& out, const utils::CZOLMNodeAddress& zone) override {
    // Success is judged by the returned zone being non-null. A missing instance prints the same
    // "failure !" as a zone that could not be made.
    out.CLIPrint(m_zolm && m_zolm->CreateAndGetNodeZone(zone) ? "ok" : "failure !");
  }
};

class CCmdZoneDestroy : public CCmdZoneChange {
 public:
  CCmdZoneDestroy() : CCmdZoneChange("usage: zone destroy [-z zone] [-h help]") {}

 protected:
  void Change(ICommand& out, const utils::CZOLMNodeAddress& zone) override {
    // The own node's zone carries the servers and the endpoint of these
    // very commands: it is not destroyed from here.
    if (!m_zolm || SameNode(zone, m_zolm->GetZOLMImp().GetNodeAddress())) {
      // A missing instance and the own node's zone give the same text, so the user cannot tell the
      // two apart by the output.
      out.CLIPrint("failure !");
      return;
    }
    out.CLIPrint(m_zolm->DestroyZone(zone) == CYM_OK ? "ok" : "failure !");
  }
};

// ------------------------------------------------------------ applications

class CCmdShowApps : public CZOLMCmdBase {
 public:
  CCmdShowApps() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display apps [-z zone ]  [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    std::list<utils::CZOLMApp> apps;
    // The global manager holds the applications the service knows of, including those learnt from
    // peers; the local listing below asks another manager. The list holds values, so the printing
    // works on the command's own copies.
    service->GetGlobalAppManager().GetAppList(apps);
    PrintApps(out, AddressesOf(apps));
    out.CLIPrint("ok");
  }
};

// Lists the local applications of every service of the instance and so takes no zone. Each service
// prints its own size line and JSON block; with no service at all the output is just "ok".
class CCmdShowLocalApps : public CZOLMCmdBase {
 public:
  CCmdShowLocalApps() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CZOLMService*> services;
    if (m_zolm) m_zolm->GetServiceList(services);
    for (CZOLMService* service : services) {
      std::list<utils::CZOLMApp> apps;
      service->GetLocalAppManager().GetAppList(apps);
      PrintApps(out, AddressesOf(apps));
    }
    out.CLIPrint("ok");
  }
};

// Lists the applications that run on one node. The address of -z is used twice: first to find the
// service that answers, then as the node whose applications are wanted.
class CCmdDisplayNodeApps : public CZOLMCmdBase {
 public:
  CCmdDisplayNodeApps() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display node apps [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // An option it does not know prints the usage; the listing still follows.
    for (unsigned i = 0; i < options.Unknown(); ++i) PrintUsage(out);
    utils::CZOLMNodeAddress node;
    if (!options.Zone('z', node)) {
      out.CLIPrint("no zone");
      return;
    }
    CZOLMService* service = ZOLMCmdService(m_zolm, node);
    if (!service) {
      out.CLIPrint("can not find service");
      return;
    }
    CZOLMNodeDB* db = service->GetNodeDB();
    // The node has to be in the service's node database. This tells an unknown node, "can not find
    // zone", from a known node without applications, which prints a size of 0.
    if (!db || !db->GetNodeItem(node)) {
      out.CLIPrint("can not find zone");
      return;
    }
    std::list<CZOLMApplication*> apps;
    service->GetGlobalAppManager().GetAppListByNode(node, apps);
    std::list<utils::CZOLMAddress> addresses;
    // This query returns pointers to the manager's own records, so the addresses are copied out
    // before printing.
    for (CZOLMApplication* app : apps) addresses.push_back(app->GetApp());
    PrintApps(out, addresses);
    out.CLIPrint("ok");
  }
};

// The re-announcement of the local applications of the zone's service.
struct CAppsSyncRow {
  using Table = CZOLMLocalAppManager;
  // Gives the sync command template the object it works on. Null when the zone has no service;
  // otherwise the address of a manager that belongs to the service, so it must not be deleted or
  // kept longer than the service.
  static Table* Of(CZOLMNodeZone& zone) {
    CZOLMService* service = zone.GetService();
    return service ? &service->GetLocalAppManager() : nullptr;
  }
  static constexpr const char* kTimerUsage =
      "usage: apps sync param \n[-t frequency[second] \n[-z zone \n[-h help]\n";
  static constexpr const char* kStartUsage = "usage: apps sync start \n";
  static constexpr const char* kStopUsage = "usage: apps sync stop [-z zone] [-h help] \n";
};

// The three commands share the template and the row above and differ in the action constant alone.
// The matching usage text is one of the row's three strings.
class CCmdAppsSyncTimer : public CZOLMCmdSyncT<CAppsSyncRow, ZOLM_CMD_SYNC_TIMER> {};
class CCmdAppsSyncStart : public CZOLMCmdSyncT<CAppsSyncRow, ZOLM_CMD_SYNC_START> {};
class CCmdAppsSyncStop : public CZOLMCmdSyncT<CAppsSyncRow, ZOLM_CMD_SYNC_STOP> {};

}  // namespace

// A command becomes available by standing in this list, the sync commands included; their classes
// cannot be named outside the unnamed namespace.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeZoneCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdDisplayZones, CCmdZoneCreate, CCmdZoneDestroy, CCmdShowApps, CCmdShowLocalApps,
                       CCmdDisplayNodeApps, CCmdAppsSyncTimer, CCmdAppsSyncStart, CCmdAppsSyncStop>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
