// The element base: every tag of a moxlang page becomes one CXmlElement in
// the page's element tree.
#pragma once

#include <map>
#include <new>
#include <ostream>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "moxbase/moxbase.h"

namespace markvm {

class CXmlContext;
class CXmlElement;
class CXmlRoot;
class CValueObject;
class CDataTypeBase;

// What one step's lookup of a fixed name found in one context, kept while
// no context anywhere changed what a name finds (a variable or reference
// made or removed, a class pushed, a context made, reused or cleared); see
// CXmlContext::GetDataType.
struct CXmlNameLookup {
  const CXmlContext* context = nullptr;
  uint64_t generation = 0;
  CDataTypeBase* found = nullptr;
};

// A step operation of an element: ExecBegin (entering it) or ExecEnd
// (leaving it). A step is an element with one of these.
typedef int (CXmlElement::*XmlStepOperation)(CXmlContext*);

// Element type ids: the number GetType() returns for each element class.
// Jumps, returns and reports climb the parent chain comparing them, so the
// values are fixed.
enum ELEM_TYPE : int32_t {
  ELEM_APPLICATION = 0,
  ELEM_ELEMENT = 2,  // the base class and classes that keep its id
  ELEM_ELSE = 3,
  ELEM_ELSEIF = 4,
  ELEM_END = 5,
  ELEM_EVENTS = 6,
  ELEM_EXIT = 7,
  ELEM_RETURN = 8,
  ELEM_FOR = 9,
  ELEM_WHILE = 10,
  ELEM_FORWARD = 11,
  ELEM_FUNCTION = 12,
  ELEM_GOTO = 13,
  ELEM_IF = 14,
  ELEM_LABEL = 15,
  ELEM_LOAD = 16,
  ELEM_LOG = 17,
  ELEM_CREATEBUNDLE = 18,
  ELEM_DATATYPE_OBJECT = 19,
  ELEM_ONEVENT = 20,
  ELEM_RAISE = 21,
  ELEM_ROOT = 22,
  ELEM_SCRIPT = 23,
  ELEM_PYTHON = 24,
  ELEM_PYTHONFILE = 25,
  ELEM_SET = 26,
  ELEM_THEN = 28,
  ELEM_VARIABLE = 29,
  ELEM_WAIT = 30,
  ELEM_PARAMETERS = 32,
  ELEM_APPLICATIONDATA = 33,
  ELEM_JSONBODY = 34,
  ELEM_JSONSRC = 35,
  ELEM_XMLBODY = 36,
  ELEM_SOAPBODY = 37,
  ELEM_XMLSRC = 38,
  ELEM_HTML = 39,
  ELEM_HTTPCONTENT = 40,
  ELEM_SQLITE_OPEN = 41,
  ELEM_SQLITE_CLOSE = 42,
  ELEM_SQLITE_EXEC_SQL = 43,
  ELEM_FILE = 44,
  ELEM_DEFINE = 45,
  ELEM_LOCALCALL = 46,
  ELEM_REMOTECALL = 47,
  ELEM_REMOTEEVENTCALL = 48,
  ELEM_EVALUATESCRIPT = 49,
  ELEM_REFERENCE = 50,
  ELEM_INSERT = 51,
  ELEM_REMOVE = 52,
  ELEM_LOOKUP = 53,
  ELEM_UPDATE = 54,
  ELEM_DESTROYBUNDLE = 56,
  ELEM_CLASS = 57,
  ELEM_STRUCTURE = 58,
  ELEM_CLEAR = 59,
  ELEM_TIME = 60,
  ELEM_LOGCONFIG = 62,
  ELEM_PRIVATE = 63,
  ELEM_PUBLIC = 64,
  ELEM_PROTECTED = 65,
  ELEM_NEW = 66,
  ELEM_DELETE = 67,
  ELEM_STREAMTO = 68,
  ELEM_STREAMFROM = 69,
  ELEM_MESSAGEBLOCKSRC = 71,
  ELEM_WRITE = 72,
  ELEM_READ = 73,
  ELEM_READDIR = 74,
  ELEM_OPERATOR = 75,
  ELEM_ACTIVEBUNDLE = 76,
  ELEM_DEACTIVEBUNDLE = 77,
  ELEM_POPFRONT = 78,
  ELEM_PUSHBACK = 79,
  ELEM_ASSERT = 81,
  ELEM_CONTINUE = 82,
  ELEM_BREAK = 83,
  ELEM_SWITCH = 84,
  ELEM_CASE = 85,
  ELEM_DEFAULT = 86,
  ELEM_INT8 = 87,
  ELEM_INT16 = 88,
  ELEM_INT32 = 89,
  ELEM_INT64 = 90,
  ELEM_UINT8 = 91,
  ELEM_UINT16 = 92,
  ELEM_UINT32 = 93,
  ELEM_UINT64 = 94,
  ELEM_BOOLEAN = 95,
  ELEM_DOUBLE = 96,
  ELEM_STRING = 97,
  ELEM_PAIR = 98,
  ELEM_MESSAGEBLOCK = 99,
  ELEM_HASHMAP = 100,
  ELEM_LIST = 101,
  ELEM_STACK = 102,
  ELEM_QUEUE = 103,
  ELEM_LONG_MAP = 104,
  ELEM_LONG_MAP_ITERATOR = 105,
  ELEM_STRING_MAP = 106,
  ELEM_STRING_MAP_ITERATOR = 107,
  ELEM_STRING_STRING = 108,
  ELEM_STRING_STRING_ITERATOR = 109,
  ELEM_LONG_STRING = 110,
  ELEM_LONG_STRING_ITERATOR = 111,
  ELEM_LONG = 112,
  ELEM_LONG_LONG = 113,
  ELEM_LONG_LONG_ITERATOR = 114,
  ELEM_STRING_LONG = 115,
  ELEM_STRING_LONG_ITERATOR = 116,
  ELEM_VECTOR = 117,
  ELEM_HASHMAP_ITERATOR = 118,
  ELEM_LIST_ITERATOR = 119,
  ELEM_VECTOR_ITERATOR = 120,
  ELEM_ARRAY = 121,
  ELEM_ARRAY_ITERATOR = 122,
  ELEM_PARAMS = 123,
  ELEM_APPEND = 124,
  ELEM_DESTROYCHAINED = 125,
  ELEM_DISJOINT = 126,
  ELEM_DUPLICATECHAINED = 127,
  ELEM_FLATTENCHAINED = 128,
  ELEM_GETCHAINEDCAPACITY = 129,
  ELEM_GETCHAINEDLENGTH = 130,
  ELEM_GETCHAINEDSPACE = 131,
  ELEM_RECLAIMGARBAGE = 132,
  ELEM_REWINDCHAINED = 133,
  ELEM_STRING2MB = 134,
  ELEM_ADVANCECHAINEDWRITEPTR = 135,
  ELEM_ADVANCECHAINEDREADPTR = 136,
  ELEM_POINTER = 137,
  ELEM_PYVARIABLE = 143,
  ELEM_BYTEZERO = 144,
  ELEM_BYTECPY = 145,
  ELEM_BYTEREAD = 146,
  ELEM_BYTES = 147,
  ELEM_BYTEWRITE = 148,
  ELEM_STREAMTOBYTE = 149,
  ELEM_STREAMFROMBYTE = 150,
  ELEM_EMPTY = 158,
  ELEM_ERASE = 159,
  ELEM_SIZE = 160,
  ELEM_FRONT = 161,
  ELEM_BACK = 162,
  ELEM_PUSH = 163,
  ELEM_TOP = 164,
  ELEM_POP = 165,
  // The extension elements.
  ELEM_SPAWN_LANE = 168,
  ELEM_DELETE_THREAD = 169,
  ELEM_ACTIVE_THREAD = 170,
  ELEM_DEACTIVE_THREAD = 171,
  ELEM_POST_EVENT = 172,
  ELEM_COPY_FILE = 173,
  ELEM_COPY_FOLDER = 174,
  ELEM_COMMAND = 175,
  ELEM_ASSIGN = 176,
  ELEM_HTTP_GET = 177,
  ELEM_WEBSOCKET_ACCEPT = 178,
  ELEM_WEBSOCKET_REQUEST = 179,
  ELEM_WEBSOCKET_SEND_TEXT = 180,
  ELEM_WEBSOCKET_CLOSE = 181,
  ELEM_HTTP_DISCONNECT = 182,
  ELEM_HTTP_CLIENT = 183,
  ELEM_HTTP_SERVER = 184,
  ELEM_HTTP_REQUEST = 185,
  ELEM_HTTP_RESPONSE = 186,
  ELEM_HTTPS_CLIENT = 187,
  ELEM_HTTPS_SERVER = 188,
  ELEM_HTTP2_CLIENT = 189,
  ELEM_HTTP2_SERVER = 190,
  ELEM_HTTP2_DESTROY_STREAM = 191,
  ELEM_HTTP2_CREATE_STREAM = 192,
  ELEM_HTTP2_GET_STREAM = 193,
  ELEM_HTTP2_REQUEST = 194,
  ELEM_HTTP2_RESPONSE = 195,
  ELEM_IPC_CLIENT = 196,
  ELEM_SHM_IPC_CLIENT = 197,
  ELEM_TCP_CLIENT = 198,
  ELEM_UDP_CLIENT = 199,
  ELEM_SSLTCP_CLIENT = 200,
  ELEM_SSLUDP_CLIENT = 201,
  ELEM_VTCP_CLIENT = 202,
  ELEM_SCTP_CLIENT = 203,
  ELEM_SSH_CLIENT = 204,
  ELEM_IPC_SERVER = 205,
  ELEM_SHM_IPC_SERVER = 206,
  ELEM_TCP_SERVER = 207,
  ELEM_UDP_SERVER = 208,
  ELEM_SSLTCP_SERVER = 209,
  ELEM_SSLUDP_SERVER = 210,
  ELEM_VTCP_SERVER = 211,
  ELEM_SCTP_SERVER = 212,
  ELEM_SSH_SERVER = 213,
  ELEM_DISCONNECT = 214,
  ELEM_RELEASE_OBJECT = 215,
  ELEM_DELIVERY = 216,
  ELEM_GET_TRANSPORT = 217,
  ELEM_NETCONF_CLIENT = 218,
  ELEM_NETCONF_SERVER = 219,
  ELEM_NETCONF_CALL_HOME_CLIENT = 220,
  ELEM_NETCONF_CALL_HOME_SERVER = 221,
  ELEM_NETCONF_SEND = 222,
  ELEM_ELEMENT_NODE = 223,
  ELEM_MAIL = 224,
  ELEM_PYTHON_ENABLE = 225,
  ELEM_PYTHON_DISABLE = 226,
  ELEM_LOAD_LIBRAY = 227,
  ELEM_FREE_LIBRARY = 228,
};

// The operations every element of a page offers, without data; CXmlElement
// implements them (see there for what each does by default).
class IXmlElement {
 public:
  typedef std::vector<CXmlElement*> ElementList;

