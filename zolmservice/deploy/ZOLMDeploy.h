// The deployment: twelve steps, run once at start-up in a fixed order, that
// bring the node into its configured state. The deployer runs them and
// stops at the first that fails; the command line re-runs single steps
// through the loaders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class IZOLMDeploy {
 public:
  virtual ~IZOLMDeploy() = default;
  // CYM_OK, or a failure code.
  virtual int Deploy() = 0;
  virtual CYMString Name() = 0;
};

enum ZOLMClusterServerType {
  ZOLM_CLUSTER_SERVER_PPP = 1,
  ZOLM_CLUSTER_SERVER_MULTIPOINT = 2,
};

// "ppp", "multipoint", "unknown" for any other value.
std::string CSTypeToString(ZOLMClusterServerType type);
// 1 for exactly "ppp", 2 for exactly "multipoint", else 0.
int StringToCSType(const std::string& text);

class CZOLMDeploy {
 public:
  explicit CZOLMDeploy(CZOLM* service) : m_service(service) {}
  ~CZOLMDeploy();
  CZOLMDeploy(const CZOLMDeploy&) = delete;
  CZOLMDeploy& operator=(const CZOLMDeploy&) = delete;

  // Makes the twelve steps and lists them in their order. CYM_OK.
  int Init();
  // Appends a step (not owned) unless that object is listed already.
  void SetUp(IZOLMDeploy* step);
  // Runs the listed steps in order; prints "deplo %s success!!!..." per
  // step, or "deplo %s failure" and returns CYM_ERROR_FAILURE at the first failure.
  int DeployZOLM();
  size_t GetStepCount() const { return m_steps.size(); }

  // Each runs a fresh step of one kind and returns its result.
  int LoadAppServerFromJson();
  int LoadClusterServiceFromJson();
  int LoadClusterNodeFromJson();
  int LoadNodeFromJson();
  int LoadLinkFromJson();

 private:
  template <class Step>
  int RunOnce();

  CZOLM* m_service;
  std::vector<IZOLMDeploy*> m_steps;
  std::vector<std::unique_ptr<IZOLMDeploy>> m_owned;
};

// Step 1: the node service, its own shared-memory IPC application server,
// multicast discovery, and the start of the service's own process.
class CZOLMConfigDeploy : public IZOLMDeploy {
 public:
  explicit CZOLMConfigDeploy(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "deploy config"; }
  int DeployNodeService();
  int DeployDiscovery();

 private:
  CZOLM* m_service;
};

// Reads the array under `key` of the deployment file `name` below
// <root>/conf/: CYM_OK, or CYM_ERROR_FAILURE when the file cannot be read or parsed, or the
// key is missing, null or not an array. With `trace` each failure writes a
// line first.
int ZOLMReadDeployFile(const CYMString& name, const char* key, bool trace, Json::Value& array);

// Step 2: the zones file creates the node zones and sets their timers.
class CZOLMDeployZone : public IZOLMDeploy {
 public:
  explicit CZOLMDeployZone(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "zone"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Step 3: the application-servers file opens the local servers through
// which processes attach.
class CZOLMDeployAppServer : public IZOLMDeploy {
 public:
  explicit CZOLMDeployAppServer(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "appserver"; }

  // Appends one entry to the file (a missing or unreadable file counts as
  // empty): CYM_OK, or CYM_ERROR_FAILURE when the file cannot be written.
  int AddAppServerToJson(const CYMString& type, const CYMString& zone, const CYMString& serverip, int port, int jno,
                         int service);
  // Writes the file back without the entries that match the given server
  // on every compared field ("shm": zone, "jno", "service"; any other
  // type: zone, "serverip", "port"); the others keep their order, and an
  // empty list is written when none is left. CYM_OK; CYM_ERROR_FAILURE when an entry has a
  // key of the wrong type (the file is unchanged) or the write fails.
  int RemoveAppServerToJson(const CYMString& type, const CYMString& zone, const CYMString& serverip, int port,
                            int jno, int service);

 private:
  int DeployEntry(const Json::Value& entry);
  CYMString FilePath() const;
  CZOLM* m_service;
};

// Step 4: the data-server file opens each zone's UDP data port and sets
// its public data address. Silent: a failure writes no line.
class CZOLMDeployDataService : public IZOLMDeploy {
 public:
  explicit CZOLMDeployDataService(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "dataservice"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Steps 5 to 12. Each reads its file below <root>/conf/ (its name from the
// service configuration); the entries are applied in order and the first
// that fails ends the step. Null members count as absent.

// Step 5: each entry makes a zone's cluster manager listen.
class CZOLMDeployClusterServer : public IZOLMDeploy {
 public:
  explicit CZOLMDeployClusterServer(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "ClusterServer"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Step 6: each entry creates (or restarts) a cluster channel to a peer. An
// entry may name a user account ("peer_account") whose password the
// channel presents, instead of a "peer_password" in the file.
class CZOLMDeployClusterChannel : public IZOLMDeploy {
 public:
  explicit CZOLMDeployClusterChannel(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "ClusterChannel"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Step 7: the nodes file enters static nodes into the node DBs. Never
// fails: Deploy answers CYM_OK whatever NodeLoadConfig answered.
class CZOLMDeployNode : public IZOLMDeploy {
 public:
  explicit CZOLMDeployNode(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "node"; }
  int NodeLoadConfig();

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Step 8: the links file; each link is added (and announced) in the link
// table of every per-node service of this process at one of its ends.
class CZOLMDeployLink : public IZOLMDeploy {
 public:
  explicit CZOLMDeployLink(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "link"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Steps 9 and 10: the acceptors (listening) and connectors (connecting,
// with the credentials they present) of the second channel family, each in
// its zone's manager. A connector entry may name a user account
// ("peer_account") whose password it presents.
class CZOLMDeployAcceptor : public IZOLMDeploy {
 public:
  explicit CZOLMDeployAcceptor(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "acceptor"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

class CZOLMDeployConnector : public IZOLMDeploy {
 public:
  explicit CZOLMDeployConnector(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "connector"; }

 private:
  int DeployEntry(const Json::Value& entry);
  CZOLM* m_service;
};

// Step 11: starts the service's own script engine on the default page of
// the "MoxLang" section and hands it to the script-language bridge.
class CZOLMDeployMoxLang : public IZOLMDeploy {
 public:
  explicit CZOLMDeployMoxLang(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "moxlang"; }
  // The page the engine starts on: `page` when it begins with "/", else
  // <root>/moxlang/<page>.
  static CYMString PagePath(const CYMString& root, const CYMString& page);

 private:
  CZOLM* m_service;
};

// Step 12: every account of the users file goes to the user store.
class CZOLMDeployUsers : public IZOLMDeploy {
 public:
  explicit CZOLMDeployUsers(CZOLM* service) : m_service(service) {}
  int Deploy() override;
  CYMString Name() override { return "user"; }

 private:
  CZOLM* m_service;
};

// A warning line when the deployment file `name` below <root>/conf/ may be
// read by others than its owner and holds a secret.
void ZOLMWarnReadableSecret(const CYMString& name);

}  // namespace zolmservice
}  // namespace zolm
