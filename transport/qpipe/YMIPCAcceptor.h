// Real acceptors of the fast local IPC library.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "qpipe/YMIPCInterface.h"
#include "qpipe/YMIPCTransport.h"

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

// Hash of a (sender path, local path) key: the string hash of the two paths
// one after the other.
struct CYMPairIPCAddrHashValue {
  size_t operator()(const CYMPairIPCAddr& key) const {
    return std::hash<std::string>()(key.first.GetPath() + key.second.GetPath());
  }
};

// The process-wide table of datagram transports made by acceptors, keyed by
// (sender path, acceptor's local path); it holds one reference per entry.
// Used on reactor threads only and not locked.
class CYMIPCUdpTransportHashMap {
 public:
  typedef std::unordered_map<CYMPairIPCAddr, CYMAutoPtr<CYMIPCTransportUdp>, CYMPairIPCAddrHashValue> Map;
  enum { kBuckets = 4096 };

  CYMIPCUdpTransportHashMap();
  // Transports still listed forget their acceptors first, so that none
  // calls back into the table while it goes.
  ~CYMIPCUdpTransportHashMap();

  // Made by the first datagram acceptor, destroyed at process exit.
  static CYMIPCUdpTransportHashMap* Instance();

  CYMIPCTransportUdp* Find(const CYMPairIPCAddr& key) const;
  void Insert(const CYMPairIPCAddr& key, CYMIPCTransportUdp* transport);
  // Removes the entry when it holds `transport`; the table's reference is
  // released after the entry is gone.
  void Remove(const CYMPairIPCAddr& key, CYMIPCTransportUdp* transport);
  // Takes out every entry whose transport belongs to `acceptor`.
  std::vector<CYMAutoPtr<CYMIPCTransportUdp>> TakeAll(const CYMIPCAcceptorUdp* acceptor);
  size_t Size() const { return m_Map.size(); }

 private:
  Map m_Map;
};

// Owns one bound local datagram socket and turns every distinct sender path
// into a transport of its own, announced by a connect indication before its
// first datagram is handed over; all those transports share the socket.
class CYMIPCAcceptorUdp : public CYMIPCAcceptorBase, public IYMEventHandler, public CYMStopFlag {
 public:
  enum { kReadBlockSize = 65535, kSocketBufferSize = 0x40000 };

  explicit CYMIPCAcceptorUdp(CYMThread* thread);
  ~CYMIPCAcceptorUdp() override;

  // A stale socket file at the path is removed first. 10003 already
  // listening, 10008 null sink, 20001 cannot bind, 10001 not non-blocking.
  int StartListen(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& local) override;
  // Closes the socket; every transport made while listening leaves the table
  // and forgets the shared handle (its sends then give 10002).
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

  // A transport of this acceptor closes: its entry goes.
  int RemoveTransport(const CYMIPCAddr& peer, CYMIPCTransportUdp* transport);
  const CYMIPCAddr& GetLocalAddr() const { return m_LocalAddr; }

 private:
  CYMIPCSocketUdp m_Socket;
  CYMIPCAddr m_LocalAddr;
  CYMIPCUdpTransportHashMap* m_pTable;
};

}  // namespace qpipe
