/*
 * Turns SSH sessions into NETCONF transports that exchange whole messages, and starts or stops the
 * four kinds of endpoint those sessions come from. Received bytes gather in a transport's buffer,
 * are cut at the end-of-message marker and go to the user's sink; outgoing messages get the marker
 * appended. An endpoint wraps an SSH object, and its connect callback wraps the new SSH session
 * and hands it to the user. A null m_ssh marks a transport or endpoint as closed or not yet
 * started.
 */
#include "moxnetconf/moxnetconf.h"

#include <cstring>

namespace moxnetconf {

const char kNetConfMarker[] = "]]>]]>";

namespace {
constexpr size_t kMarkerLength = sizeof(kNetConfMarker) - 1;
}

// ------------------------------------------------------------ transport

CYMNetConfTransportBase::CYMNetConfTransportBase(moxssh2::IYMSSHTransport* ssh) : m_ssh(ssh) {
  // The SSH layer may deliver from here on, before the user has set a sink. A message completed in
  // that gap is cut from the buffer and dropped, so call OpenWithSink inside the connect callback.
  if (m_ssh) m_ssh->OpenWithSink(this);
}

CYMNetConfTransportBase::~CYMNetConfTransportBase() = default;

int CYMNetConfTransportBase::OpenWithSink(IYMNetConfTransportSink* sink) {
  m_sink = sink;
  return CYM_OK;
}

// Dropping m_ssh is what closes the transport: later sends and received blocks then do nothing,
// and a second call returns CYM_OK. The receive loop also watches it, so a user may call this from
// OnNetConfDataReceive.
int CYMNetConfTransportBase::NetConfDisconnect(long reason) {
  if (m_ssh) m_ssh->Disconnect(reason);
  m_ssh.Reset();
  return CYM_OK;
}

// The message must not contain the marker, since the receiver would cut it in two there. An empty
// message goes out as the 6 marker bytes.
int CYMNetConfTransportBase::SendNetConfData(const CYMString& message) {
  if (!m_ssh) return CYM_OK;
  CYMString framed = message + kNetConfMarker;
  CYMMessageBlock block(framed.size(), framed.data(), CYMMessageBlock::DONT_DELETE, framed.size());
  return m_ssh->SendData(block);
}

void CYMNetConfTransportBase::OnSSHDataReceive(CYMMessageBlock& block, moxssh2::IYMSSHTransport* /*transport*/) {
  if (!m_ssh) return;
  // A marker may straddle blocks: look again from just before the old end.
  const size_t from = m_buffer.size() > kMarkerLength ? m_buffer.size() - (kMarkerLength - 1) : 0;
  // The search start has to be taken before this append. With 11 bytes held it is 6, so a marker
  // whose first 5 bytes came earlier is still found and older bytes are not scanned again.
  m_buffer += block.FlattenChained();
  CYMAutoPtr<CYMNetConfTransportBase> self(this);  // the user may let go in a callback
  size_t at = m_buffer.find(kNetConfMarker, from);
  while (m_ssh && at != std::string::npos) {
    CYMString message = m_buffer.substr(0, at);
    // The message leaves the buffer before the callback, so the next search starts at 0 on bytes
    // not yet delivered.
    m_buffer.erase(0, at + kMarkerLength);
    if (m_sink) m_sink->OnNetConfDataReceive(message, this);
    at = m_buffer.find(kNetConfMarker);
  }
  // Checked after the loop, so complete messages do not count, just the unfinished rest. Exactly
  // 16 MiB is still kept; one byte more ends the session.
  if (m_ssh && m_buffer.size() > kNetConfMaxBuffer) {
    CYM_TRACE(0, "CYMNetConfTransportBase::OnSSHDataReceive, " << m_buffer.size()
                                                               << " bytes without an end of message: disconnected");
    m_buffer.clear();
    m_ssh->Disconnect(0);
    // Released before the sink is told, so a send or disconnect from that callback finds no
    // session and does nothing.
    m_ssh.Reset();
    if (m_sink) m_sink->OnNetConfPeerDisconnect(CYM_ERROR_STREAM, this);
  }
}

// An unfinished message in the buffer is not delivered. The extra reference keeps the object alive
// if the user releases it in the callback.
void CYMNetConfTransportBase::OnSSHPeerDisconnect(long reason, moxssh2::IYMSSHTransport* /*transport*/) {
  CYMAutoPtr<CYMNetConfTransportBase> self(this);
  if (m_sink) m_sink->OnNetConfPeerDisconnect(reason, this);
}

// ------------------------------------------------------------ endpoints

namespace {

// The SSH face every endpoint shares: sessions become NETCONF transports,
// logins and their failures go to the user's sink.
template <class Interface>
class CNetConfEndpoint : public Interface,
                         public moxssh2::IYMSSHAcceptorConnectorSink,
                         public CYMReferenceControlT<CYMMutexThread> {
 public:
  bool IsConnector() override { return true; }

  void OnSSHConnectIndication(long result, moxssh2::IYMSSHTransport* transport,
                              moxssh2::IYMSSHAcceptorConnectorId* /*id*/) override {
    CYMAutoPtr<CNetConfEndpoint> self(this);
    // Success without a transport is reported as CYM_ERROR_FAILURE, so the user sees CYM_OK only
    // together with a transport.
    if (result != CYM_OK || !transport) {
      // A failed start is told, not kept silent.
      if (m_sink) m_sink->OnNetConfConnectIndication(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, this);
      return;
    }
    // This reference ends with the function, so the user must take one in the callback to keep the
    // session.
    CYMAutoPtr<CYMNetConfTransportBase> netconf(new CYMNetConfTransportBase(transport));
    if (m_sink) m_sink->OnNetConfConnectIndication(CYM_OK, netconf.Get(), this);
  }
  void OnSSHAuthenticateRequest(const CYMString& user, const CYMString& password, const CYMString& method,
                                const CYMString& submethod, const CYMInetAddr& peer) override {
    if (m_sink) m_sink->OnNetConfAuthenticateRequest(user, password, method, submethod, peer);
  }
  void OnAuthFailure(const CYMString& authList, const CYMString& user, const CYMString& password,
                     const CYMInetAddr& peer) override {
    if (m_sink) m_sink->OnNetConfAuthFailure(authList, user, password, peer);
  }

 protected:
  // Borrowed from the user and set when an endpoint starts; it must stay valid as long as
  // callbacks can come.
  IYMNetConfAcceptorConnectorSink* m_sink = nullptr;
};

class CYMNetConfClient : public CNetConfEndpoint<IYMNetConfConnector> {
 public:
  ~CYMNetConfClient() override { CancelNetConfConnect(); }
  int AsycNetConfConnect(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& server, const CYMString& user,
                         const CYMString& password, const CYMString& key, bool flag, const char* text,
                         CYMTimeValue* timeout) override {
    m_sink = sink;
    const int made = moxssh2::IYMSSH::Instance()->CreateSSHConnector(m_ssh);
    if (made != CYM_OK) return made;
    return m_ssh->AsycConnect(this, server, user, password, key, true, "netconf", flag, text, timeout);
  }
  int CancelNetConfConnect() override {
    if (m_ssh) m_ssh->CancelConnect(0);
    m_ssh.Reset();
    return CYM_OK;
  }

