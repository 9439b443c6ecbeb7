// What the fast local IPC and shared-memory IPC sessions do differently
// from the TCP session, driven by scripted transports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMMessageSession.h"
#include "ZOLMShmIPCStreamBase.h"
#include "session_fakes.h"

using namespace zolm::utils;
using namespace session_test;

namespace {

// A pipe transport whose peer and local paths are fixed. Sending, the send budget and the record
// of disconnects come from the shared fake base.
class CPipeFake
    : public CFakeTransportT<qpipe::IYMIPCTransport, qpipe::CYMIPCTransportParameter, qpipe::IYMIPCTransportSink> {
 public:
  int SetOption(unsigned long, void*) override { return CYM_OK; }
  // Both address getters below go through here. The value must point to a CYMIPCAddr for the two
  // address options; any other option leaves it untouched and still returns CYM_OK.
  int GetOption(unsigned long option, void* value) override {
    if (option == qpipe::CYM_IPC_OPT_PEER_ADDR) static_cast<CYMIPCAddr*>(value)->SetPath("/tmp/peer");
    if (option == qpipe::CYM_IPC_OPT_LOCAL_ADDR) static_cast<CYMIPCAddr*>(value)->SetPath("/tmp/local");
    return CYM_OK;
  }
  int GetIPCPeerAddr(CYMIPCAddr& peer) override { return GetOption(qpipe::CYM_IPC_OPT_PEER_ADDR, &peer); }
  int GetIPCLocalAddr(CYMIPCAddr& local) override { return GetOption(qpipe::CYM_IPC_OPT_LOCAL_ADDR, &local); }
};

// The shared-memory counterpart, with the fixed addresses (1, 1) for the peer and (5, 1) for the
// local end.
class CShmFake : public CFakeRawSendTransportT<qmemipc::IYMShmIPCTransport, qmemipc::CYMShmIPCTransportParameter,
                                               qmemipc::IYMShmIPCTransportSink> {
 public:
  int GetShmIPCPeerAddr(qmemipc::CYMShmIPCAddr& peer) override {
    peer = qmemipc::CYMShmIPCAddr(1, 1);
    return CYM_OK;
  }
  int GetShmIPCLocalAddr(qmemipc::CYMShmIPCAddr& local) override {
    local = qmemipc::CYMShmIPCAddr(5, 1);
    return CYM_OK;
  }
};

// What both sessions do with a message: the script's handler, or one framed
// message taken and kept.
struct CMessageTaker {
  // Returns how many bytes were consumed, and 0 leaves them with the session. Given a 15-byte
  // message followed by 3 bytes of the next, the first call keeps the message and returns 15, and
  // the second frames nothing and returns 0. A script in m_handle replaces all of this, so nothing
  // is then added to m_messages.
  unsigned long Take(const char* data, unsigned long length) {
    if (m_handle) return m_handle(data, length);
    long total = ZOLMFrameMessage(data, length);
    if (total <= 0) return 0;
    m_messages.emplace_back(data, static_cast<size_t>(total));
    return static_cast<unsigned long>(total);
  }
  std::function<unsigned long(const char*, unsigned long)> m_handle;
  std::vector<std::string> m_messages;
};

class CPipeSession : public CZOLMIPCStreamBase, public CMessageTaker {
 public:
  unsigned long HandleMessage(const char* data, unsigned long length) override { return Take(data, length); }
  void OnPeerDisconnect(long reason) override {
    m_disconnects.push_back(reason);
    // Sampled inside the callback, because a look at the session after OnDisconnect returned could
    // not tell whether the bytes were freed before or after the subclass was told.
    m_pendingAtDisconnect = GetPendingReceive();
  }
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
  std::vector<long> m_disconnects;
  size_t m_pendingAtDisconnect = 0;
};

// Keeps three kinds of ending apart: the peer leaving, a close from this side and a connect that
// failed. The tests below depend on which of them is reported.
class CShmSession : public CZOLMShmIPCStreamBase, public CMessageTaker {
 public:
  unsigned long HandleMessage(const char* data, unsigned long length) override { return Take(data, length); }
  void OnPeerDisconnect(long reason) override { m_disconnects.push_back(reason); }
  void OnConnected(long) override {}
  void OnClose() override { ++m_closes; }
  void OnConnectFailure(long result) override { m_failures.push_back(result); }
  void OnRcvBufferOverFlow(unsigned int) override {}
  std::vector<long> m_disconnects, m_failures;
  int m_closes = 0;
};

}  // namespace

