// Command handlers of the cluster servers (add, remove, host name, auth,
// clean, load, display), of the cluster state and of the cluster channels
// (add, remove, connect, disconnect, auth, echo, clean, load, display).
//
// Passwords given on a line are handed on, never printed or traced.
#include <list>
#include <string>

#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMSessionManager.h"

namespace zolm {
namespace zolmservice {

namespace {

// 20 and 11 blanks: the frame of the cluster displays.
const char kBlankLine[] = "                               ";

CYMString Str(const std::string& text) { return CYMString(text.c_str()); }

// The per-node service of the zone option, or null with the zone steps'
// text printed ("zone format error", "can not find service").
CZOLMService* ZoneService(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options) {
  // The lambda picks the service itself as the wanted part, so the zone steps and their messages
  // come from ZOLMCmdZonePart and callers need only test for null.
  return ZOLMCmdZonePart(out, zolm, options, "zone format error", [](CZOLMService& service) { return &service; });
}

// Returns a list of its own holding borrowed pointers, so a loop over it does not walk the node
// service's container. The list is a snapshot and does not follow later changes.
std::list<CZOLMClusterManager*> ClusterManagers(CZOLMService& service) {
  std::list<CZOLMClusterManager*> managers;
  service.GetNodeServiceObject().GetClusterMgrList(managers);
  return managers;
}

// The displays of the cluster managers of the display's zone, one after the
// other.
class CCmdClusterManagersDisplay : public CZOLMCmdBase {
 public:
  explicit CCmdClusterManagersDisplay(const char* usage) : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, usage) {}
  void Usage() { createusage(); }

 protected:
  // Does the common part of both displays; a subclass supplies only Print, which is called once
  // for each manager. A zone without managers prints nothing from here.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    for (CZOLMClusterManager* manager : ClusterManagers(*service)) Print(out, *manager);
  }
  virtual void Print(ICommand& out, CZOLMClusterManager& manager) = 0;
};

// Null when the service has no session manager or the manager returns null for the id, so callers
// must test the result before using it.
CZOLMTransport* Session(CZOLMService& service, uint32_t id) {
  CZOLMSessionManager* sessions = service.GetSessionManager();
  return sessions ? sessions->GetSession(id) : nullptr;
}

// ------------------------------------------------------------ cluster servers

constexpr auto kServerAddLong =
    ZOLMCmdLong({{"address", 'a'}, {"zone", 'z'}, {"hostname", 'n'}, {"servertype", 's'}, {"autype", 't'}});

// Starts a cluster server: -a gives the address to listen on, and -z both picks the service and
// goes on to AddClusterServer. Host name, server type and auth type are passed on as typed,
// without a check here.
class CCmdAddClusterServer : public CZOLMCmdBase {
 public:
  CCmdAddClusterServer()
      : CZOLMCmdBase("a:z:n:s:t:h", kServerAddLong,
                     "usage: cluster-server add\n[-a address] {eg:127.0.0.1:34445}\n[-z zone] "
                     "{eg:100.200.2000.0}\n[-n hostname] {eg:hostname}\n[-s servertype] {eg:ppp/multipoint}\n[-t "
                     "authtype] {chap/pap}\n[-h help]\n") {}
  void usage() { createusage(); }

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CYMInetAddr listen = options.InetAddr('a');
    utils::CZOLMNodeAddress zone;
    // The service is looked up only with a zone that parsed. A bad zone and a zone without a
    // service both leave null here and get the usage text as the answer.
    CZOLMService* service = options.Zone('z', zone) ? ZOLMCmdService(m_zolm, zone) : nullptr;
    if (!service) {
      PrintUsage(out);
      return;
    }
    const int rv = service->GetNodeServiceObject().AddClusterServer(
        listen, zone, Str(options.Text('n')), Str(options.Text('s')), Str(options.Text('t')));
    out.CLIPrint(rv == CYM_OK ? "listen ok" : "listen failure !");
  }
};

constexpr auto kServerRemoveLong = ZOLMCmdLong({{"zone", 'z'}, {"inet_addr", 'a'}});

