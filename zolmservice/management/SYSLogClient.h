// One attached process's syslog channel: 179 names the process, each 178
// record goes to the trace files (CSYSTraceManager), to the peers (a hook
// that sends nothing) and to the log table of the syslog manager. The
// service tells the process its level with StartNotify (180) when its
// registration is accepted, and may change it with SetLevel (177).
//
// Record (178, big-endian): u32 pid, u32 thread id, u32 level, u32 text
// length T, then the T text bytes. A record under 16 bytes, or whose
// 16 + T passes its data, is dropped with a trace line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxbase/moxbase.h"
#include "zolmservice/hosting/ZOLMServiceClients.h"

namespace zolm {
namespace zolmservice {

class CSYSLogMgr;
class CZOLMServerEndpoint;

class CSYSLogClient : public CZOLMServiceClient {
 public:
  // The service's syslog manager.
  explicit CSYSLogClient(CZOLMServerEndpoint* endpoint);
  CSYSLogClient(CSYSLogMgr* manager, CZOLMServerEndpoint* endpoint);

  // 179 keeps the name; 178 traces, forwards and stores the record. CYM_OK
  // when acted on; CYM_ERROR_FAILURE for a dropped record or another type.
  int OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) override;
  // 177 and 180 with the level as a big-endian u32: the endpoint's send
  // result; CYM_ERROR_FAILURE without an endpoint.
  int SetLevel(uint32_t level);
  int StartNotify(uint32_t level);
  // The name from the process's last 179; empty before one.
  const CYMString& GetProcessName() const { return m_name; }
  // [u32 name length][name][u32 data length][data] to the manager's
  // SendToPeers(181, ...).
  void SendToHA(const CYMString& name, const char* data, size_t length);

 protected:
  // The endpoint's SendZOLMMessage; CYM_ERROR_FAILURE without one.
  virtual int Send(uint16_t type, uint32_t argument, const char* data, size_t length);

 private:
  int SendLevel(uint16_t type, uint32_t level);

  CSYSLogMgr* m_manager;
  CYMString m_name;
  // The name as it may be written to the files: printable bytes only.
  CYMString m_printableName;
};

}  // namespace zolmservice
}  // namespace zolm
