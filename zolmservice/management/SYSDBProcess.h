// The system database of the service: a key/value store of raw bytes in
// LevelDB (CSYSDB, <system>/database/sysdb) that attached processes reach
// over the process link (CSYSDBClient, messages 161-176) and the command
// line through the virtual operations below.
//
// Threads: writes run on one DB thread per service process (m_dbthread,
// made by the first OnZOLTInit and kept), in the order they were posted;
// the process link's reads run on the thread that dispatches it (the main
// thread). Callback reads (DBLookup, DBDump) are answered on the reply
// thread, the thread that constructed the object. A change posted with the
// replicate flag on is followed, once written, by a sync event on the
// thread that posted it.
//
// Replication to the other nodes (the replicate setting, "sync = true" of
// [SYSDB]): the sync events' records, a process's accepted changes and,
// when a peer transport comes up, the whole store go out as PDUs 74 (add),
// 75 (remove) and 76 (update) on the main thread to every peer transport of
// the node zones whose peer authenticated. Received PDUs are applied
// whatever the setting (as a process's change, without notices). There are
// no tombstones: a removal made while a peer was away comes back with that
// peer's next sync.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "ZOLMCallbackTable.h"
#include "moxbase/moxbase.h"
#include "zolmservice/management/SYSDB.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CZOLMTransport;
class CZOLMServerEndpoint;
class CSYSDBClient;

class ISYSDBProcess {
 public:
  virtual ~ISYSDBProcess() = default;
  // Posted to the DB thread: CYM_OK, or CYM_ERROR_FAILURE when no event
  // could be made or posted. `flag`: the replicate flag of the change.
  virtual int DBRemove(size_t keylen, const char* key, bool flag) = 0;
  virtual int DBAdd(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) = 0;
  virtual int DBUpdate(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) = 0;
  // The callback is called on the reply thread: once for a lookup (an
  // absent key gives a null value), once per entry with non-empty key and
  // value for a dump, which waits until the DB thread has read the store.
  virtual int DBLookup(const char* key, size_t keylen, SysDBCallback callback) = 0;
  virtual int DBDump(SysDBCallback callback) = 0;
  virtual int OnZOLTInit(void* cookie) = 0;
  virtual void OnZOLTMessage(CYMMessageBlock& message, uint16_t tno) = 0;
  virtual int OnZOLTUnInit() = 0;
};

class CSYSDBProcess : public ISYSDBProcess {
 public:
  // Opens the store (on the calling thread, which becomes the reply
  // thread). `owner` may be null: nothing is replicated then.
  explicit CSYSDBProcess(CZOLM* owner);
  ~CSYSDBProcess() override;
  CSYSDBProcess(const CSYSDBProcess&) = delete;
  CSYSDBProcess& operator=(const CSYSDBProcess&) = delete;

  int DBRemove(size_t keylen, const char* key, bool flag) override;
  int DBAdd(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) override;
  int DBUpdate(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) override;
  int DBLookup(const char* key, size_t keylen, SysDBCallback callback) override;
  int DBDump(SysDBCallback callback) override;
  // Reads "sync" of [SYSDB] as text ("true"/"TRUE": the replicate setting
  // on) and makes the DB thread when there is none. CYM_OK, or
  // CYM_ERROR_FAILURE without a DB thread.
  int OnZOLTInit(void* cookie) override;
  void OnZOLTMessage(CYMMessageBlock&, uint16_t) override {}
  // Lets the DB thread finish every change posted so far, then closes the
  // store; later events reach nothing. CYM_OK.
  int OnZOLTUnInit() override;

  // The store's repair (CSYSDB::Repair) on the DB thread, waited for, so
  // that no write and no read of the calling thread meets the closed
  // store; inline without a DB thread. The repair's result.
  int Recovery();
  // Runs `work` on the DB thread once every change posted before the call
  // is written, and waits for it; inline without a DB thread. CYM_OK, or
  // CYM_ERROR_FAILURE when it could not be posted (`work` did not run).
  int RunOnDBThread(const std::function<void()>& work);
  // Returns once every change posted so far is written, so that a read of
  // the store on the calling thread sees them; at once when none waits.
  void AwaitQueuedChanges();
  // The changes posted to the DB thread and not yet run or dropped.
  void ChangeQueued() { ++m_queuedChanges; }
  void ChangeDone() { --m_queuedChanges; }

