// Start handlers of the document root and of the structure and flow
// statements. Each makes its element, attaches it, then reads the tag's
// attributes: values are stored as written, except the few numbers and
// flags converted here; nothing is evaluated while a page is parsed.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "markvm/XmlBodyElements.h"
#include "markvm/XmlBundleElements.h"
#include "markvm/XmlClassElements.h"
#include "markvm/XmlControlFlow.h"
#include "markvm/XmlEventElements.h"
#include "markvm/XmlFileElements.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlPythonElements.h"
#include "markvm/XmlRoot.h"
#include "markvm/XmlStatements.h"
#include "xmlparser/XmlElementSink.h"

namespace markvm {

namespace {

// True only for "true" in any letter case.
bool IsTrue(const char* value) { return strcasecmp(value, "true") == 0; }

}  // namespace

// Compares the first n characters without regard to case, and key.form decides n. Every form is
// therefore a prefix match of some kind, and a name that fits several keywords is settled by the
// order of the caller's table. An empty name would give n = 0 and match anything under kShorter
// and kCapped.
bool CXmlElementSinkImpl::MatchKeyword(const char* name, const SKeyword& key) {
  size_t nameLength = strlen(name);
  size_t n = 0;
  switch (key.form) {
    case kShorter:
      // Either side may be the longer one: for the keyword "name", both "n" (n = 1) and "names" (n
      // = 4) match.
      n = std::min(nameLength, strlen(key.keyword));
      break;
    case kCapped:
      // The cap limits how much of a long name counts: with "reason" and 4, "reassign" matches on
      // "reas". A cap above the keyword's length brings the keyword's terminator into the
      // comparison: with "logtime" and 8, "logtime" matches at n = 7, but "logtimes" fails at n =
      // 8.
      n = std::min(nameLength, key.cap);
      break;
    case kKeyword:
      // The name must hold the whole keyword but may go on after it: for "timeout", "time" fails
      // while "timeoutgoto" matches at n = 7.
      n = strlen(key.keyword);
      break;
  }
  return strncasecmp(name, key.keyword, n) == 0;
}

// Reports without calling Fail, so an unknown attribute alone does not end the parse.
void CXmlElementSinkImpl::TraceUnknownAttribute(const char* tag, const char* name, const char* value) const {
  CYM_TRACE(0, "unknown attribute for " << tag << ", name:" << name << "  value:" << value
                                        << ",line=" << CurrentLine() << ",file=" << CurrentPageUrl());
}

// Matches each pair against keys in order and hands apply the position of the first match, so the
// numbers in a handler's lambda must follow the order of its table. It has to run after Attach:
// the written pairs are recorded with m_current, not with the element that apply captures, and the
// two must be the same object. N is deduced from the array, so a table can grow without a count to
// update.
template <class Apply, size_t N>
void CXmlElementSinkImpl::ReadAttributes(const char* tag, const char** attributes, const SKeyword (&keys)[N],
                                         EPass pass, Apply apply) {
  // Fills the tag name only while it is empty, so a name the element already has is kept.
  if (m_current && m_current->get_tagname().empty() && tag) m_current->set_tagname(tag);
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    // The texts as written stay with the element, for the messages that
    // name an attribute.
    if (m_current) m_current->AddAttrs(pair[0], pair[1]);
    // Ends at N when no keyword fits, which sends the pair to the report instead of to apply.
    size_t index = 0;
    while (index < N && !MatchKeyword(pair[0], keys[index])) ++index;
    if (index < N) {
      apply(index, pair[1]);
    } else {
      TraceUnknownAttribute(tag, pair[0], pair[1]);
    }
    // Stops after the first pair even when it matched nothing: with the keyword "cond", a tag
    // written note="x" cond="y" reports note and does not reach cond.
    if (pass == kFirstPair) break;
  }
}

// The 0 stands in the cap field, which MatchKeyword reads only for kCapped. The three macros are
// undefined at the end of the file, so handlers that use them have to stand above that point.
#define SHORTER(k) \
  { k, kShorter, 0 }
#define CAPPED(k, n) \
  { k, kCapped, n }
#define KEYWORD(k) \
  { k, kKeyword, 0 }

