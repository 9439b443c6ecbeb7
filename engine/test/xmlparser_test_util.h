// Helpers of the parser tests: a fixture that parses texts with one builder
// and captures the trace, and a printer of element trees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "trace_capture_test.h"
#include "xmlparser/XmlObjectTreeBuilder.h"

namespace markvm_test {

// One line per element, indented by depth: its name, type id, start / text
// / end lines, the kind of functions and parameters, and its own dump line
// without the "Begin Dump " prefix (when it writes one).
inline void PrintTree(const markvm::CXmlElement* element, int depth, std::string& out) {
  std::ostringstream line;
  line << std::string(2 * depth, ' ') << element->GetElementName() << "#" << element->GetType() << " @"
       << element->GetStartLine() << "/" << element->GetTextLine() << "/" << element->GetEndLine();
  if (auto* f = dynamic_cast<const markvm::CXmlFunction*>(element)) {
    line << " kind=" << markvm::GetFunctionTypeAsString(f->GetFunctionType());
  }
  if (auto* p = dynamic_cast<const markvm::CXmlParameters*>(element)) {
    line << " kind=" << markvm::GetFunctionTypeAsString(p->GetParametersType());
  }
  std::ostringstream dump;
  element->Dump(0, dump);
  std::string text = dump.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string prefix = "Begin Dump ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  if (!text.empty()) line << " | " << text;
  out += line.str() + "\n";
  for (const markvm::CXmlElement* child : element->Children()) PrintTree(child, depth + 1, out);
}

inline std::string PrintTree(const markvm::CXmlElement* element) {
  std::string out;
  if (element) PrintTree(element, 0, out);
  return out;
}

class ParserTest : public CTraceCaptureTest {
 protected:
  // Parses `text` as the page `url`; a root handed out is kept in `root`.
  int Parse(const std::string& text, const char* url = "/s/page.mlang") {
    builder.SetPageUrl(url);
    markvm::CXmlRoot* out = nullptr;
    int rv = builder.ParseStream(text, out, error);
    root.reset(out);
    return rv;
  }

  markvm::IXmlElementExtManager* extensions = nullptr;
  markvm::CXmlObjectTreeBuilder builder{extensions};
  std::unique_ptr<markvm::CXmlRoot> root;
  CYMString error;
};

// The error report of the parser, built from its parts.
inline std::string Report(const std::string& reason, int code, int line, int column, const std::string& file) {
  const std::string rule(68, '=');
  return "\n" + rule + "\nXMLParser Error Info\n\t\tReason: " + reason + "\n\t\tCode:" + std::to_string(code) +
         "\n\t\tLine Number:" + std::to_string(line) + "\n\t\tColumn Number:" + std::to_string(column) +
         "\n\t\tFile:" + file + "\n" + rule + "\n";
}

}  // namespace markvm_test
