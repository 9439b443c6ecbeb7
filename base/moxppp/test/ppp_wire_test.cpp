// One PPP end driven with hand-built frames: the frame format, LCP, CHAP and
// PAP packets as RFC 1661, 1334 and 1994 lay them out, malformed input.
#include <openssl/evp.h>

#include <random>

#include "ppp_test_util.h"

using namespace ppptest;

namespace {

// Option type 3, total length 5, protocol C223 and algorithm 5 for MD5. The length includes the
// type and length bytes themselves.
const Bytes kChapOption = {3, 5, 0xC2, 0x23, 5};
const Bytes kPapOption = {3, 4, 0xC0, 0x23};

class WireTest : public PPPTest {
 protected:
  void SetUp() override {
    PPPTest::SetUp();
    // The auth sink is not set here; tests in which m_a judges the peer add it themselves.
    m_a.ppp->SetPPPSink(&m_a);
  }
  // Opens m_a against a hand-driven peer whose Configure-Request carries
  // `peerOptions`; answers m_a's own request with an Ack.
  void OpenRaw(const Bytes& peerOptions) {
    ASSERT_EQ(0, m_a.ppp->Open());
    ASSERT_EQ(1u, m_a.sent.size());
    Bytes request = m_a.sent[0];
    ASSERT_EQ(PPP_PROTOCOL_LCP, Protocol(request));
    ASSERT_EQ(1, Code(request));
    Bytes ack = request;
    // Byte 4 is the code, and 2 makes it a Configure-Ack. Id and options stay as they were, since
    // an Ack that differs from the request is ignored.
    ack[4] = 2;
    EXPECT_EQ(0, Feed(m_a.ppp, ack));
    size_t before = m_a.sent.size();
    EXPECT_EQ(0, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 0x42, peerOptions)));
    ASSERT_EQ(1, m_a.Count("up")) << m_a.Events();
    ASSERT_LT(before, m_a.sent.size());
    const Bytes reply = m_a.sent[before];  // PAP may follow at once
    EXPECT_EQ(PPP_PROTOCOL_LCP, Protocol(reply));
    EXPECT_EQ(2, Code(reply));
    EXPECT_EQ(0x42, Id(reply));
    EXPECT_EQ(peerOptions, Data(reply));
  }
  // Acks m_a's first Configure-Request and sends it the peer's empty one.
  void AgreeLcp() {
    Bytes ack = m_a.sent[0];
    ack[4] = 2;
    Feed(m_a.ppp, ack);
    Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 1, {}));
  }
  // Computes the CHAP value apart from the PPP object: MD5 over the identifier byte, the secret
  // and the challenge, in that order. The challenge is passed without its size byte and without
  // the name.
  static Bytes Digest(uint8_t id, const std::string& secret, const Bytes& challenge) {
    Bytes input;
    input.push_back(id);
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
  }
  CPeer m_a{"A", &m_wire};
};

}  // namespace

// The length of 15 is 4 for the header, 6 for the magic option and 5 for the authentication
// option; with the four leading bytes the frame has 19. The id is copied from the frame, so the
// test does not depend on where numbering starts.
TEST_F(WireTest, FirstFrameIsAConfigureRequestWithMagicAndAuthProtocol) {
  m_a.ppp->SetLCPMagic(0x11223344);
  m_a.ppp->SetRequirePeerAuth(true);
  ASSERT_EQ(0, m_a.ppp->Open());
  ASSERT_EQ(1u, m_a.sent.size());
  const Bytes f = m_a.sent[0];
  // FF 03 | C0 21 | Configure-Request, id, length 15 | magic | CHAP-MD5
  Bytes expected = {0xFF, 0x03, 0xC0, 0x21, 0x01, Id(f), 0x00, 0x0F, 0x05, 0x06, 0x11, 0x22, 0x33, 0x44,
                    0x03, 0x05, 0xC2, 0x23, 0x05};
  EXPECT_EQ(expected, f);
}

TEST_F(WireTest, PapAuthProtocolAndNoMagicWhenZero) {
  m_a.ppp->SetRequirePeerAuth(true);
  m_a.ppp->SetAuthProtocol(PPP_AUTH_PAP);
  ASSERT_EQ(0, m_a.ppp->Open());
  // Comparing the whole data shows that no magic option stands before or after the four PAP bytes.
  EXPECT_EQ(kPapOption, Data(m_a.sent[0]));
}

TEST_F(WireTest, NoOptionsWithoutMagicAndAuthentication) {
  ASSERT_EQ(0, m_a.ppp->Open());
  // Eight bytes are the four framing bytes plus a packet header with length 4, so no option is
  // present.
  EXPECT_EQ(8u, m_a.sent[0].size());
}