// A "moxlang" start tag anywhere but at the top of the document would drop
// the root the sink holds while the elements under it are still open levels
// (or attach a second root inside the tree that the sink would then hand
// out as well): it is refused and fails the parse.
void CXmlElementSinkImpl::onStartRoot(const char* name, const char** attributes) {
  if (!m_levels.empty()) {
    CYM_TRACE(0, "!!!!!!!!!!!!!, nested moxlang element,line=" << CurrentLine() << " of file:" << CurrentPageUrl());
    Fail();
    return;
  }
  delete m_top;  // a tree of an earlier parse, not yet reset
  // Both pointers are cleared before the allocation, so that a failed new or Attach does not leave
  // them pointing into the deleted tree.
  m_top = nullptr;
  m_root = nullptr;
  CXmlRoot* root = new (std::nothrow) CXmlRoot;
  if (!Attach(root)) return;
  // Set only once Attach has succeeded. The handlers for events, labels and loads reach the root
  // through this pointer and test it for null first.
  m_root = root;
  // The "xmlns" value becomes the root's id. A name such as "xmlns:a" also matches it, since 5
  // characters are compared, and then calls set_id again.
  static const SKeyword kKeys[] = {SHORTER("xmlns"), SHORTER("scope")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [root](size_t key, const char* value) {
    if (key == 0) root->set_id(value);
    else root->set_scope(value);
  });
}

void CXmlElementSinkImpl::onStartApplication(const char* name, const char** attributes) {
  CXmlApplication* element = new (std::nothrow) CXmlApplication;
  if (!Attach(element)) return;
  // The "event" text goes to set_localevent. The last branch of the lambda takes index 2 by
  // exclusion, so a fourth keyword would land there too unless it gets a branch of its own.
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("params"), SHORTER("event")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_method(value);
    else if (key == 1) element->set_params(value);
    else element->set_localevent(value);
  });
}

void CXmlElementSinkImpl::onStartApplicationData(const char*, const char**) {
  Attach(new (std::nothrow) CXmlApplicationData);
}

void CXmlElementSinkImpl::onStartEvents(const char*, const char**) {
  CXmlEvents* element = new (std::nothrow) CXmlEvents;
  if (!Attach(element)) return;
  // The element is attached by now. Without a root it is not registered as the page's events, and
  // this handler traces that instead of failing the parse.
  if (m_root) {
    m_root->SetEvents(element);
  } else {
    CYM_TRACE(0, "MarkVm Parser can not find root element ,maybe wrong schema, Missing moxlang schema");
  }
}

void CXmlElementSinkImpl::onStartClass(const char* name, const char** attributes) {
  CXmlClass* element = new (std::nothrow) CXmlClass;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("name"), SHORTER("extend")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_name(value);
    else element->set_extend(value);
  });
  // Registered also under an empty name; a name already taken keeps its
  // first class.
  CXmlRoot* root = nullptr;
  // The name is known only after ReadAttributes has run, so registration comes last. The root is
  // asked of the element instead of being taken from m_root; without one the class is not
  // registered.
  element->GetRoot(&root);
  if (root) root->SetClass(element->get_name(), element);
}

// The parameters are unnamed because this handler reads no attributes: whatever is written on the
// tag is neither recorded nor reported here. The same holds for the other handlers whose whole
// body is an Attach call.
void CXmlElementSinkImpl::onStartPrivate(const char*, const char**) { Attach(new (std::nothrow) CXmlPrivate); }

void CXmlElementSinkImpl::onStartPublic(const char*, const char**) { Attach(new (std::nothrow) CXmlPublic); }

void CXmlElementSinkImpl::onStartProtected(const char*, const char**) { Attach(new (std::nothrow) CXmlProtected); }

void CXmlElementSinkImpl::onStartNew(const char* name, const char** attributes) {
  CXmlNew* element = new (std::nothrow) CXmlNew;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("name"), SHORTER("class")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_name(value);
    else element->set_classname(value);
  });
}

void CXmlElementSinkImpl::onStartDelete(const char* name, const char** attributes) {
  CXmlDelete* element = new (std::nothrow) CXmlDelete;
  if (!Attach(element)) return;
  // With a single keyword the index can only be 0, so the lambda leaves it unnamed.
  static const SKeyword kKeys[] = {SHORTER("name")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_name(value); });
}

