// Thread proxies of the shared-memory socket library: stand-ins for acceptors,
// connectors and transports of the reactor thread, used on the caller's
// framework thread (the user thread). Only StartListen waits for the network
// thread; every other operation is posted and returns at once. Data crossing
// threads is duplicated both ways, and no callback reaches a user after it
// stopped (StopListen, CancelConnect, Disconnect) or released the object.
//
// A proxy is used on one framework thread of the caller's (the user thread)
// and drives its real object on the reactor thread. Every operation crosses
// as an event posted to the other thread. Life time: the reference count is
// the users'; the last release stops the proxy at once (no callback follows)
// and retires it: an event behind every operation already posted to the
// reactor thread drops the real object there, then a delete event behind
// every callback already posted to the user thread deletes the proxy. So an
// event never outlives its proxy and events need no references of their own.
#pragma once

#include <atomic>
#include <deque>

#include "qmem/YMQMemInterface.h"
#include "moxbase/YMFunctionEvent.h"

namespace qmem {

class CYMQMemTransportThreadProxy : public IYMQMemTransport,
                                   public IYMQMemTransportSink,
                                   public CYMReferenceControlT<CYMMutexThread> {
 public:
  // Made on the reactor thread for a real transport there (one reference is
  // taken on it); the maker then opens the real transport with this proxy as
  // its sink. `type` is the carrier type of the owning proxy.
  CYMQMemTransportThreadProxy(IYMQMemTransport* real, CYMThread* networkThread, CYMThread* userThread,
                             unsigned long type);
  ~CYMQMemTransportThreadProxy() override;

  // IYMQMemTransport, user thread. Data that arrives before OpenWithSink is
  // kept and delivered right after it. A stream send is duplicated, posted
  // and fully taken (0); unsent bytes wait in a pending chain on the network
  // thread. Options 103 (get), 104, 105, 107 and 112 are answered from values
  // read at construction; the others run on the reactor thread (the caller
  // waits).
  int OpenWithSink(IYMQMemTransportSink* sink) override;
  IYMQMemTransportSink* GetSink() override { return m_pUserSink; }
  int SendData(CYMMessageBlock& data, CYMQMemTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;
  int GetShmPeerAddr(CYMShmAddr& peer) override;
  int GetShmLocalAddr(CYMShmAddr& local) override;

  // IYMQMemTransportSink: callbacks of the real transport, reactor thread.
  void OnReceive(CYMMessageBlock& data, IYMQMemTransport* transport,
                 CYMQMemTransportParameter* parameter = nullptr) override;
  void OnSend(IYMQMemTransport* transport, CYMQMemTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, IYMQMemTransport* transport) override;

  DWORD GetRefCount() const { return GetReference(); }
  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }
  bool IsDatagram() const { return (m_dwType & CYM_QMEM_TYPE_DATAGRAM) != 0; }

  // Event bodies (user thread).
  void OnReceive_u(CYMMessageBlock* data, const CYMQMemTransportParameter* parameter);
  void OnSend_u(const CYMQMemTransportParameter* parameter);
  void OnDisconnect_u(long reason);
  void DeliverEarly_u();
  // Event bodies (reactor thread).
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
  IYMQMemTransport* m_pRealRaw;
  int m_iHandle = -1;
  CYMShmAddr m_LocalAddr;
  CYMShmAddr m_PeerAddr;

  // The user thread writes, the reactor thread reads.
  CYMStopFlag m_StopFlag;

  // User thread.
  IYMQMemTransportSink* m_pUserSink = nullptr;
  bool m_bOpened = false;
  std::deque<CYMMessageBlock*> m_Early;  // received before OpenWithSink
  bool m_bEarlyDisconnect = false;
  long m_lEarlyReason = 0;

  // Reactor thread.
  CYMAutoPtr<IYMQMemTransport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
  CYMMessageBlock* m_pPendingTail = nullptr;
  int32_t m_iSendNotice = 0;
};

// The sink a proxy gives its real acceptor or connector: it carries the
// user's sink and forwards the real object's indications to its owner.
template <class Owner>
class CYMQMemAcceptorConnectorSinkThreadProxyT : public IYMQMemAcceptorConnectorSink {
 public:
  explicit CYMQMemAcceptorConnectorSinkThreadProxyT(Owner* owner) : m_pOwner(owner) {}
  void OnShmConnectIndication(long result, IYMQMemTransport* transport, IYMQMemAcceptorConnectorId* origin) override {
    (void)origin;
    m_pOwner->OnRealIndication_n(result, transport);
  }
  IYMQMemAcceptorConnectorSink* GetUserSink() const { return m_pUserSink; }
  void SetUserSink(IYMQMemAcceptorConnectorSink* sink) { m_pUserSink = sink; }

 private:
  IYMQMemAcceptorConnectorSink* m_pUserSink = nullptr;
  Owner* m_pOwner;
};

class CYMQMemAcceptorThreadProxy : public IYMQMemAcceptor, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMQMemAcceptorThreadProxy(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMQMemAcceptorThreadProxy() override;

  int IsConnector() override { return 0; }
  // Waits for the reactor thread: 0, 10003 already started, 10008 null
  // sink, else the real acceptor's result (20001 when the socket cannot be opened).
  int StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) override;
  // Posted; no indication reaches the user afterwards.
  int StopListen(long reason) override;

  // Reactor thread.
  void OnRealIndication_n(long result, IYMQMemTransport* transport);
  int StartListen_n(const CYMShmAddr& local, DWORD generation);
  int StopListen_n(long reason);
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMQMemTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  CYMQMemAcceptorConnectorSinkThreadProxyT<CYMQMemAcceptorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<IYMQMemAcceptor> m_pReal;  // reactor thread
  unsigned long m_dwType;
  // Each StartListen starts a generation; indications of an earlier one are
  // dropped on the user thread.
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // reactor thread
};

class CYMQMemConnectorThreadProxy : public IYMQMemConnector, public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMQMemConnectorThreadProxy(unsigned long type, CYMThread* networkThread, CYMThread* userThread);
  ~CYMQMemConnectorThreadProxy() override;

  int IsConnector() override { return 1; }
  // Posted. One indication per connect; when the carrier type is unknown it
  // carries the manager's 10008.
  void AsycConnect(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& peer, CYMTimeValue* timeout = nullptr,
                   CYMShmAddr* local = nullptr) override;
  void CancelConnect() override;
  // Forgets the user's sink and marks the proxy stopped.
  void SetStopFlag();

  // Reactor thread.
  void OnRealIndication_n(long result, IYMQMemTransport* transport);
  void AsycConnect_n(DWORD generation, const CYMShmAddr& peer, CYMTimeValue* timeout, CYMShmAddr* local);
  int CancelConnect_n();
  void Retire_n();
  // User thread.
  int OnIndication_u(DWORD generation, long result, IYMQMemTransport* transport);

 protected:
  void OnReferenceDestory() override;

 private:
  void PostIndication_n(long result, CYMQMemTransportThreadProxy* transport);

  CYMQMemAcceptorConnectorSinkThreadProxyT<CYMQMemConnectorThreadProxy> m_SinkProxy{this};
  CYMStopFlag m_StopFlag;
  CYMThread* m_pUserThread;
  CYMThread* m_pNetworkThread;
  CYMAutoPtr<IYMQMemConnector> m_pReal;  // reactor thread
  unsigned long m_dwType;
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // reactor thread
};

}  // namespace qmem
