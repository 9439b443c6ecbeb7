// Fixture and recording sinks shared by the shared-memory IPC tests.
#pragma once

#include "../../qpipe/test/qpipe_test_util.h"
#include "qmemipc/qmemipc.h"
#include "shm_segments.h"

namespace qmemipc_test {

using namespace qmemipc;
using qpipe_test::CChild;
using qpipe_test::Pattern;
using qpipe_test::StartNetworkThread;

// Records every callback; used on one thread at a time.
class CShmRecorder : public IYMShmIPCTransportSink, public IYMShmIPCAcceptorConnectorSink {
 public:
  // The bytes are added to m_Data before m_OnReceive runs, so a hook already sees them there.
  // m_Sizes gets one entry per callback, not per send: sends of 100 and 50 bytes that are read
  // together leave a single 150.
  void OnReceive(CYMMessageBlock& data, IYMShmIPCTransport* transport, CYMShmIPCTransportParameter*) override {
    CheckThread();
    m_Data += data.FlattenChained();
    m_Sizes.push_back(data.GetChainedLength());
    if (m_OnReceive) m_OnReceive(data, transport);
  }
  void OnSend(IYMShmIPCTransport* transport, CYMShmIPCTransportParameter*) override {
    CheckThread();
    ++m_iSends;
    if (m_OnSend) m_OnSend(transport);
  }
  void OnDisconnect(long reason, IYMShmIPCTransport*) override {
    CheckThread();
    m_Disconnects.push_back(reason);
  }
  void OnShmIPCConnectIndication(long result, IYMShmIPCTransport* transport,
                                 IYMShmIPCAcceptorConnectorId* origin) override {
    CheckThread();
    // A test sets m_bInsideCall around AsycConnect; a result delivered while it is set came from
    // within that call instead of later.
    if (m_bInsideCall) m_bCalledInside = true;
    // Failures are recorded too, so m_Results and m_Origins can be longer than m_Transports and
    // their indexes need not match.
    m_Results.push_back(result);
    m_Origins.push_back(origin);
    if (transport && m_bKeep) {
      m_Transports.emplace_back(transport);
      transport->OpenWithSink(this);
    }
  }
  // Latches a mismatch instead of failing, and checks nothing until ExpectThread has named a
  // thread.
  void CheckThread() {
    if (m_bHasThread && !pthread_equal(m_Thread, pthread_self())) m_bWrongThread = true;
  }
  void ExpectThread(pthread_t t) {
    m_Thread = t;
    m_bHasThread = true;
  }
  // Drops only the transports. Recorded data, sizes and results stay, so a recorder reused for
  // another link must have those cleared separately.
  void Reset() { m_Transports.clear(); }
  // Null until a link has been kept, which lets a wait poll it. The pointer is borrowed and ends
  // with Reset.
  IYMShmIPCTransport* T(size_t i = 0) const { return i < m_Transports.size() ? m_Transports[i].Get() : nullptr; }

  std::string m_Data;
  std::vector<size_t> m_Sizes;
  int m_iSends = 0;
  std::vector<long> m_Disconnects;
  std::vector<long> m_Results;
  std::vector<IYMShmIPCAcceptorConnectorId*> m_Origins;
  std::vector<CYMAutoPtr<IYMShmIPCTransport>> m_Transports;
  bool m_bKeep = true;
  bool m_bInsideCall = false;
  bool m_bCalledInside = false;
  bool m_bWrongThread = false;
  bool m_bHasThread = false;
  pthread_t m_Thread{};
  std::function<void(CYMMessageBlock&, IYMShmIPCTransport*)> m_OnReceive;
  std::function<void(IYMShmIPCTransport*)> m_OnSend;
};

// The network thread and a system directory of its own; the segment size a
// case sets is put back at its end.
class CShmTest : public qpipe_test::CNetworkTest {
 protected:
  void SetUp() override {
    m_SavedSHMSize = CYMShmIPCManager::Instance()->GetSHMSize();
    qpipe_test::CNetworkTest::SetUp();
    ASSERT_EQ(CYM_OK, CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_Dir.path()));
    m_SystemDir = CYMShmIPCManager::Instance()->GetShmIPCSystemDir();
  }
  // Stands in for SetUp where that is empty. It does not save the segment size, so m_SavedSHMSize
  // stays 0 and TearDown restores nothing.
  void StartAfterFork() {
    Start();
    CYMShmIPCManager::Instance()->SetShmIPCSystemDir(m_Dir.path());
    m_SystemDir = CYMShmIPCManager::Instance()->GetShmIPCSystemDir();
  }
  void TearDown() override {
    qpipe_test::CNetworkTest::TearDown();
    // Shared-memory segments are not files in m_Dir, so they need removing by name. The fallback
    // adds the "/" that m_SystemDir would end in.
    zolm_test::RemoveShmSegments(m_SystemDir.empty() ? CYMString(m_Dir.path() + "/") : m_SystemDir);
    if (m_SavedSHMSize) CYMShmIPCManager::Instance()->SetSHMSize(m_SavedSHMSize);
  }

  zolm_test::TempDir m_Dir;
  CYMString m_SystemDir;
  unsigned long m_SavedSHMSize = 0;
};

// A child forked before this process starts any thread (it inherits none):
// each case runs in a process of its own.
class CShmTwoProcessTest : public CShmTest {
 protected:
  CShmTwoProcessTest() { m_bStartInSetUp = false; }
  // Skips the base SetUp, which would touch the manager before the fork; StartAfterFork does that
  // work later.
  void SetUp() override {}
  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    CShmTest::TearDown();
  }
};

}  // namespace qmemipc_test