// Two levels of checking are told apart here. A frame whose outer shape is wrong makes Input
// return an error, while a well-framed packet with broken options returns 0 and is silently
// dropped. Neither may cause a reply or an event.
TEST_F(WireTest, MalformedFramesAreDropped) {
  ASSERT_EQ(0, m_a.ppp->Open());
  size_t before = m_a.sent.size();
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, m_a.ppp->Input(static_cast<const unsigned char*>(nullptr), 0));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Feed(m_a.ppp, {0xFF, 0x03, 0xC0}));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Feed(m_a.ppp, {0xFE, 0x03, 0xC0, 0x21, 1, 1, 0, 4}));  // not FF 03
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Feed(m_a.ppp, {0xFF, 0x03, 0xC0, 0x21, 1, 1}));        // no room for the header
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Feed(m_a.ppp, {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 9, 5, 6}));  // length past the frame
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, Feed(m_a.ppp, {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 3}));        // length below the header
  // An option whose length runs past the packet: the request is dropped.
  EXPECT_EQ(0, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 7, {5, 9, 0, 0})));
  // A lone type byte leaves no room for the option's own length byte.
  EXPECT_EQ(0, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 7, {5})));
  EXPECT_EQ(before, m_a.sent.size());
  EXPECT_TRUE(m_a.events.empty());
  // Padding after a packet's length is ignored.
  Bytes padded = Packet(PPP_PROTOCOL_LCP, 1, 8, {});
  padded.push_back(0);
  padded.push_back(0);
  // The length field says 4, so the two zero bytes are not read as an option; if they were, the
  // answer would not be an Ack.
  EXPECT_EQ(0, Feed(m_a.ppp, padded));
  EXPECT_EQ(2, Code(m_a.sent.back()));
}

TEST_F(WireTest, InputBeforeOpenIsRefusedButAConfigureRequestWaits) {
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 9, 1, {0, 0, 0, 0})));
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, 1, {})));
  // Input returns 0 here although nothing is sent: the request is held and answered by Open. This
  // lets the two ends start in either order.
  EXPECT_EQ(0, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 0x31, {5, 6, 0, 0, 0, 7})));
  EXPECT_TRUE(m_a.sent.empty());
  ASSERT_EQ(0, m_a.ppp->Open());
  ASSERT_EQ(2u, m_a.sent.size());
  EXPECT_EQ(1, Code(m_a.sent[0]));  // own request first
  EXPECT_EQ(2, Code(m_a.sent[1]));  // then the Ack of the early one
  EXPECT_EQ(0x31, Id(m_a.sent[1]));
  // LowerLayerDown forgets an early request.
  m_a.ppp->LowerLayerDown(0);
  m_a.sent.clear();
  EXPECT_EQ(0, Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 0x32, {})));
  m_a.ppp->LowerLayerDown(0);
  // The object can be opened again after LowerLayerDown. One frame, its own request, shows that
  // the early request with id 0x32 is gone.
  ASSERT_EQ(0, m_a.ppp->Open());
  EXPECT_EQ(1u, m_a.sent.size());
}

TEST_F(WireTest, UnknownOptionsAreRejectedAndAuthIsNakedWhenUnsupported) {
  ASSERT_EQ(0, m_a.ppp->Open());
  // ACCM (2) and an unknown type 99 are rejected, MRU and magic would do.
  Bytes options = {1, 4, 0x05, 0xDC, 2, 6, 0, 0, 0, 0, 99, 2, 5, 6, 1, 2, 3, 4};
  // A Reject takes precedence and returns just the refused options, unchanged and in their order:
  // 8 of the 18 bytes sent. The acceptable MRU and magic are not mentioned.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 3, options));
  const Bytes reject = m_a.sent.back();
  EXPECT_EQ(4, Code(reject));
  EXPECT_EQ(3, Id(reject));
  EXPECT_EQ(Bytes({2, 6, 0, 0, 0, 0, 99, 2}), Data(reject));
  // CHAP with SHA-1 (algorithm 6) is Nak'd with CHAP-MD5.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 4, {3, 5, 0xC2, 0x23, 6}));
  const Bytes nak = m_a.sent.back();
  EXPECT_EQ(3, Code(nak));
  // A Nak carries the value that would be accepted, so the peer can repeat its request with
  // algorithm 5 in place of 6.
  EXPECT_EQ(kChapOption, Data(nak));
}

