// Interfaces of the fast local IPC library: acceptors, connectors and
// transports over local socket paths, their sinks, and the manager that
// makes them.
//
// Real objects live on the thread that owns their reactor (normally the
// network thread, kind 1) and are used there only. A caller on another
// framework thread gets a thread proxy with the same interface, whose
// callbacks arrive on the caller's thread.
#pragma once

#include "moxbase/moxbase.h"
#include "moxbase/YMTransportInterfaceT.h"

namespace qpipe {

// Carrier types: the argument of every create operation and the value of
// option 107.
enum CYMIPCType : unsigned long {
  CYM_IPC_TYPE_STREAM = 1,
  CYM_IPC_TYPE_DATAGRAM = 2,
};

// Transport options (GetOption / SetOption); the value points to the type given.
enum CYMIPCOption : unsigned long {
  CYM_IPC_OPT_FIO_NREAD = 101,        // get: bytes waiting to be read (int32_t)
  CYM_IPC_OPT_FD = 103,               // get: socket handle (int32_t); set -1 (stream): detach it
  CYM_IPC_OPT_LOCAL_ADDR = 104,       // get: CYMIPCAddr
  CYM_IPC_OPT_PEER_ADDR = 105,        // get: CYMIPCAddr
  CYM_IPC_OPT_TRAN_ALIVE = 106,       // get (datagram): 1 open, else 0 and CYM_ERROR_NOT_INITIALIZED
  CYM_IPC_OPT_TRAN_TYPE = 107,        // get: QWORD carrier type
  CYM_IPC_OPT_SND_BUF_LEN = 109,      // get/set: QWORD socket send buffer size
  CYM_IPC_OPT_RCV_BUF_LEN = 110,      // get/set: QWORD socket receive buffer size
  CYM_IPC_OPT_REAL_TRANSPORT = 112,   // get (thread proxy): the wrapped IYMIPCTransport*
};

// Accompanies a send (which fills in the bytes it took) and a callback
// (null unless stated otherwise).
struct CYMIPCTransportParameter {
  QWORD m_qwBytes = 0;
};

class IYMIPCTransport;
class IYMIPCAcceptorConnectorSink;

// What a connect indication names as its origin.
class IYMIPCAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  // 0 for acceptors, 1 for connectors (proxies included).
  virtual int IsConnector() = 0;
};

// StartListen announces each connection by OnIPCConnectIndication(0,
// transport, acceptor); CYM_ERROR_NETWORK_SOCKET_ERROR: the path cannot be
// bound.
class IYMIPCAcceptor
    : public IYMAddrAcceptorT<IYMIPCAcceptorConnectorId, IYMIPCAcceptorConnectorSink, CYMIPCAddr> {};

// The one indication of AsycConnect: 0 with the transport,
// CYM_ERROR_NETWORK_CONNECT_ERROR failed at once,
// CYM_ERROR_NETWORK_CONNECT_TIMEOUT timed out, CYM_ERROR_NETWORK_SOCKET_ERROR
// the reactor closed the pending socket. A null local address leaves the
// client socket unbound.
class IYMIPCConnector
    : public IYMAddrConnectorT<IYMIPCAcceptorConnectorId, IYMIPCAcceptorConnectorSink, CYMIPCAddr> {};

class IYMIPCTransportSink : public IYMTransportSinkT<IYMIPCTransport, CYMIPCTransportParameter> {};

class IYMIPCAcceptorConnectorSink {
 public:
  // Result 0 carries a new transport, not yet open (take a reference to keep
  // it; an unreferenced one goes when this call returns); a failure code
  // carries a null transport.
  virtual void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId* origin) = 0;
  virtual ~IYMIPCAcceptorConnectorSink() = default;
};

// OpenWithSink registers the transport with the reactor; a send that
// answered CYM_ERROR_PARTIAL_DATA sends the rest after OnSend;
// CYM_ERROR_NOT_INITIALIZED: no socket.
class IYMIPCTransport : public IYMTransportT<IYMIPCTransportSink, CYMIPCTransportParameter> {
 public:
  virtual int GetIPCPeerAddr(CYMIPCAddr& peer) = 0;
  virtual int GetIPCLocalAddr(CYMIPCAddr& local) = 0;
};

class CYMIPCManager {
 public:
  // The process-wide manager, made on the first call.
  static CYMIPCManager* Instance();

  // On the network thread: the real object (one reference in `out`); CYM_ERROR_INVALID_ARG
  // for an unknown type. On another framework thread with an event queue: a
  // thread proxy bound to it (the type is checked when the proxy makes its
  // real object). CYM_ERROR_FAILURE without a network thread or a calling thread.
  virtual int CreateIPCClient(unsigned long type, IYMIPCConnector*& out) = 0;
  virtual int CreateIPCServer(unsigned long type, IYMIPCAcceptor*& out) = 0;
  // The same with `thread` in place of the network thread.
  virtual int CreateIPCClientWithThread(unsigned long type, IYMIPCConnector*& out, CYMThread* thread) = 0;
  virtual int CreateIPCServerWithThread(unsigned long type, IYMIPCAcceptor*& out, CYMThread* thread) = 0;
  virtual ~CYMIPCManager() = default;
};

}  // namespace qpipe
