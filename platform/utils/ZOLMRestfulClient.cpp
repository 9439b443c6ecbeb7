/*
 * Runs one HTTP request at a time over an asynchronous channel and reports the outcome through a
 * callback. StartClient stores the request and opens the connector, OnConnect sends the body, and
 * OnReceive or OnDisconnect ends the exchange. Failures take the same exit, Finish, where
 * m_pending lets out at most one result per StartClient. The callback is not called there but from
 * an event posted to a network thread's queue.
 */
#include "ZOLMRestfulClient.h"

namespace zolm {
namespace utils {

int CRestfulRcvEvent::OnEventFire() {
  if (m_callback) m_callback(m_body, m_status);
  return CYM_OK;
}

CRestfulClient::~CRestfulClient() {
  CloseChannel();
  m_connector.Reset();
}

void CRestfulClient::SetRestfulInfo(const CYMString& user, const CYMString& password) {
  m_user = user;
  m_password = password;
}

void CRestfulClient::StartClient(const CYMString& url, const CYMString& method, const CYMString& body,
                                 CRestfulCallback callback) {
  m_method = method;
  m_body = body;
  m_callback = std::move(callback);
  m_response.clear();
  // Stays -1 unless a response arrives, so the callback can tell a failed exchange from an HTTP
  // status.
  m_status = -1;
  m_pending = true;
  // A new connector is made just for URLs that contain kChannelPath. Other URLs use the one left
  // from an earlier call, and if there is none the request finishes at once with status -1.
  if (url.find(kChannelPath) != std::string::npos) {
    m_connector.Reset();
    hwire::IYMHttpConnector* connector = nullptr;
    if (hwire::IYMHttpManager::Instance()->CreateHttpConnector(connector) == CYM_OK && connector) {
      m_connector = connector;
      connector->ReleaseReference();
    }
  }
  if (!m_connector) {
    CYM_TRACE(1, "CRestfulClient::StartClient, no connection for url=" << url);
    Finish();
    return;
  }
  if (!m_user.empty() && !m_password.empty()) m_connector->BasicAuthenInfo(m_user, m_password);
  const int rv = m_connector->AsyncOpen(url, this, nullptr);
  if (rv != CYM_OK) {
    CYM_TRACE(1, "CRestfulClient::StartClient, open failed rv=" << rv << " url=" << url);
    Finish();
  }
}

int CRestfulClient::SendData(const char* data, unsigned long length) {
  if (!m_channel) return moxbase::CYM_ERROR_NOT_INITIALIZED;
  m_channel->SetRequestMethod(m_method);
  CYMMessageBlock block(length, data, 0, length);
  tlayer::CYMTransportParameter parameter;
  return m_channel->SendData(block, &parameter);
}

void CRestfulClient::OnConnect(long result, hwire::IYMChannelHttpClient* channel) {
  if (result != CYM_OK || !channel) {
    CYM_TRACE(1, "CRestfulClient::OnConnect, connect failed result=" << result);
    Finish();
    return;
  }
  m_channel = channel;
  if (m_channel->OpenWithSink(this) != CYM_OK) {
    Finish();
    return;
  }
  const int rv = SendData(m_body.data(), static_cast<unsigned long>(m_body.size()));
  if (rv != CYM_OK) {
    CYM_TRACE(1, "CRestfulClient::OnConnect, request not sent rv=" << rv);
    Finish();
  }
}

void CRestfulClient::OnReceive(CYMMessageBlock& data, tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {
  // Data that comes in after the result has been handed over is ignored.
  if (!m_pending) return;
  long status = -1;
  // An unreadable status becomes -1, which passes the interim test below, so the body is still
  // delivered.
  if (m_channel && m_channel->GetResponseStatus(status) != CYM_OK) status = -1;
  // An interim answer (100 Continue) is not the response.
  if (status >= 100 && status < 200 && status != 101) return;
  // The channel hands over each response whole, chained or not.
  m_response += data.FlattenChained();
  m_status = status;
  Finish();
}

void CRestfulClient::OnSend(tlayer::IYMTransport*, tlayer::CYMTransportParameter*) {}

void CRestfulClient::OnDisconnect(long, tlayer::IYMTransport*) {
  // The peer closed before a complete response: what came is the result.
  if (m_pending) {
    Finish();
    return;
  }
  CloseChannel();
}

void CRestfulClient::Finish() {
  if (m_pending) {
    // Cleared before the channel is closed, so a disconnect notice caused by closing cannot post a
    // second result.
    m_pending = false;
    moxbase::CYMThread* network = CYMThreadManager::Instance()->GetThread(1);
    moxbase::IYMEventQueue* queue = network ? network->GetEventQueue() : nullptr;
    if (queue) {
      queue->PostEvent(new CRestfulRcvEvent(m_response, m_status, m_callback));
    } else {
      CYM_TRACE(0, "CRestfulClient::Finish, no network thread, result dropped status=" << m_status);
    }
  }
  CloseChannel();
}

void CRestfulClient::CloseChannel() {
  if (!m_channel) return;
  // The local pointer keeps the channel alive while the member is emptied first. If Disconnect
  // calls back into this object, CloseChannel finds no channel and returns.
  CYMAutoPtr<hwire::IYMChannelHttpClient> channel(m_channel);
  m_channel.Reset();
  channel->Disconnect(0);
}

}  // namespace utils
}  // namespace zolm
