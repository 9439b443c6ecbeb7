// Real connectors of the reactor thread: TCP and UDP.
#pragma once

#include "YMTransportUdp.h"

namespace tlayer {

// Connect life cycle shared by both carriers: idle -> pending (AsycConnect)
// -> idle (indication, time-out, CancelConnect). Every outcome reaches the
// sink from the reactor's loop, never inside AsycConnect. A derived
// connector (TLS) makes its own transport in OnCreateTransport and may
// report success later from OnConnectedTransport; the connect time-out keeps
// running until ConnectedSignal or DisConnectedSignal.
class CYMConnectorBase : public IYMConnector,
                         public moxbase::IYMEventHandler,
                         public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  explicit CYMConnectorBase(moxbase::IYMReactor* reactor);
  ~CYMConnectorBase() override;

  bool IsConnector() override { return true; }
  int AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout = nullptr,
                  CYMInetAddr* local = nullptr) override;
  int CancelConnect() override;

  // IYMEventHandler: the pending socket.
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;

  // Reports (0, transport made by OnCreateTransport) to the sink.
  virtual void ConnectedSignal();
  // Reports (reason, null) to the sink and drops the pending socket and transport.
  virtual void DisConnectedSignal(long reason);

  bool IsPending() const { return m_bPending; }
  CYMNetSocket& GetSocket() { return m_Socket; }
  const CYMInetAddr& GetPeerAddr() const { return m_PeerAddr; }
  const CYMTimeValue& GetConnectTimeout() const { return m_tvTimeout; }
  moxbase::IYMReactor* GetReactor() const { return m_pReactor; }
  long GetReactorType() const { return m_dwReactorType; }
  IYMAcceptorConnectorSink* GetSink() const { return m_pSink; }
  // The transport being established (between OnCreateTransport and the signal).
  IYMTransport* GetTransport() const { return m_pTransport.Get(); }

 protected:
  // Opens the carrier's socket (bound to the local address when given) and
  // starts the connect: 0 under way, anything else failed (reported CYM_ERROR_NETWORK_CONNECT_ERROR).
  virtual int Connect_i() = 0;
  // Makes the transport for the connected socket, which it takes over
  // (GetSocket().Detach()). `out` is a new object; the connector takes its
  // own reference. Null `out`: reported as CYM_ERROR_NETWORK_CONNECT_ERROR.
  virtual int OnCreateTransport(IYMTransport*& out) = 0;
  // The transport exists; the default reports success at once.
  virtual int OnConnectedTransport(IYMTransport* transport);
  // Reactor timers of this connector: CYM_ERROR_NETWORK_CONNECT_ERROR failure, CYM_ERROR_NETWORK_CONNECT_TIMEOUT time-out, 0
  // completion on the next pass (UDP).
  virtual int OnTimeout(const CYMTimeValue& now, void* arg);
  void ScheduleToken(long token, const CYMTimeValue& delay);
  // Transport made: hand over to OnConnectedTransport.
  void Complete_i();
  void Reset_i();
  void OnReferenceDestory() override;

  moxbase::IYMReactor* m_pReactor;
  long m_dwReactorType;
  IYMAcceptorConnectorSink* m_pSink = nullptr;
  CYMNetSocket m_Socket;
  CYMInetAddr m_PeerAddr;
  CYMInetAddr m_LocalAddr;
  bool m_bHasLocal = false;
  CYMTimeValue m_tvTimeout;
  bool m_bPending = false;
  CYMAutoPtr<IYMTransport> m_pTransport;

 private:
  class CTimerHandler : public moxbase::IYMTimerHandler {
   public:
    explicit CTimerHandler(CYMConnectorBase* owner) : m_pOwner(owner) {}
    int OnTimeout(const CYMTimeValue& now, void* arg) override { return m_pOwner->OnTimeout(now, arg); }

   private:
    CYMConnectorBase* m_pOwner;
  };
  CTimerHandler m_TimerHandler{this};
};

// Non-blocking connect completed by the reactor's connect readiness; a
// refused connect gives CYM_ERROR_NETWORK_CONNECT_ERROR, one that never completes (full backlog)
// CYM_ERROR_NETWORK_CONNECT_TIMEOUT.
class CYMConnectorTcp : public CYMConnectorBase {
 public:
  explicit CYMConnectorTcp(moxbase::IYMReactor* reactor);
  ~CYMConnectorTcp() override;

 protected:
  int Connect_i() override;
  int OnCreateTransport(IYMTransport*& out) override;
};

// A connected UDP socket; the indication (0, transport) follows on the next pass.
class CYMConnectorUdp : public CYMConnectorBase {
 public:
  explicit CYMConnectorUdp(moxbase::IYMReactor* reactor);
  ~CYMConnectorUdp() override;

 protected:
  int Connect_i() override;
  int OnCreateTransport(IYMTransport*& out) override;
};

}  // namespace tlayer
