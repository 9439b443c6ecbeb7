// The bases of the network objects a script holds: a server object with
// many links (CNetworkAcceptorDataType), a client object with one
// connection (CNetworkConnectorDataType), and a link (CNetworkTransportObj).
// They turn what happens on a link into events of the engine that owns the
// object, addressed to the bundle and class object that made it.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "markvm/DataTypeBase.h"
#include "moxbase/moxbase.h"

namespace auxkit {
class Http2Headers;
}

namespace markvm {

class CHttp2Stream;
class CMarkVm;

// The type name of a service-object kind (53 to 82; "ssltcpserver" for
// 65); null for a number given to no object. The names live only in the
// objects: CValueObject::GetTypeByName does not know them.
const char* ServiceObjectTypeName(OBJType type);

// Makes a service object of class T and registers it with its engine, so
// that the release of its last reference hands it back and destroys it.
// Null when memory ran out.
template <class T, class... Args>
T* MakeServiceObject(CMarkVm* engine, Args&&... args);

// A link of a server object: one connected peer, accepted connection or
// session, named by its transport id in its owner's table (which holds it;
// nothing else does). Kind 69, "transport".
class CNetworkTransportObj : public CDataTypeBase {
 public:
  CNetworkTransportObj(CMarkVm* engine, uint32_t transportId, int64_t sessionId);
  CNetworkTransportObj(const CNetworkTransportObj&) = delete;
  CNetworkTransportObj& operator=(const CNetworkTransportObj&) = delete;

  bool IsTransportNetwork() override { return true; }

  // Opens the carrier transport with the link as its sink: 0, else
  // CYM_ERROR_FAILURE.
  virtual int Open() = 0;
  // Sends on the link: 0 all taken, CYM_ERROR_PARTIAL_DATA only part taken
  // (nothing is kept to resend), CYM_ERROR_FAILURE without a transport, or
  // the carrier's own code.
  virtual int SendData(CYMMessageBlock& block) = 0;
  // Closes the carrier transport; no callbacks follow.
  virtual int Disconnect(long reason) = 0;
  virtual uint32_t GetTransportId() { return m_transportId; }
  virtual int64_t GetXmlSessionId() { return m_sessionId; }

 private:
  uint32_t m_transportId;
  int64_t m_sessionId;
};

// The base of every server object. Its links are numbered 1 to 8000 by
// transport id; the id of a removed link goes to a later link only once
// every event queued for the engine before the removal has run, so that an
// event of the old link, and the page's answer to it, never meet a new
// link under the same id (the answer finds no link and fails). Everything
// runs on the engine thread that owns the object (the carriers call back
// there), so nothing is locked.
class CNetworkAcceptorDataType : public CDataTypeBase {
 public:
  CNetworkAcceptorDataType(CMarkVm* engine, OBJType type, const CYMString& typeName, uint64_t sessionId,
                           uint64_t objectId);
  // Drops every link (a link's destructor disconnects its transport); the
  // derived class stops its listener first.
  ~CNetworkAcceptorDataType() override;
  CNetworkAcceptorDataType(const CNetworkAcceptorDataType&) = delete;
  CNetworkAcceptorDataType& operator=(const CNetworkAcceptorDataType&) = delete;

  bool IsServerNetwork() override { return true; }

  // Operations only some servers have; CYM_ERROR_NOT_SUPPORTED here.
  virtual int WebSocketAccept(uint32_t transportId, const CYMString& key, const CYMString& protocol,
                              const CYMString& extensions);
  virtual int WebSocketRequest(uint32_t transportId, const CYMString& url);
  virtual int WebSocketSendText(uint32_t transportId, const CYMString& text);
  virtual int CreateHttp2Stream(CMarkVm* engine, uint32_t transportId, const CYMString& eventName,
                                CYMMessageBlock& block, auxkit::Http2Headers& headers);
  virtual int GetHttp2Stream(CMarkVm* engine, uint32_t transportId, uint32_t streamId, CHttp2Stream** out);

