// Command handlers of the acceptors and connectors of a node zone (add,
// remove, start, stop, display) and of the transports they produce.
//
// An acceptor or connector that its table refuses is released after the
// command: nothing else refers to it.
#include <list>
#include <string>

#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/net/ZOLMConnector.h"
#include "zolmservice/net/ZOLMTransportManager.h"

namespace zolm {
namespace zolmservice {

namespace {

// The options come as std::string while the acceptor and connector calls take CYMString. The
// conversion goes through c_str(), so a text ends at its first null character.
CYMString Str(const std::string& text) { return CYMString(text.c_str()); }

// The node zone of the zone option: null with the usage text printed for a
// bad address (when `checked`; else the address reads as 0.0.0) or "no
// localzone !" when there is no such zone.
CZOLMNodeZone* LocalZone(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options, const char* usage,
                         bool checked = true) {
  utils::CZOLMNodeAddress address;
  // Zone() has to stand before `checked` in the condition. It is the call that fills address, and
  // with the operands swapped an unchecked command would skip it and look up the default address
  // even when a good one was given.
  if (!options.Zone('z', address) && checked) {
    out.CLIPrint(usage);
    return nullptr;
  }
  CZOLMNodeZone* zone = ZOLMCmdNodeZone(zolm, address);
  if (!zone) out.CLIPrint("no localzone !");
  return zone;
}

// ------------------------------------------------------------ acceptors

constexpr auto kAcceptorAddLong =
    ZOLMCmdLong({{"address", 'a'}, {"zone", 'z'}, {"servertype", 's'}, {"autype", 't'}, {"hostname", 'n'}});

// Creates an acceptor in a zone, enters it in the zone's acceptor table and starts listening.
// Registration and listening are reported separately, so one command may print two result lines.
class CCmdAcceptorAdd : public CZOLMCmdBase {
 public:
  CCmdAcceptorAdd()
      : CZOLMCmdBase("a:z:s:t:n:h", kAcceptorAddLong,
                     "usage: acceptor add\n[-a address] {eg:127.0.0.1:34445}\n[-z zone] {eg:100.200.2000.0}\n[-s "
                     "servertype] {eg:tcp/udp}\n[-t authtype] {chap/pap}\n[-n hostname] {auth hostname}\n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CYMInetAddr address = options.InetAddr('a');
    CZOLMNodeZone* zone = LocalZone(out, m_zolm, options, GetUsage());
    if (!zone) return;
    CZOLMAcceptorManager* acceptors = zone->GetAcceptorManager();
    if (!acceptors) {
      out.CLIPrint("no localzone !");
      return;
    }
    // CreateAcceptor takes the authentication type before the transport type; the connector's
    // create call below has no authentication type and gets it in Init instead. The auto pointer
    // keeps a reference for the length of the command, so the acceptor can still be used after the
    // table has refused it.
    CYMAutoPtr<CZOLMAcceptor> acceptor(acceptors->CreateAcceptor(
        StringToAuthType(Str(options.Text('t'))), StringToZOLMTransportType(Str(options.Text('s'))), address));
    if (!acceptor) {
      out.CLIPrint("pacceptor null !");
      return;
    }
    // The refusal is remembered and not returned on, because the lines below still report whether
    // the address could be listened on.
    const bool refused = acceptors->AddAcceptor(acceptor.Get()) != CYM_OK;
    if (refused) out.CLIPrint("add failure !");
    // The host name is set before StartServer, so that it is in place when the first connection
    // arrives.
    acceptor->SetHostName(Str(options.Text('n')));
    // An acceptor the table took stays there even when listening fails; this command does not
    // remove it again.
    out.CLIPrint(acceptor->StartServer(address) == CYM_OK ? "listen ok" : "listen failure !");
    // A refused acceptor is in no table, so no later command could reach it to stop it. It is
    // stopped here, before the reference held by this command goes.
    if (refused) acceptor->StopServer();
  }
};

constexpr auto kAcceptorRemoveLong = ZOLMCmdLong({{"zone", 'z'}, {"inet_addr", 'a'}});

// Takes an acceptor out of its zone's table by its listen address.
class CCmdAcceptorRemove : public CZOLMCmdBase {
 public:
  CCmdAcceptorRemove()
      : CZOLMCmdBase("z:a:h", kAcceptorRemoveLong, "usage: acceptor remove [-z zone ] [-a inet_addr] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // The zone is looked up unchecked: a missing or malformed -z does not print the usage but
    // falls to the zone of the address 0.0.0.
    CZOLMNodeZone* zone = LocalZone(out, m_zolm, options, GetUsage(), false);
    if (!zone) return;
    CZOLMAcceptorManager* acceptors = zone->GetAcceptorManager();
    // The acceptor is identified by the address it was added with. A zone without an acceptor
    // manager and an address the manager does not know give the same "remove failure".
    const bool removed = acceptors && acceptors->RemoveAcceptor(options.InetAddr('a')) == CYM_OK;
    out.CLIPrint(removed ? "remove ok" : "remove failure");
  }
};

// ------------------------------------------------------------ connectors

constexpr auto kConnectorAddLong = ZOLMCmdLong({{"peer_inetaddr", 'a'}, {"local_inetaddr", 'l'}, {"servertype", 's'},
                                                {"local_zone", 'z'}, {"peer_username", 'u'}, {"peer_password", 'w'},
                                                {"authtype", 't'}});

// Creates a connector from a local to a peer address, initialises it with the user name, password
// and authentication type, and hands it to the zone's table. The order is fixed: only a connector
// whose Init succeeded is offered to the table.
class CCmdConnectorAdd : public CZOLMCmdBase {
 public:
  CCmdConnectorAdd()
      : CZOLMCmdBase("a:l:s:z:u:w:t:h", kConnectorAddLong,
                     "usage: connector add \n[-a peer_inetaddr] \n[-l local_inetaddr] \n[-s servertype] "
                     "{eg:tcp/udp}\n[-z local_zone] \n[-u username] \n[-w password] \n[-t authtype] \n[-h help]\n") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const CYMInetAddr peer = options.InetAddr('a');
    const CYMInetAddr local = options.InetAddr('l');
    CZOLMNodeZone* zone = LocalZone(out, m_zolm, options, GetUsage());
    if (!zone) return;
    CZOLMConnectorManager* connectors = zone->GetConnectorManager();
    // A missing manager gives a null connector and so shares the "no pconnector !" message with a
    // failed creation. Below the test connectors is therefore known to be non-null, which the
    // AddConnector call relies on.
    CYMAutoPtr<CZOLMConnector> connector(
        connectors ? connectors->CreateConnector(StringToZOLMTransportType(Str(options.Text('s'))), local, peer)
                   : nullptr);
    if (!connector) {
      out.CLIPrint("no pconnector !");
      return;
    }
    // A connector whose Init fails has not reached the table, so it is stopped right here and
    // released when the auto pointer leaves scope.
    if (connector->Init(local, peer, Str(options.Text('u')), Str(options.Text('w')),
                        StringToAuthType(Str(options.Text('t'))), true) != CYM_OK) {
      connector->StopConnector();
      out.CLIPrint("failure !");
      return;
    }
    // A refused pair has been stopped by the table; this reference is its last.
    out.CLIPrint(connectors->AddConnector(connector.Get()) == CYM_OK ? "ok" : "failure !");
  }
};

constexpr auto kConnectorRemoveLong = ZOLMCmdLong({{"zone", 'z'}, {"peer_inetaddr", 'p'}, {"local_inetaddr", 'l'}});

// Removes the connector that joins a given local and peer address.
class CCmdConnectorRemove : public CZOLMCmdBase {
 public:
  CCmdConnectorRemove()
      : CZOLMCmdBase("z:l:p:h", kConnectorRemoveLong,
                     "usage: connector remove \n[-p peer_inetaddr] [-z zone] [-t connecttype] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMNodeZone* zone = LocalZone(out, m_zolm, options, GetUsage());
    if (!zone) return;
    CZOLMConnectorManager* connectors = zone->GetConnectorManager();
    // Both addresses form the key, the local one first. Giving the peer alone does not name a
    // connector, because the local address is passed on in whatever form its option reads.
    const bool removed =
        connectors && connectors->RemoveConnector(options.InetAddr('l'), options.InetAddr('p')) == CYM_OK;
    out.CLIPrint(removed ? "ok" : "failure !");
  }
};

constexpr auto kConnectorByIdLong = ZOLMCmdLong({{"zone", 'z'}, {"objectid", 'i'}});

// start and stop: the zone's connector with the object id.
class CCmdConnectorById : public CZOLMCmdBase {
 public:
  // The derived command supplies just its usage text; the options are the same for start and stop.
  explicit CCmdConnectorById(const char* usage) : CZOLMCmdBase("z:i:h", kConnectorByIdLong, usage) {}