TEST(IPCStreamSession, ReceivesOnlyFromItsTransportAndConsumesTheBlock) {
  CYMAutoPtr<CPipeFake> transport(new CPipeFake), other(new CPipeFake);
  CPipeSession session;
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  EXPECT_EQ("/tmp/peer", session.GetPeerAddr().GetPath());
  EXPECT_FALSE(session.IsSendOverBuffer());
  EXPECT_FALSE(session.IsRcvOverBuffer());

  const std::string m1 = Message(80, "one"), m2 = Message(81, "two");
  std::string bytes = m1 + m2.substr(0, 3);
  CYMMessageBlock foreign(bytes.size(), bytes.data(), 0, bytes.size());
  // A block from a transport the session does not own must be ignored, with its 18 bytes neither
  // handled nor advanced past.
  session.OnReceive(foreign, other.Get());
  EXPECT_TRUE(session.m_messages.empty());
  EXPECT_EQ(bytes.size(), foreign.GetChainedLength());

  CYMMessageBlock mine(bytes.size(), bytes.data(), 0, bytes.size());
  session.OnReceive(mine, transport.Get());
  EXPECT_EQ(std::vector<std::string>{m1}, session.m_messages);
  EXPECT_EQ(0u, mine.GetChainedLength());  // advanced past all its bytes
  // The 3 bytes that begin m2 are held by the session until the rest of its header arrives,
  // although the caller's block already counts as read.
  EXPECT_EQ(3u, session.GetPendingReceive());

  // The peer leaving frees the chains before the subclass hears of it.
  session.OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, transport.Get());
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, session.m_disconnects);
  EXPECT_EQ(0u, session.m_pendingAtDisconnect);
  EXPECT_TRUE(session.IsClosed());
}

// Sends made while a block is being handled are gathered and leave together once the block is
// done. This test follows that through a full send, a partial send and a close.
TEST(IPCStreamSession, AnswersToOneBlockLeaveInOneSendInOrderAndBeforeAClose) {
  CYMAutoPtr<CPipeFake> transport(new CPipeFake);
  CPipeSession session;
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  // Each message is answered with its body twice, the answer's bytes
  // wrapped on the handler's stack; "bye" closes after its answer.
  session.m_handle = [&](const char* data, unsigned long length) -> unsigned long {
    const long total = ZOLMFrameMessage(data, length);
    if (total <= 0) return 0;
    std::string body(data + kZOLMHeaderSize, static_cast<size_t>(total) - kZOLMHeaderSize);
    const std::string answer = body + body;
    EXPECT_EQ(0, session.SendMsg(answer.data(), answer.size()));
    if (body == "bye") session.Close(0);
    return static_cast<unsigned long>(total);
  };
  const std::string bytes = Message(80, "a") + Message(80, "bc") + Message(80, "d");
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  session.OnReceive(block, transport.Get());
  // The bodies a, bc and d are answered with aa, bcbc and dd, which leave as one send. The answers
  // were built in the handler's locals, so their bytes must have been copied before the handler
  // returned.
  EXPECT_EQ(1, transport->m_sendCalls);
  EXPECT_EQ("aabcbcdd", transport->m_sent);

  // Outside a receive a send leaves at once; a transport that takes part
  // keeps the rest queued, in order, behind the next answers.
  EXPECT_EQ(0, session.SendMsg("e", 1));
  EXPECT_EQ(2, transport->m_sendCalls);
  transport->m_budget = 2;
  const std::string more = Message(80, "fg") + Message(80, "h");
  CYMMessageBlock second(more.size(), more.data(), 0, more.size());
  session.OnReceive(second, transport.Get());
  // The answers are fgfg and hh. With a budget of 2 the transport takes fg, and fghh stays queued
  // until OnSend drains it below.
  EXPECT_EQ("aabcbcddefg", transport->m_sent);
  transport->m_budget = SIZE_MAX;
  session.OnSend(transport.Get());
  EXPECT_EQ("aabcbcddefgfghh", transport->m_sent);

  // What a close follows leaves before the disconnect.
  const std::string last = Message(80, "bye") + Message(80, "never");
  CYMMessageBlock third(last.size(), last.data(), 0, last.size());
  session.OnReceive(third, transport.Get());
  // The answer to "bye" still goes out, but "never" gets none: the close inside the handler ends
  // the pass over the rest of the block.
  EXPECT_EQ("aabcbcddefgfghhbyebye", transport->m_sent);
  EXPECT_EQ(std::vector<long>{0}, transport->m_disconnects);
  // With its transport gone the pipe session reports CYM_ERROR_NOT_INITIALIZED, where the
  // shared-memory session below returns CYM_ERROR_FAILURE.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, session.SendMsg("x", 1));
}

