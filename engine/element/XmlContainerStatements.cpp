/*
 * Runs the script statements that read and change container variables, and one that appends one
 * message block chain to another. An Execute finds its variables by name in the context, builds
 * temporary values of the container's own key or value type, evaluates the attribute texts into
 * them and then calls the container. A temporary belongs to the statement until it is passed to an
 * insert, update or push; keys used just for searching are released here. Elements read from a
 * container are copied into an output variable, except for a lookup by reference. Failures return
 * an error code, and many are traced first.
 */
#include "markvm/XmlContainerStatements.h"

#include "markvm/DataTypeContainer.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "osal/osal.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// The messages a statement traces while it finds its container; an empty
// one is not traced.
struct SFindTexts {
  const char* noName;
  const char* notDefined;  // followed by the name
  // Used when the look-up itself succeeds but yields a null value.
  const char* isNull;
  const char* notContainer;
};

// Accepts null as well as an empty text, so callers can pass a field of SFindTexts without testing
// it first.
void Trace(const char* text) {
  if (text && *text) CYM_TRACE(0, text);
}

// Resolves a name to a container in fixed order: empty name, failed look-up, null value, wrong
// kind. A failed look-up returns the context's own code, while the other three return
// CYM_ERROR_FAILURE. On any failure container is null, and on CYM_OK it is not, so callers use it
// without another test.
int FindContainer(CXmlContext* context, const CYMString& name, const SFindTexts& texts,
                  CDataTypeContainer*& container) {
  container = nullptr;
  if (name.empty()) {
    Trace(texts.noName);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(name, &value);
  if (rv != CYM_OK) {
    if (texts.notDefined && *texts.notDefined) CYM_TRACE(0, texts.notDefined << name);
    return rv;
  }
  if (!value) {
    Trace(texts.isNull);
    return CYM_ERROR_FAILURE;
  }
  // IsContainer is asked before the cast, so a value must both report itself as a container and
  // really derive from CDataTypeContainer.
  container = value->IsContainer() ? dynamic_cast<CDataTypeContainer*>(value) : nullptr;
  if (!container) {
    Trace(texts.notContainer);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// The output (or iterator) variable a statement writes to.
int FindVariable(CXmlContext* context, const CYMString& name, const char* empty, const char* notFound,
                 const char* isNull, CDataTypeBase*& out) {
  out = nullptr;
  if (name.empty()) {
    Trace(empty);
    return CYM_ERROR_FAILURE;
  }
  int rv = context->GetDataType(name, &out);
  if (rv != CYM_OK) {
    Trace(notFound);
    // The context's code is passed on here, unlike the empty and null cases, so a caller can tell
    // a failed look-up apart if the code differs.
    return rv;
  }
  if (!out) {
    Trace(isNull);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Creates an empty value from a type name, usually the key or value type that a container
// declares. Null comes back when there is no engine, the type name is empty, or the engine makes
// nothing or something that is no data type. The caller owns the result and must release it or
// hand it to a container.
CDataTypeBase* MakeValue(CXmlContext* context, const CYMString& typeName) {
  CMarkVm* engine = context->get_Engine();
  CValueObject* made = engine && !typeName.empty() ? engine->CreateDataTypeByName(typeName) : nullptr;
  CDataTypeBase* value = made && made->IsDataType() ? dynamic_cast<CDataTypeBase*>(made) : nullptr;
  // An object of another kind would have no owner after this return, so it is destroyed here.
  if (made && !value) made->DestroyGC();
  return value;
}

// A value of the type evaluated from the text; null when it cannot be made
// or evaluated (`rv` tells which code).
CDataTypeBase* BuildValue(CXmlContext* context, const CYMString& typeName, const CYMString& text, int& rv) {
  CDataTypeBase* value = MakeValue(context, typeName);
  if (!value) {
    rv = CYM_ERROR_FAILURE;
    return nullptr;
  }
  rv = context->Evaluate(text, value);
  if (rv != CYM_OK) {
    // A value whose text failed to evaluate never reaches the caller, so callers have nothing to
    // release when they get null.
    value->DestroyGC();
    return nullptr;
  }
  return value;
}

// Values are given back through DestroyGC rather than deleted directly; null is accepted and
// ignored.
void Release(CValueObject* value) {
  if (value) value->DestroyGC();
}

// front, back, popfront and top copy what they get into the output.
int AssignOut(CDataTypeBase* out, CDataTypeBase* element) {
  if (!element) return CYM_ERROR_FAILURE;
  // Whatever code a refused assignment gives, the statement reports the one general failure code.
  return out->AssignData(element) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

}  // namespace


// Searches the container for the evaluated key and delivers the element through the variable named
// by m_value. An absent key is not an error: the statement returns CYM_OK and the script sees the
// output unchanged. The key is a temporary, so each exit between its creation and the search has
// to release it.
int CXmlLookup::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  bool reference = false;
  if (!ReadReferenceFlag(m_reference, reference)) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"no name", "variable not defined with name:", "no name, null", "not a container"}, container);
  if (rv != CYM_OK) return rv;
  if (m_key.empty()) {
    CYM_TRACE(0, "key not");
    return CYM_ERROR_FAILURE;
  }
  // The key is built in the container's declared key type, so the text of m_key is evaluated into
  // that type before it is compared.
  CDataTypeBase* key = MakeValue(context, container->get_keytype());
  if (!key) return CYM_ERROR_FAILURE;
  rv = context->Evaluate(m_key, key);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "key not defined with name:" << m_key);
    Release(key);
    return rv;
  }
  if (m_value.empty()) {
    CYM_TRACE(0, "value not");
    Release(key);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* output = nullptr;
  // The output variable must already exist, even in reference mode where it is about to be
  // replaced.
  rv = context->GetDataType(m_value, &output);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "value not defined with name:" << m_value);
    Release(key);
    return rv;
  }
  if (!output) {
    CYM_TRACE(0, "value not defined, null");
    Release(key);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* found = nullptr;
  rv = container->LookupContainer(key, found);
  // The key is needed for the search alone; releasing it here, before the result is examined,
  // covers all the returns below.
  Release(key);
  // The search has three outcomes: CYM_ERROR_FAILURE is a real error, any other code except CYM_OK
  // means the key is absent, and CYM_OK must come with an element. Testing for the error first
  // keeps it from being taken for an absent key.
  if (rv == CYM_ERROR_FAILURE) {
    CYM_TRACE(0, "lookup container error");
    return CYM_ERROR_FAILURE;
  }
  if (rv != CYM_OK) return CYM_OK;  // absent: the output keeps its value
  if (!found) {
    CYM_TRACE(0, "lookup container ,but value is null");
    return CYM_ERROR_FAILURE;
  }
  if (reference) {
    // The old variable is removed first so that its name can be bound again. MakeReferenceDataType
    // receives the found element itself, with no AssignData copy in between. After the removal,
    // output must not be used any more.
    if (context->RemoveDataType(m_value) != CYM_OK || context->MakeReferenceDataType(m_value, found) != CYM_OK) {
      return CYM_ERROR_FAILURE;
    }
    return CYM_OK;
  }
  if (output->AssignData(found) != CYM_OK) {
    CYM_TRACE(0, "lookup container ,AssignData error");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Adds an evaluated value, with or without a key. The value is prepared first, and an empty m_key
// then selects the one-argument insert, while any other text selects the keyed one. Failures
// before the insert release what was built so far.
int CXmlInsert::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlInsert::Execute no name", "variable not defined with name:", " name is null", ""},
                         container);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = MakeValue(context, container->get_valuetype());
  if (!value) return CYM_ERROR_FAILURE;
  if (m_value.empty()) {
    CYM_TRACE(0, " no value");
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  if (context->Evaluate(m_value, value) != CYM_OK) {
    CYM_TRACE(0, " no value,value=" << m_value);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  if (m_key.empty()) {
    // The value is handed over with this call, and the statement does not release it afterwards,
    // whichever code comes back.
    if (container->InsertContainer(value) != CYM_OK) {
      CYM_TRACE(0, "insert to container failure");
      return CYM_ERROR_FAILURE;
    }
    return CYM_OK;
  }
  CDataTypeBase* key = MakeValue(context, container->get_keytype());
  if (!key) {
    CYM_TRACE(0, "insert to container failure, keytype=" << container->get_keytype());
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  if (context->Evaluate(m_key, key) != CYM_OK) {
    CYM_TRACE(0, " no key");
    Release(key);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  // Both key and value are handed over here; neither may be touched by the statement after the
  // call.
  if (container->InsertContainer(key, value) != CYM_OK) {
    CYM_TRACE(0, "insert to container failure, keystring=" << m_key);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Requires both a key and a value, unlike an insert. The value is built before the key, so a key
// that cannot be built leaves one value to release.
int CXmlUpdate::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(
      context, m_name,
      {"CXmlUpdate::Execute no name", "variable not defined with name:", " name is null", "not container type"},
      container);
  if (rv != CYM_OK) return rv;
  if (m_value.empty() || m_key.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = BuildValue(context, container->get_valuetype(), m_value, rv);
  if (!value) return CYM_ERROR_FAILURE;
  CDataTypeBase* key = BuildValue(context, container->get_keytype(), m_key, rv);
  if (!key) {
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  // Key and value pass to the container together, and its detailed code is reduced to success or
  // general failure.
  return container->UpdateContainer(key, value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Removes the entry with the evaluated key. The container may be a variable of the context or,
// with the prefix "thisclass.", a member of the current class object, which is why the shared
// FindContainer is not used.
int CXmlRemove::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_name.empty()) {
    CYM_TRACE(0, "CXmlRemove::Execute no name");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* found = nullptr;
  static const char kMember[] = "thisclass.";
  // The array size counts the terminating zero, so subtracting one gives the prefix length 10. For
  // "thisclass.items" the first 10 characters match and "items" is looked up as a member. A name
  // shorter than the prefix simply compares unequal and goes to the ordinary look-up.
  if (m_name.compare(0, sizeof(kMember) - 1, kMember) == 0) {
    CValueObject* owner = nullptr;
    int rv = context->GetClassDataType(m_name.substr(sizeof(kMember) - 1), &found, &owner);
    if (rv != CYM_OK) return rv;
  } else {
    int rv = context->GetDataType(m_name, &found);
    if (rv != CYM_OK) {
      osal_printf("CXmlRemove::Execute Error! variable not defined with name:%s\n", m_name.c_str());
      return rv;
    }
  }
  if (!found) {
    CYM_TRACE(0, "CXmlRemove::Execute no var");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeContainer* container = found->IsContainer() ? dynamic_cast<CDataTypeContainer*>(found) : nullptr;
  if (!container) return CYM_ERROR_FAILURE;
  // Without a key nothing is removed, and the statement still succeeds; the variable has been
  // checked to be a container by then.
  if (m_key.empty()) return CYM_OK;
  int rv = CYM_OK;
  CDataTypeBase* key = BuildValue(context, container->get_keytype(), m_key, rv);
  if (!key) return CYM_ERROR_FAILURE;
  rv = container->RemoveContainer(key);
  // Removal uses the key for searching only, so the statement keeps ownership and releases it on
  // success and failure alike.
  Release(key);
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// Works on any kind of variable, not just containers, because ClearData is called on the base
// type. The variable itself stays defined.
int CXmlClear::Execute(CXmlContext* context) {
  if (!context || m_name.empty()) return CYM_ERROR_FAILURE;
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(m_name, &value);
  if (rv != CYM_OK) return rv;
  if (!value) return CYM_ERROR_FAILURE;
  value->ClearData();
  return CYM_OK;
}

// Removes the element at an iterator's position, where m_value names the iterator variable. The
// iterator is passed as the variable itself, not as a copy, and stays owned by the context.
int CXmlErase::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlErase::Execute no name", "CXmlErase::Execute Error! variable not defined with name:",
                          "CXmlErase::Execute name is null", "CXmlErase::Execute the param is not container"},
                         container);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* value = nullptr;
  rv = FindVariable(context, m_value, "CXmlErase::Execute no value", "CXmlErase::Execute can not find the variable.",
                    "CXmlErase::Execute value is null", value);
  if (rv != CYM_OK) return rv;
  if (!value->IsIterator()) {
    CYM_TRACE(0, "CXmlErase::Execute the param is not iterator");
    return CYM_ERROR_FAILURE;
  }
  // Reporting itself as an iterator is not enough: the value must also have the iterator class, or
  // the cast gives null.
  CDataTypeIterator* iterator = dynamic_cast<CDataTypeIterator*>(value);
  if (!iterator) {
    CYM_TRACE(0, "CXmlErase::Execute the param is not iterator2");
    return CYM_ERROR_FAILURE;
  }
  if (container->Erase(iterator) != CYM_OK) {
    CYM_TRACE(0, "CXmlErase::Execute Erase error");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Evaluates m_value into a new value of the container's value type and appends it. The text is
// tested before anything is created, so the early exit has nothing to release.
int CXmlPushBack::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlPushBack::Execute no name", "CXmlPushBack::Execute Error! variable not defined with name:",
                          "CXmlPushBack::Execute name is null", ""},
                         container);
  if (rv != CYM_OK) return rv;
  if (m_value.empty()) {
    CYM_TRACE(0, "CXmlPushBack::Execute value is null");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* value = MakeValue(context, container->get_valuetype());
  if (!value) return CYM_ERROR_FAILURE;
  if (context->Evaluate(m_value, value) != CYM_OK) {
    CYM_TRACE(0, "CXmlPushBack::Execute can not evaluate the value=" << m_value);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  rv = container->PushBack(value);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CXmlPushBack::Execute " << container->GetTypeName() << " " << m_name << " refused the value, code="
                                          << rv);
    // The container's own code is returned here, so a caller can see why the value was refused.
    return rv;
  }
  return CYM_OK;
}

namespace {

// popfront, front and back: the element the container gives, copied into
// the output. `prefix` names the statement in the messages.
template <class Get>
int EndStatement(CXmlContext* context, const CYMString& name, const CYMString& output, const CYMString& prefix,
                 Get get) {
  if (!context) return CYM_ERROR_FAILURE;
  // The texts must live in named strings, because SFindTexts stores just the pointers from c_str.
  // With the prefix "CXmlFront" the first one becomes "CXmlFront::Execute no name".
  const CYMString noName = prefix + "::Execute no name";
  const CYMString notDefined = prefix + "::Execute Error! variable not defined with name:";
  const CYMString isNull = prefix + "::Execute name is null";
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, name, {noName.c_str(), notDefined.c_str(), isNull.c_str(), ""}, container);
  if (rv != CYM_OK) return rv;
  const CYMString noValue = prefix + "::Execute no value";
  const CYMString notFound = prefix + "::Execute can not find the variable.";
  const CYMString valueNull = prefix + "::Execute value is null";
  CDataTypeBase* out = nullptr;
  rv = FindVariable(context, output, noValue.c_str(), notFound.c_str(), valueNull.c_str(), out);
  if (rv != CYM_OK) return rv;
  // The callback runs only after both look-ups succeeded, so it may use the container and the
  // output without null tests.
  return get(container, out);
}

}  // namespace

// Takes the first element out of the container and copies it to the output. The removal comes
// first, so an element that the output refuses is gone from the container all the same.
int CXmlPopFront::Execute(CXmlContext* context) {
  return EndStatement(context, m_name, m_value, "CXmlPopFront", [](CDataTypeContainer* c, CDataTypeBase* out) {
    CDataTypeBase* element = nullptr;
    if (c->PopFront(element) != CYM_OK || !element) return CYM_ERROR_FAILURE;
    int rv = AssignOut(out, element);
    element->DestroyGC();  // taken out of the vector: the step owns it
    return rv;
  });
}

// Copies the first element and leaves it in place. The container still owns the element, so it is
// not destroyed here; a null element becomes a failure in AssignOut.
int CXmlFront::Execute(CXmlContext* context) {
  return EndStatement(context, m_name, m_value, "CXmlFront", [](CDataTypeContainer* c, CDataTypeBase* out) {
    CDataTypeBase* element = nullptr;
    if (c->Front(element) != CYM_OK) return CYM_ERROR_FAILURE;
    return AssignOut(out, element);
  });
}

int CXmlBack::Execute(CXmlContext* context) {
  // A null context is let through on purpose to EndStatement, which rejects it; the test here
  // concerns just a missing engine.
  if (context && !context->get_Engine()) return CYM_ERROR_FAILURE;
  return EndStatement(context, m_name, m_value, "CXmlBack", [](CDataTypeContainer* c, CDataTypeBase* out) {
    CDataTypeBase* element = nullptr;
    if (c->Back(element) != CYM_OK) return CYM_ERROR_FAILURE;
    return AssignOut(out, element);
  });
}

// Copies the top element without removing it. Top returns the element directly instead of a code,
// so null is the sign that there is none to copy.
int CXmlTop::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlTop::Execute no name", "CXmlTop::Execute Error! variable not defined with name:",
                          "CXmlTop::Execute name is null", ""},
                         container);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* out = nullptr;
  rv = FindVariable(context, m_value, "CXmlTop::Execute value is null", "CXmlTop::Execute can not find the variable.",
                    "CXmlTop:: pVariable NULL", out);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* top = container->Top();
  if (!top) {
    CYM_TRACE(0, "CXmlTop:: pVariable NULL");
    return CYM_ERROR_FAILURE;
  }
  return AssignOut(out, top);
}

// Builds a value of the container's value type from m_value and pushes it. Until the push the
// value is the statement's to release; from the push on it is not released here, even on failure.
int CXmlPush::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlPush::Execute no name", "CXmlPush::Execute Error! variable not defined with name:",
                          "CXmlPush::Execute name is null", "CXmlPush not container"},
                         container);
  if (rv != CYM_OK) return rv;
  if (m_value.empty()) {
    CYM_TRACE(0, "CXmlPush::Execute value is null");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* value = MakeValue(context, container->get_valuetype());
  if (!value) {
    CYM_TRACE(0, "CXmlPush CreateDataTypeByName failure ,typename=" << container->get_valuetype());
    return CYM_ERROR_FAILURE;
  }
  if (context->Evaluate(m_value, value) != CYM_OK) {
    CYM_TRACE(0, "CXmlPush::Execute can not find the variable.typename=" << container->get_valuetype()
                                                                         << ",value=" << m_value);
    Release(value);
    return CYM_ERROR_FAILURE;
  }
  if (container->Push(value) != CYM_OK) {
    CYM_TRACE(0, "CXmlPush Push failure.");
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

// Drops an element without delivering it; a script that needs its value has to read it with a top
// statement first. The result of Pop is not examined, so the statement returns CYM_OK once the
// container is found.
int CXmlPop::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlPop::Execute no name", "CXmlPop::Execute Error! variable not defined with name:",
                          "CXmlPop::Execute name is null", ""},
                         container);
  if (rv != CYM_OK) return rv;
  container->Pop();
  return CYM_OK;
}

