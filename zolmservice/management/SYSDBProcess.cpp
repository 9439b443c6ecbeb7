/*
 * Turns calls on the service object into events and brings their results back. A change or lookup
 * goes through PostWrite to the DB thread's queue, where its event calls the store. A lookup or
 * dump leaves its callback in m_requests and sends only the id along; the response event fetches
 * the callback by that id on the reply thread. The sync event made by PostSync leads through
 * SyncDBAdd, SyncDBUpdate or SyncDBRemove to Replicate and then SendToPeers. Requests fail while
 * there is no DB thread, so OnZOLTInit has to come first.
 */
#include "zolmservice/management/SYSDBProcess.h"

#include <cstdio>
#include <list>
#include <vector>

#include "ZOLMConfig.h"
#include "ZOLMSysDBRecord.h"
#include "ZOLMUtils.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "zolmservice/net/ZOLMTransport.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// One thread serves all service objects of the process: an OnZOLTInit that finds it set reuses it,
// and neither OnZOLTUnInit nor the destructor stops it.
CYMThread* CSYSDBProcess::m_dbthread = nullptr;
// Does not own the object. An object clears it only while it points to that object, so an older
// one going away after a newer one started leaves the newer one in place.
CSYSDBProcess* CSYSDBProcess::s_active = nullptr;

// ------------------------------------------------------------ events
//
// Each event copies what it carries and finds the service object through
// its token: an event that outlives the object does nothing. An event whose
// key (or, for add and update, value) was not given does nothing either.

namespace {

// A copy of the caller's bytes that remembers whether they were given. Null with length 0 counts
// as given and empty, null with length 5 does not. Both leave bytes empty, so only valid tells
// them apart.
struct CSysDBBytes {
  CSysDBBytes(const char* data, size_t length) : valid(data != nullptr || length == 0) {
    if (data && length) bytes.assign(data, length);
  }
  // Not null even when there are no bytes, so code further on must go by the length or by valid.
  const char* Data() const { return bytes.data(); }
  size_t Size() const { return bytes.size(); }
  std::string bytes;
  bool valid;
};

class CSysDBEvent : public IYMEvent {
 public:
  explicit CSysDBEvent(CSYSDBProcess* process) : m_token(process->GetToken()) {}

 protected:
  // The live service object, or null.
  CSYSDBProcess* Process() const {
    // The lock keeps the small cell with the pointer alive, not the service object, and it ends on
    // return. What holds the object in place while an event on the DB thread uses it is the Drain
    // in its destructor.
    std::shared_ptr<CSYSDBProcess*> alive = m_token.lock();
    return alive ? *alive : nullptr;
  }
  CSYSDBProcess::Token m_token;
};

// A change for the DB thread: counted from its making until it ran or was
// dropped, so that reads of the calling thread can wait for it.
class CSysDBChangeEvent : public CSysDBEvent {
 public:
  explicit CSysDBChangeEvent(CSYSDBProcess* process) : CSysDBEvent(process) { process->ChangeQueued(); }
  // Counting down here and not in OnEventFire also covers an event destroyed without running,
  // which would otherwise leave the count above zero for good. m_token belongs to the base class,
  // so it still exists in this body.
  ~CSysDBChangeEvent() override {
    if (CSYSDBProcess* p = Process()) p->ChangeDone();
  }
};

}  // namespace

// Carries updates as well: m_update picks the store call, and CSysDBUpdateEvent only sets it.
class CSysDBAddEvent : public CSysDBChangeEvent {
 public:
  CSysDBAddEvent(CSYSDBProcess* p, const char* key, size_t keylen, const char* value, size_t valuelen, bool flag,
                 CYMThread* reply, bool update = false)
      : CSysDBChangeEvent(p), m_key(key, keylen), m_value(value, valuelen), m_flag(flag), m_reply(reply),
        m_update(update) {
    // Stricter than CSysDBBytes: a null value with length 0 would pass there as an empty one, but
    // here it makes the event do nothing. A non-null value with length 0 stays valid.
    m_value.valid = value != nullptr;
  }
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p || !m_key.valid || !m_value.valid) return CYM_ERROR_FAILURE;
    CSYSDB& store = p->GetStore();
    return m_update ? store.DBUpdate(m_key.Data(), m_key.Size(), m_value.Data(), m_value.Size(), m_reply, m_flag)
                    : store.DBAdd(m_key.Data(), m_key.Size(), m_value.Data(), m_value.Size(), m_reply, m_flag);
  }

 private:
  CSysDBBytes m_key, m_value;
  bool m_flag;
  CYMThread* m_reply;
  bool m_update;
};

