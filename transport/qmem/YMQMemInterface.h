// Interfaces of the shared-memory socket library: acceptors, connectors and
// transports over the base library's shared-memory sockets, their sinks,
// and the manager that makes them.
//
// Real objects live on the manager's own reactor thread and are used there
// only. A caller on any other framework thread gets a thread proxy with the
// same interface, whose callbacks arrive on the caller's thread.
#pragma once

#include "moxbase/moxbase.h"
#include "moxbase/YMTransportInterfaceT.h"

namespace qmem {

// Carrier types: the argument of every create operation and the value of
// option 107.
enum CYMQMemType : unsigned long {
  CYM_QMEM_TYPE_STREAM = 1,
  CYM_QMEM_TYPE_PACKET = 2,
  CYM_QMEM_TYPE_DATAGRAM = CYM_QMEM_TYPE_PACKET,
};

// Transport options (GetOption / SetOption); the value points to the type given.
enum CYMQMemOption : unsigned long {
  CYM_QMEM_OPT_FIO_NREAD = 101,        // get: bytes waiting to be read (int32_t)
  CYM_QMEM_OPT_FD = 103,               // get: socket handle (int32_t); set -1 (stream): detach it
  CYM_QMEM_OPT_LOCAL_ADDR = 104,       // get: CYMShmAddr
  CYM_QMEM_OPT_PEER_ADDR = 105,        // get: CYMShmAddr
  CYM_QMEM_OPT_TRAN_ALIVE = 106,       // get (packet): 1 open, else 0 and CYM_ERROR_NOT_INITIALIZED
  CYM_QMEM_OPT_TRAN_TYPE = 107,        // get: QWORD carrier type
  CYM_QMEM_OPT_SND_BUF_LEN = 109,      // get/set: QWORD socket send buffer size
  CYM_QMEM_OPT_RCV_BUF_LEN = 110,      // get/set: QWORD socket receive buffer size
  CYM_QMEM_OPT_REAL_TRANSPORT = 112,   // get (thread proxy): the wrapped IYMQMemTransport*
};

// Accompanies a send (which fills in the bytes it took) and a callback
// (null unless stated otherwise).
struct CYMQMemTransportParameter {
  QWORD m_qwBytes = 0;
};

class IYMQMemTransport;
class IYMQMemAcceptorConnectorSink;

// What a connect indication names as its origin.
class IYMQMemAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  // 0 for acceptors, 1 for connectors (proxies included).
  virtual int IsConnector() = 0;
};

// StartListen announces each connection by OnShmConnectIndication(0,
// transport, acceptor); CYM_ERROR_NETWORK_SOCKET_ERROR: the socket cannot be
// opened on the address.
class IYMQMemAcceptor
    : public IYMAddrAcceptorT<IYMQMemAcceptorConnectorId, IYMQMemAcceptorConnectorSink, CYMShmAddr> {};

// The one indication of AsycConnect: 0 with the transport,
// CYM_ERROR_NETWORK_CONNECT_ERROR failed at once,
// CYM_ERROR_NETWORK_CONNECT_TIMEOUT timed out, CYM_ERROR_NETWORK_SOCKET_ERROR
// the reactor closed the pending socket.
class IYMQMemConnector
    : public IYMAddrConnectorT<IYMQMemAcceptorConnectorId, IYMQMemAcceptorConnectorSink, CYMShmAddr> {};

class IYMQMemTransportSink : public IYMTransportSinkT<IYMQMemTransport, CYMQMemTransportParameter> {};

class IYMQMemAcceptorConnectorSink {
 public:
  // Result 0 carries a new transport, not yet open (take a reference to keep
  // it; an unreferenced one goes when this call returns); a failure code
  // carries a null transport.
  virtual void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) = 0;
  virtual ~IYMQMemAcceptorConnectorSink() = default;
};

// OpenWithSink registers the transport with the reactor; a send that
// answered CYM_ERROR_PARTIAL_DATA sends the rest after OnSend;
// CYM_ERROR_NOT_INITIALIZED: no socket.
class IYMQMemTransport : public IYMTransportT<IYMQMemTransportSink, CYMQMemTransportParameter> {
 public:
  virtual int GetShmPeerAddr(CYMShmAddr& peer) = 0;
  virtual int GetShmLocalAddr(CYMShmAddr& local) = 0;
};

class CYMQMemManager {
 public:
  // The process-wide manager, made on the first call; every call prints
  // "CYMQMemManager::Instance" on standard output.
  static CYMQMemManager* Instance();

  // Stores the canonical real path of `dir` (ending in "/") and creates it,
  // its "shm/" and its "shm/ipc/". The library itself does not use it.
  virtual int SetShmSystemDir(const CYMString& dir) = 0;
  // The stored directory; the current directory when none was set.
  virtual CYMString GetShmSystemDir() = 0;
  // On the manager's reactor thread: the real object (one reference in
  // `out`); CYM_ERROR_INVALID_ARG for an unknown type. On another framework thread with an
  // event queue: a thread proxy bound to it. CYM_ERROR_FAILURE without a reactor thread
  // or a calling thread.
  virtual int CreateQMemClient(unsigned long type, IYMQMemConnector*& out) = 0;
  virtual int CreateQMemServer(unsigned long type, IYMQMemAcceptor*& out) = 0;
  // The same with `thread` in place of the manager's reactor thread.
  virtual int CreateQMemClientWithThread(unsigned long type, IYMQMemConnector*& out, CYMThread* thread) = 0;
  virtual int CreateQMemServerWithThread(unsigned long type, IYMQMemAcceptor*& out, CYMThread* thread) = 0;
  virtual ~CYMQMemManager() = default;
};

// Removes a stale socket file at the address's path, if any.
inline void UnlinkShmPath(const CYMShmAddr& addr) {
  if (!addr.GetPath().empty()) CYMIPCAddr(addr.GetPath()).Unlink();
}

}  // namespace qmem
