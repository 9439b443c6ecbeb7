// Command handlers of the routing of a per-node service: the topology
// builder's period, the path and the next hop between two nodes, the
// computed paths, the neighbours and the flows.
#include <climits>
#include <cstdlib>
#include <list>
#include <string>

#include "ZOLMNode.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMNeighbor.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/net/ZOLMTransport.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMRoute.h"

namespace zolm {
namespace zolmservice {

namespace {

// The period in milliseconds as atoi reads it, clamped to int. A period
// that is neither 0 nor a whole second at least becomes one second: the
// rebuild timer repeats in whole seconds.
int RebuildPeriod(const std::string& text) {
  // A text with no leading number reads as 0 and gives 0. Otherwise 250 and -5 both become 1000,
  // 1500 stays 1500, and 3000000000 becomes INT_MAX. The value is read as long long so that a
  // number too big for int can still be compared before it is narrowed; one too big even for long
  // long saturates in strtoll and ends at the same clamp.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value == 0) return 0;
  if (value < 1000) return 1000;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Shared by the find and findnext commands. Here 't' is the destination node, while in the build
// command's table below the same letter is the timeout, so the two tables cannot be merged.
constexpr auto kPathLong = ZOLMCmdLong({{"zone", 'z'}, {"from", 'f'}, {"to", 't'}});

// The service of a path question: -t, -f and -z checked in that order, each
// failure printed; null when one fails or there is no such service.
CZOLMService* PathService(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options, utils::CZOLMNode& from,
                          utils::CZOLMNode& to) {
  // Parsing goes into local addresses, and the caller's from and to are written once all three
  // options have parsed. After a parse failure the caller's nodes are therefore unchanged.
  utils::CZOLMNodeAddress zone, fromAddress, toAddress;
  if (!options.Zone('t', toAddress)) {
    out.CLIPrintf("node_to failure ! %s\n", options.Text('t').c_str());
    return nullptr;
  }
  if (!options.Zone('f', fromAddress)) {
    out.CLIPrintf("node_from failure ! %s\n", options.Text('f').c_str());
    return nullptr;
  }
  if (!options.Zone('z', zone)) {
    out.CLIPrintf("localzone failure ! %s\n", options.Text('z').c_str());
    return nullptr;
  }
  from = ZOLMCmdNodeOf(fromAddress);
  to = ZOLMCmdNodeOf(toAddress);
  // A service without a route topology is answered like a missing service. A non-null return thus
  // promises a topology as well, and both callers use GetRouteTopology() without testing it again.
  CZOLMService* service = ZOLMCmdService(zolm, zone);
  if (!service || !service->GetRouteTopology()) {
    out.CLIPrint("can not find service");
    return nullptr;
  }
  return service;
}

// ------------------------------------------------------------ topology

constexpr auto kBuildLong = ZOLMCmdLong({{"zone", 'z'}, {"timeout", 't'}});

// Sets how often the topology builder of one service recalculates its paths. It acts on the
// builder and prints no paths; the display command lists those.
class CCmdBuildTopology : public CZOLMCmdBase {
 public:
  CCmdBuildTopology()
      : CZOLMCmdBase("z:t:h", kBuildLong, "usage: topology build  [-z zone] [-t timeout] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone;
    // Each step runs only if the one before it succeeded, so a bad zone, an unknown service and a
    // service without a builder all end in the same "failure !" line.
    CZOLMService* service = options.Zone('z', zone) ? ZOLMCmdService(m_zolm, zone) : nullptr;
    CZOLMBuildTopology* builder = service ? service->GetBuildTopology() : nullptr;
    if (!builder) {
      out.CLIPrint("failure !");
      return;
    }
    // The argument is 0 or lies between 1000 and INT_MAX, because RebuildPeriod has already
    // corrected it. The command prints "ok" whatever the builder makes of the period, since no
    // result is examined here.
    builder->CalcMultiPath(RebuildPeriod(options.Text('t')));
    out.CLIPrint("ok");
  }
};

// Prints the nodes on the way from one node to another, as the service's route topology finds it.
// PathService does the option checks and prints their failures, so a null service needs no further
// message here.
class CCmdFindPath : public CZOLMCmdBase {
 public:
  CCmdFindPath()
      : CZOLMCmdBase("z:f:t:h", kPathLong, "usage: topology find [-z zone] [-f fromnode] [-t tonode] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNode from, to;
    CZOLMService* service = PathService(out, m_zolm, options, from, to);
    if (!service) return;
    std::list<utils::CZOLMNode> path;
    // The list is read only after CYM_OK; on any other result nothing of it is printed, even if
    // some nodes were put into it.
    if (service->GetRouteTopology()->FindPathListByNode(from, to, path) != CYM_OK) {
      out.CLIPrint("failure !");
      return;
    }
    // One print per node, in the order the topology put them into the list.
    for (const utils::CZOLMNode& node : path) out.CLIPrintf("%s", node.ToString().c_str());
    out.CLIPrint("ok");
  }
};

class CCmdDisplayTopology : public CZOLMCmdBase {
 public:
  CCmdDisplayTopology() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display topology [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // The shared helper resolves the zone option and applies the lambda to the service it finds. A
    // null result ends the command without the closing "ok".
    CZOLMRouteTopology* topology = ZOLMCmdZonePart(out, m_zolm, options, GetUsage(),
                                                   [](CZOLMService& service) { return service.GetRouteTopology(); });
    if (!topology) return;
    // The list holds plain pointers to the topology's path objects. The command reads them and
    // releases none.
    std::list<CZOLMTopoRoutePath*> paths;
    topology->GetAllPath(paths);
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    // A running number for the printout, starting at 0. It is the position in this listing and not
    // an id of the path, so it can differ between two calls.
    int i = 0;
    for (CZOLMTopoRoutePath* path : paths) {
      out.CLIPrintf("------------%d-------------", i++);
      path->CmdPrint(print);
      out.CLIPrintf("---------------------------");
    }
    out.CLIPrint("ok");
  }
};

// Answers with the next hop towards a node instead of the whole path. It uses the same options and
// checks as the find command, then adds what the node database knows about that hop.
class CCmdTopologyFindNextNode : public CZOLMCmdBase {
 public:
  CCmdTopologyFindNextNode()
      : CZOLMCmdBase("z:f:t:h", kPathLong, "usage: topology findnext [-z zone] [-f fromnode] [-t tonode] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNode from, to, next;
    CZOLMService* service = PathService(out, m_zolm, options, from, to);
    if (!service) return;
    if (service->GetRouteTopology()->FindNextNode(from, to, next) != CYM_OK) {
      out.CLIPrint("failure !, can not find the path");
      return;
    }
    // Finding the hop does not depend on the node database. Without a database, or without an
    // entry for the hop, item is null and the lines taken from next are still printed.
    CZOLMNodeDB* db = service->GetNodeDB();
    CZOLMNodeItem* item = db ? db->GetNodeItem(next) : nullptr;
    // The two ends are echoed as the user typed them, not as the parsed nodes would print.
    out.CLIPrintf("from:%s --------------------------------to %s", options.Text('f').c_str(),
                  options.Text('t').c_str());
    out.CLIPrint("NextNode information: ");
    // The lines of the node item only when the database holds one.
    if (item) {
      out.CLIPrintf("\tDistance From Start:%d", item->GetDistance());
      // The explicit cast here and on the lines below makes the argument an int, as the printf
      // style conversion %d expects. An argument of another width would be misread.
      out.CLIPrintf("\tNode Index:%d", static_cast<int>(item->GetIndex()));
      out.CLIPrintf("\tData Address:%s:%d", item->GetDataAddress().GetIpDisplayName().c_str(),
                    item->GetDataAddress().GetPort());
      if (const CZOLMTransport* channel = item->GetPeerChannel()) {
        out.CLIPrintf("\tChannel:%u", static_cast<unsigned>(channel->GetSessionId()));
      } else {
        out.CLIPrint("\tChannel:none");
      }
    }
    // From here on the values come from the node that FindNextNode filled in, so they appear with
    // or without a database item.
    out.CLIPrintf("\tJno:%d", next.GetJno());
    out.CLIPrintf("\tServiceNo:%d", next.GetServiceNo());
    out.CLIPrintf("\tTNo:%d", next.GetTno());
    out.CLIPrintf("\tClusterId:%d", static_cast<int>(next.GetClusterId()));
    out.CLIPrintf("\tDataCenterId:%d", static_cast<int>(next.GetDataCenterId()));
    out.CLIPrintf("\tNodeId:%d", static_cast<int>(next.GetNodeId()));
    out.CLIPrintf("\tP2PCap:%d", static_cast<int>(next.GetP2PCap()));
    out.CLIPrintf("\tPublicFlag:%d", next.IsPublic() ? 1 : 0);
    out.CLIPrintf("\tIP Address:%s:%d", next.GetIpAddr().GetIpDisplayName().c_str(), next.GetIpAddr().GetPort());
    out.CLIPrintf("\tController IP Address:%s:%d", next.GetControllerIpAddr().GetIpDisplayName().c_str(),
                  next.GetControllerIpAddr().GetPort());
    out.CLIPrintf("\tPublic IP Address:%s:%d", next.GetPubIpAddr().GetIpDisplayName().c_str(),
                  next.GetPubIpAddr().GetPort());
  }
};

// ------------------------------------------------------------ neighbours, flows

void PrintNodeBlock(ICommand& out, const utils::CZOLMNode& node) {
  // Prints one end of a neighbour relation, indented by three tabs to sit below the two-tab
  // heading its caller prints. It needs nothing but the node, so it serves the local and the peer
  // end alike.
  out.CLIPrintf("\t\t\tData Address:%s:%d", node.GetDataAddr().GetIpDisplayName().c_str(), node.GetDataAddr().GetPort());
  out.CLIPrintf("\t\t\tJno:%d", node.GetJno());
  out.CLIPrintf("\t\t\tServiceNo:%d", node.GetServiceNo());
  out.CLIPrintf("\t\t\tTNo:%d", node.GetTno());
  out.CLIPrintf("\t\t\tClusterId:%d", static_cast<int>(node.GetClusterId()));
  out.CLIPrintf("\t\t\tDataCenterId:%d", static_cast<int>(node.GetDataCenterId()));
  out.CLIPrintf("\t\t\tNodeId:%d", static_cast<int>(node.GetNodeId()));
  out.CLIPrintf("\t\t\tP2PCap:%d", static_cast<int>(node.GetP2PCap()));
  out.CLIPrintf("\t\t\tPublicFlag:%d", node.IsPublic() ? 1 : 0);
  out.CLIPrintf("\t\t\tIP Address:%s:%d", node.GetIpAddr().GetIpDisplayName().c_str(), node.GetIpAddr().GetPort());
  out.CLIPrintf("\t\t\tController IP Address:%s:%d", node.GetControllerIpAddr().GetIpDisplayName().c_str(),
                node.GetControllerIpAddr().GetPort());
  out.CLIPrintf("\t\t\tPublic IP Address:%s:%d", node.GetPubIpAddr().GetIpDisplayName().c_str(),
                node.GetPubIpAddr().GetPort());
}

// Lists the neighbours of one service with the channel and both ends of each relation.
// ZOLMCmdDisplayService picks the service, and a null answer ends the command at once.
class CCmdShowNeighbor : public CZOLMCmdBase {
 public:
  CCmdShowNeighbor() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display neighbor [-z zone ]  [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    std::list<CZOLMNeighbor*> neighbors;
    // Without a neighbour manager the list stays empty and the command reports "count:0" instead
    // of a failure.
    if (CZOLMNeighborManager* manager = service->GetNeighborManager()) manager->GetNeighborList(neighbors);
    out.CLIPrintf("count:%d\n", static_cast<int>(neighbors.size()));
    for (CZOLMNeighbor* neighbor : neighbors) {
      // The channel by its session id, as the transport displays name it.
      if (const CZOLMTransport* channel = neighbor->GetChannel()) {
        out.CLIPrintf("\tChannel:%u\n", static_cast<unsigned>(channel->GetSessionId()));
      } else {
        out.CLIPrint("\tChannel:none\n");
      }
      out.CLIPrint("\t\tLocalNode:");
      PrintNodeBlock(out, neighbor->GetLocalNode());
      out.CLIPrint("\t\tNeighborNode:");
      PrintNodeBlock(out, neighbor->GetPeerNode());
      // Builds a rule of 86 dashes between neighbours. The temporary string lives until the end of
      // the full expression, so the pointer from c_str() is valid during the call.
      out.CLIPrint(std::string(86, '-').c_str());
    }
  }
};

class CCmdDisplayFlows : public CZOLMCmdBase {
 public:
  CCmdDisplayFlows() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {}
};

}  // namespace

// The command classes above sit in an unnamed namespace, so this list is their one way out. A new
// command class in this namespace has to be added to it before a handler can be made from it.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeTopologyCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdBuildTopology, CCmdFindPath, CCmdDisplayTopology, CCmdTopologyFindNextNode, CCmdShowNeighbor,
                       CCmdDisplayFlows>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