// The kind follows from where the function stands: directly under the root
// a named function is a definition (registered with the root, the first of
// a name wins) and a nameless one has no kind; inside a class section it is
// a definition; anywhere else it is a call when it names a callee, else a
// plain group of statements.
void CXmlElementSinkImpl::onStartFunction(const char* name, const char** attributes) {
  CXmlFunction* element = new (std::nothrow) CXmlFunction;
  if (!Attach(element)) return;
  // The name "c" fits both callback and class and reaches callback, the earlier; "cl" is the
  // shortest form that reaches class.
  static const SKeyword kKeys[] = {SHORTER("name"), SHORTER("callback"), SHORTER("class"), SHORTER("object"),
                                   SHORTER("return")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_name(value); break;
      case 1: element->set_callback(value); break;
      case 2: element->set_class(value); break;
      case 3: element->set_object(value); break;
      default: element->set_return(value); break;
    }
  });

  CXmlElement* parent = element->GetParentElement();
  // The kind is worked out after the attributes are read because it depends on name and callback.
  // A function without a parent falls back to ELEM_ELEMENT and is treated like one under an
  // ordinary statement.
  ELEM_TYPE parentType = parent ? parent->GetType() : ELEM_ELEMENT;
  if (parentType == ELEM_ROOT) {
    if (element->get_name().empty()) {
      // Leaves before the registration below, so a nameless function does not enter the root's
      // table, even when it has a callback.
      element->SetFunctionType(FUNCTION_TYPE_UNKNOWN);
      return;
    }
    element->SetFunctionType(FUNCTION_TYPE_DEFINE);
    CXmlRoot* root = nullptr;
    element->GetRoot(&root);
    if (root) root->SetFunction(element->get_name(), element);
  } else if (parentType == ELEM_PRIVATE || parentType == ELEM_PUBLIC || parentType == ELEM_PROTECTED) {
    // Not passed to SetFunction: this handler registers with the root only the functions that
    // stand directly under it.
    element->SetFunctionType(FUNCTION_TYPE_DEFINE);
  } else if (!element->get_callback().empty() || !element->get_name().empty()) {
    // Either text is enough: callback="cb" without a name makes a call as well. The order of the
    // tests matters, since a named function under the root or in a class section has to be caught
    // above to become a definition.
    element->SetFunctionType(FUNCTION_TYPE_CALL);
  } else {
    element->SetFunctionType(FUNCTION_TYPE_EXECUTE);
  }
}

// Under "new" the parameters are a call's; under "function" they take the
// function's kind; under anything else they have no kind.
void CXmlElementSinkImpl::onStartParameters(const char*, const char**) {
  CXmlParameters* element = new (std::nothrow) CXmlParameters;
  if (!Attach(element)) return;
  CXmlElement* parent = element->GetParentElement();
  // The kind depends on the parent, so a parameters element without one fails the parse instead of
  // staying undecided.
  if (!parent) {
    Fail();
    return;
  }
  if (parent->GetType() == ELEM_NEW) {
    element->SetParametersType(FUNCTION_TYPE_CALL);
  } else if (parent->GetType() == ELEM_FUNCTION) {
    // The type value alone does not prove the class: onStartCoreTag gives a CXmlTagElement
    // whatever type its table entry holds. The cast confirms that the parent really is a
    // CXmlFunction before its kind is read.
    CXmlFunction* function = dynamic_cast<CXmlFunction*>(parent);
    if (!function) {
      Fail();
      return;
    }
    // The parent's start handler has finished before that of a nested tag begins, so its kind is
    // already decided. Under a root-level function with name="f" the parameters become
    // FUNCTION_TYPE_DEFINE; under a nameless one there they become FUNCTION_TYPE_UNKNOWN.
    element->SetParametersType(function->GetFunctionType());
  } else {
    element->SetParametersType(FUNCTION_TYPE_UNKNOWN);
  }
}

void CXmlElementSinkImpl::onStartIf(const char* name, const char** attributes) {
  CXmlIf* element = new (std::nothrow) CXmlIf;
  if (!Attach(element)) return;
  // With kFirstPair the condition is picked up only when it is the tag's first attribute. The
  // elseif and while handlers below follow the same rule.
  static const SKeyword kKeys[] = {SHORTER("cond")};
  ReadAttributes(name, attributes, kKeys, kFirstPair, [element](size_t, const char* value) { element->set_cond(value); });
}

