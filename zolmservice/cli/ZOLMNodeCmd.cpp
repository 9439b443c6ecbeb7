// Command handlers of the node tables: the node database of a per-node
// service (add, remove, clean, load, its expiry timers, its listings), the
// process's local nodes and the zone keepalive.
#include <string>

#include "ZOLMNode.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/deploy/ZOLMDeploy.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneKeepAlive.h"

namespace zolm {
namespace zolmservice {

namespace {

// Edits, times and lists the node database of the service that -z names, prints the process's
// local nodes and sets the keepalive timeout of a zone. Most handlers go from option text to
// address, then to the service and its database, and a failed step ends the command with a text.
// ZoneNodeDB walks this path for clean and the timers and DisplayNodeDB for the listings, while
// add and remove walk it themselves because they check a second address before any lookup. One
// template, PrintNodes, prints both kinds of node table.
const char kNodeSeparator[] = "------------------------------------------\n";

// The returned function refers to out and does not own it, so it may be used only while the
// command runs.
ZOLMLinePrinter Printer(ICommand& out) {
  return [&out](const CYMString& line) { out.CLIPrint(line); };
}

// The node database of the zone option's service, or null with the text of
// a bad zone ("localnode failure ! <zone>\n") or of no service printed.
CZOLMNodeDB* ZoneNodeDB(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options, const char* noService) {
  utils::CZOLMNodeAddress zone;
  if (!options.Zone('z', zone)) {
    out.CLIPrintf("localnode failure ! %s\n", options.Text('z').c_str());
    return nullptr;
  }
  CZOLMService* service = ZOLMCmdService(zolm, zone);
  CZOLMNodeDB* db = service ? service->GetNodeDB() : nullptr;
  // A missing service and a service without a database get the same text, which the caller
  // chooses.
  if (!db) out.CLIPrint(noService);
  return db;
}

// The same for the displays: "zone format error" or "can not find service".
CZOLMNodeDB* DisplayNodeDB(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options) {
  return ZOLMCmdZonePart(out, zolm, options, "zone format error",
                         [](CZOLMService& service) { return service.GetNodeDB(); });
}

// The displays that meet an option they do not know print their usage
// once for it and go on.
class CCmdNodeDisplayBase : public CZOLMCmdBase {
 public:
  using CZOLMCmdBase::CZOLMCmdBase;

