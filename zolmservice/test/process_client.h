// A small process side for the service tests: a framed session over one of
// the carriers' session bases that registers with CZOLMRegisterClient, can
// run PPP as the authenticated side (tcp), and records what it receives.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZOLMMessage.h"
#include "ZOLMMessageSession.h"
#include "ZOLMRegister.h"
#include "moxppp/moxppp.h"
#include "testsupport.h"

namespace zolm_service_test {

using namespace zolm::utils;

// The pid test processes register with: one of a child that has ended, so
// it is neither this process (the service's own attachment is treated
// apart) nor a process another run may have under its process manager.
inline uint32_t TestProcessPid() {
  static const pid_t pid = [] {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    return child;
  }();
  return static_cast<uint32_t>(pid);
}

template <class Base>
class CTestProcess : public CZOLMMessageSessionT<Base>, public IZOLMRegisterClientSink, public moxppp::IYMPPPSink {
 public:
  CTestProcess(uint16_t guard, uint16_t jno, const std::string& name = "app")
      : CZOLMMessageSessionT<Base>(ZOLM_SIDE_PROCESS), m_client(this, guard) {
    m_client.SetLocation(2, 1, 3, jno);
    m_client.SetProcess(name, TestProcessPid());
    m_client.SetInterval(CYMTimeValue(0, 100000));
  }
  ~CTestProcess() override {
    m_client.Stop();
    if (m_ppp) m_ppp->LowerLayerDown(0);
  }

  // Run PPP as the side that authenticates itself before registering.
  void UsePPP(const std::string& user, const std::string& password) {
    moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp);
    m_ppp->SetPPPSink(this);
    m_ppp->SetUserPassword(user, password);
    m_ppp->SetOption(1);
  }
  // Connects, and again after each failed attempt (a server's socket path
  // exists a moment before it listens); true once connected.
  template <class Addr>
  bool ConnectWhenListening(const Addr& peer, int timeoutMs) {
    size_t failures = m_disconnects.size();
    if (this->Connect(peer) != CYM_OK) return false;
    return zolm_test::PumpUntil(
        [&] {
          if (!m_connected.empty()) return true;
          if (m_disconnects.size() > failures) {
            failures = m_disconnects.size();
            this->Connect(peer);
          }
          return false;
        },
        timeoutMs);
  }
  // Registration starts on connect (or after CHAP) unless switched off.
  void SetAutoRegister(bool on) { m_autoRegister = on; }

  void HandlePdu(const char* msg, unsigned long length) override {
    const uint16_t type = ZOLMGetMessageType(msg);
    if (type == ZOLM_PPP && m_ppp) {
      m_ppp->Input(msg + kZOLMHeaderSize, length - kZOLMHeaderSize);
      return;
    }
    if (type == ZOLM_REGISTER_RESPONSE) {
      m_responses.emplace_back(msg, length);
      m_client.HandleRegisterResponse(msg, length);
      return;
    }
    m_pdus.emplace_back(msg, length);
  }
  std::vector<uint16_t> Types() const {
    std::vector<uint16_t> out;
    for (const std::string& pdu : m_pdus) out.push_back(ZOLMGetMessageType(pdu.data()));
    return out;
  }

  int SendRegisterRequest(CYMMessageBlock& request) override { return static_cast<int>(this->SendMsg(request)); }
  void OnRegistered(const CZOLMRegisterResponse&, const Json::Value*) override { ++m_registered; }
  void OnRegisterRefused(const CZOLMRegisterResponse&) override { ++m_refused; }

  void OnPeerDisconnect(long reason) override {
    m_disconnects.push_back(reason);
    m_client.Stop();
  }
  void OnConnected(long result) override {
    m_connected.push_back(result);
    if (m_ppp) {
      m_ppp->Open();
    } else if (m_autoRegister) {
      m_client.Start();
    }
  }
  void OnRcvBufferOverFlow(unsigned int) override {}
  void OnClose() { m_disconnects.push_back(0); }
  void OnConnectFailure(long result) { m_disconnects.push_back(result); }

  // PPP, the authenticated side.
  void OnPPPOutput(unsigned char* frame, size_t length) override {
    this->SendZOLMMessage(ZOLM_PPP, 0, reinterpret_cast<const char*>(frame), length);
  }
  void OnPPPPayload(unsigned char*, size_t) override {}
  void GetPPPStats(moxppp::pppd_stats&) override {}
  void OnLinkEstablished() override { m_ppp->LinkEstablishedContinue(); }
  void OnLinkTerminated(const CYMString&) override { ++m_pppFailures; }
  void OnLinkDown(const CYMString&) override { ++m_pppFailures; }
  void OnAuthPeerSuccess(int, int, char*, int) override {}
  void OnAuthPeerFail(int) override {}
  void OnAuthenWithPeerFail(int) override { ++m_pppFailures; }
  void OnAuthenWithPeerSuccess(int) override {
    ++m_authenticated;
    if (m_autoRegister) m_client.Start();
  }
  CYMString GetSecret(const CYMString&) override { return CYMString(); }

  CZOLMRegisterClient m_client;
  CYMAutoPtr<moxppp::IYMPPP> m_ppp;
  bool m_autoRegister = true;
  int m_registered = 0, m_refused = 0, m_authenticated = 0, m_pppFailures = 0;
  std::vector<std::string> m_responses, m_pdus;
  std::vector<long> m_disconnects, m_connected;
};

}  // namespace zolm_service_test
