/*
 * Runs the two elements that change values in a context: one sets a variable, a class member or a
 * params entry, the other applies a named operator to operands and stores the result in its
 * target. Both do the whole work in Execute during the begin step. On success they go straight to
 * their end step without entering children; on failure the step is cleared and the error code is
 * returned. Operands travel as 64-bit patterns, and the target's kind decides whether they are
 * read as signed or unsigned.
 */
#include <cinttypes>
#include <cstring>
#include <utility>

#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeInteger.h"
#include "osal/osal.h"
#include "markvm/DataTypeObject.h"
#include "markvm/DataTypeParams.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/DataTypeVariable.h"
#include "markvm/IXmlClassInstance.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlStatements.h"
#include "runtime/MarkVm.h"
#include "element/XmlSteps.h"

namespace markvm {

namespace {

CDataTypeBase* AsDataType(CValueObject* value) {
  return value && value->IsDataType() ? dynamic_cast<CDataTypeBase*>(value) : nullptr;
}

// Strips one prefix at most, so "global.count" becomes "count" while "global.context.x" becomes
// "context.x". A name without a listed prefix comes back unchanged.
CYMString StripScope(const CYMString& name) {
  static const char* const kPrefixes[] = {"context.", "global.", "thisclass."};
  for (const char* prefix : kPrefixes) {
    if (name.compare(0, strlen(prefix), prefix) == 0) return name.substr(strlen(prefix));
  }
  return name;
}

}  // namespace

// ------------------------------------------------------------------ set

int CXmlSet::SetXIatBegin(CXmlContext* context) { return SkipChildren(this, context); }

// The error code from Execute is passed on as it is, but the step is cleared first, so the flow
// does not go on to ExecEnd after a failed set.
int CXmlSet::ExecBegin(CXmlContext* context) {
  const int rv = Execute(context);
  if (rv == CYM_OK) return SetXIatBegin(context);
  CYM_TRACE(0, "set xml element exec error,name=" << m_name << ",paramvarname=" << m_paramVarName
                                                  << ",value=" << m_value);
  return ClearStep(context, rv);
}

int CXmlSet::Execute(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  bool reference = false;
  // The flag is parsed before the target is looked up, so an unreadable value fails with nothing
  // changed.
  if (!ReadReferenceFlag(m_reference, reference)) return CYM_ERROR_FAILURE;
  if (m_name.empty()) return CYM_ERROR_FAILURE;

  // The target.
  CDataTypeBase* target = nullptr;
  // With a class given, the name is a member of the instance held by that variable, and scope
  // prefixes are dropped before the member is looked up. A missing holder returns the lookup's own
  // code; a holder that is no class instance, an absent member or an access value other than 2
  // gives CYM_ERROR_FAILURE.
  if (!m_class.empty()) {
    CDataTypeBase* holder = nullptr;
    int rv = context->GetDataType(m_class, &holder);
    if (rv != CYM_OK) {
      osal_printf("Set class not defined with name:%s\n", m_class.c_str());
      return rv;
    }
    CDataTypeObject* object = holder && holder->GetObjType() == OBJ_OBJECT ? dynamic_cast<CDataTypeObject*>(holder)
                                                                           : nullptr;
    IXmlClassInstance* instance = object ? dynamic_cast<IXmlClassInstance*>(object->get_dataobject()) : nullptr;
    CDataTypeBase* member = nullptr;
    if (!instance || instance->GetInternelDataType(StripScope(m_name), &member) != CYM_OK || !member ||
        member->GetAccess() != 2) {
      return CYM_ERROR_FAILURE;
    }
    target = member;
  } else if (m_name.compare(0, 10, "thisclass.") == 0) {
    CValueObject* owner = nullptr;
    // The prefix "thisclass." is 10 characters long, so "thisclass.total" looks up "total". A
    // failed lookup resets target to null, which the check below turns into an error.
    if (context->GetClassDataType(m_name.substr(10), &target, &owner) != CYM_OK) target = nullptr;
  } else {
    context->GetDataType(m_name, &target);
  }
  if (!target) return CYM_ERROR_FAILURE;

  // The key of a params entry.
  CYMString key;
  // The evaluated name takes precedence over the literal m_paramName. If it evaluates to an empty
  // string, the key is empty and the set goes to the whole target, not to an entry.
  if (!m_paramVarName.empty()) {
    CDataTypeString text(context->get_Engine());
    int rv = context->Evaluate(m_paramVarName, &text);
    if (rv != CYM_OK) return rv;
    key = text.get_datastring();
  } else {
    key = m_paramName;
  }

  CMarkVm* engine = context->get_Engine();
  if (key.empty()) {
    if (reference) {
      CValueObject* object = nullptr;
      // The value is evaluated before the old name is removed, so a failing expression leaves the
      // existing variable in place.
      CDataTypeBase* value = context->EvaluateObject(m_value, &object) == CYM_OK ? AsDataType(object) : nullptr;
      if (!value) return CYM_ERROR_FAILURE;
      // This test must come before RemoveDataType; otherwise the name would be taken off the very
      // value that is about to be bound to it.
      if (value == target) return CYM_OK;  // already that value
      context->RemoveDataType(m_name);
      return context->MakeReferenceDataType(m_name, value) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
    }
    CDataTypeVariable* variable =
        target->GetObjType() == OBJ_VARIABLE ? dynamic_cast<CDataTypeVariable*>(target) : nullptr;
    // A variable that already holds params takes m_value as the name of a source variable, not as
    // script, and gets its data through AssignData.
    if (variable && variable->getvtype() == CDataTypeVariable::VT_PARAMS) {
      CDataTypeBase* source = nullptr;
      if (context->GetDataType(m_value, &source) != CYM_OK || !source) return CYM_ERROR_FAILURE;
      target->AssignData(source);
      return CYM_OK;
    }
    // Evaluates straight into the target, so the target's own type receives the result. The
    // detailed error code is not kept.
    return context->Evaluate(m_value, target) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
  }

  // With a key: the params of a variable or of a params value. Everything
  // that can fail is done before a reset empties the params.
  IParams* params = nullptr;
  if (target->GetObjType() == OBJ_VARIABLE) {
    CDataTypeVariable* variable = dynamic_cast<CDataTypeVariable*>(target);
    params = variable ? variable->getParams() : nullptr;
  } else if (target->GetObjType() == OBJ_PARAMS) {
    CDataTypeParams* set = dynamic_cast<CDataTypeParams*>(target);
    params = set ? set->getParams() : nullptr;
  } else {
    return CYM_ERROR_FAILURE;
  }
  if (!params) return CYM_ERROR_FAILURE;

  CValueObject* value = nullptr;
  bool created = false;
  // A reference is stored as such only in a params value. For a variable's params the flag has no
  // effect here: the value is evaluated by EvaluateMalloc and stored new or as a copy. created
  // tells whether that call made the value, and so who must dispose of it.
  if (reference && target->GetObjType() == OBJ_PARAMS) {
    if (context->EvaluateObject(m_value, &value) != CYM_OK) value = nullptr;
  } else if (context->EvaluateMalloc(m_value, &value, created) != CYM_OK) {
    if (target->GetObjType() == OBJ_PARAMS) CYM_TRACE(0, "set EvaluateMalloc error,value=" << m_value);
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* stored = AsDataType(value);
  if (reference && target->GetObjType() == OBJ_PARAMS) {
    // The value itself is stored, as one more owner of it: whichever of its
    // owners hands it back first leaves it to the others.
    if (!stored || !stored->IsDataType()) return CYM_ERROR_FAILURE;
    if (m_reset == "true") params->CleanUp();
    CDataTypeBase* held = nullptr;
    // Setting the same reference under the same key again, without a reset, adds no second owner;
    // the entry already counts as one.
    if (static_cast<CDataTypeParams*>(target)->FindParam(key, held) != CYM_OK || held != stored) {
      stored->AddSharedOwner();
    }
    params->setValue(key, stored);
    return CYM_OK;
  }
  // A value that already existed under a name is stored as a copy.
  if (stored && !created) stored = AsDataType(stored->CloneValueObject());
  if (!stored) {
    // A freshly made value that is no data type, and so cannot be stored, is given back to the
    // engine. A value that existed before is left alone, since it is not ours to destroy.
    if (created && value && engine) engine->DestroyDataType(value);
    return CYM_ERROR_FAILURE;
  }
  if (m_reset == "true") params->CleanUp();
  params->setValue(key, stored);
  return CYM_OK;
}

void CXmlSet::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlSet:  " << "(name=" << m_name << " paramname=" << m_paramName
     << " paramvarname=" << m_paramVarName << "  attr=" << m_attr << "  reset=" << m_reset << "  value=" << m_value
     << ")" << std::endl;
}

// ------------------------------------------------------------- operator

int CXmlOperator::SetXIatBegin(CXmlContext* context) { return SkipChildren(this, context); }

int CXmlOperator::ExecBegin(CXmlContext* context) {
  return BeginStep(this, context, Execute(context), "operator element exec error");
}

namespace {

// The 64-bit value of an operand text, read as the target's signedness
// reads it; 0 when it is empty or does not evaluate. The value read into
// lives on the stack: the engine neither makes nor tracks it.
uint64_t Operand(CXmlContext* context, const CYMString& text, CXmlNameLookup& lookup, bool isSigned) {
  if (text.empty()) return 0;
  // Looked up once: a variable of an integer kind is read as assigning it to
  // the number below would read it, any other value is assigned, and a miss
  // is evaluated as script.
  CDataTypeBase* found = nullptr;
  // The lookup record belongs to the caller and is separate for each operand, so left, right and
  // value do not disturb one another's lookups.
  const bool named = context->GetDataType(text, lookup, &found) == CYM_OK && found;
  if (CDataTypeInteger* integer = named ? AsInteger(found) : nullptr) {
    // The cast keeps the bits: -1 travels as 18446744073709551615 and is -1 again once Execute
    // casts it back to int64_t.
    return isSigned ? static_cast<uint64_t>(integer->get_dataint64()) : integer->get_datauint64();
  }
  if (isSigned) {
    CDataTypeInt64 number(context->get_Engine());
    const int rv = named ? number.AssignData(found) : context->EvaluateScript(text, &number);
    return rv == CYM_OK ? static_cast<uint64_t>(number.get_dataint64()) : 0;
  }
  CDataTypeUInt64 number(context->get_Engine());
  const int rv = named ? number.AssignData(found) : context->EvaluateScript(text, &number);
  return rv == CYM_OK ? number.get_datauint64() : 0;
}

// Decides by the target alone. Operands of another signedness are read the target's way, and a
// kind not listed here is treated as unsigned.
bool IsSignedKind(OBJType type) {
  return type == OBJ_INT8 || type == OBJ_INT16 || type == OBJ_INT32 || type == OBJ_INT64 || type == OBJ_LONG;
}

}  // namespace

// The match is exact and case-sensitive. An empty operator gives kNone, which Execute refuses at
// once; an unlisted one gives kUnknown, which is refused only in the switch, after the target is
// found and the operands are read.
CXmlOperator::CKind CXmlOperator::KindOf(const CYMString& op) {
  static const std::pair<const char*, CKind> kKinds[] = {
      {"assignment", CKind::kAssignment}, {"equal", CKind::kEqual},   {"shiftleft", CKind::kShiftLeft},
      {"shiftright", CKind::kShiftRight}, {"and", CKind::kAnd},       {"or", CKind::kOr},
      {"xor", CKind::kXor},               {"compl", CKind::kCompl},   {"add", CKind::kAdd},
      {"sub", CKind::kSub},               {"mult", CKind::kMult},     {"div", CKind::kDiv},
      {"mod", CKind::kMod},
  };
  if (op.empty()) return CKind::kNone;
  for (const auto& entry : kKinds) {
    if (op == entry.first) return entry.second;
  }
  return CKind::kUnknown;
}

int CXmlOperator::Execute(CXmlContext* context) {
  if (!context || !context->get_Engine()) return CYM_ERROR_FAILURE;
  if (m_kind == CKind::kNone) {
    CYM_TRACE(0, "no operator");
    return CYM_ERROR_FAILURE;
  }
  CDataTypeBase* target = nullptr;
  // An empty name counts as a successful lookup with no target, so it is caught by the null check
  // below and traced there, for assignment too.
  int lookup = m_name.empty() ? CYM_OK : context->GetDataType(m_name, m_nameLookup, &target);
  if (lookup != CYM_OK && m_kind == CKind::kAssignment) return CYM_ERROR_FAILURE;
  if (!target) {
    CYM_TRACE(0, "can not find the datatype " << m_name);
    return CYM_ERROR_FAILURE;
  }

  if (m_kind == CKind::kAssignment) {
    CDataTypeBase* source = nullptr;
    // The source must be the name of an existing variable; unlike the integer operators,
    // assignment does not evaluate the text as script.
    if (!m_value.empty()) context->GetDataType(m_value, &source);
    if (!source) {
      CYM_TRACE(0, "can not find left value");
      return CYM_ERROR_FAILURE;
    }
    target->AssignData(source);
    return CYM_OK;
  }

  if (m_kind == CKind::kEqual) {
    // The result needs a boolean target, and both sides must be names of existing variables. The
    // comparison is the left value's IsEqual, so its type decides what equal means.
    CDataTypeBoolean* result = target->GetObjType() == OBJ_BOOLEAN ? dynamic_cast<CDataTypeBoolean*>(target) : nullptr;
    if (!result) return CYM_ERROR_FAILURE;
    CDataTypeBase* right = nullptr;
    CDataTypeBase* left = nullptr;
    if (!m_right.empty()) context->GetDataType(m_right, &right);
    if (!m_left.empty()) context->GetDataType(m_left, &left);
    if (!right || !left) {
      CYM_TRACE(0, "can not find left value");
      return CYM_ERROR_FAILURE;
    }
    result->set_data(left->IsEqual(right));
    return CYM_OK;
  }

  // Every integer kind is a target. The arithmetic is 64-bit two's
  // complement; a signed target divides, takes the remainder and shifts
  // right as signed numbers. The result is stored at the target's width.
  CDataTypeInteger* result = AsInteger(target);
  if (!result) return CYM_ERROR_FAILURE;
  const bool isSigned = IsSignedKind(target->GetObjType());
  uint64_t r = 0;
  uint64_t l = 0;
  // compl has a single operand, m_value, so the left and right texts are not evaluated for it. For
  // the others the right side is read before the left, which shows when their scripts have side
  // effects.
  if (m_kind != CKind::kCompl) {
    r = Operand(context, m_right, m_rightLookup, isSigned);
    l = Operand(context, m_left, m_leftLookup, isSigned);
  }
  const int64_t sl = static_cast<int64_t>(l);
  const int64_t sr = static_cast<int64_t>(r);
  uint64_t value = 0;
  switch (m_kind) {
    // Masking keeps the count within 0 to 63, as C++ leaves larger shifts of a 64-bit number
    // undefined. A count of 65 shifts by 1, and 64 leaves the value as it is.
    case CKind::kShiftLeft: value = l << (r & 63); break;
    // For a signed target the sign is carried in, so -8 by 1 gives -4. The same bits in an
    // unsigned target give 9223372036854775804.
    case CKind::kShiftRight: value = isSigned ? static_cast<uint64_t>(sl >> (r & 63)) : l >> (r & 63); break;
    case CKind::kAnd: value = l & r; break;
    case CKind::kOr: value = l | r; break;
    case CKind::kXor: value = l ^ r; break;
    case CKind::kCompl: value = ~Operand(context, m_value, m_valueLookup, isSigned); break;
    case CKind::kAdd: value = l + r; break;
    case CKind::kSub: value = l - r; break;
    case CKind::kMult: value = l * r; break;
    case CKind::kDiv:
    case CKind::kMod:
      // Operand answers 0 for an empty or failing text, so a bad divisor ends here as an error,
      // while add would simply add 0. The target is not touched.
      if (r == 0) return CYM_ERROR_FAILURE;
      if (!isSigned) {
        value = m_kind == CKind::kDiv ? l / r : l % r;
      } else if (sr == -1) {
        // The one quotient that does not fit (the least number by -1)
        // wraps, as the other operations do.
        value = m_kind == CKind::kDiv ? 0 - l : 0;
      } else {
        // C++ truncates towards zero, so -7 by 2 gives -3 and the remainder is -1, with the sign
        // of the left operand.
        value = static_cast<uint64_t>(m_kind == CKind::kDiv ? sl / sr : sl % sr);
      }
      break;
    default:
      CYM_TRACE(0, "Don't support operator " << m_operator);
      return CYM_ERROR_FAILURE;
  }
  if (isSigned) {
    result->set_data(static_cast<long long>(value));
  } else {
    result->set_data(static_cast<unsigned long long>(value));
  }
  return CYM_OK;
}

void CXmlOperator::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlOperator:  " << std::endl;
}

}  // namespace markvm
