#include "soapreader/XmlSoapMsg.h"

#include <expat.h>

#include "moxbase/YMDefines.h"

#include <vector>

namespace {

constexpr int kSoapError = moxbase::CYM_ERROR_FAILURE;

std::string LocalName(const XML_Char* name) {
  std::string text(name);
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Walks the tree once. Depth 1 is the envelope, 2 its Header and Body, 3 the
// header blocks and the method, 4 the method's parameters. The text of an
// element is its own character data (that of nested elements left out).
struct CReader {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // local names from the root
  std::string text;               // character data of the element at the top
  std::vector<std::string> texts;  // saved texts of the enclosing elements
  bool badRoot = false;
  bool doctype = false;
  std::map<std::string, std::string> headers;
  std::string method;
  bool methodSeen = false;
  std::map<std::string, std::string> parameters;

  static void OnStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<CReader*>(self);
    r->path.push_back(LocalName(name));
    r->texts.push_back(r->text);
    r->text.clear();
    if (r->path.size() == 1 && r->path[0] != "Envelope") {
      r->badRoot = true;
      XML_StopParser(r->parser, XML_FALSE);
    } else if (r->path.size() == 3 && r->path[1] == "Body" && !r->methodSeen) {
      r->methodSeen = true;
      r->method = r->path[2];
    }
  }

  static void OnEnd(void* self, const XML_Char*) {
    auto* r = static_cast<CReader*>(self);
    const std::vector<std::string>& p = r->path;
    if (p.size() == 3 && p[1] == "Header") {
      r->headers.emplace(p[2], r->text);
    } else if (p.size() == 4 && p[1] == "Body" && r->methodSeen && p[2] == r->method) {
      r->parameters.emplace(p[3], r->text);
    }
    r->path.pop_back();
    r->text = r->texts.back();
    r->texts.pop_back();
  }

  static void OnText(void* self, const XML_Char* data, int length) {
    static_cast<CReader*>(self)->text.append(data, static_cast<size_t>(length));
  }

  // A SOAP message must not carry a document type declaration.
  static void OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<CReader*>(self);
    r->doctype = true;
    XML_StopParser(r->parser, XML_FALSE);
  }
};

}  // namespace

int XmlSoapMsg::deserialize(const std::string& text) {
  CReader reader;
  reader.parser = XML_ParserCreate(nullptr);
  if (!reader.parser) return kSoapError;
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, &CReader::OnStart, &CReader::OnEnd);
  XML_SetCharacterDataHandler(reader.parser, &CReader::OnText);
  XML_SetStartDoctypeDeclHandler(reader.parser, &CReader::OnDoctype);
  bool ok = true;
  // Expat takes an int length: feed long texts in pieces.
  const size_t kPiece = 1 << 20;
  size_t done = 0;
  do {
    size_t n = text.size() - done < kPiece ? text.size() - done : kPiece;
    bool last = done + n == text.size();
    if (XML_Parse(reader.parser, text.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      ok = false;
      break;
    }
    done += n;
  } while (done < text.size());
  XML_ParserFree(reader.parser);
  if (!ok || reader.badRoot || reader.doctype) {
    m_headers.clear();
    m_method.clear();
    m_parameters.clear();
    return kSoapError;
  }
  m_headers.swap(reader.headers);
  m_method.swap(reader.method);
  m_parameters.swap(reader.parameters);
  return 0;
}

std::string XmlSoapMsg::GetHeaderBlock(const std::string& name) const {
  auto it = m_headers.find(name);
  return it == m_headers.end() ? std::string() : it->second;
}

std::string XmlSoapMsg::GetMethod() const { return m_method; }

std::string XmlSoapMsg::GetParameter(const std::string& name) const {
  auto it = m_parameters.find(name);
  return it == m_parameters.end() ? std::string() : it->second;
}