// Sends made in a handler wait for the end of the block, but a handler that blocks for a reply
// never gets there. Running the loop once must therefore flush what it has sent so far.
TEST(IPCStreamSession, AHandlerThatRunsTheLoopWhileItWaitsHasItsRequestSent) {
  // The manager has to be initialised before it can hand out the main thread, whose loop the
  // handler runs.
  ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  ASSERT_NE(nullptr, main);
  CYMAutoPtr<CPipeFake> transport(new CPipeFake);
  CPipeSession session;
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  std::string seenInHandler;
  session.m_handle = [&](const char* data, unsigned long length) -> unsigned long {
    const long total = ZOLMFrameMessage(data, length);
    if (total <= 0) return 0;
    EXPECT_EQ(0, session.SendMsg("request", 7));
    main->RunOnce();
    seenInHandler = transport->m_sent;
    return static_cast<unsigned long>(total);
  };
  const std::string m = Message(80, "x");
  CYMMessageBlock block(m.size(), m.data(), 0, m.size());
  session.OnReceive(block, transport.Get());
  EXPECT_EQ("request", seenInHandler);
  // The end of the block must not send the request a second time.
  EXPECT_EQ("request", transport->m_sent);
}

TEST(IPCStreamSession, OverCountIsAProtocolError) {
  CYMAutoPtr<CPipeFake> transport(new CPipeFake);
  CPipeSession session;
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  // Claims one byte more than it was given, which no correct handler can do.
  session.m_handle = [](const char*, unsigned long n) { return n + 1; };
  const std::string m = Message(80, "x");
  CYMMessageBlock block(m.size(), m.data(), 0, m.size());
  session.OnReceive(block, transport.Get());
  // The pipe session treats this as fatal: it tells the subclass, disconnects the transport and
  // drops its bytes. The shared-memory session further down keeps the bytes and stays open.
  EXPECT_EQ(std::vector<long>{0}, session.m_disconnects);
  EXPECT_EQ(std::vector<long>{0}, transport->m_disconnects);
  EXPECT_TRUE(session.IsClosed());
  EXPECT_EQ(nullptr, session.GetTransport());
  EXPECT_EQ(0u, session.GetPendingReceive());

  // Direct receive reports it with its trace.
  std::vector<std::string> traces;
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { traces.push_back(line); });
  CPipeSession direct;
  ASSERT_EQ(0, direct.SetTransportHandle(CYMAutoPtr<qpipe::IYMIPCTransport>(new CPipeFake)));
  direct.m_handle = session.m_handle;
  CYMMessageBlock again(m.size(), m.data(), 0, m.size());
  EXPECT_EQ(CYM_ERROR_FAILURE, direct.OnReceiveDirect(again));
  // The capture refers to the local vector traces, so it is removed before any ASSERT can leave
  // the test.
  IYMTraceManager::Instance()->SetCapture(nullptr);
  ASSERT_FALSE(traces.empty());
  // The message is a 12-byte header and a 1-byte body, 13 bytes, and the handler claimed 14. The
  // trace names the TCP session base even though this is a pipe session.
  EXPECT_NE(std::string::npos,
            traces[0].find("CYMTCPSessionBase::OnReceiveDirect handlemessage return size=14>remainsize=13"));
}

