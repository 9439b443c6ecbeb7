// Thread proxies of the shared-memory IPC library, used on the caller's
// framework thread (the user thread) for acceptors, connectors and
// transports of the network thread. Only StartListen waits for the network
// thread; everything else is posted. Data is duplicated in both directions,
// and no callback reaches a user after it stopped (StopListen,
// CancelConnect, Disconnect) or released the object. OpenWithSink,
// StartListen, StopListen, AsycConnect and CancelConnect belong to the user
// thread and check it (CYMEnsureSingleThread::Ensure). Life time and events
// follow the fast local IPC proxies (qpipe/YMIPCThreadProxy.h).
#pragma once

#include <atomic>
#include <deque>

#include "qmemipc/YMShmIPCInterface.h"
#include "moxbase/YMFunctionEvent.h"

namespace qmemipc {

class CYMShmIPCManagerImp;

class CYMShmIPCTransportThreadProxy : public IYMShmIPCTransport,
                                      public IYMShmIPCTransportSink,
                                      public CYMReferenceControlT<CYMMutexThread> {
 public:
  // Made on the network thread for a real transport there (one reference is
  // taken on it); the maker then opens the real transport with this proxy
  // as its sink.
  CYMShmIPCTransportThreadProxy(IYMShmIPCTransport* real, CYMThread* networkThread, CYMThread* userThread);
  ~CYMShmIPCTransportThreadProxy() override;

  // IYMShmIPCTransport, user thread. Data that arrives before OpenWithSink
  // is kept and delivered right after it. A send is duplicated, posted and
  // fully taken (0); what the segment cannot take yet waits in a pending
  // chain on the network thread. An empty send gives 10001.
  int OpenWithSink(IYMShmIPCTransportSink* sink) override;
  IYMShmIPCTransportSink* GetSink() override { return m_pUserSink; }
  int SendData(CYMMessageBlock& data, CYMShmIPCTransportParameter* parameter = nullptr) override;
  int SendData(const char* data, unsigned long length, CYMShmIPCTransportParameter* parameter = nullptr) override;
  int GetShmIPCPeerAddr(CYMShmIPCAddr& peer) override;
  int GetShmIPCLocalAddr(CYMShmIPCAddr& local) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;

  // IYMShmIPCTransportSink: callbacks of the real transport, network thread.
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport,
                 CYMShmIPCTransportParameter* parameter = nullptr) override;
  void OnSend(IYMShmIPCTransport* transport, CYMShmIPCTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, IYMShmIPCTransport* transport) override;

  DWORD GetRefCount() const { return GetReference(); }
  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }

  // Event bodies (user thread).
  void OnReceive_u(CYMMessageBlock* data);
  void OnSend_u();
  void OnDisconnect_u(long reason);
  void DeliverEarly_u();
  // Event bodies (network thread).
  void OpenWithSink_n();
  void SendData_n(CYMMessageBlock* data);
  void Disconnect_n(long reason);
  void Retire_n();

 protected:
  void OnReferenceDestory() override;

 private:
  int SendPending_n();
  void FreePending_n();

  // Fixed at construction.
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  bool m_bHasReal;
  int m_iHandle = -1;
  CYMShmIPCAddr m_PeerAddr;
  CYMShmIPCAddr m_LocalAddr;

  // The user thread writes, the network thread reads.
  CYMStopFlag m_StopFlag;

  // User thread.
  IYMShmIPCTransportSink* m_pUserSink = nullptr;
  bool m_bOpened = false;
  std::deque<CYMMessageBlock*> m_Early;
  bool m_bEarlyDisconnect = false;
  long m_lEarlyReason = 0;

  // Network thread.
  CYMAutoPtr<IYMShmIPCTransport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
  CYMMessageBlock* m_pPendingTail = nullptr;
  int32_t m_iSendNotice = 0;
};

// The sink a proxy gives its real acceptor or connector.
template <class Owner>
class CYMShmIPCAcceptorConnectorSinkThreadProxyT : public IYMShmIPCAcceptorConnectorSink {
 public:
  explicit CYMShmIPCAcceptorConnectorSinkThreadProxyT(Owner* owner) : m_pOwner(owner) {}
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                 IYMShmIPCAcceptorConnectorId* origin) override {
    (void)origin;
    m_pOwner->OnRealIndication_n(result, transport);
  }
  IYMShmIPCAcceptorConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(IYMShmIPCAcceptorConnectorSink* sink) { m_pUserSink = sink; }

 private:
  IYMShmIPCAcceptorConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

class CYMShmIPCAcceptorThreadProxy : public IYMShmIPCAcceptor, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMShmIPCAcceptorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread, CYMThread* userThread);
  ~CYMShmIPCAcceptorThreadProxy() override;

  int IsConnector() override { return 0; }
  // Waits for the network thread: 0, CYM_ERROR_ALREADY_INITIALIZED already started, CYM_ERROR_INVALID_ARG null
  // sink, else the real acceptor's result.
  int StartListen(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& local) override;
  int StopListen(long reason) override;

  // Network thread.
  void OnRealIndication_n(long result, IYMShmIPCTransport* transport);
  int StartListen_n(const CYMShmIPCAddr& local, DWORD generation);
  int StopListen_n(long reason);
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMShmIPCTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMShmIPCAcceptorConnectorSinkThreadProxyT<CYMShmIPCAcceptorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  CYMThread* m_pNetworkThread;
  CYMShmIPCManagerImp* m_pManager;
  CYMAutoPtr<IYMShmIPCAcceptor> m_pReal;  // network thread
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

class CYMShmIPCConnectorThreadProxy : public IYMShmIPCConnector, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMShmIPCConnectorThreadProxy(CYMShmIPCManagerImp* manager, CYMThread* networkThread, CYMThread* userThread);
  ~CYMShmIPCConnectorThreadProxy() override;

  int IsConnector() override { return 1; }
  // Posted; does nothing for a null sink. One indication per connect.
  void AsycConnect(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& peer, CYMTimeValue* timeout = nullptr,
                   CYMShmIPCAddr* local = nullptr) override;
  void CancelConnect() override;
  void SetStopFlag();

  // Network thread.
  void OnRealIndication_n(long result, IYMShmIPCTransport* transport);
  void AsycConnect_n(DWORD generation, const CYMShmIPCAddr& peer, CYMTimeValue* timeout, CYMShmIPCAddr* local);
  int CancelConnect_n();
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMShmIPCTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  void PostIndication_n(long result, CYMShmIPCTransportThreadProxy* transport);

  CYMShmIPCAcceptorConnectorSinkThreadProxyT<CYMShmIPCConnectorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMEnsureSingleThread m_UserThreadCheck;
  CYMThread* m_pNetworkThread;
  CYMShmIPCManagerImp* m_pManager;
  CYMAutoPtr<IYMShmIPCConnector> m_pReal;  // network thread
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

}  // namespace qmemipc
