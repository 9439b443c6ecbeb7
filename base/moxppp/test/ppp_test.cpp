// Two PPP ends fed each other's frames, configured as the system's callers
// configure them: authentication both ways, ZOLMCP, echo, ends of a link.
#include <chrono>

#include "ppp_test_util.h"

using namespace ppptest;

namespace {



}  // namespace

// ---------------------------------------------------------------------------
// CHAP between a process and its service

TEST_F(PPPTest, ChapClientAuthenticatesToTheService) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  ASSERT_EQ(0, server.ppp->Open());
  ASSERT_EQ(0, client.ppp->Open());
  // The event text carries the callback's arguments: authpeer-ok:2:alice is protocol 2
  // (PPP_AUTH_CHAP) and the peer's name, authen-ok:0 the result. Both ends are awaited because
  // they learn the verdict at different moments: the server judges the response itself, the client
  // has to receive the Success packet first.
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:alice") && client.Count("authen-ok:0"); }))
      << server.Events() << "| " << client.Events();
  EXPECT_EQ(1, server.Count("up"));
  EXPECT_EQ(1, client.Count("up"));
  EXPECT_EQ(1, server.Count("secret-request:2:alice"));
  EXPECT_EQ(PPP_PHASE_NETWORK, server.ppp->GetPhase());
  EXPECT_EQ(PPP_PHASE_NETWORK, client.ppp->GetPhase());
  // The client authenticates nobody: no secret request, no peer verdict.
  EXPECT_EQ(0, client.CountPrefix("secret-request"));
  EXPECT_EQ(0, client.CountPrefix("authpeer"));
  EXPECT_EQ(0, server.CountPrefix("authen-"));
  // Running on for a while after the verdicts lets a late second verdict or a link failure show up
  // before the counts below are taken.
  PumpFor(50);
  EXPECT_EQ(0, server.CountPrefix("authpeer-fail") + client.CountPrefix("authen-fail"));
  EXPECT_EQ(0, server.CountPrefix("down") + client.CountPrefix("down"));
}

TEST_F(PPPTest, ClientRequestArrivingBeforeTheServerOpensIsNotLost) {
  // The restart timer stays at 3 s: the link must not need a retransmission.
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  ASSERT_EQ(0, client.ppp->Open());
  m_wire.Flush();  // the request reaches a server that has not opened yet
  ASSERT_EQ(0, server.ppp->Open());
  // The limit of 1000 ms lies below the 3000 ms restart interval. Had the server lost the early
  // Configure-Request, the client would repeat it after 3 s at the earliest and this wait would
  // run out. Input keeps the request instead, and Open handles it.
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:alice") && client.Count("authen-ok:0"); }, 1000))
      << server.Events() << "| " << client.Events();
  EXPECT_EQ(1, client.Sent(PPP_PROTOCOL_LCP, 1));
}

TEST_F(PPPTest, ChapWrongSecretFailsOnceOnEachSide) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "not-the-password");
  server.ppp->Open();
  client.ppp->Open();
  // Reason 1 is PPP_AUTH_FAIL_REFUSED. The server reports it from its own judgement of the
  // response, the client from the Failure packet, so the two events come from different code paths
  // and both have to be seen.
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:1") && client.Count("authen-fail:1"); }))
      << server.Events() << "| " << client.Events();
  // The Terminate-Request that follows is acknowledged silently.
  PumpFor(100);
  EXPECT_EQ(1, server.CountPrefix("authpeer-fail"));
  EXPECT_EQ(1, client.CountPrefix("authen-fail"));
  EXPECT_EQ(0, server.CountPrefix("authpeer-ok") + client.CountPrefix("authen-ok"));
  EXPECT_EQ(0, server.CountPrefix("terminated") + client.CountPrefix("terminated"));
  EXPECT_EQ(0, server.CountPrefix("down") + client.CountPrefix("down"));
  EXPECT_EQ(PPP_PHASE_DEAD, server.ppp->GetPhase());
  EXPECT_EQ(PPP_PHASE_DEAD, client.ppp->GetPhase());
  EXPECT_EQ(1, server.Sent(PPP_PROTOCOL_CHAP, 4));  // Failure
  // A lower bound, not an exact count: the Terminate-Request may be repeated by the restart timer
  // when the Ack is slow, whereas the Failure above goes out once.
  EXPECT_GE(server.Sent(PPP_PROTOCOL_LCP, 5), 1);   // Terminate-Request
}

