// Connectors and acceptors of the second family of node-to-node channels.
//
// A connector connects from a local address to a peer and presents a user
// name and password; every connection becomes a peer session (TCP or UDP),
// enters the zone's transport manager and opens PPP as client. A TCP
// connector tries every 2 seconds until it is connected and again 2
// seconds after its session is gone. An acceptor listens on a bind address
// and opens PPP as server on every session it accepts, authenticating its
// peers under its host name with its authentication type.
//
// Each node zone owns one connector manager and one acceptor manager.
// Everything runs on the service's thread; reference counts take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "moxbase/moxbase.h"
#include "tlayer/tlayer.h"
#include "zolmservice/hosting/ProjectManager.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMNodeAcceptor.h"
#include "zolmservice/net/ZOLMPeerChannel.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

class CZOLMConnectorManager;
class CZOLMAcceptorManager;

// "unknown", "pap", "chap" / "unknown", "tcp", "udp"; names are matched
// exactly, in lower case; any other text reads as 0.
CYMString AuthTypeToString(ZOLMAuthType type);
CYMString ZOLMTransportTypeToString(ZOLMTransportType type);
ZOLMAuthType StringToAuthType(const CYMString& name);
ZOLMTransportType StringToZOLMTransportType(const CYMString& name);

class IZOLMNodeConnector : public virtual IYMReferenceControl {
 public:
  virtual CYMString GetName() const = 0;
  virtual int StartConnector(const CYMInetAddr& local, const CYMInetAddr& peer) = 0;
  virtual int StopConnector() = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual bool GetResult() const = 0;
  virtual const CYMInetAddr& GetLocalBindAddr() const = 0;
  virtual const CYMInetAddr& GetPeerAddr() const = 0;
};

class CZOLMConnector : public IZOLMNodeConnector, public CYMReferenceControlSingleThread, public CZOLMObject {
 public:
  CZOLMConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone, ZOLMTransportType type);
  // Gives the object id back and makes every channel of the zone forget
  // this connector.
  ~CZOLMConnector() override;

  virtual ZOLMTransportType GetTransportType() const { return m_transportType; }
  // Stores the credentials and addresses and starts connecting. CYM_OK.
  virtual int Init(const CYMInetAddr& local, const CYMInetAddr& peer, const CYMString& user,
                   const CYMString& password, ZOLMAuthType auth, bool bindLocal) = 0;
  // Called by a client session that goes: connect again (TCP). CYM_OK.
  virtual int ReConnect() = 0;
  // The peer refused this node's credentials: one trace line.
  void OnAuthenticationFailed();
  // A named user account gives the password, read from the user store each
  // time a session comes up (the store may be filled after this connector).
  void SetAccount(const CYMString& account) { m_account = account; }

  CYMString GetName() const override { return ZOLMTransportTypeToString(m_transportType); }
  int Start() override {
    ReConnect();
    return CYM_OK;
  }
  int Stop() override {
    StopConnector();
    return CYM_OK;
  }
  bool GetResult() const override { return m_result; }
  const CYMInetAddr& GetLocalBindAddr() const override { return m_local; }
  const CYMInetAddr& GetPeerAddr() const override { return m_peer; }
  void EnableReconnect(bool enable) { m_enableReconnect = enable; }
  bool IsReconnectEnabled() const { return m_enableReconnect; }
  ZOLMAuthType GetAuthType() const { return m_authType; }
  uint32_t GetObjectId() const { return m_objectid; }
  void cmdprint(const ZOLMLinePrinter& print) const;

 protected:
  friend class CZOLMConnectorManager;
  CZOLMTransportManager* TransportManager() const;

  CZOLMConnectorManager* m_manager;
  CZOLMNodeZone* m_zone;
  bool m_result = false;
  CYMInetAddr m_local;
  CYMInetAddr m_peer;
  ZOLMTransportType m_transportType;
  // Reads the account's password into m_password, when there is an account.
  void RefreshSecret();

  CYMString m_user;
  CYMString m_password;
  CYMString m_account;
  ZOLMAuthType m_authType = ZOLM_AUTH_CHAP;
  bool m_enableReconnect = true;
  bool m_bindLocal = false;
};

class CZOLMTCPConnector : public tlayer::IYMAcceptorConnectorSink, public CZOLMConnector, public CYMTimerWrapperIDSink {
 public:
  enum : long { kRetrySec = 2 };

  CZOLMTCPConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone);
  ~CZOLMTCPConnector() override;

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  int StartConnector(const CYMInetAddr& local, const CYMInetAddr& peer) override;
  int TryAgain();
  int StopConnector() override;
  int Init(const CYMInetAddr& local, const CYMInetAddr& peer, const CYMString& user, const CYMString& password,
           ZOLMAuthType auth, bool bindLocal) override;
  int ReConnect() override;
  void OnTimer(CYMTimerWrapperID* timer) override;

  bool IsConnected() const { return m_connected; }
  bool IsRetryArmed() const { return m_timer.IsScheduled(); }
  // Connects started so far.
  uint32_t GetConnectAttempts() const { return m_attempts; }

 private:
  void ArmRetry();

  CYMAutoPtr<tlayer::IYMConnector> m_connector;
  bool m_connected = false;
  uint32_t m_attempts = 0;
  CYMTimerWrapperID m_timer;
};

