/*
 * Links the sessions and streams of an HTTP/2 library to script objects and events. The server
 * object listens or connects, and wraps a new library session as a transport with an id of its
 * own; that session in turn wraps the library's streams by stream id. Body chunks gather in a
 * stream and go to the owner's data event when the stream ends, and the script answers by naming
 * the two ids. Sessions and streams keep plain pointers upwards, so teardown must first cut the
 * library's callbacks and then these pointers. A script variable may hold a stream or session
 * longer than its parent does.
 */
#include "objects/Http2Objects.h"

#include <functional>
#include <map>
#include <utility>

#include "markvm/XmlParams.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// The parameters a peer's header may not replace: they name the link, the
// stream and the class object the event belongs to.
bool IsProtectedName(const CYMString& name) {
  return name == "transportid" || name == "streamid" || name == "objectid";
}

// One parameter per header; a repeated name keeps its last value.
void AddHeaders(XMLParams& params, const auxkit::Http2Headers& headers) {
  std::map<CYMString, CYMString> gathered;
  // Gathering before adding lets the last value win: "x-a: 1" followed by "x-a: 2" adds one
  // parameter, 2. The parameters come out in name order, not in the order received.
  headers.DumpHeader([&](const CYMString& name, const CYMString& value) { gathered[name] = value; });
  for (auto& entry : gathered) {
    if (!IsProtectedName(entry.first)) params.AddParam(entry.first, entry.second);
  }
}

// Posts the owner's data event of a stream: the link and stream ids, what
// `describe` adds, the body, the class object id and the headers.
void PostStreamData(CHttp2ServerObj* owner, uint64_t transportId, uint64_t streamId, const CYMString& body,
                    const auxkit::Http2Headers& headers, const std::function<void(XMLParams&)>& describe) {
  // The headers go in last, after the event's own parameters. The class object id is sent twice:
  // as a parameter for the script and as the target of the post.
  XMLParams params;
  params.AddParam("transportid", U64ToStr(transportId));
  params.AddParam("streamid", U64ToStr(streamId));
  describe(params);
  params.AddParam("eventdata", body);
  params.AddParam("objectid", U64ToStr(owner->GetClassObjectId()));
  AddHeaders(params, headers);
  CYMMessageBlock empty(0);
  owner->GetMarkVm()->PostXMLEvent(owner->GetSessionId(), owner->GetClassObjectId(), owner->GetDataEventName(),
                                   params, empty);
}

}  // namespace

// ------------------------------------------------------------------ stream

CHttp2Stream::CHttp2Stream(CMarkVm* engine, CHttp2Session* session, CYMAutoPtr<moxhttp2::IYMHttp2Stream>& stream)
    : CDataTypeBase(engine, OBJ_HTTP2_STREAM, ServiceObjectTypeName(OBJ_HTTP2_STREAM)),
      m_session(session),
      m_stream(stream),
      m_streamId(stream ? stream->GetStreamId() : 0) {
  osal_printf("CHttp2Stream::CHttp2Stream,m_streamid=%d\n", static_cast<int>(m_streamId));
}

CHttp2Stream::~CHttp2Stream() {
  // The id has a member of its own because an earlier DetachSession may already have emptied
  // m_stream.
  osal_printf("CHttp2Stream::~CHttp2Stream,m_streamid=%d\n", static_cast<int>(m_streamId));
  if (m_data) m_data->DestroyChained();
  m_data = nullptr;
  DetachSession();
}

// Cuts both links, after which the stream sends nothing and reports nothing: the methods that need
// m_stream fail. A second call has no effect.
void CHttp2Stream::DetachSession() {
  m_session = nullptr;
  if (!m_stream) return;
  // The member is emptied before the library is called, so a call that comes back in meanwhile
  // finds no stream. The null sink ends the callbacks into this object.
  CYMAutoPtr<moxhttp2::IYMHttp2Stream> stream(std::move(m_stream));
  stream->OpenWithSink(nullptr);
}

