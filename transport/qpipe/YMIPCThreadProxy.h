// Thread proxies of the fast local IPC library: stand-ins for acceptors,
// connectors and transports of the network thread, used on the caller's
// framework thread (the user thread). Only StartListen waits for the network
// thread; every other operation is posted and returns at once. Data crossing
// threads is duplicated both ways, and no callback reaches a user after it
// stopped (StopListen, CancelConnect, Disconnect) or released the object.
//
// A proxy is used on one framework thread of the caller's (the user thread)
// and drives its real object on the network thread. Every operation crosses
// as an event posted to the other thread. Life time: the reference count is
// the users'; the last release stops the proxy at once (no callback follows)
// and retires it: an event behind every operation already posted to the
// network thread drops the real object there, then a delete event behind
// every callback already posted to the user thread deletes the proxy. So an
// event never outlives its proxy and events need no references of their own.
#pragma once

#include <atomic>
#include <deque>

#include "qpipe/YMIPCInterface.h"
#include "moxbase/YMFunctionEvent.h"

namespace qpipe {

class CYMIPCTransportThreadProxy : public IYMIPCTransport,
                                   public IYMIPCTransportSink,
                                   public CYMReferenceControlT<CYMMutexThread> {
 public:
  // Made on the network thread for a real transport there (one reference is
  // taken on it); the maker then opens the real transport with this proxy as
  // its sink. `type` is the carrier type of the owning proxy.
  CYMIPCTransportThreadProxy(IYMIPCTransport* real, CYMThread* networkThread, CYMThread* userThread,
                             unsigned long type);
  ~CYMIPCTransportThreadProxy() override;

  // IYMIPCTransport, user thread. Data that arrives before OpenWithSink is
  // kept and delivered right after it. A stream send is duplicated, posted
  // and fully taken (0); unsent bytes wait in a pending chain on the network
  // thread. Options 103 (get), 104, 105, 107 and 112 are answered from values
  // read at construction; the others run on the network thread (the caller
  // waits).
  int OpenWithSink(IYMIPCTransportSink* sink) override;
  IYMIPCTransportSink* GetSink() override { return m_pUserSink; }
  int SendData(CYMMessageBlock& data, CYMIPCTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;
  int GetIPCPeerAddr(CYMIPCAddr& peer) override;
  int GetIPCLocalAddr(CYMIPCAddr& local) override;

  // IYMIPCTransportSink: callbacks of the real transport, network thread.
  void OnReceive(CYMMessageBlock& data, IYMIPCTransport* transport,
                 CYMIPCTransportParameter* parameter = nullptr) override;
  void OnSend(IYMIPCTransport* transport, CYMIPCTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, IYMIPCTransport* transport) override;

  DWORD GetRefCount() const { return GetReference(); }
  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }
  bool IsDatagram() const { return (m_dwType & CYM_IPC_TYPE_DATAGRAM) != 0; }

  // Event bodies (user thread).
  void OnReceive_u(CYMMessageBlock* data, const CYMIPCTransportParameter* parameter);
  void OnSend_u(const CYMIPCTransportParameter* parameter);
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
  void SendPending_n();
  void FreePending_n();

  // Fixed at construction.
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  unsigned long m_dwType;
  IYMIPCTransport* m_pRealRaw;
  int m_iHandle = -1;
  CYMIPCAddr m_LocalAddr;
  CYMIPCAddr m_PeerAddr;

  // The user thread writes, the network thread reads.
  CYMStopFlag m_StopFlag;

  // User thread.
  IYMIPCTransportSink* m_pUserSink = nullptr;
  bool m_bOpened = false;
  std::deque<CYMMessageBlock*> m_Early;  // received before OpenWithSink
  bool m_bEarlyDisconnect = false;
  long m_lEarlyReason = 0;

  // Network thread.
  CYMAutoPtr<IYMIPCTransport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
  CYMMessageBlock* m_pPendingTail = nullptr;
  int32_t m_iSendNotice = 0;
};

// The sink a proxy gives its real acceptor or connector: it carries the
// user's sink and forwards the real object's indications to its owner.
template <class Owner>
class CYMIPCAcceptorConnectorSinkThreadProxyT : public IYMIPCAcceptorConnectorSink {
 public:
  explicit CYMIPCAcceptorConnectorSinkThreadProxyT(Owner* owner) : m_pOwner(owner) {}
  void OnIPCConnectIndication(long result, IYMIPCTransport* transport, IYMIPCAcceptorConnectorId* origin) override {
    (void)origin;
    m_pOwner->OnRealIndication_n(result, transport);
  }
  IYMIPCAcceptorConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(IYMIPCAcceptorConnectorSink* sink) { m_pUserSink = sink; }

 private:
  IYMIPCAcceptorConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

class CYMIPCAcceptorThreadProxy : public IYMIPCAcceptor, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMIPCAcceptorThreadProxy(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMIPCAcceptorThreadProxy() override;

  int IsConnector() override { return 0; }
  // Waits for the network thread: 0, 10003 already started, 10008 null
  // sink, else the real acceptor's result (20001 when the path cannot be bound).
  int StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) override;
  // Posted; no indication reaches the user afterwards.
  int StopListen(long reason) override;

  // Network thread.
  void OnRealIndication_n(long result, IYMIPCTransport* transport);
  int StartListen_n(const CYMIPCAddr& local, DWORD generation);
  int StopListen_n(long reason);
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMIPCTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMIPCAcceptorConnectorSinkThreadProxyT<CYMIPCAcceptorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<IYMIPCAcceptor> m_pReal;  // network thread
  unsigned long m_dwType;
  // Each StartListen starts a generation; indications of an earlier one are
  // dropped on the user thread.
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

class CYMIPCConnectorThreadProxy : public IYMIPCConnector, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMIPCConnectorThreadProxy(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMIPCConnectorThreadProxy() override;

  int IsConnector() override { return 1; }
  // Posted. One indication per connect; when the carrier type is unknown it
  // carries the manager's 10008.
  void AsycConnect(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& peer, CYMTimeValue* timeout = nullptr,
                   CYMIPCAddr* local = nullptr) override;
  void CancelConnect() override;
  // Forgets the user's sink and marks the proxy stopped.
  void SetStopFlag();

  // Network thread.
  void OnRealIndication_n(long result, IYMIPCTransport* transport);
  void AsycConnect_n(DWORD generation, const CYMIPCAddr& peer, CYMTimeValue* timeout, CYMIPCAddr* local);
  int CancelConnect_n();
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMIPCTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  void PostIndication_n(long result, CYMIPCTransportThreadProxy* transport);

  CYMIPCAcceptorConnectorSinkThreadProxyT<CYMIPCConnectorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<IYMIPCConnector> m_pReal;  // network thread
  unsigned long m_dwType;
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
};

}  // namespace qpipe