// Follows one request through Nak, Reject and a wrong Ack. Each answer must carry the id of the
// latest request, which is why the id is read again from the last frame sent.
TEST_F(WireTest, ConfigureNakOfTheMagicIsTaken) {
  m_a.ppp->SetLCPMagic(5);
  ASSERT_EQ(0, m_a.ppp->Open());
  uint8_t id = Id(m_a.sent[0]);
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 3, id, {5, 6, 0, 0, 0, 9}));
  const Bytes again = m_a.sent.back();
  EXPECT_EQ(1, Code(again));
  // The changed request needs a new id, so that a late answer to the old one cannot be mistaken
  // for an answer to it.
  EXPECT_NE(id, Id(again));
  EXPECT_EQ(Bytes({5, 6, 0, 0, 0, 9}), Data(again));
  // A Reject of it leaves the option out.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 4, Id(again), {5, 6, 0, 0, 0, 9}));
  EXPECT_TRUE(Data(m_a.sent.back()).empty());
  // An Ack that does not match the request is ignored.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 2, Id(m_a.sent.back()), {5, 6, 0, 0, 0, 9}));
  // The peer's own request is acceptable, so the only thing that can still hold the link back is
  // m_a's unacknowledged request. That "up" is missing proves the mismatched Ack was not taken.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 1, {}));
  EXPECT_EQ(0, m_a.Count("up"));
}

TEST_F(WireTest, EchoRequestIsAnsweredWithTheOwnMagic) {
  m_a.ppp->SetLCPMagic(0xCAFEF00D);
  OpenRaw({5, 6, 0, 0, 0, 1});
  // The first four data bytes are the sender's magic. The reply replaces them with m_a's own and
  // returns the rest, here "hi", untouched.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 9, 0x33, {0, 0, 0, 1, 'h', 'i'}));
  const Bytes reply = m_a.sent.back();
  EXPECT_EQ(10, Code(reply));
  EXPECT_EQ(0x33, Id(reply));
  EXPECT_EQ(Bytes({0xCA, 0xFE, 0xF0, 0x0D, 'h', 'i'}), Data(reply));
}

TEST_F(WireTest, EchoRequestsCarryTheMagicAndCountUp) {
  m_a.ppp->SetLCPMagic(0x01020304);
  m_a.ppp->SetEchoIntervalMs(10);
  OpenRaw({});
  // Nobody answers these echoes, so the second one comes from the interval timer alone. The
  // assertion also guarantees that echoes[1] exists below.
  ASSERT_TRUE(Pump([&] { return m_a.Sent(PPP_PROTOCOL_LCP, 9) >= 2; }, 1000));
  std::vector<Bytes> echoes;
  for (const Bytes& f : m_a.sent)
    if (Protocol(f) == PPP_PROTOCOL_LCP && Code(f) == 9) echoes.push_back(f);
  EXPECT_EQ(Bytes({1, 2, 3, 4}), Data(echoes[0]));
  EXPECT_NE(Id(echoes[0]), Id(echoes[1]));
}

TEST_F(WireTest, TerminateRequestIsAcknowledgedAndReported) {
  OpenRaw({});
  Bytes text = {'b', 'y', 'e'};
  // The text in the packet becomes the reason passed to the sink, and the link is dead at once,
  // without a further exchange.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 5, 0x21, text));
  const Bytes ack = m_a.sent.back();
  EXPECT_EQ(6, Code(ack));
  EXPECT_EQ(0x21, Id(ack));
  EXPECT_EQ(1, m_a.Count("terminated:bye"));
  EXPECT_EQ(PPP_PHASE_DEAD, m_a.ppp->GetPhase());
  // A repeated request is acknowledged again without a second report.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 5, 0x22, {}));
  EXPECT_EQ(6, Code(m_a.sent.back()));
  EXPECT_EQ(1, m_a.CountPrefix("terminated"));
  // Nothing else is answered any more.
  size_t before = m_a.sent.size();
  // In the dead phase an echo and even a new Configure-Request are ignored; only another
  // Terminate-Request still gets its Ack.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 9, 1, {0, 0, 0, 0}));
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 1, {}));
  EXPECT_EQ(before, m_a.sent.size());
}

TEST_F(WireTest, TerminateRequestWithoutTextDuringNegotiation) {
  ASSERT_EQ(0, m_a.ppp->Open());
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 5, 1, {}));
  // An empty packet is reported with a fixed reason. The report comes even though the link was
  // never up.
  EXPECT_EQ(1, m_a.Count("terminated:peer terminated"));
}

TEST_F(WireTest, UnknownCodeIsAnsweredWithCodeReject) {
  OpenRaw({});
  Bytes packet = Packet(PPP_PROTOCOL_LCP, 77, 0x10, {1, 2, 3});
  Feed(m_a.ppp, packet);
  const Bytes reject = m_a.sent.back();
  EXPECT_EQ(7, Code(reject));
  // The Code-Reject contains the refused packet from its code byte on; adding 4 skips the address,
  // control and protocol bytes, leaving 7.
  EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), Data(reject));
}

