// A script engine as hosts see it, and the callbacks an engine makes to its
// host.
#pragma once

#include "moxbase/moxbase.h"
#include "markvm/IXmlValueAccess.h"
#include "markvm/XmlParams.h"

namespace markvm {

class CXmlSession;
class CJSEngineMgr;

// The id of a bundle a sink is told of (OnBundleCreate, OnBundleDestroy);
// all ones for none.
uint64_t GetBundleId(const CXmlSession* bundle);

// The host's callbacks. The engine calls them on its own thread (the remote
// event call on the engine's home thread) and ignores their results.
class IMarkVmSink {
 public:
  virtual ~IMarkVmSink() = default;

  virtual int OnXMLLocalCall(uint64_t bundleId, const CYMString& method, XMLParams& in, XMLParams& out) = 0;
  virtual int OnXMLRemoteCall(uint64_t bundleId, uint64_t objectId, const CYMString& method, XMLParams& params,
                              CYMMessageBlock& block) = 0;
  virtual int OnXMLRemoteEventCall(uint64_t bundleId, uint64_t objectId, const CYMString& method,
                                   XMLParams& params, CYMMessageBlock& block) = 0;
  virtual int OnParserXMLError(uint64_t bundleId, const CYMString& text) = 0;
  virtual int OnXmlStartEngine(const CYMString& mainPage, uint64_t mainBundleId, uint64_t threadId) = 0;
  virtual int OnBundleCreate(CXmlSession* bundle) = 0;
  virtual int OnBundleDestroy(CXmlSession* bundle) = 0;
};

// The callbacks of a host that handles none: each does nothing and answers
// CYM_OK. A host overrides the ones it handles.
class CMarkVmIdleSink : public IMarkVmSink {
 public:
  int OnXMLLocalCall(uint64_t, const CYMString&, XMLParams&, XMLParams&) override { return CYM_OK; }
  int OnXMLRemoteCall(uint64_t, uint64_t, const CYMString&, XMLParams&, CYMMessageBlock&) override { return CYM_OK; }
  int OnXMLRemoteEventCall(uint64_t, uint64_t, const CYMString&, XMLParams&, CYMMessageBlock&) override {
    return CYM_OK;
  }
  int OnParserXMLError(uint64_t, const CYMString&) override { return CYM_OK; }
  int OnXmlStartEngine(const CYMString&, uint64_t, uint64_t) override { return CYM_OK; }
  int OnBundleCreate(CXmlSession*) override { return CYM_OK; }
  int OnBundleDestroy(CXmlSession*) override { return CYM_OK; }
};

// One script thread: an engine with a framework thread of its own. Reference
// counted (atomically); hold it through CYMAutoPtr<IMarkVm>. Every operation
// may be called from any thread unless it says otherwise; work for the engine
// travels to its thread as a message. Results: CYM_OK, CYM_ERROR_FAILURE failure, CYM_ERROR_OUT_OF_MEMORY no
// wait object. Its value access (IXmlValueAccess) is for Python code that a
// script runs: it acts on the script context running Python on the calling
// thread (whatever engine it is called on), and answers CYM_ERROR_FAILURE
// outside a running Python call.
class IMarkVm : public virtual IYMReferenceControl, public IXmlValueAccess {
 public:
  // Resolves the page, makes (or takes) the engine thread and runs the
  // engine's start-up there; returns once the start-up has run, whether it
  // succeeded or not. CYM_ERROR_FAILURE for a page that does not exist, without a home
  // thread (the engine was made on a thread that is no framework thread) or
  // without an engine thread. A given thread must have an event queue and is
  // never stopped by the engine.
  virtual int StartEngine(const CYMString& mainPage, IMarkVmSink* sink, CYMThread* thread) = 0;
  // Cleans the engine up on its thread and returns when that is done; CYM_OK.
  virtual int StoptEngine() = 0;
  // Starts a further bundle from a page and returns its id once the engine
  // thread has made it (also when it then failed); the all-ones id when the
  // engine has no main bundle or no bundle id is left.
  virtual uint64_t CreateBundleAPP(const CYMString& page, XMLParams& params) = 0;
  // Ends a bundle and returns once the engine thread has ended it; CYM_ERROR_FAILURE when
  // the engine takes no messages.
  virtual int DestroyBundleAPP(uint64_t bundleId) = 0;
  // Posts an event to a bundle (or, with the id of a class object, to that
  // object). The parameters and the block are copied; the caller's block is
  // read to its end. CYM_ERROR_FAILURE for the names "bundleapp.startup" and
  // "~bundleapp.shutdown", for an object id that names a value which is no
  // class object, and while the engine takes no messages (not started yet,
  // or its thread has stopped).
  virtual int PostXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& block) = 0;
  virtual int PostXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name,
                                     XMLParams& params, CYMMessageBlock& block, void* cookie) = 0;
  // As PostXMLEvent, and returns once the engine thread has handled the
  // event (at once when called on the engine thread).
  virtual int SendXMLEvent(uint64_t bundleId, uint64_t objectId, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& block) = 0;
  virtual int SendXMLEventWithCookie(uint64_t bundleId, uint64_t objectId, const CYMString& name,
                                     XMLParams& params, CYMMessageBlock& block, void* cookie) = 0;
  // 0 for every engine.
  virtual uint64_t GetMainBundleId() = 0;
  // Appends a folder to the include paths unless an equal text is listed.
  virtual void AddIncludePath(const CYMString& folder) = 0;
  // The value-object report, made on the engine thread; "" without a thread.
  virtual CYMString PrintObjectInfo() = 0;
  virtual uint64_t GetXmlThreadId() = 0;
  // Raise "thread.active" / "~thread.deactive" in the main bundle; the
  // result of posting them.
  virtual int ActiveThread() = 0;
  virtual int DeactiveThread() = 0;
  // Posts an event to the main bundle with the one parameter "eventdata".
  virtual int SimplePostXMLEvent(const CYMString& name, const CYMString& data) = 0;
  // Python and moxlang runs: on the engine thread they run at once and give
  // their result; from other threads they are posted and give CYM_OK. CYM_ERROR_FAILURE with
  // Python disabled (Python runs), for an empty text and on an engine that
  // has no thread.
  virtual int PythonRunSimpleFile(const CYMString& file) = 0;
  virtual int PythonRunSimpleString(const CYMString& text) = 0;
  virtual int MoxLangRunSimpleString(const CYMString& text) = 0;
  virtual int MoxLangRunSimpleFile(const CYMString& file) = 0;
  virtual int RunXmlFuntion(const CYMString& name) = 0;
  // The interpreter's module search path: extended by ":" and a folder, and
  // read ("" with Python disabled).
  virtual int SetPythonLibPath(const CYMString& folder) = 0;
  virtual CYMString GetPythonLibPath() = 0;
  // Adds a folder of extension modules to this engine: a folder text it
  // knows already changes nothing, a new one is scanned and its modules
  // opened (on the engine thread; a caller on another thread waits). 0.
  virtual int SetDyMudulePath(const CYMString& folder) = 0;
  // The engine's JavaScript runtime (null until JavaScript is attached).
  virtual CJSEngineMgr* GetJSEngine() = 0;
  virtual CJSEngineMgr* GetCJSEngine() = 0;
  // One opaque pointer for the host.
  virtual void SetCookie(void* cookie) = 0;
  virtual void* GetCookie() = 0;

  // Empty once StartEngine has loaded the main page and run its start-up;
  // otherwise what went wrong (for a page that does not load, the parser's
  // report). A host that must not run on without its page looks here.
  virtual CYMString GetStartError() = 0;

 protected:
  ~IMarkVm() override = default;
};

}  // namespace markvm
