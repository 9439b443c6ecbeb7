// A service module for the system-database tests: once a peer transport of
// the node has authenticated, it adds one record with the replicate flag
// on, as the command line's add does, and prints "sysdbtest added".
#include <cstdio>
#include <list>

#include "moxbase/moxbase.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMTransport.h"

using namespace zolm::zolmservice;

namespace {

class CAddWhenPeered : public CYMTimerWrapperIDSink {
 public:
  void Start() { m_timer.Schedule(this, CYMTimeValue(0, 100000), 0); }
  void Stop() { m_timer.Cancel(); }
  void OnTimer(CYMTimerWrapperID*) override {
    CZOLM* zolm = ZOLMInstance();
    std::list<CZOLMNodeZone*> zones;
    zolm->GetNodeZoneList(zones);
    bool peered = false;
    for (CZOLMNodeZone* zone : zones) {
      std::list<CZOLMTransport*> channels;
      zone->GetPeerChannelList(channels);
      for (CZOLMTransport* c : channels) peered = peered || c->IsPeerAuthenticated();
    }
    if (!peered) return;
    m_timer.Cancel();
    static const char kKey[] = "cli-key";
    static const char kValue[] = "from the command line";
    zolm->GetSysDBProcess().DBAdd(sizeof(kKey) - 1, kKey, sizeof(kValue) - 1, kValue, true);
    printf("sysdbtest added\n");
    fflush(stdout);
  }

 private:
  CYMTimerWrapperID m_timer;
};

CAddWhenPeered g_adder;

}  // namespace

extern "C" void ZOLMModule_Init_sysdbtest() {
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  if (main && main->GetEventQueue()) main->GetEventQueue()->PostEvent(MakeEvent([] {
    g_adder.Start();
    return CYM_OK;
  }));
}

extern "C" void ZOLMModule_Uninit_sysdbtest() { g_adder.Stop(); }