TEST_F(WireTest, OtherProtocolsGoToOnPPPPayloadWhenOpen) {
  Bytes ip = {0xFF, 0x03, 0x00, 0x21, 'd', 'a', 't', 'a'};
  ASSERT_EQ(0, m_a.ppp->Open());
  // Accepted without an error but not handed on, as LCP has not opened yet. The same frame is
  // delivered after AgreeLcp, with its four leading bytes removed.
  EXPECT_EQ(0, Feed(m_a.ppp, ip));
  EXPECT_EQ(0, m_a.CountPrefix("payload"));
  AgreeLcp();
  EXPECT_EQ(0, Feed(m_a.ppp, ip));
  EXPECT_EQ(1, m_a.Count("payload:data"));
  EXPECT_EQ(0, m_a.Count("stats"));  // GetPPPStats is never asked
}

TEST_F(WireTest, ChapResponseIsTheMd5OfIdSecretAndChallenge) {
  m_a.ppp->SetUserPassword("alice", "pw-1");
  // With this option the peer demands that m_a authenticate itself, so m_a waits for a challenge
  // and sends nothing yet.
  OpenRaw(kChapOption);
  EXPECT_EQ(PPP_PHASE_AUTHENTICATE, m_a.ppp->GetPhase());
  Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // A CHAP value packet is a size byte, the value and then the sender's name, which runs to the
  // end of the packet without a length of its own.
  Bytes data = {static_cast<uint8_t>(challenge.size())};
  data.insert(data.end(), challenge.begin(), challenge.end());
  data.insert(data.end(), {'s', 'r', 'v'});
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, 0x5A, data));
  const Bytes response = m_a.sent.back();
  ASSERT_EQ(PPP_PROTOCOL_CHAP, Protocol(response));
  EXPECT_EQ(2, Code(response));
  EXPECT_EQ(0x5A, Id(response));
  Bytes body = Data(response);
  // One size byte, a 16-byte MD5 digest and the five letters of "alice".
  ASSERT_EQ(1u + 16u + 5u, body.size());
  EXPECT_EQ(16, body[0]);
  EXPECT_EQ(Digest(0x5A, "pw-1", challenge), Bytes(body.begin() + 1, body.begin() + 17));
  EXPECT_EQ("alice", std::string(body.begin() + 17, body.end()));
  // A Success for another identifier is ignored; the right one is taken.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 3, 0x5B, {'o', 'k'}));
  EXPECT_EQ(0, m_a.CountPrefix("authen-"));
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 3, 0x5A, {'o', 'k'}));
  EXPECT_EQ(1, m_a.Count("authen-ok:0"));
  EXPECT_EQ(PPP_PHASE_NETWORK, m_a.ppp->GetPhase());
}

TEST_F(WireTest, ChapSecretFromGetSecretWhenNoPasswordIsSet) {
  m_a.ppp->SetUserPassword("alice", "");
  // The lookup uses the name in the challenge, not m_a's own user name, so the account is stored
  // under "srv".
  m_a.accounts["srv"] = "from-sink";
  OpenRaw(kChapOption);
  Bytes challenge(16, 7);
  Bytes data = {16};
  data.insert(data.end(), challenge.begin(), challenge.end());
  data.insert(data.end(), {'s', 'r', 'v'});
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, 9, data));
  EXPECT_EQ(1, m_a.Count("getsecret:srv"));
  Bytes body = Data(m_a.sent.back());
  EXPECT_EQ(Digest(9, "from-sink", challenge), Bytes(body.begin() + 1, body.begin() + 17));
}

TEST_F(WireTest, ChapFailureEndsTheLinkWithOneReport) {
  m_a.ppp->SetUserPassword("alice", "pw-1");
  OpenRaw(kChapOption);
  Bytes data = {16};
  // The packet ends after the 16-byte value, leaving the challenger's name empty. That does no
  // harm here because the password is set directly.
  data.insert(data.end(), 16, 1);
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, 3, data));
  // Code 4 is the CHAP Failure, under the id of the response. It is reported once as an
  // authentication failure, and the Terminate-Request that follows must not add a second report
  // for the same link.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 4, 3, {'n', 'o'}));
  EXPECT_EQ(1, m_a.Count("authen-fail:1"));
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 5, 4, {}));
  EXPECT_EQ(6, Code(m_a.sent.back()));  // acknowledged, not reported
  EXPECT_EQ(0, m_a.CountPrefix("terminated"));
  EXPECT_EQ(PPP_PHASE_DEAD, m_a.ppp->GetPhase());
}

