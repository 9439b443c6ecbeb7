// One shared-memory IPC link: a segment for each direction and 12-byte
// notifications on a fast local IPC stream.
#pragma once

#include <memory>

#include "qmemipc/YMShmIPCInterface.h"
#include "qmemipc/YMShmIPCPDU.h"
#include "qpipe/YMIPCStreamBase.h"

namespace qmemipc {

class CYMShmIPCManagerImp;

// A send appends to the outgoing segment and notifies the peer (type 1)
// unless the peer said in the segment's reserved word that it will look
// again anyway; the peer copies everything out, clears the segment and
// answers (type 2) once per pass, which brings OnSend. Runs on the thread of its notification stream (the
// network thread). Segments live in D + "/shmipc/<cj>_<cs>_<aj>_<as>/read"
// (connector side to acceptor side) and ".../write" (the other way), where
// D is the manager's system directory. Each side removes the name of the
// segment it reads at the peer's first notification (both ends hold both
// segments by then), and both names when the link ends, so no segment
// outlives its link.
class CYMShmIPCTransport : public IYMShmIPCTransport, public qpipe::CYMIPCStreamBase, public CYMTimerWrapperIDSink {
 public:
  enum { kSideAcceptor = 0, kSideConnector = 1 };

  CYMShmIPCTransport(CYMThread* thread, const CYMShmIPCAddr& peer, const CYMShmIPCAddr& local,
                     CYMShmIPCManagerImp* manager, BYTE side);
  ~CYMShmIPCTransport() override;

  // IYMShmIPCTransport
  int OpenWithSink(IYMShmIPCTransportSink* sink) override;
  IYMShmIPCTransportSink* GetSink() override { return m_pSink; }
  int SendData(CYMMessageBlock& data, CYMShmIPCTransportParameter* parameter = nullptr) override;
  int SendData(const char* data, unsigned long length, CYMShmIPCTransportParameter* parameter = nullptr) override;
  int GetShmIPCPeerAddr(CYMShmIPCAddr& peer) override;
  int GetShmIPCLocalAddr(CYMShmIPCAddr& local) override;
  int Disconnect(long reason) override;
  int GetTransportHandle() const override;

  // CYMIPCStreamBase
  unsigned long HandleMessage(const char* bytes, unsigned long length) override;
  void OnPeerDisconnect(long reason) override;
  void OnConnected(long result) override { (void)result; }
  void OnRcvBufferOverFlow(unsigned int size) override { (void)size; }
  // Adopts the link's stream and sets up both segments: CYM_OK, or
  // CYM_ERROR_FAILURE.
  int SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>& stream) override;

  int SendDataNotify(WORD reserved, WORD size);
  int SendResponse(WORD reserved, WORD size, DWORD sequence);
  int SendDataCtl(CYMMessageBlock& block);
  // CYM_ERROR_NOT_INITIALIZED without a notification stream, else 0.
  int RealMessageSend(const char* bytes, unsigned long length);
  int RealDisconnect();
  int HandleRequestResponse(ShmIPCDataPDU* pdu);
  int Cleanup();

  // The data capacity of each segment and the segment folder's path.
  QWORD GetCapacity() const { return m_qwCapacity; }
  static CYMString GetSegmentFolder(const CYMString& systemDir, const CYMShmIPCAddr& connectorSide,
                                    const CYMShmIPCAddr& acceptorSide);

  // Bits of a segment header's reserved word, which only ends that know
  // them set (a peer that leaves the word 0 gets a notice for every write
  // and an answer for every read, as before):
  enum : WORD {
    // The reader is draining: it takes what is in the segment before it
    // sleeps, so a write needs no notice. Set by the reader while it
    // drains, cleared by it, under the lock, when it finds the segment
    // empty and goes to sleep.
    kReaderAwake = 0x0001,
    // The writer has bytes left that did not fit: the reader answers as
    // soon as it has taken the segment's bytes.
    kWriterWaits = 0x0002,
    // Set by a reader that keeps these flags; without it every write is
    // notified and the word is left as it is.
    kReaderKeepsFlags = 0x0004,
    // A notice is on its way to the sleeping reader, which will drain
    // before it sleeps again: later writes need none. Set by the writer with
    // the notice, cleared by the reader when it starts to drain.
    kReaderNoticed = 0x0008,
  };

  // CYMTimerWrapperIDSink: a pass that stopped while the writer still
  // wrote goes on from the next loop pass.
  void OnTimer(CYMTimerWrapperID* timer) override;

 protected:
  // The last release forgets the sink at once: no callback follows it.
  void OnReferenceDestory() override;

 private:
  // One pass over the incoming segment: takes what it holds until it stays
  // empty, answers once. False when the segment header cannot be trusted
  // (the link is refused).
  bool HandleDataNotify();
  // On the peer's first notification: the incoming segment's name is removed.
  void OnPeerSetUp();
  // Sends one notification, or queues it inside a batch.
  int SendNotification(const ShmIPCDataPDU& pdu);
  // Sends what a batch queued, in one write.
  void FlushOutbox();

  IYMShmIPCTransportSink* m_pSink = nullptr;
  CYMShmIPCAddr m_PeerAddr;
  CYMShmIPCAddr m_LocalAddr;
  CYMShmIPCManagerImp* m_pManager;
  CYMShmBase m_InSegment;
  CYMString m_InPath;  // the incoming segment's resolved path while its name exists
  bool m_peerSetUp = false;
  CYMShmBase m_OutSegment;
  QWORD m_qwCapacity;
  BYTE m_bySide;
  DWORD m_dwSequence = 0;
  CYMThread* m_pThread;
  // Sized from the segment, so a configured size above the default is read whole.
  std::unique_ptr<char[]> m_pReceiveBuffer;
  // The segment folder this side holds in the manager's table, empty if none.
  CYMString m_ClaimedFolder;
  // Brings a pass that gave the loop back while the segment still filled.
  CYMTimerWrapperID m_DrainTimer;
  // While a pass over the incoming segment runs (a batch), the notices of
  // what the sink sends and the pass's answer wait here and leave together,
  // in one write: before the sink gets more bytes, when a send finds no
  // room, and when the pass ends. A reader that answers a message and goes
  // back to sleep writes once and wakes its peer once.
  bool m_bBatching = false;
  bool m_bAnswerQueued = false;
  size_t m_nOutbox = 0;
  unsigned char m_Outbox[4 * ShmIPCDataPDU::kSize];
};

}  // namespace qmemipc
