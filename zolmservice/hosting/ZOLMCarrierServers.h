// The per-carrier application servers and their endpoints: "tcp" and
// "udp" over the transport framework, "ipc" over the fast local IPC stream
// transport, "shmipc" over shared-memory IPC. A server listens on one
// address and turns each connection into a process endpoint; the endpoint
// is at once the carrier's framed session and a CZOLMServerEndpoint.
//
// Every callback arrives on the thread that created the acceptor (the
// service's main thread, through the carriers' thread proxies).
#pragma once

#include "ZOLMIPCStreamBase.h"
#include "ZOLMShmIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "moxbase/moxbase.h"
#include "qmemipc/qmemipc.h"
#include "qpipe/qpipe.h"
#include "tlayer/tlayer.h"
#include "zolmservice/hosting/ZOLMServer.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"

namespace zolm {
namespace zolmservice {

// The handler slots both bases declare, answered by the endpoint.
#define ZOLM_ENDPOINT_CARRIER_SLOTS(Adapter)                                                    \
  unsigned long HandleMessage(const char* data, unsigned long length) override {               \
    return CZOLMServerEndpoint::HandleMessage(data, length);                                   \
  }                                                                                            \
  void OnPeerDisconnect(long reason) override { CZOLMServerEndpoint::OnPeerDisconnect(reason); } \
  void OnConnected(long result) override { CZOLMServerEndpoint::OnConnected(result); }         \
  void OnRcvBufferOverFlow(unsigned int size) override { CZOLMServerEndpoint::OnRcvBufferOverFlow(size); } \
  long Close(long reason) override {                                                           \
    FlushHeld();                                                                               \
    return Adapter::Close(reason);                                                             \
  }                                                                                            \
  /* Inside a send batch opened by another carrier the message is kept */                     \
  /* and goes out with the others when the batch closes. */                                    \
  int SendZOLMMsg(CYMMessageBlock& block) override {                                           \
    if (this->GetTransport() && m_held.Hold(block)) return CYM_OK;                             \
    FlushHeld();                                                                               \
    return static_cast<int>(Adapter::SendMsg(block));                                          \
  }                                                                                            \
  int SendZOLMMsg(const char* data, size_t length) override {                                  \
    CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);                 \
    return SendZOLMMsg(block);                                                                 \
  }                                                                                            \
  void FlushHeld() override {                                                                  \
    m_held.Flush([this](CYMMessageBlock& bytes) { return Adapter::SendMsg(bytes); });          \
  }                                                                                            \
  const CYMAddr& GetPeerAddr() const override { return m_PeerAddr; }

// The carrier's received bytes are handled in a send batch: what their
// messages make other carriers send goes out at the end.
#define ZOLM_ENDPOINT_BATCHED_RECEIVE(Adapter, Transport, Parameter)                          \
  void OnReceive(CYMMessageBlock& data, Transport* transport, Parameter* parameter = nullptr) override { \
    CZOLMSendBatch batch(this);                                                                \
    Adapter::OnReceive(data, transport, parameter);                                            \
  }

// What the tcp, ipc and shmipc servers share: one acceptor of the carrier
// and its stopping. Stop and UnInit close every endpoint and stop listening;
// the destructor cancels the timer and does the same.
template <typename Acceptor>
class CZOLMAcceptorServer : public CZOLMServer {
 public:
  using CZOLMServer::CZOLMServer;
  ~CZOLMAcceptorServer() override {
    m_timer.Cancel();
    CZOLMAcceptorServer::UnInit();
    m_acceptor.Reset();
  }

  int UnInit() override {
    CleanUpEP();
    CZOLMAcceptorServer::StopListen();
    return CYM_OK;
  }
  int StopListen() override {
    if (m_acceptor) m_acceptor->StopListen(0);
    m_acceptor.Reset();
    m_listening = 0;
    return CYM_OK;
  }
  int Stop() override { return UnInit(); }