class CSysDBUpdateEvent : public CSysDBAddEvent {
 public:
  CSysDBUpdateEvent(CSYSDBProcess* p, const char* key, size_t keylen, const char* value, size_t valuelen, bool flag,
                    CYMThread* reply)
      : CSysDBAddEvent(p, key, keylen, value, valuelen, flag, reply, true) {}
};

class CSysDBRemoveEvent : public CSysDBChangeEvent {
 public:
  CSysDBRemoveEvent(CSYSDBProcess* p, const char* key, size_t keylen, bool flag, CYMThread* reply)
      : CSysDBChangeEvent(p), m_key(key, keylen), m_flag(flag), m_reply(reply) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p || !m_key.valid) return CYM_ERROR_FAILURE;
    return p->GetStore().DBRemove(m_key.Data(), m_key.Size(), m_reply, m_flag);
  }

 private:
  CSysDBBytes m_key;
  bool m_flag;
  CYMThread* m_reply;
};

class CSysDBLookUpResponseEvent : public CSysDBEvent {
 public:
  CSysDBLookUpResponseEvent(CSYSDBProcess* p, const std::string& key, const std::string& value, uint32_t id)
      : CSysDBEvent(p), m_key(key), m_value(value), m_id(id) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p) return CYM_ERROR_FAILURE;
    // Taken out of the table before the call, since a lookup has exactly one answer.
    const SysDBCallback callback = p->GetFun(m_id);
    // An empty value is how CSysDBLookUpEvent reports a failed lookup, so the callback gets null
    // with length 0 for it, whatever the cause.
    if (callback) callback(m_key.data(), m_key.size(), m_value.empty() ? nullptr : m_value.data(), m_value.size());
    return CYM_OK;
  }

 private:
  std::string m_key, m_value;
  uint32_t m_id;
};

// Reads on the DB thread behind the changes posted earlier, so it sees them, and posts the result
// to the reply thread. It is not a CSysDBChangeEvent because AwaitQueuedChanges has no need to
// wait for reads.
class CSysDBLookUpEvent : public CSysDBEvent {
 public:
  CSysDBLookUpEvent(CSYSDBProcess* p, const char* key, size_t keylen, uint32_t id, CYMThread* reply)
      : CSysDBEvent(p), m_key(key, keylen), m_id(id), m_reply(reply) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p || !m_key.valid) return CYM_ERROR_FAILURE;
    std::string value;
    // Clears whatever a failed lookup might have left, as the response tells found from not found
    // by emptiness alone.
    if (p->GetStore().DBLookup(m_key.Data(), m_key.Size(), value) != CYM_OK) value.clear();
    IYMEventQueue* queue = m_reply ? m_reply->GetEventQueue() : nullptr;
    if (!queue) return CYM_ERROR_FAILURE;
    return queue->PostEvent(new CSysDBLookUpResponseEvent(p, m_key.bytes, value, m_id));
  }

 private:
  CSysDBBytes m_key;
  uint32_t m_id;
  CYMThread* m_reply;
};

class CSysDBDumpResponseEvent : public CSysDBEvent {
 public:
  CSysDBDumpResponseEvent(CSYSDBProcess* p, const char* key, size_t keylen, const char* value, size_t valuelen,
                          uint32_t id, bool last)
      : CSysDBEvent(p), m_key(key, keylen), m_value(value, valuelen), m_id(id), m_last(last) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p) return CYM_ERROR_FAILURE;
    printf("CSysDBDumpResponseEvent::OnEventFire id=%d\n", static_cast<int>(m_id));
    // The callback serves every entry and leaves the table with the last.
    const SysDBCallback callback = m_last ? p->GetFun(m_id) : p->FindFun(m_id);
    if (callback) callback(m_key.data(), m_key.size(), m_value.data(), m_value.size());
    return CYM_OK;
  }

 private:
  std::string m_key, m_value;
  uint32_t m_id;
  bool m_last;
};

