// Interfaces of the transport framework: acceptors, connectors, transports,
// their sinks, the UDP socket object and the connection interface.
#pragma once

#include "moxbase/moxbase.h"
#include "moxbase/YMTransportInterfaceT.h"

namespace tlayer {

using moxbase::CYMAutoPtr;
using moxbase::CYMInetAddr;
using moxbase::CYMMessageBlock;
using moxbase::CYMThread;
using moxbase::CYMTimeValue;
using moxbase::DWORD;
using moxbase::IYMReferenceControl;
using moxbase::QWORD;

// Address pairs keyed by (first, second), as the base library defines them.
using moxbase::CYMPairInetAddr;
typedef moxbase::CYMPairInetAddrHash InetAddrHash;

// Carrier types of every factory and of option 107.
enum CYMConnectionType : unsigned long {
  CYM_CONNECTION_TCP = 1,
  CYM_CONNECTION_UDP = 2,
};

// Transport options (GetOption / SetOption); the value points to the type given.
enum CYMTransportOption : unsigned long {
  CYM_OPT_TRANSPORT_FIO_NREAD = 101,    // get: bytes readable (int32_t)
  CYM_OPT_TRANSPORT_FD = 103,           // get: socket handle (int32_t); set -1: detach it
  CYM_OPT_TRANSPORT_LOCAL_ADDR = 104,   // get: CYMInetAddr
  CYM_OPT_TRANSPORT_PEER_ADDR = 105,    // get: CYMInetAddr
  CYM_OPT_TRANSPORT_TRAN_ALIVE = 106,   // get: DWORD, 1 open / 0 closed (result CYM_ERROR_NOT_INITIALIZED)
  CYM_OPT_TRANSPORT_TRAN_TYPE = 107,    // get: QWORD carrier type
  CYM_OPT_TRANSPORT_SND_BUF_LEN = 109,  // get/set: QWORD send buffer size
  CYM_OPT_TRANSPORT_RCV_BUF_LEN = 110,  // get/set: QWORD receive buffer size
  CYM_OPT_TRANSPORT_BUFFER_LIMIT = 132, // get/set: QWORD, stored only
};

// Connect time-out when AsycConnect is given none.
constexpr long CYM_CONNECT_DEFAULT_TIMEOUT_SEC = 30;

// Carried with a send and its callbacks: `m_qwSent` receives the bytes a send
// took; `m_dwFlags` is passed through untouched.
struct CYMTransportParameter {
  QWORD m_qwSent = 0;
  DWORD m_dwFlags = 2;
};

class IYMTransport;
class IYMTransportSink;

// What a connect indication names as its origin.
class IYMAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  virtual bool IsConnector() = 0;
};

class IYMAcceptorConnectorSink : public moxbase::IYMAcceptorConnectorSinkT<IYMTransport, IYMAcceptorConnectorId> {};

// A UDP transport hands over and sends one datagram a call. A send that
// answered CYM_ERROR_PARTIAL_DATA is followed by exactly one OnSend; a
// socket failure (CYM_ERROR_NETWORK_SOCKET_ERROR) leaves the transport open;
// OpenWithSink on a closed transport answers CYM_ERROR_NOT_INITIALIZED.
class IYMTransportSink : public moxbase::IYMTransportSinkT<IYMTransport, CYMTransportParameter> {};

class IYMTransport : public moxbase::IYMTransportT<IYMTransportSink, CYMTransportParameter> {};

class IYMAcceptor : public IYMAcceptorConnectorId {
 public:
  // 0 listening; CYM_ERROR_INVALID_ARG null sink or unusable address; CYM_ERROR_ALREADY_INITIALIZED already
  // listening; CYM_ERROR_NETWORK_SOCKET_ERROR the address cannot be bound (port in use).
  virtual int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                          CYMTimeValue* timeout = nullptr) = 0;
  // Stops listening; no indication follows. Always 0.
  virtual int StopListen(long reason = 0) = 0;
};

class IYMConnector : public IYMAcceptorConnectorId {
 public:
  // Starts a connect; its outcome arrives only through the sink, never inside
  // this call: (0, transport), CYM_ERROR_NETWORK_CONNECT_ERROR refused or failed, CYM_ERROR_NETWORK_CONNECT_TIMEOUT timed out
  // (default 30 s when `timeout` is null). `local` is bound first when given.
  // CYM_ERROR_INVALID_ARG (and no indication) for a null sink, else 0.
  virtual int AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer,
                          CYMTimeValue* timeout = nullptr, CYMInetAddr* local = nullptr) = 0;
  // Abandons a pending connect; no indication follows.
  virtual int CancelConnect() = 0;
};

// The UDP socket object (a data port): datagrams to and from any address.
class IYMUDPTransportSink {
 public:
  // One datagram, valid during the call only, on the thread that created the
  // socket object.
  virtual void OnReceive(CYMMessageBlock& datagram, const CYMInetAddr& from) = 0;
  virtual ~IYMUDPTransportSink() = default;
};

class IYMUDPTransport : public virtual IYMReferenceControl {
 public:
  // Binds `local` (a bound socket is replaced): 0, CYM_ERROR_INVALID_ARG unusable address,
  // CYM_ERROR_NETWORK_SOCKET_ERROR bind failure.
  virtual int StartListen(const CYMInetAddr& local) = 0;
  // Closes the socket; no datagram is delivered afterwards. 0.
  virtual int StopListen() = 0;
  // One datagram to `to`: 0 sent, CYM_ERROR_NOT_INITIALIZED not bound, CYM_ERROR_PARTIAL_DATA the socket buffer
  // is full (dropped), CYM_ERROR_NETWORK_SOCKET_ERROR failure.
  virtual int SendData(CYMMessageBlock& datagram, const CYMInetAddr& to) = 0;
  virtual int SendData(const char* data, unsigned long length, const CYMInetAddr& to) = 0;
  virtual int GetLocalAddr(CYMInetAddr& local) = 0;
};

struct NetworkThreadPoolParam_ {
  // 0: the calling thread (a framework thread that runs its loop) serves
  // the network as well, so that its transports are real objects with no
  // hand-over between threads; otherwise one network thread is made.
  unsigned long m_dwThreadCount = 1;
  long m_lReactorType = moxbase::IYMReactor::REACTOR_EPOLL_LEVEL;
};

class IConnectionInterface {
 public:
  virtual int GetNetworkThreadPoolDefaultParam(NetworkThreadPoolParam_* param) = 0;
  // Starts the network thread (thread kind 1) and returns once it runs, or
  // makes the calling thread that kind (m_dwThreadCount 0); a second call
  // returns 0.
  virtual int Init(NetworkThreadPoolParam_* param = nullptr) = 0;
  // On the network thread: the real object; on another framework thread
  // with an event queue: a thread proxy bound to it; else CYM_ERROR_FAILURE.
  // Type 1 TCP, 2 UDP, otherwise `out` null and CYM_ERROR_INVALID_ARG.
  virtual int CreateConnectionClient(unsigned long type, IYMConnector*& out) = 0;
  virtual int CreateConnectionServer(unsigned long type, IYMAcceptor*& out) = 0;
  // The same with `thread` in place of the network thread (null: CYM_ERROR_FAILURE).
  virtual int CreateConnectionClientWithThread(unsigned long type, IYMConnector*& out, CYMThread* thread) = 0;
  virtual int CreateConnectionServerWithThread(unsigned long type, IYMAcceptor*& out, CYMThread* thread) = 0;
  virtual long GetReactorType() = 0;
  virtual CYMThread* GetNetworkThread() = 0;
  virtual ~IConnectionInterface() = default;
};

}  // namespace tlayer
