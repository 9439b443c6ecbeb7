// One attached process's two NETCONF channels: CNetconfClientLibClient
// takes 96 (the text, raw), 97 and 98 to the client bridge; CNetconfClient
// takes 102 {"transportid", "strcontent"}, 103, 104,
// 105 {"channelid", "result", "method", "submethod"} and 109 {"transportid"}
// to the server bridge. Keys are not checked (absent: "" or 0); a body that
// does not parse, and every other type, is ignored. The bridges send their
// reports to the process through these channels; a channel that goes takes
// its connection, or its listener and sessions, with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CNetconfClientProcess;
class CNetconfServerProcess;
class CZOLMServerEndpoint;

// What both channels share: sending to the process.
class CNetconfChannel : public CZOLMServiceClient {
 public:
  CNetconfChannel(const char* service, CZOLMServerEndpoint* endpoint) : CZOLMServiceClient(service, endpoint) {}
  // A message to the process; CYM_ERROR_FAILURE without an endpoint.
  virtual int Send(uint16_t type, const char* data, size_t length);
  int SendJson(uint16_t type, const Json::Value& body);
};

class CNetconfClientLibClient : public CNetconfChannel {
 public:
  // The service's client bridge.
  explicit CNetconfClientLibClient(CZOLMServerEndpoint* endpoint);
  CNetconfClientLibClient(CNetconfClientProcess* process, CZOLMServerEndpoint* endpoint);
  ~CNetconfClientLibClient() override;

  // The bridge's result, CYM_ERROR_FAILURE when ignored.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;

 private:
  CNetconfClientProcess* m_process;
};

class CNetconfClient : public CNetconfChannel {
 public:
  // The service's server bridge.
  explicit CNetconfClient(CZOLMServerEndpoint* endpoint);
  CNetconfClient(CNetconfServerProcess* process, CZOLMServerEndpoint* endpoint);
  ~CNetconfClient() override;

  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;

 private:
  CNetconfServerProcess* m_process;
};

}  // namespace zolmservice
}  // namespace zolm
