/*
 * Builds the element tree from parser events, using a stack of open elements. A start event finds
 * the handlers of its tag, or asks the extension manager for an element, and attaching that
 * element pushes a level that remembers its handlers. Character and end events go to the deepest
 * level, and the end event then pops it and brings back the parent's state. The sink owns the tree
 * through its document element until GetRootElement hands it over. An error flag makes later
 * events do nothing until Init clears it.
 */
#include "xmlparser/XmlElementSink.h"

#include "markvm/XmlStatements.h"

#include <new>

#include "markvm/XmlElementExt.h"
#include "markvm/XmlRoot.h"

namespace markvm {

CXmlElementSinkImpl::CXmlElementSinkImpl(IXmlElementExtManager* extensions) : m_extensions(extensions) {
  InitStr2PtrMap();
}

// Frees a tree that was never handed out. After a successful GetRootElement m_top is null, so the
// caller's tree is left alone.
CXmlElementSinkImpl::~CXmlElementSinkImpl() { Init(); }

void CXmlElementSinkImpl::Init() {
  // The document element owns every element of the tree, the root included
  // when the document is a "moxlang" page.
  delete m_top;
  m_top = nullptr;
  m_root = nullptr;
  m_levels.clear();
  m_current = nullptr;
  m_currentChar = nullptr;
  m_currentEnd = nullptr;
  m_error = false;
  m_errorText.clear();
}

// Passes ownership to the caller, once: clearing m_top keeps Init from deleting the tree, and a
// second call fails. On failure root is left unchanged. An unsupported element does not clear
// m_root, so success here does not replace a check of HaveError.
int CXmlElementSinkImpl::GetRootElement(CXmlRoot*& root) {
  if (!m_root) return CYM_ERROR_FAILURE;
  root = m_root;
  m_root = nullptr;
  m_top = nullptr;
  return CYM_OK;
}

uint64_t CXmlElementSinkImpl::CurrentLine() const { return m_parser ? m_parser->GetCurrentLineNumber() : 0; }

CYMString CXmlElementSinkImpl::CurrentPageUrl() const { return m_parser ? m_parser->GetPageUrl() : CYMString(); }

// Init clears both the flag and the text, so the reason is saved first and the flag is raised
// last.
void CXmlElementSinkImpl::Fail() {
  const CYMString why = m_errorText;
  Init();
  m_error = true;
  m_errorText = why;
}

bool CXmlElementSinkImpl::Attach(CXmlElement* element) {
  if (!element) {
    Fail();
    return false;
  }
  // A refused element is not in the tree, so it is deleted here, and the reset in Fail cannot
  // delete it a second time.
  if (IncreaseLevel(element) != CYM_OK) {
    delete element;
    Fail();
    return false;
  }
  return true;
}

int CXmlElementSinkImpl::IncreaseLevel(CXmlElement* element) {
  if (!element) return CYM_ERROR_INVALID_ARG;
  // With 1024 levels open, the next nested element is refused. The reason set here survives
  // because Fail carries it over the reset.
  if (m_levels.size() >= kMaxDepth) {
    m_errorText = "elements nested deeper than " + U64ToStr(kMaxDepth) + " levels";
    CYM_TRACE(0, "!!!!!!!!!!!!!, Element nesting deeper than " << static_cast<unsigned long>(kMaxDepth)
                                                               << " levels,line=" << CurrentLine()
                                                               << " of file:" << CurrentPageUrl());
    return CYM_ERROR_FAILURE;
  }
  // The parent is asked before the level is pushed, so a refusal leaves the stack as it was.
  if (!m_levels.empty()) {
    int rv = element->AddToParent(m_levels.back().element);
    if (rv != CYM_OK) return rv;
  }
  // Stores the handlers that OnStartElement has just chosen, so DecreaseLevel can restore them
  // once a child closes. The cast gives null for an element without extension callbacks.
  m_levels.push_back(SLevel{element, m_currentChar, m_currentEnd, dynamic_cast<IXmlElementSinkExt*>(element)});
  if (m_levels.size() == 1) m_top = element;
  m_current = element;
  element->SetStartLine(CurrentLine());
  element->SetPageUrl(CurrentPageUrl());
  return CYM_OK;
}

// Only closes the level. The element itself lives on in the tree.
void CXmlElementSinkImpl::DecreaseLevel() {
  if (m_levels.empty()) return;
  m_levels.pop_back();
  if (m_levels.empty()) {
    m_current = nullptr;
    m_currentChar = nullptr;
    m_currentEnd = nullptr;
    return;
  }
  const SLevel& level = m_levels.back();
  m_current = level.element;
  m_currentChar = level.charHandler;
  m_currentEnd = level.endHandler;
}

void CXmlElementSinkImpl::OnStartElement(const char* name, const char** attributes) {
  if (m_error || !name) return;
  const CYMString tag(name);
  if (const SStartEntry* start = FindStartHandler(tag)) {
    // Both handlers must be set before the start handler runs, because IncreaseLevel copies them
    // into the new level.
    m_currentChar = FindCharHandler(tag);
    m_currentEnd = FindEndHandler(tag);
    (this->*start->handler)(name, attributes);
    return;
  }
  if (m_extensions) {
    if (CXmlElement* element = m_extensions->FindStartHandler(tag)) {
      // Null handlers make later text and end events of this level go to the extension's own
      // callbacks.
      m_currentChar = nullptr;
      m_currentEnd = nullptr;
      if (!Attach(element)) return;
      if (IXmlElementSinkExt* extension = m_levels.back().extension) {
        extension->OnStartElement(name, attributes, m_parser);
      }
      return;
    }
  }
  m_currentChar = &CXmlElementSinkImpl::OnCharUnsupportElement;
  m_currentEnd = &CXmlElementSinkImpl::OnEndUnsupportElement;
  OnStartUnsupportElement(name, attributes);
}

void CXmlElementSinkImpl::OnEndElement(const char* name) {
  if (m_error || m_levels.empty()) return;
  const SLevel& level = m_levels.back();
  if (level.endHandler) {
    (this->*level.endHandler)(name);
  } else if (level.extension) {
    level.extension->OnEndElement(name, m_parser);
  }
  // The level is popped after its end handler has run, since onEndLine works on m_current.
  DecreaseLevel();
}

void CXmlElementSinkImpl::OnCharacterData(const char* data, int length) {
  if (m_error || m_levels.empty() || !data || length < 0) return;
  // Text that follows a child goes to the enclosing element again, because the child's level has
  // been popped by then.
  const SLevel& level = m_levels.back();
  if (level.charHandler) {
    (this->*level.charHandler)(data, length);
  } else if (level.extension) {
    level.extension->OnCharacterData(data, length, m_parser);
  }
}

void CXmlElementSinkImpl::AddStartHandler(const CYMString& tag, StartHandler handler, ELEM_TYPE type) {
  m_startHandlers.emplace(tag, SStartEntry{handler, type});
}

void CXmlElementSinkImpl::AddEndHandler(const CYMString& tag, EndHandler handler) {
  m_endHandlers.emplace(tag, handler);
}

void CXmlElementSinkImpl::AddCharHandler(const CYMString& tag, CharHandler handler) {
  m_charHandlers.emplace(tag, handler);
}

// The pointer refers to the entry inside the map and stays valid while other tags are added.
const CXmlElementSinkImpl::SStartEntry* CXmlElementSinkImpl::FindStartHandler(const CYMString& tag) const {
  auto it = m_startHandlers.find(tag);
  return it == m_startHandlers.end() ? nullptr : &it->second;
}

CXmlElementSinkImpl::EndHandler CXmlElementSinkImpl::FindEndHandler(const CYMString& tag) const {
  auto it = m_endHandlers.find(tag);
  return it == m_endHandlers.end() ? nullptr : it->second;
}

CXmlElementSinkImpl::CharHandler CXmlElementSinkImpl::FindCharHandler(const CYMString& tag) const {
  auto it = m_charHandlers.find(tag);
  return it == m_charHandlers.end() ? nullptr : it->second;
}

// Records the line only; the text itself is dropped.
void CXmlElementSinkImpl::onCharLine(const char*, int) {
  if (m_current) m_current->SetTextLine(CurrentLine());
}

// Expat hands one run of text over in as many pieces as it likes; appending
// each piece in order builds the whole text, white space included.
void CXmlElementSinkImpl::onCharContent(const char* data, int length) {
  if (!m_current) return;
  m_current->SetTextLine(CurrentLine());
  m_current->add_content(data, static_cast<size_t>(length));
}

void CXmlElementSinkImpl::onCharScript(const char* data, int length) {
  // Gives null for any other element, and for no current element, so such text is ignored.
  auto* script = dynamic_cast<CXmlScript*>(m_current);
  if (!script) return;
  script->SetTextLine(CurrentLine());
  script->add_scriptBody(data, static_cast<size_t>(length));
}

void CXmlElementSinkImpl::onEndLine(const char*) {
  if (m_current) m_current->SetEndLine(CurrentLine());
}

void CXmlElementSinkImpl::OnStartUnsupportElement(const char* name, const char** attributes) {
  CXmlElement* element = new (std::nothrow) CXmlElement;
  if (element) element->set_tagname(name);
  if (!Attach(element)) return;
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) element->AddAttrs(pair[0], pair[1]);
  // Raises the flag without Fail, so the tree and the element's attributes stay until Init.
  m_error = true;
  m_errorText = CYMString("unknown element <") + name + "> at line " + U64ToStr(CurrentLine());
  CYM_TRACE(0, "!!!!!!!!!!!!!, Unsupport Element " << name << ",line=" << CurrentLine()
                                                   << " of file:" << CurrentPageUrl());
}

void CXmlElementSinkImpl::OnCharUnsupportElement(const char* data, int length) {
  onCharContent(data, length);
}

void CXmlElementSinkImpl::OnEndUnsupportElement(const char* name) { onEndLine(name); }

}  // namespace markvm
