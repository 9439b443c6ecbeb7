// The TCP, UDP, TLS over TCP and UDP, virtual TCP, SCTP, local IPC and
// shared-memory IPC objects of scripts: the traits of each carrier and the instantiations of the carrier family
// (CarrierServerObjT.h), under the names the elements use.
#pragma once

#include "objects/CarrierServerObjT.h"
#include "moxsctp/YMSCTPInterface.h"
#include "qmemipc/YMShmIPCInterface.h"
#include "qpipe/YMIPCInterface.h"
#include "sslkit/YMSSLInterface.h"
#include "tlayer/YMTransportInterface.h"
#include "vtcp/YMVirtualTCP.h"

namespace markvm {

// TCP and UDP of the transport framework (carrier type 1 or 2).
template <unsigned long Type>
struct SInetCarrier : SCarrierDefaults<tlayer::IYMAcceptor, tlayer::IYMConnector, tlayer::IYMTransport> {
  class ConnectorSink : public CCarrierConnectSinkT<tlayer::IYMAcceptorConnectorSink, Transport> {
    void OnConnectIndication(long result, Transport* transport, tlayer::IYMAcceptorConnectorId*) final {
      OnCarrierConnect(result, transport);
    }
  };
  using TransportSink = CCarrierTransportSinkT<tlayer::IYMTransportSink, Transport, tlayer::CYMTransportParameter>;

  static constexpr bool kUdp = Type == tlayer::CYM_CONNECTION_UDP;
  static constexpr OBJType kType = kUdp ? OBJ_UDP_SERVER : OBJ_TCP_SERVER;
  static constexpr long kNoAcceptorResult = kUdp ? CYM_OK : CYM_ERROR_FAILURE;
  static constexpr bool kEventAtLinkEnd = kUdp;
  static constexpr bool kIdleLinks = kUdp;
  static constexpr bool kClearCancelsConnector = kUdp;
  static constexpr const char* kBuiltLine = kUdp ? "CUDPServerObj::CUDPServerObj\n" : nullptr;
  static constexpr const char* kEndLine = kUdp ? "CUDPServerObj::~CUDPServerObj\n" : nullptr;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
  static long Listen(Acceptor* acceptor, ConnectorSink* sink, const Addr& address) {
    return acceptor->StartListen(sink, address, nullptr);
  }
};
using STCPCarrier = SInetCarrier<tlayer::CYM_CONNECTION_TCP>;
using SUDPCarrier = SInetCarrier<tlayer::CYM_CONNECTION_UDP>;

// TLS over the framework's TCP (carrier 1) or UDP (carrier 2) transports
// of libsslkit. The object loads its own certificate and key; no script
// attribute names a CA, so peers are not verified and each start traces
// one warning saying so.
template <int Carrier>
struct SSSLCarrier : SCarrierDefaults<sslkit::IYMSSLAcceptor, sslkit::IYMSSLConnector, sslkit::IYMSSLTransport> {
  class ConnectorSink : public CCarrierConnectSinkT<sslkit::IYMSSLConnectionSink, Transport> {
    void OnSSLConnected(long result, Transport* transport) final { OnCarrierConnect(result, transport); }
  };
  class TransportSink : public sslkit::IYMSSLTransportSink {
   public:
    virtual void OnCarrierReceive(CYMMessageBlock& data) = 0;
    virtual void OnCarrierDisconnect(long reason) = 0;

   private:
    void OnSSLDataReceive(CYMMessageBlock& data, Transport*) final { OnCarrierReceive(data); }
    void OnSSLDisconnect(long reason, Transport*) final { OnCarrierDisconnect(reason); }
    void OnSSLDataSend(Transport*) final {}
  };

