// The script-language bridge of the service: attached processes run script
// applications (bundles) in the service's own engine through it, post events
// into them, add include paths and register event names under which the
// scripts' remote calls come back to them as 156.
//
// CMoxLang holds the engine once the moxlang deployment step made one and is
// that engine's sink; its handler table maps an event name to the one
// process channel that registered it. CMoxLangClient is one attached
// process's channel (messages 154, 155, 157, 158, 160 in; 156, 159 out).
//
// Threads: process messages, channels and sends live on the service's main
// thread. The engine calls OnXMLRemoteCall on its own thread and
// OnXMLRemoteEventCall on its home thread, so the handler table and the list
// of channels are locked; a 156 made off the main thread is built there and
// handed to the main thread, which sends it only while its channel exists.
// A channel that goes takes its table entries with it and destroys the
// sessions it created (no other process can name them).
//
// The bridge keeps the bundles the engine has told it of (OnBundleCreate,
// OnBundleDestroy) with the channel that created each: a create answers an
// id only for a bundle the engine really made, and a process reaches (155,
// 158) only bundles that are still its own, never one whose id the engine
// has since given to another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "MoxLangLib.h"
#include "markvm/IMarkVm.h"
#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CZOLMServerEndpoint;
class CMoxLangClient;

class CMoxLang : public markvm::IMarkVmSink {
 public:
  // The refused session id.
  static constexpr uint64_t kNoSession = ~0ull;

  // Prints "CMoxLang::CMoxLang\n".
  explicit CMoxLang(CZOLM* owner);
  // Releases the engine; channels still there forget the bridge.
  ~CMoxLang() override;
  CMoxLang(const CMoxLang&) = delete;
  CMoxLang& operator=(const CMoxLang&) = delete;

  int OnZOLTInit(void* /*cookie*/) { return CYM_OK; }
  int OnZOLTMessage(CYMMessageBlock* /*message*/, int /*thread*/) { return CYM_OK; }
  // Lets the service's engine go: its thread stops and its scripts end
  // here, while the script libraries are still up (not at process exit).
  int OnZOLTUnInit();

  // The service's script engine, or null (none is made yet).
  markvm::IMarkVm* GetMarkVm() const { return m_markVm.Get(); }
  // Keeps `engine` (a reference of its own) in place of an earlier one.
  // CYM_OK.
  int InitMoxlang(CYMAutoPtr<markvm::IMarkVm>& engine);

