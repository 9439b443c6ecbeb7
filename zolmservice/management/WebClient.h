// One connection of the web client bridge, owned by CWebClientProcess and
// answering through the channel of the process that created it.
//
// StartWebClient (and each expiry of the repeating 5-s timer) drops a held
// channel, makes an HTTPS connector for a URL containing "https://", else
// an HTTP one for "http://", else none, gives it the credentials when both
// are set and opens it. A failed connect answers 150 with the failure as
// reason and is tried again on the timer; a connect keeps the channel,
// answers 150 "0" and stops the timer. A closed connection answers 151
// once and stays closed. Requests, texts and upgrades without a channel
// are dropped. A response or WebSocket message too large for one message
// to the process reaches it as 149 or 142 with an empty text and "error".
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "hwire/YMChannelHttpInterface.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CWebClientProcess;
class CWebClientLibClient;

class CWebClient : public hwire::IYMChannelSink,
                   public CYMTimerWrapperIDSink,
                   public hwire::IYMWebSocketSink,
                   public tlayer::IYMTransportSink {
 public:
  CWebClient(CWebClientProcess* process, CWebClientLibClient* channel, uint32_t id, const CYMString& url,
             const CYMString& username, const CYMString& password);
  ~CWebClient() override;
  CWebClient(const CWebClient&) = delete;
  CWebClient& operator=(const CWebClient&) = delete;

  int StartWebClient();
  void SendRequest(const CYMString& requestUrl, const CYMString& method, const CYMString& content);
  void UpdateWebSocket(const CYMString& url);
  void SendWebSocket(const CYMString& text);

  uint32_t GetTransportId() const { return m_id; }
  CWebClientLibClient* GetChannel() const { return m_channel; }
  bool IsConnected() const { return m_http != nullptr; }

  // IYMChannelSink
  void OnConnect(long result, hwire::IYMChannelHttpClient* channel) override;
  // CYMTimerWrapperIDSink
  void OnTimer(CYMTimerWrapperID* timer) override;
  // IYMWebSocketSink
  void OnWebSocketOpen() override;
  void OnWebSocketReceive(CYMMessageBlock& message) override;
  void OnWebSocketDisconnect(const CYMString& reason) override;
  // IYMTransportSink
  void OnReceive(CYMMessageBlock& data, tlayer::IYMTransport* transport,
                 tlayer::CYMTransportParameter* parameter) override;
  void OnSend(tlayer::IYMTransport* transport, tlayer::CYMTransportParameter* parameter) override;
  void OnDisconnect(long reason, tlayer::IYMTransport* transport) override;

 private:
  // Disconnects and releases the channel, if one is held.
  void CloseChannel();
  // Cancels an open under way and releases the connector.
  void ReleaseConnector();
  // 151, 152, 153: {"transportid"}.
  void SendIdOnly(uint16_t type);
  // 142 or 149; one too large for a message goes without its text
  // (`textKey` empty) and with "error", the failed send's result.
  void SendOrReport(uint16_t type, Json::Value& body, const char* textKey);

  CWebClientProcess* m_process;
  CWebClientLibClient* m_channel;
  uint32_t m_id;
  CYMString m_url;
  CYMString m_username;
  CYMString m_password;
  CYMAutoPtr<hwire::IYMChannelHttpClient> m_http;
  CYMAutoPtr<hwire::IYMHttpConnector> m_connector;
  // An AsyncOpen whose OnConnect has not come yet.
  bool m_opening = false;
  CYMTimerWrapperID m_timer;
};

}  // namespace zolmservice
}  // namespace zolm
