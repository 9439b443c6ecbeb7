// The statements that run Python in the engine's own sub-interpreter:
// "python" (the code between its tags) and "pythonfile" (a source file).
#pragma once

#include "markvm/XmlElement.h"

namespace markvm {

// "python": the code is the element's text, kept as written (indentation
// and line ends included).
class CXmlPython : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PYTHON, "python")

  const CYMString& get_scriptBody() const { return get_content(); }
  // Resolves the inline script forms, then runs the code in __main__ of the
  // engine's interpreter with this context for the module's calls. CYM_ERROR_FAILURE
  // for an empty body, a text that does not resolve, an engine without
  // Python and code that raises.
  int Execute(CXmlContext* context) override;
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlPython& other) const { return get_content() == other.get_content(); }
  void Dump(unsigned indent, std::ostream& os) const override;
};

// "pythonfile": runs the file named by "file" (a relative path is taken from
// the working directory) when the step begins.
class CXmlPythonFile : public CXmlElement {
 public:
  MARKVM_ELEMENT_KIND(ELEM_PYTHONFILE, "pythonfile")

  const CYMString& get_file() const { return m_file; }
  void set_file(const CYMString& file) { m_file = file; }
  int Execute(CXmlContext*) override { return CYM_OK; }
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  // CYM_ERROR_FAILURE for an engine without Python, a file that does not open and code
  // that raises.
  int ExecBegin(CXmlContext* context) override;
  bool operator==(const CXmlPythonFile& other) const { return m_file == other.m_file; }
  void Dump(unsigned indent, std::ostream& os) const override;

 private:
  CYMString m_file;
};

}  // namespace markvm