  static constexpr bool kUdp = Carrier == tlayer::CYM_CONNECTION_UDP;
  static constexpr OBJType kType = kUdp ? OBJ_SSLUDP_SERVER : OBJ_SSLTCP_SERVER;
  static constexpr const char* kClassName = kUdp ? "CSSLUDPServerObj" : "CSSLTCPServerObj";
  static constexpr bool kConnectResultCounts = true;
  static constexpr bool kOpenWhileBuilt = kUdp;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
  static void WarnUnverified();
  static long CheckListen(const Addr&, const CYMString&, const CYMString&) { return CYM_OK; }
  static long Listen(Acceptor* acceptor, ConnectorSink* sink, const Addr& address, const CYMString& certificate,
                     const CYMString& key) {
    acceptor->Certificate(certificate);
    acceptor->PrivateKey(key);
    WarnUnverified();
    return acceptor->StartListen(sink, address, Carrier, nullptr);
  }
  // The caller's time-out is not handed on: the library's handshake
  // default applies.
  static long Connect(Connector* connector, ConnectorSink* sink, const Addr& peer, CYMTimeValue*, Addr* local,
                      const CYMString& certificate, const CYMString& key) {
    connector->Certificate(certificate);
    connector->PrivateKey(key);
    WarnUnverified();
    return connector->StartConnect(sink, peer, Carrier, nullptr, local);
  }
  static void CancelConnect(Connector* connector) { connector->StopConnect(0); }
  static int Send(Transport* transport, CYMMessageBlock& block) { return transport->SendSSLData(block, nullptr); }
};
using SSSLTCPCarrier = SSSLCarrier<tlayer::CYM_CONNECTION_TCP>;
using SSSLUDPCarrier = SSSLCarrier<tlayer::CYM_CONNECTION_UDP>;

// Virtual TCP of libvirtualtcp. The connect takes neither time-out nor
// local address (see CVTCPServerObj::StartConnector).
struct SVTCPCarrier
    : SCarrierDefaults<vtcp::IYMVirtualTCPAcceptor, vtcp::IYMVirtualTCPConnector, vtcp::IYMVirtualTCPTransport> {
  class ConnectorSink : public CCarrierConnectSinkT<vtcp::IYMVirtualTCPAcceptorConnectorSink, Transport> {
    void OnVirtualTCPConnectIndication(long result, Transport* transport,
                                       vtcp::IYMVirtualTCPAcceptorConnectorId*) final {
      OnCarrierConnect(result, transport);
    }
  };
  using TransportSink =
      CCarrierTransportSinkT<vtcp::IYMVirtualTCPTransportSink, Transport, vtcp::CYMVirtualTCPTransportParameter>;

  static constexpr OBJType kType = OBJ_VTCP_SERVER;
  static constexpr long kNoAcceptorResult = CYM_OK;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
  static long Connect(Connector* connector, ConnectorSink* sink, const Addr& peer) {
    return connector->AsycConnect(sink, peer, nullptr, nullptr);
  }
  static void CancelConnect(Connector* connector) { connector->CancelConnect(0); }
};

// SCTP of libmoxsctp: the address is the UDP tunnel address of the
// user-space stack, the 16-bit numbers are SCTP ports.
struct SSCTPCarrier : SCarrierDefaults<moxsctp::IYMSCTPAcceptor, moxsctp::IYMSCTPConnector, moxsctp::IYMSCTPTransport> {
  class ConnectorSink : public CCarrierConnectSinkT<moxsctp::IYMSCTPAcceptorConnectorSink, Transport> {
    void OnSCTPConnectIndication(long result, Transport* transport, moxsctp::IYMSCTPAcceptorConnectorId*) final {
      OnCarrierConnect(result, transport);
    }
  };
  using TransportSink =
      CCarrierTransportSinkT<moxsctp::IYMSCTPTransportSink, Transport, moxsctp::CYMSCTPTransportParameter>;

