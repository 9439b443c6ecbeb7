// Test harness: PPP ends wired to each other through an in-order frame queue
// that the test's pump delivers, and helpers to build raw frames.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cipherkit/cipherkit.h"
#include "moxbase/moxbase.h"
#include "moxppp/moxppp.h"
#include "testsupport.h"

namespace ppptest {

using namespace moxppp;
typedef std::vector<uint8_t> Bytes;

class CPeer;

// Frames in flight, delivered in order by Flush (from the pump): a frame is
// never fed to the peer inside the OnPPPOutput that produced it.
struct CWire {
  struct Item {
    // Not owned: a peer must outlive the frames queued for it, because Flush follows this pointer.
    CPeer* to;
    Bytes frame;
  };
  std::deque<Item> queue;
  void Flush();
};

// Plays all the sink roles for one PPP end and turns each callback into a string in `events`, so a
// test can count or compare them. The constructor only creates the PPP object. SetPPPSink and
// SetAuthSink must still be called, as the Configure helpers do, before callbacks can reach this
// object.
class CPeer : public IYMPPPSink, public IYMPPPAuthSink, public IYMPPPZOLMCPSink {
 public:
  CPeer(const std::string& name, CWire* wire) : m_name(name), m_wire(wire) {
    EXPECT_EQ(0, IYMPPPInterface::Instance()->CreatePPP(ppp));
    EXPECT_TRUE(ppp);
    // Both ends run in this process: each compares challenges with its own.
    if (ppp) ppp->SetChallengeDomain(static_cast<uint8_t>(name[0]));
    memset(&record, 0, sizeof(record));
    // Gives the record a pattern that depends on the name: "A" fills it with 65, 66, 67 and so on.
    // Peers whose names start with different letters therefore hold different records, and a
    // swapped one shows up in a comparison.
    for (size_t i = 0; i < sizeof(record); ++i) reinterpret_cast<uint8_t*>(&record)[i] = static_cast<uint8_t>(name[0] + i);
  }

  // --- IYMPPPSink
  void OnPPPOutput(unsigned char* frame, size_t length) override {
    // Recorded before the hook and the cut are looked at, so `sent` also holds frames that never
    // reach the remote.
    sent.emplace_back(frame, frame + length);
    if (onOutput && !onOutput(frame, length)) return;
    if (cut || !remote) return;
    // The bytes are copied because delivery happens later, when the pump calls Flush.
    m_wire->queue.push_back({remote, Bytes(frame, frame + length)});
  }
  void OnPPPPayload(unsigned char* data, size_t length) override {
    Event("payload:" + std::string(reinterpret_cast<char*>(data), length));
  }
  void GetPPPStats(pppd_stats&) override { Event("stats"); }
  void OnLinkEstablished() override {
    Event("up");
    // Runs inside the callback. With continueOnUp false the link stays in the opened phase until
    // the test makes this call itself.
    if (continueOnUp && ppp) ppp->LinkEstablishedContinue();
  }
  void OnLinkTerminated(const CYMString& reason) override { Event("terminated:" + reason); }
  void OnLinkDown(const CYMString& reason) override { Event("down:" + reason); }
  void OnAuthPeerSuccess(int protocol, int id, char* user, int length) override {
    (void)id;
    // The name comes with an explicit length, so the string is built from that and not from a
    // terminator. With protocol 2 and user bob the event is "authpeer-ok:2:bob".
    Event("authpeer-ok:" + std::to_string(protocol) + ":" + std::string(user, static_cast<size_t>(length)));
    if (zolmcpOnAuthPeer) StartZolmcp();
  }
  void OnAuthPeerFail(int reason) override { Event("authpeer-fail:" + std::to_string(reason)); }
  void OnAuthenWithPeerFail(int reason) override { Event("authen-fail:" + std::to_string(reason)); }
  void OnAuthenWithPeerSuccess(int result) override {
    Event("authen-ok:" + std::to_string(result));
    if (zolmcpOnAuthenWithPeer) StartZolmcp();
  }
  CYMString GetSecret(const CYMString& user) override {
    Event("getsecret:" + user);
    auto it = accounts.find(user);
    return it == accounts.end() ? CYMString() : CYMString(it->second);
  }

