// Command handlers of the configuration store (add, find, remove, list)
// and of multicast discovery (start, stop) of a node zone.
#include <string>

#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMNodeDiscovery.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/management/ConfigurationProcess.h"

namespace zolm {
namespace zolmservice {

namespace {

// Turns typed options into calls on the configuration store of the CZOLM object and on the
// discovery of a node zone. The commands on one key share a base that checks the options and the
// store before it hands over to RunKey, so their own code starts from a present key. Add and
// remove go through GetConfiguration(), while find reads from its manager directly. The discovery
// commands need a zone first: start gets it from CreateAndGetNodeZone, stop from ZOLMCmdNodeZone.
// The factory at the end bundles the handlers for one object name.
constexpr auto kConfigLong = ZOLMCmdLong({{"key", 'k'}, {"value", 'v'}});

// Null comes back only for a null zolm; otherwise the result is the address of the manager that
// the configuration refers to.
CConfigurationManager* Store(CZOLM* zolm) { return zolm ? &zolm->GetConfiguration().GetManager() : nullptr; }

// The commands on one key of the configuration store: without -k (or -v,
// where the command takes a value) or without the store they print their
// usage.
class CCmdConfigKeyBase : public CZOLMCmdBase {
 public:
  // takesValue has to agree with the v: in shortopts, because it makes an empty -v count as a
  // missing option.
  CCmdConfigKeyBase(const char* shortopts, bool takesValue, const char* usage)
      : CZOLMCmdBase(shortopts, kConfigLong, usage), m_takesValue(takesValue) {}

 protected:
  // Final, so that a derived command cannot skip the checks. RunKey may use m_zolm without a test
  // of its own, since a non-null store was reached through it.
  void Run(ICommand& out, const CZOLMCmdOptions& options) final {
    CConfigurationManager* store = Store(m_zolm);
    // Empty text counts as a missing option, so an empty value cannot be stored with config add.
    if (options.Text('k').empty() || (m_takesValue && options.Text('v').empty()) || !store) {
      PrintUsage(out);
      return;
    }
    RunKey(out, *store, options);
  }
  virtual void RunKey(ICommand& out, CConfigurationManager& store, const CZOLMCmdOptions& options) = 0;

 private:
  const bool m_takesValue;
};

class CCmdConfigAdd : public CCmdConfigKeyBase {
 public:
  CCmdConfigAdd() : CCmdConfigKeyBase("k:v:h", true, "usage: config add [-k key] [-v value] [-h help]") {}

 protected:
  void RunKey(ICommand& out, CConfigurationManager&, const CZOLMCmdOptions& options) override {
    // Through the processes' own path: the attached copies hear it.
    out.CLIPrint(m_zolm->GetConfiguration().AddConfig(options.Text('k'), options.Text('v')) == CYM_OK ? "ok"
                                                                                                     : "failure!");
  }
};

class CCmdConfigFind : public CCmdConfigKeyBase {
 public:
  CCmdConfigFind() : CCmdConfigKeyBase("k:h", false, "usage: config find [-k key] [-h help]") {}

 protected:
  // The answer is built from value alone and not from a status of the lookup: a stored 5 prints
  // result:5.
  void RunKey(ICommand& out, CConfigurationManager& store, const CZOLMCmdOptions& options) override {
    CYMString value;
    store.LookupConfig(options.Text('k'), value);
    out.CLIPrint(CYMString("result:") + value);
  }
};

class CCmdConfigRemove : public CCmdConfigKeyBase {
 public:
  CCmdConfigRemove() : CCmdConfigKeyBase("k:h", false, "usage: config remove [-k key] [-h help]") {}