void CXmlElementSinkImpl::onStartElseIf(const char* name, const char** attributes) {
  CXmlElseIf* element = new (std::nothrow) CXmlElseIf;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("cond")};
  ReadAttributes(name, attributes, kKeys, kFirstPair, [element](size_t, const char* value) { element->set_cond(value); });
}

void CXmlElementSinkImpl::onStartWhile(const char* name, const char** attributes) {
  CXmlWhile* element = new (std::nothrow) CXmlWhile;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("cond")};
  ReadAttributes(name, attributes, kKeys, kFirstPair, [element](size_t, const char* value) { element->set_cond(value); });
}

void CXmlElementSinkImpl::onStartElse(const char*, const char**) { Attach(new (std::nothrow) CXmlElse); }

void CXmlElementSinkImpl::onStartThen(const char*, const char**) { Attach(new (std::nothrow) CXmlThen); }

void CXmlElementSinkImpl::onStartSwitch(const char* name, const char** attributes) {
  CXmlSwitch* element = new (std::nothrow) CXmlSwitch;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("value")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_value(value); });
}

void CXmlElementSinkImpl::onStartCase(const char* name, const char** attributes) {
  CXmlCase* element = new (std::nothrow) CXmlCase;
  if (!Attach(element)) return;
  // A case value is turned into a number while the page is parsed, whereas the switch value above
  // stays text. A case therefore holds a constant, not an expression to be evaluated later.
  static const SKeyword kKeys[] = {SHORTER("value")};
  ReadAttributes(name, attributes, kKeys, kAllPairs,
                 [element](size_t, const char* value) { element->set_value(StrTo32(value)); });
}

void CXmlElementSinkImpl::onStartDefault(const char*, const char**) { Attach(new (std::nothrow) CXmlDefault); }

void CXmlElementSinkImpl::onStartFor(const char* name, const char** attributes) {
  CXmlFor* element = new (std::nothrow) CXmlFor;
  if (!Attach(element)) return;
  // Short keywords accept longer names, because only the shorter length is compared: "total"
  // reaches to and "index" reaches in, both at n = 2.
  static const SKeyword kKeys[] = {SHORTER("var"), SHORTER("to"), SHORTER("from"), SHORTER("in")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_var(value); break;
      case 1: element->set_to(value); break;
      case 2: element->set_from(value); break;
      default: element->set_in(value); break;
    }
  });
}

void CXmlElementSinkImpl::onStartContinue(const char*, const char**) { Attach(new (std::nothrow) CXmlContinue); }

void CXmlElementSinkImpl::onStartBreak(const char*, const char**) { Attach(new (std::nothrow) CXmlBreak); }

void CXmlElementSinkImpl::onStartGoto(const char* name, const char** attributes) {
  CXmlGoto* element = new (std::nothrow) CXmlGoto;
  if (!Attach(element)) return;
  // As with the conditions above, the label is read only from the first attribute; any later one
  // is neither recorded nor reported.
  static const SKeyword kKeys[] = {SHORTER("label")};
  ReadAttributes(name, attributes, kKeys, kFirstPair, [element](size_t, const char* value) { element->set_label(value); });
}

// Each name also enters the root's label table, where a later label of the
// same name replaces the earlier.
void CXmlElementSinkImpl::onStartLabel(const char* name, const char** attributes) {
  CXmlLabel* element = new (std::nothrow) CXmlLabel;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {KEYWORD("name")};
  // A local copy of the member, because the lambda captures locals and not this. With no root the
  // label still gets its name but enters no table.
  CXmlRoot* root = m_root;
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element, root](size_t, const char* value) {
    // Runs once per matching attribute: name="a" name2="b" enters both a and b in the root's
    // table, while the last set_name call leaves the element with b.
    element->set_name(value);
    if (root) root->SetLabel(value, element);
  });
}

void CXmlElementSinkImpl::onStartEnd(const char* name, const char** attributes) {
  CXmlEnd* element = new (std::nothrow) CXmlEnd;
  if (!Attach(element)) return;
  // Both keywords begin with "re". The names "r" and "re" reach reason, the earlier; "rec" differs
  // from "rea" and goes on to recordfile. Swapping the entries would send the two shortest forms
  // to recordfile.
  static const SKeyword kKeys[] = {CAPPED("reason", 4), SHORTER("recordfile")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_reason(value);
    else element->set_recordfile(value);
  });
}

