/*
 * Carries script events between the engine and the attached processes. Each process has a
 * CMoxLangClient, which turns its messages into engine calls on bundles it owns; CMoxLang holds
 * the engine and the tables of bundles, channels and event handlers, guarded by m_mutex. An engine
 * call finds its channel by event name and is sent at once on the main thread, or queued and
 * drained there when it comes from another thread. This rests on channels being removed on the
 * main thread only. Pages and include paths named by a process are resolved to real paths and
 * checked against the permitted folders before the engine sees them.
 */
#include "zolmservice/management/MoxLang.h"

#include <sys/stat.h>

#include <algorithm>

#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/net/ZOLMSendBatch.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr size_t kPostFixed = 28;
constexpr size_t kCreateFixed = 8;
// The session id alone, read as 8 big-endian bytes.
constexpr size_t kDestroyFixed = 8;

CMoxLang* ServiceMoxLang() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetMoxLang() : nullptr;
}

// The real path of `path` (relative ones below `base`), links and ".."
// followed; "" when it does not exist. A folder's path ends in "/".
CYMString RealPath(const CYMString& path, const CYMString& base) {
  // c_str() ends at the first NUL, so a path holding one would be resolved as a different, shorter
  // path.
  if (path.empty() || path.find('\0') != CYMString::npos) return CYMString();
  const CYMString full = path[0] == '/' ? path : CYMString(base + path);
  return OSAL_GetRealPath(full.c_str());
}

// `real` is the folder `prefix` (ending in "/") or lies below it.
bool Within(const CYMString& real, const CYMString& prefix) {
  // The closing "/" of the prefix keeps "/a/moxlang2/x" out of "/a/moxlang/". A folder that does
  // not exist resolves to "", which would be a prefix of every path and so matches nothing here.
  return !prefix.empty() && real.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

// ------------------------------------------------------------ bridge

CMoxLang::CMoxLang(CZOLM* owner) : m_owner(owner), m_alive(std::make_shared<char>(0)) {
  osal_printf("CMoxLang::CMoxLang\n");
}

CMoxLang::~CMoxLang() {
  // Goes first: a drain still waiting in the main queue holds a weak copy of this token and does
  // nothing once it has expired.
  m_alive.reset();
  CYMMutexGuard guard(m_mutex);
  for (auto& entry : m_channels) entry.second->ForgetBridge();
  m_channels.clear();
  m_handlers.clear();
}

int CMoxLang::OnZOLTUnInit() {
  // From here on the calls that test m_markVm answer with a failure or kNoSession.
  m_markVm.Reset();
  return CYM_OK;
}

int CMoxLang::InitMoxlang(CYMAutoPtr<markvm::IMarkVm>& engine) {
  m_markVm = engine;
  return CYM_OK;
}

bool CMoxLang::OnMainThread() {
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  return main && main->IsCurrentThread();
}

// The outcome is in `sessionid`, not in the result, which is CYM_OK also on failure. The mutex is
// taken only after the engine call, because OnBundleCreate locks it to record the new bundle.
int CMoxLang::CreateMoxLangAPP(const CYMString& page, XMLParams& params, uint64_t& sessionid, uint64_t owner) {
  sessionid = m_markVm ? m_markVm->CreateBundleAPP(page, params) : kNoSession;
  if (sessionid != kNoSession) {
    // The engine answers the id it allocated also for a page that did not
    // load (and gives that id to the next bundle): only a bundle it told
    // this sink of is there.
    CYMMutexGuard guard(m_mutex);
    // Owner 0 marks a bundle reported but not yet claimed. If the engine reports id 7, the map
    // holds 7 -> 0, and channel 3 turns that into 7 -> 3; an id that already has an owner is no
    // new bundle and is refused.
    auto it = m_bundles.find(sessionid);
    if (it == m_bundles.end() || it->second != 0) {
      sessionid = kNoSession;
    } else {
      it->second = owner;
    }
  }
  if (sessionid == kNoSession) CYM_TRACE(0, "CMoxLang::CreateMoxLangAPP, create app failure, page=" << page);
  return CYM_OK;
}

bool CMoxLang::IsBundleOf(uint64_t sessionid, uint64_t owner) const {
  CYMMutexGuard guard(m_mutex);
  auto it = m_bundles.find(sessionid);
  return it != m_bundles.end() && it->second == owner;
}

int CMoxLang::OnBundleCreate(markvm::CXmlSession* bundle) {
  const uint64_t id = markvm::GetBundleId(bundle);
  CYMMutexGuard guard(m_mutex);
  // Also clears an owner left from an earlier bundle with the same id, so a reused id starts
  // unclaimed.
  if (id != kNoSession) m_bundles[id] = 0;
  return CYM_OK;
}

int CMoxLang::OnBundleDestroy(markvm::CXmlSession* bundle) {
  const uint64_t id = markvm::GetBundleId(bundle);
  CYMMutexGuard guard(m_mutex);
  m_bundles.erase(id);
  return CYM_OK;
}

// Does not check the owner; the channels do so before they call. The entry in m_bundles is removed
// by OnBundleDestroy, not here.
int CMoxLang::DestroyMoxLangAPP(uint64_t sessionid) {
  return m_markVm ? m_markVm->DestroyBundleAPP(sessionid) : CYM_ERROR_FAILURE;
}

int CMoxLang::AddIncludePath(const CYMString& path) {
  if (!m_markVm) return CYM_ERROR_FAILURE;
  m_markVm->AddIncludePath(path);
  // Only paths ending in "/" are remembered, since InPageFolder compares by prefix. A remembered
  // folder is open to pages from then on.
  if (!path.empty() && path.back() == '/') {
    CYMMutexGuard guard(m_mutex);
    if (std::find(m_includePaths.begin(), m_includePaths.end(), path) == m_includePaths.end())
      m_includePaths.push_back(path);
  }
  return CYM_OK;
}

int CMoxLang::PostXmlEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& data) {
  if (!m_markVm) return CYM_ERROR_FAILURE;
  return m_markVm->PostXMLEvent(sessionid, objectid, name, params, data) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Unlike PostXmlEvent, this passes the engine's result on unchanged.
int CMoxLang::SendXmlEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                           CYMMessageBlock& data) {
  return m_markVm ? m_markVm->SendXMLEvent(sessionid, objectid, name, params, data) : CYM_ERROR_FAILURE;
}

