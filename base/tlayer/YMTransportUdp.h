// Real UDP transport: a connected socket of its own (connector side) or a
// peer address on the acceptor's shared socket (acceptor side).
#pragma once

#include "YMTransportTcp.h"

namespace tlayer {

class CYMAcceptorUdp;

class CYMTransportUdp : public CYMTransportBase {
 public:
  enum { kReadSize = 65535, kMaxReadsPerPass = 64 };

  // Connector side: the connected socket is handed over afterwards
  // (GetSocket().SetHandle).
  CYMTransportUdp(moxbase::IYMReactor* reactor, const CYMInetAddr& peer);
  // Acceptor side: sends to `peer` on the acceptor's socket and receives the
  // datagrams the acceptor routes to it (OnInputData). Never registered with
  // the reactor itself: the acceptor owns the handle.
  CYMTransportUdp(moxbase::IYMReactor* reactor, const CYMInetAddr& peer, CYMAcceptorUdp* acceptor);
  ~CYMTransportUdp() override;

  // IYMEventHandler (connector side)
  int GetHandle() const override;
  int OnInput(int fd) override;
  int OnOutput(int fd) override;
  int OnClose(int fd, long mask) override;

  // IYMTransport. SendData sends the whole chain as one datagram: 0 and the
  // chain advanced; CYM_ERROR_PARTIAL_DATA and nothing taken when the socket buffer is full
  // (one OnSend follows); CYM_ERROR_NETWORK_SOCKET_ERROR on failure.
  int SendData(CYMMessageBlock& data, CYMTransportParameter* parameter = nullptr) override;
  int SetOption(unsigned long option, void* value) override;
  int GetOption(unsigned long option, void* value) override;
  int GetTransportHandle() const override { return GetHandle(); }

  // One datagram routed by the acceptor.
  virtual int OnInputData(CYMMessageBlock& data);
  virtual int OnInputData(const char* data, size_t length);

  CYMNetSocket& GetSocket() { return m_Socket; }
  CYMAcceptorUdp* GetAcceptor() const { return m_pAcceptor; }
  const CYMInetAddr& GetPeerAddr() const { return m_PeerAddr; }

 protected:
  int Open_t() override;
  int Close_t(long reason) override;
  // One datagram into the block's free space (connector side): > 0 bytes,
  // 0 would-block, -1 failure with errno kept.
  virtual int Recv_i(CYMMessageBlock& block);

 private:
  friend class CYMAcceptorUdp;
  // The acceptor stopped: its socket is gone. An open transport hears
  // OnDisconnect(0) on the next pass.
  void DetachFromAcceptor();
  void OnCloseTimer();

  class CCloseTimerSink : public moxbase::CYMTimerWrapperIDSink {
   public:
    explicit CCloseTimerSink(CYMTransportUdp* owner) : m_pOwner(owner) {}
    void OnTimer(moxbase::CYMTimerWrapperID*) override { m_pOwner->OnCloseTimer(); }

   private:
    CYMTransportUdp* m_pOwner;
  };

 protected:
  CYMNetSocket m_Socket;
  CYMAcceptorUdp* m_pAcceptor = nullptr;
  CYMInetAddr m_PeerAddr;
  CYMInetAddr m_LocalAddr;
  QWORD m_qwBufferLimit = 1048576;

 private:
  CCloseTimerSink m_CloseTimerSink{this};
  moxbase::CYMTimerWrapperID m_CloseTimer;
  moxbase::CYMReceiveBuffer m_RecvBuffer{kReadSize};  // connector side only
};

}  // namespace tlayer
