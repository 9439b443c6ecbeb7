// The shared-memory socket carriers as one row of types and hooks: the
// traits every shared transport template of the base library is bound with
// (transport base, packet transport, acceptors, connector wrapper, thread
// proxies, message stream base and factories).
#pragma once

#include <string>

#include "moxbase/YMTransportThreadProxyT.h"
#include "qmem/YMQMemInterface.h"

namespace qmem {

// Declared only, since the traits merely name these types; several derive from templates bound to
// the traits, so their definitions come later.
class CYMQMemAcceptorBase;
class CYMQMemAcceptorStream;
class CYMQMemAcceptorPacket;
class CYMQMemTransportPacket;
class CYMQMemTransportThreadProxy;
class CYMQMemAcceptorThreadProxy;
class CYMQMemConnectorThreadProxy;
class CYMQMemConnectorWrapper;
class IYMQMemConnectorInternal;
template <class Owner>
class CYMQMemAcceptorConnectorSinkThreadProxyT;

// Hash of a (sender address, local address) key: the string hash of their
// text forms one after the other.
struct CYMPairShmAddrHashValue {
  // Two pairs share a hash when their joined texts are equal, as with "ab" + "c" and "a" + "bc",
  // both "abc". A table must therefore settle matches by comparing the keys themselves.
  size_t operator()(const CYMPairShmAddr& key) const {
    return std::hash<std::string>()(key.first.ToString() + key.second.ToString());
  }
};

// A compile-time binding that adds no per-object data: shared templates take their types, option
// numbers and factory calls from here, so renaming a member breaks the templates that use it.
// Datagram and packet are the same carrier: both acceptor aliases are CYMQMemAcceptorPacket and
// both type constants are 2, so the two constants cannot be separate case labels in one switch.
struct CYMQMemCarrierTraits : CYMProxyCarrierRules {
  using Transport = IYMQMemTransport;
  using TransportSink = IYMQMemTransportSink;
  using Acceptor = IYMQMemAcceptor;
  using Connector = IYMQMemConnector;
  using ConnectorSink = IYMQMemAcceptorConnectorSink;
  using ConnectorId = IYMQMemAcceptorConnectorId;
  using Parameter = CYMQMemTransportParameter;
  using Addr = CYMShmAddr;
  using Key = CYMPairShmAddr;
  using KeyHash = CYMPairShmAddrHashValue;
  using StreamSocket = CYMShmSocketStream;
  using PacketSocket = CYMShmSocketPacket;
  using PacketTransport = CYMQMemTransportPacket;
  using PacketAcceptor = CYMQMemAcceptorPacket;
  using AcceptorBase = CYMQMemAcceptorBase;
  using StreamAcceptor = CYMQMemAcceptorStream;
  using DatagramAcceptor = CYMQMemAcceptorPacket;
  using Internal = IYMQMemConnectorInternal;
  using ConnectorWrapper = CYMQMemConnectorWrapper;
  using TransportProxy = CYMQMemTransportThreadProxy;
  using AcceptorProxy = CYMQMemAcceptorThreadProxy;
  using ConnectorProxy = CYMQMemConnectorThreadProxy;
  template <class Owner>
  using SinkProxy = CYMQMemAcceptorConnectorSinkThreadProxyT<Owner>;

  static constexpr const char* kName = "CYMQMemStreamBase";
  static constexpr unsigned long kTypeStream = CYM_QMEM_TYPE_STREAM;
  static constexpr unsigned long kTypeDatagram = CYM_QMEM_TYPE_PACKET;
  static constexpr unsigned long kTypePacket = CYM_QMEM_TYPE_PACKET;
  static constexpr unsigned long kOptFioNread = CYM_QMEM_OPT_FIO_NREAD;
  static constexpr unsigned long kOptFd = CYM_QMEM_OPT_FD;
  static constexpr unsigned long kOptLocalAddr = CYM_QMEM_OPT_LOCAL_ADDR;
  static constexpr unsigned long kOptPeerAddr = CYM_QMEM_OPT_PEER_ADDR;
  static constexpr unsigned long kOptTranAlive = CYM_QMEM_OPT_TRAN_ALIVE;
  static constexpr unsigned long kOptTranType = CYM_QMEM_OPT_TRAN_TYPE;
  static constexpr unsigned long kOptSndBufLen = CYM_QMEM_OPT_SND_BUF_LEN;
  static constexpr unsigned long kOptRcvBufLen = CYM_QMEM_OPT_RCV_BUF_LEN;
  static constexpr unsigned long kOptRealTransport = CYM_QMEM_OPT_REAL_TRANSPORT;

  // Gives shared code a carrier-neutral name for this library's callback. The sink is dereferenced
  // unchecked, so it must not be null; the transport is null when the result is a failure code.
  static void Indicate(IYMQMemAcceptorConnectorSink* sink, long result, IYMQMemTransport* transport,
                       IYMQMemAcceptorConnectorId* origin) {
    sink->OnShmConnectIndication(result, transport, origin);
  }
  // Defined in the connector source file, because creating the object needs the complete connector
  // class.
  static IYMQMemConnectorInternal* NewStream(IYMReactor* reactor, CYMQMemConnectorWrapper* wrapper);
  static IYMQMemConnectorInternal* NewDatagram(IYMReactor* reactor, CYMQMemConnectorWrapper* wrapper);
  // An address with an empty path is left alone.
  static void UnlinkLocal(const CYMShmAddr& local) { UnlinkShmPath(local); }
  // The true argument opens the socket as the connecting side; the acceptors pass false.
  static int OpenLocal(CYMShmSocketPacket& socket, const CYMShmAddr& local) { return socket.Open(local, true); }
  static int CreateServerWithThread(unsigned long type, IYMQMemAcceptor*& out, CYMThread* thread) {
    return CYMQMemManager::Instance()->CreateQMemServerWithThread(type, out, thread);
  }
  static int CreateClientWithThread(unsigned long type, IYMQMemConnector*& out, CYMThread* thread) {
    return CYMQMemManager::Instance()->CreateQMemClientWithThread(type, out, thread);
  }
  // Takes no thread: the connector belongs to the manager's own reactor thread, and a caller on
  // another framework thread gets a proxy.
  static int CreateStreamConnector(IYMQMemConnector*& out) {
    return CYMQMemManager::Instance()->CreateQMemClient(CYM_QMEM_TYPE_STREAM, out);
  }
};

}  // namespace qmem