 protected:
  void UsageForUnknown(ICommand& out, const CZOLMCmdOptions& options) const {
    for (unsigned i = 0; i < options.Unknown(); ++i) PrintUsage(out);
  }
};

// Prints the count and then each item with its running number and a dash
// line; "NO Node!" for an empty table.
template <class Table, class Item>
void PrintNodes(ICommand& out, Table& table) {
  // The size comes from a call of its own before the dump. The running number below counts the
  // items actually visited and does not depend on it.
  const size_t size = table.GetNodesSize();
  if (size == 0) {
    out.CLIPrint("NO Node!");
    return;
  }
  out.CLIPrintf("NodeSize :%zu", size);
  const ZOLMLinePrinter print = Printer(out);
  int n = 0;
  // Item occurs only in the callback's parameter and cannot be deduced, so callers spell out both
  // template arguments. The first item is numbered 0.
  table.DumpNodes([&](Item* item) {
    out.CLIPrintf("%d", n++);
    item->CmdPrint(print);
    out.CLIPrintf("%s", kNodeSeparator);
  });
}

// ------------------------------------------------------------ add, remove, clean, load

constexpr auto kAddNodeLong = ZOLMCmdLong({{"zone", 'z'}, {"peeraddr", 'a'}, {"nodeaddr", 'n'}, {"dataserver", 'd'}});

class CCmdAddNode : public CZOLMCmdBase {
 public:
  CCmdAddNode()
      : CZOLMCmdBase("n:a:z:d:h", kAddNodeLong,
                     "usage: node add [-z zone]  [-a peeraddr] [-d dataserver] [-n nodeaddr] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // Neither of these two addresses is checked, so a node can be added with just -z and -n.
    const CYMInetAddr data = options.InetAddr('d');
    const CYMInetAddr peer = options.InetAddr('a');
    utils::CZOLMNodeAddress address, zone;
    // The zone is tested first and a bad one ends the test. Both addresses share one text, and
    // nothing has been looked up or changed by then.
    if (!options.Zone('z', zone) || !options.Zone('n', address)) {
      out.CLIPrint("zone address is bad, failure !");
      return;
    }
    utils::CZOLMNode node = ZOLMCmdNodeOf(address);
    // The public address belongs to the node and has to be set before AddNode2 takes it. The data
    // address belongs to the item and can be set only once AddNode2 has returned one.
    node.SetPubIpAddr(peer);
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    CZOLMNodeDB* db = service ? service->GetNodeDB() : nullptr;
    if (!db) {
      out.CLIPrint("no service failure !");
      return;
    }
    // A null item means that the node was not added; the command then stops before the data
    // address is used.
    CZOLMNodeItem* item = db->AddNode2(node, true);
    if (!item) {
      out.CLIPrint("failure !");
      return;
    }
    item->SetDataAddress(data);
    out.CLIPrint("ok");
  }
};

constexpr auto kRemoveNodeLong = ZOLMCmdLong({{"zone", 'z'}, {"nodeaddress", 'n'}});

class CCmdRemoveNode : public CZOLMCmdBase {
 public:
  CCmdRemoveNode()
      : CZOLMCmdBase("z:n:h", kRemoveNodeLong, "usage: node remove [-z zone ] [-n nodeaddr ]   [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress address, zone;
    if (!options.Zone('n', address) || !options.Zone('z', zone)) {
      out.CLIPrint("zone address is bad, failure !");
      return;
    }
    // Built from the address alone: unlike the add, a removal sets no public address on the node.
    utils::CZOLMNode node = ZOLMCmdNodeOf(address);
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    CZOLMNodeDB* db = service ? service->GetNodeDB() : nullptr;
    if (!db) {
      out.CLIPrint("no service, failure !");
      return;
    }
    out.CLIPrint(db->RemoveNode(node, true) == CYM_OK ? "ok" : "failure !");
  }
};

class CCmdNodeClean : public CZOLMCmdBase {
 public:
  CCmdNodeClean() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: node clean [-z zone ] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // The helper has already printed the reason when it returns null, so the handler simply
    // returns.
    CZOLMNodeDB* db = ZoneNodeDB(out, m_zolm, options, "no service, failure !");
    if (!db) return;
    db->CleanUp();
    out.CLIPrint("ok!");
  }
};

// The same command as the link load, aimed at the deploy function for nodes.
class CCmdNodeLoadFromJson : public CZOLMCmdDeployLoadT<&CZOLMDeploy::LoadNodeFromJson> {};

// ------------------------------------------------------------ timers

constexpr auto kNodeTimerLong = ZOLMCmdLong({{"zone", 'z'}, {"timer", 't'}});

// Sets the period of the expiry check but does not start the check. Of the commands here, only
// node timeout calls StartNodeKeep.
class CCmdNodeTimer : public CZOLMCmdBase {
 public:
  CCmdNodeTimer()
      : CZOLMCmdBase("z:t:h", kNodeTimerLong, "usage: node timer [-z zone ] [-t timevalue] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMNodeDB* db = ZoneNodeDB(out, m_zolm, options, "no service, failure !");
    if (!db) return;
    db->SetTimerFrequency(options.Number('t'));
    // The new period takes effect at the next start of the check.
    db->DisableNodeKeep();
    out.CLIPrint("ok");
  }
};

constexpr auto kNodeTimeoutLong = ZOLMCmdLong({{"zone", 'z'}, {"interval", 't'}, {"fails", 'f'}});

class CCmdNodeTimeout : public CZOLMCmdBase {
 public:
  CCmdNodeTimeout()
      : CZOLMCmdBase("z:t:f:h", kNodeTimeoutLong,
                     "usage: node timeout [-z zone ] [-t interval] [-f fails] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMNodeDB* db = ZoneNodeDB(out, m_zolm, options, "no service, failure !");
    if (!db) return;
    const uint32_t interval = options.Number('t');
    // The number of fails and the period are both stored before the check is started, so that
    // StartNodeKeep finds the new values. The fails are stored even when the interval is 0.
    db->SetNodeFails(options.Number('f'));
    db->SetTimerFrequency(interval);
    // The interval doubles as the switch: -t 30 stores 30 and starts the check, -t 0 stores 0 and
    // stops it.
    if (interval != 0) {
      db->StartNodeKeep();
    } else {
      db->StopNodeKeep();
    }
    out.CLIPrint("ok");
  }
};

constexpr auto kNodeKeepAliveLong = ZOLMCmdLong({{"timeout", 't'}, {"zone", 'z'}});

class CCmdNodeKeepAliveTimer : public CCmdNodeDisplayBase {
 public:
  CCmdNodeKeepAliveTimer()
      : CCmdNodeDisplayBase("t:z:h", kNodeKeepAliveLong, "usage: node heartbeat [-t timeout] [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    UsageForUnknown(out, options);
    // A bad zone reads as 0.0.0.
    CZOLMNodeZone* zone = ZOLMCmdZoneOf(m_zolm, options);
    // The keepalive hangs on the zone itself, so no service is looked up. A missing zone and a
    // zone without a keepalive give the same answer.
    CZOLMNodeZoneKeepAlive* keepAlive = zone ? zone->GetZoneKeepAlive() : nullptr;
    if (!keepAlive) {
      out.CLIPrint("can not find zone");
      return;
    }
    // Clearing the top bit keeps the timeout from turning negative as an int. 5000 passes
    // unchanged, 2147483649 becomes 1, and 4294967295 becomes 2147483647.
    keepAlive->SetTimeout(static_cast<int>(options.Number('t') & 0x7FFFFFFFu));
    out.CLIPrint("ok");
  }
};

// ------------------------------------------------------------ displays

class CCmdDisplayNodes : public CCmdNodeDisplayBase {
 public:
  CCmdDisplayNodes() : CCmdNodeDisplayBase("z:h", kZOLMCmdZoneLong, "usage: display nodes [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    UsageForUnknown(out, options);
    // On null there is nothing left to say, as the lookup has reported the bad zone or the missing
    // service.
    if (CZOLMNodeDB* db = DisplayNodeDB(out, m_zolm, options)) PrintNodes<CZOLMNodeDB, CZOLMNodeItem>(out, *db);
  }
};

class CCmdDisplayLocalNodesDB : public CZOLMCmdBase {
 public:
  CCmdDisplayLocalNodesDB() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // The local nodes belong to the CZOLM object and not to a zone, so there is no -z here.
    // Without that object the command prints nothing, not even "NO Node!".
    if (m_zolm) PrintNodes<CZOLMLocalNodeManager, CZOLMLocalNodeItem>(out, m_zolm->GetLocalNodeManager());
  }
};

class CCmdDisplayNodesDB : public CCmdNodeDisplayBase {
 public:
  CCmdDisplayNodesDB() : CCmdNodeDisplayBase("z:h", kZOLMCmdZoneLong, "usage: display nodedb [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    UsageForUnknown(out, options);
    // Leaves the layout to the database's own CmdPrint. The count, the running numbers and the
    // dash lines of display nodes come from PrintNodes and are not added here.
    if (CZOLMNodeDB* db = DisplayNodeDB(out, m_zolm, options)) db->CmdPrint(Printer(out));
  }
};

class CCmdDisplayNodeServiceType : public CZOLMCmdBase {
 public:
  CCmdDisplayNodeServiceType() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {}
};

}  // namespace

// CCmdNodeDisplayBase is left out, since it only lends UsageForUnknown to the commands derived
// from it.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeNodeCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdAddNode, CCmdRemoveNode, CCmdNodeClean, CCmdNodeLoadFromJson, CCmdNodeTimer, CCmdNodeTimeout,
                       CCmdNodeKeepAliveTimer, CCmdDisplayNodes, CCmdDisplayLocalNodesDB, CCmdDisplayNodesDB,
                       CCmdDisplayNodeServiceType>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
