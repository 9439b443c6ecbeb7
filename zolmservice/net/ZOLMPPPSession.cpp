/*
 * Runs PPP authentication between nodes, either over frames that the caller carries or over
 * accepted TCP connections. Incoming PDUs are checked, stripped to their PPP frame and fed to a
 * PPP object; its output, secret requests and results come back through sink callbacks. Both paths
 * answer secret requests from the user accounts through the same helpers. On the TCP path the
 * server keeps a set of sessions that each session joins in its constructor and leaves in its
 * destructor. Because PPP callbacks can run while a frame is being fed, a session that ends is
 * closed at once but deleted later from a timer.
 */
#include "zolmservice/net/ZOLMPPPSession.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZOLMRegister.h"
#include "cipherkit/cipherkit.h"
#include "osal/osal.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/net/ZOLMPeerPdu.h"

namespace zolm {
namespace zolmservice {

namespace {

// Overwrites the characters in place; the length stays as it was.
void Cleanse(CYMString& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// Without a ZOLM instance the lookup fails, and the request is then answered with "fail" rather
// than left open.
int UserAccountSecret(const CYMString& user, CYMString& secret) {
  CZOLM* zolm = ZOLMInstance();
  if (!zolm) return CYM_ERROR_FAILURE;
  return zolm->GetUserManager().SignIn(user, secret, ZOLM_ROLE_PEER);
}

// Answers one secret request of `ppp` with the user's password, or "fail".
void AnswerFromAccounts(moxppp::IYMPPP* ppp, unsigned int id, unsigned int protocol, const CYMString& user,
                        int lookup, CYMString& secret) {
  // An account whose password is empty is refused just like a failed lookup, so an empty secret
  // does not reach the PPP object as a valid one.
  if (lookup == CYM_OK && !secret.empty()) {
    ppp->AnswerSecretRequest(id, protocol, 0, user, secret, "ok");
  } else {
    ppp->AnswerSecretRequest(id, protocol, 1, user, CYMString(), "fail");
  }
  // The string belongs to the caller, so it comes back zeroed and cannot be used again after the
  // answer.
  Cleanse(secret);
}

// The frame of a PDU 204 that is `total` bytes long; null when it does not
// fit.
const unsigned char* PPPFrame(const utils::ZOLMPPPPDU* pdu, size_t total, uint32_t& n) {
  // This check must come before the subtraction below, which would wrap to a huge unsigned value
  // for a short total. With a total of header plus 10 bytes, a data length of 10 passes and 11 is
  // refused.
  if (!pdu || total < kZOLMPPPHeaderSize) return nullptr;
  n = CYMGetBE32(pdu->datalength);
  if (n > total - kZOLMPPPHeaderSize) return nullptr;
  return reinterpret_cast<const unsigned char*>(pdu) + kZOLMPPPHeaderSize;
}

}  // namespace

// ------------------------------------------------------------ authentication peer

CZOLMAuthPeer::~CZOLMAuthPeer() {
  if (m_ppp) {
    // The link goes down while the sinks are still attached. They are detached next because
    // another holder may keep the PPP object alive after this one is gone, and it must not call
    // back into a destroyed sink.
    m_ppp->LowerLayerDown(0);
    m_ppp->SetPPPSink(nullptr);
    m_ppp->SetAuthSink(nullptr);
    m_ppp = nullptr;
  }
  Cleanse(m_password);
}

int CZOLMAuthPeer::Init(IZOLMAuthPeerSink* sink, ZOLMAuthType type, const CYMString& user,
                        const CYMString& password) {
  m_authType = type;
  m_user = user;
  m_password = password;
  m_sink = sink;
  if (moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp) != CYM_OK || !m_ppp) return CYM_ERROR_FAILURE;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  // Any type other than these two leaves the PPP object's own protocol setting as it is.
  if (type == ZOLM_AUTH_PAP) ppp->SetAuthProtocol(moxppp::PPP_AUTH_PAP);
  if (type == ZOLM_AUTH_CHAP) ppp->SetAuthProtocol(moxppp::PPP_AUTH_CHAP);
  ppp->SetLCPMagic(static_cast<uint32_t>(cym_magic()));
  ppp->SetPPPSink(this);
  ppp->SetHostName(m_hostName);
  ppp->SetUserPassword(m_user, m_password);
  // The interval is kept in milliseconds but passed in whole seconds: the default 4000 becomes 4,
  // and anything below 1000 becomes 0.
  ppp->SetEchoInterval(m_echoIntervalMs / 1000);
  ppp->SetEchoFailures(m_echoFailures);
  ppp->SetRequirePeerAuth(m_authRequired);
  ppp->SetOption(moxppp::PPP_OPTION_ACCEPT_AUTH);
  ppp->SetAuthSink(this);
  // Open comes last, so that options, credentials and both sinks are in place before negotiation
  // can start and call back.
  ppp->Open();
  return CYM_OK;
}

void CZOLMAuthPeer::HandlePPPAuthPdu(utils::ZOLMPPPPDU* pdu) {
  osal_printf("CZOLMAuthPeer::HandlePPPPdu, %p\n", static_cast<void*>(pdu));
  uint32_t n = 0;
  // The total is taken from the PDU's own length field, so the caller must have that many bytes in
  // memory.
  const unsigned char* frame = pdu ? PPPFrame(pdu, CYMGetBE16(pdu->length), n) : nullptr;
  if (!frame) {
    CYM_TRACE(0, "CZOLMAuthPeer::HandlePPPAuthPdu, a frame that does not fit its PDU, dropped");
    return;
  }
  if (!m_ppp) return;
  // This extra reference keeps the PPP object alive during Input, even if a sink callback makes
  // the owner drop this peer. No member is touched after Input.
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  ppp->Input(frame, n);
}

int CZOLMAuthPeer::LookupSecret(const CYMString& user, CYMString& secret) { return UserAccountSecret(user, secret); }

void CZOLMAuthPeer::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  if (!m_ppp) return;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  CYMString secret;
  const int lookup = LookupSecret(user, secret);
  AnswerFromAccounts(ppp.Get(), id, protocol, user, lookup, secret);
}

void CZOLMAuthPeer::OnPPPOutput(unsigned char* frame, size_t length) {
  if (m_sink) m_sink->OnAuthOutput(frame, length);
}

// A terminated link and both kinds of authentication failure end in OnAuthClosed. Nothing here
// filters repeats, so a sink should expect more than one call for the same link.
void CZOLMAuthPeer::OnLinkTerminated(const CYMString& reason) {
  if (m_sink) m_sink->OnAuthClosed(reason);
}

void CZOLMAuthPeer::OnAuthPeerFail(int) {
  if (m_sink) m_sink->OnAuthClosed("auth fail");
}

void CZOLMAuthPeer::OnAuthenWithPeerFail(int) {
  if (m_sink) m_sink->OnAuthClosed("auth fail");
}

// Half of a two-way handshake: whichever direction succeeds second reports it. If the peer is
// verified first, only m_peerAccepted is set; OnAuthenWithPeerSuccess then finds it and calls
// OnAuthSuccess.
void CZOLMAuthPeer::OnAuthPeerSuccess(int, int, char*, int) {
  m_peerAccepted = true;
  if (m_acceptedByPeer && m_sink) m_sink->OnAuthSuccess();
}

void CZOLMAuthPeer::OnAuthenWithPeerSuccess(int) {
  // When the peer need not authenticate, being accepted by it is enough. m_acceptedByPeer stays
  // false here, so OnAuthPeerSuccess does not report a second time.
  if (!m_authRequired) {
    if (m_sink) m_sink->OnAuthSuccess();
    return;
  }
  m_acceptedByPeer = true;
  if (m_peerAccepted && m_sink) m_sink->OnAuthSuccess();
}

// ------------------------------------------------------------ PPP session

CZOLMPPPSession::CZOLMPPPSession(CZOLMPPPSessionServer* server, ZOLMAuthType type)
    : m_server(server), m_authType(type) {
  // A failed creation leaves m_ppp null, which PPPLinkOpen reports later.
  moxppp::IYMPPPInterface::Instance()->CreatePPP(m_ppp);
  if (m_server) m_server->m_sessions.insert(this);
}

CZOLMPPPSession::~CZOLMPPPSession() {
  m_deleteTimer.Cancel();
  if (m_ppp) {
    m_ppp->LowerLayerDown(0);
    m_ppp->SetPPPSink(nullptr);
    m_ppp->SetAuthSink(nullptr);
    m_ppp = nullptr;
  }
  CZOLMTCPSessionBase::Close(0);
  // Leaves the server's set, so that the server's destructor does not delete this session again.
  if (m_server) m_server->Forget(this);
}

void CZOLMPPPSession::DeleteLater() {
  // Several callbacks may ask for deletion in the same pass; one pending timer is enough.
  if (m_deleteTimer.IsScheduled()) return;
  if (m_deleteTimer.Schedule(this, CYMTimeValue(0, 0), 1) != CYM_OK) {
    CYM_TRACE(0, "CZOLMPPPSession::DeleteLater, no loop on this thread: the server deletes the session");
  }
}

// Nothing may touch the session after this.
void CZOLMPPPSession::OnTimer(CYMTimerWrapperID*) { delete this; }

int CZOLMPPPSession::PPPLinkOpen() {
  osal_printf("CZOLMPPPSession::PPPLinkOpen\n");
  if (!m_ppp) return CYM_ERROR_FAILURE;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  // Here every type except PAP means CHAP.
  ppp->SetAuthProtocol(m_authType == ZOLM_AUTH_PAP ? moxppp::PPP_AUTH_PAP : moxppp::PPP_AUTH_CHAP);
  ppp->SetLCPMagic(static_cast<uint32_t>(cym_magic()));
  ppp->SetPPPSink(this);
  ppp->SetUserPassword(m_peerName, m_peerPassword);
  ppp->SetEchoInterval(m_echoIntervalMs / 1000);
  ppp->SetEchoFailures(m_echoFailures);
  ppp->SetRequirePeerAuth(true);
  ppp->SetOption(moxppp::PPP_OPTION_ACCEPT_AUTH);
  // Secret requests go through the relay, which tells the server which session is asking. A
  // session without a server gets no auth sink.
  ppp->SetAuthSink(m_server ? &m_relay : nullptr);
  ppp->Open();
  osal_printf("CZOLMPeerChannel::PPPLinkOpen end hostname=%s peername=%s\n",
              utils::ZOLMPrintableText(m_hostName).c_str(), utils::ZOLMPrintableText(m_peerName).c_str());
  return CYM_OK;
}

void CZOLMPPPSession::SetEchoTimer(unsigned int milliseconds, unsigned int failures) {
  m_echoIntervalMs = milliseconds;
  m_echoFailures = failures;
  // The PPP object exists from construction, so the values apply at once; the stored copies are
  // applied again by PPPLinkOpen.
  if (m_ppp) {
    m_ppp->SetEchoFailures(failures);
    m_ppp->SetEchoInterval(milliseconds / 1000);
  }
}

void CZOLMPPPSession::HandlePPPPdu(utils::ZOLMPPPPDU* pdu) {
  osal_printf("CZOLMPeerChannel::HandlePPPPdu, %p\n", static_cast<void*>(pdu));
  if (!m_ppp || !pdu) return;
  uint32_t n = 0;
  const unsigned char* frame = PPPFrame(pdu, CYMGetBE16(pdu->length), n);
  if (!frame) {
    CYM_TRACE(0, "CZOLMPPPSession::HandlePPPPdu, a frame that does not fit its PDU, dropped");
    return;
  }
  osal_printf("CZOLMPeerChannel::HandlePPPPdu datasize=%d\n", static_cast<int>(n));
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_ppp);
  ppp->Input(frame, n);
}

