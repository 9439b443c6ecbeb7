/*
 * Keeps one prototype per extension tag for an engine and makes page elements by cloning them.
 * Class factories gather in two process-wide maps while the library loads. Init then calls the
 * factory of each row, puts the module-interface built-ins into the process-wide register and
 * copies that register into the engine's own m_table. FindStartHandler clones from m_table and
 * asks the engine's modules only for a tag it lacks. m_table owns its prototypes, so an element
 * that cannot be stored is deleted on the spot.
 */
#include "extension/XmlElementExtManager.h"

#include <cstring>
#include <map>
#include <string>

#include "extension/XmlElementNode.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// The classes that took over their rows, by tag; filled while the library
// loads (one thread), read afterwards.
std::map<std::string, ExtElementFactory>& ElementClasses() {
  // A function-local static is built on first use, so the map exists whichever source file's
  // static registration runs first.
  static std::map<std::string, ExtElementFactory> classes;
  return classes;
}

std::map<std::string, ExtBuiltinFactory>& BuiltinClasses() {
  static std::map<std::string, ExtBuiltinFactory> classes;
  return classes;
}

// Works during static initialisation too, because the table holds only constants and needs no
// constructor to run first.
bool IsRowTag(const char* tag) {
  size_t count = 0;
  const CXmlElementExtManager::SRow* rows = CXmlElementExtManager::Rows(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(rows[i].tag, tag) == 0) return true;
  }
  return false;
}

bool IsBuiltinTag(const char* tag) {
  size_t count = 0;
  const char* const* tags = CXmlElementExtManager::BuiltinTags(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(tags[i], tag) == 0) return true;
  }
  return false;
}

// The row's class; none (with a trace line) for a row no class took over,
// whose tag then parses as unknown.
CXmlElementExt* MakeRowElement(const CXmlElementExtManager::SRow& row) {
  auto it = ElementClasses().find(row.tag);
  if (it != ElementClasses().end()) {
    CXmlElementExt* element = it->second();
    // A type mismatch is only traced; the element is still returned and used for the row.
    if (element && element->GetType() != row.type) {
      CYM_TRACE(0, "CXmlElementExtManager: the class of " << row.tag << " answers type "
                                                          << static_cast<int>(element->GetType()) << ", its row "
                                                          << static_cast<int>(row.type));
    }
    return element;
  }
  CYM_TRACE(0, "CXmlElementExtManager: no class for " << row.tag);
  return nullptr;
}

IXmlElementExecute* MakeBuiltin(const char* tag) {
  auto it = BuiltinClasses().find(tag);
  if (it != BuiltinClasses().end()) return it->second();
  CYM_TRACE(0, "CXmlElementExtManager: no class for " << tag);
  return nullptr;
}

}  // namespace

bool RegisterExtElementClass(const char* tag, ExtElementFactory factory) {
  // The tests run left to right: a null tag is caught before IsRowTag compares it, and emplace
  // comes last, so a refused call leaves the map as it was. The first class for a tag stays.
  if (!tag || !factory || !IsRowTag(tag) || !ElementClasses().emplace(tag, factory).second) {
    CYM_TRACE(0, "RegisterExtElementClass: refused the class of " << (tag ? tag : "(null)"));
    return false;
  }
  return true;
}

bool RegisterExtBuiltinClass(const char* tag, ExtBuiltinFactory factory) {
  // Rows and built-ins are separate lists: "ssh-send" is accepted here, while "ssh-connector" is a
  // row and is refused.
  if (!tag || !factory || !IsBuiltinTag(tag) || !BuiltinClasses().emplace(tag, factory).second) {
    CYM_TRACE(0, "RegisterExtBuiltinClass: refused the class of " << (tag ? tag : "(null)"));
    return false;
  }
  return true;
}

CXmlElementExtManager::CXmlElementExtManager(CMarkVm* engine) : m_engine(engine) {}

CXmlElementExtManager::~CXmlElementExtManager() {
  for (auto& entry : m_table) delete entry.second;
}

int CXmlElementExtManager::Init() {
  if (m_initialised) return CYM_OK;
  auto* elementRegister = dynamic_cast<CXmlElementRegister*>(IXmlElementRegister::Instance());
  // m_initialised is still false here, so a later call can try again.
  if (!elementRegister) return CYM_ERROR_FAILURE;

  size_t count = 0;
  const SRow* rows = Rows(count);
  for (size_t i = 0; i < count; ++i) {
    CXmlElementExt* prototype = MakeRowElement(rows[i]);
    if (!prototype) continue;
    // For the second "active-thread" row the factory runs again, emplace finds the tag taken, and
    // the spare prototype is deleted.
    if (!m_table.emplace(rows[i].tag, prototype).second) delete prototype;
  }

  const char* const* builtins = BuiltinTags(count);
  for (size_t i = 0; i < count; ++i) {
    IXmlElementExecute* element = MakeBuiltin(builtins[i]);
    // The register is shared by all engines, so the tags are already there when a second engine
    // gets here; a refused element still belongs to this code.
    if (element && elementRegister->RegisterElementExecute(builtins[i], element) != CYM_OK) delete element;
  }

  // The built-ins reach m_table only through this copy, so it must follow their registration. Rows
  // were stored earlier and therefore win over a register entry of the same tag.
  elementRegister->CloneAll([this](const CYMString& tag, CXmlElementNode* clone) {
    if (m_table.count(tag)) {
      delete clone;
      CYM_TRACE(0, "register error, name=" << tag);
      return;
    }
    m_table.emplace(tag, clone);
  });
  m_initialised = true;
  return CYM_OK;
}

int CXmlElementExtManager::AddHandler(const CYMString& tag, CXmlElementExt* prototype) {
  if (!prototype || tag.empty() || m_table.count(tag)) {
    // The caller has given the prototype up even on failure and must not use it after this call.
    delete prototype;
    return CYM_ERROR_FAILURE;
  }
  m_table.emplace(tag, prototype);
  return CYM_OK;
}

CXmlElement* CXmlElementExtManager::FindStartHandler(const CYMString& tag) {
  auto it = m_table.find(tag);
  if (it != m_table.end()) return it->second->Clone(false);
  CXmlElementExt* found = FindModuleElement(tag);
  if (!found) return nullptr;
  // Stored before cloning, so the next use of the tag is answered from m_table and the destructor
  // frees the element.
  m_table.emplace(tag, found);
  return found->Clone(false);
}

CXmlElementExt* CXmlElementExtManager::GetPrototype(const CYMString& tag) const {
  auto it = m_table.find(tag);
  return it == m_table.end() ? nullptr : it->second;
}

CXmlElementExt* CXmlElementExtManager::FindModuleElement(const CYMString& tag) {
  // A manager may be built without an engine, as ListXmlElements does; it then has no modules to
  // ask.
  if (!m_engine) return nullptr;
  return m_engine->GetDynamic().FindDynamicHandler(tag);
}

}  // namespace markvm