  virtual ~IXmlElement() = default;

  virtual CYMString GetHelp() const = 0;
  virtual CYMString GetElementName() const = 0;
  virtual ELEM_TYPE GetType() const = 0;
  virtual int Execute(CXmlContext* context) = 0;
  virtual int ExecuteBody(CXmlContext* context) = 0;
  virtual int ExecBegin(CXmlContext* context) = 0;
  virtual int ExecEnd(CXmlContext* context) = 0;
  virtual int SetContext(const CXmlContext* context) = 0;
  virtual int GetContext(CXmlContext** out) = 0;
  virtual int AddChild(CXmlElement* child) = 0;
  virtual int AddToParent(CXmlElement* parent) = 0;
  virtual int RemoveChild(CXmlElement* child) = 0;
  virtual int RemoveFromParent(CXmlElement* parent) = 0;
  virtual int HasChild(CXmlElement* child) = 0;
  virtual int GetFirstChild(CXmlElement** out) const = 0;
  virtual int GetLastChild(CXmlElement** out) const = 0;
  virtual int GetNextChild(CXmlElement** out) = 0;
  virtual int GetParent(CXmlElement** out) const = 0;
  virtual int GetRoot(CXmlRoot** out) const = 0;
  virtual int GetPrev(CXmlElement** out) const = 0;
  virtual int GetNext(CXmlElement** out) const = 0;
  virtual int GetChildren(ElementList& out) const = 0;
  virtual int Ergodic() = 0;
  virtual void Dump(unsigned indent, std::ostream& os) const = 0;
  virtual int GetParentOfType(const char* className, CXmlElement** out) const = 0;
  virtual int GetParentOfType(ELEM_TYPE type, CXmlElement** out) const = 0;
  virtual CXmlElement* Clone(bool deep) const = 0;
  virtual int SetLabel(const CYMString& name, CXmlElement* element) = 0;
  virtual int GetLabel(const CYMString& name, CXmlElement** out) const = 0;
  virtual int ScanLabel(CXmlElement* domain) = 0;
  virtual bool IsDomain() const = 0;
  virtual int GetNextElementXI(bool begin, CXmlElement** element, XmlStepOperation& operation) const = 0;
  virtual CYMString GetPageUrl() const = 0;
  virtual void SetPageUrl(const CYMString& url) = 0;
  virtual int AddDataTypeClass(CXmlContext* context, CValueObject* classObject) = 0;
  virtual int MergeToRoot(CXmlRoot* root) = 0;
  virtual void BreakElement() = 0;
  virtual int SetXIatBegin(CXmlContext* context) = 0;
  virtual int SetXIatEnd(CXmlContext* context) = 0;

