// The element base's step rules, cloning and labels, without an engine.
#include <gtest/gtest.h>

#include <memory>

#include "markvm/XmlContext.h"
#include "markvm/XmlControlFlow.h"
#include "markvm/XmlFunction.h"
#include "markvm/XmlRoot.h"
#include "markvm/XmlStatements.h"
#include "runtime/XmlVM.h"

using namespace markvm;

namespace {

// The result of AddChild is dropped, so a refused attach shows up only in later expectations.
// Callers that need a derived setter keep their own pointer, because the return type is the base
// class.
CXmlElement* Add(CXmlElement* parent, CXmlElement* child) {
  parent->AddChild(child);
  return child;
}

// A false begin means the operation was something other than ExecBegin, so it covers ExecEnd and a
// null operation alike.
struct SStep {
  CXmlElement* element;
  bool begin;
};

// The return code is ignored here, so a test of a failing step has to call GetNextElementXI
// itself, as the root case below does.
SStep Next(const CXmlElement* from, bool begin) {
  CXmlElement* element = nullptr;
  XmlStepOperation operation = nullptr;
  from->GetNextElementXI(begin, &element, operation);
  return {element, operation == &CXmlElement::ExecBegin};
}

}  // namespace

TEST(ElementSteps, DefaultNextStepsFollowTheTree) {
  CXmlRoot root;
  CXmlElement* a = Add(&root, new CXmlElement);
  // The tree is root(a(leaf), b): a has both a child and a sibling while leaf has neither, so
  // these two elements cover each branch of the rules below.
  CXmlElement* leaf = Add(a, new CXmlElement);
  CXmlElement* b = Add(&root, new CXmlElement);
  // Entering goes down, or to the element's own end when it has no child.
  EXPECT_EQ(leaf, Next(a, true).element);
  EXPECT_TRUE(Next(a, true).begin);
  EXPECT_EQ(leaf, Next(leaf, true).element);
  EXPECT_FALSE(Next(leaf, true).begin);
  // Leaving goes to the sibling, else to the parent's end.
  EXPECT_EQ(b, Next(a, false).element);
  EXPECT_TRUE(Next(a, false).begin);
  EXPECT_EQ(a, Next(leaf, false).element);
  EXPECT_FALSE(Next(leaf, false).begin);
  // The root has neither: no step.
  CXmlElement* none = &root;
  // Both outputs start out non-null, so the null checks after the call prove that a failed step
  // clears them.
  XmlStepOperation operation = &CXmlElement::ExecBegin;
  EXPECT_EQ(CYM_ERROR_FAILURE, root.GetNextElementXI(false, &none, operation));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(nullptr, operation);
  // Without a context a step cannot be named.
  EXPECT_EQ(CYM_ERROR_FAILURE, a->SetXIatBegin(nullptr));
}

TEST(ElementSteps, StepRecordsDescribeThemselves) {
  CXmlLog log;
  CXmlIf element;
  EXPECT_EQ("log::ExecBegin", CXmlElementXI(&log, &CXmlElement::ExecBegin).GetInfo());
  EXPECT_EQ("if::ExecEnd", CXmlElementXI(&element, &CXmlElement::ExecEnd).GetInfo());
  EXPECT_EQ("if::NULL", CXmlElementXI(&element, nullptr).GetInfo());
  // A default record has no element, and its text is empty rather than the NULL form used when
  // just the operation is missing.
  EXPECT_EQ("", CXmlElementXI().GetInfo());
  CXmlReturn ret;  // id 8 has no kind name
  EXPECT_EQ("unknown::ExecBegin", CXmlElementXI(&ret, &CXmlElement::ExecBegin).GetInfo());
}

TEST(ElementSteps, CloneCopiesTheElementOrItsSubtreeDetached) {
  CXmlRoot root;
  root.set_id("ns");
  root.set_scope("application");
  auto* f = new CXmlFunction;
  f->set_name("f");
  f->SetFunctionType(FUNCTION_TYPE_DEFINE);
  f->SetPageUrl("/p.mlang");
  f->SetStartLine(7);
  Add(&root, f);
  auto* log = new CXmlLog;
  log->set_level(3);
  log->set_content("hello");
  Add(f, log);
  Add(f, new CXmlIf);
  // Registering f makes the last lookup in this test meaningful: it must miss in the copy although
  // the name is present in the original root.
  root.SetFunction("f", f);

  // Clone hands back a raw pointer with no parent to free it, so the caller has to take ownership.
  std::unique_ptr<CXmlElement> shallow(f->Clone(false));
  auto* copy = dynamic_cast<CXmlFunction*>(shallow.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ("f", copy->get_name());
  EXPECT_EQ(FUNCTION_TYPE_DEFINE, copy->GetFunctionType());
  EXPECT_EQ("/p.mlang", copy->GetPageUrl());
  EXPECT_EQ(7u, copy->GetStartLine());
  EXPECT_TRUE(copy->IsLeaf());
  // IsRoot is true for a CXmlFunction here because it asks whether the element has a parent, not
  // whether it is a CXmlRoot. The original f would answer differently, since it sits under root.
  EXPECT_TRUE(copy->IsRoot());

  std::unique_ptr<CXmlElement> deep(f->Clone(true));
  ASSERT_EQ(2u, deep->Children().size());
  auto* logCopy = dynamic_cast<CXmlLog*>(deep->Children()[0]);
  ASSERT_TRUE(logCopy);
  EXPECT_EQ(3, logCopy->get_level());
  EXPECT_EQ("hello", logCopy->get_content());
  EXPECT_EQ(ELEM_IF, deep->Children()[1]->GetType());
  CXmlElement* next = nullptr;
  // The copied siblings must be linked to each other. A link carried over from the source would
  // lead to the original if element instead.
  EXPECT_EQ(CYM_OK, logCopy->GetNext(&next));
  EXPECT_EQ(deep->Children()[1], next);
  // Changing the copy must leave the source alone, which shows that the two don't share their
  // content text.
  logCopy->set_content("changed");
  EXPECT_EQ("hello", log->get_content());

  // A root's copy keeps its texts but none of its tables.
  std::unique_ptr<CXmlElement> rootCopy(root.Clone(false));
  auto* r = dynamic_cast<CXmlRoot*>(rootCopy.get());
  ASSERT_TRUE(r);
  EXPECT_EQ("ns", r->get_id());
  EXPECT_EQ("application", r->get_scope());
  CXmlFunction* found = nullptr;
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, r->GetFunction("f", &found));
}