// Copies the whole store into memory first and posts one response per entry afterwards, so no
// callback runs inside the store's Dump. The memory needed grows with the store.
class CSysDBDumpEvent : public CSysDBEvent {
 public:
  CSysDBDumpEvent(CSYSDBProcess* p, uint32_t id, CYMThread* reply) : CSysDBEvent(p), m_id(id), m_reply(reply) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p) return CYM_ERROR_FAILURE;
    IYMEventQueue* queue = m_reply ? m_reply->GetEventQueue() : nullptr;
    std::vector<std::pair<std::string, std::string>> entries;
    p->GetStore().Dump([&](const char* key, size_t keylen, const char* value, size_t valuelen) {
      entries.emplace_back(std::string(key, keylen), std::string(value, valuelen));
    });
    if (entries.empty() || !queue) {
      // No response will be posted, so none will come to take the callback out of the table. For
      // an empty store the callback is thus not called at all.
      p->DropFun(m_id);
      return CYM_OK;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // Marks the last entry: with 3 entries, i = 2 gives 2 + 1 == 3. The earlier ones must leave
      // the callback in the table, or the entries after them would find none.
      queue->PostEvent(new CSysDBDumpResponseEvent(p, e.first.data(), e.first.size(), e.second.data(),
                                                   e.second.size(), m_id, i + 1 == entries.size()));
    }
    return CYM_OK;
  }

 private:
  uint32_t m_id;
  CYMThread* m_reply;
};

// Runs away from the DB thread and hands its own copies to SyncDBAdd or SyncDBUpdate. An empty key
// or value passes the valid test here and is refused there by its length.
class CSysDBSyncAddEvent : public CSysDBEvent {
 public:
  CSysDBSyncAddEvent(CSYSDBProcess* p, const char* key, size_t keylen, const char* value, size_t valuelen,
                     bool update = false)
      : CSysDBEvent(p), m_key(key, keylen), m_value(value, valuelen), m_update(update) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p || !m_key.valid || !m_value.valid) return CYM_ERROR_FAILURE;
    return m_update ? p->SyncDBUpdate(m_key.Size(), m_key.Data(), m_value.Size(), m_value.Data())
                    : p->SyncDBAdd(m_key.Size(), m_key.Data(), m_value.Size(), m_value.Data());
  }

 private:
  CSysDBBytes m_key, m_value;
  bool m_update;
};

class CSysDBSyncUpdateEvent : public CSysDBSyncAddEvent {
 public:
  CSysDBSyncUpdateEvent(CSYSDBProcess* p, const char* key, size_t keylen, const char* value, size_t valuelen)
      : CSysDBSyncAddEvent(p, key, keylen, value, valuelen, true) {}
};

class CSysDBSyncRemoveEvent : public CSysDBEvent {
 public:
  CSysDBSyncRemoveEvent(CSYSDBProcess* p, const char* key, size_t keylen) : CSysDBEvent(p), m_key(key, keylen) {}
  int OnEventFire() override {
    CSYSDBProcess* p = Process();
    if (!p || !m_key.valid) return CYM_ERROR_FAILURE;
    return p->SyncDBRemove(m_key.Size(), m_key.Data());
  }

 private:
  CSysDBBytes m_key;
};

// ------------------------------------------------------------ service object

namespace {
// Can give null before the thread manager runs; the constructor stores that, and OnZOLTInit asks
// again.
CYMThread* CurrentThread() { return CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT); }
}  // namespace

// The store is the first member built and receives this while the other members do not exist yet,
// so its constructor may keep the pointer but must not use them. m_alive is a heap cell holding
// this; resetting it expires the tokens given to the events.
CSYSDBProcess::CSYSDBProcess(CZOLM* owner)
    : m_store(this), m_owner(owner), m_replyThread(CurrentThread()),
      m_alive(std::make_shared<CSYSDBProcess*>(this)) {}

CSYSDBProcess::~CSYSDBProcess() {
  if (s_active == this) s_active = nullptr;
  // Events still queued find nothing; one already running on the DB thread
  // is let finish before the store goes.
  m_alive.reset();
  Drain();
}

// Sends an empty event to the end of the queue. SendEvent returns once it has run, and events run
// in posting order, so everything ahead of it is done by then. On the DB thread itself the wait
// would never end, hence the early return.
void CSYSDBProcess::Drain() {
  if (!m_dbthread || m_dbthread->IsStopped() || m_dbthread->IsCurrentThread()) return;
  IYMEventQueue* queue = m_dbthread->GetEventQueue();
  if (queue) queue->SendEvent(MakeEvent([] { return CYM_OK; }));
}

