#include "qmemipc/YMShmIPCTransport.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "qmemipc/YMShmIPCManager.h"

namespace qmemipc {

namespace {
const size_t kHeader = ShmIPCSegmentHeaderPDU::kSize;

// `path` with each run of '/' cut to one and no '/' at the end.
CYMString OneSlash(const CYMString& path) {
  CYMString out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// One level made, or there already; its parents are made only when missing.
void MakeLevel(const CYMString& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return;
  if (errno == ENOENT) CYMFile::Mkdir(path);
}
}  // namespace

CYMShmIPCTransport::CYMShmIPCTransport(CYMThread* thread, const CYMShmIPCAddr& peer, const CYMShmIPCAddr& local,
                                       CYMShmIPCManagerImp* manager, BYTE side)
    : m_PeerAddr(peer), m_LocalAddr(local), m_pManager(manager), m_bySide(side), m_pThread(thread) {
  QWORD size = manager ? manager->GetSHMSize() : 0;
  if (size == 0) size = CYMShmIPCManagerImp::kDefaultSHMSize;
  // The header counts bytes in 16 bits: a larger segment could not say how
  // much it holds.
  m_qwCapacity = std::min<QWORD>(size, CYMShmIPCManagerImp::kMaxSHMSize);
  m_pReceiveBuffer.reset(new char[m_qwCapacity]);
}

CYMShmIPCTransport::~CYMShmIPCTransport() { Cleanup(); }

void CYMShmIPCTransport::OnReferenceDestory() {
  m_pSink = nullptr;
  CYMReferenceControlTimerDeleteT<CYMMutexThread>::OnReferenceDestory();
}

CYMString CYMShmIPCTransport::GetSegmentFolder(const CYMString& systemDir, const CYMShmIPCAddr& connectorSide,
                                               const CYMShmIPCAddr& acceptorSide) {
  char path[2048];
  snprintf(path, sizeof(path), "%s/shmipc/%d_%d_%d_%d", systemDir.c_str(), connectorSide.GetJno(),
           connectorSide.GetServiceNo(), acceptorSide.GetJno(), acceptorSide.GetServiceNo());
  return CYMString(path);
}

int CYMShmIPCTransport::SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>& stream) {
  if (!stream) return CYM_ERROR_FAILURE;
  if (CYMIPCStreamBase::SetTransportHandle(stream) != CYM_OK) {
    Cleanup();
    return CYM_ERROR_FAILURE;
  }
  CYMString dir = m_pManager->GetShmIPCSystemDir();
  // Both ends name the same folder: connector side first.
  bool connector = m_bySide == kSideConnector;
  CYMString folder = connector ? GetSegmentFolder(dir, m_LocalAddr, m_PeerAddr)
                               : GetSegmentFolder(dir, m_PeerAddr, m_LocalAddr);
  // Two links on one folder would write into each other's segments.
  if (!m_pManager->ClaimSegmentFolder(folder, m_bySide)) {
    CYM_TRACE(0, "CYMShmIPCTransport::SetTransportHandle, a link already uses folder=" << folder
                                                                                      << ", refused this="
                                                                                      << static_cast<void*>(this));
    Close(0);
    return CYM_ERROR_FAILURE;
  }
  m_ClaimedFolder = folder;
  // The system folder is held resolved by the manager and the names below
  // it are this library's own folders: the segments are named from the
  // text, without resolving it again. The folders are still made, one
  // level each, for whoever looks for a link's segments by folder: by the
  // connector side, which sets up its end before it tells the acceptor
  // side anything. The acceptor side (a service with many links) makes
  // none, so the two ends never make the same folders at once.
  const CYMString resolved = OneSlash(folder);
  CYMString readPath = resolved + "/read";
  CYMString writePath = resolved + "/write";
  if (connector) {
    MakeLevel(resolved);
    MakeLevel(readPath);
    MakeLevel(writePath);
  }
  const CYMString& incoming = connector ? writePath : readPath;
  const CYMString& outgoing = connector ? readPath : writePath;
  size_t size = static_cast<size_t>(m_qwCapacity) + kHeader;
  if (m_InSegment.CreateResolved(incoming, size) != CYM_OK) return CYM_ERROR_FAILURE;
  m_InPath = incoming;
  if (m_OutSegment.CreateResolved(outgoing, size) != CYM_OK) return CYM_ERROR_FAILURE;
  // Each side sets up the header of the segment it writes.
  void* base = m_OutSegment.MemLock();
  if (!base) {
    m_OutSegment.MemUnlock();
    return CYM_ERROR_FAILURE;
  }
  ShmIPCSegmentHeaderPDU header;
  header.m_wCapacity = static_cast<WORD>(m_qwCapacity);
  header.Encode(base);
  m_OutSegment.MemUnlock();
  return CYM_OK;
}

int CYMShmIPCTransport::OpenWithSink(IYMShmIPCTransportSink* sink) {
  m_pSink = sink;
  return CYM_OK;
}

int CYMShmIPCTransport::SendData(CYMMessageBlock& data, CYMShmIPCTransportParameter* parameter) {
  if (parameter) parameter->m_qwBytes = 0;
  size_t length = data.GetChainedLength();
  if (length == 0) return CYM_ERROR_FAILURE;
  // Without a notification stream the peer would never hear of the bytes:
  // nothing is taken.
  if (!m_pTransport) return CYM_ERROR_FAILURE;
  char* base = static_cast<char*>(m_OutSegment.MemLock());
  if (!base) {
    m_OutSegment.MemUnlock();
    return CYM_ERROR_FAILURE;
  }
  ShmIPCSegmentHeaderPDU header;
  if (!header.Decode(base, m_OutSegment.GetSize())) {
    m_OutSegment.MemUnlock();
    return CYM_ERROR_FAILURE;
  }
  size_t used = header.m_wUsed;
  size_t space = m_qwCapacity > used ? static_cast<size_t>(m_qwCapacity) - used : 0;
  // The reserved word is left as it is for a reader that does not keep
  // the flags.
  const bool flags = (header.m_wReserved & kReaderKeepsFlags) != 0;
  if (space == 0) {
    // Full: the reader answers once it has taken the bytes that filled it
    // (they were notified, or it was draining).
    if (flags) {
      header.m_wReserved |= kWriterWaits;
      header.Encode(base);
    }
    m_OutSegment.MemUnlock();
    FlushOutbox();  // the reader must drain before this side can go on
    return CYM_ERROR_PARTIAL_DATA;
  }
  uint32_t written = 0;
  data.Read(base + kHeader + used, std::min(space, length), &written, true);
  const bool rest = data.GetChainedLength() != 0;
  header.m_wUsed = static_cast<WORD>(used + written);
  header.m_wFlag = 1;
  // A reader that is draining, or was notified and has not started to,
  // takes these bytes before it sleeps: no notice, no system call.
  const bool notify = !flags || (header.m_wReserved & (kReaderAwake | kReaderNoticed)) == 0;
  if (flags) {
    if (rest) header.m_wReserved |= kWriterWaits;
    if (notify) header.m_wReserved |= kReaderNoticed;
  }
  header.Encode(base);
  m_OutSegment.MemUnlock();

  if (notify) SendDataNotify(0, static_cast<WORD>(written));
  if (rest) FlushOutbox();  // as above
  if (parameter) parameter->m_qwBytes = written;
  return rest ? CYM_ERROR_PARTIAL_DATA : CYM_OK;
}

int CYMShmIPCTransport::SendData(const char* data, unsigned long length, CYMShmIPCTransportParameter* parameter) {
  if (!data) length = 0;
  CYMMessageBlock block(length, data, CYMMessageBlock::DONT_DELETE, length);
  return SendData(block, parameter);
}

int CYMShmIPCTransport::GetShmIPCPeerAddr(CYMShmIPCAddr& peer) {
  peer = m_PeerAddr;
  return CYM_OK;
}

int CYMShmIPCTransport::GetShmIPCLocalAddr(CYMShmIPCAddr& local) {
  local = m_LocalAddr;
  return CYM_OK;
}

int CYMShmIPCTransport::Disconnect(long reason) {
  (void)reason;
  // No OnDisconnect follows a user's Disconnect, also when it is called
  // inside one of this transport's callbacks.
  m_pSink = nullptr;
  RealDisconnect();
  Cleanup();
  return CYM_OK;
}

int CYMShmIPCTransport::GetTransportHandle() const {
  return m_pTransport ? m_pTransport->GetTransportHandle() : -1;
}

int CYMShmIPCTransport::RealDisconnect() {
  FlushOutbox();  // what was sent before still reaches the peer
  return Close(0);
}

void CYMShmIPCTransport::OnPeerSetUp() {
  if (m_peerSetUp) return;
  m_peerSetUp = true;
  // The peer made or found both segments before it sent anything, so the
  // incoming segment's name is no longer needed: removed now, the segment
  // goes with the last of the two mappings. It is first mapped whole, while
  // its name still leads to it (the peer may have grown it after this side
  // mapped it). The outgoing segment's name is the peer's to remove (it
  // may still have to map that segment again) and goes at the latest when
  // the link ends.
  char* base = static_cast<char*>(m_InSegment.MemLock());
  ShmIPCSegmentHeaderPDU header;
  const bool decoded = base && header.Decode(base, m_InSegment.GetSize());
  m_InSegment.MemUnlock();
  const size_t mapped = m_InSegment.GetSize() > kHeader ? m_InSegment.GetSize() - kHeader : 0;
  if (decoded && header.m_wCapacity > mapped && !m_InPath.empty())
    m_InSegment.CreateResolved(m_InPath, m_InSegment.GetSize());
  // Only a name that still leads to this link's segment: a later link on
  // the same folder keeps its own.
  m_InSegment.RemoveName();
  m_InPath.clear();
}

int CYMShmIPCTransport::Cleanup() {
  m_DrainTimer.Cancel();
  // Once the peer spoke the incoming name was removed here and never made
  // again (a later name on the folder is another link's): not looked for.
  if (!m_peerSetUp) m_InSegment.RemoveName();
  m_OutSegment.RemoveName();
  m_InPath.clear();
  m_InSegment.Close(1);
  m_OutSegment.Close(1);
  if (!m_ClaimedFolder.empty()) {
    m_pManager->ReleaseSegmentFolder(m_ClaimedFolder, m_bySide);
    m_ClaimedFolder.clear();
  }
  return CYM_OK;
}

int CYMShmIPCTransport::RealMessageSend(const char* bytes, unsigned long length) {
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  SendMsg(bytes, length);
  return CYM_OK;
}

int CYMShmIPCTransport::SendDataCtl(CYMMessageBlock& block) { return SendMsg(block); }

int CYMShmIPCTransport::SendDataNotify(WORD reserved, WORD size) {
  ShmIPCDataPDU pdu;
  pdu.m_wType = ShmIPCDataPDU::kTypeData;
  pdu.m_dwSequence = m_dwSequence++;
  pdu.m_wReserved = reserved;
  pdu.m_wSize = size;
  return SendNotification(pdu);
}

int CYMShmIPCTransport::SendResponse(WORD reserved, WORD size, DWORD sequence) {
  // One answer waiting in a batch already tells the writer all it needs.
  if (m_bBatching && m_bAnswerQueued) return m_pTransport ? CYM_OK : CYM_ERROR_NOT_INITIALIZED;
  ShmIPCDataPDU pdu;
  pdu.m_wType = ShmIPCDataPDU::kTypeResponse;
  pdu.m_dwSequence = sequence;
  pdu.m_wReserved = reserved;
  pdu.m_wSize = size;
  const int rv = SendNotification(pdu);
  if (m_bBatching && rv == CYM_OK) m_bAnswerQueued = true;
  return rv;
}

int CYMShmIPCTransport::SendNotification(const ShmIPCDataPDU& pdu) {
  unsigned char bytes[ShmIPCDataPDU::kSize];
  pdu.Encode(bytes);
  if (!m_bBatching) return RealMessageSend(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  if (!m_pTransport) return CYM_ERROR_NOT_INITIALIZED;
  if (m_nOutbox + sizeof(bytes) > sizeof(m_Outbox)) FlushOutbox();
  memcpy(m_Outbox + m_nOutbox, bytes, sizeof(bytes));
  m_nOutbox += sizeof(bytes);
  return CYM_OK;
}

void CYMShmIPCTransport::FlushOutbox() {
  const size_t n = m_nOutbox;
  m_nOutbox = 0;
  m_bAnswerQueued = false;
  if (n) RealMessageSend(reinterpret_cast<const char*>(m_Outbox), static_cast<unsigned long>(n));
}

int CYMShmIPCTransport::HandleRequestResponse(ShmIPCDataPDU* pdu) {
  (void)pdu;
  if (m_pSink) m_pSink->OnSend(this, nullptr);
  return CYM_OK;
}

namespace {
// Takes of one pass before the loop's other work gets its turn.
const int kTakesPerPass = 64;
}  // namespace

bool CYMShmIPCTransport::HandleDataNotify() {
  // Each take copies out what this side's buffer holds and moves the rest
  // to the front of the segment for the next take. The pass goes on while
  // the writer keeps writing; it ends when, under the lock, the segment is
  // found empty and the reader says it sleeps (the writer's next write then
  // notifies), or after kTakesPerPass takes, when it goes on from the next
  // loop pass still saying it is awake. The writer is answered at once when
  // it waits for room, else once at the end of a pass that read anything;
  // a pass that finds nothing is not answered. What the sink sent meanwhile
  // is notified before the sink gets the next take's bytes, or with the
  // pass's answer when the pass ends (see m_bBatching).
  bool unanswered = false;
  bool remapped = false;
  bool asleep = false;
  int takes = 0;
  while (takes < kTakesPerPass) {
    char* base = static_cast<char*>(m_InSegment.MemLock());
    if (!base) {
      m_InSegment.MemUnlock();
      return true;  // closed, also by a sink inside OnReceive
    }
    ShmIPCSegmentHeaderPDU header;
    if (!header.Decode(base, m_InSegment.GetSize())) {
      m_InSegment.MemUnlock();
      return true;
    }
    if (header.m_wUsed == 0) {
      // Asleep from here: the next write is notified.
      header.m_wReserved =
          static_cast<WORD>((header.m_wReserved | kReaderKeepsFlags) & ~(kReaderAwake | kReaderNoticed));
      header.Encode(base);
      m_InSegment.MemUnlock();
      asleep = true;
      break;
    }
    const size_t mapped = m_InSegment.GetSize() > kHeader ? m_InSegment.GetSize() - kHeader : 0;
    if (header.m_wUsed > mapped || header.m_wCapacity > mapped) {
      m_InSegment.MemUnlock();
      // The two ends may have been set up with different sizes (a process
      // learns the service's size only when it registered): the writer then
      // grew the segment after this side mapped it. Mapped again at its
      // size now, the claim is checked once more.
      if (!remapped && !m_InPath.empty() &&
          m_InSegment.CreateResolved(m_InPath, m_InSegment.GetSize()) == CYM_OK) {
        remapped = true;
        continue;
      }
      // The peer claims more than the segment holds: its writes cannot be trusted.
      CYM_TRACE(0, "CYMShmIPCTransport::HandleDataNotify, segment header claims capacity="
                       << header.m_wCapacity << " used=" << header.m_wUsed << ", the segment holds "
                       << static_cast<unsigned long>(mapped) << ", refused this=" << static_cast<void*>(this));
      return false;
    }
    const size_t used = header.m_wUsed;
    const size_t n = std::min<size_t>(used, static_cast<size_t>(m_qwCapacity));
    memcpy(m_pReceiveBuffer.get(), base + kHeader, n);
    const size_t rest = used - n;
    if (rest) memmove(base + kHeader, base + kHeader + n, rest);
    const bool writerWaits = (header.m_wReserved & kWriterWaits) != 0;
    header.m_wUsed = static_cast<WORD>(rest);
    header.m_wFlag = rest ? 1 : 0;
    header.m_wReserved = static_cast<WORD>((header.m_wReserved | kReaderKeepsFlags | kReaderAwake) &
                                           ~(kWriterWaits | kReaderNoticed));
    header.Encode(base);
    m_InSegment.MemUnlock();
    ++takes;
    unanswered = true;
    if (writerWaits) {
      // The writer can fill the segment again while this side handles the bytes.
      SendResponse(0, 0, 0);
      unanswered = false;
    }
    FlushOutbox();

    if (m_pSink) {
      CYMMessageBlock block(n, m_pReceiveBuffer.get(), CYMMessageBlock::DONT_DELETE, n);
      m_pSink->OnReceive(block, this, nullptr);
    }
  }
  if (unanswered && m_pTransport) SendResponse(0, 0, 0);
  // Still awake after a long pass: the writer sends no notice, so this
  // side comes back by itself.
  if (!asleep && m_InSegment.IsOpen()) m_DrainTimer.Schedule(this, CYMTimeValue::s_zero, 1);
  return true;
}

void CYMShmIPCTransport::OnTimer(CYMTimerWrapperID* timer) {
  (void)timer;
  if (!m_InSegment.IsOpen()) return;
  CYMAutoPtr<IYMShmIPCTransport> self(this);  // the sink may release the link
  const bool outer = !m_bBatching;
  m_bBatching = true;
  const bool kept = HandleDataNotify();
  if (outer) {
    m_bBatching = false;
    FlushOutbox();
  }
  if (kept) return;
  // Refused as a refused notice is: the stream goes and the sink hears of it.
  m_bClosed = 1;
  Teardown(false);
}

unsigned long CYMShmIPCTransport::HandleMessage(const char* bytes, unsigned long length) {
  // Every whole notification at the front is taken at once: one pass over
  // the segment serves all data notices, one OnSend all responses.
  unsigned long consumed = 0;
  bool data = false, response = false, refused = false;
  while (length - consumed >= ShmIPCDataPDU::kSize) {
    ShmIPCDataPDU pdu;
    pdu.Decode(bytes + consumed, length - consumed);
    if (pdu.m_wLength < ShmIPCDataPDU::kSize) {
      // A length below the header would stall the stream for good.
      CYM_TRACE(0, "CYMShmIPCTransport::HandleMessage, bad notification length="
                       << pdu.m_wLength << " this=" << static_cast<void*>(this));
      refused = true;
      break;
    }
    if (pdu.m_wLength > length - consumed) break;  // a longer message: wait for the rest
    if (pdu.m_wType == ShmIPCDataPDU::kTypeData) {
      data = true;
    } else if (pdu.m_wType == ShmIPCDataPDU::kTypeResponse) {
      response = true;
    } else {
      // A peer that speaks something else is not this link's peer.
      CYM_TRACE(0, "CYMShmIPCTransport::HandleMessage, unknown notification type=" << pdu.m_wType << ", refused this="
                                                                                   << static_cast<void*>(this));
      refused = true;
      break;
    }
    consumed += pdu.m_wLength;
  }
  if (data || response) OnPeerSetUp();
  // What the pass makes this side tell the peer leaves together at its
  // end; what the sink sends from OnSend is told at once, so that the peer
  // starts to drain while the sink still writes.
  if (data && !m_bBatching) {
    m_bBatching = true;
    if (!HandleDataNotify()) refused = true;
    m_bBatching = false;
    if (refused) m_nOutbox = 0;  // the link goes: nothing more is told
    FlushOutbox();
  } else if (data && !HandleDataNotify()) {
    refused = true;
  }
  if (!refused && response) HandleRequestResponse(nullptr);
  if (refused) {
    Close(0);
    return 0;
  }
  return consumed;
}

void CYMShmIPCTransport::OnPeerDisconnect(long reason) {
  Cleanup();
  IYMShmIPCTransportSink* sink = m_pSink;
  m_pSink = nullptr;
  if (sink) sink->OnDisconnect(reason, this);
}

}  // namespace qmemipc
