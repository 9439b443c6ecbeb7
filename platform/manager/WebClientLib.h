// The web client library of a process: the service's web client bridge
// opens HTTP, HTTPS and WebSocket connections for the process, which drives
// them by transport id through these requests (argument 0, JSON bodies,
// every value a string, ids with "%d"):
//
//   ConnectWebServer   148 {"url", "username", "password"}
//   UpgradeWebSocket   147 {"transportid", "url"}
//   SendHttpRequest    146 {"transportid", "requesturl", "strcontent", "method"}
//   SendWebSocket      141 {"transportid", "strcontent"}
//   WebClientDisconnect 145 {"transportid"}
//
// Each returns the result of the send. The id of a new connection arrives
// with its 150. The service's results call every sink in list order, when
// each key of the type's row is present and not null (ids and the reason
// by atoi, the status code as the text it came as):
//
//   142 {"websocketdata", "transportid"}      OnWebSocketData
//   149 {"transportid", "code", "content"}    OnReceive
//   150 {"url", "transportid", "reason"}      OnConnect
//   151, 152, 153 {"transportid"}             OnDisconnect, OnWebSocketDisconnect,
//                                             OnWebSocketOpen
//
// Other types, and bodies that do not parse, are ignored. The library keeps
// no per-connection state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZOLMFeatureLib.h"
#include "moxbase/moxbase.h"

namespace zolm {

class IWebClientLibSink {
 public:
  virtual void OnWebSocketData(const CYMString& data, int transportid) = 0;
  virtual void OnDisconnect(int transportid) = 0;
  virtual void OnWebSocketDisconnect(int transportid) = 0;
  virtual void OnWebSocketOpen(int transportid) = 0;
  virtual void OnReceive(int transportid, const CYMString& code, const CYMString& content) = 0;
  virtual void OnConnect(int reason, int transportid, const CYMString& url) = 0;

 protected:
  ~IWebClientLibSink() = default;
};

class IWebClient {
 public:
  virtual int AddSink(IWebClientLibSink* sink) = 0;
  virtual int RemoveSink(IWebClientLibSink* sink) = 0;
  virtual int ConnectWebServer(const CYMString& url, const CYMString& username, const CYMString& password) = 0;
  virtual int UpgradeWebSocket(int transportid, const CYMString& url) = 0;
  virtual int SendHttpRequest(int transportid, const CYMString& method, const CYMString& requesturl,
                              const CYMString& content) = 0;
  virtual int SendWebSocket(int transportid, const CYMString& text) = 0;
  virtual int WebClientDisconnect(int transportid) = 0;
  virtual ~IWebClient() = default;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class CWebClientLib : public IWebClient, public CZOLMFeatureLib {
 public:
  explicit CWebClientLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}

  int AddSink(IWebClientLibSink* sink) override { return m_sinks.AddSink(sink); }
  int RemoveSink(IWebClientLibSink* sink) override { return m_sinks.RemoveSink(sink); }
  int ConnectWebServer(const CYMString& url, const CYMString& username, const CYMString& password) override;
  int UpgradeWebSocket(int transportid, const CYMString& url) override;
  int SendHttpRequest(int transportid, const CYMString& method, const CYMString& requesturl,
                      const CYMString& content) override;
  int SendWebSocket(int transportid, const CYMString& text) override;
  int WebClientDisconnect(int transportid) override;
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

 private:
  CZOLMSinkList<IWebClientLibSink> m_sinks;
};

}  // namespace zolm
