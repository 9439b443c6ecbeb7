// An extension module for the loader tests, built twice: LOADER_VARIANT
// names the build. Its element's help is the variant and how many times the
// library's factory had run when the element was made.
#include <atomic>
#include <string>

#include "markvm/IXmlElementExecute.h"

namespace {

std::atomic<int> g_factoryCalls{0};

class CLoaderProbe : public markvm::IXmlElementExecute {
 public:
  explicit CLoaderProbe(int made) : m_made(made) {}
  long Execute(markvm::IXmlContextExecute*) override { return 0; }
  CYMString GetElementName() override { return "loader-probe"; }
  void OnStartElement(const markvm::XMLParams&) override {}
  void OnEndElement(const CYMString&) override {}
  void OnCharacterData(const CYMString&) override {}
  CYMString GetHelp() override { return std::string(LOADER_VARIANT) + "#" + std::to_string(m_made); }
  markvm::IXmlElementExecute* Clone() override { return new CLoaderProbe(m_made); }

 private:
  const int m_made;
};

markvm::IXmlElementExecute* Make() { return new CLoaderProbe(++g_factoryCalls); }

}  // namespace

extern "C" markvm::IXmlElementExecute* markvm_dynamic_init_loader_shared() { return Make(); }
