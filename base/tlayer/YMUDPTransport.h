// The UDP socket object (a data port): bound on the caller's thread, read on
// the network thread, datagrams delivered back on the thread that created it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "YMTransportInterface.h"

namespace tlayer {

class CYMUDPTransport : public IYMUDPTransport,
                        public moxbase::IYMEventHandler,
                        public moxbase::CYMReferenceControlT<moxbase::CYMMutexThread> {
 public:
  // A read takes up to kReadBatch datagrams, each in a buffer of kReadSize
  // bytes (any datagram whole); a pass reads at most kMaxReadsPerPass.
  enum { kReadSize = 65535, kMaxReadsPerPass = 64, kReadBatch = 16 };
  // Bytes of datagrams held for a user thread that has not taken them yet;
  // what comes beyond is dropped, as a full socket buffer would.
  enum { kMaxInboxBytes = 4 * 1024 * 1024 };

  // `userThread` receives the datagrams; it may be the network thread itself.
  CYMUDPTransport(IYMUDPTransportSink* sink, CYMThread* networkThread, CYMThread* userThread);
  ~CYMUDPTransport() override;

  // StartListen and StopListen wait for the network thread. SendData may be
  // called from any thread; it does not advance the caller's block, so one
  // block can go to several addresses.
  int StartListen(const CYMInetAddr& local) override;
  int StopListen() override;
  int SendData(CYMMessageBlock& datagram, const CYMInetAddr& to) override;
  int SendData(const char* data, unsigned long length, const CYMInetAddr& to) override;
  int GetLocalAddr(CYMInetAddr& local) override;

  // IYMEventHandler, network thread.
  int GetHandle() const override { return m_fd.load(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;

 protected:
  // The last release closes the socket; no datagram is delivered afterwards.
  void OnReferenceDestory() override;

 private:
  struct Datagram {
    CYMMessageBlock* data;
    CYMInetAddr from;
    DWORD generation;
  };
  int SendIov(struct iovec* iov, size_t count, const CYMInetAddr& to);
  int Rebind_n(int fd);
  void CloseSocket_n();
  void DrainInbox_u();
  void DropInbox();
  void NetRetire_n();
  static void PostDelete(void* self);

  IYMUDPTransportSink* m_pSink;
  CYMThread* m_pNetworkThread;
  CYMThread* m_pUserThread;
  moxbase::CYMStopFlag m_StopFlag;  // stopped once released
  // The socket: replaced on the network thread, used by senders under the mutex.
  moxbase::CYMMutexThread m_FdMutex;
  std::atomic<int> m_fd{-1};
  CYMInetAddr m_LocalAddr;
  // Each bind starts a generation; datagrams of an earlier socket are dropped.
  std::atomic<DWORD> m_dwGeneration{0};

  moxbase::CYMMutexThread m_InMutex;
  std::deque<Datagram> m_Inbox;
  size_t m_InboxBytes = 0;
  bool m_bDrainPosted = false;
  // kReadBatch buffers of kReadSize, made at the first read (network thread).
  std::unique_ptr<char[]> m_Buffers;
};

}  // namespace tlayer
