/*
 * Starts the listeners of the four carriers and turns each connection they report into an endpoint
 * of the server. Init picks the one address its carrier uses and hands it to StartListen, which
 * creates an acceptor with the server as its sink; the acceptor then reports connections through
 * the connect indications. There an endpoint is created, given its transport and added to the
 * server, or deleted if it cannot take the transport. The tcp and udp servers share their
 * listening code and a limit on peers whose registration is still open. The udp endpoint handles
 * its transport itself, as no session base does it.
 */
#include "zolmservice/hosting/ZOLMCarrierServers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "osal/osal.h"
#include "zolmservice/datafwd/ZOLMNodeZone.h"

namespace zolm {
namespace zolmservice {

namespace {

// For an address without a port: a port the system hands out now on that
// address (of the socket type), so that the server listens on a port it
// knows and shows; the address unchanged otherwise, or when none is had.
CYMInetAddr WithChosenPort(const CYMInetAddr& address, int type) {
  if (!address.IsSet() || address.GetPort() != 0) return address;
  CYMInetAddr chosen = address;
  const int fd = socket(address.GetPtr()->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return address;
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (bind(fd, address.GetPtr(), address.GetSize()) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    chosen.SetFromSockaddr(reinterpret_cast<sockaddr*>(&bound), length);
  }
  // The probe must let go of the port before the acceptor can bind it. In the gap another program
  // may take it, which is why ListenOnChosenPort tries again.
  close(fd);
  return chosen;
}

// Listens on `address`; without a port, on one chosen as above, trying a
// few when another program takes the chosen one first.
template <class Listen>
int ListenOnChosenPort(const CYMInetAddr& address, int type, CYMInetAddr& used, Listen listen) {
  // Settled once, before `used` is written. An address with a port gets a single attempt, as the
  // caller wants that port and no other; without a port there are up to eight, and the result of
  // the last one is returned.
  const bool choose = address.IsSet() && address.GetPort() == 0;
  int rv = CYM_ERROR_FAILURE;
  for (int attempt = 0; attempt < (choose ? 8 : 1); ++attempt) {
    used = WithChosenPort(address, type);
    rv = listen(used);
    if (rv == CYM_OK) break;
  }
  return rv;
}

}  // namespace


using namespace zolm::utils;

// ------------------------------------------------------------ tcp

CZOLMTCPServer::CZOLMTCPServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId)
    : CZOLMAcceptorServer(service, zone, objectId, ZOLM_APPSERVER_TCP) {
  m_name = "tcp";
}

int CZOLMTCPServer::Init(CYMIPCAddr&, qmemipc::CYMShmIPCAddr&, CYMInetAddr& inet, const CYMString&) {
  // StartListen is virtual, so the udp server shares this Init and still ends in its own override
  // with a datagram socket.
  return StartListen(inet);
}

int CZOLMTCPServer::StartListen(const CYMInetAddr& address) {
  return ListenInet(address, tlayer::CYM_CONNECTION_TCP, SOCK_STREAM, "CZOLMTCPServer::Init");
}

int CZOLMTCPServer::ListenInet(const CYMInetAddr& address, tlayer::CYMConnectionType type, int socketType,
                               const char* who) {
  // Kept even if listening fails, so that Start() has an address to try again.
  m_inetAddr = address;
  m_acceptor.Reset();
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(type, m_acceptor) != CYM_OK || !m_acceptor) {
    CYM_TRACE(0, who << ", CreateConnectionServer error");
    return CYM_ERROR_FAILURE;
  }
  // The address a display shows is the one listened on, port included.
  const int rv = ListenOnChosenPort(address, socketType, m_inetAddr,
                                    [&](const CYMInetAddr& at) { return m_acceptor->StartListen(this, at); });
  if (rv != CYM_OK) {
    CYM_TRACE(0, who << ", StartListen on " << address.ToString() << " failed (" << rv << ")");
    return CYM_ERROR_FAILURE;
  }
  m_listening = 1;
  return CYM_OK;
}

bool CZOLMTCPServer::RefuseBeforeRegistration(const CYMInetAddr& peer, const char* what) {
  size_t waiting = 0, fromSource = 0;
  const CYMString source = peer.GetIpDisplayName();
  // Counts afresh from the endpoint table at every new peer, so there is no counter to keep in
  // step when endpoints register or leave. Sources are compared by IP without the port, so one
  // host cannot get round its share by opening many ports.
  for (const auto& entry : m_endpoints) {
    if (entry.second->IsAccepted()) continue;
    ++waiting;
    if (entry.second->GetPeerInetAddr().GetIpDisplayName() == source) ++fromSource;
  }
  // The new peer is not in the table yet: with 15 waiting from its address it becomes the 16th and
  // is let in, with 16 it is refused.
  if (waiting < kMaxWaiting && fromSource < kMaxWaitingPerSource) return false;
  ++m_refusedWaiting;
  // Traced once in a while: a flood of peers is no flood of lines.
  if ((m_refusedWaiting & (m_refusedWaiting - 1)) == 0) {
    CYM_TRACE(0, what << ": " << waiting << " (" << fromSource << " from " << source.c_str()
                      << ") not accepted yet, " << m_refusedWaiting << " refused so far");
  }
  return true;
}

void CZOLMTCPServer::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                         tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  CYMInetAddr peer, local;
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &local);
  // Checked before an endpoint is created, so a refused peer costs no more than its transport.
  // AcceptEndpoint, which the ipc and shmipc servers use, has no such limit.
  if (RefuseBeforeRegistration(peer, "CZOLMTCPServer::OnConnectIndication, connections")) {
    transport->Disconnect(0);
    return;
  }
  auto* endpoint = new CZOLMServerTCPTransport(*this, m_zone);
  endpoint->SetPeerInetAddr(peer);
  endpoint->SetLocalInetAddr(local);
  // Until AddEndpoint the endpoint belongs to this method, so a failure here has to delete it.
  if (endpoint->SetTransportHandle(CYMAutoPtr<tlayer::IYMTransport>(transport)) != CYM_OK) {
    delete endpoint;
    return;
  }
  endpoint->DisableAuth(true);
  AddEndpoint(endpoint);
}