class CZOLMUDPConnector : public tlayer::IYMAcceptorConnectorSink, public CZOLMConnector {
 public:
  CZOLMUDPConnector(CZOLMConnectorManager* manager, CZOLMNodeZone* zone);
  ~CZOLMUDPConnector() override;

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  int StartConnector(const CYMInetAddr& local, const CYMInetAddr& peer) override;
  int StopConnector() override;
  int Init(const CYMInetAddr& local, const CYMInetAddr& peer, const CYMString& user, const CYMString& password,
           ZOLMAuthType auth, bool bindLocal) override;
  int ReConnect() override { return CYM_OK; }

 private:
  CYMAutoPtr<tlayer::IYMConnector> m_connector;
};

struct ConnectorInetAddrHash {
  size_t operator()(const CYMPairInetAddr& pair) const { return CYMPairInetAddrHash()(pair); }
};

class CZOLMConnectorManager {
 public:
  enum : uint32_t { kFirstObjectId = 1, kLastObjectId = 1000 };
  // Keyed by (peer address, local bind address).
  typedef std::unordered_map<CYMPairInetAddr, CYMAutoPtr<CZOLMConnector>, ConnectorInetAddrHash> ConnectorMap;

  explicit CZOLMConnectorManager(CZOLMNodeZone* zone);
  virtual ~CZOLMConnectorManager();
  CZOLMConnectorManager(const CZOLMConnectorManager&) = delete;
  CZOLMConnectorManager& operator=(const CZOLMConnectorManager&) = delete;

  // A new TCP (1) or UDP (2) connector with a fresh object id, holding no
  // reference; null for another type or when no id is free. The addresses
  // are the connector's until Init gives its own, so that it can be added
  // under them before Init.
  CZOLMConnector* CreateConnector(ZOLMTransportType type, const CYMInetAddr& local, const CYMInetAddr& peer);
  // CYM_OK with a reference held; CYM_ERROR_FAILURE when a connector for
  // the same peer and local addresses is present: the refused one is then
  // stopped and released (the caller must not use it any more).
  int AddConnector(CZOLMConnector* connector);
  // Stops the connector, then erases and releases it; CYM_ERROR_FAILURE
  // when there is none.
  int RemoveConnector(const CYMInetAddr& local, const CYMInetAddr& peer);
  CZOLMConnector* GetConnector(const CYMInetAddr& local, const CYMInetAddr& peer) const;
  CZOLMConnector* GetConnectorById(uint32_t objectId) const;
  void GetConnectorList(std::list<CZOLMConnector*>& out) const;
  void ReturnId(uint32_t objectId) { m_ids.Free(objectId); }
  // Every connector is stopped, erased and released.
  void ClearAll();
  size_t GetSize() const { return m_connectors.size(); }
  CZOLMNodeZone* GetZone() const { return m_zone; }

 private:
  CZOLMNodeZone* m_zone;
  ConnectorMap m_connectors;
  CYMIDAllocator m_ids;
};

// ------------------------------------------------------------ acceptors

class CZOLMAcceptor : public IZOLMNodeAcceptor, public CYMReferenceControlSingleThread {
 public:
  CZOLMAcceptor(CZOLMAcceptorManager* manager, CZOLMNodeZone* zone, ZOLMAuthType auth, ZOLMTransportType type,
                const CYMInetAddr& bind);
  // Every channel of the zone forgets this acceptor; listening stops.
  ~CZOLMAcceptor() override;

  virtual ZOLMTransportType GetTransportType() const { return m_transportType; }
  void SetHostName(const CYMString& name) { m_hostName = name; }
  const CYMString& GetHostName() const { return m_hostName; }
  ZOLMAuthType GetAuthType() const { return m_authType; }
  CYMString GetName() const override { return ZOLMTransportTypeToString(m_transportType); }
  // Listens on `address` (the bind address from now on): CYM_OK, or
  // CYM_ERROR_FAILURE with a trace line.
  int StartServer(CYMInetAddr& address) override;
  // Stops listening; the result flag stays. CYM_OK.
  int StopServer() override;
  bool GetResult() const override { return m_result; }
  const CYMInetAddr& GetBindAddr() const override { return m_bind; }

 protected:
  CZOLMTransportManager* TransportManager() const;
  // The IP addresses of the zone's configured peers: its connectors' and
  // its cluster channels' peer addresses. A session from one of them has a
  // room before authentication that strangers cannot fill.
  std::set<std::string> ConfiguredPeerIps() const;

