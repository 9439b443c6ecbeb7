// libmarkext: a sample engine extension module. It adds the tags
// "markext", "SetDyModulePath", "SetIncludePath" and "SetPythonPath" to
// every engine that finds it in a module folder, and exports TestFunction
// for the engine's native calls.
#include <cstdio>

#include "markvm/IMarkVm.h"
#include "markvm/IXmlElementExecute.h"
#include "moxbase/moxbase.h"

namespace {

using markvm::IXmlContextExecute;
using markvm::IXmlElementExecute;
using markvm::IXmlObjectType;

// The object that "markext" stores; it may be used on one thread only.
class CTestObjectType : public IXmlObjectType, public CYMReferenceControlT<CYMMutexNullSingleThread> {
 public:
  CTestObjectType() { printf("CTestObjectType::CTestObjectType\n"); }
  ~CTestObjectType() override { printf("CTestObjectType::~CTestObjectType\n"); }
};

// <markext object="name"/>: stores a new CTestObjectType in the object
// variable of that name.
class CMarkExt : public IXmlElementExecute {
 public:
  long Execute(IXmlContextExecute* context) override {
    printf("CMarkExt::Execute,%s\n", m_object.c_str());
    CYMAutoPtr<IXmlObjectType> object(new CTestObjectType);
    // A name that is no object variable stores nothing: the object goes
    // with the holder.
    context->SetValue(m_object, object);
    return 0;
  }
  CYMString GetElementName() override { return "markext"; }
  void OnStartElement(const markvm::XMLParams& attributes) override {
    m_object = attributes.GetParam("object");
    printf("CMarkExt::OnStartElement\n");
  }
  void OnEndElement(const CYMString&) override { printf("CMarkExt::OnEndElement\n"); }
  void OnCharacterData(const CYMString&) override { printf("CMarkExt::OnCharacterData\n"); }
  CYMString GetHelp() override { return "help"; }
  IXmlElementExecute* Clone() override { return new CMarkExt; }

 private:
  CYMString m_object;
};

// The three path elements: <Tag path="expression"/> hands the real path of
// the expression's text to the engine.
class CMarkExtPath : public IXmlElementExecute {
 public:
  long Execute(IXmlContextExecute* context) override {
    if (m_path.empty()) return CYM_ERROR_FAILURE;
    markvm::IMarkVm* engine = context->GetMarkVm();
    const CYMString text = context->StringEvaluate(m_path);
    const CYMString real = OSAL_GetRealPath(text.c_str());
    if (engine) Apply(engine, real);
    return 0;
  }
  void OnStartElement(const markvm::XMLParams& attributes) override { m_path = attributes.GetParam("path"); }
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() override {
    CYMString help = "<" + GetElementName();
    help += "    path=\"context.path\"";
    help += " />";
    return help;
  }

 protected:
  virtual void Apply(markvm::IMarkVm* engine, const CYMString& path) = 0;

 private:
  CYMString m_path;
};

class CMarkExtSetDyModulePath : public CMarkExtPath {
 public:
  CYMString GetElementName() override { return "SetDyModulePath"; }
  IXmlElementExecute* Clone() override { return new CMarkExtSetDyModulePath; }

 protected:
  void Apply(markvm::IMarkVm* engine, const CYMString& path) override { engine->SetDyMudulePath(path); }
};

class CMarkExtSetIncludePath : public CMarkExtPath {
 public:
  CYMString GetElementName() override { return "SetIncludePath"; }
  IXmlElementExecute* Clone() override { return new CMarkExtSetIncludePath; }

 protected:
  void Apply(markvm::IMarkVm* engine, const CYMString& path) override { engine->AddIncludePath(path); }
};

class CMarkExtSetPythonPath : public CMarkExtPath {
 public:
  CYMString GetElementName() override { return "SetPythonPath"; }
  IXmlElementExecute* Clone() override { return new CMarkExtSetPythonPath; }

 protected:
  void Apply(markvm::IMarkVm* engine, const CYMString& path) override { engine->SetPythonLibPath(path); }
};

}  // namespace

#define MARKEXT_EXPORT extern "C" __attribute__((visibility("default")))

MARKEXT_EXPORT IXmlElementExecute* markvm_dynamic_init_markext() {
  printf("markvm_dynamic_init_markext\n");
  return new CMarkExt;
}

MARKEXT_EXPORT IXmlElementExecute* markvm_dynamic_init_SetDyModulePath() { return new CMarkExtSetDyModulePath; }
MARKEXT_EXPORT IXmlElementExecute* markvm_dynamic_init_SetIncludePath() { return new CMarkExtSetIncludePath; }
MARKEXT_EXPORT IXmlElementExecute* markvm_dynamic_init_SetPythonPath() { return new CMarkExtSetPythonPath; }

MARKEXT_EXPORT int TestFunction(int a, int b) {
  printf("TestFunction a+b\n");
  return a + b;
}
