// Command handlers of the application servers: create (inet, ipc, shmipc),
// start, stop, destroy, display, clean and load.
//
// The shared-memory IPC server through which the service's own process is
// attached carries the command set and the running command: known by its
// identity (and by the service's own link on it), stop and destroy refuse
// it and clean leaves it (with its zone's table of attached processes).
// Numbers past what their option holds are answered with the usage.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <list>
#include <string>

#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMAppServer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// Whether `server` is the service's own, or its own process is attached
// through it.
bool CarriesOwnProcess(const CZOLMServer* server) {
  if (server->IsServiceOwn()) return true;
  std::list<CZOLMServerEndpoint*> endpoints;
  server->GetAllEndpointList(endpoints);
  for (CZOLMServerEndpoint* endpoint : endpoints) {
    if (endpoint && endpoint->IsServiceOwnLink()) return true;
  }
  return false;
}

// Whether a program accepts on the local socket at `path`: a connect
// succeeds, or finds its backlog full.
bool SocketInUse(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: the socket is left alone
  const int rv = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const bool inUse = rv == 0 || errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return inUse;
}

// Stops a server that listens and hands it back to its set.
void Discard(CZOLMAppServer* set, CZOLMServer* server) {
  if (server->IsListening()) server->StopListen();
  set->DestroyServer(server);
}

// ------------------------------------------------------------ by object id

constexpr auto kByIdLong = ZOLMCmdLong({{"objectid", 'i', optional_argument}, {"zone", 'z'}});

// destroy, start and stop: the zone's server with the object id.
class CCmdAppServerById : public CZOLMCmdBase {
 public:
  explicit CCmdAppServerById(const char* usage) : CZOLMCmdBase("i:z:h", kByIdLong, usage) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    utils::CZOLMNodeAddress address;
    if (!options.Zone('z', address)) {
      out.CLIPrint("format zone failure !");
      return;
    }
    CZOLMNodeZone* zone = ZOLMCmdNodeZone(m_zolm, address);
    CZOLMAppServer* set = zone ? zone->GetAppServer() : nullptr;
    if (!set) {
      out.CLIPrint("no zone failure !");
      return;
    }
    CZOLMServer* server = set->GetAppServer(options.Number('i'));
    if (!server) {
      out.CLIPrint("failure !");
      return;
    }
    Act(out, *set, server);
  }
  virtual void Act(ICommand& out, CZOLMAppServer& set, CZOLMServer* server) = 0;
};

class CCmdAppServerDestory : public CCmdAppServerById {
 public:
  CCmdAppServerDestory() : CCmdAppServerById("usage: appserver destroy [-id objectid] [-z zone]  [-h help]") {}

 protected:
  void Act(ICommand& out, CZOLMAppServer& set, CZOLMServer* server) override {
    if (CarriesOwnProcess(server)) {
      out.CLIPrint("failure !");
      return;
    }
    set.RemoveServer(server);
    set.DestroyServer(server);
    out.CLIPrint("ok !");
  }
};

class CCmdAppServerListenStart : public CCmdAppServerById {
 public:
  CCmdAppServerListenStart() : CCmdAppServerById("usage: appserver start [-i objectid] [-z zone]  [-h help]") {}

 protected:
  void Act(ICommand& out, CZOLMAppServer&, CZOLMServer* server) override {
    out.CLIPrint(server->Start() == CYM_OK ? "ok !" : "start failure !");
  }
};

class CCmdAppServerListenStop : public CCmdAppServerById {
 public:
  CCmdAppServerListenStop() : CCmdAppServerById("usage: appserver stop [-i objectid] [-z zone]  [-h help]") {}

 protected:
  void Act(ICommand& out, CZOLMAppServer&, CZOLMServer* server) override {
    if (CarriesOwnProcess(server)) {
      out.CLIPrint("failure !");
      return;
    }
    server->Stop();
    out.CLIPrint("ok !");
  }
};

// ------------------------------------------------------------ create

