/*
 * Supplies the acceptor and connector factories of every carrier and the one compiled copy of each
 * carrier's object and link class. StartServer and StartConnect call a factory after dropping the
 * acceptor or connector held before, and hand the result to the carrier's Listen or Connect. A
 * failure code and an empty `out` both count as no acceptor or connector. TCP and UDP also choose
 * between the calling thread's own loop and the manager's default; the other carriers go straight
 * to their library's manager.
 */
#include "objects/CarrierServerObjs.h"

#include "qmemipc/YMShmIPCManager.h"
#include "qpipe/YMIPCManager.h"
#include "moxbase/YMTrace.h"
#include "tlayer/YMConnectionManager.h"

namespace markvm {

// The managers' factories: on the engine thread they give thread proxies
// bound to it. The connection manager is the host program's to initialise.
//
// TCP and UDP sockets are served by the engine thread's own loop once the
// host runs the network: the callbacks come on the engine thread as through
// the proxies, and a received block and its answer cross no thread.
namespace {
// Null selects the manager's plain factory: either the network thread is not there yet, or the
// calling thread has no reactor to serve sockets. It is asked anew at each start, so one object
// may get a different answer later.
CYMThread* OwnLoopThread() {
  if (!tlayer::CYMConnectionManager::Instance()->GetNetworkThread()) return nullptr;
  CYMThread* current = CYMThreadManager::Instance()->GetThread(CYM_THREAD_CURRENT);
  return current && current->GetReactor() ? current : nullptr;
}
}  // namespace

// When this fails, StartServer returns kNoAcceptorResult: CYM_ERROR_FAILURE for TCP but CYM_OK for
// UDP, where IsListening then tells the difference.
template <unsigned long Type>
int SInetCarrier<Type>::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  tlayer::CYMConnectionManager* manager = tlayer::CYMConnectionManager::Instance();
  CYMThread* own = OwnLoopThread();
  return own ? manager->CreateConnectionServerWithThread(Type, out, own) : manager->CreateConnectionServer(Type, out);
}

template <unsigned long Type>
int SInetCarrier<Type>::CreateConnector(CYMAutoPtr<Connector>& out) {
  tlayer::CYMConnectionManager* manager = tlayer::CYMConnectionManager::Instance();
  CYMThread* own = OwnLoopThread();
  return own ? manager->CreateConnectionClientWithThread(Type, out, own) : manager->CreateConnectionClient(Type, out);
}

// StartServer and StartConnect are member templates, compiled where they are called, so those
// callers link against the factories emitted here.
template struct SInetCarrier<tlayer::CYM_CONNECTION_TCP>;
template struct SInetCarrier<tlayer::CYM_CONNECTION_UDP>;

// Carrier plays no part yet: TCP and UDP get the same kind of acceptor, and Listen passes the
// number to StartListen.
template <int Carrier>
int SSSLCarrier<Carrier>::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  return sslkit::IYMSSLManager::Instance()->CreateSSLAcceptor(out);
}

template <int Carrier>
int SSSLCarrier<Carrier>::CreateConnector(CYMAutoPtr<Connector>& out) {
  return sslkit::IYMSSLManager::Instance()->CreateSSLConnector(out);
}

// Listen and Connect call this before the library's start, so the line is traced even if that
// start then fails.
template <int Carrier>
void SSSLCarrier<Carrier>::WarnUnverified() {
  CYM_TRACE(0, kClassName << ": no CA configured: peers are not verified");
}

template struct SSSLCarrier<tlayer::CYM_CONNECTION_TCP>;
template struct SSSLCarrier<tlayer::CYM_CONNECTION_UDP>;

int SVTCPCarrier::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  return vtcp::IYMVirtualTCPManager::Instance()->CreateVirtualTCPAcceptor(out);
}

int SVTCPCarrier::CreateConnector(CYMAutoPtr<Connector>& out) {
  return vtcp::IYMVirtualTCPManager::Instance()->CreateVirtualTCPConnector(out);
}

int SSCTPCarrier::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  return moxsctp::CYMSCTPManager::Instance()->CreateSCTPServer(out);
}

int SSCTPCarrier::CreateConnector(CYMAutoPtr<Connector>& out) {
  return moxsctp::CYMSCTPManager::Instance()->CreateSCTPClient(out);
}

int SIPCCarrier::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  return qpipe::CYMIPCManager::Instance()->CreateIPCServer(qpipe::CYM_IPC_TYPE_STREAM, out.ParaOut());
}

int SIPCCarrier::CreateConnector(CYMAutoPtr<Connector>& out) {
  return qpipe::CYMIPCManager::Instance()->CreateIPCClient(qpipe::CYM_IPC_TYPE_STREAM, out.ParaOut());
}

// CheckListen runs first, so an address with job number 0 or service number 0 never gets here.
int SShmIPCCarrier::CreateAcceptor(CYMAutoPtr<Acceptor>& out) {
  return qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCServer(out);
}

int SShmIPCCarrier::CreateConnector(CYMAutoPtr<Connector>& out) {
  return qmemipc::CYMShmIPCManager::Instance()->CreateShmIPCClient(out);
}

// Each line pairs with an extern declaration in the header, which keeps other sources from
// instantiating the class themselves.
template class CCarrierServerObjT<STCPCarrier>;
template class CCarrierChannelT<STCPCarrier>;
template class CCarrierServerObjT<SUDPCarrier>;
template class CCarrierChannelT<SUDPCarrier>;
template class CCarrierServerObjT<SSSLTCPCarrier>;
template class CCarrierChannelT<SSSLTCPCarrier>;
template class CCarrierServerObjT<SSSLUDPCarrier>;
template class CCarrierChannelT<SSSLUDPCarrier>;
template class CCarrierServerObjT<SVTCPCarrier>;
template class CCarrierChannelT<SVTCPCarrier>;
template class CCarrierServerObjT<SSCTPCarrier>;
template class CCarrierChannelT<SSCTPCarrier>;
template class CCarrierServerObjT<SIPCCarrier>;
template class CCarrierChannelT<SIPCCarrier>;
template class CCarrierServerObjT<SShmIPCCarrier>;
template class CCarrierChannelT<SShmIPCCarrier>;

}  // namespace markvm
