// Direct node-to-node paths of the UDP data plane. A P2P session is an
// established path from one node to another: the address at which the
// other node's data port answered. A try session establishes one by hole
// punching: both nodes send prober requests (209) to each other's public
// data address, at once and every 3 seconds for six more rounds; a request
// or its response (210) whose source is the address it claims, and is the
// announced address of a node this node knows, becomes a session. A session
// that no packet has crossed for the idle limit (60 s unless set) expires.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

#include "ZOLMMessage.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMService;
class CZOLMDataServer;
class CZOLMDataService;
class CZOLMP2PSessionManager;
typedef std::function<void(const CYMString& line)> ZOLMLinePrinter;

// Prober datagram offsets (128 bytes, big-endian).
constexpr size_t kZOLMProberRemoteOffset = 8;   // node the receiver records as remote
constexpr size_t kZOLMProberLocalOffset = 48;   // node the receiver records as local
constexpr size_t kZOLMProberClaimOffset = 88;   // address the sender claims as its own
constexpr size_t kZOLMProberTargetOffset = 108;  // address the sender sent to

// (from node, to node), each by cluster, datacenter and node id.
struct ZOLMP2PSessionKey {
  uint32_t fromCluster = 0, fromDatacenter = 0, fromNode = 0;
  uint32_t toCluster = 0, toDatacenter = 0, toNode = 0;
  ZOLMP2PSessionKey() = default;
  ZOLMP2PSessionKey(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to);
  bool operator==(const ZOLMP2PSessionKey& o) const {
    return fromCluster == o.fromCluster && fromDatacenter == o.fromDatacenter && fromNode == o.fromNode &&
           toCluster == o.toCluster && toDatacenter == o.toDatacenter && toNode == o.toNode;
  }
};
struct ZOLMP2PSessionKeyHash {
  size_t operator()(const ZOLMP2PSessionKey& k) const;
};

class CZOLMP2PSession : public CYMTimerWrapperIDSink {
 public:
  CZOLMP2PSession(CZOLMDataServer* server, const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to,
                  const CYMInetAddr& peer);
  ~CZOLMP2PSession() override = default;
  CZOLMP2PSession(const CZOLMP2PSession&) = delete;
  CZOLMP2PSession& operator=(const CZOLMP2PSession&) = delete;

  // The session keeps no timer of its own running.
  void OnTimer(CYMTimerWrapperID*) override {}
  // One datagram to the peer address: the send's result, CYM_ERROR_FAILURE
  // without a data server.
  int TransportPacket(const char* data, unsigned long length);
  // " from:%s   to:%s  peer:%s:%d".
  void CmdPrintf(const ZOLMLinePrinter& print) const;

  const utils::CZOLMNodeAddress& GetFrom() const { return m_from; }
  const utils::CZOLMNodeAddress& GetTo() const { return m_to; }
  const CYMInetAddr& GetPeer() const { return m_peer; }
  // When a packet last crossed (or the session was made), in ms.
  long long GetLastUsed() const { return m_lastUsed; }
  void Touch(long long nowMs) { m_lastUsed = nowMs; }

 private:
  friend class CZOLMP2PSessionManager;
  CYMTimerWrapperID m_timer;
  CZOLMDataServer* m_server;
  utils::CZOLMNodeAddress m_from;
  utils::CZOLMNodeAddress m_to;
  CYMInetAddr m_peer;
  long long m_lastUsed = 0;
  CZOLMP2PSessionManager* m_manager = nullptr;
};

class CZOLMP2PSessionTry : public CYMTimerWrapperIDSink {
 public:
  // Rounds after the first punch, and their period.
  static constexpr int kRounds = 6;
  static constexpr int kRoundSeconds = 3;

  CZOLMP2PSessionTry(CZOLMP2PSessionManager* manager, const utils::CZOLMNodeAddress& from,
                     const utils::CZOLMNodeAddress& to);
  ~CZOLMP2PSessionTry() override { StopTimer(); }
  CZOLMP2PSessionTry(const CZOLMP2PSessionTry&) = delete;
  CZOLMP2PSessionTry& operator=(const CZOLMP2PSessionTry&) = delete;

  // Starts the try: punches at once and starts the rounds. Nothing when it
  // runs already, or when either node is not in the node DB (the next
  // packet tries again).
  void DetectBestRoute(CZOLMDataService* dataService);
  // A round: the next punch, or after the last round the end of the try
  // (the manager destroys it).
  void OnTimer(CYMTimerWrapperID* timer) override;
  int StarTimer(int seconds);
  void StopTimer() { m_timer.Cancel(); }

  bool IsStarted() const { return m_started; }
  int GetRound() const { return m_round; }
  // Punch pairs sent so far (rounds in which both nodes were known).
  int GetPunches() const { return m_punches; }
  const utils::CZOLMNodeAddress& GetFrom() const { return m_from; }
  const utils::CZOLMNodeAddress& GetTo() const { return m_to; }

 private:
  // Each node sends a prober request to the other's public data address.
  bool Punch();

  CYMTimerWrapperID m_timer;
  CZOLMP2PSessionManager* m_manager;
  utils::CZOLMNodeAddress m_from;
  utils::CZOLMNodeAddress m_to;
  bool m_started = false;
  CZOLMDataService* m_dataService = nullptr;
  int32_t m_round = 0;
  int m_punches = 0;
};

