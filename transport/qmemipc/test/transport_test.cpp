// Real acceptors, connectors and links on the network thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <mutex>
#include <string>

#include "qmemipc_test_util.h"

using namespace qmemipc_test;

namespace {

// One link: an acceptor (1, 1) and a connector (5, 1), both on the network thread.
struct CLink {
  CShmRecorder server;
  CShmRecorder client;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  CYMAutoPtr<IYMShmIPCConnector> connector;
  IYMShmIPCTransport* S() const { return server.T(); }
  IYMShmIPCTransport* C() const { return client.T(); }
  void Release() {
    server.Reset();
    client.Reset();
    acceptor.Reset();
    connector.Reset();
  }
};

bool ReadExactly(int fd, void* buffer, size_t n, int timeoutMs = 5000) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

class ShmTransportTest : public CShmTest {
 protected:
  bool Link(CLink& l, CYMShmIPCAddr* local = nullptr) {
    CYMShmIPCAddr me(5, 1);
    if (!local) local = &me;
    int rv = Net([&] {
      if (CYMShmIPCManager::Instance()->CreateShmIPCServer(l.acceptor) != CYM_OK) return -1;
      if (l.acceptor->StartListen(&l.server, CYMShmIPCAddr(1, 1)) != CYM_OK) return -2;
      if (CYMShmIPCManager::Instance()->CreateShmIPCClient(l.connector) != CYM_OK) return -3;
      l.connector->AsycConnect(&l.client, CYMShmIPCAddr(1, 1), nullptr, local);
      return 0;
    });
    return rv == 0 && NetWait([&] { return l.S() && l.C(); });
  }
  void Release(CLink& l) {
    Net([&] {
      l.Release();
      return 0;
    });
  }
};

TEST_F(ShmTransportTest, StartListenResults) {
  std::vector<std::string> traces;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  CShmRecorder sink;
  Net([&] {
    CYMAutoPtr<IYMShmIPCAcceptor> a;
    EXPECT_EQ(CYM_OK, CYMShmIPCManager::Instance()->CreateShmIPCServer(a));
    EXPECT_EQ(0, a->IsConnector());
    EXPECT_EQ(CYM_ERROR_FAILURE, a->StartListen(nullptr, CYMShmIPCAddr(1, 1)));
    EXPECT_EQ(CYM_ERROR_FAILURE, a->StartListen(&sink, CYMShmIPCAddr()));
    EXPECT_EQ(CYM_OK, a->StartListen(&sink, CYMShmIPCAddr(12, 3)));
    EXPECT_EQ(CYM_OK, a->StopListen(0));
    return 0;
  });
  IYMTraceManager::Instance()->SetCapture(nullptr);
  bool traced = false;
  for (const std::string& line : traces)
    if (line.find("CYMShmIPCAcceptor::StartListen, listenaddr=0_0") != std::string::npos) traced = true;
  EXPECT_TRUE(traced);
}

TEST_F(ShmTransportTest, BothSidesKnowBothAddressesAndNameOneFolder) {
  CLink l;
  ASSERT_TRUE(Link(l));
  EXPECT_TRUE(CYMFile::IsFile(CYMShmIPCAddr(1, 1).ConvertToIPCAddr(m_SystemDir).GetPath()) ||
              CYMFile::IsExist(CYMShmIPCAddr(1, 1).ConvertToIPCAddr(m_SystemDir).GetPath().c_str()));
  Net([&] {
    CYMShmIPCAddr a;
    l.C()->GetShmIPCPeerAddr(a);
    EXPECT_EQ(CYMShmIPCAddr(1, 1), a);
    l.C()->GetShmIPCLocalAddr(a);
    EXPECT_EQ(CYMShmIPCAddr(5, 1), a);
    l.S()->GetShmIPCPeerAddr(a);
    EXPECT_EQ(CYMShmIPCAddr(5, 1), a);
    l.S()->GetShmIPCLocalAddr(a);
    EXPECT_EQ(CYMShmIPCAddr(1, 1), a);
    EXPECT_GE(l.C()->GetTransportHandle(), 0);
    EXPECT_EQ(1, l.client.m_Origins[0]->IsConnector());
    EXPECT_EQ(0, l.server.m_Origins[0]->IsConnector());
    return 0;
  });
  // The connector side's numbers come first; m_SystemDir ends in "/".
  const std::string folder = m_SystemDir + "/shmipc/5_1_1_1";
  EXPECT_EQ(folder, CYMShmIPCTransport::GetSegmentFolder(m_SystemDir, CYMShmIPCAddr(5, 1), CYMShmIPCAddr(1, 1)));
  EXPECT_TRUE(CYMFile::IsDir(folder + "/read"));
  EXPECT_TRUE(CYMFile::IsDir(folder + "/write"));
  Release(l);
}

// No segment outlives its link: each side drops the name of the segment it
// reads once the peer spoke, and both names go when the link ends, also
// when nothing was sent.
TEST_F(ShmTransportTest, SegmentsAreRemovedOnceBothEndsHoldThemAndWhenTheLinkEnds) {
  const std::string folder = m_SystemDir + "shmipc/5_1_1_1";
  const auto named = [&](const char* which) {
    const CYMString name = CYMShmBase::GetShmNameResolved(folder + "/" + which);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  {
    CLink l;
    ASSERT_TRUE(Link(l));
    EXPECT_TRUE(named("read"));
    EXPECT_TRUE(named("write"));
    Net([&] { return l.C()->SendData("up", 2); });
    ASSERT_TRUE(NetWait([&] { return l.server.m_Data == "up"; }));
    EXPECT_FALSE(named("read"));  // the acceptor side reads it
    Net([&] { return l.S()->SendData("down", 4); });
    ASSERT_TRUE(NetWait([&] { return l.client.m_Data == "down"; }));
    EXPECT_FALSE(named("write"));
    // The segments themselves stay in use.
    Net([&] { return l.C()->SendData("more", 4) | l.S()->SendData("back", 4); });
    EXPECT_TRUE(NetWait([&] { return l.server.m_Data == "upmore" && l.client.m_Data == "downback"; }));
    Release(l);
  }
  for (bool connectorEnds : {true, false}) {
    SCOPED_TRACE(connectorEnds ? "the connector side ends it" : "the acceptor side ends it");
    CLink l;
    ASSERT_TRUE(Link(l));
    EXPECT_TRUE(named("read") && named("write"));
    Net([&] { return (connectorEnds ? l.C() : l.S())->Disconnect(0); });
    CShmRecorder& other = connectorEnds ? l.server : l.client;
    ASSERT_TRUE(NetWait([&] { return !other.m_Disconnects.empty(); }));
    EXPECT_FALSE(named("read"));
    EXPECT_FALSE(named("write"));
    Release(l);
  }
}

// Links opened, used and ended one after the other, from either side:
// every segment name goes with its link, and the process keeps no more
// segment mappings than it gives back in batches (a mapping left behind
// per link would grow without bound).
TEST_F(ShmTransportTest, ManyLinksInARowLeaveNoSegmentsOrMappingsBehind) {
  const auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) n += line.find("/dev/shm/zolm-") != std::string::npos ? 1 : 0;
    return n;
  };
  const auto named = [&](const CYMShmIPCAddr& local, const char* which) {
    const CYMString folder = CYMShmIPCTransport::GetSegmentFolder(m_SystemDir, local, CYMShmIPCAddr(1, 1));
    const CYMString name = CYMShmBase::GetShmName((folder + "/" + which).c_str());
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  CShmRecorder server;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(CYM_OK, Net([&] {
              if (CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor) != CYM_OK) return -1;
              return acceptor->StartListen(&server, CYMShmIPCAddr(1, 1));
            }));
  const int before = mappings();
  const int kLinks = 160;  // four mappings each in this process: more than are kept unreturned
  for (int i = 0; i < kLinks; ++i) {
    SCOPED_TRACE(i);
    const CYMShmIPCAddr local(static_cast<WORD>(100 + i), 1);
    CShmRecorder client;
    CYMAutoPtr<IYMShmIPCConnector> connector;
    Net([&] {
      if (CYMShmIPCManager::Instance()->CreateShmIPCClient(connector) != CYM_OK) return -1;
      CYMShmIPCAddr me = local;
      connector->AsycConnect(&client, CYMShmIPCAddr(1, 1), nullptr, &me);
      return 0;
    });
    ASSERT_TRUE(NetWait([&] { return server.T(0) && client.T(); }));
    EXPECT_TRUE(named(local, "read") && named(local, "write"));  // until the peers speak
    Net([&] { return client.T()->SendData("ping", 4); });
    ASSERT_TRUE(NetWait([&] { return server.m_Data == "ping"; }));
    Net([&] { return server.T(0)->SendData("pong", 4); });
    ASSERT_TRUE(NetWait([&] { return client.m_Data == "pong"; }));
    const bool connectorEnds = i % 2 == 0;
    Net([&] { return (connectorEnds ? client.T() : server.T(0))->Disconnect(0); });
    CShmRecorder& other = connectorEnds ? server : client;
    ASSERT_TRUE(NetWait([&] { return !other.m_Disconnects.empty(); }));
    Net([&] {
      server.Reset();
      server.m_Data.clear();
      server.m_Disconnects.clear();
      client.Reset();
      connector.Reset();
      return 0;
    });
    EXPECT_FALSE(named(local, "read"));
    EXPECT_FALSE(named(local, "write"));
    ASSERT_LE(mappings(), before + 256 + 4);
  }
  Net([&] {
    acceptor.Reset();
    return 0;
  });
}

