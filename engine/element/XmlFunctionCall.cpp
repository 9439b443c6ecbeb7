// Calls made by a function element and the steps of its parameters.
#include "osal/osal.h"

#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/IXmlClassFunctions.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlFunctionDLL.h"
#include "markvm/XmlRoot.h"
#include "runtime/XmlVM.h"

namespace markvm {

// Refuses the call before any callee is sought if a child is something other than parameters.
// After that a non-empty m_object alone decides for the native path, even when m_class is set too.
int CXmlFunction::CallAtEnd(CXmlContext* context) {
  // A call's children are its parameters; they ran before this step.
  for (CXmlElement* child : Children()) {
    if (child->GetType() != ELEM_PARAMETERS) {
      CYM_TRACE(0, "can not add element here");
      // Clears the next step and its element, so the context is not left with an earlier target
      // after the failure.
      context->SetXI(nullptr, nullptr);
      return CYM_ERROR_FAILURE;
    }
  }
  return m_object.empty() ? CallScriptFunction(context) : CallNativeFunction(context);
}

// Only chooses the callee and hands it to the context; the callee's steps run after this method
// has returned. The callback expression supplies the name just when m_name is empty.
int CXmlFunction::CallScriptFunction(CXmlContext* context) {
  CYMString name = m_name;
  bool fromCallback = false;
  if (name.empty() && !m_callback.empty()) {
    CDataTypeString text(context->GetEngine());
    if (context->Evaluate(m_callback, &text) == CYM_OK) {
      name = text.ToString();
      fromCallback = true;
    }
  }

  CValueObject* classObject = nullptr;
  CXmlFunction* callee = nullptr;
  if (!m_class.empty()) {
    CValueObject* value = nullptr;
    if (context->EvaluateObject(m_class, &value) != CYM_OK || !value) {
      osal_printf("can not find the class object, classname=%s\n", m_class.c_str());
      context->SetXI(nullptr, nullptr);
      return CYM_ERROR_FAILURE;
    }
    // A value of another kind leaves callee null and ends in the not-found handling below, without
    // a search of the root.
    if (value->GetObjType() == OBJ_OBJECT) {
      CDataTypeBase* data = static_cast<CDataTypeObject*>(value)->get_dataobject();
      auto* instance = data && data->GetObjType() == OBJ_CLASS ? dynamic_cast<IXmlClassFunctions*>(data) : nullptr;
      if (!instance) {
        osal_printf("can not find the class object is NULL, classname=%s\n", m_class.c_str());
        context->SetXI(nullptr, nullptr);
        return CYM_ERROR_FAILURE;
      }
      if (instance->GetClassFunction(name, &callee) != CYM_OK || !callee) {
        osal_printf("can not find the function ,name=%s\n", name.c_str());
        context->SetXI(nullptr, nullptr);
        return CYM_ERROR_FAILURE;
      }
      classObject = data;
    }
  } else {
    // Inside a class method the class's own function comes first.
    context->PopClass(&classObject);
    // A class that does not know the name is no error: callee is reset and the root is tried. The
    // class object is kept and passed on even when the root supplies the callee.
    auto* instance = classObject ? dynamic_cast<IXmlClassFunctions*>(classObject) : nullptr;
    if (instance && instance->GetInternelFunction(name, &callee) != CYM_OK) callee = nullptr;
    if (!callee) {
      CXmlRoot* root = nullptr;
      GetRoot(&root);
      if (root && !name.empty() && root->GetFunction(name, &callee) != CYM_OK) callee = nullptr;
    }
  }

  if (!callee) {
    // A callback name that leads to no function is tolerated here: the parameters are dropped and
    // the element ends like a plain one. A name fixed in m_name must be found.
    if (fromCallback) {
      context->ClearParameterList();
      return CXmlElement::SetXIatEnd(context);
    }
    CYM_TRACE(0, "Can't find the predefined function: " << name << " this=" << static_cast<const void*>(this));
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  // The callee starts at its begin step. XML_STEP_CALL reports that a call is set up, and the
  // definition's end step later answers with XML_STEP_RETURN.
  context->SetXI(&CXmlElement::ExecBegin, callee);
  // Set also when null, so an earlier call's class object does not reach
  // this callee.
  context->SetXIClass(classObject);
  return XML_STEP_CALL;
}

int CXmlFunction::CallNativeFunction(CXmlContext* context) {
  CParameterList& parameters = context->GetOrderParameterList();
  CXmlFunctionDLL call;
  if (call.ExecuteXML(context, m_object, m_name, m_return, parameters) != CYM_OK) {
    context->SetXI(nullptr, nullptr);
    return CYM_ERROR_FAILURE;
  }
  // The native call is complete at this point, so its parameters are dropped before the next call
  // gathers its own, and the element ends without a callee to run.
  parameters.Clear();
  context->ClearParameterList();
  return CXmlElement::SetXIatEnd(context);
}

int CXmlParameters::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_NOT_FOUND;
  switch (m_kind) {
    case FUNCTION_TYPE_CALL:
      return SetXIatBegin(context);
    case FUNCTION_TYPE_DEFINE: {
      CXmlContext* caller = context->GetParent();
      if (!caller) return CYM_ERROR_FAILURE;
      // In a definition the arguments come from the parent context, which made the call. Both
      // lists are taken over before the caller's are cleared; the other order would pass on
      // nothing.
      context->SetParameterList(caller->GetParameterList());
      context->SetOrderParameterList(caller->GetOrderParameterList());
      caller->ClearParameterList();
      return SetXIatBegin(context);
    }
    default:
      return CYM_ERROR_FAILURE;
  }
}

int CXmlParameters::ExecEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_NOT_FOUND;
  // Dropped so that a call made later in the body does not start with this function's own
  // arguments. A call's list has to survive this step, because the enclosing function element
  // still needs it in its end step.
  if (m_kind == FUNCTION_TYPE_DEFINE) context->ClearParameterList();
  return SetXIatEnd(context);
}

}  // namespace markvm