TEST_F(WireTest, ChallengeBeforeLinkEstablishedContinueIsAnsweredThen) {
  // Holds the link between "up" and authentication, so that the peer's challenge can arrive too
  // early.
  m_a.continueOnUp = false;
  m_a.ppp->SetUserPassword("alice", "pw-1");
  OpenRaw(kChapOption);
  EXPECT_EQ(PPP_PHASE_OPENED, m_a.ppp->GetPhase());
  Bytes data = {16};
  data.insert(data.end(), 16, 2);
  size_t before = m_a.sent.size();
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, 6, data));
  // The challenge is kept rather than dropped. The peer therefore gets its response as soon as the
  // link continues and need not send the challenge again.
  EXPECT_EQ(before, m_a.sent.size());
  EXPECT_EQ(0, m_a.ppp->LinkEstablishedContinue());
  EXPECT_EQ(before + 1, m_a.sent.size());
  EXPECT_EQ(2, Code(m_a.sent.back()));
  EXPECT_EQ(6, Id(m_a.sent.back()));
  EXPECT_EQ(0, m_a.ppp->LinkEstablishedContinue());  // a second call does nothing
  EXPECT_EQ(before + 1, m_a.sent.size());
}

TEST_F(WireTest, ChapChallengeCarriesTheHostNameAndJudgesTheResponse) {
  m_a.ppp->SetRequirePeerAuth(true);
  m_a.ppp->SetHostName("zolm-node");
  m_a.ppp->SetAuthSink(&m_a);
  m_a.accounts["bob"] = "pw-2";
  ASSERT_EQ(0, m_a.ppp->Open());
  AgreeLcp();
  ASSERT_EQ(1, m_a.Count("up"));
  const Bytes challengeFrame = m_a.sent.back();
  ASSERT_EQ(PPP_PROTOCOL_CHAP, Protocol(challengeFrame));
  ASSERT_EQ(1, Code(challengeFrame));
  Bytes body = Data(challengeFrame);
  ASSERT_EQ(16, body[0]);
  // Byte 0 is the size, 16, so the value occupies bytes 1 to 16 and the host name starts at 17.
  Bytes challenge(body.begin() + 1, body.begin() + 17);
  EXPECT_EQ("zolm-node", std::string(body.begin() + 17, body.end()));
  uint8_t id = Id(challengeFrame);
  // A response to another challenge identifier is dropped.
  Bytes response = {16};
  Bytes digest = Digest(id, "pw-2", challenge);
  response.insert(response.end(), digest.begin(), digest.end());
  response.insert(response.end(), {'b', 'o', 'b'});
  size_t before = m_a.sent.size();
  // The digest is correct for the real id, so only the identifier in the header can cause the
  // drop. The cast makes 255 wrap to 0.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 2, static_cast<uint8_t>(id + 1), response));
  EXPECT_EQ(before, m_a.sent.size());
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 2, id, response));
  // Here m_a answers the secret request inside the callback, so by the time Feed returns the
  // response has been judged and the Success is already the last frame.
  EXPECT_EQ(1, m_a.Count("secret-request:2:bob"));
  EXPECT_EQ(1, m_a.Count("authpeer-ok:2:bob"));
  EXPECT_EQ(3, Code(m_a.sent.back()));
  EXPECT_EQ("ok", std::string(m_a.sent.back().begin() + 8, m_a.sent.back().end()));
  // A retransmitted response gets the same Success again.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_CHAP, 2, id, response));
  EXPECT_EQ(3, Code(m_a.sent.back()));
  EXPECT_EQ(1, m_a.CountPrefix("authpeer-ok"));
  EXPECT_EQ(1, m_a.CountPrefix("secret-request"));
}

TEST_F(WireTest, ChallengesDifferFromLinkToLink) {
  m_a.ppp->SetRequirePeerAuth(true);
  Bytes values[2];
  for (int round = 0; round < 2; ++round) {
    m_a.sent.clear();
    ASSERT_EQ(0, m_a.ppp->Open());
    AgreeLcp();
    // The data also contains the host name, but that is the same in both rounds, so a difference
    // can only come from the challenge.
    values[round] = Data(m_a.sent.back());
    m_a.ppp->LowerLayerDown(0);
  }
  EXPECT_NE(values[0], values[1]);
}