  // The callback of a request taken out of the table (empty when none).
  SysDBCallback GetFun(uint32_t id) { return m_requests.Take(id); }
  // The sync events' work: the record (or the key) for the peers.
  // CYM_ERROR_FAILURE for a zero length or pointer.
  int SyncDBAdd(size_t keylen, const char* key, size_t valuelen, const char* value);
  int SyncDBUpdate(size_t keylen, const char* key, size_t valuelen, const char* value);
  int SyncDBRemove(size_t keylen, const char* key);
  // A peer transport came up: with replication on, the whole store goes to
  // it (one 74 per record).
  void OnPeerChannel(CZOLMTransport* channel);
  // A peer's change: applied as a process's (no notice, no sync).
  void OnPeerSysdbAdd(const char* data, unsigned long length);
  void OnPeerSysdbRemove(const char* data, unsigned long length);
  void OnPeerSysdbUpdate(const char* data, unsigned long length);
  // Sends nothing; CYM_OK.
  int SyncData(CZOLMServerEndpoint* endpoint);
  // The notices 174-176 of an accepted change: sent to nobody (the process
  // library ignores them).
  void SendToAllClient(uint16_t type, uint32_t argument, const char* data, size_t length, CSYSDBClient* except);
  // A process's accepted change, PDU 74, 75 or 76 with `data` (record or
  // key), for the peers when replication is on; from any thread.
  void Replicate(uint16_t pduType, const char* data, size_t length);

  CSYSDB& GetStore() { return m_store; }
  bool IsReplicate() const { return m_replicate; }
  // False (traced) when replication is on and one peer PDU cannot carry a
  // record of these lengths.
  bool Replicable(size_t keylen, size_t valuelen) const;
  void SetReplicate(bool on) { m_replicate = on; }
  CYMThread* GetReplyThread() const { return m_replyThread; }
  static CYMThread* GetDBThread() { return m_dbthread; }
  // The started service object (between OnZOLTInit and OnZOLTUnInit), for
  // the peer transports' sinks; null otherwise. Main thread.
  static CSYSDBProcess* GetActive() { return s_active; }
  // Sync events run so far.
  uint64_t GetSyncEventCount() const { return m_syncEvents.load(); }

  // Used by the events.
  typedef std::weak_ptr<CSYSDBProcess*> Token;
  Token GetToken() const { return m_alive; }
  // The sync event of a written change, to `reply` (the posting thread).
  void PostSync(CYMThread* reply, uint16_t pduType, const char* key, size_t keylen, const char* value,
                size_t valuelen);
  // A dump's callback for every entry but the last; dropping it.
  SysDBCallback FindFun(uint32_t id) { return m_requests.Find(id); }
  void DropFun(uint32_t id) { m_requests.Drop(id); }

 protected:
  // Main thread: the PDU's payload to every authenticated peer transport.
  virtual void SendToPeers(uint16_t pduType, const char* data, size_t length);

 private:
  int PostWrite(IYMEvent* event);
  uint32_t Register(SysDBCallback callback) { return m_requests.Register(std::move(callback)); }
  void Drain();

  CSYSDB m_store;
  // Process addresses nobody fills.
  std::list<CYMString> m_processes;
  bool m_replicate = false;
  CZOLM* m_owner;
  CYMThread* m_replyThread;
  // The lookups and dumps waiting for their answers (the first is 0).
  utils::CZOLMCallbackTable<SysDBCallback> m_requests{0};
  std::atomic<uint64_t> m_syncEvents{0};
  std::atomic<int> m_queuedChanges{0};
  std::shared_ptr<CSYSDBProcess*> m_alive;
  static CYMThread* m_dbthread;
  static CSYSDBProcess* s_active;
};

}  // namespace zolmservice
}  // namespace zolm
