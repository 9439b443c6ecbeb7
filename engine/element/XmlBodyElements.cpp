/*
 * Runs the elements that fill a message body, together with define, evaluatescript and reference.
 * A body element turns its source into text in ExecBegin, stores it in the context's VM with
 * itself as the key, and then moves on through SetXIatBegin. Most failures go through Stop, which
 * clears the context's position. A reference element later reads the stored text of its first
 * child and puts it into a string variable.
 */
#include "markvm/XmlBodyElements.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>

#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlRoot.h"
#include "markvm/XmlStatements.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlVM.h"
#include "element/XmlSteps.h"

namespace markvm {

namespace {

// The string variable of that name, or null.
CDataTypeString* StringVariable(CXmlContext* context, const CYMString& name) {
  CDataTypeBase* value = nullptr;
  if (name.empty() || context->GetDataType(name, &value) != CYM_OK || !value) return nullptr;
  // An empty name, a failed lookup and a variable of another kind all end as null, so callers have
  // a single failure to handle.
  return value->GetObjType() == OBJ_STRING ? dynamic_cast<CDataTypeString*>(value) : nullptr;
}

}  // namespace

// The text belongs to the VM and not to the element, which stays unchanged by a run. Without a VM
// the result is empty, just as for a body whose text is empty.
CYMString CXmlBodyElement::GetContent(const CXmlContext* context) const {
  CXmlVM* vm = context ? context->GetVM() : nullptr;
  return vm ? vm->GetBodyContent(this) : CYMString();
}

bool CXmlBodyElement::SetContent(CXmlContext* context, const CYMString& content) const {
  CXmlVM* vm = context ? context->GetVM() : nullptr;
  if (!vm) return false;
  vm->SetBodyContent(this, content);
  return true;
}

// Accepts a null context, because the ExecBegin methods pass theirs on unchecked when it is null.
// The fixed failure code lets them return this call directly.
int CXmlBodyElement::Stop(CXmlContext* context) {
  if (context) context->SetXI(nullptr, nullptr);
  return CYM_ERROR_FAILURE;
}

// The source is parsed and then written out again, so invalid JSON stops the step before anything
// is stored, and the body holds the reformatted text, not the original spelling.
int CXmlJsonBody::ExecBegin(CXmlContext* context) {
  if (!context || get_src().empty()) return Stop(context);
  CYMString text;
  if (context->ResolveJavaScript(get_src(), text) != CYM_OK) return Stop(context);
  Json::CharReaderBuilder builder;
  // Comments found in the JSON are kept with the parsed values, so toStyledString can write them
  // out again.
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    printf("JsonBody json parser error!!!! error msg:%s, json:%s\n", errors.c_str(), text.c_str());
    fflush(stdout);
    return Stop(context);
  }
  if (!SetContent(context, value.toStyledString())) return Stop(context);
  return SetXIatBegin(context);
}

namespace {

// Traces which of the two failures occurred, since the callers fold both into one Stop. The
// context must not be null.
int ResolveXmlText(CXmlBodyElement* element, CXmlContext* context, const CYMString& src, CYMString& out) {
  if (src.empty()) {
    CYM_TRACE(0, "no src");
    return CYM_ERROR_FAILURE;
  }
  if (context->ResolveJavaScript(src, out) != CYM_OK) {
    CYM_TRACE(0, "resolve JavaScript error");
    return CYM_ERROR_FAILURE;
  }
  (void)element;
  return CYM_OK;
}

}  // namespace

int CXmlXmlBody::ExecBegin(CXmlContext* context) {
  CYMString text;
  // The order of the tests matters: ResolveXmlText uses the context unchecked, and SetContent may
  // only run once the text is resolved.
  if (!context || ResolveXmlText(this, context, get_src(), text) != CYM_OK || !SetContent(context, text)) {
    return Stop(context);
  }
  return SetXIatBegin(context);
}

int CXmlSoapBody::ExecBegin(CXmlContext* context) {
  CYMString text;
  if (!context || ResolveXmlText(this, context, get_src(), text) != CYM_OK || !SetContent(context, text)) {
    return Stop(context);
  }
  return SetXIatBegin(context);
}

int CXmlHttpContent::ExecBegin(CXmlContext* context) {
  if (!context) return Stop(context);
  // An empty content attribute is no error: the step goes on, and whatever the VM already holds
  // for this element stays.
  if (!get_content().empty()) {
    CYMString text;
    if (context->ResolveJavaScript(get_content(), text) != CYM_OK || !SetContent(context, text)) return Stop(context);
  }
  return SetXIatBegin(context);
}

int CXmlJsonSrc::ExecBegin(CXmlContext* context) {
  CDataTypeBase* value = nullptr;
  if (!context || m_src.empty() || context->GetDataType(m_src, &value) != CYM_OK) return Stop(context);
  // Only a failed lookup stops the step above. A variable that is null or no string is passed
  // over, and the step goes on without storing text.
  if (value && value->GetObjType() == OBJ_STRING) {
    auto* text = dynamic_cast<CDataTypeString*>(value);
    if (!text || !SetContent(context, text->get_datastring())) return Stop(context);
  }
  return SetXIatBegin(context);
}

