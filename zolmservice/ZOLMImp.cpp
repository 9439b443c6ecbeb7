#include "zolmservice/ZOLMImp.h"

#include "zolmmoxlang/IZOLMMoxLangLib.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

CZOLMImp::CZOLMImp(CZOLM* owner) : m_owner(owner) {}

int CZOLMImp::StarMySelf(const CZOLMNodeAddress& node, const qmemipc::CYMShmIPCAddr& server) {
  if (!m_hostSink) return CYM_ERROR_FAILURE;
  m_node = node;
  m_appServerAddr = server;
  m_zone = m_owner->GetNodeZone(node);
  if (!m_zone) return CYM_ERROR_FAILURE;
  ZOLTRegisterTno(this, kTno, nullptr);
  // The process-side manager would now connect to the application server
  // at `server` and register this process. Without it the service runs
  // without its own process: no applications, bootstrap scripts or modules
  // are started, the same outcome as a missing application server.
  ZOLM_NOT_AVAILABLE("CZOLMImp::StarMySelf, the process-side manager; the service does not attach to itself on "
                     << server.ToString());
  return CYM_OK;
}

void CZOLMImp::OnZOLTInit(void* /*cookie*/) {}
// No in-process endpoint exists, so a message for the manager is dropped.
void CZOLMImp::OnZOLTMessage(CYMMessageBlock& /*message*/, const uint16_t& /*tno*/, void* /*cookie*/) {}
void CZOLMImp::OnZOLTUnInit() {}

void CZOLMImp::OnProcessUpdateState(const CZOLMProcess& process) {
  if (m_hostSink) m_hostSink->OnProcessUpdateState(process);
}

void CZOLMImp::OnProcessShutdown() {
  ShutdownProcess();
  if (m_hostSink) m_hostSink->OnProcessShutdown();
}

void CZOLMImp::OnBootOK() {
  if (m_hostSink) m_hostSink->OnBootOK();
  m_owner->LoadModule();
}

void CZOLMImp::OnProcessRun(int argc, char** argv, IZOLMProcess* process) {
  if (markvm::IMarkVm* vm = m_owner->GetMoxLang().GetMarkVm()) {
    IZOLMMoxLangLib::Instance()->RegisterMarkVm(process, vm);
  }
  if (m_hostSink) m_hostSink->OnProcessRun(argc, argv, process);
  m_owner->GetCmd().RegisterCmd(process);
  m_owner->GetAPI().RegisterAPI(process);
  m_owner->StartSystemProcess();
  m_owner->ZOLMStartBoot();
}

void CZOLMImp::OnNodeConnected(const CZOLMNode& node) {
  if (m_hostSink) m_hostSink->OnNodeConnected(node);
}

void CZOLMImp::OnPeerConnected(const CZOLMApp& app) {
  if (m_hostSink) m_hostSink->OnPeerConnected(app);
}

void CZOLMImp::OnNodeDisconnect(const CZOLMNode& node) {
  if (m_hostSink) m_hostSink->OnNodeDisconnect(node);
}

void CZOLMImp::OnPeerDisconnect(const CZOLMApp& app) {
  if (m_hostSink) m_hostSink->OnPeerDisconnect(app);
}

void CZOLMImp::OnPacketRcv(CYMMessageBlock& data, const CZOLMAddress& from) {
  if (m_hostSink) m_hostSink->OnPacketRcv(data, from);
}

void CZOLMImp::OnPacketRcvFromPeerNode(CYMMessageBlock& data, const CZOLMAddress& from) {
  if (m_hostSink) m_hostSink->OnPacketRcvFromPeerNode(data, from);
}

}  // namespace zolmservice
}  // namespace zolm