 protected:
  IXmlElement() = default;
  IXmlElement(const IXmlElement&) = default;
  IXmlElement& operator=(const IXmlElement&) = default;
};

// One element of a page. A parent owns its children; destroying an element
// takes it out of its parent's list and destroys its whole subtree. The tree
// is built on the engine thread while the page is parsed and only read once
// scripts run, so nothing is locked.
class CXmlElement : public IXmlElement {
 public:
  typedef std::vector<CXmlElement*> ElementList;
  typedef std::map<CYMString, CYMString> AttributeMap;

  CXmlElement() = default;
  CXmlElement& operator=(const CXmlElement&) = delete;
  virtual ~CXmlElement();

  virtual CYMString GetHelp() const { return CYMString(); }
  // A short name of the kind for diagnostics (as a rule the tag); the root
  // answers "root", on which GetRoot relies.
  virtual CYMString GetElementName() const { return CYMString(); }
  virtual ELEM_TYPE GetType() const { return ELEM_ELEMENT; }

  // Does the element's work outside the step rules; CYM_OK by default.
  virtual int Execute(CXmlContext* /*context*/) { return CYM_OK; }
  // Body mode: Execute, then the body of each child in order; the first
  // non-zero result is returned.
  virtual int ExecuteBody(CXmlContext* context);

