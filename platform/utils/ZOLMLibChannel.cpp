/*
 * Carries framed messages over two kinds of stream session, shared-memory and local IPC, each with
 * a client and a server end. Incoming bytes reach HandleMessage, which checks the header and
 * passes one whole message to OnZOLMMessage; outgoing ones get a header in front and leave through
 * the session's SendMsg. A client keeps the numbers of both ends, since every new attempt builds
 * its addresses from them. Its m_bConnected flag and reconnect timer work against each other:
 * connecting sets the one and cancels the other. A server end starts on a transport handed to it
 * and has no reconnect logic.
 */
#include "ZOLMLibChannel.h"

#include "ZOLMMessage.h"
#include "ZOLMUtils.h"

namespace zolm {
namespace utils {

namespace detail {

// What the four channels share: the framing of one message and the
// building of the header in front of a body.
struct LibChannelOps {
  // One message from the front of the stream: its total length once it is
  // all there, 0 to wait. A header that can never be framed closes the
  // session (the adapter then runs its close path).
  template <class Channel>
  static unsigned long Handle(Channel& channel, const char* name, const char* data, unsigned long length) {
    ZOLMMessageHeader header;
    if (ZOLMReadHeader(data, length, header) != CYM_OK) return 0;
    // Widened, so that a data length near 2^32 cannot wrap onto the total.
    const uint64_t expected = static_cast<uint64_t>(header.datalength) + kZOLMHeaderSize;
    // The total must be the body plus the header: a 10-byte body needs a length of 10 +
    // kZOLMHeaderSize. With any other pair there is no telling where the next message starts.
    if (header.length < kZOLMHeaderSize || expected != header.length) {
      CYM_TRACE(0, name << "::HandleMessage, pdulen=" << header.length << ", datasize" << header.datalength
                        << " fatal error");
      channel.Close(0);
      return 0;
    }
    // The header is sound but the body has not all arrived. Nothing is consumed, so the same
    // header is read again once there are more bytes.
    if (header.length > length) return 0;
    // The body pointer reaches into the caller's bytes and is not a copy, so a handler must copy
    // what it wants to keep.
    channel.OnZOLMMessage(header.type, header.argument, header.datalength ? data + kZOLMHeaderSize : nullptr,
                          header.datalength);
    // Only this message is taken; bytes past it belong to the next one.
    return header.length;
  }

  // The header, then `body` (owned, may be null), sent as one chain. The
  // header is written on the stack and wrapped; the session copies what it
  // keeps.
  template <class Channel>
  static long Send(Channel& channel, uint16_t type, uint32_t argument, CYMMessageBlock* body) {
    const size_t length = body ? body->GetChainedLength() : 0;
    if (length > kZOLMMaxBodySize) {
      // Send owns `body` from the moment of the call, so a refusal has to free it too.
      if (body) body->DestroyChained();
      return CYM_ERROR_FAILURE;
    }
    char header[kZOLMHeaderSize];
    // Both lengths go out, in the relation Handle demands at the other end. The size check must
    // stay ahead of this, as the total is narrowed to 16 bits.
    ZOLMWriteHeader(header, type, static_cast<uint16_t>(length + kZOLMHeaderSize), argument,
                    static_cast<uint32_t>(length));
    CYMMessageBlock chain(kZOLMHeaderSize, header, CYMMessageBlock::DONT_DELETE, kZOLMHeaderSize);
    if (body) chain.Append(body);  // freed with the chain
    return channel.SendMsg(chain);
  }

  // The caller's bytes wrapped, not copied.
  static CYMMessageBlock* Wrap(const char* data, unsigned long length) {
    // The block does not own the bytes, so they must stay valid until SendMsg has returned.
    return new CYMMessageBlock(length, data, CYMMessageBlock::DONT_DELETE, length);
  }

  // Client form with a block: connected, and the body chained only when it
  // holds bytes. The caller's block keeps its read position.
  template <class Channel>
  static long ClientSendBlock(Channel& channel, uint16_t type, uint32_t argument, CYMMessageBlock& body) {
    if (!channel.m_bConnected) return CYM_ERROR_FAILURE;
    // Checked before duplicating, so an oversized body costs no copy.
    if (body.GetChainedLength() > kZOLMMaxBodySize) return CYM_ERROR_FAILURE;
    return Send(channel, type, argument, body.GetChainedLength() ? body.DuplicateChained() : nullptr);
  }