class CZOLMP2PSessionManager {
 public:
  static constexpr long long kDefaultIdleMs = 60000;

  explicit CZOLMP2PSessionManager(CZOLMService* service);
  virtual ~CZOLMP2PSessionManager();
  CZOLMP2PSessionManager(const CZOLMP2PSessionManager&) = delete;
  CZOLMP2PSessionManager& operator=(const CZOLMP2PSessionManager&) = delete;

  // The session of the pair, or null; a session idle beyond the limit is
  // destroyed here and not found.
  CZOLMP2PSession* FindP2PSession(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to);
  int FindTrySession(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to,
                     CZOLMP2PSessionTry*& out);
  // Takes the session (destroyed on failure): CYM_ERROR_FAILURE when the
  // pair has one; a try of the pair ends.
  int AddP2PSession(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to,
                    CZOLMP2PSession* session);
  // Takes the try (destroyed on failure): CYM_ERROR_FAILURE when the pair
  // has one.
  int AddTrySession(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to, CZOLMP2PSessionTry* item);
  // The try of the pair, made (not started) when there is none. CYM_OK, or
  // CYM_ERROR_OUT_OF_MEMORY.
  int TryToFindout(const utils::CZOLMNodeAddress& from, const utils::CZOLMNodeAddress& to, CZOLMP2PSessionTry*& out);
  void RemoveP2PSessionTry(CZOLMP2PSessionTry* item);
  void RemoveP2PSession(CZOLMP2PSession* session);
  void GetSessionList(std::list<CZOLMP2PSession*>& out);
  // Destroys the sessions and tries from or to the node.
  void RemoveNode(const utils::CZOLMNodeAddress& node);
  size_t GetTryCount() const { return m_tries.size(); }

  // Idle limit of sessions (ms; values below 1 keep the default).
  void SetIdleLimit(long long ms) { m_idleMs = ms > 0 ? ms : kDefaultIdleMs; }
  long long GetIdleLimit() const { return m_idleMs; }
  // The clock in ms (tests set their own).
  void SetClock(std::function<long long()> clock);
  long long Now() const { return m_clock(); }

  // Packets dropped while a try ran (or could not start).
  void CountDrop() { ++m_dropped; }
  uint64_t GetDroppedCount() const { return m_dropped; }
  CZOLMService* GetService() const { return m_service; }

 private:
  // Destroys every session idle beyond the limit.
  void Expire();

  CZOLMService* m_service;
  std::unordered_map<ZOLMP2PSessionKey, std::unique_ptr<CZOLMP2PSession>, ZOLMP2PSessionKeyHash> m_sessions;
  std::unordered_map<ZOLMP2PSessionKey, std::unique_ptr<CZOLMP2PSessionTry>, ZOLMP2PSessionKeyHash> m_tries;
  long long m_idleMs = kDefaultIdleMs;
  std::function<long long()> m_clock;
  uint64_t m_dropped = 0;
};

// Sends and answers prober datagrams; turns a probe whose source checks
// out into a session.
class CZOLMP2PProberHandler {
 public:
  explicit CZOLMP2PProberHandler(CZOLMService* service) : m_service(service) {}

  // A 128-byte request (209) to `to`: this node at 8, the node DB's node
  // whose public data address is `to` at 48 (zero when unknown), this
  // node's public data address at 88 and `to` at 108. The send's result.
  int SendProberRequest(CZOLMDataServer* server, const CYMInetAddr& to);
  // A request (its 128 bytes checked by the caller): answered with a
  // response (210) of the roles exchanged; a session when the probe checks
  // out. The answer's result.
  int HandleProberRequest(CZOLMDataServer* server, const char* request, const CYMInetAddr& from);
  // A response: a session when it checks out. CYM_OK.
  int HandleProberResponse(CZOLMDataServer* server, const char* response, const CYMInetAddr& from);

  uint64_t GetRefusedCount() const { return m_refused; }

 private:
  // The session (local node at 48, remote at 8, peer `from`) when the
  // claimed address is `from`, both nodes are known and `from` is the
  // remote node's announced public data address.
  void TakeProbe(CZOLMDataServer* server, const char* pdu, const CYMInetAddr& from);

  CZOLMService* m_service;
  uint64_t m_refused = 0;
};

// Does nothing; nothing makes one.
class CZOLMP2PPunch {
 public:
  virtual ~CZOLMP2PPunch() = default;
  int Punch() { return CYM_OK; }
};

class CZOLMP2PService {
 public:
  explicit CZOLMP2PService(CZOLMService* service) : m_service(service), m_sessions(service), m_prober(service) {}
  virtual ~CZOLMP2PService() = default;
  CZOLMP2PService(const CZOLMP2PService&) = delete;
  CZOLMP2PService& operator=(const CZOLMP2PService&) = delete;

  CZOLMService* GetService() const { return m_service; }
  CZOLMP2PSessionManager& GetSessionManager() { return m_sessions; }
  CZOLMP2PProberHandler& GetProber() { return m_prober; }

 private:
  CZOLMService* m_service;
  CZOLMP2PSessionManager m_sessions;
  CZOLMP2PProberHandler m_prober;
};

}  // namespace zolmservice
}  // namespace zolm