  static constexpr OBJType kType = OBJ_SCTP_SERVER;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
  static long CheckListen(const Addr&, uint16_t) { return CYM_OK; }
  static long Listen(Acceptor* acceptor, ConnectorSink* sink, const Addr& address, uint16_t port) {
    return acceptor->StartListen(sink, address, port);
  }
  static long Connect(Connector* connector, ConnectorSink* sink, const Addr& peer, uint16_t localPort,
                      uint16_t peerPort, Addr* local) {
    return connector->AsycConnect(sink, peer, localPort, peerPort, local);
  }
};

// Local IPC streams of libqpipe. A link opens its transport while it is
// built and again in Open (the second call only sets the sink again).
struct SIPCCarrier
    : SCarrierDefaults<qpipe::IYMIPCAcceptor, qpipe::IYMIPCConnector, qpipe::IYMIPCTransport, CYMIPCAddr> {
  class ConnectorSink : public CCarrierConnectSinkT<qpipe::IYMIPCAcceptorConnectorSink, Transport> {
    void OnIPCConnectIndication(long result, Transport* transport, qpipe::IYMIPCAcceptorConnectorId*) final {
      OnCarrierConnect(result, transport);
    }
  };
  using TransportSink = CCarrierTransportSinkT<qpipe::IYMIPCTransportSink, Transport, qpipe::CYMIPCTransportParameter>;

  static constexpr OBJType kType = OBJ_IPC_SERVER;
  static constexpr long kNoAcceptorResult = CYM_OK;
  static constexpr bool kOpenWhileBuilt = true;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
};

// Shared-memory IPC of libqmemipc, addressed by (job number, service
// number); a listen address with a zero part is refused.
struct SShmIPCCarrier : SCarrierDefaults<qmemipc::IYMShmIPCAcceptor, qmemipc::IYMShmIPCConnector,
                                         qmemipc::IYMShmIPCTransport, qmemipc::CYMShmIPCAddr> {
  class ConnectorSink : public CCarrierConnectSinkT<qmemipc::IYMShmIPCAcceptorConnectorSink, Transport> {
    void OnShmIPCConnectIndication(long result, Transport* transport,
                                   qmemipc::IYMShmIPCAcceptorConnectorId*) final {
      OnCarrierConnect(result, transport);
    }
  };
  using TransportSink =
      CCarrierTransportSinkT<qmemipc::IYMShmIPCTransportSink, Transport, qmemipc::CYMShmIPCTransportParameter>;

  static constexpr OBJType kType = OBJ_SHMIPC_SERVER;

  static int CreateAcceptor(CYMAutoPtr<Acceptor>& out);
  static int CreateConnector(CYMAutoPtr<Connector>& out);
  static long CheckListen(const Addr& address) {
    return address.GetJno() == 0 || address.GetServiceNo() == 0 ? CYM_ERROR_FAILURE : CYM_OK;
  }
};

extern template class CCarrierServerObjT<STCPCarrier>;
extern template class CCarrierChannelT<STCPCarrier>;
extern template class CCarrierServerObjT<SUDPCarrier>;
extern template class CCarrierChannelT<SUDPCarrier>;
extern template class CCarrierServerObjT<SSSLTCPCarrier>;
extern template class CCarrierChannelT<SSSLTCPCarrier>;
extern template class CCarrierServerObjT<SSSLUDPCarrier>;
extern template class CCarrierChannelT<SSSLUDPCarrier>;
extern template class CCarrierServerObjT<SVTCPCarrier>;
extern template class CCarrierChannelT<SVTCPCarrier>;
extern template class CCarrierServerObjT<SSCTPCarrier>;
extern template class CCarrierChannelT<SSCTPCarrier>;
extern template class CCarrierServerObjT<SIPCCarrier>;
extern template class CCarrierChannelT<SIPCCarrier>;
extern template class CCarrierServerObjT<SShmIPCCarrier>;
extern template class CCarrierChannelT<SShmIPCCarrier>;

// Kind 61 "tcpserver", 53 "udp", 65 "ssltcpserver", 67 "ssludpserver",
// 55 "vtcpserver", 57 "sctpserver", 80 "ipcserver", 59 "shmipc".
using CTCPServerObj = CCarrierServerObjT<STCPCarrier>;
using CTCPServerChannel = CCarrierChannelT<STCPCarrier>;
using CUDPServerObj = CCarrierServerObjT<SUDPCarrier>;
using CUDPServerChannel = CCarrierChannelT<SUDPCarrier>;
using CSSLTCPServerObj = CCarrierServerObjT<SSSLTCPCarrier>;
using CSSLTCPServerChannel = CCarrierChannelT<SSSLTCPCarrier>;
using CSSLUDPServerObj = CCarrierServerObjT<SSSLUDPCarrier>;
using CSSLUDPServerChannel = CCarrierChannelT<SSSLUDPCarrier>;
using CVTCPServerChannel = CCarrierChannelT<SVTCPCarrier>;
using CSCTPServerChannel = CCarrierChannelT<SSCTPCarrier>;
using CIPCServerObj = CCarrierServerObjT<SIPCCarrier>;
using CIPCServerChannel = CCarrierChannelT<SIPCCarrier>;
using CShmIPCServerObj = CCarrierServerObjT<SShmIPCCarrier>;
using CShmIPCServerChannel = CCarrierChannelT<SShmIPCCarrier>;

// Virtual TCP connects with StartConnector(peer): no time-out, no local
// address.
class CVTCPServerObj : public CCarrierServerObjT<SVTCPCarrier> {
 public:
  using CCarrierServerObjT<SVTCPCarrier>::CCarrierServerObjT;
  long StartConnector(const CYMInetAddr& peer) { return StartConnect(peer); }
};

// SCTP: StartServer(tunnel address, SCTP port) and
// StartClient(peer, local SCTP port, peer SCTP port, local tunnel address
// or null), whose connect call result is not read.
class CSCTPServerObj : public CCarrierServerObjT<SSCTPCarrier> {
 public:
  using CCarrierServerObjT<SSCTPCarrier>::CCarrierServerObjT;
  long StartClient(const CYMInetAddr& peer, uint16_t localPort, uint16_t peerPort, CYMInetAddr* local) {
    return StartConnect(peer, localPort, peerPort, local);
  }
};

}  // namespace markvm
