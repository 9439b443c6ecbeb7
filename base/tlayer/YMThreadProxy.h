// Thread proxies: stand-ins used on a framework thread of the caller's (the
// user thread) for acceptors, connectors and transports that live on the
// network thread. Every operation is carried to the network thread and every
// callback back to the user thread as an event; data crossing threads is
// duplicated.
//
// Life time. The count is the users' (factories, indications, AddReference);
// the last release stops the proxy at once - no callback follows - and
// retires it: the network thread drops the real object, then the proxy is
// deleted on the user thread behind every event already queued there. So an
// event never outlives its proxy, and events hold no references of their own.
// Release a thread's proxies before that thread is destroyed. OpenWithSink,
// StartListen, StopListen, AsycConnect and CancelConnect belong to the user
// thread and check it (CYMEnsureSingleThread::Ensure).
#pragma once

#include <atomic>
#include <deque>

#include "YMTransportInterface.h"

namespace tlayer {

class CYMTransportThreadProxy : public IYMTransport,
                                public IYMTransportSink,
                                public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  enum { kLingerSeconds = 30 };

  // Made on the network thread for a real transport there; takes one
  // reference on it. The maker then opens the real transport with this proxy
  // as its sink. `mode` 1 (framework thread) and 2 (stack reactor) behave alike.
  CYMTransportThreadProxy(IYMTransport* real, CYMThread* networkThread, CYMThread* userThread, long mode = 1);
  ~CYMTransportThreadProxy() override;

  // IYMTransport, user thread. Data that arrived before OpenWithSink is
  // delivered, in order, right after it. SendData duplicates the chain,
  // advances the caller's chain over all of it and gives 0 (CYM_ERROR_NOT_INITIALIZED once
  // disconnected); a stream's unsent bytes wait on the network thread, a
  // datagram goes out as it is. Disconnect sends what is still waiting
  // before it closes (at most kLingerSeconds). Options 103, 104, 105 and 107
  // are answered from values read at construction, the others on the
  // network thread (the caller waits).
  int OpenWithSink(IYMTransportSink* sink) override;
  IYMTransportSink* GetSink() override { return m_pUserSink; }
  int SendData(CYMMessageBlock& data, CYMTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;

  // IYMTransportSink: callbacks of the real transport, network thread.
  void OnReceive(CYMMessageBlock& data, IYMTransport* transport, CYMTransportParameter* parameter = nullptr) override;
  void OnSend(IYMTransport* transport, CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, IYMTransport* transport) override;

  CYMThread* GetUserThread() const { return m_pUserThread; }
  CYMThread* GetNetworkThread() const { return m_pNetworkThread; }
  long GetMode() const { return m_lMode; }
  bool IsStopped() const { return m_StopFlag.IsFlagStopped(); }
  bool IsDatagram() const { return m_qwType == CYM_CONNECTION_UDP; }

 protected:
  void OnReferenceDestory() override;
  // Network thread, once, just before the real transport is dropped.
  virtual void OnNetworkRetire() {}
  // The real transport; network thread only.
  IYMTransport* GetRealTransport_n() const { return m_pReal.Get(); }

 private:
  enum ItemKind { ITEM_RECEIVE, ITEM_SEND, ITEM_DISCONNECT };
  struct Item {
    ItemKind kind;
    CYMMessageBlock* data;
    long reason;
  };
  class CLingerSink : public moxbase::CYMTimerWrapperIDSink {
   public:
    explicit CLingerSink(CYMTransportThreadProxy* owner) : m_pOwner(owner) {}
    void OnTimer(moxbase::CYMTimerWrapperID*) override { m_pOwner->NetCloseNow_n(); }

   private:
    CYMTransportThreadProxy* m_pOwner;
  };

  int PostToNetwork(moxbase::IYMEvent* event);
  void PushInbox_n(ItemKind kind, CYMMessageBlock* data, long reason);
  void DrainInbox_u();
  void NetFlush_n();
  void NetEnqueue_n(CYMMessageBlock* chain);
  void NetSendPending_n();
  void NetClose_n(long reason);
  void NetCloseNow_n();
  void NetRetire_n();
  void FinishRetire_n();
  void FreePending_n();
  static void PostDelete(void* self);

  // Fixed at construction.
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  moxbase::CYMEnsureSingleThread m_UserThreadCheck;
  long m_lMode;
  QWORD m_qwType = CYM_CONNECTION_TCP;
  CYMInetAddr m_LocalAddr;
  CYMInetAddr m_PeerAddr;
  int m_iHandle = -1;

  // The user thread writes, the network thread reads.
  moxbase::CYMStopFlag m_StopFlag;
  IYMTransportSink* m_pUserSink = nullptr;

  // User thread to network thread: chains waiting for the flush event.
  moxbase::CYMMutexThread m_OutMutex;
  std::deque<CYMMessageBlock*> m_Outbox;
  bool m_bFlushPosted = false;

  // Network thread to user thread: callbacks waiting for the drain event.
  moxbase::CYMMutexThread m_InMutex;
  std::deque<Item> m_Inbox;
  bool m_bDrainPosted = false;

  // Network thread only.
  CYMAutoPtr<IYMTransport> m_pReal;
  CYMMessageBlock* m_pPending = nullptr;
  CYMMessageBlock* m_pPendingTail = nullptr;
  bool m_bSendNotice = false;
  bool m_bClosing = false;
  long m_lCloseReason = 0;
  bool m_bRealClosed = false;
  bool m_bRetiring = false;
  bool m_bRetired = false;
  CLingerSink m_LingerSink{this};
  moxbase::CYMTimerWrapperID m_LingerTimer;
};

// Acceptor proxy: StartListen and StopListen wait for the network thread;
// each indication carries a transport proxy bound to the user thread.
class CYMAcceptorThreadProxy : public IYMAcceptor, public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  CYMAcceptorThreadProxy(IConnectionInterface* manager, unsigned long type, CYMThread* networkThread,
                         CYMThread* userThread);
  ~CYMAcceptorThreadProxy() override;