int CHttp2Stream::Open() {
  if (!m_stream || m_stream->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  // A server stream is reported once on opening, if its method is known by then, and again with
  // the gathered body from OnDataEndStream. A script must expect both events for one request.
  if (m_session && !m_session->IsClientSide()) ServerReport();
  return CYM_OK;
}

void CHttp2Stream::OnStreamDataChunkRecv(CYMMessageBlock& data, moxhttp2::IYMHttp2Stream*) {
  // The block belongs to the caller, so the stream keeps a duplicate and chains it behind the
  // earlier chunks.
  CYMMessageBlock* chunk = data.DuplicateChained();
  if (!chunk) return;
  if (m_data)
    m_data->Append(chunk);
  else
    m_data = chunk;
}

void CHttp2Stream::OnDataEndStream() {
  // A detached stream has no owner to report to.
  if (!m_session) return;
  if (m_session->IsClientSide())
    ClientReport();
  else
    ServerReport();
  if (m_data) m_data = m_data->ReclaimGarbage();
}

CYMString CHttp2Stream::Body() const { return m_data ? m_data->FlattenChained() : CYMString(); }

void CHttp2Stream::ServerReport() {
  osal_printf("CHttp2Stream::ServerDataRecv\n");
  // GetOwner gives null once the server object is gone, so a late stream end posts nothing.
  CHttp2ServerObj* owner = m_session ? m_session->GetOwner() : nullptr;
  if (!owner || !m_stream) return;
  auxkit::Http2Headers headers;
  m_stream->GetAllRequestHeaders(headers);
  CYMString method;
  // Without a request method there is no event at all; a missing path is sent as it stands.
  if (m_stream->GetRequestMethod(method) != CYM_OK) return;
  CYMString path;
  m_stream->GetRequestPath(path);
  PostStreamData(owner, m_session->GetTransportId(), m_streamId, Body(), headers, [&](XMLParams& params) {
    params.AddParam("requestpath", path);
    params.AddParam("method", method);
  });
}

void CHttp2Stream::ClientReport() {
  osal_printf("CHttp2Stream::OnDataRecv\n");
  CHttp2ServerObj* owner = m_session ? m_session->GetOwner() : nullptr;
  if (!owner || !m_stream) return;
  auxkit::Http2Headers headers;
  m_stream->GetAllResponseHeaders(headers);
  // Stays 0 if the library gives no status, and the event then says "0".
  long status = 0;
  m_stream->GetResponseStatus(status);
  PostStreamData(owner, m_session->GetTransportId(), m_streamId, Body(), headers, [&](XMLParams& params) {
    params.AddParam("status", U64ToStr(static_cast<uint32_t>(status)));
  });
}

int CHttp2Stream::Http2Response(uint32_t status, CYMMessageBlock& body, auxkit::Http2Headers& headers) {
  osal_printf("CHttp2Stream::Http2Response status=%d,msglength=%d\n", static_cast<int>(status),
              static_cast<int>(body.GetChainedLength()));
  if (!m_stream) return CYM_ERROR_FAILURE;
  // The library's own error codes are folded into CYM_ERROR_FAILURE.
  return m_stream->SendResponse(status, body, headers, true) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CHttp2Stream::Http2Request(const CYMString& method, CYMMessageBlock& body, auxkit::Http2Headers& headers) {
  if (!m_stream) return CYM_ERROR_FAILURE;
  osal_printf("CHttp2Stream::Http2Request strmethod=%s,msglength=%d\n", method.c_str(),
              static_cast<int>(body.GetChainedLength()));
  // The request goes out through the library session, not through this stream; m_stream only shows
  // that the stream is still attached.
  moxhttp2::IYMHttp2Session* session = m_session ? m_session->GetLibrarySession() : nullptr;
  return session ? session->SendRequest(method, body, headers) : CYM_ERROR_FAILURE;
}

int CHttp2Stream::AddRequestHead(const CYMString& name, const CYMString& value) {
  return m_stream ? m_stream->SetOrAddRequestHeader(name, value) : CYM_ERROR_FAILURE;
}

int CHttp2Stream::AddResponseHead(const CYMString& name, const CYMString& value) {
  return m_stream ? m_stream->SetOrAddResponseHeader(name, value) : CYM_ERROR_FAILURE;
}

// ----------------------------------------------------------------- session

CHttp2Session::CHttp2Session(CMarkVm* engine, uint32_t transportId, int64_t sessionId,
                             CYMAutoPtr<moxhttp2::IYMHttp2Session>& session, CHttp2ServerObj* owner,
                             bool clientSide)
    : CNetworkTransportObj(engine, transportId, sessionId),
      m_engine(engine),
      m_session(session),
      m_owner(owner),
      m_ownerId(owner ? owner->GetObjectId() : 0),
      m_clientSide(clientSide) {}

// Callbacks are cut first, then the disconnected event is posted, then the streams go. After
// OwnerEnding the first two steps find nothing left to do.
CHttp2Session::~CHttp2Session() {
  Disconnect(0);
  PostDisconnected();
  Clear();
}

CHttp2ServerObj* CHttp2Session::GetOwner() const {
  // m_owner is a plain pointer and may be stale, so it is checked together with the object id
  // taken at construction before anyone uses it.
  return m_owner && CValueObject::IsLiveObject(GetEngine(), m_owner, m_ownerId) ? m_owner : nullptr;
}

void CHttp2Session::PostDisconnected() {
  // Only a session that Open has announced gets a disconnected event, and clearing the flag first
  // keeps it to one.
  if (!m_opened) return;
  m_opened = false;
  // While the owner is ending, the pointer is used without the live check: the call comes from the
  // owner's own destructor.
  if (CHttp2ServerObj* owner = m_ownerEnding ? m_owner : GetOwner())
    owner->PostDisConnectedEvent(owner->GetDisconnectedEventName(), GetTransportId());
}

// Called by the owner's destructor. m_owner is cleared last because PostDisconnected still needs
// it; a session that a script holds longer then has no owner to call.
void CHttp2Session::OwnerEnding() {
  Disconnect(0);
  m_ownerEnding = true;
  PostDisconnected();
  Clear();
  m_owner = nullptr;
}

int CHttp2Session::Open() {
  CHttp2ServerObj* owner = GetOwner();
  if (!m_session || !owner || m_session->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  owner->PostConnectedEvent(owner->GetConnectedEventName(), GetTransportId());
  // Set once the connected event is posted, so PostDisconnected has its counterpart even if the
  // session is dropped right afterwards.
  m_opened = true;
  return CYM_OK;
}

int CHttp2Session::Disconnect(long reason) {
  if (!m_session) return CYM_OK;
  // The session is taken out of the member and loses its sink before it is disconnected. Otherwise
  // the library could call OnSessionDisconnect from inside, and the removal there may destroy this
  // object. A second call returns CYM_OK.
  CYMAutoPtr<moxhttp2::IYMHttp2Session> session(std::move(m_session));
  session->OpenWithSink(nullptr);
  session->SessionDisconnect(reason);
  return CYM_OK;
}

void CHttp2Session::Clear() {
  std::unordered_map<uint32_t, CYMAutoPtr<CHttp2Stream>> streams;
  // The loop runs over a local table, so a RemoveStream that comes in during teardown finds
  // m_streams empty and cannot upset the iteration.
  streams.swap(m_streams);
  for (auto& entry : streams) {
    entry.second->Disconnect(0);
    entry.second->DetachSession();
  }
  streams.clear();
  CNetworkTransportObj::Clear();
}

int CHttp2Session::GetStream(CMarkVm*, uint32_t streamId, CHttp2Stream** out) {
  if (!m_session) return CYM_ERROR_FAILURE;
  auto it = m_streams.find(streamId);
  if (it == m_streams.end()) {
    osal_printf("[ERR] CHttp2Session::GetStream can not find stream streamid=%d\n", static_cast<int>(streamId));
    return CYM_ERROR_FAILURE;
  }
  // The pointer is lent: the table holds the reference, and RemoveStream may end it. A null `out`
  // merely asks whether the stream exists.
  if (out) *out = it->second.Get();
  return CYM_OK;
}

int CHttp2Session::RemoveStream(uint32_t streamId) {
  auto it = m_streams.find(streamId);
  if (it == m_streams.end()) return CYM_ERROR_FAILURE;
  // The local reference keeps the stream alive past the erase, so it can still be detached.
  CYMAutoPtr<CHttp2Stream> stream(std::move(it->second));
  m_streams.erase(it);
  // A script variable may hold it further: it lets go of this session.
  stream->DetachSession();
  return CYM_OK;
}

int CHttp2Session::CreateStream(CMarkVm*, const CYMString& method, CYMMessageBlock& body,
                                auxkit::Http2Headers& headers) {
  if (!m_session) return CYM_ERROR_FAILURE;
  // No wrapper is made here. Streams enter m_streams only through OnStreamCreate, when the library
  // reports them.
  return m_session->OpenRequestStream(method, body, headers);
}

void CHttp2Session::OnStreamCreate(CYMAutoPtr<moxhttp2::IYMHttp2Stream>& stream) {
  if (!stream) return;
  const uint32_t id = stream->GetStreamId();
  osal_printf("CHttp2Session::OnStreamCreate streamid=%d\n", static_cast<int>(id));
  // A second report of an id is ignored, and the first stream keeps its place.
  if (m_streams.count(id)) return;
  CYMAutoPtr<CHttp2Stream> made(MakeServiceObject<CHttp2Stream>(m_engine, this, stream));
  if (!made) return;
  if (made->Open() != CYM_OK) {
    // The failed stream is cut from the library and from this session before the local reference
    // goes.
    made->DetachSession();
    return;
  }
  // Entered only after Open has succeeded, so GetStream does not find the stream while it is
  // opening.
  m_streams.emplace(id, made);
}

void CHttp2Session::OnStreamDestroy(moxhttp2::IYMHttp2Stream* stream) {
  if (!stream) return;
  const uint32_t id = stream->GetStreamId();
  osal_printf("CHttp2Session::OnStreamDestroy streamid=%d\n", static_cast<int>(id));
  // Later answers that name this stream id fail, because the lookup no longer finds it.
  RemoveStream(id);
}

void CHttp2Session::OnSessionDisconnect(moxhttp2::IYMHttp2Session*) {
  // The removal may destroy this session: nothing after it.
  if (CHttp2ServerObj* owner = GetOwner()) owner->RemoveTransport(GetTransportId());
}

// ------------------------------------------------------------------ object

CHttp2ServerObj::CHttp2ServerObj(CMarkVm* engine, const CYMString& connectedEvent,
                                 const CYMString& disconnectedEvent, const CYMString& dataEvent, uint64_t sessionId,
                                 uint64_t objectId)
    : CNetworkAcceptorDataType(engine, OBJ_HTTP2_SERVER, ServiceObjectTypeName(OBJ_HTTP2_SERVER), sessionId,
                               objectId),
      m_engine(engine),
      m_connectedEvent(connectedEvent),
      m_disconnectedEvent(disconnectedEvent),
      m_dataEvent(dataEvent) {}

CHttp2ServerObj::~CHttp2ServerObj() {
  // Listening stops and the connector goes first, so that no new session joins while the table is
  // being emptied.
  Clear();
  m_client.Reset();
  // The sessions go while the event names are valid, each opened one with
  // its disconnected event.
  for (uint32_t id = 1; id <= 8000 && GetTransportCount() > 0; ++id) {
    // Null for an unused id and for a transport of another class; both are skipped. The count in
    // the loop condition ends the scan as soon as the table is empty.
    CHttp2Session* session = FindSession(id);
    if (!session) continue;
    // Needed besides the removal, since a script variable may keep the session alive after it has
    // left the table.
    session->OwnerEnding();
    RemoveTransport(id);
  }
}

void CHttp2ServerObj::Clear() {
  if (m_acceptor) {
    // The member is empty before StopListen runs, so a second Clear does not stop the acceptor
    // again.
    CYMAutoPtr<moxhttp2::IYMHttp2Acceptor> acceptor(std::move(m_acceptor));
    acceptor->StopListen(0);
  }
  CNetworkAcceptorDataType::Clear();
}

int CHttp2ServerObj::StartServer(const CYMInetAddr& address, const CYMString& certificate, const CYMString& key) {
  // Both texts are required; there is no listening without a certificate.
  if (certificate.empty() || key.empty()) return CYM_ERROR_FAILURE;
  m_acceptor.Reset();
  if (moxhttp2::IMoxHttp2::Instance()->CreateHttp2Acceptor(m_acceptor, certificate, key) != CYM_OK || !m_acceptor) {
    m_acceptor.Reset();
    osal_printf("CHttp2ServerObj::StartServer strcert=%s,strkey=%s\n", certificate.c_str(), key.c_str());
    return CYM_ERROR_FAILURE;
  }
  if (m_acceptor->StartListen(this, address) != CYM_OK) {
    // After a failed start the member is null again, so a set m_acceptor means that listening was
    // started.
    m_acceptor.Reset();
    CYM_TRACE(0, "CHttp2ServerObj::StartServer error " << address.GetIpDisplayName() << ",port=" << address.GetPort());
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CHttp2ServerObj::StartConnect(const CYMString& url) {
  m_client.Reset();
  if (moxhttp2::IMoxHttp2::Instance()->CreateHttp2Connector(m_client) != CYM_OK || !m_client) {
    m_client.Reset();
    return CYM_ERROR_FAILURE;
  }
  // CYM_OK means only that the attempt has begun. The session comes later through
  // OnSesstionConnected, and the connected event follows from there.
  if (m_client->AsyncOpen(url, this, nullptr) != CYM_OK) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

void CHttp2ServerObj::OnSessionCreation(CYMAutoPtr<moxhttp2::IYMHttp2Session>& session) { NewSession(session, false); }

void CHttp2ServerObj::OnSesstionConnected(long, CYMAutoPtr<moxhttp2::IYMHttp2Session>& session) {
  // The status argument is not looked at: an empty session makes NewSession return without an
  // event.
  NewSession(session, true);
}

// Both directions meet here; `clientSide` later decides whether streams report a request or a
// response.
void CHttp2ServerObj::NewSession(CYMAutoPtr<moxhttp2::IYMHttp2Session>& session, bool clientSide) {
  if (!session) return;
  // A connection the object cannot keep is closed, not left open unowned.
  const uint32_t id = AllocId();
  // An id of 0 means that none was available.
  if (id == 0) {
    session->SessionDisconnect(0);
    return;
  }
  CYMAutoPtr<CNetworkTransportObj> link(MakeServiceObject<CHttp2Session>(
      m_engine, id, static_cast<int64_t>(GetSessionId()), session, this, clientSide));
  // Open posts the connected event; the engine handles it once the session
  // is in the table.
  if (!link || link->Open() != CYM_OK || AddTransport(id, link) != CYM_OK) {
    if (!link) session->SessionDisconnect(0);  // a link that was made disconnects when it goes
    // The link goes before its id is freed, so its disconnected event is posted while no other
    // session can have the same id.
    link.Reset();
    FreeId(id);
  }
}

CHttp2Session* CHttp2ServerObj::FindSession(uint32_t transportId) const {
  // Gives null both for an unknown id and for a transport that is not an HTTP/2 session.
  return dynamic_cast<CHttp2Session*>(FindTransport(transportId));
}

// Null if either id is unknown. The stream is lent by its session, so use it at once and do not
// keep it.
CHttp2Stream* CHttp2ServerObj::FindStream(uint32_t transportId, uint32_t streamId) {
  CHttp2Session* session = FindSession(transportId);
  CHttp2Stream* stream = nullptr;
  if (!session || session->GetStream(m_engine, streamId, &stream) != CYM_OK) return nullptr;
  return stream;
}

int CHttp2ServerObj::Http2Request(uint32_t transportId, const CYMString& method, CYMMessageBlock& body,
                                  auxkit::Http2Headers& headers) {
  CHttp2Session* session = FindSession(transportId);
  if (!session) return CYM_ERROR_FAILURE;
  // Does the same as CreateHttp2Stream, except that error codes are folded into CYM_ERROR_FAILURE.
  return session->CreateStream(m_engine, method, body, headers) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CHttp2ServerObj::CreateHttp2Stream(CMarkVm* engine, uint32_t transportId, const CYMString& method,
                                       CYMMessageBlock& body, auxkit::Http2Headers& headers) {
  CHttp2Session* session = FindSession(transportId);
  if (!session) return CYM_ERROR_FAILURE;
  return session->CreateStream(engine, method, body, headers);
}

int CHttp2ServerObj::GetHttp2Stream(CMarkVm* engine, uint32_t transportId, uint32_t streamId, CHttp2Stream** out) {
  CNetworkTransportObj* link = FindTransport(transportId);
  if (!link) {
    osal_printf("[ERR] CHttp2ServerObj::GetHttp2Stream can not find transport id=%d, streamid=%d\n",
                static_cast<int>(transportId), static_cast<int>(streamId));
    return CYM_ERROR_FAILURE;
  }
  // The lookup is done in two steps so that only an unknown id is logged; another kind of
  // transport fails silently.
  auto* session = dynamic_cast<CHttp2Session*>(link);
  if (!session) return CYM_ERROR_FAILURE;
  return session->GetStream(engine, streamId, out);
}

int CHttp2ServerObj::AddResponseHead(uint32_t transportId, uint32_t streamId, const CYMString& name,
                                     const CYMString& value) {
  CHttp2Stream* stream = FindStream(transportId, streamId);
  return stream ? stream->AddResponseHead(name, value) : CYM_ERROR_FAILURE;
}

int CHttp2ServerObj::AddRequestHead(uint32_t transportId, uint32_t streamId, const CYMString& name,
                                    const CYMString& value) {
  CHttp2Stream* stream = FindStream(transportId, streamId);
  return stream ? stream->AddRequestHead(name, value) : CYM_ERROR_FAILURE;
}

int CHttp2ServerObj::Http2Response(uint32_t transportId, uint32_t streamId, uint32_t status, CYMMessageBlock& body) {
  CHttp2Stream* stream = FindStream(transportId, streamId);
  if (!stream) return CYM_ERROR_FAILURE;
  // No headers are passed with the answer itself: those the script wants must have been set on the
  // stream with AddResponseHead before this call.
  auxkit::Http2Headers none;
  return stream->Http2Response(status, body, none);
}

int CHttp2ServerObj::DestroyStream(uint32_t transportId, uint32_t streamId) {
  CHttp2Session* session = FindSession(transportId);
  // If the library later reports the same stream as destroyed, RemoveStream finds nothing and
  // changes nothing.
  return session ? session->RemoveStream(streamId) : CYM_ERROR_FAILURE;
}

}  // namespace markvm