 protected:
  // A connection the acceptor indicates becomes an Endpoint of this server;
  // one whose transport it cannot take goes again.
  template <class Endpoint, class Transport>
  void AcceptEndpoint(long result, Transport* transport) {
    if (result != CYM_OK || !transport) return;
    auto* endpoint = new Endpoint(*this, m_zone);
    if (endpoint->SetTransportHandle(CYMAutoPtr<Transport>(transport)) != CYM_OK) {
      delete endpoint;
      return;
    }
    AddEndpoint(endpoint);
  }

  CYMAutoPtr<Acceptor> m_acceptor;
};

// ------------------------------------------------------------ tcp

class CZOLMServerTCPTransport : public utils::CZOLMTCPSessionBase, public CZOLMServerEndpoint {
 public:
  CZOLMServerTCPTransport(CZOLMServer& server, CZOLMNodeZone* zone) : CZOLMServerEndpoint(server, zone) {}
  ZOLM_ENDPOINT_CARRIER_SLOTS(utils::CZOLMTCPSessionBase)
  ZOLM_ENDPOINT_BATCHED_RECEIVE(utils::CZOLMTCPSessionBase, tlayer::IYMTransport, tlayer::CYMTransportParameter)
};

class CZOLMTCPServer : public tlayer::IYMAcceptorConnectorSink,
                       public CZOLMAcceptorServer<tlayer::IYMAcceptor> {
 public:
  // Connections whose process has not been accepted yet that may exist at
  // a time, in all and from one IP address; connections beyond them are
  // closed at once (each waiting one leaves by its registration time-out).
  static constexpr size_t kMaxWaiting = 256;
  static constexpr size_t kMaxWaitingPerSource = 16;

  CZOLMTCPServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId);
  // Connections closed at once because kMaxWaiting or kMaxWaitingPerSource
  // were waiting (network thread).
  uint64_t GetRefusedWaitingCount() const { return m_refusedWaiting; }

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  void OnZOLTInit(void*) {}
  void OnZOLTUnInit() { UnInit(); }
  using CZOLMServer::StartListen;
  int Init(CYMIPCAddr& ipc, qmemipc::CYMShmIPCAddr& shmipc, CYMInetAddr& inet, const CYMString& text) override;
  int StartListen(const CYMInetAddr& address) override;
  int Start() override { return StartListen(m_inetAddr); }

 protected:
  // True (counted, traced now and then) when a new peer from `peer` would
  // pass kMaxWaiting or kMaxWaitingPerSource; `what` names the server and
  // its peers in the trace line.
  bool RefuseBeforeRegistration(const CYMInetAddr& peer, const char* what);
  // Listens on `address` with a new acceptor of the connection type (and
  // its socket type, for a port chosen here); `who` names the server in the
  // trace lines.
  int ListenInet(const CYMInetAddr& address, tlayer::CYMConnectionType type, int socketType, const char* who);

  uint64_t m_refusedWaiting = 0;
};

// ------------------------------------------------------------ udp

// One remote address of the udp server. Each datagram carries one message;
// bytes after it are dropped.
class CZOLMUDPAppTransport : public tlayer::IYMTransportSink, public CZOLMServerEndpoint {
 public:
  CZOLMUDPAppTransport(CZOLMServer& server, CZOLMNodeZone* zone) : CZOLMServerEndpoint(server, zone) {}
  ~CZOLMUDPAppTransport() override;

  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter* = nullptr) override {}
  void OnDisconnect(long, tlayer::IYMTransport*) override {}

  // CYM_ERROR_FAILURE for null or when the transport cannot be opened; a held one is
  // disconnected and released first.
  long SetTransportHandle(tlayer::IYMTransport* transport);
  int SendZOLMMsg(CYMMessageBlock& block) override;
  int SendZOLMMsg(const char* data, size_t length) override;
  long Close(long reason) override;
  const CYMAddr& GetPeerAddr() const override { return m_peer; }

 private:
  CYMAutoPtr<tlayer::IYMTransport> m_transport;
  CYMInetAddr m_peer;
  CYMInetAddr m_local;
};