// ------------------------------------------------------------ udp

CZOLMUDPAppServer::CZOLMUDPAppServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId)
    : CZOLMTCPServer(service, zone, objectId) {
  // The tcp constructor has already set its own kind and name; both are replaced here.
  m_kind = ZOLM_APPSERVER_UDP;
  m_name = "udp";
}

int CZOLMUDPAppServer::StartListen(const CYMInetAddr& address) {
  return ListenInet(address, tlayer::CYM_CONNECTION_UDP, SOCK_DGRAM, "CZOLMUDPAppServer::Init");
}

void CZOLMUDPAppServer::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                            tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  // The limit on all peers, accepted or not, comes first, as it needs only the table's size; the
  // limit on waiting peers has to go through the table.
  if (m_endpoints.size() >= kMaxPeers) {
    // Each new source would otherwise grow the table without end; sources
    // that never register leave through their registration time-out.
    ++m_refusedSources;
    CYM_TRACE(0, "CZOLMUDPAppServer::OnConnectIndication, " << kMaxPeers << " peers held, new source refused");
    transport->Disconnect(0);
    return;
  }
  CYMInetAddr peer;
  transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &peer);
  if (RefuseBeforeRegistration(peer, "CZOLMUDPAppServer::OnConnectIndication, sources")) {
    transport->Disconnect(0);
    return;
  }
  auto* endpoint = new CZOLMUDPAppTransport(*this, m_zone);
  if (endpoint->SetTransportHandle(transport) != CYM_OK) {
    delete endpoint;
    return;
  }
  endpoint->DisableAuth(true);
  AddEndpoint(endpoint);
}

// Lets go of the transport, whose sink is this object, before the object is gone.
CZOLMUDPAppTransport::~CZOLMUDPAppTransport() { Close(0); }

long CZOLMUDPAppTransport::SetTransportHandle(tlayer::IYMTransport* transport) {
  if (!transport) return CYM_ERROR_FAILURE;
  if (m_transport) {
    m_transport->Disconnect(0);
    m_transport.Reset();
  }
  // Stored before it is opened, so that if opening fails, the caller's delete disconnects it
  // through the destructor.
  m_transport = transport;
  if (m_transport->OpenWithSink(this) != CYM_OK) return CYM_ERROR_FAILURE;
  // m_peer is what GetPeerAddr returns; the endpoint base gets its own setting as well, which
  // RefuseBeforeRegistration reads to count peers by source.
  m_transport->GetOption(tlayer::CYM_OPT_TRANSPORT_PEER_ADDR, &m_peer);
  m_transport->GetOption(tlayer::CYM_OPT_TRANSPORT_LOCAL_ADDR, &m_local);
  SetPeerInetAddr(m_peer);
  SetLocalInetAddr(m_local);
  return CYM_OK;
}

