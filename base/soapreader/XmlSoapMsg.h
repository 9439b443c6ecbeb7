// A small reader of SOAP messages: the header blocks, the method and its
// parameters, by local name (namespace prefixes are ignored).
#pragma once

#include <map>
#include <string>

class XmlSoapMsg {
 public:
  // Reads a SOAP envelope. 0, or non-zero (and nothing read) when the text is not
  // well-formed XML, carries a document type declaration, or its root is no
  // Envelope.
  int deserialize(const std::string& text);

  // The text of the Header child with that local name; "" when absent.
  std::string GetHeaderBlock(const std::string& name) const;
  // The local name of the first Body child; "" when there is none.
  std::string GetMethod() const;
  // The text of that child of the method element; "" when absent.
  std::string GetParameter(const std::string& name) const;

 private:
  std::map<std::string, std::string> m_headers;
  std::string m_method;
  std::map<std::string, std::string> m_parameters;
};