TEST_F(PPPTest, ReplayedChapResponseIsRefused) {
  // A response recorded on one link answers that link's challenge only.
  Bytes recorded;
  {
    // The first link gets a wire and a scope of its own, so nothing but the recorded bytes reaches
    // the second link. The wire is declared before the peers that are given its address and is
    // therefore destroyed after them.
    CWire wire;
    CPeer server("S", &wire), client("C", &wire);
    Connect(server, client);
    server.accounts["alice"] = "pw-1";
    ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
    ConfigureProcessClient(client, 7, "alice", "pw-1");
    server.ppp->Open();
    client.ppp->Open();
    // This pair does not run on m_wire, so the condition itself delivers the frames of the local
    // wire each time it is evaluated.
    ASSERT_TRUE(zolm_test::PumpUntil([&] {
      wire.Flush();
      return server.Count("authpeer-ok:2:alice") == 1;
    }));
    for (const Bytes& f : client.sent)
      if (Protocol(f) == PPP_PROTOCOL_CHAP && Code(f) == 2) recorded = f;
    ASSERT_FALSE(recorded.empty());
  }

  // An end that lacks the password sends the recorded response in place of
  // its own, with the identifier of the new challenge.
  CPeer server("S", &m_wire), attacker("A", &m_wire);
  Connect(server, attacker);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(attacker, 7, "alice", "unknown");
  // The hook sees each outgoing frame first; returning false withholds it. Code 2 is the CHAP
  // Response: it is swapped for the recorded one, whose byte 5 (after FF 03, two protocol bytes
  // and the code) takes the new identifier. The response is then judged against the current
  // challenge, and its MD5 value, computed over the old identifier and challenge, does not match.
  attacker.onOutput = [&](const uint8_t* frame, size_t length) {
    Bytes f(frame, frame + length);
    if (Protocol(f) != PPP_PROTOCOL_CHAP || Code(f) != 2) return true;
    Bytes replay = recorded;
    replay[5] = Id(f);
    m_wire.queue.push_back({&server, replay});
    return false;
  };
  server.ppp->Open();
  attacker.ppp->Open();
  // The wait accepts either verdict, so a wrongly accepted replay ends it at once and is caught by
  // the two counts below instead of by a timeout.
  ASSERT_TRUE(Pump([&] { return server.CountPrefix("authpeer-") > 0; })) << server.Events();
  EXPECT_EQ(1, server.Count("authpeer-fail:1"));
  EXPECT_EQ(0, server.CountPrefix("authpeer-ok"));
}

TEST_F(PPPTest, UnknownUserIsAnsweredWithFail) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "mallory", "guess");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:1") && client.Count("authen-fail:1"); }));
  // The request comes for a name without an account as well: the library knows no accounts and
  // leaves it to the sink to say that the user is unknown.
  EXPECT_EQ(1, server.Count("secret-request:2:mallory"));
  // The Failure carries the answer's message.
  for (const Bytes& f : server.sent) {
    if (Protocol(f) == PPP_PROTOCOL_CHAP && Code(f) == 4) {
      // The message starts at byte 8: 4 bytes of FF 03 and protocol, then 4 of packet header
      // (code, identifier, two of length). For "fail" the packet length is 8 and the whole frame
      // 12 bytes. Reading to the end of the frame works because the library adds no padding.
      EXPECT_EQ("fail", std::string(f.begin() + 8, f.end()));
    }
  }
}

TEST_F(PPPTest, AnEmptySecretIsAFailureEvenWithStatusZero) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.deferAnswer = true;
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.hasRequest; }));
  // The return value 0 says that the answer named the pending request, not that the peer was
  // accepted. The verdict comes separately through the callbacks awaited next.
  EXPECT_EQ(0, server.ppp->AnswerSecretRequest(server.request.id, server.request.protocol, 0, "alice", "", "ok"));
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:1") && client.Count("authen-fail:1"); }));
}

TEST_F(PPPTest, SecretAnsweredAfterTheRequestReturned) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.deferAnswer = true;
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.hasRequest; }));
  EXPECT_EQ(PPP_PHASE_AUTHENTICATE, server.ppp->GetPhase());
  // A copy, because the same identifier, protocol and user are used again after the request has
  // been answered.
  const auto r = server.request;
  EXPECT_EQ(static_cast<unsigned>(PPP_AUTH_CHAP), r.protocol);
  // An answer that does not name the pending request changes nothing.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, server.ppp->AnswerSecretRequest(r.id + 1, r.protocol, 0, r.user, "pw-1", "ok"));
  // Each of the three wrong answers changes a single field (identifier, protocol, user) and
  // carries the right secret, so each comparison is tested alone. If one of them were missing,
  // alice would be accepted here.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, server.ppp->AnswerSecretRequest(r.id, PPP_AUTH_PAP, 0, r.user, "pw-1", "ok"));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, server.ppp->AnswerSecretRequest(r.id, r.protocol, 0, "bob", "pw-1", "ok"));
  PumpFor(30);
  EXPECT_EQ(0, server.CountPrefix("authpeer"));
  // The correct answer still works after three refused ones, which shows that a mismatch leaves
  // the request pending.
  EXPECT_EQ(0, server.Answer());
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:alice") && client.Count("authen-ok:0"); }));
  // The same arguments that fitted before now give CYM_ERROR_FAILURE, since the request was used
  // up by its answer. CYM_ERROR_INVALID_ARG is kept for a mismatch with a request that is still
  // pending.
  EXPECT_EQ(CYM_ERROR_FAILURE, server.ppp->AnswerSecretRequest(r.id, r.protocol, 0, r.user, "pw-1", "ok"));
}

TEST_F(PPPTest, WithoutAuthSinkTheSecretComesFromGetSecret) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  // This stands after the configuration call so that nothing in there can put an auth sink back.
  // Without one the authenticator turns to IYMPPPSink::GetSecret and has the secret when that call
  // returns, with no AnswerSecretRequest.
  server.ppp->SetAuthSink(nullptr);
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:alice") && client.Count("authen-ok:0"); }));
  EXPECT_EQ(1, server.Count("getsecret:alice"));
  EXPECT_EQ(0, server.CountPrefix("secret-request"));
}