  // The two step operations. Each names the next step through the
  // context's SetXI before it returns; CYM_OK goes on, step codes and failures
  // are the virtual machine's to handle. By default they only name the
  // default next step, so a plain element is a transparent block.
  virtual int ExecBegin(CXmlContext* context) { return SetXIatBegin(context); }
  virtual int ExecEnd(CXmlContext* context) { return SetXIatEnd(context); }
  // Default next steps: entering goes to the first child's ExecBegin (the
  // element's own ExecEnd without children); leaving goes to the next
  // sibling's ExecBegin, else the parent's ExecEnd (no element without a
  // parent). The result of the context's SetXI: CYM_OK, or CYM_ERROR_FAILURE without a
  // context or virtual machine.
  virtual int SetXIatBegin(CXmlContext* context);
  virtual int SetXIatEnd(CXmlContext* context);
  // The default next step without setting it: begin true as SetXIatBegin,
  // false as SetXIatEnd. CYM_ERROR_FAILURE with a null operation when leaving an
  // element that has neither sibling nor parent; else CYM_OK.
  virtual int GetNextElementXI(bool begin, CXmlElement** element, XmlStepOperation& operation) const;

  // Kept empty in every element class.
  virtual int SetContext(const CXmlContext* /*context*/) { return CYM_OK; }
  virtual int GetContext(CXmlContext** /*out*/) { return CYM_OK; }
  virtual int HasChild(CXmlElement* /*child*/) { return CYM_OK; }
  virtual int GetNextChild(CXmlElement** /*out*/) { return CYM_OK; }
  // Calls Ergodic on every child in order; CYM_OK.
  virtual int Ergodic();

  // Tree building. AddChild appends `child` as the last child (a child
  // already listed stays where it is); AddToParent moves the element under
  // `parent` as its last child. Both: CYM_ERROR_INVALID_ARG for null, else CYM_OK.
  virtual int AddChild(CXmlElement* child);
  virtual int AddToParent(CXmlElement* parent);
  // Unlinks `child` (not destroyed): CYM_ERROR_INVALID_ARG for null, CYM_OK when it is not a
  // child; otherwise the result of GetLastChild (CYM_OK, or CYM_ERROR_NOT_FOUND when no child
  // remains).
  virtual int RemoveChild(CXmlElement* child);
  // Leaves `parent` when it is the element's parent: CYM_ERROR_INVALID_ARG for null, CYM_OK when
  // it is not, else the parent's RemoveChild.
  virtual int RemoveFromParent(CXmlElement* parent);