TEST(ShmIPCStreamSession, EverySendIsCopiedAndTheCallerKeepsItsBlock) {
  CYMAutoPtr<CShmFake> transport(new CShmFake);
  CShmSession session;
  EXPECT_EQ(CYM_ERROR_FAILURE, session.SendMsg("x", 1));  // no transport
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  EXPECT_EQ(qmemipc::CYMShmIPCAddr(1, 1), session.GetPeerAddr());

  const std::string a(30, 'a'), b(6, 'b');
  transport->m_budget = 10;
  CYMMessageBlock blockA(a.size(), a.data(), 0, a.size());
  // The transport takes 10 of the 30 bytes and the other 20 are queued. The call still returns 0,
  // because a partial send is not an error.
  EXPECT_EQ(0, session.SendMsg(blockA));
  EXPECT_EQ(a.size(), blockA.GetChainedLength());  // not advanced
  EXPECT_EQ(20u, session.GetPendingSend());
  transport->m_budget = 0;
  EXPECT_EQ(0, session.SendMsg(b.data(), b.size()));
  // The 6 new bytes go behind the 20 already waiting, which makes 26. Sending them ahead of the
  // queue would break the order checked below.
  EXPECT_EQ(26u, session.GetPendingSend());
  transport->m_budget = SIZE_MAX;
  session.OnSend(transport.Get());
  EXPECT_EQ(a + b, transport->m_sent);
  EXPECT_EQ(0u, session.GetPendingSend());

  transport->m_failWith = CYM_ERROR_NETWORK_SOCKET_ERROR;
  // An error from the transport fails the call, unlike a transport that merely has no room. The
  // caller sees CYM_ERROR_FAILURE, not the transport's own code.
  EXPECT_EQ(CYM_ERROR_FAILURE, session.SendMsg(b.data(), b.size()));
}

TEST(ShmIPCStreamSession, ParserCloseAndReceiveLimitReportOnClose) {
  CYMAutoPtr<CShmFake> transport(new CShmFake);
  CShmSession session;
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  const std::string m = Message(80, "x");
  std::string bytes = m + m;
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  session.OnReceive(block, transport.Get());
  EXPECT_EQ(2u, session.m_messages.size());
  EXPECT_EQ(0u, block.GetChainedLength());

  // An over-count keeps the bytes.
  session.m_handle = [](const char*, unsigned long n) { return n + 1; };
  CYMMessageBlock over(m.size(), m.data(), 0, m.size());
  session.OnReceive(over, transport.Get());
  // All 13 bytes stay pending and the link stays open, so the same bytes are offered again when
  // the next block arrives.
  EXPECT_EQ(m.size(), session.GetPendingReceive());
  EXPECT_EQ(0, session.m_closes);

  session.m_handle = [&](const char*, unsigned long) {
    session.Close(0);
    return 0ul;
  };
  CYMMessageBlock more(m.size(), m.data(), 0, m.size());
  session.OnReceive(more, transport.Get());
  // A close made by the handler is reported through OnClose, and the transport is disconnected
  // once with reason 0.
  EXPECT_EQ(1, session.m_closes);
  EXPECT_TRUE(session.m_disconnects.empty());
  EXPECT_EQ(std::vector<long>{0}, transport->m_disconnects);

  CYMAutoPtr<CShmFake> second(new CShmFake);
  // A closed session can be given a new transport. Its counters are not reset, so the checks below
  // count on from the first link.
  ASSERT_EQ(0, session.SetTransportHandle(second));
  session.SetRcvLimit(20);
  session.m_handle = [](const char*, unsigned long) { return 0ul; };
  // One byte over the limit of 20. The handler consumes nothing, so all 21 bytes stay pending and
  // the session closes the link itself, taking m_closes from 1 to 2.
  std::string stalled(21, 's');
  CYMMessageBlock big(stalled.size(), stalled.data(), 0, stalled.size());
  session.OnReceive(big, second.Get());
  EXPECT_EQ(2, session.m_closes);
  EXPECT_EQ(0u, session.GetPendingReceive());

  // The peer leaving is a peer disconnect, not a close.
  CYMAutoPtr<CShmFake> third(new CShmFake);
  ASSERT_EQ(0, session.SetTransportHandle(third));
  session.OnDisconnect(CYM_ERROR_NETWORK_SOCKET_ERROR, third.Get());
  EXPECT_EQ(std::vector<long>{CYM_ERROR_NETWORK_SOCKET_ERROR}, session.m_disconnects);
  // The session does not call Disconnect on a transport that has just reported its own end.
  EXPECT_TRUE(third->m_disconnects.empty());
}

