// Command handlers of the data plane: the data servers of the node zones,
// the data ping, the forwarding table and its selection, the forwarding
// channels and the P2P session list.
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

// The long options of the data-plane commands; each handler's short string
// says which of them it takes.
constexpr auto kLong = ZOLMCmdLong({{"zone", 'z'}, {"name", 'n'}, {"zolmaddr", 'a'}, {"datasize", 's'}});
// data start: its -a is the listen address.
constexpr auto kDataStartLong = ZOLMCmdLong({{"address", 'a'}, {"zone", 'z'}});

// ------------------------------------------------------------ data servers

// The data server commands act on the data service of the -z zone.
class CCmdDataServerBase : public CZOLMCmdBase {
 public:
  using CZOLMCmdBase::CZOLMCmdBase;

 protected:
  // The data service of the -z zone: null with "zone format!" printed for a
  // zone that does not parse, or with the usage when `wanted` is false or
  // the zone has none.
  CZOLMDataService* ZoneData(ICommand& out, const CZOLMCmdOptions& options, bool wanted) {
    utils::CZOLMNodeAddress address;
    if (!options.Zone('z', address)) {
      out.CLIPrint("zone format!");
      return nullptr;
    }
    // The zone text is judged before `wanted`, so a command with both a bad zone and an unusable
    // address answers "zone format!" and not the usage.
    CZOLMNodeZone* zone = wanted ? ZOLMCmdNodeZone(m_zolm, address) : nullptr;
    CZOLMDataService* data = zone ? zone->GetDataService() : nullptr;
    // The callers just return on null, because the reason has been printed by this point.
    if (!data) PrintUsage(out);
    return data;
  }
};

// Opens the listener of a zone's data server. The address is read before the zone because its port
// decides whether the zone is looked up at all.
class CCmdDataServiceStart : public CCmdDataServerBase {
 public:
  CCmdDataServiceStart()
      : CCmdDataServerBase("a:z:h", kDataStartLong,
                     "usage: data listen\n[-a address] {eg:127.0.0.1:32221}\n[-z zone] {eg:1.1.1.1}\n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CYMInetAddr listen = options.InetAddr('a');
    CZOLMDataService* data = ZoneData(out, options, listen.GetPort() != 0);
    if (!data) return;
    out.CLIPrint(data->GetDataServer().StartListen(listen) == CYM_OK ? "listen ok" : "listen failure !");
  }
};

// Needs no address and passes true for `wanted`, so the usage appears only when the zone or its
// data service is not found.
class CCmdDataServiceStop : public CCmdDataServerBase {
 public:
  CCmdDataServiceStop() : CCmdDataServerBase("z:h", kLong, "usage: data stop\n[-z zone] {eg:1.1.1.1}\n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMDataService* data = ZoneData(out, options, true);
    if (!data) return;
    data->GetDataServer().StoptListen();
    out.CLIPrint("stop listen ok");
  }
};

// Takes no options and so covers the whole list of zones, not one chosen by -z.
class CCmdDisplayDataService : public CZOLMCmdBase {
 public:
  CCmdDisplayDataService() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CZOLMNodeZone*> zones;
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    // The function holds out by reference and must not be kept beyond this run.
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    for (CZOLMNodeZone* zone : zones) {
      // A null entry or a zone without a data service is passed over before the dash line, so it
      // leaves no trace in the output.
      CZOLMDataService* data = zone ? zone->GetDataService() : nullptr;
      if (!data) continue;
      data->CmdPrintf(print);
      out.CLIPrintf("---------------------------------\n");
    }
  }
};

// ------------------------------------------------------------ forwarding table