// Writes the number of elements into an integer variable. Both names are needed, and the container
// is checked before the output is looked up.
int CXmlSize::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_name.empty()) {
    CYM_TRACE(0, "CXmlSize::Execute no name");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* value = nullptr;
  int rv = context->GetDataType(m_name, &value);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CXmlSize::Execute Error! variable not defined with name:" << m_name);
    return rv;
  }
  if (!value) {
    CYM_TRACE(0, "CXmlSize::Execute name is null");
    return CYM_ERROR_FAILURE;
  }
  if (m_value.empty()) {
    CYM_TRACE(0, "CXmlSize::Execute value is null");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeContainer* container = value->IsContainer() ? dynamic_cast<CDataTypeContainer*>(value) : nullptr;
  if (!container) return CYM_ERROR_FAILURE;
  CDataTypeBase* out = nullptr;
  rv = context->GetDataType(m_value, &out);
  if (rv != CYM_OK) {
    CYM_TRACE(0, "CXmlSize::Execute can not find the variable." << m_value);
    // A missing output gives the general failure code, whereas a missing container above passes on
    // the look-up's own code.
    return CYM_ERROR_FAILURE;
  }
  CDataTypeInteger* integer = AsInteger(out);
  if (!integer) return CYM_ERROR_FAILURE;
  // The count is narrowed to int, so the script sees it as a signed integer.
  integer->set_data(static_cast<int>(container->GetContainerSize()));
  return CYM_OK;
}