// Returns 0 while the PDU is incomplete, otherwise its total length. A length field of 100 with 60
// bytes buffered gives 0; with 130 buffered it gives 100, leaving 30 for the next PDU.
unsigned long CZOLMPPPSession::HandleMessage(const char* data, unsigned long length) {
  if (length < kZOLMPeerHeaderSize) return 0;
  const uint16_t total = CYMGetBE16(data + 2);
  if (total < kZOLMPeerHeaderSize) {
    // A length below the header could not move past this PDU, so the stream cannot be followed
    // further.
    CYM_TRACE(0, "CZOLMPPPSession::HandleMessage, length field " << total << " is below the header, closing");
    Close(0);
    return 0;
  }
  if (total > length) return 0;
  // PDUs of other types, and PPP ones too short for their fixed header, are skipped by returning
  // their full length.
  if (CYMGetBE16(data) != ZOLM_PEER_PPP) return total;
  if (total < kZOLMPPPHeaderSize) return total;
  // The session still exists when this returns, even if the frame ended the link, because deletion
  // is deferred.
  HandlePPPPdu(reinterpret_cast<utils::ZOLMPPPPDU*>(const_cast<char*>(data)));
  return total;
}

void CZOLMPPPSession::OnPeerDisconnect(long) {
  Close(0);
  // Nobody else owns the session: it goes once this callback is over.
  DeleteLater();
}

