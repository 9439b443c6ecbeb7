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

constexpr auto kConfigLong = ZOLMCmdLong({{"key", 'k'}, {"value", 'v'}});

CConfigurationManager* Store(CZOLM* zolm) { return zolm ? &zolm->GetConfiguration().GetManager() : nullptr; }

class CCmdConfigAdd : public CZOLMCmdBase {
 public:
  CCmdConfigAdd() : CZOLMCmdBase("k:v:h", kConfigLong, "usage: config add [-k key] [-v value] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CConfigurationManager* store = Store(m_zolm);
    if (options.Text('k').empty() || options.Text('v').empty() || !store) {
      PrintUsage(out);
      return;
    }
    // Through the processes' own path: the attached copies hear it.
    out.CLIPrint(m_zolm->GetConfiguration().AddConfig(options.Text('k'), options.Text('v')) == CYM_OK ? "ok"
                                                                                                     : "failure!");
  }
};

class CCmdConfigFind : public CZOLMCmdBase {
 public:
  CCmdConfigFind() : CZOLMCmdBase("k:h", kConfigLong, "usage: config find [-k key] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CConfigurationManager* store = Store(m_zolm);
    if (options.Text('k').empty() || !store) {
      PrintUsage(out);
      return;
    }
    CYMString value;
    store->LookupConfig(options.Text('k'), value);
    out.CLIPrint(CYMString("result:") + value);
  }
};

class CCmdConfigRemove : public CZOLMCmdBase {
 public:
  CCmdConfigRemove() : CZOLMCmdBase("k:h", kConfigLong, "usage: config remove [-k key] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CConfigurationManager* store = Store(m_zolm);
    if (options.Text('k').empty() || !store) {
      PrintUsage(out);
      return;
    }
    out.CLIPrint(m_zolm->GetConfiguration().RemoveConfig(options.Text('k')) == CYM_OK ? "ok" : "failure!");
  }
};

class CCmdShowConfig : public CZOLMCmdBase {
 public:
  CCmdShowConfig() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    ZOLMConfigItemMap items;
    if (m_zolm) m_zolm->GetConfiguration().GetAllData(items);
    out.CLIPrintf("total size:%d", static_cast<int>(items.size()));
    int i = 0;
    for (const auto& item : items) {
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

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeConfigCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdConfigAdd, CCmdConfigFind, CCmdConfigRemove, CCmdShowConfig, CCmdListenDiscovery,
                       CCmdStopDiscovery>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