void CZOLMUDPAppTransport::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                                     tlayer::CYMTransportParameter*) {
  // Data from a transport that has since been closed or replaced is dropped.
  if (transport != m_transport.Get()) return;
  const size_t length = data.GetChainedLength();
  // HandleMessage needs the datagram in one piece. If the first block holds it all, it is read in
  // place; 100 bytes chained as 60 and 40 give a top level of 60, so they are copied into one
  // buffer first.
  if (data.GetTopLevelLength() == length) {
    HandleMessage(data.GetTopLevelReadPtr(), static_cast<unsigned long>(length));
  } else {
    std::vector<char> flat(length);
    data.Read(flat.data(), length, nullptr, false);
    HandleMessage(flat.data(), static_cast<unsigned long>(length));
  }
  // A datagram can close this side (a header that cannot be framed, a
  // failed authentication); the framework reports nothing then.
  if (!m_transport) CZOLMServerEndpoint::OnPeerDisconnect(0);
}

int CZOLMUDPAppTransport::SendZOLMMsg(CYMMessageBlock& block) {
  if (!m_transport) return CYM_ERROR_FAILURE;
  return m_transport->SendData(block);
}

int CZOLMUDPAppTransport::SendZOLMMsg(const char* data, size_t length) {
  // The block only refers to the caller's bytes and does not free them, so they must stay valid
  // until the send returns.
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendZOLMMsg(block);
}

long CZOLMUDPAppTransport::Close(long reason) {
  // Reset makes a second Close do nothing and makes later sends fail. The endpoint base is not
  // told here, hence the check at the end of OnReceive.
  if (m_transport) {
    m_transport->Disconnect(reason);
    m_transport.Reset();
  }
  return CYM_OK;
}

// ------------------------------------------------------------ ipc

CZOLMQpipeServer::CZOLMQpipeServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId)
    : CZOLMAcceptorServer(service, zone, objectId, ZOLM_APPSERVER_IPC) {
  m_name = "ipc";
}

int CZOLMQpipeServer::Init(CYMIPCAddr& ipc, qmemipc::CYMShmIPCAddr&, CYMInetAddr&, const CYMString&) {
  return StartListen(ipc);
}

int CZOLMQpipeServer::StartListen(CYMIPCAddr& address) {
  m_ipcAddr = address;
  // Emptied first, because CreateIPCServer fills in the pointer through ParaOut().
  m_acceptor.Reset();
  if (qpipe::CYMIPCManager::Instance()->CreateIPCServer(qpipe::CYM_IPC_TYPE_STREAM, m_acceptor.ParaOut()) !=
          CYM_OK ||
      !m_acceptor) {
    CYM_TRACE(0, "CZOLMQpipeServer::Init, CreateConnectionServer error");
    return CYM_ERROR_FAILURE;
  }
  const int rv = m_acceptor->StartListen(this, address);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CZOLMQpipeServer::Init, StartListen on " << address.ToString() << " failed (" << rv << ")");
    return CYM_ERROR_FAILURE;
  }
  osal_printf("CZOLMQpipeServer::StartIPCServer ok\n");
  // Set only once the acceptor really listens; StopListen sets it back to 0.
  m_listening = 1;
  return CYM_OK;
}

void CZOLMQpipeServer::OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                                              qpipe::IYMIPCAcceptorConnectorId*) {
  AcceptEndpoint<CZOLMQpipeServerTransport>(result, transport);
}

// ------------------------------------------------------------ shmipc

CZOLMShmIPCServer::CZOLMShmIPCServer(CZOLMService* service, CZOLMNodeZone* zone, uint64_t objectId)
    : CZOLMAcceptorServer(service, zone, objectId, ZOLM_APPSERVER_SHMIPC) {
  m_name = "shmipc";
}

int CZOLMShmIPCServer::Init(CYMIPCAddr&, qmemipc::CYMShmIPCAddr& shmipc, CYMInetAddr&, const CYMString&) {
  return StartListen(shmipc);
}

int CZOLMShmIPCServer::StartListen(qmemipc::CYMShmIPCAddr& address) {
  // Remembered before anything can fail, because Start() listens on this address.
  m_shmipcAddr = address;
  if (qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(m_acceptor) != CYM_OK || !m_acceptor) {
    CYM_TRACE(0, "CZOLMShmIPCServer::Init, CreateConnectionServer error");
    return CYM_ERROR_FAILURE;
  }
  if (m_acceptor->StartListen(this, address) != CYM_OK) {
    CYM_TRACE(0, "CZOLMShmIPCServer::Init, shmipc startlisten failure");
    return CYM_ERROR_FAILURE;
  }
  m_listening = 1;
  return CYM_OK;
}

void CZOLMShmIPCServer::OnShmIPCConnectIndication(long result, qmemipc::IYMShmIPCTransport* transport,
                                                  qmemipc::IYMShmIPCAcceptorConnectorId*) {
  // AcceptEndpoint ignores a failed result or a null transport, and deletes the new endpoint if it
  // cannot take the transport.
  AcceptEndpoint<CZOLMShmIPCServerTransport>(result, transport);
}

}  // namespace zolmservice
}  // namespace zolm
