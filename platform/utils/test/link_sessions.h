// Both ends of the process-service link over any framed session adapter:
// the process end registers with a CZOLMRegisterClient, the service end
// answers with the register checks. Used by the loopback tests of every
// carrier.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZOLMConfig.h"
#include "ZOLMMessageSession.h"
#include "ZOLMRegister.h"

namespace link_test {

using namespace zolm::utils;

// The process end of the link. It is both the session and the sink of its register client: the
// client sends requests through SendRegisterRequest, and HandlePdu gives the responses back to it.
// Counters and lists record the outcome for the tests.
template <class Base>
class CProcessEnd : public CZOLMMessageSessionT<Base>, public IZOLMRegisterClientSink {
 public:
  explicit CProcessEnd(uint16_t guard) : CZOLMMessageSessionT<Base>(ZOLM_SIDE_PROCESS), m_client(this, guard) {
    m_client.SetLocation(2, 1, 3, 7);
    m_client.SetProcess("app", 4242);
    m_client.SetInterval(CYMTimeValue(0, 50000));
  }

  void HandlePdu(const char* msg, unsigned long length) override {
    if (ZOLMGetMessageType(msg) == ZOLM_REGISTER_RESPONSE) {
      m_client.HandleRegisterResponse(msg, length);
    } else {
      // Everything but a register response is copied whole, header included, because msg belongs
      // to the session.
      m_pdus.emplace_back(msg, length);
    }
  }
  int SendRegisterRequest(CYMMessageBlock& request) override { return static_cast<int>(this->SendMsg(request)); }
  void OnRegistered(const CZOLMRegisterResponse& response, const Json::Value* record) override {
    ++m_registered;
    m_response = response;
    // The record may be null; m_recordName then keeps its former value.
    if (record) m_recordName = (*record)["processname"].asString();
  }
  void OnRegisterRefused(const CZOLMRegisterResponse&) override { ++m_refused; }

  void OnPeerDisconnect(long reason) override {
    m_disconnects.push_back(reason);
    m_client.Stop();
  }
  void OnConnected(long result) override {
    m_connected.push_back(result);
    // Registration starts only once the carrier is connected, and both kinds of ending stop it, so
    // no request is sent over a lost link.
    m_client.Start();
  }
  // Without override, as with the two callbacks below, so the class compiles whether or not Base
  // declares them.
  void OnRcvBufferOverFlow(unsigned int) {}
  // Shared-memory adapters only.
  void OnClose() {
    ++m_closes;
    m_client.Stop();
  }
  void OnConnectFailure(long result) { m_connectFailures.push_back(result); }

  CZOLMRegisterClient m_client;
  CZOLMRegisterResponse m_response;
  std::string m_recordName;
  int m_registered = 0, m_refused = 0, m_closes = 0;
  std::vector<std::string> m_pdus;
  std::vector<long> m_disconnects, m_connected, m_connectFailures;
};

template <class Base>
class CServiceEnd : public CZOLMMessageSessionT<Base> {
 public:
  // The config is kept by reference and read again for each accepted request, so it must outlive
  // the session.
  explicit CServiceEnd(const CZOLMConfig& config) : CZOLMMessageSessionT<Base>(ZOLM_SIDE_SERVICE), m_config(config) {
    m_context.boundToNode = true;
    m_context.guard = ZOLMGetRegisterGuard(config);
    m_context.node = CZOLMNodeAddress(1, 2, 3);
  }

  void HandlePdu(const char* msg, unsigned long length) override {
    if (ZOLMGetMessageType(msg) != ZOLM_REGISTER_REQUEST) {
      m_pdus.emplace_back(msg, length);
      return;
    }
    CZOLMRegisterRequest request;
    // Decision and request are recorded before anything is answered, so refused and unanswered
    // requests can be checked too.
    m_decisions.push_back(ZOLMCheckRegisterRequest(msg, length, m_context, request));
    m_requests.push_back(request);
    if (m_decisions.back() == ZOLM_REGISTER_REFUSE) {
      // The refusal goes out before the carrier closes.
      CYMMessageBlock* refusal = ZOLMBuildFailureRegisterResponse(request.sequence, 0);
      this->SendMsg(*refusal);
      refusal->DestroyChained();
      this->Close(0);
      return;
    }
    // Any decision other than accept or refuse gets no answer and leaves the connection open.
    if (m_decisions.back() != ZOLM_REGISTER_ACCEPT) return;
    CZOLMRegisterResponse response;
    response.SetSettings(m_config);
    // Echoes the request's sequence so that the process end can match the answer to its request.
    response.sequence = request.sequence;
    response.clusterid = 2;
    response.datacenterid = 1;
    response.nodeid = 3;
    response.proxy = m_config.m_AutoRestart ? 1 : 0;
    response.dataaddr = CYMInetAddr("10.9.8.7:4446");
    // The requested name travels back in the JSON record and ends up in the process end's
    // m_recordName, which shows that the record survived both directions.
    response.json = "{\"processname\":\"" + std::string(request.name) + "\"}";
    CYMMessageBlock* block = nullptr;
    ASSERT_EQ(0, ZOLMBuildRegisterResponse(response, block));
    m_sendResult = static_cast<int>(this->SendMsg(*block));
    // SendMsg does not take the block over; it is released here after the send, as the refusal is
    // above.
    block->DestroyChained();
  }
  void OnPeerDisconnect(long reason) override { m_disconnects.push_back(reason); }
  void OnConnected(long) override {}
  void OnRcvBufferOverFlow(unsigned int) {}
  void OnClose() { ++m_closes; }
  void OnConnectFailure(long) {}

  const CZOLMConfig& m_config;
  CZOLMRegisterContext m_context;
  std::vector<ZOLMRegisterDecision> m_decisions;
  std::vector<CZOLMRegisterRequest> m_requests;
  std::vector<std::string> m_pdus;
  std::vector<long> m_disconnects;
  int m_closes = 0;
  // Stays -1 until an accepting response has been handed to SendMsg, so "not sent" differs from a
  // result of 0.
  int m_sendResult = -1;
};

}  // namespace link_test