TEST_F(ShmTransportTest, SendLargerThanTheSegmentGoesInTwoParts) {
  CLink l;
  ASSERT_TRUE(Link(l));
  const std::string data = Pattern(30000);
  CYMMessageBlock chain(data.size(), data.data(), 0, data.size());
  Net([&] {
    CYMShmIPCTransportParameter parameter;
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, l.C()->SendData(chain, &parameter));
    EXPECT_EQ(20480u, parameter.m_qwBytes);
    EXPECT_EQ(9520u, chain.GetChainedLength());
    // The segment is full until the peer reads it: nothing is taken.
    EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, l.C()->SendData(chain, &parameter));
    EXPECT_EQ(0u, parameter.m_qwBytes);
    EXPECT_EQ(9520u, chain.GetChainedLength());
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return l.client.m_iSends == 1; }));
  Net([&] {
    EXPECT_EQ(std::vector<size_t>{20480}, l.server.m_Sizes);
    CYMShmIPCTransportParameter parameter;
    EXPECT_EQ(CYM_OK, l.C()->SendData(chain, &parameter));
    EXPECT_EQ(9520u, parameter.m_qwBytes);
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return l.server.m_Data.size() == data.size(); }));
  Settle();
  Net([&] {
    EXPECT_EQ((std::vector<size_t>{20480, 9520}), l.server.m_Sizes);
    EXPECT_TRUE(l.server.m_Data == data);
    EXPECT_EQ(2, l.client.m_iSends);
    // Sends of nothing are refused.
    CYMMessageBlock empty(0);
    EXPECT_EQ(CYM_ERROR_FAILURE, l.C()->SendData(empty));
    EXPECT_EQ(CYM_ERROR_FAILURE, l.C()->SendData(nullptr, 0));
    return 0;
  });
  Release(l);
}

