// Messages between an engine's thread and the other threads. Each is made
// with new by the operation that posts it, fired once on the target thread
// and destroyed there (OnDestorySelf); what it carries are copies it owns.
// Every message that holds the engine keeps a reference to it, so an engine
// outlives the messages queued for it. A message that a caller waits for
// signals the caller on every path: after its work, and when it is destroyed
// without having run (a queue that refused it or stopped).
#pragma once

#include <memory>

#include "markvm/XmlParams.h"
#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;
class CMarkVmManager;
class CXmlEvent;
class CValueObject;

// Signals a waiting caller once; the destructor signals when nothing did
// before. The caller's wait object is not touched after the signal.
class CXmlWaitSignal {
 public:
  explicit CXmlWaitSignal(CYMEventThread* wait) : m_wait(wait) {}
  ~CXmlWaitSignal() { Signal(); }
  CXmlWaitSignal(const CXmlWaitSignal&) = delete;
  CXmlWaitSignal& operator=(const CXmlWaitSignal&) = delete;
  void Signal() {
    CYMEventThread* wait = m_wait;
    m_wait = nullptr;
    if (wait) wait->Signal();
  }

 private:
  CYMEventThread* m_wait;
};

// Holds the engine's Python state for a scope (nothing while the engine has
// none).
class CXmlPythonLock {
 public:
  explicit CXmlPythonLock(CMarkVm* engine);
  ~CXmlPythonLock();
  CXmlPythonLock(const CXmlPythonLock&) = delete;
  CXmlPythonLock& operator=(const CXmlPythonLock&) = delete;

 private:
  CMarkVm* m_engine;
};

// Base of the bundle messages.
class CXmlMsg {
 public:
  CXmlMsg(CMarkVm* engine, const CYMString& name, uint64_t sessionId);
  virtual ~CXmlMsg();
  CXmlMsg(const CXmlMsg&) = delete;
  CXmlMsg& operator=(const CXmlMsg&) = delete;

  // 1 to 6, see the classes.
  virtual int GetType() const = 0;
  virtual int ProcessMsg() = 0;

  // Keeps a duplicate of the chain in place of any held one.
  void AddMessageBlockToExtern(CYMMessageBlock* block);
  void SetEventHandleClass(CValueObject* object) { m_handlerClass = object; }
  CValueObject* GetEventHandleClass() const { return m_handlerClass; }
  // The object id the host addressed; resolved on the engine thread.
  void SetObjectId(uint64_t id) { m_objectId = id; }
  XMLParams& GetParams() { return m_params; }
  void SetCookie(void* cookie) { m_cookie = cookie; }
  CMarkVm* GetEngine() const { return m_engine.Get(); }

 protected:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_name;
  uint64_t m_sessionId;
  uint64_t m_objectId = 0;
  CValueObject* m_handlerClass = nullptr;
  XMLParams m_params;
  CYMMessageBlock* m_block = nullptr;
  void* m_cookie = nullptr;
};

// Kind 1: fires another event on the engine thread.
class CYMXmlEventMsg : public CXmlMsg, public IYMEvent {
 public:
  explicit CYMXmlEventMsg(CMarkVm* engine);
  ~CYMXmlEventMsg() override;
  void SetIYMEvent(IYMEvent* event);
  int GetType() const override { return 1; }
  int ProcessMsg() override;
  int OnEventFire() override { return ProcessMsg(); }

 private:
  IYMEvent* m_event = nullptr;
};

// Parameters on their way to another thread, packed into one piece of
// memory (inside the holder when they are small): a post then allocates
// nothing per entry, and the map is built on the thread that uses it.
class CXmlPackedParams {
 public:
  CXmlPackedParams() = default;
  CXmlPackedParams(const CXmlPackedParams&) = delete;
  CXmlPackedParams& operator=(const CXmlPackedParams&) = delete;

  // Replaces what is held by a copy of every entry of `params`.
  void Pack(const XMLParams& params);
  // Adds the held entries to `params`.
  void Unpack(XMLParams& params) const;

 private:
  const char* Data() const { return m_heap ? m_heap.get() : m_inline; }

  std::unique_ptr<char[]> m_heap;
  size_t m_size = 0;
  char m_inline[160];
};

// A caller's block chain on its way to another thread. A small chain is
// copied into the holder, each block's whole area with its read and write
// positions, and built again by the thread that takes it: the post then
// allocates nothing for it. A larger chain is duplicated at once
// (CYMMessageBlock::DuplicateChained). Either way the caller may reuse its
// blocks as soon as Pack returns.
class CXmlPackedChain {
 public:
  CXmlPackedChain() = default;
  ~CXmlPackedChain();
  CXmlPackedChain(const CXmlPackedChain&) = delete;
  CXmlPackedChain& operator=(const CXmlPackedChain&) = delete;

  void Pack(const CYMMessageBlock& chain);
  // The chain, owned by the caller from then on; null when nothing is held.
  CYMMessageBlock* Take();

 private:
  struct Piece {
    size_t capacity;
    size_t read;
    size_t write;
  };
  static constexpr size_t kPieces = 4;

  CYMMessageBlock* m_duplicate = nullptr;
  size_t m_pieces = 0;
  Piece m_piece[kPieces];
  char m_bytes[256];
};

// Kind 2: a host event for a bundle (or one of its class objects). The
// event interface comes first: the queue's first read of the message (its
// table pointer) then fetches the line that holds the engine and the bundle
// id too, which come next.
class CXmlEventMsg : public IYMEvent, public CXmlMsg {
 public:
  CXmlEventMsg(CMarkVm* engine, const CYMString& name, uint64_t sessionId);
  int GetType() const override { return 2; }
  int ProcessMsg() override;
  int OnEventFire() override;
  // A copy of the caller's parameters for the event.
  void PackParams(const XMLParams& params) { m_packed.Pack(params); }
  // A copy of the caller's chain for the event.
  void PackBlock(const CYMMessageBlock& chain) { m_chain.Pack(chain); }

