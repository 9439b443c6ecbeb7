// SSH client and server endpoints on libssh. One SSH thread owns every
// session; the calls below are posted to it and every callback is posted
// back to the thread that created the endpoint (it must own an event queue).
// No callback arrives after Disconnect, StopListen, CancelConnect or the last
// release of the object it belongs to.
#pragma once

#include "moxbase/moxbase.h"

namespace moxssh2 {

class IYMSSHTransport;

class IYMSSHTransportSink {
 public:
  // `block` is valid during the call only.
  virtual void OnSSHDataReceive(CYMMessageBlock& block, IYMSSHTransport* transport) = 0;
  virtual void OnSSHDataSend(IYMSSHTransport* transport) = 0;
  // The peer closed the channel or the connection (20001).
  virtual void OnSSHPeerDisconnect(long reason, IYMSSHTransport* transport) = 0;
  virtual ~IYMSSHTransportSink() = default;
};

// One SSH channel ("session" channel with a shell, exec or subsystem).
// The last release closes the session.
class IYMSSHTransport : public virtual IYMReferenceControl {
 public:
  virtual int OpenWithSink(IYMSSHTransportSink* sink) = 0;
  // Copies the block and queues it: 0, or CYM_ERROR_NOT_INITIALIZED once
  // disconnected. The block is not used after the call.
  virtual int SendData(CYMMessageBlock& block) = 0;
  // Sends what is queued, then closes. Silent afterwards.
  virtual int Disconnect(long reason) = 0;
  virtual CYMInetAddr GetPeerAddr() const = 0;
};

class IYMSSHAcceptorConnectorId {
 public:
  virtual bool IsConnector() = 0;
  virtual ~IYMSSHAcceptorConnectorId() = default;
};

class IYMSSHAcceptorConnectorSink {
 public:
  // 0 with a transport once a channel is set up; on the client side a
  // failure (20005 refused, 20006 time-out, 10001 host key or login
  // refused, 20001 lost) with none.
  virtual void OnSSHConnectIndication(long result, IYMSSHTransport* transport, IYMSSHAcceptorConnectorId* id) = 0;
  // Server side: a password login waits until SendAuthResult names `peer`.
  virtual void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                        const CYMString& submethod, const CYMInetAddr& peer) = 0;
  virtual void OnAuthFailure(const CYMString& authList, const CYMString& user, const CYMString& password,
                             const CYMInetAddr& peer) = 0;
  virtual ~IYMSSHAcceptorConnectorSink() = default;
};

// SSH server. `configFile` (or null) holds "key=value" lines: "hostkey=" (a
// private key file; default <root>/system/privatefile/ssh_host_ed25519_key,
// made on the first listen when missing), "auth_timeout_s=" (30).
class IYMSSHAcceptor : public virtual IYMReferenceControl, public IYMSSHAcceptorConnectorId {
 public:
  // 0 listening, 20001 address in use, 10001 no host key, 10003 listening.
  virtual int StartListen(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& local, const char* configFile,
                          CYMTimeValue* timeout) = 0;
  virtual int StopListen(long reason) = 0;
  // 0 accepts, anything else refuses the pending login of `peer`. Returns
  // `result`, or 10001 when not listening.
  virtual int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                             const CYMInetAddr& peer) = 0;
};

// SSH client: password login, or the private key in `keyFile` when given;
// then the subsystem `name` (useSubsystem), the command `name` (exec) or,
// when `name` is empty, a shell.
// Server keys are checked against <root>/system/privatefile/ssh_known_hosts:
// an unknown key is recorded and accepted, a changed one refused. `extra` is
// not used. `timeout` (default 30 s) bounds connect, handshake and login.
class IYMSSHConnector : public virtual IYMReferenceControl, public IYMSSHAcceptorConnectorId {
 public:
  virtual int AsycConnect(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& server, const CYMString& user,
                          const CYMString& password, const CYMString& keyFile, bool useSubsystem, const char* name,
                          bool keepAlive, const char* extra, CYMTimeValue* timeout) = 0;
  virtual int CancelConnect(long reason) = 0;
};

// Call home, the client's end: listens for TCP, then runs the SSH client (as
// IYMSSHConnector) on each accepted connection.
class IYMSSHCallHomeAcceptor : public virtual IYMReferenceControl, public IYMSSHAcceptorConnectorId {
 public:
  virtual int StartListen(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& local, const CYMString& user,
                          const CYMString& password, const CYMString& keyFile, bool useSubsystem, const char* name,
                          bool keepAlive, const char* extra, CYMTimeValue* timeout) = 0;
  virtual int StopListen(long reason) = 0;
};

// Call home, the server's end: connects out over TCP, then runs the SSH
// server (as IYMSSHAcceptor, `configFile` alike) on that connection.
class IYMSSHCallHomeConnector : public virtual IYMReferenceControl, public IYMSSHAcceptorConnectorId {
 public:
  virtual int AsycConnect(IYMSSHAcceptorConnectorSink* sink, const CYMInetAddr& client, const char* configFile,
                          CYMTimeValue* timeout) = 0;
  virtual int CancelConnect(long reason) = 0;
  virtual int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                             const CYMInetAddr& peer) = 0;
};

class IYMSSH {
 public:
  static IYMSSH* Instance();
  // 0, or 10001 with the holder empty (the calling thread has no event
  // queue, or libssh cannot start).
  virtual int CreateSSHAcceptor(CYMAutoPtr<IYMSSHAcceptor>& out) = 0;
  virtual int CreateSSHConnector(CYMAutoPtr<IYMSSHConnector>& out) = 0;
  virtual int CreateCallHomeAcceptor(CYMAutoPtr<IYMSSHCallHomeAcceptor>& out) = 0;
  virtual int CreateCallHomeConnector(CYMAutoPtr<IYMSSHCallHomeConnector>& out) = 0;
  virtual ~IYMSSH() = default;
};

}  // namespace moxssh2