TEST(ShmIPCStreamSession, MessageSessionClosesOnAnUnframableHeader) {
  class CFramed : public CZOLMMessageSessionT<CShmSession> {
   public:
    CFramed() : CZOLMMessageSessionT<CShmSession>(ZOLM_SIDE_SERVICE) {}
    void HandlePdu(const char* msg, unsigned long length) override { m_pdus.emplace_back(msg, length); }
    std::vector<std::string> m_pdus;
  } session;
  CYMAutoPtr<CShmFake> transport(new CShmFake);
  ASSERT_EQ(0, session.SetTransportHandle(transport));
  // The good message comes first in the same block, so it must be delivered before the bad header
  // is reached. A total length of 3 is less than the 12-byte header, and the session then closes.
  const std::string bytes = Message(82, "ok") + BadHeader(3);
  CYMMessageBlock block(bytes.size(), bytes.data(), 0, bytes.size());
  session.OnReceive(block, transport.Get());
  EXPECT_EQ(1u, session.m_pdus.size());
  EXPECT_EQ(1, session.m_closes);
  EXPECT_EQ(nullptr, session.GetTransport());
}

// A handler that closes and opens a new link ends the pass over a chain
// whose buffer went with the old link.
template <class Session, class Fake, class Ptr>
void CloseAndReopenInTheHandler() {
  const std::string m1 = Message(80, "one"), m2 = Message(81, "two");
  CYMAutoPtr<Fake> first(new Fake), second(new Fake);
  Session session;
  ASSERT_EQ(0, session.SetTransportHandle(Ptr(first.Get())));
  int calls = 0;
  session.m_handle = [&](const char*, unsigned long) {
    ++calls;
    session.Close(0);
    EXPECT_EQ(0, session.SetTransportHandle(Ptr(second.Get())));
    // This count belongs to the old link. The session must not apply it to the new one, whose
    // receive buffer is empty.
    return static_cast<unsigned long>(m1.size());
  };
  // Both messages are 15 bytes, so a loop that carried on would find m2 ready and call the handler
  // a second time.
  CYMMessageBlock* chain = Chain(m1 + m2, m1.size());
  session.OnReceive(*chain, first.Get());
  // The chain still belongs to the test after OnReceive, so it is released here.
  chain->DestroyChained();
  EXPECT_EQ(1, calls);
  EXPECT_EQ(std::vector<long>{0}, first->m_disconnects);
  EXPECT_TRUE(second->m_disconnects.empty());
  EXPECT_EQ(second.Get(), session.GetTransport());
  // Nothing of m2 may carry over from the old link into the new one.
  EXPECT_EQ(0u, session.GetPendingReceive());
  EXPECT_FALSE(session.IsClosed());
  EXPECT_TRUE(session.m_disconnects.empty());
}

TEST(IPCStreamSession, CloseAndReopenInTheHandlerStopsTheLoop) {
  CloseAndReopenInTheHandler<CPipeSession, CPipeFake, CYMAutoPtr<qpipe::IYMIPCTransport>>();
}

// The same checks on the other session type; the pointer type is spelled out because it cannot be
// deduced from the call.
TEST(ShmIPCStreamSession, CloseAndReopenInTheHandlerStopsTheLoop) {
  CloseAndReopenInTheHandler<CShmSession, CShmFake, CYMAutoPtr<qmemipc::IYMShmIPCTransport>>();
}
