/*
 * Builds shared-memory links on top of qpipe stream connections and reports them to a sink. The
 * acceptor and the connector each drive one qpipe object on a given thread, turning link addresses
 * into paths under the manager's system directory. When a stream arrives, both pass it to
 * IndicateLink, which reads the addresses back, creates the link and attaches the stream. Stopping
 * or cancelling clears the sink, and without a sink nothing is reported.
 */
#include "qmemipc/YMShmIPCAcceptor.h"

#include <new>

#include "qmemipc/YMShmIPCManager.h"
#include "qmemipc/YMShmIPCTransport.h"

namespace qmemipc {

using qpipe::IYMIPCTransport;

namespace {

enum Side { kAcceptorSide = 0, kConnectorSide = 1 };

// Turns a connected stream into a shared-memory link and reports it. The
// caller holds a reference on itself (`origin`) for the duration. A stream
// that cannot become a link is dropped; `reportBadAddress` tells whether the
// sink hears of a stream whose addresses do not read back (a connector's
// does, an acceptor's does not).
void IndicateLink(long result, IYMIPCTransport* stream, IYMShmIPCAcceptorConnectorSink* sink,
                  IYMShmIPCAcceptorConnectorId* origin, CYMShmIPCManagerImp* manager, CYMThread* thread,
                  int side, const char* who) {
  // Stopped or cancelled in the meantime: no link is built.
  if (!sink) return;
  if (result != CYM_OK || !stream) {
    // A success without a stream is turned into CYM_ERROR_FAILURE, so the sink never gets CYM_OK
    // together with a null link.
    sink->OnShmIPCConnectIndication(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  CYMString dir = manager->GetShmIPCSystemDir();
  CYMIPCAddr peerPath, localPath;
  stream->GetOption(qpipe::CYM_IPC_OPT_PEER_ADDR, &peerPath);
  stream->GetOption(qpipe::CYM_IPC_OPT_LOCAL_ADDR, &localPath);
  CYMShmIPCAddr peer, local;
  // Reads the link address back out of the stream's path, using the same kind of directory lookup
  // that built the path. An address that does not parse shows up as empty below.
  peer.FromIPCAddr(peerPath, dir);
  local.FromIPCAddr(localPath, dir);
  if (peer.IsEmpty()) {
    CYM_TRACE(0, who << "::OnIPCConnectIndication local address wrong peerjno=" << peer.GetJno()
                     << ",peerserviceno=" << peer.GetServiceNo());
    if (side == kConnectorSide) sink->OnShmIPCConnectIndication(CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  if (local.IsEmpty()) {
    CYM_TRACE(0, who << "::OnIPCConnectIndication local address wrong localjno=" << local.GetJno()
                     << ",localserviceno=" << local.GetServiceNo());
    if (side == kConnectorSide) sink->OnShmIPCConnectIndication(CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  // The nothrow form gives null when memory is short, so the failure reaches the sink as a result
  // and not as an exception. The last argument is 1 on the connecting side and 0 on the accepting
  // side.
  auto* link = new (std::nothrow) CYMShmIPCTransport(thread, peer, local, manager, side == kConnectorSide ? 1 : 0);
  if (!link) {
    sink->OnShmIPCConnectIndication(CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  // Holds the link through the attach and the callback, and frees it on the failing return below.
  CYMAutoPtr<IYMShmIPCTransport> hold(link);
  CYMAutoPtr<IYMIPCTransport> handle(stream);
  // The stream is attached before the sink sees the link, so a link reported with CYM_OK already
  // has its transport.
  if (link->SetTransportHandle(handle) != CYM_OK) {
    sink->OnShmIPCConnectIndication(CYM_ERROR_FAILURE, nullptr, origin);
    return;
  }
  // A sink that takes no reference lets the link go when this returns.
  sink->OnShmIPCConnectIndication(CYM_OK, link, origin);
}

}  // namespace

// ================================================================ acceptor

CYMShmIPCAcceptor::CYMShmIPCAcceptor(CYMShmIPCManagerImp* manager, CYMThread* thread)
    : m_pManager(manager), m_pThread(thread) {}

// Stopping drops the qpipe acceptor, which was given this object as its sink.
CYMShmIPCAcceptor::~CYMShmIPCAcceptor() { StopListen(0); }

int CYMShmIPCAcceptor::StartListen(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& local) {
  m_ListenAddr = local;
  if (!sink) return CYM_ERROR_FAILURE;
  if (local.IsEmpty()) {
    CYM_TRACE(0, "CYMShmIPCAcceptor::StartListen, listenaddr=" << local.ToString());
    return CYM_ERROR_FAILURE;
  }
  CYMIPCAddr path = local.ConvertToIPCAddr(m_pManager->GetShmIPCSystemDir());
  if (path.IsEmpty()) return CYM_ERROR_FAILURE;
  // A new listen replaces the running one. The argument checks come first, so a null sink or an
  // unusable address leaves the current listener running.
  if (m_pIPCAcceptor) {
    m_pIPCAcceptor->StopListen(0);
    m_pIPCAcceptor.Reset();
  }
  qpipe::IYMIPCAcceptor* acceptor = nullptr;
  if (qpipe::CYMIPCManager::Instance()->CreateIPCServerWithThread(qpipe::CYM_IPC_TYPE_STREAM, acceptor, m_pThread) !=
          CYM_OK ||
      !acceptor)
    return CYM_ERROR_FAILURE;
  // The create call has already handed over a reference; writing through ParaOut stores the
  // pointer as it is.
  m_pIPCAcceptor.ParaOut() = acceptor;
  // Set before listening starts, because a connection reported without a sink is dropped. A failed
  // listen clears it again.
  m_pSink = sink;
  if (m_pIPCAcceptor->StartListen(this, path) == CYM_OK) return CYM_OK;
  CYM_TRACE(0, "CYMShmIPCAcceptor::StartListen, listenaddr=" << local.ToString());
  m_pIPCAcceptor->StopListen(0);
  m_pIPCAcceptor.Reset();
  m_pSink = nullptr;
  return CYM_ERROR_FAILURE;
}

// Can be called repeatedly or before any listen; it then only clears the sink.
int CYMShmIPCAcceptor::StopListen(long reason) {
  if (m_pIPCAcceptor) {
    m_pIPCAcceptor->StopListen(reason);
    m_pIPCAcceptor.Reset();
  }
  m_pSink = nullptr;
  return CYM_OK;
}

void CYMShmIPCAcceptor::OnIPCConnectIndication(long result, IYMIPCTransport* transport,
                                               qpipe::IYMIPCAcceptorConnectorId* origin) {
  (void)origin;
  CYMAutoPtr<CYMShmIPCAcceptor> self(this);  // the sink may release this acceptor
  IndicateLink(result, transport, m_pSink, this, m_pManager, m_pThread, kAcceptorSide, "CYMShmIPCAcceptor");
}

// =============================================================== connector

CYMShmIPCConnector::CYMShmIPCConnector(CYMShmIPCManagerImp* manager, CYMThread* thread)
    : m_pManager(manager), m_pThread(thread) {}

CYMShmIPCConnector::~CYMShmIPCConnector() { CancelConnect(); }

void CYMShmIPCConnector::AsycConnect(IYMShmIPCAcceptorConnectorSink* sink, const CYMShmIPCAddr& peer,
                                     CYMTimeValue* timeout, CYMShmIPCAddr* local) {
  // A failure report or an attempt left from an earlier call is dropped before the sink changes,
  // so the new sink never receives the old result.
  m_FailTimer.Cancel();
  if (m_pIPCConnector) {
    m_pIPCConnector->CancelConnect();
    m_pIPCConnector.Reset();
  }
  m_pSink = sink;
  if (peer.IsEmpty()) {
    // Nothing to connect to: reported, never inside this call.
    Report(CYM_ERROR_INVALID_ARG);
    return;
  }
  CYMString dir = m_pManager->GetShmIPCSystemDir();
  CYMIPCAddr peerPath = peer.ConvertToIPCAddr(dir);
  CYMIPCAddr localPath;
  if (local) localPath = local->ConvertToIPCAddr(dir);
  qpipe::IYMIPCConnector* connector = nullptr;
  int rv =
      qpipe::CYMIPCManager::Instance()->CreateIPCClientWithThread(qpipe::CYM_IPC_TYPE_STREAM, connector, m_pThread);
  if (rv != CYM_OK || !connector) {
    // Also goes through the timer, so the caller gets every early failure in the same way, after
    // AsycConnect has returned.
    Report(rv != CYM_OK ? rv : CYM_ERROR_FAILURE);
    return;
  }
  m_pIPCConnector.ParaOut() = connector;
  // The stream connector binds its socket to the local path: the accepting
  // side learns this side's address from it.
  m_pIPCConnector->AsycConnect(this, peerPath, timeout, local && !local->IsEmpty() ? &localPath : nullptr);
}

// Covers both ways a result can still arrive, the failure timer and the stream connector.
void CYMShmIPCConnector::CancelConnect() {
  m_FailTimer.Cancel();
  if (m_pIPCConnector) {
    m_pIPCConnector->CancelConnect();
    m_pIPCConnector.Reset();
  }
  m_pSink = nullptr;
}

void CYMShmIPCConnector::Report(long result) {
  // Kept in a member because OnTimer is handed no result. One slot is enough, as AsycConnect
  // cancels a waiting report before it can make another.
  m_lFailResult = result;
  if (m_FailTimer.Schedule(this, CYMTimeValue::s_zero, 1) != CYM_OK)
    CYM_TRACE(0, "CYMShmIPCConnector::AsycConnect, cannot report result=" << CYMResultText(result)
                                                                          << " this=" << static_cast<void*>(this));
}

void CYMShmIPCConnector::OnTimer(CYMTimerWrapperID* timer) {
  (void)timer;
  // The sink may drop its last reference to this connector inside the callback; this one keeps the
  // object alive until the method returns.
  CYMAutoPtr<CYMShmIPCConnector> self(this);
  if (m_pSink) m_pSink->OnShmIPCConnectIndication(m_lFailResult, nullptr, this);
}

void CYMShmIPCConnector::OnIPCConnectIndication(long result, IYMIPCTransport* transport,
                                                qpipe::IYMIPCAcceptorConnectorId* origin) {
  (void)origin;
  // IndicateLink relies on its caller for this reference, since it passes the connector to the
  // sink as the origin.
  CYMAutoPtr<CYMShmIPCConnector> self(this);
  IndicateLink(result, transport, m_pSink, this, m_pManager, m_pThread, kConnectorSide, "CYMShmIPCConnector");
}

}  // namespace qmemipc
