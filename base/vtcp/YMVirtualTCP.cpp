// Virtual TCP over the transport framework's TCP objects.
#include "YMVirtualTCP.h"

#include <new>

#include "tlayer/tlayer.h"

namespace vtcp {

namespace {

using moxbase::CYM_ERROR_FAILURE;
using moxbase::CYM_ERROR_INVALID_ARG;
using moxbase::CYM_ERROR_NOT_INITIALIZED;
using moxbase::CYM_ERROR_OUT_OF_MEMORY;
using moxbase::CYM_OK;
using moxbase::CYMMutexThread;
using moxbase::CYMReferenceControlT;

// Calls go down through `m_pLower` and callbacks come up through `m_pSink`, with this object
// standing in for the lower transport. An empty `m_pLower` means closed.
class CVirtualTCPTransport : public IYMVirtualTCPTransport,
                             public tlayer::IYMTransportSink,
                             public CYMReferenceControlT<CYMMutexThread> {
 public:
  explicit CVirtualTCPTransport(tlayer::IYMTransport* lower) : m_pLower(lower) {}
  ~CVirtualTCPTransport() override {
    // The lower transport keeps a plain pointer to this sink.
    if (m_pLower) m_pLower->Disconnect(0);
  }

  int OpenWithSink(IYMVirtualTCPTransportSink* sink) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (!m_pLower) return CYM_ERROR_NOT_INITIALIZED;
    m_pSink = sink;
    // The lower transport is opened once; later calls just replace the sink. After a failed open
    // the flag stays false, so the next call tries again.
    if (!m_bOpened) {
      const int rv = m_pLower->OpenWithSink(this);
      if (rv != CYM_OK) return rv;
      m_bOpened = true;
    }
    return CYM_OK;
  }
  IYMVirtualTCPTransportSink* GetSink() override { return m_pSink; }

  int SendData(CYMMessageBlock& data, CYMVirtualTCPTransportParameter* parameter) override {
    if (!m_pLower) return CYM_ERROR_NOT_INITIALIZED;
    tlayer::CYMTransportParameter lower;
    if (parameter) lower.m_dwFlags = parameter->m_dwFlags;
    const size_t before = data.GetChainedLength();
    const int rv = m_pLower->SendData(data, &lower);
    // The lower send takes what it sends off the chain, so the drop in length is the amount taken:
    // 1000 bytes before and 400 left give 600. This is filled in on an error too.
    if (parameter) parameter->m_qwSent = before - data.GetChainedLength();
    return rv;
  }
  int SetOption(unsigned long option, void* value) override {
    return m_pLower ? m_pLower->SetOption(option, value) : CYM_ERROR_NOT_INITIALIZED;
  }
  int GetOption(unsigned long option, void* value) override {
    if (!m_pLower) {
      // An alive query on a closed transport gets its value, 0, as well as the error code.
      if (option == VTCP_OPT_TRAN_ALIVE && value) *static_cast<DWORD*>(value) = 0;
      return CYM_ERROR_NOT_INITIALIZED;
    }
    return m_pLower->GetOption(option, value);
  }
  int Disconnect(long reason) override {
    // Sink and lower reference are cleared before the lower call, so a callback from inside it
    // reaches no sink and a nested Disconnect finds nothing to do.
    m_pSink = nullptr;
    CYMAutoPtr<tlayer::IYMTransport> lower(std::move(m_pLower));
    if (lower) lower->Disconnect(reason);
    return CYM_OK;
  }
  int GetTransportHandle() const override { return m_pLower ? m_pLower->GetTransportHandle() : -1; }

  // tlayer::IYMTransportSink; the sink may release this object inside.
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    CYMAutoPtr<CVirtualTCPTransport> hold(this);
    if (m_pSink) m_pSink->OnReceive(data, this, nullptr);
  }
  void OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) override {
    CYMAutoPtr<CVirtualTCPTransport> hold(this);
    if (m_pSink) m_pSink->OnSend(this, nullptr);
  }
  void OnDisconnect(long reason, tlayer::IYMTransport*) override {
    CYMAutoPtr<CVirtualTCPTransport> hold(this);
    // Dropped before the sink is told, so inside its OnDisconnect this object already answers as
    // closed, and the destructor has nothing left to disconnect.
    m_pLower.Reset();
    IYMVirtualTCPTransportSink* sink = m_pSink;
    m_pSink = nullptr;
    if (sink) sink->OnDisconnect(reason, this);
  }

 private:
  CYMAutoPtr<tlayer::IYMTransport> m_pLower;
  IYMVirtualTCPTransportSink* m_pSink = nullptr;
  bool m_bOpened = false;
};

// Hands a lower indication on as a virtual-TCP one.
void Indicate(IYMVirtualTCPAcceptorConnectorSink* sink, long result, tlayer::IYMTransport* transport,
              IYMVirtualTCPAcceptorConnectorId* id) {
  // No sink means listening was stopped or the connect was cancelled; a transport that still
  // arrives is closed.
  if (!sink) {
    if (transport) transport->Disconnect(0);
    return;
  }
  if (result != CYM_OK || !transport) {
    // Success without a transport is turned into CYM_ERROR_FAILURE, so a sink that gets CYM_OK
    // also gets a transport.
    sink->OnVirtualTCPConnectIndication(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, id);
    return;
  }
  CYMAutoPtr<CVirtualTCPTransport> wrapped(new (std::nothrow) CVirtualTCPTransport(transport));
  if (!wrapped) {
    transport->Disconnect(0);
    return;
  }
  // `wrapped` lets go on return. A sink that wants the connection must take a reference during
  // this call, or the wrapper's destructor disconnects it.
  sink->OnVirtualTCPConnectIndication(CYM_OK, wrapped.Get(), id);
}