long CZOLMPPPSession::SetTransportHandle(const CYMAutoPtr<tlayer::IYMTransport>& transport) {
  // Any earlier transport is closed before the new one is attached.
  Close(0);
  CZOLMTCPSessionBase::SetTransportHandle(transport);
  return CYM_OK;
}

int CZOLMPPPSession::SendPacket(const char* data, unsigned long length) {
  return static_cast<int>(SendMsg(data, length));
}

int CZOLMPPPSession::SendPacket(CYMMessageBlock& block) { return static_cast<int>(SendMsg(block)); }

void CZOLMPPPSession::OnPPPOutput(unsigned char* frame, size_t length) {
  osal_printf("CZOLMPeerChannel::OnPPPOutput, size=%d %p\n", static_cast<int>(length), static_cast<void*>(this));
  // The PDU is a block built for this one frame, and it is released here after sending. If none
  // can be built, the frame is dropped.
  CYMMessageBlock* pdu = ZOLMBuildPPPPdu(frame, length);
  if (!pdu) return;
  SendPacket(pdu->GetTopLevelReadPtr(), pdu->GetTopLevelLength());
  pdu->DestroyChained();
}

void CZOLMPPPSession::OnLinkEstablished() {
  osal_printf("CZOLMPeerChannel::OnLinkEstablished\n");
  if (m_ppp) m_ppp->LinkEstablishedContinue();
}