class CCmdRemoveClusterServer : public CZOLMCmdBase {
 public:
  CCmdRemoveClusterServer()
      : CZOLMCmdBase("z:a:h", kServerRemoveLong, "usage: cluster-server remove [-z zone ] [-a inet_addr] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // A bad zone is not refused: it names zone 0.0.0.
    utils::CZOLMNodeAddress zone;
    options.Zone('z', zone);
    CZOLMService* service = ZOLMCmdService(m_zolm, zone);
    if (!service) {
      out.CLIPrint("no service, failure !");
      return;
    }
    CYMInetAddr listen = options.InetAddr('a');
    // RemoveClusterServer is reached only when the service has a node zone; without one the
    // command counts as failed and nothing is removed.
    const int rv = service->GetNodeZone() ? service->GetNodeServiceObject().RemoveClusterServer(listen, zone)
                                          : CYM_ERROR_FAILURE;
    out.CLIPrint(rv == CYM_OK ? "stop cluster node listen ok" : "stop cluster node listen failure");
  }
};

// hostname and auth: a value for the zone's cluster server on an address.
class CCmdClusterServerSet : public CZOLMCmdBase {
 public:
  CCmdClusterServerSet(const char* shortopts, const cym_option* longopts, const char* usage)
      : CZOLMCmdBase(shortopts, longopts, usage) {}

 protected:
  // Finds the manager for the address in -a and leaves the change to Set. Success prints nothing;
  // the only texts are those for a zone or an address that was not found.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const CYMInetAddr listen = options.InetAddr('a');
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    CZOLMClusterManager* manager = service->GetNodeServiceObject().FindClusterManager(listen);
    if (!manager) {
      out.CLIPrint("no cluster manager for the address");
      return;
    }
    Set(*manager, options);
  }
  virtual void Set(CZOLMClusterManager& manager, const CZOLMCmdOptions& options) = 0;
};

constexpr auto kHostNameLong = ZOLMCmdLong({{"zone", 'z'}, {"name", 'n'}, {"inet_addr", 'a'}});

class CCmdClusterServerHostName : public CCmdClusterServerSet {
 public:
  CCmdClusterServerHostName()
      : CCmdClusterServerSet("z:n:a:h", kHostNameLong,
                             "usage: cluster-server hostname [-z zone ]  [-n hostname ] [-a inet_addr] [-h help]") {}

 protected:
  void Set(CZOLMClusterManager& manager, const CZOLMCmdOptions& options) override {
    manager.SetHostName(Str(options.Text('n')));
  }
};

constexpr auto kServerAuthLong = ZOLMCmdLong({{"zone", 'z'}, {"inet_addr", 'a'}, {"authtype", 't'}});

class CCmdClusterServerAuth : public CCmdClusterServerSet {
 public:
  CCmdClusterServerAuth()
      : CCmdClusterServerSet("z:a:t:h", kServerAuthLong,
                             "usage: cluster-server auth [-z zone] [-a inetaddr] [-t authtype{pap/chap} ] [-h help]") {}

 protected:
  void Set(CZOLMClusterManager& manager, const CZOLMCmdOptions& options) override {
    manager.SetAuthType(Str(options.Text('t')));
  }
};

// Takes no options and is not bound to one zone: it goes through the node zones of the whole CZOLM
// object. To clean the channels of one zone there is cluster-channel clean.
class CCmdClusterServerClean : public CZOLMCmdBase {
 public:
  CCmdClusterServerClean() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand&, const CZOLMCmdOptions&) override {
    std::list<CZOLMNodeZone*> zones;
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    for (CZOLMNodeZone* zone : zones) zone->CleanUpClusterManager();
  }
};

// The template argument names the CZOLMDeploy member to call; it is what sets this command apart
// from cluster-channel load.
class CCmdClusterServerLoadFromJson : public CZOLMCmdDeployLoadT<&CZOLMDeploy::LoadClusterServiceFromJson> {};