  // The engine's CreateBundleAPP: `sessionid` is its id when the engine made
  // the bundle, all ones when it refused, the page did not load or there is
  // no engine (traced). The bundle is entered as channel `owner`'s (0: the
  // service's). Always CYM_OK.
  int CreateMoxLangAPP(const CYMString& page, XMLParams& params, uint64_t& sessionid, uint64_t owner = 0);
  // Whether the engine's bundle `sessionid` is there and was created for
  // channel `owner`.
  bool IsBundleOf(uint64_t sessionid, uint64_t owner) const;
  // The engine's DestroyBundleAPP and AddIncludePath; CYM_ERROR_FAILURE
  // without an engine.
  int DestroyMoxLangAPP(uint64_t sessionid);
  int AddIncludePath(const CYMString& path);
  // The engine's PostXMLEvent (CYM_OK or CYM_ERROR_FAILURE) and its waiting
  // SendXMLEvent (its result); CYM_ERROR_FAILURE without an engine.
  int PostXmlEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& data);
  int SendXmlEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                   CYMMessageBlock& data);

  // Enters `name` for `channel`: CYM_ERROR_FAILURE when the name is in the
  // table already (also for the same channel), else CYM_OK.
  int AddEventHandler(const CYMString& name, CMoxLangClient* channel);
  // The channel that registered `name` takes the event: CYM_ERROR_FAILURE
  // when none did, else its send's result (off the main thread: the post's).
  int HandleMoxLangXmlPostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                                CYMMessageBlock& data);
  int HandleMoxLangXmlPostEventToAll(uint64_t, uint64_t, const CYMString&, XMLParams&, CYMMessageBlock&) {
    return CYM_OK;
  }
  // Entries of the handler table.
  size_t GetHandlerCount() const;

  // Message fields name the files the engine runs, which come from its page
  // folders only: <root>/moxlang/, <root>/xmlpylib/ and the include paths
  // added through 160. The page of 157 (a relative name below
  // <root>/moxlang/) must resolve, links and ".." followed, to a regular
  // file below one of them, the path of 160 (a relative one below the root)
  // to a folder below one of them; never below <root>/conf/ or
  // <root>/system/. The resolved path; "" when refused.
  CYMString ResolvePage(const CYMString& page) const;
  CYMString ResolveIncludePath(const CYMString& path) const;

  // The channels: each gets an id of its own for the posts that wait for
  // the main thread. Removing one drops its table entries.
  uint64_t AddChannel(CMoxLangClient* channel);
  void RemoveChannel(uint64_t id);

  // markvm::IMarkVmSink.
  int OnXMLLocalCall(uint64_t, const CYMString&, XMLParams&, XMLParams&) override { return CYM_OK; }
  // CYM_OK when a channel took the call, else CYM_ERROR_FAILURE.
  int OnXMLRemoteCall(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                      CYMMessageBlock& data) override;
  int OnXMLRemoteEventCall(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& data) override;
  int OnParserXMLError(uint64_t, const CYMString&) override { return CYM_OK; }
  int OnXmlStartEngine(const CYMString&, uint64_t, uint64_t) override { return CYM_OK; }
  int OnXmlStartEngine(const CYMString&) { return CYM_OK; }
  // The engine made or ended a bundle (on its thread).
  int OnBundleCreate(markvm::CXmlSession* bundle) override;
  int OnBundleDestroy(markvm::CXmlSession* bundle) override;

 private:
  struct Handler {
    CMoxLangClient* channel;
    uint64_t channelId;
  };
  // A 156 built off the main thread, for the channel of `channelId`.
  struct Pending {
    uint64_t channelId;
    std::unique_ptr<char[]> body;
    size_t size;
  };
  static bool OnMainThread();
  // Whether the resolved path lies below a page folder.
  bool InPageFolder(const CYMString& real) const;
  // Main thread: sends what waits, each to its channel if it is still
  // there, in one send batch.
  void DrainPending();

  CZOLM* m_owner;
  CYMAutoPtr<markvm::IMarkVm> m_markVm;
  mutable CYMMutexThread m_mutex;
  std::unordered_map<CYMString, Handler, CYMStringHash> m_handlers;
  std::unordered_map<uint64_t, CMoxLangClient*> m_channels;
  // The engine's bundles: id to the channel that created it (0: none).
  std::unordered_map<uint64_t, uint64_t> m_bundles;
  // Include paths added through 160, resolved, each ending in "/".
  std::vector<CYMString> m_includePaths;
  uint64_t m_nextChannel = 1;
  // 156s waiting for the main thread; one drain is posted at a time.
  std::vector<Pending> m_pending;
  bool m_drainPosted = false;
  // Expires with the bridge: posts still queued for the main thread find
  // nothing.
  std::shared_ptr<char> m_alive;
};

class CMoxLangClient : public CZOLMServiceClient {
 public:
  // The service's bridge.
  explicit CMoxLangClient(CZOLMServerEndpoint* endpoint);
  CMoxLangClient(CMoxLang* bridge, CZOLMServerEndpoint* endpoint);
  // Leaves the bridge's tables and destroys the sessions it created.
  ~CMoxLangClient() override;

  // 154 register, 155 post, 157 create (answered with 159), 158 destroy,
  // 160 include path; another type prints "moxlang zolm error type=%d\n".
  // CYM_OK when acted on, CYM_ERROR_FAILURE when dropped or refused.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // 156 to the process; the send's result, CYM_ERROR_FAILURE when the body
  // cannot be had. Main thread only.
  int PostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                CYMMessageBlock& data);
  // A body already built, as `type`: the endpoint's send.
  virtual int SendBody(uint16_t type, const char* body, size_t length);
  // 159 with the id and the page.
  int SendCreateApp(const CYMString& page, uint64_t sessionid);
  // Whether the id is one of this process's sessions that the engine still
  // runs (never all ones); traces the number of sessions. Ended ones leave
  // the list.
  bool SessionIdValidate(uint64_t sessionid);
  const std::vector<uint64_t>& GetSessions() const { return m_sessions; }
  // The bridge went first.
  void ForgetBridge() { m_moxLang = nullptr; }

 private:
  int HandlePost(const char* body, size_t length);
  int HandleCreate(const char* body, size_t length);
  int HandleDestroy(const char* body, size_t length);
  int HandleIncludePath(const char* body, size_t length);

  CMoxLang* m_moxLang;
  uint64_t m_channelId = 0;
  std::vector<uint64_t> m_sessions;
};

}  // namespace zolmservice
}  // namespace zolm
