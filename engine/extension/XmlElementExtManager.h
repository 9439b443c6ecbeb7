// The engine's table of extension tags, and how an element class takes over
// its tag's row.
//
// The table (XmlExtTagTable.cpp) lists every built-in extension tag once,
// in registration order, with its element type and diagnostic name; every
// row has its element class. To build a row's element, write its class (a CXmlElementExt with MARKVM_ELEMENT_KIND of the
// row's type and name) in a source file of this folder and add there
//
//   MARKVM_EXTENSION_ELEMENT("active-thread", CXmlActiveThread);
//
// Nothing else changes: the manager of every engine then makes that class
// for the row. The five elements written against the module interface take
// over their rows the same way with
//
//   MARKVM_EXTENSION_BUILTIN("ssh-send", CXmlSSHSend);
//
// (a class derived from IXmlElementExecute alone). A class for a tag that
// the table does not list is refused with a trace.
#pragma once

#include <unordered_map>

#include "markvm/IXmlElementExecute.h"
#include "markvm/XmlElementExt.h"
#include "moxbase/moxbase.h"

namespace markvm {

class CMarkVm;

typedef CXmlElementExt* (*ExtElementFactory)();
typedef IXmlElementExecute* (*ExtBuiltinFactory)();

// Registers the class of a row of the tag table (made by `factory`), or of
// one of the five module-interface built-ins. Called while the library is
// loaded, before any engine runs: true when the tag has a row and no class
// yet; otherwise traced and false.
bool RegisterExtElementClass(const char* tag, ExtElementFactory factory);
bool RegisterExtBuiltinClass(const char* tag, ExtBuiltinFactory factory);

#define MARKVM_EXT_CONCAT2(a, b) a##b
#define MARKVM_EXT_CONCAT(a, b) MARKVM_EXT_CONCAT2(a, b)
#define MARKVM_EXTENSION_ELEMENT(tag, Class)                                                         \
  static const bool MARKVM_EXT_CONCAT(s_markvmExtElement, __LINE__) = ::markvm::RegisterExtElementClass( \
      tag, []() -> ::markvm::CXmlElementExt* { return new (std::nothrow) Class; })
#define MARKVM_EXTENSION_BUILTIN(tag, Class)                                                         \
  static const bool MARKVM_EXT_CONCAT(s_markvmExtBuiltin, __LINE__) = ::markvm::RegisterExtBuiltinClass( \
      tag, []() -> ::markvm::IXmlElementExecute* { return new (std::nothrow) Class; })

// One per engine, made in its constructor and destroyed with it; used on
// the engine's thread only (the register it reads is locked by itself).
class CXmlElementExtManager : public IXmlElementExtManager {
 public:
  // One row of the built-in table.
  struct SRow {
    const char* tag;
    ELEM_TYPE type;
    const char* name;  // the element's diagnostic name
  };
  // The built-in rows in registration order ("active-thread" comes twice:
  // the second is refused as a duplicate), and the tags of the five
  // module-interface built-ins in theirs.
  static const SRow* Rows(size_t& count);
  static const char* const* BuiltinTags(size_t& count);

  explicit CXmlElementExtManager(CMarkVm* engine);
  ~CXmlElementExtManager() override;
  CXmlElementExtManager(const CXmlElementExtManager&) = delete;
  CXmlElementExtManager& operator=(const CXmlElementExtManager&) = delete;

  // Fills the table on the first call that finds the engine's register: the
  // built-in rows, then the five built-ins registered in the register, then
  // a clone of every register entry whose tag the table lacks (a tag it
  // holds is traced as "register error, name=" + tag). CYM_OK once filled;
  // CYM_ERROR_FAILURE (and still empty) without the register.
  int Init() override;
  bool IsInitialised() const { return m_initialised; }
  // Adds `prototype` under `tag`, owned by the table from then on: CYM_OK;
  // a tag held already (or a null prototype) gives CYM_ERROR_FAILURE and the
  // element is destroyed.
  int AddHandler(const CYMString& tag, CXmlElementExt* prototype);
  // A new element for the tag (a shallow clone of its prototype), owned by
  // the caller; a tag the table lacks is asked of the engine's extension
  // modules, whose element becomes the tag's prototype. Null when nobody
  // knows the tag.
  CXmlElement* FindStartHandler(const CYMString& tag) override;

  // The prototype of a tag (still the table's); null when absent.
  CXmlElementExt* GetPrototype(const CYMString& tag) const;
  size_t GetCount() const { return m_table.size(); }

 private:
  // The element of the engine's extension modules for the tag (see
  // CDynamic::FindDynamicHandler); null when none has it.
  CXmlElementExt* FindModuleElement(const CYMString& tag);

  CMarkVm* m_engine;
  std::unordered_map<CYMString, CXmlElementExt*, CYMStringHash> m_table;
  bool m_initialised = false;
};

}  // namespace markvm
