// Virtual TCP: a stream connection in the framework's acceptor, connector
// and transport shape. On this platform it runs over kernel TCP through the
// transport framework: each object is an adapter on the thread that made it
// over a tlayer TCP object made on that thread (the real one on the network
// thread, a thread proxy elsewhere), so callbacks arrive on that thread.
// A virtual-TCP listener occupies the TCP port of its address.
#pragma once

#include "moxbase/moxbase.h"
#include "moxbase/YMTransportInterfaceT.h"

namespace vtcp {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMTimeValue;
using moxbase::DWORD;
using moxbase::IYMReferenceControl;
using moxbase::QWORD;

// Transport options (GetOption); the value points to the type given.
enum CYMVirtualTCPOption : unsigned long {
  VTCP_OPT_LOCAL_ADDR = 104,  // CYMInetAddr
  VTCP_OPT_PEER_ADDR = 105,   // CYMInetAddr
  VTCP_OPT_TRAN_ALIVE = 106,  // DWORD, 1 open / 0 closed (result CYM_ERROR_NOT_INITIALIZED)
};

// The reason a TLS session gives when it lets its virtual-TCP link go.
constexpr long VTCP_REASON_SSL_CLOSE = 10016;

// Carried with a send: `m_qwSent` receives the bytes the send took.
struct CYMVirtualTCPTransportParameter {
  QWORD m_qwSent = 0;
  DWORD m_dwFlags = 2;
};

class IYMVirtualTCPTransport;

// A send that answered CYM_ERROR_PARTIAL_DATA is followed by one OnSend;
// Disconnect always answers 0; OpenWithSink on a closed transport answers
// CYM_ERROR_NOT_INITIALIZED.
class IYMVirtualTCPTransportSink
    : public moxbase::IYMTransportSinkT<IYMVirtualTCPTransport, CYMVirtualTCPTransportParameter> {};

class IYMVirtualTCPTransport
    : public moxbase::IYMTransportT<IYMVirtualTCPTransportSink, CYMVirtualTCPTransportParameter> {};

class IYMVirtualTCPAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  virtual int IsConnector() = 0;
};

class IYMVirtualTCPAcceptorConnectorSink {
 public:
  // 0 with a new transport (take a reference to keep it), or a failure
  // code with a null transport. Acceptors: once per accepted peer;
  // connectors: once per connect.
  virtual void OnVirtualTCPConnectIndication(long result, IYMVirtualTCPTransport* transport,
                                             IYMVirtualTCPAcceptorConnectorId* id) = 0;
  virtual ~IYMVirtualTCPAcceptorConnectorSink() = default;
};

class IYMVirtualTCPAcceptor : public IYMVirtualTCPAcceptorConnectorId {
 public:
  // CYM_OK listening, CYM_ERROR_INVALID_ARG null sink,
  // CYM_ERROR_ALREADY_INITIALIZED already listening,
  // CYM_ERROR_NETWORK_SOCKET_ERROR address in use, CYM_ERROR_FAILURE no network
  // thread.
  virtual int StartListen(IYMVirtualTCPAcceptorConnectorSink* sink, const CYMInetAddr& address) = 0;
  // Stops listening; no indication follows. 0.
  virtual int StopListen(long reason) = 0;
};

class IYMVirtualTCPConnector : public IYMVirtualTCPAcceptorConnectorId {
 public:
  // Starts a connect whose outcome arrives through the sink only: (CYM_OK,
  // transport), CYM_ERROR_NETWORK_CONNECT_ERROR refused,
  // CYM_ERROR_NETWORK_CONNECT_TIMEOUT timed out (30 s without `timeout`).
  // CYM_OK started, CYM_ERROR_INVALID_ARG null sink, CYM_ERROR_FAILURE no
  // network thread.
  virtual int AsycConnect(IYMVirtualTCPAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                          CYMTimeValue* timeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  // Abandons a pending connect; no indication follows. 0.
  virtual int CancelConnect(long reason) = 0;
};

class IYMVirtualTCPManager {
 public:
  static IYMVirtualTCPManager* Instance();
  // `out` holds the only reference of a new object: CYM_OK, or
  // CYM_ERROR_OUT_OF_MEMORY.
  virtual int CreateVirtualTCPConnector(CYMAutoPtr<IYMVirtualTCPConnector>& out) = 0;
  virtual int CreateVirtualTCPAcceptor(CYMAutoPtr<IYMVirtualTCPAcceptor>& out) = 0;

 protected:
  virtual ~IYMVirtualTCPManager() = default;
};

}  // namespace vtcp