TEST_F(ShmTransportTest, TwoSendsBeforeThePeerReadsArriveTogether) {
  CLink l;
  ASSERT_TRUE(Link(l));
  Net([&] {
    EXPECT_EQ(CYM_OK, l.S()->SendData(Pattern(100).data(), 100));
    EXPECT_EQ(CYM_OK, l.S()->SendData(Pattern(50, 100).data(), 50));
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return l.client.m_Data.size() == 150 && l.server.m_iSends >= 1; }));
  Settle();
  Net([&] {
    EXPECT_EQ(std::vector<size_t>{150}, l.client.m_Sizes);
    EXPECT_EQ(Pattern(150), l.client.m_Data);
    EXPECT_EQ(1, l.server.m_iSends);  // the second notice found nothing to read: no response
    return 0;
  });
  Release(l);
}

TEST_F(ShmTransportTest, ConfiguredSegmentSizesAreReadWhole) {
  struct Case {
    unsigned long size;
    size_t message;
    size_t firstTaken;
  } cases[] = {{40000, 40000, 40000}, {100000, 100000, 65535}};
  for (const Case& c : cases) {
    CYMShmIPCManager::Instance()->SetSHMSize(c.size);
    CLink l;
    ASSERT_TRUE(Link(l));
    const std::string data = Pattern(c.message, c.size);
    CYMMessageBlock chain(data.size(), data.data(), 0, data.size());
    std::function<void()> send = [&] { l.C()->SendData(chain); };
    l.client.m_OnSend = [&](IYMShmIPCTransport*) {
      if (chain.GetChainedLength()) send();
    };
    Net([&] {
      CYMShmIPCTransportParameter parameter;
      l.C()->SendData(chain, &parameter);
      EXPECT_EQ(c.firstTaken, parameter.m_qwBytes) << c.size;
      return 0;
    });
    ASSERT_TRUE(NetWait([&] { return l.server.m_Data.size() == data.size(); })) << c.size;
    Net([&] {
      EXPECT_TRUE(l.server.m_Data == data) << c.size;
      EXPECT_EQ(c.firstTaken, l.server.m_Sizes[0]) << c.size;
      for (size_t n : l.server.m_Sizes) EXPECT_LE(n, 65535u);
      l.Release();
      return 0;
    });
    Settle();
  }
}

TEST_F(ShmTransportTest, ConnectorWithoutAUsableAddressGetsAFailure) {
  std::vector<std::string> traces;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  CShmRecorder server, noLocal, noPeer;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  CYMAutoPtr<IYMShmIPCConnector> c1, c2;
  Net([&] {
    CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor);
    acceptor->StartListen(&server, CYMShmIPCAddr(1, 1));
    CYMShmIPCManager::Instance()->CreateShmIPCClient(c1);
    CYMShmIPCManager::Instance()->CreateShmIPCClient(c2);
    noLocal.m_bInsideCall = noPeer.m_bInsideCall = true;
    c1->AsycConnect(&noLocal, CYMShmIPCAddr(1, 1));
    c2->AsycConnect(&noPeer, CYMShmIPCAddr());
    noLocal.m_bInsideCall = noPeer.m_bInsideCall = false;
    return 0;
  });
  ASSERT_TRUE(NetWait([&] { return !noLocal.m_Results.empty() && !noPeer.m_Results.empty(); }));
  Settle();
  IYMTraceManager::Instance()->SetCapture(nullptr);
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_FAILURE}, noLocal.m_Results);
    EXPECT_EQ(std::vector<long>{CYM_ERROR_INVALID_ARG}, noPeer.m_Results);
    EXPECT_FALSE(noLocal.m_bCalledInside);
    EXPECT_FALSE(noPeer.m_bCalledInside);
    EXPECT_TRUE(server.m_Results.empty());  // the accepting side drops the stream
    acceptor.Reset();
    c1.Reset();
    c2.Reset();
    return 0;
  });
  bool traced = false;
  for (const std::string& line : traces)
    if (line.find("CYMShmIPCAcceptor::OnIPCConnectIndication local address wrong peerjno=0,peerserviceno=0") !=
        std::string::npos)
      traced = true;
  EXPECT_TRUE(traced);
}