TEST_F(WireTest, PapRequestCarriesUserAndPassword) {
  m_a.ppp->SetUserPassword("bob", "pw-2");
  OpenRaw(kPapOption);
  // In PAP the side being authenticated speaks first, so the request is already out when the link
  // comes up. User and password each follow their own length byte.
  const Bytes request = m_a.sent.back();
  ASSERT_EQ(PPP_PROTOCOL_PAP, Protocol(request));
  EXPECT_EQ(1, Code(request));
  EXPECT_EQ(Bytes({3, 'b', 'o', 'b', 4, 'p', 'w', '-', '2'}), Data(request));
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_PAP, 2, Id(request), {2, 'o', 'k'}));
  EXPECT_EQ(1, m_a.Count("authen-ok:0"));
}

TEST_F(WireTest, PapAuthenticatorAnswersAckOrNak) {
  m_a.ppp->SetRequirePeerAuth(true);
  m_a.ppp->SetAuthProtocol(PPP_AUTH_PAP);
  m_a.ppp->SetAuthSink(&m_a);
  m_a.accounts["bob"] = "pw-2";
  ASSERT_EQ(0, m_a.ppp->Open());
  AgreeLcp();
  // Truncated request: dropped.
  size_t before = m_a.sent.size();
  // The length byte promises three letters and only two follow.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_PAP, 1, 1, {3, 'b', 'o'}));
  EXPECT_EQ(before, m_a.sent.size());
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_PAP, 1, 2, {3, 'b', 'o', 'b', 4, 'p', 'w', '-', '9'}));
  EXPECT_EQ(1, m_a.Count("authpeer-fail:1"));
  // The Nak is no longer the last frame, because a Terminate-Request follows it, so the whole list
  // is searched. Its data is the sink's text "fail" behind a length byte of 4.
  bool sawNak = false;
  for (const Bytes& f : m_a.sent)
    if (Protocol(f) == PPP_PROTOCOL_PAP && Code(f) == 3) sawNak = Data(f) == Bytes({4, 'f', 'a', 'i', 'l'});
  EXPECT_TRUE(sawNak);
  EXPECT_EQ(5, Code(m_a.sent.back()));  // then a Terminate-Request
  EXPECT_EQ(PPP_PHASE_TERMINATE, m_a.ppp->GetPhase());
  // Termination takes two steps when this side starts it: the phase is dead only after an Ack with
  // the id of the Terminate-Request.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 6, Id(m_a.sent.back()), {}));
  EXPECT_EQ(PPP_PHASE_DEAD, m_a.ppp->GetPhase());
}

TEST_F(WireTest, ZolmcpRecordIsAcknowledgedAndStoredBeforeStart) {
  OpenRaw({});
  PPP_ZOLM_NodeAddressPdu peer;
  memset(&peer, 0, sizeof(peer));
  CYMPutBE32(peer.location.nodeid, 42);
  CYMPutBE16(peer.ipaddr.port, 8080);
  Bytes record(reinterpret_cast<uint8_t*>(&peer), reinterpret_cast<uint8_t*>(&peer) + sizeof(peer));
  // A record of the wrong size is dropped.
  size_t before = m_a.sent.size();
  // One byte short of the 140 that a record occupies.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_ZOLMCP, 1, 4, Bytes(139, 0)));
  EXPECT_EQ(before, m_a.sent.size());
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_ZOLMCP, 1, 5, record));
  const Bytes ack = m_a.sent.back();
  EXPECT_EQ(PPP_PROTOCOL_ZOLMCP, Protocol(ack));
  EXPECT_EQ(2, Code(ack));
  EXPECT_EQ(5, Id(ack));
  // The Ack has a bare header and does not repeat the record.
  EXPECT_EQ(8u, ack.size());
  EXPECT_EQ(0, m_a.CountPrefix("zolmcp"));  // not started here yet
  PPP_ZOLM_NodeAddressPdu got;
  ASSERT_EQ(0, m_a.ppp->GetPeerRecord(got));
  EXPECT_EQ(42u, CYMGetBE32(got.location.nodeid));
  EXPECT_EQ(8080, CYMGetBE16(got.ipaddr.port));
  // Starting sends the own record (144-byte packet) and reports up at once.
  PPP_ZOLM_NodeAddressPdu own;
  memset(&own, 0x5C, sizeof(own));
  m_a.ppp->SetLocalRecord(own);
  // The peer's record arrived before the start, so "up" is reported within this call and does not
  // wait for the peer to acknowledge the local record.
  EXPECT_EQ(0, m_a.ppp->StartZOLMCP(&m_a));
  EXPECT_EQ(1, m_a.Count("zolmcp-up"));
  const Bytes sentRecord = m_a.sent.back();
  EXPECT_EQ(PPP_PROTOCOL_ZOLMCP, Protocol(sentRecord));
  EXPECT_EQ(1, Code(sentRecord));
  EXPECT_EQ(4u + 144u, sentRecord.size());
  EXPECT_EQ(0, memcmp(sentRecord.data() + 8, &own, sizeof(own)));
  // A changed own record goes out again at once.
  CYMPutBE32(own.location.nodeid, 1);
  // Setting a changed record after the start is enough to send it. The new id keeps an Ack for the
  // old record from counting for this one.
  m_a.ppp->SetLocalRecord(own);
  EXPECT_EQ(0, memcmp(m_a.sent.back().data() + 8, &own, sizeof(own)));
  EXPECT_NE(Id(sentRecord), Id(m_a.sent.back()));
}

