/*
 * Sends and receives datagrams on one unconnected socket, with the socket's life kept on a network
 * thread and delivery on a user thread. StartListen binds a socket and hands it to the network
 * thread, where OnInput reads in batches and either calls the sink directly or queues into an
 * inbox that DrainInbox_u empties on the user thread. SendData writes at once on the calling
 * thread; m_FdMutex keeps the handle open meanwhile. A generation number, raised by StartListen
 * and StopListen, marks queued data from an earlier socket as stale. The last release stops
 * delivery, closes the socket on the network thread and then deletes the object.
 */
#include "YMUDPTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "YMNetSocket.h"
#include "moxbase/YMFunctionEvent.h"

namespace tlayer {

using namespace moxbase;
using moxbase::PostCall;
using moxbase::SendCall;

CYMUDPTransport::CYMUDPTransport(IYMUDPTransportSink* sink, CYMThread* networkThread, CYMThread* userThread)
    : m_pSink(sink), m_pNetworkThread(networkThread), m_pUserThread(userThread) {
  m_StopFlag.SetStartFlag();
}

CYMUDPTransport::~CYMUDPTransport() {
  DropInbox();
  int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);  // only when the network thread has ended
}

int CYMUDPTransport::StartListen(const CYMInetAddr& local) {
  if (m_StopFlag.IsFlagStopped()) return CYM_ERROR_NOT_INITIALIZED;
  CYMNetSocket socket;
  int rv = socket.Open(local, SOCK_DGRAM);
  if (rv != CYM_OK) return rv;
  socket.SetReuseAddr();
  if (socket.Bind(local) != CYM_OK) {
    CYM_TRACE(0, "CYMUDPTransport::StartListen, bind() failed! addr=" << local.ToString() << " err=" << errno
                                                                        << " this=" << this);
    return CYM_ERROR_NETWORK_SOCKET_ERROR;
  }
  // Read back rather than taken from the argument: when the caller asks for port 0, the system
  // picks the port at bind.
  CYMInetAddr bound;
  socket.GetLocalAddr(bound);
  int fd = socket.Detach();
  // Raised only once the new socket is bound, so a failed bind leaves the current socket and its
  // queued datagrams as they were.
  ++m_dwGeneration;
  // Tells who owns the handle. If the call never ran on the network thread, the handle is still
  // ours to close; if it ran, Rebind_n has it and closes it on failure, and a second close here
  // could hit an unrelated handle with the same number.
  bool adopted = false;
  rv = SendCall(m_pNetworkThread, [this, fd, &adopted] {
    adopted = true;
    return Rebind_n(fd);
  });
  if (!adopted) {
    close(fd);
    return rv;
  }
  if (rv == CYM_OK) m_LocalAddr = bound;
  return rv;
}

int CYMUDPTransport::StopListen() {
  ++m_dwGeneration;
  SendCall(m_pNetworkThread, [this] {
    CloseSocket_n();
    return 0;
  });
  // Comes after the close, since until then the network thread could still add to the inbox.
  DropInbox();
  return CYM_OK;
}

int CYMUDPTransport::GetLocalAddr(CYMInetAddr& local) {
  if (m_fd.load() < 0) return CYM_ERROR_NOT_INITIALIZED;
  local = m_LocalAddr;
  return CYM_OK;
}

int CYMUDPTransport::SendIov(struct iovec* iov, size_t count, const CYMInetAddr& to) {
  if (!to.IsSet()) return CYM_ERROR_INVALID_ARG;
  struct msghdr msg = {};
  msg.msg_name = const_cast<sockaddr*>(to.GetPtr());
  msg.msg_namelen = to.GetSize();
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // Held across sendmsg: otherwise CloseSocket_n could close the handle in between, and the system
  // could give its number to another file that would then get this datagram.
  CYMMutexGuard guard(m_FdMutex);
  int fd = m_fd.load();
  if (fd < 0) return CYM_ERROR_NOT_INITIALIZED;
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return CYM_OK;
  // Nothing was sent, and no OnSend will follow as the socket is registered for reading only: the
  // caller decides when to try again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return CYM_ERROR_PARTIAL_DATA;
  CYM_TRACE(1, "CYMUDPTransport::SendData, sendmsg() failed! to=" << to.ToString() << " err=" << errno
                                                                    << " this=" << this);
  return CYM_ERROR_NETWORK_SOCKET_ERROR;
}