TEST_F(ShmTransportTest, PeerLossGivesOneDisconnectAndDisconnectGivesNone) {
  CLink l;
  ASSERT_TRUE(Link(l));
  Net([&] { return l.C()->Disconnect(0); });
  ASSERT_TRUE(NetWait([&] { return !l.server.m_Disconnects.empty(); }));
  Settle();
  Net([&] {
    EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, l.server.m_Disconnects);
    EXPECT_TRUE(l.client.m_Disconnects.empty());
    EXPECT_EQ(CYM_ERROR_FAILURE, l.C()->SendData("x", 1));
    EXPECT_EQ(-1, l.C()->GetTransportHandle());
    return 0;
  });
  Release(l);
}

TEST_F(ShmTransportTest, DisconnectInsideOnReceiveGivesNoCallback) {
  CLink l;
  ASSERT_TRUE(Link(l));
  l.server.m_OnReceive = [&](CYMMessageBlock&, IYMShmIPCTransport* t) { t->Disconnect(0); };
  Net([&] { return l.C()->SendData("bye", 3); });
  ASSERT_TRUE(NetWait([&] { return !l.client.m_Disconnects.empty(); }));
  Settle();
  Net([&] {
    EXPECT_EQ("bye", l.server.m_Data);
    EXPECT_TRUE(l.server.m_Disconnects.empty());
    return 0;
  });
  Release(l);
}

// The notification stream and the segments as the other side sees them.
TEST_F(ShmTransportTest, WireFormatOfTheNotificationsAndSegments) {
  const std::string path = CYMShmIPCAddr(1, 1).ConvertToIPCAddr(m_SystemDir).GetPath();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)));
  ASSERT_EQ(0, listen(listener, 4));
  CShmRecorder client;
  CYMAutoPtr<IYMShmIPCConnector> connector;
  Net([&] {
    CYMShmIPCManager::Instance()->CreateShmIPCClient(connector);
    CYMShmIPCAddr local(5, 1);
    connector->AsycConnect(&client, CYMShmIPCAddr(1, 1), nullptr, &local);
    return 0;
  });
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(NetWait([&] { return client.T() != nullptr; }));

  Net([&] {
    EXPECT_EQ(CYM_OK, client.T()->SendData(std::string(100, 'x').data(), 100));
    EXPECT_EQ(CYM_OK, client.T()->SendData(std::string(50, 'y').data(), 50));
    return 0;
  });
  unsigned char notices[24];
  ASSERT_TRUE(ReadExactly(fd, notices, sizeof(notices)));
  const unsigned char first[12] = {0, 1, 0, 12, 0, 0, 0, 0, 0, 0, 0, 100};
  const unsigned char second[12] = {0, 1, 0, 12, 0, 0, 0, 1, 0, 0, 0, 50};
  EXPECT_EQ(0, memcmp(notices, first, 12));
  EXPECT_EQ(0, memcmp(notices + 12, second, 12));

  // Connector to acceptor is "read"; the header is in host order.
  const std::string folder = CYMShmIPCTransport::GetSegmentFolder(m_SystemDir, CYMShmIPCAddr(5, 1), CYMShmIPCAddr(1, 1));
  CYMShmBase readSeg, writeSeg;
  ASSERT_EQ(CYM_OK, readSeg.Create(folder + "/read", 20480 + 8));
  ASSERT_EQ(CYM_OK, writeSeg.Create(folder + "/write", 20480 + 8));
  char* r = static_cast<char*>(readSeg.MemLock());
  ASSERT_NE(nullptr, r);
  WORD header[4];
  memcpy(header, r, 8);
  EXPECT_EQ(20480, header[0]);
  EXPECT_EQ(150, header[1]);
  EXPECT_EQ(1, header[2]);
  EXPECT_EQ(0, header[3]);
  EXPECT_EQ(std::string(100, 'x') + std::string(50, 'y'), std::string(r + 8, 150));
  header[1] = header[2] = 0;
  memcpy(r, header, 8);
  readSeg.MemUnlock();

  // A response split across two reads is taken once it is whole.
  const unsigned char response[12] = {0, 2, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(3, write(fd, response, 3));
  Settle();
  EXPECT_EQ(0, Net([&] { return client.m_iSends; }));
  ASSERT_EQ(9, write(fd, response + 3, 9));
  ASSERT_TRUE(NetWait([&] { return client.m_iSends == 1; }));

  // Acceptor to connector: "write", answered by a type-2 response.
  char* w = static_cast<char*>(writeSeg.MemLock());
  ASSERT_NE(nullptr, w);
  WORD out[4] = {20480, 5, 1, 0};
  memcpy(w, out, 8);
  memcpy(w + 8, "hello", 5);
  writeSeg.MemUnlock();
  const unsigned char notice[12] = {0, 1, 0, 12, 0, 0, 0, 0, 0, 0, 0, 5};
  ASSERT_EQ(12, ::write(fd, notice, 12));
  ASSERT_TRUE(NetWait([&] { return client.m_Data == "hello"; }));
  unsigned char answer[12];
  ASSERT_TRUE(ReadExactly(fd, answer, sizeof(answer)));
  EXPECT_EQ(0, memcmp(answer, response, 12));
  w = static_cast<char*>(writeSeg.MemLock());
  memcpy(out, w, 8);
  writeSeg.MemUnlock();
  EXPECT_EQ(0, out[1]);
  EXPECT_EQ(0, out[2]);

  // A notice whose length is below its own size closes the link.
  const unsigned char bad[12] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(12, ::write(fd, bad, 12));
  ASSERT_TRUE(NetWait([&] { return !client.m_Disconnects.empty(); }));
  EXPECT_EQ(1, Net([&] { return static_cast<int>(client.m_Disconnects.size()); }));
  EXPECT_EQ(0, Net([&] { return static_cast<int>(client.m_Disconnects[0]); }));
  readSeg.Close(1);
  writeSeg.Close(1);
  close(fd);
  close(listener);
  Net([&] {
    client.Reset();
    connector.Reset();
    return 0;
  });
}

