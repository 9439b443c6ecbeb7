// Command handlers of the links of a per-node service (list, add, remove,
// clean, load, dump) and of the re-announcement of the node's local links.
#include <list>
#include <string>

#include "ZOLMNode.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/deploy/ZOLMDeploy.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// The two ends of -t and -f, in that order of checks: false with the text
// of the bad one printed.
bool LinkEnds(ICommand& out, const CZOLMCmdOptions& options, utils::CZOLMNodeAddress& from,
              utils::CZOLMNodeAddress& to) {
  // The refused text is echoed, so -t abc gives "node_to failure ! abc". Each end is written
  // straight into the caller's variable, and the pair may be used only after a true result.
  if (!options.Zone('t', to)) {
    out.CLIPrintf("node_to failure ! %s\n", options.Text('t').c_str());
    return false;
  }
  if (!options.Zone('f', from)) {
    out.CLIPrintf("node_from failure ! %s\n", options.Text('f').c_str());
    return false;
  }
  return true;
}

// Finds the link manager of the -z service for the clean and dump commands. A null result means
// that the command has to stop.
CZOLMLinkManager* DisplayLinks(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options) {
  CZOLMService* service = ZOLMCmdDisplayService(out, zolm, options);
  CZOLMLinkManager* links = service ? service->GetLinkManager() : nullptr;
  // Printed only when a service was found but has no link manager. A failed service lookup adds no
  // second message here.
  if (service && !links) out.CLIPrint("can not find service");
  return links;
}

// ------------------------------------------------------------ displays

class CCmdShowLinksBase : public CZOLMCmdBase {
 public:
  // One Run serves both listings. The derived classes supply just the usage text and the flag that
  // picks the manager.
  CCmdShowLinksBase(const char* usage, bool local) : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, usage), m_local(local) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    // The list holds links by value, so the printing below works on its own list and not on the
    // manager's container.
    std::list<CZOLMLink> links;
    if (m_local) {
      // When the service lacks the chosen manager the list stays empty, and the output is total
      // size:0 followed by ok.
      if (CZOLMLinkLocalManager* manager = service->GetLinkLocalManager()) manager->GetLinkList(links);
    } else if (CZOLMLinkManager* manager = service->GetLinkManager()) {
      manager->GetLinkList(links);
    }
    out.CLIPrintf("total size:%d", static_cast<int>(links.size()));
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    int n = 0;
    for (const CZOLMLink& link : links) {
      out.CLIPrintf("%d", n++);
      link.CmdPrint(print);
    }
    out.CLIPrint("ok");
  }

 private:
  // True reads from GetLinkLocalManager(), false from GetLinkManager().
  bool m_local;
};

class CCmdShowLinks : public CCmdShowLinksBase {
 public:
  CCmdShowLinks() : CCmdShowLinksBase("usage: display links [-z zone ]  [-h help]", false) {}
};

class CCmdShowLocalLinks : public CCmdShowLinksBase {
 public:
  CCmdShowLocalLinks() : CCmdShowLinksBase("usage: display local-links [-z zone ]  [-h help]", true) {}
};

// ------------------------------------------------------------ add, remove, clean, load, dump

constexpr auto kAddLinkLong = ZOLMCmdLong({{"zone", 'z'}, {"from", 'f'}, {"to", 't'}, {"cost", 'c'}});

class CCmdAddLink : public CZOLMCmdBase {
 public:
  CCmdAddLink()
      : CZOLMCmdBase("z:f:t:c:h", kAddLinkLong,
                     "usage: link add [-z zone] [-f fromnode] [-t tonode] [-c cost] [-h help]") {}

 protected:
  // All three addresses are checked before the service is looked up, the zone first and then the
  // two ends, so a bad one leaves the links as they were.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone, from, to;
    if (!options.Zone('z', zone)) {
      out.CLIPrintf("localzone failure ! %s\n", options.Text('z').c_str());
      return;
    }
    if (!LinkEnds(out, options, from, to)) return;
    // The link runs from -f to -t. The constructor takes from first, although LinkEnds checks -t
    // first.
    const CZOLMLink link(ZOLMCmdNodeOf(from), ZOLMCmdNodeOf(to), options.Number('c'));
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    CZOLMLinkManager* links = service ? service->GetLinkManager() : nullptr;
    // The null test has to stand before the call, as it keeps AddLink from running without a
    // manager. A missing service, a missing manager and a refused link share the one failure text.
    out.CLIPrint(links && links->AddLink(link, true) == CYM_OK ? "ok" : "failure !");
  }
};

