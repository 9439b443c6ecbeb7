// Both ends of a process-service link for the manager's loopback tests and
// its benchmark: a transport owner that carries a CZOLMManager over a framed
// session adapter, and a small service end that answers register requests
// (optionally after CHAP authentication) and records what it receives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ZOLMIPCStreamBase.h"
#include "ZOLMManager.h"
#include "ZOLMMessageSession.h"
#include "ZOLMRegister.h"
#include "ZOLMShmIPCStreamBase.h"
#include "ZOLMTCPSessionBase.h"
#include "moxppp/moxppp.h"

namespace manager_link {

using namespace zolm;
using namespace zolm::utils;

// Records the callbacks of one application.
class CRecordingSink : public IZOLMProcessSink {
 public:
  void OnProcessUpdateState(const CZOLMProcess& p) override { m_updates.push_back(p.GetProcessName()); }
  void OnProcessShutdown() override { ++m_shutdowns; }
  void OnBootOK() override { ++m_bootOK; }
  // Keeps the two pointers as they come, without copying what they point to, so a test that reads
  // m_argv after the call relies on the manager keeping that array alive.
  void OnProcessRun(int argc, char** argv, IZOLMProcess* process) override {
    ++m_runs;
    m_argc = argc;
    m_argv = argv;
    m_process = process;
  }
  void OnNodeConnected(const CZOLMNode& node) override {
    m_nodeEvents.push_back("up " + std::to_string(node.GetNodeId()));
  }
  void OnPeerConnected(const CZOLMApp& app) override { m_appEvents.push_back("up " + std::to_string(app.GetJno())); }
  void OnNodeDisconnect(const CZOLMNode& node) override {
    m_nodeEvents.push_back("down " + std::to_string(node.GetNodeId()));
  }
  void OnPeerDisconnect(const CZOLMApp& app) override { m_appEvents.push_back("down " + std::to_string(app.GetJno())); }
  // The chain is flattened into a string of its own, so the record does not depend on the block
  // after the callback returns. Packet and sender are pushed together: entry i of m_packets came
  // from entry i of m_packetFrom.
  void OnPacketRcv(CYMMessageBlock& data, const CZOLMAddress& from) override {
    m_packets.push_back(data.FlattenChained());
    m_packetFrom.push_back(from);
  }
  void OnPacketRcvFromPeerNode(CYMMessageBlock& data, const CZOLMAddress& from) override {
    m_peerPackets.push_back(data.FlattenChained());
    m_peerPacketFrom.push_back(from);
  }

  // m_argc starts at -1 so that a run delivered with zero arguments can be told from no run at
  // all.
  int m_runs = 0, m_bootOK = 0, m_shutdowns = 0, m_argc = -1;
  char** m_argv = nullptr;
  IZOLMProcess* m_process = nullptr;
  std::vector<std::string> m_updates, m_nodeEvents, m_appEvents, m_packets, m_peerPackets;
  std::vector<CZOLMAddress> m_packetFrom, m_peerPacketFrom;
};

// The transport owner over one session adapter (fast IPC, shared-memory IPC
// or TCP). It holds its manager by one reference.
template <class Base>
class COwner : public Base, public CZOLMManagerSink {
 public:
  COwner() : m_manager(new CZOLMManager(this)) {}
  ~COwner() override {
    // The transport is closed while the manager is still held, because the session callbacks below
    // go through m_manager without testing it.
    this->Close(0);
    m_manager.Reset();
  }

  CZOLMManager* Manager() { return m_manager.Get(); }

  // CZOLMManagerSink
  int OnSendMessage(CYMMessageBlock& message) override {
    // Counts attempts, not deliveries: a message turned away for lack of a transport is counted
    // too.
    ++m_sends;
    if (!this->GetTransport()) return CYM_ERROR_NOT_INITIALIZED;
    return static_cast<int>(this->SendMsg(message));
  }
  const CYMAddr* GetPeerZOLMAddr() override { return &this->GetPeerAddr(); }
  const CYMAddr* GetLocalZOLMAddr() override { return &this->GetLocalAddr(); }
  int IPCConnectToZOLMService(uint16_t, const CYMIPCAddr& addr) override {
    // Only the instantiation whose adapter takes this kind of address compiles the Connect call;
    // for the other adapters the branch is discarded, and the start operation gets an error
    // instead.
    if constexpr (std::is_same<Base, CZOLMIPCStreamBase>::value) {
      return static_cast<int>(this->Connect(addr));
    } else {
      (void)addr;
      return CYM_ERROR_NOT_SUPPORTED;
    }
  }
  int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& addr) override {
    if constexpr (std::is_same<Base, CZOLMShmIPCStreamBase>::value) {
      // The local end is named by the process's own number and the service id, so process 7 with
      // service id 1 connects from (7, 1). The number is read back from the manager, which must
      // therefore have stored it before it asks for the connect.
      qmemipc::CYMShmIPCAddr local(m_manager->GetLocalJno(), serviceId);
      return static_cast<int>(this->Connect(addr, &local));
    } else {
      (void)serviceId;
      (void)addr;
      return CYM_ERROR_NOT_SUPPORTED;
    }
  }
  int TCPConnectToZOLMService(uint16_t, const CYMInetAddr& addr) override {
    if constexpr (std::is_same<Base, CZOLMTCPSessionBase>::value) {
      return static_cast<int>(this->Connect(addr));
    } else {
      (void)addr;
      return CYM_ERROR_NOT_SUPPORTED;
    }
  }
  void OnShutdownProcess() override {
    ++m_shutdowns;
    this->Close(0);
  }
  void OnLinkBroken(long) override {
    ++m_broken;
    this->Close(0);
  }

