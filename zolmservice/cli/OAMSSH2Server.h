// SSH access to the command line: the OAM server's SSH listener, and one
// bridge per SSH session that carries its bytes to a TCP connection of the
// service's own telnet command line (where the user logs in again).
#pragma once

#include <string>
#include <unordered_map>

#include "moxbase/moxbase.h"
#include "moxssh2/moxssh2.h"
#include "tlayer/tlayer.h"

namespace zolm {
namespace zolmservice {

class COAMServer;
class COAMSSH2Server;

// Removes the telnet negotiation (IAC sequences) that the command line sends,
// so that an SSH terminal sees text only; IAC IAC stays one 255 byte. Keeps
// its state across blocks.
class CTelnetFilter {
 public:
  std::string Filter(const char* data, size_t length);

 private:
  enum State { kData, kIac, kOption, kSub, kSubIac };
  State m_state = kData;
};

// One bridge between an SSH session and a telnet connection.
class COAMSSH2Transport : public moxssh2::IYMSSHTransportSink,
                          public CYMReferenceControlT<CYMMutexThread>,
                          public tlayer::IYMAcceptorConnectorSink,
                          public tlayer::IYMTransportSink {
 public:
  COAMSSH2Transport(uint32_t id, COAMSSH2Server* server);
  ~COAMSSH2Transport() override;

  void OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* transport) override;
  void OnSSHDataSend(moxssh2::IYMSSHTransport* /*transport*/) override {}
  void OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* transport) override;

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId* id) override;
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* p) override;
  void OnSend(tlayer::IYMTransport* /*transport*/, tlayer::CYMTransportParameter* /*p*/) override {}
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  // Keeps the SSH transport and starts the TCP connection to the telnet port.
  void SetTransportHandle(moxssh2::IYMSSHTransport* transport);
  uint32_t GetId() const { return m_id; }

 private:
  void Teardown();

  uint32_t m_id;
  CYMAutoPtr<moxssh2::IYMSSHTransport> m_ssh;
  COAMSSH2Server* m_server;
  CYMAutoPtr<tlayer::IYMConnector> m_connector;
  CYMAutoPtr<tlayer::IYMTransport> m_tcp;
  CTelnetFilter m_filter;
  std::string m_early;  // input typed before m_tcp was up
};

class COAMSSH2Server : public moxssh2::IYMSSHAcceptorConnectorSink {
 public:
  // At most this many bridges exist at once.
  static constexpr uint32_t kMaxBridges = 80;

  explicit COAMSSH2Server(COAMServer* server);
  ~COAMSSH2Server() override;

  void OnSSHConnectIndication(long result, moxssh2::IYMSSHTransport* transport,
                              moxssh2::IYMSSHAcceptorConnectorId* id) override;
  // Checks the user accounts and answers the SSH layer: 0 or 10001.
  void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                const CYMString& submethod, const CYMInetAddr& peer) override;
  void OnAuthFailure(const CYMString&, const CYMString&, const CYMString&, const CYMInetAddr&) override {}

  // 0 listening, 10001 not listening, or the SSH layer's failure.
  int StartServer(const CYMString& address, const CYMString& port);
  // True while the listener is open.
  bool IsListening() const { return m_acceptor.Get() != nullptr; }
  int StopServer(long reason);
  const CYMString& GetTelnetIP() const;
  const CYMString& GetTelnetPort() const;
  void RemoveChannel(uint32_t id);
  size_t GetChannelCount() const { return m_channels.size(); }

 private:
  CYMAutoPtr<moxssh2::IYMSSHAcceptor> m_acceptor;
  COAMServer* m_server;
  CYMIDAllocator m_ids{1, kMaxBridges};
  std::unordered_map<uint32_t, CYMAutoPtr<COAMSSH2Transport>> m_channels;
};

}  // namespace zolmservice
}  // namespace zolm