constexpr auto kRemoveLinkLong = ZOLMCmdLong({{"zone", 'z'}, {"from", 'f'}, {"to", 't'}});

class CCmdRemoveLink : public CZOLMCmdBase {
 public:
  CCmdRemoveLink()
      : CZOLMCmdBase("z:f:t:h", kRemoveLinkLong, "usage: link remove [-z zone ] [-f fromnode] [-t tonode] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress zone, from, to;
    // The ends are checked before the zone, the reverse of link add. With both -t and -z bad, this
    // command reports node_to, while add reports localzone.
    if (!LinkEnds(out, options, from, to)) return;
    if (!options.Zone('z', zone)) {
      out.CLIPrintf("localnode failure ! %s\n", options.Text('z').c_str());
      return;
    }
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    CZOLMLinkManager* links = service ? service->GetLinkManager() : nullptr;
    if (!links) {
      out.CLIPrint("no service, failure !");
      return;
    }
    // The command takes no cost, so the 0 only fills the constructor's third argument; the link
    // passed here serves to name the two ends.
    out.CLIPrint(links->RemoveLink(CZOLMLink(ZOLMCmdNodeOf(from), ZOLMCmdNodeOf(to), 0), true) == CYM_OK ? "ok" : "failure !");
  }
};

class CCmdLinkClean : public CZOLMCmdBase {
 public:
  CCmdLinkClean() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: link clean [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // Nothing is printed after CleanUp, so the texts a user can see come from the lookup.
    if (CZOLMLinkManager* links = DisplayLinks(out, m_zolm, options)) links->CleanUp();
  }
};

// The template supplies the whole command, and the member pointer selects which loader of
// CZOLMDeploy it runs. The node file commands use the same template with the node loader.
class CCmdLinkLoadFromJson : public CZOLMCmdDeployLoadT<&CZOLMDeploy::LoadLinkFromJson> {};

class CCmdLinkDump : public CZOLMCmdBase {
 public:
  CCmdLinkDump() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: link dump [-z zone] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMLinkManager* links = DisplayLinks(out, m_zolm, options);
    if (!links) return;
    // The callback gets the key and the link, and needs only the link, which carries both ends.
    links->DumpLink([&out](const ZOLMLinkKeyItem&, const CZOLMLink& link) {
      // The line is joined in one expression, so a temporary behind c_str() lives until its text
      // has been copied. Ends A and B give "  from:A--------to:B".
      const std::string line = std::string("  from:") + link.m_first.GetZOLMNodeAddr().ToString().c_str() +
                               "--------to:" + link.m_second.GetZOLMNodeAddr().ToString().c_str();
      out.CLIPrint(line.c_str());
    });
  }
};

// ------------------------------------------------------------ re-announcement

// The re-announcement of the zone's local links.
struct CLinkSyncRow {
  using Table = CZOLMLinkLocalManager;
  // CLinkSyncRow is the template argument that ties the sync commands to one table: this accessor
  // and the usage texts are what sets link sync apart.
  static Table* Of(CZOLMNodeZone& zone) { return zone.m_linkLocalManager; }
  static constexpr const char* kTimerUsage =
      "usage: link sync param \n[-t frequency[second] \n[-z zone \n[-h help]\n";
  static constexpr const char* kStartUsage = "usage: link sync start \n";
  static constexpr const char* kStopUsage = "usage: link sync stop [-z zone] [-h help] \n";
};

// The three sync commands share the row and differ only in the action constant.
class CCmdLinkSyncTimer : public CZOLMCmdSyncT<CLinkSyncRow, ZOLM_CMD_SYNC_TIMER> {};
class CCmdLinkSyncStart : public CZOLMCmdSyncT<CLinkSyncRow, ZOLM_CMD_SYNC_START> {};
class CCmdLinkSyncStop : public CZOLMCmdSyncT<CLinkSyncRow, ZOLM_CMD_SYNC_STOP> {};

}  // namespace

// CCmdShowLinksBase is not listed: it needs a usage text and a flag to be constructed, whereas the
// listed classes take no arguments.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeLinkCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdShowLinks, CCmdShowLocalLinks, CCmdAddLink, CCmdRemoveLink, CCmdLinkClean,
                       CCmdLinkLoadFromJson, CCmdLinkDump, CCmdLinkSyncTimer, CCmdLinkSyncStart,
                       CCmdLinkSyncStop>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
