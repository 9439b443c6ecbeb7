// What the element sink needs of the extension elements: the engine's table
// of extension tags and the parser callbacks of an extension element.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlElement;
class CXmlParser;

// The parser callbacks of an extension element. The sink finds them on the
// element that the extension manager made and routes to them the element's
// own start tag, its character data (also the text after a nested element's
// end) and its end tag.
class IXmlElementSinkExt {
 public:
  // `attributes`: Expat's null-terminated array of alternating names and
  // values.
  virtual void OnStartElement(const char* name, const char** attributes, CXmlParser* parser) = 0;
  virtual void OnEndElement(const char* name, CXmlParser* parser) = 0;
  // Exactly `length` bytes; not terminated.
  virtual void OnCharacterData(const char* data, int length, CXmlParser* parser) = 0;

 protected:
  virtual ~IXmlElementSinkExt() = default;
};

// The engine's extension manager (CXmlElementExtManager) as the sink uses
// it; it lives with its engine and is called only on the engine's thread.
class IXmlElementExtManager {
 public:
  // Fills the table of extension tags on the first call; later calls do
  // nothing.
  virtual int Init() = 0;
  // A new element for an extension tag, owned by the caller; null when no
  // extension knows the tag.
  virtual CXmlElement* FindStartHandler(const CYMString& tag) = 0;

 protected:
  virtual ~IXmlElementExtManager() = default;
};

}  // namespace markvm