 protected:
  // Finds the connector in the zone and leaves the deed to Act. A missing manager and an unknown
  // id both print "no pconnector !", so Act is called with an existing connector.
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMNodeZone* zone = LocalZone(out, m_zolm, options, GetUsage());
    if (!zone) return;
    CZOLMConnectorManager* connectors = zone->GetConnectorManager();
    CZOLMConnector* connector = connectors ? connectors->GetConnectorById(options.Number('i')) : nullptr;
    if (!connector) {
      out.CLIPrint("no pconnector !");
      return;
    }
    out.CLIPrint(Act(*connector) == CYM_OK ? "ok" : "failure !");
  }
  // The one step in which the derived commands differ. It has to return CYM_OK on success, as any
  // other value is printed as "failure !".
  virtual int Act(CZOLMConnector& connector) = 0;
};

// Starts a connector that is already in the table; creating one is the add command's work.
class CCmdConnectorStart : public CCmdConnectorById {
 public:
  CCmdConnectorStart() : CCmdConnectorById("usage: connector start \n[-z zone] \n[-i objectid] \n[-h help]\n") {}

 protected:
  int Act(CZOLMConnector& connector) override { return connector.Start(); }
};

class CCmdConnectorStop : public CCmdConnectorById {
 public:
  CCmdConnectorStop() : CCmdConnectorById("usage: connector stop \n[-z zone] \n[-i objectid] \n[-h help]\n") {}

