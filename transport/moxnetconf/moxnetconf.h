// NETCONF over SSH: a client, a server and the two ends of call home, made
// by one manager, each handing its sessions to the user as NETCONF
// transports that carry whole messages framed by "]]>]]>". The library has
// no thread of its own: callbacks come on the thread that made the endpoint
// (the SSH layer brings them there).
#pragma once

#include "moxbase/moxbase.h"
#include "moxssh2/moxssh2.h"

namespace moxnetconf {

class IYMNetConfTransport;

class IYMNetConfAcceptorConnectorId : public virtual IYMReferenceControl {
 public:
  virtual bool IsConnector() = 0;
};

class IYMNetConfTransportSink {
 public:
  // One whole message, without its end-of-message marker.
  virtual void OnNetConfDataReceive(const CYMString& message, IYMNetConfTransport* transport) = 0;
  virtual void OnNetConfPeerDisconnect(long reason, IYMNetConfTransport* transport) = 0;
  virtual ~IYMNetConfTransportSink() = default;
};

class IYMNetConfAcceptorConnectorSink {
 public:
  // 0 with a transport for each new session; a session that could not be
  // started is reported with its failure and no transport.
  virtual void OnNetConfConnectIndication(long result, IYMNetConfTransport* transport,
                                          IYMNetConfAcceptorConnectorId* endpoint) = 0;
  // Server side: answer later with the endpoint's SendAuthResult.
  virtual void OnNetConfAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                            const CYMString& submethod, const CYMInetAddr& peer) = 0;
  virtual void OnNetConfAuthFailure(const CYMString& authlist, const CYMString& user, const CYMString& password,
                                    const CYMInetAddr& peer) = 0;
  virtual ~IYMNetConfAcceptorConnectorSink() = default;
};

class IYMNetConfTransport : public virtual IYMReferenceControl {
 public:
  virtual int OpenWithSink(IYMNetConfTransportSink* sink) = 0;
  virtual int NetConfDisconnect(long reason) = 0;
  // Sends `message` and the marker as one block; 0 without a session.
  virtual int SendNetConfData(const CYMString& message) = 0;
};

class IYMNetConfConnector : public IYMNetConfAcceptorConnectorId {
 public:
  virtual int AsycNetConfConnect(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& server,
                                 const CYMString& user, const CYMString& password, const CYMString& key, bool flag,
                                 const char* text, CYMTimeValue* timeout) = 0;
  virtual int CancelNetConfConnect() = 0;
};

class IYMNetConfAcceptorCallHome : public IYMNetConfAcceptorConnectorId {
 public:
  virtual int StartListen(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& local, const CYMString& user,
                          const CYMString& password, const CYMString& key, bool flag, const char* text,
                          CYMTimeValue* timeout) = 0;
  virtual int StopListen(long reason) = 0;
};

class IYMNetConfAcceptor : public IYMNetConfAcceptorConnectorId {
 public:
  virtual int StartListen(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& local, const char* text,
                          CYMTimeValue* timeout) = 0;
  virtual int StopListen(long reason) = 0;
  virtual int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                             const CYMInetAddr& peer) = 0;
};

class IYMNetConfConnectorCallHome : public IYMNetConfAcceptorConnectorId {
 public:
  virtual int AsycNetConfConnect(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& client, const char* text,
                                 CYMTimeValue* timeout) = 0;
  virtual int CancelNetConfConnect(long reason) = 0;
  virtual int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                             const CYMInetAddr& peer) = 0;
};

class IYMMoxNetConf {
 public:
  static IYMMoxNetConf* Instance();
  // 0 with the new endpoint as the holder's only reference, or 10001.
  virtual int CreateNetConfClient(CYMAutoPtr<IYMNetConfConnector>& out) = 0;
  virtual int CreateNetConfCallHomeAcceptor(CYMAutoPtr<IYMNetConfAcceptorCallHome>& out) = 0;
  virtual int CreateNetConfServer(CYMAutoPtr<IYMNetConfAcceptor>& out) = 0;
  virtual int CreateNetConfCallHomeConnector(CYMAutoPtr<IYMNetConfConnectorCallHome>& out) = 0;
  virtual ~IYMMoxNetConf() = default;
};

// The end-of-message marker.
extern const char kNetConfMarker[];
// Received bytes kept while waiting for a marker; beyond, the session ends.
constexpr size_t kNetConfMaxBuffer = 16 * 1024 * 1024;

// One NETCONF session over an SSH transport.
class CYMNetConfTransportBase : public IYMNetConfTransport,
                                public CYMTimerWrapperIDSink,
                                public moxssh2::IYMSSHTransportSink,
                                public CYMReferenceControlT<CYMMutexThread> {
 public:
  // Takes a reference of `ssh` and becomes its sink.
  explicit CYMNetConfTransportBase(moxssh2::IYMSSHTransport* ssh);
  ~CYMNetConfTransportBase() override;

  int OpenWithSink(IYMNetConfTransportSink* sink) override;
  int NetConfDisconnect(long reason) override;
  int SendNetConfData(const CYMString& message) override;

  void OnTimer(CYMTimerWrapperID* /*timer*/) override {}
  void OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* transport) override;
  void OnSSHDataSend(moxssh2::IYMSSHTransport* /*transport*/) override {}
  void OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* transport) override;

 private:
  IYMNetConfTransportSink* m_sink = nullptr;
  CYMAutoPtr<moxssh2::IYMSSHTransport> m_ssh;
  CYMString m_buffer;
};

}  // namespace moxnetconf
