/*
 * Carries the bytes of SSH sessions to the telnet command line and back, one bridge per session.
 * The server checks the account, takes an id and stores a bridge in its map; the bridge then
 * connects to the telnet port over TCP. Typed bytes go out with 255 doubled, and output comes back
 * through a filter that drops telnet negotiation. Whichever side ends first, the bridge closes
 * both and has the server erase it and free its id.
 */
#include "zolmservice/cli/OAMSSH2Server.h"

#include <algorithm>
#include <cstdlib>

#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/OAMServer.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr unsigned char kByteIac = 255;
constexpr unsigned char kByteSb = 250;
constexpr unsigned char kByteSe = 240;
// WILL, WONT, DO and DONT are the consecutive values 251 to 254, so these two ends are enough for
// a range test.
constexpr unsigned char kByteWill = 251;
constexpr unsigned char kByteDont = 254;

// What a session may type before its command line connection is up.
constexpr size_t kMaxEarlyInput = 4096;

const char kNotReachable[] = "\r\nThe command line cannot be reached; closing.\r\n";

// The block borrows the bytes of `text` instead of owning them. A null transport or an empty text
// sends nothing.
void SendText(moxssh2::IYMSSHTransport* transport, const std::string& text) {
  if (!transport || text.empty()) return;
  CYMMessageBlock block(text.size(), text.data(), CYMMessageBlock::DONT_DELETE, text.size());
  transport->SendData(block);
}

}  // namespace

// ------------------------------------------------------------ telnet filter

std::string CTelnetFilter::Filter(const char* data, size_t length) {
  // Runs one byte at a time through a state kept in m_state, so a sequence split between two
  // blocks is still removed whole. For example 'a' 255 251 1 'b' gives "ab": 255 leads to kIac,
  // 251 to kOption, and 1 is swallowed as the option.
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (m_state) {
      case kData:
        if (c == kByteIac) {
          m_state = kIac;
        } else {
          out += static_cast<char>(c);
        }
        break;
      case kIac:
        if (c == kByteIac) {
          out += static_cast<char>(c);
          m_state = kData;
        } else if (c >= kByteWill && c <= kByteDont) {
          m_state = kOption;
        } else if (c == kByteSb) {
          m_state = kSub;
        } else {
          m_state = kData;  // a two-byte command
        }
        break;
      case kOption:
        m_state = kData;
        break;
      case kSub:
        if (c == kByteIac) m_state = kSubIac;
        break;
      case kSubIac:
        // Only IAC SE ends a subnegotiation. Another byte after IAC, such as the second half of a
        // doubled 255, belongs to its content and is dropped too.
        m_state = c == kByteSe ? kData : kSub;
        break;
    }
  }
  return out;
}

// ------------------------------------------------------------ bridge

COAMSSH2Transport::COAMSSH2Transport(uint32_t id, COAMSSH2Server* server) : m_id(id), m_server(server) {}

// Closes what is still held without going through Teardown(), which takes a reference to this
// object and so cannot run once destruction has begun.
COAMSSH2Transport::~COAMSSH2Transport() {
  if (m_ssh) m_ssh->Disconnect(0);
  if (m_connector) m_connector->CancelConnect();
  if (m_tcp) m_tcp->Disconnect(0);
}

// The bridge must already be in the server's map, because a connection that fails at once ends in
// Teardown(), which removes it from there.
void COAMSSH2Transport::SetTransportHandle(moxssh2::IYMSSHTransport* transport) {
  m_ssh = transport;
  if (m_connector) m_connector->CancelConnect();
  m_connector.Reset();
  if (!m_server) return;
  tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(1, m_connector);
  const CYMInetAddr telnet(m_server->GetTelnetIP().c_str(),
                           static_cast<uint16_t>(atoi(m_server->GetTelnetPort().c_str())));
  if (!m_connector || m_connector->AsycConnect(this, telnet) != CYM_OK) {
    CYM_TRACE(0, "COAMSSH2Transport::SetTransportHandle, no connection to the command line");
    SendText(m_ssh.Get(), kNotReachable);
    Teardown();
  }
}

void COAMSSH2Transport::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                            tlayer::IYMAcceptorConnectorId* /*id*/) {
  if (!transport) {
    // Without the command line the session has nothing to carry: say so and
    // end it rather than leave it open with its input dropped.
    CYM_TRACE(1, "COAMSSH2Transport::OnConnectIndication, the command line cannot be reached, result=" << result);
    SendText(m_ssh.Get(), kNotReachable);
    Teardown();
    return;
  }
  if (m_tcp) m_tcp->Disconnect(0);
  m_tcp = transport;
  m_tcp->OpenWithSink(this);
  if (!m_early.empty()) {
    std::string early;
    // Swapped out before sending, so the kept input goes out once and m_early is left empty.
    early.swap(m_early);
    CYMMessageBlock out(early.size(), early.data(), CYMMessageBlock::DONT_DELETE, early.size());
    m_tcp->SendData(out);
  }
}

void COAMSSH2Transport::OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* /*transport*/) {
  // A 255 byte typed on the terminal is data to the telnet side: doubled.
  const std::string data = block.FlattenChained();
  std::string escaped;
  escaped.reserve(data.size());
  for (char c : data) {
    escaped += c;
    if (static_cast<unsigned char>(c) == kByteIac) escaped += c;
  }
  if (!m_tcp) {
    // Typed before the command line's connection is up: kept for it, as a
    // terminal keeps typeahead, up to a bound.
    m_early.append(escaped, 0, std::min(escaped.size(), kMaxEarlyInput - std::min(m_early.size(), kMaxEarlyInput)));
    return;
  }
  CYMMessageBlock out(escaped.size(), escaped.data(), CYMMessageBlock::DONT_DELETE, escaped.size());
  m_tcp->SendData(out);
}