// The chain isn't advanced, so the caller can send the same datagram to several addresses.
int CYMUDPTransport::SendData(CYMMessageBlock& datagram, const CYMInetAddr& to) {
  struct iovec iov[CYMMessageBlock::kMaxIov];
  size_t count = 0;
  datagram.FillIov(iov, CYMMessageBlock::kMaxIov, count);
  // Only a full array can have left pieces out, so the length check is skipped for ordinary
  // chains.
  if (count == CYMMessageBlock::kMaxIov && datagram.GetChainedLength() > 0) {
    size_t covered = 0;
    for (size_t i = 0; i < count; ++i) covered += iov[i].iov_len;
    if (covered < datagram.GetChainedLength()) {  // more pieces than one write takes
      CYMString flat = datagram.FlattenChained();
      struct iovec one = {&flat[0], flat.size()};
      return SendIov(&one, 1, to);
    }
  }
  return SendIov(iov, count, to);
}

int CYMUDPTransport::SendData(const char* data, unsigned long length, const CYMInetAddr& to) {
  if (!data && length) return CYM_ERROR_INVALID_ARG;
  struct iovec one = {const_cast<char*>(data), length};
  return SendIov(&one, 1, to);
}

// ------------------------------------------------------- network thread

int CYMUDPTransport::Rebind_n(int fd) {
  // The old socket leaves the reactor first, as this object is registered for one handle at a
  // time.
  CloseSocket_n();
  {
    CYMMutexGuard guard(m_FdMutex);
    m_fd.store(fd);
  }
  int rv = m_pNetworkThread->GetReactor()->RegisterHandler(this, READ_MASK);
  if (rv != CYM_OK && rv != CYM_ERROR_FOUND) {
    CYM_TRACE(0, "CYMUDPTransport::StartListen, RegisterHandler() failed! rv=" << CYMResultText(rv) << " this=" << this);
    CloseSocket_n();
    return rv;
  }
  return CYM_OK;
}

void CYMUDPTransport::CloseSocket_n() {
  if (m_fd.load() < 0) return;
  // The registration goes before the handle is closed, so the reactor never watches a number that
  // may already belong to something else.
  m_pNetworkThread->GetReactor()->RemoveHandler(this, ALL_EVENTS_MASK);
  CYMMutexGuard guard(m_FdMutex);
  close(m_fd.exchange(-1));
}