class CCmdDisplayDataFwdTable : public CZOLMCmdBase {
 public:
  CCmdDisplayDataFwdTable()
      : CZOLMCmdBase("z:h", kLong, "usage: display data-fwd-table \n[-z zone] {eg:zone string}\n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // The picker tells ZOLMCmdZonePart which part of the service is wanted, and the text before it
    // is the answer to a bad zone. A null result ends the command here.
    CZOLMDataFwdTable* table = ZOLMCmdZonePart(out, m_zolm, options, "zone format error",
                                               [](CZOLMService& service) { return service.GetDataFwdTable(); });
    if (!table) return;
    std::list<IZOLMDataFwd*> fwds;
    table->GetFwdList(fwds);
    out.CLIPrintf("Data Forwarding Table : %d", static_cast<int>(fwds.size()));
    out.CLIPrintf("\tpri    name    desc \n");
    int i = 0;
    for (IZOLMDataFwd* fwd : fwds) {
      // The leading number is the position in the list, counted from 0. The priority is the second
      // column, so a row "0:" can carry any priority.
      out.CLIPrintf("%d:\t%d  %s   %s \n", i++, static_cast<int>(fwd->GetPriority()), fwd->GetFwdName().c_str(),
                    fwd->GetFwdDesc().c_str());
    }
    // The table may have no current forwarder; the line then ends right after "Current:".
    IZOLMDataFwd* current = table->GetNextFwd();
    out.CLIPrintf("Current:%s\n", current ? current->GetFwdName().c_str() : "");
  }
};

class CCmdDisplayDataFwdChannel : public CZOLMCmdBase {
 public:
  CCmdDisplayDataFwdChannel() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {}
};

// ------------------------------------------------------------ data ping

class CCmdZOLMPing : public CZOLMCmdBase {
 public:
  CCmdZOLMPing() : CZOLMCmdBase("a:s:h", kLong, "usage: datafwd ping [-a zolmaddr ] [-s datasize ] [-h help]") {}

 protected:
  // Pings the same destination once through each zone that has a data service, so a process with
  // three such zones makes three Ping calls. Without zones the loop has nothing to do.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    uint32_t size = options.Number('s');
    // A size of 0 is replaced by the default: -s 0 pings with 64, while -s 1000 stays 1000.
    if (size == 0) size = 64;
    utils::CZOLMNodeAddress destination;
    // Without -a the destination keeps the value its default constructor gave it.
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
    // A bad zone, a missing service and a missing table all become null here and share one answer,
    // the usage.
    CZOLMService* service = options.Zone('z', zone) ? ZOLMCmdService(m_zolm, zone) : nullptr;
    CZOLMDataFwdTable* table = service ? service->GetDataFwdTable() : nullptr;
    if (!table) {
      PrintUsage(out);
      return;
    }
    table->SelectFwd(CYMString(options.Text('n').c_str()));
    // The table is asked again after the selection, so the answer shows the forwarder that is now
    // current and not merely the name that was typed.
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
    // The picker returns the service itself, because the sessions are reached through its P2P
    // service. The usage is passed where the other displays pass an error text, so a zone that
    // does not parse prints the usage.
    CZOLMService* service =
        ZOLMCmdZonePart(out, m_zolm, options, GetUsage(), [](CZOLMService& found) { return &found; });
    if (!service) return;
    std::list<CZOLMP2PSession*> sessions;
    service->GetP2PService().GetSessionManager().GetSessionList(sessions);
    // No return is needed: the loop below does nothing for an empty list.
    if (sessions.empty()) out.CLIPrint("no session");
    for (CZOLMP2PSession* session : sessions) {
      session->CmdPrintf([&](const CYMString& line) { out.CLIPrint(line); });
    }
  }
};

}  // namespace

// CCmdDataServerBase stays out of this list: it has no Run of its own and serves only as the
// common part of data start and stop.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeDataCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdDataServiceStart, CCmdDataServiceStop, CCmdDisplayDataService, CCmdDisplayDataFwdTable,
                       CCmdDisplayDataFwdChannel, CCmdZOLMPing, CCmdDataFwdSelect, CCmdDisplayP2PSessions>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