// ---------------------------------------------------------------------------
// PAP

TEST_F(PPPTest, PapSucceeds) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["bob"] = "pw-2";
  ConfigureEndpointServer(server, PPP_AUTH_PAP, "zolm-node");
  ConfigureProcessClient(client, 9, "bob", "pw-2");
  // SetAuthProtocol picks what this side demands of its peer. A client that authenticates nobody
  // answers PAP either way, as the next test shows by leaving this call out.
  client.ppp->SetAuthProtocol(PPP_AUTH_PAP);
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:1:bob") && client.Count("authen-ok:0"); }))
      << server.Events() << "| " << client.Events();
  EXPECT_EQ(1, server.Count("secret-request:1:bob"));
  EXPECT_EQ(0, client.Sent(PPP_PROTOCOL_CHAP));
  // A single Authenticate-Request: the verdict came within one restart interval, so nothing was
  // resent.
  EXPECT_EQ(1, client.Sent(PPP_PROTOCOL_PAP, 1));
}

TEST_F(PPPTest, PapWrongPasswordFails) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["bob"] = "pw-2";
  ConfigureEndpointServer(server, PPP_AUTH_PAP, "zolm-node");
  ConfigureProcessClient(client, 9, "bob", "pw-3");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:1") && client.Count("authen-fail:1"); }));
  PumpFor(60);
  EXPECT_EQ(1, server.CountPrefix("authpeer-fail"));
  EXPECT_EQ(1, client.CountPrefix("authen-fail"));
  // The server follows its Nak with a Terminate-Request. The client has already reported its
  // refusal, and a link's end is reported once, so no terminated event may appear.
  EXPECT_EQ(0, client.CountPrefix("terminated"));
}

TEST_F(PPPTest, AuthenticatorGivesUpWhenThePeerNeverAnswers) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  server.ppp->SetTimers(FastTimers(20, 3));
  client.ppp->SetTimers(FastTimers(20, 3));
  // The client's CHAP responses are lost.
  client.onOutput = [](const uint8_t* f, size_t) { return ((f[2] << 8) | f[3]) != PPP_PROTOCOL_CHAP; };
  server.ppp->Open();
  client.ppp->Open();
  // With a 20 ms restart interval and 3 tries the challenge goes out at about 0, 20 and 40 ms, and
  // the authenticator gives up at about 60 ms with reason 2, PPP_AUTH_FAIL_TIMEOUT. LCP frames
  // still pass the client's hook, so the link does open and the failure falls into authentication,
  // not into negotiation.
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:2") > 0; }, 2000)) << server.Events();
  EXPECT_EQ(3, server.Sent(PPP_PROTOCOL_CHAP, 1));  // the challenge and two retransmissions
  PumpFor(100);
  EXPECT_EQ(1, server.CountPrefix("authpeer-fail"));
}

TEST_F(PPPTest, APeerThatRefusesToAuthenticateFailsNegotiation) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  client.ppp->SetOption(0);  // rejects the Authentication-Protocol option
  server.ppp->Open();
  client.ppp->Open();
  // The two ends report different things. The server sees its demand rejected and fails with
  // reason 3, PPP_AUTH_FAIL_NEGOTIATION. The client has no authentication of its own to fail, so
  // it learns of the end from the server's Terminate-Request and reports that packet's text.
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-fail:3") && client.CountPrefix("terminated:"); }))
      << server.Events() << "| " << client.Events();
  EXPECT_EQ(0, server.Count("up"));
  EXPECT_EQ(1, client.Count("terminated:authentication failed"));
}

// ---------------------------------------------------------------------------
// Peer channels: authentication both ways, then ZOLMCP

class PeerChannelTest : public PPPTest, public ::testing::WithParamInterface<int> {};

TEST_P(PeerChannelTest, BothWaysThenZolmcpExchangesTheRecords) {
  CPeer a("A", &m_wire), b("B", &m_wire);
  Connect(a, b);
  // Each end stores the secret of the other and presents its own. The two secrets differ, so an
  // end that checked the peer's response with its own password would fail here.
  a.accounts["node-b"] = "secret-b";
  b.accounts["node-a"] = "secret-a";
  ConfigurePeerChannel(a, GetParam(), 101, "host-a", "node-a", "secret-a");
  ConfigurePeerChannel(b, GetParam(), 102, "host-b", "node-b", "secret-b");
  ASSERT_EQ(0, a.ppp->Open());
  ASSERT_EQ(0, b.ppp->Open());
  ASSERT_TRUE(Pump([&] { return a.Count("zolmcp-up") && b.Count("zolmcp-up"); }))
      << a.Events() << "| " << b.Events();
  // Parameter 0 sets no protocol, and an authenticator without one uses CHAP. The expected events
  // then carry 2, just as for parameter 2.
  int protocol = GetParam() ? GetParam() : PPP_AUTH_CHAP;
  EXPECT_EQ(1, a.Count("authpeer-ok:" + std::to_string(protocol) + ":node-b"));
  EXPECT_EQ(1, b.Count("authpeer-ok:" + std::to_string(protocol) + ":node-a"));
  EXPECT_EQ(1, a.Count("authen-ok:0"));
  EXPECT_EQ(1, b.Count("authen-ok:0"));
  PPP_ZOLM_NodeAddressPdu got;
  ASSERT_EQ(0, a.ppp->GetPeerRecord(got));
  // The whole record is compared byte for byte with what the other end sent, so a shifted or
  // shortened copy would show.
  EXPECT_EQ(0, memcmp(&got, &b.record, sizeof(got)));
  ASSERT_EQ(0, b.ppp->GetPeerRecord(got));
  EXPECT_EQ(0, memcmp(&got, &a.record, sizeof(got)));
  PumpFor(50);
  EXPECT_EQ(1, a.Count("zolmcp-up"));
  EXPECT_EQ(1, b.Count("zolmcp-up"));
  EXPECT_EQ(0, a.CountPrefix("zolmcp-down") + b.CountPrefix("zolmcp-down"));
}

