/*
 * Carries a named event with its message blocks, payload and text parameters, and fills such
 * parameters from the text of a SOAP message. Blocks given as a chain pointer become the event's
 * own, those given by reference are duplicated, and both are destroyed by Clear or with the event.
 * For SOAP, the header and method fields are stored first, then the "Params" text is split into
 * one parameter per line.
 */
#include "runtime/XmlEvent.h"

#include "jsengine/JSHostObjects.h"

#include "soapreader/XmlSoapMsg.h"

namespace markvm {

CXmlEvent::CXmlEvent(IValueEngine* engine) : CValueObject(engine, OBJ_EVENT, "event") {}

// Both chains are duplicated because each event destroys its own. The class object and the cookie
// are shared as plain pointers, which the destructor leaves alone.
CXmlEvent::CXmlEvent(const CXmlEvent& other)
    : IYMReferenceControl(),
      CValueObject(other),
      m_sessionId(other.m_sessionId),
      m_name(other.m_name),
      m_block(other.m_block ? other.m_block->DuplicateChained() : nullptr),
      m_payload(other.m_payload ? other.m_payload->DuplicateChained() : nullptr),
      m_params(other.m_params),
      m_classObject(other.m_classObject),
      m_cookie(other.m_cookie) {}

CXmlEvent::~CXmlEvent() {
  if (m_block) m_block->DestroyChained();
  if (m_payload) m_payload->DestroyChained();
}

// The result is CYM_OK even for a name that was never set; HasValue tells whether it exists.
int CXmlEvent::GetParam(const char* name, CYMString& value) {
  value = m_params.GetParam(name ? name : "");
  return CYM_OK;
}

int CXmlEvent::SetParam(const CYMString& name, const CYMString& value) {
  m_params.AddParam(name, value);
  return CYM_OK;
}

int CXmlEvent::SetParam(const char* name, const char* value) {
  return SetParam(CYMString(name), CYMString(value));
}

int CXmlEvent::SetParam(const XMLParams& params) {
  m_params = params;
  return CYM_OK;
}

// Goes through the names, so a parameter set to an empty text counts as present.
bool CXmlEvent::HasValue(const CYMString& name) const {
  bool found = false;
  m_params.DumpParams([&](const CYMString& n, const CYMString&) { found = found || n == name; });
  return found;
}

// Takes over `chain`: it becomes the slot's chain or is joined to the one there, so the caller
// must not destroy it.
void CXmlEvent::Append(CYMMessageBlock*& slot, CYMMessageBlock* chain) {
  if (!chain) return;
  if (slot) {
    slot->Append(chain);
  } else {
    slot = chain;
  }
}

void CXmlEvent::AddMessageBlock(CYMMessageBlock& block) { Append(m_block, block.DuplicateChained()); }
void CXmlEvent::AddMessageBlock(CYMMessageBlock* chain) { Append(m_block, chain); }
void CXmlEvent::AddPayloadMessageBlock(CYMMessageBlock& block) { Append(m_payload, block.DuplicateChained()); }
void CXmlEvent::AddPayloadMessageBlock(CYMMessageBlock* chain) { Append(m_payload, chain); }

void CXmlEvent::Clear() {
  if (m_block) m_block->DestroyChained();
  if (m_payload) m_payload->DestroyChained();
  // Set to null so that the destructor, which runs later, does not destroy the chains a second
  // time.
  m_block = nullptr;
  m_payload = nullptr;
  m_params = XMLParams();
  m_classObject = nullptr;
  m_cookie = nullptr;
  CValueObject::Clear();
}

CXmlMailEvent::CXmlMailEvent(IValueEngine* engine, const CYMString& name) : CXmlEvent(engine) { SetName(name); }

// Only engine and name are carried over; the copy constructor is the one that takes blocks and
// parameters along.
CXmlMailEvent* CXmlMailEvent::Clone() const { return new CXmlMailEvent(GetEngine(), GetName()); }

CXmlSoapEvent::CXmlSoapEvent(IValueEngine* engine) : CXmlEvent(engine) {}

// If the text cannot be read, the reader's code is returned and no parameter has been touched.
int CXmlSoapEvent::ParseMsgToParams(const CYMString& text) {
  XmlSoapMsg msg;
  int rv = msg.deserialize(text);
  if (rv != 0) return rv;
  SetParam("Header.FROM", msg.GetHeaderBlock("FROM"));
  SetParam("Header.TO", msg.GetHeaderBlock("TO"));
  SetParam("Method", msg.GetMethod());
  SetParam("Action", msg.GetParameter("Action"));
  SetParam("SSeq", msg.GetParameter("SSeq"));
  SetParam("ConferenceID", msg.GetParameter("ConferenceID"));
  CYMString params = msg.GetParameter("Params");
  SetParam("Params", params);
  if (!params.empty()) {
    parserSoapParames(params);
    // The raw text is blanked once its lines have become parameters of their own.
    SetParam("Params", "");
  }
  return CYM_OK;
}

// The name is trimmed of blanks and tabs, the value is not: " a = 1" sets "a" to " 1". A line
// without "=" sets its name to an empty text, and a later line with the same name is stored after
// the earlier one.
void CXmlSoapEvent::parserSoapParames(const CYMString& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    CYMString line = text.substr(start, end - start);
    start = end + 1;
    // A "#" marks a comment only as the very first character; after a blank it is part of the
    // name.
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find('=');
    CYMString name = eq == std::string::npos ? line : line.substr(0, eq);
    CYMString value = eq == std::string::npos ? CYMString() : line.substr(eq + 1);
    size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) continue;  // an empty name
    size_t last = name.find_last_not_of(" \t");
    SetParam(name.substr(first, last - first + 1), value);
  }
}

JSObject* CXmlEvent::GetJSObject(JSContext* cx) { return cx ? JSEvent::Create(cx, this) : nullptr; }

}  // namespace markvm
