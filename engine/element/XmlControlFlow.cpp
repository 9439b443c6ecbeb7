/*
 * Drives conditional, loop and jump elements of a script by choosing which step comes next. The
 * steps do not run a body themselves: they evaluate the text they depend on, then name an element
 * and its ExecBegin or ExecEnd through SetXI on the context. A for loop spans many such steps, so
 * its progress lives in a CForState held by the VM for that element and context; ExecBegin stores
 * it, SetXIatBegin tests it, ExecEnd advances it, and leaving the loop removes it. Jumps climb the
 * parent chain to find the element to leave or repeat, and drop loop bookkeeping on the way out.
 * Failures mostly go through FailStep, so no stale next step remains behind an error code.
 */
#include "markvm/XmlControlFlow.h"

#include "markvm/DataTypeContainer.h"

#include "markvm/DataTypeBase.h"
#include "markvm/DataTypeScalar.h"
#include "markvm/XmlContext.h"
#include "markvm/XmlFunction.h"
#include "runtime/MarkVm.h"
#include "runtime/XmlVM.h"

namespace markvm {

namespace {

// Evaluates `text` into a new value of `type` made on the context's engine
// and hands it to `read`; CYM_ERROR_FAILURE without an engine or when the evaluation
// fails.
template <class Read>
int EvaluateAs(CXmlContext* context, OBJType type, const CYMString& text, Read read) {
  CMarkVm* engine = context ? context->get_Engine() : nullptr;
  if (!engine) return CYM_ERROR_FAILURE;
  CValueObject* value = engine->CreateDataType(type);
  if (!value) return CYM_ERROR_FAILURE;
  int rv = context->Evaluate(text, value);
  // The value lives only until DestroyDataType below, so `read` must copy out what it needs and
  // must not keep the pointer.
  if (rv == CYM_OK) read(value);
  engine->DestroyDataType(value);
  return rv == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

// A value that is not a CDataTypeBoolean reads as false and still returns CYM_OK; only a failed
// evaluation is an error. EvaluateLong is stricter and fails on a value of the wrong kind.
int EvaluateCondition(CXmlContext* context, const CYMString& cond, bool& result) {
  result = false;
  return EvaluateAs(context, OBJ_BOOLEAN, cond, [&](CValueObject* value) {
    CDataTypeBoolean* boolean = dynamic_cast<CDataTypeBoolean*>(value);
    result = boolean && boolean->get_databoolean();
  });
}

int EvaluateLong(CXmlContext* context, const CYMString& text, int64_t& result) {
  result = 0;
  bool integer = false;
  int rv = EvaluateAs(context, OBJ_LONG, text, [&](CValueObject* value) {
    CDataTypeInteger* number = AsInteger(value);
    if (number) result = number->get_dataint64();
    integer = number != nullptr;
  });
  // A successful evaluation alone is not enough: without an integer object `result` would still be
  // the 0 set above and pass for a real value.
  return rv == CYM_OK && integer ? CYM_OK : CYM_ERROR_FAILURE;
}

// A failed step clears the next step and gives its code.
int FailStep(CXmlContext* context, int rv) {
  if (context) context->SetXI(nullptr, nullptr);
  return rv;
}

// The step after `element`: its next sibling's begin, else its parent's
// end; CYM_ERROR_FAILURE when it has neither.
int LeaveElement(CXmlContext* context, CXmlElement* element) {
  CXmlElement* next = nullptr;
  // A failing GetNext counts as having no sibling. The caller has to clear the next step itself
  // when this function fails.
  if (element->GetNext(&next) == CYM_OK && next) return context->SetXI(&CXmlElement::ExecBegin, next);
  CXmlElement* parent = element->GetParentElement();
  if (!parent) return CYM_ERROR_FAILURE;
  return context->SetXI(&CXmlElement::ExecEnd, parent);
}

// Leaving a loop forgets its bookkeeping.
void BreakLoopElement(CXmlContext* context, CXmlElement* loop) {
  if (loop->GetType() == ELEM_FOR) {
    // A for loop keeps its state in the VM, so it needs the context to find it; other elements are
    // reset through BreakElement alone.
    static_cast<CXmlFor*>(loop)->BreakLoop(context);
  } else {
    loop->BreakElement();
  }
}

// The bookkeeping of one run of a for loop; the variable is looked up by
// name at each step, so a pass that removes it fails cleanly.
class CForState : public CXmlElementRunState {
 public:
  enum EForm { kInteger, kIterator, kContainer, kMapKeys };
  // The state owns the key copies. Dropping it at any point, even after a snapshot that stopped
  // halfway, releases the ones collected so far.
  ~CForState() override {
    for (CValueObject* key : keys) key->DestroyGC();
  }
  EForm form = kInteger;
  // Both bounds serve the integer form only and are evaluated once, so a pass that changes what
  // the end text refers to does not move the limit. The iterator form instead looks up its end
  // again at each step.
  int64_t start = 0;
  int64_t end = 0;
  // A map is walked over copies of the keys it held when the loop began:
  // a pass that removes an entry or adds one moves no cursor. A key
  // removed meanwhile is skipped; an added one is not visited.
  std::vector<CValueObject*> keys;
  // Index of the next key to try, not of the current entry; it also moves past keys that are
  // skipped.
  size_t next = 0;
  bool have = false;  // the variable holds an entry for the coming pass
};

// The map entry of the next key of the walk that the map still holds;
// null at the end.
CDataTypePair* NextMapEntry(CDataTypeHashMap* map, CForState* state) {
  // A null map ends the walk at once. With keys a, b, c and b removed during the first pass, the
  // next call finds no pair for b, goes on to c, returns its pair and leaves `next` at 3.
  while (map && state->next < state->keys.size()) {
    CDataTypePair* pair = nullptr;
    // The downcast holds because SnapshotKeys stores only copies that report IsDataType. The index
    // moves before the lookup, so a missing key cannot be tried forever.
    auto* key = static_cast<CDataTypeBase*>(state->keys[state->next++]);
    if (map->GetPair(key, pair) == CYM_OK && pair) return pair;
  }
  return nullptr;
}

// Copies of the map's keys, in the map's order; false when one cannot be
// copied.
bool SnapshotKeys(CDataTypeHashMap* map, CForState* state) {
  // The walk uses the map's own item cursor, which is why it is finished before the first pass
  // starts. On false the keys already copied stay in `state`, whose destructor releases them.
  CDataTypeBase* item = nullptr;
  for (int rv = map->GetFirstItem(item); rv == CYM_OK && item; rv = map->GetNextItem(item)) {
    CDataTypeBase* key = nullptr;
    auto* pair = AsKind<CDataTypePair>(item, OBJ_PAIR);
    if (!pair || pair->GetPairFirst(key) != CYM_OK || !key) return false;
    CValueObject* copy = key->CloneValueObject();
    if (!copy || !copy->IsDataType()) {
      // A rejected copy never enters `keys`, so nothing else would release it.
      if (copy) copy->DestroyGC();
      return false;
    }
    state->keys.push_back(copy);
  }
  return true;
}

// Null when there is no VM or no state is stored, which callers take as a loop that is not
// running. The cast relies on CForState being the only kind of state stored for a for element.
CForState* ForState(const CXmlFor* loop, CXmlContext* context) {
  CXmlVM* vm = context ? context->GetVM() : nullptr;
  return vm ? static_cast<CForState*>(vm->GetElementState(loop, context)) : nullptr;
}

}  // namespace

// ------------------------------------------------------------------ if

int CXmlIf::SetXIatBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_cond.empty()) {
    CYM_TRACE(0, "if no cond");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  bool holds = false;
  // The condition is evaluated before the children are looked at, so a broken condition fails even
  // when the if has no children.
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) {
    CYM_TRACE(0, "Evaluate condition error");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  const ElementList& children = Children();
  if (children.empty()) return context->SetXI(&CXmlElement::ExecEnd, this);
  CXmlElement* first = children.front();
  if (holds) {
    // Only a leading then is run for a true condition. An if that starts with an elseif or else
    // goes straight to its own end.
    if (first->GetType() == ELEM_THEN) return context->SetXI(&CXmlElement::ExecBegin, first);
    return context->SetXI(&CXmlElement::ExecEnd, this);
  }
  if (first->GetType() == ELEM_ELSEIF || first->GetType() == ELEM_ELSE) {
    return context->SetXI(&CXmlElement::ExecBegin, first);
  }
  // The first child is neither elseif nor else here, so it is passed over and the second one
  // begins. For then, elseif, else that is the elseif, which tests its own condition and may hand
  // on to the else.
  if (children.size() > 1) return context->SetXI(&CXmlElement::ExecBegin, children[1]);
  return context->SetXI(&CXmlElement::ExecEnd, this);
}

int CXmlThen::SetXIatEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // Goes to the parent's end instead of the next sibling, because that sibling may be an elseif or
  // else that must not run after the then.
  return context->SetXI(&CXmlElement::ExecEnd, GetParentElement());
}