 private:
  CYMAutoPtr<moxssh2::IYMSSHConnector> m_ssh;
};

class CYMNetConfServer : public CNetConfEndpoint<IYMNetConfAcceptor> {
 public:
  ~CYMNetConfServer() override { StopListen(0); }
  int StartListen(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& local, const char* text,
                  CYMTimeValue* timeout) override {
    m_sink = sink;
    if (moxssh2::IYMSSH::Instance()->CreateSSHAcceptor(m_ssh) != CYM_OK) return CYM_ERROR_FAILURE;
    return m_ssh->StartListen(this, local, text, timeout);
  }
  int StopListen(long reason) override {
    if (m_ssh) m_ssh->StopListen(reason);
    m_ssh.Reset();
    return CYM_OK;
  }
  int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                     const CYMInetAddr& peer) override {
    if (!m_ssh) return CYM_ERROR_FAILURE;
    return m_ssh->SendAuthResult(result, method, submethod, peer);
  }

 private:
  CYMAutoPtr<moxssh2::IYMSSHAcceptor> m_ssh;
};

// Listens for the connection yet is the NETCONF client, so it takes the user, password and key to
// log in with.
class CYMNetConfCallHomeServerAcceptor : public CNetConfEndpoint<IYMNetConfAcceptorCallHome> {
 public:
  ~CYMNetConfCallHomeServerAcceptor() override { StopListen(0); }
  int StartListen(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& local, const CYMString& user,
                  const CYMString& password, const CYMString& key, bool flag, const char* text,
                  CYMTimeValue* timeout) override {
    m_sink = sink;
    if (moxssh2::IYMSSH::Instance()->CreateCallHomeAcceptor(m_ssh) != CYM_OK) return CYM_ERROR_FAILURE;
    return m_ssh->StartListen(this, local, user, password, key, true, "netconf", flag, text, timeout);
  }
  int StopListen(long reason) override {
    if (m_ssh) m_ssh->StopListen(reason);
    m_ssh.Reset();
    return CYM_OK;
  }

