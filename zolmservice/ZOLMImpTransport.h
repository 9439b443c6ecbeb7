// The service's own endpoint on its shared-memory IPC server, fed by the
// service's in-process manager without a carrier (see ZOLMImp.h).
#pragma once

#include <string>

#include "qmemipc/YMShmIPCAddr.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"

namespace zolm {
namespace zolmservice {

// Cuts whole messages (8 bytes at least, the 16-bit big-endian total length
// at offset 2) off the front of `pending` and hands each to `take`, which
// returns the bytes it consumed (0: wait for more).
template <typename Take>
void ZOLMConsumeFramed(std::string& pending, Take take) {
  size_t consumed = 0;
  while (consumed < pending.size()) {
    const size_t remaining = pending.size() - consumed;
    const size_t used = take(pending.data() + consumed, remaining);
    if (used == 0 || used > remaining) break;
    consumed += used;
  }
  pending.erase(0, consumed);
}

// The service's own endpoint on its shared-memory IPC server: no carrier.
class CZOLMImpTransport : public CZOLMServerEndpoint {
 public:
  CZOLMImpTransport(const qmemipc::CYMShmIPCAddr& peer, CZOLMServer& server, CZOLMNodeZone* zone, uint16_t tno);

  // The manager's bytes: appended to the pending bytes; every whole
  // message is handled.
  void OnReceive(CYMMessageBlock& message);
  // One whole message goes to the dispatch; 0 to wait for more.
  unsigned long HandleMessage(const char* data, unsigned long length) override;
  void OnPeerDisconnect(long /*reason*/) override {}
  void OnConnected(long /*result*/) override {}
  void OnRcvBufferOverFlow(unsigned int /*size*/) override {}
  // A copy of the message is posted to the manager's tno; CYM_OK.
  int SendZOLMMsg(CYMMessageBlock& block) override;
  int SendZOLMMsg(const char* data, size_t length) override;
  long Close(long /*reason*/) override { return CYM_OK; }
  const CYMAddr& GetPeerAddr() const override { return m_peer; }
  void OnClose() override {}
  void OnConnectFailure(long /*reason*/) override {}
  bool IsServiceOwnLink() const override { return true; }

 private:
  qmemipc::CYMShmIPCAddr m_peer;
  uint16_t m_tno;
  std::string m_pending;
  bool m_broken = false;
};

}  // namespace zolmservice
}  // namespace zolm
