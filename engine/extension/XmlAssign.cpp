// "assign": stores a value into a variable, a class object's member or a
// parameter-set entry, as a copy or as a reference, with a condition that
// chooses between "value" and "elsevalue".
#include <cstring>
#include <ostream>

#include "extension/XmlElementExtManager.h"
#include "markvm/ClassObject.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/XmlContext.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

CDataTypeBase* AsData(CValueObject* value) {
  return value && value->IsDataType() ? dynamic_cast<CDataTypeBase*>(value) : nullptr;
}

// The name without its "context." or "global." scope prefix.
CYMString WithoutScope(const CYMString& name) {
  for (const char* prefix : {"context.", "global."}) {
    if (name.compare(0, strlen(prefix), prefix) == 0) return name.substr(strlen(prefix));
  }
  return name;
}

// The parameter set a target holds: its own, or a dynamic variable's.
IParams* ParamsOf(CDataTypeBase* target) {
  if (target->GetObjType() == OBJ_PARAMS) {
    auto* set = dynamic_cast<CDataTypeParams*>(target);
    return set ? set->getParams() : nullptr;
  }
  if (target->GetObjType() == OBJ_VARIABLE) {
    auto* variable = dynamic_cast<CDataTypeVariable*>(target);
    return variable ? variable->getParams() : nullptr;
  }
  return nullptr;
}