// ------------------------------------------------- a peer that breaks rules

namespace {

// The acceptor side of a link played by hand: a raw local socket on the
// acceptor's path and the two segments opened directly.
struct CRawAcceptorPeer {
  int listener = -1;
  int fd = -1;
  CYMShmBase readSeg, writeSeg;  // connector to acceptor, acceptor to connector
  ~CRawAcceptorPeer() {
    readSeg.Close(1);
    writeSeg.Close(1);
    if (fd >= 0) close(fd);
    if (listener >= 0) close(listener);
  }
  bool Listen(const std::string& path) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    return bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0 && listen(listener, 4) == 0;
  }
  // Writes `bytes` into the segment towards the connector under a header
  // claiming `capacity` and `used`, then the type-`type` notice.
  void Write(const std::string& bytes, WORD capacity, WORD used, WORD type = 1) {
    char* w = static_cast<char*>(writeSeg.MemLock());
    ASSERT_NE(nullptr, w);
    WORD header[4] = {capacity, used, 1, 0};
    memcpy(w, header, 8);
    memcpy(w + 8, bytes.data(), bytes.size());
    writeSeg.MemUnlock();
    const unsigned char notice[12] = {0, static_cast<unsigned char>(type), 0, 12, 0, 0, 0, 0, 0, 0,
                                      static_cast<unsigned char>(used >> 8), static_cast<unsigned char>(used)};
    ASSERT_EQ(12, ::write(fd, notice, 12));
  }
  // True once the link's stream was closed by the other side.
  bool Closed() {
    char c;
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 5000) == 1 && read(fd, &c, 1) == 0;
  }
};

