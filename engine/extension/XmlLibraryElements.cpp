// "loadlibrary" and "freelibrary": a dynamic library opened into an object
// variable, and let go of again.
#include "extension/XmlElementExtManager.h"
#include "markvm/DyLibraryObject.h"
#include "markvm/XmlContext.h"
#include "objects/NetworkDataType.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// "dll": the library's path (an expression); "object": the object variable
// that receives the library value.
class CXmlLoadLibray : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_LOAD_LIBRAY, "loadlibrary")
  CXmlLoadLibray() = default;
  CXmlLoadLibray(const CXmlLoadLibray& other) = default;

  void OnStartElement(const XMLParams& attributes) override {
    m_dll = attributes.GetParam("dll");
    m_object = attributes.GetParam("object");
  }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    CMarkVm* engine = context ? context->get_Engine() : nullptr;
    if (!engine) return CYM_ERROR_FAILURE;
    const CYMString path = StringEvaluate(context, m_dll);
    if (path.empty()) return CYM_ERROR_FAILURE;
    auto* library = MakeServiceObject<CDyLibraryObject>(engine, path);
    if (!library) return CYM_ERROR_FAILURE;
    if (library->Open() != CYM_OK) {
      library->DestroyGC();
      return CYM_ERROR_FAILURE;
    }
    // Held here while the variable takes its own reference: when there is
    // no such variable, the release destroys the value and closes the
    // library.
    library->AddReference();
    const int rv = AttachToObject(m_object, library);
    library->ReleaseReference();
    return rv;
  }

 private:
  CYMString m_dll;
  CYMString m_object;
};

// "object": the object variable whose library value is let go of; its last
// release closes the library.
class CXmlFreeLibrary : public CXmlElementExt {
 public:
  MARKVM_ELEMENT_KIND(ELEM_FREE_LIBRARY, "freelibrary")
  CXmlFreeLibrary() = default;
  CXmlFreeLibrary(const CXmlFreeLibrary& other) = default;

  void OnStartElement(const XMLParams& attributes) override { m_object = attributes.GetParam("object"); }
  using CXmlElementExt::OnStartElement;

  int Execute(CXmlContext* context) override {
    if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
    return DetachFromObject(m_object);
  }

 private:
  CYMString m_object;
};

}  // namespace

MARKVM_EXTENSION_ELEMENT("loadlibrary", CXmlLoadLibray);
MARKVM_EXTENSION_ELEMENT("freelibrary", CXmlFreeLibrary);

}  // namespace markvm