// 1 PAP, 2 CHAP, 0 an authentication type name that is neither (left unset: CHAP).
INSTANTIATE_TEST_SUITE_P(Protocols, PeerChannelTest, ::testing::Values(1, 2, 0));

TEST_F(PPPTest, PeerChannelWithAWrongSecretNeverStartsZolmcp) {
  CPeer a("A", &m_wire), b("B", &m_wire);
  Connect(a, b);
  a.accounts["node-b"] = "secret-b";
  b.accounts["node-a"] = "secret-a";
  ConfigurePeerChannel(a, PPP_AUTH_CHAP, 101, "host-a", "node-a", "secret-a");
  ConfigurePeerChannel(b, PPP_AUTH_CHAP, 102, "host-b", "node-b", "wrong");
  a.ppp->Open();
  b.ppp->Open();
  ASSERT_TRUE(Pump([&] { return a.Count("authpeer-fail:1") && b.Count("authen-fail:1"); }))
      << a.Events() << "| " << b.Events();
  PumpFor(60);
  // A's refusal of B ends the link for both, even if B had already accepted A. ZOLMCP is meant to
  // start after authentication has succeeded in both directions, so neither end may report up or
  // down for it.
  EXPECT_EQ(0, a.CountPrefix("zolmcp") + b.CountPrefix("zolmcp"));
  EXPECT_EQ(0, a.CountPrefix("terminated") + b.CountPrefix("terminated"));
  PPP_ZOLM_NodeAddressPdu got;
  EXPECT_EQ(CYM_ERROR_FAILURE, a.ppp->GetPeerRecord(got));
}

TEST_F(PPPTest, TransportBaseClientAndServerStartZolmcpOnTheirOwnSuccess) {
  // Transport base: the server starts ZOLMCP on OnAuthPeerSuccess, the client on
  // OnAuthenWithPeerSuccess; the client's magic is its node id.
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["peer"] = "pw";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "acceptor");
  server.zolmcpOnAuthPeer = true;
  ConfigureProcessClient(client, 3, "peer", "pw");
  client.zolmcpOnAuthenWithPeer = true;
  server.ppp->Open();
  client.ppp->Open();
  // The ends need not start ZOLMCP in a fixed order. A Record that arrives before the own start is
  // stored and acknowledged, and OnZOLMCPUp then waits for StartZOLMCP.
  ASSERT_TRUE(Pump([&] { return server.Count("zolmcp-up") && client.Count("zolmcp-up"); }))
      << server.Events() << "| " << client.Events();
  PPP_ZOLM_NodeAddressPdu got;
  ASSERT_EQ(0, server.ppp->GetPeerRecord(got));
  EXPECT_EQ(0, memcmp(&got, &client.record, sizeof(got)));
}

TEST_F(PPPTest, PeerRecordIsEmptyUntilItArrives) {
  CPeer a("A", &m_wire);
  PPP_ZOLM_NodeAddressPdu got;
  // The buffer is filled with a non-zero pattern so that the comparison below proves GetPeerRecord
  // clears the record even when it fails, and does not merely leave it untouched.
  memset(&got, 0xAB, sizeof(got));
  EXPECT_EQ(CYM_ERROR_FAILURE, a.ppp->GetPeerRecord(got));
  PPP_ZOLM_NodeAddressPdu zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, memcmp(&got, &zero, sizeof(got)));
  // LCP is closed here as well, so both error conditions hold. The null sink is reported first;
  // the next call, with a valid sink, gets the state error.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a.ppp->StartZOLMCP(nullptr));
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, a.ppp->StartZOLMCP(&a));
}

TEST_F(PPPTest, ZolmcpRecordIsResentUntilAcknowledged) {
  CPeer a("A", &m_wire), b("B", &m_wire);
  Connect(a, b);
  a.accounts["node-b"] = "secret-b";
  b.accounts["node-a"] = "secret-a";
  ConfigurePeerChannel(a, PPP_AUTH_CHAP, 101, "host-a", "node-a", "secret-a");
  ConfigurePeerChannel(b, PPP_AUTH_CHAP, 102, "host-b", "node-b", "secret-b");
  a.ppp->SetTimers(FastTimers(20, 5));
  int dropped = 0;
  a.onOutput = [&](const uint8_t* f, size_t) {
    // Byte 4 is the packet code, and 1 is a Record. A's Acks (code 2) pass, so B's own record is
    // acknowledged normally while A's first two Records are lost.
    if (((f[2] << 8) | f[3]) == PPP_PROTOCOL_ZOLMCP && f[4] == 1 && dropped < 2) {
      ++dropped;
      return false;
    }
    return true;
  };
  a.ppp->Open();
  b.ppp->Open();
  ASSERT_TRUE(Pump([&] { return a.Count("zolmcp-up") && b.Count("zolmcp-up"); }, 2000))
      << a.Events() << "| " << b.Events();
  EXPECT_EQ(2, dropped);
  // Sent counts the frames the object handed out, including those the hook withheld: two lost
  // Records and the third that arrived make 3. With five tries allowed, a resend timer that
  // ignored the Ack would go on to 5 during the 100 ms below.
  EXPECT_EQ(3, a.Sent(PPP_PROTOCOL_ZOLMCP, 1));
  PumpFor(100);
  EXPECT_EQ(3, a.Sent(PPP_PROTOCOL_ZOLMCP, 1));  // acknowledged: no more
}

