/*
 * Exercises the socket wrappers over real kernel sockets: Unix-domain stream and datagram sockets
 * in a temporary folder, then TCP, UDP and multicast over loopback. Calls return -1 with the
 * reason in errno, so errno is checked directly after the failing call, before another call can
 * change it. A connect may finish at once or stay pending, and the tests accept both where the
 * kernel decides. Readiness is awaited with a bounded poll, so a lost event fails a test instead
 * of hanging it.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

// Close-on-exec keeps a descriptor from being inherited by programs the process starts.
bool IsCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Waits (bounded) until `fd` shows one of `events`.
bool WaitFor(int fd, short events, int timeoutMs = 5000) {
  struct pollfd p = {fd, events, 0};
  // poll can report POLLERR or POLLHUP without being asked, so the mask confirms that a wanted
  // event is present.
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & events);
}

// Makes a single Recv of at most max bytes. An error and the end of the stream both come back as
// an empty string.
std::string RecvText(CYMSocketBase& s, size_t max = 256) {
  std::string buf(max, '\0');
  ssize_t n = s.Recv(&buf[0], buf.size());
  return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(CYMIPCSocketTcp, NonBlockingConnectAcceptAndWouldBlock) {
  zolm_test::TempDir dir;
  CYMIPCAddr path((dir.path() + "/s").c_str());

  CYMIPCSocketTcp listener;
  ASSERT_EQ(0, listener.Open(true));
  ASSERT_EQ(0, listener.Bind(path));
  ASSERT_EQ(0, listener.Listen(1024));

  CYMIPCAddr peer;
  CYMIPCSocketTcp server;
  EXPECT_EQ(-1, listener.Accept(peer, server));
  EXPECT_EQ(EAGAIN, errno);

  CYMIPCSocketTcp client;
  ASSERT_EQ(0, client.Open(true));
  int rc = client.Connect(path);
  ASSERT_TRUE(rc == CYM_SOCKET_CONNECTED || rc == CYM_SOCKET_CONNECT_PENDING) << rc;
  // Writability covers both outcomes of the connect: a finished one is writable already, a pending
  // one becomes so when it completes.
  ASSERT_TRUE(WaitFor(client.GetHandle(), POLLOUT));

  ASSERT_TRUE(WaitFor(listener.GetHandle(), POLLIN));
  // The accepted socket has to come out non-blocking, since the Recv before any data below expects
  // EAGAIN instead of waiting.
  ASSERT_EQ(0, listener.Accept(peer, server, true));
  EXPECT_EQ("", peer.GetPath());  // the client is unbound
  EXPECT_EQ(-1, listener.Accept(peer, server));
  EXPECT_EQ(EISCONN, errno);  // `out` already holds a socket

  for (int fd : {listener.GetHandle(), client.GetHandle(), server.GetHandle()}) EXPECT_TRUE(IsCloexec(fd));

  CYMIPCAddr a;
  ASSERT_EQ(0, client.GetPeerAddr(a));
  EXPECT_EQ(path, a);
  // An accepted Unix socket carries the listener's path as its local address, so both ends report
  // the same path.
  ASSERT_EQ(0, server.GetLocalAddr(a));
  EXPECT_EQ(path, a);

  // Nothing to read yet: would-block, errno kept.
  char byte;
  EXPECT_EQ(-1, server.Recv(&byte, 1));
  EXPECT_EQ(EAGAIN, errno);

  // One gather write arrives as one byte stream.
  char h[] = "head-", t[] = "tail";
  struct iovec iov[2] = {{h, 5}, {t, 4}};
  ASSERT_EQ(9, client.Writev(iov, 2));
  ASSERT_TRUE(WaitFor(server.GetHandle(), POLLIN));
  EXPECT_EQ(9, server.GetReadableBytes());
  EXPECT_EQ("head-tail", RecvText(server));

  // Fill the socket until the send would block.
  ASSERT_EQ(0, client.SetSendBufferSize(16384));
  int sndbuf = 0;
  ASSERT_EQ(0, client.GetSendBufferSize(sndbuf));
  EXPECT_EQ(16384, sndbuf);  // reported as set, not as the kernel's double
  std::string chunk(65536, 'x');
  ssize_t sent = 0, n = 0;
  // A send may take only part of the chunk, so the accepted bytes are summed for the comparison
  // with what the peer reads. The round limit ends the loop if the socket never fills, and the
  // assertion on n then fails.
  for (int i = 0; i < 10000 && (n = client.Send(chunk.data(), chunk.size())) > 0; ++i) sent += n;
  ASSERT_EQ(-1, n);
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GT(sent, 0);

  // The peer drains everything, then sees the end of the stream.
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  ssize_t got = 0;
  std::string buf(65536, '\0');
  for (int i = 0; i < 100000; ++i) {
    ssize_t r = server.Recv(&buf[0], buf.size());
    // Zero means the end of the stream, which arrives only after the buffered bytes are read.
    // EAGAIN just means waiting for more.
    if (r == 0) break;
    if (r < 0) {
      ASSERT_EQ(EAGAIN, errno);
      ASSERT_TRUE(WaitFor(server.GetHandle(), POLLIN));
      continue;
    }
    got += r;
  }
  EXPECT_EQ(sent, got);
  EXPECT_EQ(0, server.Recv(&buf[0], buf.size()));
}

TEST(CYMIPCSocketTcp, ConnectFailuresAndFullBacklog) {
  zolm_test::TempDir dir;
  CYMIPCAddr path((dir.path() + "/s").c_str());

  CYMIPCSocketTcp c1;
  ASSERT_EQ(0, c1.Open(true));
  EXPECT_EQ(-1, c1.Connect(path));  // nobody there
  EXPECT_EQ(ENOENT, errno);
  // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters cannot fit.
  EXPECT_EQ(-1, c1.Connect(CYMIPCAddr(std::string(200, 'p'))));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // The failed connects left c1 open, and opening it a second time is refused.
  EXPECT_EQ(-1, c1.Open());
  EXPECT_EQ(EALREADY, errno);

  // A listener whose backlog is full: the non-blocking connect answers
  // would-block and stays pending, with no error and no peer.
  CYMIPCSocketTcp listener;
  ASSERT_EQ(0, listener.Open(true));
  ASSERT_EQ(0, listener.Bind(path));
  // With a backlog of 0 Linux still queues one connection: c1 takes that place and c2 finds the
  // queue full. Nothing is accepted in between, which would free the place.
  ASSERT_EQ(0, listener.Listen(0));
  EXPECT_EQ(CYM_SOCKET_CONNECTED, c1.Connect(path));
  CYMIPCSocketTcp c2;
  ASSERT_EQ(0, c2.Open(true));
  EXPECT_EQ(CYM_SOCKET_CONNECT_PENDING, c2.Connect(path));
  int err = -1;
  ASSERT_EQ(0, c2.GetSocketError(err));
  EXPECT_EQ(0, err);
  CYMIPCAddr peer;
  EXPECT_EQ(-1, c2.GetPeerAddr(peer));

  // A path left by a closed listener refuses.
  listener.Close();
  CYMIPCSocketTcp c3;
  ASSERT_EQ(0, c3.Open(true));
  // Closing the listener leaves its socket file in the folder, so the error is ECONNREFUSED and
  // not the ENOENT of a missing path.
  EXPECT_EQ(-1, c3.Connect(path));
  EXPECT_EQ(ECONNREFUSED, errno);

  // Detaching forgets the descriptor without closing it.
  int fd = c3.GetHandle();
  c3.SetHandle(-1);
  EXPECT_FALSE(c3.IsOpen());
  EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still open
  // After detaching, c3 no longer closes the descriptor, so the test does it.
  close(fd);
}

TEST(CYMIPCSocketUdp, SenderPathSeenByRecvFrom) {
  zolm_test::TempDir dir;
  CYMIPCAddr serverPath((dir.path() + "/srv").c_str());
  CYMIPCAddr clientPath((dir.path() + "/cli").c_str());
  CYMIPCAddr connectedPath((dir.path() + "/con").c_str());

  CYMIPCSocketUdp server, client, connected, unbound;
  ASSERT_EQ(0, server.Open(true));
  ASSERT_EQ(0, server.Bind(serverPath));
  ASSERT_EQ(0, client.Open(true));
  ASSERT_EQ(0, client.Bind(clientPath));
  EXPECT_TRUE(IsCloexec(server.GetHandle()));

  char buf[64];
  CYMIPCAddr from;
  EXPECT_EQ(-1, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(EAGAIN, errno);

  ASSERT_EQ(5, client.SendTo("hello", 5, serverPath));
  // No wait is needed: a Unix datagram is in the receiver's queue once the send has returned.
  ASSERT_EQ(5, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_EQ(clientPath, from);

  // The sender path answers back.
  ASSERT_EQ(2, server.SendTo("ok", 2, from));
  ASSERT_EQ(2, client.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(serverPath, from);

  // A connected sender: one gathered datagram, its own path as sender.
  ASSERT_EQ(0, connected.Open(true));
  ASSERT_EQ(0, connected.Bind(connectedPath));
  ASSERT_EQ(0, connected.Connect(serverPath));
  char a[] = "ab", b[] = "cd";
  struct iovec iov[2] = {{a, 2}, {b, 2}};
  // Both pieces form one datagram of 2 + 2 = 4 bytes, which a single RecvFrom below returns whole.
  ASSERT_EQ(4, connected.SendMsg(iov, 2));
  CYMIPCAddr peer;
  ASSERT_EQ(0, connected.GetPeerAddr(peer));
  EXPECT_EQ(serverPath, peer);

  // An unbound sender arrives with an empty path.
  ASSERT_EQ(0, unbound.Open());
  ASSERT_EQ(1, unbound.SendTo("u", 1, serverPath));

  // Datagrams are read in the order sent, so the connected sender's comes before the unbound
  // one's.
  ASSERT_EQ(4, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ("abcd", std::string(buf, 4));
  EXPECT_EQ(connectedPath, from);
  ASSERT_EQ(1, server.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ("", from.GetPath());

  EXPECT_EQ(-1, client.SendTo("x", 1, CYMIPCAddr((dir.path() + "/none").c_str())));
  EXPECT_EQ(ENOENT, errno);
}

TEST(CYMSocketTcp, LoopbackConnectAcceptAndRefused) {
  CYMSocketTcp listener;
  // Port 0 lets the kernel choose a free port, which GetLocalAddr then reads back for the client.
  // Bind works here without a prior Open.
  ASSERT_EQ(0, listener.Bind(CYMInetAddr("127.0.0.1:0")));
  ASSERT_EQ(0, listener.Listen());
  CYMInetAddr local;
  ASSERT_EQ(0, listener.GetLocalAddr(local));
  ASSERT_NE(0, local.GetPort());
  EXPECT_TRUE(IsCloexec(listener.GetHandle()));

  CYMSocketTcp client;
  int rc = client.Connect(local);  // opens a non-blocking socket
  ASSERT_TRUE(rc == CYM_SOCKET_CONNECTED || rc == CYM_SOCKET_CONNECT_PENDING) << rc;
  ASSERT_TRUE(WaitFor(client.GetHandle(), POLLOUT));
  int err = -1;
  ASSERT_EQ(0, client.GetSocketError(err));
  EXPECT_EQ(0, err);

  CYMInetAddr peer, clientLocal;
  CYMSocketTcp server;
  ASSERT_EQ(0, listener.Accept(peer, server));
  ASSERT_EQ(0, client.GetLocalAddr(clientLocal));
  // The client never bound itself, so the kernel gave it a port, and the listener must see that
  // same address.
  EXPECT_EQ(clientLocal, peer);
  EXPECT_TRUE(IsCloexec(server.GetHandle()));
  EXPECT_EQ(0, client.SetNoDelay(true));

  ASSERT_EQ(4, client.Send("ping", 4));
  ASSERT_TRUE(WaitFor(server.GetHandle(), POLLIN));
  EXPECT_EQ("ping", RecvText(server));

  // A port nobody listens on refuses, at once or through the socket error.
  CYMSocketTcp refused;
  // Keeping the port bound stops another process from listening on it during the test, so the
  // refusal is certain.
  zolm_test::LoopbackPort closed;  // bound, never listening
  CYMInetAddr closedPort("127.0.0.1", closed.Port());
  rc = refused.Connect(closedPort);
  if (rc == CYM_SOCKET_CONNECT_PENDING) {
    ASSERT_TRUE(WaitFor(refused.GetHandle(), POLLOUT | POLLERR));
    // A pending connect has no return value left to fail with, so its result is fetched from the
    // socket error.
    ASSERT_EQ(0, refused.GetSocketError(err));
    EXPECT_EQ(ECONNREFUSED, err);
  } else {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(ECONNREFUSED, errno);
  }
}

TEST(CYMSocketUdp, RecvFromGivesSender) {
  CYMSocketUdp a, b;
  ASSERT_EQ(0, a.Bind(CYMInetAddr("127.0.0.1:0")));
  ASSERT_EQ(0, b.Bind(CYMInetAddr("127.0.0.1:0")));
  CYMInetAddr aAddr, bAddr, from;
  ASSERT_EQ(0, a.GetLocalAddr(aAddr));
  ASSERT_EQ(0, b.GetLocalAddr(bAddr));
  // The read of the empty queue below would otherwise wait for a datagram.
  ASSERT_EQ(0, a.SetNonBlocking());
  char buf[16];
  EXPECT_EQ(-1, a.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(EAGAIN, errno);

  ASSERT_EQ(3, b.SendTo("abc", 3, aAddr));
  ASSERT_TRUE(WaitFor(a.GetHandle(), POLLIN));
  ASSERT_EQ(3, a.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ(bAddr, from);
}

TEST(CYMSocketMulticast, JoinBindsToTheGroupAndLoopsBack) {
  zolm_test::LoopbackPort held(true);
  CYMInetAddr group("239.255.77.1", held.Free());  // the group socket binds it next
  CYMSocketMulticast m;
  // A host without multicast on loopback says nothing about the class, so the test is skipped
  // there, not failed.
  if (m.Join(group, true, "127.0.0.1") != 0) GTEST_SKIP() << "no multicast on loopback here, errno=" << errno;
  EXPECT_EQ(group, m.GetGroup());
  CYMInetAddr bound;
  ASSERT_EQ(0, m.GetLocalAddr(bound));
  EXPECT_EQ(group, bound);
  // The same socket sends and receives, so it depends on the host looping its own multicast
  // datagrams back.
  ASSERT_EQ(0, m.SetMulticastLoop(true));
  EXPECT_EQ(0, m.SetMulticastTtl(0));  // never leaves the host
  ASSERT_EQ(4, m.SendTo("mcst", 4, group));
  if (!WaitFor(m.GetHandle(), POLLIN, 2000)) GTEST_SKIP() << "multicast loopback not delivered here";
  char buf[16];
  CYMInetAddr from;
  ASSERT_EQ(4, m.RecvFrom(buf, sizeof(buf), from));
  EXPECT_EQ("mcst", std::string(buf, 4));
  EXPECT_EQ(0, m.Leave());
  EXPECT_EQ(0, m.Leave());  // twice is harmless
}
