// Parts of the real acceptors shared by the transport libraries whose
// interfaces have the same shape but their own names: the common acceptor
// base and the process-wide table of the packet transports acceptors make.
#pragma once

#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moxbase/moxbase.h"
#include "moxbase/YMReceiveBuffer.h"

// Common part of the stream and packet acceptors: a single-thread object
// of its owning thread, deleted at once by its last release.
//
// Traits names the library's types: Acceptor, ConnectorSink.
template <class Traits>
class CYMAcceptorBaseT : public Traits::Acceptor, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  explicit CYMAcceptorBaseT(CYMThread* thread)
      : m_pThread(thread),
        m_pReactor(thread ? thread->GetReactor() : nullptr),
        m_lReactorType(m_pReactor ? m_pReactor->GetReactorType() : 0) {}
  ~CYMAcceptorBaseT() override = default;

  int IsConnector() override { return 0; }

 protected:
  CYMThread* m_pThread;
  IYMReactor* m_pReactor;
  typename Traits::ConnectorSink* m_pSink = nullptr;
  long m_lReactorType;
};

// The table of packet transports made by acceptors, keyed by (sender
// address, acceptor's local address); it holds one reference per entry.
// Used on reactor threads only and not locked.
//
// Traits names the library's types: PacketTransport (with GetAcceptor and
// DetachFromAcceptor), PacketAcceptor, Key, KeyHash.
template <class Traits>
class CYMPacketTransportTableT {
 public:
  using Transport = typename Traits::PacketTransport;
  using Acceptor = typename Traits::PacketAcceptor;
  using Key = typename Traits::Key;
  typedef std::unordered_map<Key, CYMAutoPtr<Transport>, typename Traits::KeyHash> Map;
  enum { kBuckets = 4096 };

  CYMPacketTransportTableT() {
    m_Map.max_load_factor(1.0f);
    m_Map.rehash(kBuckets);
  }
  // Transports still listed forget their acceptors first, so that none
  // calls back into the table while it goes.
  ~CYMPacketTransportTableT() {
    Map entries;
    entries.swap(m_Map);
    for (auto& entry : entries) entry.second->DetachFromAcceptor();
  }

