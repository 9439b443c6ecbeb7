/*
 * Runs the variable declarations of a page: depending on where a declaration stands, it creates a
 * value, binds a name to an existing one, hands over a call argument or receives one. ExecBegin
 * calls Execute, which picks the branch from the parent element's type, and then schedules the
 * next step or clears it on failure. CreateValue builds the value for both plain declarations and
 * class members. A value made here has to be released by this code until a context, parameter list
 * or class instance has accepted it, whereas values found by lookup are left alone.
 */
#include "markvm/XmlDataType.h"

#include "markvm/ClassObject.h"
#include "markvm/DataTypeBase.h"
#include "osal/osal.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "runtime/MarkVm.h"
#include "element/XmlSteps.h"

namespace markvm {

namespace {

void Release(CMarkVm* engine, CValueObject* value) {
  if (engine && value) engine->DestroyDataType(value);
}

int Number(OBJType type) { return static_cast<int>(type); }

}  // namespace

// Reports no child even if the element has some, and clears the output first so that the caller
// does not read a stale pointer.
int CXmlDataTypeBase::GetFirstChild(CXmlElement** out) const {
  if (out) *out = nullptr;
  return CYM_ERROR_NOT_FOUND;
}

int CXmlDataTypeBase::SetXIatBegin(CXmlContext* context) { return SkipChildren(this, context); }

void CXmlDataTypeBase::TraceError() const {
  CYM_TRACE(0, "CXmlDataTypeBase element exec error,name=" << m_name << ",m_keytype=" << m_keyType
                                                           << ",m_valuetype=" << m_valueType);
}

// The step moves on only after Execute succeeds. On failure the declaration is traced and the
// original error code goes to ClearStep, whose result is returned.
int CXmlDataTypeBase::ExecBegin(CXmlContext* context) {
  const int rv = Execute(context);
  if (rv == CYM_OK) return SetXIatBegin(context);
  TraceError();
  return ClearStep(context, rv);
}

int CXmlDataTypeBase::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  bool reference = false;
  // The flag is parsed before the branch is chosen, so an unreadable reference attribute fails the
  // declaration even where the flag has no effect, such as in a class section.
  if (!ReadReferenceFlag(m_reference, reference)) {
    CYM_TRACE(0, "datatype execute reference error=" << m_reference);
    return CYM_ERROR_FAILURE;
  }
  CXmlElement* parent = GetParentElement();
  ELEM_TYPE parentType = parent ? parent->GetType() : ELEM_ELEMENT;
  switch (parentType) {
    case ELEM_PRIVATE:
    case ELEM_PUBLIC:
    case ELEM_PROTECTED:
      return CYM_OK;  // members are made per instance
    case ELEM_PARAMETERS: {
      CXmlParameters* parameters = dynamic_cast<CXmlParameters*>(parent);
      FUNCTION_TYPE kind = parameters ? parameters->GetParametersType() : FUNCTION_TYPE_UNKNOWN;
      if (kind == FUNCTION_TYPE_CALL) return PassArgument(context, reference);
      if (kind == FUNCTION_TYPE_DEFINE) return ReceiveArgument(context);
      return CYM_OK;
    }
    default:
      return reference ? ContextCreateDataTypeReference(context) : ContextCreateDataType(context);
  }
}

// Returns a value that the caller must release if it cannot hand it on, or null after tracing the
// reason. The context must not be null, since its engine is read without a check. Nothing is
// registered under the name yet.
CDataTypeBase* CXmlDataTypeBase::CreateValue(CXmlContext* context) const {
  CMarkVm* engine = context->get_Engine();
  CValueObject* made = engine ? engine->CreateDataType(GetObjType()) : nullptr;
  if (!made) {
    // Kinds whose value type is not built yet end here too.
    osal_printf("cannot find the datatype %s:%d\n", m_name.c_str(), Number(GetObjType()));
    CYM_TRACE(0, "datatype kind " << CValueObject::GetTypeName(GetObjType()) << " (" << Number(GetObjType())
                                  << ") of " << m_name << " is not available");
    return nullptr;
  }
  CDataTypeBase* value = made->IsDataType() ? dynamic_cast<CDataTypeBase*>(made) : nullptr;
  if (!value) {
    osal_printf("not a datatype %s:%d:%s,typename=%s\n", m_name.c_str(), Number(GetObjType()),
                GetElementName().c_str(), made->GetTypeName().c_str());
    Release(engine, made);
    return nullptr;
  }
  if (value->Init(context, m_name, m_value, m_keyType, m_valueType, m_size) != CYM_OK) {
    CYM_TRACE(0, "data type init failure, name=" << m_name << ",value=" << m_value << ",keytype=" << m_keyType
                                                 << ",valuetype=" << m_valueType << ",size=" << m_size);
    Release(engine, value);
    return nullptr;
  }
  return value;
}

