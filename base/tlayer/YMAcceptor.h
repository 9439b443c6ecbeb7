// Real acceptors of the reactor thread: TCP and UDP.
#pragma once

#include <unordered_map>
#include <vector>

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
// indicated to the sink. When the process or the system runs out of
// descriptors, the listener is off for kPauseMs and the failure traced once
// per episode: the connections wait in the backlog meanwhile.
class CYMAcceptorTcp : public CYMAcceptorBase, public moxbase::IYMTimerHandler {
 public:
  enum { kBacklog = 1024, kMaxAcceptsPerPass = 128, kPauseMs = 100 };

  explicit CYMAcceptorTcp(moxbase::IYMReactor* reactor);
  ~CYMAcceptorTcp() override;

  int StartListen(IYMAcceptorConnectorSink* sink, const CYMInetAddr& local,
                  CYMTimeValue* timeout = nullptr) override;
  int StopListen(long reason = 0) override;

  int OnInput(int fd) override;
  // The end of a pause: the listener is on again.
  int OnTimeout(const CYMTimeValue& now, void* arg) override;

  bool IsPaused() const { return m_bPaused; }
  // Pauses so far, and the episodes among them (a pause that follows a
  // pause with no accept between belongs to the same episode).
  size_t GetPauseCount() const { return m_pauses; }
  size_t GetPauseEpisodeCount() const { return m_episodes; }

 protected:
  // An accepted socket, non-blocking, close-on-exec and without Nagle: the
  // default makes a CYMTransportTcp and indicates it to the sink.
  virtual void OnAccepted(int s);
  void ResumeListen_i();

 private:
  bool m_bPaused = false;
  bool m_bInEpisode = false;
  size_t m_pauses = 0;
  size_t m_episodes = 0;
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
  // The peer transports whose address has the IP of `peer`.
  size_t GetTransportCountFrom(const CYMInetAddr& peer) const;

  // What becomes of the first datagram from an unknown address.
  enum { kPeerDrop = 0, kPeerAdmit = 1, kPeerAdmitConsumed = 2 };

 protected:
  // Asked before a transport is made for a new address: kPeerAdmit makes
  // it and hands it the datagram; kPeerAdmitConsumed makes it without the
  // datagram (the admission used it); kPeerDrop leaves no trace of the
  // peer. The default admits every peer.
  virtual int AdmitPeer_t(const CYMInetAddr& peer, CYMMessageBlock& datagram) {
    (void)peer;
    (void)datagram;
    return kPeerAdmit;
  }
  // One datagram to `peer` on the shared socket, outside any transport:
  // CYM_OK or CYM_ERROR_NETWORK_SOCKET_ERROR.
  int SendTo(const CYMInetAddr& peer, const char* data, size_t length);
  // A copy of the table's transports.
  std::vector<CYMAutoPtr<CYMTransportUdp>> GetTransports() const;

 private:
  friend class CYMTransportUdp;
  void RequestOutput();

  std::unordered_map<CYMInetAddr, CYMAutoPtr<CYMTransportUdp>> m_Transports;
  moxbase::CYMReceiveBuffer m_RecvBuffer{kReadSize};
};

}  // namespace tlayer