void COAMSSH2Transport::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* /*transport*/,
                                  tlayer::CYMTransportParameter* /*p*/) {
  if (!m_ssh) return;
  const std::string text = data.FlattenChained();
  SendText(m_ssh.Get(), m_filter.Filter(text.data(), text.size()));
}

void COAMSSH2Transport::OnSSHPeerDisconnect(long /*reason*/, moxssh2::IYMSSHTransport* /*transport*/) { Teardown(); }

void COAMSSH2Transport::OnDisconnect(long /*reason*/, tlayer::IYMTransport* /*transport*/) { Teardown(); }

// May run more than once, as either side can report its end: the handles and m_server are cleared
// on the first pass, so a later one closes nothing and doesn't remove the id again.
void COAMSSH2Transport::Teardown() {
  CYMAutoPtr<COAMSSH2Transport> self(this);  // the map may hold the last reference
  if (m_ssh) m_ssh->Disconnect(0);
  m_ssh.Reset();
  if (m_connector) m_connector->CancelConnect();
  m_connector.Reset();
  if (m_tcp) m_tcp->Disconnect(0);
  m_tcp.Reset();
  COAMSSH2Server* server = m_server;
  m_server = nullptr;
  if (server) server->RemoveChannel(m_id);
}

// ------------------------------------------------------------ server

COAMSSH2Server::COAMSSH2Server(COAMServer* server) : m_server(server) {}

COAMSSH2Server::~COAMSSH2Server() {
  StopServer(0);
  std::unordered_map<uint32_t, CYMAutoPtr<COAMSSH2Transport>> channels;
  // Each bridge's teardown calls RemoveChannel(), which would erase from the map during the loop.
  // With the map swapped out, that call finds nothing and returns.
  channels.swap(m_channels);
  for (auto& entry : channels) entry.second->OnSSHPeerDisconnect(0, nullptr);
}

int COAMSSH2Server::StartServer(const CYMString& address, const CYMString& port) {
  const CYMInetAddr local(address.c_str(), static_cast<uint16_t>(atoi(port.c_str())));
  const int created = moxssh2::IYMSSH::Instance()->CreateSSHAcceptor(m_acceptor);
  if (created != CYM_OK) return created;
  if (m_acceptor->StartListen(this, local, nullptr, nullptr) != CYM_OK) {
    // Releasing the acceptor after a failed listen keeps IsListening() false.
    m_acceptor->StopListen(0);
    m_acceptor.Reset();
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Ends only the listener; bridges already running stay in the map. A second call does nothing.
int COAMSSH2Server::StopServer(long reason) {
  if (m_acceptor) {
    m_acceptor->StopListen(reason);
    m_acceptor.Reset();
  }
  return CYM_OK;
}

const CYMString& COAMSSH2Server::GetTelnetIP() const { return m_server->GetTelnetIp(); }
const CYMString& COAMSSH2Server::GetTelnetPort() const { return m_server->GetTelnetPort(); }

void COAMSSH2Server::OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password,
                                              const CYMString& method, const CYMString& submethod,
                                              const CYMInetAddr& peer) {
  // The same account check as the telnet login, without its per-session
  // side effects (those belong to the telnet session that follows).
  long result = CYM_ERROR_FAILURE;
  CZOLM* zolm = m_server ? m_server->GetOwner() : nullptr;
  CYMString secret;
  if (zolm && !user.empty() && zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_COMMAND_LINE) == CYM_OK && secret == password) {
    result = CYM_OK;
  }
  if (m_acceptor) m_acceptor->SendAuthResult(result, method, submethod, peer);
}

void COAMSSH2Server::OnSSHConnectIndication(long /*result*/, moxssh2::IYMSSHTransport* transport,
                                            moxssh2::IYMSSHAcceptorConnectorId* /*id*/) {
  if (!transport) return;
  const uint32_t id = m_ids.Allocate();
  // Ids run from 1 to kMaxBridges, so 0 means that none is free.
  if (id == 0) {
    CYM_TRACE(1, "COAMSSH2Server::OnSSHConnectIndication, " << kMaxBridges << " sessions already: not served");
    return;
  }
  CYMAutoPtr<COAMSSH2Transport> bridge(new COAMSSH2Transport(id, this));
  transport->OpenWithSink(bridge.Get());
  // Stored before the connection starts: if that fails at once, RemoveChannel() must find the
  // entry to erase it and free the id. The local reference keeps the bridge alive until the call
  // returns.
  m_channels[id] = bridge;
  bridge->SetTransportHandle(transport);
}

// An unknown id is ignored, so an id is freed only together with its map entry. The local
// reference puts off a possible destruction of the bridge until the map and the id are settled.
void COAMSSH2Server::RemoveChannel(uint32_t id) {
  auto it = m_channels.find(id);
  if (it == m_channels.end()) return;
  CYMAutoPtr<COAMSSH2Transport> bridge = it->second;
  m_channels.erase(it);
  m_ids.Free(id);
}

}  // namespace zolmservice
}  // namespace zolm
