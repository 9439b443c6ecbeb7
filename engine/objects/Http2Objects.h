// The script's HTTP/2 objects over libmoxhttp2: the object (server or
// client, kind 74 "http2server"), its sessions (one per connection, in the
// object's transport table) and their streams (kind 72 "http2stream", one
// request and its response each, in the session's table by stream id).
//
// A server stream's request is reported to the script as the object's data
// event when the stream ends ("transportid", "streamid", "requestpath",
// "method", "eventdata", "objectid", then the request headers); a client
// stream's response likewise ("transportid", "streamid", "status",
// "eventdata", "objectid", then the response headers). A header does not
// replace "transportid", "streamid" or "objectid": a peer must not name
// another link or object than its own.
//
// Everything runs on the engine thread that made the object; the library
// calls back there and nothing is locked.
#pragma once

#include <unordered_map>

#include "auxkit/Http2Headers.h"
#include "moxhttp2/YMHttp2Interface.h"
#include "objects/NetworkDataType.h"

namespace markvm {

class CHttp2ServerObj;
class CHttp2Session;

// One stream. Its session's table holds it, and a script variable may hold
// it longer: once its session has let it go it reaches neither the session
// nor the library again.
class CHttp2Stream : public moxhttp2::IYMHttp2StreamSink, public CDataTypeBase {
 public:
  CHttp2Stream(CMarkVm* engine, CHttp2Session* session, CYMAutoPtr<moxhttp2::IYMHttp2Stream>& stream);
  ~CHttp2Stream() override;
  CHttp2Stream(const CHttp2Stream&) = delete;
  CHttp2Stream& operator=(const CHttp2Stream&) = delete;

  void OnHeaders(auxkit::Http2Headers&) override {}
  // Reports what was collected: the client report on a client session,
  // else the server report.
  void OnDataEndStream() override;
  // Chains a duplicate of the chunk to the received data.
  void OnStreamDataChunkRecv(CYMMessageBlock& data, moxhttp2::IYMHttp2Stream*) override;
  void OnStreamDisconnect(long, moxhttp2::IYMHttp2Stream*) override {}

  // Becomes the library stream's sink (CYM_ERROR_FAILURE when refused); a
  // server stream reports its request at once when its method is known.
  virtual int Open();
  virtual int SendData(CYMMessageBlock&) { return CYM_ERROR_NOT_SUPPORTED; }
  virtual int Disconnect(long) { return CYM_ERROR_NOT_SUPPORTED; }
  // The session's SendRequest; CYM_ERROR_FAILURE without library stream.
  virtual int Http2Request(const CYMString& method, CYMMessageBlock& body, auxkit::Http2Headers& headers);
  // Sends the response and ends the stream: 0, or CYM_ERROR_FAILURE when
  // there is no library stream or the library refuses (a stream the peer
  // reset, or one that was answered).
  virtual int Http2Response(uint32_t status, CYMMessageBlock& body, auxkit::Http2Headers& headers);
  int AddRequestHead(const CYMString& name, const CYMString& value);
  int AddResponseHead(const CYMString& name, const CYMString& value);
  void SetStreamId(uint32_t id) { m_streamId = id; }
  uint32_t GetStreamId() const { return m_streamId; }

  // The session lets go: nothing reaches it or the library from now on.
  void DetachSession();

 private:
  // The received data as one text (empty without data).
  CYMString Body() const;
  void ServerReport();
  void ClientReport();

  CHttp2Session* m_session;  // not held
  CYMAutoPtr<moxhttp2::IYMHttp2Stream> m_stream;
  uint32_t m_streamId;
  CYMMessageBlock* m_data = nullptr;  // owned
};

// One connection, a link of its object (kind 69 "transport").
class CHttp2Session : public moxhttp2::IYMHttp2SessionSink, public CNetworkTransportObj {
 public:
  CHttp2Session(CMarkVm* engine, uint32_t transportId, int64_t sessionId,
                CYMAutoPtr<moxhttp2::IYMHttp2Session>& session, CHttp2ServerObj* owner, bool clientSide);
  // Disconnects the library session, posts the disconnected event when it
  // had been opened, releases the streams.
  ~CHttp2Session() override;

  void OnStreamCreate(CYMAutoPtr<moxhttp2::IYMHttp2Stream>& stream) override;
  void OnSessionDisconnect(moxhttp2::IYMHttp2Session*) override;
  void OnStreamDestroy(moxhttp2::IYMHttp2Stream* stream) override;