void CZOLMPPPSession::OnLinkTerminated(const CYMString&) {
  osal_printf("CZOLMPeerChannel::OnLinkTerminated\n");
  DisconnectPeer();
  // Never inside the PPP object's own callback.
  DeleteLater();
}

void CZOLMPPPSession::OnLinkDown(const CYMString&) { osal_printf("CZOLMPeerChannel::OnLinkDown\n"); }

void CZOLMPPPSession::OnAuthPeerSuccess(int, int, char*, int) {
  osal_printf("CZOLMPeerChannel::OnAuthPeerSuccess\n");
  m_peerAuthenticated = true;
}

// Only closes the connection; the object must outlive the PPP callback it is in.
void CZOLMPPPSession::OnAuthPeerFail(int) {
  osal_printf("CZOLMPeerChannel::OnAuthPeerFail\n");
  DisconnectPeer();
}

// No secret is supplied this way; account passwords reach the PPP object through
// AnswerSecretRequest.
CYMString CZOLMPPPSession::GetSecret(const CYMString& user) {
  osal_printf("CZOLMPeerChannel::GetSecret username=%s\n", utils::ZOLMPrintableText(user).c_str());
  return CYMString();
}

void CZOLMPPPSession::CAuthRelay::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  CZOLMPPPSessionServer* server = m_session->m_server;
  if (!server || !m_session->m_ppp) return;
  CYMAutoPtr<moxppp::IYMPPP> ppp(m_session->m_ppp);
  // The request itself does not name its PPP object, so it is noted here for the length of the
  // call. The server must therefore answer before returning; outside this window it finds null and
  // ignores the request.
  server->m_asking = ppp.Get();
  server->OnGetSecretRequest(id, protocol, user);
  server->m_asking = nullptr;
}

