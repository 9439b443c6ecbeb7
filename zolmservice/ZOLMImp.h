// The service as one of its own processes. The service runs a process-side
// manager inside itself and attaches it to its own shared-memory IPC
// application server without a carrier: the manager's bytes go straight
// into an endpoint of that server (CZOLMImpTransport), the endpoint's bytes
// come back through inter-thread messaging (tno 2). Authentication is off on
// both sides. The manager's process callbacks drive the second half of the
// start-up and are passed on to the host's sink.
//
// Both paths run on the main thread: the manager sends from there, and the
// endpoint's messages reach the manager as events posted there.
#pragma once

#include <string>

#include "ZOLMNodeAddress.h"
#include "ZOLMZolt.h"
#include "moxbase/moxbase.h"
#include "platform/manager/ZOLMManager.h"
#include "qmemipc/YMShmIPCAddr.h"
#include "zolmservice/hosting/ZOLMProcessSink.h"

namespace zolm {
namespace zolmservice {

class CZOLM;
class CZOLMNodeZone;

class CZOLMImpTransport;

class CZOLMImp : public utils::IZOLTSink, public CZOLMManagerSink, public IZOLMProcessSink {
 public:
  // The inter-thread number on which the service's own endpoint delivers.
  static constexpr uint16_t kTno = 2;

  explicit CZOLMImp(CZOLM* owner);
  ~CZOLMImp() override;
  CZOLMImp(const CZOLMImp&) = delete;
  CZOLMImp& operator=(const CZOLMImp&) = delete;

  void SetZOLMProcessSink(IZOLMProcessSink* sink) { m_hostSink = sink; }
  IZOLMProcessSink* GetZOLMProcessSink() const { return m_hostSink; }
  // Never set: null.
  IZOLMProcess* GetProcess() const { return m_process; }
  CZOLMManager* GetManager() const { return m_manager.Get(); }
  CZOLMImpTransport* GetEndpoint() const { return m_endpoint.Get(); }

  // Attaches the service to itself on `node` through the shared-memory IPC
  // application server at `server`. CYM_OK; CYM_ERROR_FAILURE without a host sink, when the
  // node has no zone or when the server is not in the zone (traced).
  int StarMySelf(const utils::CZOLMNodeAddress& node, const qmemipc::CYMShmIPCAddr& server);
  // Releases the in-process endpoint. CYM_OK.
  int ShutdownProcess();

  const utils::CZOLMNodeAddress& GetNodeAddress() const { return m_node; }
  CZOLMNodeZone* GetNodeZone() const { return m_zone; }
  const qmemipc::CYMShmIPCAddr& GetAppServerAddr() const { return m_appServerAddr; }

  // Inter-thread messaging: on tno 2, the endpoint's bytes for the
  // manager; dropped while there is no in-process endpoint.
  void OnZOLTInit(void* cookie) override;
  void OnZOLTMessage(CYMMessageBlock& message, const uint16_t& tno, void* cookie) override;
  void OnZOLTUnInit() override;

  // The manager's link.
  int OnSendMessage(CYMMessageBlock& message) override;
  const CYMAddr* GetPeerZOLMAddr() override { return &m_peerAddr; }
  const CYMAddr* GetLocalZOLMAddr() override { return &m_localAddr; }
  int IPCConnectToZOLMService(uint16_t, const CYMIPCAddr&) override { return CYM_OK; }
  int ConnectToZOLMService(uint16_t serviceId, const qmemipc::CYMShmIPCAddr& address) override;
  int TCPConnectToZOLMService(uint16_t, const CYMInetAddr&) override { return CYM_OK; }
  void OnShutdownProcess() override {}
  void OnLinkBroken(long reason) override;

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
  CYMAutoPtr<CZOLMManager> m_manager;
  CYMAutoPtr<CZOLMImpTransport> m_endpoint;
  qmemipc::CYMShmIPCAddr m_peerAddr;
  qmemipc::CYMShmIPCAddr m_localAddr;
  CYMMutexThread m_receiveLock;
  std::string m_pending;
  utils::CZOLMNodeAddress m_node;
  CZOLMNodeZone* m_zone = nullptr;
  qmemipc::CYMShmIPCAddr m_appServerAddr;
  IZOLMProcessSink* m_hostSink = nullptr;
  IZOLMProcess* m_process = nullptr;
  // The result of the manager's connect request during StarMySelf.
  int m_connectResult = CYM_ERROR_FAILURE;
  // The manager found bytes that cannot be framed during this pass.
  bool m_broken = false;
};

}  // namespace zolmservice
}  // namespace zolm