int CYMUDPTransport::OnInput(int fd) {
  (void)fd;
  // With no separate user thread, datagrams go to the sink straight from this loop and the inbox
  // stays unused.
  const bool direct = m_pUserThread == m_pNetworkThread || !m_pUserThread;
  if (!m_Buffers) m_Buffers.reset(new char[static_cast<size_t>(kReadBatch) * kReadSize]);
  struct mmsghdr msgs[kReadBatch];
  struct iovec iov[kReadBatch];
  struct sockaddr_storage senders[kReadBatch];
  int read = 0;
  while (read < kMaxReadsPerPass) {
    const int s = m_fd.load();
    if (s < 0) break;  // closed inside a callback
    const DWORD generation = m_dwGeneration.load();
    const unsigned int want = static_cast<unsigned int>(std::min<int>(kReadBatch, kMaxReadsPerPass - read));
    for (unsigned int i = 0; i < want; ++i) {
      iov[i].iov_base = m_Buffers.get() + static_cast<size_t>(i) * kReadSize;
      iov[i].iov_len = kReadSize;
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &senders[i];
      // Has to be set again for each batch, because recvmmsg overwrites it with the length of the
      // sender's address.
      msgs[i].msg_hdr.msg_namelen = sizeof(senders[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(s, msgs, want, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    read += got;
    for (int i = 0; i < got; ++i) {
      // A callback closed or replaced the socket: the rest of what was read
      // from it is not delivered.
      if (m_fd.load() != s || m_dwGeneration.load() != generation) break;
      CYMInetAddr from;
      if (from.SetFromSockaddr(reinterpret_cast<sockaddr*>(&senders[i]), msgs[i].msg_hdr.msg_namelen) != CYM_OK)
        continue;
      if (m_StopFlag.IsFlagStopped() || !m_pSink) continue;
      char* data = static_cast<char*>(iov[i].iov_base);
      const size_t size = msgs[i].msg_len;
      if (direct) {
        CYMMessageBlock block(size, data, CYMMessageBlock::DONT_DELETE, size);
        m_pSink->OnReceive(block, from);
        continue;
      }
      bool post = false;
      {
        CYMMutexGuard guard(m_InMutex);
        // Over the limit the datagram is dropped, as UDP allows, and the loop goes on. With 1000
        // bytes of room, one of 1400 is lost but one of 800 after it is still queued.
        if (m_InboxBytes + size > kMaxInboxBytes) continue;
        m_Inbox.push_back(Datagram{new CYMMessageBlock(size, data, 0, size), from, generation});
        m_InboxBytes += size;
        // At most one drain is pending at a time; it takes whatever was queued before it ran. The
        // call is posted after the lock is released.
        if (!m_bDrainPosted) post = m_bDrainPosted = true;
      }
      if (post)
        PostCall(m_pUserThread, [this] {
          DrainInbox_u();
          return 0;
        });
    }
    // Fewer than asked: the socket had no more.
    if (static_cast<unsigned int>(got) < want) break;
  }
  errno = EAGAIN;
  return -1;
}

int CYMUDPTransport::OnOutput(int fd) {
  (void)fd;
  return 0;
}

int CYMUDPTransport::OnClose(int fd, long mask) {
  (void)fd;
  (void)mask;
  return 0;
}

// ---------------------------------------------------------- user thread

void CYMUDPTransport::DrainInbox_u() {
  for (;;) {
    Datagram d;
    {
      CYMMutexGuard guard(m_InMutex);
      if (m_Inbox.empty() || m_StopFlag.IsFlagStopped()) {
        // Cleared under the lock that found the inbox empty. A datagram queued just after sees
        // false and posts a new drain, so none is left waiting.
        m_bDrainPosted = false;
        return;
      }
      d = m_Inbox.front();
      m_Inbox.pop_front();
      // Counted off before the sink gets the block, since reading from it may change its length.
      // The lock is released before OnReceive, so the sink may call StopListen, which takes the
      // same mutex in DropInbox.
      m_InboxBytes -= d.data->GetTopLevelLength();
    }
    if (d.generation == m_dwGeneration.load() && m_pSink) m_pSink->OnReceive(*d.data, d.from);
    d.data->DestroyChained();
  }
}

// Leaves m_bDrainPosted alone: a drain already posted still runs, finds nothing and clears the
// flag itself.
void CYMUDPTransport::DropInbox() {
  CYMMutexGuard guard(m_InMutex);
  for (Datagram& d : m_Inbox) d.data->DestroyChained();
  m_Inbox.clear();
  m_InboxBytes = 0;
}

void CYMUDPTransport::OnReferenceDestory() {
  // Set first, so OnInput and DrainInbox_u stop calling the sink while the retirement is still on
  // its way to the network thread.
  m_StopFlag.SetStopFlag();
  if (m_pNetworkThread && m_pNetworkThread->IsCurrentThread()) {
    NetRetire_n();
    return;
  }
  moxbase::PostOnce(m_pNetworkThread, [this] {
    NetRetire_n();
    return 0;
  });
}

void CYMUDPTransport::NetRetire_n() {
  // The reactor may only be touched on its own thread. Run anywhere else, this step is skipped and
  // the destructor closes the handle.
  if (m_pNetworkThread && m_pNetworkThread->IsCurrentThread()) CloseSocket_n();
  // The last release may come from inside OnReceive, with OnInput still using members further up
  // the stack, so deletion is deferred where possible.
  if (!CYMScheduleDeferredCall(&CYMUDPTransport::PostDelete, this)) PostDelete(this);
}

void CYMUDPTransport::PostDelete(void* self) {
  auto* p = static_cast<CYMUDPTransport*>(self);
  // Deleting on the user thread keeps it from overlapping a running DrainInbox_u.
  moxbase::DeleteOnThread(p, p->m_pUserThread ? p->m_pUserThread : p->m_pNetworkThread);
}

}  // namespace tlayer
