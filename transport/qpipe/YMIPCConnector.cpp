#include "qpipe/YMIPCConnector.h"

#include <cstdint>
#include <new>

namespace qpipe {

namespace {
void* TimerArgument(long code) { return reinterpret_cast<void*>(static_cast<intptr_t>(code)); }
}  // namespace

CYMIPCConnectorWrapper::CYMIPCConnectorWrapper(CYMThread* thread)
    : m_pReactor(thread ? thread->GetReactor() : nullptr) {}

CYMIPCConnectorWrapper::~CYMIPCConnectorWrapper() {
  if (!m_bIdle) EndPending();
  if (m_pReactor) m_pReactor->CancelTimer(this);
  delete m_pInner;
}

int CYMIPCConnectorWrapper::Init(unsigned long type) {
  if (m_pInner) return CYM_ERROR_ALREADY_INITIALIZED;
  if (!m_pReactor) return CYM_ERROR_NOT_INITIALIZED;
  if (type == CYM_IPC_TYPE_DATAGRAM) {
    m_pInner = new (std::nothrow) CYMIPCConnectorUdp(m_pReactor, this);
  } else if (type == CYM_IPC_TYPE_STREAM) {
    m_pInner = new (std::nothrow) CYMIPCConnectorTcp(m_pReactor, this);
  } else {
    m_bIdle = true;
    m_pReactor->CancelTimer(this);
    return CYM_ERROR_INVALID_ARG;
  }
  if (!m_pInner) {
    m_bIdle = true;
    m_pReactor->CancelTimer(this);
    return CYM_ERROR_OUT_OF_MEMORY;
  }
  return CYM_OK;
}

void CYMIPCConnectorWrapper::EndPending() {
  m_bIdle = true;
  if (m_pInner) m_pInner->Close();
  if (m_pReactor) m_pReactor->CancelTimer(this);
}

void CYMIPCConnectorWrapper::AsycConnect(IYMIPCAcceptorConnectorSink* sink, const CYMIPCAddr& peer,
                                         CYMTimeValue* timeout, CYMIPCAddr* local) {
  // A connect started again drops the earlier one and its timers.
  if (!m_bIdle) EndPending();
  m_pSink = sink;
  m_bIdle = false;
  if (local) local->Unlink();
  if (!m_pReactor) return;
  if (!m_pInner || !sink || m_pInner->Connect(peer, local) == -1) {
    // Reported from the next loop pass, never inside this call.
    m_pReactor->ScheduleTimer(this, TimerArgument(CYM_ERROR_NETWORK_CONNECT_ERROR), CYMTimeValue::s_zero);
    return;
  }
  if (timeout) m_pReactor->ScheduleTimer(this, TimerArgument(CYM_ERROR_NETWORK_CONNECT_TIMEOUT), *timeout);
}

void CYMIPCConnectorWrapper::CancelConnect() {
  if (!m_bIdle) EndPending();
  m_pSink = nullptr;
}

int CYMIPCConnectorWrapper::OnTimeout(const CYMTimeValue& now, void* argument) {
  (void)now;
  long code = static_cast<long>(reinterpret_cast<intptr_t>(argument));
  if (code != CYM_ERROR_NETWORK_CONNECT_ERROR && code != CYM_ERROR_NETWORK_CONNECT_TIMEOUT) return 0;
  if (!m_bIdle) EndPending();
  // The sink may release this connector inside the call.
  AddReference();
  if (m_pSink) m_pSink->OnIPCConnectIndication(code, nullptr, this);
  ReleaseReference();
  return 0;
}

int CYMIPCConnectorWrapper::OnIPCConnectIndication(long result, IYMIPCTransport* transport,
                                                   IYMIPCConnectorInternal* inner) {
  (void)inner;
  CYMAutoPtr<IYMIPCTransport> hold(transport);
  AddReference();
  if (!m_bIdle) EndPending();
  if (m_pSink) {
    if (result != CYM_OK || !transport)
      m_pSink->OnIPCConnectIndication(result != CYM_OK ? result : CYM_ERROR_FAILURE, nullptr, this);
    else
      m_pSink->OnIPCConnectIndication(CYM_OK, transport, this);
  }
  ReleaseReference();
  return 0;
}

}  // namespace qpipe
