// Module elements in the engine: the page element that wraps a module
// element, the value in which a module keeps an object of its own in a
// script variable, and the process-wide register of module elements.
#pragma once

#include <functional>
#include <unordered_map>

#include "markvm/DataTypeBase.h"
#include "markvm/IXmlElementExecute.h"
#include "markvm/XmlElementExt.h"

namespace markvm {

class CMarkVm;

// An extension element over a module element, which it owns. At run time
// it hands the module itself as IXmlContextExecute, bound to the context of
// the current Execute. Every element type of a module is this one, 223.
class CXmlElementNode : public CXmlElementExt, public IXmlContextExecute {
 public:
  // Takes `element` over (it may be null: the node then fails to run).
  explicit CXmlElementNode(IXmlElementExecute* element) : m_element(element) {}
  ~CXmlElementNode() override;

  CYMString GetHelp() const override;
  CYMString GetElementName() const override;
  ELEM_TYPE GetType() const override { return ELEM_ELEMENT_NODE; }
  // Binds the context, then runs the module element.
  int Execute(CXmlContext* context) override;
  // The continue-on-error text is kept here; the whole map goes to the
  // module element, as do the end and the text pieces.
  void OnStartElement(const XMLParams& attributes) override;
  void OnEndElement(const CYMString& name) override;
  void OnCharacterData(const CYMString& text) override;
  using CXmlElementExt::OnCharacterData;
  using CXmlElementExt::OnEndElement;
  using CXmlElementExt::OnStartElement;

  IXmlElementExecute* GetElementExecute() const { return m_element; }

  // IXmlContextExecute, on the context of the current Execute.
  IXmlContext* GetXMLContext() override;
  IMarkVm* GetMarkVm() override;
  int String2UInt32(const CYMString& expression, uint32_t& out) override;
  uint64_t GetCurrentSessionId() override;
  uint64_t GetCurrentClassObjectId() override;
  CYMString GetContent() override;
  CYMString StringEvaluate(const CYMString& expression) override;
  int GetMessageBlock(const CYMString& expression, CYMMessageBlock** out) override;
  int GetParams(const CYMString& expression, XMLParams& out) override;
  int SetValue(const CYMString& name, const CYMString& text) override;
  int SetValue(const CYMString& name, long value) override;
  int SetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& object) override;
  int GetValue(const CYMString& name, CYMString& out) override;
  int GetValue(const CYMString& name, long& out) override;
  int GetValue(const CYMString& name, CYMAutoPtr<IXmlObjectType>& out) override;
  int GetObjectHoldDataType(const CYMString& name, IXmlObjectType*& out) override;

 protected:
  // A shallow clone is a new node over the module element's Clone(), with
  // neither context nor continue-on-error text; null when the module makes
  // no clone.
  CXmlElement* CloneSelf() const override;

 private:
  // The variable the value operations name: CYM_OK, else CYM_ERROR_FAILURE.
  int FindVariable(const CYMString& name, CDataTypeBase*& out) const;

  CXmlContext* m_execContext = nullptr;
  IXmlElementExecute* m_element;
};

// Kind 81 ("registerobject"): holds one reference on a module's object for
// as long as it lives. Made with MakeServiceObject (objects/NetworkDataType.h)
// so that its last release destroys it.
class CRegisterNodeObj : public CDataTypeBase {
 public:
  CRegisterNodeObj(CMarkVm* engine, CYMAutoPtr<IXmlObjectType>& object);
  ~CRegisterNodeObj() override;
  CRegisterNodeObj(const CRegisterNodeObj&) = delete;
  CRegisterNodeObj& operator=(const CRegisterNodeObj&) = delete;

  IXmlObjectType* GetObject() const { return m_object; }

 private:
  IXmlObjectType* m_object;
};

// The register behind IXmlElementRegister::Instance(). One mutex orders
// registration, lookup and an engine's copy of the table; it only grows.
class CXmlElementRegister : public IXmlElementRegister {
 public:
  CXmlElementRegister() = default;
  ~CXmlElementRegister() override;

  int RegisterElementExecute(const CYMString& name, IXmlElementExecute* element) override;
  // The node registered under the name (the register's own); null when none.
  CXmlElementNode* FindElement(const CYMString& name) const;
  // Calls `take` with a shallow clone of every node (the callee owns it),
  // under the register's mutex; a node the module cannot clone is skipped.
  void CloneAll(const std::function<void(const CYMString& name, CXmlElementNode* clone)>& take) const;
  size_t GetCount() const;

 private:
  mutable CYMMutexThread m_mutex;
  std::unordered_map<CYMString, CXmlElementNode*, CYMStringHash> m_elements;
};

}  // namespace markvm