int CXmlXmlSrc::ExecBegin(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_src.empty()) {
    CYM_TRACE(0, "no xml src");
    return Stop(context);
  }
  // Evaluate writes its result into a value object, so a temporary string on the stack receives
  // it. Building that string needs the engine, hence the check at the top.
  CDataTypeString text(context->get_Engine());
  if (context->Evaluate(m_src, &text) != CYM_OK) {
    CYM_TRACE(0, "can not get src");
    return Stop(context);
  }
  if (!SetContent(context, text.get_datastring())) return Stop(context);
  return SetXIatBegin(context);
}

// The text that m_file evaluates to becomes the body as it is; no file is opened here.
int CXmlHtml::ExecBegin(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_file.empty()) return Stop(context);
  CDataTypeString text(context->get_Engine());
  if (context->Evaluate(m_file, &text) != CYM_OK || !SetContent(context, text.get_datastring())) return Stop(context);
  return SetXIatBegin(context);
}

// ------------------------------------------------------------ define

int CXmlDefine::MergeToRoot(CXmlRoot* root) {
  // The first definition of a name wins: when the root already has one, this element is left out
  // and the merge still succeeds.
  if (!root) return CYM_OK;
  CXmlDefine* existing = nullptr;
  if (root->GetDefine(m_name, &existing) == CYM_OK && existing) return CYM_OK;
  // The root gets a clone, so this element stays in its own tree. The clone has to be entered
  // twice, as a child and under its name, for GetDefine to find it on the next merge.
  auto* copy = dynamic_cast<CXmlDefine*>(Clone(true));
  if (!copy) return CYM_ERROR_FAILURE;
  root->AddChild(copy);
  root->SetDefine(m_name, copy);
  return CYM_OK;
}

void CXmlDefine::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlDefine" << "\n" << std::endl;
}

// ------------------------------------------------------------ evaluatescript

int CXmlEvaluateScript::ExecBegin(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  // The output must already exist as a string variable. Testing it before the evaluation keeps a
  // script from running when its result could not be stored.
  CDataTypeString* output = StringVariable(context, m_output);
  if (!output || m_input.empty()) return CYM_ERROR_FAILURE;
  // A variable value takes a result of any kind (a sum is a number); its
  // text is what the output gets.
  CDataTypeVariable result(context->get_Engine());
  int rv = context->Evaluate(m_input, &result);
  if (rv != CYM_OK) return rv;
  output->set_data(result.ToString());
  return SetXIatBegin(context);
}

// ------------------------------------------------------------ reference

int CXmlReference::Execute(CXmlContext* context) {
  // Only the first child counts. With no child, or one of a kind not handled below, the text stays
  // empty and the variable is set to an empty string; the step does not fail.
  CDataTypeString* variable = context ? StringVariable(context, m_variable) : nullptr;
  if (!variable) return CYM_ERROR_FAILURE;
  CYMString text;
  if (!IsLeaf()) {
    const CXmlElement* first = Children().front();
    switch (first->GetType()) {
      case ELEM_JSONBODY:
      case ELEM_HTTPCONTENT:
      case ELEM_XMLBODY:
        if (auto* body = dynamic_cast<const CXmlBodyElement*>(first)) text = body->GetContent(context);
        break;
      case ELEM_APPLICATIONDATA:
        if (auto* data = dynamic_cast<const CXmlApplicationData*>(first)) text = data->GetContent(context);
        break;
      default:
        break;
    }
  }
  const size_t begin = text.find_first_not_of(' ');
  if (begin == CYMString::npos) {
    text.clear();
  } else {
    // Only spaces are trimmed, not tabs or line ends. For "  ab " begin is 2 and the last other
    // character is at 3, so 3 - 2 + 1 = 2 characters remain: "ab".
    text = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  }
  variable->set_data(text);
  return CYM_OK;
}

// The reading waits for ExecEnd because a child body stores its text in its own ExecBegin.
int CXmlReference::ExecEnd(CXmlContext* context) {
  return EndStep(this, context, Execute(context), "reference element exec error");
}

// True means that the child is of a kind that carries text, even if that text is empty; on false
// the caller's text is left untouched. Json sources are accepted here, xml and http bodies are
// not.
bool XmlBodyTextOf(const CXmlElement* child, const CXmlContext* context, CYMString& text) {
  if (!child) return false;
  switch (child->GetType()) {
    case ELEM_APPLICATIONDATA:
      if (auto* data = dynamic_cast<const CXmlApplicationData*>(child)) {
        text = data->GetContent(context);
        return true;
      }
      return false;
    case ELEM_JSONBODY:
    case ELEM_JSONSRC:
      if (auto* body = dynamic_cast<const CXmlBodyElement*>(child)) {
        text = body->GetContent(context);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace markvm
