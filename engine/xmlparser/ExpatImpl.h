// A thin owner of one Expat parser that forwards Expat's callbacks to the
// member operations of the same names of T.
#pragma once

#include <expat.h>

#include <cstdint>

namespace markvm {

template <class T>
class CExpatImpl {
 public:
  CExpatImpl() = default;
  CExpatImpl(const CExpatImpl&) = delete;
  CExpatImpl& operator=(const CExpatImpl&) = delete;
  virtual ~CExpatImpl() { Destroy(); }

  // Frees the parser of an earlier parse and makes a new one (UTF-8 or the
  // document's own encoding, Expat's memory functions, no namespaces); T's
  // OnPostCreate then registers its callbacks. False when Expat cannot make
  // a parser.
  bool Create() {
    Destroy();
    m_parser = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
    if (!m_parser) return false;
    static_cast<T*>(this)->OnPostCreate();
    XML_SetUserData(m_parser, static_cast<T*>(this));
    return true;
  }

  void Destroy() {
    if (m_parser) XML_ParserFree(m_parser);
    m_parser = nullptr;
  }

  bool Parse(const char* data, int length, bool isFinal) {
    return m_parser && XML_Parse(m_parser, data, length, isFinal ? 1 : 0) != XML_STATUS_ERROR;
  }

  XML_Error GetErrorCode() const { return m_parser ? XML_GetErrorCode(m_parser) : XML_ERROR_NONE; }
  uint64_t GetCurrentLineNumber() const { return m_parser ? XML_GetCurrentLineNumber(m_parser) : 0; }
  uint64_t GetCurrentColumnNumber() const { return m_parser ? XML_GetCurrentColumnNumber(m_parser) : 0; }
  // Null for a code without a text (among them XML_ERROR_NONE).
  static const XML_LChar* GetErrorString(XML_Error code) { return XML_ErrorString(code); }

 protected:
  void EnableElementHandler() { XML_SetElementHandler(m_parser, &StartElementHandler, &EndElementHandler); }
  void EnableCharacterDataHandler() { XML_SetCharacterDataHandler(m_parser, &CharacterDataHandler); }
  void EnableCdataSectionHandler() {
    XML_SetCdataSectionHandler(m_parser, &StartCdataSectionHandler, &EndCdataSectionHandler);
  }

 private:
  static void XMLCALL StartElementHandler(void* user, const XML_Char* name, const XML_Char** attributes) {
    static_cast<T*>(user)->OnStartElement(name, attributes);
  }
  static void XMLCALL EndElementHandler(void* user, const XML_Char* name) {
    static_cast<T*>(user)->OnEndElement(name);
  }
  static void XMLCALL CharacterDataHandler(void* user, const XML_Char* data, int length) {
    static_cast<T*>(user)->OnCharacterData(data, length);
  }
  static void XMLCALL StartCdataSectionHandler(void* user) { static_cast<T*>(user)->OnStartCdataSection(); }
  static void XMLCALL EndCdataSectionHandler(void* user) { static_cast<T*>(user)->OnEndCdataSection(); }

  XML_Parser m_parser = nullptr;
};

}  // namespace markvm
