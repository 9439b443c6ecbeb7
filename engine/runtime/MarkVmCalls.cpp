// Calls by which a script reaches out of its engine: local calls answered
// at once, remote calls handed to a handler or the host, and remote event
// calls queued for the home thread; the engine's built-in API handler sees
// each of them first.
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IMarkVmEventHandler.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlMsg.h"

namespace markvm {

namespace {

// The string-valued entries of the parameters, by name and in order.
void Flatten(IParams* parameters, XMLParams& out) {
  if (!parameters) return;
  for (CParamEntry* entry = parameters->begin(); entry && entry != parameters->end(); entry = entry->GetNext()) {
    CDataTypeBase* value = entry->GetValue();
    if (value && value->GetObjType() == OBJ_STRING) out.AddParam(entry->GetName(), value->ToString());
  }
}

uint64_t ClassObjectId(void* classObject) {
  return classObject ? static_cast<CValueObject*>(classObject)->GetObjectId() : 0;
}

void ReadToEnd(CYMMessageBlock* block) {
  if (block) block->AdvanceChainedReadPtr(block->GetChainedLength());
}

}  // namespace

void CMarkVm::LocalEventRequest(uint64_t bundleId, const CYMString& method, XMLParams& in, XMLParams& out) {
  if (m_apiHandler.OnXMLLocalCall(this, bundleId, method, in, out) == CYM_OK) return;
  IMarkVmEventHandler::LocalMethodHandler handler = IMarkVmEventHandler::Instance()->FindLocalMethodHandler(method);
  if (handler) {
    handler(this, bundleId, method, in, out);
  } else if (m_sink) {
    m_sink->OnXMLLocalCall(bundleId, method, in, out);
  }
}

void CMarkVm::RemoteCallRequest(uint64_t bundleId, const CYMString& method, IParams* parameters,
                                CYMMessageBlock* block, void* classObject) {
  // Without a host nothing happens, registered handlers included.
  if (!m_sink) return;
  XMLParams params;
  Flatten(parameters, params);
  const uint64_t objectId = ClassObjectId(classObject);
  CYMMessageBlock empty(0);
  CYMMessageBlock& data = block ? *block : empty;
  if (m_apiHandler.OnXMLRemoteCall(this, bundleId, objectId, method, params, data) == CYM_OK) return;
  IMarkVmEventHandler::RemoteMethodHandler handler = IMarkVmEventHandler::Instance()->FindRemoteMethodHandler(method);
  if (handler) {
    handler(this, bundleId, objectId, method, params, data);
    return;
  }
  m_sink->OnXMLRemoteCall(bundleId, objectId, method, params, data);
  ReadToEnd(block);
}

int CMarkVm::RemoteCallEventRequest(uint64_t bundleId, const CYMString& method, IParams* parameters,
                                    CYMMessageBlock* block, void* classObject) {
  XMLParams params;
  Flatten(parameters, params);
  const uint64_t objectId = ClassObjectId(classObject);
  CYMMessageBlock empty(0);
  if (m_apiHandler.OnXMLRemoteEventCall(this, bundleId, objectId, method, params, block ? *block : empty) == CYM_OK) {
    return CYM_OK;
  }
  IYMEventQueue* queue = m_homeThread ? m_homeThread->GetEventQueue() : nullptr;
  if (!queue) return CYM_ERROR_FAILURE;
  int rv = queue->PostEvent(
      new CXmlRemoteCallRequestMsg(this, bundleId, method, params, block, objectId), 1);
  ReadToEnd(block);
  return rv;
}

}  // namespace markvm