  // The session adapter
  unsigned long HandleMessage(const char* data, unsigned long length) override {
    // The manager's count of consumed bytes is handed back unchanged. Zero means that no whole
    // message is there yet, or that the link was reported broken.
    return static_cast<unsigned long>(m_manager->HandleMessage(data, length));
  }
  void OnPeerDisconnect(long reason) override {
    ++m_disconnects;
    m_manager->OnPeerDisconnect(reason);
  }
  void OnConnected(long result) override {
    ++m_connects;
    m_manager->OnConnected(result);
  }
  void OnRcvBufferOverFlow(unsigned int) override {}
  // Shared-memory IPC only.
  void OnClose() {
    // A close of the shared-memory adapter is passed on as a peer disconnect with reason 0, so the
    // manager sees one kind of link loss whatever the transport.
    ++m_disconnects;
    m_manager->OnPeerDisconnect(0);
  }
  // Goes straight to the manager, so a failure reported this way does not raise m_connects.
  void OnConnectFailure(long result) { m_manager->OnConnected(result); }

  int m_sends = 0, m_shutdowns = 0, m_broken = 0, m_disconnects = 0, m_connects = 0;

 private:
  CYMAutoPtr<CZOLMManager> m_manager;
};

// ANSWER_NONE still records the request but sends nothing back, which leaves the process repeating
// it.
enum ServiceMode { ANSWER_ACCEPT, ANSWER_REFUSE, ANSWER_NONE };

// The service end of one attached process.
template <class Base>
class CTestService : public CZOLMMessageSessionT<Base>, public moxppp::IYMPPPSink, public moxppp::IYMPPPAuthSink {
 public:
  CTestService() : CZOLMMessageSessionT<Base>(ZOLM_SIDE_SERVICE) {}
  ~CTestService() override {
    // PPP goes down before the session closes, since its output leaves through this session's
    // SendMsg. m_ppp is null unless RequireChap was called.
    if (m_ppp) m_ppp->LowerLayerDown(0);
    this->Close(0);
  }