void CXmlElementSinkImpl::onStartExit(const char* name, const char** attributes) {
  CXmlExit* element = new (std::nothrow) CXmlExit;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("onevent")};
  ReadAttributes(name, attributes, kKeys, kFirstPair, [element](size_t, const char* value) { element->set_onevent(value); });
}

void CXmlElementSinkImpl::onStartReturn(const char* name, const char** attributes) {
  CXmlReturn* element = new (std::nothrow) CXmlReturn;
  if (!Attach(element)) return;
  // The value text goes to set_returnvalue, again from the first attribute alone; a return without
  // attributes leaves that field as the element was constructed.
  static const SKeyword kKeys[] = {SHORTER("value")};
  ReadAttributes(name, attributes, kKeys, kFirstPair,
                 [element](size_t, const char* value) { element->set_returnvalue(value); });
}

void CXmlElementSinkImpl::onStartAssert(const char*, const char**) { Attach(new (std::nothrow) CXmlAssert); }

void CXmlElementSinkImpl::onStartSet(const char* name, const char** attributes) {
  CXmlSet* element = new (std::nothrow) CXmlSet;
  if (!Attach(element)) return;
  // The first five keywords take short forms, the last three must be written whole. So "param"
  // reaches paramname, the earlier of the two it fits, and "paramv" reaches paramvarname, while
  // "ref" fits nothing and is reported as unknown.
  static const SKeyword kKeys[] = {SHORTER("attr"),  SHORTER("name"),   SHORTER("paramname"),  SHORTER("paramvarname"),
                                   SHORTER("value"), KEYWORD("reset"), KEYWORD("reference"), KEYWORD("class")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_attr(value); break;
      case 1: element->set_name(value); break;
      case 2: element->set_paramname(value); break;
      case 3: element->set_paramvarname(value); break;
      case 4: element->set_value(value); break;
      case 5: element->set_reset(value); break;
      case 6: element->set_reference(value); break;
      default: element->set_class(value); break;
    }
  });
}

void CXmlElementSinkImpl::onStartLog(const char* name, const char** attributes) {
  CXmlLog* element = new (std::nothrow) CXmlLog;
  if (!Attach(element)) return;
  // The level is stored as a number, so it is fixed while the page is parsed and cannot come from
  // a variable later.
  static const SKeyword kKeys[] = {SHORTER("level")};
  ReadAttributes(name, attributes, kKeys, kAllPairs,
                 [element](size_t, const char* value) { element->set_level(StrTo32(value)); });
}

// "logtime" switches time stamps on for "true" in any letter case and off
// for any other value (the flag is on by default, so a conversion that only
// ever sets it could not switch them off); "logturnoff" only ever sets its
// flag.
void CXmlElementSinkImpl::onStartLogConfig(const char* name, const char** attributes) {
  CXmlLogConfig* element = new (std::nothrow) CXmlLogConfig;
  if (!Attach(element)) return;
  // The names "log" and "logt" fit both logtime and logturnoff and reach logtime, the earlier;
  // "logtu" differs from it and reaches logturnoff. A lone "l" already stops at level. At most 4
  // characters of filename are compared, so "filesize" sets the file name too.
  static const SKeyword kKeys[] = {SHORTER("dest"),    CAPPED("filename", 4), SHORTER("level"),
                                   SHORTER("maxsize"), CAPPED("logtime", 8),  SHORTER("logturnoff")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_dest(value); break;
      case 1: element->set_filename(value); break;
      case 2: element->set_level(StrTo32(value)); break;
      case 3: element->set_maxsize(StrTo32(value)); break;
      case 4: element->set_logtime(IsTrue(value)); break;
      default:
        if (IsTrue(value)) element->set_turnoff(true);
        break;
    }
  });
}

void CXmlElementSinkImpl::onStartTimer(const char* name, const char** attributes) {
  CXmlTime* element = new (std::nothrow) CXmlTime;
  if (!Attach(element)) return;
  // The timeout is passed on as text, unlike the level and maxsize of a log configuration, which
  // are converted during the parse.
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("event"), SHORTER("name"), SHORTER("timeout")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_method(value); break;
      case 1: element->set_event(value); break;
      case 2: element->set_name(value); break;
      default: element->set_timeout(value); break;
    }
  });
}