// Collects trace lines from any thread.
struct CTraceLines {
  CTraceLines() {
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex);
      lines.push_back(line);
    });
  }
  ~CTraceLines() { IYMTraceManager::Instance()->SetCapture(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace

class ShmRawPeerTest : public ShmTransportTest {
 protected:
  // Connects a real connector (5, 1) to the raw peer at (1, 1). The
  // segment towards the connector is made first, `inBytes` large.
  void Connect(size_t inBytes = 20480) {
    const std::string folder =
        CYMShmIPCTransport::GetSegmentFolder(m_SystemDir, CYMShmIPCAddr(5, 1), CYMShmIPCAddr(1, 1));
    CYMFile::Mkdir(m_SystemDir + "/shmipc/");
    CYMFile::Mkdir(folder);
    CYMFile::Mkdir(folder + "/read");
    CYMFile::Mkdir(folder + "/write");
    ASSERT_EQ(CYM_OK, m_Peer.writeSeg.Create(folder + "/write", inBytes + 8));
    ASSERT_TRUE(m_Peer.Listen(CYMShmIPCAddr(1, 1).ConvertToIPCAddr(m_SystemDir).GetPath()));
    Net([&] {
      CYMShmIPCManager::Instance()->CreateShmIPCClient(m_Connector);
      CYMShmIPCAddr local(5, 1);
      m_Connector->AsycConnect(&m_Client, CYMShmIPCAddr(1, 1), nullptr, &local);
      return 0;
    });
    m_Peer.fd = accept(m_Peer.listener, nullptr, nullptr);
    ASSERT_GE(m_Peer.fd, 0);
    ASSERT_TRUE(NetWait([&] { return m_Client.T() != nullptr; }));
    ASSERT_EQ(CYM_OK, m_Peer.readSeg.Create(folder + "/read", 20480 + 8));
  }
  void TearDown() override {
    Net([&] {
      m_Client.Reset();
      m_Connector.Reset();
      return 0;
    });
    ShmTransportTest::TearDown();
  }
  CRawAcceptorPeer m_Peer;
  CShmRecorder m_Client;
  CYMAutoPtr<IYMShmIPCConnector> m_Connector;
};

// A peer whose segment is larger than this side's buffer: each read takes
// what fits and the rest waits at the front of the segment; nothing is lost.
TEST_F(ShmRawPeerTest, ASmallerReaderLeavesTheRestForItsNextRead) {
  Connect(30000);
  const std::string data = Pattern(25000, 3);
  m_Peer.Write(data, 30000, 25000);
  ASSERT_TRUE(NetWait([&] { return m_Client.m_Data.size() == data.size(); }));
  std::string got;
  std::vector<size_t> sizes;
  Net([&] {
    got = m_Client.m_Data;
    sizes = m_Client.m_Sizes;
    return 0;
  });
  EXPECT_TRUE(got == data);
  EXPECT_EQ((std::vector<size_t>{20480, 4520}), sizes);
  unsigned char answer[12];
  ASSERT_TRUE(ReadExactly(m_Peer.fd, answer, sizeof(answer)));
  EXPECT_EQ(2, answer[1]);
  char* w = static_cast<char*>(m_Peer.writeSeg.MemLock());
  WORD header[4];
  memcpy(header, w, 8);
  m_Peer.writeSeg.MemUnlock();
  EXPECT_EQ(0, header[1]);
  EXPECT_EQ(0, header[2]);
  EXPECT_TRUE(Net([&] { return static_cast<int>(m_Client.m_Disconnects.size()); }) == 0);
}

// The reader's word in the segment header: while it says it drains (or
// was notified and has not yet looked) a write sends no notice; a write
// that does not fit says the writer waits. A reader that never set the
// word gets a notice for every write and finds it left at 0 (above).
TEST_F(ShmRawPeerTest, AWriterNotifiesOnlyAReaderThatMaySleep) {
  Connect();
  const WORD kAwake = CYMShmIPCTransport::kReaderAwake, kKeeps = CYMShmIPCTransport::kReaderKeepsFlags,
             kNoticed = CYMShmIPCTransport::kReaderNoticed, kWaits = CYMShmIPCTransport::kWriterWaits;
  auto header = [&] {
    std::vector<WORD> h(4);
    char* r = static_cast<char*>(m_Peer.readSeg.MemLock());
    memcpy(h.data(), r, 8);
    m_Peer.readSeg.MemUnlock();
    return h;
  };
  auto setReserved = [&](WORD reserved) {
    char* r = static_cast<char*>(m_Peer.readSeg.MemLock());
    memcpy(r + 6, &reserved, 2);
    m_Peer.readSeg.MemUnlock();
  };
  auto send = [&](size_t n) { return Net([&] { return m_Client.T()->SendData(std::string(n, 's').data(), n); }); };

  // Draining: two writes, no notice.
  setReserved(kKeeps | kAwake);
  EXPECT_EQ(CYM_OK, send(100));
  EXPECT_EQ(CYM_OK, send(50));
  EXPECT_EQ((std::vector<WORD>{20480, 150, 1, static_cast<WORD>(kKeeps | kAwake)}), header());
  // Asleep: the next write is notified and says so; the one after it is
  // covered by that notice.
  setReserved(kKeeps);
  EXPECT_EQ(CYM_OK, send(30));
  EXPECT_EQ(CYM_OK, send(20));
  EXPECT_EQ((std::vector<WORD>{20480, 200, 1, static_cast<WORD>(kKeeps | kNoticed)}), header());
  // Still asleep after the read: one notice more. The first notice on the
  // stream is the one of the 30-byte write, the second that of the
  // 300-byte one.
  char* r = static_cast<char*>(m_Peer.readSeg.MemLock());
  const WORD empty[4] = {20480, 0, 0, kKeeps};
  memcpy(r, empty, 8);
  m_Peer.readSeg.MemUnlock();
  EXPECT_EQ(CYM_OK, send(300));
  unsigned char notices[24];
  ASSERT_TRUE(ReadExactly(m_Peer.fd, notices, sizeof(notices)));
  const unsigned char first[12] = {0, 1, 0, 12, 0, 0, 0, 0, 0, 0, 0, 30};
  const unsigned char second[12] = {0, 1, 0, 12, 0, 0, 0, 1, 0, 0, 1, 44};
  EXPECT_EQ(0, memcmp(notices, first, 12));
  EXPECT_EQ(0, memcmp(notices + 12, second, 12));
  // What does not fit is left with the writer waiting for the answer.
  setReserved(kKeeps | kAwake);
  EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, send(30000));
  EXPECT_EQ((std::vector<WORD>{20480, 20480, 1, static_cast<WORD>(kKeeps | kAwake | kWaits)}), header());
}

// What a reader's sink sends while the reader drains is told with the
// pass's answer, in one write, when the reader goes back to sleep; before
// the sink gets more bytes when there are more; at once when it does not
// fit; and before the stream closes when the sink disconnects.
TEST_F(ShmRawPeerTest, ASinkThatAnswersInsideAPassIsNotifiedWithThePassAnswer) {
  Connect();
  auto queued = [&] {
    int n = -1;
    ioctl(m_Peer.fd, FIONREAD, &n);
    return n;
  };
  // Bytes put behind the header's count, as a writer does while the reader drains.
  auto append = [&](const std::string& bytes) {
    char* w = static_cast<char*>(m_Peer.writeSeg.MemLock());
    WORD header[4];
    memcpy(header, w, 8);
    memcpy(w + 8 + header[1], bytes.data(), bytes.size());
    header[1] = static_cast<WORD>(header[1] + bytes.size());
    header[2] = 1;
    memcpy(w, header, 8);
    m_Peer.writeSeg.MemUnlock();
  };
  std::vector<int> queuedInside;
  m_Client.m_OnReceive = [&](CYMMessageBlock& data, IYMShmIPCTransport* t) {
    queuedInside.push_back(queued());
    const std::string got = data.FlattenChained();
    if (got == "ping") {
      EXPECT_EQ(CYM_OK, t->SendData("pong", 4));
      EXPECT_EQ(0, queued());  // told later, with the answer
    } else if (got == "more") {
      EXPECT_EQ(CYM_OK, t->SendData("first", 5));
      append("then");  // the pass takes it next
    } else if (got == "big") {
      // More than fits: the reader is told at once, it must drain first.
      EXPECT_EQ(CYM_ERROR_PARTIAL_DATA, t->SendData(std::string(30000, 'b').data(), 30000));
      EXPECT_EQ(12, queued());
    } else if (got == "bye") {
      EXPECT_EQ(CYM_OK, t->SendData("gone", 4));
      t->Disconnect(0);
    }
  };
  const unsigned char answer[12] = {0, 2, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0};
  auto notice = [](unsigned char sequence, unsigned char size) {
    return std::vector<unsigned char>{0, 1, 0, 12, 0, 0, 0, sequence, 0, 0, 0, size};
  };
  auto read = [&](size_t n) {
    std::vector<unsigned char> bytes(n);
    EXPECT_TRUE(ReadExactly(m_Peer.fd, bytes.data(), n));
    return bytes;
  };
  auto emptyReadSegment = [&] {
    char* r = static_cast<char*>(m_Peer.readSeg.MemLock());
    WORD header[4];
    memcpy(header, r, 8);
    header[1] = header[2] = 0;
    memcpy(r, header, 8);
    m_Peer.readSeg.MemUnlock();
  };

  // What the sink saw, read on its thread.
  auto seen = [&](std::string* data = nullptr) {
    std::vector<int> inside;
    Net([&] {
      inside = queuedInside;
      if (data) *data = m_Client.m_Data;
      return 0;
    });
    return inside;
  };

  // One message, answered and echoed: the echo's notice, then the answer.
  // The stream is read only once the sink is done with the bytes, so that
  // the sink sees what is queued on it.
  m_Peer.Write("ping", 20480, 4);
  ASSERT_TRUE(NetWait([&] { return m_Client.m_Data == "ping"; }));
  std::vector<unsigned char> got = read(24);
  EXPECT_EQ(notice(0, 4), std::vector<unsigned char>(got.begin(), got.begin() + 12));
  EXPECT_EQ(0, memcmp(got.data() + 12, answer, 12));
  EXPECT_EQ(std::vector<int>{0}, seen());
  emptyReadSegment();

  // More bytes while the sink runs: its notice goes before they reach it.
  m_Peer.Write("more", 20480, 4);
  ASSERT_TRUE(NetWait([&] { return m_Client.m_Data == "pingmorethen"; }));
  got = read(24);
  EXPECT_EQ(notice(1, 5), std::vector<unsigned char>(got.begin(), got.begin() + 12));
  EXPECT_EQ(0, memcmp(got.data() + 12, answer, 12));
  std::string data;
  EXPECT_EQ((std::vector<int>{0, 0, 12}), seen(&data));
  EXPECT_EQ("pingmorethen", data);
  emptyReadSegment();

  // A send that does not fit.
  m_Peer.Write("big", 20480, 3);
  ASSERT_TRUE(NetWait([&] { return m_Client.m_Data == "pingmorethenbig"; }));
  got = read(24);
  EXPECT_EQ((std::vector<unsigned char>{0, 1, 0, 12, 0, 0, 0, 2, 0, 0, 0x50, 0}),
            std::vector<unsigned char>(got.begin(), got.begin() + 12));
  EXPECT_EQ(0, memcmp(got.data() + 12, answer, 12));
  emptyReadSegment();

  // A sink that sends and disconnects: the notice, then the end of the stream.
  m_Peer.Write("bye", 20480, 3);
  EXPECT_EQ(notice(3, 4), read(12));
  EXPECT_TRUE(m_Peer.Closed());
}

struct RefusalCase {
  const char* name;
  WORD capacity, used, type;
  const char* trace;
};

// Test listings and failures name the case instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ShmRefusalTest : public ShmRawPeerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Claims the link cannot honour end it: one disconnect, a trace line, no
// data, and the peer's stream is closed.
TEST_P(ShmRefusalTest, APeerThatBreaksTheSegmentOrNoticeRulesIsRefused) {
  const RefusalCase& c = GetParam();
  CTraceLines traces;
  Connect();
  m_Peer.Write(std::string(10, 'z'), c.capacity, c.used, c.type);
  ASSERT_TRUE(NetWait([&] { return !m_Client.m_Disconnects.empty(); }));
  EXPECT_EQ(1, Net([&] { return static_cast<int>(m_Client.m_Disconnects.size()); }));
  EXPECT_EQ(1, Net([&] { return m_Client.m_Data.empty() ? 1 : 0; }));
  EXPECT_TRUE(traces.Has(c.trace));
  EXPECT_TRUE(m_Peer.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShmRefusalTest,
    ::testing::Values(
        RefusalCase{"UsedBeyondTheSegment", 20480, 30000, 1, "segment header claims capacity=20480 used=30000"},
        RefusalCase{"CapacityBeyondTheSegment", 60000, 10, 1, "segment header claims capacity=60000 used=10"},
        RefusalCase{"UnknownNotice", 20480, 10, 7,
                    "CYMShmIPCTransport::HandleMessage, unknown notification type=7, refused"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A second stream from the same connector address would share the first
// link's segments: the acceptor refuses it and keeps the first.
TEST_F(ShmTransportTest, ASecondLinkOntoTheSameSegmentFolderIsRefused) {
  CTraceLines traces;
  CShmRecorder server;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  ASSERT_EQ(0, Net([&] {
              if (CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor) != CYM_OK) return -1;
              return acceptor->StartListen(&server, CYMShmIPCAddr(1, 1));
            }));
  const std::string listenPath = CYMShmIPCAddr(1, 1).ConvertToIPCAddr(m_SystemDir).GetPath();
  const std::string localPath = CYMShmIPCAddr(5, 1).ConvertToIPCAddr(m_SystemDir).GetPath();
  auto dial = [&] {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un me = {}, to = {};
    me.sun_family = to.sun_family = AF_UNIX;
    snprintf(me.sun_path, sizeof(me.sun_path), "%s", localPath.c_str());
    snprintf(to.sun_path, sizeof(to.sun_path), "%s", listenPath.c_str());
    unlink(localPath.c_str());  // the first socket's name: a second bind takes it over
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)));
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    return s;
  };
  int first = dial();
  ASSERT_TRUE(NetWait([&] { return server.T() != nullptr; }));
  int second = dial();
  ASSERT_TRUE(NetWait([&] { return server.m_Results.size() == 2; }));
  std::vector<long> results;
  Net([&] {
    results = server.m_Results;
    return 0;
  });
  EXPECT_EQ((std::vector<long>{CYM_OK, CYM_ERROR_FAILURE}), results);
  EXPECT_TRUE(traces.Has("CYMShmIPCTransport::SetTransportHandle, a link already uses folder="));
  char c;
  struct pollfd pfd = {second, POLLIN, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 5000));
  EXPECT_EQ(0, read(second, &c, 1));
  // The first link still stands.
  EXPECT_EQ(1, Net([&] { return static_cast<int>(server.m_Transports.size()); }));
  EXPECT_TRUE(Net([&] { return static_cast<int>(server.m_Disconnects.size()); }) == 0);
  close(second);
  close(first);
  ASSERT_TRUE(NetWait([&] { return !server.m_Disconnects.empty(); }));
  Net([&] {
    server.Reset();
    acceptor.Reset();
    return 0;
  });
}