 protected:
  // Removes through GetConfiguration(), as the add does, and therefore leaves the store parameter
  // unnamed.
  void RunKey(ICommand& out, CConfigurationManager&, const CZOLMCmdOptions& options) override {
    out.CLIPrint(m_zolm->GetConfiguration().RemoveConfig(options.Text('k')) == CYM_OK ? "ok" : "failure!");
  }
};

class CCmdShowConfig : public CZOLMCmdBase {
 public:
  CCmdShowConfig() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // The map is local to this run. Without a CZOLM it stays empty, and the command still prints
    // total size:0 and ok.
    ZOLMConfigItemMap items;
    if (m_zolm) m_zolm->GetConfiguration().GetAllData(items);
    out.CLIPrintf("total size:%d", static_cast<int>(items.size()));
    int i = 0;
    for (const auto& item : items) {
      // The number is the position in the map's own order, counted from 0, and is no part of the
      // stored data.
      out.CLIPrintf("   (%d)  key: %s,   value:%s", i++, item.first.c_str(), item.second.c_str());
    }
    out.CLIPrint("ok");
  }
};

// ------------------------------------------------------------ discovery

constexpr auto kDiscoveryStartLong =
    ZOLMCmdLong({{"zone", 'z'}, {"address", 'a'}, {"port", 'p'}, {"listenaddr", 'l'}, {"interval", 'i'}});
constexpr auto kDiscoveryStopLong = ZOLMCmdLong({{"zone", 'z'}, {"mcastaddr", 'a'}, {"mcastport", 'p'}});

class CCmdListenDiscovery : public CZOLMCmdBase {
 public:
  CCmdListenDiscovery()
      : CZOLMCmdBase("z:a:p:l:i:h", kDiscoveryStartLong,
                     "usage: discovery start [-a address] [-p port] [-i interval]  [-z zolmaddr] [-l listenaddr] "
                     "[-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    if (options.Has('p') && options.Number('p') == 0) osal_printf("port error\n");
    // The zone is taken as it reads: a bad text names zone 0.0.0, made
    // like any other.
    utils::CZOLMNodeAddress address;
    options.Zone('z', address);
    CZOLMNodeZone* zone = m_zolm ? m_zolm->CreateAndGetNodeZone(address) : nullptr;
    CZOLMNodeDiscovery* discovery = zone ? zone->GetNodeDiscovery() : nullptr;
    if (!discovery) {
      out.CLIPrint("zone failure !");
      return;
    }
    // The arguments do not follow the order of the usage text: the interval comes first, then the
    // address and port, and the listen address last.
    discovery->StartDiscovery(static_cast<int64_t>(options.Number('i')), options.Text('a'),
                              static_cast<uint16_t>(options.Number('p')), options.InetAddr('l'));
    out.CLIPrint("ok");
  }
};

class CCmdStopDiscovery : public CZOLMCmdBase {
 public:
  CCmdStopDiscovery()
      : CZOLMCmdBase("z:a:p:h", kDiscoveryStopLong,
                     "usage: discovery stop [-z zone] [-a mcastaddr] [-p mcastport] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    if (options.Has('p') && options.Number('p') == 0) osal_printf("option error\n");
    utils::CZOLMNodeAddress address;
    // Here a zone that does not parse ends the command: the lookup is skipped and the null zone
    // leads to the same text as a zone without discovery. The start command goes on in that case.
    CZOLMNodeZone* zone = options.Zone('z', address) ? ZOLMCmdNodeZone(m_zolm, address) : nullptr;
    CZOLMNodeDiscovery* discovery = zone ? zone->GetNodeDiscovery() : nullptr;
    if (!discovery) {
      out.CLIPrint("zone failure !");
      return;
    }
    discovery->StopDiscovery(options.Text('a'), static_cast<uint16_t>(options.Number('p')));
    out.CLIPrint("ok");
  }
};

}  // namespace

// The classes above have internal linkage, so this function is the one way to them from outside. A
// new command has to join the list to be reachable.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeConfigCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdConfigAdd, CCmdConfigFind, CCmdConfigRemove, CCmdShowConfig, CCmdListenDiscovery,
                       CCmdStopDiscovery>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