TEST_F(WireTest, ProtocolRejectOfZolmcpTakesItDown) {
  OpenRaw({});
  m_a.ppp->StartZOLMCP(&m_a);
  // A Protocol-Reject begins with the two bytes of the refused protocol, followed by a copy of the
  // refused packet.
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 8, 1, {0x8F, 0x21, 1, 1, 0, 4}));
  // Reported although no peer record ever came and the protocol was therefore never up.
  EXPECT_EQ(1, m_a.Count("zolmcp-down"));
}

// The records travel as raw memory, so sizes and offsets are part of the wire format. A reordered
// or padded field would break compatibility with the other end while still compiling.
TEST(PPPRecords, LayoutsOfThePlatformRecords) {
  EXPECT_EQ(40u, sizeof(PPP_ZOLM_NodeLocation));
  EXPECT_EQ(20u, sizeof(PPP_ZOLM_InetAddrCommon));
  EXPECT_EQ(140u, sizeof(PPP_ZOLM_NodeAddressPdu));
  PPP_ZOLM_NodeAddressPdu r;
  memset(&r, 0, sizeof(r));
  CYMPutBE32(r.location.clusterid, 2);
  CYMPutBE32(r.location.datacenterid, 1);
  CYMPutBE32(r.location.nodeid, 3);
  CYMPutBE32(r.location.fourthword, 1);
  CYMPutBE16(r.location.worda, 7);
  CYMPutBE16(r.publicdataaddr.family, 30);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
  Bytes head(b, b + 16);
  EXPECT_EQ(Bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1}), head);
  // The field is big-endian and starts at byte 36, so the value 7 is in its second byte. Likewise
  // 30 lands in the very last byte of the record.
  EXPECT_EQ(7, b[37]);
  EXPECT_EQ(30, b[139]);
}

TEST_F(WireTest, RandomAndMutatedFramesNeverBreakTheObject) {
  // Both directions of authentication, ZOLMCP and echo armed, so that every
  // handler sees garbage; sanitizer builds check the memory accesses.
  m_a.ppp->SetRequirePeerAuth(true);
  m_a.ppp->SetAuthSink(&m_a);
  m_a.ppp->SetUserPassword("alice", "pw-1");
  m_a.ppp->SetEchoIntervalMs(5);
  m_a.accounts["bob"] = "pw-2";
  m_a.zolmcpOnAuthPeer = true;
  // The fixed seed repeats the same random choices on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  const uint16_t protocols[] = {PPP_PROTOCOL_LCP, PPP_PROTOCOL_PAP, PPP_PROTOCOL_CHAP, PPP_PROTOCOL_ZOLMCP, 0x0021};
  for (int round = 0; round < 40; ++round) {
    // Ends whatever state the last round left behind; together with the cleared list it meets
    // OpenRaw's demand for exactly one frame after Open.
    m_a.ppp->LowerLayerDown(0);
    m_a.sent.clear();
    m_a.events.clear();
    // Even rounds ask m_a for PAP and odd rounds for CHAP, so both ways of proving itself are
    // exercised.
    OpenRaw(round % 2 ? kChapOption : kPapOption);
    for (int i = 0; i < 200; ++i) {
      Bytes frame;
      if (i % 3 == 0 && !m_a.sent.empty()) {
        frame = m_a.sent[random() % m_a.sent.size()];  // mutate something real
        if (!frame.empty()) frame[random() % frame.size()] = static_cast<uint8_t>(random());
        // A quarter of the copies are cut to a random size from zero up to the full frame.
        if (random() % 4 == 0) frame.resize(random() % (frame.size() + 1));
      } else {
        uint16_t protocol = protocols[random() % 5];
        Bytes data(random() % 40);
        // Three bytes out of four are below 20, so many pass as option types or short lengths and
        // get further into the parsers than pure noise would. The small ranges of codes and ids
        // below serve the same end.
        for (auto& b : data) b = static_cast<uint8_t>(random() % 4 ? random() % 20 : random());
        frame = Packet(protocol, static_cast<uint8_t>(random() % 12), static_cast<uint8_t>(random() % 4), data);
        if (random() % 5 == 0) frame[7] = static_cast<uint8_t>(random());  // a lying length
      }
      // Bounds the memory by dropping the 2000 oldest frames; the newer ones remain available for
      // mutation.
      if (m_a.sent.size() > 4000) m_a.sent.erase(m_a.sent.begin(), m_a.sent.begin() + 2000);
      m_a.ppp->Input(frame.data(), frame.size());
    }
    // Gives timers armed during the round a chance to run on the state that the garbage left.
    PumpFor(2);
  }
  // After all of it the object still negotiates and answers an echo.
  m_a.ppp->SetRequirePeerAuth(false);
  m_a.ppp->LowerLayerDown(0);
  m_a.sent.clear();
  m_a.events.clear();
  OpenRaw({});
  Feed(m_a.ppp, Packet(PPP_PROTOCOL_LCP, 9, 0x77, {0, 0, 0, 1}));
  ASSERT_FALSE(m_a.sent.empty());
  EXPECT_EQ(10, Code(m_a.sent.back()));
  EXPECT_EQ(0x77, Id(m_a.sent.back()));
}

