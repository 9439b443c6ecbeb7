// Real transports of the reactor thread: the common base and TCP.
#pragma once

#include "YMNetSocket.h"
#include "moxbase/YMReceiveBuffer.h"

namespace tlayer {

// What TCP and UDP transports share: the sink, the reactor, the owed-OnSend
// flag and the open/close life cycle. Counts and opens as the local IPC
// libraries' base (moxbase's CYMTransportBaseT) does: the count is
// thread-safe; the last release forgets the sink and closes the socket at
// once, and deletes the object on a zero-delay timer of the releasing
// thread, so a transport may be released from inside its own callbacks. The
// first OpenWithSink opens, later calls replace the sink, and a closed
// transport answers CYM_ERROR_NOT_INITIALIZED.
class CYMTransportBase : public IYMTransport,
                         public moxbase::IYMEventHandler,
                         public moxbase::CYMReferenceControlTimerDeleteT<moxbase::CYMMutexThread> {
 public:
  explicit CYMTransportBase(moxbase::IYMReactor* reactor);
  ~CYMTransportBase() override;

  int OpenWithSink(IYMTransportSink* sink) override;
  IYMTransportSink* GetSink() override { return m_pSink; }
  int Disconnect(long reason) override;

  moxbase::IYMReactor* GetReactor() const { return m_pReactor; }
  long GetReactorType() const { return m_dwReactorType; }
  bool IsOpened() const { return m_bOpened; }

 protected:
  // Carrier hooks: Open_t registers with the reactor (0 or a failure code);
  // Close_t deregisters and closes, and is safe to call more than once.
  virtual int Open_t() = 0;
  virtual int Close_t(long reason) = 0;
  void OnReferenceDestory() override;
  bool IsLevelTriggered() const;

  moxbase::IYMReactor* m_pReactor;
  long m_dwReactorType;
  IYMTransportSink* m_pSink = nullptr;
  // Set when a send answered CYM_ERROR_PARTIAL_DATA; cleared by the OnSend that follows.
  bool m_bNeedOnSend = false;
  bool m_bOpened = false;
};

class CYMTransportTcp : public CYMTransportBase {
 public:
  enum { kReadSize = 65535, kMaxReadsPerPass = 16 };

  // The socket is handed over afterwards (GetSocket().SetHandle) by the
  // acceptor or connector that made it.
  explicit CYMTransportTcp(moxbase::IYMReactor* reactor);
  ~CYMTransportTcp() override;

  // IYMEventHandler
  int GetHandle() const override { return m_Socket.GetHandle(); }
  int OnInput(int fd) override;
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;

  // IYMTransport. SendData makes one gather write of up to 1024 pieces at a
  // time straight from the caller's chain; what the socket does not take
  // stays there, write interest is asked for and one OnSend follows.
  int SendData(CYMMessageBlock& data, CYMTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return m_Socket.GetHandle(); }

  CYMNetSocket& GetSocket() { return m_Socket; }

 protected:
  int Open_t() override;
  int Close_t(long reason) override;
  // One read into the block's free space: > 0 bytes read, 0 would-block,
  // -1 failure (errno kept) or end of file (errno 0).
  virtual int Recv_i(CYMMessageBlock& block);
  // Reads until the socket runs dry (or a pass's share is read) and hands
  // each block to the sink. Returns what OnInput gives the reactor: 0 after
  // end of file, -1 with errno otherwise (EAGAIN when nothing failed).
  virtual int RecvFromSocket();
  void CacheAddresses();

  CYMNetSocket m_Socket;
  CYMInetAddr m_LocalAddr;
  CYMInetAddr m_PeerAddr;
  bool m_bAddrCached = false;
  bool m_bHandlerGone = false;  // the reactor closed the registration itself
  QWORD m_qwBufferLimit = 1048576;  // option 132: stored, no effect
  moxbase::CYMReceiveBuffer m_RecvBuffer{kReadSize};
};

}  // namespace tlayer