int CXmlElse::SetXIatEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  return context->SetXI(&CXmlElement::ExecEnd, GetParentElement());
}

int CXmlElseIf::SetXIatBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  bool holds = false;
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) return FailStep(context, CYM_ERROR_FAILURE);
  if (holds) return CXmlElement::SetXIatBegin(context);
  CXmlElement* next = nullptr;
  // A false condition passes control along the chain: with elseif A, elseif B, else, a false A
  // begins B and a false B begins the else. When no sibling is left, the parent's end step runs
  // and no branch is taken.
  if (GetNext(&next) == CYM_OK && next) return context->SetXI(&CXmlElement::ExecBegin, next);
  return context->SetXI(&CXmlElement::ExecEnd, GetParentElement());
}

int CXmlElseIf::SetXIatEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  return context->SetXI(&CXmlElement::ExecEnd, GetParentElement());
}

int CXmlElseIf::Execute(CXmlContext* context) {
  bool holds = false;
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) return CYM_ERROR_FAILURE;
  // A false condition and a failed evaluation give the same code, so a caller cannot tell them
  // apart from the result.
  return holds ? CYM_OK : CYM_ERROR_FAILURE;
}

// -------------------------------------------------------------- switch

int CXmlSwitch::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (m_value.empty()) return FailStep(context, CYM_ERROR_FAILURE);
  int64_t value = 0;
  if (EvaluateLong(context, m_value, value) != CYM_OK) {
    CYM_TRACE(0, "CXmlSwitch::ExecBegin no value");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  CXmlElement* match = nullptr;
  CXmlElement* fallback = nullptr;
  for (CXmlElement* child : Children()) {
    // The scan does not stop at a match, so the last of several equal cases wins: with cases 1, 2,
    // 2 and value 2 the third child is chosen. A default is only remembered, so it may stand
    // before the cases without hiding them.
    if (child->GetType() == ELEM_CASE && static_cast<CXmlCase*>(child)->get_value() == value) match = child;
    if (child->GetType() == ELEM_DEFAULT) fallback = child;
  }
  if (!match) match = fallback;
  if (match) return context->SetXI(&CXmlElement::ExecBegin, match);
  // Neither a case nor a default fits, so the switch finishes through its end step without
  // entering a child.
  return SetXIatEnd(context);
}

