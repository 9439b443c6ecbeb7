// The register exchange by which a process joins the service of its node:
// the register request (type 0, process to service) and its response
// (type 1, service to process), the process side that sends requests until
// one is accepted, and the checks the service side runs on a request.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>

#include "ZOLMMessage.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/moxbase.h"

namespace zolm {
namespace utils {

class CZOLMConfig;

// Register request, 60 bytes followed by the process name.
struct ZOLMRegisterPDU {
  uint8_t type[2];
  uint8_t length[2];             // 60 + name length
  uint8_t sequence[4];           // 4
  ZOLMNodeLocation location;     // 8: cluster, data-center, node ids and word A (the jno, at 44); rest zero
  uint8_t pid[4];                // 48
  uint8_t guard[2];              // 52: the register guard
  uint8_t reserved[2];           // 54
  uint8_t namelength[4];         // 56
  // 60: process name, no terminator
};
static_assert(sizeof(ZOLMRegisterPDU) == 60, "register request is 60 bytes + name");

// Register response, 76 bytes followed by the JSON text.
struct ZOLMRegisterResponsePDU {
  uint8_t type[2];
  uint8_t length[2];             // 76 + JSON length
  uint8_t sequence[4];           // 4
  uint8_t result[2];             // 8: 0 accepted, 1 refused
  uint8_t proxy[2];              // 10
  uint8_t clusterid[4];          // 12
  uint8_t datacenterid[4];       // 16
  uint8_t jsonlength[2];         // 20
  uint8_t autoconnect[2];        // 22
  uint8_t shmsize[4];            // 24: ZOLMSHMSize
  uint8_t sendbuffersize[4];     // 28: ZOLMSendBufferSize
  uint8_t rcvbuffersize[4];      // 32: ZOLMRcvBufferSize
  uint8_t reconnectms[4];        // 36: ReConnectInMs
  uint8_t timeoutcounter[4];     // 40: ZOLMTransportTimeOutCounter
  uint8_t echotimeoutms[4];      // 44: ZOLMTransportEchoTimeOutInMs
  uint8_t nodeid[4];             // 48
  uint8_t dynamic[4];            // 52
  ZOLMInetAddrCommon dataaddr;   // 56: public address of the node's data service
  // 76: JSON record of the process
};
static_assert(sizeof(ZOLMRegisterResponsePDU) == 76, "register response is 76 bytes + JSON");

// The register guard both ends put at offset 52: the low 16 bits of the
// "RegisterGuard" setting of section "ZOLMService".
uint16_t ZOLMGetRegisterGuard(const CZOLMConfig& config);
// The same from the process-wide configuration (read on first use).
uint16_t ZOLMGetRegisterGuard();

struct CZOLMRegisterRequest {
  uint32_t sequence = 0;
  uint32_t clusterid = 0;
  uint32_t datacenterid = 0;
  uint32_t nodeid = 0;
  uint16_t jno = 0;
  uint32_t pid = 0;
  uint16_t guard = 0;
  CYMString name;
};

// The settings block a process keeps from its last accepted response.
struct CZOLMRegisterSettings {
  uint32_t ZOLMSHMSize = 0;
  uint32_t ZOLMSendBufferSize = 0;
  uint32_t ZOLMRcvBufferSize = 0;
  uint32_t ReConnectInMs = 0;
  uint32_t ZOLMTransportTimeOutCounter = 0;
  uint32_t ZOLMTransportEchoTimeOutInMs = 0;
};

struct CZOLMRegisterResponse {
  uint32_t sequence = 0;
  uint16_t result = 0;  // 0 accepted, 1 refused
  uint16_t proxy = 0;
  uint32_t clusterid = 0;
  uint32_t datacenterid = 0;
  uint32_t nodeid = 0;
  uint16_t autoconnect = 0;
  CZOLMRegisterSettings settings;
  uint32_t dynamic = 0;
  CYMInetAddr dataaddr;
  CYMString json;  // the service's record of the process; empty for a dynamic process

