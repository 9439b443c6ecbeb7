// One attached process's web client channel. A body that does not parse,
// and every type but 141 and 145 to 148, is ignored.
//
//   148 {"url", "username", "password"}, each optional: a new web client
//   141 {"transportid", "strcontent"}: a WebSocket text
//   145 {"transportid"}: destroys the web client
//   146 {"transportid", "requesturl", "strcontent", "method"}: an HTTP request
//   147 {"transportid", "url"}: opens a WebSocket at that path
//
// 141 and 145 to 147 need every key and a web client this channel
// created; otherwise nothing happens. The channel's web clients go with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <json/json.h>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CWebClientProcess;
class CZOLMServerEndpoint;

class CWebClientLibClient : public CZOLMServiceClient {
 public:
  // The service's web client bridge.
  explicit CWebClientLibClient(CZOLMServerEndpoint* endpoint);
  CWebClientLibClient(CWebClientProcess* process, CZOLMServerEndpoint* endpoint);
  ~CWebClientLibClient() override;

  // CYM_OK when acted on, CYM_ERROR_FAILURE when ignored.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // A JSON object to the process; CYM_ERROR_FAILURE without an endpoint.
  virtual int SendJson(uint16_t type, const Json::Value& body);

 private:
  CWebClientProcess* m_process;
};

}  // namespace zolmservice
}  // namespace zolm