  // Becomes the library session's sink and posts the connected event.
  int Open() override;
  int SendData(CYMMessageBlock&) override { return CYM_ERROR_NOT_SUPPORTED; }
  // Disconnects and lets go of the library session; the caller removes the
  // link from its object.
  int Disconnect(long reason) override;
  // Releases every stream of the table.
  void Clear() override;

  // The stream without a reference: 0; CYM_ERROR_FAILURE (with a line for
  // an unknown id) otherwise.
  int GetStream(CMarkVm* engine, uint32_t streamId, CHttp2Stream** out);
  int RemoveStream(uint32_t streamId);
  int CreateStream(CMarkVm* engine, const CYMString& method, CYMMessageBlock& body, auxkit::Http2Headers& headers);

  // The object is ending: the disconnected event now (when opened), and
  // nothing reaches the object afterwards.
  void OwnerEnding();

  bool IsClientSide() const { return m_clientSide; }
  // The owner while it lives (a script variable may hold a link longer).
  CHttp2ServerObj* GetOwner() const;
  moxhttp2::IYMHttp2Session* GetLibrarySession() const { return m_session.Get(); }
  size_t GetStreamCount() const { return m_streams.size(); }

 private:
  void PostDisconnected();

  CMarkVm* m_engine;
  CYMAutoPtr<moxhttp2::IYMHttp2Session> m_session;
  CHttp2ServerObj* m_owner;
  uint64_t m_ownerId;  // the owner's id in the engine's table of live objects
  std::unordered_map<uint32_t, CYMAutoPtr<CHttp2Stream>> m_streams;
  bool m_opened = false;
  bool m_ownerEnding = false;  // in the owner's destructor, which is no longer live
  bool m_clientSide;
};

// The script's HTTP/2 object: a server (StartServer) or a client
// (StartConnect) with its sessions by transport id.
class CHttp2ServerObj : public moxhttp2::IYMHttp2AcceptorSink,
                        public moxhttp2::IYMHttp2ClientSink,
                        public CNetworkAcceptorDataType {
 public:
  CHttp2ServerObj(CMarkVm* engine, const CYMString& connectedEvent, const CYMString& disconnectedEvent,
                  const CYMString& dataEvent, uint64_t sessionId, uint64_t objectId);
  // Stops listening, lets go of the acceptor and the client, and releases
  // the sessions, each opened one posting its disconnected event.
  ~CHttp2ServerObj() override;

  void OnSessionCreation(CYMAutoPtr<moxhttp2::IYMHttp2Session>& session) override;
  void OnSesstionConnected(long result, CYMAutoPtr<moxhttp2::IYMHttp2Session>& session) override;
  // Stops listening and lets go of the acceptor; the sessions stay.
  void Clear() override;

  int StartServer(const CYMInetAddr& address, const CYMString& certificate, const CYMString& key);
  int StartConnect(const CYMString& url);
  int Http2Request(uint32_t transportId, const CYMString& method, CYMMessageBlock& body,
                   auxkit::Http2Headers& headers);
  int CreateHttp2Stream(CMarkVm* engine, uint32_t transportId, const CYMString& method, CYMMessageBlock& body,
                        auxkit::Http2Headers& headers) override;
  int GetHttp2Stream(CMarkVm* engine, uint32_t transportId, uint32_t streamId, CHttp2Stream** out) override;
  int AddResponseHead(uint32_t transportId, uint32_t streamId, const CYMString& name, const CYMString& value);
  int AddRequestHead(uint32_t transportId, uint32_t streamId, const CYMString& name, const CYMString& value);
  int Http2Response(uint32_t transportId, uint32_t streamId, uint32_t status, CYMMessageBlock& body);
  int DestroyStream(uint32_t transportId, uint32_t streamId);

  const CYMString& GetConnectedEventName() const { return m_connectedEvent; }
  const CYMString& GetDisconnectedEventName() const { return m_disconnectedEvent; }
  const CYMString& GetDataEventName() const { return m_dataEvent; }
  CHttp2Session* FindSession(uint32_t transportId) const;

 private:
  void NewSession(CYMAutoPtr<moxhttp2::IYMHttp2Session>& session, bool clientSide);
  // The session's stream, or null (the session's line printed for an
  // unknown stream id).
  CHttp2Stream* FindStream(uint32_t transportId, uint32_t streamId);

  CMarkVm* m_engine;
  CYMAutoPtr<moxhttp2::IYMHttp2Acceptor> m_acceptor;
  CYMAutoPtr<moxhttp2::IYMHttp2Client> m_client;
  CYMString m_connectedEvent;
  CYMString m_disconnectedEvent;
  CYMString m_dataEvent;
};

}  // namespace markvm