 protected:
  // Asks the connector to stop. Taking it out of the table is a separate command, remove.
  int Act(CZOLMConnector& connector) override { return connector.Stop(); }
};

// ------------------------------------------------------------ displays

class CCmdShowAcceptor : public CZOLMCmdBase {
 public:
  // Lists the acceptors of one service with their addresses and listening state.
  CCmdShowAcceptor() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display acceptor [-z zone ]  [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    std::list<IZOLMNodeAcceptor*> acceptors;
    // The list comes from the service's node service object through the interface type, not from
    // the zone's acceptor manager that add and remove work on.
    service->GetNodeServiceObject().GetAcceptorList(acceptors);
    for (IZOLMNodeAcceptor* acceptor : acceptors) {
      const CYMInetAddr& bind = acceptor->GetBindAddr();
      // GetResult() is reduced to 1 or 0, so the printed state is a yes or no and not the result
      // code itself.
      out.CLIPrintf("Listen:%s:%d, state:%d\n", bind.GetIpDisplayName().c_str(), static_cast<int>(bind.GetPort()),
                    acceptor->GetResult() ? 1 : 0);
    }
  }
};

// Lists the connectors of one service as pairs of local and peer address, the same pair that the
// remove command uses to name a connector.
class CCmdShowConnector : public CZOLMCmdBase {
 public:
  CCmdShowConnector() : CZOLMCmdBase("z:h", kZOLMCmdZoneLong, "usage: display connector [-z zone ]  [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    CZOLMService* service = ZOLMCmdDisplayService(out, m_zolm, options);
    if (!service) return;
    std::list<IZOLMNodeConnector*> connectors;
    service->GetNodeServiceObject().GetConnectorList(connectors);
    for (IZOLMNodeConnector* connector : connectors) {
      const CYMInetAddr& local = connector->GetLocalBindAddr();
      const CYMInetAddr& peer = connector->GetPeerAddr();
      out.CLIPrintf("local:%s:%d--------------peer:%s:%d\n", local.GetIpDisplayName().c_str(),
                    static_cast<int>(local.GetPort()), peer.GetIpDisplayName().c_str(),
                    static_cast<int>(peer.GetPort()));
    }
  }
};

// The transports of every zone, each printing itself; the separator after
// each transport or once after a zone's last.
class CCmdShowTransports : public CZOLMCmdBase {
 public:
  // The null arguments give the command neither options nor a usage text: it covers the zones of
  // the whole instance and needs no zone to be named.
  explicit CCmdShowTransports(bool separatorEach) : CZOLMCmdBase(nullptr, nullptr, nullptr), m_each(separatorEach) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions&) override {
    std::list<CZOLMNodeZone*> zones;
    // Without an instance the list stays empty and the output is "0 zones".
    if (m_zolm) m_zolm->GetNodeZoneList(zones);
    out.CLIPrintf("%d zones\n", static_cast<int>(zones.size()));
    const ZOLMLinePrinter print = [&out](const CYMString& line) { out.CLIPrint(line); };
    for (CZOLMNodeZone* zone : zones) {
      std::list<CZOLMTransport*> transports;
      // The derived class decides which transports of the zone are meant; counting, printing and
      // separating are common to both displays.
      List(*zone, transports);
      out.CLIPrintf("%d transports\n", static_cast<int>(transports.size()));
      // A zone without transports shows its "0 transports" line and nothing more, neither the size
      // line nor a separator.
      if (transports.empty()) continue;
      out.CLIPrint(CYMString().Format("  ClusterChannelSize : %d", static_cast<int>(transports.size())));
      for (CZOLMTransport* transport : transports) {
        transport->CmdPrintf(print);
        if (m_each) out.CLIPrint(kZOLMCmdChannelSeparator);
      }
      // With m_each false, a zone of three transports ends in one separator; with m_each true the
      // loop above has already printed three.
      if (!m_each) out.CLIPrint(kZOLMCmdChannelSeparator);
    }
  }
  // Appends the zone's transports to out. Leaving the list untouched is a valid answer and means
  // there are none. The pointers are printed and not released.
  virtual void List(CZOLMNodeZone& zone, std::list<CZOLMTransport*>& out) const = 0;

