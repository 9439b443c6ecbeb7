// The fast local IPC carriers as one row of types and hooks: the
// traits every shared transport template of the base library is bound with
// (transport base, packet transport, acceptors, connector wrapper, thread
// proxies, message stream base and factories).
#pragma once

#include <string>

#include "moxbase/YMTransportThreadProxyT.h"
#include "qpipe/YMIPCInterface.h"

namespace qpipe {

// Forward declarations are enough because the traits only name these types. Including the acceptor
// and connector headers instead would be circular, since they include this one.
class CYMIPCAcceptorBase;
class CYMIPCAcceptorTcp;
class CYMIPCAcceptorUdp;
class CYMIPCTransportUdp;
class CYMIPCTransportThreadProxy;
class CYMIPCAcceptorThreadProxy;
class CYMIPCConnectorThreadProxy;
class CYMIPCConnectorWrapper;
class IYMIPCConnectorInternal;
template <class Owner>
class CYMIPCAcceptorConnectorSinkThreadProxyT;

// Hash of a (sender path, local path) key: the string hash of the two paths
// one after the other.
struct CYMPairIPCAddrHashValue {
  // Different pairs can give the same hash: ("/a", "/b/c") and ("/a/b", "/c") both hash "/a/b/c".
  // That costs a hash table only a shared bucket, because key equality still tells the pairs
  // apart.
  size_t operator()(const CYMPairIPCAddr& key) const {
    return std::hash<std::string>()(key.first.GetPath() + key.second.GetPath());
  }
};

// Holds no state: the shared templates read the aliases and constants and call the static hooks at
// compile-time-known addresses, so no object of this type is needed.
struct CYMIPCCarrierTraits : CYMProxyCarrierRules {
  using Transport = IYMIPCTransport;
  using TransportSink = IYMIPCTransportSink;
  using Acceptor = IYMIPCAcceptor;
  using Connector = IYMIPCConnector;
  using ConnectorSink = IYMIPCAcceptorConnectorSink;
  using ConnectorId = IYMIPCAcceptorConnectorId;
  using Parameter = CYMIPCTransportParameter;
  using Addr = CYMIPCAddr;
  using Key = CYMPairIPCAddr;
  using KeyHash = CYMPairIPCAddrHashValue;
  using StreamSocket = CYMIPCSocketTcp;
  using PacketSocket = CYMIPCSocketUdp;
  using PacketTransport = CYMIPCTransportUdp;
  using PacketAcceptor = CYMIPCAcceptorUdp;
  using AcceptorBase = CYMIPCAcceptorBase;
  using StreamAcceptor = CYMIPCAcceptorTcp;
  using DatagramAcceptor = CYMIPCAcceptorUdp;
  using Internal = IYMIPCConnectorInternal;
  using ConnectorWrapper = CYMIPCConnectorWrapper;
  using TransportProxy = CYMIPCTransportThreadProxy;
  using AcceptorProxy = CYMIPCAcceptorThreadProxy;
  using ConnectorProxy = CYMIPCConnectorThreadProxy;
  // An alias template, because the sink proxy type depends on the owner class that each use
  // supplies.
  template <class Owner>
  using SinkProxy = CYMIPCAcceptorConnectorSinkThreadProxyT<Owner>;

  static constexpr const char* kName = "CYMIPCStreamBase";
  static constexpr unsigned long kTypeStream = CYM_IPC_TYPE_STREAM;
  static constexpr unsigned long kTypeDatagram = CYM_IPC_TYPE_DATAGRAM;
  // Same value as kTypeDatagram, so the two names cannot serve as separate cases of one switch.
  static constexpr unsigned long kTypePacket = CYM_IPC_TYPE_DATAGRAM;
  static constexpr unsigned long kOptFioNread = CYM_IPC_OPT_FIO_NREAD;
  static constexpr unsigned long kOptFd = CYM_IPC_OPT_FD;
  static constexpr unsigned long kOptLocalAddr = CYM_IPC_OPT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = CYM_IPC_OPT_PEER_ADDR;
  static constexpr unsigned long kOptTranAlive = CYM_IPC_OPT_TRAN_ALIVE;
  static constexpr unsigned long kOptTranType = CYM_IPC_OPT_TRAN_TYPE;
  static constexpr unsigned long kOptSndBufLen = CYM_IPC_OPT_SND_BUF_LEN;
  static constexpr unsigned long kOptRcvBufLen = CYM_IPC_OPT_RCV_BUF_LEN;
  static constexpr unsigned long kOptRealTransport = CYM_IPC_OPT_REAL_TRANSPORT;

  // The sink is called without a null check, so the caller must test it first. The result and
  // transport pass through unchanged.
  static void Indicate(IYMIPCAcceptorConnectorSink* sink, long result, IYMIPCTransport* transport,
                       IYMIPCAcceptorConnectorId* origin) {
    sink->OnIPCConnectIndication(result, transport, origin);
  }
  // Both factories are defined in the connector source file, where the connector classes are
  // complete. They return null when allocation fails, so callers must check.
  static IYMIPCConnectorInternal* NewStream(IYMReactor* reactor, CYMIPCConnectorWrapper* wrapper);
  static IYMIPCConnectorInternal* NewDatagram(IYMReactor* reactor, CYMIPCConnectorWrapper* wrapper);
  static void UnlinkLocal(const CYMIPCAddr& local) { local.Unlink(); }
  // The conditional covers the whole "or" expression: a failed open skips the bind and gives -1, a
  // failed bind also gives -1, and 0 means both worked. A socket whose bind failed is not closed
  // here.
  static int OpenLocal(CYMIPCSocketUdp& socket, const CYMIPCAddr& local) {
    return socket.Open(true) != 0 || socket.Bind(local) != 0 ? -1 : 0;
  }
  // The three creation hooks go through the manager and return its result code as it is; the
  // created object comes back through the reference parameter.
  static int CreateServerWithThread(unsigned long type, IYMIPCAcceptor*& out, CYMThread* thread) {
    return CYMIPCManager::Instance()->CreateIPCServerWithThread(type, out, thread);
  }
  static int CreateClientWithThread(unsigned long type, IYMIPCConnector*& out, CYMThread* thread) {
    return CYMIPCManager::Instance()->CreateIPCClientWithThread(type, out, thread);
  }
  // Takes no thread or type argument: the type is fixed to stream.
  static int CreateStreamConnector(IYMIPCConnector*& out) {
    return CYMIPCManager::Instance()->CreateIPCClient(CYM_IPC_TYPE_STREAM, out);
  }
};

}  // namespace qpipe
