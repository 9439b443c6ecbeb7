/*
 * Gives a function element its steps, steered by m_kind. A definition opens an operator domain
 * when it begins and closes it when it ends with XML_STEP_RETURN, while a call does its work in
 * the end step through CallAtEnd. Definitions are also exported by name to a root, where calls and
 * ExecuteBody find them.
 */
#include "markvm/XmlFunction.h"

namespace markvm {

const char* GetFunctionTypeAsString(FUNCTION_TYPE type) {
  switch (type) {
    case FUNCTION_TYPE_EXECUTE:
      return "execute";
    case FUNCTION_TYPE_DEFINE:
      return "define";
    case FUNCTION_TYPE_CALL:
      return "call";
    default:
      return "unknown";
  }
}

void CXmlFunction::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlFunction:  " << "(name = " << m_name << ")" << std::endl;
}

}  // namespace markvm

// The steps and merging of function elements.
#include "markvm/DataTypeBase.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlRoot.h"
#include "element/XmlRootMerge.h"
#include "runtime/XmlVM.h"

namespace markvm {

int CXmlFunction::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_kind == FUNCTION_TYPE_DEFINE) context->PushOperatorDomain(this);
  return SetXIatBegin(context);
}

int CXmlFunction::ExecEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // Must test the same kind as ExecBegin, or the context would pop a domain that was never pushed
  // or keep one too many.
  if (m_kind == FUNCTION_TYPE_DEFINE) context->PopOperatorDomain();
  return SetXIatEnd(context);
}

int CXmlFunction::SetXIatEnd(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  switch (m_kind) {
    case FUNCTION_TYPE_DEFINE:
      return XML_STEP_RETURN;
    case FUNCTION_TYPE_CALL:
      return CallAtEnd(context);
    default:
      return CXmlElement::SetXIatEnd(context);
  }
}

int CXmlFunction::SetReturnValue(CXmlContext* context, CValueObject* value) {
  // With no return name or no value there is nothing to store, which counts as success. A return
  // name that is set must lead to an existing variable.
  if (m_return.empty() || !value) return CYM_OK;
  CDataTypeBase* target = nullptr;
  if (!context || context->GetDataType(m_return, &target) != CYM_OK || !target) return CYM_ERROR_FAILURE;
  target->AssignData(value);
  return CYM_OK;
}

int CXmlFunction::MergeToRoot(CXmlRoot* root) {
  if (!root) return CYM_OK;
  // Only definitions are exported.
  if (m_kind != FUNCTION_TYPE_DEFINE || m_name.empty()) return CYM_ERROR_NOT_SUPPORTED;
  return MergeNamedCopy(this, root, m_name, &CXmlRoot::GetFunction, &CXmlRoot::SetFunction);
}

int CXmlFunction::ExecuteBody(CXmlContext* context) {
  if (!context || context->IsRoot()) return CYM_OK;
  if (!IsLeaf()) {
    for (CXmlElement* child : Children()) {
      int rv = child->ExecuteBody(context);
      if (rv != CYM_OK) return rv;
    }
    return CYM_OK;
  }
  CXmlRoot* root = nullptr;
  GetRoot(&root);
  CXmlFunction* function = nullptr;
  // A leaf stands for the root's function of the same name. An unknown name ends quietly with
  // CYM_OK, and so does finding this very element, which would otherwise call itself without end.
  if (!root || root->GetFunction(m_name, &function) != CYM_OK || !function || function == this) return CYM_OK;
  return function->ExecuteBody(context);
}

}  // namespace markvm