  // The six settings and the auto-connect flag from the service's
  // configuration.
  void SetSettings(const CZOLMConfig& config);
};

// Builders: CYM_OK, or CYM_ERROR_INVALID_ARG when the name or the JSON text
// does not fit the message's length field.
int ZOLMBuildRegisterRequest(const CZOLMRegisterRequest& request, CYMMessageBlock*& out);
int ZOLMBuildRegisterResponse(const CZOLMRegisterResponse& response, CYMMessageBlock*& out);
// A refusal: 76 bytes, result 1, the proxy flag, every other byte zero but
// bytes 4-7, which hold the low 16 bits of the request's sequence number.
CYMMessageBlock* ZOLMBuildFailureRegisterResponse(uint32_t sequence, uint16_t proxy);

// Readers: CYM_OK, or CYM_ERROR_FAILURE (`out` untouched) when the message is
// shorter than its fixed layout or its length field disagrees with its name or
// JSON length.
int ZOLMParseRegisterRequest(const char* msg, size_t length, CZOLMRegisterRequest& out);
int ZOLMParseRegisterResponse(const char* msg, size_t length, CZOLMRegisterResponse& out);

// ------------------------------------------------------------ service side

// What the service's endpoint knows when a register request arrives.
struct CZOLMRegisterContext {
  bool boundToNode = false;  // the endpoint is bound to the service's node
  uint16_t guard = 0;        // the shared register guard
  CZOLMNodeAddress node;     // the service's own node
  bool registered = false;   // the endpoint's process-init notify has come
  bool fastLogin = false;    // the application server's fast-login setting
  // True when an endpoint (the asking one included) holds the jno.
  std::function<bool(uint16_t jno)> jnoHeld;
  // True when the asking endpoint has the owner of the jno's holder (the
  // same authenticated account, or the same local user): only then does
  // fast login hand the jno over. Unset, no jno is handed over.
  std::function<bool(uint16_t jno)> mayTakeOver;
  // Set once the endpoint accepted a request (until its process-init notify):
  // the jno and name it accepted. A process that sent its next request before
  // the answer arrived ignores that answer, so the repeat is answered again.
  bool accepted = false;
  uint16_t acceptedJno = 0;
  CYMString acceptedName;
};

enum ZOLMRegisterDecision {
  ZOLM_REGISTER_DROP = 0,       // fails its size rule: consumed, no answer
  ZOLM_REGISTER_REFUSE,         // close the carrier, remove the endpoint, send the refusal
  ZOLM_REGISTER_TAKEOVER,       // fast login by the holder's owner: the holder's loss handling runs, no answer
  ZOLM_REGISTER_NO_ANSWER,      // empty process name
  ZOLM_REGISTER_ALREADY,        // answer result 1 echoing the full sequence; the endpoint stays
  ZOLM_REGISTER_ACCEPT,         // register the endpoint and send the accepting response
  ZOLM_REGISTER_REPEAT,         // the request this endpoint accepted, again: answer it as accepted
};

// Runs the service side's checks in their order on one framed type-0
// message. `request` is filled once the message passed its size rule.
// `text` from outside (a process name of a register request or a control
// datagram) as it may be written to the output or a log: printable ASCII
// kept, a backslash doubled, every other byte as \xNN.
CYMString ZOLMPrintableText(const CYMString& text);

ZOLMRegisterDecision ZOLMCheckRegisterRequest(const char* msg, size_t length, const CZOLMRegisterContext& context,
                                              CZOLMRegisterRequest& request);

// ------------------------------------------------------------ process side

class IZOLMRegisterClientSink {
 public:
  // Hands one request to the carrier; the carrier's result.
  virtual int SendRegisterRequest(CYMMessageBlock& request) = 0;
  // An accepting response to the last request: its settings are stored
  // (GetSettings) and the shared-memory segment size is to be applied.
  // Called before the record is parsed.
  virtual void OnRegisterSettings(const CZOLMRegisterResponse& response) { (void)response; }
  // The process is registered; `record` is null when the response carried
  // no record.
  virtual void OnRegistered(const CZOLMRegisterResponse& response, const Json::Value* record) = 0;
  // The service refused: the registration has ended and is not retried.
  virtual void OnRegisterRefused(const CZOLMRegisterResponse& response) = 0;

 protected:
  virtual ~IZOLMRegisterClientSink() = default;
};

enum ZOLMRegisterOutcome {
  ZOLM_REGISTER_RESPONSE_DROPPED = 0,  // fails its size rule
  ZOLM_REGISTER_RESPONSE_IGNORED,      // not for the last request, or not expected
  ZOLM_REGISTER_RESPONSE_REFUSED,
  ZOLM_REGISTER_RESPONSE_BAD_RECORD,   // accepted, but its record does not parse: still unregistered
  ZOLM_REGISTER_RESPONSE_REGISTERED,
};

// The process side: sends a request when the link is up and every interval
// (2 s) while unregistered; takes the responses. Lives on the thread that
// runs the process's link (its timer fires there).
class CZOLMRegisterClient : public CYMTimerWrapperIDSink {
 public:
  enum State { STATE_IDLE, STATE_REGISTERING, STATE_REGISTERED, STATE_ENDED };

  // The guard is the process-wide configuration's.
  explicit CZOLMRegisterClient(IZOLMRegisterClientSink* sink);
  CZOLMRegisterClient(IZOLMRegisterClientSink* sink, uint16_t guard);
  ~CZOLMRegisterClient() override;
  CZOLMRegisterClient(const CZOLMRegisterClient&) = delete;
  CZOLMRegisterClient& operator=(const CZOLMRegisterClient&) = delete;

  // What each request carries; read when a request is built.
  void SetLocation(uint32_t clusterid, uint32_t datacenterid, uint32_t nodeid, uint16_t jno);
  void SetProcess(const CYMString& name, uint32_t pid);
  void SetRegisterGuard(uint16_t guard) { m_guard = guard; }
  void SetInterval(const CYMTimeValue& interval) { m_interval = interval; }

  // The link is up (a new link registers anew): sends a request at once and
  // starts the periodic timer. 0, or the timer's result when the calling
  // thread runs no loop. Nothing happens once the registration ended.
  int Start();
  // The link is gone: stops the timer; the registration state is kept.
  void Stop();
  // Takes one framed type-1 message.
  ZOLMRegisterOutcome HandleRegisterResponse(const char* msg, size_t length);

  // Builds and sends the next request (the sequence counts up first).
  int SendRegisterRequest();

  State GetState() const { return m_state; }
  bool IsRegistered() const { return m_state == STATE_REGISTERED; }
  bool IsTimerRunning() const { return m_timer.IsScheduled(); }
  uint32_t GetSequence() const { return m_sequence; }
  const CZOLMRegisterSettings& GetSettings() const { return m_response.settings; }
  // The last accepted response (settings, flags, data address, record text).
  const CZOLMRegisterResponse& GetResponse() const { return m_response; }
  const CYMString& GetRecordText() const { return m_record; }

  void OnTimer(CYMTimerWrapperID* timer) override;

 private:
  IZOLMRegisterClientSink* m_sink;
  uint16_t m_guard;
  CYMTimeValue m_interval{2, 0};
  CYMTimerWrapperID m_timer;
  State m_state = STATE_IDLE;
  uint32_t m_sequence = 0;
  CZOLMRegisterRequest m_request;
  CZOLMRegisterResponse m_response;
  CYMString m_record;
};

}  // namespace utils
}  // namespace zolm