// ----------------------------------------------------------------- for

void CXmlFor::BreakLoop(CXmlContext* context) const {
  CXmlVM* vm = context ? context->GetVM() : nullptr;
  if (vm) vm->RemoveElementState(this, context);
}

// Picks the form of the loop: a non-empty m_in walks a container, otherwise the type of the
// variable decides between iterator and integer. The state is stored only once the setup has
// succeeded, and SetXIatBegin then decides whether a first pass runs.
int CXmlFor::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (!context->get_Engine()) {
    CYM_TRACE(0, "CXmlFor::ExecBegin pengine is NULL");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  CXmlVM* vm = context->GetVM();
  if (!vm) return FailStep(context, CYM_ERROR_FAILURE);
  // State left from an earlier run of this element, for example one that ended in an error, must
  // not leak into the new run.
  BreakLoop(context);
  // Held by a unique_ptr until it is stored, so each early return below frees it together with its
  // key copies.
  std::unique_ptr<CForState> state(new (std::nothrow) CForState);
  if (!state) return FailStep(context, CYM_ERROR_OUT_OF_MEMORY);

  if (!m_in.empty()) {
    CDataTypeBase* container = nullptr;
    if (context->GetDataType(m_in, &container) != CYM_OK || !container || !container->IsContainer()) {
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    if (m_var.empty()) return FailStep(context, CYM_ERROR_FAILURE);
    CDataTypeBase* var = nullptr;
    if (context->GetDataType(m_var, &var) != CYM_OK || !var) {
      CYM_TRACE(0, "for element can not find var");
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    auto* items = dynamic_cast<CDataTypeContainer*>(container);
    if (!items) return FailStep(context, CYM_ERROR_FAILURE);
    // Tested ahead of the general container walk, since a hash map gets here as a container too
    // but is walked over copied keys instead of a live cursor.
    if (auto* map = AsKind<CDataTypeHashMap>(container, OBJ_HASHMAP)) {
      if (!SnapshotKeys(map, state.get())) return FailStep(context, CYM_ERROR_FAILURE);
      CDataTypePair* first = NextMapEntry(map, state.get());
      // An empty map leaves through the base class on purpose: no state is stored yet, and this
      // class's SetXIatEnd would go to SetXIatBegin, which fails without one.
      if (!first) return CXmlElement::SetXIatEnd(context);
      if (var->AssignData(first) != CYM_OK) {
        CYM_TRACE(0, "for element: the first item of " << m_in << " does not fit the var " << m_var);
        return FailStep(context, CYM_ERROR_FAILURE);
      }
      state->form = CForState::kMapKeys;
      // The first entry is already in the variable; without this mark SetXIatBegin would end the
      // loop before its first pass.
      state->have = true;
      // Storing must come before SetXIatBegin, which fetches the state back from the VM. `state`
      // is empty after the move.
      vm->SetElementState(this, context, std::move(state));
      return SetXIatBegin(context);
    }
    CDataTypeBase* first = nullptr;
    if (items->GetFirstItem(first) != CYM_OK || !first) return CXmlElement::SetXIatEnd(context);
    if (var->AssignData(first) != CYM_OK) {
      CYM_TRACE(0, "for element: the first item of " << m_in << " does not fit the var " << m_var);
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    // Apart from the form nothing is recorded: the position is the container's own cursor, set by
    // GetFirstItem above. Other code that moves this cursor during a pass also moves the loop.
    state->form = CForState::kContainer;
    vm->SetElementState(this, context, std::move(state));
    return SetXIatBegin(context);
  }

  if (m_var.empty()) {
    CYM_TRACE(0, "no  var");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  CDataTypeBase* var = nullptr;
  int rv = context->GetDataType(m_var, &var);
  if (rv == CYM_ERROR_FAILURE) return FailStep(context, rv);
  if (rv != CYM_OK || !var) {
    CYM_TRACE(0, "can not find the var=" << m_var);
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  if (var->IsIterator()) {
    CDataTypeBase* from = nullptr;
    CDataTypeBase* to = nullptr;
    if (m_from.empty() || m_to.empty() || context->GetDataType(m_from, &from) != CYM_OK || !from ||
        !from->IsIterator() || context->GetDataType(m_to, &to) != CYM_OK || !to || !to->IsIterator()) {
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    // Walking one container's iterator up to another's never meets it.
    const CValueObject* walked = static_cast<CDataTypeIterator*>(from)->Container();
    if (!walked || walked != static_cast<CDataTypeIterator*>(to)->Container()) {
      CYM_TRACE(0, "for element: the iterators " << m_from << " and " << m_to
                                                 << " do not stand in one container");
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    if (var->AssignData(from) != CYM_OK) return FailStep(context, CYM_ERROR_FAILURE);
    state->form = CForState::kIterator;
    vm->SetElementState(this, context, std::move(state));
    return SetXIatBegin(context);
  }
  if (!var->IsInteger()) {
    CYM_TRACE(0, "for not interger");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  CDataTypeInteger* integer = AsInteger(var);
  if (!integer) {
    CYM_TRACE(0, "for pinter null");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  if (m_from.empty() || m_to.empty()) return FailStep(context, CYM_ERROR_FAILURE);
  // Both bounds are evaluated before the variable is written, so a bound that refers to the
  // variable sees its old value.
  if (EvaluateLong(context, m_from, state->start) != CYM_OK || EvaluateLong(context, m_to, state->end) != CYM_OK) {
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  state->form = CForState::kInteger;
  // The variable takes the start value even when no pass follows: from 5 to 3 leaves it at 5 and
  // the body is not entered.
  integer->set_data(static_cast<long long>(state->start));
  vm->SetElementState(this, context, std::move(state));
  return SetXIatBegin(context);
}

// The integer form runs while the variable is below the end value, so a
// start past the end runs no pass (counting up would never reach it).
int CXmlFor::SetXIatBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CForState* state = ForState(this, context);
  if (state && state->form == CForState::kMapKeys) {
    if (state->have) return CXmlElement::SetXIatBegin(context);
    BreakLoop(context);
    return CXmlElement::SetXIatEnd(context);
  }
  if (state && state->form == CForState::kContainer) {
    CDataTypeBase* found = nullptr;
    // The container is found by name again at each step, so a pass that removes it makes the loop
    // fail instead of leaving a dangling pointer.
    auto* items = context->GetDataType(m_in, &found) == CYM_OK ? dynamic_cast<CDataTypeContainer*>(found) : nullptr;
    if (!items) return FailStep(context, CYM_ERROR_FAILURE);
    bool more = false;
    if (items->HasNextItem(more) == CYM_OK && more) return CXmlElement::SetXIatBegin(context);
    BreakLoop(context);
    return CXmlElement::SetXIatEnd(context);
  }
  CDataTypeBase* var = nullptr;
  // The iterator and integer forms share this lookup. A loop whose state is gone also ends up here
  // and fails, whatever its form was.
  if (!state || context->GetDataType(m_var, &var) != CYM_OK || !var) {
    CYM_TRACE(0, "CXmlFor::SetXIatEnd m_pVar null");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  if (state->form == CForState::kIterator) {
    CDataTypeBase* end = nullptr;
    if (!var->IsIterator() || context->GetDataType(m_to, &end) != CYM_OK || !end) {
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    if (!var->IsEqual(end)) {
      // At its container's end without meeting "to" (which stood before
      // "from"): stepping on would never meet it.
      if (!static_cast<CDataTypeIterator*>(var)->AtEnd()) return CXmlElement::SetXIatBegin(context);
      CYM_TRACE(0, "for element: " << m_var << " reached the end without meeting " << m_to);
    }
    BreakLoop(context);
    return CXmlElement::SetXIatEnd(context);
  }
  CDataTypeInteger* integer = AsInteger(var);
  if (!integer) {
    CYM_TRACE(0, "CXmlFor::SetXIatEnd var not Integer");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  // The end value is exclusive: from 1 to 4 runs passes with 1, 2 and 3 and leaves the variable at
  // 4.
  if (integer->get_dataint64() >= state->end) {
    BreakLoop(context);
    return CXmlElement::SetXIatEnd(context);
  }
  return CXmlElement::SetXIatBegin(context);
}

// After ExecEnd has advanced the loop, the question is the same as on entry, so one test serves
// both and decides between another pass and leaving.
int CXmlFor::SetXIatEnd(CXmlContext* context) { return SetXIatBegin(context); }

// Moves the loop on by one after a pass, then lets SetXIatEnd test it. A continue inside the loop
// arrives here too, so the state must still be stored at this point.
int CXmlFor::ExecEnd(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  CForState* state = ForState(this, context);
  CDataTypeBase* var = nullptr;
  if (state && state->form == CForState::kMapKeys) {
    if (context->GetDataType(m_var, &var) != CYM_OK || !var) {
      CYM_TRACE(0, "CXmlFor::ExecEndIn no in container");
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    CDataTypeBase* found = nullptr;
    auto* map = context->GetDataType(m_in, &found) == CYM_OK ? AsKind<CDataTypeHashMap>(found, OBJ_HASHMAP) : nullptr;
    // If the pass removed the map, `map` is null and so is the entry, and the loop ends normally.
    // The container form below fails in that case.
    CDataTypePair* entry = NextMapEntry(map, state);
    // Must be updated before SetXIatEnd, which looks at this flag alone to decide whether another
    // pass runs.
    state->have = entry != nullptr;
    if (entry && var->AssignData(entry) != CYM_OK) {
      CYM_TRACE(0, "for element: an item of " << m_in << " does not fit the var " << m_var);
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    return SetXIatEnd(context);
  }
  if (state && state->form == CForState::kContainer) {
    if (context->GetDataType(m_var, &var) != CYM_OK || !var) {
      CYM_TRACE(0, "CXmlFor::ExecEndIn no in container");
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    CDataTypeBase* found = nullptr;
    auto* items = context->GetDataType(m_in, &found) == CYM_OK ? dynamic_cast<CDataTypeContainer*>(found) : nullptr;
    if (!items) return FailStep(context, CYM_ERROR_FAILURE);
    CDataTypeBase* item = nullptr;
    // Only an item that does not fit the variable is an error here. When no item comes back, the
    // variable keeps its last value and the test in SetXIatBegin decides about the end.
    if (items->GetNextItem(item) == CYM_OK && item && var->AssignData(item) != CYM_OK) {
      CYM_TRACE(0, "for element: an item of " << m_in << " does not fit the var " << m_var);
      return FailStep(context, CYM_ERROR_FAILURE);
    }
    return SetXIatEnd(context);
  }
  if (!state || context->GetDataType(m_var, &var) != CYM_OK || !var) {
    CYM_TRACE(0, "CXmlFor::SetXIatEnd m_pVar null");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  if (state->form == CForState::kIterator) {
    // The kind is checked again because a pass may have replaced the variable under the same name.
    CDataTypeIterator* iterator = var->IsIterator() ? dynamic_cast<CDataTypeIterator*>(var) : nullptr;
    if (!iterator) return FailStep(context, CYM_ERROR_FAILURE);
    iterator->IncreaseIterator();
    return SetXIatEnd(context);
  }
  CDataTypeInteger* integer = AsInteger(var);
  if (!integer) return FailStep(context, CYM_ERROR_FAILURE);
  // Counts from the variable's present value, not from a private counter. In a loop from 0 to 10,
  // a body that sets it to 7 in the first pass makes the next pass run with 8.
  integer->set_data(static_cast<long long>(integer->get_dataint64() + 1));
  return SetXIatEnd(context);
}

// --------------------------------------------------------------- while

int CXmlWhile::Execute(CXmlContext* context) {
  bool holds = false;
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) return CYM_ERROR_FAILURE;
  return holds ? CYM_OK : CYM_ERROR_FAILURE;
}

// A false entry test leaves at once, so the condition is not evaluated a
// second time by the end step.
int CXmlWhile::SetXIatBegin(CXmlContext* context) {
  if (!context || !context->get_Engine()) return FailStep(context, CYM_ERROR_FAILURE);
  if (m_cond.empty()) {
    CYM_TRACE(0, "no cond");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  bool holds = false;
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) return FailStep(context, CYM_ERROR_FAILURE);
  if (holds) return CXmlElement::SetXIatBegin(context);
  // The base class is named explicitly because this class's own SetXIatEnd would evaluate the
  // condition again.
  return CXmlElement::SetXIatEnd(context);
}

int CXmlWhile::SetXIatEnd(CXmlContext* context) {
  if (!context || !context->get_Engine()) return FailStep(context, CYM_ERROR_FAILURE);
  if (m_cond.empty()) {
    CYM_TRACE(0, "no cond");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  bool holds = false;
  if (EvaluateCondition(context, m_cond, holds) != CYM_OK) {
    CYM_TRACE(0, "Evaluate cond failure");
    return FailStep(context, CYM_ERROR_FAILURE);
  }
  // Starts the next pass through the base class, skipping this class's SetXIatBegin and its test.
  // A condition that holds twice and then fails is thus evaluated three times by these two steps:
  // on entry and after each of the two passes.
  if (holds) return CXmlElement::SetXIatBegin(context);
  return CXmlElement::SetXIatEnd(context);
}

// ------------------------------------------------------- jump statements

int CXmlBreak::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }
int CXmlContinue::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }
int CXmlGoto::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }
int CXmlExit::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }
int CXmlReturn::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }
int CXmlAssert::ExecuteBody(CXmlContext*) { return XML_STEP_BODY_REFUSED; }

int CXmlBreak::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  for (CXmlElement* e = GetParentElement();; e = e->GetParentElement()) {
    if (!e) return FailStep(context, CYM_ERROR_NOT_FOUND);
    ELEM_TYPE type = e->GetType();
    if (type == ELEM_FOR || type == ELEM_WHILE || type == ELEM_SWITCH) {
      BreakLoopElement(context, e);
      // Goes past the loop or switch instead of to its end step, because a loop's end step could
      // start another pass.
      int rv = LeaveElement(context, e);
      return rv == CYM_OK ? CYM_OK : FailStep(context, rv);
    }
  }
}

// Inside a for the flow goes on with the for's end step, which advances
// the variable and tests; inside a while the condition is tested again.
int CXmlContinue::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // A switch is not tested for, so a continue inside one reaches the loop around it, whereas a
  // break stops at the switch.
  for (CXmlElement* e = GetParentElement();; e = e->GetParentElement()) {
    if (!e) return FailStep(context, CYM_ERROR_NOT_FOUND);
    if (e->GetType() == ELEM_WHILE) {
      // Resets the while before it is begun afresh. The for below keeps its state, since its end
      // step needs it to advance.
      e->BreakElement();
      return context->SetXI(&CXmlElement::ExecBegin, e);
    }
    if (e->GetType() == ELEM_FOR) return context->SetXI(&CXmlElement::ExecEnd, e);
  }
}

namespace {

// The climb of exit and return: the innermost loop, definition or handler
// is left.
int LeaveScope(CXmlContext* context, CXmlElement* start, bool endVm) {
  for (CXmlElement* e = start;;) {
    CXmlElement* parent = e->GetParentElement();
    if (!parent) return FailStep(context, CYM_ERROR_NOT_FOUND);
    // Checked on the first round, so with `endVm` set nothing is climbed or cleaned up; the
    // starting element only needs a parent.
    if (endVm) return XML_STEP_END_VM;
    switch (parent->GetType()) {
      case ELEM_FOR:
      case ELEM_WHILE: {
        BreakLoopElement(context, parent);
        int rv = LeaveElement(context, parent);
        return rv == CYM_OK ? CYM_OK : FailStep(context, rv);
      }
      case ELEM_FUNCTION:
        // Only a defining function is a scope to leave; one of another type is climbed past like
        // an ordinary element.
        if (static_cast<CXmlFunction*>(parent)->GetFunctionType() == FUNCTION_TYPE_DEFINE) {
          return context->SetXI(&CXmlElement::ExecEnd, parent);
        }
        break;
      case ELEM_ONEVENT:
        return context->SetXI(&CXmlElement::ExecEnd, parent);
      case ELEM_WAIT: {
        // The outer context has to be fetched before the current one is deleted. The climb then
        // continues with it, so a loop or handler found further up gets its next step set there.
        CXmlContext* outer = context->get_Parent();
        if (!outer) return FailStep(context, CYM_ERROR_FAILURE);
        outer->DeleteCurrentContext();
        context = outer;
        break;
      }
      default:
        break;
    }
    e = parent;
  }
}

}  // namespace

int CXmlExit::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  // With m_onevent set the whole VM is asked to end; otherwise only the innermost scope is left.
  return LeaveScope(context, this, m_onevent);
}

int CXmlReturn::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  if (!m_returnValue.empty()) {
    CValueObject* value = nullptr;
    bool created = false;
    if (context->EvaluateMalloc(m_returnValue, &value, created) == CYM_OK && value) {
      // A value that was not created for this call belongs elsewhere, so a clone is kept and later
      // changes to the original do not alter the result.
      CValueObject* kept = created ? value : value->CloneValueObject();
      if (kept) {
        // The old result is cleared only once a replacement exists. If the evaluation or the clone
        // fails, the earlier value stays and the scope is left all the same.
        context->ClearLastReturnValue();
        context->SetLastReturnValue(kept);
      }
    }
  }
  return LeaveScope(context, this, false);
}

// Every enclosing for loop that the jump leaves forgets its bookkeeping; a
// label inside the loop keeps the loop running.
int CXmlGoto::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_INVALID_ARG;
  if (!context->get_Session()) return FailStep(context, CYM_ERROR_NOT_FOUND);
  CXmlElement* label = nullptr;
  if (context->LookupLabel(m_label, &label) != CYM_OK) label = nullptr;
  // The nearest enclosing for loop forgets its bookkeeping, also when the
  // label is inside it: that loop's next end step then fails.
  for (CXmlElement* e = GetParentElement(); e; e = e->GetParentElement()) {
    if (e->GetType() == ELEM_FOR) {
      BreakLoopElement(context, e);
      break;
    }
  }
  if (label) return context->SetXI(&CXmlElement::ExecBegin, label);
  // Without a label the goto finishes like an ordinary element, and no error is returned.
  return CXmlElement::SetXIatEnd(context);
}

int CXmlAssert::ExecBegin(CXmlContext* context) {
  if (!context) return CYM_ERROR_FAILURE;
  context->HandleAssert(this);
  // Comes after HandleAssert, so whatever next step the handler may have set is cleared and the
  // flow stops here.
  return FailStep(context, CYM_ERROR_FAILURE);
}

// The dumps write the element's own line and do not descend into children; the condition appears
// as its source text, not as an evaluated result.
void CXmlIf::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlIf:  " << "(cond = " << m_cond << ")" << std::endl;
}

void CXmlElseIf::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlElseIf:  " << "(cond = " << m_cond << ")" << std::endl;
}

void CXmlFor::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlFor:  " << "(var = " << m_var << "  from = " << m_from << "  to = " << m_to << std::endl;
}

void CXmlWhile::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlWhile:  " << std::endl;
}

void CXmlBreak::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlBreak" << std::endl;
}

void CXmlContinue::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlContinue" << std::endl;
}

// Prints the label text without looking it up, so a dump needs no context.
void CXmlGoto::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlGoto:  " << "(label = " << m_label << ")" << std::endl;
}

void CXmlExit::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlExit" << std::endl;
}

void CXmlReturn::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlReturn" << std::endl;
}

void CXmlAssert::Dump(unsigned indent, std::ostream& os) const {
  DumpIndent(indent, os);
  os << "Begin Dump CXmlAssert" << std::endl;
}

}  // namespace markvm