TEST_F(PPPTest, ZolmcpDownWhenTheRecordIsNeverAcknowledged) {
  CPeer a("A", &m_wire), b("B", &m_wire);
  Connect(a, b);
  a.accounts["node-b"] = "secret-b";
  b.accounts["node-a"] = "secret-a";
  ConfigurePeerChannel(a, PPP_AUTH_CHAP, 101, "host-a", "node-a", "secret-a");
  ConfigurePeerChannel(b, PPP_AUTH_CHAP, 102, "host-b", "node-b", "secret-b");
  a.ppp->SetTimers(FastTimers(20, 4));
  // Nothing of ZOLMCP from B reaches A: no record, no Ack.
  b.onOutput = [](const uint8_t* f, size_t) { return ((f[2] << 8) | f[3]) != PPP_PROTOCOL_ZOLMCP; };
  a.ppp->Open();
  b.ppp->Open();
  ASSERT_TRUE(Pump([&] { return a.Count("zolmcp-down") > 0; }, 2000)) << a.Events();
  // Four tries, 20 ms apart, and then OnZOLMCPDown. B did receive the Records, but its Acks are
  // withheld along with its own Record, so A can neither stop resending nor come up.
  EXPECT_EQ(4, a.Sent(PPP_PROTOCOL_ZOLMCP, 1));
  EXPECT_EQ(0, a.Count("zolmcp-up"));
  EXPECT_EQ(1, b.Count("zolmcp-up"));  // B holds A's record
  EXPECT_EQ(PPP_PHASE_NETWORK, a.ppp->GetPhase());  // the link itself lives on
}

// ---------------------------------------------------------------------------
// Echo

class EchoTest : public PPPTest {
 protected:
  // A failed ASSERT leaves this helper and not the test that called it, and it needs a function
  // returning void. The echo values are set after the channel configuration so that they hold over
  // any it sets, and before Open so that they apply from the start.
  void OpenPair(unsigned int intervalMs, unsigned int failures) {
    m_a.accounts["node-b"] = "secret-b";
    m_b.accounts["node-a"] = "secret-a";
    Connect(m_a, m_b);
    ConfigurePeerChannel(m_a, PPP_AUTH_CHAP, 101, "host-a", "node-a", "secret-a");
    ConfigurePeerChannel(m_b, PPP_AUTH_CHAP, 102, "host-b", "node-b", "secret-b");
    m_a.ppp->SetEchoIntervalMs(intervalMs);
    m_a.ppp->SetEchoFailures(failures);
    m_b.ppp->SetEchoIntervalMs(intervalMs);
    m_b.ppp->SetEchoFailures(failures);
    ASSERT_EQ(0, m_a.ppp->Open());
    ASSERT_EQ(0, m_b.ppp->Open());
    ASSERT_TRUE(Pump([&] { return m_a.Count("zolmcp-up") && m_b.Count("zolmcp-up"); }));
  }
  // The peers may take the address of m_wire in their initializers because the members of the base
  // fixture are constructed before those of this class and destroyed after them.
  CPeer m_a{"A", &m_wire};
  CPeer m_b{"B", &m_wire};
};

TEST_F(EchoTest, AnsweredEchoesKeepTheLinkUp) {
  OpenPair(20, 2);
  // Echo-Requests of A, and A's Echo-Replies to B's.
  ASSERT_TRUE(Pump([&] { return m_a.Sent(PPP_PROTOCOL_LCP, 9) >= 10 && m_a.Sent(PPP_PROTOCOL_LCP, 10) >= 10; }));
  // Ten requests at 20 ms take about 200 ms. With a limit of 2 the link would have gone down long
  // before that if the replies did not reset the count of unanswered requests.
  EXPECT_EQ(0, m_a.CountPrefix("down") + m_b.CountPrefix("down"));
  EXPECT_EQ(PPP_PHASE_NETWORK, m_a.ppp->GetPhase());
}

