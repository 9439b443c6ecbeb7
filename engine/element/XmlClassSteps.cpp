// The steps of class elements: sections, new and delete, and the check of
// extend chains when a page is loaded.
#include <vector>

#include "markvm/ClassObject.h"
#include "markvm/DataTypeObject.h"
#include "markvm/XmlClassElements.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "element/XmlRootMerge.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlVM.h"

namespace markvm {

namespace {

int SectionEnd(CXmlElement* section, CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CXmlElement* parent = section->GetParentElement();
  return context->SetXI(&CXmlElement::ExecEnd, parent);
}

// The object variable `name` of the context, or null.
CDataTypeObject* ObjectVariable(CXmlContext* context, const CYMString& name) {
  CDataTypeBase* found = nullptr;
  if (context->GetDataType(name, &found) != CYM_OK || !found || found->GetObjType() != OBJ_OBJECT) return nullptr;
  return static_cast<CDataTypeObject*>(found);
}

}  // namespace

int CXmlPrivate::SetXIatEnd(CXmlContext* context) { return SectionEnd(this, context); }
int CXmlPublic::SetXIatEnd(CXmlContext* context) { return SectionEnd(this, context); }
int CXmlProtected::SetXIatEnd(CXmlContext* context) { return SectionEnd(this, context); }

int CheckClassChains(CXmlRoot* root) {
  if (!root) return CYM_OK;
  CXmlElement::ElementList children;
  root->GetChildren(children);
  for (CXmlElement* child : children) {
    if (child->GetType() != ELEM_CLASS) continue;
    auto* start = static_cast<CXmlClass*>(child);
    // A chain longer than the number of classes must come back to a class.
    CXmlClass* current = start;
    size_t steps = 0;
    while (current && !current->get_extend().empty() && steps <= children.size()) {
      CXmlClass* next = nullptr;
      if (root->GetClass(current->get_extend(), &next) != CYM_OK) break;
      current = next;
      ++steps;
      if (current && current->get_name() == start->get_name()) {
        CYM_TRACE(0, "class " << start->get_name() << " extends itself, the page is refused");
        return CYM_ERROR_FAILURE;
      }
    }
  }
  return CYM_OK;
}

int CXmlStructure::MergeToRoot(CXmlRoot* root) {
  if (!root) return CYM_OK;
  return MergeNamedCopy(this, root, m_name, &CXmlRoot::GetStruct, &CXmlRoot::SetStruct);
}

int CXmlNew::SetXIatEnd(CXmlContext* context) {
  if (!context || m_name.empty() || m_className.empty()) return CYM_ERROR_FAILURE;
  CDataTypeObject* variable = ObjectVariable(context, m_name);
  if (!variable) return CYM_ERROR_FAILURE;
  CXmlRoot* root = nullptr;
  GetRoot(&root);
  if (!root) {
    CYM_TRACE(0, "new execute can not get root");
    return CYM_ERROR_FAILURE;
  }
  CXmlClass* named = nullptr;
  if (root->GetClass(m_className, &named) != CYM_OK || !named) {
    CYM_TRACE(0, "can not find the class name=" << m_className);
    return CYM_ERROR_FAILURE;
  }
  std::vector<CXmlClass*> chain{named};
  // Pages are checked for extend loops when loaded; the bound keeps a tree
  // built by hand from looping.
  for (CXmlClass* current = named; !current->get_extend().empty();) {
    CXmlClass* base = nullptr;
    if (root->GetClass(current->get_extend(), &base) != CYM_OK || !base) {
      CYM_TRACE(0, "can not find the extend class ,name=" << current->get_extend());
      return CYM_ERROR_FAILURE;
    }
    if (chain.size() > root->Children().size()) {
      CYM_TRACE(0, "class " << m_className << " extends itself");
      return CYM_ERROR_FAILURE;
    }
    chain.push_back(base);
    current = base;
  }
  CMarkVm* engine = context->get_Engine();
  if (!engine) return CYM_ERROR_FAILURE;
  CClassObject* instance = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto* level = CreateValueAs<CClassObject>(engine, OBJ_CLASS);
    if (!level) continue;
    level->SetClassName((*it)->get_name());
    level->ScanClassElement(context, *it);
    level->Merge(instance);
    instance = level;
  }
  if (!instance) return CYM_ERROR_FAILURE;
  // The variable's reference keeps the instance; the one it held goes.
  variable->set_data(instance);

  uint8_t access = 0;
  CXmlFunction* constructor = instance->FindFunction(instance->GetClassName(), &access);
  if (constructor && access == CLASS_ACCESS_PUBLIC) {
    context->SetXI(&CXmlElement::ExecBegin, constructor);
    context->SetXIClass(instance);
    return XML_STEP_CALL;
  }
  return CXmlElement::SetXIatEnd(context);
}

namespace {

// The checks of a delete: CYM_OK with the variable and its instance (null when
// `needInstance` is false and it holds none).
int DeleteTarget(CXmlContext* context, const CYMString& name, bool needInstance, CDataTypeObject** variable,
                 CClassObject** instance) {
  if (!context || name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  int rv = context->GetDataType(name, &found);
  if (rv != CYM_OK) {
    osal_printf("Set variable not defined with name:%s\n", name.c_str());
    return rv;
  }
  if (!found) return CYM_ERROR_FAILURE;
  if (found->GetObjType() != OBJ_OBJECT) {
    osal_printf("not class type, can not delete");
    return CYM_ERROR_FAILURE;
  }
  *variable = static_cast<CDataTypeObject*>(found);
  CDataTypeBase* held = (*variable)->get_dataobject();
  *instance = held && held->GetObjType() == OBJ_CLASS ? dynamic_cast<CClassObject*>(held) : nullptr;
  if (needInstance && !*instance) return CYM_ERROR_FAILURE;
  return CYM_OK;
}

// Deletes the instance that the variable `name` holds: its public
// destructor is entered (XML_STEP_CALL; with `resume`, the flow comes back to
// that element's end step), or, without one, the variable is emptied
// (CYM_OK).
int DeleteInstance(CXmlContext* context, const CYMString& name, CXmlElement* resume) {
  CDataTypeObject* variable = nullptr;
  CClassObject* instance = nullptr;
  int rv = DeleteTarget(context, name, true, &variable, &instance);
  if (rv != CYM_OK) return rv;
  uint8_t access = 0;
  CXmlFunction* destructor = instance->FindFunction("~" + instance->GetClassName(), &access);
  if (destructor && access == CLASS_ACCESS_PUBLIC) {
    context->SetXI(&CXmlElement::ExecBegin, destructor);
    if (resume) context->SetNextXI(&CXmlElement::ExecEnd, resume);
    context->SetXIClass(instance);
    return XML_STEP_CALL;
  }
  variable->ClearData();
  return CYM_OK;
}

}  // namespace

int CXmlDelete::SetXIatBegin(CXmlContext* context) {
  const int rv = DeleteInstance(context, m_name, this);
  return rv == CYM_OK ? CXmlElement::SetXIatBegin(context) : rv;
}

int CXmlDelete::ExecEnd(CXmlContext* context) {
  CDataTypeObject* variable = nullptr;
  CClassObject* instance = nullptr;
  int rv = DeleteTarget(context, m_name, false, &variable, &instance);
  if (rv != CYM_OK) return rv;
  variable->ClearData();
  return SetXIatEnd(context);
}

int CXmlDelete::Execute(CXmlContext* context) {
  const int rv = DeleteInstance(context, m_name, nullptr);
  return rv == CYM_OK ? SetXIatEnd(context) : rv;
}

}  // namespace markvm
