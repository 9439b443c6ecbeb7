// Kind 6: one instance of a script class, one object per level of the
// extend chain. Each level holds its members (owned), its functions (owned
// by the page tree) and its event handlers (its own clones), every entry
// with the access level of the section that declared it.
#pragma once

#include <unordered_map>
#include <utility>

#include "markvm/DataTypeBase.h"
#include "markvm/IXmlClassFunctions.h"
#include "markvm/IXmlClassInstance.h"

namespace markvm {

class CXmlContext;
class CXmlElement;
class CXmlFunction;
class CXmlOnEvent;

enum CLASS_ACCESS : uint8_t {
  CLASS_ACCESS_PRIVATE = 1,
  CLASS_ACCESS_PUBLIC = 2,
  CLASS_ACCESS_PROTECTED = 3,
};

class CClassObject : public CDataTypeBase, public IXmlClassInstance, public IXmlClassFunctions {
 public:
  explicit CClassObject(IValueEngine* engine) : CDataTypeBase(engine, OBJ_CLASS, "class") {}
  CClassObject(IValueEngine* engine, const CYMString& className);
  ~CClassObject() override;
  CClassObject(const CClassObject&) = delete;
  CClassObject& operator=(const CClassObject&) = delete;

  // Fills this level from the class element's private, public and
  // protected sections; CYM_OK whatever the sections report.
  int ScanClassElement(CXmlContext* context, CXmlElement* classElement);
  // Adds a member (owned from now on): CYM_OK, or CYM_ERROR_FOUND when the name is taken
  // (the value is not taken then).
  int MakeDataType(CXmlContext* context, const CYMString& name, CDataTypeBase* value);
  int MakeReferenceDataType(CXmlContext*, const CYMString&, const CYMString&) { return CYM_ERROR_FAILURE; }
  // The instance of the extended class; this instance owns it from now on.
  int Merge(CClassObject* base);
  CClassObject* GetParent() const { return m_base; }
  const CYMString& GetClassName() const { return m_className; }
  void SetClassName(const CYMString& name) { m_className = name; }
  size_t GetVariableSize() const { return m_members.size(); }
  size_t GetFunctionSize() const { return m_functions.size(); }
  virtual bool IsObject() { return true; }

  // Lookups along the chain (this instance, then its bases).
  int GetInternelDataType(const CYMString& name, CDataTypeBase** out) override;
  int GetAccessClassDataType(const CYMString& name, CDataTypeBase** out);
  int GetClassDataType(const CYMString& name, CDataTypeBase** out);
  CXmlFunction* FindFunction(const CYMString& name, uint8_t* access = nullptr);
  int GetInternelFunction(const CYMString& name, CXmlFunction** out) override;
  int GetAccessFunction(const CYMString& name, CXmlFunction** out);
  int GetClassFunction(const CYMString& name, CXmlFunction** out) override;
  int LookupEventHandler(const CYMString& name, CXmlElement** out);
  int LookupAccessEventHandler(const CYMString& name, CXmlElement** out) override;

  // Members go back to the engine, the handler clones are deleted, the
  // base link is cut; on every level of the chain.
  void ClearData() override;
  // ClearData, then the base instances go back to the engine.
  void Clear() override;

 private:
  typedef std::pair<CXmlFunction*, uint8_t> FunctionEntry;
  typedef std::pair<CXmlOnEvent*, uint8_t> HandlerEntry;
  int ScanSection(CXmlContext* context, CXmlElement* section, uint8_t access);
  void ClearLevel();

  CYMString m_className;
  std::unordered_map<CYMString, CDataTypeBase*, CYMStringHash> m_members;
  std::unordered_map<CYMString, FunctionEntry, CYMStringHash> m_functions;
  std::unordered_map<CYMString, HandlerEntry, CYMStringHash> m_handlers;
  CClassObject* m_base = nullptr;
};

}  // namespace markvm
