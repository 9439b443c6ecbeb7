// The SCTP manager (usrsctp without threads of its own, AF_CONN addresses),
// the packet carriers that take SCTP packets through the user-space stack,
// and the thin wrapper around a usrsctp socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "UXSCTPInterface.h"
#include "tlayer/tlayer.h"
#include "uxstack/uxstack.h"

struct socket;

namespace uxsctp {

class CUXSCTPManagerImp;

// The packet carrier of one (local, peer) address pair of the stack: its
// address is the AF_CONN address usrsctp knows the pair by. Outgoing SCTP
// packets go out as they are; received ones arrive behind the stack's
// 20-byte prefix, which is skipped. Reactor thread.
class CUXSCTPUdpTransport : public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread>,
                            public uxstacktp::UXTransportSink {
 public:
  CUXSCTPUdpTransport(CUXSCTPManagerImp* manager, uxstacktp::UXTransport* transport,
                      const tlayer::CYMPairInetAddr& key);
  ~CUXSCTPUdpTransport() override;

  // Makes the carrier the stack transport's sink: its result, CYM_ERROR_FAILURE without one.
  int Open();
  // One packet to the peer, unchanged: the stack's answer (CYM_ERROR_FAILURE without a transport).
  int SendUDP(const void* bytes, size_t length);
  // True when neither a packet came nor one went for more than `idle` ms.
  bool CheckTimeOut(int64_t now, int64_t idle) const { return now - m_lLastActivity > idle; }
  // Closes the stack transport; 0.
  int Disconnect();
  bool HasTransport() const { return m_pTransport.Get() != nullptr; }
  const tlayer::CYMPairInetAddr& GetKey() const { return m_Key; }

  void OnReceive(CYMMessageBlock& data, uxstacktp::UXTransport* transport,
                 uxstacktp::CPSTransportParameter* parameter = nullptr) override;
  void OnSend(uxstacktp::UXTransport*, uxstacktp::CPSTransportParameter* = nullptr) override {}
  void OnDisconnect(long, uxstacktp::UXTransport*) override {}

 private:
  CUXSCTPManagerImp* m_pManager;
  CYMAutoPtr<uxstacktp::UXTransport> m_pTransport;
  tlayer::CYMPairInetAddr m_Key;
  int64_t m_lLastActivity;
  moxbase::CYMMutexThread m_InputMutex;  // held while a packet is fed to usrsctp
};

// One usrsctp socket (owned: closed on destruction).
class CUXSCTPSocket {
 public:
  CUXSCTPSocket() = default;
  ~CUXSCTPSocket() { Close(); }
  CUXSCTPSocket(const CUXSCTPSocket&) = delete;
  CUXSCTPSocket& operator=(const CUXSCTPSocket&) = delete;

  // A non-blocking one-to-one AF_CONN socket bound to SCTP `port` on the
  // carrier's address (any carrier when null); null on failure. Not stored.
  static struct socket* CreateSocket(unsigned short port, CUXSCTPUdpTransport* carrier);
  struct socket* GetSocket() const { return m_pSocket; }
  void SetSocket(struct socket* s) { m_pSocket = s; }
  int Close();
  // CYM_ERROR_FAILURE when usrsctp refuses, else 0.
  int SetOption(int level, int name, const void* value, unsigned int length);
  int GetOption(int level, int name, void* value, unsigned int* length);
  int GetLocalAddr(CYMInetAddr&) { return moxbase::CYM_OK; }
  int GetRemoteAddr(CYMInetAddr&) { return moxbase::CYM_OK; }
  // A socket of (domain, type) with the listening options and the stored
  // init values; CYM_ERROR_FAILURE on any failure.
  int Open(int domain, int type);
  int Bind(const struct sockaddr* address, unsigned int length);
  int Connect(const struct sockaddr* address, unsigned int length);
  int Listen(int backlog);
  int Accept(CUXSCTPSocket& accepted);
  // One message to `address`: 0 only when all of it went.
  int Sendmsg(const void* bytes, size_t length, const struct sockaddr* address, unsigned int addressLength,
              uint32_t ppid, uint16_t stream);
  // The byte count, or CYM_ERROR_FAILURE (negative from usrsctp).
  long Recvmsg(void* buffer, size_t length, struct sockaddr* address, unsigned int* addressLength, int* flags);

  uint16_t m_wOutStreams = 100, m_wMaxInStreams = 100, m_wMaxAttempts = 100, m_wMaxInitTimeout = 100;

 private:
  struct socket* m_pSocket = nullptr;
};

class CUXSCTPManagerImp : public CUXSCTPManager, public uxstacktp::UXTimerWrapperIDSink {
 public:
  static CUXSCTPManagerImp* GetInstance();

  int CreateSCTPClient(IUXSCTPConnector*& out) override;
  int CreateSCTPServer(IUXSCTPAcceptor*& out) override;
  int SetUDPIdleTimeOut(long milliseconds) override;

  // The carrier table (reactor thread; guarded all the same).
  // CYM_ERROR_FAILURE when the pair is present.
  int AddTransport(const tlayer::CYMPairInetAddr& pair, CUXSCTPUdpTransport* carrier);
  CUXSCTPUdpTransport* GetTransport(const tlayer::CYMPairInetAddr& pair);
  // Disconnects the carrier and drops the entry; CYM_ERROR_FAILURE when unknown.
  int RemoveTransport(const tlayer::CYMPairInetAddr& pair);
  // The carrier behind an AF_CONN address usrsctp gave, while it lives.
  CUXSCTPUdpTransport* FindCarrier(void* address);

  int64_t GetIdleTimeOut() const { return m_lIdleTimeOut; }
  uxstacktp::UXReactor* GetReactor() const { return m_pReactor; }
  CYMThread* GetReactorThread() const { return m_pReactor ? m_pReactor->GetThread() : nullptr; }

  // Carriers register while they live, so that a packet usrsctp hands out
  // for a carrier that went is refused.
  void RegisterCarrier(CUXSCTPUdpTransport* carrier);
  void DeregisterCarrier(CUXSCTPUdpTransport* carrier);

  // usrsctp's output and debug callbacks.
  static int conn_output(void* address, void* buffer, size_t length, uint8_t tos, uint8_t set_df);
  static void debug_printf_stack(const char* format, ...);

  // Reactor thread: the clock tick (usrsctp's timers, the idle sweep).
  void OnTimer(uxstacktp::CPSTimerWrapperID* timer) override;

 private:
  friend class moxbase::CYMSingletonT<CUXSCTPManagerImp>;
  CUXSCTPManagerImp();
  ~CUXSCTPManagerImp() override;
  void StartTick();

  std::unordered_map<tlayer::CYMPairInetAddr, CYMAutoPtr<CUXSCTPUdpTransport>, tlayer::InetAddrHash> m_Carriers;
  int64_t m_lIdleTimeOut = 60000;
  int64_t m_lTickInterval = 2000;
  uxstacktp::CPSTimerWrapperID m_TickTimer;
  uxstacktp::UXReactor* m_pReactor = nullptr;
  moxbase::CYMMutexThread m_TableMutex;
  bool m_bIdleSet = false;
  std::atomic<bool> m_bTickStarted{false};
  int64_t m_lLastTick = 0;
  moxbase::CYMMutexThread m_TickMutex;
  moxbase::CYMMutexThread m_LiveMutex;
  std::unordered_set<void*> m_Live;
  // The manager while it lives, for usrsctp's output callback.
  static std::atomic<CUXSCTPManagerImp*> s_pLive;
};

}  // namespace uxsctp
