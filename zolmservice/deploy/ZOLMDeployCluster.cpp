// Deployment steps 5 to 12: cluster servers and channels, nodes, links,
// acceptors and connectors, the service's script engine and the users.
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "ZOLMUtils.h"
#include "markvm/IMarkVmManager.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cluster/ZOLMClusterManager.h"
#include "zolmservice/deploy/ZOLMDeploy.h"
#include "zolmservice/ZOLMService.h"
#include "zolmservice/datafwd/ZOLMLink.h"
#include "zolmservice/datafwd/ZOLMNodeDB.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/datafwd/ZOLMZoneHierarchy.h"
#include "zolmservice/management/MoxLang.h"
#include "zolmservice/management/ZOLMUserManager.h"
#include "zolmservice/net/ZOLMConnector.h"

#ifdef ZOLM_HAVE_PYMARKVM
#include "pymarkvm.h"
#endif

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

namespace {

// Optional members: absent or null gives the default; any other JSON type
// than the table's fails the entry.
bool Text(const Json::Value& entry, const char* key, CYMString& out) {
  // Unlike ReadText of the first steps, an explicit null is taken as absent here, so "type": null
  // gives an empty text instead of failing the entry.
  out.clear();
  if (!entry.isMember(key) || entry[key].isNull()) return true;
  if (!entry[key].isString()) return false;
  out = entry[key].asString();
  return true;
}

bool Flag(const Json::Value& entry, const char* key, bool& out) {
  out = false;
  if (!entry.isMember(key) || entry[key].isNull()) return true;
  if (!entry[key].isBool()) return false;
  out = entry[key].asBool();
  return true;
}

// isInt also checks the range: 3000000000 does not fit 32 bits and fails the entry.
bool Int(const Json::Value& entry, const char* key, int64_t& out) {
  out = 0;
  if (!entry.isMember(key) || entry[key].isNull()) return true;
  if (!entry[key].isInt()) return false;
  out = entry[key].asInt();
  return true;
}

// Applies `apply` to each element in order; the first failure ends the run.
template <class Apply>
int ForEachEntry(const Json::Value& array, Apply apply) {
  for (const Json::Value& entry : array) {
    // The object test protects the callbacks, which call isMember on the entry. Entries applied
    // before the failing one stay applied.
    if (!entry.isObject() || apply(entry) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The channels of a cluster deployment run on clear TCP whatever protocol
// the entry names; one that asks for TLS is told so.
void WarnClearTcp(const char* step, const CYMString& entry, const CYMString& type) {
  // Only writes a line; the entry is still applied. The first two arguments just name the step and
  // the address in that line.
  if (type == "ssltcp" || type == "sslvtcp") {
    CYM_TRACE(0, step << ", the entry of " << entry << " names \"" << type
                      << "\": cluster channels run over clear TCP, not TLS");
  }
}

}  // namespace

void ZOLMWarnReadableSecret(const CYMString& name) {
  const CYMString path = GetZOLMRoot() + "/conf/" + name;
  struct stat st;
  // A file that cannot be examined gives no warning and no error, since this check must not decide
  // whether a step succeeds.
  if (stat(path.c_str(), &st) != 0) return;
  // Either read bit, of the group or of others, is enough: mode 0640 gives the warning, 0600 does
  // not.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    CYM_TRACE(0, "the deployment file " << path
                                        << " holds a password and others than its owner may read it (chmod 600)");
  }
}

// ------------------------------------------------------------ cluster servers

int CZOLMDeployClusterServer::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_ClusterServers, "servers", false, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  return ForEachEntry(array, [this](const Json::Value& entry) { return DeployEntry(entry); });
}

int CZOLMDeployClusterServer::DeployEntry(const Json::Value& entry) {
  CYMString listenText, zoneText, type, hostName, authType;
  if (!Text(entry, "listen", listenText) || !Text(entry, "zone", zoneText) || !Text(entry, "type", type) ||
      !Text(entry, "hostname", hostName) || !Text(entry, "authtype", authType)) {
    return CYM_ERROR_FAILURE;
  }
  // An address that does not convert shows as invalid, and here that fails the entry; the nodes
  // step skips such entries instead.
  CZOLMNodeAddress zone(zoneText);
  if (zone.IsInvalid()) return CYM_ERROR_FAILURE;
  CYMInetAddr listen(listenText.c_str());
  // The per-node service has to exist already, which is why the configuration and zone steps run
  // before this one.
  CZOLMService* service = m_service->GetService(zone);
  if (!service) return CYM_ERROR_FAILURE;
  WarnClearTcp("CZOLMDeployClusterServer", listenText, type);
  // Whatever code AddClusterServer gives, the caller sees only CYM_OK or CYM_ERROR_FAILURE.
  return service->GetNodeServiceObject().AddClusterServer(listen, zone, hostName, type, authType) == CYM_OK
             ? CYM_OK
             : CYM_ERROR_FAILURE;
}

