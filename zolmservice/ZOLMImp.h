// The service as one of its own processes. The service runs a process-side
// manager inside itself and attaches it to its own shared-memory IPC
// application server; the manager's process callbacks drive the second half
// of the start-up and are passed on to the host's sink.
//
// The process-side manager library is not built yet: the self-attachment
// does not happen (StarMySelf says so on the trace), so the process-run and
// boot callbacks never come, exactly as when the service's own application
// server is missing. The callbacks themselves are built.
#pragma once

#include "ZOLMNodeAddress.h"
#include "ZOLMZolt.h"
#include "moxbase/moxbase.h"
#include "qmemipc/YMShmIPCAddr.h"
#include "zolmservice/ZOLMProcessSink.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CZOLMNodeZone;

class CZOLMImp : public utils::IZOLTSink, public IZOLMProcessSink {
 public:
  // The inter-thread number on which the service's own endpoint delivers.
  static constexpr uint16_t kTno = 2;

  explicit CZOLMImp(CZOLM* owner);
  ~CZOLMImp() override = default;
  CZOLMImp(const CZOLMImp&) = delete;
  CZOLMImp& operator=(const CZOLMImp&) = delete;

  void SetZOLMProcessSink(IZOLMProcessSink* sink) { m_hostSink = sink; }
  IZOLMProcessSink* GetZOLMProcessSink() const { return m_hostSink; }
  // Never set: null.
  IZOLMProcess* GetProcess() const { return m_process; }

  // Attaches the service to itself on `node` through the shared-memory IPC
  // application server at `server`. 10001 without a host sink or when the
  // node has no zone; otherwise 0 (the attachment itself waits for the
  // process-side manager, see above).
  int StarMySelf(const utils::CZOLMNodeAddress& node, const qmemipc::CYMShmIPCAddr& server);
  // Releases the in-process endpoint (there is none). 0.
  int ShutdownProcess() { return 0; }

  const utils::CZOLMNodeAddress& GetNodeAddress() const { return m_node; }
  CZOLMNodeZone* GetNodeZone() const { return m_zone; }
  const qmemipc::CYMShmIPCAddr& GetAppServerAddr() const { return m_appServerAddr; }

  // Inter-thread messaging: messages for the manager are dropped while
  // there is no in-process endpoint.
  void OnZOLTInit(void* cookie) override;
  void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) override;
  void OnZOLTUnInit() override;

  // Process callbacks of the service's own manager.
  void OnProcessUpdateState(const utils::CZOLMProcess& process) override;
  void OnProcessShutdown() override;
  // The host's OnBootOK, then the service modules load.
  void OnBootOK() override;
  // The second half of the start-up: engine registration, the host's
  // OnProcessRun, CLI commands, REST APIs, system processes, bootstrap.
  void OnProcessRun(int argc, char** argv, IZOLMProcess* process) override;
  void OnNodeConnected(const utils::CZOLMNode& node) override;
  void OnPeerConnected(const utils::CZOLMApp& app) override;
  void OnNodeDisconnect(const utils::CZOLMNode& node) override;
  void OnPeerDisconnect(const utils::CZOLMApp& app) override;
  void OnPacketRcv(CYMMessageBlock& data, const utils::CZOLMAddress& from) override;
  void OnPacketRcvFromPeerNode(CYMMessageBlock& data, const utils::CZOLMAddress& from) override;

 private:
  CZOLM* m_owner;
  qmemipc::CYMShmIPCAddr m_peerAddr;
  qmemipc::CYMShmIPCAddr m_localAddr;
  utils::CZOLMNodeAddress m_node;
  CZOLMNodeZone* m_zone = nullptr;
  qmemipc::CYMShmIPCAddr m_appServerAddr;
  IZOLMProcessSink* m_hostSink = nullptr;
  IZOLMProcess* m_process = nullptr;
};

}  // namespace zolmservice
}  // namespace zolm