  // Navigation: CYM_OK with the element, or CYM_ERROR_NOT_FOUND and null when there is none.
  virtual int GetFirstChild(CXmlElement** out) const;
  virtual int GetLastChild(CXmlElement** out) const;
  virtual int GetParent(CXmlElement** out) const;
  virtual int GetPrev(CXmlElement** out) const;
  virtual int GetNext(CXmlElement** out) const;
  // The topmost ancestor (the element itself without parent) when it is a
  // document root, else null; always 0.
  virtual int GetRoot(CXmlRoot** out) const;
  // Replaces `out` with the children in document order; CYM_OK.
  virtual int GetChildren(ElementList& out) const;
  // Nearest ancestor (never the element itself) of that type: CYM_OK, or CYM_ERROR_NAME_NOT_FOUND
  // and null when none.
  virtual int GetParentOfType(ELEM_TYPE type, CXmlElement** out) const;
  // Nearest ancestor whose class is the named one (unqualified, as
  // "CXmlFor"): CYM_OK, or CYM_ERROR_NAME_NOT_FOUND and null.
  virtual int GetParentOfType(const char* className, CXmlElement** out) const;

  // Clone(false): a detached copy of the element's own data (class fields,
  // tag, content, attributes, page url, lines) without parent, sibling,
  // children, labels or root. Clone(true): the same for the whole subtree,
  // children in order. The caller owns the copy; null when memory ran out.
  virtual CXmlElement* Clone(bool deep) const;

  // One line: 2 x indent spaces, the class's header and fields, a newline.
  virtual void Dump(unsigned indent, std::ostream& os) const;

  // The element's label table (the root's is the page's).
  virtual int SetLabel(const CYMString& name, CXmlElement* element);
  // CYM_OK with the element, or CYM_ERROR_NAME_NOT_FOUND and null when the name is absent.
  virtual int GetLabel(const CYMString& name, CXmlElement** out) const;
  // Registers the labels of the subtree: each child scans with the element
  // itself as domain when it is a label domain, else with `domain`. CYM_OK.
  virtual int ScanLabel(CXmlElement* domain);
  // True for elements that keep a label table of their own.
  virtual bool IsDomain() const { return false; }

  virtual CYMString GetPageUrl() const { return m_pageUrl; }
  virtual void SetPageUrl(const CYMString& url) { m_pageUrl = url; }

  // Merging a page into the main page: CYM_ERROR_NOT_SUPPORTED unless the element is exported.
  virtual int MergeToRoot(CXmlRoot* /*root*/) { return CYM_ERROR_NOT_SUPPORTED; }
  // A data declaration adds its value to a class instance: CYM_ERROR_NOT_SUPPORTED for every
  // other element.
  virtual int AddDataTypeClass(CXmlContext* /*context*/, CValueObject* /*classObject*/) {
    return CYM_ERROR_NOT_SUPPORTED;
  }
  virtual void BreakElement() {}

  bool IsRoot() const { return m_parent == nullptr; }
  bool IsLeaf() const { return m_children.empty(); }
  // Number of elements in the subtree, the element included.
  uint64_t Size() const;
  // Dump of the element, then of each descendant one indent deeper.
  void DumpAll(unsigned indent, std::ostream& os) const;
  // True when `element` is an ancestor of this one.
  bool IsDescendantOf(const CXmlElement* element) const;
  // The same test under its other name.
  bool InTheTree(const CXmlElement* element) const { return IsDescendantOf(element); }
  bool IsAncestorOf(const CXmlElement* element) const;

  CXmlElement* GetParentElement() const { return m_parent; }
  const ElementList& Children() const { return m_children; }

  const CYMString& get_tagname() const { return m_tagName; }
  void set_tagname(const CYMString& name) { m_tagName = name; }
  const CYMString& get_content() const { return m_content; }
  void set_content(const CYMString& content) { m_content = content; }
  void add_content(const CYMString& text) { m_content += text; }
  void add_content(const char* data, size_t length) { m_content.append(data, length); }
  const AttributeMap& get_atts() const { return m_attributes; }
  // Stores or replaces an attribute's raw text.
  void AddAttrs(const CYMString& name, const CYMString& value) { m_attributes[name] = value; }