int CMoxLang::AddEventHandler(const CYMString& name, CMoxLangClient* channel) {
  CYMMutexGuard guard(m_mutex);
  uint64_t id = 0;
  for (const auto& entry : m_channels) {
    if (entry.second == channel) id = entry.first;
  }
  // The first registration of a name wins: a second one fails, even from the same channel. The id
  // stays 0 for a channel that AddChannel has not entered.
  if (!id || m_handlers.count(name)) return CYM_ERROR_FAILURE;
  m_handlers.emplace(name, Handler{channel, id});
  return CYM_OK;
}

size_t CMoxLang::GetHandlerCount() const {
  CYMMutexGuard guard(m_mutex);
  return m_handlers.size();
}

uint64_t CMoxLang::AddChannel(CMoxLangClient* channel) {
  CYMMutexGuard guard(m_mutex);
  // Ids are counted up and not given out again, so a queued event for a channel that has gone
  // cannot reach a later one. The same id marks the owner of a bundle.
  const uint64_t id = m_nextChannel++;
  m_channels.emplace(id, channel);
  return id;
}

// The channel and its handlers go under one lock, so no lookup finds a handler whose channel has
// left. Its event names become free again; events still queued for it are skipped by DrainPending.
void CMoxLang::RemoveChannel(uint64_t id) {
  CYMMutexGuard guard(m_mutex);
  m_channels.erase(id);
  for (auto it = m_handlers.begin(); it != m_handlers.end();) {
    it = it->second.channelId == id ? m_handlers.erase(it) : std::next(it);
  }
}

int CMoxLang::HandleMoxLangXmlPostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name,
                                        XMLParams& params, CYMMessageBlock& data) {
  Handler handler{nullptr, 0};
  {
    CYMMutexGuard guard(m_mutex);
    auto it = m_handlers.find(name);
    if (it == m_handlers.end()) return CYM_ERROR_FAILURE;
    // Copied out so that the mutex is not held while the event is encoded or sent.
    handler = it->second;
  }
  // Channels go only on the main thread: there the one found is there.
  if (OnMainThread()) return handler.channel->PostEvent(sessionid, objectid, name, params, data);

  size_t size = 0;
  // Encoded now, because `params` and `data` are the caller's and need not exist any more when the
  // drain runs.
  std::unique_ptr<char[]> body = CZOLMMoxLangCodec::BuildEvent(sessionid, objectid, name, params, data, size);
  if (!body) return CYM_ERROR_FAILURE;
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  IYMEventQueue* queue = main ? main->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  // Held until after PostEvent. Otherwise the drain could run before m_drainPosted is set, the
  // flag would then stay true with no drain waiting, and later events would never leave the queue.
  // It also ensures that pop_back below removes the entry just pushed.
  CYMMutexGuard guard(m_mutex);
  m_pending.push_back(Pending{handler.channelId, std::move(body), size});
  // Calls made while a drain waits go with it.
  if (m_drainPosted) return CYM_OK;
  std::weak_ptr<char> alive = m_alive;
  const int rv = queue->PostEvent(MakeEvent([this, alive] {
    if (!alive.expired()) DrainPending();
    return CYM_OK;
  }));
  if (rv == CYM_OK) {
    m_drainPosted = true;
  } else {
    m_pending.pop_back();
  }
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

void CMoxLang::DrainPending() {
  std::vector<Pending> pending;
  {
    CYMMutexGuard guard(m_mutex);
    // Taking the list and clearing the flag belong in the same lock: an event arriving during the
    // sends below then posts a drain of its own. With three events queued before this runs, the
    // first has posted the drain and all three go out here in order.
    pending.swap(m_pending);
    m_drainPosted = false;
  }
  CZOLMSendBatch batch(nullptr);
  for (const Pending& p : pending) {
    CMoxLangClient* channel = nullptr;
    {
      CYMMutexGuard guard(m_mutex);
      // Looked up again by id, as the channel may have gone since the event was queued.
      auto it = m_channels.find(p.channelId);
      if (it != m_channels.end()) channel = it->second;
    }
    // Channels go on this thread only: one found here is there to send.
    if (channel) channel->SendBody(utils::ZOLM_SCRIPT_SERVICE_POST_EVENT, p.body.get(), p.size);
  }
}

int CMoxLang::OnXMLRemoteCall(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                              CYMMessageBlock& data) {
  // Both engine callbacks take this route, and any other error, such as an endpoint's own code, is
  // reduced to CYM_ERROR_FAILURE.
  return HandleMoxLangXmlPostEvent(sessionid, objectid, name, params, data) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CMoxLang::OnXMLRemoteEventCall(uint64_t sessionid, uint64_t objectid, const CYMString& name,
                                   XMLParams& params, CYMMessageBlock& data) {
  return HandleMoxLangXmlPostEvent(sessionid, objectid, name, params, data) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

bool CMoxLang::InPageFolder(const CYMString& real) const {
  const CYMString root = utils::GetZOLMRoot();
  // With an empty root the folders below would be looked for at the top of the file system.
  if (root.empty() || real.empty()) return false;
  // The folders as they resolve now: a link among them is followed.
  for (const char* closed : {"/conf/", "/system/"}) {
    const CYMString folder = OSAL_GetRealPath((root + closed).c_str());
    if (Within(real, folder)) return false;
  }
  for (const char* open : {"/moxlang/", "/xmlpylib/"}) {
    if (Within(real, OSAL_GetRealPath((root + open).c_str()))) return true;
  }
  CYMMutexGuard guard(m_mutex);
  for (const CYMString& folder : m_includePaths) {
    if (Within(real, folder)) return true;
  }
  return false;
}

// Relative pages count from the moxlang folder: "a/b.xml" becomes <root>/moxlang/a/b.xml.
// InPageFolder refuses an empty path before stat is reached, and only a regular file passes.
// Callers must use the returned path, since that is the one checked.
CYMString CMoxLang::ResolvePage(const CYMString& page) const {
  const CYMString real = RealPath(page, utils::GetZOLMRoot() + "/moxlang/");
  struct stat st;
  if (!InPageFolder(real) || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return CYMString();
  return real;
}

CYMString CMoxLang::ResolveIncludePath(const CYMString& path) const {
  // Relative paths count from the root here, not from the moxlang folder as pages do:
  // "moxlang/lib" names the folder "a page would call "lib".
  const CYMString real = RealPath(path, utils::GetZOLMRoot() + "/");
  // OSAL_GetRealPath ends a folder's path in "/".
  return InPageFolder(real) && real.back() == '/' ? real : CYMString();
}

// ------------------------------------------------------------ a process's channel

CMoxLangClient::CMoxLangClient(CZOLMServerEndpoint* endpoint) : CMoxLangClient(ServiceMoxLang(), endpoint) {}

CMoxLangClient::CMoxLangClient(CMoxLang* bridge, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the script language", endpoint), m_moxLang(bridge) {
  // Without a bridge the channel is not entered anywhere and its message handlers refuse what they
  // get.
  if (m_moxLang) m_channelId = m_moxLang->AddChannel(this);
}

CMoxLangClient::~CMoxLangClient() {
  if (!m_moxLang) return;
  // Comes before the bundles are ended, so an event raised meanwhile is no longer routed to this
  // object. The owner marks in m_bundles are untouched by it, which IsBundleOf below relies on.
  m_moxLang->RemoveChannel(m_channelId);
  if (!m_moxLang->GetMarkVm()) return;
  // Only bundles still its own: an id the engine ended and gave to another
  // process's bundle is that one's.
  for (uint64_t id : m_sessions) {
    if (m_moxLang->IsBundleOf(id, m_channelId)) m_moxLang->DestroyMoxLangAPP(id);
  }
}

int CMoxLangClient::OnZOLMMessage(uint16_t type, uint32_t /*argument*/, const char* body, size_t length) {
  ++m_count;
  // A null body counts as empty whatever length came with it, so the length checks in the handlers
  // cover it.
  if (!body) length = 0;
  switch (type) {
    case utils::ZOLM_SCRIPT_REGIST_EVENT:
      // A refusal is not answered.
      return m_moxLang ? m_moxLang->AddEventHandler(CYMString(body ? body : "", length), this) : CYM_ERROR_FAILURE;
    case utils::ZOLM_SCRIPT_POST_EVENT:
      return HandlePost(body, length);
    case utils::ZOLM_SCRIPT_CREATE_APP:
      return HandleCreate(body, length);
    case utils::ZOLM_SCRIPT_DESTROY_APP:
      return HandleDestroy(body, length);
    case utils::ZOLM_SCRIPT_ADD_INCLUDE_PATH:
      return HandleIncludePath(body, length);
    default:
      osal_printf("moxlang zolm error type=%d\n", static_cast<int>(type));
      return CYM_ERROR_FAILURE;
  }
}

int CMoxLangClient::HandlePost(const char* body, size_t length) {
  if (!m_moxLang || !m_moxLang->GetMarkVm()) return CYM_ERROR_FAILURE;
  CZOLMMoxLangCodec::Event event;
  // The shortest possible length is tested before the codec reads the body.
  if (length < kPostFixed || !CZOLMMoxLangCodec::ReadEvent(body, length, event)) return CYM_ERROR_FAILURE;
  // Events go into this process's own bundles only.
  if (!SessionIdValidate(event.session)) {
    CYM_TRACE(0, "CMoxLangClient::OnZOLMMessage, post to a session not of this process, sessionid="
                     << static_cast<unsigned long long>(event.session));
    return CYM_ERROR_FAILURE;
  }
  // The block borrows event.data and must not free it, hence DONT_DELETE. Without a payload it
  // gets neither pointer nor flag.
  CYMMessageBlock data(event.dataLength, event.dataLength ? event.data : nullptr,
                       event.dataLength ? uint32_t(CYMMessageBlock::DONT_DELETE) : 0u, event.dataLength);
  // The engine's refusal is not answered.
  m_moxLang->PostXmlEvent(event.session, event.object, event.name, event.params, data);
  return CYM_OK;
}

// A body that cannot be read gets no answer. Any other request is answered with the page name as
// the process sent it, and with kNoSession for the id when no bundle was made.
int CMoxLangClient::HandleCreate(const char* body, size_t length) {
  if (length < kCreateFixed) return CYM_ERROR_FAILURE;
  CZOLMMoxLangCodec::CReader in(body, length);
  CYMString page;
  XMLParams params;
  if (!in.GetText(page) || !in.GetParams(params)) return CYM_ERROR_FAILURE;
  if (!m_moxLang || !m_moxLang->GetMarkVm()) {
    CYM_TRACE(0, "CMoxLangClient::OnZOLMMessage, no script engine yet, page=" << utils::ZOLMPrintableText(page));
    SendCreateApp(page, CMoxLang::kNoSession);
    return CYM_ERROR_FAILURE;
  }
  const CYMString resolved = m_moxLang->ResolvePage(page);
  if (resolved.empty()) {
    CYM_TRACE(0, "CMoxLangClient::OnZOLMMessage, the page is no file of the page folders, page="
                     << utils::ZOLMPrintableText(page));
    SendCreateApp(page, CMoxLang::kNoSession);
    return CYM_ERROR_FAILURE;
  }
  uint64_t id = CMoxLang::kNoSession;
  m_moxLang->CreateMoxLangAPP(resolved, params, id, m_channelId);
  // The id may still be listed from an earlier bundle that the engine has ended, so it is added
  // only when absent.
  if (id != CMoxLang::kNoSession && std::find(m_sessions.begin(), m_sessions.end(), id) == m_sessions.end()) {
    m_sessions.push_back(id);
  }
  SendCreateApp(page, id);
  return id == CMoxLang::kNoSession ? CYM_ERROR_FAILURE : CYM_OK;
}

int CMoxLangClient::HandleDestroy(const char* body, size_t length) {
  if (!m_moxLang || !m_moxLang->GetMarkVm() || length < kDestroyFixed) return CYM_ERROR_FAILURE;
  // Big-endian: the bytes 00 00 00 00 00 00 01 02 give session 258.
  const uint64_t id = CYMGetBE64(body);
  if (id == 0 || id == CMoxLang::kNoSession || !SessionIdValidate(id)) {
    CYM_TRACE(0, "CMoxLangClient::OnZOLMMessage, try to destroy invalid session, sessionid="
                     << static_cast<unsigned long long>(id));
    return CYM_ERROR_FAILURE;
  }
  m_moxLang->DestroyMoxLangAPP(id);
  // The id leaves the list whatever the engine answered.
  m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), id), m_sessions.end());
  return CYM_OK;
}

int CMoxLangClient::HandleIncludePath(const char* body, size_t length) {
  if (!m_moxLang || !m_moxLang->GetMarkVm()) return CYM_ERROR_FAILURE;
  // Built from the length, as the body need not end in NUL. An empty path resolves to "" and is
  // refused below.
  const CYMString path(body ? body : "", length);
  const CYMString resolved = m_moxLang->ResolveIncludePath(path);
  if (resolved.empty()) {
    CYM_TRACE(0, "CMoxLangClient::OnZOLMMessage, the include path is no folder of the page folders, path="
                     << utils::ZOLMPrintableText(path));
    return CYM_ERROR_FAILURE;
  }
  m_moxLang->AddIncludePath(resolved);
  return CYM_OK;
}

// Tidies the list before searching it: with sessions 5 and 9 listed and 5 ended by the engine, the
// list shrinks to 9 and a request for 5 is refused. An id that now belongs to another channel's
// bundle drops out the same way.
bool CMoxLangClient::SessionIdValidate(uint64_t sessionid) {
  // Bundles the engine has ended since leave the list.
  if (m_moxLang) {
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [&](uint64_t id) { return !m_moxLang->IsBundleOf(id, m_channelId); }),
                     m_sessions.end());
  }
  CYM_TRACE(3, "SessionIdValidate, size=" << static_cast<int>(m_sessions.size()));
  if (sessionid == CMoxLang::kNoSession) return false;
  return std::find(m_sessions.begin(), m_sessions.end(), sessionid) != m_sessions.end();
}