  Transport* Find(const Key& key) const {
    auto it = m_Map.find(key);
    return it == m_Map.end() ? nullptr : it->second.Get();
  }
  void Insert(const Key& key, Transport* transport) { m_Map[key] = transport; }
  // Removes the entry when it holds `transport`; the table's reference is
  // released after the entry is gone.
  void Remove(const Key& key, Transport* transport) {
    auto it = m_Map.find(key);
    if (it == m_Map.end() || it->second.Get() != transport) return;
    CYMAutoPtr<Transport> drop(std::move(it->second));
    m_Map.erase(it);
  }
  // Takes out every entry whose transport belongs to `acceptor`.
  std::vector<CYMAutoPtr<Transport>> TakeAll(const Acceptor* acceptor) {
    std::vector<CYMAutoPtr<Transport>> taken;
    for (auto it = m_Map.begin(); it != m_Map.end();) {
      if (it->second->GetAcceptor() == acceptor) {
        taken.push_back(std::move(it->second));
        it = m_Map.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }
  size_t Size() const { return m_Map.size(); }

 private:
  Map m_Map;
};

// The packet acceptor's work once it listens: one packet socket whose every
// distinct sender address becomes a transport of its own in the table,
// announced by a connect indication before its first packet is handed
// over; all those transports share the socket. The library's acceptor
// opens the socket in its StartListen.
//
// Traits adds to the above: PacketSocket, Addr, Transport (the transport
// interface), static void Indicate(ConnectorSink*, long, Transport*,
// PacketAcceptor*) (calls the library's connect indication). Base is the
// library's acceptor base, derived from CYMAcceptorBaseT<Traits>;
// PacketAcceptor derives from this class.
template <class Traits, class Base>
class CYMPacketAcceptorT : public Base, public CYMEventHandlerIgnoring, public CYMStopFlag {
 public:
  using PacketTransport = typename Traits::PacketTransport;
  using PacketAcceptor = typename Traits::PacketAcceptor;
  using Addr = typename Traits::Addr;
  using Table = CYMPacketTransportTableT<Traits>;

  enum { kReadBlockSize = 65535 };

  CYMPacketAcceptorT(CYMThread* thread, Table* table) : Base(thread), m_pTable(table) {}
  ~CYMPacketAcceptorT() override = default;

  // Closes the socket; every transport made while listening leaves the table
  // and forgets the shared handle.
  int StopListen(long reason) override;

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;

  // A transport of this acceptor closes: its entry goes.
  int RemoveTransport(const Addr& peer, PacketTransport* transport) {
    if (IsFlagStopped()) return CYM_OK;
    m_pTable->Remove(typename Traits::Key(peer, m_LocalAddr), transport);
    return CYM_OK;
  }
  const Addr& GetLocalAddr() const { return m_LocalAddr; }

 protected:
  PacketAcceptor* Self() { return static_cast<PacketAcceptor*>(this); }

  typename Traits::PacketSocket m_Socket;
  Addr m_LocalAddr;
  Table* m_pTable;
  CYMReceiveBuffer m_RecvBuffer{kReadBlockSize};
};

template <class Traits, class Base>
int CYMPacketAcceptorT<Traits, Base>::StopListen(long reason) {
  if (IsFlagStopped()) return CYM_OK;
  SetStopFlag();
  // Every transport that shares the socket forgets its number before the
  // socket closes; the table's references go after that.
  std::vector<CYMAutoPtr<PacketTransport>> taken = m_pTable->TakeAll(Self());
  for (auto& transport : taken) transport->DetachFromAcceptor();
  if (this->m_pReactor) this->m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
  m_Socket.Close(reason);
  this->m_pSink = nullptr;
  taken.clear();
  return CYM_OK;
}

template <class Traits, class Base>
int CYMPacketAcceptorT<Traits, Base>::OnInput(int fd) {
  (void)fd;
  // The sink may stop or release the acceptor inside its callbacks.
  CYMAutoPtr<PacketAcceptor> self(Self());
  while (m_Socket.IsOpen()) {
    char* buffer = m_RecvBuffer.Data();
    Addr sender;
    ssize_t n = m_Socket.RecvFrom(buffer, kReadBlockSize, sender);
    if (n < 0) break;  // would-block ends the pass; errors never close
    CYMMessageBlock block(static_cast<size_t>(n), buffer, CYMMessageBlock::DONT_DELETE, static_cast<size_t>(n));
    typename Traits::Key key(sender, m_LocalAddr);
    CYMAutoPtr<PacketTransport> transport(m_pTable->Find(key));
    if (!transport) {
      auto* made = new (std::nothrow) PacketTransport(this->m_pReactor, sender, Self());
      if (!made) break;
      made->AttachShared(m_Socket.GetHandle(), m_LocalAddr);
      transport = made;
      m_pTable->Insert(key, made);
      // Before the first packet, so that a sink opening the transport
      // here receives it.
      if (this->m_pSink) Traits::Indicate(this->m_pSink, CYM_OK, made, Self());
      if (!m_Socket.IsOpen()) break;
    }
    if (n > 0) transport->OnReceiveCallback(block);
  }
  return 0;
}

// The stream acceptor's parts that do not depend on the socket kind: the
// listening socket, its handler slots and StopListen. The library's acceptor
// opens the socket in StartListen and accepts in OnInput.
//
// Traits adds: StreamSocket. Base is the library's acceptor base.
template <class Traits, class Base>
class CYMStreamAcceptorT : public Base, public CYMEventHandlerIgnoring {
 public:
  explicit CYMStreamAcceptorT(CYMThread* thread) : Base(thread) {}
  ~CYMStreamAcceptorT() override = default;

  int StopListen(long reason) override {
    if (m_Socket.IsOpen()) {
      if (this->m_pReactor) this->m_pReactor->RemoveHandler(this, IYMEventHandler::ALL_EVENTS_MASK);
      m_Socket.Close(reason);
    }
    this->m_pSink = nullptr;
    return CYM_OK;
  }

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }

 protected:
  typename Traits::StreamSocket m_Socket;
};