 private:
  CYMAutoPtr<moxssh2::IYMSSHCallHomeAcceptor> m_ssh;
};

// Dials out yet is the NETCONF server, so it takes no login of its own and answers the peer's
// through SendAuthResult.
class CYMNetConfCallHomeServerConnector : public CNetConfEndpoint<IYMNetConfConnectorCallHome> {
 public:
  ~CYMNetConfCallHomeServerConnector() override { CancelNetConfConnect(0); }
  int AsycNetConfConnect(IYMNetConfAcceptorConnectorSink* sink, const CYMInetAddr& client, const char* text,
                         CYMTimeValue* timeout) override {
    m_sink = sink;
    const int made = moxssh2::IYMSSH::Instance()->CreateCallHomeConnector(m_ssh);
    if (made != CYM_OK) return made;
    return m_ssh->AsycConnect(this, client, text, timeout);
  }
  int CancelNetConfConnect(long reason) override {
    if (m_ssh) m_ssh->CancelConnect(reason);
    m_ssh.Reset();
    return CYM_OK;
  }
  int SendAuthResult(long result, const CYMString& method, const CYMString& submethod,
                     const CYMInetAddr& peer) override {
    if (m_ssh) m_ssh->SendAuthResult(result, method, submethod, peer);
    return CYM_OK;
  }

 private:
  CYMAutoPtr<moxssh2::IYMSSHCallHomeConnector> m_ssh;
};

class CYMMoxNetConfManager : public IYMMoxNetConf {
 public:
  template <class I, class C>
  static int Make(CYMAutoPtr<I>& out) {
    // The nothrow form gives null instead of an exception when memory runs out, which becomes an
    // error code and an empty holder.
    C* made = new (std::nothrow) C();
    if (!made) {
      out.Reset();
      return CYM_ERROR_FAILURE;
    }
    out = made;
    return CYM_OK;
  }
  int CreateNetConfClient(CYMAutoPtr<IYMNetConfConnector>& out) override {
    return Make<IYMNetConfConnector, CYMNetConfClient>(out);
  }
  int CreateNetConfCallHomeAcceptor(CYMAutoPtr<IYMNetConfAcceptorCallHome>& out) override {
    return Make<IYMNetConfAcceptorCallHome, CYMNetConfCallHomeServerAcceptor>(out);
  }
  int CreateNetConfServer(CYMAutoPtr<IYMNetConfAcceptor>& out) override {
    return Make<IYMNetConfAcceptor, CYMNetConfServer>(out);
  }
  int CreateNetConfCallHomeConnector(CYMAutoPtr<IYMNetConfConnectorCallHome>& out) override {
    return Make<IYMNetConfConnectorCallHome, CYMNetConfCallHomeServerConnector>(out);
  }
};

}  // namespace

IYMMoxNetConf* IYMMoxNetConf::Instance() {
  static CYMMoxNetConfManager manager;
  return &manager;
}

}  // namespace moxnetconf