// Every keyword must be written whole; "timeoutgoto" is tested before
// "timeout" so that each name reaches its own field.
void CXmlElementSinkImpl::onStartWait(const char* name, const char** attributes) {
  CXmlWait* element = new (std::nothrow) CXmlWait;
  if (!Attach(element)) return;
  // Two keywords fill fields of another name: xid goes to set_src and transportid to
  // set_requestid. If "timeout" stood before "timeoutgoto", it would match that name on its own 7
  // characters and take the value meant for the jump.
  static const SKeyword kKeys[] = {KEYWORD("event"),       KEYWORD("name"),    KEYWORD("xid"),
                                   KEYWORD("transportid"), KEYWORD("timeoutgoto"), KEYWORD("timeout"),
                                   KEYWORD("dialog"),      KEYWORD("detachclass")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_event(value); break;
      case 1: element->set_name(value); break;
      case 2: element->set_src(value); break;
      case 3: element->set_requestid(value); break;
      case 4: element->set_timeoutgoto(value); break;
      case 5: element->set_timeout(value); break;
      case 6: element->set_dialog(value); break;
      default: element->set_detachclass(value); break;
    }
  });
}

// Every attribute but "event" is ignored without a report.
void CXmlElementSinkImpl::onStartOnEvent(const char*, const char** attributes) {
  CXmlOnEvent* element = new (std::nothrow) CXmlOnEvent;
  if (!Attach(element)) return;
  static const SKeyword kEvent = SHORTER("event");
  // A loop of its own in place of ReadAttributes, so the pairs are not recorded with the element
  // here. When several names match, such as "event" and "events", set_event is called for each in
  // turn and the last call counts.
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
    if (MatchKeyword(pair[0], kEvent)) element->set_event(pair[1]);
  }
}

void CXmlElementSinkImpl::onStartLocalCall(const char* name, const char** attributes) {
  CXmlLocalCall* element = new (std::nothrow) CXmlLocalCall;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("inparam"), SHORTER("outparam")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_method(value);
    else if (key == 1) element->set_inparam(value);
    else element->set_outparam(value);
  });
}

void CXmlElementSinkImpl::onStartRemoteCall(const char* name, const char** attributes) {
  CXmlRemoteCall* element = new (std::nothrow) CXmlRemoteCall;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("params")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_method(value);
    else element->set_params(value);
  });
}

void CXmlElementSinkImpl::onStartRemoteEventCall(const char* name, const char** attributes) {
  CXmlRemoteEventCall* element = new (std::nothrow) CXmlRemoteEventCall;
  if (!Attach(element)) return;
  // The name "m" fits method and msgblock and reaches method, the earlier; "ms" is the shortest
  // form that reaches msgblock.
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("params"), SHORTER("msgblock")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_method(value);
    else if (key == 1) element->set_params(value);
    else element->set_msgblock(value);
  });
}

// An include whose insert text is "true" queues its source with the root.
void CXmlElementSinkImpl::onStartLoad(const char* name, const char** attributes) {
  CXmlLoad* element = new (std::nothrow) CXmlLoad;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("insert"), SHORTER("refresh"), SHORTER("src"), SHORTER("path")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_insert(value); break;
      case 1: element->set_refresh(value); break;
      case 2: element->set_src(value); break;
      default: element->set_path(value); break;
    }
  });
  // Checked after all attributes are read, so insert and src may be written in either order. The
  // comparison is exact: "True" does not queue the source, unlike the flags read with IsTrue. The
  // page url passed along is the parent's, and src is not tested for being empty.
  CXmlElement* parent = element->GetParentElement();
  if (m_root && parent && element->get_insert() == "true") m_root->InsertLoad(parent->GetPageUrl(), element->get_src());
}

void CXmlElementSinkImpl::onStartScript(const char*, const char**) { Attach(new (std::nothrow) CXmlScript); }

void CXmlElementSinkImpl::onStartPython(const char*, const char**) { Attach(new (std::nothrow) CXmlPython); }

void CXmlElementSinkImpl::onStartPythonFile(const char* name, const char** attributes) {
  CXmlPythonFile* element = new (std::nothrow) CXmlPythonFile;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("file")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_file(value); });
}