  CZOLMAcceptorManager* m_manager;
  CZOLMNodeZone* m_zone;
  bool m_result = false;
  CYMInetAddr m_bind;
  ZOLMTransportType m_transportType;
  CYMString m_hostName;
  ZOLMAuthType m_authType;
  CYMAutoPtr<tlayer::IYMAcceptor> m_acceptor;
};

// What the TCP and UDP acceptors share: the caps on the sessions not yet
// authenticated and the set-up time each new session gets.
class CZOLMInetAcceptor : public tlayer::IYMAcceptorConnectorSink, public CZOLMAcceptor {
 public:
  // Sessions not yet authenticated that may exist at a time, from strangers
  // in all and from one IP address (whatever the port); a configured peer's
  // address has a room of its own of the per-source size, where the oldest
  // session gives way to a new one.
  enum : uint32_t { kMaxPendingSessions = 256, kMaxPendingPerSource = 16 };

  using CZOLMAcceptor::CZOLMAcceptor;
  void SetMaxPendingSessions(uint32_t all, uint32_t perSource = kMaxPendingPerSource) {
    m_maxPending = all;
    m_maxPendingPerSource = perSource;
  }
  // The set-up time given to each new session (ms).
  void SetSetupTimeoutMs(uint32_t ms) { m_setupTimeoutMs = ms; }

 protected:
  // A connection the acceptor indicates: from a configured peer over its
  // room the oldest pending session of that source gives way; from a
  // stranger over the caps it is not taken (`refuse` is told its peer);
  // otherwise `take` makes its session with the manager and its addresses.
  void Admit(long result, tlayer::IYMTransport* transport, bool datagram,
             const std::function<void(const CYMInetAddr& peer)>& refuse,
             const std::function<void(CZOLMTransportManager& manager, const CYMInetAddr& peer,
                                      const CYMInetAddr& local)>& take);

  uint32_t m_maxPending = kMaxPendingSessions;
  uint32_t m_maxPendingPerSource = kMaxPendingPerSource;
  uint32_t m_setupTimeoutMs = 10000;
};

// Connections beyond the caps are closed at once.
class CZOLMTCPAcceptor : public CZOLMInetAcceptor {
 public:
  CZOLMTCPAcceptor(CZOLMAcceptorManager* manager, CZOLMNodeZone* zone, ZOLMAuthType auth, const CYMInetAddr& bind)
      : CZOLMInetAcceptor(manager, zone, auth, ZOLM_TRANSPORT_TCP, bind) {}
  ~CZOLMTCPAcceptor() override { StopServer(); }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  uint64_t GetRefusedConnections() const { return m_refused; }

 private:
  uint64_t m_refused = 0;
};

// New sources beyond the caps are ignored; the room of a configured peer's
// address keeps spoofed ports from keeping the peer out.
class CZOLMUDPAcceptor : public CZOLMInetAcceptor {
 public:
  CZOLMUDPAcceptor(CZOLMAcceptorManager* manager, CZOLMNodeZone* zone, ZOLMAuthType auth, const CYMInetAddr& bind)
      : CZOLMInetAcceptor(manager, zone, auth, ZOLM_TRANSPORT_UDP, bind) {}
  ~CZOLMUDPAcceptor() override { StopServer(); }
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;

  uint64_t GetIgnoredSources() const { return m_ignored; }

 private:
  uint64_t m_ignored = 0;
};

struct ZOLMAcceptorInetAddrHash {
  size_t operator()(const CYMInetAddr& address) const { return std::hash<CYMInetAddr>()(address); }
};

class CZOLMAcceptorManager {
 public:
  typedef std::unordered_map<CYMInetAddr, CYMAutoPtr<CZOLMAcceptor>, ZOLMAcceptorInetAddrHash> AcceptorMap;

  explicit CZOLMAcceptorManager(CZOLMNodeZone* zone) : m_zone(zone) {}
  virtual ~CZOLMAcceptorManager();
  CZOLMAcceptorManager(const CZOLMAcceptorManager&) = delete;
  CZOLMAcceptorManager& operator=(const CZOLMAcceptorManager&) = delete;

  // A new TCP (1) or UDP (2) acceptor with that bind address, holding no
  // reference; null for another type.
  CZOLMAcceptor* CreateAcceptor(ZOLMAuthType auth, ZOLMTransportType type, const CYMInetAddr& address);
  // CYM_OK with a reference held; CYM_ERROR_FAILURE when one with that
  // bind address is present (the caller keeps the unadded object).
  int AddAcceptor(CZOLMAcceptor* acceptor);
  int RemoveAcceptor(const CYMInetAddr& address);
  CZOLMAcceptor* GetAcceptor(const CYMInetAddr& address) const;
  void GetAcceptorList(std::list<CZOLMAcceptor*>& out) const;
  // Every acceptor stops listening, is erased and released.
  void ClearAll();
  size_t GetSize() const { return m_acceptors.size(); }

 private:
  CZOLMNodeZone* m_zone;
  AcceptorMap m_acceptors;
};

}  // namespace zolmservice
}  // namespace zolm
