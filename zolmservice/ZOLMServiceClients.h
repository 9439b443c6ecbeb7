// The per-endpoint clients of the service's subsystems that an attached
// process talks to and that are not built yet (the script language): each
// is a stand-in that says so on the trace and answers CYM_ERROR_FAILURE, so
// no message of an attached process is dropped silently. The base is also
// the base of the clients that are built: the OAM client
// (cli/OAMClient.h), the web server's GUI channel (management/MoxGuiClient.h),
// the system database's channel (management/SYSDBClient.h), the NETCONF
// channels (management/NetconfLibClients.h) and the others of management/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLMServerEndpoint;

class CZOLMServiceClientStandIn {
 public:
  CZOLMServiceClientStandIn(const char* service, CZOLMServerEndpoint* endpoint)
      : m_service(service), m_endpoint(endpoint) {}
  virtual ~CZOLMServiceClientStandIn() = default;
  CZOLMServiceClientStandIn(const CZOLMServiceClientStandIn&) = delete;
  CZOLMServiceClientStandIn& operator=(const CZOLMServiceClientStandIn&) = delete;

  // One message of the process for the subsystem: traced, CYM_ERROR_FAILURE.
  virtual int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length);
  const char* GetServiceName() const { return m_service; }
  // Messages handed to this client so far.
  size_t GetMessageCount() const { return m_count; }

 protected:
  const char* m_service;
  CZOLMServerEndpoint* m_endpoint;
  size_t m_count = 0;
};

#define ZOLM_SERVICE_CLIENT_STAND_IN(cls, service)                                            \
  class cls : public CZOLMServiceClientStandIn {                                              \
   public:                                                                                    \
    explicit cls(CZOLMServerEndpoint* endpoint) : CZOLMServiceClientStandIn(service, endpoint) {} \
  };

ZOLM_SERVICE_CLIENT_STAND_IN(CMoxLangClient, "the script language")

#undef ZOLM_SERVICE_CLIENT_STAND_IN


}  // namespace zolmservice
}  // namespace zolm
