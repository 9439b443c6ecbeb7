// The NETCONF client and server libraries of a process. The service runs
// NETCONF over SSH for the process: as a client of the NETCONF server named
// in its configuration, and as a NETCONF server whose SSH sessions the
// process serves. The libraries carry message text and session events over
// the process-service link (argument 0; JSON bodies with string values, ids
// with "%d"):
//
//   client  SendNetconfData 96 (the text, raw), StartConnect 97,
//           Disconnect 98 (no body)
//   server  SendNetconfData 102 {"transportid", "strcontent"},
//           StartServer 103, StopServer 104 (no body),
//           SendAuthResponse 105 {"channelid", "result", "method", "submethod"},
//           Disconnect 109 {"transportid"}
//
// Each returns the result of the send. What the service reports calls every
// sink in list order:
//
//   95  the text, all bytes (none too)           client OnNetconfData
//   99, 100 {"aReason"}                          client OnConnectIndication, OnPeerDisconnect
//   101 {"transportid", "strcontent"}            server OnNetconfData
//   106 {"username", "password", "method", "submethod", "channelid"}
//                                                server OnAuthenticateRequest
//   107, 108 {"transportid"}                     server OnConnectIndication, OnPeerDisconnect
//
// Keys are not checked: an absent one reads as "" (ids and reasons as 0, by
// atoi). A body that does not parse, and every other type, is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZOLMFeatureLib.h"
#include "moxbase/moxbase.h"

namespace zolm {

class INetconfClientLibSink {
 public:
  virtual void OnNetconfData(const CYMString& text) = 0;
  // 0 once connected, else the service's failure code.
  virtual void OnConnectIndication(int reason) = 0;
  virtual void OnPeerDisconnect(int reason) = 0;

 protected:
  ~INetconfClientLibSink() = default;
};

class INetconfServerLibSink {
 public:
  virtual void OnNetconfData(const CYMString& text, uint32_t transportid) = 0;
  // An SSH peer asks to log in; the answer is SendAuthResponse with the
  // same `channelid`.
  virtual void OnAuthenticateRequest(const CYMString& username, const CYMString& password, const CYMString& method,
                                     const CYMString& submethod, uint32_t channelid) = 0;
  virtual void OnConnectIndication(uint32_t transportid) = 0;
  virtual void OnPeerDisconnect(uint32_t transportid) = 0;

 protected:
  ~INetconfServerLibSink() = default;
};

class INetconfClient {
 public:
  virtual int AddSink(INetconfClientLibSink* sink) = 0;
  virtual int RemoveSink(INetconfClientLibSink* sink) = 0;
  virtual int StartConnect() = 0;
  virtual int Disconnect() = 0;
  // One NETCONF message, without the end-of-message marker.
  virtual int SendNetconfData(const CYMString& text) = 0;
  virtual ~INetconfClient() = default;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class INetconfServer {
 public:
  virtual int AddSink(INetconfServerLibSink* sink) = 0;
  virtual int RemoveSink(INetconfServerLibSink* sink) = 0;
  virtual int SendNetconfData(const CYMString& text, uint32_t transportid) = 0;
  // `result` 0 accepts the login, anything else refuses it.
  virtual int SendAuthResponse(long result, const CYMString& method, const CYMString& submethod,
                               uint32_t channelid) = 0;
  virtual int StartServer() = 0;
  virtual int StopServer() = 0;
  virtual int Disconnect(uint32_t transportid) = 0;
  virtual ~INetconfServer() = default;
  virtual void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) = 0;
};

class CNetconfClientLib : public INetconfClient, public CZOLMFeatureLib {
 public:
  explicit CNetconfClientLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}

  int AddSink(INetconfClientLibSink* sink) override { return m_sinks.AddSink(sink); }
  int RemoveSink(INetconfClientLibSink* sink) override { return m_sinks.RemoveSink(sink); }
  int StartConnect() override;
  int Disconnect() override;
  int SendNetconfData(const CYMString& text) override;
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

 private:
  CZOLMSinkList<INetconfClientLibSink> m_sinks;
};

class CNetconfServerLib : public INetconfServer, public CZOLMFeatureLib {
 public:
  explicit CNetconfServerLib(CZOLMManager* manager) : CZOLMFeatureLib(manager) {}

  int AddSink(INetconfServerLibSink* sink) override { return m_sinks.AddSink(sink); }
  int RemoveSink(INetconfServerLibSink* sink) override { return m_sinks.RemoveSink(sink); }
  int SendNetconfData(const CYMString& text, uint32_t transportid) override;
  int SendAuthResponse(long result, const CYMString& method, const CYMString& submethod,
                       uint32_t channelid) override;
  int StartServer() override;
  int StopServer() override;
  int Disconnect(uint32_t transportid) override;
  void OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) override;

 private:
  CZOLMSinkList<INetconfServerLibSink> m_sinks;
};

}  // namespace zolm