class CCmdShowChannelServers : public CCmdClusterManagersDisplay {
 public:
  CCmdShowChannelServers() : CCmdClusterManagersDisplay("usage: display channel-server [-z zone ]  [-h help]") {}

 protected:
  void Print(ICommand& out, CZOLMClusterManager& manager) override {
    uint32_t cluster = 0, datacenter = 0, node = 0;
    manager.GetListenInfo(cluster, datacenter, node);
    const CYMInetAddr& listen = manager.GetListenAddress();
    CYMString line;
    out.CLIPrint(kBlankLine);
    // One buffer serves all the texts: each Format replaces the last, so a text has to be printed
    // before the next is made.
    out.CLIPrint(line.Format("LocalAddress :%s / %u", listen.GetIpDisplayName().c_str(),
                             static_cast<unsigned>(listen.GetPort())));
    out.CLIPrint(line.Format("  ClusterId : %u", cluster));
    out.CLIPrint(line.Format("  DatacenterId : %u", datacenter));
    out.CLIPrint(line.Format("  NodeId : %u", node));
    out.CLIPrint(manager.IsListenStart() ? "  State: Success" : "  State: Failure");
    out.CLIPrint(kBlankLine);
  }
};

class CCmdShowClusterState : public CZOLMCmdBase {
 public:
  CCmdShowClusterState() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions&) override {
    // Indexed by the state value, so the order is fixed: 0 is NONE, 1 FOLLOWER, 2 CANDIDATE and 3
    // LEADER. A new state needs its name at its own index.
    static const char* const kNames[] = {"ZOLM_CLUSTER_STATE_NONE", "ZOLM_CLUSTER_STATE_FOLLOWER",
                                         "ZOLM_CLUSTER_STATE_CANDIDATE", "ZOLM_CLUSTER_STATE_LEADER"};
    out.CLIPrint(kBlankLine);
    // With no process the state becomes UINT32_MAX, which lies outside the names and so takes the
    // same branch as an unknown state.
    const uint32_t state = m_process ? m_process->GetState() : UINT32_MAX;
    // The bound is 4 here: state 3 prints the LEADER name, while 4 or more prints the "None
    // Cluster Connect!" text instead of reading past the array.
    if (state < sizeof(kNames) / sizeof(kNames[0])) {
      out.CLIPrint(CYMString("  cluster state : ") + kNames[state]);
    } else {
      out.CLIPrint("None Cluster Connect!");
    }
    out.CLIPrint(kBlankLine);
  }
};

// ------------------------------------------------------------ cluster channels

constexpr auto kChannelAddLong = ZOLMCmdLong({{"local_inetaddr", 'l'}, {"peer_inetaddr", 'a'}, {"peer_zone", 'p'},
                                              {"local_zone", 'z'}, {"peer_password", 'w'}, {"peer_username", 'u'},
                                              {"authtype", 't'}});

// Creates a channel from a local to a peer address. Both zones must parse, but only the local one
// picks the service; the peer zone is just handed on to ClusterChannelCreate.
class CCmdClusterChannelCreate : public CZOLMCmdBase {
 public:
  CCmdClusterChannelCreate()
      : CZOLMCmdBase("l:a:p:z:w:u:t:h", kChannelAddLong,
                     "usage: cluster-channel add \n[-a peer_inetaddr] \n[-l local_inetaddr] \n[-p peer_zone] \n[-z "
                     "local_zone] \n[-u username] \n[-w password] \n[-t authtype] \n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress localZone, peerZone;
    if (!options.Zone('z', localZone)) {
      out.CLIPrintf("localnodeaddr failure ! %s\n", options.Text('z').c_str());
      return;
    }
    if (!options.Zone('p', peerZone)) {
      out.CLIPrintf("peernodeaddr failure ! %s\n", options.Text('p').c_str());
      return;
    }
    CZOLMService* service = ZOLMCmdService(m_zolm, localZone);
    if (!service) {
      out.CLIPrint("can not find service");
      return;
    }
    // Local comes before peer in both pairs. The letters are easy to mix up: -l and -a are the
    // addresses, -z and -p the zones, while -p is the peer address in the remove command and the
    // password in auth.
    const int rv = service->GetNodeServiceObject().ClusterChannelCreate(
        options.InetAddr('l'), options.InetAddr('a'), localZone, peerZone, Str(options.Text('u')),
        Str(options.Text('w')), Str(options.Text('t')));
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure !");
  }
};