TEST_F(EchoTest, UnansweredEchoesEndTheLink) {
  OpenPair(20, 3);
  m_b.ppp->SetEchoIntervalMs(0);  // only A supervises the link here
  size_t requestsBefore = m_a.Sent(PPP_PROTOCOL_LCP, 9);
  // The cut works in one direction: A's frames still reach B. That is why B can report A's
  // Terminate-Request at the end of this test.
  m_b.cut = true;  // B's answers no longer arrive
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return m_a.CountPrefix("down:") > 0; }, 1000)) << m_a.Events();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(1, m_a.Count("down:echo timeout"));
  // A request sent just before the cut may be the first unanswered one, and
  // a late loop shortens the next interval: only bound it loosely below.
  EXPECT_GE(elapsed.count(), 20);
  // Three intervals of 20 ms make about 60 ms, so this bound leaves ample room for a slow machine.
  EXPECT_LT(elapsed.count(), 900);
  // Three requests went unanswered, then the link ended.
  EXPECT_LE(m_a.Sent(PPP_PROTOCOL_LCP, 9) - requestsBefore, 4u);
  EXPECT_EQ(PPP_PHASE_DEAD, m_a.ppp->GetPhase());
  size_t framesAfter = m_a.sent.size();
  PumpFor(100);
  EXPECT_EQ(framesAfter, m_a.sent.size());  // nothing more
  EXPECT_EQ(1, m_a.CountPrefix("down:"));
  // B heard A's Terminate-Request.
  EXPECT_EQ(1, m_b.Count("terminated:echo timeout"));
}

TEST_F(EchoTest, ZeroFailuresNeverGiveUp) {
  OpenPair(10, 0);
  m_b.cut = true;
  // The count runs from the opening of the link and may include a few requests that were answered
  // before the cut. Twelve leaves several unanswered ones, which any small limit would have acted
  // on.
  ASSERT_TRUE(Pump([&] { return m_a.Sent(PPP_PROTOCOL_LCP, 9) >= 12; }));
  EXPECT_EQ(0, m_a.CountPrefix("down:"));
}

TEST_F(EchoTest, IntervalZeroSendsNoEchoAndSettersActOnALiveLink) {
  OpenPair(0, 2);
  PumpFor(60);
  EXPECT_EQ(0, m_a.Sent(PPP_PROTOCOL_LCP, 9));
  m_a.ppp->SetEchoIntervalMs(10);
  ASSERT_TRUE(Pump([&] { return m_a.Sent(PPP_PROTOCOL_LCP, 9) >= 3; }, 1000));
  m_a.ppp->SetEchoInterval(0);
  // The count is taken right after the setter, before the loop runs again. A single request sent
  // later would therefore show that the timer was not stopped at once.
  int sent = m_a.Sent(PPP_PROTOCOL_LCP, 9);
  PumpFor(60);
  EXPECT_EQ(sent, m_a.Sent(PPP_PROTOCOL_LCP, 9));
  // A lower failure limit takes effect at the next tick.
  m_a.ppp->SetEchoFailures(1);
  // The cut comes before the echo is switched on again, so the first new request already goes
  // unanswered, and with a limit of 1 that is enough to end the link.
  m_b.cut = true;
  m_a.ppp->SetEchoIntervalMs(10);
  ASSERT_TRUE(Pump([&] { return m_a.Count("down:echo timeout") == 1; }, 1000));
}

TEST_F(EchoTest, EqualMagicNumbersAreTolerated) {
  m_a.accounts["node-b"] = "secret-b";
  m_b.accounts["node-a"] = "secret-a";
  Connect(m_a, m_b);
  ConfigurePeerChannel(m_a, PPP_AUTH_CHAP, 5, "host-a", "node-a", "secret-a");
  ConfigurePeerChannel(m_b, PPP_AUTH_CHAP, 5, "host-b", "node-b", "secret-b");
  m_a.ppp->SetEchoIntervalMs(10);
  m_a.ppp->SetEchoFailures(2);
  m_a.ppp->Open();
  m_b.ppp->Open();
  ASSERT_TRUE(Pump([&] { return m_a.Count("zolmcp-up") && m_b.Count("zolmcp-up"); }));
  // At 10 ms and a limit of 2, this is long enough to bring the link down if replies from a peer
  // with the same magic number did not count as answers.
  PumpFor(100);
  EXPECT_EQ(0, m_a.CountPrefix("down"));
}

// ---------------------------------------------------------------------------
// Ends of a link, re-opening, negotiation failure

TEST_F(PPPTest, LowerLayerDownEndsTheLinkSilently) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  // A short echo interval makes sure that a timer is running when the lower layer goes down. The
  // 80 ms pumped later cover eight intervals, so a timer left alive would send frames and spoil
  // the count.
  server.ppp->SetEchoIntervalMs(10);
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return client.Count("authen-ok:0") > 0; }));
  size_t events = server.events.size();
  size_t frames = server.sent.size();
  EXPECT_EQ(0, server.ppp->LowerLayerDown(0));
  EXPECT_EQ(PPP_PHASE_DEAD, server.ppp->GetPhase());
  EXPECT_EQ(frames, server.sent.size());  // no frame inside the call
  PumpFor(80);
  EXPECT_EQ(events, server.events.size());
  EXPECT_EQ(frames, server.sent.size());  // echo timer gone too
  // Frames that still arrive are refused.
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Feed(server.ppp, Packet(PPP_PROTOCOL_LCP, 9, 1, {0, 0, 0, 0})));
}