  // Client form with bytes: a body-less message goes straight to the
  // session, connected or not.
  template <class Channel>
  static long ClientSendBytes(Channel& channel, uint16_t type, uint32_t argument, const char* data,
                              unsigned long length) {
    // Tested ahead of the other checks, so `data` may be null here.
    if (length == 0) return Send(channel, type, argument, nullptr);
    if (!channel.m_bConnected) return CYM_ERROR_FAILURE;
    if (length > kZOLMMaxBodySize || !data) return CYM_ERROR_FAILURE;
    return Send(channel, type, argument, Wrap(data, length));
  }

  // Server form with bytes: there is no connected flag to ask, so a session without a transport is
  // left to SendMsg. Null data is accepted with length zero, and an empty block is then chained
  // behind the header.
  template <class Channel>
  static long ServerSendBytes(Channel& channel, uint16_t type, uint32_t argument, const char* data,
                              unsigned long length) {
    if (length > kZOLMMaxBodySize || (length && !data)) return CYM_ERROR_FAILURE;
    return Send(channel, type, argument, Wrap(data, length));
  }
};

}  // namespace detail

using detail::LibChannelOps;

// ------------------------------------------------------------ shared client part

template <class Session>
void CZOLMLibClientChannelT<Session>::ScheduleReconnect() {
  // The channel itself is the timer's sink, so the ticks come back to OnTimer.
  m_ReconnectTimer.Schedule(this, CYMTimeValue(kZOLMLibChannelReconnectSec, 0));
}

// Must run before ConnectToPeer, which reads these fields at each attempt.
template <class Session>
void CZOLMLibClientChannelT<Session>::SetEnds(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno,
                                              uint16_t peerServiceNo) {
  m_wLocalJno = localJno;
  m_wLocalServiceNo = localServiceNo;
  m_wPeerJno = peerJno;
  m_wPeerServiceNo = peerServiceNo;
}

// Tries again at each tick while there is no connection. If a tick still arrives once connected,
// it stops the timer.
template <class Session>
void CZOLMLibClientChannelT<Session>::OnTimer(CYMTimerWrapperID*) {
  if (m_bConnected) {
    m_ReconnectTimer.Cancel();
    return;
  }
  // The result is dropped, since the next tick tries again.
  ConnectToPeer();
}

template <class Session>
unsigned long CZOLMLibClientChannelT<Session>::HandleMessage(const char* data, unsigned long length) {
  return LibChannelOps::Handle(*this, m_pszName, data, length);
}

template <class Session>
long CZOLMLibClientChannelT<Session>::SendZOLMMessage(uint16_t type, uint32_t argument, const char* data,
                                                      unsigned long length) {
  return LibChannelOps::ClientSendBytes(*this, type, argument, data, length);
}

template <class Session>
long CZOLMLibClientChannelT<Session>::SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body) {
  return LibChannelOps::ClientSendBlock(*this, type, argument, body);
}

// From here on client messages with a body are let through; they are refused while m_bConnected is
// false.
template <class Session>
void CZOLMLibClientChannelT<Session>::OnConnected(long) {
  m_ReconnectTimer.Cancel();
  m_bConnected = true;
}

// Closes the old link and leaves the new attempt to the timer, so nothing reconnects from within
// this callback.
template <class Session>
void CZOLMLibClientChannelT<Session>::OnPeerDisconnect(long reason) {
  this->Close(reason);
  m_bConnected = false;
  ScheduleReconnect();
}

// Takes the same steps as OnPeerDisconnect with reason 0, for the OnClose handlers of both
// clients.
template <class Session>
void CZOLMLibClientChannelT<Session>::Reopen() {
  this->Close(0);
  m_bConnected = false;
  ScheduleReconnect();
}

template <class Session>
void CZOLMLibClientChannelT<Session>::OnRcvBufferOverFlow(unsigned int) {
  m_bConnected = false;
  this->Close(0);
}

// The template bodies are in this source file, so both session types have to be instantiated here
// for other files to link.
template class CZOLMLibClientChannelT<CZOLMShmIPCStreamBase>;
template class CZOLMLibClientChannelT<CZOLMIPCStreamBase>;

// ------------------------------------------------------------ shared-memory IPC client

CShmZOLMLibClientChannel::CShmZOLMLibClientChannel() : CZOLMLibClientChannelT("CShmZOLMLibClientChannel") {}

CShmZOLMLibClientChannel::~CShmZOLMLibClientChannel() {
  Close(0);
  // The timer holds a pointer to this channel. Cancelling after Close also catches a timer that
  // closing may have started.
  m_ReconnectTimer.Cancel();
}

long CShmZOLMLibClientChannel::Init(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno,
                                    uint16_t peerServiceNo) {
  SetEnds(localJno, localServiceNo, peerJno, peerServiceNo);
  // Started before the first attempt, so a failed one is repeated without more work here;
  // OnConnected cancels it on success.
  ScheduleReconnect();
  return ConnectToPeer();
}

// The addresses are built anew for each attempt, with the Jno ahead of the service number.
long CShmZOLMLibClientChannel::ConnectToPeer() {
  qmemipc::CYMShmIPCAddr local(m_wLocalJno, m_wLocalServiceNo);
  qmemipc::CYMShmIPCAddr peer(m_wPeerJno, m_wPeerServiceNo);
  return Connect(peer, &local);
}

void CShmZOLMLibClientChannel::OnClose() { Reopen(); }

// The timer Init started is still running.
void CShmZOLMLibClientChannel::OnConnectFailure(long) {}

// ------------------------------------------------------------ fast local IPC client

CZOLMLibClientChannel::CZOLMLibClientChannel() : CZOLMLibClientChannelT("CZOLMLibClientChannel") {}

CZOLMLibClientChannel::~CZOLMLibClientChannel() {
  Close(0);
  m_ReconnectTimer.Cancel();
}

long CZOLMLibClientChannel::ConnectToPeer() {
  CYMIPCAddr local;
  CYMIPCAddr peer;
  // The service number comes first here, the other way round from the shared-memory address. If
  // either address cannot be built, no connection is attempted.
  if (ZOLMCreateIPCAddr(m_wLocalServiceNo, m_wLocalJno, local) != CYM_OK ||
      ZOLMCreateIPCAddr(m_wPeerServiceNo, m_wPeerJno, peer) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  return Connect(peer, &local);
}

long CZOLMLibClientChannel::Init(uint16_t localJno, uint16_t localServiceNo, uint16_t peerJno,
                                 uint16_t peerServiceNo) {
  SetEnds(localJno, localServiceNo, peerJno, peerServiceNo);
  return ConnectToPeer();
}

void CZOLMLibClientChannel::OnClose() { Reopen(); }

void CZOLMLibClientChannel::OnConnectFailure(long) {}

// ------------------------------------------------------------ shared server part

template <class Session, class Transport>
CZOLMLibServerChannelT<Session, Transport>::CZOLMLibServerChannelT(Transport* transport, const char* name)
    : m_pszName(name) {
  // The raw pointer is wrapped and handed to the session during construction, so no connect step
  // follows.
  this->SetTransportHandle(CYMAutoPtr<Transport>(transport));
}

template <class Session, class Transport>
unsigned long CZOLMLibServerChannelT<Session, Transport>::HandleMessage(const char* data, unsigned long length) {
  return LibChannelOps::Handle(*this, m_pszName, data, length);
}

template <class Session, class Transport>
long CZOLMLibServerChannelT<Session, Transport>::SendZOLMMessage(uint16_t type, uint32_t argument,
                                                                 CYMMessageBlock& body) {
  // Refused before anything is copied. Send gets a duplicate, so the caller's block keeps its read
  // position.
  if (body.GetChainedLength() > kZOLMMaxBodySize) return CYM_ERROR_FAILURE;
  return LibChannelOps::Send(*this, type, argument, body.DuplicateChained());
}

template <class Session, class Transport>
long CZOLMLibServerChannelT<Session, Transport>::SendZOLMMessage(uint16_t type, uint32_t argument, const char* data,
                                                                 unsigned long length) {
  return LibChannelOps::ServerSendBytes(*this, type, argument, data, length);
}

// As with the clients, a further pair of session and transport needs its own line here.
template class CZOLMLibServerChannelT<CZOLMShmIPCStreamBase, qmemipc::IYMShmIPCTransport>;
template class CZOLMLibServerChannelT<CZOLMIPCStreamBase, qpipe::IYMIPCTransport>;

// The name passed up appears in the trace for a bad header, which tells the two kinds of server
// apart.
CShmZOLMLibServerChannel::CShmZOLMLibServerChannel(qmemipc::IYMShmIPCTransport* transport)
    : CZOLMLibServerChannelT(transport, "CShmZOLMLibServerChannel") {}

CZOLMLibServerChannel::CZOLMLibServerChannel(qpipe::IYMIPCTransport* transport)
    : CZOLMLibServerChannelT(transport, "CZOLMLibServerChannel") {}

}  // namespace utils
}  // namespace zolm
