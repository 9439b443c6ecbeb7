// The web client bridge of the service: attached processes open HTTP,
// HTTPS and WebSocket connections through it (messages 141 and 145 to 148
// in, 142 and 149 to 153 out). One CWebClientProcess holds every web
// client by the transport id it gave it; each process endpoint has one
// CWebClientLibClient, and a web client answers only through the channel
// that created it.
//
// Ids start at 0 and are never reused. A channel holds at most
// kWebClientsPerChannel web clients and the service kWebClientsInAll: a
// 148 past either is dropped with a trace line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CWebClient;
class CWebClientLibClient;

constexpr size_t kWebClientsPerChannel = 256;
constexpr size_t kWebClientsInAll = 4096;

class CWebClientProcess {
 public:
  explicit CWebClientProcess(CZOLM* owner);
  virtual ~CWebClientProcess();
  CWebClientProcess(const CWebClientProcess&) = delete;
  CWebClientProcess& operator=(const CWebClientProcess&) = delete;

  virtual int OnZOLTInit(void* /*cookie*/) { return CYM_OK; }
  virtual int OnZOLTUnInit() { return CYM_OK; }
  virtual void OnZOLTMessage(CYMMessageBlock& /*message*/, uint16_t /*tno*/) {}

  // Takes the next id, makes the web client and starts connecting it. 0;
  // CYM_ERROR_FAILURE past the limits (no id taken).
  int CreateWebClient(CWebClientLibClient* channel, const CYMString& url, const CYMString& username,
                      const CYMString& password);
  // Destroys the web client of `id`, if any. 0.
  int DesctroyWebClient(uint32_t id);
  // The web client of `id`, or null.
  CWebClient* GetWebClient(uint32_t id);
  // Destroys every web client `channel` created.
  void DestroyWebClientsOf(CWebClientLibClient* channel);
  size_t GetWebClientCount() const { return m_clients.size(); }

 private:
  CZOLM* m_owner;
  uint32_t m_nextId = 0;
  std::unordered_map<uint32_t, std::unique_ptr<CWebClient>> m_clients;
};

}  // namespace zolmservice
}  // namespace zolm