void CXmlElementSinkImpl::onStartCoreTag(const char* name, const char** attributes) {
  // The handler table supplies the element's type, and a name without an entry becomes
  // ELEM_ELEMENT. No keywords are involved: each attribute is kept as written and none is reported
  // as unknown. The tag name goes in through the constructor, since ReadAttributes is not called
  // to fill it.
  const SStartEntry* entry = FindStartHandler(name);
  CXmlTagElement* element = new (std::nothrow) CXmlTagElement(name, entry ? entry->type : ELEM_ELEMENT);
  if (!Attach(element)) return;
  for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) element->AddAttrs(pair[0], pair[1]);
}

// ------------------------------------------------------------ events and bundles

void CXmlElementSinkImpl::onStartRaise(const char* name, const char** attributes) {
  CXmlRaise* element = new (std::nothrow) CXmlRaise;
  if (!Attach(element)) return;
  // Three keywords fill fields of another name: messageblock goes to set_data, bundleid to
  // set_sessionid and targetclass to set_class. The seven keywords start with different letters,
  // so a single letter picks one and their order does not matter; a new keyword could change that.
  static const SKeyword kKeys[] = {SHORTER("event"),    SHORTER("name"),        SHORTER("params"),
                                   SHORTER("messageblock"), SHORTER("bundleid"), SHORTER("targetclass"),
                                   SHORTER("detachclass")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    switch (key) {
      case 0: element->set_event(value); break;
      case 1: element->set_name(value); break;
      case 2: element->set_params(value); break;
      case 3: element->set_data(value); break;
      case 4: element->set_sessionid(value); break;
      case 5: element->set_class(value); break;
      default: element->set_detachclass(value); break;
    }
  });
}

// Only the first attribute is looked at.
void CXmlElementSinkImpl::onStartForward(const char* name, const char** attributes) {
  CXmlForward* element = new (std::nothrow) CXmlForward;
  if (!Attach(element)) return;
  // The keyword has 8 characters and the cap is 9, so "bundleid" and its short forms match, but
  // "bundleids" fails because its ninth character meets the keyword's terminator. The other bundle
  // handlers use kShorter and accept that name.
  static const SKeyword kKeys[] = {CAPPED("bundleid", 9)};
  ReadAttributes(name, attributes, kKeys, kFirstPair,
                 [element](size_t, const char* value) { element->set_sessionid(value); });
}

void CXmlElementSinkImpl::onStartCreateBundle(const char* name, const char** attributes) {
  CXmlCreateBundle* element = new (std::nothrow) CXmlCreateBundle;
  if (!Attach(element)) return;
  // As in raise and forward, the bundle id is stored through set_sessionid. A missing attribute is
  // not reported: its setter is simply not called.
  static const SKeyword kKeys[] = {SHORTER("bundleid"), SHORTER("src"), SHORTER("params")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_sessionid(value);
    else if (key == 1) element->set_src(value);
    else element->set_params(value);
  });
}

namespace {

// Returns null when memory runs out, so the result goes through Attach before anything else uses
// it.
template <class Element>
Element* MakeBundleElement() {
  return new (std::nothrow) Element;
}

}  // namespace

// Defines one complete handler per use: make the element, attach it, store bundleid through
// set_sessionid. Element is replaced textually, both as the variable's type and as the template
// argument, and each expansion gets a kKeys table of its own. SHORTER is expanded where the macro
// is used, so each use has to come before the #undef of SHORTER.
#define MARKVM_BUNDLE_HANDLER(handler, Element)                                                   \
  void CXmlElementSinkImpl::handler(const char* name, const char** attributes) {                  \
    Element* element = MakeBundleElement<Element>();                                              \
    if (!Attach(element)) return;                                                                 \
    static const SKeyword kKeys[] = {SHORTER("bundleid")};                                        \
    ReadAttributes(name, attributes, kKeys, kAllPairs,                                            \
                   [element](size_t, const char* value) { element->set_sessionid(value); });      \
  }
// These three differ only in the class they create; a bundle tag that needs further attributes
// cannot use the macro and wants a handler written out like onStartCreateBundle.
MARKVM_BUNDLE_HANDLER(onStartDestroyBundle, CXmlDestroyBundle)
MARKVM_BUNDLE_HANDLER(onStartActiveBundle, CXmlActiveBundle)
MARKVM_BUNDLE_HANDLER(onStartDeactiveBundle, CXmlDeactiveBundle)
#undef MARKVM_BUNDLE_HANDLER