// An intruder asks the authenticator to authenticate itself and hands its
// challenge back, hoping for the response it owes. Whatever this side was
// configured with, no CHAP Response leaves it and no Success comes.
TEST_F(WireTest, AChallengeIsNeverAnsweredForTheIntruder) {
  struct Case {
    const char* name;
    std::string user, password;  // SetUserPassword, none when user is empty
    bool reflect;                // the challenge returned is this side's own
    const char* peerFails;       // the report expected, or "" for none
  };
  const Case cases[] = {
      {"no own account, own challenge", "", "", true, "authpeer-fail:1"},
      {"no own account, any challenge", "", "", false, ""},
      {"own account, own challenge", "alice", "pw-2", true, "authpeer-fail:1"},
      {"own account from the sink, own challenge", "alice", "", true, "authpeer-fail:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh object, so neither an old challenge nor an earlier failure can
    // influence the next one.
    CPeer a("A", &m_wire);
    a.ppp->SetPPPSink(&a);
    a.ppp->SetRequirePeerAuth(true);
    a.ppp->SetHostName("node");
    // The returned challenge carries the name "node". With this account present a lookup would
    // find a secret, so the missing "getsecret" event shows that no lookup took place.
    a.accounts["node"] = "pw-2";
    a.accounts["bob"] = "pw-2";
    if (!c.user.empty()) a.ppp->SetUserPassword(c.user, c.password);
    ASSERT_EQ(0, a.ppp->Open());
    Bytes ack = a.sent[0];
    ack[4] = 2;
    Feed(a.ppp, ack);
    // The peer asks for CHAP in its direction too, and this is agreed even without an own account,
    // so each side may now expect a challenge.
    Feed(a.ppp, Packet(PPP_PROTOCOL_LCP, 1, 1, kChapOption));
    ASSERT_EQ(1, a.Count("up")) << a.Events();
    const Bytes challengeFrame = a.sent.back();
    ASSERT_EQ(PPP_PROTOCOL_CHAP, Protocol(challengeFrame));
    ASSERT_EQ(1, Code(challengeFrame));
    Bytes body = Data(challengeFrame);
    // Byte 0 is the size, so this flips the first byte of the value. The challenge is then no
    // longer this side's own, while its size and name stay valid.
    if (!c.reflect) body[1] ^= 0xFF;
    // Uses the id of the challenge that is still open, so a response to it would match if one were
    // sent.
    Feed(a.ppp, Packet(PPP_PROTOCOL_CHAP, 1, Id(challengeFrame), body));
    for (const Bytes& f : a.sent) {
      EXPECT_FALSE(Protocol(f) == PPP_PROTOCOL_CHAP && Code(f) == 2) << "a CHAP Response went out";
      EXPECT_FALSE(Protocol(f) == PPP_PROTOCOL_CHAP && Code(f) == 3) << "a CHAP Success went out";
    }
    EXPECT_EQ(0, a.CountPrefix("getsecret:"));
    EXPECT_EQ(0, a.CountPrefix("authpeer-ok"));
    // An own challenge coming back is reported as a failed peer. A foreign one that cannot be
    // answered for lack of an account causes no such report.
    if (*c.peerFails) {
      EXPECT_EQ(1, a.Count(c.peerFails)) << a.Events();
    } else {
      EXPECT_EQ(0, a.CountPrefix("authpeer-fail")) << a.Events();
    }
  }
}