// ------------------------------------------------------------ server

CZOLMPPPSessionServer::~CZOLMPPPSessionServer() {
  // Listening stops first, so no new session joins the set while it is being emptied.
  StopServer();
  // Works on a copy, since each deletion erases an entry from m_sessions and would invalidate an
  // iterator over it.
  std::vector<CZOLMPPPSession*> sessions(m_sessions.begin(), m_sessions.end());
  for (CZOLMPPPSession* session : sessions) delete session;
}

int CZOLMPPPSessionServer::LookupSecret(const CYMString& user, CYMString& secret) {
  return UserAccountSecret(user, secret);
}

void CZOLMPPPSessionServer::OnGetSecretRequest(unsigned int id, unsigned int protocol, const CYMString& user) {
  if (!m_asking) return;
  CYMString secret;
  const int lookup = LookupSecret(user, secret);
  AnswerFromAccounts(m_asking, id, protocol, user, lookup, secret);
}

int CZOLMPPPSessionServer::StartServer(CYMInetAddr& address) {
  m_listenAddr = address;
  // A repeated start replaces the earlier listener. Existing sessions are not affected.
  if (m_acceptor) {
    m_acceptor->StopListen(0);
    m_acceptor = nullptr;
  }
  tlayer::IYMAcceptor* acceptor = nullptr;
  if (tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, acceptor) !=
          CYM_OK ||
      !acceptor) {
    CYM_TRACE(0, "CZOLMClusterManager::Init error,listenip=" << m_listenAddr.GetIpDisplayName()
                                                            << ",port=" << m_listenAddr.GetPort());
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_acceptor = acceptor;
  // The smart pointer now holds its own reference, so the one from creation is given back. Doing
  // this before the assignment could destroy the acceptor.
  acceptor->ReleaseReference();
  if (m_acceptor->StartListen(this, m_listenAddr, nullptr) != CYM_OK) {
    CYM_TRACE(0, "CZOLMClusterManager::StartListen error,listenip=" << m_listenAddr.GetIpDisplayName()
                                                                   << ",port=" << m_listenAddr.GetPort());
    m_acceptor = nullptr;
    m_result = false;
    return CYM_ERROR_FAILURE;
  }
  m_result = true;
  return CYM_OK;
}

// Sessions already accepted keep running, and m_result keeps the outcome of the last start.
int CZOLMPPPSessionServer::StopServer() {
  if (m_acceptor) m_acceptor->StopListen(0);
  m_acceptor = nullptr;
  return CYM_OK;
}

void CZOLMPPPSessionServer::OnConnectIndication(long result, tlayer::IYMTransport* transport,
                                                tlayer::IYMAcceptorConnectorId*) {
  if (result != CYM_OK || !transport) return;
  CYMAutoPtr<tlayer::IYMTransport> held(transport);
  // No pointer is kept here because the constructor enters the session in the server's set, which
  // owns it.
  auto* session = new CZOLMPPPSession(this, ZOLM_AUTH_CHAP);
  // The transport must be attached before the link opens, since opening can produce frames that
  // are sent through it.
  session->SetTransportHandle(held);
  session->PPPLinkOpen();
}

}  // namespace zolmservice
}  // namespace zolm
