// One attached process's system-database channel: takes the process's
// 161, 164, 165, 166, 168 and 176 to the service's system database and
// sends its answers (162, 167, 169) back through the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"
#include "zolmservice/management/SYSDB.h"

namespace zolm {
namespace zolmservice {

class CSYSDBProcess;
class CZOLMServerEndpoint;

class CSYSDBClient : public CZOLMServiceClient, public CSYSDBSink {
 public:
  // The service's system database.
  explicit CSYSDBClient(CZOLMServerEndpoint* endpoint);
  CSYSDBClient(CSYSDBProcess* process, CZOLMServerEndpoint* endpoint);

  // 161 keeps the name and answers 162 (the argument, four zero bytes);
  // 164, 165 and 176 are the store's requests, accepted ones handed on to
  // the peers; 166 answers 167 at once; 168 one 169 per entry. CYM_OK when
  // acted on; CYM_ERROR_FAILURE for a refused request or another type.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // The endpoint's SendZOLMMessage; CYM_ERROR_FAILURE without an endpoint.
  int OnDBSend(uint16_t type, uint32_t argument, CYMMessageBlock& body) override;
  // The message with its record written in one block and sent through the
  // endpoint: the same bytes as OnDBSend's, one copy of the value.
  int OnDBSendRecord(uint16_t type, uint32_t argument, const char* key, size_t keylen, const char* value,
                     size_t valuelen) override;
  const CYMString& GetDBName() const { return m_name; }

 private:
  CSYSDBProcess* m_process;
  CYMString m_name;
};

}  // namespace zolmservice
}  // namespace zolm