int CMoxLangClient::SendBody(uint16_t type, const char* body, size_t length) {
  return m_endpoint ? m_endpoint->SendZOLMMessage(type, 0, body, length) : CYM_ERROR_FAILURE;
}

// The direct way for calls already on the main thread. Queued events were encoded earlier and go
// to SendBody without passing here.
int CMoxLangClient::PostEvent(uint64_t sessionid, uint64_t objectid, const CYMString& name, XMLParams& params,
                              CYMMessageBlock& data) {
  size_t size = 0;
  std::unique_ptr<char[]> body = CZOLMMoxLangCodec::BuildEvent(sessionid, objectid, name, params, data, size);
  if (!body) return CYM_ERROR_FAILURE;
  return SendBody(utils::ZOLM_SCRIPT_SERVICE_POST_EVENT, body.get(), size);
}

int CMoxLangClient::SendCreateApp(const CYMString& page, uint64_t sessionid) {
  // 8 bytes of session id, 4 of page length, then the page without a terminator. For "a.xml" that
  // makes 17 bytes, with the length 5 at offset 8 and the text from offset 12.
  const size_t size = 12 + page.size();
  std::unique_ptr<char[]> body = CZOLMMoxLangCodec::NewBody(size);
  if (!body) return CYM_ERROR_FAILURE;
  CYMPutBE64(body.get(), sessionid);
  CYMPutBE32(body.get() + 8, static_cast<uint32_t>(page.size()));
  memcpy(body.get() + 12, page.data(), page.size());
  return SendBody(utils::ZOLM_SCRIPT_CREATE_ANSWER, body.get(), size);
}

}  // namespace zolmservice
}  // namespace zolm