class CVirtualTCPAcceptor : public IYMVirtualTCPAcceptor,
                            public tlayer::IYMAcceptorConnectorSink,
                            public CYMReferenceControlT<CYMMutexThread> {
 public:
  ~CVirtualTCPAcceptor() override { StopListen(0); }
  int IsConnector() override { return 0; }

  int StartListen(IYMVirtualTCPAcceptorConnectorSink* sink, const CYMInetAddr& address) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    if (m_pLower) return moxbase::CYM_ERROR_ALREADY_INITIALIZED;
    CYMAutoPtr<tlayer::IYMAcceptor> lower;
    int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionServer(tlayer::CYM_CONNECTION_TCP, lower);
    if (rv != CYM_OK) return rv;
    if (!lower) return CYM_ERROR_FAILURE;
    // Set before the lower StartListen, so an indication that comes at once finds its sink; a
    // failure undoes it.
    m_pSink = sink;
    rv = lower->StartListen(this, address);
    if (rv != CYM_OK) {
      m_pSink = nullptr;
      return rv;
    }
    // Stored on success alone, so a non-empty `m_pLower` means listening, and StartListen can be
    // called again after a failure.
    m_pLower = lower;
    return CYM_OK;
  }
  int StopListen(long reason) override {
    // Cleared first, so a connection that arrives while the lower acceptor is stopping is closed
    // by Indicate.
    m_pSink = nullptr;
    CYMAutoPtr<tlayer::IYMAcceptor> lower(std::move(m_pLower));
    if (lower) lower->StopListen(reason);
    return CYM_OK;
  }

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    CYMAutoPtr<CVirtualTCPAcceptor> hold(this);
    // The sink stays set, as one acceptor reports many connections; the connector clears its own.
    Indicate(m_pSink, result, transport, this);
  }

 private:
  CYMAutoPtr<tlayer::IYMAcceptor> m_pLower;
  IYMVirtualTCPAcceptorConnectorSink* m_pSink = nullptr;
};

class CVirtualTCPConnector : public IYMVirtualTCPConnector,
                             public tlayer::IYMAcceptorConnectorSink,
                             public CYMReferenceControlT<CYMMutexThread> {
 public:
  ~CVirtualTCPConnector() override { CancelConnect(0); }
  int IsConnector() override { return 1; }

  int AsycConnect(IYMVirtualTCPAcceptorConnectorSink* sink, const CYMInetAddr& peer, CYMTimeValue* timeout,
                  CYMInetAddr* local) override {
    if (!sink) return CYM_ERROR_INVALID_ARG;
    // A new connect replaces a pending one, whose sink hears nothing more.
    CancelConnect(0);
    CYMAutoPtr<tlayer::IYMConnector> lower;
    int rv = tlayer::CYMConnectionManager::Instance()->CreateConnectionClient(tlayer::CYM_CONNECTION_TCP, lower);
    if (rv != CYM_OK) return rv;
    if (!lower) return CYM_ERROR_FAILURE;
    m_pSink = sink;
    // Stored before the call, unlike in the acceptor, so CancelConnect can already reach the lower
    // connector from a callback made inside AsycConnect.
    m_pLower = lower;
    rv = lower->AsycConnect(this, peer, timeout, local);
    // The error goes back as the return value, and both fields are cleared so that no indication
    // follows it.
    if (rv != CYM_OK) {
      m_pSink = nullptr;
      m_pLower.Reset();
    }
    return rv;
  }
  // The reason is ignored; the lower connector is cancelled without one.
  int CancelConnect(long) override {
    m_pSink = nullptr;
    CYMAutoPtr<tlayer::IYMConnector> lower(std::move(m_pLower));
    if (lower) lower->CancelConnect();
    return CYM_OK;
  }

  void OnConnectIndication(long result, tlayer::IYMTransport* transport, tlayer::IYMAcceptorConnectorId*) override {
    CYMAutoPtr<CVirtualTCPConnector> hold(this);
    // Copied out because the sink may start another AsycConnect inside the indication, which sets
    // `m_pSink` anew; clearing it afterwards would lose that sink.
    IYMVirtualTCPAcceptorConnectorSink* sink = m_pSink;
    m_pSink = nullptr;  // one indication per connect
    Indicate(sink, result, transport, this);
  }

 private:
  CYMAutoPtr<tlayer::IYMConnector> m_pLower;
  IYMVirtualTCPAcceptorConnectorSink* m_pSink = nullptr;
};

class CVirtualTCPManager : public IYMVirtualTCPManager {
 public:
  int CreateVirtualTCPConnector(CYMAutoPtr<IYMVirtualTCPConnector>& out) override {
    // The non-throwing new yields null when memory runs out, which leaves `out` empty and gives
    // CYM_ERROR_OUT_OF_MEMORY.
    out = new (std::nothrow) CVirtualTCPConnector();
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }
  int CreateVirtualTCPAcceptor(CYMAutoPtr<IYMVirtualTCPAcceptor>& out) override {
    out = new (std::nothrow) CVirtualTCPAcceptor();
    return out ? CYM_OK : CYM_ERROR_OUT_OF_MEMORY;
  }

 private:
  // Constructor and destructor are private, so the singleton template needs friendship to make and
  // destroy the manager.
  friend class moxbase::CYMSingletonT<CVirtualTCPManager>;
  CVirtualTCPManager() = default;
  ~CVirtualTCPManager() override = default;
};

}  // namespace

IYMVirtualTCPManager* IYMVirtualTCPManager::Instance() {
  return moxbase::CYMSingletonT<CVirtualTCPManager>::Instance();
}

}  // namespace vtcp