TEST(ElementSteps, LabelsBelongToTheInnermostDomainAndTheLaterWins) {
  CXmlRoot root;
  auto* events = new CXmlEvents;
  Add(&root, events);
  auto* handler = new CXmlOnEvent;
  Add(events, handler);
  // One label named l goes inside this branch and the other directly under the handler after it.
  // An if opens no label domain of its own, so both names meet in the handler's table.
  CXmlElement* branch = Add(handler, new CXmlIf);
  auto* first = new CXmlLabel;
  first->set_name("l");
  Add(branch, first);
  auto* second = new CXmlLabel;
  second->set_name("l");
  Add(handler, second);
  auto* top = new CXmlLabel;
  top->set_name("top");
  Add(&root, top);
  // One scan from the top also fills the handler's table, which is queried next without a scan of
  // its own.
  EXPECT_EQ(CYM_OK, root.ScanLabel(&root));
  CXmlElement* found = nullptr;
  EXPECT_EQ(CYM_OK, handler->GetLabel("l", &found));
  EXPECT_EQ(second, found);
  EXPECT_EQ(CYM_OK, root.GetLabel("top", &found));
  EXPECT_EQ(top, found);
  // The root doesn't see labels of a nested domain, even though they lie in its subtree. As found
  // still held top, the null afterwards shows that a miss resets the output.
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, root.GetLabel("l", &found));
  EXPECT_EQ(nullptr, found);
}

TEST(ElementSteps, AncestorsOfATypeOrClassNeverIncludeTheElement) {
  CXmlFor outer;
  auto* inner = new CXmlFor;
  Add(&outer, inner);
  CXmlElement* found = nullptr;
  EXPECT_EQ(CYM_OK, inner->GetParentOfType(ELEM_FOR, &found));
  EXPECT_EQ(&outer, found);
  // outer has the requested type itself but no parent, so a search that began at the element would
  // wrongly succeed here.
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, outer.GetParentOfType(ELEM_FOR, &found));
  EXPECT_EQ(CYM_OK, inner->GetParentOfType("CXmlFor", &found));
  EXPECT_EQ(&outer, found);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, inner->GetParentOfType("CXmlWhile", &found));
}

TEST(ElementSteps, HandlersAreFoundExactlyBeforeByPattern) {
  CXmlRoot root;
  // These handlers live on the stack and are never attached to the tree, so the root's table must
  // only borrow them.
  CXmlOnEvent star, exact, question, all;
  star.set_event("net.*");
  exact.set_event("net.up");
  question.set_event("a?c");
  EXPECT_EQ(CYM_OK, root.InsertHandler("net.*", &star));
  EXPECT_EQ(CYM_OK, root.InsertHandler("net.up", &exact));
  EXPECT_EQ(CYM_OK, root.InsertHandler("a?c", &question));
  // The duplicate check goes by the name passed in, since no event was set on this handler. The
  // net.up case below confirms that the refused insert did not replace the first entry.
  EXPECT_EQ(XML_STEP_DUPLICATE, root.InsertHandler("net.up", &all));
  struct SCase {
    const char* name;
    CXmlElement* expected;
  };
  // The star may match nothing, as in "net.", but the question mark takes exactly one character:
  // "abc" fits a?c, while "ac" has none in the middle and "abbc" has two.
  const SCase cases[] = {
      {"net.up", &exact}, {"net.down", &star}, {"net.", &star}, {"abc", &question},
      {"ac", nullptr},    {"abbc", nullptr},   {"other", nullptr},
  };
  for (const SCase& c : cases) {
    CXmlElement* found = &root;
    EXPECT_EQ(c.expected ? 0 : CYM_ERROR_NAME_NOT_FOUND, root.LookupEventHandler(c.name, &found)) << c.name;
    EXPECT_EQ(c.expected, found) << c.name;
  }
  // The catch-all is added after the loop because it would turn the expected misses, such as
  // "other", into hits. It matches even an empty name.
  CXmlOnEvent every;
  EXPECT_EQ(CYM_OK, root.InsertHandler("*", &every));
  CXmlElement* found = nullptr;
  EXPECT_EQ(CYM_OK, root.LookupEventHandler("", &found));
  EXPECT_EQ(&every, found);
}
