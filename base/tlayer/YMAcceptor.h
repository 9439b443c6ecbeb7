// Real acceptors of the reactor thread: TCP and UDP.
#pragma once

#include <unordered_map>

#include "YMTransportUdp.h"

namespace tlayer {

class CYMAcceptorBase : public IYMAcceptor,
                        public moxbase::IYMEventHandler,
                        public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  explicit CYMAcceptorBase(moxbase::IYMReactor* reactor);
  ~CYMAcceptorBase() override;

  bool IsConnector() override { return false; }

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;

  CYMNetSocket& GetSocket() { return m_Socket; }
  moxbase::IYMReactor* GetReactor() const { return m_pReactor; }
  long GetReactorType() const { return m_dwReactorType; }
  IYMAcceptorConnectorSink* GetSink() const { return m_pSink; }
  // The bound address (the port the system chose for port 0).
  const CYMInetAddr& GetLocalAddr() const { return m_LocalAddr; }
  // The time value given to StartListen (zero when none).
  const CYMTimeValue& GetListenTimeout() const { return m_tvTimeout; }

 protected:
  // Opens, binds and registers the listening socket: CYM_OK, CYM_ERROR_ALREADY_INITIALIZED, CYM_ERROR_INVALID_ARG,
  // CYM_ERROR_NETWORK_SOCKET_ERROR.
  int Listen_i(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local, CYMTimeValue* timeout, int type,
               const char* who);
  void Close_i();
  // The last release stops listening at once; deletion follows on the next pass.
  void OnReferenceDestory() override;

  moxbase::IYMReactor* m_pReactor;
  long m_dwReactorType;
  IYMAcceptorConnectorSink* m_pSink = nullptr;
  CYMNetSocket m_Socket;
  CYMInetAddr m_LocalAddr;
  CYMTimeValue m_tvTimeout;
};

// Backlog 1024; each accepted socket becomes a CYMTransportTcp (not yet open)
// indicated to the sink.
class CYMAcceptorTcp : public CYMAcceptorBase {
 public:
  enum { kBacklog = 1024, kMaxAcceptsPerPass = 128 };

  explicit CYMAcceptorTcp(moxbase::IYMReactor* reactor);
  ~CYMAcceptorTcp() override;

  int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                  CYMTimeValue* timeout = nullptr) override;
  int StopListen(long reason = 0) override;

  int OnInput(int fd) override;
};

// One socket for every peer. The first datagram from a new address makes a
// CYMTransportUdp for it, indicates it, then hands it that datagram. A
// transport nobody took a reference to in the indication is dropped again.
class CYMAcceptorUdp : public CYMAcceptorBase {
 public:
  enum { kReadSize = 65535, kMaxReadsPerPass = 64 };

  explicit CYMAcceptorUdp(moxbase::IYMReactor* reactor);
  ~CYMAcceptorUdp() override;

  int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                  CYMTimeValue* timeout = nullptr) override;
  // Detaches every peer transport (their sends then give CYM_ERROR_NOT_INITIALIZED) and tells
  // those still open OnDisconnect(0) on the next pass.
  int StopListen(long reason = 0) override;

  int OnInput(int fd) override;
  // Write readiness asked for by a peer transport whose send answered CYM_ERROR_PARTIAL_DATA.
  int OnOutput(int fd) override;

  // The peer transports (each held by one reference).
  virtual CYMTransportUdp* FindTransport(const CYMInetAddr& peer);
  // 0, or CYM_ERROR_FOUND when the address already has a transport (kept).
  virtual int AddTransport(const CYMInetAddr& peer, CYMTransportUdp* transport);
  // 0, or CYM_ERROR_FAILURE when `transport` is not the one held for the address.
  virtual int RemoveTransport(const CYMInetAddr& peer, CYMTransportUdp* transport);
  size_t GetTransportCount() const { return m_Transports.size(); }

 private:
  friend class CYMTransportUdp;
  void RequestOutput();

  std::unordered_map<CYMInetAddr, CYMAutoPtr<CYMTransportUdp>> m_Transports;
  moxbase::CYMReceiveBuffer m_RecvBuffer{kReadSize};
};

}  // namespace tlayer
