/*
 * Connects module elements to the engine in both directions. CXmlElementNode forwards page-element
 * calls to the module element it owns and passes itself as the interface through which the module
 * reads expressions and script variables. Those calls work on m_execContext, which Execute sets,
 * and the variable accessors resolve names through FindVariable. CRegisterNodeObj lets a script
 * variable hold a module's object by reference. CXmlElementRegister keeps one node per name for
 * the whole process, and each engine takes clones of them.
 */
#include "extension/XmlElementNode.h"

#include <cstring>

#include "extension/Dynamic.h"
#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "objects/NetworkDataType.h"
#include "runtime/MarkVm.h"

namespace markvm {

// ------------------------------------------------------------ the node

CXmlElementNode::~CXmlElementNode() { delete m_element; }

CYMString CXmlElementNode::GetHelp() const { return m_element ? m_element->GetHelp() : CYMString(); }

CYMString CXmlElementNode::GetElementName() const {
  // Without a module element, diagnostics fall back to the tag the node was registered or cloned
  // under.
  return m_element ? m_element->GetElementName() : get_tagname();
}

int CXmlElementNode::Execute(CXmlContext* context) {
  // Bound before the module runs, because the module calls back through `this` and those methods
  // read m_execContext.
  m_execContext = context;
  if (!m_element) return CYM_ERROR_FAILURE;
  CForeignCallGuard guard;
  return static_cast<int>(m_element->Execute(this));
}

void CXmlElementNode::OnStartElement(const XMLParams& attributes) {
  // The raw callback has kept "continue-on-error" already.
  if (!m_element) return;
  CForeignCallGuard guard;
  m_element->OnStartElement(attributes);
}

void CXmlElementNode::OnEndElement(const CYMString& name) {
  if (!m_element) return;
  CForeignCallGuard guard;
  m_element->OnEndElement(name);
}

void CXmlElementNode::OnCharacterData(const CYMString& text) {
  if (!m_element) return;
  CForeignCallGuard guard;
  m_element->OnCharacterData(text);
}

// Asks the module for a copy of its element and wraps it in a new node. The copy starts with a
// null m_execContext, so the variable accessors fail on it until its own Execute has run.
CXmlElement* CXmlElementNode::CloneSelf() const {
  if (!m_element) return nullptr;
  IXmlElementExecute* element = nullptr;
  {
    CForeignCallGuard guard;
    element = m_element->Clone();
  }
  if (!element) return nullptr;
  auto* node = new (std::nothrow) CXmlElementNode(element);
  if (!node) {
    // No node exists to own the module's copy, so it has to be freed here.
    delete element;
    return nullptr;
  }
  // The constructor takes only the module element, so the tag name and page URL must be carried
  // over by hand.
  node->set_tagname(get_tagname());
  node->SetPageUrl(GetPageUrl());
  return node;
}

IXmlContext* CXmlElementNode::GetXMLContext() { return m_execContext; }

IMarkVm* CXmlElementNode::GetMarkVm() { return m_execContext ? m_execContext->get_Engine() : nullptr; }

int CXmlElementNode::String2UInt32(const CYMString& expression, uint32_t& out) {
  return CXmlElementExt::String2UInt32(m_execContext, expression, out);
}

uint64_t CXmlElementNode::GetCurrentSessionId() { return CXmlElementExt::GetCurrentSessionId(m_execContext); }

uint64_t CXmlElementNode::GetCurrentClassObjectId() {
  return CXmlElementExt::GetCurrentClassObjectId(m_execContext);
}

CYMString CXmlElementNode::GetContent() { return CXmlElementExt::GetContent(m_execContext); }

CYMString CXmlElementNode::StringEvaluate(const CYMString& expression) {
  return CXmlElementExt::StringEvaluate(m_execContext, expression);
}

// Evaluates the expression to a message block value and hands out its chain; `out` is written only
// on success.
int CXmlElementNode::GetMessageBlock(const CYMString& expression, CYMMessageBlock** out) {
  CDataTypeMessageBlock* value = nullptr;
  if (!out || CXmlElementExt::String2MessageBlock(m_execContext, expression, value) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  // A value without a chain has no block to give.
  CYMMessageBlock* chain = value->GetMessageBlock();
  if (!chain) return CYM_ERROR_FAILURE;
  *out = chain;
  return CYM_OK;
}

int CXmlElementNode::GetParams(const CYMString& expression, XMLParams& out) {
  CDataTypeParams* params = CXmlElementExt::GetParams(m_execContext, expression);
  if (!params) return CYM_ERROR_FAILURE;
  return params->ToXmlParam(out);
}

// Resolves a name in one of two scopes. "thisclass.count" starts with the 10-character prefix, so
// "count" is looked up among the class members; plain "count" goes to GetDataType. A bare
// "thisclass." leaves an empty member and fails. `out` is untouched on failure.
int CXmlElementNode::FindVariable(const CYMString& name, CDataTypeBase*& out) const {
  static const char kThisClass[] = "thisclass.";
  // sizeof counts the terminating null, so 11 - 1 gives the 10 characters of the prefix.
  static const size_t kThisClassLength = sizeof(kThisClass) - 1;
  if (!m_execContext || name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* found = nullptr;
  if (name.compare(0, kThisClassLength, kThisClass) == 0) {
    const CYMString member = name.substr(kThisClassLength);
    CValueObject* owner = nullptr;
    if (member.empty() || m_execContext->GetClassDataType(member, &found, &owner) != CYM_OK) {
      return CYM_ERROR_FAILURE;
    }
  } else if (m_execContext->GetDataType(name, &found) != CYM_OK) {
    return CYM_ERROR_FAILURE;
  }
  if (!found) return CYM_ERROR_FAILURE;
  out = found;
  return CYM_OK;
}

int CXmlElementNode::SetValue(const CYMString& name, const CYMString& text) {
  CDataTypeBase* variable = nullptr;
  if (FindVariable(name, variable) != CYM_OK) return CYM_ERROR_FAILURE;
  // Only a string variable is accepted; text is not converted to fit another kind.
  auto* string = AsKind<CDataTypeString>(variable, OBJ_STRING);
  if (!string) return CYM_ERROR_FAILURE;
  string->set_data(text);
  return CYM_OK;
}

int CXmlElementNode::SetValue(const CYMString& name, long value) {
  CDataTypeBase* variable = nullptr;
  // The integer test comes after the lookup because `variable` is still null when FindVariable
  // fails.
  if (FindVariable(name, variable) != CYM_OK || !variable->IsInteger()) return CYM_ERROR_FAILURE;
  auto* integer = dynamic_cast<CDataTypeInteger*>(variable);
  if (!integer) return CYM_ERROR_FAILURE;
  // The value travels as unsigned: -1 is passed on as 18446744073709551615.
  integer->set_data(static_cast<unsigned long long>(value));
  return CYM_OK;
}

// Wraps the module's object in a CRegisterNodeObj and stores that in an object variable. The
// wrapper takes its own reference, so the caller's pointer keeps the one it has.
int CXmlElementNode::SetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& object) {
  CDataTypeBase* variable = nullptr;
  if (!object || FindVariable(name, variable) != CYM_OK) return CYM_ERROR_FAILURE;
  auto* holder = AsKind<CDataTypeObject>(variable, OBJ_OBJECT);
  // m_execContext cannot be null here, since FindVariable has just succeeded with it.
  CMarkVm* engine = m_execContext->get_Engine();
  // Without an engine nothing would destroy the holder's value.
  if (!holder || !engine) return CYM_ERROR_FAILURE;
  CRegisterNodeObj* value = MakeServiceObject<CRegisterNodeObj>(engine, object);
  if (!value) return CYM_ERROR_FAILURE;
  holder->set_data(value);
  return CYM_OK;
}

int CXmlElementNode::GetValue(const CYMString& name, CYMString& out) {
  CDataTypeBase* variable = nullptr;
  if (FindVariable(name, variable) != CYM_OK) return CYM_ERROR_FAILURE;
  auto* string = AsKind<CDataTypeString>(variable, OBJ_STRING);
  if (!string) return CYM_ERROR_FAILURE;
  out = string->get_datastring();
  return CYM_OK;
}

int CXmlElementNode::GetValue(const CYMString& name, long& out) {
  CDataTypeBase* variable = nullptr;
  if (FindVariable(name, variable) != CYM_OK || !variable->IsInteger()) return CYM_ERROR_FAILURE;
  auto* integer = dynamic_cast<CDataTypeInteger*>(variable);
  if (!integer) return CYM_ERROR_FAILURE;
  out = static_cast<long>(integer->get_datauint64());
  return CYM_OK;
}

int CXmlElementNode::GetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& out) {
  CDataTypeBase* variable = nullptr;
  if (FindVariable(name, variable) != CYM_OK) return CYM_ERROR_FAILURE;
  auto* holder = AsKind<CDataTypeObject>(variable, OBJ_OBJECT);
  // The held value must itself be a registered module object; an object variable holding another
  // kind gives CYM_ERROR_FAILURE.
  auto* value = holder ? AsKind<CRegisterNodeObj>(holder->get_datavalue(), OBJ_REGISTER_OBJECT) : nullptr;
  if (!value) return CYM_ERROR_FAILURE;
  out = static_cast<IXmlObjectType*>(value);
  return CYM_OK;
}

int CXmlElementNode::GetObjectHoldDataType(const CYMString& name, IXmlObjectType*& out) {
  CDataTypeBase* variable = nullptr;
  if (FindVariable(name, variable) != CYM_OK) return CYM_ERROR_FAILURE;
  auto* holder = AsKind<CDataTypeObject>(variable, OBJ_OBJECT);
  if (!holder) return CYM_ERROR_FAILURE;
  // Passed out whatever its kind, unlike the GetValue overload for objects, and as a raw pointer
  // with no reference added here.
  out = holder->get_datavalue();
  return CYM_OK;
}

// ------------------------------------------------------- register object

CRegisterNodeObj::CRegisterNodeObj(CMarkVm* engine, CYMAutoPtr<IXmlObjectType>& object)
    : CDataTypeBase(engine, OBJ_REGISTER_OBJECT, "registerobject"), m_object(object.Get()) {
  // Paired with the release in the destructor; copying is deleted in the class so that one
  // reference is never released twice.
  if (m_object) m_object->AddReference();
}

CRegisterNodeObj::~CRegisterNodeObj() {
  if (m_object) m_object->ReleaseReference();
}

// -------------------------------------------------------------- register

IXmlElementRegister* IXmlElementRegister::Instance() { return CYMSingletonT<CXmlElementRegister>::Instance(); }

CXmlElementRegister::~CXmlElementRegister() {
  // Deleting a node also deletes the module element inside it.
  for (auto& entry : m_elements) delete entry.second;
}

// Ownership of `element` passes to the register only with CYM_OK. Each failure leaves it with the
// caller, and CXmlElementExtManager::Init relies on that when it deletes a refused element.
int CXmlElementRegister::RegisterElementExecute(const CYMString& name, IXmlElementExecute* element) {
  if (!element || name.empty()) return CYM_ERROR_FAILURE;
  CYMMutexGuard guard(m_mutex);
  // Checked under the same lock as the insertion, so two threads cannot both register one name.
  if (m_elements.count(name)) return CYM_ERROR_FAILURE;
  auto* node = new (std::nothrow) CXmlElementNode(element);
  if (!node) return CYM_ERROR_FAILURE;
  node->set_tagname(name);
  m_elements.emplace(name, node);
  return CYM_OK;
}

CXmlElementNode* CXmlElementRegister::FindElement(const CYMString& name) const {
  CYMMutexGuard guard(m_mutex);
  auto it = m_elements.find(name);
  // The pointer is used after the lock is gone; that holds because entries are neither removed nor
  // replaced before the register is destroyed.
  return it == m_elements.end() ? nullptr : it->second;
}

void CXmlElementRegister::CloneAll(
    const std::function<void(const CYMString& name, CXmlElementNode* clone)>& take) const {
  // Held across the callbacks as well, so no registration can change the map during the walk. The
  // manager's callback only fills its own table or destroys the clone.
  CYMMutexGuard guard(m_mutex);
  for (const auto& entry : m_elements) {
    // The cast relies on CXmlElementNode::CloneSelf making nothing but CXmlElementNode.
    auto* clone = static_cast<CXmlElementNode*>(entry.second->Clone(false));
    if (clone) take(entry.first, clone);
  }
}

size_t CXmlElementRegister::GetCount() const {
  CYMMutexGuard guard(m_mutex);
  return m_elements.size();
}

}  // namespace markvm
