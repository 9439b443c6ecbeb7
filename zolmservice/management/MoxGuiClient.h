// One attached process's GUI channel: takes the process's web messages
// (REST registrations and answers, API documentation, WebSocket texts and
// broadcasts, log-outs) to the web user interface and the REST registry,
// and carries the forwarded calls (129) to the process. Destroyed with the
// process endpoint, it withdraws everything the process registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CMoxGui;
class CZOLMServerEndpoint;

class CMoxGuiClient : public CZOLMServiceClient {
 public:
  CMoxGuiClient(CMoxGui& gui, CZOLMServerEndpoint* endpoint);
  ~CMoxGuiClient() override;

  // One message of the family (127-184); bodies that do not parse, unknown
  // types and missing keys are ignored. CYM_OK when it was acted on, else
  // CYM_ERROR_FAILURE. An answer (128, 143, 144) for a connection whose
  // request went to another process, or to none, is dropped with CYM_OK,
  // as one for a closed connection is: the process cannot tell them apart.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // A message to the process (argument 0): the endpoint's result,
  // CYM_ERROR_FAILURE without an endpoint.
  virtual int SendToProcess(uint16_t type, const std::string& body);
  // The endpoint is the service's own attachment.
  virtual bool IsServiceProcess() const;

 private:
  // Whether the request of connection `id` was handed to this process and
  // is still unanswered; the answer then uses the record up.
  bool IsAnswerOfMine(uint16_t type, uint32_t id);

  CMoxGui& m_gui;
};

}  // namespace zolmservice
}  // namespace zolm