  // Authenticates the process with CHAP before it may register.
  void RequireChap(const std::string& user, const std::string& secret) {
    m_user = user;
    m_secret = secret;
    // From here on m_ppp is set, and that alone makes HandlePdu hold back register requests until
    // m_authenticated is true.
    moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp);
    // The process side runs in this process too: the service compares its
    // challenges with its own only.
    m_ppp->SetChallengeDomain(0x5E41);
    m_ppp->SetRequirePeerAuth(true);
    m_ppp->SetAuthProtocol(moxppp::PPP_AUTH_CHAP);
    m_ppp->SetHostName("zolm");
    m_ppp->SetPPPSink(this);
    m_ppp->SetAuthSink(this);
    // Open comes last so that the options, the credentials and both sinks are in place for
    // whatever the exchange calls back.
    m_ppp->Open();
  }

  // Sorts messages three ways: PPP frames feed the authentication, register requests are answered
  // according to m_mode, and the rest are counted and perhaps kept.
  void HandlePdu(const char* msg, unsigned long length) override {
    const uint16_t type = ZOLMGetMessageType(msg);
    if (type == ZOLM_PPP) {
      // The frame follows the 12-byte header, whose bytes 8 to 11 hold the body length in
      // big-endian order.
      if (m_ppp) m_ppp->Input(reinterpret_cast<const unsigned char*>(msg + 12), CYMGetBE32(msg + 8));
      return;
    }
    if (type != ZOLM_REGISTER_REQUEST) {
      // The handler runs before m_messages rises, so a thread that waits on the count sees it move
      // only after the handler has returned.
      if (m_onMessage) m_onMessage(msg, length);
      ++m_messages;
      m_bytes += length;
      if (m_keep) m_pdus.emplace_back(msg, length);
      return;
    }
    if (m_ppp && !m_authenticated) {
      // An early request is counted but neither recorded nor answered. The process has to send
      // another one after authentication to get registered.
      ++m_unauthenticatedRequests;
      return;
    }
    CZOLMRegisterRequest request;
    if (ZOLMParseRegisterRequest(msg, length, request) != CYM_OK) return;
    // Recorded before the mode is looked at, so m_requests also shows the requests that are
    // refused or left unanswered.
    m_requests.push_back(request);
    m_requestBytes.emplace_back(msg, length);
    if (m_mode == ANSWER_NONE) return;
    if (m_mode == ANSWER_REFUSE) {
      CYMMessageBlock* refusal = ZOLMBuildFailureRegisterResponse(request.sequence, 0);
      this->SendMsg(*refusal);
      // SendMsg leaves the block with its caller, so the chain is destroyed here, as after the
      // other sends in this class.
      refusal->DestroyChained();
      return;
    }
    CZOLMRegisterResponse response;
    // The sequence must be echoed: the manager ignores an answer whose sequence is not that of its
    // latest request.
    response.sequence = request.sequence;
    response.settings.ZOLMSHMSize = 30000;
    response.settings.ReConnectInMs = 2000;
    response.dataaddr = CYMInetAddr("10.9.8.7:4446");
    response.json = m_json;
    CYMMessageBlock* block = nullptr;
    if (ZOLMBuildRegisterResponse(response, block) == CYM_OK) {
      this->SendMsg(*block);
      block->DestroyChained();
    }
  }
  // Sends raw bytes to the process.
  long SendRaw(const std::string& bytes) { return this->SendMsg(bytes.data(), bytes.size()); }

  void OnPeerDisconnect(long) override { ++m_disconnects; }
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) override {}
  void OnClose() { ++m_disconnects; }
  void OnConnectFailure(long) {}

  // PPP: the service authenticates the process.
  void OnPPPOutput(unsigned char* frame, size_t length) override {
    // Wraps the frame in the same header that HandlePdu strips from incoming PPP messages. A frame
    // that cannot be built into a message is dropped.
    CYMMessageBlock* block = nullptr;
    if (ZOLMBuildMessage(ZOLM_PPP, 0, frame, length, block) != CYM_OK) return;
    this->SendMsg(*block);
    block->DestroyChained();
  }
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override { m_ppp->LinkEstablishedContinue(); }
  void OnLinkTerminated(const CYMString&) override {}
  void OnLinkDown(const CYMString&) override {}
  // Opens the gate in HandlePdu for register requests.
  void OnAuthPeerSuccess(int, int, char*, int) override { m_authenticated = true; }
  void OnAuthPeerFail(int) override { ++m_authFailures; }
  void OnAuthenWithPeerFail(int) override {}
  void OnAuthenWithPeerSuccess(int) override {}
  CYMString GetSecret(const CYMString&) override { return CYMString(); }
  void OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) override {
    const bool known = user == CYMString(m_user);
    // The id ties the answer to its request. A known user gets status 0 and the secret, another
    // user gets status 1 and an empty secret.
    m_ppp->AnswerSecretRequest(id, protocol, known ? 0 : 1, user, known ? CYMString(m_secret) : CYMString(),
                               known ? "ok" : "fail");
  }

  ServiceMode m_mode = ANSWER_ACCEPT;
  // Called for every message but registration and PPP.
  std::function<void(const char* msg, unsigned long length)> m_onMessage;
  // Goes out as the record of each accepting response, so a test that replaces it with text that
  // is not JSON leaves the manager unregistered.
  std::string m_json = "{\"jsonparam\":{\"name\":\"value\"}}";
  // When this is false m_pdus stays empty while the counters still rise, so a long run does not
  // pile up message copies.
  bool m_keep = true;  // keep each message received
  std::vector<CZOLMRegisterRequest> m_requests;
  std::vector<std::string> m_requestBytes;
  std::vector<std::string> m_pdus;
  // Read by other threads (the benchmark).
  std::atomic<size_t> m_messages{0};
  size_t m_bytes = 0;
  int m_disconnects = 0, m_unauthenticatedRequests = 0, m_authFailures = 0;
  bool m_authenticated = false;

 private:
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  std::string m_user, m_secret;
};

// Records each datagram a data channel delivers, with its source and sender.
class CRecordingDataSink : public IZOLMDataChannelSink {
 public:
  // The three vectors grow together, so one index gives a datagram, its source and its sender.
  void OnDataReceive(CYMMessageBlock& data, const CZOLMAddress& source, const CYMInetAddr& from) override {
    m_data.push_back(data.FlattenChained());
    m_sources.push_back(source);
    m_from.push_back(from);
  }
  std::vector<std::string> m_data;
  std::vector<CZOLMAddress> m_sources;
  std::vector<CYMInetAddr> m_from;
};

}  // namespace manager_link