TEST_F(PPPTest, ReopenAfterTheLinkEnded) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "wrong");
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return client.Count("authen-fail:1") > 0; }));
  // Settings made meanwhile take effect at the next open.
  client.ppp->SetUserPassword("alice", "pw-1");
  // The server may still be waiting for its Terminate-Ack, a phase in which the link is not over
  // yet. LowerLayerDown brings either end to PPP_PHASE_DEAD without a frame.
  server.ppp->LowerLayerDown(0);
  client.ppp->LowerLayerDown(0);
  // Frames of the old link have to go: a Terminate-Request left in the queue would reach the
  // reopened object and end the new link.
  m_wire.queue.clear();
  ASSERT_EQ(0, server.ppp->Open());
  ASSERT_EQ(0, client.ppp->Open());
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, client.ppp->Open());
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:alice") && client.Count("authen-ok:0"); }));
  // The first attempt counts too: LCP had opened before its authentication failed, so
  // OnLinkEstablished came once for each Open.
  EXPECT_EQ(2, server.Count("up"));
}

TEST_F(PPPTest, OpenNeedsASink) {
  CPeer a("A", &m_wire);
  // The refused call leaves the object closed, so the same object can be opened as soon as it has
  // a sink.
  EXPECT_EQ(CYM_ERROR_FAILURE, a.ppp->Open());
  a.ppp->SetPPPSink(&a);
  EXPECT_EQ(0, a.ppp->Open());
  EXPECT_EQ(CYM_ERROR_ALREADY_INITIALIZED, a.ppp->Open());
  EXPECT_EQ(PPP_PHASE_ESTABLISH, a.ppp->GetPhase());
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, a.ppp->LinkEstablishedContinue());
}

TEST_F(PPPTest, NegotiationRunsOutOfTries) {
  CPeer a("A", &m_wire);  // nobody answers
  a.ppp->SetPPPSink(&a);
  a.ppp->SetLCPMagic(1);
  ASSERT_EQ(0, a.ppp->SetTimers(FastTimers(20, 3)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, a.ppp->Open());
  ASSERT_TRUE(Pump([&] { return a.CountPrefix("down:") > 0; }, 1000));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(1, a.Count("down:lcp negotiation timeout"));
  EXPECT_EQ(3, a.Sent(PPP_PROTOCOL_LCP, 1));
  // Requests go out at about 0, 20 and 40 ms, and the last one is given its full interval before
  // the link is reported down at about 60 ms. The 5 ms taken off allow for timer and clock
  // granularity.
  EXPECT_GE(elapsed.count(), 3 * 20 - 5);
  PumpFor(60);
  EXPECT_EQ(3, a.Sent(PPP_PROTOCOL_LCP, 1));
  EXPECT_EQ(PPP_PHASE_DEAD, a.ppp->GetPhase());
}

TEST_F(PPPTest, TimersRefuseZero) {
  CPeer a("A", &m_wire);
  PPPTimers t;
  t.restartMs = 0;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a.ppp->SetTimers(t));
  // Starts again from the defaults. Otherwise restartMs would still be 0 and the refusal would say
  // nothing about zolmcpTries.
  t = PPPTimers();
  t.zolmcpTries = 0;
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a.ppp->SetTimers(t));
  // 0 and 3 lie just outside the two valid values, 1 for PAP and 2 for CHAP.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a.ppp->SetAuthProtocol(0));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, a.ppp->SetAuthProtocol(3));
  EXPECT_EQ(0, a.ppp->SetAuthProtocol(PPP_AUTH_PAP));
}

TEST_F(PPPTest, ThePeerRenegotiatesAnOpenLink) {
  // A new client over the same carrier (a UDP process that restarted).
  CPeer server("S", &m_wire), first("C", &m_wire), second("D", &m_wire);
  Connect(server, first);
  server.accounts["alice"] = "pw-1";
  server.accounts["carol"] = "pw-3";
  server.zolmcpOnAuthPeer = true;
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(first, 7, "alice", "pw-1");
  first.zolmcpOnAuthenWithPeer = true;
  server.ppp->Open();
  first.ppp->Open();
  // ZOLMCP has to be up before the peer is replaced, because OnZOLMCPDown is reported on a
  // renegotiation when it had been up.
  ASSERT_TRUE(Pump([&] { return server.Count("zolmcp-up") && first.Count("zolmcp-up"); }));
  // Takes the first client off the carrier. Its object is still open, and its frames must not mix
  // with those of the second client.
  first.remote = nullptr;
  Connect(server, second);
  ConfigureProcessClient(second, 8, "carol", "pw-3");
  second.zolmcpOnAuthenWithPeer = true;
  // The server object is neither closed nor reopened. The second client's Configure-Request alone
  // makes it start over, which gives the second up, one zolmcp-down, and a new authentication
  // under the name carol.
  second.ppp->Open();
  ASSERT_TRUE(Pump([&] { return server.Count("authpeer-ok:2:carol") && second.Count("zolmcp-up"); }))
      << server.Events();
  EXPECT_EQ(2, server.Count("up"));
  EXPECT_EQ(1, server.Count("zolmcp-down"));
  EXPECT_EQ(2, server.Count("zolmcp-up"));
  PPP_ZOLM_NodeAddressPdu got;
  ASSERT_EQ(0, server.ppp->GetPeerRecord(got));
  EXPECT_EQ(0, memcmp(&got, &second.record, sizeof(got)));
}

// ---------------------------------------------------------------------------
// Sinks that close or release the object inside a callback

