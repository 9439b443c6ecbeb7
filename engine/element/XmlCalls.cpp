// The call elements: a local call answered at once, and remote and remote
// event calls handed to the engine for delivery outside the script.
#include "markvm/DataTypeParams.h"
#include "markvm/XmlBodyElements.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlMessageBlockStatements.h"
#include "markvm/XmlStatements.h"
#include "element/XmlSteps.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"

namespace markvm {

namespace {

// The text of a method attribute: evaluated as a string expression; empty
// stays empty. False when the evaluation fails.
bool MethodName(CXmlContext* context, const CYMString& expression, CYMString& out) {
  out.clear();
  if (expression.empty()) return true;
  CDataTypeString text(context->get_Engine());
  if (context->Evaluate(expression, &text) != CYM_OK) return false;
  out = text.get_datastring();
  return true;
}

// The params value of a variable; null when the name finds none or another
// kind.
CDataTypeParams* ParamsVariable(CXmlContext* context, const CYMString& name) {
  CDataTypeBase* value = nullptr;
  if (context->GetDataType(name, &value) != CYM_OK || !value || value->GetObjType() != OBJ_PARAMS) return nullptr;
  return dynamic_cast<CDataTypeParams*>(value);
}

// A message block holding exactly the text's bytes (no terminating zero);
// null for an empty text.
CYMMessageBlock* BlockOf(const CYMString& text) {
  if (text.empty()) return nullptr;
  return new CYMMessageBlock(text.size(), text.data(), CYMMessageBlock::MALLOC_AND_COPY, text.size());
}

}  // namespace

// ------------------------------------------------------------ localcall

int CXmlLocalCall::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "localcall element exec error");
}

int CXmlLocalCall::Execute(CXmlContext* context) {
  if (!context || m_inParam.empty() || m_outParam.empty()) return CYM_ERROR_FAILURE;
  CMarkVm* engine = context->get_Engine();
  if (!engine) return CYM_ERROR_FAILURE;
  CYMString method;
  if (!MethodName(context, m_method, method)) return CYM_ERROR_FAILURE;
  CDataTypeParams* out = ParamsVariable(context, m_outParam);
  CDataTypeParams* in = out ? ParamsVariable(context, m_inParam) : nullptr;
  if (!out || !in) return CYM_ERROR_FAILURE;

  XMLParams inList;
  for (CParamEntry* entry = in->begin(); entry; entry = entry->GetNext()) {
    CDataTypeBase* value = entry->GetValue();
    if (value && value->GetObjType() == OBJ_STRING) inList.AddParam(entry->GetName(), value->ToString());
  }
  XMLParams outList;
  // Local calls go out with session id 0.
  engine->LocalEventRequest(0, method, inList, outList);
  out->ResetParam();
  outList.DumpParams([out](const CYMString& name, const CYMString& value) { out->setValue(name, value); });
  return CYM_OK;
}

void CXmlLocalCall::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlLocalCall:  " << "(method = " << m_method << "  params = " << m_inParam << ")" << std::endl;
}

// ------------------------------------------------------------ remotecall

bool CXmlRemoteCall::BodyText(const CXmlContext* context, CYMString& text) const {
  return !IsLeaf() && XmlBodyTextOf(Children().front(), context, text);
}

int CXmlRemoteCall::Prepare(CXmlContext* context, CValueObject*& params, CYMString& method,
                            CYMMessageBlock*& block) {
  params = nullptr;
  block = nullptr;
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_ERROR_FAILURE;
  if (!m_params.empty()) {
    params = engine->CreateDataType(OBJ_PARAMS);
    if (!params || params->GetObjType() != OBJ_PARAMS || context->Evaluate(m_params, params) != CYM_OK) {
      if (params) params->DestroyGC();
      params = nullptr;
      return CYM_ERROR_FAILURE;
    }
  }
  if (!MethodName(context, m_method, method)) {
    if (params) params->DestroyGC();
    params = nullptr;
    return CYM_ERROR_FAILURE;
  }
  CYMString text;
  if (BodyText(context, text)) {
    block = BlockOf(text);
  } else if (!IsLeaf()) {
    // A message-block source sends a duplicate of the chain its variable
    // holds now, after the source's children ran, from that chain's read
    // position; the variable keeps its own chain. A chain that the children
    // destroyed sends nothing.
    auto* source = dynamic_cast<const CXmlMessageBlockSrc*>(Children().front());
    CYMMessageBlock* chain = source ? source->GetSrc(context) : nullptr;
    if (chain && chain->GetChainedLength() > 0) block = chain->DuplicateChained();
  }
  return CYM_OK;
}

int CXmlRemoteCall::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "remotecall element exec error");
}

int CXmlRemoteCall::Execute(CXmlContext* context) {
  CValueObject* params = nullptr;
  CYMString method;
  CYMMessageBlock* block = nullptr;
  int rv = Prepare(context, params, method, block);
  if (rv != CYM_OK) return rv;
  CValueObject* classObject = nullptr;
  context->PopClass(&classObject);
  CXmlSession* session = context->get_Session();
  context->get_Engine()->RemoteCallRequest(session ? session->GetSessionId() : 0, method,
                                           dynamic_cast<CDataTypeParams*>(params), block, classObject);
  delete block;
  if (params) params->DestroyGC();
  return CYM_OK;
}

void CXmlRemoteCall::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlRemoteCall:  " << "(method = " << m_method << "  params = " << m_params << ")" << std::endl;
}

// ------------------------------------------------------------ remoteeventcall

int CXmlRemoteEventCall::Execute(CXmlContext* context) {
  CValueObject* params = nullptr;
  CYMString method;
  CYMMessageBlock* block = nullptr;
  int rv = Prepare(context, params, method, block);
  if (rv != CYM_OK) return rv;
  // A message-block value named by "msgblock" is sent in place of the
  // body; the value keeps its chain.
  CYMMessageBlock* sent = block;
  if (!m_msgBlock.empty()) {
    CValueObject* value = nullptr;
    IMessageBlockValue* chain = nullptr;
    if (context->EvaluateObject(m_msgBlock, &value) == CYM_OK && value && value->GetObjType() == OBJ_MSGBLOCK) {
      chain = dynamic_cast<IMessageBlockValue*>(value);
    }
    if (!chain) {
      delete block;
      if (params) params->DestroyGC();
      return CYM_ERROR_FAILURE;
    }
    sent = chain->GetMessageBlock();
  }
  CValueObject* classObject = nullptr;
  context->PopClass(&classObject);
  CXmlSession* session = context->get_Session();
  context->get_Engine()->RemoteCallEventRequest(session ? session->GetSessionId() : 0, method,
                                                dynamic_cast<CDataTypeParams*>(params), sent, classObject);
  delete block;
  if (params) params->DestroyGC();
  return CYM_OK;
}

void CXmlRemoteEventCall::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlRemoteEventCall:  " << "(method = " << get_method() << "  params = " << get_params() << ")"
     << std::endl;
}

}  // namespace markvm