  bool IsConnector() override { return false; }
  // CYM_ERROR_ALREADY_INITIALIZED when listening, CYM_ERROR_INVALID_ARG for a null sink, else the real acceptor's result.
  int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout = nullptr) override;
  int StopListen(long reason = 0) override;

 protected:
  void OnReferenceDestory() override;

 private:
  class CSink : public IYMAcceptorConnectorSink {
   public:
    explicit CSink(CYMAcceptorThreadProxy* owner) : m_pOwner(owner) {}
    void OnConnectIndication(long result, IYMTransport* transport, IYMAcceptorConnectorId* id) override {
      (void)id;
      m_pOwner->OnRealIndication_n(result, transport);
    }

   private:
    CYMAcceptorThreadProxy* m_pOwner;
  };

  int NetStartListen_n(const CYMInetAddr& local, CYMTimeValue* timeout, DWORD generation);
  void OnRealIndication_n(long result, IYMTransport* transport);
  void Deliver_u(DWORD generation, long result, IYMTransport* transport);
  void NetRetire_n();
  static void PostDelete(void* self);

  IConnectionInterface* m_pManager;
  unsigned long m_dwType;
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  moxbase::CYMEnsureSingleThread m_UserThreadCheck;
  moxbase::CYMStopFlag m_StopFlag;
  IYMAcceptorConnectorSink* m_pUserSink = nullptr;
  // Each StartListen starts a generation; indications of an earlier one are dropped.
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
  CYMAutoPtr<IYMAcceptor> m_pReal;  // network thread
  CSink m_Sink{this};
};

// Connector proxy: AsycConnect and CancelConnect are posted; one indication
// per connect, bound to the user thread.
class CYMConnectorThreadProxy : public IYMConnector, public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  CYMConnectorThreadProxy(IConnectionInterface* manager, unsigned long type, CYMThread* networkThread,
                          CYMThread* userThread);
  ~CYMConnectorThreadProxy() override;

  bool IsConnector() override { return true; }
  int AsycConnect(IYMAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout = nullptr,
                  CYMInetAddr* local = nullptr) override;
  int CancelConnect() override;

 protected:
  void OnReferenceDestory() override;

 private:
  class CSink : public IYMAcceptorConnectorSink {
   public:
    explicit CSink(CYMConnectorThreadProxy* owner) : m_pOwner(owner) {}
    void OnConnectIndication(long result, IYMTransport* transport, IYMAcceptorConnectorId* id) override {
      (void)id;
      m_pOwner->OnRealIndication_n(result, transport);
    }

   private:
    CYMConnectorThreadProxy* m_pOwner;
  };

  void NetConnect_n(DWORD generation, const CYMInetAddr& peer, CYMTimeValue* timeout, CYMInetAddr* local);
  void OnRealIndication_n(long result, IYMTransport* transport);
  void Post_n(DWORD generation, long result, IYMTransport* transport);
  void Deliver_u(DWORD generation, long result, IYMTransport* transport);
  void NetRetire_n();
  static void PostDelete(void* self);

  IConnectionInterface* m_pManager;
  unsigned long m_dwType;
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  moxbase::CYMEnsureSingleThread m_UserThreadCheck;
  moxbase::CYMStopFlag m_StopFlag;
  IYMAcceptorConnectorSink* m_pUserSink = nullptr;
  std::atomic<DWORD> m_dwGeneration{0};
  DWORD m_dwNetGeneration = 0;  // network thread
  CYMAutoPtr<IYMConnector> m_pReal;  // network thread
  CSink m_Sink{this};
};

}  // namespace tlayer