  // From and back to a small stock of freed messages (see XmlMsg.cpp).
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

 private:
  CXmlPackedParams m_packed;
  CXmlPackedChain m_chain;
};

// Kind 3: makes a further bundle from a page. The bundle id is chosen on the
// engine thread, where the main bundle is checked for, and handed back
// through `outId` (all ones when no bundle can be made).
class CXmlCreateSessionMsg : public CXmlMsg, public IYMEvent {
 public:
  CXmlCreateSessionMsg(CMarkVm* engine, const CYMString& page, uint64_t* outId, CYMEventThread* wait);
  int GetType() const override { return 3; }
  int ProcessMsg() override;
  int OnEventFire() override;

 private:
  CYMString m_DefaultPageURL;
  uint64_t* m_outId;
  CXmlWaitSignal m_signal;
};

// Kind 4: shuts a bundle down and deletes it.
class CXmlEndSessionMsg : public CXmlMsg, public IYMEvent {
 public:
  CXmlEndSessionMsg(CMarkVm* engine, uint64_t sessionId, CYMEventThread* wait);
  int GetType() const override { return 4; }
  int ProcessMsg() override;
  int OnEventFire() override;

 private:
  CXmlWaitSignal m_signal;
};

// Kind 5: an event raised on the engine thread, run after the current work.
class CXmlInterEventMsg : public CXmlMsg, public IYMEvent {
 public:
  // Takes over the event.
  CXmlInterEventMsg(CMarkVm* engine, CXmlEvent* event);
  ~CXmlInterEventMsg() override;
  int GetType() const override { return 5; }
  int ProcessMsg() override;
  int OnEventFire() override;

 private:
  CXmlEvent* m_event;
};

// Kind 6: runs a moxlang text as a short-lived bundle.
class CXmlInjectionMsg : public CXmlMsg, public IYMEvent {
 public:
  CXmlInjectionMsg(CMarkVm* engine, const CYMString& text);
  int GetType() const override { return 6; }
  int ProcessMsg() override;
  int OnEventFire() override;

 private:
  CYMString m_text;
};

// Writes a text to the engine's script log.
class CXmlLogMsg : public IYMEvent {
 public:
  CXmlLogMsg(CMarkVm* engine, const CYMString& text, int level);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_text;
  int m_level;
};

// A script's remote event call, run on the engine's home thread.
class CXmlRemoteCallRequestMsg : public IYMEvent {
 public:
  CXmlRemoteCallRequestMsg(CMarkVm* engine, uint64_t sessionId, const CYMString& method, const XMLParams& params,
                           CYMMessageBlock* block, uint64_t objectId);
  ~CXmlRemoteCallRequestMsg() override;
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  uint64_t m_sessionId;
  CYMString m_method;
  XMLParams m_params;
  CYMMessageBlock* m_block;
  uint64_t m_objectId;
};

// Makes the value-object report on the engine thread (sent).
class CXmlPrintObjectMsg : public IYMEvent {
 public:
  CXmlPrintObjectMsg(CMarkVm* engine, CYMString* out);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString* m_out;
};

// The run-simple messages: the work under the engine's Python state.
class CXmlPythonRunSimpleFileMsg : public IYMEvent {
 public:
  CXmlPythonRunSimpleFileMsg(CMarkVm* engine, const CYMString& file);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_file;
};

class CXmlPythonRunSimpleStringMsg : public IYMEvent {
 public:
  CXmlPythonRunSimpleStringMsg(CMarkVm* engine, const CYMString& text);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_text;
};

class CXmlMoxLangRunSimpleStringMsg : public IYMEvent {
 public:
  CXmlMoxLangRunSimpleStringMsg(CMarkVm* engine, const CYMString& text);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_text;
};

class CXmlMoxLangRunSimpleFileMsg : public IYMEvent {
 public:
  CXmlMoxLangRunSimpleFileMsg(CMarkVm* engine, const CYMString& file);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_file;
};

class CXmlRunFuntionMsg : public IYMEvent {
 public:
  CXmlRunFuntionMsg(CMarkVm* engine, const CYMString& name);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CYMString m_name;
};

// The engine's start-up on its thread; the starter waits.
class CTryStartEvent : public IYMEvent {
 public:
  CTryStartEvent(CMarkVm* engine, CYMEventThread* wait);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CXmlWaitSignal m_signal;
};

// Tells the host sink, on the home thread, that the engine has started.
class COnXmlStartEngineEvent : public IYMEvent {
 public:
  explicit COnXmlStartEngineEvent(CMarkVm* engine);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
};

// The engine's clean-up on its thread; the stopper waits.
class CTryStopEvent : public IYMEvent {
 public:
  CTryStopEvent(CMarkVm* engine, CYMEventThread* wait);
  int OnEventFire() override;

 private:
  CYMAutoPtr<CMarkVm> m_engine;
  CXmlWaitSignal m_signal;
};

// Switch Python in the manager, on the home thread (sent).
class CXmlPythonEnableMsg : public IYMEvent {
 public:
  CXmlPythonEnableMsg(CMarkVmManager* manager, const CYMString& home, const CYMString& libraryFolder);
  int OnEventFire() override;

 private:
  CMarkVmManager* m_manager;
  CYMString m_home;
  CYMString m_libraryFolder;
};

class CXmlPythonDisableMsg : public IYMEvent {
 public:
  explicit CXmlPythonDisableMsg(CMarkVmManager* manager);
  int OnEventFire() override;

 private:
  CMarkVmManager* m_manager;
};

}  // namespace markvm