constexpr auto kChannelRemoveLong =
    ZOLMCmdLong({{"zone", 'z'}, {"sessionid", 's'}, {"local_inetaddr", 'l'}, {"peer_inetaddr", 'p'}});

// Names the channel in one of two ways: by session id, or by its local and peer addresses when no
// id is given.
class CCmdClusterChannelDestroy : public CZOLMCmdBase {
 public:
  CCmdClusterChannelDestroy()
      : CZOLMCmdBase("z:s:l:p:h", kChannelRemoveLong,
                     "usage: cluster-channel remove \n[-z zone] [-s sessionid] [-p peer_inetaddr] [-l local_inetaddr] "
                     "[-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    CZOLMNodeService& nodeService = service->GetNodeServiceObject();
    // An id of 0 counts as not given, so -s 0 goes on to the address pair. With any other id the
    // addresses are ignored.
    if (const uint32_t id = options.Number('s')) {
      if (CZOLMTransport* channel = Session(*service, id)) nodeService.ClusterChannelDestroy(channel);
      out.CLIPrintf("remove peer channel ok");
      return;
    }
    const int rv = nodeService.ClusterChannelDestroy(options.InetAddr('l'), options.InetAddr('p'));
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure !");
  }
};

constexpr auto kSessionLong = ZOLMCmdLong({{"zone", 'z'}, {"sessionid", 's'}});

// connect and disconnect: the transport of a session id.
class CCmdClusterChannelSession : public CZOLMCmdBase {
 public:
  explicit CCmdClusterChannelSession(const char* usage) : CZOLMCmdBase("z:s:h", kSessionLong, usage) {}

 protected:
  // Looks the session up and leaves the action to Act, which therefore gets an existing transport.
  // The "ok" says that Act returned, not that a connection was made or closed.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    CZOLMTransport* channel = Session(*service, options.Number('s'));
    if (!channel) {
      out.CLIPrint("failure !");
      return;
    }
    Act(*channel);
    out.CLIPrint("ok");
  }
  virtual void Act(CZOLMTransport& channel) = 0;
};

class CCmdClusterChannelConnect : public CCmdClusterChannelSession {
 public:
  CCmdClusterChannelConnect()
      : CCmdClusterChannelSession("usage: cluster-channel reconnect \n[-s sessionid] \n[-h help]\n") {}

 protected:
  void Act(CZOLMTransport& channel) override { channel.StartConnect(); }
};

class CCmdClusterChannelDisconnect : public CCmdClusterChannelSession {
 public:
  CCmdClusterChannelDisconnect()
      : CCmdClusterChannelSession("usage: cluster-channel disconnect [-z zone ]  [-s sessionid ] [-h help]") {}

 protected:
  // Shuts the transport down but does not remove the channel through the node service, as
  // cluster-channel remove does.
  void Act(CZOLMTransport& channel) override { channel.ShutDown(); }
};

constexpr auto kChannelAuthLong =
    ZOLMCmdLong({{"zone", 'z'}, {"authtype", 't'}, {"inet_addr", 'a'}, {"username", 'u'}, {"password", 'p'}});

// Works on an existing peer channel, found by its address and not by a session id. Success prints
// nothing.
class CCmdClusterChannelAuth : public CZOLMCmdBase {
 public:
  CCmdClusterChannelAuth()
      : CZOLMCmdBase("z:a:t:u:p:h", kChannelAuthLong,
                     "usage: cluster-channel auth\n[-a inetaddr] [-t authtype{pap/chap} ] [-u peername] [-p "
                     "peerpasswd] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    CZOLMTransport* channel = service->GetNodeServiceObject().FindPeerChannel(options.InetAddr('a'));
    if (!channel) {
      out.CLIPrint("no cluster manager for the address");
      return;
    }
    // The order is type, user name, password; all three are strings, so a swap would compile
    // unnoticed.
    channel->SetAuthInfo(Str(options.Text('t')), Str(options.Text('u')), Str(options.Text('p')));
  }
};