class CZOLMUDPAppServer : public CZOLMTCPServer {
 public:
  // Most remote addresses the server keeps endpoints for at once; a new
  // source beyond it is not taken. Of them, those whose registration is
  // not accepted are capped like the TCP server's (kMaxWaiting in all,
  // kMaxWaitingPerSource from one IP, whatever the port); the registration
  // time-out ends them.
  static constexpr size_t kMaxPeers = 1024;

  CZOLMUDPAppServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId);
  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  using CZOLMServer::StartListen;
  int StartListen(const CYMInetAddr& address) override;
  // New sources refused because kMaxPeers were held (network thread).
  uint64_t GetRefusedSourceCount() const { return m_refusedSources; }

 private:
  uint64_t m_refusedSources = 0;
};

// ------------------------------------------------------------ ipc

class CZOLMQpipeServerTransport : public utils::CZOLMIPCStreamBase, public CZOLMServerEndpoint {
 public:
  CZOLMQpipeServerTransport(CZOLMServer& server, CZOLMNodeZone* zone) : CZOLMServerEndpoint(server, zone) {}
  ZOLM_ENDPOINT_CARRIER_SLOTS(utils::CZOLMIPCStreamBase)
  int GetLocalCarrierHandle() const override { return GetTransport() ? GetTransport()->GetTransportHandle() : -1; }
  ZOLM_ENDPOINT_BATCHED_RECEIVE(utils::CZOLMIPCStreamBase, qpipe::IYMIPCTransport, qpipe::CYMIPCTransportParameter)
};

class CZOLMQpipeServer : public qpipe::IYMIPCAcceptorConnectorSink,
                         public CZOLMAcceptorServer<qpipe::IYMIPCAcceptor> {
 public:
  CZOLMQpipeServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId);

  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId* origin) override;
  using CZOLMServer::StartListen;
  int Init(CYMIPCAddr& ipc, qmemipc::CYMShmIPCAddr& shmipc, CYMInetAddr& inet, const CYMString& text) override;
  int StartListen(CYMIPCAddr& address) override;
  int Start() override { return StartListen(m_ipcAddr); }

};

// ------------------------------------------------------------ shmipc

class CZOLMShmIPCServerTransport : public utils::CZOLMShmIPCStreamBase, public CZOLMServerEndpoint {
 public:
  CZOLMShmIPCServerTransport(CZOLMServer& server, CZOLMNodeZone* zone) : CZOLMServerEndpoint(server, zone) {}
  ZOLM_ENDPOINT_CARRIER_SLOTS(utils::CZOLMShmIPCStreamBase)
  int GetLocalCarrierHandle() const override { return GetTransport() ? GetTransport()->GetTransportHandle() : -1; }
  ZOLM_ENDPOINT_BATCHED_RECEIVE(utils::CZOLMShmIPCStreamBase, qmemipc::IYMShmIPCTransport,
                                qmemipc::CYMShmIPCTransportParameter)
  // The session closed itself (a message that cannot be framed, the
  // receive limit): the link is lost, as when the peer leaves.
  void OnClose() override { CZOLMServerEndpoint::OnPeerDisconnect(0); }
  void OnConnectFailure(long reason) override { CZOLMServerEndpoint::OnConnectFailure(reason); }
};

class CZOLMShmIPCServer : public qmemipc::IYMShmIPCAcceptorConnectorSink,
                          public CZOLMAcceptorServer<qmemipc::IYMShmIPCAcceptor> {
 public:
  CZOLMShmIPCServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId);

  void OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                 qmemipc::IYMShmIPCAcceptorConnectorId* origin) override;
  using CZOLMServer::StartListen;
  int Init(CYMIPCAddr& ipc, qmemipc::CYMShmIPCAddr& shmipc, CYMInetAddr& inet, const CYMString& text) override;
  int StartListen(qmemipc::CYMShmIPCAddr& address) override;
  int Start() override { return StartListen(m_shmipcAddr); }

};

}  // namespace zolmservice
}  // namespace zolm