class CXmlAssign : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_ASSIGN, "assign")

  void OnStartElement(const XMLParams& a) override {
    m_name = a.GetParam("name");
    m_value = a.GetParam("value");
    m_cond = a.GetParam("cond");
    m_elseValue = a.GetParam("elsevalue");
    m_paramName = a.GetParam("paramname");
    m_paramVarName = a.GetParam("paramvarname");
    m_reset = a.GetParam("reset");
    m_class = a.GetParam("class");
    m_reference = a.GetParam("reference");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    if (!context) return CYM_ERROR_FAILURE;
    bool reference = false;
    if (!ReadReferenceFlag(m_reference, reference)) return CYM_ERROR_FAILURE;
    if (m_name.empty()) return CYM_ERROR_FAILURE;
    CDataTypeBase* target = nullptr;
    const int found = Target(context, target);
    if (found != CYM_OK) return found;
    if (!target) return CYM_ERROR_FAILURE;
    CYMString key = m_paramName;
    if (!m_paramVarName.empty()) {
      CDataTypeString text(context->get_Engine());
      const int rv = context->Evaluate(m_paramVarName, &text);
      if (rv != CYM_OK) return rv;
      key = text.get_datastring();
    }
    if (!key.empty()) {
      IParams* params = ParamsOf(target);
      if (!params) return CYM_ERROR_FAILURE;
      return reference ? ReferenceEntry(context, target, params, key) : CopyEntry(context, params, key);
    }
    if (reference) return Rebind(context);
    if (target->GetObjType() == OBJ_VARIABLE) return CopyIntoVariable(context, target);
    return context->Evaluate(Source(context), target) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }

  CYMString GetHelp() const override {
    return "<assign name=\"context.name\" value=\"context.value\" cond=\"context.cond\" "
           "elsevalue=\"context.elsevalue\" paramname=\"key\" paramvarname=\"context.key\" reset=\"true\" "
           "class=\"classobject\" reference=\"false\" />";
  }
  void Dump(unsigned indent, std::ostream& os) const override {
    DumpIndent(indent, os);
    os << "CXmlAssign (name = " << m_name << ", value = " << m_value << ", cond = " << m_cond
       << ", elsevalue = " << m_elseValue << ", reference = " << m_reference << ")\n";
  }
  bool operator==(const CXmlAssign& o) const {
    return m_name == o.m_name && m_value == o.m_value && m_cond == o.m_cond && m_elseValue == o.m_elseValue &&
           m_paramName == o.m_paramName && m_paramVarName == o.m_paramVarName && m_reset == o.m_reset &&
           m_class == o.m_class && m_reference == o.m_reference;
  }

 private:
  // The target named by "class" and "name"; CYM_OK with a null target when
  // there is none.
  int Target(CXmlContext* context, CDataTypeBase*& target) const {
    target = nullptr;
    if (!m_class.empty()) {
      CDataTypeBase* holder = nullptr;
      const int rv = context->GetDataType(m_class, &holder);
      if (rv != CYM_OK || !holder) {
        const CYMString line = "Set class not defined with name:" + m_class + "\n";
        moxbase::CYMStdoutWrite(line.data(), line.size());
        return rv != CYM_OK ? rv : CYM_ERROR_FAILURE;
      }
      auto* object = holder->GetObjType() == OBJ_OBJECT ? dynamic_cast<CDataTypeObject*>(holder) : nullptr;
      CDataTypeBase* held = object ? object->get_dataobject() : nullptr;
      auto* instance = held && held->GetObjType() == OBJ_CLASS ? dynamic_cast<CClassObject*>(held) : nullptr;
      if (!instance || instance->GetClassDataType(m_name, &target) != CYM_OK) target = nullptr;
      return CYM_OK;
    }
    static const char kThisClass[] = "thisclass.";
    if (m_name.compare(0, sizeof(kThisClass) - 1, kThisClass) == 0) {
      const CYMString member = m_name.substr(sizeof(kThisClass) - 1);
      CValueObject* owner = nullptr;
      if (member.empty() || context->GetClassDataType(member, &target, &owner) != CYM_OK) target = nullptr;
      return CYM_OK;
    }
    if (context->GetDataType(m_name, &target) != CYM_OK) target = nullptr;
    return CYM_OK;
  }

  // Empty: true; a condition that fails to evaluate also counts as true.
  bool Condition(CXmlContext* context) const {
    if (m_cond.empty()) return true;
    CDataTypeBoolean flag(context->get_Engine());
    if (context->Evaluate(m_cond, &flag) != CYM_OK) {
      CYM_TRACE(0, "Evaluate condition error");
      return true;
    }
    return flag.get_databoolean();
  }
  const CYMString& Source(CXmlContext* context) const { return Condition(context) ? m_value : m_elseValue; }

  // A copy of the chosen source into the entry.
  int CopyEntry(CXmlContext* context, IParams* params, const CYMString& key) const {
    const CYMString& source = Source(context);
    CValueObject* value = nullptr;
    bool created = false;
    if (context->EvaluateMalloc(source, &value, created) != CYM_OK) {
      CYM_TRACE(0, "set EvaluateMalloc error,value=" << source);
      CYM_TRACE(0, "set EvaluateMalloc error,value=" << source);
      return CYM_ERROR_FAILURE;
    }
    if (m_reset == "true") params->CleanUp();
    CDataTypeBase* stored = AsData(value);
    // A value found by name is stored as a copy; a new one is taken itself.
    if (stored && !created) stored = AsData(stored->CloneValueObject());
    if (!stored) {
      if (created && value) context->get_Engine()->DestroyDataType(value);
      return CYM_ERROR_FAILURE;
    }
    params->setValue(key, stored);
    return CYM_OK;
  }

  // The entry refers to the value object of "value", or of "elsevalue"
  // when the condition does not hold.
  int ReferenceEntry(CXmlContext* context, CDataTypeBase* target, IParams* params, const CYMString& key) const {
    CValueObject* object = nullptr;
    CDataTypeBase* value = context->EvaluateObject(m_value, &object) == CYM_OK ? AsData(object) : nullptr;
    if (m_reset == "true") params->CleanUp();
    if (!value) return CYM_ERROR_FAILURE;
    if (!Condition(context)) {
      object = nullptr;
      value = context->EvaluateObject(m_elseValue, &object) == CYM_OK ? AsData(object) : nullptr;
      if (!value) return CYM_ERROR_FAILURE;
    }
    // The set becomes one more owner of the value, as "set" makes it.
    CDataTypeBase* held = nullptr;
    auto* set = target->GetObjType() == OBJ_PARAMS ? dynamic_cast<CDataTypeParams*>(target) : nullptr;
    if (!set || set->FindParam(key, held) != CYM_OK || held != value) value->AddSharedOwner();
    params->setValue(key, value);
    return CYM_OK;
  }

  // A dynamic variable takes a named value only while it holds a
  // parameter set; otherwise nothing is assigned.
  int CopyIntoVariable(CXmlContext* context, CDataTypeBase* target) const {
    auto* variable = dynamic_cast<CDataTypeVariable*>(target);
    if (!variable || variable->getvtype() != CDataTypeVariable::VT_PARAMS) return CYM_OK;
    CDataTypeBase* source = nullptr;
    if (context->GetDataType(m_value, &source) != CYM_OK || !source) return CYM_ERROR_FAILURE;
    if (!Condition(context)) {
      source = nullptr;
      if (m_elseValue.empty() || context->GetDataType(m_elseValue, &source) != CYM_OK || !source) {
        return CYM_ERROR_FAILURE;
      }
    }
    target->AssignData(source);
    return CYM_OK;
  }

  // The name, in the current context, becomes a reference to the chosen
  // source's value object (or to none).
  int Rebind(CXmlContext* context) const {
    const CYMString name = WithoutScope(m_name);
    context->RemoveDataType(name);
    const CYMString& source = Source(context);
    if (source.empty()) return CYM_ERROR_FAILURE;
    CValueObject* object = nullptr;
    CDataTypeBase* referent = context->EvaluateObject(source, &object) == CYM_OK ? AsData(object) : nullptr;
    return context->MakeReferenceDataType(name, referent) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }

  CYMString m_name, m_value, m_cond, m_elseValue, m_paramName, m_paramVarName, m_reset, m_class, m_reference;
};

}  // namespace

MARKVM_EXTENSION_ELEMENT("assign", CXmlAssign);

}  // namespace markvm