  // --- IYMPPPAuthSink
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override {
    Event("secret-request:" + std::to_string(protocol) + ":" + user);
    // Kept so that Answer can also run long after this callback: with deferAnswer set, the test
    // calls it when it wants the result to arrive.
    request = {id, protocol, user};
    hasRequest = true;
    if (deferAnswer) return;
    Answer();
  }
  // The answer of the service's user accounts.
  int Answer() {
    hasRequest = false;
    auto it = accounts.find(request.user);
    if (it != accounts.end() && !it->second.empty())
      return ppp->AnswerSecretRequest(request.id, request.protocol, 0, request.user, it->second, "ok");
    return ppp->AnswerSecretRequest(request.id, request.protocol, 1, request.user, "", "fail");
  }

  // --- IYMPPPZOLMCPSink
  void OnZOLMCPUp() override { Event("zolmcp-up"); }
  void OnZOLMCPDown() override { Event("zolmcp-down"); }

  void StartZolmcp() {
    // Set before the start because StartZOLMCP sends the local record straight away.
    ppp->SetLocalRecord(record);
    ppp->StartZOLMCP(this);
  }

  void Event(const std::string& e) {
    events.push_back(e);
    if (onEvent) onEvent(e);
  }
  int Count(const std::string& e) const {
    int n = 0;
    for (const auto& x : events) n += x == e;
    return n;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    // An event shorter than the prefix compares unequal, so it is not counted and needs no length
    // check.
    for (const auto& x : events) n += x.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Frames this end sent of `protocol` (and `code`, when not 0).
  int Sent(uint16_t protocol, int code = 0) const {
    int n = 0;
    for (const auto& f : sent)
      if (f.size() >= 6 && ((f[2] << 8) | f[3]) == protocol && (code == 0 || f[4] == code)) ++n;
    return n;
  }
  std::string Events() const {
    std::string s;
    for (const auto& e : events) s += e + " ";
    return s;
  }

  std::string m_name;
  CWire* m_wire;
  CYMAutoPtr<IYMPPP> ppp;
  // While null, output is recorded in `sent` but goes nowhere, which suits tests that play the
  // other end by hand.
  CPeer* remote = nullptr;
  bool cut = false;                                     // nothing this end sends arrives
  std::function<bool(const uint8_t*, size_t)> onOutput;  // false drops the frame
  std::function<void(const std::string&)> onEvent;
  bool continueOnUp = true;
  bool deferAnswer = false;
  bool zolmcpOnAuthPeer = false;
  bool zolmcpOnAuthenWithPeer = false;
  std::map<std::string, std::string> accounts;
  struct Request {
    unsigned int id, protocol;
    std::string user;
  } request{0, 0, ""};
  bool hasRequest = false;
  PPP_ZOLM_NodeAddressPdu record;
  std::vector<std::string> events;
  std::vector<Bytes> sent;
};

// Input can make the receiver queue new frames, so the item leaves the queue first and the loop
// goes on until neither end has more to say. One call may thus carry a whole negotiation.
inline void CWire::Flush() {
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (item.to && item.to->ppp) item.to->ppp->Input(item.frame.data(), item.frame.size());
  }
}

inline void Connect(CPeer& a, CPeer& b) {
  a.remote = &b;
  b.remote = &a;
}

// The configurations the system's callers apply, in their order.
// Process endpoint, service side.
inline void ConfigureEndpointServer(CPeer& p, int protocol, const std::string& host) {
  IYMPPP* ppp = p.ppp;
  ppp->SetAuthProtocol(protocol);
  ppp->SetLCPMagic(static_cast<uint32_t>(cym_magic()));
  ppp->SetPPPSink(&p);
  ppp->SetHostName(host);
  ppp->SetEchoInterval(4);
  ppp->SetEchoFailures(6);
  ppp->SetRequirePeerAuth(true);
  ppp->SetOption(1);
  ppp->SetAuthSink(&p);
}
// Process-side manager.
inline void ConfigureProcessClient(CPeer& p, uint32_t jno, const std::string& user, const std::string& password) {
  // Unlike the server side, this one does not require the peer to authenticate; it only supplies
  // its own credentials.
  IYMPPP* ppp = p.ppp;
  ppp->SetAuthProtocol(PPP_AUTH_CHAP);
  ppp->SetLCPMagic(jno);
  ppp->SetPPPSink(&p);
  ppp->SetUserPassword(user, password);
  ppp->SetEchoInterval(4);
  ppp->SetEchoFailures(6);
  ppp->SetOption(1);
  ppp->SetAuthSink(&p);
}
// Cluster peer channel: both ends authenticate each other.
inline void ConfigurePeerChannel(CPeer& p, int protocol, uint32_t nodeId, const std::string& host,
                                 const std::string& user, const std::string& password) {
  IYMPPP* ppp = p.ppp;
  // Zero keeps the default of the PPP object, which is CHAP with MD5.
  if (protocol) ppp->SetAuthProtocol(protocol);
  ppp->SetLCPMagic(nodeId);
  ppp->SetPPPSink(&p);
  ppp->SetHostName(host);
  ppp->SetUserPassword(user, password);
  ppp->SetEchoInterval(4);
  ppp->SetEchoFailures(10);
  ppp->SetRequirePeerAuth(true);
  ppp->SetOption(1);
  ppp->SetAuthSink(&p);
  // This end starts ZOLMCP from OnAuthPeerSuccess, once the other node has proved itself.
  p.zolmcpOnAuthPeer = true;
}

// With the defaults, an unanswered request is given up after about 3 tries of 20 ms, short enough
// for a test to wait for.
inline PPPTimers FastTimers(unsigned int ms = 20, unsigned int tries = 3) {
  PPPTimers t;
  t.restartMs = ms;
  t.maxConfigure = tries;
  t.maxTerminate = 2;
  t.zolmcpResendMs = ms;
  t.zolmcpTries = tries;
  return t;
}

// Raw frames.
inline Bytes Packet(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data) {
  Bytes f = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol), code, id,
             static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
inline uint16_t Protocol(const Bytes& f) { return static_cast<uint16_t>((f[2] << 8) | f[3]); }
inline uint8_t Code(const Bytes& f) { return f[4]; }
inline uint8_t Id(const Bytes& f) { return f[5]; }
// The accessors do not check sizes; this one needs at least 8 bytes. It ignores the length field
// and returns everything up to the end of the frame.
inline Bytes Data(const Bytes& f) { return Bytes(f.begin() + 8, f.end()); }
inline int Feed(IYMPPP* ppp, const Bytes& f) { return ppp->Input(f.data(), f.size()); }

class PPPTest : public ::testing::Test {
 protected:
  void SetUp() override { CYMThreadManager::Instance()->Init(); }
  // Runs the loop and the wire until `done` or `ms` pass.
  bool Pump(const std::function<bool()>& done, int ms = 3000) {
    return zolm_test::PumpUntil([&] {
      // Delivered before the condition is tested, so `done` sees the effects of frames queued in
      // the previous turn.
      m_wire.Flush();
      return done();
    }, ms);
  }
  void PumpFor(int ms) {
    zolm_test::PumpUntil([&] {
      m_wire.Flush();
      // Never satisfied, so the loop runs for the full time and timers get their chance to fire.
      return false;
    }, ms);
  }
  CWire m_wire;
};

}  // namespace ppptest