// The three create commands: a new server of the zone listens on the
// address of its kind and enters the set under the address's text.
class CCmdAppServerCreate : public CZOLMCmdBase {
 public:
  CCmdAppServerCreate(const char* shortopts, const cym_option* longopts, const char* usage)
      : CZOLMCmdBase(shortopts, longopts, usage) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    if (!Valid(options)) {
      PrintUsage(out);
      return;
    }
    // A bad zone is not refused: it names zone 0.0.0.
    CZOLMNodeZone* zone = ZOLMCmdZoneOf(m_zolm, options);
    CZOLMAppServer* set = zone ? zone->GetAppServer() : nullptr;
    if (!set) {
      out.CLIPrint("no zone failure !");
      return;
    }
    CZOLMServer* server = Create(*set, options);
    if (!server) {
      out.CLIPrint("no pserver failure !");
      return;
    }
    // A second listen on a taken address would take a local socket's file
    // from the server that holds it: a taken key is refused first.
    const CYMString key = Key(options);
    if (set->GetAppServer(key)) {
      Discard(set, server);
      out.CLIPrint("AddServer failure !");
      return;
    }
    if (Listen(*server, options) != CYM_OK) {
      Discard(set, server);
      out.CLIPrint("failure !");
      return;
    }
    if (set->AddServer(key, server) != CYM_OK) {
      Discard(set, server);
      out.CLIPrint("AddServer failure !");
      return;
    }
    out.CLIPrint("ok");
  }
  // Whether the options' numbers fit what they give (checked first).
  virtual bool Valid(const CZOLMCmdOptions&) const { return true; }
  virtual CZOLMServer* Create(CZOLMAppServer& set, const CZOLMCmdOptions& options) = 0;
  // The text of the address the options give, and listening on it.
  virtual CYMString Key(const CZOLMCmdOptions& options) const = 0;
  virtual int Listen(CZOLMServer& server, const CZOLMCmdOptions& options) = 0;
};

constexpr auto kInetLong = ZOLMCmdLong({{"address", 'a', optional_argument}, {"type", 't'}, {"zone", 'z'}});

class CCmdAppServerInetCreate : public CCmdAppServerCreate {
 public:
  CCmdAppServerInetCreate()
      : CCmdAppServerCreate("a:t:z:h", kInetLong,
                            "usage: appserver-inet create [-a address] [-t type]  [-z zone]  [-h help]") {}

 protected:
  CZOLMServer* Create(CZOLMAppServer& set, const CZOLMCmdOptions& options) override {
    return set.CreateServer(CYMString(options.Text('t').c_str()));
  }
  CYMString Key(const CZOLMCmdOptions& options) const override { return options.InetAddr('a').ToString(); }
  int Listen(CZOLMServer& server, const CZOLMCmdOptions& options) override {
    return server.StartListen(options.InetAddr('a'));
  }
};

constexpr auto kShmipcLong =
    ZOLMCmdLong({{"jno", 'j', optional_argument}, {"serviceno", 's', optional_argument}, {"zone", 'z'}});

class CCmdAppServerShmipcCreate : public CCmdAppServerCreate {
 public:
  CCmdAppServerShmipcCreate()
      : CCmdAppServerCreate("j:s:z:h", kShmipcLong,
                            "usage: appserver-shmipc create [-j jno] [-s service] [-z zone]  [-h help]") {}

 protected:
  // The job and service numbers are 16-bit: a larger one is refused, not
  // cut to another server's address.
  bool Valid(const CZOLMCmdOptions& options) const override {
    uint32_t number = 0;
    return options.Number('j', 0xFFFF, number) && options.Number('s', 0xFFFF, number);
  }
  CZOLMServer* Create(CZOLMAppServer& set, const CZOLMCmdOptions&) override {
    return set.CreateServer(static_cast<int>(utils::ZOLM_APPSERVER_SHMIPC));
  }
  CYMString Key(const CZOLMCmdOptions& options) const override { return Address(options).ToString(); }
  int Listen(CZOLMServer& server, const CZOLMCmdOptions& options) override {
    qmemipc::CYMShmIPCAddr address = Address(options);
    return server.StartListen(address);
  }

 private:
  static qmemipc::CYMShmIPCAddr Address(const CZOLMCmdOptions& options) {
    return qmemipc::CYMShmIPCAddr(static_cast<WORD>(options.Number('j')), static_cast<WORD>(options.Number('s')));
  }
};

constexpr auto kIpcLong = ZOLMCmdLong({{"path", 'p', optional_argument}, {"zone", 'z'}});