int CSYSDBProcess::OnZOLTInit(void* /*cookie*/) {
  CConfigFile file;
  file.Open(GetZOLMRoot() + ZOLM_SERVICE_CFG_FILE);
  const CYMString sync = GetZOLMSettingString(file, "SYSDB", "sync");
  file.Close();
  // Only these two spellings count: "True" or "1" leaves replication off. Each call sets the flag
  // anew and so replaces a value given through SetReplicate.
  m_replicate = sync == "true" || sync == "TRUE";
  // Made before the thread manager ran: the thread that starts the service
  // (its main thread) answers.
  if (!m_replyThread) m_replyThread = CurrentThread();
  if (!m_dbthread && CYMThreadManager::Instance()->CreateTaskThread(m_dbthread) != CYM_OK) {
    // Back to null, so that the tests for a missing thread hold in the other methods and a later
    // call tries again.
    m_dbthread = nullptr;
    CYM_TRACE(0, "CSYSDBProcess::OnZOLTInit, no thread for the system database");
    return CYM_ERROR_FAILURE;
  }
  // Reached only with a DB thread, so a failed start does not offer this object to the peer
  // transports.
  s_active = this;
  CYM_TRACE(2, "CSYSDBProcess::OnZOLTInit, the system database " << (m_store.IsOpen() ? "is open" : "has no store")
                                                                    << ", replication "
                                                                    << (m_replicate ? "on" : "off"));
  return CYM_OK;
}

int CSYSDBProcess::OnZOLTUnInit() {
  // Cleared first, so that GetActive hands out this object no more while the queue empties. Unlike
  // in the destructor, m_alive stays set: the queued changes must still find the store to be
  // written.
  if (s_active == this) s_active = nullptr;
  // Every change accepted so far is written before the store closes.
  Drain();
  m_store.Close();
  return CYM_OK;
}

