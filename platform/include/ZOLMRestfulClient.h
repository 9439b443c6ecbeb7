// A one-shot REST client: one HTTP request to a URL of the system's TCP
// channel path, its response body and status handed to a callback that runs
// from the network thread's event queue. The whole response is kept until
// the channel reports it complete (or the peer closes); a failed open is
// reported to the callback with an empty body and the status -1.
#pragma once

#include <functional>

#include "hwire/hwire.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

typedef std::function<void(const CYMString& body, long status)> CRestfulCallback;

// Carries one result to the callback on the network thread.
class CRestfulRcvEvent : public moxbase::IYMEvent {
 public:
  CRestfulRcvEvent(const CYMString& body, long status, const CRestfulCallback& callback)
      : m_body(body), m_status(status), m_callback(callback) {}
  int OnEventFire() override;

 private:
  CYMString m_body;
  long m_status;
  CRestfulCallback m_callback;
};

class CRestfulClient : public hwire::IYMChannelSink, public tlayer::IYMTransportSink {
 public:
  // Only URLs holding this path open a connection.
  static constexpr const char* kChannelPath = "/zolm/tcpchannel";

  CRestfulClient() = default;
  ~CRestfulClient() override;
  CRestfulClient(const CRestfulClient&) = delete;
  CRestfulClient& operator=(const CRestfulClient&) = delete;

  // Basic credentials for the next StartClient; used only when both are
  // set.
  void SetRestfulInfo(const CYMString& user, const CYMString& password);
  // Sends `method` with `body` to `url`; the callback gets the result once.
  void StartClient(const CYMString& url, const CYMString& method, const CYMString& body, CRestfulCallback callback);
  // Sets the method on the open channel and sends the bytes as the request
  // body: the channel's result, CYM_ERROR_NOT_INITIALIZED without one.
  int SendData(const char* data, unsigned long length);

  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override;
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter = nullptr) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

  const CYMString& GetResponse() const { return m_response; }
  long GetStatus() const { return m_status; }

 private:
  // Posts the one result and closes the channel.
  void Finish();
  void CloseChannel();

  CYMAutoPtr<hwire::IYMChannelHttpClient> m_channel;
  CYMAutoPtr<hwire::IYMHttpConnector> m_connector;
  CYMString m_response;
  CYMString m_user;
  CYMString m_password;
  CYMString m_method;
  CYMString m_body;
  long m_status = -1;
  CRestfulCallback m_callback;
  bool m_pending = false;  // a request is under way and not yet reported
};

}  // namespace utils
}  // namespace zolm
