// SCTP associations whose packets travel through the user-space stack:
// the interfaces the manager's acceptors, connectors and transports offer.
// Real objects live on the stack's reactor thread; callers on other
// framework threads get thread proxies whose callbacks come to them.
#pragma once

#include "moxbase/moxbase.h"

namespace uxsctp {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMThread;
using moxbase::DWORD;
using moxbase::IYMReferenceControl;
using moxbase::QWORD;

// Bytes a send took, into its first field.
struct CUXSCTPTransportParameter {
  QWORD m_qwSent = 0;
};

// Transport options (GetOption / SetOption).
enum CUXSCTPOption : unsigned long {
  UXSCTP_OPT_FIO_NREAD = 101,    // accepted, nothing written
  UXSCTP_OPT_FD = 103,           // accepted, nothing written
  UXSCTP_OPT_LOCAL_ADDR = 104,   // CYMInetAddr, left unchanged
  UXSCTP_OPT_PEER_ADDR = 105,    // CYMInetAddr, empty
  UXSCTP_OPT_TRAN_TYPE = 107,    // accepted, nothing written
  UXSCTP_OPT_SND_BUF_LEN = 109,  // get/set: QWORD, the socket's send buffer
  UXSCTP_OPT_RCV_BUF_LEN = 110,  // get/set: QWORD, the socket's receive buffer
};

// The largest message a transport proxy takes.
constexpr size_t UXSCTP_MAX_PROXY_MESSAGE = 65535;
// The largest message a transport sends or receives (at first): a peer
// that sends a longer one loses its association.
constexpr size_t UXSCTP_MAX_MESSAGE = 4 * 1024 * 1024;

class IUXSCTPTransport;

class IUXSCTPAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  // 0 acceptor, 1 connector.
  virtual int IsConnector() = 0;
};

class IUXSCTPAcceptorConnectorSink {
 public:
  // An acceptor: (0, transport) per accepted association. A connector:
  // exactly once per connect, (0, transport) or a failure code with a null
  // transport. Take a reference to keep the transport.
  virtual void OnSCTPConnectIndication(long result, IUXSCTPTransport* transport, IUXSCTPAcceptorConnectorId* id) = 0;
  virtual ~IUXSCTPAcceptorConnectorSink() = default;
};

class IUXSCTPAcceptor : public IUXSCTPAcceptorConnectorId {
 public:
  // Listens on the stack's UDP `address` for associations to SCTP `port`:
  // 0, or CYM_ERROR_FAILURE (the proxy: CYM_ERROR_ALREADY_INITIALIZED when
  // already listening, CYM_ERROR_INVALID_ARG for a null sink).
  virtual int StartListen(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& address, unsigned short port) = 0;
  // No indication follows. 0.
  virtual int StopListen(long reason) = 0;
};

class IUXSCTPConnector : public IUXSCTPAcceptorConnectorId {
 public:
  // Opens an association from SCTP `localPort` to SCTP `peerPort` of the
  // stack's UDP `peer` (from the UDP address `local` when given). The
  // outcome arrives through the sink only, never inside this call.
  virtual int AsycConnect(IUXSCTPAcceptorConnectorSink* sink, const CYMInetAddr& peer, unsigned short localPort,
                          unsigned short peerPort, CYMInetAddr* local) = 0;
  // No indication follows. 0.
  virtual int CancelConnect() = 0;
};

class IUXSCTPTransportSink {
 public:
  // One complete SCTP message per call, valid during the call only.
  virtual void OnReceive(CYMMessageBlock& data, IUXSCTPTransport* transport,
                         CUXSCTPTransportParameter* parameter) = 0;
  // A send refused with CYM_ERROR_PARTIAL_DATA may be made again.
  virtual void OnSend(IUXSCTPTransport* transport, CUXSCTPTransportParameter* parameter) = 0;
  // The association ended (peer shutdown or abort, or a send error).
  virtual void OnDisconnect(long reason, IUXSCTPTransport* transport) = 0;
  virtual ~IUXSCTPTransportSink() = default;
};

class IUXSCTPTransport : public virtual IYMReferenceControl {
 public:
  virtual int OpenWithSink(IUXSCTPTransportSink* sink) = 0;
  virtual IUXSCTPTransportSink* GetSink() = 0;
  // One SCTP message of the whole chain: 0, the chain advanced over it;
  // CYM_ERROR_PARTIAL_DATA nothing taken (the association's buffer is full;
  // one OnSend follows); CYM_ERROR_FAILURE empty or failed.
  virtual int SendData(CYMMessageBlock& data, CUXSCTPTransportParameter* parameter = nullptr) = 0;
  virtual int SendData(const char* data, unsigned long length, CUXSCTPTransportParameter* parameter = nullptr) = 0;
  virtual int SetOption(unsigned long option, void* value) = 0;
  virtual int GetOption(unsigned long option, void* value) = 0;
  // Closes the association; no callback follows. 0.
  virtual int Disconnect(long reason) = 0;
};

// The process-wide manager (CUXSCTPManager::Instance()).
class CUXSCTPManager {
 public:
  // On the stack's reactor thread the real object, on another framework
  // thread with an event queue a thread proxy bound to it (one reference
  // for the caller): 0; CYM_ERROR_FAILURE no usable calling thread or no
  // reactor; CYM_ERROR_OUT_OF_MEMORY a proxy not made.
  virtual int CreateSCTPClient(IUXSCTPConnector*& out) = 0;
  virtual int CreateSCTPServer(IUXSCTPAcceptor*& out) = 0;
  // The first call in the process sets how long a packet carrier may stay
  // without traffic (3000 to 3600000 ms, anything else 3000); later calls
  // change nothing.
  virtual int SetUDPIdleTimeOut(long milliseconds) = 0;
  virtual ~CUXSCTPManager() = default;
  static CUXSCTPManager* Instance();
};

}  // namespace uxsctp