  // The next free transport id; 0 when all 8000 are in use.
  uint32_t AllocId() { return m_ids->Allocate(); }
  // Frees the id behind every event already queued for the engine (at once
  // when the engine takes no events). A link made under the id is let go
  // first, so that what its end posts is queued before.
  void FreeId(uint32_t id);
  // The table takes a reference to the link under `id`: CYM_OK;
  // CYM_ERROR_FAILURE (table unchanged) for an id in use or no link.
  int AddTransport(uint32_t id, CYMAutoPtr<CNetworkTransportObj>& link);
  // The link, without a reference; null for an unknown id.
  CNetworkTransportObj* FindTransport(uint32_t id) const;
  // Drops the table's reference, then frees the link's id (FreeId): CYM_OK;
  // CYM_ERROR_FAILURE for an unknown id.
  int RemoveTransport(uint32_t id);
  // Disconnects the link, then removes it; CYM_ERROR_FAILURE for an unknown id.
  int Disconnect(uint32_t id);
  // The link's SendData result, unchanged; CYM_ERROR_FAILURE for an unknown
  // id or no block.
  int SendData(uint32_t id, CYMMessageBlock* block);
  size_t GetTransportCount() const { return m_transports.size(); }
  // The ids of the links in the table.
  std::vector<uint32_t> GetTransportIds() const;
  // True when AllocId would give an id now.
  bool HasFreeId() const;
  // Runs `call` on the engine thread behind every event already queued for
  // the engine: CYM_OK, else CYM_ERROR_FAILURE (the engine takes none; the
  // call is dropped unrun).
  int CallAfterQueuedEvents(std::function<void()> call);

  // A new peer in the usual order: an id, the link `make(id)` makes
  // (a CYMAutoPtr<CNetworkTransportObj>), Open, the table, then the
  // connected event. The id, or 0 when no id is free, the link is not made
  // or does not open (nothing posted, the id freed).
  template <class Make>
  uint32_t AcceptTransport(const CYMString& eventName, Make make);

  // Post one event to the owning engine ("transportid", "objectid"; the
  // data event adds "eventdata", the whole chain as one text, zero bytes
  // kept, and carries the chain). The engine's answer is not looked at: a
  // refused event is lost.
  void PostConnectedEvent(const CYMString& eventName, uint32_t id);
  void PostDisConnectedEvent(const CYMString& eventName, uint32_t id);
  void PostDataEvent(const CYMString& eventName, uint32_t id, CYMMessageBlock& data);

  uint64_t GetSessionId() const { return m_sessionId; }
  uint64_t GetClassObjectId() const { return m_objectId; }
  CMarkVm* GetMarkVm() const;

 private:
  // Shared with the releases still queued, which may run after the object
  // has gone.
  std::shared_ptr<CYMIDAllocator> m_ids;
  std::unordered_map<uint32_t, CYMAutoPtr<CNetworkTransportObj>> m_transports;
  uint64_t m_sessionId;
  uint64_t m_objectId;
};

// The base of a client object with one connection.
class CNetworkConnectorDataType : public CDataTypeBase {
 public:
  CNetworkConnectorDataType(CMarkVm* engine, OBJType type, const CYMString& typeName, int64_t sessionId,
                            uint64_t objectId);
  CNetworkConnectorDataType(const CNetworkConnectorDataType&) = delete;
  CNetworkConnectorDataType& operator=(const CNetworkConnectorDataType&) = delete;

  bool IsClientNetwork() override { return true; }

  virtual int Disconnect(uint32_t transportId) = 0;
  virtual int SendData(uint32_t transportId, CYMMessageBlock* block) = 0;
  // The same event as a server object's connected event.
  void PostConnectedEvent(const CYMString& eventName, uint32_t id);

  int64_t GetSessionId() const { return m_sessionId; }
  uint64_t GetClassObjectId() const { return m_objectId; }
  CMarkVm* GetMarkVm() const;

 private:
  int64_t m_sessionId;
  uint64_t m_objectId;
};

// Posts a network event to the engine: "transportid" and "objectid" in
// decimal; with `data`, "eventdata" (the whole chain as one text) and the
// chain itself, else an empty block. The engine's answer is returned.
int PostNetworkEvent(CMarkVm* engine, uint64_t sessionId, uint64_t objectId, const CYMString& eventName,
                     uint32_t transportId, CYMMessageBlock* data);

// Registers a value made outside the engine's factory (see MakeServiceObject).
void RegisterServiceObject(CMarkVm* engine, CValueObject* value);

template <class T, class... Args>
T* MakeServiceObject(CMarkVm* engine, Args&&... args) {
  T* object = new (std::nothrow) T(engine, std::forward<Args>(args)...);
  if (object) RegisterServiceObject(engine, object);
  return object;
}

template <class Make>
uint32_t CNetworkAcceptorDataType::AcceptTransport(const CYMString& eventName, Make make) {
  const uint32_t id = AllocId();
  if (id == 0) return 0;
  CYMAutoPtr<CNetworkTransportObj> link = make(id);
  if (!link.Get() || link->Open() != CYM_OK || AddTransport(id, link) != CYM_OK) {
    link.Reset();
    FreeId(id);
    return 0;
  }
  PostConnectedEvent(eventName, id);
  return id;
}

}  // namespace markvm