class CCmdAppServerIPCCreate : public CCmdAppServerCreate {
 public:
  CCmdAppServerIPCCreate()
      : CCmdAppServerCreate("p:z:h", kIpcLong, "usage: appserver-ipc create [-p path] [-z zone]  [-h help]") {}

 protected:
  CZOLMServer* Create(CZOLMAppServer& set, const CZOLMCmdOptions&) override {
    return set.CreateServer(static_cast<int>(utils::ZOLM_APPSERVER_IPC));
  }
  CYMString Key(const CZOLMCmdOptions& options) const override { return CYMString(options.Text('p').c_str()); }
  int Listen(CZOLMServer& server, const CZOLMCmdOptions& options) override {
    CYMIPCAddr address(options.Text('p').c_str());
    // Listening replaces the file at the path: only a stale socket may go,
    // never one on which another program accepts.
    struct stat st;
    if (lstat(address.GetPath().c_str(), &st) == 0 &&
        (!S_ISSOCK(st.st_mode) || SocketInUse(address.GetPath().c_str()))) {
      return CYM_ERROR_FAILURE;
    }
    return server.StartListen(address);
  }
};

// ------------------------------------------------------------ the whole set

class CCmdDisplayAppServer : public CZOLMCmdBase {
 public:
  CCmdDisplayAppServer() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions&) override {
    std::list<CZOLMServer*> servers;
    if (m_zolm) m_zolm->GetAppServerList(servers);
    if (servers.empty()) {
      out.CLIPrint("NO Service!");
      return;
    }
    out.CLIPrintf("Size:%d\n", static_cast<int>(servers.size()));
    for (CZOLMServer* server : servers) {
      utils::CZOLMNodeAddress node;
      if (server->GetZone()) server->GetZone()->GetNodeAddress(node);
      out.CLIPrintf("\tnode address : %s", node.ToString().c_str());
      out.CLIPrintf("\tid : %d", static_cast<int>(server->GetObjectId()));
      out.CLIPrintf("\ttype : %s", server->GetName().c_str());
      out.CLIPrintf("\tstate : %d", server->IsListening() ? 1 : 0);
      if (server->GetName() == "tcp") {
        out.CLIPrintf("\ttcp address : %s", server->GetInetListenAddr().ToString().c_str());
      }
      out.CLIPrint("-------------------------------------------------");
    }
  }
};

class CCmdAppServerClean : public CZOLMCmdBase {
 public:
  CCmdAppServerClean() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions&) override {
    std::list<CZOLMService*> services;
    if (m_zolm) m_zolm->GetServiceList(services);
    if (services.empty()) {
      out.CLIPrint("NO Service!");
      return;
    }
    out.CLIPrintf("Size:%d\n", static_cast<int>(services.size()));
    for (CZOLMService* service : services) {
      CZOLMNodeZone* zone = service->GetNodeZone();
      CZOLMAppServer* set = zone ? zone->GetAppServer() : nullptr;
      if (!set || !KeepsOwnProcess(*set)) service->GetNodeServiceObject().ClearAppServer();
    }
  }

 private:
  // In the zone of the service's own process every other server goes; the
  // own one and the table of attached processes stay. False for another
  // zone.
  static bool KeepsOwnProcess(CZOLMAppServer& set) {
    std::list<CZOLMServer*> servers;
    set.GetAllServer(servers);
    bool own = false;
    for (CZOLMServer* server : servers) own = own || CarriesOwnProcess(server);
    if (!own) return false;
    for (CZOLMServer* server : servers) {
      if (CarriesOwnProcess(server)) continue;
      set.RemoveServer(server);
      server->CleanUpEP();
      set.DestroyServer(server);
    }
    return true;
  }
};

class CCmdAppServerLoadFromJson : public CZOLMCmdDeployLoadT<&CZOLMDeploy::LoadAppServerFromJson> {};

}  // namespace

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeServerCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdAppServerDestory, CCmdAppServerListenStart, CCmdAppServerListenStop, CCmdAppServerInetCreate,
                       CCmdAppServerShmipcCreate, CCmdAppServerIPCCreate, CCmdDisplayAppServer, CCmdAppServerClean,
                       CCmdAppServerLoadFromJson>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
