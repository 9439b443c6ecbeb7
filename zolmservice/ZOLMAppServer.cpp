/*
 * Answers the operations on a node zone's application servers for a set that holds none. Each way
 * to create a server ends in CreateServer(int), which writes a trace line and returns null, so
 * callers must check the result. Lookups return null, lists add nothing, and the fan-out and
 * shutdown calls return at once. No method here reads or changes the object's members.
 */
#include "zolmservice/ZOLMAppServer.h"

#include "ZOLMConfig.h"
#include "zolmservice/ZOLMNotAvailable.h"

namespace zolm {
namespace zolmservice {

using namespace zolm::utils;

// The type number is turned into a name just for the trace line; it does not affect the result.
CZOLMServer* CZOLMAppServer::CreateServer(int type) {
  ZOLM_NOT_AVAILABLE("CZOLMAppServer::CreateServer, application servers of type "
                     << CZOLMConfig::ZOLMAppServerTypeToString(type));
  return nullptr;
}

// Maps the name to its number and leaves the answer to the overload above, so both forms behave
// alike.
CZOLMServer* CZOLMAppServer::CreateServer(const CYMString& typeName) {
  return CreateServer(CZOLMConfig::StringToZOLMAppServerType(typeName));
}

CZOLMServer* CZOLMAppServer::CreateShmIPCServer() { return CreateServer(ZOLM_APPSERVER_SHMIPC); }

// The pointer is not stored, so after the failure the server still belongs to the caller.
int CZOLMAppServer::AddServer(const CYMString& /*name*/, CZOLMServer* /*server*/) {
  ZOLM_NOT_AVAILABLE("CZOLMAppServer::AddServer, application servers");
  return CYM_ERROR_FAILURE;
}

// The set is empty (see the header): nothing is found, removed or told.
int CZOLMAppServer::RemoveServer(const CYMString& /*name*/) { return CYM_ERROR_FAILURE; }
void CZOLMAppServer::DestroyServer(CZOLMServer* /*server*/) {}
CZOLMServer* CZOLMAppServer::GetAppServer(const CYMString& /*name*/) const { return nullptr; }
CZOLMServer* CZOLMAppServer::GetAppServer(uint32_t /*objectId*/) const { return nullptr; }
int CZOLMAppServer::DestroyAppServer(uint64_t /*objectId*/) { return CYM_ERROR_FAILURE; }
void CZOLMAppServer::CleanUp() {}
void CZOLMAppServer::SendAddNodeToAllEP(const CZOLMNode& /*node*/) {}
void CZOLMAppServer::SendUpdateNodeToAllEP(const CZOLMNode& /*node*/) {}
void CZOLMAppServer::SendRemoveNodeToAllEP(const CZOLMNode& /*node*/) {}
void CZOLMAppServer::SendAddLinkToAllEP(const CZOLMLink& /*link*/) {}
void CZOLMAppServer::SendUpdateLinkToAllEP(const CZOLMLink& /*link*/) {}
void CZOLMAppServer::SendRemoveLinkToAllEP(const CZOLMLink& /*link*/) {}
void CZOLMAppServer::SendAddAppToAllEP(const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendUpdateAppToAllEP(const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendRemoveAppToAllEP(const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendAddAppToOther(CZOLMServerEndpoint* /*except*/, const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendUpdateAppToOther(CZOLMServerEndpoint* /*except*/, const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendRemoveAppToOther(CZOLMServerEndpoint* /*except*/, const CZOLMApp& /*app*/) {}
void CZOLMAppServer::SendUpdateLocalNodeInfo(const CZOLMNode& /*node*/) {}
// CYM_OK does not mean that a message went out: with nothing attached there is no receiver, and
// data is neither read nor released.
int CZOLMAppServer::SendToAllLib(uint16_t /*type*/, uint32_t /*argument*/, char* /*data*/, unsigned long /*length*/) {
  return CYM_OK;
}
CZOLMServerEndpoint* CZOLMAppServer::GetEPByJno(uint16_t /*jno*/) const { return nullptr; }
// The list calls leave out as it was and do not clear it, so entries the caller collected earlier
// stay.
void CZOLMAppServer::GetAllServer(std::list<CZOLMServer*>& /*out*/) const {}
void CZOLMAppServer::GetServerList(std::list<CZOLMServer*>& /*out*/) const {}
void CZOLMAppServer::GetAllEndpointList(std::list<CZOLMServerEndpoint*>& /*out*/) const {}
void CZOLMAppServer::GetPIDList(std::list<int>& /*out*/) const {}
void CZOLMAppServer::RegisterApps() {}
void CZOLMAppServer::BootEnd() {}
void CZOLMAppServer::ShutdownAllAppChannel() {}
void CZOLMAppServer::ShutdownAllAppServer() {}
void CZOLMAppServer::ShutdownAllProcess() {}

}  // namespace zolmservice
}  // namespace zolm
