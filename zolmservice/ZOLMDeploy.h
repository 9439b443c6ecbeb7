// The deployment: twelve steps, run once at start-up in a fixed order, that
// bring the node into its configured state. The deployer runs them and
// stops at the first that fails; the command line re-runs single steps
// through the loaders.
//
// Only the configuration step is built. The others say on the trace that
// they are not available: the deployer leaves them out of its list (so
// start-up runs what exists and prints no success line for the rest), and
// a loader that runs one answers 10001.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class IZOLMDeploy {
 public:
  virtual ~IZOLMDeploy() = default;
  // 0, or a failure code.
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

  // Makes the twelve steps in their order and lists the built ones. 0.
  int Init();
  // Appends a step (not owned) unless that object is listed already.
  void SetUp(IZOLMDeploy* step);
  // Runs the listed steps in order; prints "deplo %s success!!!..." per
  // step, or "deplo %s failure" and returns 10001 at the first failure.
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

// A step whose part of the system is not built yet: Deploy traces that and
// answers 10001.
class CZOLMDeployNotBuilt : public IZOLMDeploy {
 public:
  explicit CZOLMDeployNotBuilt(CZOLM* service) : m_service(service) {}
  int Deploy() override;

 protected:
  CZOLM* m_service;
};

#define ZOLM_DEPLOY_STEP_NOT_BUILT(cls, name)                   \
  class cls : public CZOLMDeployNotBuilt {                      \
   public:                                                      \
    explicit cls(CZOLM* service) : CZOLMDeployNotBuilt(service) {} \
    CYMString Name() override { return name; }                  \
  };

ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployZone, "zone")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployAppServer, "appserver")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployDataService, "dataservice")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployClusterServer, "ClusterServer")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployClusterChannel, "ClusterChannel")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployNode, "node")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployLink, "link")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployAcceptor, "acceptor")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployConnector, "connector")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployMoxLang, "moxlang")
ZOLM_DEPLOY_STEP_NOT_BUILT(CZOLMDeployUsers, "user")

#undef ZOLM_DEPLOY_STEP_NOT_BUILT

}  // namespace zolmservice
}  // namespace zolm
