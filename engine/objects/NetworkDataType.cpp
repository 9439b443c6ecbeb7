/*
 * Keeps the links of a server object in a table by transport id and posts network events to the
 * engine. A link enters through AddTransport, is reached by id for sending, and leaves through
 * RemoveTransport. Ids come from an allocator owned by the object and go back to it by way of the
 * engine's queue, behind the events that still name them. PostNetworkEvent builds the parameters
 * for the event methods of both the server and the client base class.
 */
#include "objects/NetworkDataType.h"

#include "markvm/XmlParams.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// Starting at 1 leaves 0 to mean "no id", as HasFreeId tests. The range holds per object: two
// servers can each have a link 1.
const uint32_t kFirstTransportId = 1;
const uint32_t kLastTransportId = 8000;

}  // namespace

// The texts are literals, so nobody frees them. A kind without a case gives nullptr, which a
// caller has to rule out before using the result as text.
const char* ServiceObjectTypeName(OBJType type) {
  switch (type) {
    case OBJ_UDP_SERVER: return "udp";
    case OBJ_DB: return "db";
    case OBJ_VTCP_SERVER: return "vtcpserver";
    case OBJ_SCTP_SERVER: return "sctpserver";
    case OBJ_SHMIPC_SERVER: return "shmipc";
    case OBJ_TCP_SERVER: return "tcpserver";
    case OBJ_SSH_SERVER: return "sshserver";
    case OBJ_SSLTCP_SERVER: return "ssltcpserver";
    case OBJ_SSLUDP_SERVER: return "ssludpserver";
    case OBJ_TRANSPORT: return "transport";
    case OBJ_NETCONF_CLIENT: return "netconfclient";
    case OBJ_HTTP2_STREAM: return "http2stream";
    case OBJ_HTTP2_SERVER: return "http2server";
    case OBJ_HTTP_CLIENT: return "httpclient";
    case OBJ_HTTP_SERVER: return "httpserver";
    case OBJ_IPC_SERVER: return "ipcserver";
    case OBJ_REGISTER_OBJECT: return "registerobject";
    case OBJ_DLL: return "dll";
    default: return nullptr;
  }
}

// Without an engine or a value nothing is registered, and the caller is not told.
void RegisterServiceObject(CMarkVm* engine, CValueObject* value) {
  if (engine && value) engine->AddClassObject(value);
}

int PostNetworkEvent(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& eventName,
                     uint32_t transportId, CYMMessageBlock* data) {
  if (!engine) return CYM_ERROR_FAILURE;
  XMLParams params;
  params.AddParam("transportid", U64ToStr(transportId));
  params.AddParam("objectid", U64ToStr(objectId));
  if (data) {
    // The data goes out twice, as one flat text and as the block itself: a chain of "ab" and "cd"
    // gives the "eventdata" value "abcd".
    params.AddParam("eventdata", data->FlattenChained());
    return engine->PostXMLEvent(sessionId, objectId, eventName, params, *data);
  }
  // PostXMLEvent takes a block by reference, so an event without data passes one of size 0 and has
  // no "eventdata" parameter.
  CYMMessageBlock empty(0);
  return engine->PostXMLEvent(sessionId, objectId, eventName, params, empty);
}

// ---------------------------------------------------------------- link

CNetworkTransportObj::CNetworkTransportObj(CMarkVm* engine, uint32_t transportId, int64_t sessionId)
    : CDataTypeBase(engine, OBJ_TRANSPORT, "transport"), m_transportId(transportId), m_sessionId(sessionId) {}

// -------------------------------------------------------------- server

CNetworkAcceptorDataType::CNetworkAcceptorDataType(CMarkVm* engine, OBJType type, const CYMString& typeName,
                                                   uint64_t sessionId, uint64_t objectId)
    : CDataTypeBase(engine, type, typeName),
      m_ids(std::make_shared<CYMIDAllocator>(kFirstTransportId, kLastTransportId)),
      m_sessionId(sessionId),
      m_objectId(objectId) {}

CNetworkAcceptorDataType::~CNetworkAcceptorDataType() {
  // Each link's destructor disconnects its transport; the table goes first
  // so that nothing finds a link being destroyed.
  std::unordered_map<uint32_t, CYMAutoPtr<CNetworkTransportObj>> links;
  links.swap(m_transports);
  // Ids are not returned one by one here: the allocator ends with the object, or with the last
  // queued FreeId call that still shares it.
  links.clear();
}

// The constructor accepts nothing but a CMarkVm, which is what makes the downcast valid; a null
// engine stays null.
CMarkVm* CNetworkAcceptorDataType::GetMarkVm() const { return static_cast<CMarkVm*>(GetEngine()); }

// From here to GetHttp2Stream the base class answers for servers without WebSocket or HTTP/2: the
// arguments are ignored and nothing changes.
int CNetworkAcceptorDataType::WebSocketAccept(uint32_t, const CYMString&, const CYMString&, const CYMString&) {
  return CYM_ERROR_NOT_SUPPORTED;
}

int CNetworkAcceptorDataType::WebSocketRequest(uint32_t, const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }

int CNetworkAcceptorDataType::WebSocketSendText(uint32_t, const CYMString&) { return CYM_ERROR_NOT_SUPPORTED; }

int CNetworkAcceptorDataType::CreateHttp2Stream(CMarkVm*, uint32_t, const CYMString&, CYMMessageBlock&,
                                                auxkit::Http2Headers&) {
  return CYM_ERROR_NOT_SUPPORTED;
}

// The output pointer is not written, so a caller has to go by the result.
int CNetworkAcceptorDataType::GetHttp2Stream(CMarkVm*, uint32_t, uint32_t, CHttp2Stream**) {
  return CYM_ERROR_NOT_SUPPORTED;
}