int CSYSDBProcess::RunOnDBThread(const std::function<void()>& work) {
  if (!m_dbthread || m_dbthread->IsStopped() || m_dbthread->IsCurrentThread()) {
    work();
    return CYM_OK;
  }
  IYMEventQueue* queue = m_dbthread->GetEventQueue();
  // Capturing work by reference holds because SendEvent waits for the event to run. With PostEvent
  // the event could run after the caller's function object is gone.
  if (!queue || queue->SendEvent(MakeEvent([&work] {
        work();
        return CYM_OK;
      })) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The empty job lands behind the changes, so its return means they have run. With two adds posted
// and one done, the count is 1 and the job is sent; at 0 the trip to the DB thread is saved.
void CSYSDBProcess::AwaitQueuedChanges() {
  if (m_queuedChanges.load() > 0) RunOnDBThread([] {});
}

int CSYSDBProcess::Recovery() {
  int rv = CYM_ERROR_FAILURE;
  // The DB thread can write rv without a lock because this thread is blocked until the repair
  // ends.
  if (RunOnDBThread([this, &rv] { rv = m_store.Repair(); }) != CYM_OK) return CYM_ERROR_FAILURE;
  return rv;
}

// Takes over the event whatever the outcome, so callers must not touch it afterwards. Null stands
// for a failed nothrow new. Lookups come through here too, which puts them in one order with the
// writes.
int CSYSDBProcess::PostWrite(IYMEvent* event) {
  IYMEventQueue* queue = m_dbthread ? m_dbthread->GetEventQueue() : nullptr;
  if (!event) return CYM_ERROR_FAILURE;
  // queue is null whenever m_dbthread is, so IsStopped is not called on a null thread. The event
  // is destroyed here because no queue took it; for a change that also lowers the count.
  if (!queue || m_dbthread->IsStopped()) {
    event->OnDestorySelf();
    return CYM_ERROR_FAILURE;
  }
  return queue->PostEvent(event) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// With replication on, a record one peer PDU cannot carry would stay on
// this node only: the write is refused (and traced) instead.
bool CSYSDBProcess::Replicable(size_t keylen, size_t valuelen) const {
  if (!m_replicate) return true;
  // Adds the fixed parts around a single record, with one visited entry, to its key and value. A
  // total equal to kZOLMPeerMaxPduSize still passes; one byte more is refused.
  const size_t pdu = kZOLMSysDBListOffset + 4 + kZOLMVisitedEntrySize + utils::kZOLMSysDBRecordOverhead + keylen + valuelen;
  if (pdu <= kZOLMPeerMaxPduSize) return true;
  CYM_TRACE(0, "CSYSDBProcess, a record of " << static_cast<unsigned long>(keylen + valuelen)
                                             << " key and value bytes is too large for one peer PDU: refused");
  return false;
}

// CYM_OK means queued, not written: a null value is accepted here and makes the event fail later
// on the DB thread. The size test comes before the event is made, so a refused write is not
// counted as queued.
int CSYSDBProcess::DBAdd(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) {
  if (!Replicable(keylen, valuelen)) return CYM_ERROR_INVALID_ARG;
  return PostWrite(new (std::nothrow) CSysDBAddEvent(this, key, keylen, value, valuelen, flag, CurrentThread()));
}

int CSYSDBProcess::DBUpdate(size_t keylen, const char* key, size_t valuelen, const char* value, bool flag) {
  if (!Replicable(keylen, valuelen)) return CYM_ERROR_INVALID_ARG;
  return PostWrite(new (std::nothrow) CSysDBUpdateEvent(this, key, keylen, value, valuelen, flag, CurrentThread()));
}

int CSYSDBProcess::DBRemove(size_t keylen, const char* key, bool flag) {
  return PostWrite(new (std::nothrow) CSysDBRemoveEvent(this, key, keylen, flag, CurrentThread()));
}

int CSYSDBProcess::DBLookup(const char* key, size_t keylen, SysDBCallback callback) {
  // Registered before posting, since the event carries the id and its answer may run on the reply
  // thread before this call returns to another thread.
  const uint32_t id = Register(std::move(callback));
  if (PostWrite(new (std::nothrow) CSysDBLookUpEvent(this, key, keylen, id, m_replyThread)) != CYM_OK) {
    DropFun(id);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CSYSDBProcess::DBDump(SysDBCallback callback) {
  const uint32_t id = Register(std::move(callback));
  IYMEventQueue* queue = m_dbthread && !m_dbthread->IsStopped() ? m_dbthread->GetEventQueue() : nullptr;
  IYMEvent* event = new (std::nothrow) CSysDBDumpEvent(this, id, m_replyThread);
  // PostWrite does not serve here because the event is sent, not posted, so the cleanup is
  // repeated: destroy an event no queue took, and drop the callback nothing will answer.
  if (!queue || !event) {
    if (event) event->OnDestorySelf();
    DropFun(id);
    return CYM_ERROR_FAILURE;
  }
  // Waits until the DB thread has read the store; the answers follow as events.
  if (queue->SendEvent(event) != CYM_OK) DropFun(id);
  return CYM_OK;
}

// ------------------------------------------------------------ replication

void CSYSDBProcess::PostSync(CYMThread* reply, uint16_t pduType, const char* key, size_t keylen, const char* value,
                             size_t valuelen) {
  // The posting thread may have been unknown to the thread manager, which gives null. The reply
  // thread then runs the sync event, so the change still goes to the peers.
  if (!reply) reply = m_replyThread;
  IYMEventQueue* queue = reply ? reply->GetEventQueue() : nullptr;
  if (!queue) return;
  IYMEvent* event = nullptr;
  // The three types exclude each other, so at most one event is made, and another type posts
  // nothing. Each event copies key and value, so the caller's buffers need not outlive this call.
  if (pduType == ZOLM_PEER_SYSDB_ADD) event = new CSysDBSyncAddEvent(this, key, keylen, value, valuelen);
  if (pduType == ZOLM_PEER_SYSDB_UPDATE) event = new CSysDBSyncUpdateEvent(this, key, keylen, value, valuelen);
  if (pduType == ZOLM_PEER_SYSDB_REMOVE) event = new CSysDBSyncRemoveEvent(this, key, keylen);
  if (event) queue->PostEvent(event);
}

int CSYSDBProcess::SyncDBAdd(size_t keylen, const char* key, size_t valuelen, const char* value) {
  // Counted before the check, so GetSyncEventCount includes calls refused for an empty key or
  // value.
  ++m_syncEvents;
  if (!keylen || !key || !valuelen || !value) return CYM_ERROR_FAILURE;
  const std::string record = ZOLMBuildSysDBRecord(key, keylen, value, valuelen);
  Replicate(ZOLM_PEER_SYSDB_ADD, record.data(), record.size());
  return CYM_OK;
}

int CSYSDBProcess::SyncDBUpdate(size_t keylen, const char* key, size_t valuelen, const char* value) {
  ++m_syncEvents;
  if (!keylen || !key || !valuelen || !value) return CYM_ERROR_FAILURE;
  const std::string record = ZOLMBuildSysDBRecord(key, keylen, value, valuelen);
  Replicate(ZOLM_PEER_SYSDB_UPDATE, record.data(), record.size());
  return CYM_OK;
}

int CSYSDBProcess::SyncDBRemove(size_t keylen, const char* key) {
  ++m_syncEvents;
  if (!keylen || !key) return CYM_ERROR_FAILURE;
  // A removal needs no record: the key alone is the payload.
  Replicate(ZOLM_PEER_SYSDB_REMOVE, key, keylen);
  return CYM_OK;
}

void CSYSDBProcess::Replicate(uint16_t pduType, const char* data, size_t length) {
  // The setting is tested at the time of the call. A send already queued below still goes out if
  // SetReplicate(false) comes before it runs.
  if (!m_replicate) return;
  if (!m_replyThread || m_replyThread->IsCurrentThread()) {
    SendToPeers(pduType, data, length);
    return;
  }
  // The peer transports live on the main thread.
  IYMEventQueue* queue = m_replyThread->GetEventQueue();
  if (!queue) return;
  Token token = m_alive;
  // The caller's bytes may be gone when the event runs, so the event gets its own copy. A null
  // pointer becomes an empty string, as std::string must not be built from null.
  std::string copy(data ? data : "", data ? length : 0);
  // Captures the weak token instead of this, so a send left in the queue after the object is
  // destroyed does nothing.
  queue->PostEvent(MakeEvent([token, pduType, copy] {
    std::shared_ptr<CSYSDBProcess*> alive = token.lock();
    if (alive && *alive) (*alive)->SendToPeers(pduType, copy.data(), copy.size());
    return CYM_OK;
  }));
}

void CSYSDBProcess::SendToPeers(uint16_t pduType, const char* data, size_t length) {
  if (!m_owner) return;
  std::list<CZOLMNodeZone*> zones;
  m_owner->GetNodeZoneList(zones);
  for (CZOLMNodeZone* zone : zones) {
    std::list<CZOLMTransport*> channels;
    if (zone) zone->GetPeerChannelList(channels);
    for (CZOLMTransport* channel : channels) {
      if (!channel || !channel->IsPeerAuthenticated()) continue;
      CYMAutoPtr<CZOLMTransport> hold(channel);
      // The block refers to the caller's bytes without owning them, so they must stay valid
      // through the sends. Each channel gets a new block, so that nothing one send does to it
      // carries over to the next.
      CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
      if (pduType == ZOLM_PEER_SYSDB_ADD) channel->SendAddSysDB(block);
      if (pduType == ZOLM_PEER_SYSDB_REMOVE) channel->SendRemoveSysDB(block);
      if (pduType == ZOLM_PEER_SYSDB_UPDATE) channel->SendUpdateSysDB(block);
    }
  }
}

void CSYSDBProcess::OnPeerChannel(CZOLMTransport* channel) {
  if (!m_replicate || !channel || !channel->IsPeerAuthenticated()) return;
  // A change received from another peer just before this channel came up
  // was passed on to the channels up then, not to this one: the store it
  // is given must hold it already.
  AwaitQueuedChanges();
  m_store.SyncDB(channel);
}

// This and the two methods below pass the payload on unparsed and drop the store's result, so the
// calling transport does not learn of a refusal.
void CSYSDBProcess::OnPeerSysdbAdd(const char* data, unsigned long length) { m_store.DBAddRequest(data, length); }
void CSYSDBProcess::OnPeerSysdbRemove(const char* data, unsigned long length) {
  m_store.DBRemoveRequest(data, length);
}
void CSYSDBProcess::OnPeerSysdbUpdate(const char* data, unsigned long length) {
  m_store.DBUpdateRequest(data, length);
}

int CSYSDBProcess::SyncData(CZOLMServerEndpoint* endpoint) { return m_store.SyncData(endpoint); }

void CSYSDBProcess::SendToAllClient(uint16_t, uint32_t, const char*, size_t, CSYSDBClient*) {}

}  // namespace zolmservice
}  // namespace zolm