// Writes true to the output when the container has no elements and false otherwise.
int CXmlEmpty::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CDataTypeContainer* container = nullptr;
  int rv = FindContainer(context, m_name,
                         {"CXmlEmpty::Execute no name", "CXmlEmpty::Execute Error! variable not defined with name:",
                          "CXmlEmpty::Execute name is null", ""},
                         container);
  if (rv != CYM_OK) return rv;
  CDataTypeBase* out = nullptr;
  rv = FindVariable(context, m_value, "CXmlEmpty::Execute no value", "CXmlEmpty::Execute can not find the variable.",
                    "CXmlEmpty::Execute value is null", out);
  if (rv != CYM_OK) return rv;
  // The output must be exactly of the boolean kind; an integer variable is refused rather than set
  // to 0 or 1.
  CDataTypeBoolean* boolean = out->GetObjType() == OBJ_BOOLEAN ? dynamic_cast<CDataTypeBoolean*>(out) : nullptr;
  if (!boolean) return CYM_ERROR_FAILURE;
  boolean->set_data(container->IsContainerEmpty());
  return CYM_OK;
}

// Here m_name is the source and m_value the target, so the data goes from the first variable to
// the second. Both must be of the message block kind.
int CXmlAppend::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  CDataTypeBase* from = nullptr;
  if (m_name.empty() || context->GetDataType(m_name, &from) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!from) {
    CYM_TRACE(0, "Write can not find the name variable");
    return CYM_ERROR_FAILURE;
  }
  if (from->GetObjType() != OBJ_MSGBLOCK) {
    CYM_TRACE(0, "only messageblock can write");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* to = nullptr;
  if (m_value.empty() || context->GetDataType(m_value, &to) != CYM_OK) return CYM_ERROR_FAILURE;
  if (!to) {
    CYM_TRACE(0, "Write can not find the value variable");
    return CYM_ERROR_FAILURE;
  }
  if (to->GetObjType() != OBJ_MSGBLOCK) {
    CYM_TRACE(0, "only messageblock can write");
    return CYM_ERROR_FAILURE;
  }
  auto* source = dynamic_cast<IMessageBlockValue*>(from);
  auto* target = dynamic_cast<IMessageBlockValue*>(to);
  CYMMessageBlock* chain = source ? source->GetMessageBlock() : nullptr;
  // The append runs only if both variables currently hold a chain. When either has none, nothing
  // is appended and the statement still returns CYM_OK, so success does not prove that data was
  // added.
  if (chain && target && target->GetMessageBlock()) target->AppendMessageBlock(chain);
  return CYM_OK;
}

void CXmlAppend::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlAppend:  " << "(name=" << m_name << "  value=" << m_value << ")" << std::endl << std::endl;
}

}  // namespace markvm
