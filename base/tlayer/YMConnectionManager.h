// The process-wide connection manager: starts the network thread and makes
// acceptors, connectors and UDP socket objects - real ones on the thread
// that owns them, thread proxies elsewhere.
#pragma once

#include <atomic>

#include "YMTransportInterface.h"

namespace tlayer {

class CYMConnectionManager : public IConnectionInterface {
 public:
  static CYMConnectionManager* Instance();

  int GetNetworkThreadPoolDefaultParam(NetworkThreadPoolParam_* param) override;
  // Starts the network thread (kind 1, level-triggered reactor) through the
  // thread manager and returns once its loop runs; a kind-1 thread made
  // earlier is adopted. Later calls return 0.
  int Init(NetworkThreadPoolParam_* param = nullptr) override;

  // Raw forms hand out one reference; the CYMAutoPtr forms leave `out`
  // holding the only one (empty on failure).
  int CreateConnectionClient(unsigned long type, IYMConnector*& out) override;
  int CreateConnectionServer(unsigned long type, IYMAcceptor*& out) override;
  int CreateConnectionClientWithThread(unsigned long type, IYMConnector*& out, CYMThread* thread) override;
  int CreateConnectionServerWithThread(unsigned long type, IYMAcceptor*& out, CYMThread* thread) override;
  int CreateConnectionClient(unsigned long type, CYMAutoPtr<IYMConnector>& out);
  int CreateConnectionServer(unsigned long type, CYMAutoPtr<IYMAcceptor>& out);
  int CreateConnectionClientWithThread(unsigned long type, CYMAutoPtr<IYMConnector>& out, CYMThread* thread);
  int CreateConnectionServerWithThread(unsigned long type, CYMAutoPtr<IYMAcceptor>& out, CYMThread* thread);

  // A UDP socket object whose datagrams reach `sink` on the calling
  // framework thread: 0, CYM_ERROR_INVALID_ARG null sink, CYM_ERROR_FAILURE no network thread or the
  // calling thread has no event queue.
  int CreateUDPTransport(IYMUDPTransportSink* sink, IYMUDPTransport*& out);
  int CreateUDPTransport(IYMUDPTransportSink* sink, CYMAutoPtr<IYMUDPTransport>& out);

  long GetReactorType() override;
  CYMThread* GetNetworkThread() override;

 private:
  friend class moxbase::CYMSingletonT<CYMConnectionManager>;
  CYMConnectionManager() = default;
  ~CYMConnectionManager() override = default;

  moxbase::CYMMutexThread m_mutex;
  std::atomic<CYMThread*> m_pNetworkThread{nullptr};
};

}  // namespace tlayer
