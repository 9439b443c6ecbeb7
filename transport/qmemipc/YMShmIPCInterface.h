// Interfaces of the shared-memory IPC library: a link between two processes
// of one machine through a pair of shared-memory segments, with
// notifications on a fast local IPC stream.
//
// Real objects live on the network thread; callers on another framework
// thread get thread proxies whose callbacks arrive on the caller's thread.
#pragma once

#include "qmemipc/YMShmIPCAddr.h"

namespace qmemipc {

// Accompanies a send (which fills in the bytes it took); callbacks pass null.
struct CYMShmIPCTransportParameter {
  QWORD m_qwBytes = 0;
};

class IYMShmIPCTransport;
class IYMShmIPCAcceptorConnectorSink;

class IYMShmIPCAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  // 0 for acceptors, 1 for connectors (proxies included).
  virtual int IsConnector() = 0;
};

class IYMShmIPCAcceptor : public IYMShmIPCAcceptorConnectorId {
 public:
  // 0 listening on the address's local socket path; CYM_ERROR_FAILURE for a null sink,
  // the address (0, 0) or a path that cannot be listened on.
  virtual int StartListen(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& local) = 0;
  virtual int StopListen(long reason) = 0;
};

class IYMShmIPCConnector : public IYMShmIPCAcceptorConnectorId {
 public:
  // Starts a connect; its outcome arrives through the sink, never inside
  // this call: (0, transport), the stream's CYM_ERROR_NETWORK_CONNECT_ERROR / CYM_ERROR_NETWORK_CONNECT_TIMEOUT / CYM_ERROR_NETWORK_SOCKET_ERROR, CYM_ERROR_FAILURE
  // when the link cannot be set up (no usable local address included),
  // CYM_ERROR_INVALID_ARG for the peer address (0, 0).
  virtual void AsycConnect(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& peer,
                           CYMTimeValue* timeout = nullptr, CYMShmIPCAddr* local = nullptr) = 0;
  // Abandons a pending connect; no indication follows.
  virtual void CancelConnect() = 0;
};

class IYMShmIPCAcceptorConnectorSink {
 public:
  // Result 0 carries a new transport (take a reference to keep it).
  virtual void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                         IYMShmIPCAcceptorConnectorId* origin) = 0;
  virtual ~IYMShmIPCAcceptorConnectorSink() = default;
};

class IYMShmIPCTransportSink {
 public:
  // The block is valid during the call only. The stream has no message
  // boundaries: the bytes of several sends may arrive in one call.
  virtual void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport,
                         CYMShmIPCTransportParameter* parameter = nullptr) = 0;
  // The peer has read the segment; send what a CYM_ERROR_PARTIAL_DATA left over.
  virtual void OnSend(IYMShmIPCTransport* transport, CYMShmIPCTransportParameter* parameter = nullptr) = 0;
  // The notification stream was lost; the transport has forgotten this sink.
  virtual void OnDisconnect(long reason, IYMShmIPCTransport* transport) = 0;
  virtual ~IYMShmIPCTransportSink() = default;
};

class IYMShmIPCTransport : public virtual IYMReferenceControl {
 public:
  virtual int OpenWithSink(IYMShmIPCTransportSink* sink) = 0;
  virtual IYMShmIPCTransportSink* GetSink() = 0;
  // Appends what fits to the outgoing segment and advances the chain over
  // it: 0 all taken; CYM_ERROR_PARTIAL_DATA part or nothing taken (send the rest after
  // OnSend); CYM_ERROR_FAILURE empty chain or no link.
  virtual int SendData(CYMMessageBlock& data, CYMShmIPCTransportParameter* parameter = nullptr) = 0;
  virtual int SendData(const char* data, unsigned long length, CYMShmIPCTransportParameter* parameter = nullptr) = 0;
  virtual int GetShmIPCPeerAddr(CYMShmIPCAddr& peer) = 0;
  virtual int GetShmIPCLocalAddr(CYMShmIPCAddr& local) = 0;
  // Closes the link from this side; no OnDisconnect follows.
  virtual int Disconnect(long reason) = 0;
  // The handle of the notification stream, -1 without one.
  virtual int GetTransportHandle() const = 0;
};

class CYMShmIPCManager {
 public:
  // The process-wide manager, made on the first call (safe when several
  // threads make that call at once).
  static CYMShmIPCManager* Instance();

  virtual ~CYMShmIPCManager() = default;
  // Data capacity of each segment of links made from now on (20480 until
  // set; at most 65535 is used, the segment header counts in 16 bits).
  virtual int SetSHMSize(unsigned long size) = 0;
  virtual unsigned long GetSHMSize() = 0;
  // Stores the directory's canonical path (ending in "/") and creates it with
  // its "shmipc/" and "shmipc/ipc/" folders: CYM_OK, or CYM_ERROR_FAILURE.
  virtual int SetShmIPCSystemDir(const CYMString& dir) = 0;
  // The directory; before any SetShmIPCSystemDir the process's current one.
  virtual CYMString GetShmIPCSystemDir() = 0;
  // On the network thread the real object, elsewhere a thread proxy bound
  // to the calling thread; `out` holds the only reference. CYM_ERROR_FAILURE without a
  // network thread or calling thread.
  virtual int CreateShmIPCClient(CYMAutoPtr<IYMShmIPCConnector>& out) = 0;
  virtual int CreateShmIPCServer(CYMAutoPtr<IYMShmIPCAcceptor>& out) = 0;
};

}  // namespace qmemipc