// ------------------------------------------------------------ cluster channels

int CZOLMDeployClusterChannel::Deploy() {
  const CYMString& name = m_service->GetServiceConfig().m_ClusterChannels;
  Json::Value array;
  if (ZOLMReadDeployFile(name, "peers", false, array) != CYM_OK) return CYM_ERROR_FAILURE;
  bool secret = false;
  // All entries are scanned before the first is applied, so the warning is written once per file,
  // and also when an entry fails later. Type tests come first, because a wrong type is for
  // DeployEntry to refuse.
  for (const Json::Value& entry : array) {
    if (entry.isObject() && entry.isMember("peer_password") && entry["peer_password"].isString() &&
        !entry["peer_password"].asString().empty()) {
      secret = true;
    }
  }
  if (secret) ZOLMWarnReadableSecret(name);
  return ForEachEntry(array, [this](const Json::Value& entry) { return DeployEntry(entry); });
}

// Both node addresses and the local service are checked before the channel is created, so an entry
// refused for one of them has created nothing.
int CZOLMDeployClusterChannel::DeployEntry(const Json::Value& entry) {
  CYMString peerText, localText, localZoneText, peerZoneText, type, password, user, authType, account;
  if (!Text(entry, "peer_inetaddr", peerText) || !Text(entry, "local_inetaddr", localText) ||
      !Text(entry, "local_zone", localZoneText) || !Text(entry, "peer_zone", peerZoneText) ||
      !Text(entry, "type", type) || !Text(entry, "peer_password", password) ||
      !Text(entry, "peer_username", user) || !Text(entry, "auth_type", authType) ||
      !Text(entry, "peer_account", account)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress localNode(localZoneText);
  if (localNode.IsInvalid()) return CYM_ERROR_FAILURE;
  CZOLMService* service = m_service->GetService(localNode);
  if (!service) return CYM_ERROR_FAILURE;
  CZOLMNodeAddress peerNode(peerZoneText);
  if (peerNode.IsInvalid()) return CYM_ERROR_FAILURE;
  CYMInetAddr peer(peerText.c_str());
  CYMInetAddr local(localText.c_str());
  WarnClearTcp("CZOLMDeployClusterChannel", peerText, type);
  const int rv = service->GetNodeServiceObject().ClusterChannelCreate(local, peer, localNode, peerNode, user,
                                                                      password, authType);
  // The wipe stands before the result is tested, so that success and failure both pass through it.
  std::fill(password.begin(), password.end(), '\0');
  if (rv != CYM_OK) return CYM_ERROR_FAILURE;
  // The account is attached after the channel exists, through the manager found by the same local
  // address. Only its name is handed over: at start-up the users step, which fills the store, has
  // not run yet.
  if (!account.empty()) {
    CZOLMClusterManager* manager = service->GetNodeServiceObject().FindClusterManager(local);
    if (manager) manager->SetPeerAccount(peer, account);
  }
  return CYM_OK;
}

// ------------------------------------------------------------ nodes and links

int CZOLMDeployNode::Deploy() {
  // The result is dropped on purpose of the contract that this step never fails: a missing or
  // malformed nodes file is traced, and links, acceptors and the steps after them are still
  // deployed.
  NodeLoadConfig();
  return CYM_OK;
}

int CZOLMDeployNode::NodeLoadConfig() {
  const CYMString& name = m_service->GetServiceConfig().m_Nodes;
  Json::Value array;
  if (ZOLMReadDeployFile(name, "nodes", true, array) != CYM_OK) return CYM_ERROR_FAILURE;
  // Counts from 0, so "entry 2" in the trace line is the third element of the array.
  Json::ArrayIndex index = 0;
  for (const Json::Value& entry : array) {
    if (!entry.isObject() || DeployEntry(entry) != CYM_OK) {
      CYM_TRACE(0, "CZOLMDeployNode, " << GetZOLMRoot() << "/conf/" << name << ": entry " << index
                                       << " has a member of the wrong type; it and the entries after it are "
                                          "not applied");
      return CYM_ERROR_FAILURE;
    }
    ++index;
  }
  return CYM_OK;
}

int CZOLMDeployNode::DeployEntry(const Json::Value& entry) {
  CYMString dataText, zoneText, clusterText;
  if (!Text(entry, "data-server", dataText) || !Text(entry, "zone", zoneText) ||
      !Text(entry, "cluster-server", clusterText)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress address(zoneText);
  // An unusable address skips just this entry. CYM_OK lets NodeLoadConfig go on, whereas a failure
  // code would end the file with the message about a wrong type.
  if (address.IsInvalid()) return CYM_OK;
  CZOLMService* service = m_service->GetService(address);
  if (!service || !service->GetNodeDB()) {
    // The node belongs to no per-node service of this process: skipped.
    CYM_TRACE(0, "CZOLMDeployNode, no per-node service has the node " << zoneText << ", skipped");
    return CYM_OK;
  }
  CYMInetAddr data(dataText.c_str());
  CYMInetAddr cluster(clusterText.c_str());
  CZOLMNode node;
  node.SetZOLMNodeAddr(address);
  // The one "cluster-server" address fills all three address fields of the node. The data address
  // is no part of this and is set on the database item below.
  node.SetIpAddr(cluster);
  node.SetPubIpAddr(cluster);
  node.SetControllerIpAddr(cluster);
  // The data address can be set only on the item that AddNode2 returns; without an item it is left
  // out and the entry still counts as applied.
  if (CZOLMNodeItem* item = service->GetNodeDB()->AddNode2(node, true)) item->SetDataAddress(data);
  return CYM_OK;
}

int CZOLMDeployLink::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_Links, "links", true, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  return ForEachEntry(array, [this](const Json::Value& entry) { return DeployEntry(entry); });
}

// Only a member of the wrong type fails a link. If neither end has a service in this process,
// nothing is added and the entry succeeds.
int CZOLMDeployLink::DeployEntry(const Json::Value& entry) {
  CYMString fromText, toText;
  int64_t cost = 0;
  if (!Text(entry, "from", fromText) || !Text(entry, "to", toText) || !Int(entry, "cost", cost)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNode from, to;
  from.SetZOLMNodeAddr(CZOLMNodeAddress(fromText));
  to.SetZOLMNodeAddr(CZOLMNodeAddress(toText));
  const CZOLMLink link(from, to, static_cast<uint32_t>(cost));
  // The link goes to the per-node services at its ends, once each.
  CZOLMService* ends[] = {m_service->GetService(from.GetZOLMNodeAddr()), m_service->GetService(to.GetZOLMNodeAddr())};
  // Both ends may belong to the same service. Clearing the second pointer keeps AddLink from
  // running twice on one table; two nulls are harmless, as the loop skips null.
  if (ends[1] == ends[0]) ends[1] = nullptr;
  for (CZOLMService* service : ends) {
    if (service && service->GetLinkManager()) service->GetLinkManager()->AddLink(link, true);
  }
  return CYM_OK;
}

// ------------------------------------------------------------ acceptors and connectors

int CZOLMDeployAcceptor::Deploy() {
  Json::Value array;
  if (ZOLMReadDeployFile(m_service->GetServiceConfig().m_Acceptors, "acceptor", false, array) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  return ForEachEntry(array, [this](const Json::Value& entry) { return DeployEntry(entry); });
}

int CZOLMDeployAcceptor::DeployEntry(const Json::Value& entry) {
  CYMString listenText, zoneText, type, hostName, authType;
  if (!Text(entry, "listen", listenText) || !Text(entry, "zone", zoneText) || !Text(entry, "type", type) ||
      !Text(entry, "hostname", hostName) || !Text(entry, "authtype", authType)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress address(zoneText);
  if (address.IsInvalid()) return CYM_ERROR_FAILURE;
  CZOLMNodeZone* zone = m_service->GetNodeZone(address);
  CZOLMAcceptorManager* acceptors = zone ? zone->GetAcceptorManager() : nullptr;
  // Covers a zone that was not found as well as a zone without a manager, so zone may be used
  // freely further down.
  if (!acceptors) return CYM_ERROR_FAILURE;
  CYMInetAddr bind(listenText.c_str());
  // Held while the entry is applied: an acceptor that the manager does not
  // take (its address is listed already) goes at the end.
  CYMAutoPtr<CZOLMAcceptor> acceptor(
      acceptors->CreateAcceptor(StringToAuthType(authType), StringToZOLMTransportType(type), bind));
  if (!acceptor) return CYM_ERROR_FAILURE;
  acceptors->AddAcceptor(acceptor.Get());
  acceptor->SetHostName(hostName);
  if (acceptor->StartServer(bind) != CYM_OK) return CYM_ERROR_FAILURE;
  // The zone's local node takes the address only after the acceptor listens on it; a failed start
  // returns before this line.
  zone->UpdateLocalNodeIPAddress(bind, true);
  return CYM_OK;
}

int CZOLMDeployConnector::Deploy() {
  const CYMString& name = m_service->GetServiceConfig().m_Connectors;
  Json::Value array;
  if (ZOLMReadDeployFile(name, "connector", false, array) != CYM_OK) return CYM_ERROR_FAILURE;
  for (const Json::Value& entry : array) {
    // The entry is const, so a missing key yields a null value, fails isString and adds nothing to
    // the document. One password is enough for the warning, hence the break.
    if (entry.isObject() && entry["peer_password"].isString() && !entry["peer_password"].asString().empty()) {
      ZOLMWarnReadableSecret(name);
      break;
    }
  }
  return ForEachEntry(array, [this](const Json::Value& entry) { return DeployEntry(entry); });
}

int CZOLMDeployConnector::DeployEntry(const Json::Value& entry) {
  CYMString peerText, localText, zoneText, type, user, password, authType, account;
  bool bindLocal = false;
  if (!Text(entry, "peer_inetaddr", peerText) || !Text(entry, "local_inetaddr", localText) ||
      !Text(entry, "local_zone", zoneText) || !Flag(entry, "bindlocal", bindLocal) || !Text(entry, "type", type) ||
      !Text(entry, "peer_username", user) || !Text(entry, "peer_password", password) ||
      !Text(entry, "auth_type", authType) || !Text(entry, "peer_account", account)) {
    return CYM_ERROR_FAILURE;
  }
  CZOLMNodeAddress address(zoneText);
  // rv starts as a failure and changes only after Init, so a bad address, a missing zone and a
  // missing connector all fall through to the wipe at the end without returns of their own.
  int rv = CYM_ERROR_FAILURE;
  if (!address.IsInvalid()) {
    CYMInetAddr peer(peerText.c_str());
    CYMInetAddr local(localText.c_str());
    CZOLMNodeZone* zone = m_service->GetNodeZone(address);
    CZOLMConnectorManager* connectors = zone ? zone->GetConnectorManager() : nullptr;
    CYMAutoPtr<CZOLMConnector> connector(
        connectors ? connectors->CreateConnector(StringToZOLMTransportType(type), local, peer) : nullptr);
    if (connector) {
      // A named account gives the password, read when a session comes up:
      // the users step that fills the store runs after this one.
      if (!account.empty()) {
        // The account name serves as user name only when the entry gives none: "peer_username" "a"
        // with "peer_account" "b" logs in as "a" with the password of "b".
        if (user.empty()) user = account;
        // Set before Init, so the connector knows its account when it is initialised.
        connector->SetAccount(account);
      }
      rv = connector->Init(local, peer, user, password, StringToAuthType(authType), bindLocal) == CYM_OK
               ? CYM_OK
               : CYM_ERROR_FAILURE;
      // Only an initialised connector enters the manager's list. Otherwise the CYMAutoPtr lets go
      // of it at the end of this block.
      if (rv == CYM_OK) connectors->AddConnector(connector.Get());
    }
  }
  // Reached by success and by the failures after the members were read, so keep new early returns
  // out of the code above.
  std::fill(password.begin(), password.end(), '\0');
  return rv;
}

// ------------------------------------------------------------ script engine and users

CYMString CZOLMDeployMoxLang::PagePath(const CYMString& root, const CYMString& page) {
  // The empty test guards page[0]. With root "/opt/zolm", "start.xml" becomes
  // "/opt/zolm/moxlang/start.xml", while "/srv/start.xml" stays as it is.
  if (!page.empty() && page[0] == '/') return page;
  return root + "/moxlang/" + page;
}

int CZOLMDeployMoxLang::Deploy() {
  const CYMString root = GetZOLMRoot();
  CConfigFile settings;
  // Unlike the other file-driven steps, this one takes its settings straight from zolmservice.cfg
  // and not from the service configuration object.
  settings.Open(root + "/conf/zolmservice.cfg");
  const CYMString page = settings.GetStringParam("MoxLang", "DefaultPage", "");
  const bool python = settings.GetBoolParam("MoxLang", "python", false);
  settings.Close();

#ifdef ZOLM_HAVE_PYMARKVM
  // Built in only with Python support, and called before the engine manager is initialised with
  // the python flag.
  pyinit_pymarkvm();
#endif
  markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance();
  // The engine's directories all derive from the one root, so moving the installation needs no
  // change here. The manager must be initialised before CreateMarkVm is called on it.
  if (!engines ||
      engines->InitMarkVm(root, root + "/moxlang/", root + "/lib/", root + "/mldylibs/", python) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  // The include path follows the root the service runs on.
  engines->AddIncludePath(root + "/xmlpylib/");
  CYMAutoPtr<markvm::IMarkVm> engine;
  if (engines->CreateMarkVm(engine) != CYM_OK || !engine) {
    CYM_TRACE(0, "CZOLMDeployMoxLang, no script engine can be made");
    return CYM_ERROR_FAILURE;
  }
  // The script-language bridge is already handed to the engine when the start page runs.
  if (engine->StartEngine(PagePath(root, page), &m_service->GetMoxLang(), nullptr) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  // The bridge gets the engine only after a successful start; on the failure paths above
  // InitMoxlang is not called.
  m_service->GetMoxLang().InitMoxlang(engine);
  return CYM_OK;
}

int CZOLMDeployUsers::Deploy() {
  const CYMString& name = m_service->GetServiceConfig().m_Users;
  Json::Value array;
  if (ZOLMReadDeployFile(name, "users", true, array) != CYM_OK) return CYM_ERROR_FAILURE;
  bool secret = false;
  // The lambda captures by reference, so secret collects over all entries. A failure code from it
  // ends the run, and accounts added before that stay in the store.
  const int rv = ForEachEntry(array, [&](const Json::Value& entry) {
    CYMString user, password;
    if (!Text(entry, "username", user) || !Text(entry, "password", password)) return CYM_ERROR_FAILURE;
    // "roles" is optional: an account without it may log in as anything.
    unsigned int roles = ZOLM_ROLE_ALL;
    // Here null is not the same as absent: "roles": null is no array and fails the entry. An empty
    // array passes and gives roles 0, the opposite of leaving the key out.
    if (entry.isMember("roles")) {
      const Json::Value& names = entry["roles"];
      if (!names.isArray()) return CYM_ERROR_FAILURE;
      roles = 0;
      for (const Json::Value& name : names) {
        // An element that is no string gives 0, just like an unknown name, so both take the same
        // failure path. The loop variable hides the outer name, which holds the file name and is
        // used again after the run.
        const unsigned int role = name.isString() ? ZOLMUserRoleFromName(name.asString()) : 0;
        if (!role) {
          CYM_TRACE(0, "CZOLMDeployUsers, the account \"" << user << "\" names an unknown role");
          // This return skips the wipe at the end of the lambda, so the password is overwritten
          // here.
          std::fill(password.begin(), password.end(), '\0');
          return CYM_ERROR_FAILURE;
        }
        // Roles are bits and are combined with OR, so order and repetition in the list make no
        // difference.
        roles |= role;
      }
    }
    secret = secret || !password.empty();
    m_service->GetUserManager().AddUser(user, password, roles);
    std::fill(password.begin(), password.end(), '\0');
    return CYM_OK;
  });
  // Comes after the run but does not depend on rv: a password in an entry applied before a failure
  // still brings the warning.
  if (secret) ZOLMWarnReadableSecret(name);
  return rv;
}

}  // namespace zolmservice
}  // namespace zolm