TEST_F(PPPTest, SinkReleasesTheObjectInsideItsFailureCallback) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "wrong");
  // The hook runs inside the object's own callback and drops the reference the test holds, so the
  // object must not touch its members afterwards. The 13 characters compared are the length of
  // authpeer-fail, so the hook fires for any reason code. That the client still reports its
  // failure shows that the Failure packet went out all the same.
  server.onEvent = [&](const std::string& e) {
    if (e.compare(0, 13, "authpeer-fail") == 0) server.ppp.Reset();
  };
  client.onEvent = [&](const std::string& e) {
    if (e.compare(0, 11, "authen-fail") == 0) client.ppp.Reset();
  };
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return !server.ppp && !client.ppp; }));
  PumpFor(50);
  EXPECT_EQ(1, server.CountPrefix("authpeer-fail"));
  EXPECT_EQ(1, client.CountPrefix("authen-fail"));
}

TEST_F(PPPTest, SinkReleasesTheObjectWhenTheLinkComesUp) {
  CPeer a("A", &m_wire), b("B", &m_wire);
  Connect(a, b);
  a.ppp->SetPPPSink(&a);
  b.ppp->SetPPPSink(&b);
  a.onEvent = [&](const std::string& e) {
    if (e == "up") a.ppp.Reset();
  };
  // The peer must not call LinkEstablishedContinue on its own here: the event hook has already
  // emptied a.ppp by then.
  a.continueOnUp = false;
  // Gives the object a short echo timer, so that one surviving the release would fire during the
  // 50 ms pumped below.
  a.ppp->SetEchoIntervalMs(10);
  a.ppp->Open();
  b.ppp->Open();
  ASSERT_TRUE(Pump([&] { return !a.ppp && b.Count("up"); }));
  PumpFor(50);
  EXPECT_EQ(1, a.Count("up"));
}

TEST_F(PPPTest, SinkClosesTheLinkInsideOnPPPOutput) {
  CPeer a("A", &m_wire);
  a.ppp->SetPPPSink(&a);
  a.ppp->SetTimers(FastTimers(10, 5));
  a.onOutput = [&](const uint8_t*, size_t) {
    a.ppp->LowerLayerDown(0);  // the carrier's send failed
    return false;
  };
  // Open reports success although the link was closed by the sink while the first frame was being
  // sent. The sink knows of the end already, as it caused it, hence no event either.
  EXPECT_EQ(0, a.ppp->Open());
  EXPECT_EQ(1u, a.sent.size());
  PumpFor(80);
  EXPECT_EQ(1u, a.sent.size());
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(PPP_PHASE_DEAD, a.ppp->GetPhase());
}

TEST_F(PPPTest, SinkReleasesTheObjectInsideOnPPPOutputDuringInput) {
  CPeer server("S", &m_wire), client("C", &m_wire);
  Connect(server, client);
  server.accounts["alice"] = "pw-1";
  ConfigureEndpointServer(server, PPP_AUTH_CHAP, "zolm-node");
  ConfigureProcessClient(client, 7, "alice", "pw-1");
  // The client's carrier dies while it answers the challenge.
  client.onOutput = [&](const uint8_t* f, size_t) {
    // The CHAP Response is produced while the client is still inside Input with the Challenge, so
    // the object loses its last outside reference two calls deep. The server gets no response and
    // fails with reason 2 after its 2 tries of 10 ms.
    if (((f[2] << 8) | f[3]) == PPP_PROTOCOL_CHAP) {
      client.ppp.Reset();
      return false;
    }
    return true;
  };
  server.ppp->SetTimers(FastTimers(10, 2));
  server.ppp->Open();
  client.ppp->Open();
  ASSERT_TRUE(Pump([&] { return !client.ppp && server.Count("authpeer-fail:2"); }, 2000)) << server.Events();
}

TEST_F(PPPTest, SecretsNeverReachTheTrace) {
  std::vector<std::string> lines;
  // The capture holds a reference to lines and belongs to the process-wide trace manager. It has
  // to be removed before this function returns, or a later trace line would be written to a
  // destroyed vector.
  IYMTraceManager::Instance()->SetCapture([&](int, const std::string& line) { lines.push_back(line); });
  for (int protocol : {PPP_AUTH_PAP, PPP_AUTH_CHAP}) {
    CWire wire;
    CPeer server("S", &wire), client("C", &wire);
    Connect(server, client);
    server.accounts["alice"] = "Secret-Of-Alice";
    ConfigureEndpointServer(server, protocol, "zolm-node");
    // PAP carries the password itself in the packet, so a wrong one puts two different secrets
    // within reach of the trace: the one sent and the one stored by the server. The CHAP round
    // uses the right password and takes the success path.
    ConfigureProcessClient(client, 7, "alice", protocol == PPP_AUTH_PAP ? "Wrong-Password" : "Secret-Of-Alice");
    client.ppp->Open();
    server.ppp->Open();
    zolm_test::PumpUntil([&] {
      wire.Flush();
      return server.CountPrefix("authpeer-") > 0;
    });
    // Malformed input is traced too.
    Feed(server.ppp, {0xFF, 0x03, 0xC2, 0x23, 2, 1, 0, 99});
  }
  IYMTraceManager::Instance()->SetCapture(nullptr);
  // Without this check the search below would pass trivially if nothing had been captured.
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find("Secret-Of-Alice")) << line;
    EXPECT_EQ(std::string::npos, line.find("Wrong-Password")) << line;
  }
}
