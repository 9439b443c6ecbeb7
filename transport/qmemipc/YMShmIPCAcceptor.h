// Acceptor and connector of the shared-memory IPC library. Both wrap a fast
// local IPC stream acceptor or connector and turn each connected stream into
// a CYMShmIPCTransport for their sink. They live on the network thread; the
// count is locked because thread proxies hold references too.
#pragma once

#include "qmemipc/YMShmIPCInterface.h"
#include "qpipe/YMIPCInterface.h"

namespace qmemipc {

class CYMShmIPCManagerImp;

class CYMShmIPCAcceptor : public IYMShmIPCAcceptor,
                          public qpipe::IYMIPCAcceptorConnectorSink,
                          public CYMReferenceControlT<CYMMutexThread> {
 public:
  CYMShmIPCAcceptor(CYMShmIPCManagerImp* manager, CYMThread* thread);
  ~CYMShmIPCAcceptor() override;

  int IsConnector() override { return 0; }
  int StartListen(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& local) override;
  int StopListen(long reason) override;

  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId* origin) override;

 private:
  CYMAutoPtr<qpipe::IYMIPCAcceptor> m_pIPCAcceptor;
  IYMShmIPCAcceptorConnectorSink* m_pSink = nullptr;
  CYMShmIPCManagerImp* m_pManager;
  CYMShmIPCAddr m_ListenAddr;
  CYMThread* m_pThread;
};

class CYMShmIPCConnector : public IYMShmIPCConnector,
                           public qpipe::IYMIPCAcceptorConnectorSink,
                           public CYMReferenceControlT<CYMMutexThread>,
                           public CYMTimerWrapperIDSink {
 public:
  CYMShmIPCConnector(CYMShmIPCManagerImp* manager, CYMThread* thread);
  ~CYMShmIPCConnector() override;

  int IsConnector() override { return 1; }
  void AsycConnect(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& peer, CYMTimeValue* timeout = nullptr,
                   CYMShmIPCAddr* local = nullptr) override;
  void CancelConnect() override;

  void OnIPCConnectIndication(long result, qpipe::IYMIPCTransport* transport,
                              qpipe::IYMIPCAcceptorConnectorId* origin) override;
  // Reports a connect that could not start (from the next loop pass).
  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  void Report(long result);

  IYMShmIPCAcceptorConnectorSink* m_pSink = nullptr;
  CYMAutoPtr<qpipe::IYMIPCConnector> m_pIPCConnector;
  CYMShmIPCManagerImp* m_pManager;
  CYMThread* m_pThread;
  CYMTimerWrapperID m_FailTimer;
  long m_lFailResult = 0;
};

}  // namespace qmemipc