int CNetworkAcceptorDataType::AddTransport(uint32_t id, CYMAutoPtr<CNetworkTransportObj>& link) {
  // A taken id is refused rather than replaced, so the existing link stays reachable. Null links
  // never enter the table, which is why RemoveTransport can use an entry without a test.
  if (!link.Get() || m_transports.count(id)) return CYM_ERROR_FAILURE;
  m_transports.emplace(id, link);
  return CYM_OK;
}

// The pointer is borrowed from the table and may dangle once the id is removed.
CNetworkTransportObj* CNetworkAcceptorDataType::FindTransport(uint32_t id) const {
  auto it = m_transports.find(id);
  return it == m_transports.end() ? nullptr : it->second.Get();
}

int CNetworkAcceptorDataType::RemoveTransport(uint32_t id) {
  auto it = m_transports.find(id);
  // A second removal of the same id ends here, so the id is not freed twice when both sides end a
  // link.
  if (it == m_transports.end()) return CYM_ERROR_FAILURE;
  // The link may go with the table's reference: taken out first, released
  // after the entry is gone.
  CYMAutoPtr<CNetworkTransportObj> link(std::move(it->second));
  m_transports.erase(it);
  const uint32_t linkId = link->GetTransportId();
  // The link's end may post its disconnected event: the id follows it.
  link.Reset();
  FreeId(linkId);
  return CYM_OK;
}

// Runs `call` on the engine thread behind the events already queued. The lambda holds its own copy
// of `call`, but whatever that refers to must still exist when its turn comes.
int CNetworkAcceptorDataType::CallAfterQueuedEvents(std::function<void()> call) {
  CMarkVm* engine = GetMarkVm();
  CYMThread* thread = engine ? engine->GetEngineThread() : nullptr;
  return moxbase::PostCall(thread, [call] {
    call();
    return 0;
  });
}

// Delays the reuse of an id. If link 5 ends, its disconnected event is queued first and Free(5)
// after it; a connection made in between gets another id, so a script cannot take the old event
// for the new link.
void CNetworkAcceptorDataType::FreeId(uint32_t id) {
  CMarkVm* engine = GetMarkVm();
  CYMThread* thread = engine ? engine->GetEngineThread() : nullptr;
  // The queued call shares the allocator and does not capture `this`, since the object may be gone
  // before the call runs.
  std::shared_ptr<CYMIDAllocator> ids = m_ids;
  // The engine's queue is first in, first out, and the events of the link
  // were posted to it before this.
  const int rv = moxbase::PostCall(thread, [ids, id] {
    ids->Free(id);
    return 0;
  });
  // With no queue to wait for, the id is freed at once; otherwise it would stay taken for the life
  // of the object.
  if (rv != CYM_OK) ids->Free(id);
}

// A snapshot in no particular order, so a caller can remove links while walking it.
std::vector<uint32_t> CNetworkAcceptorDataType::GetTransportIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(m_transports.size());
  for (const auto& entry : m_transports) ids.push_back(entry.first);
  return ids;
}

// Reserves nothing: a later allocation can still fail. Ids whose release is still queued count as
// taken, so false may become true once the engine has worked through its queue.
bool CNetworkAcceptorDataType::HasFreeId() const {
  // Taken and given back at once: no event names it.
  const uint32_t id = m_ids->Allocate();
  if (id == 0) return false;
  m_ids->Free(id);
  return true;
}

int CNetworkAcceptorDataType::Disconnect(uint32_t id) {
  CNetworkTransportObj* link = FindTransport(id);
  if (!link) return CYM_ERROR_FAILURE;
  link->Disconnect(0);
  // Looks the id up again instead of using `link`, which may have left the table during its own
  // Disconnect. The result is that of the removal.
  return RemoveTransport(id);
}

int CNetworkAcceptorDataType::SendData(uint32_t id, CYMMessageBlock* block) {
  CNetworkTransportObj* link = FindTransport(id);
  // An unknown id and a null block give the same error, so the result does not tell them apart.
  if (!link || !block) return CYM_ERROR_FAILURE;
  return link->SendData(*block);
}

void CNetworkAcceptorDataType::PostConnectedEvent(const CYMString& eventName, uint32_t id) {
  PostNetworkEvent(GetMarkVm(), m_sessionId, m_objectId, eventName, id, nullptr);
}

// Posts the same parameters as PostConnectedEvent; the event name alone tells a script which of
// the two happened.
void CNetworkAcceptorDataType::PostDisConnectedEvent(const CYMString& eventName, uint32_t id) {
  PostNetworkEvent(GetMarkVm(), m_sessionId, m_objectId, eventName, id, nullptr);
}

void CNetworkAcceptorDataType::PostDataEvent(const CYMString& eventName, uint32_t id, CYMMessageBlock& data) {
  PostNetworkEvent(GetMarkVm(), m_sessionId, m_objectId, eventName, id, &data);
}

// -------------------------------------------------------------- client

CNetworkConnectorDataType::CNetworkConnectorDataType(CMarkVm* engine, OBJType type, const CYMString& typeName,
                                                     int64_t sessionId, uint64_t objectId)
    : CDataTypeBase(engine, type, typeName), m_sessionId(sessionId), m_objectId(objectId) {}

CMarkVm* CNetworkConnectorDataType::GetMarkVm() const { return static_cast<CMarkVm*>(GetEngine()); }

void CNetworkConnectorDataType::PostConnectedEvent(const CYMString& eventName, uint32_t id) {
  // The client keeps its session id signed, while PostNetworkEvent takes it unsigned, hence the
  // cast. The transport id is posted as given, without a lookup.
  PostNetworkEvent(GetMarkVm(), static_cast<uint64_t>(m_sessionId), m_objectId, eventName, id, nullptr);
}

}  // namespace markvm