int CXmlDataTypeBase::ContextCreateDataType(CXmlContext* context) const {
  CDataTypeBase* value = CreateValue(context);
  if (!value) return CYM_ERROR_FAILURE;
  // A global declaration is still created and initialised with the current context; only its
  // registration goes to the global one.
  CXmlContext* target = m_global ? context->GetGlobalContext() : context;
  if (!target || target->MakeDataType(m_name.c_str(), value) != CYM_OK) {
    CYM_TRACE(0, "datatype execute MakeDataType error");
    TraceError();
    // The value was not accepted, so it is still this method's to release. The engine comes from
    // the current context because target may be null here.
    Release(context->get_Engine(), value);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CXmlDataTypeBase::ContextCreateDataTypeReference(CXmlContext* context) const {
  // For a reference, m_value is the name of an existing variable and not an initial value, so it
  // cannot be left empty.
  if (m_value.empty()) {
    CYM_TRACE(0, "datatype execute reference value is null");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* found = nullptr;
  int rv = context->GetDataType(m_value, &found);
  if (rv != CYM_OK && rv != CYM_ERROR_NAME_NOT_FOUND) {
    CYM_TRACE(0, "datatype execute reference GetDataType error");
    return CYM_ERROR_FAILURE;
  }
  if (!found) {
    CYM_TRACE(0, "datatype execute reference GetDataType is null");
    return CYM_ERROR_FAILURE;
  }
  CXmlContext* target = m_global ? context->GetGlobalContext() : context;
  // The lookup above uses the current context even for a global reference; only the new name is
  // placed in the global one. found was not created here, so it is not released on failure.
  if (!target || target->MakeReferenceDataType(m_name, found) != CYM_OK) {
    CYM_TRACE(0, "datatype execute MakeReferenceDataType error");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Inside the parameter list of a call: "in" passes a value (a copy, or
// with reference the value itself), else "out" passes the caller's
// variable.
int CXmlDataTypeBase::PassArgument(CXmlContext* context, bool reference) const {
  if (m_in.empty() && m_out.empty()) {
    CYM_TRACE(0, "datatype execute no in or out params");
    return CYM_ERROR_FAILURE;
  }
  CMarkVm* engine = context->get_Engine();
  if (!m_in.empty()) {
    if (reference) {
      CValueObject* object = nullptr;
      // The expression must yield a data type object. Its kind is not compared with GetObjType
      // here; ReceiveArgument does that when the callee declares the parameter. The object was not
      // created here, so the failure paths do not release it.
      if (context->EvaluateObject(m_in, &object) != CYM_OK) {
        CYM_TRACE(0, "datatype execute can not find in params name=" << m_in);
        return CYM_ERROR_FAILURE;
      }
      CDataTypeBase* value = object && object->IsDataType() ? dynamic_cast<CDataTypeBase*>(object) : nullptr;
      if (!value) return CYM_ERROR_FAILURE;
      context->SetParameter(m_name, true, value, nullptr);
      return CYM_OK;
    }
    // A fresh value of the declared kind receives the result of m_in, so the callee works on its
    // own copy. It has to be released on each failure before SetParameter.
    CValueObject* made = engine ? engine->CreateDataType(GetObjType()) : nullptr;
    CDataTypeBase* value = made && made->IsDataType() ? dynamic_cast<CDataTypeBase*>(made) : nullptr;
    if (!value) {
      Release(engine, made);
      CYM_TRACE(0, "datatype execute can not create new params objectype=" << Number(GetObjType()));
      return CYM_ERROR_FAILURE;
    }
    if (context->Evaluate(m_in, value) != CYM_OK) {
      CYM_TRACE(0, "datatype execute can not evaluate in param =" << m_in);
      Release(engine, value);
      return CYM_ERROR_FAILURE;
    }
    context->SetParameter(m_name, false, value, nullptr);
    return CYM_OK;
  }
  CDataTypeBase* found = nullptr;
  int rv = context->GetDataType(m_out, &found);
  if (rv != CYM_OK && rv != CYM_ERROR_NAME_NOT_FOUND) {
    CYM_TRACE(0, "datatype execute can not find a out param =" << m_out);
    return CYM_ERROR_FAILURE;
  }
  if (!found) {
    CYM_TRACE(0, "datatype execute out param null");
    return CYM_ERROR_FAILURE;
  }
  if (found->GetObjType() != GetObjType()) {
    CYM_TRACE(0, "datatype execute out param type mismatch,mytype=" << Number(GetObjType()) << "other is "
                                                                    << Number(found->GetObjType()));
    return CYM_ERROR_FAILURE;
  }
  // The variable goes into the out slot and the in slot stays null, which is how ReceiveArgument
  // tells the two directions apart.
  context->SetParameter(m_name, reference, nullptr, found);
  return CYM_OK;
}

// Inside the parameter list of a definition: takes the argument passed
// under the declaration's name; without one the value expression is the
// default.
int CXmlDataTypeBase::ReceiveArgument(CXmlContext* context) const {
  // The default is used only when no argument of that name was passed. An entry that holds neither
  // an in nor an out value is an error even if a default exists.
  if (!context->GetParameterList().count(m_name)) {
    if (!m_value.empty()) return ContextCreateDataType(context);
    CYM_TRACE(0, "Parameter name wrong, parameter name=" << m_name);
    return CYM_ERROR_FAILURE;
  }
  bool reference = false;
  CDataTypeBase* in = nullptr;
  CDataTypeBase* out = nullptr;
  context->GetParameter(m_name, reference, &in, &out);
  if (!in && !out) {
    CYM_TRACE(0, "datatype execute GetParameter don't have in or out param");
    return CYM_ERROR_FAILURE;
  }
  CMarkVm* engine = context->get_Engine();
  if (in) {
    if (in->GetObjType() == GetObjType()) {
      if (reference) {
        if (context->MakeReferenceDataType(m_name, in) != CYM_OK) {
          CYM_TRACE(0, "datatype execute MakeReferenceDataType error, name=" << m_name);
          return CYM_ERROR_FAILURE;
        }
        return CYM_OK;
      }
      // The value made by PassArgument is registered directly, without another copy.
      // Responsibility for it has moved to this side of the call, so a failed registration
      // releases it.
      if (context->MakeDataType(m_name.c_str(), in) != CYM_OK) {
        CYM_TRACE(0, "datatype execute MakeDataType error, name=" << m_name);
        Release(engine, in);
        return CYM_ERROR_FAILURE;
      }
      return CYM_OK;
    }
    if (reference) {
      CYM_TRACE(0, "datatype execute isRef GetParameter out param type mismatch,mytype="
                       << Number(GetObjType()) << "other is " << Number(in->GetObjType()));
    } else {
      CYM_TRACE(0, "datatype execute GetParameter out param type mismatch,mytype="
                       << Number(GetObjType()) << "other is " << Number(in->GetObjType()));
      // Only an argument passed by value is released on a mismatch; in the reference case above
      // the object is not the callee's to destroy.
      Release(engine, in);
    }
    return CYM_ERROR_FAILURE;
  }
  if (out->GetObjType() != GetObjType()) {
    CYM_TRACE(0, "datatype execute outstring isRef GetParameter out param type mismatch,mytype="
                     << Number(GetObjType()) << "other is " << Number(out->GetObjType()));
    return CYM_ERROR_FAILURE;
  }
  // An out argument is bound by reference whatever the flag says, so that the callee works on the
  // caller's variable. For example, if the call passes the name result with out set to total,
  // result in the callee becomes another name for total.
  return context->MakeReferenceDataType(m_name, out) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// A member of a class instance: made and initialised like a local value,
// given the access level of its section and added to the instance's level.
// Members are never global and never references.
int CXmlDataTypeBase::AddDataTypeClass(CXmlContext* context, CValueObject* classObject) {
  if (!context || !classObject || !GetParentElement()) return CYM_ERROR_FAILURE;
  CClassObject* instance = dynamic_cast<CClassObject*>(classObject);
  if (!instance) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = CreateValue(context);
  if (!value) return CYM_ERROR_FAILURE;
  // The level is set before the value is handed to the instance, so the member carries it from the
  // moment it is added. A parent other than the three sections gives 0.
  switch (GetParentElement()->GetType()) {
    case ELEM_PRIVATE: value->SetAccess(1); break;
    case ELEM_PUBLIC: value->SetAccess(2); break;
    case ELEM_PROTECTED: value->SetAccess(3); break;
    default: value->SetAccess(0); break;
  }
  if (instance->MakeDataType(context, m_name, value) != CYM_OK) {
    Release(context->get_Engine(), value);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The root gets a copy without children, so this element stays in its own tree. Until AddChild
// succeeds nothing else owns the copy, hence the delete on failure.
int CXmlDataTypeBase::MergeToRoot(CXmlRoot* root) {
  if (!root) return CYM_ERROR_FAILURE;
  CXmlElement* copy = Clone(false);
  if (!copy) return CYM_ERROR_OUT_OF_MEMORY;
  int rv = root->AddChild(copy);
  if (rv != CYM_OK) delete copy;
  return rv;
}

void CXmlDataTypeBase::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlDataTypeBase:  " << std::endl;
}

}  // namespace markvm