// A process learns the service's segment size only once it registered, so
// the two ends of a link may be set up with different sizes: the end made
// second grows the segments the first end mapped, and its writes claim the
// larger size. Both ends still read everything the other writes.
TEST_F(ShmTransportTest, EndsOfDifferentSizesReadEachOther) {
  // The first end made switches the size for the second.
  class CSwitching : public CShmRecorder {
   public:
    void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                   IYMShmIPCAcceptorConnectorId* origin) override {
      CYMShmIPCManager::Instance()->SetSHMSize(30000);
      CShmRecorder::OnShmIPCConnectIndication(result, transport, origin);
    }
  };
  CSwitching server, client;
  CYMAutoPtr<IYMShmIPCAcceptor> acceptor;
  CYMAutoPtr<IYMShmIPCConnector> connector;
  CYMShmIPCManager::Instance()->SetSHMSize(20480);
  ASSERT_EQ(0, Net([&] {
    if (CYMShmIPCManager::Instance()->CreateShmIPCServer(acceptor) != CYM_OK) return -1;
    if (acceptor->StartListen(&server, CYMShmIPCAddr(1, 1)) != CYM_OK) return -2;
    if (CYMShmIPCManager::Instance()->CreateShmIPCClient(connector) != CYM_OK) return -3;
    CYMShmIPCAddr me(5, 1);
    connector->AsycConnect(&client, CYMShmIPCAddr(1, 1), nullptr, &me);
    return 0;
  }));
  ASSERT_TRUE(NetWait([&] { return server.T() && client.T(); }));
  // Less than either size: each side takes its write at once.
  const std::string up = Pattern(15000), down = Pattern(16000);
  Net([&] {
    CYMMessageBlock a(up.size(), up.data(), CYMMessageBlock::DONT_DELETE, up.size());
    CYMMessageBlock b(down.size(), down.data(), CYMMessageBlock::DONT_DELETE, down.size());
    EXPECT_EQ(CYM_OK, client.T()->SendData(a));
    EXPECT_EQ(CYM_OK, server.T()->SendData(b));
    return 0;
  });
  EXPECT_TRUE(NetWait([&] { return server.m_Data.size() >= up.size() && client.m_Data.size() >= down.size(); }));
  Net([&] {
    EXPECT_TRUE(server.m_Data == up);
    EXPECT_TRUE(client.m_Data == down);
    EXPECT_TRUE(server.m_Disconnects.empty());
    EXPECT_TRUE(client.m_Disconnects.empty());
    server.Reset();
    client.Reset();
    acceptor.Reset();
    connector.Reset();
    return 0;
  });
}