  // Source lines: the start tag's, the last character data's, the end tag's.
  uint64_t GetStartLine() const { return m_startLine; }
  void SetStartLine(uint64_t line) { m_startLine = line; }
  uint64_t GetTextLine() const { return m_textLine; }
  void SetTextLine(uint64_t line) { m_textLine = line; }
  uint64_t GetEndLine() const { return m_endLine; }
  void SetEndLine(uint64_t line) { m_endLine = line; }

 protected:
  // Copies the element's own data, never its place in a tree: the copy
  // has no parent, sibling, children or labels. Element classes clone
  // through their copy constructors (see CloneSelf).
  CXmlElement(const CXmlElement& other);
  // A new detached copy of this element's class (MARKVM_ELEMENT_KIND gives
  // every element class its own).
  virtual CXmlElement* CloneSelf() const;
  // Writes the 2 x indent spaces that start every dump line.
  static void DumpIndent(unsigned indent, std::ostream& os);

 private:
  // Appends without asking the child; the parent link is set here and only
  // here, so "listed under P" and "parent is P" always agree.
  void LinkChild(CXmlElement* child);
  void UnlinkChild(size_t index);
  size_t IndexOfChild(const CXmlElement* child) const;

  uint64_t m_startLine = 0;
  uint64_t m_textLine = 0;
  uint64_t m_endLine = 0;
  CXmlElement* m_parent = nullptr;
  CXmlElement* m_next = nullptr;
  ElementList m_children;
  CYMString m_tagName;
  CYMString m_content;
  AttributeMap m_attributes;
  std::unordered_map<CYMString, CXmlElement*, CYMStringHash> m_labels;
  CYMString m_pageUrl;
};

// Bases without data of their own: CXmlStateObject is the base of the
// elements that report a state result (application, calls, files).
class CXmlObject : public CXmlElement {};
class CXmlStateObject : public CXmlObject {};

// Element classes declare their id and name with this.
#define MARKVM_ELEMENT_KIND(type, name)                                                  \
  ::markvm::ELEM_TYPE GetType() const override { return type; }                          \
  CYMString GetElementName() const override { return CYMString(name); }                  \
                                                                                         \
 protected:                                                                              \
  ::markvm::CXmlElement* CloneSelf() const override {                                    \
    return new (std::nothrow) std::remove_cv_t<std::remove_pointer_t<decltype(this)>>(*this); \
  }                                                                                      \
                                                                                         \
 public:

// The element of a core tag whose own element class is not built yet: it
// carries the tag's name and type id, keeps the raw attribute texts and the
// tag's text content, and dumps as the base does. The start handlers of
// those tags make one; each is replaced by the tag's own class when that is
// built.
class CXmlTagElement : public CXmlElement {
 public:
  CXmlTagElement(const CYMString& tag, ELEM_TYPE type) : m_type(type) { set_tagname(tag); }

  ELEM_TYPE GetType() const override { return m_type; }
  CYMString GetElementName() const override { return get_tagname(); }

 protected:
  CXmlElement* CloneSelf() const override { return new (std::nothrow) CXmlTagElement(*this); }

 private:
  ELEM_TYPE m_type;
};

// A statement that does its whole work in its begin step and has no
// children to enter.
class CXmlLeafStatement : public CXmlElement {
 public:
  // Execute; CYM_OK goes on to the element's own end step, any other result
  // is traced with ErrorLine(), clears the next step and is returned.
  int ExecBegin(CXmlContext* context) override;
  int ExecuteBody(CXmlContext*) override { return CYM_OK; }
  int GetFirstChild(CXmlElement** out) const override {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  int SetXIatBegin(CXmlContext* context) override;

 protected:
  virtual const char* ErrorLine() const = 0;
};

// Reads a "reference" attribute: "true" is on, "false" or an empty text off;
// any other text is refused (false, `reference` unchanged).
inline bool ReadReferenceFlag(const CYMString& text, bool& reference) {
  if (text == "true") {
    reference = true;
    return true;
  }
  return text.empty() || text == "false";
}

}  // namespace markvm
