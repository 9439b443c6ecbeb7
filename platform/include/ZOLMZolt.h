// ZOLT: inter-thread messaging inside one process.
//
// An object that lives on one framework thread implements IZOLTSink, binds
// itself once to that thread (ZOLTInit, called there) and registers one or
// more 16-bit thread numbers ("tno") with a cookie. Every message sent to one
// of its numbers, and the init-end and uninit broadcasts, then arrive as
// events posted to the bound thread's queue: a sink's callbacks never run
// concurrently with each other or with the rest of that thread's work.
//
// Bindings are only ever added; a sink that is destroyed before the process
// ends must first unregister its numbers and have no notification pending.
// Results are CYM_OK, or CYM_ERROR_FAILURE as documented.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class IZOLTSink {
 public:
  // The init-end notification; `cookie` is the value given to ZOLTInit.
  virtual void OnZOLTInit(void* cookie) = 0;
  // One message. `tno` is the number the sender passed first (not the
  // destination number), `cookie` the value registered for the destination
  // number. `message` is valid during the call only.
  virtual void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) = 0;
  // The uninit notification.
  virtual void OnZOLTUnInit() = 0;
  virtual ~IZOLTSink() = default;
};

// One binding of a sink to the framework thread that was current when it was
// made. The manager calls every operation with its lock held.
class CZOLTThread {
 public:
  CZOLTThread(IZOLTSink* sink, CYMThread* thread, void* initCookie);
  virtual ~CZOLTThread() = default;
  CZOLTThread(const CZOLTThread&) = delete;
  CZOLTThread& operator=(const CZOLTThread&) = delete;

  int Init();
  // CYM_ERROR_FAILURE when the number is held already (the first cookie stays).
  int RegisterTno(uint16_t tno, void* cookie);
  // CYM_ERROR_FAILURE when the number is not held.
  int UnRegisterTno(uint16_t tno);
  // CYM_ERROR_FAILURE when the number is not held.
  int GetTno(uint16_t tno, void*& cookie) const;
  // Post a duplicate of the whole chain, or an init/uninit notification, to the
  // bound thread; CYM_ERROR_FAILURE when the event cannot be made or posted.
  int PostZOLTMessage(const CYMMessageBlock& message, uint16_t tno, void* cookie);
  int NotifyInitOk();
  int NotifyUnInit();

  // Direct calls of the sink on the calling thread (when a sink is set).
  void OnMessage(CYMMessageBlock& message, uint16_t tno, void* cookie);
  void OnInit();
  void OnUnInit();

  IZOLTSink* GetSink() const { return m_sink; }
  CYMThread* GetThread() const { return m_thread; }

 private:
  IZOLTSink* m_sink;
  CYMThread* m_thread;
  std::unordered_map<uint16_t, void*> m_tnoMap;
  void* m_initCookie;
};

class CZOLTManager {
 public:
  static CZOLTManager* Instance();

  CZOLTManager() = default;
  // Frees the bindings, not the sinks.
  ~CZOLTManager();
  CZOLTManager(const CZOLTManager&) = delete;
  CZOLTManager& operator=(const CZOLTManager&) = delete;

  // Binds `sink` to the calling framework thread. CYM_ERROR_FAILURE for a null
  // sink, when the calling thread is no framework thread with an event queue,
  // or when the binding cannot be allocated. Binding a sink twice gives two
  // bindings (and every notification twice).
  int ZOLTInit(IZOLTSink* sink, void* cookie);
  // On every binding of `sink`. Always 0 (also when `sink` is not bound).
  int ZOLTRegisterTno(IZOLTSink* sink, uint16_t tno, void* cookie);
  int ZOLTUnRegisterTno(IZOLTSink* sink, uint16_t tno);
  // Posts a duplicate of `message` to every binding holding `dstTno`, in
  // binding order. The caller's chain is not consumed. Always 0.
  int SendZOLTMessage(CYMMessageBlock& message, uint16_t tno, uint16_t dstTno);
  // Broadcast form: to every binding, with a null cookie. Always 0.
  int SendZOLTMessage(CYMMessageBlock& message, uint16_t tno);
  // Post the init-end / uninit notification to every existing binding.
  // Always 0.
  int NotifyZOLTInitEnd();
  int NotifyZOLTUnInit();

 private:
  CYMMutexThread m_mutex;
  std::list<CZOLTThread*> m_threads;
};

int ZOLTInit(IZOLTSink* sink, void* cookie);
int ZOLTRegisterTno(IZOLTSink* sink, uint16_t tno, void* cookie);
int ZOLTUnRegisterTno(IZOLTSink* sink, uint16_t tno);
int SendZOLTMessage(CYMMessageBlock& message, uint16_t tno, uint16_t dstTno);
int NotifyZOLTInitEnd();
int NotifyZOLTUnInit();

}  // namespace utils
}  // namespace zolm
