/*
 * Carries extension elements through parsing and running, and turns their attribute texts into
 * values. Parsing gathers the name and value pairs into an XMLParams, which the element's own
 * OnStartElement receives. In a run, ExecBegin stores the context, then ExecEnd calls Execute and
 * decides from its result and "continue-on-error" whether the context goes on. The helpers that
 * evaluate to a string, number or boolean note what they read in a list kept per thread, from
 * which ExecEnd builds the trace line of a failure. The helpers that resolve objects leave no
 * notes.
 */
#include "markvm/XmlElementExt.h"

#include <string>
#include <vector>

#include "markvm/DataTypeBinary.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlBodyElements.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlStatements.h"
#include "ZOLMRegister.h"
#include "objects/NetworkDataType.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlSession.h"

namespace markvm {

namespace {

// What the value helpers read during one Execute on this thread (elements
// of one engine run one at a time on its thread), for the failure's trace
// line: the expression and the value's text, or none when it gave none.
struct SRead {
  CYMString expression;
  CYMString value;
  // Tells a value that was read and is empty from an expression that gave no value; `value` is
  // empty in both cases.
  bool read;
};
// Bounds the list: the first 16 reads of a run are kept and later ones are dropped.
constexpr size_t kMostReads = 16;
thread_local std::vector<SRead> t_reads;

// A trace line shows the start of a value only.
constexpr size_t kShown = 64;

// Kept one byte longer than shown, so that a cut still shows.
void NoteRead(const CYMString& expression, const CYMString& value, bool read) {
  // A value of 200 bytes is stored as 65; Shown then finds it longer than 64, prints 64 and adds
  // the dots. One of exactly 64 bytes is stored and printed whole.
  if (t_reads.size() < kMostReads) {
    t_reads.push_back({expression.substr(0, kShown + 1), value.substr(0, kShown + 1), read});
  }
}

// A value for a trace line: its start only, escaped (it may be a peer's).
CYMString Shown(const CYMString& text) {
  // The cut is made before the escaping, so the printed text can be longer than 64 characters.
  return zolm::utils::ZOLMPrintableText(text.size() > kShown ? text.substr(0, kShown) : text) +
         (text.size() > kShown ? "..." : "");
}

// The value an expression resolves to: a variable itself, else a live value
// a script expression gives. CYM_ERROR_FAILURE for an empty text or no
// context; a failed resolution gives the context's code.
int ResolveObject(CXmlContext* context, const CYMString& expression, CValueObject*& out) {
  out = nullptr;
  if (!context || expression.empty()) return CYM_ERROR_FAILURE;
  CValueObject* value = nullptr;
  const int rv = context->EvaluateObject(expression, &value);
  if (rv != CYM_OK) return rv;
  // A resolution that reports success but gives no value counts as a failure, so callers may use
  // `out` without a null test after CYM_OK.
  if (!value) return CYM_ERROR_FAILURE;
  out = value;
  return CYM_OK;
}

}  // namespace

// Gives null when memory runs out, as the allocation does not throw.
CXmlElement* CXmlElementExt::CloneSelf() const { return new (std::nothrow) CXmlElementExt(*this); }

// An element that does not override this fails its run.
int CXmlElementExt::Execute(CXmlContext*) { return CYM_ERROR_FAILURE; }

int CXmlElementExt::ExecBegin(CXmlContext* context) {
  // Kept for AttachToObject and DetachFromObject, which take no context parameter and resolve
  // their variable in this one.
  m_context = context;
  return SetXIatBegin(context);
}

int CXmlElementExt::ExecEnd(CXmlContext* context) {
  // Drops notes left by helpers that were called outside a run on this thread, which would
  // otherwise show up in this element's trace line.
  t_reads.clear();
  const int rv = Execute(context);
  // The text has to be built before the list is cleared and before "continue-on-error" is
  // evaluated, because String2Bool adds a note of its own.
  const CYMString reads = rv == CYM_OK ? CYMString() : ReadsText();
  t_reads.clear();
  CYMString notBoolean;
  // Evaluated after Execute and also when it succeeded, so the expression sees the variables as
  // the run left them, and any effect it has happens on each run.
  if (!m_continueOnError.empty()) {
    bool goOn = false;
    if (String2Bool(context, m_continueOnError, goOn) != CYM_OK) {
      // A text that is no boolean stops nothing by itself: after a successful Execute the element
      // still ends normally, and the remark is printed only with a failure.
      goOn = false;
      notBoolean = "; continue-on-error=" + Shown(m_continueOnError) + " is no boolean: taken as false";
    }
    t_reads.clear();
    // With a true value the element ends as if it had succeeded, and a failure of Execute gets no
    // trace line here.
    if (goOn) return SetXIatEnd(context);
  }
  if (rv == CYM_OK) return SetXIatEnd(context);
  CYM_TRACE(0, "element:" << GetElementName() << ", exec error" << reads << notBoolean);
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

void CXmlElementExt::OnStartElement(const char* name, const char** attributes, CXmlParser*) {
  if (name) set_tagname(name);
  XMLParams params;
  // The array alternates names and values and ends with a null; a name without a value ends the
  // loop too.
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) params.AddParam(pair[0], pair[1]);
  m_continueOnError = params.GetParam("continue-on-error");
  // The attributes are stored as written before the element's own OnStartElement runs. ReadsText
  // later needs them to find the name that belongs to an expression.
  params.DumpParams([this](const CYMString& attribute, const CYMString& value) { AddAttrs(attribute, value); });
  OnStartElement(params);
}

CYMString CXmlElementExt::ReadsText() const {
  CYMString text;
  for (const SRead& read : t_reads) {
    // The attribute whose text the expression is; the expression itself
    // when none is (a text the element made).
    CYMString name;
    for (const auto& attribute : get_atts()) {
      // Matched by text, cut to the same 65 bytes as the note. When two attributes have the same
      // text, the first one gives its name to both reads.
      if (attribute.second.substr(0, kShown + 1) == read.expression) {
        name = attribute.first;
        break;
      }
    }
    // An idle-timeout of n, where n is 30, adds: ; idle-timeout=n read as "30".
    text += "; " + (name.empty() ? CYMString("expression") : name) + "=" + Shown(read.expression);
    text += read.read ? " read as \"" + Shown(read.value) + "\"" : CYMString(" gave no value of the kind read");
  }
  return text;
}

void CXmlElementExt::OnEndElement(const char* name, CXmlParser*) { OnEndElement(CYMString(name ? name : "")); }

void CXmlElementExt::OnCharacterData(const char* data, int length, CXmlParser*) {
  // The data is taken by its length and needs no terminating null; a length of 0 passes on an
  // empty string.
  if (!data || length < 0) return;
  OnCharacterData(CYMString(data, static_cast<size_t>(length)));
}

void CXmlElementExt::OnStartElement(const XMLParams&) {}
void CXmlElementExt::OnEndElement(const CYMString&) {}
void CXmlElementExt::OnCharacterData(const CYMString&) {}

// ------------------------------------------------------------------ helpers

int CXmlElementExt::GetObjectHoldDataType(CXmlContext* context, const CYMString& expression, CDataTypeBase*& out) {
  CDataTypeObject* holder = nullptr;
  // Each failure becomes CYM_ERROR_FAILURE here, whereas String2Object itself hands on the code
  // the context gave. `out` is left untouched unless the variable holds an object.
  if (String2Object(context, expression, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  CDataTypeBase* held = holder->get_dataobject();
  if (!held) return CYM_ERROR_FAILURE;
  out = held;
  return CYM_OK;
}

int CXmlElementExt::String2Object(CXmlContext* context, const CYMString& expression, CDataTypeObject*& out) {
  CValueObject* value = nullptr;
  const int rv = ResolveObject(context, expression, value);
  if (rv != CYM_OK) return rv;
  // The value must be an object variable itself, not the object held in one; another kind of value
  // fails and leaves `out` as it was.
  auto* holder = AsKind<CDataTypeObject>(value, OBJ_OBJECT);
  if (!holder) return CYM_ERROR_FAILURE;
  out = holder;
  return CYM_OK;
}

int CXmlElementExt::String2NetworkConnectorDataType(CXmlContext* context, const CYMString& expression,
                                                    CNetworkConnectorDataType*& out) {
  CDataTypeObject* holder = nullptr;
  const int rv = String2Object(context, expression, holder);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* held = holder->get_dataobject();
  // The object is first asked whether it is a client, then cast, so an acceptor or an empty
  // variable gives CYM_ERROR_FAILURE.
  auto* client = held && held->IsClientNetwork() ? dynamic_cast<CNetworkConnectorDataType*>(held) : nullptr;
  if (!client) return CYM_ERROR_FAILURE;
  out = client;
  return CYM_OK;
}

int CXmlElementExt::String2NetworkAcceptorDataType(CXmlContext* context, const CYMString& expression,
                                                   CNetworkAcceptorDataType*& out) {
  CDataTypeObject* holder = nullptr;
  const int rv = String2Object(context, expression, holder);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* held = holder->get_dataobject();
  // The mirror of the connector helper: only an object that says it is a server and casts to an
  // acceptor is handed out.
  auto* server = held && held->IsServerNetwork() ? dynamic_cast<CNetworkAcceptorDataType*>(held) : nullptr;
  if (!server) return CYM_ERROR_FAILURE;
  out = server;
  return CYM_OK;
}

int CXmlElementExt::String2MessageBlock(CXmlContext* context, const CYMString& expression,
                                        CDataTypeMessageBlock*& out) {
  CValueObject* value = nullptr;
  const int rv = ResolveObject(context, expression, value);
  if (rv != CYM_OK) return rv;
  // A message block is the resolved value itself, so no object variable is opened on the way as in
  // the network helpers.
  auto* block = AsKind<CDataTypeMessageBlock>(value, OBJ_MSGBLOCK);
  if (!block) return CYM_ERROR_FAILURE;
  out = block;
  return CYM_OK;
}

uint64_t CXmlElementExt::GetCurrentClassObjectId(CXmlContext* context) {
  CValueObject* top = nullptr;
  // 0 stands for no class object, which includes a null context.
  if (!context || context->TopClass(&top) != CYM_OK || !top) return 0;
  return top->GetObjectId();
}

uint64_t CXmlElementExt::GetCurrentSessionId(CXmlContext* context) {
  CXmlSession* session = context ? context->get_Session() : nullptr;
  uint64_t id = 0;
  if (session) session->GetSessionID(id);
  return id;
}

CYMString CXmlElementExt::StringEvaluate(CXmlContext* context, const CYMString& expression) {
  // An empty text gives an empty string without a note. Callers can't tell this, a failed
  // evaluation and a truly empty value apart by the result.
  if (!context || expression.empty()) return CYMString();
  CDataTypeString text(context->get_Engine());
  if (context->Evaluate(expression, &text) != CYM_OK) {
    NoteRead(expression, CYMString(), false);
    return CYMString();
  }
  NoteRead(expression, text.get_datastring(), true);
  return text.get_datastring();
}

CDataTypeParams* CXmlElementExt::GetParams(CXmlContext* context, const CYMString& expression) {
  CValueObject* value = nullptr;
  if (ResolveObject(context, expression, value) != CYM_OK) return nullptr;
  return AsKind<CDataTypeParams>(value, OBJ_PARAMS);
}

int CXmlElementExt::String2UInt32(CXmlContext* context, const CYMString& expression, uint32_t& out) {
  if (expression.empty()) {
    CYM_TRACE(0, "CXmlElementExt::String2UInt32 id null");
    return CYM_ERROR_FAILURE;
  }
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeLong number(context->get_Engine());
  const int rv = context->Evaluate(expression, &number);
  if (rv != CYM_OK) {
    NoteRead(expression, CYMString(), false);
    return rv;
  }
  // Only the low 32 bits are kept, with no range error: 4294967297 becomes 1. The note shows the
  // number after this cut.
  out = static_cast<uint32_t>(number.get_datauint64() & 0xffffffffu);
  NoteRead(expression, std::to_string(out), true);
  return CYM_OK;
}

int CXmlElementExt::String2Bool(CXmlContext* context, const CYMString& expression, bool& out) {
  if (!context || expression.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBoolean flag(context->get_Engine());
  const int rv = context->Evaluate(expression, &flag);
  if (rv != CYM_OK) {
    NoteRead(expression, CYMString(), false);
    return rv;
  }
  // Written only on success, so a caller has to set its own default first, as ExecEnd does with
  // goOn.
  out = flag.get_databoolean();
  NoteRead(expression, out ? "true" : "false", true);
  return CYM_OK;
}

CYMString CXmlElementExt::GetContent(CXmlContext* context) const {
  // Only the first child counts: a body element placed after another child is ignored and the
  // content is empty.
  if (Children().empty()) return CYMString();
  const CXmlElement* first = Children().front();
  switch (first->GetType()) {
    case ELEM_JSONBODY:
    case ELEM_HTTPCONTENT:
    case ELEM_XMLBODY:
    case ELEM_SOAPBODY:
      if (auto* body = dynamic_cast<const CXmlBodyElement*>(first)) return body->GetContent(context);
      return CYMString();
    case ELEM_APPLICATIONDATA:
      if (auto* data = dynamic_cast<const CXmlApplicationData*>(first)) return data->GetContent(context);
      return CYMString();
    default:
      return CYMString();
  }
}

int CXmlElementExt::AttachToObject(const CYMString& expression, CDataTypeBase* data) {
  CDataTypeObject* holder = nullptr;
  // On failure set_data is not reached, so `data` remains the caller's to dispose of. Before
  // ExecBegin has stored a context the resolution fails.
  if (!data || String2Object(m_context, expression, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  holder->set_data(data);
  return CYM_OK;
}

int CXmlElementExt::DetachFromObject(const CYMString& expression) {
  CDataTypeObject* holder = nullptr;
  if (String2Object(m_context, expression, holder) != CYM_OK) return CYM_ERROR_FAILURE;
  // Clears what the variable holds and keeps the variable; it is not checked whether there was
  // anything to clear.
  holder->ClearData();
  return CYM_OK;
}

}  // namespace markvm