 private:
  // True for a separator after each transport, false for one after a zone's last. It is set at
  // construction and not changed afterwards.
  bool m_each;
};

// "display transport": the zone's connected peer transports of both families.
class CCmdShowTransportManager : public CCmdShowTransports {
 public:
  CCmdShowTransportManager() : CCmdShowTransports(true) {}

 protected:
  void List(CZOLMNodeZone& zone, std::list<CZOLMTransport*>& out) const override { zone.GetAllTransportList(out); }
};

// "display transport-manager": the transports of the zone's acceptors and
// connectors.
class CCmdShowTransport : public CCmdShowTransports {
 public:
  CCmdShowTransport() : CCmdShowTransports(false) {}

 protected:
  void List(CZOLMNodeZone& zone, std::list<CZOLMTransport*>& out) const override {
    // A zone without a transport manager adds nothing, which the caller prints as "0 transports".
    if (CZOLMTransportManager* manager = zone.GetTransportManager()) manager->GetTransportList(out);
  }
};

}  // namespace

// The factory for the command classes above. The abstract bases CCmdConnectorById and
// CCmdShowTransports are left out because they cannot be created; a new concrete command has to be
// added to this list.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeTransportCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdAcceptorAdd, CCmdAcceptorRemove, CCmdConnectorAdd, CCmdConnectorRemove, CCmdConnectorStart,
                       CCmdConnectorStop, CCmdShowAcceptor, CCmdShowConnector, CCmdShowTransportManager,
                       CCmdShowTransport>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
