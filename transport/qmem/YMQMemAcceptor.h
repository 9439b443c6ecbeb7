// Real acceptors of the shared-memory socket library.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "qmem/YMQMemInterface.h"
#include "qmem/YMQMemTransport.h"

namespace qmem {

// Common part of the stream and packet acceptors: a single-thread object
// of its owning thread, deleted at once by its last release.
class CYMQMemAcceptorBase : public IYMQMemAcceptor, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  explicit CYMQMemAcceptorBase(CYMThread* thread);
  ~CYMQMemAcceptorBase() override = default;

  int IsConnector() override { return 0; }

 protected:
  CYMThread* m_pThread;
  IYMReactor* m_pReactor;
  IYMQMemAcceptorConnectorSink* m_pSink = nullptr;
  long m_lReactorType;
};

// Listens on a shared-memory stream socket; every accepted connection
// becomes a CYMQMemTransportStream announced to the sink. The new transport
// is not registered with the reactor until the user opens it.
class CYMQMemAcceptorStream : public CYMQMemAcceptorBase, public IYMEventHandler {
 public:
  explicit CYMQMemAcceptorStream(CYMThread* thread);
  ~CYMQMemAcceptorStream() override;

  // A stale socket file at the path is removed first.
  int StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) override;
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
  CYMShmSocketStream m_Socket;
};

// Hash of a (sender address, local address) key: the string hash of their
// text forms one after the other.
struct CYMPairShmAddrHashValue {
  size_t operator()(const CYMPairShmAddr& key) const {
    return std::hash<std::string>()(key.first.ToString() + key.second.ToString());
  }
};

// The process-wide table of packet transports made by acceptors, keyed by
// (sender address, acceptor's local address); it holds one reference per
// entry.
// Used on reactor threads only and not locked.
class CYMQMemUdpTransportHashMap {
 public:
  typedef std::unordered_map<CYMPairShmAddr, CYMAutoPtr<CYMQMemTransportPacket>, CYMPairShmAddrHashValue> Map;
  enum { kBuckets = 4096 };

  CYMQMemUdpTransportHashMap();
  // Transports still listed forget their acceptors first, so that none
  // calls back into the table while it goes.
  ~CYMQMemUdpTransportHashMap();

  // Made by the first packet acceptor, destroyed at process exit.
  static CYMQMemUdpTransportHashMap* Instance();

  CYMQMemTransportPacket* Find(const CYMPairShmAddr& key) const;
  void Insert(const CYMPairShmAddr& key, CYMQMemTransportPacket* transport);
  // Removes the entry when it holds `transport`; the table's reference is
  // released after the entry is gone.
  void Remove(const CYMPairShmAddr& key, CYMQMemTransportPacket* transport);
  // Takes out every entry whose transport belongs to `acceptor`.
  std::vector<CYMAutoPtr<CYMQMemTransportPacket>> TakeAll(const CYMQMemAcceptorPacket* acceptor);
  size_t Size() const { return m_Map.size(); }

 private:
  Map m_Map;
};

// The table, while it exists.
extern CYMQMemUdpTransportHashMap* qmem_s_pshmpacketTransports;

// Owns one shared-memory packet socket and turns every distinct sender
// address into a transport of its own, announced by a connect indication
// before its first packet is handed over; all those transports share the
// socket.
class CYMQMemAcceptorPacket : public CYMQMemAcceptorBase, public IYMEventHandler, public CYMStopFlag {
 public:
  enum { kReadBlockSize = 65535 };

  explicit CYMQMemAcceptorPacket(CYMThread* thread);
  ~CYMQMemAcceptorPacket() override;

  // A stale socket file at the path is removed first. 10008 null sink,
  // 10003 already listening, 20001 the socket cannot be opened.
  int StartListen(IYMQMemAcceptorConnectorSink* sink, const CYMShmAddr& local) override;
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
  int RemoveTransport(const CYMShmAddr& peer, CYMQMemTransportPacket* transport);
  const CYMShmAddr& GetLocalAddr() const { return m_LocalAddr; }

 private:
  CYMShmSocketPacket m_Socket;
  CYMShmAddr m_LocalAddr;
  CYMQMemUdpTransportHashMap* m_pTable;
};

}  // namespace qmem
