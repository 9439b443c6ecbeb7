// Real acceptors of the fast local IPC library.
#pragma once

#include "qpipe/YMIPCInterface.h"

namespace qpipe {

// Common part of the stream and datagram acceptors: a single-thread object
// of its owning thread, deleted at once by its last release.
class CYMIPCAcceptorBase : public IYMIPCAcceptor, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  explicit CYMIPCAcceptorBase(CYMThread* thread);
  ~CYMIPCAcceptorBase() override = default;

  int IsConnector() override { return 0; }

 protected:
  CYMThread* m_pThread;
  IYMReactor* m_pReactor;
  IYMIPCAcceptorConnectorSink* m_pSink = nullptr;
  long m_lReactorType;
};

// Listens on a local stream socket path; every accepted connection becomes
// a CYMIPCTransportTcp announced to the sink. The new transport is not
// registered with the reactor until the user opens it.
class CYMIPCAcceptorTcp : public CYMIPCAcceptorBase, public IYMEventHandler {
 public:
  enum { kBacklog = 1024 };

  explicit CYMIPCAcceptorTcp(CYMThread* thread);
  ~CYMIPCAcceptorTcp() override;

  // A stale socket file at the path is removed first.
  int StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) override;
  int StopListen(long reason) override;

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override {
    (void)fd;
    return 0;
  }
  int OnClose(int fd, long mask) override {
    (void)fd;
    (void)mask;
    return 0;
  }

 private:
  CYMIPCSocketTcp m_Socket;
};

}  // namespace qpipe
