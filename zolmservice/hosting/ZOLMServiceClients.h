// The base of the per-endpoint clients through which an attached process
// talks to the service's subsystems: the OAM client (cli/OAMClient.h), the
// web server's GUI channel (management/MoxGuiClient.h), the system
// database's channel (management/SYSDBClient.h), the script language's
// (management/MoxLang.h), the NETCONF channels
// (management/NetconfLibClients.h) and the others of management/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMServerEndpoint;

class CZOLMServiceClient {
 public:
  CZOLMServiceClient(const char* service, CZOLMServerEndpoint* endpoint) : m_service(service), m_endpoint(endpoint) {}
  virtual ~CZOLMServiceClient() = default;
  CZOLMServiceClient(const CZOLMServiceClient&) = delete;
  CZOLMServiceClient& operator=(const CZOLMServiceClient&) = delete;

  // One message of the process for the subsystem (body null and length 0
  // without one); each client counts what it takes.
  virtual int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) = 0;
  const char* GetServiceName() const { return m_service; }
  // Messages handed to this client so far.
  size_t GetMessageCount() const { return m_count; }

 protected:
  const char* m_service;
  CZOLMServerEndpoint* m_endpoint;
  size_t m_count = 0;
};

}  // namespace zolmservice
}  // namespace zolm