constexpr auto kEchoLong = ZOLMCmdLong({{"zone", 'z'}, {"sessionid", 's'}, {"interval", 't'}, {"fails", 'f'}});

// Passes an interval and a fail count to the echo timer of one peer channel. The usage text gives
// 3000 as three seconds; the numbers go on unchanged, so -t 3000 -f 10 becomes SetEchoTimer(3000,
// 10).
class CCmdClusterTimer : public CZOLMCmdBase {
 public:
  CCmdClusterTimer()
      : CZOLMCmdBase("z:s:t:f:h", kEchoLong,
                     "usage: cluster-channel echo\n[-z zone] {eg:2, zone}\n[-s sessionid] {eg:2, sessionid}\n[-t "
                     "interval] {eg:3000. 3second}\n[-f fails] {eg:10}\n[-h help]\n") {}
  void usage() { createusage(); }

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    // SetEchoTimer is called on CZOLMPeerChannel, so the cast filters out other transports; it
    // also gives null for a null session. In both cases no timer is set and the answer is the
    // same.
    if (auto* channel = dynamic_cast<CZOLMPeerChannel*>(Session(*service, options.Number('s')))) {
      channel->SetEchoTimer(options.Number('t'), options.Number('f'));
    }
    out.CLIPrint("ok!");
  }
};

// Works on the managers of one zone and calls CleanUpChannel on each; cluster-server clean instead
// goes through the node zones and cleans the managers.
class CCmdClusterChannelClean : public CZOLMCmdBase {
 public:
  CCmdClusterChannelClean() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: cluster-channel clean\n[-z zone]  [-h help]") {}
  void Usage() { createusage(); }

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZoneService(out, m_zolm, options);
    if (!service) return;
    for (CZOLMClusterManager* manager : ClusterManagers(*service)) manager->CleanUpChannel();
  }
};

class CCmdClusterLoadFromJson : public CZOLMCmdDeployLoadT<&CZOLMDeploy::LoadClusterNodeFromJson> {};

class CCmdShowClusterChannel : public CCmdClusterManagersDisplay {
 public:
  CCmdShowClusterChannel() : CCmdClusterManagersDisplay("usage: display channel-channel [-z zone ]  [-h help]") {}

 protected:
  // A manager without channels prints nothing, not even a size of 0. Otherwise the size comes
  // first, then each channel's own lines, then the separator.
  void Print(ICommand& out, CZOLMClusterManager& manager) override {
    std::list<CZOLMTransport*> channels;
    manager.GetClusterChannels(channels);
    if (channels.empty()) return;
    // Refers to out, so it is valid only during this call. It lets a transport print its lines
    // without being handed the ICommand itself.
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    out.CLIPrint(CYMString().Format("  ClusterChannelSize : %d", static_cast<int>(channels.size())));
    for (CZOLMTransport* channel : channels) channel->CmdPrintf(print);
    out.CLIPrint(kZOLMCmdChannelSeparator);
  }
};

}  // namespace

// Makes the handler of this name from the classes listed; the abstract bases stay out. A new
// command class must be added to this list as well as to the table in ZOLMCmd.cpp, or its words
// get no handler. A null result makes ZOLMMakeCmdHandler ask the next family.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeClusterCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdAddClusterServer, CCmdRemoveClusterServer, CCmdClusterServerHostName, CCmdClusterServerAuth,
                       CCmdClusterServerClean, CCmdClusterServerLoadFromJson, CCmdShowChannelServers,
                       CCmdShowClusterState, CCmdClusterChannelCreate, CCmdClusterChannelDestroy,
                       CCmdClusterChannelConnect, CCmdClusterChannelDisconnect, CCmdClusterChannelAuth,
                       CCmdClusterTimer, CCmdClusterChannelClean, CCmdClusterLoadFromJson,
                       CCmdShowClusterChannel>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