// ------------------------------------------------------------ bodies, sources and definitions

// The four bodies take no attribute: their text is the character data.
void CXmlElementSinkImpl::onStartJsonBody(const char*, const char**) { Attach(new (std::nothrow) CXmlJsonBody); }
void CXmlElementSinkImpl::onStartXmlBody(const char*, const char**) { Attach(new (std::nothrow) CXmlXmlBody); }
void CXmlElementSinkImpl::onStartSoapBody(const char*, const char**) { Attach(new (std::nothrow) CXmlSoapBody); }
void CXmlElementSinkImpl::onStartHttpContent(const char*, const char**) {
  Attach(new (std::nothrow) CXmlHttpContent);
}

void CXmlElementSinkImpl::onStartJsonSrc(const char* name, const char** attributes) {
  CXmlJsonSrc* element = new (std::nothrow) CXmlJsonSrc;
  if (!Attach(element)) return;
  // The src text is handed to set_json, and in the XML counterpart below to set_xml.
  static const SKeyword kKeys[] = {SHORTER("src")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_json(value); });
}

void CXmlElementSinkImpl::onStartXmlSrc(const char* name, const char** attributes) {
  CXmlXmlSrc* element = new (std::nothrow) CXmlXmlSrc;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("src")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_xml(value); });
}

void CXmlElementSinkImpl::onStartHtml(const char* name, const char** attributes) {
  CXmlHtml* element = new (std::nothrow) CXmlHtml;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("file")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t, const char* value) { element->set_file(value); });
}

// Registered with the page's root under its name (also an empty one); a
// name already defined there keeps its first definition.
void CXmlElementSinkImpl::onStartDefine(const char* name, const char** attributes) {
  CXmlDefine* element = new (std::nothrow) CXmlDefine;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("name"), SHORTER("value")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_name(value);
    else element->set_value(value);
  });
  // Registration waits for ReadAttributes because the name it uses is one of the attributes.
  // Without a root the definition stays in the tree unregistered.
  CXmlRoot* root = nullptr;
  element->GetRoot(&root);
  if (root) root->SetDefine(element->get_name(), element);
}

void CXmlElementSinkImpl::onStartEvaluateScript(const char* name, const char** attributes) {
  CXmlEvaluateScript* element = new (std::nothrow) CXmlEvaluateScript;
  if (!Attach(element)) return;
  static const SKeyword kKeys[] = {SHORTER("input"), SHORTER("output")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_input(value);
    else element->set_output(value);
  });
}

void CXmlElementSinkImpl::onStartReference(const char* name, const char** attributes) {
  CXmlReference* element = new (std::nothrow) CXmlReference;
  if (!Attach(element)) return;
  // Any leading part of the keyword is enough, so "var" works as well as "variable".
  static const SKeyword kKeys[] = {SHORTER("variable")};
  ReadAttributes(name, attributes, kKeys, kAllPairs,
                 [element](size_t, const char* value) { element->set_variable(value); });
}

// ------------------------------------------------------------ files

void CXmlElementSinkImpl::onStartFile(const char* name, const char** attributes) {
  CXmlFile* element = new (std::nothrow) CXmlFile;
  if (!Attach(element)) return;
  // This handler does not check the method text against known methods, so a wrong one does not
  // stop the parse here.
  static const SKeyword kKeys[] = {SHORTER("method"), SHORTER("name"), SHORTER("data")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_method(value);
    else if (key == 1) element->set_name(value);
    else element->set_data(value);
  });
}

void CXmlElementSinkImpl::onStartReadDir(const char* name, const char** attributes) {
  CXmlReadDir* element = new (std::nothrow) CXmlReadDir;
  if (!Attach(element)) return;
  // Unknown names are reported, missing ones are not: a tag without dir or list passes through
  // here silently.
  static const SKeyword kKeys[] = {SHORTER("dir"), SHORTER("list")};
  ReadAttributes(name, attributes, kKeys, kAllPairs, [element](size_t key, const char* value) {
    if (key == 0) element->set_dir(value);
    else element->set_list(value);
  });
}

#undef SHORTER
#undef CAPPED
#undef KEYWORD

}  // namespace markvm
